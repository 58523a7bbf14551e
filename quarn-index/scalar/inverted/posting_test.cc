// Token and document sets, posting lists and the reader of `invert.quarn`, over index files
// in a counting in-memory store.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "platform/columnar/builder.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/token_set.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using objstore::testing::CountingStore;
using objstore::testing::Operation;

// Stacks the store each test writes to: an in-memory store, a fault injector over it, and a
// counter on top, so a read that is made to fail is still counted. The index files live under the
// path "idx" of that stack, and each test builds its own Store, so no files carry over between
// tests.
struct Store {
  // The initializers depend on the order of the members: faults must be declared before counting,
  // because counting wraps it. Were the two swapped, counting would be built over a pointer that
  // is not yet set.
  Store()
      : faults(
            std::make_shared<objstore::testing::FaultInjectingStore>(objstore::new_memory_store())),
        counting(std::make_shared<CountingStore>(faults)) {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = counting;
    s->scheme = "memory";
    index = QuarnIndexStore::create(std::move(s), objstore::Path::from("idx")).value();
  }
  // Writes one index file, with the batches in the order given and the metadata attached at the
  // finish. An empty batch list gives a file with a schema and no rows. The ASSERT macros need a
  // void function, and a failed one leaves this function alone: the calling test carries on.
  void write(std::string_view name, const columnar::SchemaRef& schema,
             const std::vector<RecordBatchRef>& batches,
             const std::map<std::string, std::string>& metadata = {}) const {
    auto writer = index->create_file(name, *schema).value();
    for (const auto& batch : batches) ASSERT_TRUE(writer->write_batch(*batch).has_value());
    ASSERT_TRUE(writer->finish_with_metadata(metadata).has_value());
  }
  // Adds whole-object and ranged reads, so a test need not know which kind the reader uses. The
  // value is a running total since the store was built, so callers compare differences between two
  // calls.
  size_t reads() const {
    return counting->count(Operation::GetRange) + counting->count(Operation::Get);
  }
  // Kept so that a test can switch failures on and off after the index has been written and
  // opened.
  std::shared_ptr<objstore::testing::FaultInjectingStore> faults;
  std::shared_ptr<CountingStore> counting;
  std::shared_ptr<const QuarnIndexStore> index;
};

// Pairs texts and ids by position and keeps their order as given. Nothing is sorted or checked for
// repeats here, which lets tests store token files that token_set_to_batch would not produce.
RecordBatchRef tokens_batch(std::vector<std::string_view> texts, std::vector<uint32_t> ids) {
  return columnar::RecordBatch::make(
             token_set_schema(),
             {columnar::StringArray::from(std::span<const std::string_view>(texts)),
              columnar::UInt32Array::from(std::move(ids))})
      .value();
}

// Copies the texts into owned strings, so the result stays valid after the batch is gone.
std::vector<std::string> texts_of(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::StringArray>(batch.column(0));
  std::vector<std::string> out;
  for (int64_t i = 0; i < column->length(); ++i) out.emplace_back(column->value(i));
  return out;
}

// Ids follow the order of first adding, while rows are written in byte order of the text. Here
// "b", "ab", "a", "B" get 0, 1, 2, 3, and "B" (0x42) sorts ahead of "a" (0x61), so the id column
// comes out as 3, 2, 1, 0.
TEST(TokenSet, AddsOnceAndWritesSortedByBytes) {
  TokenSet set;
  EXPECT_EQ(token_set_add(set, "b"), 0u);
  EXPECT_EQ(token_set_add(set, "ab"), 1u);
  EXPECT_EQ(token_set_add(set, "a"), 2u);
  EXPECT_EQ(token_set_add(set, "B"), 3u);
  EXPECT_EQ(token_set_add(set, "ab"), 1u);  // held: nothing changes
  EXPECT_EQ(set.next_id, 4u);
  // The lengths are 1 + 2 + 1 + 1 = 5: the second "ab" adds no bytes, just as it takes no id.
  EXPECT_EQ(set.total_length, 5u);
  EXPECT_EQ(token_set_get(set, "a"), 2u);
  EXPECT_EQ(token_set_get(set, "c"), std::nullopt);
  auto batch = token_set_to_batch(std::move(set)).value();
  EXPECT_EQ(texts_of(*batch), (std::vector<std::string>{"B", "a", "ab", "b"}));
  auto ids = columnar::downcast<columnar::UInt32Array>(batch->column(1))->values();
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{3, 2, 1, 0}));
  // An empty set still converts to a batch, one with no rows, rather than to an error.
  EXPECT_EQ(token_set_to_batch(TokenSet{}).value()->num_rows(), 0);
}

// The next id is the largest stored id plus one, not the number of rows. With ids 0, 5 and 2 that
// is 6; counting rows would give 3, and further adds would soon reach 5, which "z"'s neighbour "y"
// already holds.
TEST(TokenSet, LoadsIdsWithGapsAndTheStoredAnalyzer) {
  Store store;
  TokenizerConfig config = default_tokenizer_config();
  config.stem = true;
  store.write(kTokensFile, token_set_schema(), {tokens_batch({"x", "y", "z"}, {0, 5, 2})},
              {{"tokenizer", tokenizer_config_to_json(config).value()}});
  auto [loaded_config, set] = load_token_set(*store.index).value();
  EXPECT_EQ(loaded_config, config);
  EXPECT_EQ(set.next_id, 6u);
  // The first token added after loading must take an id that no stored token has, since ids are
  // what the posting lists are found by.
  EXPECT_EQ(token_set_add(set, "new"), 6u);

  // A file with no rows and no "tokenizer" entry loads as an empty set with the default analyzer,
  // and its ids start again from 0.
  Store empty;
  empty.write(kTokensFile, token_set_schema(), {});
  auto [default_config, none] = load_token_set(*empty.index).value();
  EXPECT_EQ(default_config, default_tokenizer_config());
  EXPECT_EQ(none.next_id, 0u);
  EXPECT_TRUE(none.tokens.empty());
}

// A loaded index looks tokens up in the stored columns when their texts ascend, and in a
// table otherwise: either way it answers as a table filled row by row (the last of repeated
// texts holding) would.
TEST(TokenSet, StoredLookupsAnswerAsTheTableOfTheRows) {
  TokenSet written;
  // The mix covers the empty text, a text that is a prefix of another ("a" and "ab", "z" and
  // "zz"), and bytes above 0x7f, which must sort after ASCII for the stored order to count as
  // ascending.
  for (std::string_view text : {"b", "\xc3\xa9t\xc3\xa9", "ab", "a", "B", "z", "", "zz"}) {
    token_set_add(written, text);
  }
  const auto sorted = token_set_to_batch(written).value();
  // Sets large enough to be checked in several pieces, out of order or repeated only where
  // two pieces meet.
  std::vector<std::string> many_texts;
  std::vector<uint32_t> many_ids;
  for (uint32_t row = 0; row < 40'000; ++row) {
    // Six padded digits keep byte order equal to numeric order for all 40,000 rows; without the
    // padding "t10" would sort before "t9".
    many_texts.push_back(fmt::format("t{:06}", row));
    // Ids step by three so that a lookup returning the row number instead of the stored id gives a
    // wrong answer from row 1 on.
    many_ids.push_back(row * 3);
  }
  // Builds the large set with at most one disturbance, at rows swapped and swapped + 1. With
  // swapped 0 and repeated false the rows stay ascending; 16383 touches rows 16383 and 16384.
  const auto many = [&](size_t swapped, bool repeated) {
    std::vector<std::string> texts = many_texts;
    if (repeated) {
      // The text of the second row is overwritten, so its old text is no longer in the set. For
      // 16383 the shared text has ids 49149 and 49152, and the later one, 49152, must be the
      // answer.
      texts[swapped + 1] = texts[swapped];
    } else if (swapped > 0) {
      std::swap(texts[swapped], texts[swapped + 1]);
    }
    return tokens_batch(std::vector<std::string_view>(texts.begin(), texts.end()), many_ids);
  };
  struct Case {
    const char* name;
    RecordBatchRef batch;
  };
  const Case cases[] = {
      {"written by a build", sorted},
      {"many", many(0, false)},
      {"many, out of order where pieces meet", many(16383, false)},
      {"many, repeated where pieces meet", many(16383, true)},
      {"out of order", tokens_batch({"x", "b", "y"}, {0, 5, 2})},
      {"repeated", tokens_batch({"a", "b", "b", "c"}, {0, 1, 7, 2})},
      {"one", tokens_batch({"only"}, {4})},
      {"none", tokens_batch({}, {})},
  };
  // These fall before, between and after the stored texts, where a search over sorted rows can go
  // wrong at its ends. The empty text is a miss in most cases but is held by the set written by a
  // build.
  const std::vector<std::string_view> absent = {"", "A", "aa", "ac", "bb", "c0", "zzz", "\xff"};
  for (const Case& c : cases) {
    Store store;
    store.write(kTokensFile, token_set_schema(), {c.batch});
    auto loaded = load_stored_token_set(*store.index);
    // The streamed message is evaluated just when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().to_string();
    const StoredTokenSet& set = loaded->second;
    // The reference answer, filled row by row from the same columns that were stored.
    TokenSet table;
    std::vector<std::string_view> probes = absent;
    auto texts = columnar::downcast<columnar::StringArray>(c.batch->column(0));
    auto ids = columnar::downcast<columnar::UInt32Array>(c.batch->column(1))->values();
    for (int64_t row = 0; row < texts->length(); ++row) {
      // Overwriting makes the last of repeated texts hold. For the rows a, b, b, c with ids 0, 1,
      // 7, 2 the table has "b" at 7 and three entries.
      table.tokens.insert_or_assign(std::string(texts->value(row)), ids[size_t(row)]);
      table.next_id = std::max(table.next_id, ids[size_t(row)] + 1);
      // Counted for each row, repeats included: the rows a, b, b, c give a total length of 4
      // although the table has three texts. The stored set must sum the same way.
      table.total_length += texts->value(row).size();
      probes.push_back(texts->value(row));
    }
    for (std::string_view probe : probes) {
      EXPECT_EQ(set.get(probe), token_set_get(table, probe)) << c.name << ": " << probe;
    }
    EXPECT_EQ(set.size(), table.tokens.size()) << c.name;
    EXPECT_EQ(set.next_id, table.next_id) << c.name;
    EXPECT_EQ(set.total_length, table.total_length) << c.name;
    // Turning the stored form back into a table must lose nothing, and loading the file directly
    // as a table must give the same tokens, so callers can use either route.
    const TokenSet again = set.to_token_set();
    EXPECT_EQ(again.tokens, table.tokens) << c.name;
    EXPECT_EQ(again.next_id, table.next_id) << c.name;
    EXPECT_EQ(load_token_set(*store.index).value().second.tokens, table.tokens) << c.name;
  }
}

// Tells three failures apart: metadata text that does not parse is an Arrow error, a column of the
// wrong type is an Index error that names the file, and an absent file is an error of some kind
// rather than an empty set.
TEST(TokenSet, StoredFilesThatBreakTheFormatAreErrors) {
  Store bad_json;
  bad_json.write(kTokensFile, token_set_schema(), {}, {{"tokenizer", "{not json"}});
  EXPECT_EQ(load_token_set(*bad_json.index).error().kind(), quarn_core::QuarnErrorKind::Arrow);

  Store wrong_type;
  // The column names are right and just the id type differs (int64 instead of uint32), so the load
  // has to compare types and not names alone.
  auto schema = columnar::Schema::make({columnar::Field::make("_token", DataType::utf8()),
                                        columnar::Field::make("_token_id", DataType::int64())});
  wrong_type.write(kTokensFile, schema,
                   {columnar::RecordBatch::make(
                        schema, {columnar::StringArray::from(std::vector<std::string_view>{"a"}),
                                 columnar::Int64Array::from(std::vector<int64_t>{1})})
                        .value()});
  auto error = load_token_set(*wrong_type.index).error();
  EXPECT_EQ(error.kind(), quarn_core::QuarnErrorKind::Index);
  EXPECT_NE(error.to_string().find("tokens.quarn"), std::string::npos) << error.to_string();

  Store missing;
  EXPECT_FALSE(load_token_set(*missing.index).has_value());
}

// Three rows of 10, 0 and 5 tokens give a total of 15 and an average of 15 / 3 = 5: the row
// without tokens counts in the divisor.
TEST(DocSet, StatisticsRoundTripAndAbsentRows) {
  DocSet docs;
  doc_set_add(docs, 1, 10);
  doc_set_add(docs, 2, 0);
  doc_set_add(docs, 3, 5);
  EXPECT_EQ(doc_set_len(docs), 3u);
  EXPECT_EQ(docs.total_tokens, 15u);
  EXPECT_EQ(doc_set_average_length(docs), 5.0f);
  // An absent row answers 0, the same as row 2, which is held with no tokens, so this call cannot
  // be used to ask whether a row exists.
  EXPECT_EQ(doc_set_num_tokens(docs, 99), 0u);

  Store store;
  store.write(kDocsFile, doc_set_schema(), {doc_set_to_batch(docs).value()});
  DocSet loaded = load_doc_set(*store.index).value();
  EXPECT_EQ(loaded.token_count, docs.token_count);
  EXPECT_EQ(loaded.total_tokens, 15u);
}

// A loaded index's doc set holds what the map of `load_doc_set` holds, whichever table its
// row ids lead it to: ids close together, ids of several fragments, repeated ids (the last
// row holds, every row counts in the total), the largest id, and no rows.
TEST(StoredDocSet, AnswersAsTheMapOfTheSameRows) {
  // Row ids in steps of 2^32 put the fragment in the upper half and the offset in the lower half,
  // which spreads a few rows over a huge range of ids.
  constexpr uint64_t kFragment = uint64_t{1} << 32;
  const uint64_t kLast = std::numeric_limits<uint64_t>::max();
  // The rows are given in insertion order, which matters where an id repeats. In "repeated close"
  // row 4 ends with 8 tokens, while the total is 1 + 8 + 2 = 11 and the length is 2.
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint32_t>> rows;
  };
  std::vector<Case> cases{
      {"close", {{7, 3}, {5, 0}, {9, 12}, {6, 1}}},
      {"fragments", {{3 * kFragment + 1, 4}, {2, 5}, {3 * kFragment, 6}, {kFragment + 9, 7}}},
      {"repeated close", {{4, 1}, {4, 8}, {5, 2}}},
      {"repeated apart", {{kFragment, 1}, {2, 3}, {kFragment, 9}, {2, 0}}},
      {"largest id", {{kLast, 5}, {0, 2}, {kLast, 6}}},
      {"none", {}},
  };
  Case many{"many apart", {}};
  // The largest id is about 999 * 7919 * 2^32, well inside 64 bits, so the ids stay distinct and
  // no product wraps.
  for (uint64_t i = 0; i < 1000; ++i) many.rows.emplace_back(i * 7919 * kFragment + i, i % 13);
  cases.push_back(std::move(many));
  for (const Case& c : cases) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> counts;
    DocSet expected;
    for (const auto& [id, count] : c.rows) {
      ids.push_back(id);
      counts.push_back(count);
      doc_set_add(expected, id, count);
    }
    const StoredDocSet stored = StoredDocSet::from_columns(ids, counts);
    EXPECT_EQ(doc_set_len(stored), doc_set_len(expected)) << c.name;
    EXPECT_EQ(stored.total_tokens, expected.total_tokens) << c.name;
    // Fixed probes near the ends of the id range and at the fragment border. Most are misses, and
    // a miss must read as 0 tokens in both forms.
    std::vector<uint64_t> probes = {0, 1, 8, 10, kFragment, kFragment + 1, kLast, kLast - 1};
    for (const auto& [id, count] : c.rows) {
      probes.push_back(id);
      // The neighbour of each held id is a miss in sparse sets and a hit in dense ones. For the
      // largest id the unsigned sum wraps to 0, which that same case holds.
      probes.push_back(id + 1);
    }
    for (uint64_t probe : probes) {
      EXPECT_EQ(doc_set_num_tokens(stored, probe), doc_set_num_tokens(expected, probe))
          << c.name << " row " << probe;
    }
    // Collecting into a map checks two things: emplace reports an id visited a second time, and
    // the final comparison finds ids that were skipped or that came with the count of an earlier
    // repeated row.
    std::unordered_map<uint64_t, uint32_t> visited;
    stored.for_each([&](uint64_t id, uint32_t count) {
      EXPECT_TRUE(visited.emplace(id, count).second) << c.name << " visits " << id << " twice";
    });
    EXPECT_EQ(visited, expected.token_count) << c.name;
    const DocSet back = stored.to_doc_set();
    EXPECT_EQ(back.token_count, expected.token_count) << c.name;
    EXPECT_EQ(back.total_tokens, expected.total_tokens) << c.name;
  }
}

std::vector<uint64_t> row_ids_of(const columnar::RecordBatch& batch) {
  auto values = columnar::downcast<columnar::UInt64Array>(batch.column(0))->values();
  return {values.begin(), values.end()};
}

// Cuts the flat item array into one vector for each row, using the offset and length of each list.
// The batch must have been made with positions, since column 2 is absent otherwise.
std::vector<std::vector<int32_t>> positions_of(const columnar::RecordBatch& batch) {
  auto lists = columnar::downcast<columnar::ListArray>(batch.column(2));
  auto items = columnar::downcast<columnar::Int32Array>(lists->values())->values();
  std::vector<std::vector<int32_t>> out;
  for (int64_t i = 0; i < lists->length(); ++i) {
    out.emplace_back(items.begin() + lists->value_offset(i),
                     items.begin() + lists->value_offset(i) + lists->value_length(i));
  }
  return out;
}

// Entries are added as rows 7, 3, 5 and must come out as 3, 5, 7 with frequencies and positions
// moved along with their row. Row 5 has no positions, so a mix-up of list borders would shift its
// neighbours' values.
TEST(PostingList, SortsByRowIdKeepingEachEntrysPositions) {
  PostingListBuilder builder = posting_list_builder_new(true);
  const std::vector<int32_t> p7{1}, p3{0, 4}, p5{};
  posting_list_add(builder, 7, 1.0f, p7);
  posting_list_add(builder, 3, 2.0f, p3);
  posting_list_add(builder, 5, 1.0f, p5);
  // The size comes to 80 bytes: 24 for three 8-byte row ids, 12 for three 4-byte frequencies, and
  // 44 more for keeping positions.
  EXPECT_EQ(posting_list_size(builder), 3 * 8 + 3 * 4 + 3 * 4 + 4 * 8);
  // Before conversion, entries are numbered in the order they were added, so 2 is row 5 here;
  // after sorting the same row stands at index 1.
  EXPECT_TRUE(position_builder_get(*builder.positions, 2).empty());
  auto [batch, max_score] = posting_list_to_batch(std::move(builder), nullptr).value();
  EXPECT_EQ(row_ids_of(*batch), (std::vector<uint64_t>{3, 5, 7}));
  auto freqs = columnar::downcast<columnar::Float32Array>(batch->column(1))->values();
  EXPECT_EQ(std::vector<float>(freqs.begin(), freqs.end()), (std::vector<float>{2, 1, 1}));
  EXPECT_EQ(positions_of(*batch), (std::vector<std::vector<int32_t>>{{0, 4}, {}, {1}}));
  EXPECT_EQ(max_score, 0.0f);  // no doc set
  EXPECT_EQ(*batch->schema(), *inverted_list_schema(true));

  // A builder without entries gives a valid batch of no rows and a score of 0, and without
  // positions the schema has two columns instead of three.
  auto [empty, empty_score] =
      posting_list_to_batch(posting_list_builder_new(false), nullptr).value();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2);
  EXPECT_EQ(empty_score, 0.0f);
}

// Ten documents of 10 tokens make the average length 10. Each case has a single entry, so the
// maximum is that entry's own score and can be worked out by hand.
TEST(PostingList, MaxScoreIsTheLargestBm25Contribution) {
  DocSet docs;
  for (uint64_t row = 0; row < 10; ++row) doc_set_add(docs, row, 10);
  struct Case {
    std::vector<std::pair<uint64_t, float>> entries;
    float expected;
  };
  // For one matching document out of ten, (10 - 1 + 0.5) / (1 + 0.5) + 1 is about 7.333, and its
  // natural logarithm is about 1.99243.
  const float idf_one = std::log(9.5f / 1.5f + 1.0f);
  const Case cases[] = {
      // One entry, tf 1, dl 10 = avgdl: w = 1 / 2.2, so the score is idf.
      {{{4, 1.0f}}, (1.0f / 2.2f) * (idf_one * 2.2f)},
      // A row the doc set does not hold counts with dl 0: w = tf / (0.3 + tf).
      {{{99, 1.0f}}, (1.0f / (0.25f * 1.2f + 1.0f)) * (idf_one * 2.2f)},
  };
  for (const Case& c : cases) {
    PostingListBuilder builder = posting_list_builder_new(false);
    for (auto [row, tf] : c.entries) posting_list_add(builder, row, tf);
    auto [batch, score] = posting_list_to_batch(std::move(builder), &docs).value();
    // Compared exactly, not within a tolerance, so the expected values are written in float with
    // the same grouping of factors. Regrouping the products in the scoring code can change the
    // last bit and fail here.
    EXPECT_EQ(score, c.expected);
  }
  // Ties the formula to a plain number, independent of the code under test. By the same arithmetic
  // the absent row scores about 1.99243 * 2.2 / 1.3 = 3.372, higher because a length of 0 shrinks
  // the divisor.
  EXPECT_NEAR((1.0f / 2.2f) * (idf_one * 2.2f), 1.99243f, 1e-5f);
}

// A remap entry with a value renames the row, one without a value drops it, and a row not
// mentioned stays. Rows 5, 3, 9 become 30 and 9, and sorting happens on the new ids: old row 3
// came before 9, but as 30 it comes after.
TEST(PostingList, RemapRenamesDropsAndKeeps) {
  PostingListBuilder builder = posting_list_builder_new(true);
  const std::vector<int32_t> a{1}, b{2}, c{3};
  posting_list_add(builder, 5, 1.0f, a);
  posting_list_add(builder, 3, 2.0f, b);
  posting_list_add(builder, 9, 3.0f, c);
  posting_list_remap(builder, {{3, 30}, {5, std::nullopt}});
  auto [batch, score] = posting_list_to_batch(std::move(builder), nullptr).value();
  EXPECT_EQ(row_ids_of(*batch), (std::vector<uint64_t>{9, 30}));
  // Positions must follow their row through both the drop and the new order: 9 keeps {3}, and 30
  // has the {2} that was added under row 3.
  EXPECT_EQ(positions_of(*batch), (std::vector<std::vector<int32_t>>{{3}, {2}}));

  // Dropping the last entry leaves a list that converts like one that never had entries.
  PostingListBuilder all = posting_list_builder_new(false);
  posting_list_add(all, 1, 1.0f);
  posting_list_remap(all, {{1, std::nullopt}});
  auto [none, none_score] = posting_list_to_batch(std::move(all), nullptr).value();
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none_score, 0.0f);
}

// Builds one posting batch with frequency 1 for each row. With positions, each row's list holds
// its own row id as the single position, so a test can see at once which row a list came from. Row
// ids must therefore fit in 32 signed bits.
RecordBatchRef postings(std::vector<uint64_t> rows, bool with_positions) {
  std::vector<float> freqs(rows.size(), 1.0f);
  // The rows are passed without a move because the loop over positions below still reads them.
  std::vector<columnar::ArrayRef> columns{columnar::UInt64Array::from(rows),
                                          columnar::Float32Array::from(std::move(freqs))};
  if (with_positions) {
    columnar::ListBuilder lists(std::make_unique<columnar::Int32Builder>());
    for (uint64_t row : rows) {
      // The value goes in first and append then closes the list around it; in the other order the
      // lists would be shifted by one row.
      lists.values_as<columnar::Int32Builder>().append(static_cast<int32_t>(row));
      lists.append();
    }
    columns.push_back(lists.finish());
  }
  return columnar::RecordBatch::make(inverted_list_schema(with_positions), std::move(columns))
      .value();
}

// Stored batches are joined in order. Entry 2 comes from the second batch, so its positions are
// found just when that batch's list offsets are shifted past those of the first.
TEST(PostingList, FromStoredBatchesAndBatchesThatBreakTheSchema) {
  const RecordBatchRef with[] = {postings({1, 2}, true), postings({3}, true)};
  auto builder = posting_list_from_batches(with).value();
  EXPECT_EQ(builder.row_ids, (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_TRUE(builder.positions.has_value());
  // The begin and end iterators come from two separate calls, so both calls have to view the same
  // storage.
  EXPECT_EQ(std::vector<int32_t>(position_builder_get(*builder.positions, 2).begin(),
                                 position_builder_get(*builder.positions, 2).end()),
            std::vector<int32_t>{3});
  // Whether the builder keeps positions is taken from the batches: no third column means no
  // position builder, not one full of empty lists.
  const RecordBatchRef without[] = {postings({1}, false)};
  EXPECT_FALSE(posting_list_from_batches(without).value().positions.has_value());

  auto wrong_schema =
      columnar::Schema::make({columnar::Field::make("_rowid", DataType::int64()),
                              columnar::Field::make("_frequency", DataType::float32())});
  const RecordBatchRef wrong[] = {
      columnar::RecordBatch::make(wrong_schema,
                                  {columnar::Int64Array::from(std::vector<int64_t>{1}),
                                   columnar::Float32Array::from(std::vector<float>{1})})
          .value()};
  // The first batch has positions and the second has none. The batches must agree, since a joined
  // list could not give the later rows their positions.
  const RecordBatchRef later_without[] = {postings({1}, true), postings({2}, false)};
  // All three inputs, including no batches at all, must fail as Index errors that name the file.
  for (auto batches : {std::span<const RecordBatchRef>(), std::span<const RecordBatchRef>(wrong),
                       std::span<const RecordBatchRef>(later_without)}) {
    auto result = posting_list_from_batches(batches);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), quarn_core::QuarnErrorKind::Index);
    EXPECT_NE(result.error().to_string().find("invert.quarn"), std::string::npos);
  }
}

// Three lists of 2, 5 and 1 rows: offsets [0,2,7] over 8 rows.
void write_invert(const Store& store, bool with_positions,
                  std::optional<std::string> max_scores = "[1.5,0.25,3.0]",
                  std::string offsets = "[0,2,7]") {
  // The offsets go in as raw text, unchecked, so tests can store malformed or inconsistent ones.
  // Token t covers rows offsets[t] up to offsets[t + 1], and the last token runs to the end of the
  // file: 7 to 8, one row.
  std::map<std::string, std::string> metadata{{"offsets", offsets}};
  // An absent value leaves the key out altogether, which is a different case from storing the text
  // "null".
  if (max_scores) metadata["max_scores"] = *max_scores;
  store.write(kInvertFile, inverted_list_schema(with_positions),
              {postings({1, 2}, with_positions), postings({1, 3, 4, 5, 6}, with_positions),
               postings({9}, with_positions)},
              metadata);
}

TEST(InvertedListReader, ReadsOnlyTheMetadataThenATokensRowsAndColumns) {
  Store store;
  write_invert(store, true);
  auto reader = load_inverted_postings(*store.index).value();
  EXPECT_TRUE(reader->has_position());
  EXPECT_EQ(reader->offsets(), (std::vector<uint64_t>{0, 2, 7}));
  EXPECT_EQ(reader->max_scores(), (std::vector<float>{1.5f, 0.25f, 3.0f}));
  EXPECT_EQ(reader->posting_len(0).value(), 2u);
  EXPECT_EQ(reader->posting_len(1).value(), 5u);
  // The last length has no next offset to subtract from and needs the file's row count: 8 - 7 = 1.
  EXPECT_EQ(reader->posting_len(2).value(), 1u);
  auto batch = reader->posting_batch(1, false).value();
  EXPECT_EQ(row_ids_of(*batch), (std::vector<uint64_t>{1, 3, 4, 5, 6}));
  // The file has three columns, but positions were not asked for, so two come back.
  EXPECT_EQ(batch->num_columns(), 2);

  auto list = reader->load_posting_list(1, true).value();
  EXPECT_EQ(list.max_score, 0.25f);
  ASSERT_NE(list.positions, nullptr);
  EXPECT_EQ(list.positions->length(), 5);
  // The same token was just loaded with positions, and asking without them must still give none,
  // so the two kinds of request must not be answered from one another's result.
  EXPECT_EQ(reader->load_posting_list(1, false).value().positions, nullptr);  // cached without

  // A token id beyond the offsets is an error, never a read past them.
  EXPECT_EQ(reader->posting_len(3).error().kind(), quarn_core::QuarnErrorKind::Index);
  // The same id past the end fails with a different kind here: loading reports IO, while asking
  // for the length reports Index.
  EXPECT_EQ(reader->load_posting_list(3, false).error().kind(), quarn_core::QuarnErrorKind::IO);
}

// Separates two sorts of fault. Text that does not parse into the wanted numbers is an Arrow
// error; numbers that parse but do not fit the file, by count, order or the 8 rows present, are
// Index errors. Missing or null max scores are accepted.
TEST(InvertedListReader, MetadataCases) {
  struct Case {
    const char* name;
    std::optional<std::string> max_scores;
    std::string offsets;
    std::optional<quarn_core::QuarnErrorKind> error;  // none: opens
    bool has_max_scores = false;
  };
  const Case cases[] = {
      {"max scores missing", std::nullopt, "[0,2,7]", std::nullopt},
      {"max scores null", "null", "[0,2,7]", std::nullopt},
      {"max scores of another length", "[1.0]", "[0,2,7]", quarn_core::QuarnErrorKind::Index},
      {"max scores not JSON", "[1.0,", "[0,2,7]", quarn_core::QuarnErrorKind::Arrow},
      {"offsets not JSON", std::nullopt, "0,2", quarn_core::QuarnErrorKind::Arrow},
      {"offsets negative", std::nullopt, "[0,-2,7]", quarn_core::QuarnErrorKind::Arrow},
      {"offsets out of order", std::nullopt, "[0,7,2]", quarn_core::QuarnErrorKind::Index},
      {"offsets beyond the rows", std::nullopt, "[0,2,70]", quarn_core::QuarnErrorKind::Index},
      {"offsets empty", std::nullopt, "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    Store store;
    write_invert(store, false, c.max_scores, c.offsets);
    auto reader = load_inverted_postings(*store.index);
    if (c.error) {
      ASSERT_FALSE(reader.has_value()) << c.name;
      EXPECT_EQ(reader.error().kind(), *c.error) << c.name << ": " << reader.error().to_string();
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error().to_string();
    EXPECT_FALSE((*reader)->has_position()) << c.name;
    // Each case that opens has max scores either missing or null, so the reader must report none
    // instead of zeros, which a caller could take for real bounds.
    EXPECT_FALSE((*reader)->max_scores().has_value()) << c.name;
    // With offsets "[]" the index opens but has no tokens, so there is no list 0 to load.
    if (!(*reader)->offsets().empty()) {
      EXPECT_EQ((*reader)->load_posting_list(0, false).value().max_score, std::nullopt) << c.name;
    }
  }
  // Leaving the offsets key out is an IO error, unlike a key whose text is malformed, and the
  // message says what was looked for.
  Store no_offsets;
  no_offsets.write(kInvertFile, inverted_list_schema(false), {postings({1}, false)});
  auto error = load_inverted_postings(*no_offsets.index).error();
  EXPECT_EQ(error.kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_NE(error.to_string().find("offsets not found"), std::string::npos);
}

// Offsets of many digits are read whole, however their digits fall into the reader's words:
// an offset beyond the file's rows is named in the error as written.
TEST(InvertedListReader, LongOffsetsReadWhole) {
  // The lengths run through 8, 9, 16, 19 and 20 digits, up to 2^64 - 1. In the rows with a small
  // offset after the large one, token 2 is out of order as well, but the earlier token 1 is the
  // one named.
  const std::pair<const char*, const char*> cases[] = {
      {"[0,2,12345678]", "offset 12345678 of token 2"},
      {"[0,2,123456789]", "offset 123456789 of token 2"},
      {"[0,12345678,2]", "offset 12345678 of token 1"},
      {"[0,1234567890123456,7]", "offset 1234567890123456 of token 1"},
      {"[0,2,1234567890123456789]", "offset 1234567890123456789 of token 2"},
      {"[0,2,18446744073709551615]", "offset 18446744073709551615 of token 2"},
  };
  for (const auto& [offsets, named] : cases) {
    Store store;
    write_invert(store, false, std::nullopt, offsets);
    auto reader = load_inverted_postings(*store.index);
    ASSERT_FALSE(reader.has_value()) << offsets;
    EXPECT_EQ(reader.error().kind(), quarn_core::QuarnErrorKind::Index) << offsets;
    EXPECT_NE(reader.error().to_string().find(named), std::string::npos)
        << offsets << ": " << reader.error().to_string();
  }
}

// Offsets of tens of thousands of tokens are read in several pieces at once: the error names
// the first token out of order, wherever the pieces meet.
TEST(InvertedListReader, ManyOffsetsNameTheFirstOutOfOrder) {
  // (tokens, where the offsets step down from 7 to 2, a later token set to 1, the token named)
  const std::tuple<size_t, size_t, size_t, size_t> cases[] = {
      {50000, 100, 40000, 100},     {50000, 32768, 49000, 32768}, {50000, 32769, 1, 1},
      {50000, 32770, 32769, 32769}, {50000, 49999, 50000, 49999}, {200000, 150000, 0, 150000},
  };
  // Offsets are 7 before step and 2 from it on, with a single 1 at position one. For step 32770
  // and one 32769, token 32769 drops from 7 to 1 and is named, while the rise from 1 to 2 after it
  // is fine. A one of 50000 lies past the last token and has no effect.
  for (const auto& [tokens, step, one, named] : cases) {
    std::string offsets = "[";
    for (size_t t = 0; t < tokens; ++t) {
      if (t > 0) offsets += ',';
      // The test for one comes first and so wins over the step. All values stay within the 8 rows
      // of the file, which leaves the order as the sole fault.
      offsets += t == one ? '1' : t < step ? '7' : '2';
    }
    offsets += ']';
    Store store;
    write_invert(store, false, std::nullopt, offsets);
    auto reader = load_inverted_postings(*store.index);
    ASSERT_FALSE(reader.has_value()) << step;
    EXPECT_EQ(reader.error().kind(), quarn_core::QuarnErrorKind::Index);
    EXPECT_NE(reader.error().to_string().find(fmt::format("of token {} is out of order", named)),
              std::string::npos)
        << step << ": " << reader.error().to_string();
  }
  // In order, they read back whole.
  std::vector<uint64_t> ascending(100000);
  // Gives 0 to 8 in equal runs: the last entry is 99999 * 9 / 100000 = 8. Equal neighbours are
  // empty lists, and an offset equal to the row count is allowed.
  for (size_t t = 0; t < ascending.size(); ++t) ascending[t] = t * 9 / ascending.size();
  Store store;
  write_invert(store, false, std::nullopt, fmt::format("[{}]", fmt::join(ascending, ",")));
  EXPECT_EQ(load_inverted_postings(*store.index).value()->offsets(), ascending);
}

// The metadata's numbers are read without the general JSON reader where their text is plain;
// every text, plain or not, must give what the general reader gives: the same values (the
// same bits), or an error of the same kind and text.
TEST(InvertedListReader, MetadataNumbersReadAsTheJsonReaderReadsThem) {
  using Json = nlohmann::json;
  // Three tokens over 8 rows; the offsets texts that open give [0,2,7].
  const std::vector<std::string> offsets_texts = {"[0,2,7]",
                                                  " [ 0 ,\t2,\r\n7 ] ",
                                                  "[0,2,7]  ",
                                                  "[0,2,7]x",
                                                  "[0,2,7,]",
                                                  "[0,,2,7]",
                                                  "[00,2,7]",
                                                  "[0,2.0,7]",
                                                  "[0,2e0,7]",
                                                  "[-0,2,7]",
                                                  "[0,2,18446744073709551616]",
                                                  "[0,2,07]",
                                                  "[0,2,7,,]",
                                                  "[0,2,7",
                                                  "[0 2 7]",
                                                  "[0,null,7]",
                                                  "{}",
                                                  "7",
                                                  ""};
  const std::vector<std::string> score_texts = {
      "[1.5,0.25,3.0]",
      "[-0.0,0.5,-1.25]",
      "[00.5,0.5,1.0]",
      "[1.5,,3.0]",
      "[1.5,0.25,3.0,]",
      "[-.5,0.25,3.0]",
      "[1,0,-0]",
      "[-0.0,1E2,2.5e-1]",
      "[null,1.9924302101135254,null]",
      "[ 3.4028234663852886e38 , 1e39 , 1e-46 ]",
      "[1e400,0,0]",
      "[1.,0,0]",
      "[.5,0,0]",
      "[01,0,0]",
      "[+1,0,0]",
      "[1,0,0]]",
      "[1,0,nul]",
      "[true,0,0]",
      "[\"1\",0,0]",
      "[9223372036854775808,-9223372036854775808,18446744073709551615]",
      "[-9223372036854775809,0,0]",
      "null",
      " null ",
      "[1,0,0] 2"};
  // Works out the right answer with the general reader, where no value stands for an Arrow error.
  // Values must be unsigned integers: 2.0 and 2e0 are floating point, -0 is read as signed, and
  // 18446744073709551616 is too large for 64 bits and becomes floating point.
  const auto expected_offsets =
      [](const std::string& text) -> std::optional<std::vector<uint64_t>> {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<uint64_t> out;
    for (const Json& value : json) {
      if (!value.is_number_unsigned()) return std::nullopt;
      out.push_back(value.get<uint64_t>());
    }
    return out;
  };
  // Scores are compared by their bits because float comparison would hide differences: NaN is
  // unequal to itself, and -0.0 equals 0.0.
  const auto score_bits = [](const std::vector<float>& scores) {
    std::vector<uint32_t> bits;
    for (float score : scores) bits.push_back(std::bit_cast<uint32_t>(score));
    return bits;
  };
  for (const std::string& offsets : offsets_texts) {
    Store store;
    write_invert(store, false, std::nullopt, offsets);
    auto reader = load_inverted_postings(*store.index);
    const auto expected = expected_offsets(offsets);
    if (!expected) {
      ASSERT_FALSE(reader.has_value()) << offsets;
      EXPECT_EQ(reader.error().kind(), quarn_core::QuarnErrorKind::Arrow) << offsets;
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << offsets << ": " << reader.error().to_string();
    EXPECT_EQ((*reader)->offsets(), *expected) << offsets;
  }
  for (const std::string& scores : score_texts) {
    Store store;
    write_invert(store, false, scores);
    auto reader = load_inverted_postings(*store.index);
    const Json json = Json::parse(scores, nullptr, false);
    // A null text is settled before the array checks, since it opens without scores, whereas other
    // texts that are not arrays must fail.
    if (json.is_null()) {
      ASSERT_TRUE(reader.has_value()) << scores;
      EXPECT_FALSE((*reader)->max_scores().has_value()) << scores;
      continue;
    }
    bool valid = !json.is_discarded() && json.is_array();
    std::vector<float> expected;
    // For a text already known to be invalid the loop runs over an empty array, so its elements
    // are not examined.
    for (const Json& value : valid ? json : Json::array()) {
      if (value.is_null()) {
        // A null element stands for NaN, and the bit comparison requires exactly the quiet NaN
        // given here.
        expected.push_back(std::numeric_limits<float>::quiet_NaN());
      } else if (value.is_number()) {
        // Goes through double and then narrows to float, and the reader must round the same way.
        // Thus 1e39 becomes infinity and 1e-46 becomes 0, while 1e400 does not even fit a double
        // and is a parse error. The text -0 is an integer and gives +0, but -0.0 keeps its sign.
        expected.push_back(static_cast<float>(value.get<double>()));
      } else {
        valid = false;
      }
    }
    if (!valid) {
      ASSERT_FALSE(reader.has_value()) << scores;
      EXPECT_EQ(reader.error().kind(), quarn_core::QuarnErrorKind::Arrow) << scores;
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << scores << ": " << reader.error().to_string();
    ASSERT_TRUE((*reader)->max_scores().has_value()) << scores;
    EXPECT_EQ(score_bits(*(*reader)->max_scores()), score_bits(expected)) << scores;
    // Asking for one token's score at a time must agree bit for bit with the scores read as a
    // whole.
    std::vector<float> one_by_one;
    for (uint32_t t = 0; t < expected.size(); ++t) one_by_one.push_back(*(*reader)->max_score(t));
    EXPECT_EQ(score_bits(one_by_one), score_bits(expected)) << scores;
  }
}

// Arrays of a large index are read in pieces cut at commas: every piece's values arrive in
// order, and a fault in any piece, or at a cut, is the general reader's error.
TEST(InvertedListReader, LongMetadataArraysReadWholeAndFailWhereverTheFaultLies) {
  constexpr size_t kTokens = 100'000;
  std::vector<std::string> offsets(kTokens, "0");
  // The other offsets are 0, so nearly all lists are empty, and the last two values show whether
  // the end of the text arrived in its place.
  offsets[kTokens - 2] = "2";
  offsets[kTokens - 1] = "7";
  std::vector<std::string> scores;
  std::vector<float> expected_scores;
  for (size_t t = 0; t < kTokens; ++t) {
    const float score = static_cast<float>(t % 977) / 7.0f;
    // The float is widened to double and printed with enough digits to read back exactly, which is
    // what allows the exact comparison further down.
    scores.push_back(nlohmann::json(static_cast<double>(score)).dump());
    expected_scores.push_back(score);
  }
  const auto text = [](const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out + "]";
  };
  {
    Store store;
    write_invert(store, false, text(scores), text(offsets));
    auto reader = load_inverted_postings(*store.index);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    ASSERT_EQ((*reader)->offsets().size(), kTokens);
    EXPECT_EQ((*reader)->offsets()[kTokens - 2], 2u);
    EXPECT_EQ((*reader)->max_scores(), expected_scores);
    // A token's score alone, read where its value lies, in any run of the text.
    for (uint32_t t = 0; t < kTokens; ++t)
      ASSERT_EQ((*reader)->max_score(t), expected_scores[t]) << t;
  }
  // Places near the start, inside, and near the end of the text; the last one, 99997, is the final
  // offset that is still 0.
  for (const size_t at : {size_t{1}, kTokens / 3, kTokens / 2, kTokens - 3}) {
    // A leading zero, an empty place between two commas, a fraction and a letter. Each must be
    // rejected wherever it lies.
    for (const std::string fault : {"00", "", "1.5", "x"}) {
      std::vector<std::string> bad_offsets = offsets;
      bad_offsets[at] = fault;
      std::vector<std::string> bad_scores = scores;
      // 1.5 is wrong as an offset but a good score, so the scores get +1 instead, which JSON does
      // not allow.
      bad_scores[at] = fault == "1.5" ? "+1" : fault;
      // Just one of the two arrays is broken at a time, so the error can only come from that one.
      for (const bool in_offsets : {true, false}) {
        Store store;
        write_invert(store, false, text(in_offsets ? scores : bad_scores),
                     text(in_offsets ? bad_offsets : offsets));
        auto reader = load_inverted_postings(*store.index);
        ASSERT_FALSE(reader.has_value()) << at << " " << fault << " " << in_offsets;
        EXPECT_EQ(reader.error().kind(), quarn_core::QuarnErrorKind::Arrow)
            << at << " " << fault << " " << in_offsets;
      }
    }
  }
}

// Asking for positions from an index written without them must fail and not return a list lacking
// them, since a phrase cannot be matched without positions.
TEST(InvertedListReader, PhraseWithoutPositionsIsAnIoErrorWithTheIndexText) {
  Store store;
  write_invert(store, false);
  auto reader = load_inverted_postings(*store.index).value();
  auto error = reader->load_posting_list(0, true).error();
  EXPECT_EQ(error.kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_NE(error.to_string().find("position is not found but required for phrase queries"),
            std::string::npos);
}

TEST(InvertedListReader, ConcurrentLoadsOfOneTokenReadOnce) {
  Store store;
  write_invert(store, false);
  auto reader = load_inverted_postings(*store.index).value();
  // Opening the index reads too, so the count is taken after it; the difference is then the cost
  // of loading one list.
  const size_t before = store.reads();
  ASSERT_TRUE(reader->load_posting_list(2, false).has_value());
  const size_t one_load = store.reads() - before;
  // If a load cost no reads, the comparison at the end would hold without showing anything.
  ASSERT_GT(one_load, 0u);
  const size_t start = store.reads();
  // A fresh token, many loaders at once: the cache runs one load.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Token 1 is used because token 2 is already cached. The threads just add to an atomic counter,
  // and the checks wait until all of them have joined.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += reader->load_posting_list(1, false).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Eight loads together must cost what one did. This relies on the lists of tokens 1 and 2 taking
  // the same number of reads.
  EXPECT_EQ(store.reads() - start, one_load);
}

TEST(InvertedListReader, AFailedLoadIsNotKept) {
  Store store;
  write_invert(store, false);
  auto reader = load_inverted_postings(*store.index).value();
  // The faults are set after the index is open, since opening needs reads as well. Both read
  // operations fail, so the outcome does not depend on which one the load uses.
  for (Operation op : {Operation::Get, Operation::GetRange}) {
    store.faults->fail_always(op, objstore::Error::generic("Injected", "store down"));
  }
  auto failed = reader->load_posting_list(0, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), quarn_core::QuarnErrorKind::IO);
  store.faults->clear();
  // The same token is asked for again once the store works. Had the error been cached, one short
  // outage would make the token unreadable for as long as the reader lives.
  EXPECT_TRUE(reader->load_posting_list(0, false).has_value());
}

// Accepts a whole decimal number with an optional plus sign. Anything else, and an unset value,
// gives the default of 536870912 bytes, or 512 MiB; a number too large for 64 bits also falls back
// to the default and is not cut to the maximum.
TEST(InvertedCacheSize, SettingRule) {
  EXPECT_EQ(inverted_cache_size_from(std::nullopt), 536870912u);
  EXPECT_EQ(inverted_cache_size_from("1048576"), 1048576u);
  EXPECT_EQ(inverted_cache_size_from("+1048576"), 1048576u);
  for (const char* bad : {"1MB", "-1", "", " 5", "99999999999999999999999"}) {
    EXPECT_EQ(inverted_cache_size_from(bad), 536870912u) << bad;
  }
}

// Runs in processes of their own with QUARN_INVERTED_CACHE_SIZE set (see CMakeLists.txt).
TEST(InvertedCacheSizeOnce, IsReadOnceAndKept) {
  const char* set = std::getenv("QUARN_INVERTED_CACHE_SIZE");
  // Skipped unless the variable is set, because the size is fixed at its first use and another
  // test in the same process may already have opened a reader.
  if (set == nullptr) GTEST_SKIP() << "needs its own process";
  // Worked out before setenv is called, since that call may invalidate the text getenv returned.
  // Any setting other than 1048576 is expected to be one that falls back to the default.
  const uint64_t expected = std::string_view(set) == "1048576" ? 1048576 : 536870912;
  Store store;
  write_invert(store, false);
  EXPECT_EQ(load_inverted_postings(*store.index).value()->cache_capacity(), expected);
  // The variable changes after the first reader has used the size, and the later call must still
  // give the old value. The last argument, 1, makes setenv replace the existing setting.
  ASSERT_EQ(setenv("QUARN_INVERTED_CACHE_SIZE", "7", 1), 0);
  EXPECT_EQ(inverted_cache_size(), expected);
}

}  // namespace
}  // namespace quarn_index
