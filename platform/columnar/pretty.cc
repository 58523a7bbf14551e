/*
 * Renders arrays as multi-line debug text and single slots as compact display text. array_debug
 * settles null, struct, dictionary and unsupported types itself and walks the slots of the rest,
 * with element_debug printing each one and calling array_debug again for nested lists.
 * value_to_string is a separate recursion with its own conventions: strings unquoted, binary as
 * hex, lists and structs on one line. Both end in primitive_text for numbers, so a number looks
 * the same in either form. Null slots are caught in the two public functions, before a helper
 * reads the value.
 */
#include "platform/columnar/pretty.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/half.h"
#include "platform/columnar/visit.h"

namespace columnar {

namespace {

// Kept generic so that a float is formatted at its own precision: 0.1f gives "0.1", whereas the
// same value widened to double would give "0.10000000149011612".
template <class F>
std::string float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  // A bare "1" becomes "1.0". Text with an exponent, such as "1e+20", already reads as a float,
  // and appending ".0" would spoil it.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Places the decimal point in the digits of an unscaled integer. With scale 2, "12345" becomes
// "123.45". "-5" loses its sign, is padded to "005", becomes "0.05" and gets the sign back as
// "-0.05".
std::string decimal_text(std::string digits, int scale) {
  // A negative scale multiplies by a power of ten, so "12" at scale -2 prints "1200".
  if (scale <= 0) return digits + std::string(static_cast<size_t>(-scale), '0');
  // The sign is set aside because the size test and the padding below must count digits only.
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  // Equality is included so that a digit is left before the point: "12" at scale 2 is padded to
  // "012" and prints "0.12".
  if (digits.size() <= static_cast<size_t>(scale)) {
    digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
  }
  digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  return negative ? "-" + digits : digits;
}

// Widens to Int256 to use its to_string, so both decimal widths hand decimal_text the same kind of
// digit string.
std::string int128_text(int128_t v) {
  return Int256::from_int128(v).to_string();
}

std::string bytes_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // std::to_string promotes the byte to int, so byte 1 prints as "1" and not as a control
    // character.
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Escapes quotes, backslashes and newlines; other characters are copied unchanged. A raw newline
// would break the layout of one value per line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Formats slot i of a primitive array without looking at validity, so callers rule out nulls
// first. The type is known only at run time; dispatch_primitive picks T, and `if constexpr` keeps
// each branch from being compiled for value types it does not fit, such as to_string() on a plain
// integer.
std::string primitive_text(const Array& array, int64_t i) {
  std::string out;
  dispatch_primitive(array.type().id(), [&]<class T>() {
    auto v = static_cast<const PrimitiveArray<T>&>(array).value(i);
    if constexpr (T::id == TypeId::Float16) {
      out = float_text(base::half_bits_to_float(v));
    } else if constexpr (T::id == TypeId::Float32 || T::id == TypeId::Float64) {
      out = float_text(v);
    } else if constexpr (T::id == TypeId::Decimal128) {
      out = decimal_text(int128_text(v), array.type().scale());
    } else if constexpr (T::id == TypeId::Decimal256) {
      out = decimal_text(v.to_string(), array.type().scale());
    } else {
      out = fmt::format("{}", v);
    }
  });
  return out;
}

std::string class_name(const DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
      return "BooleanArray";
    case TypeId::Utf8:
      return "StringArray";
    case TypeId::LargeUtf8:
      return "LargeStringArray";
    case TypeId::Binary:
      return "BinaryArray";
    case TypeId::LargeBinary:
      return "LargeBinaryArray";
    case TypeId::FixedSizeBinary:
      return fmt::format("FixedSizeBinaryArray<{}>", type.byte_width_param());
    case TypeId::List:
      return "ListArray";
    case TypeId::LargeList:
      return "LargeListArray";
    case TypeId::FixedSizeList:
      return fmt::format("FixedSizeListArray<{}>", type.list_size());
    case TypeId::Struct:
      return "StructArray";
    case TypeId::Dictionary:
      return "DictionaryArray";
    default:
      // Only the id is named, so decimal128(5, 2) is headed "PrimitiveArray<Decimal128>" without
      // its precision and scale.
      return fmt::format("PrimitiveArray<{}>", type_id_name(type.id()));
  }
}

// The debug text of slot i inside the bracketed list.
std::string element_debug(const Array& array, int64_t i) {
  // The slot must be valid, since array_debug prints nulls itself. Booleans, strings and binaries
  // need their own array classes; what is left goes to primitive_text.
  switch (array.type().id()) {
    case TypeId::Boolean:
      return static_cast<const BooleanArray&>(array).value(i) ? "true" : "false";
    case TypeId::Utf8:
      return quoted(static_cast<const StringArray&>(array).value(i));
    case TypeId::LargeUtf8:
      return quoted(static_cast<const LargeStringArray&>(array).value(i));
    case TypeId::Binary:
      return bytes_list(static_cast<const BinaryArray&>(array).value_bytes(i));
    case TypeId::LargeBinary:
      return bytes_list(static_cast<const LargeBinaryArray&>(array).value_bytes(i));
    case TypeId::FixedSizeBinary:
      return bytes_list(static_cast<const FixedSizeBinaryArray&>(array).value(i));
    case TypeId::List:
      // The slot's items come back as an array, so the limit on shown slots applies afresh to each
      // inner list. The two spaces added by array_debug land only before the first line of the
      // nested text.
      return array_debug(*static_cast<const ListArray&>(array).value(i));
    case TypeId::LargeList:
      return array_debug(*static_cast<const LargeListArray&>(array).value(i));
    case TypeId::FixedSizeList:
      return array_debug(*static_cast<const FixedSizeListArray&>(array).value(i));
    default:
      return primitive_text(array, i);
  }
}

// Calls print for the slots to show. print must append to the same `out` that is passed here,
// because the omission line has to fall between head and tail. For length 25 it prints slots 0 to
// 9, "...5 elements...", then 15 to 24.
template <class F>
void for_each_shown(int64_t length, std::string& out, F&& print) {
  constexpr int64_t kHead = 10;
  // Up to 20 slots print in full, so head and tail cannot overlap below.
  if (length <= 2 * kHead) {
    for (int64_t i = 0; i < length; ++i) print(i);
    return;
  }
  for (int64_t i = 0; i < kHead; ++i) print(i);
  out += fmt::format("  ...{} elements...,\n", length - 2 * kHead);
  for (int64_t i = length - kHead; i < length; ++i) print(i);
}

// Prints the struct's validity as one list and its children as a second. Each child is printed
// whole with its own nulls, so a row that is null in the struct can still show a child value; the
// validity list tells them apart.
std::string struct_debug(const StructArray& array) {
  std::string out = "StructArray\n-- validity: \n[\n";
  for_each_shown(array.length(), out,
                 [&](int64_t i) { out += array.is_null(i) ? "  null,\n" : "  valid,\n"; });
  out += "]\n[\n";
  for (int k = 0; k < array.num_fields(); ++k) {
    const auto& f = array.fields()[static_cast<size_t>(k)];
    out += fmt::format("-- child {}: {} ({})\n", k, quoted(f->name()), f->type().to_string());
    out += array_debug(*array.field(k));
    out += "\n";
  }
  return out + "]";
}

}  // namespace

// The argument is a double, so a float passed in is widened first and prints the digits of the
// widened value.
std::string float_to_string(double value) {
  return float_text(value);
}

std::string array_debug(const Array& array) {
  const auto& type = array.type();
  if (type.id() == TypeId::Null) return fmt::format("NullArray({})", array.length());
  if (type.id() == TypeId::Struct) return struct_debug(static_cast<const StructArray&>(array));
  if (type.id() == TypeId::Dictionary) {
    const auto& d = static_cast<const DictionaryArray&>(array);
    // Keys and values print as two separate arrays, without resolving the keys. The doubled braces
    // are fmt's escape for single ones.
    return fmt::format("DictionaryArray {{keys: {} values: {}}}\n", array_debug(*d.keys()),
                       array_debug(*d.values()));
  }
  // No slot is read for an unsupported type; only its name and length are printed.
  if (!type.is_supported()) return fmt::format("Array<{}>({})", type.to_string(), array.length());
  std::string out = class_name(type) + "\n[\n";
  for_each_shown(array.length(), out, [&](int64_t i) {
    if (array.is_null(i)) {
      out += "  null,\n";
    } else {
      out += "  " + element_debug(array, i) + ",\n";
    }
  });
  return out + "]";
}

// The null test also covers nested values, since list items, struct fields and dictionary values
// come back through this function. Unlike array_debug, it prints every item of a list, however
// long.
std::string value_to_string(const Array& array, int64_t i) {
  if (array.is_null(i)) return "null";
  switch (array.type().id()) {
    case TypeId::Boolean:
      return static_cast<const BooleanArray&>(array).value(i) ? "true" : "false";
    case TypeId::Utf8:
      return std::string(static_cast<const StringArray&>(array).value(i));
    case TypeId::LargeUtf8:
      return std::string(static_cast<const LargeStringArray&>(array).value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::FixedSizeBinary: {
      std::span<const uint8_t> bytes;
      if (array.type().id() == TypeId::Binary) {
        bytes = static_cast<const BinaryArray&>(array).value_bytes(i);
      } else if (array.type().id() == TypeId::LargeBinary) {
        bytes = static_cast<const LargeBinaryArray&>(array).value_bytes(i);
      } else {
        bytes = static_cast<const FixedSizeBinaryArray&>(array).value(i);
      }
      std::string out;
      // Two padded digits per byte keep the boundaries readable: bytes 0x0a and 0xff give "0aff".
      for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
      return out;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      ArrayRef items;
      if (array.type().id() == TypeId::List) {
        items = static_cast<const ListArray&>(array).value(i);
      } else if (array.type().id() == TypeId::LargeList) {
        items = static_cast<const LargeListArray&>(array).value(i);
      } else {
        items = static_cast<const FixedSizeListArray&>(array).value(i);
      }
      std::string out = "[";
      for (int64_t k = 0; k < items->length(); ++k) {
        if (k) out += ", ";
        out += value_to_string(*items, k);
      }
      return out + "]";
    }
    case TypeId::Struct: {
      const auto& s = static_cast<const StructArray&>(array);
      std::string out = "{";
      for (int k = 0; k < s.num_fields(); ++k) {
        if (k) out += ", ";
        // Row i of the struct is row i of every child, so the index is passed on unchanged.
        out += s.fields()[static_cast<size_t>(k)]->name() + ": " + value_to_string(*s.field(k), i);
      }
      return out + "}";
    }
    case TypeId::Dictionary: {
      const auto& d = static_cast<const DictionaryArray&>(array);
      // Resolves the key to its value: with keys {1, 0} and values {"p", "q"}, slot 0 prints "q".
      // A null among the values prints as "null" through the recursion.
      return value_to_string(*d.values(), d.key(i));
    }
    default:
      if (!array.type().is_supported()) return "?";
      return primitive_text(array, i);
  }
}

std::string Array::to_string() const {
  return array_debug(*this);
}

}  // namespace columnar
