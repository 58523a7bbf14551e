/*
 * Encodes the key columns of a batch as one byte string per row and numbers distinct keys in a
 * hash table. encode_keys picks a ColumnWriter per column through writer_of, sums the lengths to
 * lay out one buffer, fills it column by column and then hashes the finished keys. KeyTable takes
 * such a key with its hash: a slot holds a key number, which indexes the stored hashes and the
 * offsets into the arena.
 */
#include "platform/query/row_keys.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/query/scalar_value.h"

namespace query::internal {
namespace {
using columnar::DataType;
using columnar::TypeId;

bool is_float(TypeId id) {
  return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64;
}

template <class T>
void put(char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// A float's bytes as its class representative.
void put_float(const columnar::Array& a, int64_t r, char* at) {
  const uint8_t* base = a.data().buffers[0].data();
  int64_t i = a.offset() + r;
  switch (a.type().id()) {
    case TypeId::Float16: {
      uint16_t bits;
      std::memcpy(&bits, base + i * 2, 2);
      // Works on the raw bits: 0x8000 (-0.0) becomes 0 and 0xfc01 (a NaN) becomes 0x7e00, while
      // 0x7c00 (infinity) stays because its fraction bits are zero.
      if ((bits & 0x7fff) == 0) bits = 0;
      if ((bits & 0x7c00) == 0x7c00 && (bits & 0x03ff) != 0) bits = 0x7e00;
      return put(at, bits);
    }
    case TypeId::Float32: {
      float v;
      std::memcpy(&v, base + i * 4, 4);
      return put(at, std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v == 0 ? 0.0f : v);
    }
    default: {
      double v;
      std::memcpy(&v, base + i * 8, 8);
      return put(at, std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v == 0 ? 0.0 : v);
    }
  }
}

// How one column writes its part of each row's key: the byte length of a valid value,
// then the bytes themselves.
struct ColumnWriter {
  // Borrowed, so the column must outlive the writer; in encode_keys the `cols` argument keeps it
  // alive.
  const columnar::Array& a;
  enum class Kind { Fixed, Float, Boolean, Bytes, LargeBytes, Text } kind;
  size_t width = 0;
  std::vector<std::string> texts;  // Kind::Text: each row's display text

  // Strings and binaries share one layout: offsets of width O, then the bytes.
  template <class O>
  std::string_view bytes_at(int64_t r) const {
    const auto& d = a.data();
    O from, to;
    std::memcpy(&from, d.buffers[0].data() + (a.offset() + r) * sizeof(O), sizeof(O));
    std::memcpy(&to, d.buffers[0].data() + (a.offset() + r + 1) * sizeof(O), sizeof(O));
    return {reinterpret_cast<const char*>(d.buffers[1].data()) + from,
            static_cast<size_t>(to - from)};
  }

  // Must count exactly the bytes that write puts down, the 8-byte length prefix included and the
  // validity byte left out. encode_keys sizes the buffer with it and later advances by it, so a
  // mismatch would make keys overlap.
  size_t length(int64_t r) const {
    switch (kind) {
      case Kind::Fixed:
      case Kind::Float:
      case Kind::Boolean:
        return width;
      case Kind::Bytes:
        return 8 + bytes_at<int32_t>(r).size();
      case Kind::LargeBytes:
        return 8 + bytes_at<int64_t>(r).size();
      case Kind::Text:
        return 8 + texts[static_cast<size_t>(r)].size();
    }
    return 0;
  }
  void write(int64_t r, char* at) const {
    // The length prefix keeps neighbouring columns apart: without it the rows ("a\1b", "c") and
    // ("a", "b\1c") would both encode as \1 a \1 b \1 c.
    auto bytes = [at](std::string_view v) {
      put(at, static_cast<uint64_t>(v.size()));
      std::memcpy(at + 8, v.data(), v.size());
    };
    switch (kind) {
      case Kind::Fixed:
        std::memcpy(at, a.data().buffers[0].data() + (a.offset() + r) * width, width);
        return;
      case Kind::Float:
        return put_float(a, r, at);
      case Kind::Boolean:
        *at = static_cast<const columnar::BooleanArray&>(a).value(r) ? '\1' : '\0';
        return;
      case Kind::Bytes:
        return bytes(bytes_at<int32_t>(r));
      case Kind::LargeBytes:
        return bytes(bytes_at<int64_t>(r));
      case Kind::Text:
        return bytes(texts[static_cast<size_t>(r)]);
    }
  }
};

// The order of the tests matters: floats have a primitive width too, so they must be taken out
// before Fixed, or 0.0 and -0.0 would get different keys. Types that no test claims,
// FixedSizeBinary among them, are keyed by display text.
Result<ColumnWriter> writer_of(const columnar::ArrayRef& col, int64_t rows) {
  const DataType& t = col->type();
  auto width = t.primitive_width();
  using K = ColumnWriter::Kind;
  if (is_float(t.id())) return ColumnWriter{*col, K::Float, static_cast<size_t>(*width), {}};
  if (width && t.id() != TypeId::FixedSizeBinary && !t.is_nested())
    return ColumnWriter{*col, K::Fixed, static_cast<size_t>(*width), {}};
  if (t.id() == TypeId::Boolean) return ColumnWriter{*col, K::Boolean, 1, {}};
  // Strings and binaries share the offsets layout of their width.
  if (t.id() == TypeId::Utf8 || t.id() == TypeId::Binary)
    return ColumnWriter{*col, K::Bytes, 0, {}};
  if (t.id() == TypeId::LargeUtf8 || t.id() == TypeId::LargeBinary)
    return ColumnWriter{*col, K::LargeBytes, 0, {}};
  ColumnWriter w{*col, K::Text, 0, {}};
  w.texts.resize(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    if (col->is_null(r)) continue;
    QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, r));
    w.texts[static_cast<size_t>(r)] = v.to_string();
  }
  return w;
}

}  // namespace

// The exclusions must cover those that writer_of makes for Kind::Fixed, or keys built from this
// width would differ from encoded ones. Nulls are refused because their key is the single byte
// '\0'.
std::optional<size_t> plain_key_width(const columnar::Array& col) {
  if (col.null_count() > 0) return std::nullopt;
  const DataType& t = col.type();
  auto width = t.primitive_width();
  if (!width || is_float(t.id()) || t.id() == TypeId::FixedSizeBinary || t.is_nested() ||
      t.id() == TypeId::Boolean)
    return std::nullopt;
  return static_cast<size_t>(*width);
}

Result<EncodedKeys> encode_keys(const std::vector<columnar::ArrayRef>& cols, int64_t rows) {
  const size_t n = static_cast<size_t>(rows);
  std::vector<ColumnWriter> writers;
  writers.reserve(cols.size());
  for (const auto& c : cols) {
    QUARN_ASSIGN_OR_RETURN(ColumnWriter w, writer_of(c, rows));
    writers.push_back(std::move(w));
  }
  EncodedKeys e;
  e.has_null.assign(n, false);
  // First the lengths, so that every row's key lands in one buffer in one pass per column.
  std::vector<uint32_t> at(n, 0);
  // `at` first sums each row's length: a valid Int32 and the Utf8 text "ab" take (1 + 4) + (1 + 8
  // + 2) = 16 bytes.
  for (const auto& w : writers) {
    const bool nulls = w.a.null_count() > 0;
    const bool fixed = w.kind == ColumnWriter::Kind::Fixed || w.kind == ColumnWriter::Kind::Float ||
                       w.kind == ColumnWriter::Kind::Boolean;
    if (!nulls && fixed) {
      for (size_t r = 0; r < n; ++r) at[r] += static_cast<uint32_t>(1 + w.width);
      continue;
    }
    for (size_t r = 0; r < n; ++r) {
      if (nulls && w.a.is_null(static_cast<int64_t>(r))) {
        e.has_null[r] = true;
        at[r] += 1;
      } else {
        at[r] += static_cast<uint32_t>(1 + w.length(static_cast<int64_t>(r)));
      }
    }
  }
  e.offsets.resize(n + 1);
  uint64_t total = 0;
  // Lengths 5, 1, 5 become offsets 0, 5, 6 with a total of 11, and `at` turns into each row's
  // write cursor. Offsets cut short by the cast are discarded when the check below fails.
  for (size_t r = 0; r < n; ++r) {
    e.offsets[r] = static_cast<uint32_t>(total);
    total += at[r];
    at[r] = e.offsets[r];
  }
  if (total > std::numeric_limits<uint32_t>::max())
    return std::unexpected(QueryError::resources_exhausted("a batch's keys exceed 4 GiB"));
  e.offsets[n] = static_cast<uint32_t>(total);
  e.bytes.resize(total);
  char* out = e.bytes.data();
  for (const auto& w : writers) {
    const bool nulls = w.a.null_count() > 0;
    if (!nulls && w.kind == ColumnWriter::Kind::Fixed) {
      // The common key: plain fixed-width values, copied without a per-row dispatch.
      const char* base = reinterpret_cast<const char*>(w.a.data().buffers[0].data()) +
                         w.a.offset() * static_cast<int64_t>(w.width);
      for (size_t r = 0; r < n; ++r) {
        out[at[r]] = '\1';
        std::memcpy(out + at[r] + 1, base + r * w.width, w.width);
        at[r] += static_cast<uint32_t>(1 + w.width);
      }
      continue;
    }
    for (size_t r = 0; r < n; ++r) {
      if (nulls && w.a.is_null(static_cast<int64_t>(r))) {
        out[at[r]++] = '\0';
        continue;
      }
      out[at[r]++] = '\1';
      w.write(static_cast<int64_t>(r), out + at[r]);
      at[r] += static_cast<uint32_t>(w.length(static_cast<int64_t>(r)));
    }
  }
  e.hashes.resize(n);
  // key(r) reads offsets[r + 1], so the closing offset and all the bytes must be in place before
  // hashing.
  for (size_t r = 0; r < n; ++r) e.hashes[r] = hash_key(e.key(r));
  return e;
}

// The smallest power of two, from 16 up, that is at least 2 * keys: 8 keys give 16 slots, 9 give
// 32.
size_t KeyTable::slots_for(size_t keys) {
  size_t s = 16;
  while (s < 2 * keys) s *= 2;
  return s;
}

// Rebuilds the slots from the stored hashes, leaving key numbers and bytes alone. The held keys
// are distinct, so it looks for an empty slot without comparing bytes. The mask needs `slots` to
// be a power of two, and probing ends because there are more slots than keys.
void KeyTable::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t id = 0; id < hashes_.size(); ++id) {
    size_t s = hashes_[id] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot_of(static_cast<uint32_t>(id), hashes_[id]);
  }
}

std::pair<uint32_t, bool> KeyTable::add(size_t s, std::string_view key, uint64_t hash) {
  // The number is the count before hashes_ grows. The arena's end is pushed after the append, so
  // it closes this key and starts the next.
  uint32_t id = static_cast<uint32_t>(hashes_.size());
  slots_[s] = slot_of(id, hash);
  hashes_.push_back(hash);
  arena_.append(key);
  offsets_.push_back(arena_.size());
  return {id, true};
}

// Runs when one more key would fill over half the slots, even if `key` is already held, since
// insert checks the load before probing. With 8 keys in 16 slots, the next insert moves to 32. The
// load check then passes, so the call back into insert does not return here.
std::pair<uint32_t, bool> KeyTable::insert_growing(std::string_view key, uint64_t hash) {
  rehash(slots_for(hashes_.size() + 1));
  return insert(key, hash);
}

size_t KeyTable::memory_bytes() const {
  return slots_.capacity() * sizeof(uint64_t) + hashes_.capacity() * sizeof(uint64_t) +
         offsets_.capacity() * sizeof(uint64_t) + arena_.capacity();
}

// Mirrors the sizes that reserve asks for, so the two must change together. Offsets need one entry
// more than there are keys.
size_t KeyTable::memory_after(size_t keys, size_t key_bytes) const {
  size_t n = hashes_.size() + keys;
  size_t slots = std::max(slots_.size(), slots_for(n));
  return slots * sizeof(uint64_t) + grown(hashes_.capacity(), n) * sizeof(uint64_t) +
         grown(offsets_.capacity(), n + 1) * sizeof(uint64_t) +
         grown(arena_.capacity(), arena_.size() + key_bytes);
}

void KeyTable::reserve(size_t keys, size_t key_bytes) {
  size_t n = hashes_.size() + keys;
  hashes_.reserve(grown(hashes_.capacity(), n));
  offsets_.reserve(grown(offsets_.capacity(), n + 1));
  arena_.reserve(grown(arena_.capacity(), arena_.size() + key_bytes));
  if (slots_.size() < slots_for(n)) rehash(slots_for(n));
}

// Swapping with fresh containers gives up their capacity, which vector's clear() would keep.
// offsets_ retains its leading 0 as the start of the first key. With no slots, find_id answers
// kAbsent and the next insert goes through insert_growing.
void KeyTable::clear() {
  std::vector<uint64_t>().swap(slots_);
  std::vector<uint64_t>().swap(hashes_);
  std::vector<uint64_t>{0}.swap(offsets_);
  std::string().swap(arena_);
}

}  // namespace query::internal
