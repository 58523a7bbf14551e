#pragma once

// `DataBlock`: the typed, Arrow-independent form in which the encodings layer holds the
// values of one page or one chunk of a column. A block says how the bytes are laid out
// (fixed-width values, offsets plus bytes, a validity bitmap over inner data, children, a
// dictionary) but not the logical Arrow type, which is supplied again when the block
// becomes Arrow array data (`data_block_into_arrow`).
//
// Ownership: a block owns its buffers, children and boxed inner blocks. Its `block_info`
// is a shared handle: a clone shares the statistics map with its source. Blocks are plain,
// move-only values used by one thread at a time; clones share immutable bytes and may go
// to other threads.
//
// Invariants the consumers rely on: a fixed-width block's `data` holds at least
// num_values x bits_per_value bits; a variable-width block's `offsets` hold exactly
// num_values + 1 offsets of `bits_per_offset` (32 or 64) bits, never decreasing; a nullable
// block's bitmap holds a bit per inner value (set = present, least significant bit first);
// a struct's children have one value count; a fixed-size list's child holds a multiple of
// `dimension` (never 0) values.
//
// Where an operation is not meaningful for a variant it is a contract stop with the
// message quoted beside it (an engine fault, never input).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/columnar/array_data.h"
#include "platform/columnar/type.h"
#include "quarn-encoding/buffer.h"
#include "quarn-encoding/statistics.h"

namespace quarn_encoding {

struct DataBlock;

struct EmptyDataBlock {};

// One value (`data` holds its bytes) repeated `num_values` times.
struct ConstantDataBlock {
  QuarnBuffer data;
  uint64_t num_values = 0;
};

struct AllNullDataBlock {
  uint64_t num_values = 0;
};

// Inner values (unspecified at null positions) and their validity bitmap. Statistics live
// in the inner block; `block_info` is the wrapper's own and stays empty.
struct NullableDataBlock {
  std::unique_ptr<DataBlock> data;
  QuarnBuffer nulls;
  BlockInfo block_info;
};

// `num_values` values of `bits_per_value` bits packed back to back, little-endian; booleans
// are a bitmap (1 bit per value).
struct FixedWidthDataBlock {
  QuarnBuffer data;
  uint64_t bits_per_value = 0;
  uint64_t num_values = 0;
  BlockInfo block_info;

  Result<FixedWidthDataBlock> try_clone() const;
  FixedWidthDataBlock shallow_clone();
  std::string debug() const;
};

// Lists of `dimension` items over a child of num_values x dimension items; no statistics of
// its own.
struct FixedSizeListBlock {
  std::unique_ptr<DataBlock> child;
  uint64_t dimension = 0;

  uint64_t num_values() const;
  // The block as flat fixed-width values of dimension x item bits (nested lists flattened
  // first); none when a child is nullable. Stops with "Expected FixedSizeList or FixedWidth
  // data block but found <debug>" for any other child.
  std::optional<FixedWidthDataBlock> try_flatten_list() &&;
  // The innermost fixed-width child, shared (`shallow_clone`); its counts describe items.
  // Stops with "Expected FixedSizeList or FixedWidth data block" for any other child.
  FixedWidthDataBlock innermost_fixed();
};

// Value i is bytes [offsets[i], offsets[i + 1]) of `data`. Blocks made from Arrow arrays or
// by builders start at offset 0; decoded blocks may start anywhere.
struct VariableWidthBlock {
  QuarnBuffer data;
  QuarnBuffer offsets;
  uint8_t bits_per_offset = 32;
  uint64_t num_values = 0;
  BlockInfo block_info;

  std::string debug() const;
};

// Buffers whose layout only the producing encoding knows.
struct OpaqueBlock {
  std::vector<QuarnBuffer> buffers;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

// One child per struct field, in field order.
struct StructDataBlock {
  std::vector<DataBlock> children;
  BlockInfo block_info;
};

// Keys (8, 16, 32 or 64 bits: the key type's width) into a dictionary block. There is no
// validity: a null is a key pointing at a null dictionary entry.
struct DictionaryDataBlock {
  FixedWidthDataBlock indices;
  std::unique_ptr<DataBlock> dictionary;
};

// The variants in their fixed order (the order names are listed and matched in).
enum class DataBlockKind : uint8_t {
  Empty,
  Constant,
  AllNull,
  Nullable,
  FixedWidth,
  FixedSizeList,
  VariableWidth,
  Opaque,
  Struct,
  Dictionary,
};

struct DataBlock {
  using Variant =
      std::variant<EmptyDataBlock, ConstantDataBlock, AllNullDataBlock, NullableDataBlock,
                   FixedWidthDataBlock, FixedSizeListBlock, VariableWidthBlock, OpaqueBlock,
                   StructDataBlock, DictionaryDataBlock>;
  Variant value;

  DataBlock();
  DataBlock(EmptyDataBlock block);
  DataBlock(ConstantDataBlock block);
  DataBlock(AllNullDataBlock block);
  DataBlock(NullableDataBlock block);
  DataBlock(FixedWidthDataBlock block);
  DataBlock(FixedSizeListBlock block);
  DataBlock(VariableWidthBlock block);
  DataBlock(OpaqueBlock block);
  DataBlock(StructDataBlock block);
  DataBlock(DictionaryDataBlock block);
  DataBlock(DataBlock&&) noexcept;
  DataBlock& operator=(DataBlock&&) noexcept;
  ~DataBlock();

  DataBlockKind kind() const { return static_cast<DataBlockKind>(value.index()); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  uint64_t num_values() const;
  // Bytes held: the buffers' lengths (a struct sums its children, a dictionary its indices
  // and dictionary).
  uint64_t data_size() const;
  // Whether variable-width data is inside. Stops with "Does not make sense to ask if an
  // Opaque block is variable" for an opaque block; a dictionary answers for its indices.
  bool is_variable() const;
  // The block without null information: a nullable wrapper is dropped (recursively), a
  // dictionary gives its indices. Stops with "Cannot remove validity on all-null data".
  DataBlock strip_validity() &&;
  // A copy sharing every buffer; `Internal` "try_clone called on an owned buffer" at the
  // first owned buffer met.
  Result<DataBlock> try_clone() const;
  // A copy sharing every buffer; owned buffers of this block become borrowed first.
  DataBlock shallow_clone();
  // The buffers in their fixed order: nulls before the inner block's, offsets before data,
  // indices before the dictionary's, children in order.
  std::vector<QuarnBuffer> buffer_list() &&;

  // "AllNull(AllNullDataBlock { num_values: 7 })"; `Empty` prints its bare name.
  std::string debug() const;
};

// "Empty", "Constant", "AllNull", "Nullable", "FixedWidth", "FixedSizeList",
// "VariableWidth", "Opaque", "Struct", "Dictionary".
std::string_view data_block_name(const DataBlock& block);
std::string_view data_block_kind_name(DataBlockKind kind);

// The block as Arrow array data of `type`, handing buffers over without copying (they must
// already meet the columnar alignment rules, which the loaders guarantee). With `validate`
// the result is fully validated and a failure is an `Arrow` error; without it the parts are
// trusted. `Internal` errors: "Cannot convert OpaqueBlock to Arrow", "Expected Struct, got
// <type>", "Expected Dictionary, got <type>", "Expected FixedSizeList data type and got
// <type>". A constant block becomes its value repeated (fixed-width and binary types).
Result<columnar::ArrayData> data_block_into_arrow(DataBlock block, const columnar::DataType& type,
                                                  bool validate);

// Flat fixed-width values back into the (possibly nested) fixed-size lists of `type`; any
// other type keeps the block as `FixedWidth`.
DataBlock unflatten_list(FixedWidthDataBlock block, const columnar::DataType& type);

}  // namespace quarn_encoding
