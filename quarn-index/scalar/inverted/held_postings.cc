/*
 * Keeps the posting lists of many tokens packed in memory and later turns them into columns.
 * `HeldLists` finds a token's entry by hash; the entry's list is a chain of fixed-size blocks from
 * a `BlockPool`, which `held_list_add` fills with variable-length integers. `SpillRows::append`
 * decodes such a chain into row, frequency and position vectors, and `take_batch` moves these into
 * a record batch. `HeldLists::erase` does not touch the blocks, so a list has to go through
 * `held_list_release` first, or its blocks stay unusable until the whole pool is released.
 */
#include "quarn-index/scalar/inverted/held_postings.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "platform/columnar/array.h"
#include "quarn-index/scalar/inverted/posting_list.h"

namespace quarn_index {
namespace {

// What the allocator adds to each block: its header and the rounding to 16 bytes, about.
constexpr uint64_t kBlockOverhead = 16;

// Slabs of 4096 blocks: a small part of the smallest flush threshold worth setting, and
// few enough mappings for the largest.
constexpr uint32_t kSlabShift = 12;
constexpr uint32_t kBlocksPerSlab = uint32_t{1} << kSlabShift;
constexpr size_t kSlabBytes = size_t{kBlocksPerSlab} * BlockPool::kBlockBytes;

// Maps signed steps to small unsigned numbers, so short steps backwards also take few bytes: 0,
// -1, 1, -2 become 0, 1, 2, 3.
uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

// The low bit carries the sign: 3 gives 1 ^ -1 = -2.
int64_t unzigzag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

// Takes a block only when a byte needs it, so an empty list owns none and a full tail has no empty
// block after it.
void put_byte(BlockPool& pool, HeldList& list, uint8_t byte) {
  if (list.tail == BlockPool::kNoBlock || list.tail_used == BlockPool::kPayloadBytes) {
    const uint32_t block = pool.take();
    if (list.tail == BlockPool::kNoBlock) {
      list.head = block;
    } else {
      pool.set_next(list.tail, block);
    }
    list.tail = block;
    list.tail_used = 0;
    ++list.blocks;
  }
  pool.at(list.tail)[list.tail_used++] = byte;
}

// Seven bits at a time, lowest first, with the high bit set on each byte but the last: 300 becomes
// 0xAC, 0x02.
void put_varint(BlockPool& pool, HeldList& list, uint64_t value) {
  while (value >= 0x80) {
    put_byte(pool, list, static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  put_byte(pool, list, static_cast<uint8_t>(value));
}

// Reads back what `held_list_add` wrote; the bytes are this process's own, never stored.
class Unpacker {
 public:
  // An empty list leaves `at_` null, so `varint` must not be called on it.
  Unpacker(const BlockPool& pool, const HeldList& list)
      : pool_(pool),
        block_(list.head),
        at_(block_ == BlockPool::kNoBlock ? nullptr : pool.at(block_)) {}

  // Has no end check: the caller must ask for exactly the values that were written. The block
  // boundary is tested for each byte because one value may straddle two blocks.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      if (used_ == BlockPool::kPayloadBytes) {
        block_ = pool_.next(block_);
        at_ = pool_.at(block_);
        used_ = 0;
      }
      const uint8_t byte = at_[used_++];
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

 private:
  const BlockPool& pool_;
  uint32_t block_;
  const uint8_t* at_;
  uint32_t used_ = 0;
};

// Calls `visit(row_id, count, positions)` for each entry in arrival order; `positions` is
// empty for lists without positions and valid only during the call.
template <class Visit>
void for_each_entry(const BlockPool& pool, const HeldList& list, bool with_position,
                    Visit&& visit) {
  Unpacker in(pool, list);
  std::vector<int32_t> positions;
  uint64_t row = 0;
  for (uint64_t e = 0; e < list.entries; ++e) {
    row += static_cast<uint64_t>(unzigzag(in.varint()));
    // Stored for lists without positions too, where it is the only trace of the frequency.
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

// Large blocks come straight from the system and go straight back to it when freed. The size alone
// picks the path, so `mapped_deallocate` must be given the same `bytes`.
void* mapped_allocate(size_t bytes) {
  if (bytes < kMappedBytes) return ::operator new(bytes);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) std::__throw_bad_alloc();
  return block;
}

void mapped_deallocate(void* block, size_t bytes) {
  if (bytes < kMappedBytes) {
    ::operator delete(block);
  } else {
    ::munmap(block, bytes);
  }
}

// Leaves the source empty, so its destructor unmaps nothing and no slab has two owners.
BlockPool::BlockPool(BlockPool&& other) noexcept
    : slabs_(std::exchange(other.slabs_, {})),
      used_in_last_slab_(std::exchange(other.used_in_last_slab_, 0)),
      free_(std::exchange(other.free_, kNoBlock)) {}

BlockPool& BlockPool::operator=(BlockPool&& other) noexcept {
  if (this != &other) {
    // The pool's own slabs are unmapped before they are overwritten, or they would leak. The
    // self-check above keeps a self-move from unmapping what it is about to keep.
    release();
    slabs_ = std::exchange(other.slabs_, {});
    used_in_last_slab_ = std::exchange(other.used_in_last_slab_, 0);
    free_ = std::exchange(other.free_, kNoBlock);
  }
  return *this;
}

BlockPool::~BlockPool() {
  release();
}

// Ends the life of each block number and of each pointer obtained from `at`. The pool is empty
// afterwards and can be used again.
void BlockPool::release() {
  for (uint8_t* slab : slabs_) ::munmap(slab, kSlabBytes);
  slabs_.clear();
  used_in_last_slab_ = 0;
  free_ = kNoBlock;
}

// Prefers a block that was given back, then an unused one in the last slab, and maps a new slab
// only when both run out.
uint32_t BlockPool::take() {
  uint32_t block = free_;
  if (block != kNoBlock) {
    free_ = next(block);
  } else {
    if (slabs_.empty() || used_in_last_slab_ == kBlocksPerSlab) {
      void* slab =
          ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // Out of memory, as a growing vector would have met it.
      if (slab == MAP_FAILED) std::__throw_bad_alloc();
      slabs_.push_back(static_cast<uint8_t*>(slab));
      used_in_last_slab_ = 0;
    }
    // The slab index goes in the high bits and the position in the low 12: the third block of the
    // second slab is 4096 | 2 = 4098.
    block = static_cast<uint32_t>(((slabs_.size() - 1) << kSlabShift) | used_in_last_slab_++);
  }
  // A recycled block still links to the next free one; without this, a walk along the new list
  // would run on into the free list.
  set_next(block, kNoBlock);
  return block;
}

// Pushes the block on the free list, which is threaded through the blocks' own links and needs no
// memory. The memory stays mapped.
void BlockPool::give(uint32_t block) {
  set_next(block, free_);
  free_ = block;
}

// Points past the link that opens each block. Block 5000 is in slab 1 at position 904. Slabs do
// not move when more are mapped, so the pointer stays good until `release`.
uint8_t* BlockPool::at(uint32_t block) const {
  return slabs_[block >> kSlabShift] + size_t{block & (kBlocksPerSlab - 1)} * kBlockBytes +
         sizeof(uint32_t);
}

uint32_t BlockPool::next(uint32_t block) const {
  uint32_t next;
  std::memcpy(&next, at(block) - sizeof(uint32_t), sizeof next);
  return next;
}

void BlockPool::set_next(uint32_t block, uint32_t next) {
  std::memcpy(at(block) - sizeof(uint32_t), &next, sizeof next);
}

// Includes blocks on the free list, so releasing lists does not lower it.
uint64_t BlockPool::mapped_bytes() const {
  return slabs_.size() * kSlabBytes;
}

// Appends one entry: the step from the last row id, the number of positions, then the steps
// between positions if they are kept. Rows 10, 12, 7 store their second and third steps, 2 and -5,
// as 4 and 9.
void held_list_add(BlockPool& pool, HeldList& list, uint64_t row_id,
                   std::span<const int32_t> positions, bool with_position) {
  // An equal row id also clears the flag, because `SpillRows::append` must then merge the entries
  // of that row.
  if (list.entries > 0 && row_id <= list.last_row) list.ascending = false;
  // The subtraction may wrap; decoding adds modulo 2^64 as well, so each id comes back exactly.
  put_varint(pool, list, zigzag(static_cast<int64_t>(row_id - list.last_row)));
  put_varint(pool, list, positions.size());
  if (with_position) {
    int64_t previous = 0;
    for (const int32_t position : positions) {
      // Widened to 64 bits first, since the difference of two int32 values can overflow int32.
      put_varint(pool, list, zigzag(int64_t{position} - previous));
      previous = position;
    }
    list.positions += positions.size();
  }
  list.last_row = row_id;
  ++list.entries;
}

void held_list_release(BlockPool& pool, HeldList& list) {
  for (uint32_t block = list.head; block != BlockPool::kNoBlock;) {
    // Read before `give`, which overwrites the link.
    const uint32_t next = pool.next(block);
    pool.give(block);
    block = next;
  }
  list = HeldList{};
}

uint32_t HeldLists::hash_of(std::string_view token) {
  const uint64_t hash = std::hash<std::string_view>{}(token);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// Estimates what one entry costs, counting its blocks whole even if the last is partly filled.
uint64_t HeldLists::bytes(uint32_t entry) const {
  // The table is at most half full: two slots per entry.
  return sizeof(Entry) + 2 * sizeof(uint32_t) + entries_[entry].text_size +
         uint64_t{entries_[entry].list.blocks} * BlockPool::kBlockBytes;
}

// Linear probing. A slot holds the entry index plus one, so that 0 can mean empty, and the loop
// ends because at least half of the slots are empty.
uint32_t HeldLists::find(std::string_view token) const {
  if (slots_.empty()) return kNone;
  const uint32_t hash = hash_of(token);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0) return kNone;
    const Entry& entry = entries_[held - 1];
    if (entry.hash == hash && this->token(held - 1) == token) return held - 1;
  }
}

uint32_t HeldLists::find_or_insert(std::string_view token) {
  // Grows before probing, since growing moves the slots. A table of 16 takes eight entries; the
  // ninth gives 2 * 9 = 18 and doubles it.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const uint32_t hash = hash_of(token);
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  for (;; slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0) break;
    const Entry& entry = entries_[held - 1];
    if (entry.hash == hash && this->token(held - 1) == token) return held - 1;
  }
  uint32_t at;
  // Indices freed by `erase` are reused, and the other entries keep theirs, so callers can hold an
  // index while tokens come and go.
  if (!free_entries_.empty()) {
    at = free_entries_.back();
    free_entries_.pop_back();
  } else {
    at = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& entry = entries_[at];
  entry.text_at = texts_.size();
  entry.text_size = static_cast<uint32_t>(token.size());
  entry.hash = hash;
  entry.list = HeldList{};
  texts_.append(token);
  live_text_bytes_ += token.size();
  slots_[slot] = at + 1;
  ++size_;
  return at;
}

// The entry must be held, or the search for its slot does not end properly.
void HeldLists::erase(uint32_t entry) {
  const size_t mask = slots_.size() - 1;
  size_t slot = entries_[entry].hash & mask;
  while (slots_[slot] != entry + 1) slot = (slot + 1) & mask;
  // Backward shift: the entries after the freed slot whose home lies at or before it move
  // up, so that every probe still meets its entry before an empty slot.
  slots_[slot] = 0;
  for (size_t next = (slot + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t home = entries_[slots_[next] - 1].hash & mask;
    // Tests whether the home lies cyclically after the freed slot and up to `next`. With slot 3
    // and next 5, home 4 stays and home 3 moves. Wrapped around 16 slots, with slot 14 and next 1,
    // home 15 stays and home 14 moves.
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    slots_[slot] = slots_[next];
    slots_[next] = 0;
    slot = next;
  }
  live_text_bytes_ -= entries_[entry].text_size;
  // Marks the entry as free for `drop_old_texts`, which must not copy its text.
  entries_[entry].text_size = kFreeEntry;
  free_entries_.push_back(entry);
  --size_;
  if (size_ == 0) {
    // Nothing held: everything goes back.
    entries_ = {};
    free_entries_ = {};
    slots_ = {};
    texts_ = {};
    live_text_bytes_ = 0;
  } else if (texts_.size() > 4 * kMappedBytes && texts_.size() > 2 * live_text_bytes_) {
    // Waits until more than half of the text is dead, so the cost of copying is spread over many
    // erases.
    drop_old_texts();
  }
}

// Starts at 16 and doubles, which keeps the size a power of two as the masks require. The stored
// hashes place the entries, so no token text is read.
void HeldLists::grow() {
  MappedVector<uint32_t> slots(std::max<size_t>(16, 2 * slots_.size()), 0);
  const size_t mask = slots.size() - 1;
  for (const uint32_t held : slots_) {
    if (held == 0) continue;
    size_t slot = entries_[held - 1].hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = held;
  }
  slots_ = std::move(slots);
}

// Copies the live texts together and changes only `text_at`, so entry indices and slots remain
// valid.
void HeldLists::drop_old_texts() {
  MappedString texts;
  texts.reserve(live_text_bytes_);
  for (Entry& entry : entries_) {
    if (entry.text_size == kFreeEntry) continue;
    const uint64_t at = texts.size();
    texts.append(texts_, entry.text_at, entry.text_size);
    entry.text_at = at;
  }
  texts_ = std::move(texts);
}

Result<void> SpillRows::append(const BlockPool& pool, const HeldList& list) {
  // Checked before any row is pushed, so a refused list leaves the rows gathered so far unchanged.
  if (with_position_ && list.positions > kMaxPostingPositions) {
    return std::unexpected(QuarnError::index(
        fmt::format("a posting list holds {} positions, more than the {} that one list can store",
                    list.positions, kMaxPostingPositions)));
  }
  auto put = [&](uint64_t row, uint64_t count, std::span<const int32_t> positions) {
    push(row, static_cast<float>(count), positions);
  };
  // Strictly rising ids need neither sorting nor merging, so the entries are streamed straight
  // into the columns.
  if (list.ascending) {
    for_each_entry(pool, list, with_position_, put);
    return {};
  }
  // Rows in arrival order, then put out by row id.
  struct Entry {
    uint64_t row, count, first_position;
  };
  std::vector<Entry> entries;
  std::vector<int32_t> positions;
  entries.reserve(list.entries);
  for_each_entry(pool, list, with_position_, [&](uint64_t row, uint64_t count, auto at) {
    entries.push_back(Entry{row, count, positions.size()});
    positions.insert(positions.end(), at.begin(), at.end());
  });
  // Stability keeps the pieces of one row in arrival order, which the joining below relies on.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.row < b.row; });
  // Entries of one row are the pieces of one long document, in the order it was cut: one
  // row, their counts summed and their positions one after another.
  std::vector<int32_t> joined;
  for (size_t k = 0; k < entries.size();) {
    const Entry& entry = entries[k];
    size_t end = k + 1;
    while (end < entries.size() && entries[end].row == entry.row) ++end;
    auto positions_of = [&](const Entry& e) {
      return std::span<const int32_t>(positions).subspan(e.first_position,
                                                         with_position_ ? e.count : 0);
    };
    if (end == k + 1) {
      put(entry.row, entry.count, positions_of(entry));
    } else {
      // Pieces of row 7 with positions {0, 4} and {9, 12, 15} become one row with count 5 and all
      // five positions.
      uint64_t count = 0;
      joined.clear();
      for (size_t j = k; j < end; ++j) {
        count += entries[j].count;
        const auto at = positions_of(entries[j]);
        joined.insert(joined.end(), at.begin(), at.end());
      }
      put(entry.row, count, joined);
    }
    k = end;
  }
  return {};
}

// With positions, `offsets_` holds one value more than there are rows: rows with 2, 0 and 3
// positions give 0, 2, 2, 5.
void SpillRows::push(uint64_t row_id, float frequency, std::span<const int32_t> positions) {
  row_ids_.push_back(row_id);
  frequencies_.push_back(frequency);
  if (!with_position_) return;
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  offsets_.push_back(static_cast<int32_t>(positions_.size()));
}

// Takes the numbers still to come, not the totals.
void SpillRows::reserve(uint64_t rows, uint64_t positions) {
  row_ids_.reserve(row_ids_.size() + rows);
  frequencies_.reserve(frequencies_.size() + rows);
  if (!with_position_) return;
  positions_.reserve(positions_.size() + positions);
  offsets_.reserve(offsets_.size() + rows);
}

// Uses capacities, as reserved memory is occupied whether or not it is filled.
uint64_t SpillRows::bytes() const {
  return 8 * row_ids_.capacity() + 4 * frequencies_.capacity() + 4 * positions_.capacity() +
         4 * offsets_.capacity();
}

// Moves the vectors out and leaves this object ready for new rows, with `offsets_` back at its
// leading 0. The rows are gone from here even if making the batch fails.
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
