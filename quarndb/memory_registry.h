#pragma once

// `MemoryRegistry`: the embedding functions a connection knows, by name, held in memory.
// A new registry is empty. Registering a name again replaces its function. Thread-safe:
// lookups share a read lock, registration takes the write lock.

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarndb/column_definitions.h"
#include "quarndb/error.h"

namespace quarndb {

class MemoryRegistry final : public EmbeddingRegistry {
 public:
  // "MemoryRegistry { functions: {"a", "b"} }": the names only, never the functions.
  std::string debug() const override;
  std::set<std::string> registry_function_names() const override;
  // Never fails.
  Result<void> registry_register(std::string name, EmbeddingFunctionPtr function) override;
  // A new reference to the function, or null.
  EmbeddingFunctionPtr registry_get(std::string_view name) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EmbeddingFunctionPtr, std::less<>> functions_;  // guarded by mu_
};

}  // namespace quarndb
