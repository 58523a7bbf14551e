#pragma once

// The two tables that stand beside the posting lists of a full-text index. The token set
// maps every token text to the id under which its posting list is stored; the document set
// holds the token count of every indexed row, the statistics of BM25 scoring. Both are
// plain values without locks: a loaded index only reads them, a build owns its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/tokenizer.h"

namespace quarn_index {

inline constexpr std::string_view kTokensFile = "tokens.quarn";
inline constexpr std::string_view kDocsFile = "docs.quarn";
// Schema metadata key of `tokens.quarn`: the analyzer's configuration as JSON.
inline constexpr std::string_view kTokenizerKey = "tokenizer";

inline constexpr std::string_view kTokenColumn = "_token";
inline constexpr std::string_view kTokenIdColumn = "_token_id";
inline constexpr std::string_view kNumTokensColumn = "_num_tokens";

struct TokenSet {
  std::unordered_map<std::string, uint32_t> tokens;
  // One more than the largest id held; 0 when empty.
  uint32_t next_id = 0;
  // Bytes of all token texts held, so that writing allocates once.
  uint64_t total_length = 0;
};

// TokenSet { tokens: {"a": 1, ...}, next_id: N, total_length: N }, the tokens by id.
std::string token_set_debug(const TokenSet& set);

// The id of `text`, which is inserted with the next id when the set does not hold it.
uint32_t token_set_add(TokenSet& set, std::string_view text);
std::optional<uint32_t> token_set_get(const TokenSet& set, std::string_view text);
// `_token` (Utf8), `_token_id` (UInt32), sorted by the texts' bytes.
Result<columnar::RecordBatchRef> token_set_to_batch(TokenSet set);
// The analyzer's configuration ("tokenizer", or the default when the key is absent) and the
// set stored in `tokens.quarn`.
Result<std::pair<TokenizerConfig, TokenSet>> load_token_set(const IndexFileStore& store);

// The token set of a loaded index, kept as `tokens.quarn` stores it: the texts and their ids
// as read. Every writer stores the texts sorted by their bytes, and then a lookup is a
// binary search over the stored texts, so that opening an index does not build a table of
// every token. Texts in another order (or repeated) are put into a `TokenSet` at load, with
// its rules: of repeated texts the last row holds.
class StoredTokenSet {
 public:
  StoredTokenSet() = default;
  // From the rows of the two columns, up to the shorter one; the columns hold no nulls. An
  // id that leaves no id for another token is an `Index` error.
  static Result<StoredTokenSet> from_columns(std::shared_ptr<const columnar::StringArray> texts,
                                             std::shared_ptr<const columnar::UInt32Array> ids);

  std::optional<uint32_t> get(std::string_view text) const;
  // Tokens held (distinct texts).
  size_t size() const;
  // The set as a table, for a builder that goes on from it.
  TokenSet to_token_set() const;
  // Bytes held: the stored columns, or the table's slots (32 bytes each) and texts.
  uint64_t memory_size() const;

  // One more than the largest id held; 0 when empty.
  uint32_t next_id = 0;
  // Bytes of all token texts read.
  uint64_t total_length = 0;

 private:
  std::shared_ptr<const columnar::StringArray> texts_;
  std::shared_ptr<const columnar::UInt32Array> ids_;
  size_t rows_ = 0;
  // Only for texts that do not ascend.
  std::optional<TokenSet> table_;
};

std::optional<uint32_t> token_set_get(const StoredTokenSet& set, std::string_view text);
// The analyzer's configuration and the set stored in `tokens.quarn`, read as `load_token_set`
// reads them.
Result<std::pair<TokenizerConfig, StoredTokenSet>> load_stored_token_set(
    const IndexFileStore& store);

struct DocSet {
  std::unordered_map<uint64_t, uint32_t> token_count;
  uint64_t total_tokens = 0;
};

void doc_set_add(DocSet& set, uint64_t row_id, uint32_t token_count);
// 0 for a row that is not held.
uint32_t doc_set_num_tokens(const DocSet& set, uint64_t row_id);
// The number of documents N, and the average document length in 32-bit floats.
inline uint64_t doc_set_len(const DocSet& set) {
  return set.token_count.size();
}
inline float doc_set_average_length(const DocSet& set) {
  return static_cast<float>(set.total_tokens) / static_cast<float>(set.token_count.size());
}
// `_rowid` (UInt64), `_num_tokens` (UInt32), in the map's order.
Result<columnar::RecordBatchRef> doc_set_to_batch(const DocSet& set);
// The set stored in `docs.quarn`; pairs up to the shorter of its two columns.
Result<DocSet> load_doc_set(const IndexFileStore& store);

// The document set of a loaded index: the rows of `docs.quarn` with a flat table from row id
// to token count beside them, which loads in a fraction of the time of a node-based map of
// every row and answers a lookup with one or two memory reads. Its contents are those that
// `load_doc_set` gives: of repeated row ids the last row holds, while every row counts in
// `total_tokens`. Immutable once made.
class StoredDocSet {
 public:
  StoredDocSet() = default;
  // From the rows of the two columns' values, up to the shorter one.
  static StoredDocSet from_columns(std::span<const uint64_t> row_ids,
                                   std::span<const uint32_t> counts);

  // 0 for a row that is not held.
  uint32_t num_tokens(uint64_t row_id) const {
    if (row_id - base_ < dense_counts_.size()) return dense_counts_[row_id - base_];
    if (!dense_counts_.empty() || keys_.empty()) return 0;
    return sparse_num_tokens(row_id);
  }
  // Distinct row ids held.
  uint64_t size() const { return documents_; }
  // Calls `visit(row_id, count)` for every row id held, once each, in no defined order.
  template <class Visit>
  void for_each(Visit&& visit) const;
  // The set as a map, for a builder that goes on from it.
  DocSet to_doc_set() const;
  // Bytes of the table.
  uint64_t memory_size() const;

  uint64_t total_tokens = 0;

 private:
  uint32_t sparse_num_tokens(uint64_t row_id) const;

  uint64_t documents_ = 0;
  // Rows whose ids lie within a few times their count of each other: the count of row id
  // `base_ + i` at i (0 for ids not held), and a bit per id that is held.
  uint64_t base_ = 0;
  std::vector<uint32_t> dense_counts_;
  std::vector<uint64_t> dense_held_;
  // Otherwise an open-addressing table with linear probing over a power-of-two number of
  // slots; `kEmptySlot` marks a free slot, and the one row id equal to it is kept apart.
  static constexpr uint64_t kEmptySlot = ~uint64_t{0};
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  std::optional<uint32_t> last_id_count_;
};

template <class Visit>
void StoredDocSet::for_each(Visit&& visit) const {
  for (size_t i = 0; i < dense_counts_.size(); ++i) {
    if ((dense_held_[i / 64] >> (i % 64)) & 1) visit(base_ + i, dense_counts_[i]);
  }
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != kEmptySlot) visit(keys_[i], values_[i]);
  }
  if (last_id_count_) visit(kEmptySlot, *last_id_count_);
}

inline uint64_t doc_set_len(const StoredDocSet& set) {
  return set.size();
}
inline float doc_set_average_length(const StoredDocSet& set) {
  return static_cast<float>(set.total_tokens) / static_cast<float>(set.size());
}
inline uint32_t doc_set_num_tokens(const StoredDocSet& set, uint64_t row_id) {
  return set.num_tokens(row_id);
}
// The set stored in `docs.quarn`, read as `load_doc_set` reads it.
Result<StoredDocSet> load_stored_doc_set(const IndexFileStore& store);

// The schemas of `tokens.quarn` and `docs.quarn`.
columnar::SchemaRef token_set_schema();
columnar::SchemaRef doc_set_schema();

}  // namespace quarn_index
