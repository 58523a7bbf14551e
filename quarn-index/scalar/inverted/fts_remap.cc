/*
 * Streams the posting lists of a loaded full-text index into a new store under new row ids.
 * `inverted_index_remap` remaps the documents first, because the max score of each rewritten list
 * is computed from them, then copies the lists and leaves the rest to `builder_write`. The lists
 * pass from `token_groups`, which cuts the token ids into read-sized ranges, through
 * `remap_group`, which runs as a pool job on one range, to the single loop in
 * `write_remapped_postings`. That loop alone touches the writer, so offsets and scores build up in
 * token-id order without locking.
 */
#include "quarn-index/scalar/inverted/fts_remap.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-io/io_pool.h"

namespace quarn_index {
namespace {

// One rewritten list. The batch may have no rows, and the list still counts as one token id.
struct RemappedPostings {
  columnar::RecordBatchRef batch;
  float max_score = 0.0f;
};

// Turns the failure of a pool job itself into the stream's error type, so the consumer handles one
// kind of error.
struct JoinToQuarn {
  QuarnError operator()(runtime::JoinError error) const {
    return quarn_core::join_error_to_quarn_error(std::move(error));
  }
};

// Consecutive token ids read together: one read per token costs far more than the rows of
// a typical list, so a group gathers lists up to this many rows (or tokens) before its read.
constexpr uint64_t kGroupRows = 1 << 16;
constexpr uint32_t kGroupTokens = 1024;

// A half-open range of token ids, [first, end), holding at least one id.
struct TokenGroup {
  uint32_t first = 0;
  uint32_t end = 0;
};
using TokenGroups = runtime::Stream<TokenGroup, QuarnError>;

// Cuts ids 0 to count - 1 into groups on demand: `next` lives in the closure, and each call
// resumes where the last group ended. A count of 0 yields no group.
TokenGroups token_groups(std::shared_ptr<const InvertedListReader> reader, uint32_t count) {
  return TokenGroups::from_fn(
      [reader = std::move(reader), next = uint32_t{0}, count]() mutable -> TokenGroups::Item {
        if (next == count) return std::nullopt;
        TokenGroup group{next, next + 1};
        uint64_t rows = reader->posting_len(next).value_or(0);
        // The limit is tested before the next list joins, so lists of 60000 and 50000 rows form
        // one group of 110000, and a list already past the limit is read alone.
        while (group.end < count && group.end - group.first < kGroupTokens && rows < kGroupRows) {
          auto length = reader->posting_len(group.end);
          // An id the file lacks gets a read of its own, which reports it.
          if (!length) break;
          rows += *length;
          ++group.end;
        }
        next = group.end;
        return group;
      });
}

Result<std::vector<RemappedPostings>> remap_group(const InvertedListReader& reader,
                                                  const RowIdMapping& mapping, const DocSet& docs,
                                                  TokenGroup group) {
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef rows,
                         reader.posting_batches(group.first, group.end, reader.has_position()));
  // Offsets count from the start of the file, but `rows` starts at the group's first list. With
  // offsets 100 and 104, the second list begins at row 4 of the batch.
  const uint64_t base = reader.offsets()[group.first];
  std::vector<RemappedPostings> out;
  out.reserve(group.end - group.first);
  for (uint32_t token = group.first; token < group.end; ++token) {
    QUARN_ASSIGN_OR_RETURN(uint64_t length, reader.posting_len(token));
    auto sliced = rows->slice(int64_t(reader.offsets()[token] - base), int64_t(length));
    if (!sliced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(sliced.error()));
    QUARN_ASSIGN_OR_RETURN(PostingListBuilder list, posting_list_from_batches({&*sliced, 1}));
    posting_list_remap(list, mapping);
    QUARN_ASSIGN_OR_RETURN(auto written, posting_list_to_batch(std::move(list), &docs));
    out.push_back(RemappedPostings{std::move(written.first), written.second});
  }
  return out;
}

Result<void> write_remapped_postings(const InvertedIndex& index,
                                     std::shared_ptr<const RowIdMapping> mapping,
                                     std::shared_ptr<const DocSet> docs, bool with_position,
                                     const IndexFileStore& dest) {
  QUARN_ASSIGN_OR_RETURN(auto writer,
                         dest.create_file(kInvertFile, *inverted_list_schema(with_position)));
  QUARN_ASSIGN_OR_RETURN(const size_t threads, quarn_core::compute_thread_count());
  auto remap_one = [reader = index.inverted_list, mapping, docs](TokenGroup group) {
    return remap_group(*reader, *mapping, *docs, group);
  };
  // Ordered: groups come back in id order, whatever order their reads finish in.
  auto remapped = runtime::buffered(token_groups(index.inverted_list, index.tokens.next_id),
                                    std::max<size_t>(threads, 1), quarn_io::io_pool().blocking(),
                                    std::move(remap_one), JoinToQuarn{});
  nlohmann::json offsets = nlohmann::json::array();
  nlohmann::json max_scores = nlohmann::json::array();
  uint64_t rows_written = 0;
  while (auto item = remapped.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    for (RemappedPostings& postings : **item) {
      // Taken before the rows are added, so it is the list's first row: lists of 3, 0 and 2 rows
      // give offsets 0, 3 and 3.
      offsets.push_back(rows_written);
      max_scores.push_back(static_cast<double>(postings.max_score));
      rows_written += static_cast<uint64_t>(postings.batch->num_rows());
      // Skipped only after the offset and score were recorded, which keeps both arrays indexed by
      // token id.
      if (postings.batch->num_rows() == 0) continue;
      QUARN_TRY(writer->write_batch(*postings.batch));
    }
  }
  return finish_inverted_postings(*writer, offsets, max_scores);
}

}  // namespace

void doc_set_remap(DocSet& docs, const RowIdMapping& mapping) {
  for (const auto& [old_id, new_id] : mapping) {
    auto held = docs.token_count.find(old_id);
    if (held == docs.token_count.end()) continue;
    // Copied out first, since the erase invalidates `held`.
    const uint32_t count = held->second;
    docs.token_count.erase(held);
    if (new_id) docs.token_count.insert_or_assign(*new_id, count);
  }
}

Result<void> inverted_index_remap(const InvertedIndex& index, const RowIdMapping& mapping,
                                  const IndexFileStore& dest) {
  InvertedIndexBuilder builder = builder_from_existing_index(index);
  doc_set_remap(*builder.docs, mapping);
  if (builder.existing_reader) {
    // The jobs may outlive this call on the storage pool when it fails early, so what they
    // read is shared, never borrowed.
    auto shared_mapping = std::make_shared<const RowIdMapping>(mapping);
    auto docs = std::make_shared<const DocSet>(*builder.docs);
    QUARN_TRY(write_remapped_postings(index, std::move(shared_mapping), std::move(docs),
                                      builder.params.with_position, dest));
  }
  return builder_write(builder, dest);
}

}  // namespace quarn_index
