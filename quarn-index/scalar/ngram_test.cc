// The n-gram analyzer, row sets, builder, loaded index, update and remap, over index files
// in a counting in-memory store.

#include "quarn-index/scalar/ngram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/scalar/ngram_builder.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using objstore::testing::CountingStore;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_core::RowIdTreeMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An index store over memory whose requests are counted, so that tests can assert how often a
// search touches storage. Each instance has a memory store of its own, so two of them never see
// each other's files, whatever their directory.
struct Store {
  explicit Store(std::string dir = "idx")
      : counting(std::make_shared<CountingStore>(objstore::new_memory_store())) {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = counting;
    s->scheme = "memory";
    index = QuarnIndexStore::create(std::move(s), objstore::Path::from(dir)).value();
  }
  size_t reads() const {
    // Ranged and whole-object reads both count, so a test does not depend on which of the two the
    // reader picks.
    return counting->count(Operation::GetRange) + counting->count(Operation::Get);
  }
  std::shared_ptr<const NGramIndex> load() const {
    auto loaded = ngram_load(index);
    // An EXPECT because the function returns a value, which ASSERT does not allow. A failed load
    // gives a null pointer that the caller has to check or must not expect.
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(nullptr);
  }
  std::shared_ptr<CountingStore> counting;
  std::shared_ptr<const QuarnIndexStore> index;
};

columnar::SchemaRef training_schema(DataType text = DataType::utf8(),
                                    DataType row_id = DataType::uint64()) {
  // Only the text column is nullable; the `false` marks the row id column as never null.
  return columnar::Schema::make(
      {columnar::Field::make("text", text), columnar::Field::make("row_id", row_id, false)});
}

// The two vectors are the columns of one batch, so they must have the same length.
RecordBatchRef texts(std::vector<std::optional<std::string_view>> values,
                     std::vector<uint64_t> row_ids) {
  return columnar::RecordBatch::make(
             training_schema(),
             {columnar::StringArray::from(std::span<const std::optional<std::string_view>>(values)),
              columnar::UInt64Array::from(std::move(row_ids))})
      .value();
}

BatchStream stream_of(std::vector<RecordBatchRef> batches) {
  return BatchStream::from_values(std::move(batches));
}

void train_into(const Store& store, std::vector<RecordBatchRef> batches) {
  NGramBuilder builder;
  auto trained = builder.train(stream_of(std::move(batches)));
  // An ASSERT in a helper returns from the helper only; the calling test carries on, and then
  // finds no file to load.
  ASSERT_TRUE(trained.has_value()) << trained.error();
  auto written = std::move(builder).write_postings(*store.index);
  ASSERT_TRUE(written.has_value()) << written.error();
}

SearchOutcome contains(const NGramIndex& index, std::string text) {
  auto found = index.search(TextQuery::string_contains(std::move(text)));
  EXPECT_TRUE(found.has_value()) << found.error();
  return found.value_or(SearchOutcome{});
}

RowIdTreeMap rows(std::vector<uint64_t> ids) {
  return RowIdTreeMap::from_ids(ids);
}

// Token text by id, and row set by id, of the stored file.
std::pair<std::vector<std::optional<std::string>>, std::vector<NGramRowSet>> stored(
    const Store& store) {
  // Opens the file directly instead of loading an index, so a test sees the rows in stored order,
  // including set 0 and its null text.
  auto reader = store.index->open_file(kNGramPostingsFile).value();
  auto batch = reader->read_rows(0, reader->row_count()).value();
  auto tokens = columnar::downcast<columnar::StringArray>(batch->column(0));
  auto lists = columnar::downcast<columnar::BinaryArray>(batch->column(1));
  std::vector<std::optional<std::string>> texts;
  std::vector<NGramRowSet> sets;
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    auto text = tokens->get(r);
    texts.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    sets.push_back(NGramRowSet::deserialize(lists->value_bytes(r)).value());
  }
  return {texts, sets};
}

// A row id holds its fragment in the upper 32 bits and its offset in the lower 32, so
// `(uint64_t{7} << 32) | 3` is offset 3 of fragment 7.
NGramRowSet set_of(std::vector<uint64_t> ids) {
  NGramRowSet set;
  for (uint64_t id : ids) set.insert(id);
  return set;
}

// ---- analyzer ----

TEST(NGramAnalyzer, TokensOfTexts) {
  const NGramAnalyzer analyzer = ngram_analyzer();
  // Every start position gives grams of one, two and three characters, cut short where the word
  // ends. None crosses the comma or the space, and repeats such as "l" are kept.
  EXPECT_THAT(analyzer.tokenize("Hello, World"),
              ElementsAre("h", "he", "hel", "e", "el", "ell", "l", "ll", "llo", "l", "lo", "o", "w",
                          "wo", "wor", "o", "or", "orl", "r", "rl", "rld", "l", "ld", "d"));
  EXPECT_THAT(analyzer.tokenize("Ab1"), ElementsAre("a", "ab", "ab1", "b", "b1", "1"));
  EXPECT_THAT(analyzer.tokenize("a-b"), ElementsAre("a", "b"));
  EXPECT_THAT(analyzer.tokenize("CAFÉ"), analyzer.tokenize("cafe"));
  // One character lower-cases and folds to several.
  EXPECT_THAT(analyzer.tokenize("Æ"), ElementsAre("ae"));
  EXPECT_THAT(analyzer.tokenize(""), ElementsAre());
  // The literal is split because `a` is a hex digit: written together, the escape would swallow
  // it. The invalid byte gives no gram and does not stop the text after it.
  EXPECT_THAT(analyzer.tokenize("\xff"
                                "a"),
              ElementsAre("a"));
  // Punctuation alone has no gram to look up, while one letter anywhere in the query is enough.
  EXPECT_FALSE(ngram_query_answerable("-"));
  EXPECT_FALSE(ngram_query_answerable(""));
  EXPECT_TRUE(ngram_query_answerable("-a"));
}

// ---- row sets ----

TEST(NGramRowSet, StoredForm) {
  // An empty set is stored as its 8-byte fragment count and nothing more.
  EXPECT_EQ(NGramRowSet().serialized_size(), 8u);
  // Fragments 0, 7 and 2, inserted out of order; fragment 0 holds two rows, so four ids make three
  // bitmaps.
  const NGramRowSet set = set_of({1, 5, (uint64_t{7} << 32) | 3, (uint64_t{2} << 32)});
  std::vector<uint8_t> bytes(set.serialized_size());
  set.serialize_into(bytes.data());
  // The count is stored low byte first.
  EXPECT_EQ(bytes[0], 3);  // three fragments
  EXPECT_EQ(NGramRowSet::deserialize(bytes).value(), set);

  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> trailing = bytes;
  trailing.push_back(0);
  std::vector<uint8_t> swapped = bytes;  // the second key made equal to the first
  // The layout is an 8-byte count, then for each fragment a 4-byte key and its bitmap. The second
  // key therefore starts after the count, the first key and the first bitmap.
  const size_t first_key = 8, second_key = 8 + 4 + set.bitmaps.at(0).serialized_size();
  // Turns the stored keys 0, 2, 7 into 0, 0, 7, which breaks the ascending order although the
  // length is still right.
  std::copy_n(swapped.begin() + first_key, 4, swapped.begin() + second_key);
  // The first 8 bytes are read as a count far beyond what the remaining 8 could hold, so it must
  // be refused before it is used for reading.
  std::vector<uint8_t> huge(16, 0xff);
  const Case cases[] = {
      {{1, 2, 3}, "shorter than its count"},
      {huge, "claims"},
      {trailing, "after its last bitmap"},
      {swapped, "strictly ascending"},
      {std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), ""},
  };
  for (const Case& c : cases) {
    auto read = NGramRowSet::deserialize(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_THAT(read.error().to_string(), HasSubstr(c.message));
  }
}

TEST(NGramRowSet, IntersectionKeyByKey) {
  // Three fragments with three outcomes against the other set: fragment 0 keeps row 2 of {1, 2},
  // fragment 1 has 4 against 5 and ends empty, fragment 2 is the same on both sides.
  NGramRowSet a = set_of({1, 2, (uint64_t{1} << 32) | 4, (uint64_t{2} << 32) | 9});
  a.intersect_with(set_of({2, 3, (uint64_t{1} << 32) | 5, (uint64_t{2} << 32) | 9}));
  EXPECT_EQ(a, set_of({2, (uint64_t{2} << 32) | 9}));
  EXPECT_EQ(a.bitmaps.size(), 2u);  // the emptied key is gone
  NGramRowSet small = set_of({1});
  // The argument is the larger set here and brings a fragment the receiver lacks, so the result
  // must hold whichever side is merged into the other.
  small.union_with(set_of({2, 3, (uint64_t{4} << 32)}));
  EXPECT_EQ(small, set_of({1, 2, 3, (uint64_t{4} << 32)}));
}

// ---- builder ----

TEST(NGramBuilder, IdsInOrderOfFirstAppearance) {
  NGramBuilder builder;
  // "ab" gives a, ab, b the ids 1, 2, 3. "bc" starts with the known b, so only bc and c take new
  // ids, 4 and 5.
  ASSERT_TRUE(builder.process_batch(*texts({"ab", "bc"}, {10, 11})).has_value());
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"a", 1}, {"ab", 2}, {"b", 3}, {"bc", 4}, {"c", 5}};
  ASSERT_EQ(builder.tokens().size(), expected.size());
  for (const auto& [text, id] : expected) EXPECT_EQ(builder.tokens().at(text), id) << text;
  // Five tokens and set 0.
  ASSERT_EQ(builder.row_sets().size(), 6u);
  EXPECT_EQ(builder.row_sets()[3], set_of({10, 11}));
  for (uint32_t id : {1, 2}) EXPECT_EQ(builder.row_sets()[id], set_of({10}));
  for (uint32_t id : {4, 5}) EXPECT_EQ(builder.row_sets()[id], set_of({11}));
  EXPECT_EQ(builder.row_sets()[0], NGramRowSet());
}

TEST(NGramBuilder, SchemaChecks) {
  struct Case {
    columnar::SchemaRef schema;
    std::string message;
  };
  // The last case has both fields wrong and expects the message of the first, which fixes the
  // order of the checks.
  const Case cases[] = {
      {columnar::Schema::make({columnar::Field::make("t", DataType::utf8())}),
       "Ngram index schema must have exactly two fields"},
      {training_schema(DataType::large_utf8()),
       "First field in ngram index schema must be of type Utf8"},
      {training_schema(DataType::utf8(), DataType::int64()),
       "Second field in ngram index schema must be of type UInt64"},
      {training_schema(DataType::int64(), DataType::int64()),
       "First field in ngram index schema must be of type Utf8"},
  };
  for (const Case& c : cases) {
    auto checked = NGramBuilder::validate_training_schema(*c.schema);
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(checked.error().held_error()->display(), c.message);
    // Training refuses the stream before any worker starts.
    NGramBuilder builder;
    // The batch has no rows, so the refusal can only come from its schema.
    auto batch = columnar::RecordBatch::make_empty(c.schema);
    auto trained = builder.train(stream_of({batch}));
    ASSERT_FALSE(trained.has_value());
    EXPECT_EQ(trained.error().held_error()->display(), c.message);
  }
}

TEST(NGramBuilder, NullsOverSeveralWorkersAndSharedTokens) {
  std::vector<RecordBatchRef> batches;
  // Batch b holds a null text at row 2b and "xy" at row 2b + 1, so over 20 batches the even ids 0
  // to 38 are null rows and the odd ids 1 to 39 hold "xy".
  for (uint64_t b = 0; b < 20; ++b)
    batches.push_back(texts({std::nullopt, "xy"}, {2 * b, 2 * b + 1}));
  NGramBuilder builder;
  ASSERT_TRUE(builder.train(stream_of(batches)).has_value());
  NGramRowSet nulls, xs;
  for (uint64_t b = 0; b < 20; ++b) {
    nulls.insert(2 * b);
    xs.insert(2 * b + 1);
  }
  EXPECT_EQ(builder.row_sets()[0], nulls);
  ASSERT_EQ(builder.tokens().size(), 3u);  // x, xy, y: one token each across the workers
  // Sets are found through the token map because the ids given during a merge follow hash map
  // order and are not fixed.
  for (const char* token : {"x", "xy", "y"}) {
    EXPECT_EQ(builder.row_sets()[builder.tokens().at(token)], xs) << token;
  }
}

TEST(NGramBuilder, StreamErrorEndsTraining) {
  std::vector<std::expected<RecordBatchRef, QuarnError>> items;
  // A good batch comes first, so the error reaches the dealing loop after a worker has already
  // been given work, not the early check in `train`.
  items.emplace_back(texts({"ab"}, {1}));
  items.emplace_back(std::unexpected(QuarnError::internal("stream broke")));
  NGramBuilder builder;
  auto trained = builder.train(BatchStream::from_items(std::move(items)));
  ASSERT_FALSE(trained.has_value());
  EXPECT_THAT(trained.error().to_string(), HasSubstr("stream broke"));
}

// ---- loaded index ----

class NGramIndexTest : public ::testing::Test {
 protected:
  // Rows 0 to 2 and 4 to 5 are in fragment 0; "--" is alone in fragment 3 and has no gram. Row 2
  // is the null text. The tests below rely on these positions.
  void SetUp() override {
    train_into(store_, {texts({"Café", "abcxbcd", std::nullopt}, {0, 1, 2}),
                        texts({"--", "Hello, World", "bcd"}, {(uint64_t{3} << 32), 4, 5})});
    index_ = store_.load();
    ASSERT_NE(index_, nullptr);
  }
  Store store_;
  std::shared_ptr<const NGramIndex> index_;
};

TEST_F(NGramIndexTest, Searches) {
  struct Case {
    std::string text;
    SearchOutcome outcome;
  };
  // "abcd" finds row 1 because "abcxbcd" has all its grams, though not the string itself; hence a
  // superset. "cafq" has grams that no row contains, which proves that nothing matches, so its
  // empty answer is exact. In "a w" both letters are known but share no row, and the answer stays
  // a superset.
  const Case cases[] = {
      {"cafe", SearchOutcome::superset(rows({0}))},
      {"CAFÉ", SearchOutcome::superset(rows({0}))},
      // Every gram of the query is in the value, so the recheck removes it.
      {"abcd", SearchOutcome::superset(rows({1}))},
      {"ABC", SearchOutcome::superset(rows({1}))},
      {"bcd", SearchOutcome::superset(rows({1, 5}))},
      {"hell", SearchOutcome::superset(rows({4}))},  // "l" twice
      {"cafq", SearchOutcome::exact({})},
      // Grams that occur, never together.
      {"a w", SearchOutcome::superset({})},
  };
  for (const Case& c : cases) EXPECT_EQ(contains(*index_, c.text), c.outcome) << c.text;

  // A query of another kind is refused with an error, not answered with an empty result.
  auto other = index_->search(SargableQuery::is_null());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().held_error()->display(), "Query is not a TextQuery");
  // No gram at all: the row "--" is in no posting list, so only a scan can find it.
  auto dash = index_->search(TextQuery::string_contains("-"));
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_FALSE(index_->answers_exactly());
}

TEST_F(NGramIndexTest, OperationsOfTheIndex) {
  // "cafe" has 9 distinct grams, "abcxbcd" adds 13 and "Hello, World" 19; "bcd" brings nothing
  // new. That makes 41.
  EXPECT_EQ(index_->statistics().value(), nlohmann::json::parse(R"({"num_ngrams": 41})"))
      << index_->statistics().value().dump();
  // One more than the number of grams, since id 0 belongs to the null rows and the grams have 1 to
  // 41.
  EXPECT_EQ(index_->tokens().next_id, 42u);
  auto vector = index_->as_vector_index();
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().held_error()->display(), "NGramIndex is not a vector index");
  EXPECT_EQ(index_->index_type(), EngineIndexType::NGram);
  EXPECT_THAT(index_->debug(), HasSubstr("NGramIndex { tokens: TokenSet { tokens: {"));
  // The zero holds only because nothing has been searched yet, so this must stay ahead of the
  // searches below.
  EXPECT_THAT(index_->debug(), HasSubstr("list_reader: NGramListReader { cache_entry_count: 0 }"));
  const uint64_t before = index_->deep_size_of();
  // "x" does have a posting list, but "y" does not, and one missing gram settles the answer before
  // any list is fetched.
  contains(*index_, "xyz");  // absent: nothing fetched, nothing grows
  EXPECT_EQ(index_->deep_size_of(), before);
  // All grams of "he" are present, so their lists are fetched and stay in the cache, which the
  // size includes.
  contains(*index_, "he");
  EXPECT_GT(index_->deep_size_of(), before);
  // Fragment 3 holds only "--", which is in no posting list.
  EXPECT_EQ(index_->calculate_included_frags().value(),
            quarn_core::Bitmap32::of(std::vector<uint32_t>{0}));
}

TEST_F(NGramIndexTest, AMissingGramReadsNothing) {
  auto fresh = store_.load();
  // Reset after loading, because loading reads the file too.
  store_.counting->reset();
  // Only the grams with "q" are missing and the others all have lists, so zero reads show that
  // every gram is looked up before the first fetch.
  EXPECT_EQ(contains(*fresh, "Hello, Worlq"), SearchOutcome::exact({}));
  EXPECT_EQ(store_.reads(), 0u);
  // The counterpart: the same index does read once all grams are known, so the zero above is not a
  // counter that never moves.
  EXPECT_EQ(contains(*fresh, "world"), SearchOutcome::superset(rows({4})));
  EXPECT_GT(store_.reads(), 0u);
}

TEST_F(NGramIndexTest, ConcurrentSearchesReadEachListOnce) {
  auto one = store_.load();
  store_.counting->reset();
  // Measures what one search costs on a cold cache.
  contains(*one, "hello");
  const size_t single = store_.reads();
  // A second load starts with an empty cache, so the lists fetched for `one` cannot serve the
  // threads.
  auto two = store_.load();
  store_.counting->reset();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(
        [&] { EXPECT_EQ(contains(*two, "hello"), SearchOutcome::superset(rows({4}))); });
  }
  for (auto& thread : threads) thread.join();
  // Must hold for any timing: overlapping searches share a fetch, and a later one finds the lists
  // in the cache.
  EXPECT_EQ(store_.reads(), single);
}

// Random words over three fragments: many n-grams, so many posting lists.
void train_random_words(const Store& store) {
  // A fixed seed, and `mt19937` gives the same numbers on every platform, so the words and the
  // thresholds below do not vary between runs.
  std::mt19937 random(113);
  std::vector<std::string> words;
  std::vector<uint64_t> row_ids;
  for (uint32_t row = 0; row < 600; ++row) {
    std::string word;
    // Three to eight letters; the length is drawn once, when the loop starts.
    for (size_t n = 3 + random() % 6; n > 0; --n) word += char('a' + random() % 26);
    if (random() % 2) word += char('0' + random() % 10);
    words.push_back(std::move(word));
    // Rows go to fragments 0, 1, 2 in turn while the offset stays the row number: row 4 becomes
    // offset 4 of fragment 1.
    row_ids.push_back((uint64_t{row % 3} << 32) | row);
  }
  // The views borrow from `words`, which must neither grow nor go away before the batch is built.
  std::vector<std::optional<std::string_view>> views(words.begin(), words.end());
  train_into(store, {texts(std::move(views), std::move(row_ids))});
}

// The lists a query or the fragment count needs are read many at a time, and answer what
// the lists read one by one answer.
TEST(NGramIndexReads, ListsAreReadTogetherAndAnswerAsOneByOne) {
  Store store;
  train_random_words(store);
  auto reference = store.load();
  const size_t lists = reference->tokens().tokens.size();
  // Enough lists for the comparison of read counts below to mean something.
  ASSERT_GT(lists, 2000u);

  // One by one, through the cache's single fetch.
  store.counting->reset();
  quarn_core::Bitmap32 fragments;
  for (const auto& [text, id] : reference->tokens().tokens) {
    // Fetches each list separately, which gives both the expected fragments and the read count to
    // beat.
    auto set = reference->list_reader()->fetch_posting_list(id).value();
    for (const auto& [key, bitmap] : set->bitmaps) {
      if (!bitmap.empty()) fragments.add(key);
    }
  }
  const size_t one_by_one = store.reads();
  EXPECT_EQ(fragments, quarn_core::Bitmap32::of(std::vector<uint32_t>{0, 1, 2}));

  // Loaded anew, as `reference` now has lists in its cache that would hide reads.
  auto fresh = store.load();
  store.counting->reset();
  EXPECT_EQ(fresh->calculate_included_frags().value(), fragments);
  // Fewer than a twentieth of the reads: if one by one took 2000, at most 99 would pass.
  EXPECT_LT(store.reads() * 20, one_by_one);
  // Going over all lists for the fragment count leaves the cache empty, so it does not push out
  // lists that searches use.
  EXPECT_EQ(fresh->list_reader()->cache_entry_count(), 0u);

  for (const std::string query : {"abc", "qzx1", "hello world", "mno pqr stu"}) {
    SCOPED_TRACE(query);
    // A new load per query, so that no query profits from lists the previous one cached.
    auto searched = store.load();
    store.counting->reset();
    auto found = searched->search(TextQuery::string_contains(query));
    ASSERT_TRUE(found.has_value()) << found.error();
    const size_t reads = store.reads();
    std::optional<NGramRowSet> expected;
    bool absent = false;
    // Works out the expected answer independently, by intersecting the reference index's lists one
    // gram at a time.
    ngram_analyzer().tokenize(query, [&](std::string_view token) {
      auto id = reference->tokens().tokens.find(std::string(token));
      if (id == reference->tokens().tokens.end()) {
        absent = true;
        // Leaves the callback for this gram only; the remaining grams are still visited, which is
        // harmless because `absent` stays set.
        return;
      }
      auto set = reference->list_reader()->fetch_posting_list(id->second).value();
      if (!expected) {
        // A copy, since the intersections that follow change it and the fetched set is shared with
        // the cache.
        expected = *set;
      } else {
        expected->intersect_with(*set);
      }
    });
    if (absent) {
      EXPECT_EQ(*found, SearchOutcome::exact({}));
      // The read count was taken before the reference lists were fetched, so it covers the search
      // alone.
      EXPECT_EQ(reads, 0u);
    } else {
      EXPECT_EQ(*found, SearchOutcome::superset(expected->to_row_id_map()));
      // A fixed limit that does not grow with the number of grams in the query.
      EXPECT_LE(reads, 4u);
    }
  }

  // Repeated and already cached ids come back in the order asked.
  auto mixed = store.load();
  std::vector<uint32_t> ids;
  for (const auto& [text, id] : mixed->tokens().tokens) {
    if (ids.size() == 40) break;
    ids.push_back(id);
  }
  // Puts one of the ids in the cache beforehand, so the request below mixes cached, uncached and
  // repeated ids.
  ASSERT_TRUE(mixed->list_reader()->fetch_posting_list(ids[3]).has_value());
  ids.push_back(ids[0]);
  ids.push_back(ids[3]);
  // 42 ids are asked for: 40 distinct ones, then the first and the fourth again.
  auto sets = mixed->list_reader()->fetch_posting_lists(ids).value();
  ASSERT_EQ(sets.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*sets[i], *reference->list_reader()->fetch_posting_list(ids[i]).value()) << i;
  }
  // The repeated ids share their entries, so there are 40 and not 42.
  EXPECT_EQ(mixed->list_reader()->cache_entry_count(), 40u);
}

TEST(NGramIndexCorrupt, ACorruptListFailsAndIsReadAgain) {
  Store store;
  columnar::BinaryBuilder lists;
  const uint8_t empty[8] = {};
  // The count says one fragment, but a single byte follows where a 4-byte key should begin.
  const uint8_t corrupt[9] = {1, 0, 0, 0, 0, 0, 0, 0, 7};
  lists.append(std::span<const uint8_t>(empty));
  lists.append(std::span<const uint8_t>(corrupt));
  auto batch = columnar::RecordBatch::make(
                   ngram_postings_schema(),
                   {columnar::StringArray::from(
                        std::vector<std::optional<std::string_view>>{std::nullopt, "a"}),
                    lists.finish()})
                   .value();
  auto writer = store.index->create_file(kNGramPostingsFile, *ngram_postings_schema()).value();
  ASSERT_TRUE(writer->write_batch(*batch).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  // Loading succeeds, because a posting list is decoded when it is fetched and not when the index
  // is opened.
  auto index = store.load();
  // The second round must fail in the same way and read again, which shows that a failed fetch is
  // not remembered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    store.counting->reset();
    auto found = index->search(TextQuery::string_contains("a"));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), QuarnErrorKind::IO);
    EXPECT_THAT(found.error().to_string(), HasSubstr("Error deserializing ngram list: "));
    EXPECT_GT(store.reads(), 0u) << attempt;
  }
  EXPECT_EQ(index->list_reader()->cache_entry_count(), 0u);
  EXPECT_FALSE(index->calculate_included_frags().has_value());
  auto builder = ngram_to_builder(*index);
  ASSERT_FALSE(builder.has_value());
  // The same damage is an IO error through a search and an Internal one through the builder, with
  // the same message prefix.
  EXPECT_EQ(builder.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(builder.error().to_string(), HasSubstr("Error deserializing ngram list: "));
}

TEST(NGramEmpty, EmptyStreamAndAllNulls) {
  Store empty;
  // With no batch at all a file is still written, holding the single row of set 0, and it can be
  // loaded.
  train_into(empty, {});
  auto [texts_none, sets_none] = stored(empty);
  EXPECT_THAT(texts_none, ElementsAre(std::nullopt));
  EXPECT_THAT(sets_none, ElementsAre(NGramRowSet()));
  EXPECT_EQ(empty.load()->statistics().value(), nlohmann::json::parse(R"({"num_ngrams": 0})"));

  Store nulls;
  // Rows 1 and 2 are null and go to set 0. Row 4 has a text without any gram, so it appears in no
  // set.
  train_into(nulls, {texts({std::nullopt, std::nullopt, "", " ,"}, {1, 2, 3, 4})});
  auto [texts_null, sets_null] = stored(nulls);
  EXPECT_THAT(texts_null, ElementsAre(std::nullopt));
  EXPECT_THAT(sets_null, ElementsAre(set_of({1, 2})));
  EXPECT_EQ(contains(*nulls.load(), "a"), SearchOutcome::exact({}));
}

// ---- update and remap ----

class NGramRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Row 2 is null, "a" and "ab" occur only in row 1, and "b" occurs in rows 1, 3 and 5.
    train_into(old_, {texts({"ab", std::nullopt, "b", "b"}, {1, 2, 3, 5})});
    index_ = old_.load();
    ASSERT_NE(index_, nullptr);
    before_ = stored(old_);
  }
  Store old_;
  Store dest_{"dest"};
  std::shared_ptr<const NGramIndex> index_;
  std::pair<std::vector<std::optional<std::string>>, std::vector<NGramRowSet>> before_;
};

TEST_F(NGramRewriteTest, UpdateKeepsIdsAndAppends) {
  // With nothing to add, the rewritten file must match the old one row for row, which also shows
  // that ids survive the round trip.
  ASSERT_TRUE(index_->update(stream_of({}), *dest_.index).has_value());
  EXPECT_EQ(stored(dest_), before_);

  Store more("more");
  // Of the grams of "bz" only "b" is already known, so its set grows while the other two are
  // appended.
  ASSERT_TRUE(
      index_->update(stream_of({texts({"bz", std::nullopt}, {10, 11})}), *more.index).has_value());
  auto [after_texts, after_sets] = stored(more);
  ASSERT_EQ(after_texts.size(), before_.first.size() + 2);  // "bz" and "z"
  for (size_t i = 0; i < before_.first.size(); ++i) EXPECT_EQ(after_texts[i], before_.first[i]);
  EXPECT_EQ(after_sets[0], set_of({2, 11}));
  // Looked up by text because the first training merges in hash map order, which leaves the id of
  // "b" open.
  const auto b = std::find(after_texts.begin(), after_texts.end(), "b") - after_texts.begin();
  // Rows 1, 3 and 5 come from the old file and 10 from the update.
  EXPECT_EQ(after_sets[b], set_of({1, 3, 5, 10}));
  EXPECT_EQ(contains(*more.load(), "bz"), SearchOutcome::superset(rows({10})));

  // The batch is empty, so an update checks the schema even when there are no rows to add.
  auto bad = index_->update(stream_of({columnar::RecordBatch::make_empty(
                                training_schema(DataType::utf8(), DataType::int64()))}),
                            *more.index);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().held_error()->display(),
            "Second field in ngram index schema must be of type UInt64");
}

TEST_F(NGramRewriteTest, RemapRewritesEverySet) {
  // Rows that the mapping does not name keep their ids, so an empty mapping changes nothing.
  ASSERT_TRUE(index_->remap({}, *dest_.index).has_value());
  EXPECT_EQ(stored(dest_), before_);

  Store moved("moved");
  // Row 1 (the only "a") is removed, the null row moves, 3 and 5 both become 4.
  const RowIdMapping mapping = {{1, std::nullopt}, {2, 20}, {3, 4}, {5, 4}};
  ASSERT_TRUE(index_->remap(mapping, *moved.index).has_value());
  auto [texts_after, sets_after] = stored(moved);
  // "a" has lost its only row but keeps its text and position; dropping it would shift the ids
  // after it.
  EXPECT_EQ(texts_after, before_.first);
  EXPECT_EQ(sets_after[0], set_of({20}));
  auto index = moved.load();
  // "a" is still a known token with an empty set, so the answer is an empty superset and not the
  // exact empty answer of an unknown gram.
  EXPECT_EQ(contains(*index, "a"), SearchOutcome::superset({}));
  // The set {1, 3, 5} loses row 1, and the other two fall together into the single row 4.
  EXPECT_EQ(contains(*index, "b"), SearchOutcome::superset(rows({4})));
  EXPECT_EQ(index->statistics().value(), index_->statistics().value());
}

// ---- the shard setting, in processes of its own (see CMakeLists.txt) ----

TEST(NGramShardSetting, ReadOnceAndRefusedSoundly) {
  // The setting is read once per process, so each value needs a process of its own; changing the
  // variable inside a test would come too late.
  const char* set = std::getenv("QUARN_FTS_NUM_SHARDS");
  if (!set) GTEST_SKIP() << "runs with QUARN_FTS_NUM_SHARDS set";
  const std::string value = set;
  Store store;
  NGramBuilder builder;
  // The same text in two batches: one worker puts both in one builder, several workers leave them
  // in two that must be merged. The set is {1, 2} either way.
  auto trained = builder.train(stream_of({texts({"ab"}, {1}), texts({"ab"}, {2})}));
  if (value == "1" || value == "+4") {
    ASSERT_TRUE(trained.has_value()) << trained.error();
    EXPECT_EQ(builder.row_sets()[builder.tokens().at("ab")], set_of({1, 2}));
    return;
  }
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(trained.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_EQ(trained.error().held_error()->display(), value == "0"
                                                         ? "QUARN_FTS_NUM_SHARDS must be at least 1"
                                                         : "failed to parse QUARN_FTS_NUM_SHARDS");
  // Nothing was written, and a second attempt gives the same answer.
  EXPECT_FALSE(store.index->open_file(kNGramPostingsFile).has_value());
  NGramBuilder again;
  // The stream is empty this time, so the refusal comes from the setting and not from the data.
  EXPECT_FALSE(again.train(stream_of({})).has_value());
}

}  // namespace
}  // namespace quarn_index
