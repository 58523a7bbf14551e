/*
 * Carries one token's posting list between its growing form in memory and its stored batch.
 * Entries come in singly through `posting_list_add` or from stored rows through
 * `posting_list_from_batches`, may have their ids rewritten by `posting_list_remap`, and leave
 * through `posting_list_to_batch`, which sorts them and derives the max score. The builder's
 * arrays run in parallel: index i means the same entry in row ids, frequencies and positions, so
 * code that adds or drops an entry must do so in all of them. Whether positions are kept is
 * settled when the builder is made.
 */
#include "quarn-index/scalar/inverted/posting_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/columnar/builder.h"
#include "quarn-index/scalar/inverted/bm25.h"
#include "quarn-index/scalar/inverted/stored_column.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using inverted_detail::stored_column;

}  // namespace

// Checks the type of the lists' items as well as the column's, because `posting_list_from_batches`
// then casts the items to `Int32Array` unchecked.
Result<std::shared_ptr<const columnar::ListArray>> position_column(
    const columnar::RecordBatch& batch) {
  const columnar::ArrayRef column = batch.column_by_name(kPositionColumn);
  if (!column) {
    return std::unexpected(
        QuarnError::index(fmt::format("{}: column {} not found in a batch of a list with positions",
                                      kInvertFile, kPositionColumn)));
  }
  auto lists = columnar::downcast<columnar::ListArray>(column);
  if (!lists || lists->values()->type() != DataType::int32()) {
    return std::unexpected(
        QuarnError::index(fmt::format("{}: column {} must be List<Int32>, got {}", kInvertFile,
                                      kPositionColumn, column->type().to_string())));
  }
  return lists;
}

PositionBuilder position_builder_new() {
  return PositionBuilder{};
}

// The new size is both this entry's end and the next one's start. Pushing {4, 9} and then an empty
// span onto a new builder leaves offsets {0, 2, 2}: an entry without positions still needs its
// offset, or later entries would shift by one. `positions` must not point into this same builder,
// whose storage the insert may move.
void position_builder_push(PositionBuilder& builder, std::span<const int32_t> positions) {
  builder.positions.insert(builder.positions.end(), positions.begin(), positions.end());
  builder.offsets.push_back(builder.positions.size());
}

// The span views the builder's own storage, so the next push may leave it dangling.
std::span<const int32_t> position_builder_get(const PositionBuilder& builder, size_t i) {
  return std::span<const int32_t>(builder.positions)
      .subspan(builder.offsets[i], builder.offsets[i + 1] - builder.offsets[i]);
}

PostingListBuilder posting_list_builder_new(bool with_position) {
  PostingListBuilder builder;
  if (with_position) builder.positions = position_builder_new();
  return builder;
}

// Neither order nor duplicates are checked here: a row id added twice makes two entries.
void posting_list_add(PostingListBuilder& builder, uint64_t row_id, float frequency,
                      std::span<const int32_t> positions) {
  builder.row_ids.push_back(row_id);
  builder.frequencies.push_back(frequency);
  if (builder.positions) position_builder_push(*builder.positions, positions);
}

// Counts the elements held, not the spare capacity of the vectors. One entry with two positions
// counts 12 bytes for id and frequency, 8 for the positions and 16 for two offsets, 36 in all; an
// empty builder with positions already counts 8.
uint64_t posting_list_size(const PostingListBuilder& builder) {
  uint64_t size = 8 * builder.row_ids.size() + 4 * builder.frequencies.size();
  if (builder.positions) {
    size += 4 * builder.positions->positions.size() + 8 * builder.positions->offsets.size();
  }
  return size;
}

Result<PostingListBuilder> posting_list_from_batches(
    std::span<const columnar::RecordBatchRef> batches) {
  if (batches.empty()) {
    return std::unexpected(
        QuarnError::index(fmt::format("{}: a posting list needs at least one batch", kInvertFile)));
  }
  PostingListBuilder builder =
      posting_list_builder_new(batches.front()->column_by_name(kPositionColumn) != nullptr);
  for (const auto& batch : batches) {
    auto row_ids = stored_column<columnar::UInt64Array>(*batch, quarn_core::kRowIdColumn,
                                                        kInvertFile, DataType::uint64());
    if (!row_ids) return std::unexpected(std::move(row_ids.error()));
    auto frequencies = stored_column<columnar::Float32Array>(*batch, kFrequencyColumn, kInvertFile,
                                                             DataType::float32());
    if (!frequencies) return std::unexpected(std::move(frequencies.error()));
    const auto ids = (*row_ids)->values();
    const auto freqs = (*frequencies)->values();
    builder.row_ids.insert(builder.row_ids.end(), ids.begin(), ids.end());
    builder.frequencies.insert(builder.frequencies.end(), freqs.begin(), freqs.end());
    // When the first batch had no positions, a `_position` column in a later batch is passed over
    // unread.
    if (!builder.positions) continue;
    auto lists = position_column(*batch);
    if (!lists) return std::unexpected(std::move(lists.error()));
    const auto& items = static_cast<const columnar::Int32Array&>(*(*lists)->values());
    const auto item_values = items.values();
    const auto offsets = (*lists)->value_offsets();
    for (int64_t row = 0; row < (*lists)->length(); ++row) {
      // Offsets count from the start of this batch's items, so only each list's length carries
      // over and the push rebases it. Offsets {5, 7, 7} read into a builder that already holds 3
      // positions add two entries, both ending at 5.
      const auto begin = static_cast<size_t>(offsets[static_cast<size_t>(row)]);
      const auto end = static_cast<size_t>(offsets[static_cast<size_t>(row) + 1]);
      position_builder_push(*builder.positions, item_values.subspan(begin, end - begin));
    }
  }
  return builder;
}

// Each entry's old id is looked up once, so a mapping of 1 to 2 and 2 to 1 swaps them without
// chaining. Two ids mapped to the same new one stay two entries.
void posting_list_remap(PostingListBuilder& builder,
                        const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping) {
  std::vector<uint64_t> row_ids;
  std::vector<float> frequencies;
  row_ids.reserve(builder.row_ids.size());
  frequencies.reserve(builder.frequencies.size());
  std::optional<PositionBuilder> positions;
  if (builder.positions) positions = position_builder_new();
  for (size_t i = 0; i < builder.row_ids.size(); ++i) {
    uint64_t row_id = builder.row_ids[i];
    if (auto found = mapping.find(row_id); found != mapping.end()) {
      if (!found->second) continue;  // the row was deleted
      row_id = *found->second;
    }
    row_ids.push_back(row_id);
    frequencies.push_back(builder.frequencies[i]);
    if (positions) position_builder_push(*positions, position_builder_get(*builder.positions, i));
  }
  // Replaced only after the loop, which reads the old positions through `position_builder_get` up
  // to its last pass.
  builder.row_ids = std::move(row_ids);
  builder.frequencies = std::move(frequencies);
  builder.positions = std::move(positions);
}

Result<std::pair<columnar::RecordBatchRef, float>> posting_list_to_batch(PostingListBuilder builder,
                                                                         const DocSet* docs) {
  const size_t n = builder.row_ids.size();
  const bool with_position = builder.positions.has_value();
  // Checked before any column is built: the stored list offsets are 32-bit and could not address
  // more positions.
  if (with_position && builder.positions->positions.size() > kMaxPostingPositions) {
    return std::unexpected(QuarnError::index(
        fmt::format("a posting list holds {} positions, more than the {} that one list can store",
                    builder.positions->positions.size(), kMaxPostingPositions)));
  }
  uint64_t documents = 0;
  float average_length = 0.0f;
  if (docs != nullptr) {
    documents = doc_set_len(*docs);
    average_length = doc_set_average_length(*docs);
  }

  // Sorts entry numbers instead of the entries, so that one order serves all three arrays: ids {9,
  // 4} give order {1, 0}. The sort is not stable, so entries with equal row ids may come out in
  // either order.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return builder.row_ids[a] < builder.row_ids[b]; });

  columnar::UInt64Builder row_ids(static_cast<int64_t>(n));
  columnar::Float32Builder frequencies(static_cast<int64_t>(n));
  std::optional<columnar::ListBuilder> positions;
  if (with_position) {
    positions.emplace(std::make_unique<columnar::Int32Builder>(
        static_cast<int64_t>(builder.positions->positions.size())));
    positions->reserve(static_cast<int64_t>(n));
  }
  float best = 0.0f;
  for (const size_t i : order) {
    const float tf = builder.frequencies[i];
    row_ids.append(builder.row_ids[i]);
    frequencies.append(tf);
    if (positions) {
      // The values go in first and `append` then closes them as one list; an entry without
      // positions becomes an empty list, which keeps the column as long as the others.
      positions->values_as<columnar::Int32Builder>().append_values(
          position_builder_get(*builder.positions, i));
      positions->append();
    }
    if (docs != nullptr) {
      const auto dl = static_cast<float>(doc_set_num_tokens(*docs, builder.row_ids[i]));
      const float weight = bm25_term_weight(tf, dl, average_length);
      if (weight > best) best = weight;  // a NaN never replaces the maximum
    }
  }
  // The idf depends only on the list's length and the number of documents, so it is the same for
  // each entry and multiplies the largest weight once, after the loop. Without `docs`, `best` is
  // still 0.
  const float max_score = best * (bm25_idf(n, documents) * kBm25K1PlusOne);

  std::vector<columnar::ArrayRef> columns{row_ids.finish(), frequencies.finish()};
  if (positions) {
    auto lists = positions->try_finish();
    if (!lists) return std::unexpected(quarn_core::arrow_error_to_quarn_error(lists.error()));
    columns.push_back(std::move(*lists));
  }
  // The columns must stand in the order of the schema's fields: row ids, frequencies, then
  // positions.
  auto batch = columnar::RecordBatch::make(inverted_list_schema(with_position), std::move(columns));
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::pair{std::move(*batch), max_score};
}

// No field is nullable, and `posting_list_to_batch` fills its columns by this order, so a change
// here needs the same change there.
columnar::SchemaRef inverted_list_schema(bool with_position) {
  columnar::Fields fields{
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), DataType::uint64(), false),
      columnar::Field::make(std::string(kFrequencyColumn), DataType::float32(), false),
  };
  if (with_position) {
    fields.push_back(columnar::Field::make(std::string(kPositionColumn),
                                           DataType::list(DataType::int32()), false));
  }
  return columnar::Schema::make(std::move(fields));
}

// The two arrays must be equally long, because `PostingList::size` counts the row ids alone.
PostingList posting_list_new(std::shared_ptr<const columnar::UInt64Array> row_ids,
                             std::shared_ptr<const columnar::Float32Array> frequencies,
                             std::optional<float> max_score) {
  return PostingList{std::move(row_ids), std::move(frequencies), max_score, nullptr};
}

}  // namespace quarn_index
