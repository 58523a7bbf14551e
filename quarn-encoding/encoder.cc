/*
 * Gathers column arrays into pages and encodes them. A `PageAccumulator` holds a column's arrays
 * until their size passes a threshold, `cut_pages` splits a single large array into page-sized
 * slices, and `spawn_page_encode` turns the arrays of one page into a `PageOutput`, delivered
 * through a `PageEncodeTask`. `RecordBatchEncoder::create` sets up one encoder per top-level
 * field, and `ExternalBuffers` assigns positions to buffers kept outside the pages.
 */
#include "quarn-encoding/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-encoding/data_from_arrow.h"

namespace quarn_encoding {

namespace {
constexpr std::string_view kEncoderTarget = "quarn_encoding::encoder";
}  // namespace

// Returns where the buffer starts, then moves `position_` past it and its padding. With an
// alignment of 64, a 100-byte buffer advances it by 128; the outer modulo keeps a 64-byte buffer
// from gaining another 64. The padding is only counted here: the stored buffer keeps its own size,
// so whoever writes the buffers out must fill the gaps.
uint64_t ExternalBuffers::write_external(QuarnBuffer buffer) {
  const uint64_t at = position_;
  const uint64_t size = buffer.size();
  position_ += size + (alignment_ - size % alignment_) % alignment_;
  buffers_.push_back(std::move(buffer));
  return at;
}

// The state is either a future or a result that was ready from the start. A ready result is moved
// out, so call this once per task.
Result<PageOutput> PageEncodeTask::get() {
  if (auto* future = std::get_if<quarn_core::ComputeFuture<PageOutput>>(&state_))
    return future->get();
  return std::move(std::get<Result<PageOutput>>(state_));
}

bool PageEncodeTask::is_ready() const {
  if (const auto* future = std::get_if<quarn_core::ComputeFuture<PageOutput>>(&state_))
    return future->ready();
  return true;
}

Result<RecordBatchEncoder> RecordBatchEncoder::create(const quarn_core::Schema& schema,
                                                      const FieldEncodingStrategy& strategy,
                                                      const EncoderSettings& options) {
  // `cut_pages` divides by this limit, so zero is refused before any encoder exists.
  if (options.max_page_bytes == 0)
    return std::unexpected(quarn_core::invalid_input_error("max_page_bytes must be at least 1"));
  RecordBatchEncoder out;
  // One allocator serves all the fields and is read only after the last one, so the assignments
  // cover the whole schema.
  ColumnIndexAllocator allocator;
  for (const auto& field : schema.fields) {
    QUARN_ASSIGN_OR_RETURN(auto encoder,
                           strategy.new_column_encoder(strategy, field, allocator, options));
    out.field_encoders_.push_back(std::move(encoder));
  }
  out.column_assignments_ = allocator.assignments();
  return out;
}

uint32_t RecordBatchEncoder::num_columns() const {
  uint32_t n = 0;
  for (const auto& encoder : field_encoders_) n += encoder->num_columns();
  return n;
}

Result<std::optional<PageAccumulator::Page>> PageAccumulator::add(const columnar::ArrayRef& array,
                                                                  uint64_t row_number,
                                                                  uint64_t num_rows) {
  const uint64_t size = static_cast<uint64_t>(array->array_memory_size());
  // The array that crosses the threshold joins the page it completes, so a page may exceed the
  // threshold. With a threshold of 100 and 60 bytes pending, a 40-byte array is still held; one
  // more byte then releases a page of 101.
  if (pending_bytes_ + size > threshold_bytes_) {
    if (first_row_ == kNoRow) first_row_ = row_number;
    num_rows_ += num_rows;
    pending_bytes_ += size;
    base::log_debug(kEncoderTarget, "Flushing column {} page of size {} bytes (unencoded)",
                    column_index_, pending_bytes_);
    // No deep copy here, even when input arrays are not to be kept: the page leaves at once
    // instead of waiting for more data.
    arrays_.push_back(array);
    return take();
  }
  base::log_trace(kEncoderTarget, "Accumulating data for column {}.  Now at {} bytes",
                  column_index_, pending_bytes_ + size);
  columnar::ArrayRef kept = array;
  // A held array may wait through many calls, so it is copied unless the caller's buffers may be
  // retained. The copy comes before the counters change, so a failed one leaves the accumulator as
  // it was.
  if (!keep_input_arrays_) {
    auto copy = columnar::compute::deep_copy(*array);
    if (!copy) return std::unexpected(quarn_core::arrow_error_to_quarn_error(copy.error()));
    kept = std::move(*copy);
  }
  if (first_row_ == kNoRow) first_row_ = row_number;
  num_rows_ += num_rows;
  pending_bytes_ += size;
  arrays_.push_back(std::move(kept));
  return std::nullopt;
}

std::optional<PageAccumulator::Page> PageAccumulator::flush() {
  if (arrays_.empty()) {
    base::log_trace(kEncoderTarget, "No final flush since no data at column {}", column_index_);
    return std::nullopt;
  }
  base::log_trace(kEncoderTarget, "Final flush of column {} which has {} bytes", column_index_,
                  pending_bytes_);
  return take();
}

std::optional<uint64_t> PageAccumulator::first_row() const {
  if (first_row_ == kNoRow) return std::nullopt;
  return first_row_;
}

PageAccumulator::Page PageAccumulator::take() {
  Page page{std::move(arrays_), first_row_, num_rows_};
  // The counters and `kNoRow` must be reset together with the arrays, or the next page would
  // inherit this page's first row and size.
  arrays_.clear();
  pending_bytes_ = 0;
  first_row_ = kNoRow;
  num_rows_ = 0;
  return page;
}

namespace {

// A dictionary array with only the dictionary entries its keys name (in the order of the
// dictionary) and its keys renumbered: every 2.0 page stores its dictionary whole, so the
// pages cut from one array (or from the batches of a small accumulation) would each carry
// all of it.
Result<columnar::ArrayRef> with_used_entries(const columnar::ArrayRef& slice) {
  auto dict = columnar::downcast<columnar::DictionaryArray>(slice);
  if (!dict) return slice;
  const auto entries = uint64_t(dict->values()->length());
  // -1 means unused. The first pass marks each named entry with 0, and the second replaces the
  // marks with new positions. For 5 entries and keys 4, 1, null, 4, entries 1 and 4 become 0 and
  // 1, and the keys become 1, 0, 0, 1 with the third still null.
  std::vector<int64_t> renumbered(entries, -1);
  for (int64_t i = 0; i < dict->length(); ++i) {
    if (dict->is_null(i)) continue;
    const int64_t key = dict->key(i);
    // Checked before the key is used as an index; the later pass over the keys relies on this.
    if (key < 0 || uint64_t(key) >= entries)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("dictionary key {} is not below the {} entries", key, entries)));
    renumbered[size_t(key)] = 0;
  }
  std::vector<uint32_t> used;
  for (uint64_t k = 0; k < entries; ++k) {
    if (renumbered[k] < 0) continue;
    renumbered[k] = int64_t(used.size());
    used.push_back(uint32_t(k));
  }
  // When every entry is used, renumbering would change nothing, so the original array is shared.
  if (used.size() == entries) return slice;
  auto values =
      columnar::compute::take(*dict->values(), *columnar::UInt32Array::from(std::move(used)));
  if (!values) return std::unexpected(quarn_core::arrow_error_to_quarn_error(values.error()));
  // Keys of the key type's width, null slots 0.
  const columnar::ArrayData& keys = dict->keys()->data();
  const size_t width = size_t(*keys.type.primitive_width());
  std::vector<uint8_t> bytes(size_t(keys.length) * width, 0);
  for (int64_t i = 0; i < dict->length(); ++i) {
    if (dict->is_null(i)) continue;
    const int64_t key = renumbered[size_t(dict->key(i))];
    // Copies the low bytes of the 64-bit key. Nothing is cut off, because a new key is never
    // larger than the one it replaces and so fits the same width.
    std::memcpy(bytes.data() + size_t(i) * width, &key, width);  // little-endian
  }
  columnar::ArrayData parts;
  parts.type = keys.type;
  parts.length = keys.length;
  // The rebuilt keys start at slot 0, so the validity bits must start there too, even if the slice
  // began further in.
  if (auto nulls = keys.null_bitmap()) parts.nulls = nulls->to_buffer_at_zero();
  parts.buffers.push_back(columnar::Buffer::from_vector(std::move(bytes)));
  auto new_keys = columnar::ArrayData::make(std::move(parts));
  if (!new_keys) return std::unexpected(quarn_core::arrow_error_to_quarn_error(new_keys.error()));
  auto out = columnar::DictionaryArray::make(columnar::make_array(std::move(*new_keys)), *values);
  if (!out) return std::unexpected(quarn_core::arrow_error_to_quarn_error(out.error()));
  return columnar::ArrayRef(std::move(*out));
}

}  // namespace

Result<std::vector<std::vector<columnar::ArrayRef>>> cut_pages(
    std::vector<columnar::ArrayRef> arrays, uint64_t max_page_bytes) {
  if (max_page_bytes == 0)
    return std::unexpected(quarn_core::invalid_input_error("max_page_bytes must be at least 1"));
  std::vector<std::vector<columnar::ArrayRef>> pages;
  // Several arrays stay together as one page, uncut and with their dictionaries untouched; no
  // arrays give no pages.
  if (arrays.size() != 1) {
    if (!arrays.empty()) pages.push_back(std::move(arrays));
    return pages;
  }
  const auto& array = arrays[0];
  const uint64_t length = static_cast<uint64_t>(array->length());
  const uint64_t size = static_cast<uint64_t>(array->buffer_memory_size());
  // The size divided by the limit, rounded up, but never more parts than rows. For 10 rows, 250
  // bytes and a limit of 100 this gives 3 parts of 4 rows, cut as 4, 4 and 2. Cuts follow row
  // counts, not the bytes of each row. An array without rows gives 0 parts and still makes one
  // page below.
  const uint64_t parts = std::min((size + max_page_bytes - 1) / max_page_bytes, length);
  if (parts <= 1) {
    QUARN_ASSIGN_OR_RETURN(auto whole, with_used_entries(array));
    pages.push_back({std::move(whole)});
    return pages;
  }
  const uint64_t part_rows = (length + parts - 1) / parts;
  for (uint64_t offset = 0; offset < length; offset += part_rows) {
    QUARN_ASSIGN_OR_RETURN(
        auto slice, with_used_entries(array->slice(int64_t(offset),
                                                   int64_t(std::min(part_rows, length - offset)))));
    pages.push_back({std::move(slice)});
  }
  return pages;
}

namespace {
thread_local bool encoding_on_this_thread = false;
}  // namespace

// Saves the previous flag so that scopes can nest: when an inner one ends, the outer one is still
// active. The flag is per thread, so the guard must be destroyed on the thread that made it.
EncodeOnThisThread::EncodeOnThisThread() : was_active_(encoding_on_this_thread) {
  encoding_on_this_thread = true;
}
EncodeOnThisThread::~EncodeOnThisThread() {
  encoding_on_this_thread = was_active_;
}
bool EncodeOnThisThread::active() {
  return encoding_on_this_thread;
}

PageEncodeTask spawn_page_encode(std::vector<columnar::ArrayRef> arrays,
                                 std::shared_ptr<const ArrayEncoder> encoder,
                                 columnar::DataType data_type, uint32_t column_index) {
  // The closure owns all its inputs, so it does not depend on the caller's variables if it runs
  // later. An error inside it becomes the task's result.
  return start_page_encode([arrays = std::move(arrays), encoder = std::move(encoder),
                            data_type = std::move(data_type),
                            column_index]() -> Result<PageOutput> {
    uint64_t num_values = 0;
    for (const auto& array : arrays) num_values += static_cast<uint64_t>(array->length());
    QUARN_ASSIGN_OR_RETURN(auto block, block_from_arrays(arrays, num_values));
    // Starts at 0 for each page, so buffer numbering does not depend on other pages.
    uint32_t buffer_index = 0;
    QUARN_ASSIGN_OR_RETURN(auto encoded,
                           encoder->encode(std::move(block), data_type, buffer_index));
    PageOutput page;
    page.buffers = std::move(encoded.data).buffer_list();
    // Only `encoded.data` was moved from above, so the description is still intact.
    page.description = std::move(encoded.encoding);
    page.num_rows = num_values;
    // The task is not told the page's place in the column, so the count starts at 0 here.
    page.first_row = 0;
    page.column_index = column_index;
    return page;
  });
}

}  // namespace quarn_encoding
