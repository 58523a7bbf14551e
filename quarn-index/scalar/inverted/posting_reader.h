#pragma once

// The reader of an opened full-text index's `invert.quarn`. Opening reads only the file's
// metadata (where each token's rows start, each token's max score, whether positions are
// kept); a token's rows are read when a search asks for them and kept in two byte-bounded
// caches, one of posting lists, one of position lists. The reader is shared by every search
// on the index: its metadata is immutable and the caches are concurrent, each running one
// load per token however many searches ask at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/cache.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/posting_list.h"

namespace quarn_index {

inline constexpr std::string_view kOffsetsKey = "offsets";
inline constexpr std::string_view kMaxScoresKey = "max_scores";
inline constexpr std::string_view kInvertedCacheSizeSetting = "QUARN_INVERTED_CACHE_SIZE";
inline constexpr uint64_t kDefaultInvertedCacheSize = 536870912;

// The byte bound of each of a reader's two caches: `QUARN_INVERTED_CACHE_SIZE`, read on the
// first call and kept for the life of the process.
uint64_t inverted_cache_size();
// The rule over a given setting: an unsigned decimal integer with an optional leading "+";
// unset or anything else gives the default.
uint64_t inverted_cache_size_from(std::optional<std::string_view> setting);

// Each token's max score, as `invert.quarn`'s metadata gives it. An index of a hundred
// thousand tokens holds megabytes of them as text while a query names a few tokens: text in
// the form the writers give is checked whole at open, and a token's number is read from it
// when asked for; text in any other form is read whole at open.
class TokenMaxScores {
 public:
  // Where a run of the text's values starts: the index of its first value and its byte.
  struct Run {
    uint64_t first = 0;
    uint64_t start = 0;
  };

  explicit TokenMaxScores(std::vector<float> values);
  // `values`: the array's values without its brackets, in runs of whole values; the text
  // must outlive this (it lies in the file reader's metadata) and every value must read.
  TokenMaxScores(std::string_view values, std::vector<Run> runs, uint64_t count);

  uint64_t size() const { return count_; }
  // `token` < size().
  float at(uint64_t token) const;
  std::vector<float> all() const;

 private:
  std::vector<float> values_;  // read at open; empty when read from `text_`
  std::string_view text_;
  std::vector<Run> runs_;
  uint64_t count_ = 0;
};

class InvertedListReader {
 public:
  // Only `load_inverted_postings` makes readers.
  InvertedListReader(std::shared_ptr<const IndexFileReader> reader, std::vector<uint64_t> offsets,
                     std::optional<TokenMaxScores> max_scores, bool has_position,
                     uint64_t cache_size);

  const std::vector<uint64_t>& offsets() const { return offsets_; }
  bool has_max_scores() const { return max_scores_.has_value(); }
  // The token's max score; none without max scores. `token_id` < offsets().size().
  std::optional<float> max_score(uint32_t token_id) const;
  // Every token's, read whole: for checks, not for queries.
  std::optional<std::vector<float>> max_scores() const;
  bool has_position() const { return has_position_; }
  uint64_t cache_capacity() const { return cache_size_; }

  // Rows of the token's list. A token id the file has no offset for is an `Index` error.
  Result<uint64_t> posting_len(uint32_t token_id) const;
  // The token's rows with `_rowid` and `_frequency`, and `_position` when asked for.
  Result<columnar::RecordBatchRef> posting_batch(uint32_t token_id, bool with_positions) const;
  // The rows of tokens [first, end) in one read, in token order: token t's rows start at
  // `offsets()[t] - offsets()[first]`. Ids the file has no offset for are an `Index` error.
  Result<columnar::RecordBatchRef> posting_batches(uint32_t first, uint32_t end,
                                                   bool with_positions) const;
  // The token's list through the posting cache; with positions, its positions through the
  // position cache, attached to the copy returned only. Failures are `IO` errors with the
  // cause's text and are not cached.
  Result<PostingList> load_posting_list(uint32_t token_id, bool with_positions) const;

 private:
  using PostingCache = base::Cache<uint32_t, std::shared_ptr<const PostingList>>;
  using PositionCache = base::Cache<uint32_t, std::shared_ptr<const columnar::ListArray>>;

  // The token's row range in the file.
  Result<std::pair<uint64_t, uint64_t>> rows_of(uint32_t token_id) const;

  std::shared_ptr<const IndexFileReader> reader_;
  std::vector<uint64_t> offsets_;
  std::optional<TokenMaxScores> max_scores_;
  bool has_position_;
  uint64_t cache_size_;
  mutable PostingCache postings_;
  mutable PositionCache positions_;
};

// Opens `invert.quarn` of the store and reads its metadata: "offsets" is required (`IO`
// "offsets not found"), "max_scores" may be absent or null; malformed JSON is `Arrow`, and
// offsets that do not ascend within the file's rows are `Index`.
Result<std::shared_ptr<const InvertedListReader>> load_inverted_postings(
    const IndexFileStore& store);

}  // namespace quarn_index
