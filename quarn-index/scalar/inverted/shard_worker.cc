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

#include "quarn-index/scalar/inverted/builder.h"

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

// The most a worker's partial-file writer holds before it cuts pages, and the most rows a
// spill unpacks before it writes them. Every worker spills at the end of its documents, all
// at about the same time, so this is held once per shard at once.
constexpr uint64_t kSpillWriterBufferBytes = 1 * kMiB;
// And the least: below it pages get so small that reading them back costs more per row than
// the rows themselves.
constexpr uint64_t kLeastSpillBufferBytes = 256 << 10;

// Both the writer's buffer and the rows a spill unpacks before it writes them follow the
// flush threshold, so that a smaller threshold bounds everything the worker holds.
uint64_t spill_buffer_bytes(const FlushLimits& limits) {
  return std::clamp<uint64_t>(limits.threshold / 4, kLeastSpillBufferBytes,
                              kSpillWriterBufferBytes);
}

}  // namespace

// ---- shard workers ----

std::string_view ShardDocument::token(size_t k) const {
  const uint32_t begin = k == 0 ? 0 : token_ends[k - 1];
  return std::string_view(token_bytes).substr(begin, token_ends[k] - begin);
}

void ShardDocument::push(std::string_view token, uint32_t position) {
  token_bytes.append(token);
  token_ends.push_back(static_cast<uint32_t>(token_bytes.size()));
  positions.push_back(position);
}

void ShardMessage::push(std::string_view token, uint32_t position) {
  token_bytes.append(token);
  token_ends.push_back(static_cast<uint32_t>(token_bytes.size()));
  positions.push_back(position);
}

void ShardMessage::end_document(uint64_t row_id) {
  row_ids.push_back(row_id);
  document_ends.push_back(static_cast<uint32_t>(token_ends.size()));
}

void ShardMessage::clear() {
  continues = false;
  token_bytes.clear();
  token_ends.clear();
  positions.clear();
  row_ids.clear();
  document_ends.clear();
}

ShardMessage ShardMessagePool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  ShardMessage message = std::move(free_.back());
  free_.pop_back();
  return message;
}

bool ShardMessagePool::give(ShardMessage message) {
  if (message.token_ends.capacity() > kMostKeptTokens) return false;
  message.clear();
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(message));
  return true;
}

void ChunkTable::add(std::string_view token, ChunkRange range) {
  texts_.append(token);
  text_ends_.push_back(texts_.size());
  ranges_.push_back(range);
}

std::string_view ChunkTable::token(size_t i) const {
  const uint64_t begin = i == 0 ? 0 : text_ends_[i - 1];
  return std::string_view(texts_).substr(begin, text_ends_[i] - begin);
}

std::span<const ChunkRange> ChunkTable::ranges(size_t i) const {
  if (!sorted_) return std::span<const ChunkRange>(ranges_).subspan(i, 1);
  const uint64_t begin = i == 0 ? 0 : range_ends_[i - 1];
  return std::span<const ChunkRange>(ranges_).subspan(begin, range_ends_[i] - begin);
}

std::vector<ChunkRange> ChunkTable::ranges_of(std::string_view token) const {
  std::vector<ChunkRange> found;
  for (size_t i = 0; i < size(); ++i) {
    if (this->token(i) != token) continue;
    const auto at = ranges(i);
    found.insert(found.end(), at.begin(), at.end());
  }
  return found;
}

bool ChunkTable::contains(std::string_view token) const {
  size_t low = 0;
  size_t high = size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (this->token(middle) < token) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < size() && this->token(low) == token;
}

uint64_t ChunkTable::memory_size() const {
  return texts_.capacity() + 8 * text_ends_.capacity() + sizeof(ChunkRange) * ranges_.capacity() +
         8 * range_ends_.capacity();
}

void ChunkTable::reserve(size_t chunks, uint64_t text_bytes) {
  texts_.reserve(texts_.size() + text_bytes);
  text_ends_.reserve(text_ends_.size() + chunks);
  ranges_.reserve(ranges_.size() + chunks);
}

void ChunkTable::sort() {
  if (sorted_) return;
  // One spill in all (the lists fitted in memory until the end) adds its chunks in token
  // order, each token once: the table is already grouped and only needs its bounds.
  bool ascending = true;
  for (size_t k = 1; k < ranges_.size() && ascending; ++k) ascending = token(k - 1) < token(k);
  if (ascending) {
    range_ends_.resize(ranges_.size());
    std::iota(range_ends_.begin(), range_ends_.end(), uint64_t{1});
    sorted_ = true;
    return;
  }
  MappedVector<uint32_t> order(ranges_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return token(a) < token(b); });
  // The texts and their ends first, then the chunks, each old array freed once the new one
  // is made, so that the table is held about once and a half at most.
  MappedString texts;
  MappedVector<uint64_t> text_ends;
  MappedVector<uint64_t> range_ends;
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string_view text = token(order[k]);
    if (k == 0 || token(order[k - 1]) != text) {
      texts.append(text);
      text_ends.push_back(texts.size());
      range_ends.push_back(k);
    }
    range_ends.back() = k + 1;
  }
  texts_ = std::move(texts);
  text_ends_ = std::move(text_ends);
  range_ends_ = std::move(range_ends);
  MappedVector<ChunkRange> ranges;
  ranges.reserve(ranges_.size());
  for (const uint32_t k : order) ranges.push_back(ranges_[k]);
  ranges_ = std::move(ranges);
  sorted_ = true;
}

Result<std::shared_ptr<const IndexFileStore>> local_shard_store(const TempFolder& folder) {
  auto store = QuarnIndexStore::create(quarn_io::local_store(), folder.store_path());
  if (!store) return std::unexpected(std::move(store.error()));
  return std::shared_ptr<const IndexFileStore>(std::move(*store));
}

struct ShardWorker::State {
  // Destroyed in reverse: the writer, then the store, then the folder with the file.
  TempFolderRef folder;
  std::shared_ptr<const IndexFileStore> store;
  std::unique_ptr<IndexFileWriter> writer;
  columnar::SchemaRef schema;
  bool with_position = false;
  FlushLimits limits;
  TokenMap tokens;
  BlockPool blocks;
  HeldLists posting_lists;
  ChunkTable chunk_ranges;
  // What `posting_lists` occupies, as `HeldLists::bytes` counts it.
  uint64_t estimated_size = 0;
  uint64_t next_row = 0;
  // Rows of lists taken by a spill and not yet written. They go to the writer together, as
  // one batch of many lists: a batch per list would cost far more than the rows of a small
  // list, and the writer would hold a copy of every one of them until its buffer fills.
  SpillRows unwritten{false};
  SpillThread* spill_thread = nullptr;
  // Scratch of `add`, kept from one document to the next.
  MappedVector<uint32_t> order_scratch;
  MappedVector<int32_t> positions_scratch;

  // One document: tokens `first .. end` of the arrays, which may hold other documents.
  // `more`: further pieces of the document follow, and the flush waits for them.
  Result<void> add(uint64_t row_id, std::string_view token_bytes,
                   std::span<const uint32_t> token_ends, std::span<const uint32_t> token_positions,
                   uint32_t first, uint32_t end, bool more = false);
  Result<void> flush(bool flush_all);

  // Spills one list and takes its token out of `posting_lists`; its rows reach the file by
  // the next `write_unwritten` at the latest. The bytes the list occupied.
  Result<uint64_t> spill(uint32_t entry) {
    HeldList& list = posting_lists.list(entry);
    const uint64_t size = posting_lists.bytes(entry);
    // The positions column's offsets are 32-bit over the whole batch.
    if (with_position && unwritten.positions() + list.positions > kMaxPostingPositions) {
      if (auto written = write_unwritten(); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    const uint64_t rows_before = unwritten.rows();
    if (auto appended = unwritten.append(blocks, list); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    // Fewer rows than entries when pieces of a long document were merged.
    const uint64_t rows = unwritten.rows() - rows_before;
    chunk_ranges.add(posting_lists.token(entry), ChunkRange{next_row, rows});
    next_row += rows;
    held_list_release(blocks, list);
    posting_lists.erase(entry);
    estimated_size -= size;
    if (unwritten.bytes() >= spill_buffer_bytes(limits)) {
      if (auto written = write_unwritten(); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    return size;
  }

  Result<void> write_unwritten() {
    if (unwritten.rows() == 0) return {};
    auto batch = unwritten.take_batch(schema);
    if (!batch) return std::unexpected(std::move(batch.error()));
    // On the thread that unpacked the rows: its heap already held them, and the pages'
    // buffers then stay with it instead of with every pool thread's heap.
    const quarn_encoding::EncodeOnThisThread encode_here;
    if (auto written = writer->write_batch(**batch); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return {};
  }
};

ShardWorker::ShardWorker(std::unique_ptr<State> state) : state_(std::move(state)) {}
ShardWorker::ShardWorker(ShardWorker&&) noexcept = default;
ShardWorker& ShardWorker::operator=(ShardWorker&&) noexcept = default;
ShardWorker::~ShardWorker() = default;

Result<ShardWorker> ShardWorker::create(TokenMap tokens, bool with_position, FlushLimits limits,
                                        const ShardStoreFactory& shard_store) {
  auto state = std::make_unique<State>();
  auto folder = TempFolder::create("quarn-fts-shard");
  if (!folder) return std::unexpected(std::move(folder.error()));
  state->folder = std::move(*folder);
  auto store = shard_store(*state->folder);
  if (!store) return std::unexpected(std::move(store.error()));
  state->store = std::move(*store);
  state->schema = inverted_list_schema(with_position);
  auto writer =
      state->store->create_bounded_file(kInvertFile, *state->schema, spill_buffer_bytes(limits));
  if (!writer) return std::unexpected(std::move(writer.error()));
  state->writer = std::move(*writer);
  state->with_position = with_position;
  state->unwritten = SpillRows(with_position);
  state->limits = limits;
  state->tokens = std::move(tokens);
  return ShardWorker(std::move(state));
}

Result<void> ShardWorker::add_document(const ShardDocument& document) {
  return state_->add(document.row_id, document.token_bytes, document.token_ends, document.positions,
                     0, document.size());
}

std::unique_ptr<SpillThread> SpillThread::start() {
  std::unique_ptr<SpillThread> spill(new SpillThread());
  try {
    spill->thread_ = std::thread([raw = spill.get()] { raw->loop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return spill;
}

SpillThread::~SpillThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SpillThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    job();
  }
}

Result<void> SpillThread::run(std::function<Result<void>()> job) {
  // The worker waits on a pool thread: through the runtime's channel the pool sees the wait
  // and lends the thread's permit to the work queued behind it, which a plain condition
  // variable would keep held for as long as the spill runs.
  auto [sender, receiver] = runtime::oneshot_channel<Result<void>>();
  auto reply = std::make_shared<runtime::OneshotSender<Result<void>>>(std::move(sender));
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back([&job, reply] { (void)std::move(*reply).send(job()); });
  }
  wake_.notify_one();
  auto outcome = receiver.recv();
  if (!outcome) return std::unexpected(QuarnError::internal("a spill ended without a result"));
  return std::move(*outcome);
}

void ShardWorker::spill_on(SpillThread* thread) {
  state_->spill_thread = thread;
}

void ShardWorker::release_scratch() {
  state_->order_scratch = {};
  state_->positions_scratch = {};
}

Result<void> ShardWorker::add_documents(const ShardMessage& message) {
  uint32_t first = 0;
  for (size_t d = 0; d < message.documents(); ++d) {
    const uint32_t end = message.document_ends[d];
    const bool more = message.continues && d + 1 == message.documents();
    if (auto added = state_->add(message.row_ids[d], message.token_bytes, message.token_ends,
                                 message.positions, first, end, more);
        !added) {
      return added;
    }
    first = end;
  }
  return {};
}

Result<void> ShardWorker::State::add(uint64_t row_id, std::string_view token_bytes,
                                     std::span<const uint32_t> token_ends,
                                     std::span<const uint32_t> token_positions, uint32_t first,
                                     uint32_t end, bool more) {
  State& s = *this;
  auto token = [&](uint32_t k) {
    const uint32_t begin = k == 0 ? 0 : token_ends[k - 1];
    return token_bytes.substr(begin, token_ends[k] - begin);
  };
  // A token met several times in the document is one entry with all its positions: the
  // occurrences sorted by token (stably, so positions keep their order) make the groups.
  // The scratch is the worker's, kept from one document to the next.
  MappedVector<uint32_t>& order = s.order_scratch;
  order.resize(end - first);
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return token(a) < token(b); });
  MappedVector<int32_t>& positions = s.positions_scratch;
  for (size_t k = 0; k < order.size();) {
    const std::string_view text = token(order[k]);
    positions.clear();
    for (; k < order.size() && token(order[k]) == text; ++k) {
      positions.push_back(static_cast<int32_t>(token_positions[order[k]]));
    }
    const uint32_t entry = s.posting_lists.find_or_insert(text);
    HeldList& list = s.posting_lists.list(entry);
    const uint64_t old = list.entries == 0 ? 0 : s.posting_lists.bytes(entry);
    held_list_add(s.blocks, list, row_id, positions, s.with_position);
    s.estimated_size += s.posting_lists.bytes(entry) - old;
  }
  // A long document's pieces are flushed together, as the whole document would be.
  if (!more && s.estimated_size > s.limits.threshold) {
    if (s.spill_thread != nullptr) return s.spill_thread->run([&] { return s.flush(false); });
    return flush(false);
  }
  return {};
}

Result<void> ShardWorker::worker_flush(bool flush_all) {
  return state_->flush(flush_all);
}

Result<void> ShardWorker::State::flush(bool flush_all) {
  State& s = *this;
  if (s.posting_lists.empty()) return {};
  uint64_t flushed = 0;
  std::vector<uint32_t> taken;
  if (flush_all) {
    // Every list goes, so the order by size does not matter: the lists are written in token
    // order below either way. The last spill runs while every list is still held, so it
    // keeps beside them only one number per list, not a heap of sizes too.
    taken.reserve(s.posting_lists.size());
    s.posting_lists.for_each([&](uint32_t entry) {
      taken.push_back(entry);
      flushed += s.posting_lists.bytes(entry);
    });
  } else {
    // Largest first, from a heap: a flush that stops after a few lists does not sort them all.
    std::vector<std::pair<uint64_t, uint32_t>> sizes;
    sizes.reserve(s.posting_lists.size());
    s.posting_lists.for_each(
        [&](uint32_t entry) { sizes.emplace_back(s.posting_lists.bytes(entry), entry); });
    auto smaller = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::make_heap(sizes.begin(), sizes.end(), smaller);
    while (!sizes.empty()) {
      std::pop_heap(sizes.begin(), sizes.end(), smaller);
      taken.push_back(sizes.back().second);
      flushed += sizes.back().first;
      sizes.pop_back();
      if (flushed >= s.limits.size) break;
    }
  }
  const uint64_t count = taken.size();
  if (flush_all) {
    // The chunk table grows by every list at once, rather than by doubling while they are
    // all still held. (Earlier spills let it double: reserving exactly for each would copy
    // the table at every spill.)
    uint64_t text_bytes = 0;
    for (const uint32_t entry : taken) text_bytes += s.posting_lists.token(entry).size();
    s.chunk_ranges.reserve(count, text_bytes);
  }
  // In token order: the write step takes the tokens in that order, a few thousand rows at a
  // time, and so reads each spill's part of them as one range.
  std::sort(taken.begin(), taken.end(), [&](uint32_t a, uint32_t b) {
    return s.posting_lists.token(a) < s.posting_lists.token(b);
  });
  for (const uint32_t entry : taken) {
    auto spilled = s.spill(entry);
    if (!spilled) return std::unexpected(std::move(spilled.error()));
  }
  if (auto written = s.write_unwritten(); !written) return written;
  if (base::log_enabled(base::LogLevel::Debug, kBuilderLogTarget)) {
    base::log_debug(kBuilderLogTarget,
                    "flushed {} lists of {}MiB, posting_lists num: {}, posting_lists size: {}MiB",
                    count, flushed / kMiB, s.posting_lists.size(), s.estimated_size / kMiB);
  }
  return {};
}

Result<uint64_t> ShardWorker::flush_posting_list(const std::string& token) {
  State& s = *state_;
  const uint32_t entry = s.posting_lists.find(token);
  if (entry == HeldLists::kNone) return 0;
  auto spilled = s.spill(entry);
  if (!spilled) return spilled;
  if (auto written = s.write_unwritten(); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return spilled;
}

uint64_t ShardWorker::estimated_size() const {
  return state_->estimated_size;
}
uint64_t ShardWorker::next_row() const {
  return state_->next_row;
}
const ChunkTable& ShardWorker::chunk_ranges() const {
  return state_->chunk_ranges;
}
size_t ShardWorker::posting_list_count() const {
  return state_->posting_lists.size();
}
const std::filesystem::path& ShardWorker::folder() const {
  return state_->folder->path();
}

Result<FtsPartition> worker_finish(ShardWorker worker) {
  if (auto flushed = worker.worker_flush(true); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  ShardWorker::State& s = *worker.state_;
  if (auto finished = s.writer->finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  s.writer.reset();
  // Nothing is held in lists any more: their blocks go back to the system before the chunks
  // are sorted.
  s.blocks = BlockPool();
  s.posting_lists = HeldLists();
  s.chunk_ranges.sort();
  give_back_freed_memory();
  auto reader = s.store->open_file(kInvertFile);
  if (!reader) return std::unexpected(std::move(reader.error()));
  FtsPartition partition;
  partition.folder = std::move(s.folder);
  partition.store = std::move(s.store);
  partition.reader = std::move(*reader);
  partition.chunk_ranges = std::move(s.chunk_ranges);
  partition.tokens = std::move(s.tokens);
  partition.with_position = s.with_position;
  return partition;
}

}  // namespace quarn_index
