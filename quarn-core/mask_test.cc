/*
 * Pins down the stored byte form of RowIdTreeMap, its set operations, and the way RowIdMask joins
 * an allow list and a block list. The format tests compare exact bytes first, then feed hand-built
 * input to from_bytes, since a round trip alone would miss an error made alike in reading and
 * writing. The mask tests check and, or and not row by row, first over a fixed grid of masks and
 * then over random masks against a plain set model. Later tests hold the size of results down and
 * check the two-slot Arrow form that carries both lists.
 */
#include "quarn-core/mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quarn-core/cache.h"

namespace quarn_core {
namespace {

using Bytes = std::vector<uint8_t>;

// The address of offset 0 in fragment 1: a row address keeps its fragment in the upper 32 bits and
// its offset in the lower 32, so kFrag1 + 9 is the same row as row_address(1, 9).
constexpr uint64_t kFrag1 = uint64_t{1} << 32;

// The fragment is held as a bitmap of the given offsets, so it prints as Partial and never as
// Whole, even if the bitmap were full.
RowIdTreeMap partial(uint32_t fragment, std::vector<uint32_t> offsets) {
  RowIdTreeMap map;
  map.insert_bitmap(fragment, Bitmap32::of(offsets));
  return map;
}

RowIdTreeMap whole(uint32_t fragment) {
  RowIdTreeMap map;
  map.insert_whole_fragment(fragment);
  return map;
}

// Both maps are taken by value, so the union changes only the local copy and calls can be nested
// to build larger maps.
RowIdTreeMap both(RowIdTreeMap a, RowIdTreeMap b) {
  a.union_in_place(std::move(b));
  return a;
}

TEST(RowIdTreeMapFormat, ByteExactExamples) {
  EXPECT_EQ(RowIdTreeMap().to_bytes(), (Bytes{0, 0, 0, 0}));
  // An entry with L = 0 has no bitmap after it and stands for the whole fragment, which makes it
  // 12 bytes: count, fragment and L.
  EXPECT_EQ(whole(7).to_bytes(), (Bytes{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));

  RowIdTreeMap small = partial(1, {3, 5});
  Bytes expected = {1,    0,    0, 0, 1, 0, 0, 0, 20, 0, 0, 0,  // count, fragment, L
                    0x3A, 0x30, 0, 0, 1, 0, 0, 0,               // cookie 12346, one container
                    0,    0,    1, 0,                           // key 0, cardinality - 1
                    16,   0,    0, 0,                           // offset of the data
                    3,    0,    5, 0};
  // 4 bytes of count, 8 of fragment and L, and a 20-byte bitmap: 8 of header, 4 of key and
  // cardinality, 4 of data offset, 4 for two values. The data offset of 16 is counted from the
  // start of the bitmap, not of the map.
  EXPECT_EQ(small.serialized_size(), 32u);
  EXPECT_EQ(small.to_bytes(), expected);

  RowIdTreeMap dense;
  // The end is exclusive, so this is 4097 values, one more than an array container may hold; the
  // container must be stored as 8192 bytes of bits.
  dense.insert_range(0, 4097);
  EXPECT_EQ(dense.serialized_size(), 4 + 8 + 8 + 8 + 8192u);
  Bytes bytes = dense.to_bytes();
  ASSERT_EQ(bytes.size(), dense.serialized_size());
  // Bytes 8 to 11 hold L in little-endian order. L is 8208 here, or 0x2010, so the two low bytes
  // are enough to rebuild it.
  EXPECT_EQ(bytes[8] | (bytes[9] << 8), 8 + 8 + 8192);

  // Covers an empty map, a whole fragment, an array container and a bitset container, so each
  // stored shape is also read back.
  for (const RowIdTreeMap& map : {RowIdTreeMap(), whole(7), small, dense}) {
    auto back = RowIdTreeMap::from_bytes(map.to_bytes());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, map) << map.debug();
  }
}

TEST(RowIdTreeMapFormat, RunContainersAreWrittenAsArraysOrBitsets) {
  // Ranges become run containers in memory; the stored form never has them.
  RowIdTreeMap map;
  map.insert_range(kFrag1 + 10, kFrag1 + 20);                 // 10 values: an array container
  map.insert_range(kFrag1 + 70000, kFrag1 + 80000);           // spans two keys
  // 5000 values are above the limit of 4096 for an array container.
  map.insert_range(row_address(2, 0), row_address(2, 5000));  // a bitset container
  // Runs that end at the top of a container.
  map.insert_range(row_address(3, 65000), row_address(3, 65536));
  // The exclusive end is the first row of fragment 4, so the range stops at offset 0xFFFFFFFF of
  // fragment 3. It adds 256 rows there and none to fragment 4.
  map.insert_range(row_address(3, 0xFFFFFF00), row_address(4, 0));
  Bytes bytes = map.to_bytes();
  ASSERT_EQ(bytes.size(), map.serialized_size());
  // The first bitmap starts at byte 12, after the count, the fragment and L. 12346 is the cookie
  // for a bitmap without run containers; one with runs would begin with 12347.
  EXPECT_EQ(bytes[12] | (bytes[13] << 8), 12346);
  auto back = RowIdTreeMap::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, map);
  // The fourth term is 65536 - 65000 = 536, from the run that ends at the top of its container.
  EXPECT_EQ(back->len(), 10u + 10000u + 5000u + 536u + 256u);
}

TEST(RowIdTreeMapFormat, ReadsRunContainersAndKeepsTheLastOfARepeatedFragment) {
  // With this cookie the upper two bytes hold the number of containers minus one, so zero means
  // one container. A bit per container then marks the runs, and with so few containers no data
  // offsets follow.
  Bytes run_bitmap = {0x3B, 0x30, 0,  0,         // cookie 12347, one container
                      0x01,                      // container 0 is a run container
                      0,    0,    9,  0,         // key 0, cardinality - 1 = 9
                      1,    0,    10, 0, 9, 0};  // one run: start 10, length - 1 = 9
  // Two entries for fragment 4: the first has L = 0 and so is whole, the second has L = 15 + 3 =
  // 18, which counts the bitmap and the three leftover bytes.
  Bytes bytes = {2, 0, 0, 0, 4,
                 0, 0, 0, 0, 0,
                 0, 0,  // fragment 4 whole ...
                 4, 0, 0, 0, static_cast<uint8_t>(run_bitmap.size() + 3),
                 0, 0, 0};
  bytes.insert(bytes.end(), run_bitmap.begin(), run_bitmap.end());
  bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE});  // leftover inside L: ignored
  bytes.insert(bytes.end(), {0xFF, 0xFF});        // after the last entry: ignored
  auto map = RowIdTreeMap::from_bytes(bytes);
  ASSERT_TRUE(map.has_value()) << map.error();
  // Had the first entry won, or had the two been merged, fragment 4 would be whole and row_ids()
  // would give nullopt instead of these ten rows.
  EXPECT_EQ(map->row_ids(),
            (std::vector<uint64_t>{row_address(4, 10), row_address(4, 11), row_address(4, 12),
                                   row_address(4, 13), row_address(4, 14), row_address(4, 15),
                                   row_address(4, 16), row_address(4, 17), row_address(4, 18),
                                   row_address(4, 19)}));
  // Written back without runs.
  EXPECT_EQ(map->to_bytes()[12], 0x3A);
}

// Each case must fail with kind IO, and the exact reason is read from the error's cause, so the
// wording of the reasons is part of what is tested.
TEST(RowIdTreeMapFormat, MalformedInputIsAnIoErrorWithItsReason) {
  // Wraps a bitmap as the only entry, for fragment 1. L is written in a single byte, so this works
  // only for bitmaps shorter than 256 bytes.
  auto entry = [](Bytes bitmap) {
    Bytes bytes = {1, 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(bitmap.size()), 0, 0, 0};
    bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reason;
  };
  // Some numbers behind the cases: "too many containers" states 0x00010001 = 65537, one above the
  // 65536 possible keys. "array past the end" promises six values (5 + 1) but holds one. "run
  // overflows 16 bits" starts at 0xFFFA = 65530 and adds 9, reaching 65539. "runs overlap" has a
  // run over 10 to 14 and a second that starts at 12. "keys not ascending" has key 1 before key 0.
  std::vector<Case> cases = {
      {"no count", {1, 0}, "failed to fill whole buffer"},
      {"missing entry", {1, 0, 0, 0, 1, 0, 0, 0}, "failed to fill whole buffer"},
      {"L = 10 with 4 bytes",
       {1, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0x3A, 0x30, 0, 0},
       "failed to fill whole buffer"},
      {"cookie", entry({1, 2, 3, 4, 0, 0, 0, 0}), "unknown cookie value"},
      {"too many containers", entry({0x3A, 0x30, 0, 0, 0x01, 0x00, 0x01, 0x00}),
       "size is greater than supported"},
      {"header past the end", entry({0x3A, 0x30, 0, 0, 2, 0, 0, 0, 0, 0}),
       "failed to fill whole buffer"},
      {"array past the end", entry({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 16, 0, 0, 0, 1, 0}),
       "failed to fill whole buffer"},
      {"array not ascending",
       entry({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 5, 0, 3, 0}),
       "invalid data: array container values are not strictly ascending"},
      {"keys not ascending", entry({0x3A, 0x30, 0,  0, 2, 0, 0,  0, 1, 0, 0, 0, 1, 0,
                                    0,    0,    24, 0, 0, 0, 26, 0, 0, 0, 1, 0, 1, 0}),
       "invalid data: container keys are not strictly ascending"},
      {"run overflows 16 bits", entry({0x3B, 0x30, 0, 0, 1, 0, 0, 9, 0, 1, 0, 0xFA, 0xFF, 9, 0}),
       "invalid data: run container extends past 65535"},
      {"runs overlap", entry({0x3B, 0x30, 0, 0, 1, 0, 0, 9, 0, 2, 0, 10, 0, 4, 0, 12, 0, 1, 0}),
       "invalid data: run container runs overlap or are out of order"},
      {"empty run container", entry({0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
       "invalid data: run container without runs"},
  };
  // A bitset container whose bits disagree with its cardinality.
  Bytes bitset = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x10, 16, 0, 0, 0};
  // The header states 0x1000 + 1 = 4097 values, which makes the reader expect a bitset. All 8192
  // bytes are zero, so the bits count to 0 and disagree.
  bitset.resize(bitset.size() + 8192, 0);
  cases.push_back({"bitset cardinality",
                   {},
                   "invalid data: bitset container cardinality does "
                   "not match its bits"});
  // The entry helper cannot be used, because this bitmap is 16 + 8192 = 8208 bytes and L no longer
  // fits in one byte.
  cases.back().bytes = {1, 0, 0, 0, 1, 0, 0, 0};
  uint32_t length = static_cast<uint32_t>(bitset.size());
  // Writes L low byte first: 8208 becomes 0x10, 0x20, 0, 0.
  for (int i = 0; i < 4; ++i) cases.back().bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
  cases.back().bytes.insert(cases.back().bytes.end(), bitset.begin(), bitset.end());

  for (const Case& c : cases) {
    auto result = RowIdTreeMap::from_bytes(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::IO) << c.name;
    EXPECT_EQ(result.error().cause()->display(), c.reason) << c.name;
  }
}

TEST(RowIdTreeMapFormat, WritingPastTheBufferFails) {
  RowIdTreeMap map = partial(1, {3, 5});
  // One byte less than the 32 that this map needs; after the resize below, an exact fit must
  // succeed.
  std::vector<uint8_t> buffer(31);
  auto result = map.serialize_into(buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::IO);
  EXPECT_EQ(result.error().cause()->display(), "failed to write whole buffer");
  buffer.resize(32);
  EXPECT_TRUE(map.serialize_into(buffer).has_value());
}

TEST(RowIdTreeMap, InsertRemoveAndContains) {
  RowIdTreeMap map = whole(4);
  map.insert(row_address(4, 9));  // whole stays whole
  EXPECT_TRUE(map.fragments().at(4).is_whole());
  // Whole has no way to leave out one row, so the fragment turns into a bitmap of the other 2^32 -
  // 1 offsets.
  map.remove(row_address(4, 0));
  ASSERT_FALSE(map.fragments().at(4).is_whole());
  EXPECT_EQ(map.fragments().at(4).offsets()->cardinality(), (uint64_t{1} << 32) - 1);
  EXPECT_FALSE(map.contains(row_address(4, 0)));
  EXPECT_TRUE(map.contains(row_address(4, 0xFFFFFFFF)));

  RowIdTreeMap small = partial(3, {8});
  small.remove(row_address(3, 8));
  // Taking out the last offset of the only fragment must leave a map that counts as empty.
  EXPECT_TRUE(small.empty());
  small.remove(row_address(9, 1));  // missing fragment: nothing
  EXPECT_FALSE(small.contains(row_address(9, 1)));
  // A whole fragment has no finite list of rows, so the result is nullopt and not an empty vector.
  EXPECT_EQ(whole(1).row_ids(), std::nullopt);
  // The ids are given out of order, and come back in ascending order across fragments.
  EXPECT_EQ(RowIdTreeMap::from_ids(std::vector<uint64_t>{kFrag1 + 2, 5, kFrag1}).row_ids(),
            (std::vector<uint64_t>{5, kFrag1, kFrag1 + 2}));
}

TEST(RowIdTreeMap, InsertRangeAcrossFragments) {
  RowIdTreeMap map = whole(1);
  // The range covers the last two offsets of fragment 0, all of fragments 1 and 2, and the first
  // two of fragment 3. Fragment 1 is already whole and must stay so.
  map.insert_range(row_address(0, 0xFFFFFFFE), row_address(3, 2));
  EXPECT_EQ(map.fragments().at(0).offsets()->to_vector(),
            (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));
  EXPECT_TRUE(map.fragments().at(1).is_whole());
  // A range that covers a fragment completely still gives a bitmap, here with 2^32 offsets; only
  // insert_whole_fragment makes a fragment whole.
  EXPECT_EQ(map.fragments().at(2).offsets()->cardinality(), uint64_t{1} << 32);
  EXPECT_EQ(map.fragments().at(3).offsets()->to_vector(), (std::vector<uint32_t>{0, 1}));
  RowIdTreeMap empty;
  // Start equals end, so the range holds no row and must add nothing.
  empty.insert_range(10, 10);
  EXPECT_TRUE(empty.empty());
}

TEST(RowIdTreeMap, UnionAndIntersectionTable) {
  struct Case {
    const char* name;
    RowIdTreeMap a, b, union_, intersection;
  };
  std::vector<Case> cases;
  cases.push_back({"partial with whole", partial(2, {1}), whole(2), whole(2), partial(2, {1})});
  cases.push_back({"whole with partial", whole(2), partial(2, {1}), whole(2), partial(2, {1})});
  // The empty braces for the intersection are an empty map: a fragment present on both sides but
  // without a shared offset must not count as a difference.
  cases.push_back(
      {"disjoint offsets", partial(2, {1, 2}), partial(2, {3}), partial(2, {1, 2, 3}), {}});
  cases.push_back(
      {"overlap", partial(2, {1, 2}), partial(2, {2, 3}), partial(2, {1, 2, 3}), partial(2, {2})});
  cases.push_back({"other fragments",
                   both(partial(1, {1}), whole(5)),
                   partial(2, {4}),
                   both(both(partial(1, {1}), whole(5)), partial(2, {4})),
                   {}});
  cases.push_back({"whole with whole", whole(3), whole(3), whole(3), whole(3)});
  cases.push_back({"empty", {}, partial(1, {1}), partial(1, {1}), {}});
  for (Case& c : cases) {
    // The in-place operations change their left side, so each one starts from a new copy of c.a.
    RowIdTreeMap u = c.a;
    u.union_in_place(c.b);
    EXPECT_EQ(u, c.union_) << c.name << ": " << u.debug();
    RowIdTreeMap all = RowIdTreeMap::union_all({c.a, c.b});
    EXPECT_EQ(all, c.union_) << c.name << ": " << all.debug();
    RowIdTreeMap i = c.a;
    i.intersect_in_place(c.b);
    EXPECT_EQ(i, c.intersection) << c.name << ": " << i.debug();
  }
  EXPECT_TRUE(RowIdTreeMap::union_all({}).empty());
}

TEST(RowIdTreeMap, SubtractionAndDebugForm) {
  RowIdTreeMap a = both(partial(1, {1, 2, 3}), both(whole(2), whole(3)));
  // Fragment 1 loses offset 2, fragment 2 goes from whole to all offsets but 0, and fragment 3 is
  // whole on both sides, so its entry must disappear.
  a.subtract_in_place(both(partial(1, {2}), both(partial(2, {0}), whole(3))));
  EXPECT_EQ(a.fragments().at(1).offsets()->to_vector(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(a.fragments().at(2).offsets()->cardinality(), (uint64_t{1} << 32) - 1);
  EXPECT_FALSE(a.fragments().contains(3));
  EXPECT_EQ(both(partial(1, {3, 5}), whole(7)).debug(),
            "RowIdTreeMap {1: Partial([3, 5]), 7: Whole}");
  // A fragment of 2^32 offsets shows its first ones and its count without visiting the rest.
  RowIdTreeMap full;
  full.insert_bitmap(2, Bitmap32::full());
  EXPECT_EQ(full.debug(),
            "RowIdTreeMap {2: Partial([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, … "
            "(4294967296 offsets)])}");
}

TEST(RowIdTreeMap, DeepSizeCountsEntriesAndBitmaps) {
  RowIdTreeMap empty;
  RowIdTreeMap one_whole = whole(1);
  RowIdTreeMap small = partial(1, {3, 5});
  RowIdTreeMap dense;
  dense.insert_range(0, 5000);  // a run container
  RowIdTreeMap dense_bits = RowIdTreeMap::from_ids([] {
    std::vector<uint64_t> rows;
    // 5000 even values: too many for an array container, and with no two neighbours there is
    // nothing for runs to shorten.
    for (uint64_t r = 0; r < 10000; r += 2) rows.push_back(r);  // a bitset container
    return rows;
  }());
  EXPECT_GT(one_whole.deep_size(), empty.deep_size());
  EXPECT_GT(small.deep_size(), one_whole.deep_size());
  EXPECT_GT(dense_bits.deep_size(), 8192u);
  EXPECT_GT(dense_bits.deep_size(), small.deep_size());
  EXPECT_GT(both(whole(2), whole(3)).deep_size(), one_whole.deep_size());

  auto mask = std::make_shared<const RowIdMask>(RowIdMask{dense_bits, small});
  // Each list's deep_size() counts the RowIdTreeMap object itself, and sizeof(RowIdMask) already
  // holds both objects, so two of them are taken off to avoid counting them twice.
  EXPECT_EQ(mask->deep_size(), sizeof(RowIdMask) + mask->allow_list->deep_size() +
                                   mask->block_list->deep_size() - 2 * sizeof(RowIdTreeMap));
  auto map = std::make_shared<const RowIdTreeMap>(dense);
  auto cache = new_sized_cache<int>(4);
  cache->insert(1, SizedRecord::make(mask));
  cache->insert(2, SizedRecord::make(map));
  // The total is exactly the sum of the two deep sizes, so the keys and the cache's own storage
  // are not part of it.
  EXPECT_EQ(sized_cache_size_bytes(cache), mask->deep_size() + map->deep_size());
}

TEST(RowIdMask, SelectionWithBothLists) {
  RowIdMask mask{whole(1), partial(1, {9})};
  EXPECT_TRUE(mask.selected(kFrag1 + 8));
  EXPECT_FALSE(mask.selected(kFrag1 + 9));
  // This is offset 0 of fragment 2. The allow list names only fragment 1, so the row is rejected
  // without any block list entry.
  EXPECT_FALSE(mask.selected(uint64_t{1} << 33));
  std::vector<uint64_t> rows = {kFrag1 + 9, kFrag1 + 1, 7, kFrag1 + 8};
  // The result holds positions in rows, not row addresses: position 0 is blocked, and position 2
  // is row 7 of fragment 0, which is not allowed.
  EXPECT_EQ(row_id_mask_selected_indices(mask, rows).value(), (std::vector<uint64_t>{1, 3}));
  // A mask without lists is refused with an Internal error here, so a caller has to handle that
  // case before asking for indices.
  EXPECT_EQ(row_id_mask_selected_indices(RowIdMask::all_rows(), rows).error().kind(),
            QuarnErrorKind::Internal);
}

// Every combination of allow (absent, {1..4}, whole fragment 1) and block (absent, {3, 4},
// {4, 7}) lists, checked row by row against the definition of each operation.
TEST(RowIdMask, AndOrNotAreExactRowByRow) {
  // The fourth allow list is {7} and the fourth block list is whole fragment 1, so the grid has 16
  // masks and 256 ordered pairs. It includes masks whose block list cancels the allow list
  // completely.
  auto allow_lists = [] {
    return std::vector<std::optional<RowIdTreeMap>>{std::nullopt, partial(1, {1, 2, 3, 4}),
                                                    whole(1), partial(1, {7})};
  };
  auto block_lists = [] {
    return std::vector<std::optional<RowIdTreeMap>>{std::nullopt, partial(1, {3, 4}),
                                                    partial(1, {4, 7}), whole(1)};
  };
  std::vector<RowIdMask> masks;
  for (auto& allow : allow_lists()) {
    for (auto& block : block_lists()) masks.push_back({allow, block});
  }
  std::vector<uint64_t> rows;
  for (uint32_t offset = 0; offset < 10; ++offset) rows.push_back(kFrag1 + offset);
  // No list names fragment 2, so this row passes exactly when a mask has no allow list. It shows
  // whether an operation treats the unnamed fragments correctly.
  rows.push_back(row_address(2, 3));

  for (const RowIdMask& a : masks) {
    for (const RowIdMask& b : masks) {
      RowIdMask conj = row_id_mask_and(a, b);
      RowIdMask disj = row_id_mask_or(a, b);
      for (uint64_t row : rows) {
        EXPECT_EQ(conj.selected(row), a.selected(row) && b.selected(row));
        EXPECT_EQ(disj.selected(row), a.selected(row) || b.selected(row))
            << "row " << row << " a.allow " << (a.allow_list ? a.allow_list->debug() : "-")
            << " a.block " << (a.block_list ? a.block_list->debug() : "-") << " b.allow "
            << (b.allow_list ? b.allow_list->debug() : "-") << " b.block "
            << (b.block_list ? b.block_list->debug() : "-");
      }
    }
    RowIdMask negation = row_id_mask_not(a);
    for (uint64_t row : rows) EXPECT_EQ(negation.selected(row), !a.selected(row));
  }
}

// A set model of rows over fragments 0 .. kModelFragments - 1: per fragment whole, a finite
// set of offsets, or nothing. Masks built from it are checked row by row against the model,
// never against the mask code itself.
constexpr uint32_t kModelFragments = 4;

// Whole wins over partial if a fragment is in both: contains() looks at whole first, and build()
// inserts the whole fragments last. Keep the two in step, or the model and the built map would
// describe different rows.
struct ModelList {
  std::vector<uint32_t> whole;
  std::map<uint32_t, std::set<uint32_t>> partial;

  bool contains(uint64_t row) const {
    uint32_t f = row_address_fragment(row);
    if (std::find(whole.begin(), whole.end(), f) != whole.end()) return true;
    auto it = partial.find(f);
    return it != partial.end() && it->second.contains(row_address_offset(row));
  }
  RowIdTreeMap build() const {
    RowIdTreeMap map;
    for (const auto& [f, offsets] : partial) {
      map.insert_bitmap(f, Bitmap32::of(std::vector<uint32_t>(offsets.begin(), offsets.end())));
    }
    for (uint32_t f : whole) map.insert_whole_fragment(f);
    return map;
  }
};

struct ModelMask {
  // An absent allow list passes every row, while one that is present but empty passes none; an
  // absent block list rejects nothing.
  std::optional<ModelList> allow, block;
  bool passes(uint64_t row) const {
    return (!allow || allow->contains(row)) && (!block || !block->contains(row));
  }
  RowIdMask build() const {
    RowIdMask mask;
    // The list is set only if the model has one, since an empty allow list in place of an absent
    // one would reject every row.
    if (allow) mask.allow_list = allow->build();
    if (block) mask.block_list = block->build();
    return mask;
  }
};

// Offsets drawn from a small pool, with a few far ones and a dense run that makes a bitset
// container, so that containers of every kind meet.
ModelList random_list(std::mt19937& random, int whole_percent) {
  ModelList list;
  for (uint32_t f = 0; f < kModelFragments; ++f) {
    // The draw picks one of three outcomes: below 40 the fragment is not named, the next
    // whole_percent values make it whole, and the rest give it offsets. With whole_percent = 30
    // that is 40, 30 and 30 percent.
    unsigned pick = random() % 100;
    if (pick < 40) continue;
    if (pick < 40 + unsigned(whole_percent)) {
      list.whole.push_back(f);
      continue;
    }
    std::set<uint32_t>& offsets = list.partial[f];
    // One to six draws from 0 to 11. Repeated values fall together in the set, but at least one
    // offset is left, so a named fragment is never empty.
    for (int n = 1 + random() % 6; n > 0; --n) offsets.insert(random() % 12);
    if (random() % 8 == 0) offsets.insert({70000, 0xFFFFFFFF});
    if (random() % 16 == 0) {
      // Steps of one or two leave random gaps, so 200000 is in every such run while 200001 and
      // 204999 may or may not be.
      for (uint32_t o = 200000; o < 205000; o += 1 + random() % 2) offsets.insert(o);
    }
  }
  return list;
}

ModelMask random_mask(std::mt19937& random) {
  ModelMask mask;
  // Each list is absent in about one mask out of three, so masks with one list or none turn up
  // often.
  if (random() % 3 != 0) mask.allow = random_list(random, 30);
  if (random() % 3 != 0) mask.block = random_list(random, 8);
  return mask;
}

// Per fragment of the model, what passes: all of it, nothing, or a set of rows listed in
// the masks (the offsets below 2^20 stand for "listed" here).
enum class Reach { None, Listed, AllButListed, All };

// The exact result cannot be small when it passes every row of fragments that no mask
// names (so it can have no allow list) and also passes only listed rows of some fragment:
// its block list must then hold that fragment minus those rows. Such results are checked
// for exactness only.
bool needs_nearly_whole_block(const std::function<bool(uint64_t)>& passes) {
  // The first fragment number that random_list never uses; what happens to its rows is the same
  // for every fragment that no mask names.
  const uint32_t unnamed = kModelFragments;
  if (!passes(row_address(unnamed, 0)) || !passes(row_address(unnamed, 123456))) return false;
  for (uint32_t f = 0; f < kModelFragments; ++f) {
    // Offsets that no random list holds pass only where the fragment is open.
    bool unlisted_pass = passes(row_address(f, 100)) || passes(row_address(f, 3000000));
    bool some_pass = unlisted_pass;
    for (uint32_t o : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 70000u, 0xFFFFFFFFu,
                       200000u, 200001u, 204999u}) {
      some_pass |= passes(row_address(f, o));
    }
    // Example: a blocks whole fragment 1 and has no allow list, b allows only offset 5 of fragment
    // 1. Then a or b passes all of fragment 4 but only offset 5 of fragment 1, so the block list
    // must hold the other 2^32 - 1 offsets.
    if (some_pass && !unlisted_pass) return true;
  }
  return false;
}

// An absent list counts as 0 bytes, but a list that is present and empty still takes the 4 bytes
// of its count.
uint64_t stored_size(const RowIdMask& mask) {
  return (mask.allow_list ? mask.allow_list->serialized_size() : 0) +
         (mask.block_list ? mask.block_list->serialized_size() : 0);
}

TEST(RowIdMask, RandomMasksAgreeWithASetModelAndStaySmall) {
  // The seed is fixed and the helpers take remainders of the raw mt19937 output, which the C++
  // standard defines, so a failing round can be repeated. The generator runs on between rounds, so
  // a round cannot be replayed without those before it.
  std::mt19937 random(20261215);
  std::vector<uint64_t> rows;
  // The bound is inclusive, to take in fragment 4, which no list names.
  for (uint32_t f = 0; f <= kModelFragments; ++f) {
    for (uint32_t o : {0u,      1u,      2u,      3u,      4u,       5u,          6u,
                       7u,      8u,      9u,      10u,     11u,      100u,        70000u,
                       200000u, 200001u, 203001u, 204999u, 3000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      rows.push_back(row_address(f, o));
    }
  }
  int bounded = 0;
  for (int round = 0; round < 400; ++round) {
    ModelMask a = random_mask(random);
    ModelMask b = random_mask(random);
    const uint64_t inputs = stored_size(a.build()) + stored_size(b.build());
    struct Case {
      const char* op;
      RowIdMask result;
      // The models capture a and b by reference, so they may only be called within the round that
      // made them.
      std::function<bool(uint64_t)> model;
    };
    Case cases[] = {
        {"and", row_id_mask_and(a.build(), b.build()),
         [&](uint64_t r) { return a.passes(r) && b.passes(r); }},
        {"or", row_id_mask_or(a.build(), b.build()),
         [&](uint64_t r) { return a.passes(r) || b.passes(r); }},
        {"not", row_id_mask_not(a.build()), [&](uint64_t r) { return !a.passes(r); }},
    };
    for (const Case& c : cases) {
      for (uint64_t row : rows) {
        ASSERT_EQ(c.result.selected(row), c.model(row))
            << c.op << " round " << round << " row " << std::hex << row;
      }
      // Placed after the row checks, so that these results are still compared with the model and
      // only the size checks are left out.
      if (needs_nearly_whole_block(c.model)) continue;
      // At most 400 rounds of 3 operations, 1200 in all, can be counted; the check after the loop
      // guards against a skip rule that passes over too many.
      ++bounded;
      const uint64_t size = stored_size(c.result);
      // The constant is needed because inputs can be 0: a mask without lists stores nothing, yet
      // its negation must carry some list to reject rows.
      ASSERT_LE(size, 2 * inputs + 64) << c.op << " round " << round;
      if (size < 100000) {
        auto arrow = row_id_mask_to_arrow(c.result);
        ASSERT_TRUE(arrow.has_value());
        // The last Arrow offset is the total length of both values, so it must match the sizes
        // that serialized_size() predicted.
        EXPECT_EQ(uint64_t((*arrow)->value_offsets().back()), size);
      }
    }
  }
  // Most results are of the kind that must stay small.
  EXPECT_GT(bounded, 800);
}

TEST(RowIdMask, OrOfADeletionMaskStaysAsSmallAsItsInputs) {
  // Fragment 1 with row 9 deleted, or row 1 of fragment 2: what used to become a bitmap of
  // nearly 2^32 offsets.
  RowIdMask deletion{whole(1), partial(1, {9})};
  RowIdMask other = RowIdMask::allow(partial(2, {1}));
  RowIdMask result = row_id_mask_or(deletion, other);
  // Row 9 stays blocked because the other side does not allow it either, and the block list does
  // not touch fragment 2.
  EXPECT_EQ(result, (RowIdMask{both(whole(1), partial(2, {1})), partial(1, {9})}));
  auto arrow = row_id_mask_to_arrow(result);
  ASSERT_TRUE(arrow.has_value());
  // The allow list takes 4 + 8 + 8 + 18 = 38 bytes and the block list 4 + 8 + 18 = 30, which makes
  // 68.
  EXPECT_LT((*arrow)->value_offsets().back(), 100);
  // The deleted row comes back when the other side allows it.
  RowIdMask restored = row_id_mask_or(deletion, RowIdMask::allow(partial(1, {9})));
  // The block list must be absent here, since nothing is left to reject.
  EXPECT_EQ(restored, RowIdMask::allow(whole(1)));
}

TEST(RowIdMask, OrWithEveryRowSelectsEveryRow) {
  // A one-sided block list would still reject rows that the other side lets through.
  RowIdMask result = row_id_mask_or(RowIdMask::block(partial(1, {9})), RowIdMask::all_rows());
  EXPECT_TRUE(result.selects_all());
  // An or rejects a row only if both sides reject it, so the block lists are intersected: {8, 9}
  // and {9, 10} leave {9}.
  RowIdMask both_blocked =
      row_id_mask_or(RowIdMask::block(partial(1, {8, 9})), RowIdMask::block(partial(1, {9, 10})));
  EXPECT_EQ(both_blocked, RowIdMask::block(partial(1, {9})));
}

TEST(RowIdMask, ArrowForm) {
  auto empty = row_id_mask_to_arrow(RowIdMask::all_rows());
  ASSERT_TRUE(empty.has_value());
  // There are always two slots, the block list in slot 0 and the allow list in slot 1, and an
  // absent list is a null of length 0.
  EXPECT_EQ((*empty)->length(), 2);
  EXPECT_EQ((*empty)->null_count(), 2);
  EXPECT_EQ(
      std::vector<int32_t>((*empty)->value_offsets().begin(), (*empty)->value_offsets().end()),
      (std::vector<int32_t>{0, 0, 0}));

  RowIdMask mask{partial(1, {3, 5}), std::nullopt};
  auto array = row_id_mask_to_arrow(mask);
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE((*array)->is_null(0));
  EXPECT_EQ((*array)->value_length(1), 32);
  auto back = row_id_mask_from_arrow(**array);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, mask);

  auto three = columnar::BinaryArray::from({"", "", ""});
  // A wrong number of slots is InvalidInput, while a slot whose bytes cannot be read, as in the
  // next case, is IO.
  EXPECT_EQ(row_id_mask_from_arrow(*three).error().kind(), QuarnErrorKind::InvalidInput);
  // A single byte is too short for the 4-byte count that starts a stored map.
  auto bad = columnar::BinaryArray::from({std::string_view("\x01", 1), std::string_view()});
  auto failed = row_id_mask_from_arrow(*bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::IO);
}

TEST(RowIdMask, BinaryLayout) {
  RowIdMask mask{partial(1, {3, 5}), whole(7)};
  auto binary = row_id_mask_to_binary(mask);
  ASSERT_TRUE(binary.has_value());
  // The block list comes first: whole(7) takes 12 bytes, and the allow list with two offsets takes
  // 32, which ends at 44.
  EXPECT_EQ(binary->offsets, (std::array<int32_t, 3>{0, 12, 44}));
  EXPECT_EQ(binary->valid, (std::array<bool, 2>{true, true}));
  auto array = row_id_mask_to_arrow(mask);
  ASSERT_TRUE(array.has_value());
  auto back = row_id_mask_from_arrow(**array);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, mask);

  // A damaged allow list fails the whole read.
  std::vector<uint8_t> corrupt = binary->values;
  // 12 bytes of block list, 4 of count and 8 of fragment and L come before this byte. The cookie's
  // low half changes from 0x303A to 0x3099, which is neither of the two known values.
  corrupt[24] = 0x99;  // the allow list's cookie
  std::string_view bytes(reinterpret_cast<const char*>(corrupt.data()), corrupt.size());
  // Cutting at 12 restores the two slots, so the block list is still readable and only the allow
  // list can cause the failure.
  auto damaged = columnar::BinaryArray::from({bytes.substr(0, 12), bytes.substr(12)});
  auto failed = row_id_mask_from_arrow(*damaged);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().cause()->display(), "unknown cookie value");
}

}  // namespace
}  // namespace quarn_core
