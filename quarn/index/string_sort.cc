#include "quarn/index/string_sort.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/columnar/array.h"
#include "platform/columnar/bitmap.h"
#include "quarn-core/compute_pool.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::Result;

namespace {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
// A valid row's sort key: the first eight bytes of its value as a word, and its position.
// Its value's size rides along in what would be padding, so that the gather sizes its
// buffers from the sorted keys alone (`kLongValue`: look the size up).
struct Keyed {
  uint64_t first;
  uint32_t second;
  uint32_t size = 0;
  friend bool operator<(const Keyed& a, const Keyed& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
};

// Below this many rows the sort stays on the calling thread.
constexpr size_t kParallelFrom = size_t{1} << 16;
// Below this many pairs a bucket is left to std::sort.
constexpr size_t kSortBelow = 64;
// How far ahead the gathers fetch the rows they will copy.
constexpr size_t kFetchAhead = 16;
// A `Keyed::size` of a value at least this long, whose size is its row's.
constexpr uint32_t kLongValue = std::numeric_limits<uint32_t>::max();
// The size of the kernel's huge pages.
constexpr size_t kHugePage = size_t{2} << 20;

// A fixed-size array of trivially copyable values, uninitialised, whose memory the kernel
// is asked to back with huge pages: faulting in tens of megabytes of fresh memory page by
// small page costs more than sorting in it.
template <class T>
class Scratch {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Scratch() = default;
  explicit Scratch(size_t size) : size_(size) {
    if (size == 0) return;
    const size_t bytes = size * sizeof(T);
    const size_t alignment = bytes >= kHugePage ? kHugePage : alignof(T);
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    data_.reset(static_cast<T*>(::operator new(rounded, std::align_val_t(alignment))));
    data_.get_deleter().alignment = alignment;
    if (alignment == kHugePage) (void)::madvise(data_.get(), rounded, MADV_HUGEPAGE);
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_.get()[i]; }
  const T& operator[](size_t i) const { return data_.get()[i]; }
  std::span<T> span() { return {data_.get(), size_}; }

 private:
  struct Free {
    size_t alignment = alignof(T);
    void operator()(T* p) const { ::operator delete(p, std::align_val_t(alignment)); }
  };
  std::unique_ptr<T, Free> data_;
  size_t size_ = 0;
};

// One row: its value's bytes (whatever a null's slot holds, as a take of it would copy)
// and its row id.
struct Row {
  const char* data;
  uint64_t size;
  uint64_t row_id;
  std::string_view value() const { return {data, size}; }
};

template <class StringArray, class Visit>
void visit_rows(const StringArray& values, const columnar::UInt64Array& row_ids, Visit& visit) {
  const int64_t n = values.length();
  const bool nulls = values.null_count() > 0;
  const auto ids = row_ids.values();
  for (int64_t i = 0; i < n; ++i) {
    const std::string_view value = values.value(i);
    visit(Row{value.data(), value.size(), ids[size_t(i)]}, nulls && values.is_null(i));
  }
}

// `visit(row, is_null)` for every row of `batches` in order.
template <class Visit>
Result<void> each_row(std::span<const RecordBatchRef> batches, bool large, Visit visit) {
  for (const auto& batch : batches) {
    const auto ids = columnar::downcast<columnar::UInt64Array>(batch->column(1));
    const auto small = columnar::downcast<columnar::StringArray>(batch->column(0));
    const auto wide = columnar::downcast<columnar::LargeStringArray>(batch->column(0));
    if (!ids || ids->null_count() > 0 || (large ? !wide : !small)) {
      return std::unexpected(QuarnError::internal(
          fmt::format("rows to sort as strings came as {}", batch->schema()->to_string())));
    }
    if (large)
      visit_rows(*wide, *ids, visit);
    else
      visit_rows(*small, *ids, visit);
  }
  return {};
}

// The first eight bytes of a value as a big-endian word, zero-padded: words order as the
// values' first eight bytes do, and values with equal words need a full compare.
uint64_t prefix_word(const Row& row) {
  uint64_t word = 0;
  // An empty value's data may be null, which memcpy may not be given even for no bytes.
  if (row.size >= 8)
    std::memcpy(&word, row.data, 8);
  else if (row.size != 0)
    std::memcpy(&word, row.data, row.size);
  return __builtin_bswap64(word);
}

size_t digit(const Keyed& pair, int byte) {
  return size_t(pair.first >> (8 * byte)) & 0xff;
}

// A bucket whose words agree in their two highest bytes into the order of std::sort on the
// pairs: least significant byte first, each pass stable, so pairs of equal words keep their
// positions' order (ascending, as they were made). Bytes that every pair shares are skipped.
void sort_bucket(std::span<Keyed> keyed, std::vector<Keyed>& scratch) {
  if (keyed.size() < kSortBelow) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  constexpr int kBytes = 6;
  std::array<std::array<uint32_t, 256>, kBytes> counts{};
  for (const Keyed& pair : keyed)
    for (int byte = 0; byte < kBytes; ++byte) ++counts[size_t(byte)][digit(pair, byte)];
  if (scratch.size() < keyed.size()) scratch.resize(keyed.size());
  Keyed* from = keyed.data();
  Keyed* to = scratch.data();
  for (int byte = 0; byte < kBytes; ++byte) {
    auto& count = counts[size_t(byte)];
    if (count[digit(keyed.front(), byte)] == keyed.size()) continue;
    std::array<uint32_t, 256> next;
    uint32_t at = 0;
    for (size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += count[d];
    }
    for (const Keyed* pair = from; pair != from + keyed.size(); ++pair)
      to[next[digit(*pair, byte)]++] = *pair;
    std::swap(from, to);
  }
  if (from != keyed.data()) std::copy(from, from + keyed.size(), keyed.data());
}

// The valid rows staged bucket by bucket, their values' bytes beside each other in staged
// order: a row's value runs from its start to the next row's, so its size need not be kept.
struct StagedRows {
  struct Start {
    const char* data;
    uint64_t row_id;
  };
  Scratch<Start> starts;
  Scratch<char> bytes;

  size_t size() const { return starts.size(); }
  // The value at `key`'s position.
  std::string_view value(const Keyed& key) const {
    const char* data = starts[key.second].data;
    if (key.size != kLongValue) return {data, key.size};
    const char* end =
        key.second + 1 < starts.size() ? starts[key.second + 1].data : bytes.data() + bytes.size();
    return {data, size_t(end - data)};
  }
  Row row(const Keyed& key) const {
    const std::string_view bytes = value(key);
    return Row{bytes.data(), bytes.size(), starts[key.second].row_id};
  }
};

// Runs of equal words ordered by the whole values, equal values by position.
void order_ties(std::span<Keyed> keyed, const StagedRows& rows) {
  auto less = [&](const Keyed& a, const Keyed& b) {
    const int c = rows.value(a).compare(rows.value(b));
    return c != 0 ? c < 0 : a.second < b.second;
  };
  for (size_t first = 0; first < keyed.size();) {
    size_t end = first + 1;
    while (end < keyed.size() && keyed[end].first == keyed[first].first) ++end;
    if (end - first > 1) std::sort(keyed.begin() + first, keyed.begin() + end, less);
    first = end;
  }
}

constexpr size_t kBuckets = size_t{1} << 16;

// Buckets `from` up to `to` of `keyed`, whose starts are `starts`, each sorted whole.
void sort_buckets(std::span<Keyed> keyed, std::span<const uint32_t> starts, size_t from, size_t to,
                  const StagedRows& rows) {
  std::vector<Keyed> scratch;
  for (size_t bucket = from; bucket < to; ++bucket) {
    std::span<Keyed> part = keyed.subspan(starts[bucket], starts[bucket + 1] - starts[bucket]);
    if (part.empty()) continue;
    sort_bucket(part, scratch);
    order_ties(part, rows);
  }
}

// The rows in output order: the nulls first (in input order), then the values sorted.
// The valid rows are staged bucket by bucket, by the two highest bytes of their words and
// in input order within a bucket, their values copied beside each other: each bucket is
// then sorted, and later gathered, within a few hundred kilobytes rather than across the
// whole input.
struct Sorted {
  std::vector<Row> nulls;
  // The bytes of the nulls' slots, which `nulls` points into (on the heap, so that moving
  // the whole keeps them where they are).
  std::vector<char> null_bytes;
  StagedRows staged;
  // The staged rows' words and positions, sorted.
  Scratch<Keyed> keyed;

  size_t size() const { return nulls.size() + staged.size(); }
  size_t null_count() const { return nulls.size(); }
  uint64_t size_at(size_t k) const {
    if (k < nulls.size()) return nulls[k].size;
    const Keyed& key = keyed[k - nulls.size()];
    return key.size != kLongValue ? key.size : staged.value(key).size();
  }
  Row at(size_t k) const {
    return k < nulls.size() ? nulls[k] : staged.row(keyed[k - nulls.size()]);
  }
};

// Stages the valid rows as `Sorted` says, with their words in `keyed` in staged order.
Result<Sorted> stage(std::span<const RecordBatchRef> batches, bool large,
                     std::vector<uint32_t>& starts) {
  uint64_t total = 0;
  for (const auto& batch : batches) total += uint64_t(batch->num_rows());
  if (total > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("cannot sort {} rows for a B-tree", total)));
  }
  Sorted sorted;
  starts.assign(kBuckets + 1, 0);
  std::vector<uint64_t> byte_starts(kBuckets + 1, 0);
  QUARN_TRY(each_row(batches, large, [&](const Row& row, bool is_null) {
    if (is_null) {
      sorted.nulls.push_back(row);
      return;
    }
    const size_t bucket = size_t(prefix_word(row) >> 48);
    ++starts[bucket + 1];
    byte_starts[bucket + 1] += row.size;
  }));
  for (size_t d = 0; d < kBuckets; ++d) {
    starts[d + 1] += starts[d];
    byte_starts[d + 1] += byte_starts[d];
  }
  const size_t valid = starts[kBuckets];
  sorted.staged.starts = Scratch<StagedRows::Start>(valid);
  sorted.keyed = Scratch<Keyed>(valid);
  sorted.staged.bytes = Scratch<char>(byte_starts[kBuckets]);
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  char* bytes = sorted.staged.bytes.data();
  QUARN_TRY(each_row(batches, large, [&](const Row& row, bool is_null) {
    if (is_null) return;
    const uint64_t word = prefix_word(row);
    const size_t bucket = size_t(word >> 48);
    const uint32_t at = next[bucket]++;
    char* copy = bytes + byte_starts[bucket];
    byte_starts[bucket] += row.size;
    if (row.size != 0) std::memcpy(copy, row.data, row.size);
    sorted.staged.starts[at] = StagedRows::Start{copy, row.row_id};
    sorted.keyed[at] = Keyed{word, at, uint32_t(std::min<uint64_t>(row.size, kLongValue))};
  }));
  // The nulls' bytes are copied too, so that nothing points into the input any more.
  uint64_t null_size = 0;
  for (const Row& row : sorted.nulls) null_size += row.size;
  sorted.null_bytes.reserve(null_size);
  for (Row& row : sorted.nulls) {
    const size_t at = sorted.null_bytes.size();
    sorted.null_bytes.insert(sorted.null_bytes.end(), row.data, row.data + row.size);
    row.data = sorted.null_bytes.data() + at;
  }
  return sorted;
}

// Sorts the staged rows' words. With more than one compute thread the buckets are shared
// out to the pool, about two runs of neighbouring buckets per thread.
Result<void> sort_staged(Sorted& sorted, const std::vector<uint32_t>& starts) {
  std::span<Keyed> all = sorted.keyed.span();
  QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
  if (threads <= 1 || all.size() < kParallelFrom) {
    sort_buckets(all, starts, 0, kBuckets, sorted.staged);
    return {};
  }
  const size_t share = all.size() / (2 * threads) + 1;
  std::vector<quarn_core::ComputeFuture<bool>> tasks;
  std::span<const uint32_t> bucket_starts(starts);
  const StagedRows& rows = sorted.staged;
  for (size_t d = 0; d < kBuckets;) {
    size_t end = d + 1;
    while (end < kBuckets && starts[end + 1] - starts[d] <= share) ++end;
    tasks.push_back(
        quarn_core::spawn_compute_task([all, bucket_starts, d, end, &rows]() -> Result<bool> {
          sort_buckets(all, bucket_starts, d, end, rows);
          return true;
        }));
    d = end;
  }
  // Every task is waited for before the rows can go, also after a failure.
  std::optional<QuarnError> failed;
  for (auto& task : tasks) {
    auto done = task.get();
    if (!done && !failed) failed.emplace(std::move(done).error());
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// The rows [first, first + count) of the output order, their row ids written to `ids` in
// the same pass.
template <class Offset>
Result<ArrayRef> gather_values(const Sorted& sorted, size_t first, size_t count,
                               const columnar::DataType& type, uint64_t* ids) {
  const size_t end = first + count;
  const size_t nulls = first < sorted.null_count() ? std::min(end, sorted.null_count()) - first : 0;
  uint64_t bytes = 0;
  for (size_t k = first; k < end; ++k) bytes += sorted.size_at(k);
  if (bytes > uint64_t(std::numeric_limits<Offset>::max())) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("{} sorted rows hold {} bytes of values, more than offsets of {} bits can "
                    "address",
                    count, bytes, 8 * sizeof(Offset))));
  }
  auto offsets = columnar::MutableBuffer::for_overwrite(int64_t((count + 1) * sizeof(Offset)));
  auto data = columnar::MutableBuffer::for_overwrite(int64_t(bytes));
  Offset* out_offsets = offsets.typed_data<Offset>();
  uint8_t* out = data.data();
  Offset at = 0;
  out_offsets[0] = 0;
  for (size_t k = first; k < end; ++k) {
    if (k + kFetchAhead < end) __builtin_prefetch(sorted.at(k + kFetchAhead).data);
    const Row& row = sorted.at(k);
    if (row.size != 0) std::memcpy(out + at, row.data, row.size);
    at += Offset(row.size);
    out_offsets[k - first + 1] = at;
    ids[k - first] = row.row_id;
  }
  columnar::ArrayData parts;
  parts.type = type;
  parts.length = int64_t(count);
  parts.null_count = int64_t(nulls);
  // A column with a null anywhere gives every batch a validity bitmap, as the engine's take
  // out of all the rows does.
  if (sorted.null_count() > 0) {
    const int64_t validity_bytes = columnar::bit_util::bytes_for_bits(int64_t(count));
    auto validity = columnar::MutableBuffer::for_overwrite(validity_bytes);
    std::memset(validity.data(), 0, size_t(validity_bytes));
    columnar::bit_util::set_bits(validity.data(), int64_t(nulls), int64_t(count - nulls), true);
    parts.nulls = validity.freeze();
  }
  parts.buffers = {offsets.freeze(), data.freeze()};
  return columnar::make_array(columnar::ArrayData::make_unchecked(std::move(parts)));
}

struct RunGather {
  Sorted sorted;
  columnar::SchemaRef schema;
  bool large = false;
  size_t batch_rows = 0;

  size_t batch_count() const { return (sorted.size() + batch_rows - 1) / batch_rows; }

  Result<RecordBatchRef> batch(size_t number) const {
    const size_t first = number * batch_rows;
    const size_t count = std::min(batch_rows, sorted.size() - first);
    const columnar::DataType& type = schema->field(0)->type();
    auto id_buffer = columnar::MutableBuffer::for_overwrite(int64_t(count * sizeof(uint64_t)));
    uint64_t* ids = id_buffer.typed_data<uint64_t>();
    QUARN_ASSIGN_OR_RETURN(ArrayRef values,
                           large ? gather_values<int64_t>(sorted, first, count, type, ids)
                                 : gather_values<int32_t>(sorted, first, count, type, ids));
    columnar::ArrayData id_parts;
    id_parts.type = columnar::DataType::uint64();
    id_parts.length = int64_t(count);
    id_parts.null_count = 0;
    id_parts.buffers = {id_buffer.freeze()};
    ArrayRef row_ids =
        columnar::make_array(columnar::ArrayData::make_unchecked(std::move(id_parts)));
    return columnar::RecordBatch::make_unchecked(schema, {std::move(values), std::move(row_ids)},
                                                 int64_t(count));
  }
};

// Batches are handed out in order; with more than one compute thread, the next few are
// gathered at once on the pool whenever the ones gathered so far are used up.
class RunSource {
 public:
  explicit RunSource(std::shared_ptr<const RunGather> gather) : gather_(std::move(gather)) {}

  runtime::StreamItem<RecordBatchRef, QuarnError> next() {
    if (failed_ || next_ == gather_->batch_count()) return std::nullopt;
    if (ready_.empty()) {
      if (auto filled = fill(); !filled) {
        failed_ = true;
        return std::unexpected(std::move(filled).error());
      }
    }
    Result<RecordBatchRef> batch = std::move(ready_.front());
    ready_.pop_front();
    ++next_;
    if (!batch) failed_ = true;
    return batch;
  }

 private:
  Result<void> fill() {
    QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
    const size_t left = gather_->batch_count() - next_;
    const size_t at_once = std::min(left, std::max<size_t>(threads, 1));
    if (at_once <= 1) {
      ready_.push_back(gather_->batch(next_));
      return {};
    }
    std::vector<quarn_core::ComputeFuture<RecordBatchRef>> tasks;
    for (size_t i = 0; i < at_once; ++i) {
      tasks.push_back(quarn_core::spawn_compute_task(
          [gather = gather_, number = next_ + i] { return gather->batch(number); }));
    }
    for (auto& task : tasks) ready_.push_back(task.get());
    return {};
  }

  std::shared_ptr<const RunGather> gather_;
  std::deque<Result<RecordBatchRef>> ready_;
  size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace

bool sorts_as_strings(const columnar::DataType& type) {
  return type.id() == columnar::TypeId::Utf8 || type.id() == columnar::TypeId::LargeUtf8;
}

Result<quarn_index::BatchStream> sorted_string_rows(std::vector<RecordBatchRef> batches,
                                                    columnar::SchemaRef schema, size_t batch_rows) {
  if (batch_rows == 0) return std::unexpected(QuarnError::internal("batches of no rows"));
  auto gather = std::make_shared<RunGather>();
  gather->large = schema->field(0)->type().id() == columnar::TypeId::LargeUtf8;
  gather->schema = std::move(schema);
  gather->batch_rows = batch_rows;
  std::vector<uint32_t> starts;
  QUARN_ASSIGN_OR_RETURN(gather->sorted, stage(batches, gather->large, starts));
  // Every value is staged: the scanned rows are let go before the sort.
  batches = {};
  QUARN_TRY(sort_staged(gather->sorted, starts));
  auto source = std::make_shared<RunSource>(std::move(gather));
  return quarn_index::BatchStream::from_fn([source]() { return source->next(); });
}

}  // namespace quarn
