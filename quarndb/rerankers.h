#pragma once

// Rerankers fuse the two result lists of a hybrid query (nearest vectors and full-text
// relevance) into one ranked batch. `ResultReranker` is the interface the hybrid query
// calls; `RRFReranker` is the default, reciprocal-rank fusion: a row's fused score is the
// sum, over the lists that hold it, of 1 / (position + k). Only positions count; the
// `_distance` and `_score` values are carried along without entering the score.
//
// Both inputs need a UInt64 `_rowid` column (the engine's stable row identifier); the
// output holds the merged rows, best first, with a Float32 `_relevance_score` last.
//
// Rerankers are immutable and shared between queries: thread-safe. Each call builds its
// own maps; nothing of a failed call remains.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/columnar/record_batch.h"
#include "quarndb/error.h"

namespace quarndb {

inline constexpr std::string_view kRelevanceScoreColumn = "_relevance_score";

class ResultReranker {
 public:
  virtual ~ResultReranker() = default;

  virtual std::string debug() const = 0;
  // The fused batch of both results; it must hold a `_relevance_score` column.
  virtual Result<columnar::RecordBatchRef> rerank_hybrid(
      std::string_view query, const columnar::RecordBatchRef& vector_results,
      const columnar::RecordBatchRef& fts_results) const = 0;
  // The same for every reranker: `quarndb::merge_hybrid_results`.
  Result<columnar::RecordBatchRef> merge_hybrid_results(
      const columnar::RecordBatchRef& vector_results,
      const columnar::RecordBatchRef& fts_results) const;
};

class RRFReranker final : public ResultReranker {
 public:
  static constexpr float kDefaultK = 60.0f;

  explicit RRFReranker(float k = kDefaultK) : k_(k) {}

  float k() const { return k_; }
  // "RRFReranker { k: 60.0 }".
  std::string debug() const override;
  // `rrf_rerank_hybrid`; the query text is not used.
  Result<columnar::RecordBatchRef> rerank_hybrid(
      std::string_view query, const columnar::RecordBatchRef& vector_results,
      const columnar::RecordBatchRef& fts_results) const override;

 private:
  float k_;
};

// Fused scores by row identifier. Only looked up, never walked, so its order is of no
// consequence; hashing fuses two 10,000-row lists in about half the time of a tree.
using RrfScores = std::unordered_map<uint64_t, float>;

// Adds one list's contributions: the row at position i gets 1 / (i + k), computed in
// single precision with i converted first; a row listed twice gets both.
void rrf_accumulate(std::span<const uint64_t> row_ids, float k, RrfScores& scores);

// `InvalidInput` "expected column _rowid not found in vector_results. found columns [...]"
// (resp. "fts_results") for a batch without `_rowid`. The merged rows (see below) ordered
// by fused score, largest first (equal scores in no fixed order), then `_relevance_score`
// (Float32, not nullable); the schema carries no schema-level metadata.
Result<columnar::RecordBatchRef> rrf_rerank_hybrid(const RRFReranker& reranker,
                                                   std::string_view query,
                                                   const columnar::RecordBatchRef& vector_results,
                                                   const columnar::RecordBatchRef& fts_results);

// The vector rows and then the full-text rows under the full-text schema, columns joined
// by position (so vector `_distance` values land in the column the full-text side calls
// `_score`), keeping only the first row of each `_rowid`: a row both searches found keeps
// its vector-side values. `Arrow` when the columns do not line up; `InvalidInput` "could
// not find expected column _rowid while merging results. found columns [...]".
Result<columnar::RecordBatchRef> merge_hybrid_results(
    const columnar::RecordBatchRef& vector_results, const columnar::RecordBatchRef& fts_results);

// A schema's column names as `["a", "b"]`, the form the missing-column errors list them in.
std::string column_names_debug(const columnar::Schema& schema);

}  // namespace quarndb
