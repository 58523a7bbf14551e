#include "quarn-index/scalar/inverted/held_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "platform/columnar/array.h"
#include "quarn-index/scalar/inverted/posting_list.h"

namespace quarn_index {
namespace {

// What the allocator adds to each block: its header and the rounding to 16 bytes, about.
constexpr uint64_t kBlockOverhead = 16;
// What a list costs the map besides its key's and bytes' blocks: the node (key and list, the
// next pointer and the cached hash) in a block of its own, and a bucket.
constexpr uint64_t kNodeBytes =
    sizeof(HeldLists::value_type) + 2 * sizeof(void*) + kBlockOverhead + sizeof(void*);

uint64_t heap_block(uint64_t capacity) {
  return capacity == 0 ? 0 : capacity + kBlockOverhead;
}

// A short key lives inside the string itself and costs no block.
uint64_t key_block(const std::string& key) {
  const auto* self = reinterpret_cast<const char*>(&key);
  const bool inline_text = key.data() >= self && key.data() < self + sizeof(std::string);
  return inline_text ? 0 : heap_block(key.capacity() + 1);
}

uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t unzigzag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Reads back what `held_list_add` wrote; the bytes are this process's own, never stored.
class Unpacker {
 public:
  explicit Unpacker(const HeldList& list) : at_(list.bytes.data()) {}

  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = *at_++;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

 private:
  const uint8_t* at_;
};

// Calls `visit(row_id, count, positions)` for each entry in arrival order; `positions` is
// empty for lists without positions and valid only during the call.
template <class Visit>
void for_each_entry(const HeldList& list, bool with_position, Visit&& visit) {
  Unpacker in(list);
  std::vector<int32_t> positions;
  uint64_t row = 0;
  for (uint64_t e = 0; e < list.entries; ++e) {
    row += static_cast<uint64_t>(unzigzag(in.varint()));
    const uint64_t count = in.varint();
    positions.clear();
    if (with_position) {
      int64_t position = 0;
      for (uint64_t p = 0; p < count; ++p) {
        position += unzigzag(in.varint());
        positions.push_back(static_cast<int32_t>(position));
      }
    }
    visit(row, count, std::span<const int32_t>(positions));
  }
}

}  // namespace

void held_list_add(HeldList& list, uint64_t row_id, std::span<const int32_t> positions,
                   bool with_position) {
  if (list.entries > 0 && row_id <= list.last_row) list.ascending = false;
  put_varint(list.bytes, zigzag(static_cast<int64_t>(row_id - list.last_row)));
  put_varint(list.bytes, positions.size());
  if (with_position) {
    int64_t previous = 0;
    for (const int32_t position : positions) {
      put_varint(list.bytes, zigzag(int64_t{position} - previous));
      previous = position;
    }
    list.positions += positions.size();
  }
  list.last_row = row_id;
  ++list.entries;
}

uint64_t held_list_bytes(const std::string& token, const HeldList& list) {
  return kNodeBytes + key_block(token) + heap_block(list.bytes.capacity());
}

Result<void> SpillRows::append(const HeldList& list) {
  if (with_position_ && list.positions > kMaxPostingPositions) {
    return std::unexpected(QuarnError::index(
        fmt::format("a posting list holds {} positions, more than the {} that one list can store",
                    list.positions, kMaxPostingPositions)));
  }
  auto put = [&](uint64_t row, uint64_t count, std::span<const int32_t> positions) {
    push(row, static_cast<float>(count), positions);
  };
  if (list.ascending) {
    for_each_entry(list, with_position_, put);
    return {};
  }
  // Rows in arrival order, then put out by row id.
  struct Entry {
    uint64_t row, count, first_position;
  };
  std::vector<Entry> entries;
  std::vector<int32_t> positions;
  entries.reserve(list.entries);
  for_each_entry(list, with_position_, [&](uint64_t row, uint64_t count, auto at) {
    entries.push_back(Entry{row, count, positions.size()});
    positions.insert(positions.end(), at.begin(), at.end());
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.row < b.row; });
  for (const Entry& entry : entries) {
    const size_t held = with_position_ ? entry.count : 0;
    put(entry.row, entry.count,
        std::span<const int32_t>(positions).subspan(entry.first_position, held));
  }
  return {};
}

void SpillRows::push(uint64_t row_id, float frequency, std::span<const int32_t> positions) {
  row_ids_.push_back(row_id);
  frequencies_.push_back(frequency);
  if (!with_position_) return;
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  offsets_.push_back(static_cast<int32_t>(positions_.size()));
}

void SpillRows::reserve(uint64_t rows, uint64_t positions) {
  row_ids_.reserve(row_ids_.size() + rows);
  frequencies_.reserve(frequencies_.size() + rows);
  if (!with_position_) return;
  positions_.reserve(positions_.size() + positions);
  offsets_.reserve(offsets_.size() + rows);
}

uint64_t SpillRows::bytes() const {
  return 8 * row_ids_.capacity() + 4 * frequencies_.capacity() + 4 * positions_.capacity() +
         4 * offsets_.capacity();
}

Result<columnar::RecordBatchRef> SpillRows::take_batch(const columnar::SchemaRef& schema) {
  std::vector<columnar::ArrayRef> columns{
      columnar::UInt64Array::from(std::exchange(row_ids_, {})),
      columnar::Float32Array::from(std::exchange(frequencies_, {}))};
  if (with_position_) {
    auto lists = columnar::ListArray::make(
        std::exchange(offsets_, {0}), columnar::Int32Array::from(std::exchange(positions_, {})));
    if (!lists) return std::unexpected(quarn_core::arrow_error_to_quarn_error(lists.error()));
    columns.push_back(std::move(*lists));
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::move(*batch);
}

}  // namespace quarn_index
