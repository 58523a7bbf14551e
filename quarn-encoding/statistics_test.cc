/*
 * Checks which statistics a block holds after it is built, what their entries are, and how cloned
 * blocks and copied handles share them. Tables and hand-built blocks go through compute_stat
 * before they are read, while blocks from block_from_array and all-null blocks are asked directly.
 * Later tests work on bare BlockInfo handles, including from several threads, and the death tests
 * pin the text of the contract stops.
 */
#include "quarn-encoding/statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "quarn-encoding/data.h"
#include "quarn-encoding/data_from_arrow.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;

// Flattens a statistic for comparison. An absent statistic and one without entries both come out
// as an empty vector, so tests for absence compare the pointer with nullptr instead.
std::vector<uint64_t> entries(const StatValue& value) {
  if (!value) return {};
  return std::vector<uint64_t>(value->values().begin(), value->values().end());
}

// Builds a block over a copy of the values' bytes, with no statistics yet. The value count is
// total bits divided by `bits`, so a wider width regroups the input: four uint64_t at 128 bits
// give 4 * 64 / 128 = 2 values.
template <class T>
FixedWidthDataBlock fixed_block(const std::vector<T>& values, uint64_t bits = 8 * sizeof(T)) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return FixedWidthDataBlock{QuarnBuffer::owned(std::move(bytes)), bits,
                             values.size() * 8 * sizeof(T) / bits, new_block_info()};
}

DataBlock computed(DataBlock block) {
  compute_stat(block);
  return block;
}

TEST(BlockStatistics, FixedWidthTable) {
  struct Case {
    std::string name;
    DataBlock block;
    std::vector<uint64_t> bit_width;
    std::vector<uint64_t> data_size;
    std::vector<uint64_t> max_length;
    bool cardinality;
  };
  // 2500 values make chunks of 1024, 1024 and 452. The first peaks at 6 (3 bits), the second is
  // all zero (0 bits), and index 2400 falls in the third, where 0x8000 needs all 16 bits.
  std::vector<uint16_t> halves(2500, 0);
  for (size_t i = 0; i < 1024; ++i) halves[i] = static_cast<uint16_t>(i % 7);  // needs 3 bits
  halves[2400] = 0x8000;
  // Widths are taken from the unsigned bit pattern, so a single -1 sets every bit and forces the
  // full 32.
  std::vector<int32_t> negative(10, 1);
  negative[3] = -1;
  // Ten one-bit values fill two bytes, the second only partly. The longest value is expected as 0
  // because one bit is less than a whole byte.
  std::vector<uint8_t> ten_booleans = {0xFF, 0x03};
  std::vector<uint64_t> pairs = {1, 2, 3, 4};
  std::vector<Case> cases;
  cases.push_back({"u32 1 2 3", fixed_block<uint32_t>({1, 2, 3}), {2}, {12}, {4}, false});
  cases.push_back({"2500 u16", fixed_block(halves), {3, 0, 16}, {5000}, {2}, false});
  cases.push_back({"i32 with -1", fixed_block(negative), {32}, {40}, {4}, false});
  cases.push_back({"booleans",
                   FixedWidthDataBlock{QuarnBuffer::owned(ten_booleans), 1, 10, new_block_info()},
                   {1},
                   {2},
                   {0},
                   false});
  // The same four words give two 16-byte values here and four 8-byte values in the next case. Only
  // the 128-bit form is expected to have a cardinality; in the 64-bit form the largest value, 4,
  // needs 3 bits.
  cases.push_back({"128-bit", fixed_block(pairs, 128), {128}, {32}, {16}, true});
  cases.push_back({"64-bit", fixed_block(pairs), {3}, {32}, {8}, false});
  for (auto& c : cases) {
    auto block = computed(std::move(c.block));
    EXPECT_EQ(entries(get_stat(block, Stat::BitWidth)), c.bit_width) << c.name;
    EXPECT_EQ(entries(get_stat(block, Stat::DataSize)), c.data_size) << c.name;
    EXPECT_EQ(entries(get_stat(block, Stat::MaxLength)), c.max_length) << c.name;
    EXPECT_EQ(get_stat(block, Stat::Cardinality) != nullptr, c.cardinality) << c.name;
    EXPECT_EQ(get_stat(block, Stat::NullCount), nullptr) << c.name;
  }
}

TEST(BlockStatistics, CardinalityOf128BitValues) {
  std::vector<uint64_t> pairs;
  // Only the first half of each 128-bit value changes, alternating between 0 and 1, so ten values
  // hold two distinct ones.
  for (uint64_t i = 0; i < 10; ++i) {
    pairs.push_back(i % 2);
    pairs.push_back(7);
  }
  auto block = computed(DataBlock(fixed_block(pairs, 128)));
  EXPECT_EQ(require_single_stat(block, Stat::Cardinality), 2u);
}

TEST(BlockStatistics, VariableWidth) {
  // Offsets 0, 1, 3, 3 describe "a", "bb" and an empty string.
  VariableWidthBlock strings{QuarnBuffer::owned({'a', 'b', 'b'}),
                             QuarnBuffer::buffer_from_vec(std::vector<uint32_t>{0, 1, 3, 3}), 32, 3,
                             new_block_info()};
  DataBlock block(std::move(strings));
  compute_stat(block);
  // Three bytes of text plus four 4-byte offsets make 19.
  EXPECT_EQ(entries(get_stat(block, Stat::DataSize)), std::vector<uint64_t>{19});
  EXPECT_EQ(entries(get_stat(block, Stat::MaxLength)), std::vector<uint64_t>{2});
  // The cardinality hashes every value: it is estimated on the first ask, into the map
  // every clone shares.
  const BlockInfo& info = block.get_if<VariableWidthBlock>()->block_info;
  // Reading the map directly does not trigger the estimate, whereas get_stat and
  // require_single_stat would. This check therefore has to come before the first ask below.
  EXPECT_EQ(info.get(Stat::Cardinality), nullptr);
  DataBlock clone = block.shallow_clone();
  // The empty string counts as a distinct value beside "a" and "bb", hence 3.
  EXPECT_EQ(require_single_stat(clone, Stat::Cardinality), 3u);
  EXPECT_EQ(entries(info.get(Stat::Cardinality)), std::vector<uint64_t>{3});
  EXPECT_EQ(require_single_stat(block, Stat::Cardinality), 3u);
  EXPECT_EQ(get_stat(block, Stat::BitWidth), nullptr);
}

TEST(BlockStatistics, AllNullAnswersWithoutComputing) {
  // compute_stat is never called here: the answers follow from the number of values alone, with
  // every value null and no bytes held.
  DataBlock block(AllNullDataBlock{7});
  EXPECT_EQ(entries(get_stat(block, Stat::NullCount)), std::vector<uint64_t>{7});
  EXPECT_EQ(entries(get_stat(block, Stat::DataSize)), std::vector<uint64_t>{0});
  EXPECT_EQ(get_stat(block, Stat::MaxLength), nullptr);
  EXPECT_EQ(get_stat(DataBlock(), Stat::DataSize), nullptr);
}

TEST(BlockStatistics, WrappersAnswerForTheirInnerBlocks) {
  // Eight numbers in lists of four give values of 4 * 4 = 16 bytes. The bit width still describes
  // the items, whose largest, 8, needs 4 bits.
  auto list = block_from_array(
      columnar::FixedSizeListArray::make(columnar::UInt32Array::from({1, 2, 3, 4, 5, 6, 7, 8}), 4)
          .value());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(entries(get_stat(*list, Stat::MaxLength)), std::vector<uint64_t>{16});
  EXPECT_EQ(entries(get_stat(*list, Stat::BitWidth)), std::vector<uint64_t>{4});

  auto nullable = block_from_array(
      columnar::Int32Array::from(std::vector<std::optional<int32_t>>{1, std::nullopt, 3}));
  ASSERT_TRUE(nullable.has_value());
  ASSERT_EQ(nullable->kind(), DataBlockKind::Nullable);
  // The width comes from the inner values, where 3 needs 2 bits. The wrapper gives no null count
  // even though one entry is null.
  EXPECT_EQ(entries(get_stat(*nullable, Stat::BitWidth)), std::vector<uint64_t>{2});
  EXPECT_EQ(get_stat(*nullable, Stat::NullCount), nullptr);
}

TEST(BlockStatistics, StructSumsItsChildren) {
  auto ints = columnar::Int32Array::from({5, 6});
  auto strings = columnar::StringArray::from({"a", "bb"});
  auto fields = columnar::StructArray::make({columnar::Field::make("i", DataType::int32()),
                                             columnar::Field::make("s", DataType::utf8())},
                                            {ints, strings})
                    .value();
  auto block = block_from_array(fields);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->kind(), DataBlockKind::Struct);
  // The integers hold 8 bytes; the strings hold 3 bytes of text and three 4-byte offsets.
  EXPECT_EQ(entries(get_stat(*block, Stat::DataSize)), std::vector<uint64_t>{4 * 2 + 3 + 12});
  // The children's longest values are added, not compared: 4 for the integer plus 2 for "bb".
  EXPECT_EQ(entries(get_stat(*block, Stat::MaxLength)), std::vector<uint64_t>{6});
}

TEST(BlockStatistics, ClonesShareOneMap) {
  DataBlock block(fixed_block<uint32_t>({1, 2, 3}));
  // The clone is taken before anything is computed, so it can only see the result through a shared
  // map.
  auto clone = block.shallow_clone();
  compute_stat(block);
  EXPECT_EQ(entries(get_stat(clone, Stat::BitWidth)), std::vector<uint64_t>{2});
}

TEST(BlockStatistics, HandlesShareTheMapOnceCopied) {
  // A fresh handle's map is shared by its copies even when it is written to after them.
  BlockInfo fresh;
  // Nothing has been written yet, so the copy itself must bring the shared map into being;
  // otherwise each handle would later make its own.
  BlockInfo copy = fresh;
  BlockInfo assigned;
  assigned = copy;
  EXPECT_TRUE(fresh.is_empty());
  fresh.insert_all({{Stat::DataSize, make_stat_value({7})}});
  EXPECT_EQ(entries(copy.get(Stat::DataSize)), std::vector<uint64_t>{7});
  EXPECT_EQ(entries(assigned.get(Stat::DataSize)), std::vector<uint64_t>{7});
  EXPECT_TRUE(fresh.shares_map_with(assigned));
  // Two fresh handles never share, and a moved-from handle is fresh again.
  BlockInfo other;
  EXPECT_FALSE(other.shares_map_with(BlockInfo()));
  // The move hands over the map pointer and leaves `copy` without one, so `copy` gets a new map
  // when next asked.
  BlockInfo moved = std::move(copy);
  EXPECT_TRUE(moved.shares_map_with(fresh));
  EXPECT_TRUE(copy.is_empty());  // NOLINT(bugprone-use-after-move): fresh by contract
  EXPECT_FALSE(copy.shares_map_with(fresh));
  // Replacing one handle lets go of its share only; the map and its entry live on through the
  // others.
  assigned = new_block_info();
  EXPECT_TRUE(assigned.is_empty());
  EXPECT_EQ(entries(fresh.get(Stat::DataSize)), std::vector<uint64_t>{7});
}

// Eight threads copy one handle that has no map yet, so they may race to create it, and all must
// end up with the same one. Each thread writes its own element, and the joins come before any
// read.
TEST(BlockStatistics, ConcurrentCopiesOfAFreshHandleShareOneMap) {
  BlockInfo fresh;
  std::vector<BlockInfo> copies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&fresh, &copies, i] { copies[i] = fresh; });
  for (auto& thread : threads) thread.join();
  copies[3].insert_all({{Stat::NullCount, make_stat_value({1})}});
  for (const BlockInfo& copy : copies) {
    EXPECT_TRUE(copy.shares_map_with(fresh));
    EXPECT_EQ(entries(copy.get(Stat::NullCount)), std::vector<uint64_t>{1});
  }
}

TEST(BlockStatistics, DebugText) {
  DataBlock block(fixed_block<uint32_t>({1, 2, 3}));
  compute_stat(block);
  // Cardinality is missing from the text because compute_stat stores none for 32-bit values.
  EXPECT_EQ(block.get_if<FixedWidthDataBlock>()->block_info.debug(),
            "BlockInfo(RwLock { data: {BitWidth: [2], DataSize: [12], MaxLength: [4]}, poisoned: "
            "false, .. })");
  EXPECT_EQ(stat_name(Stat::NullCount), "NullCount");
}

TEST(BlockStatisticsDeathTest, ContractStops) {
  // Each statement runs in a child process, so the stop does not end the test run. The first
  // compute_stat must succeed and the second must stop.
  EXPECT_DEATH(
      {
        DataBlock block(VariableWidthBlock{
            QuarnBuffer::owned({'a'}), QuarnBuffer::buffer_from_vec(std::vector<uint32_t>{0, 1}),
            32, 1, new_block_info()});
        compute_stat(block);
        compute_stat(block);
      },
      "compute_stat should only be called once during DataBlock construction");
  EXPECT_DEATH(get_stat(DataBlock(fixed_block<uint32_t>({1})), Stat::BitWidth),
               "get_stat should be called after statistics are computed.");
  // The expected text is a regular expression, which is why its parentheses and braces are
  // escaped.
  EXPECT_DEATH(require_stat(DataBlock(AllNullDataBlock{2}), Stat::MaxLength),
               "AllNull\\(AllNullDataBlock \\{ num_values: 2 \\}\\) DataBlock does not have "
               "`MaxLength` statistics.");
  // 2048 values fill two chunks, so the bit width has two entries and cannot be read as a single
  // one.
  EXPECT_DEATH(
      {
        std::vector<uint16_t> many(2048, 1);
        auto block = computed(DataBlock(fixed_block(many)));
        require_single_stat(block, Stat::BitWidth);
      },
      "DataBlock does not have exactly one value for `BitWidth statistics.");
}

}  // namespace
}  // namespace quarn_encoding
