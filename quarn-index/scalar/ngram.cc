/*
 * Cuts text into short normalised grams, keeps a set of row ids per gram, and answers substring
 * queries by intersecting those sets. ngram_load reads only the gram texts, whose row numbers
 * become ids; search tokenizes the query, maps each gram to its id and has NGramListReader fetch
 * the sets. The reader shares a cache and a table of running loads between threads, so an id is
 * looked up in the cache, then among the running loads, and only then read. Row sets are split by
 * the high 32 bits of the row id, and their stored form is checked while it is decoded.
 */
#include "quarn-index/scalar/ngram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/columnar/builder.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/stored_column.h"
#include "quarn-index/scalar/text_folding.h"

namespace quarn_index {

namespace {

using columnar::DataType;
using inverted_detail::stored_column;

// Queries and stored grams have to agree on this limit. Raised to 4, it would make search look up
// grams that a file written with 3 does not hold, and search answers a missing gram with an exact
// empty result.
constexpr size_t kMaxGram = 3;
// A cache entry's weight beyond its serialised bytes.
constexpr uint64_t kEntryOverhead = 32;
// A row set's stored key and the smallest stored bitmap (cookie and container count).
constexpr size_t kMinEntryBytes = 4 + 8;
// Posting lists read at once when every list is visited.
constexpr size_t kListsPerRead = 1024;

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Expects the first byte of a character in well-formed UTF-8; a continuation byte would be taken
// for a two-byte lead. tokenize repairs its text first for this reason.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// One gram through lower-casing, folding and the letters-and-digits filter; false when the
// gram is dropped. `out` is reused between grams.
bool normalise_gram(std::string_view gram, std::string& out) {
  out.clear();
  // ASCII needs neither folding nor Unicode tables. One character that is no letter or digit drops
  // the whole gram: "A-b" yields only "a" and "b", since "A-", "-b" and "A-b" all contain the
  // dash.
  if (is_ascii(gram)) {
    for (char c : gram) {
      if (!ascii_alnum(c)) return false;
      out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    return true;
  }
  // Per character, so that no context rule of whole-string lower-casing applies.
  for (size_t i = 0; i < gram.size();) {
    // Clamped to the bytes left, so that a length read from the lead byte cannot run past the
    // gram.
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(gram[i])), gram.size() - i);
    out += lower_case(gram.substr(i, n));
    i += n;
  }
  if (!is_ascii(out)) out = fold_to_ascii(out);
  // A gram that folds to nothing is dropped here; the loop below would let an empty one through.
  if (out.empty()) return false;
  for (char c : out) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

QuarnError deserialize_error(std::string_view what) {
  return QuarnError::internal(fmt::format("{}{}", kNGramDeserializeError, what));
}

}  // namespace

columnar::SchemaRef ngram_postings_schema() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make(
      {columnar::Field::make(std::string(kNGramTokensColumn), DataType::utf8(), true),
       columnar::Field::make(std::string(kNGramPostingListColumn), DataType::binary(), false)}));
  return schema;
}

// ---- analyzer ----

void NGramAnalyzer::tokenize(std::string_view text, const Sink& sink) const {
  // Declared outside the `if` because `text` may go on to view it for the rest of the function.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  // Byte offsets of the character starts, plus the end.
  std::vector<size_t> starts;
  starts.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); i += utf8_length(static_cast<unsigned char>(text[i]))) {
    starts.push_back(i);
  }
  // The end offset lets a gram that reaches the last character take its length like the others.
  // Empty text leaves this one entry, so `chars` is 0 and nothing is emitted.
  starts.push_back(text.size());
  const size_t chars = starts.size() - 1;
  std::string gram;
  // "Cat" gives c, ca, cat, then a, at, then t. Repeated grams are passed to the sink each time
  // they occur.
  for (size_t start = 0; start < chars; ++start) {
    for (size_t len = 1; len <= kMaxGram && start + len <= chars; ++len) {
      const std::string_view piece =
          text.substr(starts[start], starts[start + len] - starts[start]);
      if (normalise_gram(piece, gram)) sink(gram);
    }
  }
}

std::vector<std::string> NGramAnalyzer::tokenize(std::string_view text) const {
  std::vector<std::string> tokens;
  tokenize(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

const NGramAnalyzer& ngram_analyzer() {
  static const NGramAnalyzer& analyzer = *new NGramAnalyzer();
  return analyzer;
}

// Runs the same tokenizer as search, so the texts it turns down are those search would refuse as
// having no gram.
bool ngram_query_answerable(std::string_view text) {
  bool any = false;
  NGramAnalyzer(ngram_analyzer()).tokenize(text, [&](std::string_view) { any = true; });
  return any;
}

// ---- row sets ----

void NGramRowSet::insert(uint64_t row_id) {
  // The high half picks the bitmap and the low half goes into it: row id 8589934597, which is 2 *
  // 2^32 + 5, is stored as 5 under key 2.
  bitmaps[static_cast<uint32_t>(row_id >> 32)].add(static_cast<uint32_t>(row_id));
}

uint64_t NGramRowSet::cardinality() const {
  uint64_t total = 0;
  for (const auto& [key, bitmap] : bitmaps) total += bitmap.cardinality();
  return total;
}

void NGramRowSet::union_with(NGramRowSet other) {
  // Swapping is possible because `other` is this function's own copy; the loop then runs over the
  // set with fewer rows.
  if (other.cardinality() > cardinality()) std::swap(bitmaps, other.bitmaps);
  for (auto& [key, bitmap] : other.bitmaps) {
    // try_emplace leaves its argument unmoved when the key already exists, so `bitmap` is still
    // intact for the OR below.
    auto [it, inserted] = bitmaps.try_emplace(key, std::move(bitmap));
    if (!inserted) it->second |= bitmap;
  }
}

void NGramRowSet::intersect_with(const NGramRowSet& other) {
  for (auto it = bitmaps.begin(); it != bitmaps.end();) {
    auto found = other.bitmaps.find(it->first);
    if (found != other.bitmaps.end()) {
      it->second &= found->second;
      if (!it->second.empty()) {
        ++it;
        continue;
      }
    }
    // Reached both when the other set lacks the key and when the AND came out empty, so no empty
    // bitmap stays behind. erase returns the next entry, which is why only the kept case advances
    // `it`.
    it = bitmaps.erase(it);
  }
}

quarn_core::RowIdTreeMap NGramRowSet::to_row_id_map() const {
  quarn_core::RowIdTreeMap map;
  for (const auto& [key, bitmap] : bitmaps) map.insert_bitmap(key, bitmap);
  return map;
}

// Eight bytes for the count, then four for each key plus its bitmap. serialize_into writes this
// many bytes and checks no bound, so the caller's buffer must be at least this large.
size_t NGramRowSet::serialized_size() const {
  size_t size = 8;
  for (const auto& [key, bitmap] : bitmaps) size += 4 + bitmap.serialized_size();
  return size;
}

void NGramRowSet::serialize_into(uint8_t* out) const {
  const uint64_t count = bitmaps.size();
  std::memcpy(out, &count, 8);
  out += 8;
  // The map iterates in ascending key order, which deserialize insists on.
  for (const auto& [key, bitmap] : bitmaps) {
    std::memcpy(out, &key, 4);
    bitmap.serialize_into(out + 4);
    out += 4 + bitmap.serialized_size();
  }
}

Result<NGramRowSet> NGramRowSet::deserialize(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) {
    return std::unexpected(quarn_core::io_error_from_message("row set shorter than its count"));
  }
  uint64_t count = 0;
  std::memcpy(&count, bytes.data(), 8);
  size_t pos = 8;
  // Dividing, not multiplying, keeps a huge count from overflowing the check. With 20 bytes in
  // all, (20 - 8) / 12 allows one bitmap, so a count of 2 is refused before the loop starts.
  if (count > (bytes.size() - pos) / kMinEntryBytes) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("row set claims {} bitmaps in {} bytes", count, bytes.size())));
  }
  NGramRowSet set;
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 4) {
      return std::unexpected(quarn_core::io_error_from_message("row set truncated at a key"));
    }
    uint32_t key = 0;
    std::memcpy(&key, bytes.data() + pos, 4);
    pos += 4;
    // Also refuses a repeated key, which emplace_hint below would otherwise drop silently.
    // Ascending keys make the end the right hint for each insertion.
    if (!set.bitmaps.empty() && key <= set.bitmaps.rbegin()->first) {
      return std::unexpected(
          quarn_core::io_error_from_message("row set keys are not strictly ascending"));
    }
    QUARN_ASSIGN_OR_RETURN(auto read, quarn_core::Bitmap32::deserialize_prefix(bytes.subspan(pos)));
    // The bitmap carries no length field of its own here; the decoder reports how many bytes it
    // used, and the next key starts there.
    pos += read.second;
    set.bitmaps.emplace_hint(set.bitmaps.end(), key, std::move(read.first));
  }
  if (pos != bytes.size()) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("row set has {} bytes after its last bitmap", bytes.size() - pos)));
  }
  return set;
}

// ---- list reader ----

uint64_t ngram_cache_size() {
  return inverted_cache_size();
}

// The weigher works from the stored size, so an empty set, 8 bytes when stored, weighs 40.
NGramListReader::NGramListReader(std::shared_ptr<const IndexFileReader> reader, uint64_t cache_size)
    : reader_(std::move(reader)),
      cache_(Cache::Options{
          .max_capacity = cache_size,
          .weigher = [](const uint32_t&, const std::shared_ptr<const NGramRowSet>& set) {
            return uint64_t{set->serialized_size()} + kEntryOverhead;
          }}) {}

namespace {

using LoadedSet = NGramListReader::LoadedSet;

// The posting lists of `rows` (strictly ascending) as one batch's "posting_list" column; a
// failure as its display text.
std::expected<std::shared_ptr<const columnar::BinaryArray>, std::string> read_lists(
    const IndexFileReader& reader, std::span<const uint64_t> rows) {
  const std::string column(kNGramPostingListColumn);
  // `rows` must not be empty. A single id is read as a range of one row, several as one take.
  auto batch = rows.size() == 1 ? reader.read_rows(rows[0], rows[0] + 1, std::span(&column, 1))
                                : reader.take_rows(rows, std::span(&column, 1));
  if (!batch) return std::unexpected(batch.error().to_string());
  auto lists = stored_column<columnar::BinaryArray>(**batch, kNGramPostingListColumn,
                                                    kNGramPostingsFile, DataType::binary());
  if (!lists) return std::unexpected(lists.error().to_string());
  // Callers pair slot i with the i-th id, so a column of another length is refused before it is
  // indexed. The message names the last id, the highest one asked for.
  if ((*lists)->length() != int64_t(rows.size())) {
    return std::unexpected(
        deserialize_error(fmt::format("no posting list for id {}", rows.back())).to_string());
  }
  return std::move(*lists);
}

// The set stored in slot `slot` of `lists`, the posting list of `id`.
LoadedSet decode_list(const columnar::BinaryArray& lists, int64_t slot, uint32_t id) {
  if (lists.is_null(slot)) {
    return std::unexpected(
        deserialize_error(fmt::format("the posting list of id {} is null", id)).to_string());
  }
  auto decoded = NGramRowSet::deserialize(lists.value_bytes(slot));
  // The failure is turned into text so that one LoadedSet can be handed to each fetch waiting on
  // the same id.
  if (!decoded) return std::unexpected(deserialize_error(decoded.error().to_string()).to_string());
  return std::make_shared<const NGramRowSet>(std::move(*decoded));
}

}  // namespace

Result<std::shared_ptr<const NGramRowSet>> NGramListReader::fetch_posting_list(uint32_t id) const {
  QUARN_ASSIGN_OR_RETURN(auto sets, fetch_posting_lists(std::span(&id, 1)));
  // A successful fetch returns one set per id asked for, so front() exists.
  return std::move(sets.front());
}

// Works in three steps: sort the ids into cached, loading elsewhere and ours; read ours in one go
// and publish them; then wait for the rest. For ids 5, 3, 5 with 3 cached, only row 5 is read, and
// the result holds the sets of 5, 3 and 5 in that order.
Result<std::vector<std::shared_ptr<const NGramRowSet>>> NGramListReader::fetch_posting_lists(
    std::span<const uint32_t> ids) const {
  // Each distinct id: from the cache, from a load another fetch runs, or loaded here.
  std::map<uint32_t, LoadedSet> got;
  std::map<uint32_t, std::shared_ptr<Load>> mine, theirs;
  {
    // One lock spans both lookups. A load is removed from loads_ under the same lock, so it cannot
    // vanish between the cache miss and the search of loads_.
    std::lock_guard lock(loads_mu_);
    for (uint32_t id : ids) {
      if (got.contains(id) || mine.contains(id) || theirs.contains(id)) continue;
      if (auto cached = cache_.get(id)) {
        got.emplace(id, std::move(*cached));
        continue;
      }
      if (auto running = loads_.find(id); running != loads_.end()) {
        theirs.emplace(id, running->second);
        continue;
      }
      auto load = std::make_shared<Load>();
      // From here on, other fetches of this id wait for this load, so it has to be finished below
      // whether or not the read succeeds.
      loads_.emplace(id, load);
      mine.emplace(id, std::move(load));
    }
  }
  if (!mine.empty()) {
    std::vector<uint64_t> rows;
    rows.reserve(mine.size());
    // `mine` is ordered by id, which gives read_lists its ascending rows and makes slot n belong
    // to the n-th entry. The read runs without loads_mu_, so fetches of other ids are not held up
    // by it.
    for (const auto& [id, load] : mine) rows.push_back(id);
    auto lists = read_lists(*reader_, rows);
    size_t slot = 0;
    for (auto& [id, load] : mine) {
      // When the read itself failed, each of our ids gets that same error; otherwise a bad list
      // spoils only its own id.
      LoadedSet set = lists ? decode_list(**lists, int64_t(slot), id)
                            : LoadedSet(std::unexpected(lists.error()));
      ++slot;
      // In the cache before the load is gone, so that a fetch that no longer finds the load
      // finds the set.
      if (set) cache_.insert(id, *set);
      got.emplace(id, set);
      load->finish(std::move(set));
    }
    std::lock_guard lock(loads_mu_);
    for (const auto& [id, load] : mine) loads_.erase(id);
  }
  // Waiting comes after our own loads are finished. If one fetch loads 1 and needs 2 while another
  // loads 2 and needs 1, waiting first would block both forever.
  for (auto& [id, load] : theirs) got.emplace(id, load->wait());
  std::vector<std::shared_ptr<const NGramRowSet>> sets;
  sets.reserve(ids.size());
  for (uint32_t id : ids) {
    const LoadedSet& set = got.at(id);
    // Errors are returned only at this point, when our loads are finished and out of loads_, so no
    // other fetch is left waiting. The sets that did load stay available to the cache.
    if (!set) return std::unexpected(quarn_core::io_error_from_message(set.error()));
    sets.push_back(*set);
  }
  return sets;
}

// `set` and `done` change together under `mu`, so a waiter that sees `done` also sees the result.
// Several fetches may be waiting, hence notify_all.
void NGramListReader::Load::finish(LoadedSet loaded) {
  std::lock_guard lock(mu);
  set = std::move(loaded);
  done = true;
  cv.notify_all();
}

NGramListReader::LoadedSet NGramListReader::Load::wait() {
  std::unique_lock lock(mu);
  // The predicate covers spurious wake-ups and a load that finished before the wait began. The set
  // is returned as a copy because other waiters need it too.
  cv.wait(lock, [&] { return done; });
  return set;
}

std::string NGramListReader::debug() const {
  return fmt::format("NGramListReader {{ cache_entry_count: {} }}", cache_entry_count());
}

// ---- index ----

uint64_t NGramIndex::deep_size_of_children(DeepSizeContext& context) const {
  const auto& map = tokens_.tokens;
  // The number of entries the table has room for before it rehashes. The estimate charges 32 bytes
  // for each of these, or for each entry if there are more: 13 buckets at load factor 1 count as
  // 416 bytes. The texts' own capacity is added on top.
  const auto room = static_cast<uint64_t>(static_cast<double>(map.bucket_count()) *
                                          static_cast<double>(map.max_load_factor()));
  uint64_t size = 32 * std::max<uint64_t>(map.size(), room);
  for (const auto& [text, id] : map) size += text.capacity();
  // The reader is held through a shared pointer, so within one measurement it is counted at the
  // first visit only.
  if (context.first_visit(list_reader_.get())) {
    size += sizeof(NGramListReader) + list_reader_->cache_weight();
  }
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> NGramIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::NGram));
}

Result<nlohmann::json> NGramIndex::statistics() const {
  return nlohmann::json{{"num_ngrams", tokens_.tokens.size()}};
}

Result<quarn_core::Bitmap32> NGramIndex::calculate_included_frags() const {
  // Every n-gram's list once, in row order and many rows per read; the lists are not kept
  // (the cache holds what searches ask for).
  std::vector<uint64_t> rows;
  rows.reserve(tokens_.tokens.size());
  for (const auto& [text, id] : tokens_.tokens) {
    // Id 0 holds the rows with a null value and is no n-gram.
    if (id != 0) rows.push_back(id);
  }
  // The token map has no useful order, while read_lists needs strictly ascending rows.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  quarn_core::Bitmap32 fragments;
  // 2500 ids are read as 1024, 1024 and 452 lists, which bounds how many are in memory at once.
  for (size_t first = 0; first < rows.size(); first += kListsPerRead) {
    const auto part = std::span(rows).subspan(first, std::min(kListsPerRead, rows.size() - first));
    auto lists = read_lists(list_reader_->reader(), part);
    if (!lists) return std::unexpected(quarn_core::io_error_from_message(lists.error()));
    for (size_t slot = 0; slot < part.size(); ++slot) {
      auto set = decode_list(**lists, int64_t(slot), uint32_t(part[slot]));
      if (!set) return std::unexpected(quarn_core::io_error_from_message(set.error()));
      for (const auto& [key, bitmap] : (*set)->bitmaps) {
        // A stored set may carry a key whose bitmap is empty; it names no row, so its fragment is
        // not included.
        if (!bitmap.empty()) fragments.add(key);
      }
    }
  }
  return fragments;
}

std::string NGramIndex::debug() const {
  return fmt::format("NGramIndex {{ tokens: {}, list_reader: {} }}", token_set_debug(tokens_),
                     list_reader_->debug());
}

Result<SearchOutcome> NGramIndex::search(const IndexQuery& query) const {
  const TextQuery* text = query.as_any().as<TextQuery>();
  if (!text) return std::unexpected(quarn_core::invalid_input_error("Query is not a TextQuery"));
  std::vector<uint32_t> ids;
  // Room for three grams per byte, enough since each character starts at most three and takes at
  // least one byte.
  ids.reserve(3 * text->text().size());
  bool missing = false;
  bool any = false;
  NGramAnalyzer(analyzer_).tokenize(text->text(), [&](std::string_view token) {
    any = true;
    auto found = tokens_.tokens.find(std::string(token));
    if (found == tokens_.tokens.end()) {
      missing = true;
    } else {
      // A gram that occurs twice in the query adds its id twice; fetch_posting_lists copes with
      // repeats, and intersecting with the same set again changes nothing.
      ids.push_back(found->second);
    }
  });
  if (!any) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("NGram index cannot answer contains with '{}': it has no ASCII letter or digit",
                    text->text())));
  }
  // Returns before any posting list is fetched.
  if (missing) return SearchOutcome::exact({});

  // The lists the cache lacks come in one read; the intersection does not depend on the
  // order of its sets.
  QUARN_ASSIGN_OR_RETURN(auto sets, list_reader_->fetch_posting_lists(ids));
  std::optional<NGramRowSet> result;
  for (const auto& set : sets) {
    if (!result) {
      // The first set is copied because the cached ones are shared and const, while intersect_with
      // changes its target. For "ab" with a {1, 2}, ab {2} and b {2, 3}, the result goes from {1,
      // 2} to {2} and stays there.
      result = *set;
    } else {
      result->intersect_with(*set);
    }
  }
  return SearchOutcome::superset(result ? result->to_row_id_map() : quarn_core::RowIdTreeMap());
}

Result<std::shared_ptr<const NGramIndex>> ngram_load(std::shared_ptr<const IndexFileStore> store) {
  QUARN_ASSIGN_OR_RETURN(auto reader, store->open_file(kNGramPostingsFile));
  const uint64_t rows = reader->row_count();
  const std::string column(kNGramTokensColumn);
  QUARN_ASSIGN_OR_RETURN(auto batch, reader->read_rows(0, rows, std::span(&column, 1)));
  QUARN_ASSIGN_OR_RETURN(
      auto texts, stored_column<columnar::StringArray>(*batch, kNGramTokensColumn,
                                                       kNGramPostingsFile, DataType::utf8()));
  TokenSet tokens;
  tokens.tokens.reserve(static_cast<size_t>(texts->length()));
  // Starts at 1 even for a file without grams, since id 0 belongs to the null rows.
  tokens.next_id = 1;
  for (int64_t row = 0; row < texts->length(); ++row) {
    if (texts->is_null(row)) continue;
    const auto id = static_cast<uint32_t>(row);
    // Rows null, "a", "b", "a" give a = 3 and b = 2, with next_id 4. total_length grows only for a
    // new text, so it ends at 2 and not 3.
    auto [it, inserted] = tokens.tokens.insert_or_assign(std::string(texts->value(row)), id);
    if (inserted) tokens.total_length += it->first.size();
    tokens.next_id = std::max(tokens.next_id, id + 1);
  }
  QUARN_ASSIGN_OR_RETURN(auto list_file, store->open_file(kNGramPostingsFile));
  auto list_reader =
      std::make_shared<const NGramListReader>(std::move(list_file), ngram_cache_size());
  return std::make_shared<const NGramIndex>(std::move(tokens), std::move(list_reader),
                                            store->io_parallelism());
}

}  // namespace quarn_index
