/*
 * Picks the tree of array encoders for a page of column arrays, then builds it.
 * pick_array_encoding sums the buffer sizes, decides on a dictionary for Utf8 pages and passes
 * both to choose_array_encoding, which recurses over the data type and returns a plain tree.
 * build_array_encoder walks such a tree and makes children before their parent, while describe
 * renders the same tree as text. Nested choices still receive the page's own arrays and total
 * size; the exception is dictionary indices, which are chosen from a small made-up array.
 */
#include "quarn-encoding/array_strategy.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "platform/base/hyperloglog.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/binary.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/encodings/physical/dictionary.h"
#include "quarn-encoding/encodings/physical/fixed_size_binary.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/fsst.h"
#include "quarn-encoding/encodings/physical/packed_struct.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;
using Kind = ArrayEncoderChoice::Kind;

bool is_2_1_or_later(QuarnFileVersion version) {
  return version >= QuarnFileVersion::V2_1;
}

bool is_integer(TypeId id) {
  switch (id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return true;
    default:
      return false;
  }
}

bool is_binary_like(TypeId id) {
  return id == TypeId::Binary || id == TypeId::LargeBinary || id == TypeId::Utf8 ||
         id == TypeId::LargeUtf8;
}

// The bits of the OR of every valid value; 0 becomes 1.
template <class Offset>
void value_lengths(const columnar::Array& array, std::vector<uint64_t>& lengths,
                   bool& empty_valid) {
  // Binary and string arrays share one layout; the offsets are read from it directly.
  const auto offsets = array.data().values<Offset>(0);
  // Entry i spans offsets i to i + 1, so n entries read n + 1 offsets: 10, 14, 14 gives lengths 4
  // and 0.
  for (int64_t i = 0; i < array.length(); ++i) {
    const uint64_t length = uint64_t(offsets[size_t(i) + 1] - offsets[size_t(i)]);
    // A null of length 0 does not set the flag. Its 0 is still recorded, and fixed_width skips it.
    if (length == 0 && array.is_valid(i)) empty_valid = true;
    lengths.push_back(length);
  }
}

// The one width every non-empty entry has, when no valid entry is empty.
std::optional<uint64_t> fixed_width(std::span<const columnar::ArrayRef> arrays) {
  std::vector<uint64_t> lengths;
  bool empty_valid = false;
  // Lengths from all arrays go into one list, because the width must hold across the whole page
  // and not just within each array.
  for (const auto& array : arrays) {
    switch (array->type().id()) {
      case TypeId::Binary:
      case TypeId::Utf8:
        value_lengths<int32_t>(*array, lengths, empty_valid);
        break;
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        value_lengths<int64_t>(*array, lengths, empty_valid);
        break;
      default:
        internal::contract_stop("wrong dtype");
    }
  }
  // With a single width there is no way to tell a valid empty value from a full one, so one such
  // value rules the fixed form out.
  if (empty_valid) return std::nullopt;
  uint64_t width = 0;
  // The first non-zero length sets the width and the rest must match it: 4, 0 (null), 4 gives 4,
  // while 4, 5 gives nothing. A null entry with a non-zero length is compared like any other.
  for (uint64_t length : lengths) {
    if (length == 0) continue;
    if (width == 0) width = length;
    if (length != width) return std::nullopt;
  }
  // Reached with 0 when there are no entries or all are zero-length nulls, so no width can be
  // derived.
  if (width == 0) return std::nullopt;
  return width;
}

ArrayEncoderChoice leaf(Kind kind) {
  ArrayEncoderChoice choice;
  choice.kind = kind;
  return choice;
}

// Builds the variable-width form. Compression named in the metadata takes precedence over FSST,
// and a scheme that does not parse falls through to the FSST test as if it were absent.
ArrayEncoderChoice binary_choice(std::span<const columnar::ArrayRef> arrays,
                                 const DataType& data_type, uint64_t data_size,
                                 QuarnFileVersion version, const columnar::Metadata* field_meta) {
  ArrayEncoderChoice binary = leaf(Kind::Binary);
  // The arrays here hold the page's values, not uint64 offsets, so the type test in
  // choose_array_encoding fails and a string or binary page gets a plain Value child for its
  // indices.
  binary.children.push_back(
      choose_array_encoding(arrays, DataType::uint64(), data_size, false, version, nullptr));
  if (field_meta != nullptr) {
    if (auto scheme = field_meta->find("quarn-encoding:compression"); scheme != field_meta->end()) {
      if (auto parsed = parse_compression_scheme(scheme->second)) {
        CompressionConfig config{*parsed, std::nullopt};
        // The level is looked up only once a scheme has parsed; a level on its own has no effect.
        if (auto level = field_meta->find("quarn-encoding:compression-level");
            level != field_meta->end())
          config.level = parse_compression_level(level->second);
        binary.compression = config;
        return binary;
      }
    }
  }
  // Only the types with 32-bit offsets qualify for FSST; LargeUtf8 and LargeBinary keep the plain
  // binary encoder.
  const bool narrow = data_type.id() == TypeId::Utf8 || data_type.id() == TypeId::Binary;
  if (is_2_1_or_later(version) && narrow && data_size > kFsstMinDataSize) {
    ArrayEncoderChoice fsst = leaf(Kind::Fsst);
    fsst.children.push_back(std::move(binary));
    return fsst;
  }
  return binary;
}

std::string describe_compression(const std::optional<CompressionConfig>& config) {
  if (!config) return "None";
  std::string out(compression_scheme_text(config->scheme));
  if (config->level) out += fmt::format("({})", *config->level);
  return out;
}

}  // namespace

// Recurses through the children without checking their number, so a tree must carry the children
// its kind calls for. An Fsst choice over uncompressed binary reads "FsstArrayEncoder {
// BinaryEncoder { indices_encoder: BasicEncoder { ValueEncoder }, compression: None } }".
std::string ArrayEncoderChoice::describe() const {
  switch (kind) {
    case Kind::Value:
      return "BasicEncoder { ValueEncoder }";
    case Kind::BitpackedForNonNeg:
      return fmt::format(
          "BitpackedForNonNegArrayEncoder {{ compressed_bit_width: {}, original_data_type: {} }}",
          width, data_type.to_string());
    case Kind::Dictionary:
      return fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                         children[0].describe(), children[1].describe());
    case Kind::FixedSizeBinary:
      return fmt::format(
          "BasicEncoder {{ FixedSizeBinaryEncoder {{ bytes_encoder: {}, byte_width: {} }} }}",
          children[0].describe(), width);
    case Kind::Binary:
      return fmt::format("BinaryEncoder {{ indices_encoder: {}, compression: {} }}",
                         children[0].describe(), describe_compression(compression));
    case Kind::Fsst:
      return fmt::format("FsstArrayEncoder {{ {} }}", children[0].describe());
    case Kind::FixedSizeList:
      return fmt::format("BasicEncoder {{ FslEncoder {{ items_encoder: {}, dimension: {} }} }}",
                         children[0].describe(), width);
    case Kind::PackedStruct: {
      std::string inner;
      for (size_t i = 0; i < children.size(); ++i)
        inner += (i ? ", " : "") + children[i].describe();
      return fmt::format("PackedStructEncoder {{ inner_encoders: [{}] }}", inner);
    }
    case Kind::AlreadyDictionary:
      return fmt::format("AlreadyDictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                         children[0].describe(), children[1].describe());
  }
  return "";
}

uint64_t dict_encoding_threshold() {
  const char* text = std::getenv("QUARN_DICT_ENCODING_THRESHOLD");
  if (text == nullptr) return kDefaultDictEncodingThreshold;
  std::string_view digits(text);
  // from_chars accepts no leading plus, so one is stripped here. "+50" gives 50, while "++50"
  // still starts with a plus and falls back to the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole text must be consumed and fit in 64 bits: "12x" stops before the end and an
  // overflowing number sets ec, so both give the default. "0" parses and is returned as 0.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+' || ec != std::errc() ||
      ptr != end)
    return kDefaultDictEncodingThreshold;
  return value;
}

bool use_dictionary_encoding(std::span<const columnar::ArrayRef> arrays, uint64_t threshold) {
  uint64_t rows = 0;
  // Nulls count as rows here but are skipped below, so an all-null page with enough rows ends up
  // with a dictionary.
  for (const auto& array : arrays) rows += uint64_t(array->length());
  if (rows < threshold) return false;
  auto estimator = base::HyperLogLogPlus::create(12);
  if (!estimator) return false;
  // A value seen before leaves the estimator as it was, so only new values are estimated.
  std::unordered_set<std::string_view> seen;
  for (const auto& array : arrays) {
    // The static_cast below does no checking of its own, so the type has to be tested for each
    // array first.
    if (array->type().id() != TypeId::Utf8)
      internal::contract_stop("Unable to downcast to StringArray");
    const auto& strings = static_cast<const columnar::StringArray&>(*array);
    for (int64_t i = 0; i < array->length(); ++i) {
      if (strings.is_null(i)) continue;
      const std::string_view value = strings.value(i);
      if (!seen.insert(value).second) continue;
      estimator->insert_bytes(value);
      const double estimate = estimator->count();
      // Converting a double of 2^64 or more to uint64_t is undefined, so large estimates are
      // capped first. The max turns a negative or NaN estimate into 0.
      const uint64_t distinct =
          estimate >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(std::max(0.0, estimate));
      // Stops at the first estimate that reaches the threshold, so a page with many distinct
      // values is not scanned to its end.
      if (distinct >= threshold) return false;
    }
  }
  return true;
}

// Needs at least one array, since the first one's type stands for the page. Integers are tested
// first, then string and binary types, then nested types; any other type gets Value.
ArrayEncoderChoice choose_array_encoding(std::span<const columnar::ArrayRef> arrays,
                                         const DataType& data_type, uint64_t data_size,
                                         bool use_dictionary, QuarnFileVersion version,
                                         const columnar::Metadata* field_meta) {
  // Nested choices drop the field metadata, so compression settings apply only to the top-level
  // type. The dictionary flag is off unless passed on explicitly.
  auto choose = [&](const DataType& type, bool dictionary = false) {
    return choose_array_encoding(arrays, type, data_size, dictionary, version, nullptr);
  };
  const DataType& first_type = arrays[0]->type();
  const TypeId id = data_type.id();
  if (is_integer(id)) {
    // The bit width is measured on the page's arrays, so it is meaningful only when they are of
    // this very type. An Int32 field inside a struct page fails the test and gets Value.
    if (is_2_1_or_later(version) && first_type == data_type) {
      ArrayEncoderChoice packed = leaf(Kind::BitpackedForNonNeg);
      packed.width = non_neg_bit_width(arrays);
      packed.data_type = data_type;
      return packed;
    }
    return leaf(Kind::Value);
  }
  if (is_binary_like(id)) {
    if (use_dictionary) {
      // The indices are one byte: chosen as for a page of the values 0 to 254.
      std::vector<uint8_t> values(255);
      for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i);
      const columnar::ArrayRef indices = columnar::UInt8Array::from(std::move(values));
      ArrayEncoderChoice dictionary = leaf(Kind::Dictionary);
      dictionary.children.push_back(
          choose_array_encoding(std::span<const columnar::ArrayRef>(&indices, 1), DataType::uint8(),
                                data_size, false, version, nullptr));
      // The flag defaults to false here, which ends the recursion: the items get a fixed-width,
      // binary or FSST choice, never another dictionary.
      dictionary.children.push_back(choose(DataType::utf8()));
      return dictionary;
    }
    // fixed_width stops on arrays that are not string or binary, so the page type is checked
    // before the call. A string nested in a struct therefore goes straight to binary_choice.
    if (is_binary_like(first_type.id()) && is_2_1_or_later(version)) {
      if (auto width = fixed_width(arrays)) {
        ArrayEncoderChoice fixed = leaf(Kind::FixedSizeBinary);
        fixed.width = *width;
        fixed.children.push_back(choose(DataType::uint8()));
        return fixed;
      }
    }
    return binary_choice(arrays, data_type, data_size, version, field_meta);
  }
  switch (id) {
    case TypeId::FixedSizeList: {
      ArrayEncoderChoice list = leaf(Kind::FixedSizeList);
      list.width = uint64_t(data_type.list_size());
      list.children.push_back(choose(data_type.value_field()->type(), use_dictionary));
      return list;
    }
    case TypeId::Struct: {
      ArrayEncoderChoice packed = leaf(Kind::PackedStruct);
      // One child per field, in field order; build_array_encoder hands the encoders on in that
      // same order.
      for (const auto& field : data_type.fields())
        packed.children.push_back(choose(field->type(), use_dictionary));
      return packed;
    }
    case TypeId::Dictionary: {
      ArrayEncoderChoice dictionary = leaf(Kind::AlreadyDictionary);
      dictionary.children.push_back(choose(data_type.dictionary_key()));
      dictionary.children.push_back(choose(data_type.dictionary_value()));
      return dictionary;
    }
    default:
      return leaf(Kind::Value);
  }
}

Result<std::unique_ptr<ArrayEncoder>> build_array_encoder(const ArrayEncoderChoice& choice) {
  // Builds one child by index. A child's error is returned at once by the calling case, so no
  // parent is made from a partial set.
  auto child = [&](size_t i) { return build_array_encoder(choice.children[i]); };
  switch (choice.kind) {
    case Kind::Value:
      return make_basic_encoder(make_value_encoder());
    case Kind::BitpackedForNonNeg:
      return make_bitpacked_for_non_neg_encoder(choice.width, choice.data_type);
    case Kind::Fsst: {
      QUARN_ASSIGN_OR_RETURN(auto binary, child(0));
      return make_fsst_array_encoder(std::move(binary));
    }
    case Kind::PackedStruct: {
      std::vector<std::unique_ptr<ArrayEncoder>> inner;
      inner.reserve(choice.children.size());
      for (size_t i = 0; i < choice.children.size(); ++i) {
        QUARN_ASSIGN_OR_RETURN(auto encoder, child(i));
        inner.push_back(std::move(encoder));
      }
      return make_packed_struct_encoder(std::move(inner));
    }
    case Kind::Dictionary:
    case Kind::AlreadyDictionary: {
      QUARN_ASSIGN_OR_RETURN(auto indices, child(0));
      QUARN_ASSIGN_OR_RETURN(auto items, child(1));
      // Both kinds hold indices first and items second; only the final encoder differs.
      if (choice.kind == Kind::Dictionary)
        return make_dictionary_encoder(std::move(indices), std::move(items));
      return make_already_dictionary_encoder(std::move(indices), std::move(items));
    }
    case Kind::FixedSizeBinary: {
      QUARN_ASSIGN_OR_RETURN(auto bytes, child(0));
      return make_basic_encoder(make_fixed_size_binary_encoder(std::move(bytes), choice.width));
    }
    case Kind::Binary: {
      QUARN_ASSIGN_OR_RETURN(auto indices, child(0));
      return make_binary_encoder(std::move(indices), choice.compression);
    }
    case Kind::FixedSizeList: {
      QUARN_ASSIGN_OR_RETURN(auto items, child(0));
      return make_basic_encoder(make_fsl_encoder(std::move(items), uint32_t(choice.width)));
    }
  }
  // Every named kind returns above, so this is reached only by a value outside the enumeration.
  return std::unexpected(quarn_core::QuarnError::internal("unknown array encoder choice"));
}

// Needs a non-empty span, as the first array supplies the type.
ArrayEncoderChoice pick_array_encoding(std::span<const columnar::ArrayRef> arrays,
                                       QuarnFileVersion version,
                                       const columnar::Metadata& field_meta) {
  uint64_t data_size = 0;
  for (const auto& array : arrays) data_size += uint64_t(array->buffer_memory_size());
  const DataType& type = arrays[0]->type();
  // The type test must come first because use_dictionary_encoding stops on anything but Utf8.
  // LargeUtf8 and binary pages thus never get a dictionary from here.
  const bool dictionary =
      type.id() == TypeId::Utf8 && use_dictionary_encoding(arrays, dict_encoding_threshold());
  return choose_array_encoding(arrays, type, data_size, dictionary, version, &field_meta);
}

}  // namespace quarn_encoding
