#include "quarn-core/roaring_bitmap.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A cursor over stored bytes that refuses to read past their end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += 8;
    return v;
  }
  const uint8_t* here() const { return bytes_.data() + pos_; }
  void skip(size_t n) { pos_ += n; }

 private:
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

Result<void> check_run_container(ByteReader& in, uint32_t cardinality) {
  if (!in.has(2)) return std::unexpected(truncated());
  uint16_t runs = in.u16();
  if (runs == 0) return std::unexpected(invalid("run container without runs"));
  if (!in.has(size_t{4} * runs)) return std::unexpected(truncated());
  int64_t previous_end = -1;
  uint32_t values = 0;
  for (uint16_t r = 0; r < runs; ++r) {
    uint32_t start = in.u16();
    uint32_t length_minus_one = in.u16();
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

Result<void> check_container(ByteReader& in, const ContainerHeader& header) {
  if (header.run) return check_run_container(in, header.cardinality);
  if (header.cardinality > kRoaringArrayMaxValues) {
    if (!in.has(kRoaringBitsetBytes)) return std::unexpected(truncated());
    uint64_t ones = 0;
    for (size_t w = 0; w < kRoaringBitsetBytes / 8; ++w) ones += std::popcount(in.u64());
    if (ones != header.cardinality) {
      return std::unexpected(invalid("bitset container cardinality does not match its bits"));
    }
    return {};
  }
  if (!in.has(size_t{2} * header.cardinality)) return std::unexpected(truncated());
  int32_t previous = -1;
  for (uint32_t v = 0; v < header.cardinality; ++v) {
    int32_t value = in.u16();
    if (value <= previous) {
      return std::unexpected(invalid("array container values are not strictly ascending"));
    }
    previous = value;
  }
  return {};
}

}  // namespace

Result<size_t> check_portable_bitmap(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  if (!in.has(4)) return std::unexpected(truncated());
  uint32_t cookie = in.u32();
  bool has_runs = false;
  uint32_t containers = 0;
  std::vector<uint8_t> run_flags;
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
    run_flags.assign(in.here(), in.here() + flag_bytes);
    in.skip(flag_bytes);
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
    in.skip(size_t{4} * containers);
  }
  for (const ContainerHeader& header : headers) QUARN_TRY(check_container(in, header));
  return in.pos();
}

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

Bitmap32 Bitmap32::union_of(std::span<const Bitmap32* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap32();
  std::vector<const roaring_bitmap_t*> raw;
  raw.reserve(bitmaps.size());
  for (const Bitmap32* bitmap : bitmaps) raw.push_back(bitmap->raw_);
  return Bitmap32(ensure(roaring_bitmap_or_many(raw.size(), raw.data())));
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

  // Calls `visit` on every value, ascending.
  template <class F>
  void for_each(F&& visit) const {
    switch (type) {
      case ARRAY_CONTAINER_TYPE_CODE: {
        const auto* array = static_cast<const array_container_t*>(data);
        for (int32_t i = 0; i < array->cardinality; ++i) visit(array->array[i]);
        return;
      }
      case BITSET_CONTAINER_TYPE_CODE: {
        const auto* bitset = static_cast<const bitset_container_t*>(data);
        for (uint32_t w = 0; w < kRoaringBitsetBytes / 8; ++w) {
          for (uint64_t word = bitset->array[w]; word != 0; word &= word - 1) {
            visit(static_cast<uint16_t>(w * 64 + std::countr_zero(word)));
          }
        }
        return;
      }
      default: {
        const auto* run = static_cast<const run_container_t*>(data);
        for (int32_t r = 0; r < run->n_runs; ++r) {
          uint32_t start = run->runs[r].value;
          uint32_t end = start + run->runs[r].length;  // at most 65535 by the format
          for (uint32_t v = start; v <= end; ++v) visit(static_cast<uint16_t>(v));
        }
        return;
      }
    }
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

void put16(uint8_t*& out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out += 2;
}

void put32(uint8_t*& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  out += 4;
}

}  // namespace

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
    ContainerView view = container_at(containers, static_cast<int32_t>(i));
    if (cardinalities[i] > kRoaringArrayMaxValues) {
      uint64_t words[kRoaringBitsetBytes / 8] = {};
      if (view.type == BITSET_CONTAINER_TYPE_CODE) {
        std::memcpy(words, static_cast<const bitset_container_t*>(view.data)->array, sizeof(words));
      } else {
        view.for_each([&](uint16_t v) { words[v / 64] |= uint64_t{1} << (v % 64); });
      }
      for (uint64_t word : words) {
        put32(out, static_cast<uint32_t>(word));
        put32(out, static_cast<uint32_t>(word >> 32));
      }
    } else {
      view.for_each([&](uint16_t v) { put16(out, v); });
    }
  }
}

Result<Bitmap32> Bitmap32::deserialize(std::span<const uint8_t> bytes) {
  QUARN_ASSIGN_OR_RETURN(size_t length, check_portable_bitmap(bytes));
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), length);
  if (raw == nullptr) return std::unexpected(invalid("malformed bitmap"));
  return Bitmap32(raw);
}

}  // namespace quarn_core
