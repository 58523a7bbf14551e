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

uint64_t cardinality_128(FixedWidthDataBlock& block) {
  auto estimator = new_estimator();
  struct Pair {
    uint64_t low, high;
  };
  static_assert(sizeof(Pair) == 16);
  for (const Pair& value : block.data.borrow_to_typed_slice<Pair>().values())
    estimator.insert_u128(value.low, value.high);
  return base::estimate_to_count(estimator.count());
}

// Offsets as 64-bit values; the width was checked by the caller.
template <class Offset>
std::vector<uint64_t> widen(ScalarBuffer<Offset> offsets) {
  return std::vector<uint64_t>(offsets.begin(), offsets.end());
}

// Cardinality and the longest value in one pass. A range outside the data (only a broken
// decoder could make one) counts its clamped bytes, so statistics never read past the end.
std::pair<uint64_t, uint64_t> variable_facts(const VariableWidthBlock& block,
                                             std::span<const uint64_t> offsets) {
  auto estimator = new_estimator();
  uint64_t max_length = 0;
  const uint64_t size = block.data.size();
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const uint64_t start = std::min(offsets[i], size);
    const uint64_t end = std::clamp(offsets[i + 1], start, size);
    estimator.insert_bytes(block.data.bytes().subspan(start, end - start));
    max_length =
        std::max(max_length, offsets[i + 1] >= offsets[i] ? offsets[i + 1] - offsets[i] : 0);
  }
  return {base::estimate_to_count(estimator.count()), max_length};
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

BlockInfo::BlockInfo() : state_(std::make_shared<State>()) {}

StatValue BlockInfo::get(Stat stat) const {
  std::shared_lock lock(state_->mutex);
  return state_->values[static_cast<size_t>(stat)];
}

bool BlockInfo::is_empty() const {
  std::shared_lock lock(state_->mutex);
  for (const auto& value : state_->values)
    if (value) return false;
  return true;
}

void BlockInfo::insert_all(std::vector<std::pair<Stat, StatValue>> entries) const {
  std::unique_lock lock(state_->mutex);
  for (auto& [stat, value] : entries) state_->values[static_cast<size_t>(stat)] = std::move(value);
}

std::string BlockInfo::debug() const {
  std::string data;
  std::shared_lock lock(state_->mutex);
  for (size_t i = 0; i < kStatCount; ++i) {
    const auto& value = state_->values[i];
    if (!value) continue;
    if (!data.empty()) data += ", ";
    data += fmt::format("{}: [{}]", kStatNames[i], fmt::join(value->values(), ", "));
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
  if (block.bits_per_value == 128)
    entries.emplace_back(Stat::Cardinality, make_stat_value({cardinality_128(block)}));
  block.block_info.insert_all(std::move(entries));
}

void compute_stat(VariableWidthBlock& block) {
  if (!block.block_info.is_empty())
    internal::contract_stop(
        "compute_stat should only be called once during DataBlock construction");
  std::vector<uint64_t> offsets;
  if (block.bits_per_offset == 32) {
    offsets = widen(block.offsets.borrow_to_typed_slice<uint32_t>());
  } else if (block.bits_per_offset == 64) {
    offsets = widen(block.offsets.borrow_to_typed_slice<uint64_t>());
  } else {
    internal::contract_stop(
        "internal error: entered unreachable code: the bits_per_offset of VariableWidthBlock can "
        "only be 32 or 64");
  }
  const auto [cardinality, max_length] = variable_facts(block, offsets);
  block.block_info.insert_all({
      {Stat::DataSize, make_stat_value({block.data.size() + block.offsets.size()})},
      {Stat::Cardinality, make_stat_value({cardinality})},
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

StatValue stored(const BlockInfo& info, Stat stat) {
  if (info.is_empty())
    internal::contract_stop("get_stat should be called after statistics are computed.");
  return info.get(stat);
}

StatValue list_max_length(StatValue child_length, uint64_t dimension) {
  if (!child_length || child_length->length() == 0) return nullptr;
  return make_stat_value({child_length->value(0) * dimension});
}

StatValue lookup(const DataBlock& block, Stat stat) {
  if (const auto* fixed = block.get_if<FixedWidthDataBlock>()) return fixed->block_info.get(stat);
  if (const auto* variable = block.get_if<VariableWidthBlock>())
    return variable->block_info.get(stat);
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
  return stored(block.block_info, stat);
}

StatValue get_stat(const VariableWidthBlock& block, Stat stat) {
  return stored(block.block_info, stat);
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
      return stored(block.get_if<FixedWidthDataBlock>()->block_info, stat);
    case DataBlockKind::VariableWidth:
      return stored(block.get_if<VariableWidthBlock>()->block_info, stat);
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
