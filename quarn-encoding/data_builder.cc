/*
 * Copies row ranges out of decoded blocks of one shape and joins them into a single new block. The
 * first block handed to `DataBlockBuilder::append` picks an appender through `new_appender`; later
 * blocks go to that same appender, which refuses those of another shape. An appender tests the
 * block's shape, its row range and the bytes really present before it grows its own vectors. Lists
 * and structs pass the work down to inner appenders, so the bytes end up in the fixed-width, bit
 * and variable-width ones. `finish` moves the vectors into the result and must be the last call.
 */
#include "quarn-encoding/data_builder.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

#include "platform/columnar/bitmap.h"

namespace quarn_encoding {

using quarn_core::QuarnError;

namespace {

QuarnError refused(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

// Tests rows against the count the block claims, not the bytes it holds, so appenders that copy
// bytes test their buffer sizes as well. An empty range passes, even one that starts at the end:
// rows 4..4 of a 4-value block are accepted.
Result<void> check_rows(const DataBlock& block, RowRange rows) {
  if (rows.start > rows.end || rows.end > block.num_values())
    return std::unexpected(
        refused(fmt::format("rows {}..{} lie outside a {} block of {} values", rows.start, rows.end,
                            data_block_name(block), block.num_values())));
  return {};
}

QuarnError wrong_shape(std::string_view appender, const DataBlock& block) {
  return refused(fmt::format("{} cannot append a {} block of another shape", appender,
                             data_block_name(block)));
}

// Values of whole bytes, joined as raw bytes. `bits_per_value` must be a nonzero multiple of 8,
// which `new_appender` ensures; a smaller width would make `bytes_per_value_` 0 and the divisions
// below would divide by zero.
class FixedWidthDataBlockBuilder final : public DataBlockAppender {
 public:
  FixedWidthDataBlockBuilder(uint64_t bits_per_value, uint64_t estimated_bytes)
      : bits_per_value_(bits_per_value), bytes_per_value_(bits_per_value / 8) {
    values_.reserve(static_cast<size_t>(estimated_bytes));
  }

  std::string debug() const override {
    return fmt::format(
        "FixedWidthDataBlockBuilder {{ bits_per_value: {}, bytes_per_value: {}, values: {} bytes "
        "of {} "
        "reserved }}",
        bits_per_value_, bytes_per_value_, values_.size(), values_.capacity());
  }

  // Holds all the tests of `append` without changing anything, so that `StructDataBlockBuilder`
  // can ask every child first and copy afterwards.
  Result<void> check(const DataBlock& block, RowRange rows) const {
    const auto* fixed = block.get_if<FixedWidthDataBlock>();
    if (fixed == nullptr || fixed->bits_per_value != bits_per_value_)
      return std::unexpected(wrong_shape("FixedWidthDataBlockBuilder", block));
    QUARN_TRY(check_rows(block, rows));
    // Dividing the buffer size, rather than multiplying `rows.end` by the width, keeps a huge row
    // number from wrapping past the test. With 4-byte values, a 10-byte buffer holds 2 whole
    // values, so rows 0..3 are refused.
    if (fixed->data.size() / bytes_per_value_ < rows.end)
      return std::unexpected(
          refused(fmt::format("a fixed-width block of {} values holds only {} bytes",
                              fixed->num_values, fixed->data.size())));
    return {};
  }

  Result<void> append(const DataBlock& block, RowRange rows) override {
    QUARN_TRY(check(block, rows));
    const auto& data = block.get_if<FixedWidthDataBlock>()->data;
    const uint8_t* first = data.data() + rows.start * bytes_per_value_;
    values_.insert(values_.end(), first, first + (rows.end - rows.start) * bytes_per_value_);
    return {};
  }

  DataBlock finish() override {
    // The count comes from the bytes gathered, so it has to be taken before `values_` is moved
    // away.
    const uint64_t num_values = values_.size() / bytes_per_value_;
    return FixedWidthDataBlock{QuarnBuffer::owned(std::move(values_)), bits_per_value_, num_values,
                               new_block_info()};
  }

 private:
  uint64_t bits_per_value_;
  uint64_t bytes_per_value_;
  std::vector<uint8_t> values_;
};

// Booleans: one bit a value, appended at any bit position.
class BitBlockBuilder final : public DataBlockAppender {
 public:
  explicit BitBlockBuilder(uint64_t estimated_bytes) {
    bits_.reserve(static_cast<size_t>(estimated_bytes));
  }
  std::string debug() const override {
    return fmt::format("BitBlockBuilder {{ values: {} }}", num_values_);
  }
  Result<void> append(const DataBlock& block, RowRange rows) override {
    const auto* fixed = block.get_if<FixedWidthDataBlock>();
    if (fixed == nullptr || fixed->bits_per_value != 1)
      return std::unexpected(wrong_shape("BitBlockBuilder", block));
    QUARN_TRY(check_rows(block, rows));
    // The count in the block may promise more than its buffer holds: 2 bytes cover rows up to 16,
    // and a range ending at 17 is refused.
    if (fixed->data.size() * 8 < rows.end)
      return std::unexpected(refused(fmt::format("a bit block of {} values holds only {} bytes",
                                                 fixed->num_values, fixed->data.size())));
    const uint64_t count = rows.end - rows.start;
    // Rounds the new total up to whole bytes, with added bytes starting at zero. With 5 bits held
    // and 6 to add, (5 + 6 + 7) / 8 gives 2 bytes; the copy then starts at bit 5 of the first
    // byte, so the bits already there must stay. `num_values_` is the write position and moves
    // only after the copy.
    bits_.resize(size_t((num_values_ + count + 7) / 8), 0);
    columnar::bit_util::copy_bits(fixed->data.data(), int64_t(rows.start), int64_t(count),
                                  bits_.data(), int64_t(num_values_));
    num_values_ += count;
    return {};
  }
  DataBlock finish() override {
    return FixedWidthDataBlock{QuarnBuffer::owned(std::move(bits_)), 1, num_values_,
                               new_block_info()};
  }

 private:
  std::vector<uint8_t> bits_;
  uint64_t num_values_ = 0;
};

// Keeps no values of its own: rows are turned into item ranges for the inner appender, which may
// itself be a list appender when lists are nested.
class FixedSizeListBlockBuilder final : public DataBlockAppender {
 public:
  FixedSizeListBlockBuilder(std::unique_ptr<DataBlockAppender> inner, uint64_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}

  std::string debug() const override {
    return fmt::format("FixedSizeListBlockBuilder {{ inner: {}, dimension: {} }}", inner_->debug(),
                       dimension_);
  }

  Result<void> append(const DataBlock& block, RowRange rows) override {
    const auto* list = block.get_if<FixedSizeListBlock>();
    if (list == nullptr || list->dimension != dimension_)
      return std::unexpected(wrong_shape("FixedSizeListBlockBuilder", block));
    QUARN_TRY(check_rows(block, rows));
    // With a dimension of 3, rows 2..5 become items 6..15 of the child. The inner appender tests
    // that range against the child itself, and since nothing has changed here, its refusal can be
    // returned as it is.
    return inner_->append(*list->child, RowRange{rows.start * dimension_, rows.end * dimension_});
  }

  DataBlock finish() override {
    return FixedSizeListBlock{std::make_unique<DataBlock>(inner_->finish()), dimension_};
  }

 private:
  std::unique_ptr<DataBlockAppender> inner_;
  uint64_t dimension_;
};

// Copies the offset out with memcpy because the buffer may not be aligned for `Offset`, and
// reading through a cast pointer would then be undefined. It tests no bounds: the caller must know
// that the buffer holds at least i + 1 offsets.
template <class Offset>
Offset read_offset(const QuarnBuffer& offsets, uint64_t i) {
  Offset value;
  std::memcpy(&value, offsets.data() + i * sizeof(Offset), sizeof(Offset));
  return value;
}

// Offsets are read in place whatever their alignment; the running total is checked so
// that it never wraps.
template <class Offset>
class VariableWidthDataBlockBuilder final : public DataBlockAppender {
 public:
  // The leading 0 is the start of the first value, so `offsets_` is one longer than the number of
  // values from the outset. The estimate reserves room for value bytes, not for offsets.
  explicit VariableWidthDataBlockBuilder(uint64_t estimated_bytes) : offsets_{0} {
    bytes_.reserve(static_cast<size_t>(estimated_bytes));
  }

  std::string debug() const override {
    return fmt::format("VariableWidthDataBlockBuilder {{ offsets: {} offsets, bytes: {} bytes }}",
                       offsets_.size(), bytes_.size());
  }

  Result<void> append(const DataBlock& block, RowRange rows) override {
    const auto* variable = block.get_if<VariableWidthBlock>();
    if (variable == nullptr || variable->bits_per_offset != 8 * sizeof(Offset))
      return std::unexpected(wrong_shape("VariableWidthDataBlockBuilder", block));
    QUARN_TRY(check_rows(block, rows));
    // Rows up to `rows.end` need `rows.end` + 1 offsets, as the last value's end is an offset too;
    // hence `<=` where the fixed-width test has `<`.
    if (variable->offsets.size() / sizeof(Offset) <= rows.end)
      return std::unexpected(
          refused(fmt::format("a variable-width block of {} values holds only {} offset bytes",
                              variable->num_values, variable->offsets.size())));
    const Offset first = read_offset<Offset>(variable->offsets, rows.start);
    const Offset last = read_offset<Offset>(variable->offsets, rows.end);
    if (first > last || last > variable->data.size())
      return std::unexpected(refused(fmt::format("offsets {}..{} do not lie inside {} value bytes",
                                                 first, last, variable->data.size())));
    const uint64_t added = last - first;
    // Earlier appends passed this same test, so `bytes_.size()` never exceeds the maximum and the
    // subtraction cannot wrap. With 32-bit offsets and 4294967290 bytes held, 5 more are accepted
    // and 6 are refused.
    if (added > uint64_t(std::numeric_limits<Offset>::max()) - bytes_.size())
      return std::unexpected(
          refused(fmt::format("a block with {}-bit offsets cannot hold more than {} value bytes",
                              8 * sizeof(Offset), std::numeric_limits<Offset>::max())));
    // Every offset between must keep to the range too, or the rebased offsets would lie. They
    // are checked and rebased in one pass into room made once; a refused block takes its
    // offsets back out.
    const auto base = static_cast<Offset>(bytes_.size());
    const size_t kept = offsets_.size();
    offsets_.resize(kept + size_t(rows.end - rows.start));
    Offset* out = offsets_.data() + kept;
    Offset previous = first;
    // Starts one past `rows.start` because the first value's start is already the last offset
    // held. Example: source offsets 10, 14, 14, 20, rows 1..3 and 5 bytes held give `first` 14 and
    // `base` 5, so 5 and 11 are added: an empty value, then one of 6 bytes. Keeping `next` between
    // `previous` and `last` also means `next - first` cannot wrap.
    for (uint64_t i = rows.start + 1; i <= rows.end; ++i) {
      const Offset next = read_offset<Offset>(variable->offsets, i);
      if (next < previous || next > last) {
        offsets_.resize(kept);
        return std::unexpected(
            refused(fmt::format("offset {} of a variable-width block decreases", i)));
      }
      *out++ = static_cast<Offset>(base + (next - first));
      previous = next;
    }
    // The value bytes go in last, once no offset can be refused any more; that is why the refusal
    // above has only `offsets_` to restore.
    bytes_.insert(bytes_.end(), variable->data.data() + first, variable->data.data() + last);
    return {};
  }

  DataBlock finish() override {
    // Taken before the move, and less one for the leading 0. An appender that was given only empty
    // ranges yields 0 values and the single offset 0.
    const uint64_t num_values = offsets_.size() - 1;
    return VariableWidthBlock{
        QuarnBuffer::owned(std::move(bytes_)), QuarnBuffer::buffer_from_vec(std::move(offsets_)),
        static_cast<uint8_t>(8 * sizeof(Offset)), num_values, new_block_info()};
  }

 private:
  std::vector<Offset> offsets_;
  std::vector<uint8_t> bytes_;
};

// One fixed-width appender per field, held by its concrete type because `check` is not part of
// `DataBlockAppender`. The children must stay equally long, since a struct's children share one
// value count.
class StructDataBlockBuilder final : public DataBlockAppender {
 public:
  explicit StructDataBlockBuilder(std::vector<std::unique_ptr<FixedWidthDataBlockBuilder>> children)
      : children_(std::move(children)) {}

  std::string debug() const override {
    std::string children;
    for (const auto& child : children_) children += (children.empty() ? "" : ", ") + child->debug();
    return fmt::format("StructDataBlockBuilder {{ children: [{}] }}", children);
  }

  Result<void> append(const DataBlock& block, RowRange rows) override {
    const auto* fields = block.get_if<StructDataBlock>();
    if (fields == nullptr || fields->children.size() != children_.size())
      return std::unexpected(wrong_shape("StructDataBlockBuilder", block));
    // All children are checked before any is changed, so a refused append leaves none
    // longer than the others.
    for (size_t i = 0; i < children_.size(); ++i)
      QUARN_TRY(children_[i]->check(fields->children[i], rows));
    // Each `append` repeats the tests that `check` has just passed on the same unchanged block, so
    // no child refuses halfway through.
    for (size_t i = 0; i < children_.size(); ++i)
      QUARN_TRY(children_[i]->append(fields->children[i], rows));
    return {};
  }

  DataBlock finish() override {
    std::vector<DataBlock> children;
    children.reserve(children_.size());
    for (auto& child : children_) children.push_back(child->finish());
    return StructDataBlock{std::move(children), new_block_info()};
  }

 private:
  std::vector<std::unique_ptr<FixedWidthDataBlockBuilder>> children_;
};

QuarnError no_appender(const DataBlock& block) {
  return QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
      fmt::format("no data block builder appends {} blocks", data_block_name(block)))));
}

}  // namespace

// The block serves only as a pattern for kind, widths and dimension; none of its rows are copied
// here. The estimate affects only how much is reserved, so a poor one costs memory or regrowth but
// does not change the result.
Result<std::unique_ptr<DataBlockAppender>> new_appender(const DataBlock& block,
                                                        uint64_t estimated_bytes) {
  switch (block.kind()) {
    case DataBlockKind::FixedWidth: {
      const auto bits = block.get_if<FixedWidthDataBlock>()->bits_per_value;
      // Has to come before the whole-byte test, which would refuse a width of 1.
      if (bits == 1) return std::make_unique<BitBlockBuilder>(estimated_bytes / 8);
      if (bits == 0 || bits % 8 != 0)
        return std::unexpected(
            refused(fmt::format("fixed-width builders need whole bytes, not {} bits", bits)));
      return std::make_unique<FixedWidthDataBlockBuilder>(bits, estimated_bytes);
    }
    case DataBlockKind::FixedSizeList: {
      const auto& list = *block.get_if<FixedSizeListBlock>();
      // The estimate goes down unchanged, as a list adds no bytes of its own to those of its
      // items. A child kind without an appender, such as a nullable one, makes the whole list fail
      // here.
      QUARN_ASSIGN_OR_RETURN(auto inner, new_appender(*list.child, estimated_bytes));
      return std::make_unique<FixedSizeListBlockBuilder>(std::move(inner), list.dimension);
    }
    case DataBlockKind::VariableWidth: {
      const auto bits = block.get_if<VariableWidthBlock>()->bits_per_offset;
      if (bits == 32)
        return std::make_unique<VariableWidthDataBlockBuilder<uint32_t>>(estimated_bytes);
      if (bits == 64)
        return std::make_unique<VariableWidthDataBlockBuilder<uint64_t>>(estimated_bytes);
      return std::unexpected(refused(fmt::format("offsets of {} bits", bits)));
    }
    case DataBlockKind::Struct: {
      const auto& fields = *block.get_if<StructDataBlock>();
      uint64_t row_bits = 0;
      // Every field is tested before any appender is made. Booleans are refused as struct fields,
      // because their 1-bit width is not a multiple of 8, although they can be appended as a block
      // of their own.
      for (const auto& child : fields.children) {
        const auto* fixed = child.get_if<FixedWidthDataBlock>();
        if (fixed == nullptr || fixed->bits_per_value == 0 || fixed->bits_per_value % 8 != 0)
          return std::unexpected(
              QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
                  "Currently StructDataBlockBuilder is only used in packed-struct encoding, and "
                  "currently in "
                  "packed-struct encoding, only fixed-width fields are supported."))));
        row_bits += fixed->bits_per_value;
      }
      const uint64_t row_bytes = row_bits / 8;
      std::vector<std::unique_ptr<FixedWidthDataBlockBuilder>> children;
      for (const auto& child : fields.children) {
        const auto bits = child.get_if<FixedWidthDataBlock>()->bits_per_value;
        // Shares the estimate out by field width, counting whole rows first. Fields of 32 and 64
        // bits make 12-byte rows, so an estimate of 1205 bytes means 100 rows, and 400 and 800
        // bytes are reserved. A struct without fields has `row_bytes` 0, which must not be divided
        // by.
        const uint64_t reserve = row_bytes == 0 ? 0 : ((estimated_bytes / row_bytes) * bits) / 8;
        children.push_back(std::make_unique<FixedWidthDataBlockBuilder>(bits, reserve));
      }
      return std::make_unique<StructDataBlockBuilder>(std::move(children));
    }
    // Empty, constant, all-null, nullable, opaque and dictionary blocks end up here.
    default:
      return std::unexpected(no_appender(block));
  }
}

Result<void> DataBlockBuilder::append(const DataBlock& block, RowRange rows) {
  // The appender is made once and then kept, so the first block fixes the shape for all later
  // ones.
  if (!appender_) {
    QUARN_ASSIGN_OR_RETURN(appender_, new_appender(block, estimated_bytes_));
  }
  return appender_->append(block, rows);
}

Result<DataBlock> DataBlockBuilder::finish() && {
  // What counts is whether an appender was made, not whether rows were copied: a fixed-width block
  // appended with rows 0..0 is enough to finish with a block of 0 values.
  if (!appender_)
    return std::unexpected(QuarnError::internal("DataBlockBuilder didn't see any data"));
  return appender_->finish();
}

}  // namespace quarn_encoding
