#pragma once

// Grouping and join keys as rows of bytes, and an open-addressing table over them.
//
// A row's key is, per key column, a validity byte and then the value: fixed-width bytes,
// one byte for a Boolean, a length and the bytes for strings and binaries, the display
// text for anything else. Floats are written as one representative (-0.0 as 0.0, every
// NaN as one NaN), so keys the engine's `=` calls equal encode equally. The bytes compare
// as plain strings; they are not a stored format.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/query/error.h"

namespace query::internal {

// The keys of one batch's rows, all in one buffer.
struct EncodedKeys {
  std::string bytes;
  std::vector<uint32_t> offsets;  // rows + 1
  std::vector<bool> has_null;     // a key column of the row is null
  std::vector<uint64_t> hashes;   // hash_key of each row's key

  size_t rows() const { return has_null.size(); }
  std::string_view key(size_t r) const {
    return std::string_view(bytes).substr(offsets[r], offsets[r + 1] - offsets[r]);
  }
};

// The bytes [p, p + n) for n < 8 as one word, without a call: two overlapping loads.
inline uint64_t load_tail(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return (uint64_t{hi} << 32) | lo;
  }
  if (n == 0) return 0;
  // One, two or three bytes: the first, the middle and the last.
  return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 |
         uint64_t(uint8_t(p[n - 1])) << 16;
}

// Whether two keys hold the same bytes. Keys are mostly short (a validity byte and a
// number), so those compare as two overlapping words each, without a call.
inline bool same_key(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // Below 8 bytes the tail words cover every byte once the lengths are equal.
  return load_tail(a.data(), n) == load_tail(b.data(), n);
}

Result<EncodedKeys> encode_keys(const std::vector<columnar::ArrayRef>& cols, int64_t rows);

// A key's hash: its words multiplied in, then mixed. Inline, since grouping and joins hash
// every row's key.
inline uint64_t hash_key(std::string_view key) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  if (i < key.size()) h = (h ^ load_tail(key.data() + i, key.size() - i)) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// The byte width of each value when the keys of `col` as the only key column are its plain
// fixed-width values (integers, dates, times and the like) without nulls: then row r's key
// is '\1' and the value's bytes, which `plain_key` writes without encoding the batch.
// nullopt for any other column.
std::optional<size_t> plain_key_width(const columnar::Array& col);

// Writes row r's key of a plain key column of `W`-byte values starting at `values` to `out`
// (1 + W bytes).
template <size_t W>
void plain_key(const uint8_t* values, size_t r, char* out) {
  out[0] = '\1';
  std::memcpy(out + 1, values + r * W, W);
}

// Distinct keys numbered densely from 0 in the order they were first inserted. Linear
// probing over a power-of-two slot array kept at most half full; the keys' bytes live in
// one arena, so inserting allocates only when a buffer doubles. Thread-compatible.
class KeyTable {
 public:
  // The key's number, and whether it was new. The probe for a key already held is inline:
  // it is the per-row step of grouping.
  std::pair<uint32_t, bool> insert(std::string_view key, uint64_t hash) {
    if (2 * (hashes_.size() + 1) <= slots_.size()) [[likely]] {
      const size_t mask = slots_.size() - 1;
      const uint64_t* slots = slots_.data();
      for (size_t s = hash & mask;; s = (s + 1) & mask) {
        uint64_t v = slots[s];
        if (v == 0) return add(s, key, hash);
        if (same_tag(v, hash) && same_key(this->key(id_of(v)), key)) return {id_of(v), false};
      }
    }
    return insert_growing(key, hash);
  }
  std::optional<uint32_t> find(std::string_view key, uint64_t hash) const {
    uint32_t id = find_id(key, hash);
    if (id == kAbsent) return std::nullopt;
    return id;
  }
  // As `find`, kAbsent for a missing key: the probe loop's form, kept inline so that the
  // answer stays in a register.
  static constexpr uint32_t kAbsent = UINT32_MAX;
  uint32_t find_id(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return kAbsent;
    const size_t mask = slots_.size() - 1;
    const uint64_t* slots = slots_.data();
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
      uint64_t v = slots[s];
      if (v == 0) return kAbsent;
      if (same_tag(v, hash) && same_key(this->key(id_of(v)), key)) return id_of(v);
    }
  }
  size_t size() const { return hashes_.size(); }
  uint64_t hash(uint32_t id) const { return hashes_[id]; }
  std::string_view key(uint32_t id) const {
    return std::string_view(arena_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  // Bytes the table holds now, and what it would hold after `keys` more keys of
  // `key_bytes` bytes in all (an upper bound: the growth of every buffer included).
  size_t memory_bytes() const;
  size_t memory_after(size_t keys, size_t key_bytes) const;
  // Makes room for `keys` more keys of `key_bytes` bytes, so that inserting them does not
  // grow any buffer past what `memory_after` promised.
  void reserve(size_t keys, size_t key_bytes);
  void clear();

 private:
  static size_t grown(size_t capacity, size_t needed) {
    return needed <= capacity ? capacity : std::max(needed, capacity * 2);
  }
  static size_t slots_for(size_t keys);
  void rehash(size_t slots);
  // Adds a new key at the empty slot `s`.
  std::pair<uint32_t, bool> add(size_t s, std::string_view key, uint64_t hash);
  std::pair<uint32_t, bool> insert_growing(std::string_view key, uint64_t hash);

  // A slot holds the key number + 1 in its low half (0 is empty) and the high half of the
  // key's hash in its high half, so that a probe compares hashes without a second load.
  static uint64_t slot_of(uint32_t id, uint64_t hash) {
    return (hash & 0xffffffff00000000ULL) | (uint64_t{id} + 1);
  }
  static uint32_t id_of(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
  static bool same_tag(uint64_t slot, uint64_t hash) { return (slot >> 32) == (hash >> 32); }

  std::vector<uint64_t> slots_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> offsets_{0};
  std::string arena_;
};

}  // namespace query::internal
