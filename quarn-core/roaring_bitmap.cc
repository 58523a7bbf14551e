#include "quarn-core/roaring_bitmap.h"

#include <immintrin.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quarn_core {

namespace {

// The bitmap library reports a failed allocation as null; like any allocation failure in
// this process that is not recoverable.
roaring_bitmap_t* ensure(roaring_bitmap_t* raw) {
  if (raw == nullptr) {
    std::fputs("out of memory allocating a bitmap\n", stderr);
    std::abort();
  }
  return raw;
}

// The stored form is little-endian and containers are copied into the bitmap library's
// structures as they lie, so a big-endian host would need byte swaps here.
static_assert(std::endian::native == std::endian::little);

template <class T>
T* ensure_container(T* container) {
  if (container == nullptr) {
    std::fputs("out of memory allocating a bitmap container\n", stderr);
    std::abort();
  }
  return container;
}

// A cursor over stored bytes that refuses to read past their end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  size_t position() const { return pos_; }
  uint16_t u16() { return load<uint16_t>(); }
  uint32_t u32() { return load<uint32_t>(); }
  // The next `n` bytes, which the caller has checked are there.
  const uint8_t* take(size_t n) {
    const uint8_t* here = bytes_.data() + pos_;
    pos_ += n;
    return here;
  }

 private:
  template <class T>
  T load() {
    T v;
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

QuarnError truncated(SourceLocation where = SourceLocation::current()) {
  return io_error_from_message("failed to fill whole buffer", where);
}

QuarnError invalid(std::string_view what, SourceLocation where = SourceLocation::current()) {
  return io_error_from_message(fmt::format("invalid data: {}", what), where);
}

struct ContainerHeader {
  uint16_t key;
  uint32_t cardinality;
  bool run;
};

// Copying a stored bitset and counting its bits in one pass: the count is what makes the
// stored cardinality safe to trust, and doing it while the words pass through registers
// keeps reading a bitset close to the cost of copying it.
constexpr size_t kBitsetWords = kRoaringBitsetBytes / 8;

__attribute__((target("avx512f,avx512vpopcntdq"))) uint64_t copy_count_avx512(
    uint64_t* words, const uint8_t* stored) {
  __m512i total = _mm512_setzero_si512();
  for (size_t i = 0; i < kBitsetWords; i += 8) {
    __m512i v = _mm512_loadu_si512(stored + 8 * i);
    _mm512_storeu_si512(words + i, v);
    total = _mm512_add_epi64(total, _mm512_popcnt_epi64(v));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  uint64_t ones = 0;
  for (uint64_t lane : lanes) ones += lane;
  return ones;
}

// Nibble lookup: each byte's count is the sum of its two nibbles' counts.
__attribute__((target("avx2"))) uint64_t copy_count_avx2(uint64_t* words, const uint8_t* stored) {
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                          2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
  __m256i total = _mm256_setzero_si256();
  for (size_t i = 0; i < kBitsetWords; i += 4) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stored + 8 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), v);
    __m256i low = _mm256_and_si256(v, low_nibbles);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
    __m256i bytes =
        _mm256_add_epi8(_mm256_shuffle_epi8(lookup, low), _mm256_shuffle_epi8(lookup, high));
    total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  return static_cast<uint64_t>(_mm256_extract_epi64(total, 0) + _mm256_extract_epi64(total, 1) +
                               _mm256_extract_epi64(total, 2) + _mm256_extract_epi64(total, 3));
}

__attribute__((target("popcnt"))) uint64_t copy_count_popcnt(uint64_t* words,
                                                             const uint8_t* stored) {
  std::memcpy(words, stored, kRoaringBitsetBytes);
  uint64_t ones = 0;
  for (size_t i = 0; i < kBitsetWords; ++i)
    ones += static_cast<uint64_t>(__builtin_popcountll(words[i]));
  return ones;
}

uint64_t copy_count_portable(uint64_t* words, const uint8_t* stored) {
  std::memcpy(words, stored, kRoaringBitsetBytes);
  uint64_t ones = 0;
  for (size_t i = 0; i < kBitsetWords; ++i) ones += static_cast<uint64_t>(std::popcount(words[i]));
  return ones;
}

using CopyCount = uint64_t (*)(uint64_t*, const uint8_t*);

CopyCount pick_copy_count() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
    return copy_count_avx512;
  }
  if (__builtin_cpu_supports("avx2")) return copy_count_avx2;
  if (__builtin_cpu_supports("popcnt")) return copy_count_popcnt;
  return copy_count_portable;
}

// Copies one stored bitset into `words` and returns its number of set bits.
uint64_t copy_bitset_counting(uint64_t* words, const uint8_t* stored) {
  static const CopyCount copy_count = pick_copy_count();
  return copy_count(words, stored);
}

// Copying the `n` stored u16 values of an array container into `values` and telling
// whether they ascend strictly, in one pass: a vector of values and the vector one value
// further on are compared lane by lane (unsigned order through a flip of the sign bit),
// read straight from the stored bytes.
bool copy_ascending_tail(uint16_t* values, const uint8_t* stored, size_t i, size_t n) {
  bool ascending = true;
  for (; i < n; ++i) {
    std::memcpy(values + i, stored + 2 * i, 2);
    if (i > 0) ascending &= values[i] > values[i - 1];
  }
  return ascending;
}

__attribute__((target("avx2"))) bool copy_ascending_avx2(uint16_t* values, const uint8_t* stored,
                                                         size_t n) {
  const __m256i flip = _mm256_set1_epi16(std::numeric_limits<int16_t>::min());
  __m256i ordered = _mm256_set1_epi16(-1);
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stored + 2 * i));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stored + 2 * i + 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), low);
    __m256i greater = _mm256_cmpgt_epi16(_mm256_xor_si256(high, flip), _mm256_xor_si256(low, flip));
    ordered = _mm256_and_si256(ordered, greater);
  }
  bool ascending = _mm256_movemask_epi8(ordered) == -1;
  return copy_ascending_tail(values, stored, i, n) && ascending;
}

bool copy_ascending_sse2(uint16_t* values, const uint8_t* stored, size_t n) {
  const __m128i flip = _mm_set1_epi16(std::numeric_limits<int16_t>::min());
  __m128i ordered = _mm_set1_epi16(-1);
  size_t i = 0;
  for (; i + 9 <= n; i += 8) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + 2 * i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + 2 * i + 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), low);
    __m128i greater = _mm_cmpgt_epi16(_mm_xor_si128(high, flip), _mm_xor_si128(low, flip));
    ordered = _mm_and_si128(ordered, greater);
  }
  bool ascending = _mm_movemask_epi8(ordered) == 0xFFFF;
  return copy_ascending_tail(values, stored, i, n) && ascending;
}

using CopyAscending = bool (*)(uint16_t*, const uint8_t*, size_t);

bool copy_ascending(uint16_t* values, const uint8_t* stored, size_t n) {
  static const CopyAscending copy = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? copy_ascending_avx2 : copy_ascending_sse2;
  }();
  return copy(values, stored, n);
}

Result<void> check_runs(const uint8_t* stored, uint16_t runs, uint32_t cardinality) {
  int64_t previous_end = -1;
  uint32_t values = 0;
  for (uint16_t r = 0; r < runs; ++r) {
    uint16_t pair[2];
    std::memcpy(pair, stored + size_t{4} * r, sizeof(pair));
    uint32_t start = pair[0];
    uint32_t length_minus_one = pair[1];
    if (start + length_minus_one > 0xFFFF) {
      return std::unexpected(invalid("run container extends past 65535"));
    }
    if (static_cast<int64_t>(start) <= previous_end) {
      return std::unexpected(invalid("run container runs overlap or are out of order"));
    }
    previous_end = start + length_minus_one;
    values += length_minus_one + 1;
  }
  // The bitmap library trusts the stored cardinality when it converts the container.
  if (values != cardinality) {
    return std::unexpected(invalid("run container cardinality does not match its runs"));
  }
  return {};
}

// Reads one container into `bitmap`, copying its stored words whole and checking them
// where they landed; the bitmap owns the container from the moment it is appended, so a
// failed check leaves nothing to free here.
Result<void> read_container(ByteReader& in, const ContainerHeader& header,
                            roaring_bitmap_t* bitmap) {
  roaring_array_t* containers = &bitmap->high_low_container;
  if (header.run) {
    if (!in.has(2)) return std::unexpected(truncated());
    uint16_t runs = in.u16();
    if (runs == 0) return std::unexpected(invalid("run container without runs"));
    if (!in.has(size_t{4} * runs)) return std::unexpected(truncated());
    const uint8_t* stored = in.take(size_t{4} * runs);
    QUARN_TRY(check_runs(stored, runs, header.cardinality));
    run_container_t* run = ensure_container(run_container_create_given_capacity(runs));
    std::memcpy(run->runs, stored, size_t{4} * runs);
    run->n_runs = runs;
    ra_append(containers, header.key, run, RUN_CONTAINER_TYPE_CODE);
    return {};
  }
  if (header.cardinality > kRoaringArrayMaxValues) {
    if (!in.has(kRoaringBitsetBytes)) return std::unexpected(truncated());
    bitset_container_t* bitset = ensure_container(bitset_container_create());
    uint64_t ones = copy_bitset_counting(bitset->array, in.take(kRoaringBitsetBytes));
    bitset->cardinality = static_cast<int32_t>(header.cardinality);
    ra_append(containers, header.key, bitset, BITSET_CONTAINER_TYPE_CODE);
    if (ones != header.cardinality) {
      return std::unexpected(invalid("bitset container cardinality does not match its bits"));
    }
    return {};
  }
  if (!in.has(size_t{2} * header.cardinality)) return std::unexpected(truncated());
  const auto cardinality = static_cast<int32_t>(header.cardinality);
  array_container_t* array = ensure_container(array_container_create_given_capacity(cardinality));
  bool ascending =
      copy_ascending(array->array, in.take(size_t{2} * cardinality), header.cardinality);
  array->cardinality = cardinality;
  ra_append(containers, header.key, array, ARRAY_CONTAINER_TYPE_CODE);
  if (!ascending) {
    return std::unexpected(invalid("array container values are not strictly ascending"));
  }
  return {};
}

// The cookie, container count, run flags and (key, cardinality) pairs, checked; the reader
// is left at the first container's data.
Result<std::vector<ContainerHeader>> read_headers(ByteReader& in) {
  if (!in.has(4)) return std::unexpected(truncated());
  uint32_t cookie = in.u32();
  bool has_runs = false;
  uint32_t containers = 0;
  const uint8_t* run_flags = nullptr;
  if (cookie == kRoaringCookieNoRuns) {
    if (!in.has(4)) return std::unexpected(truncated());
    containers = in.u32();
    if (containers > kRoaringMaxContainers) {
      return std::unexpected(io_error_from_message("size is greater than supported"));
    }
  } else if ((cookie & 0xFFFF) == kRoaringCookieRuns) {
    has_runs = true;
    containers = (cookie >> 16) + 1;
    size_t flag_bytes = (containers + 7) / 8;
    if (!in.has(flag_bytes)) return std::unexpected(truncated());
    run_flags = in.take(flag_bytes);
  } else {
    return std::unexpected(io_error_from_message("unknown cookie value"));
  }

  if (!in.has(size_t{4} * containers)) return std::unexpected(truncated());
  std::vector<ContainerHeader> headers(containers);
  for (uint32_t i = 0; i < containers; ++i) {
    headers[i].key = in.u16();
    headers[i].cardinality = uint32_t{in.u16()} + 1;
    headers[i].run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (i > 0 && headers[i].key <= headers[i - 1].key) {
      return std::unexpected(invalid("container keys are not strictly ascending"));
    }
  }
  // The offsets are redundant with the sizes that follow from the headers; they are
  // skipped, as every reader of the format does.
  if (!has_runs || containers >= kRoaringRunsNoOffsetThreshold) {
    if (!in.has(size_t{4} * containers)) return std::unexpected(truncated());
    in.take(size_t{4} * containers);
  }
  return headers;
}

}  // namespace

Bitmap32::Bitmap32() : raw_(ensure(roaring_bitmap_create())) {}

Bitmap32 Bitmap32::from_range(uint64_t start, uint64_t end) {
  if (end <= start) return Bitmap32();
  return Bitmap32(ensure(roaring_bitmap_from_range(start, end, 1)));
}

Bitmap32 Bitmap32::of(std::span<const uint32_t> values) {
  Bitmap32 bitmap;
  bitmap.add_many(values);
  return bitmap;
}

Bitmap32::Bitmap32(const Bitmap32& other) : raw_(ensure(roaring_bitmap_copy(other.raw_))) {}

Bitmap32& Bitmap32::operator=(const Bitmap32& other) {
  if (this != &other) {
    Bitmap32 copy(other);
    std::swap(raw_, copy.raw_);
  }
  return *this;
}

// A moved-from bitmap holds no storage and may only be assigned to or destroyed.
Bitmap32::Bitmap32(Bitmap32&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

Bitmap32& Bitmap32::operator=(Bitmap32&& other) noexcept {
  std::swap(raw_, other.raw_);
  return *this;
}

Bitmap32::~Bitmap32() {
  if (raw_ != nullptr) roaring_bitmap_free(raw_);
}

void Bitmap32::add_many(std::span<const uint32_t> values) {
  roaring_bitmap_add_many(raw_, values.size(), values.data());
}

void Bitmap32::add_range(uint64_t start, uint64_t end) {
  if (end <= start) return;
  roaring_bitmap_add_range_closed(raw_, static_cast<uint32_t>(start),
                                  static_cast<uint32_t>(end - 1));
}

Bitmap32& Bitmap32::operator|=(const Bitmap32& other) {
  roaring_bitmap_or_inplace(raw_, other.raw_);
  return *this;
}

Bitmap32& Bitmap32::operator&=(const Bitmap32& other) {
  roaring_bitmap_and_inplace(raw_, other.raw_);
  return *this;
}

Bitmap32& Bitmap32::subtract(const Bitmap32& other) {
  roaring_bitmap_andnot_inplace(raw_, other.raw_);
  return *this;
}

std::vector<uint32_t> Bitmap32::to_vector() const {
  std::vector<uint32_t> values(cardinality());
  roaring_bitmap_to_uint32_array(raw_, values.data());
  return values;
}

namespace {

void put16(uint8_t*& out, uint16_t value) {
  std::memcpy(out, &value, sizeof(value));
  out += 2;
}

void put32(uint8_t*& out, uint32_t value) {
  std::memcpy(out, &value, sizeof(value));
  out += 4;
}

// One container of a bitmap as the stored form sees it.
struct ContainerView {
  uint8_t type;
  const void* data;

  uint32_t cardinality() const {
    switch (type) {
      case ARRAY_CONTAINER_TYPE_CODE:
        return static_cast<const array_container_t*>(data)->cardinality;
      case BITSET_CONTAINER_TYPE_CODE:
        return static_cast<const bitset_container_t*>(data)->cardinality;
      default: {
        const auto* run = static_cast<const run_container_t*>(data);
        uint32_t values = 0;
        for (int32_t r = 0; r < run->n_runs; ++r) values += uint32_t{run->runs[r].length} + 1;
        return values;
      }
    }
  }

  // Writes the container as the stored form holds it: its u16 values ascending, or 1024
  // u64 words when it has more than `kRoaringArrayMaxValues` values.
  uint8_t* write(uint8_t* out, uint32_t values) const {
    switch (type) {
      case ARRAY_CONTAINER_TYPE_CODE: {
        const auto* array = static_cast<const array_container_t*>(data);
        std::memcpy(out, array->array, size_t{2} * values);
        return out + size_t{2} * values;
      }
      case BITSET_CONTAINER_TYPE_CODE: {
        const uint64_t* words = static_cast<const bitset_container_t*>(data)->array;
        if (values > kRoaringArrayMaxValues) {
          std::memcpy(out, words, kRoaringBitsetBytes);
          return out + kRoaringBitsetBytes;
        }
        // A bitset left sparse by an operation is stored as the array it stands for.
        for (uint32_t w = 0; w < kRoaringBitsetBytes / 8; ++w) {
          for (uint64_t word = words[w]; word != 0; word &= word - 1) {
            put16(out, static_cast<uint16_t>(w * 64 + std::countr_zero(word)));
          }
        }
        return out;
      }
      default:
        return write_runs(out, values);
    }
  }

 private:
  uint8_t* write_runs(uint8_t* out, uint32_t values) const {
    const auto* run = static_cast<const run_container_t*>(data);
    if (values > kRoaringArrayMaxValues) {
      uint64_t words[kRoaringBitsetBytes / 8] = {};
      for (int32_t r = 0; r < run->n_runs; ++r) {
        uint32_t first = run->runs[r].value;
        set_bits(words, first, first + run->runs[r].length);
      }
      std::memcpy(out, words, kRoaringBitsetBytes);
      return out + kRoaringBitsetBytes;
    }
    uint16_t buffer[kRoaringArrayMaxValues];
    size_t n = 0;
    for (int32_t r = 0; r < run->n_runs; ++r) {
      uint32_t first = run->runs[r].value;
      uint32_t last = first + run->runs[r].length;  // at most 65535 by the format
      for (uint32_t v = first; v <= last; ++v) buffer[n++] = static_cast<uint16_t>(v);
    }
    std::memcpy(out, buffer, sizeof(uint16_t) * n);
    return out + sizeof(uint16_t) * n;
  }

  // Sets bits first..last (inclusive) a word at a time.
  static void set_bits(uint64_t* words, uint32_t first, uint32_t last) {
    uint32_t first_word = first / 64;
    uint32_t last_word = last / 64;
    uint64_t head = ~uint64_t{0} << (first % 64);
    uint64_t tail = ~uint64_t{0} >> (63 - last % 64);
    if (first_word == last_word) {
      words[first_word] |= head & tail;
      return;
    }
    words[first_word] |= head;
    for (uint32_t w = first_word + 1; w < last_word; ++w) words[w] = ~uint64_t{0};
    words[last_word] |= tail;
  }
};

ContainerView container_at(const roaring_array_t& containers, int32_t i) {
  uint8_t type = containers.typecodes[i];
  const void* data = containers.containers[i];
  if (type == SHARED_CONTAINER_TYPE_CODE) data = container_unwrap_shared(data, &type);
  return {type, data};
}

size_t stored_data_size(uint32_t cardinality) {
  return cardinality > kRoaringArrayMaxValues ? kRoaringBitsetBytes : size_t{2} * cardinality;
}

}  // namespace

uint64_t Bitmap32::deep_size() const {
  const roaring_array_t& containers = raw_->high_low_container;
  uint64_t size =
      sizeof(Bitmap32) + sizeof(roaring_bitmap_t) +
      uint64_t(containers.allocation_size) * (sizeof(void*) + sizeof(uint16_t) + sizeof(uint8_t));
  for (int32_t i = 0; i < containers.size; ++i) {
    ContainerView view = container_at(containers, i);
    switch (view.type) {
      case ARRAY_CONTAINER_TYPE_CODE:
        size +=
            sizeof(array_container_t) +
            sizeof(uint16_t) * uint64_t(static_cast<const array_container_t*>(view.data)->capacity);
        break;
      case BITSET_CONTAINER_TYPE_CODE:
        size += sizeof(bitset_container_t) + kRoaringBitsetBytes;
        break;
      default:
        size +=
            sizeof(run_container_t) +
            sizeof(rle16_t) * uint64_t(static_cast<const run_container_t*>(view.data)->capacity);
        break;
    }
  }
  return size;
}

size_t Bitmap32::serialized_size() const {
  const roaring_array_t& containers = raw_->high_low_container;
  size_t size = 8;
  for (int32_t i = 0; i < containers.size; ++i) {
    size += 8 + stored_data_size(container_at(containers, i).cardinality());
  }
  return size;
}

// Written here rather than by the bitmap library so that run containers are turned into
// array or bitset containers without converting the bitmap itself.
void Bitmap32::serialize_into(uint8_t* out) const {
  const roaring_array_t& containers = raw_->high_low_container;
  const auto count = static_cast<uint32_t>(containers.size);
  std::vector<uint32_t> cardinalities(count);
  for (uint32_t i = 0; i < count; ++i) {
    cardinalities[i] = container_at(containers, static_cast<int32_t>(i)).cardinality();
  }
  put32(out, kRoaringCookieNoRuns);
  put32(out, count);
  for (uint32_t i = 0; i < count; ++i) {
    put16(out, containers.keys[i]);
    put16(out, static_cast<uint16_t>(cardinalities[i] - 1));
  }
  uint32_t offset = 8 + 8 * count;
  for (uint32_t i = 0; i < count; ++i) {
    put32(out, offset);
    offset += static_cast<uint32_t>(stored_data_size(cardinalities[i]));
  }
  for (uint32_t i = 0; i < count; ++i) {
    out = container_at(containers, static_cast<int32_t>(i)).write(out, cardinalities[i]);
  }
}

// Read here rather than by the bitmap library so that every stored byte is checked before
// the library relies on it, while containers are still copied whole.
Result<Bitmap32> Bitmap32::deserialize(std::span<const uint8_t> bytes) {
  QUARN_ASSIGN_OR_RETURN(auto read, deserialize_prefix(bytes));
  return std::move(read.first);
}

Result<std::pair<Bitmap32, size_t>> Bitmap32::deserialize_prefix(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  QUARN_ASSIGN_OR_RETURN(std::vector<ContainerHeader> headers, read_headers(in));
  Bitmap32 bitmap(
      ensure(roaring_bitmap_create_with_capacity(static_cast<uint32_t>(headers.size()))));
  for (const ContainerHeader& header : headers) QUARN_TRY(read_container(in, header, bitmap.raw_));
  return std::pair{std::move(bitmap), in.position()};
}

}  // namespace quarn_core
