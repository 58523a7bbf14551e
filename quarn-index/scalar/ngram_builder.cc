/*
 * Turns batches of texts and row ids into n-gram posting sets and writes them as one index file. A
 * builder pairs a token-to-id map with a vector of row sets indexed by those ids, where set 0
 * belongs to rows with a null text. Training deals batches to worker threads that each fill a
 * private builder, then folds those builders into the receiving one, so nothing is locked while
 * tokens are counted in. Update and remap follow the same path: a stored index is read back into a
 * builder, changed in memory and written whole to a destination. Writing consumes the builder and
 * comes last.
 */
#include "quarn-index/scalar/ngram_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/columnar/builder.h"
#include "platform/runtime/channel.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/scalar/inverted/stored_column.h"
#include "quarn-io/io_pool.h"

namespace quarn_index {

namespace {

using columnar::DataType;

QuarnError invalid(std::string_view message) {
  return quarn_core::invalid_input_error(message);
}

QuarnError arrow(const columnar::Error& error) {
  return quarn_core::arrow_error_to_quarn_error(error);
}

using WorkerFuture = runtime::Future<Result<NGramBuilder>>;

// The worker's task: every batch of its channel into its own builder, which it gives back
// once the channel is closed and drained. Its first error closes the channel, so that the
// sender stops instead of waiting for room.
WorkerFuture ngram_worker(NGramBuilder builder, runtime::Receiver<columnar::RecordBatchRef> receiver) {
  // The loop waits in `recv`, so it runs on a thread meant for blocking work.
  return quarn_io::io_pool().spawn_blocking(
      [owned = std::move(builder),
       owned_receiver = std::move(receiver)]() mutable -> Result<NGramBuilder> {
        // Moved into locals because a returned local is moved into the result, while returning the
        // capture itself would ask for a copy, which `NGramBuilder` does not have.
        NGramBuilder builder = std::move(owned);
        runtime::Receiver<columnar::RecordBatchRef> receiver = std::move(owned_receiver);
        while (std::optional<columnar::RecordBatchRef> batch = receiver.recv()) {
          if (auto done = builder.process_batch(**batch); !done) {
            receiver.close();
            return std::unexpected(std::move(done.error()));
          }
        }
        return builder;
      });
}

}  // namespace

NGramBuilder::NGramBuilder() : analyzer_(ngram_analyzer()) {
  row_sets_.reserve(kNGramReservedRowSets);
  // One fewer than the row sets, since set 0 has no token.
  tokens_.reserve(kNGramReservedRowSets - 1);
  // Set 0 must exist from the start: `process_batch` and `merge` index it without a check, and its
  // presence makes the first token's id 1.
  row_sets_.emplace_back();
}

Result<NGramBuilder> NGramBuilder::from_parts(std::unordered_map<std::string, uint32_t> tokens,
                                              std::vector<NGramRowSet> row_sets) {
  if (row_sets.empty()) row_sets.emplace_back();
  for (const auto& [text, id] : tokens) {
    // Ids index `row_sets` directly, so with 3 sets the highest id allowed is 2. Checking here
    // lets `merge`, `process_batch` and `write_postings` use ids without bounds checks.
    if (id >= row_sets.size()) {
      return std::unexpected(QuarnError::internal(fmt::format(
          "{}n-gram '{}' has id {} but there are {} posting lists", kNGramDeserializeError, text,
          id, row_sets.size())));
    }
  }
  NGramBuilder builder;
  builder.tokens_ = std::move(tokens);
  // Replaces the set 0 that the constructor made; the incoming vector brings its own.
  builder.row_sets_ = std::move(row_sets);
  return builder;
}

Result<void> NGramBuilder::validate_training_schema(const columnar::Schema& schema) {
  if (schema.num_fields() != 2) {
    return std::unexpected(invalid("Ngram index schema must have exactly two fields"));
  }
  if (schema.field(0)->type() != DataType::utf8()) {
    return std::unexpected(invalid("First field in ngram index schema must be of type Utf8"));
  }
  if (schema.field(1)->type() != DataType::uint64()) {
    return std::unexpected(invalid("Second field in ngram index schema must be of type UInt64"));
  }
  return {};
}

Result<void> NGramBuilder::process_batch(const columnar::RecordBatch& batch) {
  // `train` looks at the first batch only, so a later batch with another schema is caught here,
  // before a row of it is added.
  QUARN_TRY(validate_training_schema(*batch.schema()));
  auto texts = columnar::downcast<columnar::StringArray>(batch.column(0));
  auto row_ids = columnar::downcast<columnar::UInt64Array>(batch.column(1));
  if (!texts || !row_ids) {
    return std::unexpected(QuarnError::internal("ngram training batch columns do not match"));
  }
  const std::span<const uint64_t> ids = row_ids->values();
  std::string key;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // A row without an id is dropped whole, even when its text is null too. A text that yields no
    // token is not recorded in any set, not even set 0.
    if (row_ids->is_null(row)) continue;
    const uint64_t row_id = ids[static_cast<size_t>(row)];
    if (texts->is_null(row)) {
      row_sets_[0].insert(row_id);
      continue;
    }
    analyzer_.tokenize(texts->value(row), [&](std::string_view token) {
      // One string is reused for the lookups, so a token already in the map costs no new key.
      key.assign(token);
      // The offered id is the current number of sets. In a fresh builder "ab" gives a=1, ab=2,
      // b=3; a known token keeps its id and the offer is ignored.
      auto [it, inserted] = tokens_.try_emplace(key, static_cast<uint32_t>(row_sets_.size()));
      // The new set must follow at once, or the id just handed out would index past the end on the
      // next line.
      if (inserted) row_sets_.emplace_back();
      row_sets_[it->second].insert(row_id);
    });
  }
  return {};
}

void NGramBuilder::merge(NGramBuilder other) {
  // Set 0 has no entry in the token map, so the loop below would miss it.
  row_sets_[0].union_with(std::move(other.row_sets_[0]));
  for (auto& [text, other_id] : other.tokens_) {
    // `other_id` has a meaning only inside `other`. With {a:1, b:2} here and {b:1, c:2} there, b's
    // rows join set 2 and c becomes id 3.
    NGramRowSet& taken = other.row_sets_[other_id];
    auto found = tokens_.find(text);
    if (found != tokens_.end()) {
      row_sets_[found->second].union_with(std::move(taken));
    } else {
      // The id is taken before the set is pushed, so that it equals the position the set gets. Ids
      // already given out here do not change.
      tokens_.emplace(text, static_cast<uint32_t>(row_sets_.size()));
      row_sets_.push_back(std::move(taken));
    }
  }
}

Result<uint64_t> ngram_worker_count() {
  return fts_num_shards();
}

// Pulls one item to check its schema, then puts it back in front of the rest. An empty stream has
// no schema to check, but the worker setting is still read and can still fail the call.
Result<void> NGramBuilder::train(BatchStream stream) {
  // The stream's schema is checked before the setting is read or any worker starts.
  std::optional<Result<columnar::RecordBatchRef>> first = stream.next();
  if (first && first->has_value()) QUARN_TRY(validate_training_schema(*(**first)->schema()));
  if (first && !first->has_value()) return std::unexpected(std::move(first->error()));
  QUARN_ASSIGN_OR_RETURN(const uint64_t workers, ngram_worker_count());
  std::vector<Result<columnar::RecordBatchRef>> head;
  if (first) head.push_back(std::move(*first));
  auto rest = runtime::Stream<columnar::RecordBatchRef, QuarnError>::from_fn(
      [head = std::move(head), stream = std::move(stream)]() mutable
      -> std::optional<Result<columnar::RecordBatchRef>> {
        // Holds at most one item: for a stream A, B the first call returns A from here and the
        // second takes B from the stream.
        if (!head.empty()) {
          auto item = std::move(head.back());
          head.clear();
          return item;
        }
        return stream.next();
      });
  return train_with_workers(std::move(rest), workers);
}

Result<void> NGramBuilder::train_with_workers(BatchStream stream, uint64_t workers) {
  if (workers == 0) {
    // No worker would take a batch, and dealing them out would divide by zero.
    return std::unexpected(invalid("ngram training needs at least one worker"));
  }
  // Pulled before the workers exist, so a stream that fails at once starts none. An empty stream
  // goes on with idle workers and merges empty builders.
  std::optional<Result<columnar::RecordBatchRef>> first = stream.next();
  if (first && !first->has_value()) return std::unexpected(std::move(first->error()));

  std::vector<runtime::Sender<columnar::RecordBatchRef>> senders;
  std::vector<WorkerFuture> futures;
  senders.reserve(workers);
  futures.reserve(workers);
  for (uint64_t w = 0; w < workers; ++w) {
    // Two waiting batches per worker bound the memory held in queues; a full channel makes `send`
    // wait.
    auto [sender, receiver] = runtime::bounded_channel<columnar::RecordBatchRef>(2);
    senders.push_back(std::move(sender));
    futures.push_back(ngram_worker(NGramBuilder(), std::move(receiver)));
  }

  std::optional<QuarnError> failure;
  uint64_t k = 0;
  // A send fails only when its worker has stopped on an error; joining reports that error.
  auto deal = [&](columnar::RecordBatchRef batch) {
    // With 3 workers, batches 0 to 4 go to workers 0, 1, 2, 0, 1.
    return senders[k++ % workers].send(std::move(batch)).has_value();
  };
  // `first` stays engaged after its batch is moved out, so below it still tells whether the stream
  // had an item.
  bool sending = !first || deal(std::move(**first));
  while (sending && first) {
    std::optional<Result<columnar::RecordBatchRef>> item = stream.next();
    if (!item) break;
    if (!item->has_value()) {
      failure.emplace(std::move(item->error()));
      break;
    }
    sending = deal(std::move(**item));
  }
  // Dropping the senders closes the channels. Without it the workers would wait in `recv` and the
  // joins below would not return.
  senders.clear();

  std::vector<NGramBuilder> built;
  built.reserve(workers);
  // Every worker is joined even after a failure, so none is still running on return. The earliest
  // failure is kept: the stream's error first, then that of the lowest-numbered worker.
  for (WorkerFuture& future : futures) {
    auto joined = future.get();
    if (!joined.has_value()) {
      if (!failure) failure = quarn_core::join_error_to_quarn_error(joined.error());
    } else if (!joined->has_value()) {
      if (!failure) failure.emplace(std::move(joined->error()));
    } else {
      built.push_back(std::move(**joined));
    }
  }
  // Returning before the merge leaves this builder's tokens and sets as they were when training
  // fails.
  if (failure) return std::unexpected(std::move(*failure));
  for (NGramBuilder& worker : built) merge(std::move(worker));
  return {};
}

void NGramBuilder::remap(const RowIdMapping& mapping) {
  for (NGramRowSet& set : row_sets_) {
    // A fresh set keeps new ids apart from old ones. Under {1→2, 2→3}, changing the set in place
    // could carry row 1 on to 3. A set that loses all its rows stays as an empty set, so later ids
    // do not shift.
    NGramRowSet moved;
    set.for_each([&](uint64_t row_id) {
      if (auto to = remapped_row_id(mapping, row_id)) moved.insert(*to);
    });
    set = std::move(moved);
  }
}

Result<void> NGramBuilder::write_postings(const IndexFileStore& dest) && {
  // Row i is id i; an id without a text (left by a stored file with a repeated text) is
  // written with a null text, so that no row moves.
  std::vector<std::optional<std::string_view>> texts(row_sets_.size());
  uint64_t text_bytes = 0;
  for (const auto& [text, id] : tokens_) {
    // The views point into the keys of `tokens_`, which must stay untouched until the token array
    // is built.
    texts[id] = text;
    text_bytes += text.size();
  }
  uint64_t posting_bytes = 0;
  for (const NGramRowSet& set : row_sets_) posting_bytes += set.serialized_size();
  // Checked before the lists are reserved and copied, and before the file is created.
  if (posting_bytes > kNGramMaxPostingBytes) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "ngram posting lists take {} bytes, more than the {} one index file can hold",
        posting_bytes, kNGramMaxPostingBytes)));
  }

  columnar::StringBuilder tokens;
  tokens.reserve(static_cast<int64_t>(texts.size()));
  tokens.reserve_bytes(static_cast<int64_t>(std::min<uint64_t>(text_bytes, INT32_MAX)));
  for (const auto& text : texts) tokens.append_option(text);
  columnar::BinaryBuilder lists;
  lists.reserve(static_cast<int64_t>(row_sets_.size()));
  lists.reserve_bytes(static_cast<int64_t>(posting_bytes));
  std::vector<uint8_t> buffer;
  for (const NGramRowSet& set : row_sets_) {
    buffer.resize(set.serialized_size());
    set.serialize_into(buffer.data());
    lists.append(std::span<const uint8_t>(buffer));
  }
  auto token_array = tokens.try_finish_array();
  if (!token_array) return std::unexpected(arrow(token_array.error()));
  auto list_array = lists.try_finish_array();
  if (!list_array) return std::unexpected(arrow(list_array.error()));
  auto batch = columnar::RecordBatch::make(ngram_postings_schema(),
                                           {std::move(*token_array), std::move(*list_array)});
  if (!batch) return std::unexpected(arrow(batch.error()));
  // The file is created only once the whole batch is built, so a failure above leaves nothing in
  // `dest`.
  QUARN_ASSIGN_OR_RETURN(auto writer, dest.create_file(kNGramPostingsFile, *ngram_postings_schema()));
  QUARN_TRY(writer->write_batch(**batch));
  return writer->finish();
}

Result<NGramBuilder> ngram_to_builder(const NGramIndex& index) {
  const IndexFileReader& reader = index.list_reader()->reader();
  const std::string column(kNGramPostingListColumn);
  // Only the lists are read; the texts and their ids come from the token map already in memory.
  QUARN_ASSIGN_OR_RETURN(auto batch, reader.read_rows(0, reader.row_count(), std::span(&column, 1)));
  QUARN_ASSIGN_OR_RETURN(auto lists, inverted_detail::stored_column<columnar::BinaryArray>(
                                         *batch, kNGramPostingListColumn, kNGramPostingsFile,
                                         DataType::binary()));
  std::vector<NGramRowSet> row_sets;
  row_sets.reserve(static_cast<size_t>(lists->length()));
  for (int64_t row = 0; row < lists->length(); ++row) {
    // Row number is id, so a null cannot be skipped: every later list would slide down by one id.
    if (lists->is_null(row)) {
      return std::unexpected(QuarnError::internal(
          fmt::format("{}the posting list of id {} is null", kNGramDeserializeError, row)));
    }
    auto set = NGramRowSet::deserialize(lists->value_bytes(row));
    if (!set) {
      return std::unexpected(QuarnError::internal(
          fmt::format("{}{}", kNGramDeserializeError, set.error().to_string())));
    }
    row_sets.push_back(std::move(*set));
  }
  return NGramBuilder::from_parts(index.tokens().tokens, std::move(row_sets));
}

Result<void> NGramIndex::update(BatchStream new_data, const IndexFileStore& dest) const {
  QUARN_ASSIGN_OR_RETURN(NGramBuilder builder, ngram_to_builder(*this));
  // Training merges into the loaded builder, so stored tokens keep their ids and new ones are
  // appended after them.
  QUARN_TRY(builder.train(std::move(new_data)));
  return std::move(builder).write_postings(dest);
}

Result<void> NGramIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  QUARN_ASSIGN_OR_RETURN(NGramBuilder builder, ngram_to_builder(*this));
  builder.remap(mapping);
  return std::move(builder).write_postings(dest);
}

Result<void> ngram_train(TrainingData& source, const IndexFileStore& dest) {
  // Chunk order does not matter to the result: it can change which id a token gets, but not which
  // rows are in its set.
  QUARN_ASSIGN_OR_RETURN(BatchStream stream, source.unordered_chunks(kNGramTrainingChunkSize));
  NGramBuilder builder;
  QUARN_TRY(builder.train(std::move(stream)));
  return std::move(builder).write_postings(dest);
}

}  // namespace quarn_index
