/*
 * Builds the final posting list of one token from the row ranges spilled for it and, when the
 * partition updates an index, from the list stored there. assemble_token_postings reads the
 * batches, stored_rows checks each one and takes its columns, and append_list merges them by row
 * id into one list and finds the token's highest BM25 score. The order of the parts carries
 * meaning: spilled ranges come first, in spill order, and the stored list comes last.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#include "quarn-index/scalar/inverted/builder.h"

#include "platform/base/log.h"
#include "platform/base/siphash.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/oneshot.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/json_error.h"
#include "quarn-encoding/encoder.h"
#include "quarn-index/scalar/inverted/bm25.h"
#include "quarn-index/scalar/inverted/builder_stages.h"
#include "quarn-index/scalar/inverted/held_postings.h"
#include "quarn-index/scalar/inverted/stored_column.h"
#include "quarn-index/scalar/text_folding.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"

namespace quarn_index {

// An empty range is answered without a read, yet with the full schema, so that stored_rows still
// finds its columns. A range with first_row 10 and row_count 5 asks the reader for 10 to 15.
Result<columnar::RecordBatchRef> read_partial_chunk(const IndexFileReader& reader,
                                                    const columnar::SchemaRef& schema,
                                                    ChunkRange range) {
  if (range.row_count == 0) return columnar::RecordBatch::make_empty(schema);
  return reader.read_rows(range.first_row, range.first_row + range.row_count);
}

Result<StoredRows> stored_rows(const columnar::RecordBatch& batch, bool with_position,
                               std::string_view token) {
  using columnar::DataType;
  using inverted_detail::stored_column;
  auto row_ids = stored_column<columnar::UInt64Array>(batch, quarn_core::kRowIdColumn, kInvertFile,
                                                      DataType::uint64());
  if (!row_ids) return std::unexpected(std::move(row_ids.error()));
  auto frequencies = stored_column<columnar::Float32Array>(batch, kFrequencyColumn, kInvertFile,
                                                           DataType::float32());
  if (!frequencies) return std::unexpected(std::move(frequencies.error()));
  StoredRows rows{(*row_ids)->values(), (*frequencies)->values(), {}, {}};
  if (rows.frequencies.size() != rows.row_ids.size()) {
    return std::unexpected(QuarnError::index(
        fmt::format("{}: the posting list of token \"{}\" has {} row ids and {} frequencies",
                    kInvertFile, token, rows.row_ids.size(), rows.frequencies.size())));
  }
  // Positions and offsets stay empty for an index that does not keep them.
  if (!with_position) return rows;
  const columnar::ArrayRef column = batch.column_by_name(kPositionColumn);
  if (!column) {
    // The written list must fit the file's schema: an index that keeps positions cannot
    // take a list without them.
    return std::unexpected(QuarnError::index(fmt::format(
        "{}: the posting list of token \"{}\" has no positions, but the index keeps them",
        kInvertFile, token)));
  }
  auto found = position_column(batch);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& lists = *found;
  // A list without rows is accepted before the offsets are checked, since its column need not hold
  // the one offset that the check would ask for.
  if (rows.row_ids.empty()) return rows;
  rows.positions = static_cast<const columnar::Int32Array&>(*lists->values()).values();
  rows.offsets = lists->value_offsets();
  // Row i owns the positions from offsets[i] up to offsets[i + 1], so 3 rows need 4 offsets: 0, 2,
  // 2, 5 gives them 2, 0 and 3 positions out of at least 5. The size test goes first because front
  // and back need a non-empty range. With both ends in bounds and the offsets sorted, each offset
  // between them is in bounds too.
  if (rows.offsets.size() != rows.row_ids.size() + 1 || rows.offsets.front() < 0 ||
      static_cast<size_t>(rows.offsets.back()) > rows.positions.size() ||
      !std::is_sorted(rows.offsets.begin(), rows.offsets.end())) {
    return std::unexpected(QuarnError::index(fmt::format(
        "{}: the positions of token \"{}\" do not match its rows", kInvertFile, token)));
  }
  return rows;
}

namespace {

bool ascending_rows(const StoredRows& rows) {
  return std::is_sorted(rows.row_ids.begin(), rows.row_ids.end());
}

}  // namespace

// The first new_parts parts are spilled ranges, the others come from the index being updated. docs
// must already hold the lengths of these rows, because a row it lacks is scored with length 0.
Result<float> append_list(std::span<const StoredRows> parts, size_t new_parts, bool with_position,
                          const DocSet& docs, SpillRows& out) {
  // Starts as the sum over the parts and shrinks as rows are merged, so that the idf at the end
  // sees the rows really written.
  uint64_t rows = 0;
  uint64_t positions = 0;
  for (const StoredRows& part : parts) {
    rows += part.size();
    positions += part.position_count();
  }
  // Merging joins positions and drops none, so this sum is the length of the final list and can be
  // refused before a row is written.
  if (with_position && positions > kMaxPostingPositions) {
    return std::unexpected(QuarnError::index(
        fmt::format("a posting list holds {} positions, more than the {} that one list can store",
                    positions, kMaxPostingPositions)));
  }
  const uint64_t documents = doc_set_len(docs);
  const float average_length = doc_set_average_length(docs);
  float best = 0.0f;
  // Both paths below write through here, so the maximum covers exactly the rows in the output. A
  // merged row is weighed once, with its summed frequency and the length of the whole document.
  auto put_row = [&](uint64_t row_id, float tf, std::span<const int32_t> positions) {
    out.push(row_id, tf, positions);
    const auto dl = static_cast<float>(doc_set_num_tokens(docs, row_id));
    const float weight = bm25_term_weight(tf, dl, average_length);
    if (weight > best) best = weight;  // a NaN never replaces the maximum
  };
  auto put = [&](const StoredRows& part, size_t i) {
    put_row(part.row_ids[i], part.frequencies[i], part.positions_of(i));
  };
  // A single sorted part is copied in its own order, without the cost of the entry table.
  if (parts.size() == 1 && ascending_rows(parts.front())) {
    for (size_t i = 0; i < parts.front().size(); ++i) put(parts.front(), i);
  } else {
    // Each chunk is sorted, the old rows are too, but together they interleave.
    struct Entry {
      // The id is copied into the entry so that sorting need not go back to the parts; part and
      // index lead back to the source row.
      uint64_t row_id;
      uint32_t part;
      uint32_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(rows);
    for (size_t p = 0; p < parts.size(); ++p) {
      for (size_t i = 0; i < parts[p].size(); ++i) {
        entries.push_back(
            Entry{parts[p].row_ids[i], static_cast<uint32_t>(p), static_cast<uint32_t>(i)});
      }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.row_id < b.row_id; });
    // A row in several spills is a long document whose pieces were spilled apart: one row,
    // the counts summed and the positions in spill order, which is the order of the pieces.
    // The rows of the index being updated are never merged.
    std::vector<int32_t> joined;
    for (size_t k = 0; k < entries.size();) {
      const Entry& entry = entries[k];
      size_t end = k + 1;
      // The sort is stable and the entries were added part by part, so equal ids stay in part
      // order and spilled rows precede the stored one. With new_parts 2 and row 7 in parts 0, 1
      // and 2, the first two become one row and the third is written by itself.
      if (entry.part < new_parts) {
        while (end < entries.size() && entries[end].row_id == entry.row_id &&
               entries[end].part < new_parts) {
          ++end;
        }
      }
      if (end == k + 1) {
        put(parts[entry.part], entry.index);
      } else {
        uint64_t count = 0;
        joined.clear();
        for (size_t j = k; j < end; ++j) {
          const StoredRows& part = parts[entries[j].part];
          // Counts are summed as integers and turned back into a float once: 2.0 and 3.0 are
          // written as 5.0.
          count += static_cast<uint64_t>(part.frequencies[entries[j].index]);
          const auto at = part.positions_of(entries[j].index);
          joined.insert(joined.end(), at.begin(), at.end());
        }
        put_row(entry.row_id, static_cast<float>(count), joined);
        // A run of 3 entries became one row, which takes 2 off the count.
        rows -= end - k - 1;
      }
      k = end;
    }
  }
  // The idf is the same for each row of the list, so it is applied once, after merging has settled
  // the row count.
  return best * (bm25_idf(rows, documents) * kBm25K1PlusOne);
}

// Gives nullopt both when no index is being updated and when that index does not know the token;
// an error means that reading the list failed.
Result<std::optional<columnar::RecordBatchRef>> existing_rows(const FtsPartition& partition,
                                                              std::string_view token) {
  if (!partition.existing) return std::nullopt;
  const auto id = partition.tokens.find(std::string(token));
  if (id == partition.tokens.end()) return std::nullopt;
  // Positions are requested by the old index's own setting. If the partition keeps them and the
  // old list has none, stored_rows reports it.
  auto old = partition.existing->posting_batch(id->second, partition.existing->has_position());
  if (!old) return std::unexpected(std::move(old.error()));
  return std::optional(std::move(*old));
}

// The ranges must be in spill order, since append_list joins the positions of a split document in
// the order given here.
Result<AssembledPostings> assemble_token_postings(const FtsPartition& partition,
                                                  const std::string& token,
                                                  std::span<const ChunkRange> ranges,
                                                  const DocSet& docs) {
  const columnar::SchemaRef schema = inverted_list_schema(partition.with_position);
  std::vector<columnar::RecordBatchRef> batches;
  batches.reserve(ranges.size() + 1);
  for (const ChunkRange& range : ranges) {
    auto batch = read_partial_chunk(*partition.reader, schema, range);
    if (!batch) return std::unexpected(std::move(batch.error()));
    batches.push_back(std::move(*batch));
  }
  auto old = existing_rows(partition, token);
  if (!old) return std::unexpected(std::move(old.error()));
  // The old list has to follow the spilled batches: its place, ranges.size(), is the new_parts
  // bound passed to append_list. Empty ranges add a batch as well, which keeps the two in step.
  if (*old) batches.push_back(std::move(**old));
  std::vector<StoredRows> parts;
  for (const columnar::RecordBatchRef& batch : batches) {
    auto rows = stored_rows(*batch, partition.with_position, token);
    if (!rows) return std::unexpected(std::move(rows.error()));
    parts.push_back(*rows);
  }
  SpillRows out(partition.with_position);
  auto max_score = append_list(parts, ranges.size(), partition.with_position, docs, out);
  if (!max_score) return std::unexpected(std::move(max_score.error()));
  auto batch = out.take_batch(schema);
  if (!batch) return std::unexpected(std::move(batch.error()));
  return AssembledPostings{token, std::move(*batch), *max_score};
}

}  // namespace quarn_index
