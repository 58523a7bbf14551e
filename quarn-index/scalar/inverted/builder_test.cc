// The full-text build: settings, shard workers with their spills, the write step and the
// pipeline, checked against a plain reference index computed from the same texts. Tests
// named FullTextBuildContent, FullTextBuildLarge and FullTextBadSetting also run in
// processes of their own with other settings (quarn-index/CMakeLists.txt).

#include "quarn-index/scalar/inverted/builder.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "platform/base/log.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/search_testing.h"
#include "quarn-io/object_store.h"

// Most tests here run one path: `make_corpus` makes texts and row ids, `Corpus::stream` cuts them
// into batches, a build writes an index, and `read_index` of the result must equal
// `reference_index` over the same corpus. The worker tests leave out the pipeline; they drive a
// `ShardWorker` by hand and look at its chunk table and at the lists reassembled from its
// partition. Failures are injected through a `Faults` record that a test shares with the store
// factory it passes to the build. Settings are kept for the life of a process, so what depends on
// them is computed from the settings in force, or runs in a process of its own; `environ` is
// needed to start one such child.
extern char** environ;

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using testing::IndexContent;
using testing::Posting;
using testing::postings_of;
using testing::read_index;
using testing::text_batch;
using testing::Texts;

// A worker spills by itself only when it holds strictly more than its threshold, and no byte count
// exceeds this one. Workers made with it spill when the test asks or when they are finished, which
// keeps the chunk layouts predictable.
constexpr uint64_t kNoThreshold = std::numeric_limits<uint64_t>::max();

// ---- fixtures ----

std::shared_ptr<const QuarnIndexStore> memory_index_store() {
  // Each call wraps a new memory store, so the builds of one test can all use the path "idx" and
  // still be compared with each other.
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  return QuarnIndexStore::create(std::move(store), objstore::Path::from("idx")).value();
}

// The display text of an invalid-input error is its prefix, the message and where it was made.
bool has_message(const QuarnError& error, std::string_view message) {
  // The ", " after the message makes this a match of the whole message, not of its beginning.
  // "failed to parse QUARN_FTS_FLUSH_THRESHOLD" does not match the overflow error, where ":
  // 17592186044416 MiB ..." follows the name, so that test has to give the longer text.
  return error.kind() == QuarnErrorKind::InvalidInput &&
         error.to_string().starts_with(fmt::format("Invalid user input: {}, ", message));
}

// Presence is judged by opening the file for reading, so a file that exists but cannot be opened
// counts as absent too.
bool has_file(const IndexFileStore& store, std::string_view name) {
  return store.open_file(name).has_value();
}

// The two vectors run in parallel: `texts[d]` belongs to `row_ids[d]`, and both must have the same
// length because `stream` cuts them with the same bounds.
struct Corpus {
  // An element without a value is a null text: it takes a row id but must not become a document of
  // the index.
  Texts texts;
  std::vector<uint64_t> row_ids;

  // Batches of `rows` rows.
  BatchStream stream(size_t rows, size_t begin = 0, size_t end = SIZE_MAX) const {
    // The default end of SIZE_MAX means "to the last document" and has to be cut down before it is
    // used as an iterator offset.
    end = std::min(end, texts.size());
    std::vector<RecordBatchRef> batches;
    // `rows` must not be 0, or `at` would not advance. With 3000 documents and 97 rows this gives
    // 30 full batches and a last one of 90.
    for (size_t at = begin; at < end; at += rows) {
      const size_t stop = std::min(end, at + rows);
      // The slices are copies, so the corpus stays whole and the same test can stream it again or
      // compute the reference from it.
      batches.push_back(text_batch(
          Texts(texts.begin() + long(at), texts.begin() + long(stop)),
          std::vector<uint64_t>(row_ids.begin() + long(at), row_ids.begin() + long(stop))));
    }
    return BatchStream::from_values(std::move(batches));
  }
};

// Documents of up to 30 words drawn with a skewed choice from a small vocabulary, with
// nulls and empty texts among them; row ids spread over two fragments.
Corpus make_corpus(size_t documents, uint32_t seed = 7) {
  // With a fixed seed, two calls with the same arguments in one program give the same corpus, so a
  // failure can be repeated. The standard leaves the algorithm of `discrete_distribution` open, so
  // no test may rely on particular words being drawn; expectations come from the corpus itself.
  std::mt19937 random(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 300; ++i) vocabulary.push_back(fmt::format("w{}x", i));
  // "Apple" and "apple" become one token once lower-cased, so their occurrences in a document must
  // be counted together. The accented words put tokens of more than one byte per character through
  // hashing and storage.
  vocabulary.insert(vocabulary.end(), {"Apple", "apple", "Éclair", "the", "über"});
  std::vector<double> weights;
  // The i-th word weighs 1 / (i + 1): the first is drawn about twice as often as the second and
  // 305 times as often as the last of the 305. That gives a few long lists beside many short ones.
  for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  Corpus corpus;
  for (size_t d = 0; d < documents; ++d) {
    // Ids do not arrive in ascending order: documents 0, 1, 2, 3 get 0, 2^32 + 3, 6 and 2^32 + 9.
    // A list is therefore in order only if the build sorts it. The ids stay distinct as long as d
    // * 3 fits in the low 32 bits, which holds for the 100,000 documents of the largest test.
    corpus.row_ids.push_back((uint64_t(d % 2) << 32) | (d * 3));
    // One value in twenty makes a null and another an empty text; the rest get 0 to 29 words, so a
    // few more empty texts come from there.
    const uint32_t kind = random() % 20;
    if (kind == 0) {
      // The row id was pushed above, so a null text keeps the two vectors in step.
      corpus.texts.push_back(std::nullopt);
      continue;
    }
    std::string text;
    const size_t words = kind == 1 ? 0 : random() % 30;
    for (size_t w = 0; w < words; ++w) {
      // About a quarter of the gaps hold a comma as well, which the analyzer must not leave on the
      // word before it.
      if (w > 0) text += (random() % 4 == 0) ? ", " : " ";
      text += vocabulary[word(random)];
    }
    corpus.texts.push_back(std::move(text));
  }
  return corpus;
}

// The same index computed document by document, without shards or spills.
IndexContent reference_index(const Corpus& corpus, const InvertedIndexParams& params,
                             size_t begin = 0, size_t end = SIZE_MAX) {
  // `begin` and `end` restrict the reference to a part of the corpus; the update test uses this to
  // learn which tokens belong to the old rows alone.
  IndexContent content;
  content.config = params.tokenizer_config;
  content.with_position = params.with_position;
  TokenAnalyzer analyzer = build_tokenizer(params.tokenizer_config).value();
  DocSet docs;
  for (size_t d = begin; d < std::min(end, corpus.texts.size()); ++d) {
    // A null text leaves no trace, while an empty one goes on and is recorded below with a length
    // of 0.
    if (!corpus.texts[d]) continue;
    const uint64_t row = corpus.row_ids[d];
    // Grouping by token gives one posting per distinct token, its positions in the order they
    // occur. "Hello, hello world" becomes "hello" at {0, 1} and "world" at {2}, with a count of 3.
    std::map<std::string, std::vector<int32_t>> groups;
    uint32_t count = 0;
    for (const Token& token : analyzer.tokenize(*corpus.texts[d])) {
      groups[token.text].push_back(int32_t(token.position));
      ++count;
    }
    // The document length counts each occurrence, not the distinct tokens; it feeds the scores, so
    // counting otherwise would change `max_scores`.
    content.docs[row] = count;
    doc_set_add(docs, row, count);
    for (auto& [token, positions] : groups) {
      // The frequency comes from the number of positions even when the positions themselves are
      // dropped, so it must not depend on `with_position`.
      content.lists[token].push_back(Posting{
          row, float(positions.size()), params.with_position ? positions : std::vector<int32_t>{}});
    }
  }
  // Scores can be computed only in this second pass, because a list's max score depends on the
  // whole doc set and `docs` is not complete until the loop above has ended.
  for (auto& [token, list] : content.lists) {
    std::sort(list.begin(), list.end(),
              [](const Posting& a, const Posting& b) { return a.row_id < b.row_id; });
    // This builder serves only to obtain the max score, so it goes without positions; those
    // compared with the index are already in `content.lists`.
    PostingListBuilder builder = posting_list_builder_new(false);
    for (const Posting& p : list) posting_list_add(builder, p.row_id, p.frequency);
    content.max_scores[token] = posting_list_to_batch(std::move(builder), &docs).value().second;
  }
  return content;
}

// Tokens go in through `push`, in the order given. Positions are free, so a test can leave gaps or
// continue a row where an earlier piece stopped.
ShardDocument shard_document(uint64_t row_id,
                             std::vector<std::pair<std::string, uint32_t>> tokens) {
  ShardDocument document;
  document.row_id = row_id;
  for (const auto& [token, position] : tokens) document.push(token, position);
  return document;
}

// Index-file stores whose writers fail on demand, over the real local store of a worker.
struct Faults {
  // Held during a whole call of the factory, so a store's number and its place in `folders` agree
  // even when workers are made on several threads.
  std::mutex mu;
  size_t stores_made = 0;
  std::optional<size_t> refuse_store;   // the n-th store (from 0) cannot be made
  std::optional<size_t> failing_store;  // the n-th store's writes fail
  bool fail_writes = false;             // every write_batch of that store
  bool fail_finish = false;             // its finish
  // Filled before a store is refused, so the folder of a worker that could not start is also
  // checked for removal.
  std::vector<std::filesystem::path> folders;
};

// Passes calls on to the real writer unless told to fail. An injected failure returns before the
// inner writer is touched, so the failing batch does not reach the file.
class FailingWriter final : public IndexFileWriter {
 public:
  FailingWriter(std::unique_ptr<IndexFileWriter> inner, bool fail_writes, bool fail_finish)
      : inner_(std::move(inner)), fail_writes_(fail_writes), fail_finish_(fail_finish) {}
  Result<void> write_batch(const columnar::RecordBatch& batch) override {
    if (fail_writes_) return std::unexpected(quarn_core::io_error_from_message("injected write"));
    return inner_->write_batch(batch);
  }
  Result<void> finish() override {
    if (fail_finish_) return std::unexpected(quarn_core::io_error_from_message("injected finish"));
    return inner_->finish();
  }
  // Not subject to `fail_finish_`: the injected finish failure shows only if the worker ends its
  // partial file with plain `finish()`, which the "finish" case below relies on.
  Result<void> finish_with_metadata(const std::map<std::string, std::string>& metadata) override {
    return inner_->finish_with_metadata(metadata);
  }

 private:
  std::unique_ptr<IndexFileWriter> inner_;
  bool fail_writes_;
  bool fail_finish_;
};

// Differs from the store it wraps only in `create_file`, whose writers may fail. Opening, copying
// and sizes go straight through, so a failure seen by a build comes from writing a partial file.
class FaultyStore final : public IndexFileStore {
 public:
  FaultyStore(std::shared_ptr<const IndexFileStore> inner, bool fail_writes, bool fail_finish)
      : inner_(std::move(inner)), fail_writes_(fail_writes), fail_finish_(fail_finish) {}
  std::string debug() const override { return inner_->debug(); }
  uint64_t deep_size_of() const override { return inner_->deep_size_of(); }
  uint64_t deep_size_of_children(DeepSizeContext& context) const override {
    return inner_->deep_size_of_children(context);
  }
  // Refers to the wrapper, not to the store inside it, so code that asks for the concrete type
  // sees a `FaultyStore`.
  AnyRef as_any() const override { return AnyRef::of(*this); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const override {
    auto writer = inner_->create_file(name, schema);
    // A genuine failure of the inner store is passed on as it is, with no writer to wrap.
    if (!writer) return writer;
    return std::unique_ptr<IndexFileWriter>(
        new FailingWriter(std::move(*writer), fail_writes_, fail_finish_));
  }
  Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view name) const override {
    return inner_->open_file(name);
  }
  Result<void> copy_file(std::string_view name, const IndexFileStore& dest) const override {
    return inner_->copy_file(name, dest);
  }

 private:
  std::shared_ptr<const IndexFileStore> inner_;
  bool fail_writes_;
  bool fail_finish_;
};

// The returned function holds its own share of `faults`, so the record outlives the build while
// the test can still read it afterwards.
ShardStoreFactory faulty_factory(std::shared_ptr<Faults> faults) {
  return [faults](const TempFolder& folder) -> Result<std::shared_ptr<const IndexFileStore>> {
    std::lock_guard lock(faults->mu);
    const size_t n = faults->stores_made++;
    faults->folders.push_back(folder.path());
    // An unset optional compares unequal to any number, so with `refuse_store` unset no store is
    // refused.
    if (faults->refuse_store == n) {
      return std::unexpected(quarn_core::io_error_from_message("injected store"));
    }
    auto store = local_shard_store(folder);
    // The same rule the other way round: with `failing_store` unset the comparison is true for
    // each n, and the plain store is returned.
    if (!store || faults->failing_store != n) return store;
    // The flags are copied into the store here, so they must be set before the build starts; a
    // later change of `faults` does not reach a store already made.
    return std::shared_ptr<const IndexFileStore>(
        std::make_shared<FaultyStore>(*store, faults->fail_writes, faults->fail_finish));
  };
}

// ---- settings ----

TEST(FtsSettings, ParseRule) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  };
  // The pairs of neighbouring cases mark the edges: 2^64 - 1 is taken and 2^64 is refused rather
  // than wrapped to 0, and "+4" is taken while "+" alone has no digits. "007" is 7, so leading
  // zeros do not switch the base.
  for (const Case& c : std::vector<Case>{{"4", 4},
                                         {"+4", 4},
                                         {"0", 0},
                                         {"007", 7},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {" 4", std::nullopt},
                                         {"4 ", std::nullopt},
                                         {"4.0", std::nullopt},
                                         {"-4", std::nullopt},
                                         {"++4", std::nullopt},
                                         {"+", std::nullopt},
                                         {"", std::nullopt},
                                         {"1MB", std::nullopt}}) {
    EXPECT_EQ(parse_fts_setting(c.text), c.value) << "\"" << c.text << "\"";
  }
}

TEST(FtsSettings, UnparsableValuesNameTheSetting) {
  // These checks hand the value in, so they hold whatever the environment of the process says and
  // do not fix a setting for later tests.
  EXPECT_EQ(fts_setting_from(kFtsNumShardsSetting, std::nullopt, kDefaultFtsNumShards).value(), 8u);
  EXPECT_EQ(fts_setting_from(kFtsNumShardsSetting, "+4", kDefaultFtsNumShards).value(), 4u);
  // Not valid UTF-8: the default text.
  EXPECT_EQ(fts_setting_from(kFtsNumShardsSetting, "\xff", kDefaultFtsNumShards).value(), 8u);
  auto error = fts_setting_from(kFtsNumShardsSetting, "4.0", kDefaultFtsNumShards).error();
  EXPECT_EQ(error.kind(), QuarnErrorKind::InvalidInput);
  EXPECT_TRUE(has_message(error, "failed to parse QUARN_FTS_NUM_SHARDS")) << error;

  FlushLimits defaults = fts_flush_limits_from(std::nullopt, std::nullopt).value();
  EXPECT_EQ(defaults.threshold, 256ull << 20);
  EXPECT_EQ(defaults.size, 64ull << 20);
  // A threshold of 0 is valid, unlike a shard count of 0: it makes a worker spill as soon as it
  // holds anything, and other tests build on that.
  FlushLimits zero = fts_flush_limits_from("0", "+1").value();
  EXPECT_EQ(zero.threshold, 0u);
  EXPECT_EQ(zero.size, 1ull << 20);
  EXPECT_TRUE(has_message(fts_flush_limits_from(" 4", std::nullopt).error(),
                          "failed to parse QUARN_FTS_FLUSH_THRESHOLD"));
  EXPECT_TRUE(has_message(fts_flush_limits_from(std::nullopt, "-4").error(),
                          "failed to parse QUARN_FTS_FLUSH_SIZE"));
  // 2^44 MiB is 2^64 bytes.
  EXPECT_TRUE(has_message(fts_flush_limits_from("17592186044416", std::nullopt).error(),
                          "failed to parse QUARN_FTS_FLUSH_THRESHOLD: 17592186044416 MiB is more "
                          "bytes than 64 bits hold"));
  // The largest value that fits is 2^44 - 1 MiB, which is 2^64 - 2^20 bytes; one MiB more is the
  // refused value above.
  EXPECT_EQ(fts_flush_limits_from("17592186044415", std::nullopt).value().threshold,
            17592186044415ull << 20);
}

TEST(FtsPipelineSizes, BufferAndWriteConcurrency) {
  struct Case {
    uint64_t compute, shards, buffer, write;
  };
  // For 12 threads and 8 shards the buffer is min(8, 12 - 8) = 4 and the write bound is 12 / 8
  // rounded up, 2. For 4 threads and 8 shards the unsigned difference would wrap round to a huge
  // number and give 8, so the expected 1 checks that it is cut off at the bottom.
  for (const Case& c : std::vector<Case>{{16, 8, 8, 2},
                                         {12, 8, 4, 2},
                                         {4, 8, 1, 1},
                                         {8, 8, 1, 1},
                                         {9, 8, 1, 2},
                                         {1, 8, 1, 1},
                                         {1, 1, 1, 1},
                                         {6, 1, 1, 6},
                                         {6, 4, 2, 2}}) {
    EXPECT_EQ(fts_buffer_size(c.compute, c.shards), c.buffer) << c.compute << " " << c.shards;
    EXPECT_EQ(fts_write_concurrency(c.compute, c.shards), c.write) << c.compute << " " << c.shards;
  }
  // With one shard any hash falls to shard 0, that of the empty token included.
  for (std::string_view token : {"a", "hello", "über", ""}) EXPECT_EQ(token_shard(token, 1), 0u);
}

// ---- shard workers ----

ShardWorker new_worker(FlushLimits limits, bool with_position = false, TokenMap tokens = {}) {
  // Uses the default store factory, so each worker made here writes to a real temporary folder on
  // disk. `limits` is given as {threshold, size}.
  return ShardWorker::create(std::move(tokens), with_position, limits).value();
}

// What a worker holding one list of `entries` entries (rows 0, 1, ..., one position each)
// of `token` counts it to occupy (its text counts too).
uint64_t list_bytes(size_t entries, bool with_position = false, const std::string& token = "t") {
  // Sizes are measured on a worker rather than written down, because they depend on how lists are
  // laid out in memory. The text counts too, so a comparison needs a token of the same length: the
  // default "t" stands in for "a" or "b", but not for "t0".
  ShardWorker worker = new_worker({kNoThreshold, 0}, with_position);
  for (uint64_t row = 0; row < entries; ++row) {
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(worker.add_document(shard_document(row, {{token, 0}})));
  }
  return worker.estimated_size();
}

TEST(ShardWorkerTest, RepeatedTokenIsOneEntryWithItsPositions) {
  ShardWorker worker = new_worker({kNoThreshold, 0}, /*with_position=*/true);
  ASSERT_TRUE(worker.add_document(shard_document(9, {{"a", 0}, {"b", 1}, {"a", 3}, {"a", 7}})));
  // Two lists of one entry each: "a" holds three positions, "b" one. A list occupies whole
  // blocks of the worker's pool, and a few positions fit the first.
  EXPECT_EQ(worker.posting_list_count(), 2u);
  EXPECT_EQ(worker.estimated_size(), list_bytes(1, true) * 2);
  FtsPartition partition = worker_finish(std::move(worker)).value();
  DocSet docs;
  // The document's length is 4, its tokens with the repeats, although it makes only two lists.
  doc_set_add(docs, 9, 4);
  auto a =
      assemble_token_postings(partition, "a", partition.chunk_ranges.ranges_of("a"), docs).value();
  EXPECT_EQ(postings_of(*a.batch), (std::vector<Posting>{{9, 3.0f, {0, 3, 7}}}));
  auto b =
      assemble_token_postings(partition, "b", partition.chunk_ranges.ranges_of("b"), docs).value();
  EXPECT_EQ(postings_of(*b.batch), (std::vector<Posting>{{9, 1.0f, {1}}}));
}

// Pieces of one long document are one row: merged in the spill that holds them all, and in
// the write step when a spill came between them.
TEST(ShardWorkerTest, PiecesOfOneRowAreOneEntry) {
  for (bool with_position : {true, false}) {
    ShardWorker worker = new_worker({kNoThreshold, 0}, with_position);
    ASSERT_TRUE(worker.add_document(shard_document(4, {{"a", 0}, {"b", 1}})));
    ASSERT_TRUE(worker.add_document(shard_document(2, {{"a", 0}})));
    ASSERT_TRUE(worker.add_document(shard_document(4, {{"a", 2}, {"a", 3}})));
    // "a" holds entries for rows 4, 2 and 4 at this point. The spill merges the two of row 4, so
    // the chunk has 2 rows and its range is {0, 2}. The entry added next can only go to a second
    // chunk, which leaves its merge to the write step.
    ASSERT_TRUE(worker.flush_posting_list("a"));
    ASSERT_TRUE(worker.add_document(shard_document(4, {{"b", 5}, {"a", 6}})));
    FtsPartition partition = worker_finish(std::move(worker)).value();
    EXPECT_EQ(partition.chunk_ranges.ranges_of("a"), (std::vector<ChunkRange>{{0, 2}, {2, 1}}));
    DocSet docs;
    doc_set_add(docs, 2, 1);
    // Row 4 was sent as three pieces of two tokens each, so its length is 6; its pieces add up to
    // one document.
    doc_set_add(docs, 4, 6);
    auto positions = [&](std::vector<int32_t> p) {
      return with_position ? p : std::vector<int32_t>{};
    };
    auto a = assemble_token_postings(partition, "a", partition.chunk_ranges.ranges_of("a"), docs)
                 .value();
    // Row 4 has frequency 1 + 2 from the first chunk and 1 from the second, 4 in all. The
    // positions follow in document order across the chunks, and row 2 comes first although it was
    // added later.
    EXPECT_EQ(postings_of(*a.batch), (std::vector<Posting>{{2, 1.0f, positions({0})},
                                                           {4, 4.0f, positions({0, 2, 3, 6})}}));
    auto b = assemble_token_postings(partition, "b", partition.chunk_ranges.ranges_of("b"), docs)
                 .value();
    EXPECT_EQ(postings_of(*b.batch), (std::vector<Posting>{{4, 2.0f, positions({1, 5})}}));
  }
}

TEST(ShardWorkerTest, FlushesOnlyWhenStrictlyAboveTheThreshold) {
  // The threshold is what the list occupies at its last entry before the one that makes it
  // grow: exactly reached, not passed.
  size_t entries = 1;
  while (list_bytes(entries + 1) == list_bytes(1)) ++entries;
  // `entries` is now the largest number of entries that takes no more room than one entry does, so
  // one further entry must make the list grow.
  const uint64_t threshold = list_bytes(entries);
  ShardWorker worker = new_worker({threshold, 0});
  for (uint64_t row = 0; row < entries; ++row) {
    ASSERT_TRUE(worker.add_document(shard_document(row, {{"a", 0}})));
  }
  EXPECT_EQ(worker.estimated_size(), threshold);
  EXPECT_TRUE(worker.chunk_ranges().empty());
  // The next entry passes the threshold; the flush includes that document.
  ASSERT_TRUE(worker.add_document(shard_document(entries, {{"a", 0}})));
  // The flush size is 0, so the flush stops after one list; as "a" is the only list, nothing
  // remains.
  EXPECT_EQ(worker.estimated_size(), 0u);
  // The chunk has `entries + 1` rows: the document is added first and the threshold tested
  // afterwards, so the entry that passed it is spilled too.
  EXPECT_EQ(worker.chunk_ranges().ranges_of("a"), (std::vector<ChunkRange>{{0, entries + 1}}));
  EXPECT_EQ(worker.next_row(), entries + 1);
}

TEST(ShardWorkerTest, NonFinalFlushStopsAtTheFirstListReachingTheSize) {
  // Sizes scaled down from MiB to what lists of so many entries occupy (lists far enough
  // apart in entries that no two occupy the same number of blocks: about 30 entries fill one).
  struct Case {
    std::vector<size_t> entries;  // of the lists "t0", "t1", ...
    uint64_t flush_size;
    std::set<std::string> spilled;
  };
  // Measured under the list's own name, since the token's length is part of the size and the
  // totals below are compared exactly.
  auto list = [](size_t t, size_t entries) {
    return list_bytes(entries, false, fmt::format("t{}", t));
  };
  // The exact bytes of the two largest lists. A flush size of this much, or one byte less, is
  // reached by those two and not by "t0" alone; one byte more calls for "t2" as well.
  const uint64_t first_two = list(0, 200) + list(1, 90);
  for (const Case& c : std::vector<Case>{
           {{200, 10}, list_bytes(100), {"t0"}},                   // the largest alone reaches it
           {{200, 90, 40, 5}, first_two, {"t0", "t1"}},            // the largest two reach it
           {{200, 90, 40, 5}, first_two - 1, {"t0", "t1"}},        // and pass it
           {{200, 90, 40, 5}, first_two + 1, {"t0", "t1", "t2"}},  // a third is needed
           {{200, 90, 40, 5}, 0, {"t0"}},                          // size 0: exactly the largest
           {{200, 90, 40, 5}, 100 * first_two, {"t0", "t1", "t2", "t3"}}}) {
    ShardWorker worker = new_worker({kNoThreshold, c.flush_size});
    const size_t rows = *std::max_element(c.entries.begin(), c.entries.end());
    // Document `row` carries the token of each list that has more than `row` entries, so list t
    // ends up with `entries[t]` of them. For {200, 10}, rows 0 to 9 carry both tokens and rows 10
    // to 199 only "t0".
    for (uint64_t row = 0; row < rows; ++row) {
      std::vector<std::pair<std::string, uint32_t>> tokens;
      for (size_t t = 0; t < c.entries.size(); ++t) {
        if (row < c.entries[t]) tokens.emplace_back(fmt::format("t{}", t), 0);
      }
      ASSERT_TRUE(worker.add_document(shard_document(row, tokens)));
    }
    ASSERT_TRUE(worker.worker_flush(false));
    std::set<std::string> spilled;
    uint64_t left = 0;
    const ChunkTable& chunks = worker.chunk_ranges();
    // The worker is not finished, so the table is still unsorted and index i means the i-th chunk
    // spilled, not the i-th token.
    for (size_t i = 0; i < chunks.size(); ++i) spilled.emplace(chunks.token(i));
    for (size_t t = 0; t < c.entries.size(); ++t) {
      // What remains must be exactly the sum of the lists not spilled; a spill that gave back too
      // few or too many bytes would shift every later flush decision.
      if (!spilled.contains(fmt::format("t{}", t))) left += list(t, c.entries[t]);
    }
    EXPECT_EQ(spilled, c.spilled) << c.entries.size() << " lists, size " << c.flush_size;
    EXPECT_EQ(worker.estimated_size(), left);
    EXPECT_EQ(worker.posting_list_count(), c.entries.size() - c.spilled.size());
  }
}

TEST(ShardWorkerTest, TokenInThreeChunksIsReassembledSorted) {
  ShardWorker worker = new_worker({kNoThreshold, 0}, /*with_position=*/true);
  ASSERT_TRUE(worker.add_document(shard_document(5, {{"t", 2}})));
  ASSERT_TRUE(worker.add_document(shard_document(1, {{"t", 0}, {"t", 4}, {"u", 1}})));
  const uint64_t held = worker.estimated_size();
  const uint64_t spilled = worker.flush_posting_list("t").value();
  EXPECT_GT(spilled, 0u);
  EXPECT_EQ(worker.estimated_size(), held - spilled) << "the bytes spilled are the bytes held";
  // A token without a list is no error, and it writes no chunk: the ranges below would otherwise
  // not join up.
  EXPECT_EQ(worker.flush_posting_list("absent").value(), 0u);
  ASSERT_TRUE(worker.add_document(shard_document(9, {{"t", 1}})));
  ASSERT_TRUE(worker.add_document(shard_document(3, {{"t", 6}})));
  ASSERT_TRUE(worker.flush_posting_list("t"));
  ASSERT_TRUE(worker.add_document(shard_document(7, {{"t", 3}})));
  FtsPartition partition = worker_finish(std::move(worker)).value();
  // `ranges_of` returns a vector by value; binding it to a const reference keeps it alive to the
  // end of the test.
  const auto& ranges = partition.chunk_ranges.ranges_of("t");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (ChunkRange{0, 2}));
  EXPECT_EQ(ranges[1], (ChunkRange{2, 2}));
  // Only the row count is checked here. Finishing spills "t" and "u" together, and which of them
  // comes first in the file is left open.
  EXPECT_EQ(ranges[2].row_count, 1u);
  EXPECT_EQ(partition.reader->row_count(), 6u);  // "u" has one chunk of one row
  // The doc set is empty because only the postings are compared; the max score of this list is not
  // looked at.
  DocSet docs;
  auto t = assemble_token_postings(partition, "t", ranges, docs).value();
  EXPECT_EQ(
      postings_of(*t.batch),
      (std::vector<Posting>{
          {1, 2.0f, {0, 4}}, {3, 1.0f, {6}}, {5, 1.0f, {2}}, {7, 1.0f, {3}}, {9, 1.0f, {1}}}));
}

TEST(ShardWorkerTest, EmptyShardAndItsFolder) {
  std::filesystem::path folder;
  {
    // The worker lives in a block of its own so that it is destroyed, unfinished, before the
    // folder is looked for.
    ShardWorker dropped = new_worker({kNoThreshold, 0});
    folder = dropped.folder();
    EXPECT_TRUE(std::filesystem::exists(folder / "invert.quarn") ||
                std::filesystem::exists(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a dropped worker removes its folder";

  ShardWorker worker = new_worker({kNoThreshold, 0});
  folder = worker.folder();
  // A flush with nothing held must succeed, since a shard may receive no token at all.
  ASSERT_TRUE(worker.worker_flush(false));  // nothing to spill
  // Held in an optional so that `reset()` can destroy the partition at a chosen point, between the
  // two checks of the folder.
  std::optional<FtsPartition> partition = worker_finish(std::move(worker)).value();
  EXPECT_EQ(partition->reader->row_count(), 0u);
  EXPECT_TRUE(partition->chunk_ranges.empty());
  EXPECT_TRUE(std::filesystem::exists(folder));
  partition.reset();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a dropped partition removes its folder";
}

// ---- the write step and the pipeline ----

TEST(FullTextBuild, EmptyInputWritesAllThreeFiles) {
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  ASSERT_TRUE(build_inverted_index(builder, BatchStream(), *dest));
  auto invert = dest->open_file("invert.quarn").value();
  // Even without documents the build has a partition per shard, so `invert.quarn` is written with
  // no rows. A builder that holds no partitions, as in the next test, writes no such file.
  EXPECT_EQ(invert->row_count(), 0u);
  EXPECT_EQ(invert->schema().metadata.at("offsets"), "[]");
  EXPECT_EQ(invert->schema().metadata.at("max_scores"), "[]");
  EXPECT_EQ(invert->schema().fields.size(), 3u);  // positions kept by default
  auto tokens = dest->open_file("tokens.quarn").value();
  EXPECT_EQ(tokens->row_count(), 0u);
  // Compared as text, so the order of the keys and the set of fields are part of what is checked;
  // adding a tokenizer option changes this string.
  EXPECT_EQ(tokens->schema().metadata.at("tokenizer"),
            "{\"base_tokenizer\":\"simple\",\"language\":\"English\",\"max_token_length\":40,"
            "\"lower_case\":true,\"stem\":false,\"remove_stop_words\":false,\"ascii_folding\":"
            "false}");
  EXPECT_EQ(dest->open_file("docs.quarn").value()->row_count(), 0u);
}

TEST(FullTextBuild, BuilderWithoutPartitionsWritesTokensAndDocsOnly) {
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  // Ids follow the order of adding, "b" 0 and "a" 1, which is not the order of the texts. The file
  // is sorted by text, so the check below shows that each id stays with its token.
  token_set_add(builder.tokens, "b");
  token_set_add(builder.tokens, "a");
  doc_set_add(*builder.docs, 4, 2);
  ASSERT_TRUE(builder_write(builder, *dest));
  EXPECT_FALSE(has_file(*dest, "invert.quarn"));
  auto [config, tokens] = load_token_set(*dest).value();
  EXPECT_EQ(tokens.tokens, (std::unordered_map<std::string, uint32_t>{{"b", 0}, {"a", 1}}));
  EXPECT_EQ(load_doc_set(*dest).value().token_count,
            (std::unordered_map<uint64_t, uint32_t>{{4, 2}}));
  // Writing consumes the builder's sets; a builder that has been written must be filled again
  // before it can be used for another index.
  EXPECT_TRUE(builder.tokens.tokens.empty());
  EXPECT_TRUE(builder.docs->token_count.empty());
}

TEST(FullTextBuild, NullAndEmptyTexts) {
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  std::vector<RecordBatchRef> batches{
      text_batch({std::nullopt, "", "Hello, hello world", std::nullopt}, {1, 2, 3, 4}),
      text_batch({std::nullopt, std::nullopt}, {5, 6}),
      text_batch({"World!"}, {7}, /*large=*/true)};
  ASSERT_TRUE(build_inverted_index(builder, BatchStream::from_values(batches), *dest));
  IndexContent content = read_index(*dest);
  // Rows 1, 4, 5 and 6 are null and absent, row 2 is empty and has length 0. Row 7 comes from a
  // batch with the large text type, which may be mixed with the other in one stream.
  EXPECT_EQ(content.docs, (std::map<uint64_t, uint32_t>{{2, 0}, {3, 3}, {7, 1}}));
  // Case and the comma are gone and both occurrences count: one posting of frequency 2 for row 3,
  // not two postings.
  EXPECT_EQ(content.lists.at("hello"), (std::vector<Posting>{{3, 2.0f, {0, 1}}}));
  EXPECT_EQ(content.lists.at("world"), (std::vector<Posting>{{3, 1.0f, {2}}, {7, 1.0f, {0}}}));
  EXPECT_EQ(content.lists.size(), 2u);
}

// Run in the default process and in processes with other shard counts, flush settings and
// compute threads: the content never depends on them.
TEST(FullTextBuildContent, MatchesTheReference) {
  const Corpus corpus = make_corpus(3000);
  for (bool with_position : {true, false}) {
    InvertedIndexParams params;
    params.with_position = with_position;
    // Stemming is switched on in the run without positions, so two builds cover both values of
    // both options.
    params.tokenizer_config.stem = !with_position;
    auto dest = memory_index_store();
    // Must be made before the build, whose first log record is among those looked for below.
    base::LogCapture logs(base::LevelFilter::Info);
    InvertedIndexBuilder builder = inverted_index_builder_new(params);
    ASSERT_TRUE(build_inverted_index(builder, corpus.stream(97), *dest));
    EXPECT_EQ(read_index(*dest), reference_index(corpus, params));
    const uint64_t shards = fts_num_shards().value();
    // Computed from the threads and shards of this process, because the test also runs with other
    // values of both.
    const uint64_t buffer = fts_buffer_size(quarn_core::compute_thread_count().value(), shards);
    EXPECT_TRUE(logs.contains(
        fmt::format("indexing FTS with {} shards and {} buffer concurrency", shards, buffer)));
    EXPECT_TRUE(logs.contains(fmt::format("writing {} posting lists", shards)));
  }
}

// Documents far longer than one message carries of a document go in pieces, which the
// workers merge back into one row per token, within a spill and when every list spills
// after each document.
TEST(FullTextBuildContent, LongDocumentsMatchTheReference) {
  Corpus corpus = make_corpus(200, 5);
  // These documents are replaced whatever they were, so a null drawn at either place becomes a
  // long text.
  for (size_t d : {3, 150}) {
    std::string text;
    // 3 * 16,384 = 49,152 words. "long" makes up 42,130 of them and goes to a single shard, more
    // than two pieces hold, so that shard gets the document in at least three. Words such as "v0"
    // come at 0 and again at 35,000, so rare tokens also have occurrences far apart to merge.
    for (size_t w = 0; w < 3 * kShardMessagePieceTokens; ++w) {
      text += fmt::format("{} ", w % 7 == 0 ? fmt::format("v{}", w % 5000) : "long");
    }
    corpus.texts[d] = std::move(text);
  }
  for (bool with_position : {true, false}) {
    InvertedIndexParams params;
    params.with_position = with_position;
    // Without limits the build uses the process's settings. With a threshold of 0 a worker spills
    // as soon as a piece leaves anything in its lists, so pieces of one row end up in different
    // chunks and are merged only when the list is assembled.
    for (const std::optional<FlushLimits>& limits :
         {std::optional<FlushLimits>(), std::optional(FlushLimits{0, 0})}) {
      auto dest = memory_index_store();
      InvertedIndexBuilder builder = inverted_index_builder_new(params);
      ASSERT_TRUE(build_inverted_index(builder, corpus.stream(64), *dest, {limits}));
      EXPECT_EQ(read_index(*dest), reference_index(corpus, params));
    }
  }
}

TEST(FullTextBuild, UpdateEqualsAFreshBuild) {
  const Corpus corpus = make_corpus(2000, 11);
  const InvertedIndexParams params;
  auto first = memory_index_store();
  InvertedIndexBuilder initial = inverted_index_builder_new(params);
  ASSERT_TRUE(build_inverted_index(initial, corpus.stream(64, 0, 1200), *first));

  // A builder made from the first index, as an update makes it.
  InvertedIndexBuilder update = inverted_index_builder_new(params);
  // An update starts from all three parts of the old index. The tokens keep their ids, the old
  // documents are needed because scores are computed over old and new together, and the reader set
  // below supplies the old rows.
  update.tokens = load_token_set(*first).value().second;
  *update.docs = load_doc_set(*first).value();
  update.existing_reader = load_inverted_postings(*first).value();
  auto updated = memory_index_store();
  base::LogCapture logs(base::LevelFilter::Debug);
  ASSERT_TRUE(build_inverted_index(update, corpus.stream(64, 1200), *updated));

  auto fresh = memory_index_store();
  InvertedIndexBuilder whole = inverted_index_builder_new(params);
  ASSERT_TRUE(build_inverted_index(whole, corpus.stream(50), *fresh));
  const IndexContent expected = reference_index(corpus, params);
  EXPECT_EQ(read_index(*fresh), expected);
  // Max scores are part of the comparison, so it also shows that old lists were scored again with
  // the new documents and not copied.
  EXPECT_EQ(read_index(*updated), expected);
  // Tokens that only the old rows hold are written from the old index alone.
  const IndexContent old_only = reference_index(corpus, params, 0, 1200);
  const IndexContent new_only = reference_index(corpus, params, 1200);
  // Makes sure the corpus really holds tokens that occur only among the first 1200 documents.
  // Without one, the equality above would say nothing about lists taken from the old index alone.
  size_t old_tokens_without_new_rows = 0;
  for (const auto& [token, list] : old_only.lists) {
    old_tokens_without_new_rows += !new_only.lists.contains(token);
  }
  EXPECT_GT(old_tokens_without_new_rows, 0u);
}

TEST(FullTextBuild, BadInputIsAnError) {
  auto int_schema = columnar::Schema::make({columnar::Field::make("text", DataType::int64()),
                                            columnar::Field::make("_rowid", DataType::uint64())});
  auto ints = columnar::RecordBatch::make(
                  int_schema, {columnar::Int64Array::from({1}), columnar::UInt64Array::from({1})})
                  .value();
  auto text_only = columnar::RecordBatch::make(
                       columnar::Schema::make({columnar::Field::make("text", DataType::utf8())}),
                       {columnar::StringArray::from({"a"})})
                       .value();
  auto signed_ids =
      columnar::RecordBatch::make(
          columnar::Schema::make({columnar::Field::make("text", DataType::utf8()),
                                  columnar::Field::make("_rowid", DataType::int64())}),
          {columnar::StringArray::from({"a"}), columnar::Int64Array::from({1})})
          .value();
  struct Case {
    // The items are results, not batches, so that a case can place an error in the middle of a
    // stream.
    std::vector<Result<RecordBatchRef>> items;
    QuarnErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({{}, QuarnErrorKind::InvalidInput, "Expecting Utf8 or LargeUtf8, found Int64"});
  cases.back().items.push_back(ints);
  cases.push_back({{},
                   QuarnErrorKind::InvalidInput,
                   "the full-text build needs a UInt64 column _rowid, the batch has none"});
  cases.back().items.push_back(text_only);
  cases.push_back({{},
                   QuarnErrorKind::InvalidInput,
                   "the full-text build needs a UInt64 column _rowid, the batch has Int64"});
  cases.back().items.push_back(signed_ids);
  cases.push_back({{}, QuarnErrorKind::IO, "broken input"});
  // A good batch comes before the error: a document already taken in must not lead to files in
  // `dest`, and the stream's own error must come out unchanged in kind.
  cases.back().items.push_back(text_batch({"a b"}, {1}));
  cases.back().items.push_back(std::unexpected(quarn_core::io_error_from_message("broken input")));
  for (Case& c : cases) {
    auto dest = memory_index_store();
    InvertedIndexBuilder builder = inverted_index_builder_new({});
    auto built = build_inverted_index(builder, BatchStream::from_items(std::move(c.items)), *dest);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error().kind(), c.kind) << built.error();
    EXPECT_NE(built.error().to_string().find(c.text), std::string::npos) << built.error();
    for (auto name : {"invert.quarn", "tokens.quarn", "docs.quarn"}) {
      EXPECT_FALSE(has_file(*dest, name)) << name;
    }
  }
}

TEST(FullTextBuild, AWorkerFailureEndsTheBuildWithItsOwnError) {
  const Corpus corpus = make_corpus(4000, 3);
  struct Case {
    std::string name;
    std::optional<FlushLimits> limits;
    bool fail_writes, fail_finish;
    std::string text;
  };
  // Flushing after every document makes the worker fail while the tokenizing tasks still
  // send to it; the build reports the worker's error, not the refused sends.
  for (const Case& c :
       std::vector<Case>{{"finish", std::nullopt, false, true, "injected finish"},
                         {"spill", FlushLimits{0, 0}, true, false, "injected write"}}) {
    auto faults = std::make_shared<Faults>();
    // Stores are numbered in the order they are made, so exactly one of the shards fails and the
    // others have to be stopped and cleaned up.
    faults->failing_store = 0;
    faults->fail_writes = c.fail_writes;
    faults->fail_finish = c.fail_finish;
    FullTextBuildEnv env{c.limits, faulty_factory(faults)};
    auto dest = memory_index_store();
    InvertedIndexBuilder builder = inverted_index_builder_new({});
    auto built = build_inverted_index(builder, corpus.stream(50), *dest, env);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind(), QuarnErrorKind::IO) << built.error();
    EXPECT_NE(built.error().to_string().find(c.text), std::string::npos) << built.error();
    EXPECT_FALSE(has_file(*dest, "invert.quarn"));
    EXPECT_FALSE(has_file(*dest, "tokens.quarn"));
    // One folder per shard shows that every worker got as far as its store, so the loop below
    // checks the folders of the healthy shards too.
    ASSERT_EQ(faults->folders.size(), fts_num_shards().value());
    for (const auto& folder : faults->folders) {
      EXPECT_FALSE(std::filesystem::exists(folder)) << c.name << ": " << folder;
    }
  }
}

TEST(FullTextBuild, AWorkerThatCannotStartEndsTheBuild) {
  const uint64_t shards = fts_num_shards().value();
  auto faults = std::make_shared<Faults>();
  // Refusing the last store means the other workers already exist when the failure comes, and
  // their folders must go as well.
  faults->refuse_store = shards - 1;
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  auto built = build_inverted_index(builder, make_corpus(100).stream(10), *dest,
                                    FullTextBuildEnv{std::nullopt, faulty_factory(faults)});
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().to_string().find("injected store"), std::string::npos) << built.error();
  for (const auto& folder : faults->folders) EXPECT_FALSE(std::filesystem::exists(folder));

  InvertedIndexParams bad;
  // An unknown tokenizer is refused as invalid input even though the documents and the store are
  // fine.
  bad.tokenizer_config.base_tokenizer = "ngram";
  InvertedIndexBuilder unknown = inverted_index_builder_new(bad);
  auto refused = build_inverted_index(unknown, make_corpus(10).stream(10), *dest);
  EXPECT_TRUE(has_message(refused.error(), "unknown base tokenizer ngram")) << refused.error();
}

// A training source over a corpus that notes each chunk size asked of it. Asking for ordered
// chunks is an error, so a build that used them would fail rather than pass unnoticed.
class Chunks final : public TrainingData {
 public:
  explicit Chunks(Corpus corpus) : corpus_(std::move(corpus)) {}
  Result<BatchStream> ordered_chunks(uint32_t) override {
    return std::unexpected(QuarnError::internal("the full-text build reads unordered chunks"));
  }
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override {
    // Noted before the refusal is considered, so a request that fails is recorded too.
    asked.push_back(chunk_size);
    if (fail) return std::unexpected(quarn_core::io_error_from_message("no scan"));
    return corpus_.stream(chunk_size);
  }
  std::vector<uint32_t> asked;
  bool fail = false;

 private:
  Corpus corpus_;
};

TEST(FullTextBuild, TrainEntryReadsUnorderedChunksOf4096Rows) {
  const Corpus corpus = make_corpus(9000, 5);
  Chunks source(corpus);
  auto dest = memory_index_store();
  InvertedIndexParams params;
  params.with_position = false;
  ASSERT_TRUE(full_text_train_entry(source, *dest, params));
  // Exactly one request is expected. The 9000 rows then come as chunks of 4096, 4096 and 808.
  EXPECT_EQ(source.asked, std::vector<uint32_t>{4096});
  EXPECT_EQ(read_index(*dest), reference_index(corpus, params));

  Chunks failing(corpus);
  failing.fail = true;
  auto empty = memory_index_store();
  auto built = full_text_train_entry(failing, *empty, params);
  EXPECT_NE(built.error().to_string().find("no scan"), std::string::npos) << built.error();
  EXPECT_FALSE(has_file(*empty, "tokens.quarn"));
}

// Run with one compute thread and with eight, in processes of their own; the second build
// runs on a compute thread itself, so its tokenizing tasks wait behind it on that pool.
TEST(FullTextBuildLarge, HundredThousandDocuments) {
  const Corpus corpus = make_corpus(100'000, 13);
  size_t documents = 0;
  // Counts the non-null texts, which is the size the doc set must have; empty texts are among
  // them.
  for (const auto& text : corpus.texts) documents += text.has_value();
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  ASSERT_TRUE(build_inverted_index(builder, corpus.stream(4096), *dest));
  EXPECT_EQ(load_doc_set(*dest).value().token_count.size(), documents);

  auto nested = memory_index_store();
  // The task captures the test's variables by reference, which holds only because `get()` below
  // waits for it before they go out of scope.
  auto on_compute = quarn_core::spawn_compute_task([&]() -> Result<void> {
    InvertedIndexBuilder inner = inverted_index_builder_new({});
    return build_inverted_index(inner, corpus.stream(4096), *nested);
  });
  ASSERT_TRUE(on_compute.get());
  // The two builds are compared with each other, so the slower document-by-document reference is
  // not needed at this size.
  EXPECT_EQ(read_index(*nested), read_index(*dest));
}

// ---- memory ----

constexpr std::string_view kMemoryChildSetting = "QUARN_FTS_MEMORY_CHILD";
// 4 MiB, well below the default, so that a corpus of moderate size passes it many times.
constexpr uint64_t kMemoryThreshold = 4 << 20;

// Documents of 40 words drawn with a skewed choice from 200,000 words: many lists of a few
// entries each, whose bookkeeping costs far more than their entries.
Corpus make_wide_corpus(size_t documents, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<double> weights;
  for (int i = 0; i < 200'000; ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  Corpus corpus;
  for (size_t d = 0; d < documents; ++d) {
    // The ids ascend here; this corpus is for measuring memory, and its index is not compared with
    // a reference.
    corpus.row_ids.push_back(d);
    std::string text;
    for (int w = 0; w < 40; ++w) text += fmt::format("w{} ", word(random));
    corpus.texts.push_back(std::move(text));
  }
  return corpus;
}

uint64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives these values in kB: "VmRSS:    2048 kB" becomes 2048 * 1024 = 2,097,152.
    // `stoull` skips the blanks before the number and stops at the unit. Without such a line the
    // function returns 0.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Growth of the peak resident size while the shard's worker took the documents, and over
// the whole build, the write step included.
struct BuildGrowth {
  uint64_t indexing = 0;
  uint64_t whole = 0;
};

// Indexes the documents under the threshold and writes the index; none when the build failed.
std::optional<BuildGrowth> build_into_folder(const Corpus& corpus, uint64_t threshold) {
  // The process id keeps runs at the same time apart. Two builds of one process under the same
  // threshold share the name, which works because each removes the folder before it returns.
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("quarn-fts-memory-{}-{}", ::getpid(), threshold);
  std::filesystem::create_directories(folder);
  // The index goes to disk: a memory store would keep the written files in the very resident size
  // being measured.
  auto dest = QuarnIndexStore::create(quarn_io::local_store(),
                                      objstore::Path::from_absolute_path(folder).value())
                  .value();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  // Made before the measurement starts, so the input's batches belong to the starting level and
  // not to the growth.
  BatchStream input = corpus.stream(1024);
  // On Linux, writing 5 here resets the peak resident size, VmHWM, to the current size. The stream
  // is a temporary, closed at the end of the statement, so the reset has happened before `before`
  // is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const uint64_t before = status_bytes("VmRSS:");
  const bool indexed =
      index_documents(builder, std::move(input), FullTextBuildEnv{FlushLimits{threshold, 64 << 20}})
          .has_value();
  BuildGrowth growth;
  // The peak is read between the two phases, which is why indexing and writing are called
  // separately here instead of through `build_inverted_index`.
  growth.indexing = status_bytes("VmHWM:") - before;
  const bool written = indexed && builder_write(builder, *dest).has_value();
  // The peak was not reset in between, so this figure covers both phases and cannot be below
  // `indexing`.
  growth.whole = status_bytes("VmHWM:") - before;
  std::filesystem::remove_all(folder);
  return written ? std::optional(growth) : std::nullopt;
}

// The child of `ABuildHoldsWhatItsFlushThresholdBounds`, with one shard: a first build
// starts the pools and maps what every build maps; then a build whose postings occupy many
// times the threshold may raise the peak resident size while it indexes by what the
// threshold bounds only.
TEST(FullTextBuildMemory, Child) {
  // An ordinary run of all tests comes through here as well. Without the variable it is skipped,
  // because the process would have other shards and a heap shaped by earlier tests.
  if (std::getenv(std::string(kMemoryChildSetting).c_str()) == nullptr) {
    GTEST_SKIP() << "runs in a child of ABuildHoldsWhatItsFlushThresholdBounds";
  }
  // The threshold applies to each worker, so the bound below holds only for a single shard.
  ASSERT_EQ(fts_num_shards().value(), 1u);
  const Corpus corpus = make_wide_corpus(10'000, 3);
  ASSERT_TRUE(build_into_folder(make_wide_corpus(3'000, 4), kMemoryThreshold));
  const std::optional<BuildGrowth> grown = build_into_folder(corpus, kMemoryThreshold);
  ASSERT_TRUE(grown.has_value());
  // The lists, the rows of one spill and the partial file's writer, each within the
  // threshold; then the chunks' places and the documents' lengths, which grow with the
  // documents (about 6 MiB here), and the tokenizing tasks' messages in flight.
  const uint64_t bound = 3 * kMemoryThreshold + (32 << 20);
  fmt::print(stderr,
             "indexing grew the resident size by {} MiB, the whole build by {} MiB, bound {} MiB\n",
             grown->indexing >> 20, grown->whole >> 20, bound >> 20);
  EXPECT_LE(grown->indexing, bound);
  // The write step adds the index file's writer, whose 6 MiB of pages are held about three
  // times, and a few groups of lists at a time, not the lists it has written.
  EXPECT_LE(grown->whole, bound + (18 << 20));
}

// GCC announces the address sanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define FTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an `#if` of its own because a preprocessor without `__has_feature`
// could not parse the call, even behind a `defined` check in the same condition.
#define FTS_UNDER_ASAN 1
#endif
#endif

// A build under an 8 MiB flush threshold, which spills many times, holds what the threshold
// bounds: the lists counted in full, each spill's rows and the partial file's writer.
TEST(FullTextBuildMemory, ABuildHoldsWhatItsFlushThresholdBounds) {
#if defined(FTS_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine dominate the resident "
                  "size";
#endif
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited shard count is left out, since one is added below; with two entries of the same
    // name, which of them the child reads would be open.
    if (!std::string_view(*e).starts_with(kFtsNumShardsSetting)) env_text.emplace_back(*e);
  }
  env_text.push_back(fmt::format("{}=1", kMemoryChildSetting));
  env_text.push_back(fmt::format("{}=1", kFtsNumShardsSetting));
  std::vector<char*> env;
  // Pointers may be taken only after the last string has been added: a growing vector moves its
  // strings, and the characters of a short string move with it.
  for (auto& text : env_text) env.push_back(text.data());
  // The environment passed to `posix_spawn` is an array that ends with a null pointer, as `argv`
  // does.
  env.push_back(nullptr);
  // The link names the running test program, so the child is the same binary, limited by the
  // filter to the one test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FullTextBuildMemory.Child";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid = 0;
  // `posix_spawn` returns the error number itself, so 0 is the success value to compare with.
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so both conditions are needed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the build in the child failed or held more than its bound, status " << status;
}

// Run in processes whose settings do not parse (quarn-index/CMakeLists.txt): the build ends
// with the setting's message and writes nothing.
TEST(FullTextBadSetting, EndsTheBuild) {
  std::string expected;
  for (auto name : {kFtsNumShardsSetting, kFtsFlushThresholdSetting, kFtsFlushSizeSetting}) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) continue;
    // "0" does parse, and among the three settings only the shard count refuses it, so a process
    // that sets one to 0 is expected to set that one.
    expected = std::string_view(value) == "0" ? fmt::format("{} must be at least 1", name)
                                              : fmt::format("failed to parse {}", name);
  }
  // With none of the settings present there is nothing to expect, so the run under default
  // settings skips the test.
  if (expected.empty()) GTEST_SKIP() << "needs its own process";
  auto dest = memory_index_store();
  InvertedIndexBuilder builder = inverted_index_builder_new({});
  auto built = build_inverted_index(builder, make_corpus(10).stream(5), *dest);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_TRUE(has_message(built.error(), expected)) << built.error();
  EXPECT_FALSE(has_file(*dest, "tokens.quarn"));
  // Read once: a value set afterwards does not count.
  for (auto name : {kFtsNumShardsSetting, kFtsFlushThresholdSetting, kFtsFlushSizeSetting}) {
    // "4" is valid for all three. If a build read the environment again, the second one below
    // would succeed instead of repeating the first error.
    ASSERT_EQ(setenv(std::string(name).c_str(), "4", 1), 0);
  }
  InvertedIndexBuilder again = inverted_index_builder_new({});
  EXPECT_TRUE(
      has_message(build_inverted_index(again, make_corpus(10).stream(5), *dest).error(), expected));
}

}  // namespace
}  // namespace quarn_index
