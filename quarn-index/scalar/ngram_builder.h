#pragma once

// The n-gram index builder: (text, row id) batches in, `ngram_postings.quarn` out. Training
// deals the batches round-robin to `QUARN_FTS_NUM_SHARDS` workers (the full-text build's
// setting and parse rules, read once per process; 0 or a value that does not parse fails the
// training before any work), each filling a builder of its own through a channel of two
// batches, and merges their builders in worker order. Every posting list stays in memory
// until the single write.
//
// A builder is owned by one task (thread-compatible) and consumed by `write_postings`.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn-index/scalar/ngram.h"

namespace quarn_index {

// Rows per chunk that index creation asks of its training data.
inline constexpr uint32_t kNGramTrainingChunkSize = 4096;
inline constexpr size_t kNGramReservedRowSets = 46657;
// The most bytes the posting-list column's 32-bit offsets can address.
inline constexpr uint64_t kNGramMaxPostingBytes = 2147483647;

class NGramBuilder {
 public:
  // Row set 0 (null rows) only; room for `kNGramReservedRowSets` sets.
  NGramBuilder();
  NGramBuilder(NGramBuilder&&) noexcept = default;
  NGramBuilder& operator=(NGramBuilder&&) noexcept = default;

  // A builder holding exactly these sets under these ids; every id must index a set.
  // Internal when the token map names a set that is not there.
  static Result<NGramBuilder> from_parts(std::unordered_map<std::string, uint32_t> tokens,
                                         std::vector<NGramRowSet> row_sets);

  // InvalidInput, checked in this order: "Ngram index schema must have exactly two fields",
  // "First field in ngram index schema must be of type Utf8", "Second field in ngram index
  // schema must be of type UInt64".
  static Result<void> validate_training_schema(const columnar::Schema& schema);

  // Null texts join set 0; every token of a text joins its set, new tokens taking the next
  // id. A batch whose schema fails validation is refused unchanged.
  Result<void> process_batch(const columnar::RecordBatch& batch);
  // Moves every set of `other` into this builder: set 0 into set 0, known texts united with
  // theirs (the smaller into the larger), new texts appended in `other`'s map order.
  void merge(NGramBuilder other);
  // Validates the first batch's schema, then processes every batch on the worker pool and
  // merges the workers' builders in worker order. Stream errors end training with them; a
  // worker that cannot be joined is an `IO` error.
  Result<void> train(BatchStream stream);
  // The same with a given worker count (at least 1, else InvalidInput).
  Result<void> train_with_workers(BatchStream stream, uint64_t workers);
  // Every row set under `mapping`; the tokens keep their ids.
  void remap(const RowIdMapping& mapping);
  // `ngram_postings.quarn` in `dest`, row i holding id i. More than `kNGramMaxPostingBytes`
  // of serialised sets is InvalidInput, before anything is written.
  Result<void> write_postings(const IndexFileStore& dest) &&;

  const std::vector<NGramRowSet>& row_sets() const { return row_sets_; }
  const std::unordered_map<std::string, uint32_t>& tokens() const { return tokens_; }

 private:
  std::vector<NGramRowSet> row_sets_;
  std::unordered_map<std::string, uint32_t> tokens_;
  NGramAnalyzer analyzer_;
};

// The worker count of a training: `fts_num_shards()`.
Result<uint64_t> ngram_worker_count();

// A builder holding exactly the loaded index's tokens and sets, read in one pass past the
// posting-list cache. A value that does not decode is Internal "Error deserializing ngram
// list: ...".
Result<NGramBuilder> ngram_to_builder(const NGramIndex& index);

// Index creation: unordered chunks of `kNGramTrainingChunkSize` rows, trained and written
// into `dest`.
Result<void> ngram_train(TrainingData& source, const IndexFileStore& dest);

}  // namespace quarn_index
