/*
 * Implements the IndexEngine interface by forwarding each call to the engine's free functions and
 * returning their results unchanged. engine_index_management hands out one shared instance for the
 * whole process, and since the class has no fields, callers share no state through it.
 */
#include "quarndb/index_engine.h"

#include <span>

#include "quarn/index/create.h"
#include "quarn/index/statistics.h"

namespace quarndb {

namespace {

class EngineIndexManagement final : public IndexEngine {
 public:
  quarn_core::Result<quarn::IndexListPtr> load_indices(
      const quarn::Dataset& dataset) const override {
    return quarn::load_indices(dataset);
  }
  quarn_core::Result<std::string> index_statistics(const quarn::Dataset& dataset,
                                                   std::string_view name) const override {
    return quarn::index_statistics(dataset, name);
  }
  quarn_core::Result<void> create_index(quarn::Dataset& dataset, std::string_view column,
                                        quarn_index::EngineIndexType type,
                                        std::optional<std::string> name,
                                        const quarn::IndexParams& params,
                                        bool replace) const override {
    // The engine takes a span of std::string, so the single name is copied into a local array.
    // That array lives only until this call returns.
    const std::string columns[] = {std::string(column)};
    return quarn::create_index(dataset, std::span<const std::string>(columns), type,
                               std::move(name), params, replace);
  }
  quarn_core::Result<void> remove_named_index(quarn::Dataset& dataset,
                                              std::string_view name) const override {
    return quarn::remove_named_index(dataset, name);
  }
};

}  // namespace

// The first call creates the instance, and initialisation of a local static is thread-safe. Later
// calls return a reference to the same handle.
const IndexEngineRef& engine_index_management() {
  // Reached from detached pool work at exit: never destroyed.
  static const IndexEngineRef& engine =
      *new IndexEngineRef(std::make_shared<EngineIndexManagement>());
  return engine;
}

}  // namespace quarndb
