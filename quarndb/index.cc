/*
 * Checks an index request against the column's type and turns it into the engine code and
 * parameter record that index creation hands on. plan_index_creation finds the column in the
 * schema and visits the requested kind: scalar kinds must pass a type check and get a small
 * record, while vector kinds reach VectorPlanner, which derives unset options from the row count
 * and the dimension and then assembles the build stages. Nothing is kept between calls, and
 * failures travel back as Result values. The builder functions stand apart: they package a request
 * and pass it to its table.
 */
#include "quarndb/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/log.h"
#include "platform/base/overloaded.h"
#include "quarn/io/exec/knn.h"
#include "quarndb/table.h"

namespace quarndb {

namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_index::EngineIndexType;

// Held as uint64_t so the partition formulas can clamp in their wide type before narrowing to
// uint32_t.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

bool is_integer_8_to_64(const DataType& type) {
  return type.is_integer();
}

// Auto also falls back on this test for a column that is not a vector column. List types are
// absent, so no type passes both this and is_vector_column.
bool btree_supports(const DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Utf8:
      return true;
    default:
      return is_integer_8_to_64(type);
  }
}

// Narrower than btree_supports: what is accepted here is accepted there too, but a Float64 or
// Timestamp column, for instance, can have a BTree and not a Bitmap.
bool bitmap_supports(const DataType& type) {
  return is_integer_8_to_64(type) || type.id() == TypeId::Utf8;
}

// Looks through exactly one list level and asks that the element could carry a Bitmap index, so a
// List of Utf8 passes and a List of Lists of Utf8 does not.
bool label_list_supports(const DataType& type) {
  if (type.id() != TypeId::List && type.id() != TypeId::FixedSizeList) return false;
  return bitmap_supports(type.value_field()->type());
}

bool is_vector_element(const DataType& type) {
  switch (type.id()) {
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::UInt8:
      return true;
    default:
      return false;
  }
}

DatabaseError kind_refused(std::string_view kind, const std::string& column, const DataType& type) {
  return DatabaseError::schema(fmt::format(
      "A {} index cannot be created on the field `{}` which has data type {}", kind, column, type));
}

// Scalar refusals are Schema errors and these are InvalidInput, so a caller that branches on the
// error category sees the two families differently. The article is fixed because the names passed
// in begin with IVF.
DatabaseError vector_refused(std::string_view kind, const std::string& column,
                             const DataType& type) {
  return DatabaseError::invalid_input(
      fmt::format("An {} index cannot be created on the column `{}` which has data type {}", kind,
                  column, type));
}

IndexCreation scalar(const std::string& column, EngineIndexType type, quarn::ScalarIndexKind kind) {
  return {column, type, std::make_shared<const quarn::ScalarIndexParams>(kind)};
}

// The largest r with r² ≤ n.
uint64_t integer_sqrt(uint64_t n) {
  // The double is only an estimate, since it cannot hold every 64-bit value exactly; the two loops
  // then step to the exact root. For n = 2^64 - 1 the estimate is 4294967296 and the first loop
  // lowers it to 4294967295. Both loops divide instead of squaring r, which could overflow, and r
  // > 0 keeps n = 0 from dividing by zero.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && (r > n / r)) --r;
  while ((r + 1) <= n / (r + 1)) ++r;
  return r;
}

// The dimension where an HNSW kind needs it: the column must be a FixedSizeList itself.
Result<uint32_t> direct_dimension(const std::string& column, const DataType& type) {
  // is_vector_column lets List-wrapped vectors through, so this is where a List of FixedSizeList
  // is turned away when an HNSW kind needs its dimension.
  if (type.id() != TypeId::FixedSizeList) {
    return std::unexpected(
        DatabaseError::schema(fmt::format("Column '{}' is not a FixedSizeList", column)));
  }
  return static_cast<uint32_t>(type.list_size());
}

using CountRows = std::function<Result<uint64_t>()>;

// √rows, truncated, within 32 bits, at least 1.
Result<uint32_t> ivf_partitions(std::optional<uint32_t> given, const CountRows& count_rows) {
  // A given count is passed on as it stands, with no clamping and no row count taken.
  if (given) return *given;
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, count_rows());
  // 1,000,000 rows give 1000 partitions and an empty table gives 1. The root of a 64-bit count
  // cannot exceed kU32Max, so the lower bound is the one that takes effect.
  return static_cast<uint32_t>(std::clamp<uint64_t>(integer_sqrt(rows), 1, kU32Max));
}

// rows × dimension ÷ 1,280,000,000, at least 1.
Result<uint32_t> hnsw_partitions(std::optional<uint32_t> given, const std::string& column,
                                 const DataType& type, const CountRows& count_rows) {
  if (given) return *given;
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, count_rows());
  QUARN_ASSIGN_OR_RETURN(uint32_t dimension, direct_dimension(column, type));
  // A 64-bit row count times a 32-bit dimension can need 96 bits, hence the 128-bit product.
  // 10,000,000 rows of dimension 768 make 7,680,000,000 cells and 6 partitions; 1,000,000 such
  // rows divide to 0 and are raised to 1.
  const unsigned __int128 cells = static_cast<unsigned __int128>(rows) * dimension;
  const unsigned __int128 partitions = cells / 1'280'000'000u;
  return static_cast<uint32_t>(std::clamp<unsigned __int128>(partitions, 1, kU32Max));
}

// The three arguments are what can differ between kinds; the shuffle settings and use_residual are
// the same for each vector index planned here.
quarn_index::IvfBuildParams ivf_stage(uint32_t partitions, uint64_t max_iters,
                                      uint64_t sample_rate) {
  quarn_index::IvfBuildParams ivf;
  ivf.num_partitions = partitions;
  ivf.max_iters = max_iters;
  ivf.sample_rate = sample_rate;
  ivf.shuffle_partition_batches = 10'240;
  ivf.shuffle_partition_concurrency = 2;
  ivf.use_residual = true;
  return ivf;
}

quarn_index::PQBuildParams pq_stage(uint32_t sub_vectors, uint64_t max_iters) {
  quarn_index::PQBuildParams pq;
  pq.num_sub_vectors = sub_vectors;
  // One byte per sub-vector: a vector split into 48 sub-vectors is coded in 48 bytes.
  pq.num_bits = 8;
  pq.max_iters = max_iters;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  return pq;
}

quarn_index::HnswBuildParams hnsw_stage(uint32_t m, uint32_t ef_construction) {
  quarn_index::HnswBuildParams hnsw;
  hnsw.max_level = 7;
  hnsw.m = m;
  hnsw.ef_construction = ef_construction;
  hnsw.prefetch_distance = 2;
  return hnsw;
}

IndexCreation vector(const std::string& column, std::vector<quarn_index::BuildStage> stages,
                     DistanceType distance, quarn::IndexFormatVersion version) {
  return {column, EngineIndexType::Vector,
          std::make_shared<const quarn::VectorIndexParams>(std::move(stages), distance, version)};
}

// The vector kinds, once the column is known to be a vector column.
class VectorPlanner {
 public:
  // Requires that is_vector_column has accepted the type, because the overloads do not check it
  // again. Each overload settles the options its kind left unset, then lists its stages with IVF
  // first and the quantiser, if it has one, last.
  VectorPlanner(const std::string& column, const DataType& type, const CountRows& count_rows)
      : column_(column), type_(type), count_rows_(count_rows) {}

  Result<IndexCreation> operator()(const IndexKind::IvfFlat& kind) const {
    QUARN_ASSIGN_OR_RETURN(uint32_t p, ivf_partitions(kind.num_partitions, count_rows_));
    return vector(column_, {ivf_stage(p, 50, 256)}, kind.distance_type,
                  quarn::IndexFormatVersion::V3);
  }
  Result<IndexCreation> operator()(const IndexKind::IvfPq& kind) const {
    QUARN_ASSIGN_OR_RETURN(uint32_t p, ivf_partitions(kind.num_partitions, count_rows_));
    uint32_t s = 0;
    if (kind.num_sub_vectors) {
      s = *kind.num_sub_vectors;
    } else {
      // One enclosing List level is looked through; the engine refuses a deeper one.
      QUARN_ASSIGN_OR_RETURN(int64_t dimension, quarn::get_vector_dim(type_));
      s = suggested_sub_vectors(static_cast<uint32_t>(dimension));
    }
    // Here max_iterations goes to the PQ stage while the IVF stage runs with 50; IvfHnswPq does
    // the reverse. This is also the one vector kind planned in the Legacy format.
    return vector(column_, {ivf_stage(p, 50, 256), pq_stage(s, kind.max_iterations)},
                  kind.distance_type, quarn::IndexFormatVersion::Legacy);
  }
  Result<IndexCreation> operator()(const IndexKind::IvfHnswPq& kind) const {
    QUARN_ASSIGN_OR_RETURN(uint32_t p,
                           hnsw_partitions(kind.num_partitions, column_, type_, count_rows_));
    uint32_t s = 0;
    if (kind.num_sub_vectors) {
      s = *kind.num_sub_vectors;
    } else {
      // Still needed after hnsw_partitions, which returns before looking at the type when
      // num_partitions is given.
      QUARN_ASSIGN_OR_RETURN(uint32_t dimension, direct_dimension(column_, type_));
      s = suggested_sub_vectors(dimension);
    }
    return vector(column_,
                  {ivf_stage(p, kind.max_iterations, kind.sample_rate),
                   hnsw_stage(kind.m, kind.ef_construction), pq_stage(s, 50)},
                  kind.distance_type, quarn::IndexFormatVersion::V3);
  }
  Result<IndexCreation> operator()(const IndexKind::IvfHnswSq& kind) const {
    QUARN_ASSIGN_OR_RETURN(uint32_t p,
                           hnsw_partitions(kind.num_partitions, column_, type_, count_rows_));
    quarn_index::SQBuildParams sq;
    sq.num_bits = 8;
    sq.sample_rate = kind.sample_rate;
    return vector(column_,
                  {ivf_stage(p, kind.max_iterations, kind.sample_rate),
                   hnsw_stage(kind.m, kind.ef_construction), sq},
                  kind.distance_type, quarn::IndexFormatVersion::V3);
  }

 private:
  // References, not copies: a planner must not outlive its constructor arguments. Both uses build
  // and call it in a single expression.
  const std::string& column_;
  const DataType& type_;
  const CountRows& count_rows_;
};

// The gate for vector kinds requested by name; Auto makes the same check itself. The name serves
// only the refusal text.
template <class Kind>
Result<IndexCreation> plan_vector(std::string_view name, const Kind& kind,
                                  const std::string& column, const DataType& type,
                                  const CountRows& count_rows) {
  if (!is_vector_column(type)) return std::unexpected(vector_refused(name, column, type));
  return VectorPlanner(column, type, count_rows)(kind);
}

}  // namespace

IndexBuilder new_index_builder(TableRef table, std::string column, IndexKind kind) {
  return IndexBuilder{std::move(kind), {std::move(column)}, std::move(table), true};
}

Result<void> index_builder_execute(IndexBuilder builder) {
  // The builder moves into the operation; the handle it names must outlive the call.
  TableRef table = builder.table;
  // A caller can fill in an IndexBuilder directly, so the handle may be null. The column names are
  // not examined at this point.
  if (!table)
    return std::unexpected(DatabaseError::invalid_input("the index builder has no table"));
  return table->table_create_index(std::move(builder));
}

uint32_t suggested_sub_vectors(uint32_t dimension) {
  // 768 gives 48, 24 gives 3 and 100 falls through to 1. 16 must be tried first, since its
  // multiples also divide by 8 and would otherwise get twice as many sub-vectors.
  if (dimension % 16 == 0) return dimension / 16;
  if (dimension % 8 == 0) return dimension / 8;
  if (base::log_enabled(base::LogLevel::Warn, kIndexVectorLogTarget)) {
    base::log_warn(kIndexVectorLogTarget,
                   "The dimension of the vector is not divisible by 8 or 16, which may cause "
                   "performance degradation in PQ");
  }
  return 1;
}

bool is_vector_column(const DataType& type) {
  const DataType* t = &type;
  while (t->id() == TypeId::List) t = &t->value_field()->type();
  // The id is tested before value_field is followed, so only a list type is asked for its element.
  return t->id() == TypeId::FixedSizeList && is_vector_element(t->value_field()->type());
}

Result<IndexCreation> plan_index_creation(const IndexKind& kind,
                                          const std::vector<std::string>& columns,
                                          const columnar::Schema& schema,
                                          const CountRows& count_rows) {
  using quarn::ScalarIndexKind;
  // An empty list fails here too, with the same message, which guarantees that front() has an
  // element.
  if (columns.size() != 1) {
    return std::unexpected(
        DatabaseError::schema("Multi-column (composite) indices are not yet supported"));
  }
  const std::string& column = columns.front();
  QUARN_ASSIGN_OR_RETURN(int position, schema.index_of_or_error(column));
  const DataType& type = schema.field(position)->type();
  // The visitor must return one type for all alternatives. Lambdas that return either a record or
  // std::unexpected therefore spell out Result<IndexCreation>, while those that forward
  // plan_vector can deduce it.
  return std::visit(
      base::Overloaded{
          [&](const IndexKind::Auto&) -> Result<IndexCreation> {
            if (is_vector_column(type)) {
              // Default options apply: L2 distance, with partitions and sub-vectors derived.
              // 1,000,000 rows of dimension 768 give 1000 partitions and 48 sub-vectors.
              return VectorPlanner(column, type, count_rows)(IndexKind::IvfPq{});
            }
            // Auto never chooses Bitmap, LabelList or FTS: a Utf8 column gets a BTree, and a List
            // of Utf8 is refused below.
            if (btree_supports(type)) {
              return scalar(column, EngineIndexType::BTree, ScalarIndexKind::BTree);
            }
            return std::unexpected(DatabaseError::invalid_input(fmt::format(
                "there are no indices supported for the field `{}` with the data type {}", column,
                type)));
          },
          [&](const IndexKind::BTree&) -> Result<IndexCreation> {
            if (!btree_supports(type)) return std::unexpected(kind_refused("BTree", column, type));
            return scalar(column, EngineIndexType::BTree, ScalarIndexKind::BTree);
          },
          [&](const IndexKind::Bitmap&) -> Result<IndexCreation> {
            if (!bitmap_supports(type)) {
              return std::unexpected(kind_refused("Bitmap", column, type));
            }
            return scalar(column, EngineIndexType::Bitmap, ScalarIndexKind::Bitmap);
          },
          [&](const IndexKind::LabelList&) -> Result<IndexCreation> {
            if (!label_list_supports(type)) {
              return std::unexpected(kind_refused("LabelList", column, type));
            }
            return scalar(column, EngineIndexType::LabelList, ScalarIndexKind::LabelList);
          },
          [&](const IndexKind::FTS& fts) -> Result<IndexCreation> {
            if (!type.is_string()) return std::unexpected(kind_refused("FTS", column, type));
            return IndexCreation{column, EngineIndexType::Inverted,
                                 std::make_shared<const quarn::InvertedIndexParams>(fts.params)};
          },
          [&](const IndexKind::IvfFlat& k) {
            return plan_vector("IVF Flat", k, column, type, count_rows);
          },
          [&](const IndexKind::IvfPq& k) {
            return plan_vector("IVF PQ", k, column, type, count_rows);
          },
          [&](const IndexKind::IvfHnswPq& k) {
            return plan_vector("IVF HNSW PQ", k, column, type, count_rows);
          },
          [&](const IndexKind::IvfHnswSq& k) {
            return plan_vector("IVF HNSW SQ", k, column, type, count_rows);
          },
      },
      kind.value);
}

std::string_view index_type_text(IndexType type) {
  // The order must match the IndexType enumerators, because the code is the array index: BTree is
  // 4 and finds "BTREE". A new enumerator needs its text at the same position.
  static constexpr std::string_view kTexts[] = {"IVF_FLAT", "IVF_PQ", "IVF_HNSW_PQ", "IVF_HNSW_SQ",
                                                "BTREE",    "BITMAP", "LABEL_LIST",  "FTS"};
  return kTexts[static_cast<size_t>(type)];
}

}  // namespace quarndb
