/*
 * Stores a struct of fixed-width fields row by row in one page buffer and splits it into columns
 * again on reading. The encoder runs one inner encoder per field, flattens fixed-size lists and
 * zips the results into a single fixed-width block. On reading, the scheduler turns row ranges
 * into byte ranges and its deferred load hands the bytes to a decoder, which copies each field out
 * with a stride of one row. Both sides must agree on field order and widths, which the reader
 * takes from the struct type and not from the stored description.
 */
#include "quarn-encoding/encodings/physical/packed_struct.h"

#include <fmt/format.h>

#include <cstring>

#include "quarn-arrow/array.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

QuarnError refused(std::string_view message) {
  return quarn_core::invalid_input_error_owned(std::string(message));
}

// The byte widths of the fields; none when a field has no fixed width.
Result<std::vector<uint64_t>> field_widths(const columnar::Fields& fields) {
  std::vector<uint64_t> widths;
  widths.reserve(fields.size());
  for (const auto& field : fields) {
    // A width of zero is refused along with a missing one. Together with the check for empty field
    // lists in `make_packed_struct_scheduler`, this keeps the row width above zero, and the
    // decoder divides by it.
    auto width = quarn_arrow::data_type_byte_width_opt(field->type());
    if (!width || *width <= 0)
      return std::unexpected(QuarnError::internal(
          fmt::format("Expecting fixed stride data type, found {}", field->type().to_string())));
    widths.push_back(uint64_t(*width));
  }
  return widths;
}

// Holds one inner encoder per struct field, matched by position. `encode` is const and keeps its
// working state in locals.
class PackedStructEncoder final : public ArrayEncoder {
 public:
  explicit PackedStructEncoder(std::vector<std::unique_ptr<ArrayEncoder>> inner)
      : inner_(std::move(inner)) {}

  std::string debug() const override {
    std::string inner;
    for (size_t i = 0; i < inner_.size(); ++i) inner += (i ? ", " : "") + inner_[i]->debug();
    return fmt::format("PackedStructEncoder {{ inner_encoders: [{}] }}", inner);
  }

  // Encodes the children first, then flattens, then zips, so an unsupported child fails before
  // `buffer_index` is touched. The whole struct takes one buffer index, however many fields it
  // has.
  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    // Rows of a packed page have no validity: a page with null struct rows cannot be stored
    // in this form, and is refused rather than written as if every row were valid.
    if (data.kind() == DataBlockKind::Nullable || data.kind() == DataBlockKind::AllNull)
      return std::unexpected(
          refused("Packed struct encoder cannot encode null struct rows; write the struct "
                  "without the packed marker to store its validity"));
    if (data_type.id() != columnar::TypeId::Struct)
      return std::unexpected(QuarnError::internal("Struct datatype expected"));
    auto* block = data.get_if<StructDataBlock>();
    if (block == nullptr)
      return std::unexpected(QuarnError::internal(fmt::format(
          "PackedStructEncoder expects a struct block, got {}", data_block_name(data))));
    const auto& fields = data_type.fields();
    // An empty struct must stop here, since `flat.front()` below needs at least one child; the
    // other two comparisons keep the indexing by `j` in bounds for all three lists.
    if (block->children.empty() || block->children.size() != fields.size() ||
        inner_.size() != fields.size())
      return std::unexpected(QuarnError::internal(
          fmt::format("a packed struct of {} fields given {} children and {} encoders",
                      fields.size(), block->children.size(), inner_.size())));

    std::vector<EncodedBlock> encoded;
    encoded.reserve(fields.size());
    for (size_t j = 0; j < fields.size(); ++j) {
      // Each child numbers its buffers from its own zero. Those buffers are merged into the shared
      // one, so counting them in the page's `buffer_index` would leave gaps in the page's
      // numbering.
      uint32_t own_index = 0;
      QUARN_ASSIGN_OR_RETURN(auto child, inner_[j]->encode(std::move(block->children[j]),
                                                           fields[j]->type(), own_index));
      encoded.push_back(std::move(child));
    }

    std::vector<FixedWidthDataBlock> flat;
    flat.reserve(encoded.size());
    for (auto& child : encoded) {
      if (auto* fixed = child.data.get_if<FixedWidthDataBlock>()) {
        flat.push_back(std::move(*fixed));
      } else if (auto* list = child.data.get_if<FixedSizeListBlock>()) {
        // A list value becomes one wide fixed-width value so that it can be zipped like a scalar.
        // Nulls inside the list have no place in the packed row, so a list that cannot be
        // flattened is an error.
        auto flattened = std::move(*list).try_flatten_list();
        if (!flattened)
          return std::unexpected(
              refused("Packed struct encoder cannot pack nullable fixed-width data blocks"));
        flat.push_back(std::move(*flattened));
      } else {
        return std::unexpected(refused(
            "Packed struct encoder currently only implemented for fixed-width data blocks"));
      }
    }

    // The width of a packed row is the sum of its children: 32 and 64 bits make a 96-bit value, or
    // 12 bytes per row. No padding is counted between fields.
    uint64_t total_bits = 0;
    for (const auto& child : flat) total_bits += child.bits_per_value;
    const uint64_t num_values = flat.front().num_values;
    std::vector<std::pair<QuarnBuffer, uint64_t>> columns;
    columns.reserve(flat.size());
    for (auto& child : flat) columns.emplace_back(std::move(child.data), child.bits_per_value);
    QUARN_ASSIGN_OR_RETURN(auto zipped, QuarnBuffer::zip_into_one(std::move(columns), num_values));

    const uint32_t index = buffer_index++;
    EncodedBlock out;
    auto* packed = out.encoding.mutable_packed_struct();
    // Only the data was moved out of `encoded` above; the descriptions are still there and are
    // added in field order.
    for (auto& child : encoded) *packed->add_inner() = std::move(child.encoding);
    packed->mutable_buffer()->set_buffer_index(index);
    packed->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
    out.data =
        DataBlock(FixedWidthDataBlock{std::move(zipped), total_bits, num_values, new_block_info()});
    return out;
  }

 private:
  std::vector<std::unique_ptr<ArrayEncoder>> inner_;
};

// Owns the loaded rows as one packed byte array, numbered from 0 at the first scheduled row.
// `decode` is const and copies out of it, so the same rows can be decoded again.
class PackedStructPageDecoder final : public PageValueDecoder {
 public:
  PackedStructPageDecoder(std::vector<uint8_t> data, columnar::Fields fields,
                          std::vector<uint64_t> widths, uint64_t row_width)
      : data_(std::move(data)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        row_width_(row_width) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t loaded = data_.size() / row_width_;
    // The subtraction runs only once `rows_to_skip` is known not to exceed `loaded`, so it cannot
    // wrap, as the sum of two large arguments could.
    if (rows_to_skip > loaded || num_rows > loaded - rows_to_skip)
      return std::unexpected(QuarnError::internal(
          fmt::format("a packed struct decode of rows [{}, {}) beyond the {} loaded rows",
                      rows_to_skip, rows_to_skip + num_rows, loaded)));
    StructDataBlock block;
    block.block_info = new_block_info();
    block.children.reserve(fields_.size());
    uint64_t field_offset = 0;
    for (size_t j = 0; j < fields_.size(); ++j) {
      const uint64_t w = widths_[j];
      std::vector<uint8_t> bytes(size_t(num_rows * w));
      // Points at this field in the first wanted row, then moves on by whole rows. With widths 4
      // and 8 the row width is 12; skipping one row, the second field starts at byte 12 + 4 = 16
      // and is next read at 28.
      const uint8_t* row = data_.data() + rows_to_skip * row_width_ + field_offset;
      for (uint64_t i = 0; i < num_rows; ++i, row += row_width_)
        std::memcpy(bytes.data() + i * w, row, size_t(w));
      FixedWidthDataBlock values{QuarnBuffer::owned(std::move(bytes)), 8 * w, num_rows,
                                 new_block_info()};
      // Gives a field whose type is a list its list form back, undoing the flattening done by the
      // encoder.
      block.children.push_back(unflatten_list(std::move(values), fields_[j]->type()));
      field_offset += w;
    }
    return DataBlock(std::move(block));
  }

 private:
  std::vector<uint8_t> data_;
  columnar::Fields fields_;
  std::vector<uint64_t> widths_;
  uint64_t row_width_;
};

// Reads the packed buffer directly: `schedule_ranges` needs only the buffer's offset and the row
// width, and the inner schedulers serve `debug`.
class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<std::unique_ptr<PageScheduler>> inner,
                            columnar::Fields fields, std::vector<uint64_t> widths,
                            uint64_t buffer_offset)
      : inner_(std::move(inner)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        buffer_offset_(buffer_offset) {
    for (uint64_t w : widths_) row_width_ += w;
  }

  std::string debug() const override {
    std::string inner;
    for (size_t i = 0; i < inner_.size(); ++i) inner += (i ? ", " : "") + inner_[i]->debug();
    std::string fields;
    for (size_t i = 0; i < fields_.size(); ++i)
      fields += (i ? ", " : "") + fields_[i]->name() + ": " + fields_[i]->type().to_string();
    return fmt::format(
        "PackedStructPageScheduler {{ _inner_schedulers: [{}], fields: [{}], buffer_offset: {} }}",
        inner, fields, buffer_offset_);
  }

  // Row ranges map straight to byte ranges because all rows have the same width: with a buffer
  // offset of 100 and 12-byte rows, rows [2, 5) are bytes [124, 160). The request is issued here;
  // waiting for it and copying happen in the returned function.
  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    const uint64_t w = row_width_;
    std::vector<U64Range> bytes;
    bytes.reserve(ranges.size());
    for (const auto& r : ranges)
      bytes.push_back({buffer_offset_ + r.start * w, buffer_offset_ + r.end * w});
    auto pending = io.request_ranges(std::move(bytes), priority);
    // The captures are copies, so the load does not refer back to the scheduler. It moves `fields`
    // and `widths` into the decoder, so it is meant to be called once.
    return [pending = std::move(pending), fields = fields_, widths = widths_,
            w]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      // One contiguous copy, so that row arithmetic never crosses a buffer boundary.
      size_t total = 0;
      for (const auto& b : buffers) total += b.size();
      std::vector<uint8_t> data(total);
      size_t at = 0;
      for (const auto& b : buffers) {
        // An empty buffer may have a null data pointer, which `memcpy` does not allow even for
        // zero bytes.
        if (b.size() > 0) std::memcpy(data.data() + at, b.data(), b.size());
        at += b.size();
      }
      return std::make_unique<PackedStructPageDecoder>(std::move(data), std::move(fields),
                                                       std::move(widths), w);
    };
  }

 private:
  std::vector<std::unique_ptr<PageScheduler>> inner_;
  columnar::Fields fields_;
  std::vector<uint64_t> widths_;
  uint64_t buffer_offset_;
  uint64_t row_width_ = 0;
};

}  // namespace

std::unique_ptr<ArrayEncoder> make_packed_struct_encoder(
    std::vector<std::unique_ptr<ArrayEncoder>> inner_encoders) {
  return std::make_unique<PackedStructEncoder>(std::move(inner_encoders));
}

// Checks the type before any reader exists: it must be a struct with at least one field, and every
// field must have a positive fixed width.
Result<std::unique_ptr<PageScheduler>> make_packed_struct_scheduler(
    std::vector<std::unique_ptr<PageScheduler>> inner, const columnar::DataType& struct_type,
    uint64_t buffer_offset) {
  if (struct_type.id() != columnar::TypeId::Struct)
    return std::unexpected(QuarnError::internal("Struct datatype expected"));
  const auto& fields = struct_type.fields();
  QUARN_ASSIGN_OR_RETURN(auto widths, field_widths(fields));
  if (fields.empty())
    return std::unexpected(QuarnError::internal("a packed struct without fields"));
  return std::make_unique<PackedStructPageScheduler>(std::move(inner), fields, std::move(widths),
                                                     buffer_offset);
}

}  // namespace quarn_encoding
