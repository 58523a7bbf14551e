#pragma once

// The full-text index build. Documents (a text and a row id each) are tokenised on the
// compute pool and every token is routed by its hash to one of S shards. Each shard has one
// worker that owns the posting lists of its tokens, keeps them in bounded memory by spilling
// the largest to a partial posting file in a temporary folder of its own, and at the end
// hands back an `FtsPartition`. The write step then reassembles every token's list from its
// chunks (and, for an update, from the index being updated) and writes `invert.quarn`,
// `tokens.quarn` and `docs.quarn`.
//
// Settings, each read from the environment once per process at first use and kept:
//   QUARN_FTS_NUM_SHARDS       shards S (default 8, at least 1)
//   QUARN_FTS_FLUSH_THRESHOLD  MiB a worker may hold before it spills (default 256)
//   QUARN_FTS_FLUSH_SIZE       MiB one spill that is not the last stops after (default 64)
// The text is "+"-optional decimal digits and nothing else; a set value that does not parse
// fails the build ("failed to parse <name>") before any work is done.
//
// Log records use the target `quarn_index::scalar::inverted::builder`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/held_postings.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/token_set.h"
#include "quarn-index/scalar/inverted/tokenizer.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-index/vector/temp_folder.h"

namespace quarn_index {

inline constexpr std::string_view kBuilderLogTarget = "quarn_index::scalar::inverted::builder";
inline constexpr std::string_view kFtsNumShardsSetting = "QUARN_FTS_NUM_SHARDS";
inline constexpr std::string_view kFtsFlushThresholdSetting = "QUARN_FTS_FLUSH_THRESHOLD";
inline constexpr std::string_view kFtsFlushSizeSetting = "QUARN_FTS_FLUSH_SIZE";
inline constexpr std::string_view kDefaultFtsNumShards = "8";
inline constexpr std::string_view kDefaultFtsFlushThreshold = "256";
inline constexpr std::string_view kDefaultFtsFlushSize = "64";
// Rows per chunk that `full_text_train_entry` asks of its training source.
inline constexpr uint32_t kFullTextChunkSize = 4096;

// ---- settings ----

// "+"-optional decimal digits, nothing else, at most 2^64 - 1.
std::optional<uint64_t> parse_fts_setting(std::string_view text);
// The rule of one setting over a given value: unset (or not valid UTF-8) takes `default_text`;
// a value that does not parse is `InvalidInput` "failed to parse <name>".
Result<uint64_t> fts_setting_from(std::string_view name, std::optional<std::string_view> value,
                                  std::string_view default_text);
// S. A count of 0 is `InvalidInput` "QUARN_FTS_NUM_SHARDS must be at least 1".
Result<uint64_t> fts_num_shards();

// A worker's memory bounds, in bytes.
struct FlushLimits {
  uint64_t threshold = 256ull << 20;  // spill when the lists hold strictly more than this
  uint64_t size = 64ull << 20;        // a spill that is not the last stops at this much
};
// The two flush settings in bytes. A value in MiB whose bytes do not fit in 64 bits fails
// like one that does not parse.
Result<FlushLimits> fts_flush_limits();
// The same over given values (for the settings' own rules).
Result<FlushLimits> fts_flush_limits_from(std::optional<std::string_view> threshold,
                                          std::optional<std::string_view> size);

// B = min(S, max(1, C - S)): the capacity of each shard's channel and the bound on tokenizing
// tasks in flight.
uint64_t fts_buffer_size(uint64_t compute_threads, uint64_t shards);
// M = ceil(C / S): the most posting lists one partition may assemble at once while writing.
// The write step assembles one at a time, on its own thread, which keeps its memory to one
// heap and costs little time beside the writer's encoding.
uint64_t fts_write_concurrency(uint64_t compute_threads, uint64_t shards);
// The shard of a token: SipHash-1-3 with the zero key over the text's bytes alone, mod S.
uint64_t token_shard(std::string_view token, uint64_t shards);

// ---- shard workers ----

using TokenMap = std::unordered_map<std::string, uint32_t>;

// Rows [first_row, first_row + row_count) of a partial posting file: one flushed list.
struct ChunkRange {
  uint64_t first_row = 0;
  uint64_t row_count = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Where each token's chunks lie in a partial posting file. A worker adds every chunk as it
// spills it; once the worker has finished, `sort` groups the chunks by token, the tokens in
// the order of their bytes, which is the order the write step takes them in. The texts lie
// one after another in one buffer: a shard of a hundred thousand tokens takes a few
// megabytes, not a node, a text and a list of its own for every token. Thread-compatible.
class ChunkTable {
 public:
  // A chunk of `token`, after the chunks added before it. Not after `sort`.
  void add(std::string_view token, ChunkRange range);
  // Room for this many more chunks and bytes of their texts.
  void reserve(size_t chunks, uint64_t text_bytes);
  // Groups the chunks by token, tokens in byte order, each token's chunks in the order they
  // were added.
  void sort();
  bool sorted() const { return sorted_; }

  // The tokens once sorted; the chunks before.
  size_t size() const { return text_ends_.size(); }
  bool empty() const { return text_ends_.empty(); }
  // Once sorted, the i-th token and its chunks; before, the i-th chunk and its token.
  std::string_view token(size_t i) const;
  std::span<const ChunkRange> ranges(size_t i) const;
  // The token's chunks in the order they were added; none when it has none.
  std::vector<ChunkRange> ranges_of(std::string_view token) const;
  // Once sorted: whether the token has chunks.
  bool contains(std::string_view token) const;
  // The bytes the table holds.
  uint64_t memory_size() const;

 private:
  // Mapped from the system once large: the table grows by doubling while spills come and
  // go, and each smaller copy it leaves would be a hole in the heap of the build's thread.
  MappedString texts_;
  MappedVector<uint64_t> text_ends_;
  MappedVector<ChunkRange> ranges_;
  // Once sorted: token i's chunks are `ranges_[range_ends_[i - 1] .. range_ends_[i])`.
  MappedVector<uint64_t> range_ends_;
  bool sorted_ = false;
};

// The tokens of one document that belong to one shard, in the order the analyzer produced
// them, a repeated token once per occurrence: token k is
// `token_bytes[token_ends[k - 1] .. token_ends[k])` (from 0 for k = 0), at `positions[k]`.
struct ShardDocument {
  uint64_t row_id = 0;
  std::string token_bytes;
  std::vector<uint32_t> token_ends;
  std::vector<uint32_t> positions;

  size_t size() const { return token_ends.size(); }
  std::string_view token(size_t k) const;
  void push(std::string_view token, uint32_t position);
};

// What a tokenizing task sends a shard at once: documents of one batch in row order, as
// many as hold about `kShardMessageTokens` tokens. A hand-over between threads costs far
// more than one document's tokens, so documents travel in groups; the channels' bound on
// messages still bounds the tokens in transit. The tokens of all the documents lie one
// after another in a few arrays, and the worker hands the message back for the next one
// once it has added them (see `ShardMessagePool`): buffers of every document, made on a
// tokenizing thread and freed on a worker's, would leave the tokenizing threads' heaps
// growing with holes that neither thread fills.
struct ShardMessage {
  // Token k is `token_bytes[token_ends[k - 1] .. token_ends[k])` (from 0 for k = 0), at
  // `positions[k]`; document d holds tokens `document_ends[d - 1] .. document_ends[d]`.
  MappedString token_bytes;
  MappedVector<uint32_t> token_ends;
  MappedVector<uint32_t> positions;
  MappedVector<uint64_t> row_ids;
  MappedVector<uint32_t> document_ends;
  // The last document goes on in the shard's next message from the same task (a piece of a
  // long document).
  bool continues = false;

  size_t documents() const { return row_ids.size(); }
  size_t tokens() const { return token_ends.size(); }
  void push(std::string_view token, uint32_t position);
  // Ends the document of the tokens pushed since the last one ended.
  void end_document(uint64_t row_id);
  // Empty, its buffers kept.
  void clear();
};
inline constexpr size_t kShardMessageTokens = 4096;
// The most tokens one message carries of one document: a longer document is sent as several
// documents of the same row, whose entries the worker's lists merge.
inline constexpr size_t kShardMessagePieceTokens = 4 * kShardMessageTokens;

// The messages that no one holds, kept for the next ones. Thread-safe.
class ShardMessagePool {
 public:
  // A message whose buffers grew past this many tokens (a document of very many tokens) is
  // not kept: every later message would hold its room.
  static constexpr size_t kMostKeptTokens = 4 * kShardMessageTokens;

  // An empty message, with the buffers of one given back when there is one.
  ShardMessage take();
  // False when the message was too large to keep, and so was freed.
  bool give(ShardMessage message);

 private:
  std::mutex mutex_;
  std::vector<ShardMessage> free_;
};

// The store a worker keeps its partial posting file in, over its temporary folder.
using ShardStoreFactory =
    std::function<Result<std::shared_ptr<const IndexFileStore>>(const TempFolder& folder)>;
// The default: the local file system, without a file-metadata cache.
Result<std::shared_ptr<const IndexFileStore>> local_shard_store(const TempFolder& folder);

// What one worker hands back: its partial posting file, opened for reading, and where each
// token's chunks lie in it. The folder is removed when the partition is dropped, after the
// reader and the store that point into it (members are destroyed in reverse order).
struct FtsPartition {
  TempFolderRef folder;
  std::shared_ptr<const IndexFileStore> store;
  std::shared_ptr<const IndexFileReader> reader;
  // Sorted.
  ChunkTable chunk_ranges;
  // The shard's part of the token set of the index being updated; empty for a first build.
  TokenMap tokens;
  // The `invert.quarn` of the index being updated, when there is one.
  std::shared_ptr<const InvertedListReader> existing;
  bool with_position = false;
};

// One thread that runs the spills of every worker of a build, one at a time, while the
// worker waits. A spill goes through buffers of megabytes (the unpacked rows, the pages
// encoded from them); the allocator keeps what was freed at the top of each thread's heap
// resident, so spills on every worker's own thread would hold those buffers once per
// shard, whatever the flush threshold. Thread-safe.
class SpillThread {
 public:
  // None when the system cannot start a thread.
  static std::unique_ptr<SpillThread> start();
  ~SpillThread();
  Result<void> run(std::function<Result<void>()> job);

 private:
  SpillThread() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// One shard's posting lists during a build. Owned by one task; thread-compatible.
class ShardWorker {
 public:
  // Makes the temporary folder, the store over it (`IO` when either fails) and the partial
  // posting file "invert.quarn".
  static Result<ShardWorker> create(TokenMap tokens, bool with_position, FlushLimits limits,
                                    const ShardStoreFactory& shard_store = local_shard_store);

  ShardWorker(ShardWorker&&) noexcept;
  ShardWorker& operator=(ShardWorker&&) noexcept;
  ~ShardWorker();

  // Adds one entry per distinct token (its positions in occurrence order, their count as the
  // frequency), then flushes when the lists hold more than the threshold.
  Result<void> add_document(const ShardDocument& document);
  // `add_document` for each document of the message, in order.
  Result<void> add_documents(const ShardMessage& message);
  // Frees the room that adding documents keeps from one to the next.
  void release_scratch();
  // Where the spills that adding documents makes run; none: on the caller's thread. The
  // thread must outlive the worker's use.
  void spill_on(SpillThread* thread);
  // Spills lists, largest first: all of them, or (not `flush_all`) up to the first that brings
  // the spilled bytes to the flush size. Nothing to spill logs nothing.
  Result<void> worker_flush(bool flush_all);
  // Spills the token's list as one chunk; the bytes it held, 0 when it has none.
  Result<uint64_t> flush_posting_list(const std::string& token);

  uint64_t estimated_size() const;
  uint64_t next_row() const;
  // In the order the chunks were spilled.
  const ChunkTable& chunk_ranges() const;
  // Tokens with postings in memory.
  size_t posting_list_count() const;
  const std::filesystem::path& folder() const;

 private:
  struct State;
  explicit ShardWorker(std::unique_ptr<State> state);
  friend Result<FtsPartition> worker_finish(ShardWorker worker);

  std::unique_ptr<State> state_;
};

// Spills everything, finishes the partial file and opens it again for reading.
Result<FtsPartition> worker_finish(ShardWorker worker);

// Rows of one chunk; a range of no rows is an empty batch of `schema` without a read.
Result<columnar::RecordBatchRef> read_partial_chunk(const IndexFileReader& reader,
                                                    const columnar::SchemaRef& schema,
                                                    ChunkRange range);

struct AssembledPostings {
  std::string token;
  columnar::RecordBatchRef batch;
  float max_score = 0.0f;
};

// The token's complete list: its chunks in flush order, then its rows in the index being
// updated, sorted by row id and scored against `docs` (all documents, old and new).
Result<AssembledPostings> assemble_token_postings(const FtsPartition& partition,
                                                  const std::string& token,
                                                  std::span<const ChunkRange> ranges,
                                                  const DocSet& docs);

// ---- the builder and its write step ----

struct InvertedIndexParams {
  TokenizerConfig tokenizer_config = default_tokenizer_config();
  // Whether posting lists keep each token's positions (phrase queries need them).
  bool with_position = true;
  friend bool operator==(const InvertedIndexParams&, const InvertedIndexParams&) = default;
};

// One build, update or remap. Move-only; used by one task.
struct InvertedIndexBuilder {
  InvertedIndexParams params;
  // One per shard, in shard order, from the indexing phase; consumed by the write step.
  std::vector<FtsPartition> partitions;
  TokenSet tokens;
  // Shared read-only with the write step's posting-list tasks.
  std::shared_ptr<DocSet> docs = std::make_shared<DocSet>();
  // The `invert.quarn` of the index being updated; none for a first build.
  std::shared_ptr<const InvertedListReader> existing_reader;
};

// A builder for a first build: empty sets, no partitions, no reader.
InvertedIndexBuilder inverted_index_builder_new(InvertedIndexParams params);

// `invert.quarn` (only when the builder holds partitions), then `tokens.quarn`, then
// `docs.quarn`; the first failure ends it, and files already written stay.
Result<void> builder_write(InvertedIndexBuilder& builder, const IndexFileStore& dest);
// The partitions' lists, in shard order: the k-th list written is token id k.
// Metadata "offsets" (each list's first row) and "max_scores".
Result<void> write_inverted_postings(InvertedIndexBuilder& builder, const IndexFileStore& dest);
// Completes an `invert.quarn` with its metadata "offsets" (an array of unsigned integers)
// and "max_scores" (an array of numbers; NaN goes out as null). A value JSON cannot write is
// the JSON writer's error.
Result<void> finish_inverted_postings(IndexFileWriter& writer, const nlohmann::json& offsets,
                                      const nlohmann::json& max_scores);
// The same with the arrays' JSON texts.
Result<void> finish_inverted_postings_texts(IndexFileWriter& writer, std::string offsets,
                                            std::string max_scores);

// The text of a JSON array of numbers made one value at a time, the same as the JSON
// writer's text of the whole array.
class JsonArrayText {
 public:
  void push_unsigned(uint64_t value);
  // NaN and the infinities, which JSON cannot write, as null.
  void push_number(double value);
  std::string finish() &&;

 private:
  std::string text_;
};
// The token set (sorted by text) with the analyzer's JSON under "tokenizer".
Result<void> write_token_set(InvertedIndexBuilder& builder, const IndexFileStore& dest);
Result<void> write_doc_set(InvertedIndexBuilder& builder, const IndexFileStore& dest);

// ---- the pipeline ----

// What a build takes from its surroundings. The defaults are the process's settings and
// the local temporary folder; tests put other stores or bounds in.
struct FullTextBuildEnv {
  std::optional<FlushLimits> flush_limits;
  ShardStoreFactory shard_store = local_shard_store;
};

// Tokenises every document of `input` into the builder's shards: the doc set gains one
// entry per non-null text, the builder one partition per shard. Batches need a Utf8 or
// LargeUtf8 text column first and a UInt64 column `_rowid`; anything else is an error.
Result<void> index_documents(InvertedIndexBuilder& builder, BatchStream input,
                             const FullTextBuildEnv& env = {});
// `index_documents`, then `builder_write` into `dest`. A failure before the write step leaves
// nothing in `dest`; the shards' temporary folders are gone when it returns.
Result<void> build_inverted_index(InvertedIndexBuilder& builder, BatchStream input,
                                  const IndexFileStore& dest, const FullTextBuildEnv& env = {});
// A fresh builder from `params` over the source's unordered chunks of 4096 rows.
Result<void> full_text_train_entry(TrainingData& source, const IndexFileStore& dest,
                                   const InvertedIndexParams& params,
                                   const FullTextBuildEnv& env = {});

}  // namespace quarn_index
