#pragma once

// A shard worker's posting lists while it holds them in memory. Each token's entries are
// packed as varints in a chain of fixed-size blocks of the worker's pool, and what a list
// occupies is counted in full: its node in the map, its key's heap block, its blocks, its
// bucket. The worker's flush threshold therefore bounds the memory its lists take, not only
// the values of their entries (a list of one entry occupies ten times its values). A spill
// unpacks the lists it takes into the columns of one batch of the partial posting file.
// Plain data and free functions, thread-compatible.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/index.h"

namespace quarn_index {

// The blocks that one worker's packed lists are written into: all of one size, carved from
// slabs mapped straight from the system and unmapped when the pool goes. A list grows by
// whole blocks and a spilled list's blocks go back to the pool for the next lists, so that
// lists growing and spilling never move their bytes through the allocator: there the
// copies left behind by every reallocation, spread over the heap of the worker's thread,
// would stay resident after the lists were gone. Move-only, thread-compatible.
class BlockPool {
 public:
  static constexpr uint32_t kBlockBytes = 64;
  // Each block starts with the number of the next block of its list.
  static constexpr uint32_t kPayloadBytes = kBlockBytes - sizeof(uint32_t);
  static constexpr uint32_t kNoBlock = UINT32_MAX;

  BlockPool() = default;
  BlockPool(BlockPool&& other) noexcept;
  BlockPool& operator=(BlockPool&& other) noexcept;
  ~BlockPool();

  // A block whose next is `kNoBlock`: a free one, or one of a new slab.
  uint32_t take();
  void give(uint32_t block);
  uint8_t* at(uint32_t block) const;
  uint32_t next(uint32_t block) const;
  void set_next(uint32_t block, uint32_t next);
  // The bytes of every slab mapped.
  uint64_t mapped_bytes() const;

 private:
  void release();

  std::vector<uint8_t*> slabs_;
  uint32_t used_in_last_slab_ = 0;
  uint32_t free_ = kNoBlock;  // the free blocks, chained through their next numbers
};

// One token's entries, in arrival order, in a chain of blocks of the worker's pool. Per
// entry: the row id's distance from the previous entry's (zigzag, because documents of
// different input batches arrive in any order), the occurrence count and, with positions,
// each position's distance from the one before it (zigzag), all as unsigned LEB128 varints.
// Buffers of at least `kMappedBytes` mapped straight from the system and unmapped when freed;
// smaller ones from the heap. For the few buffers of a build that now and then grow to
// megabytes (the tokens of a very long document) on threads other than the one that
// started the process: the allocator gives back the top of such a thread's heap only once
// it exceeds a bound that may have grown to tens of megabytes, and then it stays resident.
inline constexpr size_t kMappedBytes = size_t{64} << 10;
void* mapped_allocate(size_t bytes);
void mapped_deallocate(void* block, size_t bytes);

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(mapped_allocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { mapped_deallocate(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;
using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

struct HeldList {
  uint32_t head = BlockPool::kNoBlock;
  uint32_t tail = BlockPool::kNoBlock;
  uint32_t blocks = 0;
  uint32_t tail_used = 0;  // bytes of the tail block's payload written
  uint64_t last_row = 0;
  uint64_t entries = 0;
  uint64_t positions = 0;
  bool ascending = true;  // every entry's row id above the one before
};

// A worker's lists by token: entries numbered from 0, each with its list and where its text
// lies in one buffer of texts, found through an open-addressing table of entry numbers
// (linear probing, at most half full). A node, a text and a bucket of their own for each of
// a hundred thousand tokens took twice the memory, in blocks spread over the heap. An entry
// taken out is reused by the next token; the texts of tokens taken out are dropped once
// they are most of the buffer. Entry numbers stay valid until their token is taken out.
// Thread-compatible.
class HeldLists {
 public:
  // The token's entry, made with an empty list when it has none.
  uint32_t find_or_insert(std::string_view token);
  // The token's entry, or `kNone`.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t find(std::string_view token) const;
  // Takes the token out; its list must have been released.
  void erase(uint32_t entry);

  HeldList& list(uint32_t entry) { return entries_[entry].list; }
  const HeldList& list(uint32_t entry) const { return entries_[entry].list; }
  std::string_view token(uint32_t entry) const {
    return std::string_view(texts_).substr(entries_[entry].text_at, entries_[entry].text_size);
  }
  // The bytes the token's list occupies: its entry, its share of the table and its text,
  // and its blocks.
  uint64_t bytes(uint32_t entry) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls `visit(entry)` for each token held.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      if (entries_[e].text_size != kFreeEntry) visit(e);
    }
  }

 private:
  static constexpr uint32_t kFreeEntry = UINT32_MAX;
  struct Entry {
    uint64_t text_at = 0;
    uint32_t text_size = kFreeEntry;
    uint32_t hash = 0;
    HeldList list;
  };
  static uint32_t hash_of(std::string_view token);
  void grow();
  void drop_old_texts();

  MappedVector<Entry> entries_;
  MappedVector<uint32_t> free_entries_;
  // Entry number + 1 per slot, 0 for an empty slot.
  MappedVector<uint32_t> slots_;
  MappedString texts_;
  uint64_t live_text_bytes_ = 0;
  size_t size_ = 0;
};

// One entry: the row and, when the lists keep positions, the token's positions in the row
// (their count is the entry's frequency either way).
void held_list_add(BlockPool& pool, HeldList& list, uint64_t row_id,
                   std::span<const int32_t> positions, bool with_position);
// Gives the list's blocks back to the pool; the list is empty afterwards.
void held_list_release(BlockPool& pool, HeldList& list);

// Rows in the columns of a posting file, lists one after another: those of the lists one
// spill takes, each list's entries sorted by row id, or those the write step assembles.
class SpillRows {
 public:
  explicit SpillRows(bool with_position) : with_position_(with_position) {}

  // Appends the list's entries; a list with more positions than one list may store is an
  // `Index` error and appends nothing.
  Result<void> append(const BlockPool& pool, const HeldList& list);
  // One row; `positions` is ignored for rows without positions.
  void push(uint64_t row_id, float frequency, std::span<const int32_t> positions);
  // Room for this many more rows and positions.
  void reserve(uint64_t rows, uint64_t positions);
  uint64_t rows() const { return row_ids_.size(); }
  uint64_t positions() const { return positions_.size(); }
  // The bytes the unpacked columns occupy.
  uint64_t bytes() const;
  // The rows as one batch of `schema`; the rows are empty again afterwards.
  Result<columnar::RecordBatchRef> take_batch(const columnar::SchemaRef& schema);

 private:
  bool with_position_;
  std::vector<uint64_t> row_ids_;
  std::vector<float> frequencies_;
  std::vector<int32_t> positions_;
  std::vector<int32_t> offsets_{0};
};

}  // namespace quarn_index
