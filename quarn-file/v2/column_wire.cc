#include "quarn-file/v2/column_wire.h"

#include <optional>

#include "quarn-encoding/format.h"

namespace quarn_file::v2 {

namespace {

constexpr uint32_t kVarint = 0;
constexpr uint32_t kDelimited = 2;

constexpr uint64_t tag(uint32_t field, uint32_t wire_type) {
  return (uint64_t(field) << 3) | wire_type;
}

// A varint at `at`, as `quarn_encoding::read_wire_varint` reads it; the one-byte values of
// tags, lengths and small numbers, which make up most of a message, take the first branch.
inline std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& at) {
  if (at < bytes.size() && bytes[at] < 0x80) return bytes[at++];
  return quarn_encoding::read_wire_varint(bytes, at);
}

// The fields of one message in order: each a tag and either a varint or a delimited span.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return at_ == bytes_.size(); }

  // The next field's tag and value; false when the bytes are not well formed or the field
  // has a wire type other than a varint or a delimited span.
  bool next(uint64_t& field_tag, uint64_t& varint, std::span<const uint8_t>& span) {
    const std::optional<uint64_t> read = read_varint(bytes_, at_);
    if (!read) return false;
    field_tag = *read;
    if ((field_tag & 7) == kVarint) {
      const std::optional<uint64_t> value = read_varint(bytes_, at_);
      if (!value) return false;
      varint = *value;
      return true;
    }
    if ((field_tag & 7) != kDelimited) return false;
    const std::optional<uint64_t> size = read_varint(bytes_, at_);
    if (!size || *size > bytes_.size() - at_) return false;
    span = bytes_.subspan(at_, size_t(*size));
    at_ += size_t(*size);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Whether the bytes are a packed list of well-formed varints.
bool packed_varints(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at < bytes.size())
    if (!read_varint(bytes, at)) return false;
  return true;
}

// The bytes of an `Encoding` whose location is `Direct`.
bool read_direct(std::span<const uint8_t> bytes, std::string_view& out) {
  FieldReader encoding(bytes);
  bool seen = false;
  std::span<const uint8_t> direct;
  while (!encoding.done()) {
    uint64_t field = 0;
    uint64_t varint = 0;
    if (!encoding.next(field, varint, direct) || field != tag(2, kDelimited) || seen) return false;
    seen = true;
  }
  if (!seen) return false;
  FieldReader message(direct);
  bool has_bytes = false;
  std::span<const uint8_t> value;
  while (!message.done()) {
    uint64_t field = 0;
    uint64_t varint = 0;
    if (!message.next(field, varint, value) || field != tag(1, kDelimited) || has_bytes)
      return false;
    has_bytes = true;
  }
  out = std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
  return true;
}

bool read_page(std::span<const uint8_t> bytes, WirePage& page) {
  FieldReader reader(bytes);
  unsigned seen = 0;
  while (!reader.done()) {
    uint64_t field = 0;
    uint64_t varint = 0;
    std::span<const uint8_t> span;
    if (!reader.next(field, varint, span)) return false;
    const unsigned number = unsigned(field >> 3);
    if (number < 1 || number > 5 || (seen & (1u << number)) != 0) return false;
    seen |= 1u << number;
    if (field == tag(1, kDelimited) && packed_varints(span)) {
      page.buffer_offsets = span;
    } else if (field == tag(2, kDelimited) && packed_varints(span)) {
      page.buffer_sizes = span;
    } else if (field == tag(3, kVarint)) {
      page.length = varint;
    } else if (field == tag(4, kDelimited)) {
      if (!read_direct(span, page.encoding)) return false;
    } else if (field == tag(5, kVarint)) {
      page.priority = varint;
    } else {
      return false;
    }
  }
  return (seen & (1u << 4)) != 0;
}

}  // namespace

bool read_wire_column(std::span<const uint8_t> bytes, WireColumn& out) {
  out.pages.clear();
  out.encoding = {};
  out.buffer_offsets = {};
  out.buffer_sizes = {};
  FieldReader reader(bytes);
  unsigned seen = 0;
  while (!reader.done()) {
    uint64_t field = 0;
    uint64_t varint = 0;
    std::span<const uint8_t> span;
    if (!reader.next(field, varint, span)) return false;
    if (field == tag(2, kDelimited)) {
      if (!read_page(span, out.pages.emplace_back())) return false;
      continue;
    }
    const unsigned number = unsigned(field >> 3);
    if ((number != 1 && number != 3 && number != 4) || (seen & (1u << number)) != 0) return false;
    seen |= 1u << number;
    if (field == tag(1, kDelimited)) {
      if (!read_direct(span, out.encoding)) return false;
    } else if (field == tag(3, kDelimited) && packed_varints(span)) {
      out.buffer_offsets = span;
    } else if (field == tag(4, kDelimited) && packed_varints(span)) {
      out.buffer_sizes = span;
    } else {
      return false;
    }
  }
  return (seen & (1u << 1)) != 0;
}

bool read_packed_varints(std::span<const uint8_t> bytes, std::vector<uint64_t>& out) {
  size_t at = 0;
  while (at < bytes.size()) {
    const std::optional<uint64_t> value = read_varint(bytes, at);
    if (!value) return false;
    out.push_back(*value);
  }
  return true;
}

}  // namespace quarn_file::v2
