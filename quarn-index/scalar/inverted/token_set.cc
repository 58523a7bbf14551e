/*
 * Moves the token table and the document lengths of a full-text index between their stored columns
 * and their forms in memory. A build works on plain maps that it can extend, while a loaded index
 * gets read-only forms: the sorted token columns searched in place, and a flat table from row id
 * to token count. The map loaders and the read-only loaders share their reading code, so both
 * accept the same files. Tokens are written in byte order, which lets a later load keep the
 * columns instead of building a map.
 */
#include "quarn-index/scalar/inverted/token_set.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "platform/columnar/builder.h"
#include "quarn-index/scalar/inverted/stored_column.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using inverted_detail::stored_column;

QuarnError arrow(const columnar::Error& error) {
  return quarn_core::arrow_error_to_quarn_error(error);
}

}  // namespace

columnar::SchemaRef token_set_schema() {
  return columnar::Schema::make({
      columnar::Field::make(std::string(kTokenColumn), DataType::utf8(), false),
      columnar::Field::make(std::string(kTokenIdColumn), DataType::uint32(), false),
  });
}

columnar::SchemaRef doc_set_schema() {
  return columnar::Schema::make({
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), DataType::uint64(), false),
      columnar::Field::make(std::string(kNumTokensColumn), DataType::uint32(), false),
  });
}

// Sorted by id because the map has no fixed order; the output then depends only on the contents.
std::string token_set_debug(const TokenSet& set) {
  std::vector<std::pair<uint32_t, std::string_view>> by_id;
  by_id.reserve(set.tokens.size());
  for (const auto& [text, id] : set.tokens) by_id.emplace_back(id, text);
  std::sort(by_id.begin(), by_id.end());
  std::string out = "TokenSet { tokens: {";
  for (size_t i = 0; i < by_id.size(); ++i) {
    out += fmt::format("{}\"{}\": {}", i == 0 ? "" : ", ", by_id[i].second, by_id[i].first);
  }
  // Doubled braces print as single ones here, while the opening text above is no format string and
  // has its brace plain.
  out += fmt::format("}}, next_id: {}, total_length: {} }}", set.next_id, set.total_length);
  return out;
}

// A known text keeps its id and changes nothing. With next_id 5, adding a new "cat" returns 5,
// moves next_id to 6 and adds 3 bytes; adding it again just returns 5.
uint32_t token_set_add(TokenSet& set, std::string_view text) {
  auto [it, inserted] = set.tokens.try_emplace(std::string(text), set.next_id);
  if (inserted) {
    ++set.next_id;
    set.total_length += text.size();
  }
  return it->second;
}

std::optional<uint32_t> token_set_get(const TokenSet& set, std::string_view text) {
  // The map is keyed by owned texts; a transparent lookup would need a custom hash.
  auto it = set.tokens.find(std::string(text));
  if (it == set.tokens.end()) return std::nullopt;
  return it->second;
}

// The map's keys are unique, so the sorted texts strictly ascend, which is the condition under
// which StoredTokenSet::from_columns keeps the columns as they are.
Result<columnar::RecordBatchRef> token_set_to_batch(TokenSet set) {
  const auto count = static_cast<int64_t>(set.tokens.size());
  columnar::StringBuilder texts(count, static_cast<int64_t>(set.total_length));
  columnar::UInt32Builder ids(count);
  std::vector<std::pair<std::string, uint32_t>> pairs;
  pairs.reserve(set.tokens.size());
  for (auto& entry : set.tokens) pairs.emplace_back(std::move(entry));
  set.tokens.clear();
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [text, id] : pairs) {
    texts.append(text);
    ids.append(id);
  }
  auto text_array = texts.try_finish();
  if (!text_array) return std::unexpected(arrow(text_array.error()));
  auto batch = columnar::RecordBatch::make(token_set_schema(), {*text_array, ids.finish()});
  if (!batch) return std::unexpected(arrow(batch.error()));
  return std::move(*batch);
}

// Checks the rows in pieces, then combines the results on the calling thread. Texts that strictly
// ascend leave the columns in use as read; otherwise the rows are copied into a table.
Result<StoredTokenSet> StoredTokenSet::from_columns(
    std::shared_ptr<const columnar::StringArray> texts,
    std::shared_ptr<const columnar::UInt32Array> ids) {
  StoredTokenSet set;
  set.rows_ = static_cast<size_t>(std::min(texts->length(), ids->length()));
  const auto id_values = ids->values();
  // The open of an index waits for this pass over every token, so it runs in parallel
  // pieces; each piece also compares its first text with the one before it.
  constexpr size_t kPieceRows = 16 * 1024;
  // Rounds up: 16384 rows make one piece, 16385 make two, and no rows make none.
  const size_t pieces = (set.rows_ + kPieceRows - 1) / kPieceRows;
  std::vector<uint32_t> largest(pieces, 0);
  std::vector<uint64_t> lengths(pieces, 0);
  // One char per piece, not vector<bool>, whose packed bits could not be written from several
  // threads at once.
  std::vector<char> in_order(pieces, 1);
  // Reads the shared columns and writes only the slots of its own piece, so the pieces need no
  // lock.
  auto check_piece = [&](size_t piece) {
    // Kept in locals and stored once: the pieces' results lie side by side, and a store per
    // row would pass their cache line from core to core.
    const size_t begin = piece * kPieceRows;
    const size_t end = std::min(set.rows_, begin + kPieceRows);
    uint32_t piece_largest = 0;
    // Repeated texts clear this as well, since the comparison is strict. Row 0 is exempt because
    // it has no predecessor, and an empty text there is not less than itself.
    bool ascending = true;
    // Covers the seam between pieces: piece 1 starts at row 16384 and compares it with row 16383.
    std::string_view previous =
        begin == 0 ? std::string_view() : texts->value(static_cast<int64_t>(begin - 1));
    for (size_t row = begin; row < end; ++row) {
      const std::string_view text = texts->value(static_cast<int64_t>(row));
      piece_largest = std::max(piece_largest, id_values[row]);
      // std::string_view compares as unsigned bytes, the order the texts are written in.
      ascending = ascending && (row == 0 || previous < text);
      previous = text;
    }
    largest[piece] = piece_largest;
    // The difference of two offsets gives the bytes of the whole piece without adding up row by
    // row.
    lengths[piece] = texts->value_offset(static_cast<int64_t>(end)) -
                     texts->value_offset(static_cast<int64_t>(begin));
    in_order[piece] = ascending ? 1 : 0;
  };
  if (pieces <= 1) {
    if (pieces == 1) check_piece(0);
  } else {
    // Returns once all pieces are done, so their results can be read below without further
    // synchronisation.
    tbb::parallel_for(size_t{0}, pieces, check_piece);
  }
  bool ascending = true;
  for (size_t piece = 0; piece < pieces; ++piece) {
    // Has to come before the + 1 below, which would wrap to 0. Id 4294967295 is refused, while
    // 4294967294 still passes.
    if (largest[piece] == std::numeric_limits<uint32_t>::max()) {
      // The next token would need an id past the 32-bit range.
      return std::unexpected(QuarnError::index(fmt::format(
          "{}: token id {} leaves no id for another token", kTokensFile, largest[piece])));
    }
    set.next_id = std::max(set.next_id, largest[piece] + 1);
    set.total_length += lengths[piece];
    ascending = ascending && in_order[piece];
  }
  if (ascending) {
    set.texts_ = std::move(texts);
    set.ids_ = std::move(ids);
    return set;
  }
  // For the rows "a" with 7 and then "a" with 2, the table holds 2. next_id and total_length still
  // come from all rows, here 8 and 2 bytes, so the overwritten id 7 is not given out again.
  TokenSet table;
  table.tokens.reserve(set.rows_);
  for (size_t row = 0; row < set.rows_; ++row) {
    table.tokens.insert_or_assign(std::string(texts->value(static_cast<int64_t>(row))),
                                  id_values[row]);
  }
  table.next_id = set.next_id;
  table.total_length = set.total_length;
  set.table_ = std::move(table);
  return set;
}

// Finds the first stored text that is not less than the wanted one, then tests it for equality.
// Among "ant", "bee", "cat", both "bee" and "bat" end at row 1, and only "bee" matches.
std::optional<uint32_t> StoredTokenSet::get(std::string_view text) const {
  if (table_) return token_set_get(*table_, text);
  size_t low = 0;
  size_t high = rows_;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const std::string_view held = texts_->value(static_cast<int64_t>(mid));
    if (held < text) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // The bound is tested first: past the last row there is no text to compare, and a default-made
  // set has no column at all.
  if (low == rows_ || texts_->value(static_cast<int64_t>(low)) != text) return std::nullopt;
  return ids_->values()[low];
}

size_t StoredTokenSet::size() const {
  // Repeated texts share one entry in the table, so rows_ would count too many there.
  return table_ ? table_->tokens.size() : rows_;
}

TokenSet StoredTokenSet::to_token_set() const {
  if (table_) return *table_;
  TokenSet set;
  set.tokens.reserve(rows_);
  // A default-made set has no id column; its empty span goes with zero rows.
  const auto id_values = ids_ ? ids_->values() : std::span<const uint32_t>();
  for (size_t row = 0; row < rows_; ++row) {
    set.tokens.emplace(std::string(texts_->value(static_cast<int64_t>(row))), id_values[row]);
  }
  set.next_id = next_id;
  set.total_length = total_length;
  return set;
}

uint64_t StoredTokenSet::memory_size() const {
  if (table_) {
    uint64_t size = uint64_t{32} * table_->tokens.size();
    for (const auto& [text, id] : table_->tokens) size += text.capacity();
    return size;
  }
  if (!texts_) return 0;
  return static_cast<uint64_t>(texts_->array_memory_size() + ids_->array_memory_size());
}

std::optional<uint32_t> token_set_get(const StoredTokenSet& set, std::string_view text) {
  return set.get(text);
}

Result<std::pair<TokenizerConfig, StoredTokenSet>> load_stored_token_set(
    const IndexFileStore& store) {
  auto opened = store.open_whole_file(kTokensFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const IndexFileReader& reader = **opened;
  TokenizerConfig config = default_tokenizer_config();
  const auto& metadata = reader.schema().metadata;
  // The default holds only when the key is absent; a configuration that does not parse is an
  // error.
  if (auto stored = metadata.find(std::string(kTokenizerKey)); stored != metadata.end()) {
    auto parsed = tokenizer_config_from_json(stored->second);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    config = std::move(*parsed);
  }
  auto batch = reader.read_rows(0, reader.row_count());
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto texts =
      stored_column<columnar::StringArray>(**batch, kTokenColumn, kTokensFile, DataType::utf8());
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto ids = stored_column<columnar::UInt32Array>(**batch, kTokenIdColumn, kTokensFile,
                                                  DataType::uint32());
  if (!ids) return std::unexpected(std::move(ids.error()));
  // from_columns reads the values without asking whether they are null, so nulls must be refused
  // before it.
  if ((*texts)->null_count() > 0 || (*ids)->null_count() > 0) {
    return std::unexpected(
        QuarnError::index(fmt::format("{}: tokens and ids must not be null", kTokensFile)));
  }
  QUARN_ASSIGN_OR_RETURN(StoredTokenSet set,
                         StoredTokenSet::from_columns(std::move(*texts), std::move(*ids)));
  return std::pair{std::move(config), std::move(set)};
}

Result<std::pair<TokenizerConfig, TokenSet>> load_token_set(const IndexFileStore& store) {
  QUARN_ASSIGN_OR_RETURN(auto loaded, load_stored_token_set(store));
  return std::pair{std::move(loaded.first), loaded.second.to_token_set()};
}

// A repeated row id replaces the count but still adds to the total: row 9 with 4 and then 6 holds
// 6, with 10 in total_tokens. StoredDocSet::from_columns keeps the same rule.
void doc_set_add(DocSet& set, uint64_t row_id, uint32_t token_count) {
  set.token_count.insert_or_assign(row_id, token_count);
  set.total_tokens += token_count;
}

uint32_t doc_set_num_tokens(const DocSet& set, uint64_t row_id) {
  auto it = set.token_count.find(row_id);
  return it == set.token_count.end() ? 0 : it->second;
}

// The total is not written, since loading adds it up again from the counts, and the row order is
// free because neither loader relies on sorted ids.
Result<columnar::RecordBatchRef> doc_set_to_batch(const DocSet& set) {
  const auto count = static_cast<int64_t>(set.token_count.size());
  columnar::UInt64Builder row_ids(count);
  columnar::UInt32Builder counts(count);
  for (const auto& [row_id, tokens] : set.token_count) {
    row_ids.append(row_id);
    counts.append(tokens);
  }
  auto batch = columnar::RecordBatch::make(doc_set_schema(), {row_ids.finish(), counts.finish()});
  if (!batch) return std::unexpected(arrow(batch.error()));
  return std::move(*batch);
}

namespace {

using DocColumns = std::pair<std::shared_ptr<const columnar::UInt64Array>,
                             std::shared_ptr<const columnar::UInt32Array>>;

Result<DocColumns> read_doc_columns(const IndexFileStore& store) {
  auto reader = store.open_whole_file(kDocsFile);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto batch = (*reader)->read_rows(0, (*reader)->row_count());
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto row_ids = stored_column<columnar::UInt64Array>(**batch, quarn_core::kRowIdColumn, kDocsFile,
                                                      DataType::uint64());
  if (!row_ids) return std::unexpected(std::move(row_ids.error()));
  auto counts = stored_column<columnar::UInt32Array>(**batch, kNumTokensColumn, kDocsFile,
                                                     DataType::uint32());
  if (!counts) return std::unexpected(std::move(counts.error()));
  return DocColumns{std::move(*row_ids), std::move(*counts)};
}

// The slot of a row id among 2^bits: the high bits of a multiplicative hash, which spread the
// runs of neighbouring ids that row addresses form.
size_t doc_slot(uint64_t row_id, int bits) {
  // The product wraps modulo 2^64 and its top bits become the slot: with 4 bits the shift is 60
  // and slots run from 0 to 15. bits must not be 0, as a shift by 64 is undefined.
  return static_cast<size_t>((row_id * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// Ids spread over at most this many times their count (plus a little) go into a table
// indexed by id: 4 bytes and a bit per id in range, 16 bytes per row at worst.
constexpr uint64_t kDenseSpread = 4;
// Lets small sets use the dense table even when their ids are scattered: two rows may lie up to 71
// apart.
constexpr uint64_t kDenseSlack = 64;

}  // namespace

Result<DocSet> load_doc_set(const IndexFileStore& store) {
  QUARN_ASSIGN_OR_RETURN(auto columns, read_doc_columns(store));
  DocSet set;
  const auto ids = columns.first->values();
  const auto tokens = columns.second->values();
  const size_t rows = std::min(ids.size(), tokens.size());
  set.token_count.reserve(rows);
  for (size_t row = 0; row < rows; ++row) doc_set_add(set, ids[row], tokens[row]);
  return set;
}

// The first pass finds the id range and the total, the second fills one of two tables. Rows may
// come in any order, but for repeated ids the later row wins.
StoredDocSet StoredDocSet::from_columns(std::span<const uint64_t> ids,
                                        std::span<const uint32_t> tokens) {
  StoredDocSet set;
  const size_t rows = std::min(ids.size(), tokens.size());
  if (rows == 0) return set;
  uint64_t low = std::numeric_limits<uint64_t>::max();
  uint64_t high = 0;
  for (size_t row = 0; row < rows; ++row) {
    low = std::min(low, ids[row]);
    high = std::max(high, ids[row]);
    set.total_tokens += tokens[row];
  }
  // For 100 rows the limit is 464, so ids 1000 to 1463 are dense. The plain difference is compared
  // because adding 1 first would wrap to 0 for the full 64-bit range; once the test has passed,
  // the + 1 below cannot overflow for such a small span.
  if (high - low < kDenseSpread * rows + kDenseSlack) {
    const size_t span = static_cast<size_t>(high - low) + 1;
    set.base_ = low;
    set.dense_counts_.assign(span, 0);
    // A held row may have a count of 0, so the counts alone cannot tell which ids are present. A
    // span of 464 takes 8 words.
    set.dense_held_.assign((span + 63) / 64, 0);
    for (size_t row = 0; row < rows; ++row) {
      const auto at = static_cast<size_t>(ids[row] - low);
      set.dense_counts_[at] = tokens[row];
      // With base 1000, id 1070 is at 70, which is bit 6 of word 1.
      set.dense_held_[at / 64] |= uint64_t{1} << (at % 64);
    }
    // Counting bits rather than rows counts a repeated id once.
    for (uint64_t word : set.dense_held_)
      set.documents_ += static_cast<uint64_t>(std::popcount(word));
    return set;
  }
  // Takes the smallest power of two that is at least twice the rows, and no less than 16: 100 rows
  // get 256 slots. At least half the slots stay free, so every probe meets a free one and ends.
  const int bits = std::max(4, static_cast<int>(std::bit_width(rows * 2 - 1)));
  const size_t mask = (size_t{1} << bits) - 1;
  set.keys_.assign(mask + 1, kEmptySlot);
  set.values_.assign(mask + 1, 0);
  for (size_t row = 0; row < rows; ++row) {
    const uint64_t id = ids[row];
    if (id == kEmptySlot) {
      // Tested before the assignment, so that repeats of this id count as one document.
      if (!set.last_id_count_) ++set.documents_;
      set.last_id_count_ = tokens[row];
      continue;
    }
    // Starts at the hashed slot and steps on, wrapping from the last slot to 0, until the id or a
    // free slot is found. A repeated id lands on its earlier slot and only its count changes.
    size_t slot = doc_slot(id, bits);
    while (set.keys_[slot] != kEmptySlot && set.keys_[slot] != id) slot = (slot + 1) & mask;
    if (set.keys_[slot] == kEmptySlot) {
      set.keys_[slot] = id;
      ++set.documents_;
    }
    set.values_[slot] = tokens[row];
  }
  return set;
}

// Needs a table with slots, which num_tokens checks before calling.
uint32_t StoredDocSet::sparse_num_tokens(uint64_t row_id) const {
  if (row_id == kEmptySlot) return last_id_count_.value_or(0);
  const size_t mask = keys_.size() - 1;
  // The bit count must equal the one used for filling, or probing would start elsewhere; it is
  // recovered from the table size, 256 slots giving 8.
  for (size_t slot = doc_slot(row_id, static_cast<int>(std::countr_zero(keys_.size())));;
       slot = (slot + 1) & mask) {
    if (keys_[slot] == row_id) return values_[slot];
    // Nothing is ever removed from the table, so a free slot on the probe path proves that the id
    // is not held.
    if (keys_[slot] == kEmptySlot) return 0;
  }
}

DocSet StoredDocSet::to_doc_set() const {
  DocSet set;
  set.token_count.reserve(documents_);
  for_each([&](uint64_t row_id, uint32_t count) { set.token_count.emplace(row_id, count); });
  // Copied rather than summed from the visited counts, which no longer include the overwritten
  // rows of repeated ids.
  set.total_tokens = total_tokens;
  return set;
}

uint64_t StoredDocSet::memory_size() const {
  // A sparse slot takes 8 bytes of key and 4 of count. Only one of the two tables is filled, so
  // the other adds nothing.
  return uint64_t{4} * dense_counts_.size() + uint64_t{8} * dense_held_.size() +
         uint64_t{12} * keys_.size();
}

Result<StoredDocSet> load_stored_doc_set(const IndexFileStore& store) {
  QUARN_ASSIGN_OR_RETURN(auto columns, read_doc_columns(store));
  // The columns live only until this returns; from_columns copies what it keeps, so no view of
  // them remains.
  return StoredDocSet::from_columns(columns.first->values(), columns.second->values());
}

}  // namespace quarn_index
