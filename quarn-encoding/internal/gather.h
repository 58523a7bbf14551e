#pragma once

// The copy of one entry of a dictionary gather. Entries are short and many, so a call of
// memcpy of their exact length costs more than the bytes; where both sides have the room,
// an entry of at most 16 bytes moves as one 16-byte word and the next entry's bytes
// overwrite what passes its end.

#include <cstdint>
#include <cstring>

namespace quarn_encoding::internal {

// Copies the `length` bytes at `from + start` to `out + at`; `out_size` and `from_size` are
// the bytes that may be written and read.
inline void copy_entry(uint8_t* out, uint64_t at, uint64_t out_size, const uint8_t* from,
                       uint64_t start, uint64_t from_size, uint64_t length) {
  if (length <= 16 && at + 16 <= out_size && start + 16 <= from_size) {
    std::memcpy(out + at, from + start, 16);
  } else if (length > 0) {
    std::memcpy(out + at, from + start, length);
  }
}

}  // namespace quarn_encoding::internal
