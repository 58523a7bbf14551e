/*
 * Keeps embedding functions in a name-ordered map behind a shared lock, so lookups can run side by
 * side while a registration has the map to itself.
 */
#include "quarndb/memory_registry.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/base/quoted.h"

namespace quarndb {

// Takes no lock itself: it formats the sorted copy that `registry_function_names` made under the
// read lock.
std::string MemoryRegistry::debug() const {
  std::string names;
  for (const std::string& name : registry_function_names()) {
    if (!names.empty()) names += ", ";
    names += base::debug_quoted(name);
  }
  return fmt::format("MemoryRegistry {{ functions: {{{}}} }}", names);
}

std::set<std::string> MemoryRegistry::registry_function_names() const {
  std::shared_lock lock(mu_);
  std::set<std::string> names;
  for (const auto& [name, _] : functions_) names.insert(name);
  return names;
}

Result<void> MemoryRegistry::registry_register(std::string name, EmbeddingFunctionPtr function) {
  std::unique_lock lock(mu_);
  functions_[std::move(name)] = std::move(function);
  return {};
}

EmbeddingFunctionPtr MemoryRegistry::registry_get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = functions_.find(name);
  // Copying the pointer under the lock keeps the function alive for the caller even if the name is
  // registered again.
  return it == functions_.end() ? nullptr : it->second;
}

}  // namespace quarndb
