/*
 * Implements a variant of ten block kinds that holds column data as raw buffers, and turns such a
 * block back into an Arrow array. Operations on nested kinds recurse into the child blocks.
 * Methods marked && and data_block_into_arrow consume the block, so its buffers move on to the
 * result. Failures a caller can handle come back as a Result, while a kind that an operation
 * cannot work with may end in contract_stop. try_flatten_list and unflatten_list are counterparts
 * that merge and split fixed-size list dimensions.
 */
#include "quarn-encoding/data.h"

#include <fmt/format.h>

#include <array>

#include "platform/base/overloaded.h"
#include "platform/columnar/array.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {

using columnar::ArrayData;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

DataBlock::DataBlock() : value(EmptyDataBlock{}) {}
DataBlock::DataBlock(EmptyDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(ConstantDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(AllNullDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(NullableDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(FixedWidthDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(FixedSizeListBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(VariableWidthBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(OpaqueBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(StructDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(DictionaryDataBlock block) : value(std::move(block)) {}
DataBlock::DataBlock(DataBlock&&) noexcept = default;
DataBlock& DataBlock::operator=(DataBlock&&) noexcept = default;
DataBlock::~DataBlock() = default;

namespace {

using base::Overloaded;

// Indexed by the number of the DataBlockKind enumerator, so the order must match the enum and a
// new kind needs its name at the same position.
constexpr std::array<std::string_view, 10> kNames = {
    "Empty",         "Constant",      "AllNull", "Nullable", "FixedWidth",
    "FixedSizeList", "VariableWidth", "Opaque",  "Struct",   "Dictionary"};

std::unique_ptr<DataBlock> boxed(DataBlock block) {
  return std::make_unique<DataBlock>(std::move(block));
}

std::string buffers_debug(const std::vector<QuarnBuffer>& buffers) {
  std::string out = "[";
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (i > 0) out += ", ";
    out += buffers[i].debug();
  }
  return out + "]";
}

// Clones every buffer with `try_clone`; the first owned buffer fails the whole clone.
Result<std::vector<QuarnBuffer>> try_clone_all(const std::vector<QuarnBuffer>& buffers) {
  std::vector<QuarnBuffer> out;
  out.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    QUARN_ASSIGN_OR_RETURN(auto clone, buffer.try_clone());
    out.push_back(std::move(clone));
  }
  return out;
}

}  // namespace

std::string_view data_block_kind_name(DataBlockKind kind) {
  return kNames[static_cast<size_t>(kind)];
}

std::string_view data_block_name(const DataBlock& block) {
  return data_block_kind_name(block.kind());
}

// ---- per-record helpers ----

Result<FixedWidthDataBlock> FixedWidthDataBlock::try_clone() const {
  QUARN_ASSIGN_OR_RETURN(auto clone, data.try_clone());
  return FixedWidthDataBlock{std::move(clone), bits_per_value, num_values, block_info};
}

FixedWidthDataBlock FixedWidthDataBlock::shallow_clone() {
  return FixedWidthDataBlock{data.shallow_clone(), bits_per_value, num_values, block_info};
}

std::string FixedWidthDataBlock::debug() const {
  return fmt::format(
      "FixedWidthDataBlock {{ data: {}, bits_per_value: {}, num_values: {}, block_info: {} }}",
      data.debug(), bits_per_value, num_values, block_info.debug());
}

std::string VariableWidthBlock::debug() const {
  return fmt::format(
      "VariableWidthBlock {{ data: {}, offsets: {}, bits_per_offset: {}, num_values: {}, "
      "block_info: {} }}",
      data.debug(), offsets.debug(), bits_per_offset, num_values, block_info.debug());
}

// Counts lists, not items: 12 child values with a dimension of 3 are 4 lists. A remainder would be
// dropped by the integer division.
uint64_t FixedSizeListBlock::num_values() const {
  // A dimension of 0 breaks the block's invariant; answer 0 rather than divide by it.
  return dimension == 0 ? 0 : child->num_values() / dimension;
}

// Merges nested list dimensions into one wide fixed-width value, from the innermost list outwards.
// Take lists of 2 over lists of 3 over 12 values of 32 bits: the inner call gives 96 bits and 4
// values, the outer one 192 bits and 2 values. The bytes are not touched, only the width and count
// change. A nullable child at any level gives nullopt, because a FixedWidthDataBlock has no field
// for validity.
std::optional<FixedWidthDataBlock> FixedSizeListBlock::try_flatten_list() && {
  std::optional<FixedWidthDataBlock> flat;
  // Tested before anything is moved, so after nullopt the list still holds its child.
  if (child->get_if<NullableDataBlock>() != nullptr) return std::nullopt;
  if (auto* fixed = child->get_if<FixedWidthDataBlock>()) {
    flat = std::move(*fixed);
  } else if (auto* list = child->get_if<FixedSizeListBlock>()) {
    flat = std::move(*list).try_flatten_list();
    if (!flat) return std::nullopt;
  } else {
    internal::contract_stop("Expected FixedSizeList or FixedWidth data block but found " +
                            DataBlock(FixedSizeListBlock{std::move(child), dimension}).debug());
  }
  flat->bits_per_value *= dimension;
  // With a dimension of 0 the width above has become 0 too, and the count is set to 0 instead of
  // dividing.
  flat->num_values = dimension == 0 ? 0 : flat->num_values / dimension;
  return flat;
}

// Walks down through any number of list levels and returns the items as stored: width and count
// stay those of the innermost block, where try_flatten_list would scale them by each dimension. A
// nullable level is not looked through and ends in contract_stop. The list keeps its child, as the
// result is a shallow clone.
FixedWidthDataBlock FixedSizeListBlock::innermost_fixed() {
  DataBlock* inner = child.get();
  while (auto* list = inner->get_if<FixedSizeListBlock>()) inner = list->child.get();
  auto* fixed = inner->get_if<FixedWidthDataBlock>();
  if (fixed == nullptr) internal::contract_stop("Expected FixedSizeList or FixedWidth data block");
  return fixed->shallow_clone();
}

// ---- simple queries ----

uint64_t DataBlock::num_values() const {
  // A count of top-level rows. Nullable takes it from its data, and a dictionary block from its
  // indices, not from the number of dictionary entries.
  return std::visit(Overloaded{
                        [](const EmptyDataBlock&) -> uint64_t { return 0; },
                        [](const ConstantDataBlock& b) { return b.num_values; },
                        [](const AllNullDataBlock& b) { return b.num_values; },
                        [](const NullableDataBlock& b) { return b.data->num_values(); },
                        [](const FixedWidthDataBlock& b) { return b.num_values; },
                        [](const FixedSizeListBlock& b) { return b.num_values(); },
                        [](const VariableWidthBlock& b) { return b.num_values; },
                        [](const OpaqueBlock& b) { return b.num_values; },
                        [](const StructDataBlock& b) -> uint64_t {
                          // front() on an empty vector is undefined, hence the test; otherwise the
                          // first child speaks for the struct, so children must have equal
                          // lengths.
                          return b.children.empty() ? 0 : b.children.front().num_values();
                        },
                        [](const DictionaryDataBlock& b) { return b.indices.num_values; },
                    },
                    value);
}

// Adds up whole buffers, including validity bits and offsets: 10 strings of 8 bytes with 32-bit
// offsets give 80 + 44 = 124. A fixed-size list adds nothing of its own, and a block of nulls
// counts as 0.
uint64_t DataBlock::data_size() const {
  return std::visit(
      Overloaded{
          [](const EmptyDataBlock&) -> uint64_t { return 0; },
          [](const ConstantDataBlock& b) { return b.data.size(); },
          [](const AllNullDataBlock&) -> uint64_t { return 0; },
          [](const NullableDataBlock& b) { return b.data->data_size() + b.nulls.size(); },
          [](const FixedWidthDataBlock& b) { return b.data.size(); },
          [](const FixedSizeListBlock& b) { return b.child->data_size(); },
          [](const VariableWidthBlock& b) { return b.data.size() + b.offsets.size(); },
          [](const OpaqueBlock& b) {
            uint64_t total = 0;
            for (const auto& buffer : b.buffers) total += buffer.size();
            return total;
          },
          [](const StructDataBlock& b) {
            uint64_t total = 0;
            for (const auto& c : b.children) total += c.data_size();
            return total;
          },
          [](const DictionaryDataBlock& b) {
            return b.indices.data.size() + b.dictionary->data_size();
          },
      },
      value);
}

// Looks through nullable, list and struct blocks for a variable-width one. A dictionary block
// falls to the last lambda and answers false, whatever its dictionary holds.
bool DataBlock::is_variable() const {
  return std::visit(
      Overloaded{
          [](const NullableDataBlock& b) { return b.data->is_variable(); },
          [](const FixedSizeListBlock& b) { return b.child->is_variable(); },
          [](const VariableWidthBlock&) { return true; },
          [](const OpaqueBlock&) -> bool {
            internal::contract_stop("Does not make sense to ask if an Opaque block is variable");
          },
          [](const StructDataBlock& b) {
            for (const auto& c : b.children)
              if (c.is_variable()) return true;
            return false;
          },
          [](const auto&) { return false; },
      },
      value);
}

// Unwraps nullable blocks, also inside lists and structs. Values under a null stay in the buffers
// and can no longer be told from real ones, so the validity must be kept elsewhere if it is still
// needed.
DataBlock DataBlock::strip_validity() && {
  switch (kind()) {
    case DataBlockKind::AllNull:
      // An all-null block has a count but no values, so nothing would be left to return.
      internal::contract_stop("Cannot remove validity on all-null data");
    case DataBlockKind::Nullable:
      return std::move(*std::get<NullableDataBlock>(value).data).strip_validity();
    case DataBlockKind::FixedSizeList: {
      auto& list = std::get<FixedSizeListBlock>(value);
      // The stripped child is returned by value and boxed before the old pointer is replaced, so
      // the source is still alive while it is moved from.
      list.child = boxed(std::move(*list.child).strip_validity());
      return std::move(*this);
    }
    case DataBlockKind::Struct:
      for (auto& c : std::get<StructDataBlock>(value).children) c = std::move(c).strip_validity();
      return std::move(*this);
    case DataBlockKind::Dictionary:
      // The result is a FixedWidth block of the indices alone; the dictionary stays behind in this
      // block, so a caller who needs it must take it out first.
      return DataBlock(std::move(std::get<DictionaryDataBlock>(value).indices));
    default:
      return std::move(*this);
  }
}

// Copies the tree without changing it. Each buffer is cloned with its own try_clone, and the first
// failure is returned at once, so one owned buffer deep inside a struct fails the whole call.
// Empty and all-null blocks have no buffers and cannot fail this way.
Result<DataBlock> DataBlock::try_clone() const {
  return std::visit(
      Overloaded{
          [](const EmptyDataBlock&) -> Result<DataBlock> { return DataBlock(); },
          [](const ConstantDataBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto data, b.data.try_clone());
            return DataBlock(ConstantDataBlock{std::move(data), b.num_values});
          },
          [](const AllNullDataBlock& b) -> Result<DataBlock> { return DataBlock(b); },
          [](const NullableDataBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto data, b.data->try_clone());
            QUARN_ASSIGN_OR_RETURN(auto nulls, b.nulls.try_clone());
            return DataBlock(
                NullableDataBlock{boxed(std::move(data)), std::move(nulls), b.block_info});
          },
          [](const FixedWidthDataBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto clone, b.try_clone());
            return DataBlock(std::move(clone));
          },
          [](const FixedSizeListBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto child, b.child->try_clone());
            return DataBlock(FixedSizeListBlock{boxed(std::move(child)), b.dimension});
          },
          [](const VariableWidthBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto data, b.data.try_clone());
            QUARN_ASSIGN_OR_RETURN(auto offsets, b.offsets.try_clone());
            return DataBlock(VariableWidthBlock{std::move(data), std::move(offsets),
                                                b.bits_per_offset, b.num_values, b.block_info});
          },
          [](const OpaqueBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto buffers, try_clone_all(b.buffers));
            return DataBlock(OpaqueBlock{std::move(buffers), b.num_values, b.block_info});
          },
          [](const StructDataBlock& b) -> Result<DataBlock> {
            std::vector<DataBlock> children;
            children.reserve(b.children.size());
            for (const auto& c : b.children) {
              QUARN_ASSIGN_OR_RETURN(auto clone, c.try_clone());
              children.push_back(std::move(clone));
            }
            return DataBlock(StructDataBlock{std::move(children), b.block_info});
          },
          [](const DictionaryDataBlock& b) -> Result<DataBlock> {
            QUARN_ASSIGN_OR_RETURN(auto indices, b.indices.try_clone());
            QUARN_ASSIGN_OR_RETURN(auto dictionary, b.dictionary->try_clone());
            return DataBlock(DictionaryDataBlock{std::move(indices), boxed(std::move(dictionary))});
          },
      },
      value);
}

// Mirrors try_clone for a mutable block but needs no error path, as the shallow_clone of a buffer
// returns no Result. The tree itself is new: every child becomes a block of its own, and counts,
// widths and block_info are carried over.
DataBlock DataBlock::shallow_clone() {
  return std::visit(
      Overloaded{
          [](EmptyDataBlock&) { return DataBlock(); },
          [](ConstantDataBlock& b) {
            return DataBlock(ConstantDataBlock{b.data.shallow_clone(), b.num_values});
          },
          [](AllNullDataBlock& b) { return DataBlock(b); },
          [](NullableDataBlock& b) {
            auto data = b.data->shallow_clone();
            return DataBlock(
                NullableDataBlock{boxed(std::move(data)), b.nulls.shallow_clone(), b.block_info});
          },
          [](FixedWidthDataBlock& b) { return DataBlock(b.shallow_clone()); },
          [](FixedSizeListBlock& b) {
            return DataBlock(FixedSizeListBlock{boxed(b.child->shallow_clone()), b.dimension});
          },
          [](VariableWidthBlock& b) {
            auto data = b.data.shallow_clone();
            return DataBlock(VariableWidthBlock{std::move(data), b.offsets.shallow_clone(),
                                                b.bits_per_offset, b.num_values, b.block_info});
          },
          [](OpaqueBlock& b) {
            std::vector<QuarnBuffer> buffers;
            buffers.reserve(b.buffers.size());
            for (auto& buffer : b.buffers) buffers.push_back(buffer.shallow_clone());
            return DataBlock(OpaqueBlock{std::move(buffers), b.num_values, b.block_info});
          },
          [](StructDataBlock& b) {
            std::vector<DataBlock> children;
            children.reserve(b.children.size());
            for (auto& c : b.children) children.push_back(c.shallow_clone());
            return DataBlock(StructDataBlock{std::move(children), b.block_info});
          },
          [](DictionaryDataBlock& b) {
            auto indices = b.indices.shallow_clone();
            return DataBlock(
                DictionaryDataBlock{std::move(indices), boxed(b.dictionary->shallow_clone())});
          },
      },
      value);
}

// The order of the buffers is the only thing that tells them apart, since kinds, widths and counts
// are dropped. A nullable string block gives validity, offsets, data; two nullable fixed-width
// children of a struct give validity, data, validity, data. Changing the order here breaks whoever
// reads the list by position.
std::vector<QuarnBuffer> DataBlock::buffer_list() && {
  std::vector<QuarnBuffer> out;
  auto append = [&out](std::vector<QuarnBuffer> more) {
    for (auto& buffer : more) out.push_back(std::move(buffer));
  };
  std::visit(Overloaded{
                 [](EmptyDataBlock&) {},
                 [](AllNullDataBlock&) {},
                 [&](ConstantDataBlock& b) { out.push_back(std::move(b.data)); },
                 [&](NullableDataBlock& b) {
                   out.push_back(std::move(b.nulls));
                   append(std::move(*b.data).buffer_list());
                 },
                 [&](FixedWidthDataBlock& b) { out.push_back(std::move(b.data)); },
                 [&](FixedSizeListBlock& b) { append(std::move(*b.child).buffer_list()); },
                 [&](VariableWidthBlock& b) {
                   // Offsets go first, although the record itself lists data before them; Arrow
                   // orders its variable-width buffers the same way.
                   out.push_back(std::move(b.offsets));
                   out.push_back(std::move(b.data));
                 },
                 [&](OpaqueBlock& b) { append(std::move(b.buffers)); },
                 [&](StructDataBlock& b) {
                   for (auto& c : b.children) append(std::move(c).buffer_list());
                 },
                 [&](DictionaryDataBlock& b) {
                   out.push_back(std::move(b.indices.data));
                   append(std::move(*b.dictionary).buffer_list());
                 },
             },
             value);
  return out;
}

// Prints the kind name around the record, as in AllNull(AllNullDataBlock { num_values: 3 }), and
// recurses into children; buffers print through their own debug.
std::string DataBlock::debug() const {
  std::string name(data_block_name(*this));
  return std::visit(
      Overloaded{
          [&](const EmptyDataBlock&) { return name; },
          [&](const ConstantDataBlock& b) {
            return fmt::format("{}(ConstantDataBlock {{ data: {}, num_values: {} }})", name,
                               b.data.debug(), b.num_values);
          },
          [&](const AllNullDataBlock& b) {
            return fmt::format("{}(AllNullDataBlock {{ num_values: {} }})", name, b.num_values);
          },
          [&](const NullableDataBlock& b) {
            return fmt::format("{}(NullableDataBlock {{ data: {}, nulls: {}, block_info: {} }})",
                               name, b.data->debug(), b.nulls.debug(), b.block_info.debug());
          },
          [&](const FixedWidthDataBlock& b) { return fmt::format("{}({})", name, b.debug()); },
          [&](const FixedSizeListBlock& b) {
            return fmt::format("{}(FixedSizeListBlock {{ child: {}, dimension: {} }})", name,
                               b.child->debug(), b.dimension);
          },
          [&](const VariableWidthBlock& b) { return fmt::format("{}({})", name, b.debug()); },
          [&](const OpaqueBlock& b) {
            return fmt::format("{}(OpaqueBlock {{ buffers: {}, num_values: {}, block_info: {} }})",
                               name, buffers_debug(b.buffers), b.num_values, b.block_info.debug());
          },
          [&](const StructDataBlock& b) {
            // Only the opening bracket is added here; the closing one is part of the format string
            // below.
            std::string children = "[";
            for (size_t i = 0; i < b.children.size(); ++i) {
              if (i > 0) children += ", ";
              children += b.children[i].debug();
            }
            return fmt::format("{}(StructDataBlock {{ children: {}], block_info: {} }})", name,
                               children, b.block_info.debug());
          },
          [&](const DictionaryDataBlock& b) {
            return fmt::format("{}(DictionaryDataBlock {{ indices: {}, dictionary: {} }})", name,
                               b.indices.debug(), b.dictionary->debug());
          },
      },
      value);
}

// ---- into Arrow ----

namespace {

// With validate false the parts go to make_unchecked, so the caller vouches for lengths and
// offsets. With true, a rejected array comes back as a QuarnError rather than an Arrow one.
Result<ArrayData> finish_array(ArrayData parts, bool validate) {
  if (!validate) return ArrayData::make_unchecked(std::move(parts));
  auto made = ArrayData::make(std::move(parts));
  if (!made) return std::unexpected(quarn_core::arrow_error_to_quarn_error(made.error()));
  return std::move(*made);
}

// Claims zero nulls and sets no validity buffer; the Nullable case of data_block_into_arrow
// replaces both afterwards.
ArrayData plain_parts(const DataType& type, uint64_t length,
                      std::vector<columnar::Buffer> buffers) {
  ArrayData parts;
  parts.type = type;
  parts.length = static_cast<int64_t>(length);
  parts.null_count = 0;
  parts.buffers = std::move(buffers);
  return parts;
}

// A constant block's value repeated: fixed-width types of the value's byte width, and the
// binary types (offsets stepping by the value's length).
Result<ArrayData> constant_into_arrow(ConstantDataBlock block, const DataType& type,
                                      bool validate) {
  const auto value = block.data.bytes();
  const auto n = static_cast<size_t>(block.num_values);
  if (type.is_binary_like()) {
    // For the value "ab" and n = 3 the bytes are "ababab" and the offsets 0, 2, 4, 6; with n = 0
    // there are no bytes and a single offset of 0.
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size() * n);
    for (size_t i = 0; i < n; ++i) bytes.insert(bytes.end(), value.begin(), value.end());
    columnar::Buffer offsets;
    if (type.id() == TypeId::LargeBinary || type.id() == TypeId::LargeUtf8) {
      std::vector<int64_t> o(n + 1);
      for (size_t i = 0; i <= n; ++i) o[i] = static_cast<int64_t>(i * value.size());
      offsets = columnar::Buffer::from_vector(std::move(o));
    } else {
      // The total is also the last and largest offset, so one test covers every cast below. 65536
      // copies of 32768 bytes come to 2147483648, one more than INT32_MAX, and are refused.
      if (value.size() * n > static_cast<size_t>(INT32_MAX))
        return std::unexpected(QuarnError::internal("constant block too large for 32-bit offsets"));
      std::vector<int32_t> o(n + 1);
      for (size_t i = 0; i <= n; ++i) o[i] = static_cast<int32_t>(i * value.size());
      offsets = columnar::Buffer::from_vector(std::move(o));
    }
    return finish_array(
        plain_parts(type, n, {offsets, columnar::Buffer::from_vector(std::move(bytes))}), validate);
  }
  const auto width = type.primitive_width();
  // The value must fill the type exactly, as nothing is widened or cut: a 4-byte value for an
  // 8-byte type is NotSupported, and so is a type without a primitive width.
  if (!width || static_cast<size_t>(*width) != value.size()) {
    return std::unexpected(
        QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
            "Cannot convert a constant block of {} bytes to {}", value.size(), type.debug())))));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size() * n);
  for (size_t i = 0; i < n; ++i) bytes.insert(bytes.end(), value.begin(), value.end());
  return finish_array(plain_parts(type, n, {columnar::Buffer::from_vector(std::move(bytes))}),
                      validate);
}

}  // namespace

// Walks the block and the Arrow type down together: a nested block converts its child with the
// child type and then wraps the result. The type decides how the bytes are read; bits_per_value
// and bits_per_offset are not compared with it, so the caller must pass the matching type.
// validate is handed down through the recursion, but empty and all-null blocks build their arrays
// without it.
Result<ArrayData> data_block_into_arrow(DataBlock block, const DataType& type, bool validate) {
  switch (block.kind()) {
    case DataBlockKind::Empty:
      return columnar::new_empty_array(type)->data();
    case DataBlockKind::Constant:
      return constant_into_arrow(std::move(std::get<ConstantDataBlock>(block.value)), type,
                                 validate);
    case DataBlockKind::AllNull:
      return columnar::new_null_array(
                 type, static_cast<int64_t>(std::get<AllNullDataBlock>(block.value).num_values))
          ->data();
    case DataBlockKind::Nullable: {
      auto& nullable = std::get<NullableDataBlock>(block.value);
      QUARN_ASSIGN_OR_RETURN(auto inner,
                             data_block_into_arrow(std::move(*nullable.data), type, validate));
      inner.nulls = std::move(nullable.nulls).to_arrow_buffer();
      // The block carries no null count, and the 0 set by plain_parts would declare every value
      // valid.
      inner.null_count = columnar::kUnknownNullCount;
      return finish_array(std::move(inner), validate);
    }
    case DataBlockKind::FixedWidth: {
      auto& fixed = std::get<FixedWidthDataBlock>(block.value);
      return finish_array(
          plain_parts(type, fixed.num_values, {std::move(fixed.data).to_arrow_buffer()}), validate);
    }
    case DataBlockKind::FixedSizeList: {
      if (type.id() != TypeId::FixedSizeList)
        return std::unexpected(
            QuarnError::internal("Expected FixedSizeList data type and got " + type.debug()));
      auto& list = std::get<FixedSizeListBlock>(block.value);
      // Read before the child is moved away below, because num_values() asks the child for its
      // count.
      const uint64_t length = list.num_values();
      QUARN_ASSIGN_OR_RETURN(
          auto child,
          data_block_into_arrow(std::move(*list.child), type.value_field()->type(), validate));
      auto parts = plain_parts(type, length, {});
      parts.children.push_back(std::move(child));
      return finish_array(std::move(parts), validate);
    }
    case DataBlockKind::VariableWidth: {
      // bits_per_offset is not consulted: 32-bit offsets need a Binary or Utf8 type, 64-bit ones a
      // Large type.
      auto& variable = std::get<VariableWidthBlock>(block.value);
      return finish_array(plain_parts(type, variable.num_values,
                                      {std::move(variable.offsets).to_arrow_buffer(),
                                       std::move(variable.data).to_arrow_buffer()}),
                          validate);
    }
    case DataBlockKind::Opaque:
      return std::unexpected(QuarnError::internal("Cannot convert OpaqueBlock to Arrow"));
    case DataBlockKind::Struct: {
      if (type.id() != TypeId::Struct)
        return std::unexpected(QuarnError::internal("Expected Struct, got " + type.debug()));
      auto& children = std::get<StructDataBlock>(block.value).children;
      auto parts = plain_parts(type, 0, {});
      // Pairs children and fields by position and stops at the shorter list, which keeps both
      // indexes in range.
      const size_t count = std::min(children.size(), static_cast<size_t>(type.num_fields()));
      for (size_t i = 0; i < count; ++i) {
        QUARN_ASSIGN_OR_RETURN(
            auto child, data_block_into_arrow(std::move(children[i]),
                                              type.field(static_cast<int>(i))->type(), validate));
        // plain_parts began with 0; each child overwrites the length, so the last one decides and
        // a struct without children stays at 0.
        parts.length = child.length;
        parts.children.push_back(std::move(child));
      }
      return finish_array(std::move(parts), validate);
    }
    case DataBlockKind::Dictionary: {
      if (type.id() != TypeId::Dictionary)
        return std::unexpected(QuarnError::internal("Expected Dictionary, got " + type.debug()));
      auto& dictionary = std::get<DictionaryDataBlock>(block.value);
      QUARN_ASSIGN_OR_RETURN(auto keys,
                             data_block_into_arrow(DataBlock(std::move(dictionary.indices)),
                                                   type.dictionary_key(), validate));
      QUARN_ASSIGN_OR_RETURN(auto values, data_block_into_arrow(std::move(*dictionary.dictionary),
                                                                type.dictionary_value(), validate));
      // The keys were built as a plain array of the key type. Now only the type changes and the
      // dictionary is added, while length and index buffer stay, and finish_array runs once more
      // on the completed array.
      keys.type = type;
      keys.dictionary = std::make_shared<const ArrayData>(std::move(values));
      return finish_array(std::move(keys), validate);
    }
  }
  // Each of the ten kinds returns inside the switch, so only a kind value outside the enum gets
  // here.
  internal::contract_stop("unknown data block variant");
}

// Undoes try_flatten_list by splitting from the outermost list inwards. For lists of 2 over lists
// of 3, a block of 2 values of 192 bits becomes 4 of 96 and then 12 of 32, and the list blocks are
// wrapped around it on the way back. The bytes stay as they are. The width must be divisible by
// each dimension, as the division drops a remainder.
DataBlock unflatten_list(FixedWidthDataBlock block, const DataType& type) {
  if (type.id() != TypeId::FixedSizeList) return DataBlock(std::move(block));
  const auto dimension = static_cast<uint64_t>(type.list_size());
  // Splitting by 0 would divide by zero, so the block is returned as it came, without a list
  // around it.
  if (dimension == 0) return DataBlock(std::move(block));
  block.bits_per_value /= dimension;
  block.num_values *= dimension;
  auto child = unflatten_list(std::move(block), type.value_field()->type());
  return DataBlock(FixedSizeListBlock{boxed(std::move(child)), dimension});
}

}  // namespace quarn_encoding
