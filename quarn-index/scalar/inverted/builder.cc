#include "quarn-index/scalar/inverted/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/base/log.h"
#include "platform/base/siphash.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/oneshot.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/json_error.h"
#include "quarn-encoding/encoder.h"
#include "quarn-index/scalar/inverted/bm25.h"
#include "quarn-index/scalar/inverted/builder_stages.h"
#include "quarn-index/scalar/inverted/held_postings.h"
#include "quarn-index/scalar/inverted/stored_column.h"
#include "quarn-index/scalar/text_folding.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"

namespace quarn_index {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kProgressEvery = 100'000;
// What the index file's writer holds before it cuts pages. A page is encoded from copies of
// what it holds (the list offsets widened to 64 bits), so this is held about three times;
// smaller pages also let a search read less of a list it needs only part of.
constexpr uint64_t kIndexWriterBufferBytes = 6 * kMiB;

// How many bytes of lists the write step writes between two give-backs of freed memory.
constexpr uint64_t kTrimEveryBytes = 8 * kMiB;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct JoinToQuarn {
  QuarnError operator()(runtime::JoinError error) const {
    return quarn_core::join_error_to_quarn_error(std::move(error));
  }
};

// ---- settings ----

// The parsed value of a setting, read once; none when it is set and does not parse. Plain
// values, so nothing is destroyed at exit.
std::optional<uint64_t> read_setting(std::string_view name, std::string_view default_text) {
  const char* raw = std::getenv(std::string(name).c_str());
  std::string_view text = raw ? std::string_view(raw) : default_text;
  if (!is_valid_utf8(text)) text = default_text;
  return parse_fts_setting(text);
}

Result<uint64_t> setting_or_error(std::string_view name, const std::optional<uint64_t>& value) {
  if (!value)
    return std::unexpected(
        quarn_core::invalid_input_error_owned(fmt::format("failed to parse {}", name)));
  return *value;
}

Result<uint64_t> mib_to_bytes(std::string_view name, uint64_t mib) {
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("failed to parse {}: {} MiB is more bytes than 64 bits hold", name, mib)));
  }
  return mib * kMiB;
}

Result<FlushLimits> limits_from_values(const std::optional<uint64_t>& threshold,
                                       const std::optional<uint64_t>& size) {
  auto threshold_mib = setting_or_error(kFtsFlushThresholdSetting, threshold);
  if (!threshold_mib) return std::unexpected(std::move(threshold_mib.error()));
  auto size_mib = setting_or_error(kFtsFlushSizeSetting, size);
  if (!size_mib) return std::unexpected(std::move(size_mib.error()));
  auto threshold_bytes = mib_to_bytes(kFtsFlushThresholdSetting, *threshold_mib);
  if (!threshold_bytes) return std::unexpected(std::move(threshold_bytes.error()));
  auto size_bytes = mib_to_bytes(kFtsFlushSizeSetting, *size_mib);
  if (!size_bytes) return std::unexpected(std::move(size_bytes.error()));
  return FlushLimits{*threshold_bytes, *size_bytes};
}

// ---- the pool of analyzers ----

// A fixed-capacity lock-free queue of analyzer slots: a ring whose cells carry a turn
// counter, so that takers and givers claim cells with one compare-and-swap each and meet
// only on the cell they hand over. A take happens-after the put that filled its cell.
class TokenizerPool {
 public:
  explicit TokenizerPool(std::vector<TokenAnalyzer> analyzers)
      : analyzers_(std::move(analyzers)),
        mask_(std::bit_ceil(std::max<size_t>(analyzers_.size(), 2)) - 1),
        cells_(new Cell[mask_ + 1]) {
    for (size_t i = 0; i <= mask_; ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
    for (size_t i = 0; i < analyzers_.size(); ++i) put(i);
  }

  // An analyzer's slot, or none when every analyzer is taken.
  std::optional<size_t> take() {
    size_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[head & mask_];
      const size_t turn = cell.turn.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(turn - (head + 1));
      if (lag == 0) {
        if (head_.compare_exchange_weak(head, head + 1, std::memory_order_relaxed)) {
          const size_t slot = cell.slot;
          cell.turn.store(head + mask_ + 1, std::memory_order_release);
          return slot;
        }
      } else if (lag < 0) {
        return std::nullopt;
      } else {
        head = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Gives a taken slot back. The ring holds every slot, so a put never finds it full.
  void put(size_t slot) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[tail & mask_];
      const size_t turn = cell.turn.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(turn - tail);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_relaxed)) {
          cell.slot = slot;
          cell.turn.store(tail + 1, std::memory_order_release);
          return;
        }
      } else {
        tail = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  TokenAnalyzer& at(size_t slot) { return analyzers_[slot]; }

 private:
  struct alignas(64) Cell {
    std::atomic<size_t> turn{0};
    size_t slot = 0;
  };

  std::vector<TokenAnalyzer> analyzers_;
  const size_t mask_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace

// ---- settings ----

std::optional<uint64_t> parse_fts_setting(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return quarn_core::parse_unsigned_setting(text);
}

Result<uint64_t> fts_setting_from(std::string_view name, std::optional<std::string_view> value,
                                  std::string_view default_text) {
  std::string_view text = value.value_or(default_text);
  if (!is_valid_utf8(text)) text = default_text;
  return setting_or_error(name, parse_fts_setting(text));
}

Result<uint64_t> fts_num_shards() {
  static const std::optional<uint64_t> shards =
      read_setting(kFtsNumShardsSetting, kDefaultFtsNumShards);
  auto value = setting_or_error(kFtsNumShardsSetting, shards);
  if (value && *value == 0) {
    // No shard would take the tokens, and the shard of a token would divide by zero.
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("{} must be at least 1", kFtsNumShardsSetting)));
  }
  return value;
}

Result<FlushLimits> fts_flush_limits() {
  static const std::optional<uint64_t> threshold =
      read_setting(kFtsFlushThresholdSetting, kDefaultFtsFlushThreshold);
  static const std::optional<uint64_t> size =
      read_setting(kFtsFlushSizeSetting, kDefaultFtsFlushSize);
  return limits_from_values(threshold, size);
}

Result<FlushLimits> fts_flush_limits_from(std::optional<std::string_view> threshold,
                                          std::optional<std::string_view> size) {
  auto parse = [](std::optional<std::string_view> value, std::string_view default_text) {
    std::string_view text = value.value_or(default_text);
    if (!is_valid_utf8(text)) text = default_text;
    return parse_fts_setting(text);
  };
  return limits_from_values(parse(threshold, kDefaultFtsFlushThreshold),
                            parse(size, kDefaultFtsFlushSize));
}

uint64_t fts_buffer_size(uint64_t compute_threads, uint64_t shards) {
  const uint64_t spare = compute_threads > shards ? compute_threads - shards : 0;
  return std::min(shards, std::max<uint64_t>(1, spare));
}

uint64_t fts_write_concurrency(uint64_t compute_threads, uint64_t shards) {
  return std::max<uint64_t>(1, (compute_threads + shards - 1) / shards);
}

uint64_t token_shard(std::string_view token, uint64_t shards) {
  return base::siphash13(base::SipKey{}, token) % shards;
}

// The build frees far more than it keeps: every posting list grows by reallocation, spills
// and the write step go through buffers of megabytes, and each shard's worker and each
// writing task allocates from its own thread's heap. The allocator keeps what was freed for
// later use, and what lies between blocks still in use it never returns by itself, so the
// resident size would grow towards the sum of every thread's peak. Giving the free pages
// back at the points where a phase has let go of much (a worker's last spill, every few
// megabytes of the written lists) keeps it near what is in use. Each give-back costs the
// page faults of memory used again, so it is not done after every batch.
void give_back_freed_memory() {
  quarn_io::release_pooled_read_buffers();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// ---- the builder and its write step ----

InvertedIndexBuilder inverted_index_builder_new(InvertedIndexParams params) {
  InvertedIndexBuilder builder;
  builder.params = std::move(params);
  return builder;
}

namespace {

// A token of a partition and its chunks, both held by the partition.
struct TokenChunks {
  std::string_view token;
  std::span<const ChunkRange> ranges;
};

// The rows of consecutive tokens of one partition the write step assembles in one task:
// about this many, and at least one list however long. Its chunks are read spill by spill,
// one range each, since a spill holds its lists in token order.
constexpr uint64_t kWriteGroupRows = 8192;
// A group reads each spill once, so with many spills a group of that many rows reads a few
// rows at a time from each: groups grow to about this many rows per spill, up to a bound
// that keeps one group's rows (and its reads) to a few megabytes.
constexpr uint64_t kWriteRowsPerSpill = 512;
constexpr uint64_t kMostWriteGroupRows = 65536;

// Lists of consecutive tokens, assembled into one batch of the index file.
struct AssembledGroup {
  // Holds the texts of `tokens`.
  std::shared_ptr<const FtsPartition> partition;
  std::vector<std::string_view> tokens;
  std::vector<uint64_t> rows;
  std::vector<float> max_scores;
  columnar::RecordBatchRef batch;
};
using AssembledStream = runtime::Stream<AssembledGroup, QuarnError>;

// Reads the group's chunks, neighbouring ones in one range, and assembles its lists.
Result<AssembledGroup> assemble_group(const FtsPartition& partition,
                                      std::span<const TokenChunks> group, const DocSet& docs) {
  const bool with_position = partition.with_position;
  const columnar::SchemaRef schema = inverted_list_schema(with_position);
  // Every chunk of the group, by first row, cut into runs of adjacent rows.
  std::vector<ChunkRange> chunks;
  for (const TokenChunks& item : group) {
    for (const ChunkRange& range : item.ranges) {
      if (range.row_count > 0) chunks.push_back(range);
    }
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const ChunkRange& a, const ChunkRange& b) { return a.first_row < b.first_row; });
  struct Read {
    uint64_t first_row = 0;
    uint64_t end_row = 0;
    columnar::RecordBatchRef batch;
  };
  std::vector<Read> reads;
  for (const ChunkRange& chunk : chunks) {
    if (!reads.empty() && reads.back().end_row == chunk.first_row) {
      reads.back().end_row += chunk.row_count;
    } else {
      reads.push_back(Read{chunk.first_row, chunk.first_row + chunk.row_count, nullptr});
    }
  }
  for (Read& read : reads) {
    auto batch = read_partial_chunk(*partition.reader, schema,
                                    ChunkRange{read.first_row, read.end_row - read.first_row});
    if (!batch) return std::unexpected(std::move(batch.error()));
    read.batch = std::move(*batch);
  }
  auto read_of = [&](uint64_t row) {
    return std::prev(std::upper_bound(reads.begin(), reads.end(), row,
                                      [](uint64_t r, const Read& x) { return r < x.first_row; }));
  };

  // Every row of the group goes into one batch, sized for all of them at once: columns grown
  // by doubling on many threads leave the heap with holes no later block fits.
  uint64_t chunk_rows = 0;
  uint64_t chunk_positions = 0;
  std::vector<StoredRows> columns;
  columns.reserve(reads.size());
  for (const Read& read : reads) {
    auto whole = stored_rows(*read.batch, with_position, group.front().token);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (whole->size() != read.end_row - read.first_row) {
      return std::unexpected(QuarnError::index(
          fmt::format("{}: rows {} to {} of a partial posting file read as {} rows", kInvertFile,
                      read.first_row, read.end_row, whole->size())));
    }
    chunk_rows += whole->size();
    chunk_positions += whole->position_count();
    columns.push_back(*whole);
  }
  AssembledGroup out;
  out.tokens.reserve(group.size());
  out.rows.reserve(group.size());
  out.max_scores.reserve(group.size());
  SpillRows rows(with_position);
  rows.reserve(chunk_rows, chunk_positions);
  std::vector<StoredRows> parts;
  for (const TokenChunks& item : group) {
    parts.clear();
    for (const ChunkRange& range : item.ranges) {
      if (range.row_count == 0) continue;
      const auto read_at = read_of(range.first_row);
      const Read& read = *read_at;
      const StoredRows& whole = columns[static_cast<size_t>(read_at - reads.begin())];
      const auto at = static_cast<size_t>(range.first_row - read.first_row);
      const auto count = static_cast<size_t>(range.row_count);
      StoredRows part{whole.row_ids.subspan(at, count),
                      whole.frequencies.subspan(at, count),
                      whole.positions,
                      {}};
      if (with_position) part.offsets = whole.offsets.subspan(at, count + 1);
      parts.push_back(part);
    }
    const size_t new_parts = parts.size();
    auto old = existing_rows(partition, item.token);
    if (!old) return std::unexpected(std::move(old.error()));
    columnar::RecordBatchRef old_batch;
    if (*old) {
      old_batch = std::move(**old);
      auto old_rows = stored_rows(*old_batch, with_position, item.token);
      if (!old_rows) return std::unexpected(std::move(old_rows.error()));
      parts.push_back(*old_rows);
    }
    // The batch's list offsets are 32-bit over all its lists.
    const uint64_t before = rows.rows();
    if (with_position) {
      uint64_t positions = 0;
      for (const StoredRows& part : parts) positions += part.position_count();
      if (rows.positions() + positions > kMaxPostingPositions && rows.rows() > 0) {
        return std::unexpected(QuarnError::index(fmt::format(
            "the posting lists of one write hold more than the {} positions one batch can store",
            kMaxPostingPositions)));
      }
    }
    auto max_score = append_list(parts, new_parts, with_position, docs, rows);
    if (!max_score) return std::unexpected(std::move(max_score.error()));
    out.tokens.push_back(item.token);
    out.rows.push_back(rows.rows() - before);
    out.max_scores.push_back(*max_score);
  }
  auto batch = rows.take_batch(schema);
  if (!batch) return std::unexpected(std::move(batch.error()));
  out.batch = std::move(*batch);
  return out;
}

// Every token of the partition with its chunks, the updated index's tokens that got no new
// documents included, in token order (the order of the lists within every spill), cut into
// groups of consecutive tokens, each assembled by the thread that pulls the stream, one
// after another. Tasks on the pool would spread the groups' blocks, megabytes in all, over
// the heaps of every pool thread, and a thread's heap keeps what was freed at its top.
AssembledStream partition_stream(FtsPartition partition, std::shared_ptr<const DocSet> docs) {
  auto shared = std::make_shared<const FtsPartition>(std::move(partition));
  const ChunkTable& chunks = shared->chunk_ranges;
  std::vector<std::string_view> unchanged;
  for (const auto& [token, id] : shared->tokens) {
    if (!chunks.contains(token)) unchanged.push_back(token);
  }
  std::sort(unchanged.begin(), unchanged.end());
  // Group bounds, by the rows the partial file holds for each token (the old rows of an
  // update are not counted: their lists are read one by one anyway).
  size_t spills = 0;
  for (size_t i = 0; i < chunks.size(); ++i) spills = std::max(spills, chunks.ranges(i).size());
  const uint64_t rows_per_group =
      std::clamp<uint64_t>(spills * kWriteRowsPerSpill, kWriteGroupRows, kMostWriteGroupRows);
  return AssembledStream::from_fn([shared, docs, unchanged = std::move(unchanged), rows_per_group,
                                   next_chunks = size_t{0}, next_unchanged = size_t{0},
                                   group = std::vector<TokenChunks>()]() mutable
                                  -> runtime::StreamItem<AssembledGroup, QuarnError> {
    const ChunkTable& chunks = shared->chunk_ranges;
    group.clear();
    uint64_t group_rows = 0;
    // The two sorted lists merged; no token is in both.
    while (group_rows < rows_per_group &&
           (next_chunks < chunks.size() || next_unchanged < unchanged.size())) {
      if (next_unchanged == unchanged.size() ||
          (next_chunks < chunks.size() && chunks.token(next_chunks) < unchanged[next_unchanged])) {
        group.push_back(TokenChunks{chunks.token(next_chunks), chunks.ranges(next_chunks)});
        ++next_chunks;
      } else {
        group.push_back(TokenChunks{unchanged[next_unchanged++], {}});
      }
      group_rows += 1;  // a list costs something of its own
      for (const ChunkRange& range : group.back().ranges) group_rows += range.row_count;
    }
    if (group.empty()) return std::nullopt;
    auto assembled = assemble_group(*shared, group, *docs);
    // A group reads a range of every spill, each into a buffer that the read pool keeps for
    // reuse: after many spills a group would leave one buffer per spill held until the next
    // give-back, and the group after it reads ranges of other sizes.
    quarn_io::release_pooled_read_buffers();
    if (assembled) assembled->partition = shared;
    return assembled;
  });
}

// The streams' items, one stream after the other; each stream is dropped once it ends.
AssembledStream concatenated(std::vector<AssembledStream> streams) {
  return AssembledStream::from_fn(
      [streams = std::move(streams),
       next = size_t{0}]() mutable -> runtime::StreamItem<AssembledGroup, QuarnError> {
        for (; next < streams.size(); ++next) {
          if (auto item = streams[next].next()) return item;
          streams[next] = AssembledStream();
        }
        return std::nullopt;
      });
}

Result<void> write_one_batch(IndexFileWriter& writer, const columnar::RecordBatch& batch) {
  if (batch.num_rows() == 0) return {};
  auto written = writer.write_batch(batch);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<std::string> dump_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
}

}  // namespace

void JsonArrayText::push_unsigned(uint64_t value) {
  text_.push_back(text_.empty() ? '[' : ',');
  fmt::format_to(std::back_inserter(text_), "{}", value);
}

void JsonArrayText::push_number(double value) {
  text_.push_back(text_.empty() ? '[' : ',');
  // The JSON writer's own text of the number, so that the array reads as if it wrote it whole.
  text_.append(nlohmann::json(value).dump());
}

std::string JsonArrayText::finish() && {
  if (text_.empty()) text_.push_back('[');
  text_.push_back(']');
  return std::move(text_);
}

Result<void> finish_inverted_postings(IndexFileWriter& writer, const nlohmann::json& offsets,
                                      const nlohmann::json& max_scores) {
  auto offsets_text = dump_json(offsets);
  if (!offsets_text) return std::unexpected(std::move(offsets_text.error()));
  auto scores_text = dump_json(max_scores);
  if (!scores_text) return std::unexpected(std::move(scores_text.error()));
  return finish_inverted_postings_texts(writer, std::move(*offsets_text), std::move(*scores_text));
}

Result<void> finish_inverted_postings_texts(IndexFileWriter& writer, std::string offsets,
                                            std::string max_scores) {
  return writer.finish_with_metadata({{std::string(kOffsetsKey), std::move(offsets)},
                                      {std::string(kMaxScoresKey), std::move(max_scores)}});
}

Result<void> write_inverted_postings(InvertedIndexBuilder& builder, const IndexFileStore& dest) {
  // The pages too are encoded on this thread, which assembles about as fast as they encode:
  // encoded on the pool, their buffers of megabytes would be spread over every pool
  // thread's heap.
  const quarn_encoding::EncodeOnThisThread encode_here;
  auto writer = dest.create_bounded_file(
      kInvertFile, *inverted_list_schema(builder.params.with_position), kIndexWriterBufferBytes);
  if (!writer) return std::unexpected(std::move(writer.error()));
  const std::shared_ptr<const DocSet> docs = builder.docs;
  base::log_info(kBuilderLogTarget, "writing {} posting lists", builder.partitions.size());
  // The partitions one after another, all on this thread: the lists come out in shard
  // order, which is one of the orders the merge of the partitions may give. One thread
  // assembles at about the speed at which the writer encodes, and its heap is the only one
  // the write step's buffers pass through.
  std::vector<AssembledStream> streams;
  streams.reserve(builder.partitions.size());
  for (FtsPartition& partition : builder.partitions) {
    streams.push_back(partition_stream(std::move(partition), docs));
  }
  builder.partitions.clear();
  AssembledStream merged = concatenated(std::move(streams));

  builder.tokens = TokenSet{};
  // The k-th list's token, id k, its text the k-th of `written_texts`. The token set is made
  // once the lists are written: its many small blocks, allocated among the write step's
  // large and short-lived ones, would keep the pages around them from being given back.
  std::string written_texts;
  std::vector<uint64_t> written_ends;
  const auto start = Clock::now();
  // The metadata's texts grow as the lists are written, a few bytes a list, rather than as
  // a JSON node of 16 bytes and more for each number.
  JsonArrayText offsets;
  JsonArrayText max_scores;
  uint64_t rows_written = 0;
  uint64_t last_logged = 0;
  uint64_t written_since_trim = 0;
  while (auto item = merged.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    AssembledGroup& group = **item;
    for (size_t k = 0; k < group.tokens.size(); ++k) {
      written_texts.append(group.tokens[k]);
      written_ends.push_back(written_texts.size());
      offsets.push_unsigned(rows_written);
      // NaN, which JSON cannot write, goes out as null and reads back as NaN.
      max_scores.push_number(static_cast<double>(group.max_scores[k]));
      rows_written += group.rows[k];
    }
    written_since_trim += static_cast<uint64_t>(group.batch->buffer_memory_size());
    if (auto written = write_one_batch(**writer, *group.batch); !written) return written;
    group.batch.reset();
    if (written_since_trim >= kTrimEveryBytes) {
      written_since_trim = 0;
      give_back_freed_memory();
    }
    if (rows_written - last_logged > kProgressEvery) {
      base::log_debug(kBuilderLogTarget, "written {} rows, elapsed: {:.3f}s", rows_written,
                      seconds_since(start));
      last_logged = rows_written;
    }
  }
  merged = AssembledStream();
  // The file is finished before the token set is made, so that the last pages and the
  // metadata pass while the texts are held in one buffer rather than in a node each.
  if (auto finished = finish_inverted_postings_texts(**writer, std::move(offsets).finish(),
                                                     std::move(max_scores).finish());
      !finished) {
    return finished;
  }
  writer->reset();
  give_back_freed_memory();
  builder.tokens.tokens.reserve(written_ends.size());
  for (size_t k = 0; k < written_ends.size(); ++k) {
    const uint64_t begin = k == 0 ? 0 : written_ends[k - 1];
    token_set_add(builder.tokens,
                  std::string_view(written_texts).substr(begin, written_ends[k] - begin));
  }
  base::log_info(kBuilderLogTarget, "finished writing posting lists, elapsed: {:.3f}s",
                 seconds_since(start));
  return {};
}

Result<void> write_token_set(InvertedIndexBuilder& builder, const IndexFileStore& dest) {
  base::log_info(kBuilderLogTarget, "writing tokens");
  auto batch = token_set_to_batch(std::exchange(builder.tokens, TokenSet{}));
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto writer = dest.create_file(kTokensFile, *(*batch)->schema());
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto written = write_one_batch(**writer, **batch); !written) return written;
  auto config = tokenizer_config_to_json(builder.params.tokenizer_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto finished =
      (*writer)->finish_with_metadata({{std::string(kTokenizerKey), std::move(*config)}});
  if (!finished) return finished;
  base::log_info(kBuilderLogTarget, "finished writing tokens");
  return {};
}

Result<void> write_doc_set(InvertedIndexBuilder& builder, const IndexFileStore& dest) {
  base::log_info(kBuilderLogTarget, "writing docs");
  const std::shared_ptr<DocSet> docs = std::exchange(builder.docs, std::make_shared<DocSet>());
  auto batch = doc_set_to_batch(*docs);
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto writer = dest.create_file(kDocsFile, *(*batch)->schema());
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto written = write_one_batch(**writer, **batch); !written) return written;
  if (auto finished = (*writer)->finish(); !finished) return finished;
  base::log_info(kBuilderLogTarget, "finished writing docs");
  return {};
}

Result<void> builder_write(InvertedIndexBuilder& builder, const IndexFileStore& dest) {
  if (!builder.partitions.empty()) {
    if (auto written = write_inverted_postings(builder, dest); !written) return written;
  }
  if (auto written = write_token_set(builder, dest); !written) return written;
  return write_doc_set(builder, dest);
}

// ---- the pipeline ----

namespace {

using DocCounts = std::vector<std::pair<uint64_t, uint32_t>>;

// What the tokenizing tasks share: the shards' senders and the analyzers.
struct Routing {
  Routing(std::vector<runtime::Sender<ShardMessage>> senders, std::vector<TokenAnalyzer> analyzers,
          std::shared_ptr<ShardMessagePool> messages)
      : senders(std::move(senders)), pool(std::move(analyzers)), messages(std::move(messages)) {}

  std::vector<runtime::Sender<ShardMessage>> senders;
  TokenizerPool pool;
  std::shared_ptr<ShardMessagePool> messages;
  // Set by a task whose send found the shard's worker gone (it ended with an error).
  std::atomic<bool> send_failed{false};
};

Result<std::shared_ptr<const columnar::UInt64Array>> row_id_column(
    const columnar::RecordBatch& batch) {
  const columnar::ArrayRef column = batch.column_by_name(quarn_core::kRowIdColumn);
  auto ids = column ? columnar::downcast<columnar::UInt64Array>(column) : nullptr;
  if (!ids || column->type() != columnar::DataType::uint64()) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "the full-text build needs a UInt64 column {}, the batch has {}", quarn_core::kRowIdColumn,
        column ? column->type().to_string() : std::string("none"))));
  }
  if (ids->null_count() > 0) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("the full-text build got a null {}", quarn_core::kRowIdColumn)));
  }
  return ids;
}

// Tokenises each non-null text of `texts` and sends each shard its part of the documents,
// several documents to a message.
template <class Texts>
Result<DocCounts> route_texts(const Texts& texts, std::span<const uint64_t> row_ids,
                              Routing& routing, TokenAnalyzer& analyzer) {
  const size_t shards = routing.senders.size();
  DocCounts counts;
  counts.reserve(static_cast<size_t>(texts.length()));
  // Room for a message's tokens, at about eight bytes each, and one document past them.
  auto fresh = [&] {
    ShardMessage message = routing.messages->take();
    message.token_bytes.reserve(8 * kShardMessageTokens);
    message.token_ends.reserve(kShardMessageTokens);
    message.positions.reserve(kShardMessageTokens);
    return message;
  };
  std::vector<ShardMessage> pending;
  pending.reserve(shards);
  for (size_t shard = 0; shard < shards; ++shard) pending.push_back(fresh());
  // Whether the shard's message holds tokens of the document at hand.
  std::vector<char> open(shards, 0);
  // `last`: no more documents follow, and the shard needs no new message.
  auto send = [&](size_t shard, bool last) -> Result<void> {
    ShardMessage message =
        last ? std::move(pending[shard]) : std::exchange(pending[shard], fresh());
    if (routing.senders[shard].send(std::move(message)).has_value()) return {};
    routing.send_failed.store(true);
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("the worker of full-text shard {} has ended", shard)));
  };
  std::optional<QuarnError> failed;
  for (int64_t row = 0; row < texts.length(); ++row) {
    if (texts.is_null(row)) continue;
    const std::string_view text = texts.value(row);
    const uint64_t row_id = row_ids[static_cast<size_t>(row)];
    uint32_t token_count = 0;
    analyzer.tokenize(text, [&](std::string_view token, uint32_t position) {
      ++token_count;
      if (failed) return;
      const size_t shard = token_shard(token, shards);
      pending[shard].push(token, position);
      open[shard] = 1;
      // A document of very many tokens goes in pieces, each a document of the same row that
      // the worker merges, so that neither side holds all of its tokens at once.
      if (pending[shard].tokens() >= kShardMessagePieceTokens) {
        pending[shard].end_document(row_id);
        pending[shard].continues = true;
        open[shard] = 0;
        if (auto sent = send(shard, false); !sent) failed.emplace(std::move(sent.error()));
      }
    });
    if (failed) return std::unexpected(std::move(*failed));
    for (size_t shard = 0; shard < shards; ++shard) {
      if (!open[shard]) continue;
      open[shard] = 0;
      pending[shard].end_document(row_id);
      if (pending[shard].tokens() >= kShardMessageTokens) {
        if (auto sent = send(shard, false); !sent) {
          return std::unexpected(std::move(sent.error()));
        }
      }
    }
    counts.emplace_back(row_id, token_count);
  }
  for (size_t shard = 0; shard < shards; ++shard) {
    if (pending[shard].documents() == 0) {
      routing.messages->give(std::move(pending[shard]));
    } else if (auto sent = send(shard, true); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  return counts;
}

Result<DocCounts> tokenize_batch(const columnar::RecordBatchRef& batch, Routing& routing) {
  if (batch->num_columns() == 0) {
    return std::unexpected(
        quarn_core::invalid_input_error("the full-text build got a batch without columns"));
  }
  auto row_ids = row_id_column(*batch);
  if (!row_ids) return std::unexpected(std::move(row_ids.error()));
  const columnar::ArrayRef& texts = batch->column(0);
  auto slot = routing.pool.take();
  if (!slot) {
    return std::unexpected(QuarnError::internal("the full-text build ran out of analyzers"));
  }
  struct GiveBack {
    Routing& routing;
    size_t slot;
    ~GiveBack() { routing.pool.put(slot); }
  } give_back{routing, *slot};
  TokenAnalyzer& analyzer = routing.pool.at(*slot);
  if (auto utf8 = columnar::downcast<columnar::StringArray>(texts)) {
    return route_texts(*utf8, (*row_ids)->values(), routing, analyzer);
  }
  if (auto large = columnar::downcast<columnar::LargeStringArray>(texts)) {
    return route_texts(*large, (*row_ids)->values(), routing, analyzer);
  }
  return std::unexpected(quarn_core::invalid_input_error_owned(
      fmt::format("Expecting Utf8 or LargeUtf8, found {}", texts->type().to_string())));
}

// None: the build gave up before the worker took every document.
using WorkerFuture = runtime::Future<Result<std::optional<ShardWorker>>>;

// The worker's task: every document in arrival order. It stops at its first error, and
// without taking the rest once the build has given up. The finish is left to the build's
// own thread (see `finish_workers`).
WorkerFuture spawn_worker(ShardWorker worker, runtime::Receiver<ShardMessage> receiver,
                          std::shared_ptr<ShardMessagePool> messages,
                          std::shared_ptr<const std::atomic<bool>> abandoned) {
  return quarn_io::io_pool().spawn_blocking(
      [owned_worker = std::move(worker), owned_receiver = std::move(receiver),
       messages = std::move(messages),
       abandoned = std::move(abandoned)]() mutable -> Result<std::optional<ShardWorker>> {
        // Locals, so that a worker that fails or gives up has removed its folder by the time
        // its result is seen (the closure itself is destroyed only after that).
        ShardWorker worker = std::move(owned_worker);
        runtime::Receiver<ShardMessage> receiver = std::move(owned_receiver);
        while (std::optional<ShardMessage> message = receiver.recv()) {
          if (abandoned->load()) break;
          if (auto added = worker.add_documents(*message); !added) {
            // Senders to this shard fail from now on instead of waiting for room.
            receiver.close();
            return std::unexpected(std::move(added.error()));
          }
          if (!messages->give(std::move(*message))) {
            // A document of very many tokens: the room it took goes back to the system at
            // once rather than being kept for the next ones.
            worker.release_scratch();
          }
        }
        if (abandoned->load()) {
          receiver.close();
          return std::nullopt;
        }
        return std::optional(std::move(worker));
      });
}

}  // namespace

Result<void> index_documents(InvertedIndexBuilder& builder, BatchStream input,
                             const FullTextBuildEnv& env) {
  auto shard_count = fts_num_shards();
  if (!shard_count) return std::unexpected(std::move(shard_count.error()));
  const uint64_t shards = *shard_count;
  FlushLimits limits;
  if (env.flush_limits) {
    limits = *env.flush_limits;
  } else {
    auto read = fts_flush_limits();
    if (!read) return std::unexpected(std::move(read.error()));
    limits = *read;
  }
  std::vector<TokenMap> token_maps(shards);
  for (const auto& [token, id] : builder.tokens.tokens) {
    token_maps[token_shard(token, shards)].emplace(token, id);
  }
  auto threads = quarn_core::compute_thread_count();
  if (!threads) return std::unexpected(std::move(threads.error()));
  const uint64_t buffer = fts_buffer_size(*threads, shards);
  auto compute = quarn_core::compute_runtime();
  if (!compute) return std::unexpected(std::move(compute.error()));

  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto messages = std::make_shared<ShardMessagePool>();
  // Declared before the workers, whose spills it runs, so that it outlives them.
  const std::unique_ptr<SpillThread> spill_thread = SpillThread::start();
  std::vector<runtime::Sender<ShardMessage>> senders;
  std::vector<WorkerFuture> workers;
  senders.reserve(shards);
  workers.reserve(shards);
  // Gives up the workers started so far and waits for them, so that their folders are gone.
  auto abandon_workers = [&] {
    abandoned->store(true);
    senders.clear();
    for (WorkerFuture& worker : workers) worker.wait();
  };
  for (uint64_t shard = 0; shard < shards; ++shard) {
    auto worker = ShardWorker::create(std::move(token_maps[shard]), builder.params.with_position,
                                      limits, env.shard_store);
    if (!worker) {
      abandon_workers();
      return std::unexpected(std::move(worker.error()));
    }
    worker->spill_on(spill_thread.get());
    auto [sender, receiver] = runtime::bounded_channel<ShardMessage>(buffer);
    senders.push_back(std::move(sender));
    workers.push_back(spawn_worker(std::move(*worker), std::move(receiver), messages, abandoned));
  }

  const auto start = Clock::now();
  auto analyzer = build_tokenizer(builder.params.tokenizer_config);
  if (!analyzer) {
    abandon_workers();
    return std::unexpected(std::move(analyzer.error()));
  }
  std::vector<TokenAnalyzer> analyzers;
  analyzers.reserve(shards);
  for (uint64_t i = 0; i < shards; ++i) {
    auto clone = analyzer->clone();
    if (!clone) {
      abandon_workers();
      return std::unexpected(std::move(clone.error()));
    }
    analyzers.push_back(std::move(*clone));
  }
  auto routing =
      std::make_shared<Routing>(std::move(senders), std::move(analyzers), std::move(messages));
  senders.clear();

  // Sends block a tokenizing task's thread while a channel is full; the pool lends that
  // thread's place to other work meanwhile, so the workers always get to drain.
  auto tasks = runtime::buffer_unordered(
      std::move(input), buffer, compute->blocking(),
      [routing](columnar::RecordBatchRef batch) { return tokenize_batch(batch, *routing); },
      JoinToQuarn{});
  base::log_info(kBuilderLogTarget, "indexing FTS with {} shards and {} buffer concurrency", shards,
                 buffer);

  std::optional<QuarnError> failure;
  uint64_t last_logged = 0;
  while (auto item = tasks.next()) {
    if (!item->has_value()) {
      failure.emplace(std::move(item->error()));
      break;
    }
    for (const auto& [row_id, count] : **item) doc_set_add(*builder.docs, row_id, count);
    const uint64_t documents = doc_set_len(*builder.docs);
    if (documents >= last_logged + kProgressEvery) {
      const double elapsed = seconds_since(start);
      base::log_debug(kBuilderLogTarget, "indexed {} documents, elapsed: {:.3f}s, speed: {}rows/s",
                      documents, elapsed,
                      static_cast<float>(static_cast<double>(documents) / elapsed));
      last_logged = documents;
    }
  }
  // Dropping the tasks and the routing lets go of the last senders: every channel closes
  // once the tasks still running have ended, and each worker drains and finishes.
  tasks = runtime::Stream<DocCounts, QuarnError>();
  const bool send_failed = routing->send_failed.load();
  routing.reset();
  if (failure) abandoned->store(true);

  std::optional<QuarnError> worker_failure;
  std::vector<ShardWorker> finished;
  finished.reserve(shards);
  for (WorkerFuture& worker : workers) {
    auto joined = worker.get();
    if (!joined.has_value()) {
      if (!worker_failure) worker_failure = quarn_core::join_error_to_quarn_error(joined.error());
      abandoned->store(true);
    } else if (!joined->has_value()) {
      if (!worker_failure) worker_failure.emplace(std::move(joined->error()));
      abandoned->store(true);
    } else if (**joined) {
      finished.push_back(std::move(***joined));
    }
  }
  std::vector<FtsPartition> partitions;
  if (!failure && !worker_failure) {
    // The last spills, one worker after another on this thread. Each unpacks and encodes
    // everything its worker holds through buffers of megabytes; on one thread the build
    // holds one set of those at a time, and they come from and go back to one heap, which
    // gives them back to the system, instead of staying with the heap of every worker's
    // thread (a thread's heap keeps what was freed at its top). Their pages are encoded
    // here too, for the same reason.
    const quarn_encoding::EncodeOnThisThread encode_here;
    partitions.reserve(finished.size());
    for (ShardWorker& worker : finished) {
      auto partition = worker_finish(std::move(worker));
      if (!partition) {
        worker_failure.emplace(std::move(partition.error()));
        break;
      }
      partitions.push_back(std::move(*partition));
      partitions.back().existing = builder.existing_reader;
    }
  }
  finished.clear();
  // A task that met a closed channel only echoes the worker's own error.
  if (failure && !(send_failed && worker_failure)) return std::unexpected(std::move(*failure));
  if (worker_failure) return std::unexpected(std::move(*worker_failure));
  for (FtsPartition& partition : partitions) builder.partitions.push_back(std::move(partition));
  base::log_info(kBuilderLogTarget, "FTS indexing documents elapsed {:.3f}s", seconds_since(start));
  return {};
}

Result<void> build_inverted_index(InvertedIndexBuilder& builder, BatchStream input,
                                  const IndexFileStore& dest, const FullTextBuildEnv& env) {
  if (auto indexed = index_documents(builder, std::move(input), env); !indexed) return indexed;
  return builder_write(builder, dest);
}

Result<void> full_text_train_entry(TrainingData& source, const IndexFileStore& dest,
                                   const InvertedIndexParams& params, const FullTextBuildEnv& env) {
  auto stream = source.unordered_chunks(kFullTextChunkSize);
  if (!stream) return std::unexpected(std::move(stream.error()));
  InvertedIndexBuilder builder = inverted_index_builder_new(params);
  return build_inverted_index(builder, std::move(*stream), dest, env);
}

}  // namespace quarn_index
