#pragma once

// The engine's index management as the database layer calls it: the index records of a
// version, the statistics document of a name, creation and removal by name. Tables call
// the engine only through this interface, so that a test can stand a recording double in
// for it. The functions change the dataset they are given in place (to the committed
// version) and leave it as it was when they fail.
//
// Implementations are thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn-index/index.h"
#include "quarn/dataset.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/write/index_params.h"

namespace quarndb {

class IndexEngine {
 public:
  virtual ~IndexEngine() = default;

  // The index records of the dataset's version, in manifest order.
  virtual quarn_core::Result<quarn::IndexListPtr> load_indices(
      const quarn::Dataset& dataset) const = 0;
  // The statistics document of the index `name`; `IndexNotFound` "name=<name>" when no
  // record bears it.
  virtual quarn_core::Result<std::string> index_statistics(const quarn::Dataset& dataset,
                                                           std::string_view name) const = 0;
  // Builds the index on `column` and commits it; no name is "<column>_idx".
  virtual quarn_core::Result<void> create_index(quarn::Dataset& dataset, std::string_view column,
                                                quarn_index::EngineIndexType type,
                                                std::optional<std::string> name,
                                                const quarn::IndexParams& params,
                                                bool replace) const = 0;
  // Commits a version without the records of `name`; `IndexNotFound` "name=<name>" when
  // there is none.
  virtual quarn_core::Result<void> remove_named_index(quarn::Dataset& dataset,
                                                      std::string_view name) const = 0;
};
using IndexEngineRef = std::shared_ptr<const IndexEngine>;

// The engine's own index management; one shared object that is never destroyed.
const IndexEngineRef& engine_index_management();

}  // namespace quarndb
