#pragma once

// Indices of a table as the database layer offers them: the request a caller builds
// (`IndexBuilder` with its `IndexKind`), the checks and engine parameter records that
// index creation derives from it, and the records that listing and statistics answer.
//
// Four enumerations stay apart on purpose: `IndexKind` (what a caller asks for), the
// engine's `EngineIndexType` code (what the engine builds), the scalar kind byte of the
// engine's `ScalarIndexParams`, and `IndexType` (what listing and statistics report).
//
// Plain values; thread-compatible. The functions are stateless and thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-index/index.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset/write/index_params.h"
#include "quarndb/error.h"

namespace quarndb {

class BaseTableOps;
using TableRef = std::shared_ptr<const BaseTableOps>;

using quarn_linalg::DistanceType;

inline constexpr std::string_view kIndexVectorLogTarget = "quarndb::index::vector";

// What a caller asks for, with the kind's options. Options of the kinds the application
// never builds have defaults of this layer's choosing.
struct IndexKind {
  struct Auto {};
  struct BTree {};
  struct Bitmap {};
  struct LabelList {};
  struct FTS {
    quarn_index::InvertedIndexParams params;
  };
  struct IvfFlat {
    DistanceType distance_type = DistanceType::L2;
    std::optional<uint32_t> num_partitions = std::nullopt;
    uint32_t sample_rate = 256;
    uint32_t max_iterations = 50;
  };
  struct IvfPq {
    DistanceType distance_type = DistanceType::L2;
    std::optional<uint32_t> num_partitions = std::nullopt;
    std::optional<uint32_t> num_sub_vectors = std::nullopt;
    // Not read by index creation: codes are always 8 bits.
    std::optional<uint32_t> num_bits = std::nullopt;
    uint32_t sample_rate = 256;
    uint32_t max_iterations = 50;
  };
  struct IvfHnswPq {
    DistanceType distance_type = DistanceType::L2;
    std::optional<uint32_t> num_partitions = std::nullopt;
    std::optional<uint32_t> num_sub_vectors = std::nullopt;
    // Not read by index creation.
    std::optional<uint32_t> num_bits = std::nullopt;
    uint32_t sample_rate = 256;
    uint32_t max_iterations = 50;
    uint32_t m = 20;
    uint32_t ef_construction = 150;
  };
  struct IvfHnswSq {
    DistanceType distance_type = DistanceType::L2;
    std::optional<uint32_t> num_partitions = std::nullopt;
    uint32_t sample_rate = 256;
    uint32_t max_iterations = 50;
    uint32_t m = 20;
    uint32_t ef_construction = 150;
  };
  std::variant<Auto, BTree, Bitmap, LabelList, FTS, IvfFlat, IvfPq, IvfHnswPq, IvfHnswSq> value;
};

// A request for an index on one column of `table`, executed by `index_builder_execute`.
struct IndexBuilder {
  IndexKind index;
  // Exactly one name is accepted.
  std::vector<std::string> columns;
  TableRef table;
  // The engine's replace flag: an index of the same name on the same column is replaced.
  bool replace = true;
};

// `index` = kind, `columns` = {column}, the table handle, `replace` true.
IndexBuilder new_index_builder(TableRef table, std::string column, IndexKind kind);
// Moves the builder into its table's `table_create_index` and returns its result.
Result<void> index_builder_execute(IndexBuilder builder);

// Product-quantisation sub-vectors for a dimension: ÷16, else ÷8, else 1 (logging a warning
// under kIndexVectorLogTarget when warnings are on). 0 gives 0.
uint32_t suggested_sub_vectors(uint32_t dimension);

// After any number of enclosing List levels, a FixedSizeList of Float16, Float32, Float64
// or UInt8.
bool is_vector_column(const columnar::DataType& type);

// What index creation hands to the engine: one column, the engine's code, the record.
struct IndexCreation {
  std::string column;
  quarn_index::EngineIndexType index_type;
  std::shared_ptr<const quarn::IndexParams> params;
};

// The checks of index creation and the parameter record, for a column of `schema`:
// `Schema` "Multi-column (composite) indices are not yet supported" unless `columns` holds
// one name; a name that `schema` lacks as its `Arrow` error; the kinds' `Schema` and
// `InvalidInput` texts; `Schema` "Column '<c>' is not a FixedSizeList" where an HNSW kind
// needs the dimension; the vector-dimension error of one List level too many as `Quarn`.
// `count_rows` is called only when a vector kind leaves `num_partitions` unset, and its
// errors pass unchanged.
Result<IndexCreation> plan_index_creation(const IndexKind& kind,
                                          const std::vector<std::string>& columns,
                                          const columnar::Schema& schema,
                                          const std::function<Result<uint64_t>()>& count_rows);

// The index types that listing and statistics report; the code is the order.
enum class IndexType : uint8_t {
  IvfFlat,
  IvfPq,
  IvfHnswPq,
  IvfHnswSq,
  BTree,
  Bitmap,
  LabelList,
  FTS,
};
// "IVF_FLAT", "IVF_PQ", "IVF_HNSW_PQ", "IVF_HNSW_SQ", "BTREE", "BITMAP", "LABEL_LIST", "FTS".
std::string_view index_type_text(IndexType type);

// One entry of a table's index listing.
struct IndexConfig {
  std::string name;
  IndexType index_type;
  std::vector<std::string> columns;
  bool operator==(const IndexConfig&) const = default;
};

// The coverage and type of one index.
struct IndexStatistics {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  IndexType index_type = IndexType::BTree;
  std::optional<DistanceType> distance_type;
  // The number of index deltas.
  std::optional<uint32_t> num_indices;
  bool operator==(const IndexStatistics&) const = default;
};

}  // namespace quarndb
