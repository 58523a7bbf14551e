#pragma once

// The records a table query is described by, and the stream its rows come back in.
//
// `QueryParams` is a plain query: filter, columns, limit, offset, flags and an optional
// full-text search. `VectorQueryParams` adds query vectors and the nearest-vector settings.
// `TableQuery` is what the table's planning operations take: either kind. Planning turns a
// plain query into a vector query without query vectors (`new_vector_query`), so one path
// plans both.
//
// The records are plain values (copyable, thread-compatible); the query vectors and the
// Substrait bytes are shared immutably between copies. `QueryResultStream` is move-only with
// one consumer at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/query/logical_expr.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-sql/chunker.h"
#include "quarndb/error.h"

namespace quarndb {

// A predicate rows must satisfy: SQL text (the application's form), a Substrait-serialised
// filter, or an expression of the SQL engine.
struct RowFilter {
  struct Sql {
    std::string text;
  };
  struct Substrait {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::variant<Sql, Substrait, query::LogicalExpr> value;

  static RowFilter sql(std::string text) { return {Sql{std::move(text)}}; }
  static RowFilter substrait(std::vector<uint8_t> bytes) {
    return {Substrait{std::make_shared<const std::vector<uint8_t>>(std::move(bytes))}};
  }
  static RowFilter expr(query::LogicalExpr expr) { return {std::move(expr)}; }
};

// Which columns the rows carry: all of them, listed columns (a dotted name addresses a
// nested field), or (output name, SQL expression) pairs.
struct ColumnSelection {
  struct All {};
  struct Columns {
    std::vector<std::string> names;
  };
  struct Expressions {
    std::vector<std::pair<std::string, std::string>> columns;
  };
  std::variant<All, Columns, Expressions> value;

  static ColumnSelection all() { return {All{}}; }
  static ColumnSelection columns(std::vector<std::string> names) {
    return {Columns{std::move(names)}};
  }
  static ColumnSelection expressions(std::vector<std::pair<std::string, std::string>> columns) {
    return {Expressions{std::move(columns)}};
  }
};

// How hybrid scores are prepared before reranking.
enum class ScoreNormalization : uint8_t { Score = 0, Rank = 1 };

// The reranker of hybrid results; defined with the hybrid search.
class ResultReranker;

struct QueryParams {
  std::optional<RowFilter> filter;
  // Unset: no limit for a plain query, the 10 nearest rows for a vector query.
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<quarn_index::FullTextSearchQuery> full_text;
  ColumnSelection selection;
  bool indexed_only = false;
  bool with_row_id = false;
  bool prefilter = true;
  std::shared_ptr<ResultReranker> reranker;
  std::optional<ScoreNormalization> normalization;
};

struct VectorQueryParams {
  QueryParams base;
  // Unset: the only vector column whose dimension is the query vector's length.
  std::optional<std::string> column;
  std::vector<columnar::ArrayRef> query_vectors;
  uint64_t nprobes = 20;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
  std::optional<uint64_t> ef;
  std::optional<uint32_t> refine_factor;
  // Unset: the scanner's L2.
  std::optional<quarn_linalg::DistanceType> distance_type;
  bool use_index = true;
};

// Every plain parameter kept (an unset limit stays unset), the vector fields at their
// defaults.
VectorQueryParams new_vector_query(QueryParams params);

struct TableQuery {
  std::variant<QueryParams, VectorQueryParams> value;

  static TableQuery plain(QueryParams params) { return {std::move(params)}; }
  static TableQuery vector(VectorQueryParams params) { return {std::move(params)}; }
};

inline constexpr uint32_t kDefaultMaxRowsPerBatch = 1024;

struct QueryExecOptions {
  uint32_t max_rows_per_batch = kDefaultMaxRowsPerBatch;
};

// The rows of a query as they come from the engine: each batch unchanged, the end as the
// end, and an engine error as a `Quarn` item in its place. An error does not end the
// stream: the next call polls the engine stream again. The stream owns what the plan reads
// (a shared reference to the dataset version it was planned on), so later writes to the
// table do not change it.
class QueryResultStream {
 public:
  explicit QueryResultStream(quarn_sql::SqlSchemaStream inner) : inner_(std::move(inner)) {}
  QueryResultStream(QueryResultStream&&) noexcept = default;
  QueryResultStream& operator=(QueryResultStream&&) noexcept = default;

  const columnar::SchemaRef& schema() const { return inner_.schema; }
  // A batch, an error item, or nullopt at the end (and on every call after it).
  std::optional<Result<columnar::RecordBatchRef>> next();

 private:
  quarn_sql::SqlSchemaStream inner_;
};

}  // namespace quarndb
