#include "quarn-encoding/statistics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/base/hyperloglog.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {

namespace {

constexpr std::array<std::string_view, kStatCount> kStatNames = {
    "BitWidth", "DataSize", "Cardinality", "FixedSize", "NullCount", "MaxLength"};

// Block statistics estimate cardinality with 16 registers: enough to tell a handful of
// distinct values from many, cheap enough to run on every page.
constexpr int kCardinalityPrecision = 4;
constexpr size_t kBitWidthChunk = 1024;

base::HyperLogLogPlus new_estimator() {
  auto estimator = base::HyperLogLogPlus::create(kCardinalityPrecision);
  if (!estimator) internal::contract_stop("the block statistics precision is supported");
  return std::move(*estimator);
}

template <class T>
std::vector<uint64_t> chunk_bit_widths(std::span<const T> values) {
  std::vector<uint64_t> widths;
  widths.reserve((values.size() + kBitWidthChunk - 1) / kBitWidthChunk);
  for (size_t start = 0; start < values.size(); start += kBitWidthChunk) {
    const size_t end = std::min(values.size(), start + kBitWidthChunk);
    T folded = 0;
    for (size_t i = start; i < end; ++i) folded |= values[i];
    widths.push_back(uint64_t(8 * sizeof(T)) - uint64_t(std::countl_zero(folded)));
  }
  return widths;
}

std::vector<uint64_t> bit_widths(FixedWidthDataBlock& block) {
  switch (block.bits_per_value) {
    case 8:
      return chunk_bit_widths(block.data.borrow_to_typed_slice<uint8_t>().values());
    case 16:
      return chunk_bit_widths(block.data.borrow_to_typed_slice<uint16_t>().values());
    case 32:
      return chunk_bit_widths(block.data.borrow_to_typed_slice<uint32_t>().values());
    case 64:
      return chunk_bit_widths(block.data.borrow_to_typed_slice<uint64_t>().values());
    default:
      return {block.bits_per_value};
  }
}

// The estimate of 128-bit values, read in place from the bytes, aligned or not.
uint64_t cardinality_128(const FixedWidthDataBlock& block) {
  auto estimator = new_estimator();
  const std::span<const uint8_t> bytes = block.data.bytes();
  for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    uint64_t low, high;
    std::memcpy(&low, bytes.data() + at, 8);
    std::memcpy(&high, bytes.data() + at + 8, 8);
    estimator.insert_u128(low, high);
  }
  return base::estimate_to_count(estimator.count());
}

// The longest value: the largest step between neighbouring offsets (a decreasing step,
// which only a broken decoder could make, counts as none).
template <class Offset>
uint64_t longest_value(ScalarBuffer<Offset> offsets) {
  const std::span<const Offset> ends = offsets.values();
  uint64_t longest = 0;
  for (size_t i = 0; i + 1 < ends.size(); ++i)
    longest = std::max(longest, ends[i + 1] >= ends[i] ? uint64_t(ends[i + 1] - ends[i]) : 0);
  return longest;
}

// Offset `i` of the block, read in place from its bytes. Its width was checked when the
// block's statistics were computed.
uint64_t offset_at(const VariableWidthBlock& block, size_t i) {
  const uint8_t* bytes = block.offsets.bytes().data();
  if (block.bits_per_offset == 32) {
    uint32_t value;
    std::memcpy(&value, bytes + 4 * i, 4);
    return value;
  }
  uint64_t value;
  std::memcpy(&value, bytes + 8 * i, 8);
  return value;
}

// The estimate of distinct values. A range outside the data (only a broken decoder could
// make one) counts its clamped bytes, so statistics never read past the end.
uint64_t variable_cardinality(const VariableWidthBlock& block) {
  auto estimator = new_estimator();
  const uint64_t size = block.data.size();
  const size_t count = block.offsets.size() / (block.bits_per_offset / 8);
  for (size_t i = 0; i + 1 < count; ++i) {
    const uint64_t start = std::min(offset_at(block, i), size);
    const uint64_t end = std::clamp(offset_at(block, i + 1), start, size);
    estimator.insert_bytes(block.data.bytes().subspan(start, end - start));
  }
  return base::estimate_to_count(estimator.count());
}

// Cardinality hashes every value, and only the encoders that weigh a dictionary ask for
// it: it is estimated when first asked for and stored in the block's shared map, so that
// pages no such encoder sees do not pay for it. A block's values do not change once it is
// built, so the estimate is the one computing it beside the other statistics gave.
template <class Estimate>
StatValue cardinality_when_asked(const BlockInfo& info, Estimate estimate) {
  if (StatValue known = info.get(Stat::Cardinality)) return known;
  StatValue value = make_stat_value({estimate()});
  info.insert_all({{Stat::Cardinality, value}});
  return value;
}

// The stored statistic, or the cardinality estimated now; null for a block whose
// statistics were never computed.
StatValue fixed_stat(const FixedWidthDataBlock& block, Stat stat) {
  const BlockInfo& info = block.block_info;
  if (stat != Stat::Cardinality || block.bits_per_value != 128 || info.is_empty())
    return info.get(stat);
  return cardinality_when_asked(info, [&] { return cardinality_128(block); });
}

StatValue variable_stat(const VariableWidthBlock& block, Stat stat) {
  const BlockInfo& info = block.block_info;
  if (stat != Stat::Cardinality || info.is_empty()) return info.get(stat);
  return cardinality_when_asked(info, [&] { return variable_cardinality(block); });
}

// The statistic when the map holds it, or null; never stops (struct children may come from
// anywhere).
StatValue lookup(const DataBlock& block, Stat stat);

}  // namespace

std::string_view stat_name(Stat stat) {
  return kStatNames[static_cast<size_t>(stat)];
}

StatValue make_stat_value(std::vector<uint64_t> entries) {
  return columnar::UInt64Array::from(std::move(entries));
}

BlockInfo::BlockInfo(const BlockInfo& other) : state_(other.state()) {
  existing()->handles.fetch_add(1, std::memory_order_relaxed);
}

BlockInfo& BlockInfo::operator=(const BlockInfo& other) {
  if (this == &other) return *this;
  State* shared = other.state();
  shared->handles.fetch_add(1, std::memory_order_relaxed);
  release(state_.exchange(shared, std::memory_order_acq_rel));
  return *this;
}

BlockInfo& BlockInfo::operator=(BlockInfo&& other) noexcept {
  release(state_.exchange(other.state_.exchange(nullptr), std::memory_order_acq_rel));
  return *this;
}

BlockInfo::State* BlockInfo::state() const {
  State* current = existing();
  if (current != nullptr) return current;
  // Two threads sharing one fresh handle at once both make a map; the first stored wins.
  auto* made = new State();
  if (state_.compare_exchange_strong(current, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return made;
  delete made;
  return current;
}

void BlockInfo::release(State* state) {
  if (state != nullptr && state->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

StatValue BlockInfo::get(Stat stat) const {
  const State* state = existing();
  if (state == nullptr) return nullptr;
  std::shared_lock lock(state->mutex);
  return state->values[static_cast<size_t>(stat)];
}

bool BlockInfo::is_empty() const {
  const State* state = existing();
  if (state == nullptr) return true;
  std::shared_lock lock(state->mutex);
  for (const auto& value : state->values)
    if (value) return false;
  return true;
}

void BlockInfo::insert_all(std::vector<std::pair<Stat, StatValue>> entries) const {
  State* shared = state();
  std::unique_lock lock(shared->mutex);
  for (auto& [stat, value] : entries) shared->values[static_cast<size_t>(stat)] = std::move(value);
}

std::string BlockInfo::debug() const {
  std::string data;
  if (const State* state = existing()) {
    std::shared_lock lock(state->mutex);
    for (size_t i = 0; i < kStatCount; ++i) {
      const auto& value = state->values[i];
      if (!value) continue;
      if (!data.empty()) data += ", ";
      data += fmt::format("{}: [{}]", kStatNames[i], fmt::join(value->values(), ", "));
    }
  }
  return fmt::format("BlockInfo(RwLock {{ data: {{{}}}, poisoned: false, .. }})", data);
}

// ---- compute ----

void compute_stat(FixedWidthDataBlock& block) {
  const uint64_t data_size = block.data.size();
  if (block.num_values == 0) internal::contract_stop("assertion failed: self.num_values > 0");
  std::vector<std::pair<Stat, StatValue>> entries;
  entries.emplace_back(Stat::DataSize, make_stat_value({data_size}));
  entries.emplace_back(Stat::BitWidth, make_stat_value(bit_widths(block)));
  entries.emplace_back(Stat::MaxLength, make_stat_value({block.bits_per_value / 8}));
  // The cardinality of 128-bit values is estimated when asked for (`fixed_stat`), from
  // whole values only.
  if (block.bits_per_value == 128 && data_size % 16 != 0) typed_length_stop(16, data_size);
  block.block_info.insert_all(std::move(entries));
}

void compute_stat(VariableWidthBlock& block) {
  if (!block.block_info.is_empty())
    internal::contract_stop(
        "compute_stat should only be called once during DataBlock construction");
  uint64_t max_length = 0;
  if (block.bits_per_offset == 32) {
    max_length = longest_value(block.offsets.borrow_to_typed_slice<uint32_t>());
  } else if (block.bits_per_offset == 64) {
    max_length = longest_value(block.offsets.borrow_to_typed_slice<uint64_t>());
  } else {
    internal::contract_stop(
        "internal error: entered unreachable code: the bits_per_offset of VariableWidthBlock can "
        "only be 32 or 64");
  }
  // The cardinality is estimated when asked for (`variable_stat`).
  block.block_info.insert_all({
      {Stat::DataSize, make_stat_value({block.data.size() + block.offsets.size()})},
      {Stat::MaxLength, make_stat_value({max_length})},
  });
}

void compute_stat(DataBlock& block) {
  switch (block.kind()) {
    case DataBlockKind::Nullable:
      compute_stat(*block.get_if<NullableDataBlock>()->data);
      return;
    case DataBlockKind::FixedSizeList:
      compute_stat(*block.get_if<FixedSizeListBlock>()->child);
      return;
    case DataBlockKind::FixedWidth:
      compute_stat(*block.get_if<FixedWidthDataBlock>());
      return;
    case DataBlockKind::VariableWidth:
      compute_stat(*block.get_if<VariableWidthBlock>());
      return;
    case DataBlockKind::Opaque: {
      auto& opaque = *block.get_if<OpaqueBlock>();
      opaque.block_info.insert_all({{Stat::DataSize, make_stat_value({block.data_size()})}});
      return;
    }
    case DataBlockKind::Struct: {
      auto& fields = *block.get_if<StructDataBlock>();
      uint64_t max_length = 0;
      bool lengths_known = true;
      for (const auto& child : fields.children) {
        auto length = lookup(child, Stat::MaxLength);
        if (!length || length->length() != 1) {
          lengths_known = false;
          break;
        }
        max_length += length->value(0);
      }
      // A child without a single longest length (all null, opaque, a dictionary) leaves the
      // struct's unknown rather than guessed.
      std::vector<std::pair<Stat, StatValue>> entries;
      entries.emplace_back(Stat::DataSize, make_stat_value({block.data_size()}));
      if (lengths_known) entries.emplace_back(Stat::MaxLength, make_stat_value({max_length}));
      fields.block_info.insert_all(std::move(entries));
      return;
    }
    default:
      return;
  }
}

// ---- read ----

namespace {

void check_computed(const BlockInfo& info) {
  if (info.is_empty())
    internal::contract_stop("get_stat should be called after statistics are computed.");
}

StatValue stored(const BlockInfo& info, Stat stat) {
  check_computed(info);
  return info.get(stat);
}

StatValue list_max_length(StatValue child_length, uint64_t dimension) {
  if (!child_length || child_length->length() == 0) return nullptr;
  return make_stat_value({child_length->value(0) * dimension});
}

StatValue lookup(const DataBlock& block, Stat stat) {
  if (const auto* fixed = block.get_if<FixedWidthDataBlock>()) return fixed_stat(*fixed, stat);
  if (const auto* variable = block.get_if<VariableWidthBlock>())
    return variable_stat(*variable, stat);
  if (const auto* fields = block.get_if<StructDataBlock>()) return fields->block_info.get(stat);
  if (const auto* opaque = block.get_if<OpaqueBlock>()) return opaque->block_info.get(stat);
  if (const auto* nullable = block.get_if<NullableDataBlock>())
    return lookup(*nullable->data, stat);
  if (const auto* list = block.get_if<FixedSizeListBlock>()) {
    if (stat == Stat::MaxLength)
      return list_max_length(lookup(*list->child, stat), list->dimension);
    return lookup(*list->child, stat);
  }
  if (block.kind() == DataBlockKind::AllNull) return get_stat(block, stat);
  return nullptr;
}

}  // namespace

StatValue get_stat(const FixedWidthDataBlock& block, Stat stat) {
  check_computed(block.block_info);
  return fixed_stat(block, stat);
}

StatValue get_stat(const VariableWidthBlock& block, Stat stat) {
  check_computed(block.block_info);
  return variable_stat(block, stat);
}

StatValue get_stat(const DataBlock& block, Stat stat) {
  switch (block.kind()) {
    case DataBlockKind::Empty:
    case DataBlockKind::Constant:
    case DataBlockKind::Dictionary:
      return nullptr;
    case DataBlockKind::AllNull:
      if (stat == Stat::NullCount) return make_stat_value({block.num_values()});
      if (stat == Stat::DataSize) return make_stat_value({0});
      return nullptr;
    case DataBlockKind::Nullable:
      return get_stat(*block.get_if<NullableDataBlock>()->data, stat);
    case DataBlockKind::FixedSizeList: {
      const auto& list = *block.get_if<FixedSizeListBlock>();
      if (stat == Stat::MaxLength)
        return list_max_length(get_stat(*list.child, stat), list.dimension);
      return get_stat(*list.child, stat);
    }
    case DataBlockKind::FixedWidth:
      return get_stat(*block.get_if<FixedWidthDataBlock>(), stat);
    case DataBlockKind::VariableWidth:
      return get_stat(*block.get_if<VariableWidthBlock>(), stat);
    case DataBlockKind::Opaque:
      return stored(block.get_if<OpaqueBlock>()->block_info, stat);
    case DataBlockKind::Struct:
      return stored(block.get_if<StructDataBlock>()->block_info, stat);
  }
  return nullptr;
}

StatValue require_stat(const DataBlock& block, Stat stat) {
  auto value = get_stat(block, stat);
  if (!value)
    internal::contract_stop(
        fmt::format("{} DataBlock does not have `{}` statistics.", block.debug(), stat_name(stat)));
  return value;
}

uint64_t require_single_stat(const DataBlock& block, Stat stat) {
  auto value = require_stat(block, stat);
  if (value->length() != 1)
    internal::contract_stop(
        fmt::format("{} DataBlock does not have exactly one value for `{} statistics.",
                    block.debug(), stat_name(stat)));
  return value->value(0);
}

}  // namespace quarn_encoding
