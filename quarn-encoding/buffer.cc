/*
 * Holds bytes either in a shared columnar buffer or in a private vector, with borrowed_ telling
 * which of the two members is live. The factories set that flag, and the sharing methods first
 * pass through make_borrowed, which moves the vector into a columnar buffer and flips it. Slicing
 * and cloning then follow the flag: borrowed bytes are shared, owned bytes are copied or refused.
 * Joining and interleaving build a new owned vector. Broken contracts stop the process, while bad
 * input from callers comes back as an error.
 */
#include "quarn-encoding/buffer.h"

#include <fmt/format.h>

#include <bit>

#include "quarn-encoding/internal/contract.h"
#include "quarn-io/encodings/page_util.h"

namespace quarn_encoding {

using quarn_core::QuarnError;

void typed_length_stop(uint64_t value_size, uint64_t length) {
  internal::contract_stop(
      fmt::format("attempt to borrow_to_typed_slice to data type of size {} but we have {} bytes "
                  "which isn't evenly divisible",
                  value_size, length));
}

QuarnBuffer QuarnBuffer::borrowed(columnar::Buffer buffer) {
  QuarnBuffer out;
  out.borrowed_ = true;
  out.arrow_ = std::move(buffer);
  return out;
}

QuarnBuffer QuarnBuffer::owned(std::vector<uint8_t> bytes) {
  QuarnBuffer out;
  out.owned_ = std::move(bytes);
  return out;
}

// Does nothing on a buffer that is already borrowed, so callers need not check first. The flag and
// both members must change together, because size() and data() trust the flag.
void QuarnBuffer::make_borrowed() {
  if (borrowed_) return;
  arrow_ = columnar::Buffer::from_vector(std::move(owned_));
  owned_ = {};
  borrowed_ = true;
}

// Callable on an rvalue only, because it gives away the buffer's own handle and leaves nothing to
// read here.
columnar::Buffer QuarnBuffer::to_arrow_buffer() && {
  make_borrowed();
  return std::move(arrow_);
}

QuarnBuffer QuarnBuffer::shallow_clone() {
  make_borrowed();
  return borrowed(arrow_);
}

columnar::Buffer QuarnBuffer::quarn_buffer_into_arrow() {
  make_borrowed();
  return arrow_;
}

// Being const, it cannot convert an owned buffer in place as shallow_clone does, so it reports an
// error instead.
Result<QuarnBuffer> QuarnBuffer::try_clone() const {
  if (!borrowed_)
    return std::unexpected(QuarnError::internal("try_clone called on an owned buffer"));
  return borrowed(arrow_);
}

namespace {

bool misaligned_for(const void* data, uint64_t bytes_per_value) {
  // Zero must be caught before the next line: it is not a power of two, so it would otherwise pass
  // as aligned. Widths such as 3 or 12 do pass there, whatever the address.
  if (bytes_per_value == 0) internal::contract_stop("bytes_per_value must be at least 1");
  if (!std::has_single_bit(bytes_per_value)) return false;
  return reinterpret_cast<uintptr_t>(data) % bytes_per_value != 0;
}

}  // namespace

QuarnBuffer QuarnBuffer::from_bytes(const objstore::Bytes& bytes, uint64_t bytes_per_value) {
  if (misaligned_for(bytes.data(), bytes_per_value)) {
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    return owned(std::vector<uint8_t>(first, first + bytes.size()));
  }
  return borrowed(quarn_io::as_buffer(bytes));
}

QuarnBuffer QuarnBuffer::from_bytes(columnar::Buffer bytes, uint64_t bytes_per_value) {
  if (misaligned_for(bytes.data(), bytes_per_value)) {
    return owned(std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()));
  }
  return borrowed(std::move(bytes));
}

QuarnBuffer QuarnBuffer::slice_bytes(uint64_t offset, uint64_t length) const {
  // Testing offset first keeps size() - offset from wrapping, and comparing length with the
  // remainder avoids an overflowing offset + length. An empty slice at the very end is allowed.
  if (offset > size() || length > size() - offset)
    internal::contract_stop(
        "the offset + length of the sliced Buffer cannot exceed the existing length");
  if (borrowed_)
    return borrowed(arrow_.slice(static_cast<int64_t>(offset), static_cast<int64_t>(length)));
  const uint8_t* first = owned_.data() + offset;
  return owned(std::vector<uint8_t>(first, first + length));
}

Result<QuarnBuffer> QuarnBuffer::try_slice_bytes(uint64_t offset, uint64_t length) const {
  // The same test as in slice_bytes, made first so that a bad range returns an error and does not
  // reach the contract stop.
  if (offset > size() || length > size() - offset) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "the byte range {}..+{} passes the end of a buffer of {} bytes", offset, length, size())));
  }
  return slice_bytes(offset, length);
}

QuarnBuffer QuarnBuffer::concat(std::span<const QuarnBuffer> buffers) {
  uint64_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  for (const auto& buffer : buffers)
    out.insert(out.end(), buffer.data(), buffer.data() + buffer.size());
  return owned(std::move(out));
}

QuarnBuffer QuarnBuffer::concat_or_keep(std::vector<QuarnBuffer> buffers) {
  if (buffers.size() == 1) return std::move(buffers.front());
  return concat(buffers);
}

Result<QuarnBuffer> QuarnBuffer::zip_into_one(std::vector<std::pair<QuarnBuffer, uint64_t>> buffers,
                                              uint64_t num_values) {
  uint64_t row_bytes = 0;
  for (const auto& [buffer, bits_per_value] : buffers) {
    if (bits_per_value % 8 != 0) {
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "QuarnBuffer::zip_into_one only supports full-byte buffers currently and received a "
          "buffer with {} bits per value",
          bits_per_value)));
    }
    const uint64_t width = bits_per_value / 8;
    // Dividing avoids overflow in num_values * width, and the zero test avoids dividing by zero.
    // Three bytes of 2-byte values hold 3 / 2 = 1 value, so asking for two is refused. Surplus
    // values are accepted and ignored.
    if (width != 0 && buffer.size() / width < num_values) {
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "QuarnBuffer::zip_into_one needs {} values of {} bytes but a buffer holds {} bytes",
          num_values, width, buffer.size())));
    }
    row_bytes += width;
  }
  std::vector<uint8_t> out(static_cast<size_t>(row_bytes * num_values));
  uint8_t* next = out.data();
  for (uint64_t row = 0; row < num_values; ++row) {
    // Widths of 1 and 2 bytes give 3-byte rows: one byte from the first buffer, two from the
    // second, then the next row.
    for (const auto& [buffer, bits_per_value] : buffers) {
      const uint64_t width = bits_per_value / 8;
      std::memcpy(next, buffer.data() + row * width, static_cast<size_t>(width));
      next += width;
    }
  }
  return owned(std::move(out));
}

QuarnBuffer QuarnBuffer::zeroed_bytes(uint64_t n) {
  return owned(std::vector<uint8_t>(static_cast<size_t>(n), 0));
}

std::string QuarnBuffer::debug() const {
  std::string out = borrowed_ ? "QuarnBuffer::Borrowed(bytes=0x" : "QuarnBuffer::Owned(bytes=0x";
  const uint64_t shown = std::min<uint64_t>(size(), 10);
  for (uint64_t i = 0; i < shown; ++i) out += fmt::format("{:02X}", data()[i]);
  if (size() > 10) out += "...";
  out += fmt::format(" #bytes={})", size());
  return out;
}

bool QuarnBuffer::operator==(const QuarnBuffer& other) const {
  // Empty buffers compare equal without calling memcmp, which requires valid pointers even for
  // length zero, while an empty vector's data() may be null.
  return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
}

}  // namespace quarn_encoding
