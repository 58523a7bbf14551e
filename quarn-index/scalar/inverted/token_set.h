#pragma once

// The two tables that stand beside the posting lists of a full-text index. The token set
// maps every token text to the id under which its posting list is stored; the document set
// holds the token count of every indexed row, the statistics of BM25 scoring. Both are
// plain values without locks: a loaded index only reads them, a build owns its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// The schemas of `tokens.quarn` and `docs.quarn`.
columnar::SchemaRef token_set_schema();
columnar::SchemaRef doc_set_schema();

}  // namespace quarn_index
