/*
 * Turns a page's layout and buffer table into a shared scheduler, row ranges into byte requests,
 * loaded bytes into a decoder, and each drain of that decoder into a task that produces one
 * decoded page. Layout faults come out of create, bad row ranges out of schedule_ranges, and
 * damaged bytes or index entries out of the wait, the drain or the decode, wherever the bytes are
 * first walked. Decoders only move forward, so drains must be made in row order. One set of
 * immutable details is shared by scheduler, decoder and tasks, and its decompressor alternative
 * decides between the fixed and the variable path.
 */
#include "quarn-encoding/primitive_fullzip_decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/columnar/buffer.h"
#include "quarn-encoding/internal/structural_common.h"

namespace quarn_encoding {

namespace {

// Puts one prefix on the errors raised here, so "a page without buffers" is passed on as "full-zip
// page: a page without buffers".
quarn_core::QuarnError page_damaged(std::string message) {
  return internal::damaged("full-zip page: " + std::move(message));
}

// Keeps "the page stores no such levels" (nullopt) apart from "it stores them but this drain has
// none" (an empty vector).
std::optional<std::vector<uint16_t>> levels_if(bool carried, std::vector<uint16_t> levels) {
  if (!carried) return std::nullopt;
  return levels;
}

// Unzips one drain of fixed-width items. The control word kind picks one of three paths: no words,
// so the bytes already are the values; definition only, so one stride fits all items; repetition,
// so items are walked one by one. Each path relies on slices being cut at item boundaries, which
// FixedFullZipDecoder::drain arranges.
class FixedFullZipDecodeTask final : public DecodePageTask {
 public:
  FixedFullZipDecodeTask(std::shared_ptr<const FullZipDecodeDetails> details,
                         std::vector<QuarnBuffer> data, uint64_t bytes_per_value)
      : details_(std::move(details)), data_(std::move(data)), bytes_per_value_(bytes_per_value) {}

  // Counts control words along with values, so it is an upper bound for the value bytes in general
  // and their exact size only when there are no words, which is what decode_values uses it for.
  uint64_t input_bytes() const override {
    uint64_t out = 0;
    for (const QuarnBuffer& slice : data_) out += slice.size();
    return out;
  }

  // Any control word forces a split of words from values, so the answer can be true only for the
  // wordless kind, and then only if the decompressor says the same of itself.
  bool copies_only() const override {
    return details_->items.kind == ControlWordKind::Nil &&
           std::get<0>(details_->value_decompressor)->copies_values();
  }

  Result<DecodedPage> decode() && override {
    const FullZipItems& items = details_->items;
    if (items.kind == ControlWordKind::Nil) return std::move(*this).decode_values();
    // With repetition an item can be a bare control word, such as an empty list that holds no
    // value. Items then differ in size and no stride can be used, so those kinds fall through to
    // the general unzip below.
    if (!control_word_has_rep(items.kind)) return std::move(*this).decode_defined();
    FixedUnzip unzipped;
    // The values are at most the loaded bytes (less the control words): room made once
    // rather than regrown value by value, which for pages of large values (this layout's
    // kind) copied each batch's bytes again at every doubling.
    unzipped.values.reserve(input_bytes());
    for (const QuarnBuffer& slice : data_) {
      // The limit is the largest possible number because the slices were already cut to the wanted
      // rows. Levels, values and the count pile up in `unzipped` from slice to slice.
      QUARN_ASSIGN_OR_RETURN(uint64_t used,
                             unzip_fixed(slice.bytes(), items, bytes_per_value_,
                                         std::numeric_limits<uint64_t>::max(), unzipped));
      // An unzip that stops early would leave the next slice starting at the wrong item, so
      // leftover bytes are an error here.
      if (used != slice.size()) return std::unexpected(page_damaged("a slice ends inside an item"));
    }
    FixedWidthDataBlock values;
    values.data = QuarnBuffer::owned(std::move(unzipped.values));
    values.bits_per_value = 8 * bytes_per_value_;
    // This counts values, not levels: the list rows [1, 2], [], [3] give four levels but three
    // values.
    values.num_values = unzipped.num_values;
    const auto& decompressor = std::get<0>(details_->value_decompressor);
    QUARN_ASSIGN_OR_RETURN(DataBlock data, decompressor->decompress(std::move(values)));
    // Taken before the call because `data` is moved into one of its arguments, and the order in
    // which arguments are evaluated is not fixed.
    uint64_t count = data.num_values();
    return decoded_page(std::move(data),
                        levels_if(control_word_has_rep(items.kind), std::move(unzipped.rep)),
                        levels_if(control_word_has_def(items.kind), std::move(unzipped.def)),
                        details_->def_meaning, count);
  }

 private:
  // Without control words the loaded items are the values, back to back: the bytes of one
  // slice go on as they are (when aligned for their width), several are joined once.
  Result<DecodedPage> decode_values() && {
    // Checked slice by slice, since a check of the sum could miss a split value: at 4 bytes per
    // value, slices of 3 and 5 bytes add up to a valid 8, yet both end inside a value.
    for (const QuarnBuffer& slice : data_) {
      if (slice.size() % bytes_per_value_ != 0) {
        return std::unexpected(page_damaged("an item's value passes its buffer"));
      }
    }
    FixedWidthDataBlock values;
    values.bits_per_value = 8 * bytes_per_value_;
    values.num_values = input_bytes() / bytes_per_value_;
    // Only power-of-two widths ask for an aligned address. A 4-byte value needs an address
    // divisible by 4, while a 12-byte value gets alignment 1 and passes at any address. A single
    // slice that fails the test is copied like several slices are.
    const uint64_t alignment = std::has_single_bit(bytes_per_value_) ? bytes_per_value_ : 1;
    if (data_.size() == 1 && reinterpret_cast<uintptr_t>(data_[0].data()) % alignment == 0) {
      values.data = std::move(data_[0]);
    } else {
      std::vector<uint8_t> joined(input_bytes());
      uint64_t at = 0;
      for (const QuarnBuffer& slice : data_) {
        // An empty slice may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (slice.size() > 0) std::memcpy(joined.data() + at, slice.data(), slice.size());
        at += slice.size();
      }
      values.data = QuarnBuffer::owned(std::move(joined));
    }
    const auto& decompressor = std::get<0>(details_->value_decompressor);
    QUARN_ASSIGN_OR_RETURN(DataBlock data, decompressor->decompress(std::move(values)));
    uint64_t count = data.num_values();
    return decoded_page(std::move(data), std::nullopt, std::nullopt, details_->def_meaning, count);
  }

  // Definition words without repetition: one stride, so the levels and values are sized
  // from the loaded bytes and written in one pass (the values left unfilled until then).
  Result<DecodedPage> decode_defined() && {
    const FullZipItems& items = details_->items;
    // A 1-byte word with 4-byte values gives a stride of 5. A null item takes the full stride too,
    // because its value bytes are stored as filler.
    const uint64_t stride = control_word_bytes(items.kind) + bytes_per_value_;
    uint64_t total = 0;
    // Divided per slice because items do not span slices: at stride 5, slices of 25 and 10 bytes
    // hold 5 + 2 = 7 items.
    for (const QuarnBuffer& slice : data_) total += slice.size() / stride;
    auto values = columnar::MutableBuffer::for_overwrite(int64_t(total * bytes_per_value_));
    std::vector<uint16_t> def(total);
    uint64_t at = 0;
    for (const QuarnBuffer& slice : data_) {
      // `at` counts items, so it indexes the levels directly and the value bytes after scaling.
      // After a first slice of 5 items of 4 bytes, the second writes levels from 5 and values from
      // byte 20.
      QUARN_ASSIGN_OR_RETURN(
          uint64_t n, unzip_defined_into(slice.bytes(), items, bytes_per_value_, def.data() + at,
                                         values.data() + at * bytes_per_value_));
      at += n;
    }
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::borrowed(values.freeze());
    block.bits_per_value = 8 * bytes_per_value_;
    // Nulls are counted as well, so here values and levels are equally many, unlike on the
    // repetition path.
    block.num_values = total;
    const auto& decompressor = std::get<0>(details_->value_decompressor);
    QUARN_ASSIGN_OR_RETURN(DataBlock data, decompressor->decompress(std::move(block)));
    uint64_t count = data.num_values();
    return decoded_page(std::move(data), std::nullopt, std::move(def), details_->def_meaning,
                        count);
  }

  std::shared_ptr<const FullZipDecodeDetails> details_;
  // In row order. decode_values may move the only slice out, which is one reason decode can be
  // called just on an expiring task.
  std::vector<QuarnBuffer> data_;
  // Width of a value as stored, before decompression and without its control word.
  uint64_t bytes_per_value_;
};

// Finishes one drain of a variable-width page. The bytes were unzipped when they arrived, so all
// that remains is to decompress the block and attach the levels that the control word kind
// carries.
class VariableFullZipDecodeTask final : public DecodePageTask {
 public:
  VariableFullZipDecodeTask(std::shared_ptr<const FullZipDecodeDetails> details,
                            VariableWidthBlock block, std::vector<uint16_t> rep,
                            std::vector<uint16_t> def)
      : details_(std::move(details)),
        block_(std::move(block)),
        rep_(std::move(rep)),
        def_(std::move(def)) {}

  // The values' bytes: the offsets of the drain say how many.
  uint64_t input_bytes() const override {
    // The data buffer is the whole load, shared by all drains, so its size would overstate this
    // one. Offsets 2, 2, 5 mean 3 bytes. A buffer too short for one offset, or a last offset below
    // the first, counts as 0 instead of wrapping. The offsets are read with memcpy because they
    // sit in a plain byte buffer.
    if (block_.offsets.size() < 4) return 0;
    uint32_t first, last;
    std::memcpy(&first, block_.offsets.data(), 4);
    std::memcpy(&last, block_.offsets.data() + block_.offsets.size() - 4, 4);
    return last >= first ? last - first : 0;
  }

  Result<DecodedPage> decode() && override {
    // This alternative is sure to be set, since decoder_for builds the variable decoder only when
    // is_fixed() is false.
    const auto& decompressor = std::get<1>(details_->value_decompressor);
    QUARN_ASSIGN_OR_RETURN(DataBlock data, decompressor->decompress(std::move(block_)));
    uint64_t count = data.num_values();
    ControlWordKind kind = details_->items.kind;
    return decoded_page(std::move(data), levels_if(control_word_has_rep(kind), std::move(rep_)),
                        levels_if(control_word_has_def(kind), std::move(def_)),
                        details_->def_meaning, count);
  }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  VariableWidthBlock block_;
  std::vector<uint16_t> rep_;
  std::vector<uint16_t> def_;
};

// Keeps the stored order of the layers and stops at the first one that cannot be converted.
Result<std::vector<LayerKind>> stored_layers(const google::protobuf::RepeatedField<int>& layers) {
  std::vector<LayerKind> out;
  for (int layer : layers) {
    if (layer == pb::RepdefUnspecified) {
      return std::unexpected(page_damaged("Unspecified repdef layer"));
    }
    QUARN_ASSIGN_OR_RETURN(LayerKind kind, layer_kind_from_stored(uint32_t(layer)));
    out.push_back(kind);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const FullZipScheduler>> FullZipScheduler::create(
    const pb::FullZipLayout& layout, std::span<const BufferSpan> buffers, uint64_t rows_in_page,
    uint64_t priority, uint64_t items_per_row, const DecompressorStrategy& strategy) {
  // Without this check, a layout with neither width set would fail has_bits_per_value() below and
  // be read as variable-width.
  if (layout.details_case() == pb::FullZipLayout::DETAILS_NOT_SET) {
    return std::unexpected(page_damaged("Full-zip layout must have a `details` field"));
  }
  if (!layout.has_value_compression()) {
    return std::unexpected(page_damaged("a layout without its value compression"));
  }
  if (buffers.empty()) return std::unexpected(page_damaged("a page without buffers"));
  // With 0 items per row a drain would want nothing and succeed with an empty page, whatever
  // number of rows was asked for.
  if (items_per_row == 0) return std::unexpected(page_damaged("0 items per row"));
  auto details = std::make_shared<FullZipDecodeDetails>();
  QUARN_ASSIGN_OR_RETURN(details->def_meaning, stored_layers(layout.layers()));
  // Needs def_meaning already filled in, so the layers are converted first.
  QUARN_ASSIGN_OR_RETURN(
      details->items, full_zip_items(layout.bits_rep(), layout.bits_def(), details->def_meaning));
  details->items_per_row = items_per_row;
  // The choice made here fixes the variant's alternative, and is_fixed() and each later std::get
  // rest on it.
  if (layout.has_bits_per_value()) {
    QUARN_ASSIGN_OR_RETURN(details->value_decompressor,
                           strategy.for_fixed_width_values(layout.value_compression()));
  } else {
    QUARN_ASSIGN_OR_RETURN(details->value_decompressor,
                           strategy.for_variable_width_values(layout.value_compression()));
  }
  // The constructor is private, so make_shared cannot be used. The object must still be owned by a
  // shared_ptr, because schedule_ranges calls shared_from_this().
  std::shared_ptr<FullZipScheduler> out(new FullZipScheduler());
  out->data_buf_position_ = buffers[0].first;
  out->data_buf_size_ = buffers[0].second;
  out->priority_ = priority;
  out->rows_in_page_ = rows_in_page;
  if (buffers.size() > 1) {
    uint64_t entries = 0;
    // The index holds one start per entry plus a closing end, hence entries + 1. Refusing
    // UINT64_MAX keeps that addition from wrapping to 0. For 3 rows of one item, an index of 8
    // bytes has 4 entries and so a width of 2.
    if (__builtin_mul_overflow(rows_in_page, items_per_row, &entries) || entries == UINT64_MAX) {
      return std::unexpected(page_damaged("more rows than the address range"));
    }
    QUARN_ASSIGN_OR_RETURN(uint64_t width, full_zip_index_width(buffers[1].second, entries + 1));
    out->rep_index_ = FullZipRepIndexDetails{buffers[1].first, width};
  } else if (!details->is_fixed()) {
    // Value lengths vary, so a row's position cannot be computed and has to be looked up.
    return std::unexpected(page_damaged("a variable-width page without a repetition index"));
  }
  out->details_ = std::move(details);
  return std::shared_ptr<const FullZipScheduler>(std::move(out));
}

std::string FullZipScheduler::debug() const {
  return fmt::format(
      "FullZipScheduler {{ data_buf_position: {}, rep_index: {}, priority: {}, rows_in_page: {}, "
      "bits_per_offset: {} }}",
      data_buf_position_,
      rep_index_
          ? fmt::format("Some({}, {})", rep_index_->buf_position, rep_index_->bytes_per_value)
          : std::string("None"),
      priority_, rows_in_page_, bits_per_offset_);
}

// Without an index the byte ranges are computed and requested at once. With one, only the index
// entries are requested here, and the data request is made inside the wait from what they say.
Result<Deferred<std::unique_ptr<StructuralPageDecoder>>> FullZipScheduler::schedule_ranges(
    const std::vector<U64Range>& ranges, EncodingsIo& io) const {
  uint64_t rows = 0;
  for (const U64Range& range : ranges) {
    // Must come before range.size(), which would be meaningless for a range that ends before it
    // starts. Overlapping ranges are allowed and their rows count each time.
    if (range.end < range.start || range.end > rows_in_page_) {
      return std::unexpected(page_damaged(
          fmt::format("rows [{}, {}) of a page of {}", range.start, range.end, rows_in_page_)));
    }
    rows += range.size();
  }
  uint64_t per_row = details_->items_per_row;
  if (!rep_index_) {
    // Holds the fixed alternative, because create refuses a variable-width page that has no index.
    const auto& fixed = std::get<0>(details_->value_decompressor);
    std::vector<RowRange64> rows64;
    for (const U64Range& r : ranges) rows64.push_back({r.start, r.end});
    QUARN_ASSIGN_OR_RETURN(std::vector<RowRange64> bytes,
                           full_zip_fixed_byte_ranges(rows64, per_row, details_->items,
                                                      fixed->bits_per_value(), data_buf_position_));
    std::vector<U64Range> request;
    for (const RowRange64& b : bytes) request.push_back({b.start, b.end});
    auto wait = io.request_ranges(std::move(request), priority_);
    // Capturing shared_from_this() keeps the scheduler alive until the wait has run, even if the
    // caller lets go of it.
    return Deferred<std::unique_ptr<StructuralPageDecoder>>(
        [self = shared_from_this(), wait = std::move(wait),
         rows]() mutable -> Result<std::unique_ptr<StructuralPageDecoder>> {
          QUARN_ASSIGN_OR_RETURN(std::vector<objstore::Bytes> loaded, wait());
          return self->decoder_for(std::move(loaded), rows);
        });
  }
  uint64_t w = rep_index_->bytes_per_value;
  std::vector<U64Range> entries;
  for (const U64Range& r : ranges) {
    // Two entries per range, its start and its end. With 2-byte entries, rows [0, 1) and [2, 3)
    // read the entries at 0, 2, 4 and 6. The closing entry makes a range that ends at the last row
    // work too, and create has checked that rows times items per row fits.
    for (uint64_t row : {r.start * per_row, r.end * per_row}) {
      uint64_t at = rep_index_->buf_position + row * w;
      entries.push_back({at, at + w});
    }
  }
  auto wait_entries = io.request_ranges(std::move(entries), priority_);
  // The data request goes out on the decode side, after scheduling (and the read's hold on
  // the I/O adapter) may have ended, so the wait keeps the adapter alive itself.
  return Deferred<std::unique_ptr<StructuralPageDecoder>>(
      [self = shared_from_this(), wait_entries = std::move(wait_entries),
       held = io.weak_from_this().lock(), raw = &io, w,
       rows]() mutable -> Result<std::unique_ptr<StructuralPageDecoder>> {
        // An adapter that no shared_ptr owns gives a null `held`. The plain pointer is used then,
        // and the caller must keep the adapter alive until the wait is done.
        EncodingsIo& io = held ? *held : *raw;
        QUARN_ASSIGN_OR_RETURN(std::vector<objstore::Bytes> loaded, wait_entries());
        std::vector<uint8_t> joined;
        for (const objstore::Bytes& b : loaded) {
          joined.insert(joined.end(), b.data(), b.data() + b.size());
        }
        // Loads have to be joined in request order, so that the offsets come out as start, end,
        // start, end.
        QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, unpack_index_entries(joined, w));
        // An odd count would make offsets[k + 1] below read past the end.
        if (offsets.size() % 2 != 0) {
          return std::unexpected(page_damaged("an index entry is missing"));
        }
        std::vector<U64Range> request;
        for (size_t k = 0; k < offsets.size(); k += 2) {
          uint64_t start = offsets[k], end = offsets[k + 1];
          // Offsets are relative to the data buffer. Both ends are checked against its size before
          // its position is added, so a damaged entry cannot lead to a read outside the buffer.
          if (end < start || end > self->data_buf_size_) {
            return std::unexpected(page_damaged(fmt::format(
                "index entries [{}, {}) of {} data bytes", start, end, self->data_buf_size_)));
          }
          request.push_back({self->data_buf_position_ + start, self->data_buf_position_ + end});
        }
        // The trailing call waits for this second load on the spot.
        QUARN_ASSIGN_OR_RETURN(std::vector<objstore::Bytes> data,
                               io.request_ranges(std::move(request), self->priority_)());
        return self->decoder_for(std::move(data), rows);
      });
}

// Last step of both waits; `rows` is the total over the requested ranges and becomes the decoder's
// budget for drains.
Result<std::unique_ptr<StructuralPageDecoder>> FullZipScheduler::decoder_for(
    std::vector<objstore::Bytes> loaded, uint64_t rows) const {
  if (details_->is_fixed()) {
    std::deque<QuarnBuffer> data;
    for (const objstore::Bytes& b : loaded) {
      // Empty loads are left out because drain treats a step that takes neither bytes nor rows as
      // damage.
      if (b.size() > 0) data.push_back(QuarnBuffer::from_bytes(b, 1));
    }
    return std::make_unique<FixedFullZipDecoder>(details_, std::move(data), rows);
  }
  // These only view the loaded bytes. The unzip result has its own vectors, so the loads may go
  // once this function returns.
  std::vector<std::span<const uint8_t>> spans;
  for (const objstore::Bytes& b : loaded)
    spans.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  QUARN_ASSIGN_OR_RETURN(VariableUnzip unzipped, unzip_variable(spans, details_->items));
  QUARN_ASSIGN_OR_RETURN(auto decoder,
                         VariableFullZipDecoder::create(details_, std::move(unzipped), rows));
  return decoder;
}

// The width is read through the member, as the parameter has been moved from by then. That needs
// details_ to be declared before bytes_per_value_.
FixedFullZipDecoder::FixedFullZipDecoder(std::shared_ptr<const FullZipDecodeDetails> details,
                                         std::deque<QuarnBuffer> data, uint64_t num_rows)
    : details_(std::move(details)),
      data_(std::move(data)),
      bytes_per_value_(std::get<0>(details_->value_decompressor)->bits_per_value() / 8),
      num_rows_(num_rows) {}

std::string FixedFullZipDecoder::debug() const {
  return fmt::format(
      "FixedFullZipDecoder {{ offset_in_current: {}, bytes_per_value: {}, num_rows: {} }}",
      offset_in_current_, bytes_per_value_, num_rows_);
}

// Cuts whole rows off the front buffer until the drain is filled, going on into the next buffer
// when one runs out. Nothing is unzipped here; that is left to the task.
Result<std::unique_ptr<DecodePageTask>> FixedFullZipDecoder::drain(uint64_t num_rows) {
  // Written as a subtraction so a huge num_rows cannot overflow; rows_drained_ never passes
  // num_rows_, so it cannot go below zero.
  if (num_rows > num_rows_ - rows_drained_) {
    return std::unexpected(page_damaged(
        fmt::format("a drain of {} rows where {} remain", num_rows, num_rows_ - rows_drained_)));
  }
  uint64_t wanted = num_rows * details_->items_per_row;
  std::vector<QuarnBuffer> slices;
  while (wanted > 0) {
    if (data_.empty()) return std::unexpected(page_damaged("the loaded rows end early"));
    const QuarnBuffer& front = data_.front();
    std::span<const uint8_t> rest = front.bytes().subspan(offset_in_current_);
    QUARN_ASSIGN_OR_RETURN(FixedCut cut,
                           cut_fixed_items(rest, details_->items, bytes_per_value_, wanted));
    // Such a cut would change neither the offset nor `wanted`, and the loop would never end.
    if (cut.bytes == 0 && cut.rows == 0) {
      return std::unexpected(page_damaged("a row that takes no bytes"));
    }
    // `front` refers into the deque, so the slice and the size comparison must be done before
    // pop_front.
    slices.push_back(front.slice_bytes(offset_in_current_, cut.bytes));
    offset_in_current_ += cut.bytes;
    if (offset_in_current_ == front.size()) {
      data_.pop_front();
      offset_in_current_ = 0;
    }
    wanted -= cut.rows;
  }
  rows_drained_ += num_rows;
  return std::make_unique<FixedFullZipDecodeTask>(details_, std::move(slices), bytes_per_value_);
}

Result<std::unique_ptr<VariableFullZipDecoder>> VariableFullZipDecoder::create(
    std::shared_ptr<const FullZipDecodeDetails> details, VariableUnzip unzipped,
    uint64_t num_rows) {
  // Each row is bounded by its own marker and the next, so n rows need n + 1 markers, and drain
  // can read the one at `to` even after the last row.
  if (unzipped.repdef_starts.size() != num_rows + 1) {
    return std::unexpected(page_damaged(fmt::format("the loaded bytes hold {} rows, not {}",
                                                    unzipped.repdef_starts.size() - 1, num_rows)));
  }
  std::unique_ptr<VariableFullZipDecoder> out(new VariableFullZipDecoder());
  out->details_ = std::move(details);
  // The value bytes are moved out before the rest becomes const and shared. From then on they are
  // in data_, and unzipped_->data must not be used.
  out->data_ = columnar::Buffer::from_vector(std::move(unzipped.data));
  out->unzipped_ = std::make_shared<const VariableUnzip>(std::move(unzipped));
  out->num_rows_ = num_rows;
  return out;
}

std::string VariableFullZipDecoder::debug() const {
  return fmt::format("VariableFullZipDecoder {{ current_idx: {}, num_rows: {} }}", current_idx_,
                     num_rows_);
}

Result<std::unique_ptr<DecodePageTask>> VariableFullZipDecoder::drain(uint64_t num_rows) {
  if (num_rows > num_rows_ - current_idx_) {
    return std::unexpected(page_damaged(
        fmt::format("a drain of {} rows where {} remain", num_rows, num_rows_ - current_idx_)));
  }
  const VariableUnzip& u = *unzipped_;
  uint64_t from = current_idx_, to = current_idx_ + num_rows;
  // The markers are byte positions, so a marker of 8 is offset number 2.
  uint64_t first_offset = u.offset_starts[from] / sizeof(uint32_t);
  uint64_t last_offset = u.offset_starts[to] / sizeof(uint32_t);
  VariableWidthBlock block;
  block.data = QuarnBuffer::borrowed(data_);
  // One offset more than there are values, to close the last one. Offsets are not shifted to start
  // at 0, because they point into the shared bytes of the whole load: for "ab", null, "", "xyz"
  // they are 0, 2, 2, 2, 5, and the last two rows get 2, 2, 5.
  block.offsets = QuarnBuffer::owned(
      std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(u.offsets.data() + first_offset),
                           reinterpret_cast<const uint8_t*>(u.offsets.data() + last_offset + 1)));
  block.bits_per_offset = 32;
  block.num_values = u.visible_item_counts[to] - u.visible_item_counts[from];
  // A page without one kind of levels leaves that vector empty while the row markers still count
  // up, so the markers must not be applied to it.
  auto slice = [&](const std::vector<uint16_t>& levels) {
    if (levels.empty()) return std::vector<uint16_t>();
    return std::vector<uint16_t>(levels.begin() + u.repdef_starts[from],
                                 levels.begin() + u.repdef_starts[to]);
  };
  current_idx_ = to;
  return std::make_unique<VariableFullZipDecodeTask>(details_, std::move(block), slice(u.rep),
                                                     slice(u.def));
}

}  // namespace quarn_encoding
