#pragma once

// The index list of a dataset version and what the scanner learns from it before it plans
// a filter: which scalar columns carry an index that can answer conditions on them, and
// with which query parser those conditions become index queries.
//
// The index list is read from the manifest's index section once per version and session,
// and cached in the session's index-metadata cache under "<base>:<version>". The lookup
// and the insertion are separate steps: two concurrent misses both read, and the later
// insertion replaces the earlier (equal) list.
//
// Columns are named by their full dotted path ("s.x" for field x of struct s), and an index
// is matched to a column through the field id it records. A bare name never matches a
// nested field, so an index on "s.x" never answers a filter on a top-level "x".
//
// Stateless functions; thread-safe. A `ScalarIndexInfo` is a value owned by one planning
// request; the parsers it holds are stateless and shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"
#include "quarn-index/scalar/filter_plan.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn/dataset.h"
#include "quarn/index/metadata.h"
#include "quarn/manifest_builder.h"

namespace quarn {

using IndexListPtr = std::shared_ptr<const IndexList>;

// The kind of a scalar index, one byte (cached per index uuid).
using ScalarIndexType = ScalarIndexKind;
// "BTree", "Bitmap", "LabelList", "NGram", "Inverted"
std::string_view scalar_index_type_name(ScalarIndexType type);

using IndexQueryPtr = std::shared_ptr<const quarn_index::IndexQuery>;
using ScalarQueryParser = quarn_index::QueryParser;
using ScalarQueryParserPtr = std::shared_ptr<const ScalarQueryParser>;

// Indexed scalar column (full path) to its data type and parser: the catalog that filter
// planning consults.
struct ScalarIndexInfo final : quarn_index::ColumnIndexCatalog {
  std::unordered_map<std::string, std::pair<columnar::DataType, ScalarQueryParserPtr>> indexed;

  // Borrowed from the map; none for a column without a usable index.
  std::optional<std::pair<const columnar::DataType*, const ScalarQueryParser*>> get_index(
      std::string_view column) const;
  std::optional<Entry> lookup(std::string_view column) const override;
};

// The shared index list of the dataset's version, in manifest order, read by
// `read_index_metadata_future` on a miss. A read error is returned and nothing is cached.
Result<IndexListPtr> load_indices(const Dataset& dataset);

// Copies of the indices named exactly `name`, in manifest order.
Result<IndexList> load_indices_by_name(const Dataset& dataset, std::string_view name);

// The first single-field index (in manifest order) whose field's full path is `column`.
Result<std::optional<IndexMetadata>> load_scalar_index_for_column(const Dataset& dataset,
                                                                  std::string_view column);
// The same lookup under the name the write path uses.
inline Result<std::optional<IndexMetadata>> find_index_for_column(const Dataset& dataset,
                                                                  std::string_view column) {
  return load_scalar_index_for_column(dataset, column);
}

// The kind of a scalar index as the planner asks for it: `scalar_index_kind_of`
// (quarn/index/load.h), whose rules and errors it shares.
Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column);

// Every single-field index on a field that is no fixed-size list, keyed by the field's full
// path: list columns get `LabelListQueryParser`; text columns `SargableQueryParser` for
// B-tree and bitmap indices, `TextQueryParser` for n-gram ones (other kinds are left out);
// every other type `SargableQueryParser`. A later index on a column replaces an earlier.
// `Internal` "Index referenced a field with id {} which did not exist in the schema".
Result<ScalarIndexInfo> scalar_index_info(const Dataset& dataset);

// The full dotted path of the field with `id`; none when the schema lacks it.
std::optional<std::string> field_path_of_id(const quarn_core::Schema& schema, int32_t id);

}  // namespace quarn
