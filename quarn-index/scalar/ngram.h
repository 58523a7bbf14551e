#pragma once

// The n-gram index: for every run of one to three characters (lower-cased, folded to ASCII,
// ASCII letters and digits only) that occurs in a text column, the set of rows whose value
// holds it. A substring query is answered by intersecting the sets of the query's n-grams;
// the answer is a superset of the matching rows, so callers recheck it. The one exact answer
// is the empty one given when some n-gram of the query occurs nowhere.
//
// Stored form: `ngram_postings.quarn`, one batch, row i holding id i:
//   "tokens"       Utf8, nullable: row 0 null, row i > 0 the text of n-gram i
//   "posting_list" Binary, not null: row i the serialised row set of id i; row 0 holds the
//                  rows whose value is null
// A serialised row set (little-endian): u64 count m, then m times, keys ascending, a u32 key
// (the row ids' high 32 bits) and the portable 32-bit roaring bitmap of their low 32 bits
// (written without run containers, cookie 12346). The empty set is the 8 bytes of m = 0.
//
// A loaded `NGramIndex` is immutable and shared; its posting-list cache carries its own lock
// and runs one load per id however many searches ask at once.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/cache.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/token_set.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

inline constexpr std::string_view kNGramPostingsFile = "ngram_postings.quarn";
inline constexpr std::string_view kNGramTokensColumn = "tokens";
inline constexpr std::string_view kNGramPostingListColumn = "posting_list";
inline constexpr std::string_view kNGramDeserializeError = "Error deserializing ngram list: ";

// "tokens" Utf8 nullable, "posting_list" Binary not nullable; no metadata.
columnar::SchemaRef ngram_postings_schema();

// The analyzer of n-gram texts. Stateless and immutable, so copies are free and any number
// of threads may use one copy; it is still copied per use so that every tokenisation reads
// the same process-wide configuration.
class NGramAnalyzer {
 public:
  using Sink = std::function<void(std::string_view token)>;
  // Characters are Unicode scalars (ill-formed UTF-8 is read as U+FFFD). At every start the
  // grams of 1, 2 and 3 characters, shortest first; each lower-cased (ASCII byte-wise,
  // otherwise per character with Unicode lower-casing), folded to ASCII, and kept only when
  // every character is an ASCII letter or digit. The view lives until `sink` returns.
  void tokenize(std::string_view text, const Sink& sink) const;
  std::vector<std::string> tokenize(std::string_view text) const;
};

// The process-wide analyzer (built on first use, never destroyed).
const NGramAnalyzer& ngram_analyzer();

// The posting list of one n-gram: 32-bit roaring bitmaps of row offsets by fragment id.
// Value semantics; thread-compatible.
struct NGramRowSet {
  std::map<uint32_t, quarn_core::Bitmap32> bitmaps;

  void insert(uint64_t row_id);
  uint64_t cardinality() const;
  // The union; the larger set is the target and the smaller is ORed into it.
  void union_with(NGramRowSet other);
  // Key by key: a key both hold keeps the AND (dropped when empty); others are dropped.
  void intersect_with(const NGramRowSet& other);
  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [key, bitmap] : bitmaps) {
      bitmap.for_each([&](uint32_t low) { visit((uint64_t{key} << 32) | low); });
    }
  }
  quarn_core::RowIdTreeMap to_row_id_map() const;

  // The stored form, exactly `serialized_size()` bytes.
  size_t serialized_size() const;
  void serialize_into(uint8_t* out) const;
  // Malformed bytes (short, a count the bytes cannot hold, keys out of order, a bad bitmap,
  // bytes left over) are an error naming what is wrong.
  static Result<NGramRowSet> deserialize(std::span<const uint8_t> bytes);

  friend bool operator==(const NGramRowSet&, const NGramRowSet&) = default;
};

// The bound of every posting-list cache: `QUARN_INVERTED_CACHE_SIZE` (the full-text index's
// setting and rule, read once per process).
uint64_t ngram_cache_size();

// Fetches posting lists of `ngram_postings.quarn` by id through a byte-bounded cache (an
// entry weighs its serialised size plus 32). Thread-safe.
class NGramListReader {
 public:
  NGramListReader(std::shared_ptr<const IndexFileReader> reader, uint64_t cache_size);

  // A set as loaded, or the display text of why it could not be.
  using LoadedSet = std::expected<std::shared_ptr<const NGramRowSet>, std::string>;

  // The set of `id`, from the cache or read and inserted. Concurrent fetches of one missing
  // id share one read. A failure is not cached and comes back as an `IO` error with the
  // cause's display text (a value that does not decode: "Error deserializing ngram list: ...").
  Result<std::shared_ptr<const NGramRowSet>> fetch_posting_list(uint32_t id) const;
  // The sets of `ids`, in that order (repeats allowed). The ids neither cached nor being
  // loaded by another fetch are read in one take of their rows and inserted; those another
  // fetch loads are waited for. The first failure, in the order of `ids`, is returned as
  // `fetch_posting_list` returns it.
  Result<std::vector<std::shared_ptr<const NGramRowSet>>> fetch_posting_lists(
      std::span<const uint32_t> ids) const;

  const IndexFileReader& reader() const { return *reader_; }
  uint64_t cache_entry_count() const { return cache_.entry_count(); }
  uint64_t cache_weight() const { return cache_.weighted_size(); }
  // NGramListReader { cache_entry_count: N }
  std::string debug() const;

 private:
  using Cache = base::Cache<uint32_t, std::shared_ptr<const NGramRowSet>>;
  // One id's load in flight, which other fetches of the id wait for.
  struct Load {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    LoadedSet set;
    void finish(LoadedSet loaded);
    LoadedSet wait();
  };
  std::shared_ptr<const IndexFileReader> reader_;
  mutable Cache cache_;
  mutable std::mutex loads_mu_;
  mutable std::map<uint32_t, std::shared_ptr<Load>> loads_;
};

class NGramIndex final : public ScalarIndexOps {
 public:
  NGramIndex(TokenSet tokens, std::shared_ptr<const NGramListReader> list_reader,
             uint64_t io_parallelism)
      : tokens_(std::move(tokens)),
        list_reader_(std::move(list_reader)),
        analyzer_(ngram_analyzer()),
        io_parallelism_(io_parallelism) {}

  const TokenSet& tokens() const { return tokens_; }
  const std::shared_ptr<const NGramListReader>& list_reader() const { return list_reader_; }

  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // InvalidInput "NGramIndex is not a vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // {"num_ngrams": N}
  Result<nlohmann::json> statistics() const override;
  EngineIndexType index_type() const override { return EngineIndexType::NGram; }
  // Fragment ids of every n-gram's rows (null rows not visited), the lists read in row order
  // many at a time, past the cache.
  Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // NGramIndex { tokens: TokenSet { ... }, list_reader: NGramListReader { ... } }
  std::string debug() const override;
  // InvalidInput "Query is not a TextQuery" for another query. A text with an n-gram the
  // index lacks is `Exact` and empty, with nothing read; otherwise the intersection of the
  // n-grams' sets, those not cached read in one take, as `Superset`. A text without
  // any n-gram (say "-") cannot be answered from the postings, since rows holding only such
  // characters are in no set: InvalidInput, and `ngram_query_answerable` lets a caller
  // leave such a filter to the scan beforehand.
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  bool answers_exactly() const override { return false; }
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override;
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;

 private:
  TokenSet tokens_;
  std::shared_ptr<const NGramListReader> list_reader_;
  NGramAnalyzer analyzer_;
  uint64_t io_parallelism_;
};

// Whether the n-gram index can answer `contains(column, text)`: the text has an n-gram.
bool ngram_query_answerable(std::string_view text);

// Loads the index from `ngram_postings.quarn` of `store`: the "tokens" column only (a text
// repeated keeps its last row); no posting list is read. Open and read errors pass through;
// a "tokens" column that is not Utf8 is an `Index` error.
Result<std::shared_ptr<const NGramIndex>> ngram_load(std::shared_ptr<const IndexFileStore> store);

}  // namespace quarn_index
