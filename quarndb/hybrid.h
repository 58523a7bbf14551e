#pragma once

// Hybrid queries: a vector query that also carries a full-text search. The table is
// searched twice, by nearest vectors and by full-text relevance, both lists are read
// whole, their scores are prepared (ranked when asked, always scaled to [0, 1]) and a
// reranker fuses them into one ranked batch, delivered as a stream of that one batch.
//
// Scaling keeps the sense of each score: after it the nearest row has the smallest
// `_distance` and the best full-text row the largest `_score`.
//
// Errors: a failure of either search, or of reading either result, is returned unchanged;
// batch concatenation and score arithmetic fail as `Arrow`; a missing score column is
// `InvalidInput`; a reranker's own error passes through. Nothing of a failed call remains.
// Thread-safe: the two searches of one call run concurrently; nothing else is shared.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-sql/chunker.h"
#include "quarndb/error.h"
#include "quarndb/query.h"
#include "quarndb/query_builder.h"
#include "quarndb/rerankers.h"

namespace quarndb {

// A stream over one stored batch: the first `next()` gives it, every later one the end.
// Move-only, one consumer.
class SingleBatchStream {
 public:
  explicit SingleBatchStream(columnar::RecordBatchRef batch)
      : schema_(batch->schema()), batch_(std::move(batch)) {}
  SingleBatchStream(SingleBatchStream&&) noexcept = default;
  SingleBatchStream& operator=(SingleBatchStream&&) noexcept = default;

  const columnar::SchemaRef& schema() const { return schema_; }
  std::optional<columnar::RecordBatchRef> next() { return std::exchange(batch_, std::nullopt); }
  // The same, as the engine's stream of batches with its schema.
  quarn_sql::SqlSchemaStream into_schema_stream() &&;

 private:
  columnar::SchemaRef schema_;
  std::optional<columnar::RecordBatchRef> batch_;
};

// The hybrid query of a vector query whose `full_text` is set. Both searches ask for
// `_rowid` and run with 1024 rows per batch, whatever the caller's options. The result is
// cut to `limit` rows (10 when unset) and keeps `_rowid` only when the query asked for it.
Result<SingleBatchStream> hybrid_query_execute(const VectorQueryBuilder& builder);

// What the hybrid query does once both searches are read: `vector` and `fts` are the two
// result lists, as the searches delivered them. An empty list takes the other's schema
// with the first `_distance` named `_score` (or back); both empty, [`_score`, `_rowid`] and
// [`_distance`, `_rowid`]. Then the lists are concatenated, ranked (`Rank`) and scaled,
// fused by the query's reranker (`RRFReranker` with k 60 when none is set), and cut and
// projected as above. A query without `full_text` fails here with `Runtime` "there should
// be an FTS search"; a reranker result without `_relevance_score` with `Schema`
// "rerank_hybrid must return a RecordBatch with a column named _relevance_score".
Result<SingleBatchStream> fuse_hybrid_results(const VectorQueryParams& params,
                                              std::vector<columnar::RecordBatchRef> vector,
                                              std::vector<columnar::RecordBatchRef> fts);

// The column replaced in place by the 1-based ranks of its values (Float32, no nulls):
// ascending with nulls first, floats in IEEE total order, equal values sharing the highest
// rank of their group (1.0, 2.0, 2.0, 3.0 rank 1, 3, 3, 4; each null ranks as the number
// of nulls). A batch of no rows is returned as it is. `InvalidInput` "expected column <c>
// not found in rank. found columns ["a", "b"]" first, for empty batches too.
Result<columnar::RecordBatchRef> hybrid_rank_scores(const columnar::RecordBatchRef& batch,
                                                    std::string_view column);

// The Float32 column scaled in place to (value - min) / divisor over its non-null values
// (min and max 0.0 when all are null), in single precision: the divisor is max - min, or
// max when that range is below 0.0001. A divisor of 0.0 leaves the column as it is; a NaN
// divisor still divides. Nulls stay null. The missing-column check and text of
// `hybrid_rank_scores` come first.
Result<columnar::RecordBatchRef> hybrid_normalize_scores(const columnar::RecordBatchRef& batch,
                                                         std::string_view column);

}  // namespace quarndb
