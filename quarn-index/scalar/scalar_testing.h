#pragma once

// Fixtures of the scalar-index tests: an index store in memory and training data held in
// one batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index::testing {

inline columnar::SchemaRef training_schema(const columnar::DataType& type) {
  return columnar::Schema::make({columnar::Field::make("value", type),
                                 columnar::Field::make("row_id", columnar::DataType::uint64())});
}

inline std::vector<uint64_t> iota_ids(int64_t n, uint64_t first = 0) {
  std::vector<uint64_t> ids(static_cast<size_t>(n));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// (values, row ids) as one batch.
inline columnar::RecordBatchRef training_batch(columnar::ArrayRef values,
                                               std::vector<uint64_t> row_ids) {
  return columnar::RecordBatch::make(training_schema(values->type()),
                                     {values, columnar::UInt64Array::from(std::move(row_ids))})
      .value();
}

// The batch cut into chunks as a source must cut them.
inline BatchStream chunks_of(const columnar::RecordBatchRef& batch, uint32_t chunk_size) {
  std::vector<columnar::RecordBatchRef> chunks;
  for (int64_t at = 0; at < batch->num_rows(); at += chunk_size) {
    chunks.push_back(
        batch->slice(at, std::min<int64_t>(chunk_size, batch->num_rows() - at)).value());
  }
  return BatchStream::from_values(std::move(chunks));
}

// Rows given in the order both streams hand them out: already in ascending value order
// (nulls first) for sources that are asked for ordered chunks.
class SortedRows final : public TrainingData {
 public:
  SortedRows(columnar::ArrayRef values, std::vector<uint64_t> row_ids)
      : batch_(training_batch(std::move(values), std::move(row_ids))) {}
  // Row ids 0, 1, 2, ...
  explicit SortedRows(columnar::ArrayRef values)
      : SortedRows(values, iota_ids(values->length())) {}

  Result<BatchStream> ordered_chunks(uint32_t chunk_size) override {
    return chunks_of(batch_, chunk_size);
  }
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override {
    return ordered_chunks(chunk_size);
  }

  static std::vector<uint64_t> iota(int64_t n) { return iota_ids(n); }

 private:
  columnar::RecordBatchRef batch_;
};

// The row ids of an exact answer; a failed or inexact search fails the test.
inline std::vector<uint64_t> search_ids(const ScalarIndexOps& index, const IndexQuery& query) {
  auto outcome = index.search(query);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  if (!outcome) return {};
  EXPECT_EQ(outcome->kind, SearchOutcomeKind::Exact);
  return outcome->row_ids.row_ids().value();
}

inline std::shared_ptr<const QuarnIndexStore> memory_index_store() {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = objstore::new_memory_store();
  store->scheme = "memory";
  return QuarnIndexStore::create(store, objstore::Path::from("_indices/scalar")).value();
}

}  // namespace quarn_index::testing
