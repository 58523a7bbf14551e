#pragma once

// Block statistics: the facts about a page's values that encoding choices depend on (bit
// widths, bytes held, distinct values, the longest value), computed once when a block is
// built (the distinct values, which cost a hash of every value, when first asked for) and
// read by the strategies and encoders afterwards.
//
// `BlockInfo` is a shared handle to one statistics map guarded by a reader-writer lock:
// copies of the handle (as block clones make) share the map, so a statistic stored through
// one is seen through all. Thread-safe.
//
// Rules the consumers rely on: `BitWidth` of a fixed-width block holds one entry per chunk
// of 1024 values in chunk order (one entry for widths other than 8, 16, 32 and 64 bits);
// `DataSize`, `MaxLength`, `Cardinality` and `NullCount` are single entries. Blocks made by
// decoders and builders carry no statistics until `compute_stat` is called on them.
//
// Contract stops (engine faults, never input): statistics of an empty fixed-width block,
// computing them twice on a variable-width block, reading them from a block whose
// statistics were never computed, and `require_stat` / `require_single_stat` on an absent
// or multi-entry statistic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"

namespace quarn_encoding {

struct DataBlock;
struct FixedWidthDataBlock;
struct VariableWidthBlock;
struct OpaqueBlock;
struct StructDataBlock;

// The kinds, in their fixed order. The display text is the name.
enum class Stat : uint8_t {
  BitWidth,
  DataSize,
  Cardinality,
  FixedSize,  // reserved: nothing computes or answers it
  NullCount,
  MaxLength,
};
inline constexpr size_t kStatCount = 6;
std::string_view stat_name(Stat stat);

// A statistic: an immutable, shared array of unsigned 64-bit integers. Null means absent.
using StatValue = std::shared_ptr<const columnar::UInt64Array>;
StatValue make_stat_value(std::vector<uint64_t> entries);

class BlockInfo {
 public:
  // A handle to a fresh, empty map (`new_block_info`).
  BlockInfo() noexcept = default;
  // The copy shares the map with `other`.
  BlockInfo(const BlockInfo& other);
  BlockInfo& operator=(const BlockInfo& other);
  // The moved-from handle holds a fresh, empty map again.
  BlockInfo(BlockInfo&& other) noexcept : state_(other.state_.exchange(nullptr)) {}
  BlockInfo& operator=(BlockInfo&& other) noexcept;
  ~BlockInfo() { release(state_.load(std::memory_order_relaxed)); }

  // The stored statistic of that kind, or null.
  StatValue get(Stat stat) const;
  bool is_empty() const;
  // Inserts every entry under one write lock, replacing entries of the same kind.
  void insert_all(std::vector<std::pair<Stat, StatValue>> entries) const;
  // True when both handles share one map.
  bool shares_map_with(const BlockInfo& other) const { return state() == other.state(); }

  // "BlockInfo(RwLock { data: {BitWidth: [2], DataSize: [12]}, poisoned: false, .. })",
  // kinds in their order.
  std::string debug() const;

 private:
  struct State {
    std::atomic<size_t> handles{1};
    mutable std::shared_mutex mutex;
    StatValue values[kStatCount];
  };
  // The map, made when it is first written to or shared: most blocks (every block a read
  // decodes) never hold a statistic, and a map each would be an allocation per block.
  State* state() const;
  State* existing() const { return state_.load(std::memory_order_acquire); }
  static void release(State* state);

  mutable std::atomic<State*> state_{nullptr};
};

inline BlockInfo new_block_info() {
  return BlockInfo();
}

// Computes and stores the block's statistics (see the rules above); once per block, right
// after it is built.
void compute_stat(DataBlock& block);
void compute_stat(FixedWidthDataBlock& block);
void compute_stat(VariableWidthBlock& block);

// The statistic of that kind, or null when the block has none.
StatValue get_stat(const DataBlock& block, Stat stat);
StatValue get_stat(const FixedWidthDataBlock& block, Stat stat);
StatValue get_stat(const VariableWidthBlock& block, Stat stat);
// `get_stat`; stops with "<block debug> DataBlock does not have `<Stat>` statistics." when
// absent.
StatValue require_stat(const DataBlock& block, Stat stat);
// The single entry; stops with "<block debug> DataBlock does not have exactly one value for
// `<Stat> statistics." when the statistic has another number of entries.
uint64_t require_single_stat(const DataBlock& block, Stat stat);

}  // namespace quarn_encoding
