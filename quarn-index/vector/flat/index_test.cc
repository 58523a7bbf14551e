/*
 * Checks the FLAT search of one partition, the flat storages it reads and the integer keys that
 * order its results. The search tests mostly build a partition with `partition`, form the query
 * with `query_of`, run `flat_sub_index_search` and unpack the batch with `read`. Expected values
 * come from the distance kernels, from the columnar library's sort or from small tables worked by
 * hand. The key tests use no storage: they drive `keep_smallest`, `keep_smallest_of` and
 * `NearestBound` directly, because the search and the merge of partitions depend on these
 * agreeing.
 */
#include "quarn-index/vector/flat/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "platform/columnar/compute/sort.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/nearest.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using testing::floats;

// The width of the vectors given to `partition`; a query against such a partition needs exactly
// this many values.
constexpr std::size_t kDim = 12;

// Rows lie one after another: row r takes the values from r * kDim up to (r + 1) * kDim.
std::vector<float> random_values(std::size_t rows, unsigned seed) {
  return testing::uniform_values(rows * kDim, seed);
}

// A partition of `rows` vectors whose row ids are 1000 + 3r.
std::shared_ptr<const FlatFloatStorage> partition(const std::vector<float>& values,
                                                  DistanceType type) {
  const std::size_t rows = values.size() / kDim;
  std::vector<std::uint64_t> ids(rows);
  // The ids differ from the row positions, so a search that returned positions by mistake would be
  // caught. Row 2, for example, has id 1006.
  for (std::size_t r = 0; r < rows; ++r) ids[r] = 1000 + 3 * r;
  auto batch = testing::make_batch({{"_rowid", columnar::UInt64Array::from(std::move(ids))},
                                    {"flat", floats(values, std::int32_t(kDim))}});
  return flat_storage_from_batch(batch, type).value();
}

// A search result copied out of its batch; entry i of both vectors belongs to the same row.
struct Result {
  std::vector<float> distances;
  std::vector<std::uint64_t> row_ids;
};

Result read(const columnar::RecordBatch& batch) {
  // The columns below are taken by position and cast to fixed types, which holds only for this
  // schema.
  EXPECT_EQ(*batch.schema(), *partition_result_schema());
  const auto d = columnar::as<columnar::Float32Array>(*batch.column(0))->values();
  const auto r = columnar::as<columnar::UInt64Array>(*batch.column(1))->values();
  return {{d.begin(), d.end()}, {r.begin(), r.end()}};
}

// Leaves the bounds and the refine factor unset, so the plain path of the scan runs unless a test
// sets them or passes a prefilter.
PartitionQuery query_of(const std::vector<float>& query, std::size_t k) {
  PartitionQuery q;
  q.query = columnar::Float32Array::from(query);
  q.k = k;
  return q;
}

TEST(FlatStorage, ScoresEveryMetricLikeItsKernel) {
  const auto values = random_values(40, 1);
  const auto query = random_values(1, 2);
  const std::span<const float> q(query);
  for (DistanceType type : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
    auto storage = partition(values, type);
    auto scorer = storage->query_scorer(*columnar::Float32Array::from(query)).value();
    auto row = storage->row_scorer(7).value();
    const auto kernel = quarn_linalg::distance_func<float>(type).value();
    const std::span<const float> all(values);
    for (std::size_t i = 0; i < 40; ++i) {
      // Compared without a tolerance: the scorer has to give the kernel's own result, not one
      // close to it.
      EXPECT_EQ(scorer->distance(i), kernel(q, all.subspan(i * kDim, kDim)));
      // A row scorer takes a stored row, here row 7, in place of the query.
      EXPECT_EQ(row->distance(i), kernel(all.subspan(7 * kDim, kDim), all.subspan(i * kDim, kDim)));
      scorer->prefetch(i);
    }
    const auto every = scorer->distance_all(40);
    ASSERT_EQ(every.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(every[i], scorer->distance(i)) << i;
  }
  // The whole-partition form gives every row the bits of its single-row distance at the
  // widths that take the many-vector loop and at those that do not; 19 rows leave a tail
  // after two blocks of eight.
  for (const std::size_t dim : {1, 3, 8, 16, 12, 100, 255, 256, 300}) {
    SCOPED_TRACE(dim);
    const auto many = testing::uniform_values(19 * dim, 3);
    const auto key = testing::uniform_values(dim, 4);
    for (DistanceType type : {DistanceType::L2, DistanceType::Dot}) {
      auto storage = flat_storage_new(floats(many, std::int32_t(dim)), type).value();
      auto scorer = storage->query_scorer(*columnar::Float32Array::from(key)).value();
      const auto every = scorer->distance_all(19);
      ASSERT_EQ(every.size(), 19u);
      for (std::size_t i = 0; i < 19; ++i) {
        // Compared as bits, because a float comparison would let -0 pass for 0. The search mixes
        // both forms, `distance_all` without a prefilter and `distance` with one, so a difference
        // in the last bit could change the order of rows.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(every[i]),
                  std::bit_cast<std::uint32_t>(scorer->distance(i)))
            << i;
      }
    }
  }
  auto storage = partition(values, DistanceType::L2);
  // A query of the wrong width is refused when the scorer is made, before any distance is
  // computed.
  EXPECT_EQ(storage->query_scorer(*columnar::Float32Array::from({1.0f})).error().kind(),
            QuarnErrorKind::InvalidInput);
  EXPECT_EQ(storage->row_id(2), 1006u);
  EXPECT_EQ(storage->len(), 40u);
}

TEST(FlatStorage, BinaryRowsScoreByDifferingBits) {
  // Three rows of two bytes each. Against the query 00 01, row 0 differs in one bit, row 1 in the
  // eight bits of FF, and row 2 in four bits of 0F plus five of F0 xor 01, which makes nine.
  auto codes = fixed_size_list_from_values(
                   columnar::UInt8Array::from({0x00, 0x00, 0xFF, 0x01, 0x0F, 0xF0}), 2)
                   .value();
  auto batch =
      testing::make_batch({{"_rowid", columnar::UInt64Array::from({5, 6, 7})}, {"flat", codes}});
  auto storage = flat_bin_storage_from_batch(batch, DistanceType::Hamming).value();
  auto scorer = storage->query_scorer(*columnar::UInt8Array::from({0x00, 0x01})).value();
  EXPECT_EQ(scorer->distance(0), 1.0f);
  EXPECT_EQ(scorer->distance(1), 8.0f);
  EXPECT_EQ(scorer->distance(2), 9.0f);
}

TEST(FlatStorage, NewStorageNumbersItsRowsAndRefusesForeignBatches) {
  auto storage = flat_storage_new(floats(random_values(3, 4), kDim), DistanceType::L2).value();
  EXPECT_EQ(storage->batch()->num_columns(), 2);
  // Without ids from the caller, a row's id is its position.
  EXPECT_EQ(storage->row_id(2), 2u);
  // The distance type is not part of the metadata; only the dimension is written.
  EXPECT_EQ(flat_metadata_to_json(FlatQuantizer{768, DistanceType::L2}).dump(), R"({"dim":768})");
  EXPECT_EQ(flat_metadata_to_json(FlatBinQuantizer{64}).dump(), R"({"dim":64})");

  const auto vectors = floats({1, 2, 3, 4}, 2);
  const auto ids = columnar::UInt64Array::from({1, 2});
  // A missing column is a `Schema` error, while a column of the wrong type is an `Index` error.
  // Callers can tell the two apart by kind, so the table fixes the kind as well as the text.
  const std::pair<columnar::RecordBatchRef, std::pair<QuarnErrorKind, const char*>> refused[] = {
      {testing::make_batch({{"flat", vectors}}),
       {QuarnErrorKind::Schema, "column _rowid not found"}},
      {testing::make_batch({{"_rowid", ids}}), {QuarnErrorKind::Schema, "column flat not found"}},
      {testing::make_batch({{"_rowid", columnar::Int32Array::from({1, 2})}, {"flat", vectors}}),
       {QuarnErrorKind::Index, "column _rowid of type Int32, expected UInt64"}},
      {testing::make_batch({{"_rowid", ids}, {"flat", columnar::Float32Array::from({1, 2})}}),
       {QuarnErrorKind::Index, "flat column of type Float32, expected FixedSizeList<float>"}},
  };
  for (const auto& [batch, expected] : refused) {
    auto storage = flat_storage_from_batch(batch, DistanceType::L2);
    ASSERT_FALSE(storage.has_value()) << expected.second;
    EXPECT_EQ(storage.error().kind(), expected.first);
    EXPECT_EQ(storage.error().text(), expected.second);
  }
  // The binary storage refuses float vectors even though the column has the right name.
  EXPECT_FALSE(flat_bin_storage_from_batch(
                   testing::make_batch({{"_rowid", ids}, {"flat", vectors}}), DistanceType::Hamming)
                   .has_value());
  // A quantizer of another kind gives an error value.
  auto other = expect_flat_quantizer(QuantizerKind(ScalarQuantizer{}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(other.error().to_string().find("quantizer is not FlatQuantizer"), std::string::npos);
  EXPECT_TRUE(expect_flat_quantizer(QuantizerKind(FlatQuantizer{})).has_value());
}

TEST(FlatSubIndex, ReturnsTheNearestRowsInOrderAgainstBruteForce) {
  const auto values = random_values(60, 5);
  const auto query = random_values(1, 6);
  for (DistanceType type : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
    auto storage = partition(values, type);
    const auto kernel = quarn_linalg::distance_func<float>(type).value();
    std::vector<std::pair<float, std::uint64_t>> expected;
    for (std::size_t i = 0; i < 60; ++i) {
      expected.push_back(
          {kernel(query, std::span<const float>(values).subspan(i * kDim, kDim)), 1000 + 3 * i});
    }
    // Pairs sort by distance and then by row id. As ids grow with the row, this is also the order
    // in which the scan breaks ties.
    std::sort(expected.begin(), expected.end());
    auto q = query_of(query, 5);
    // The limit is k times the refine factor, so 5 * 2 = 10 rows come back.
    q.refine_factor = 2;
    auto batch = flat_sub_index_search(q, *no_prefilter(), *storage);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    const auto got = read(**batch);
    ASSERT_EQ(got.row_ids.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(got.distances[i], expected[i].first);
      EXPECT_EQ(got.row_ids[i], expected[i].second);
    }
    // More wanted than there are rows: every row, sorted.
    const auto all = read(**flat_sub_index_search(query_of(query, 100), *no_prefilter(), *storage));
    EXPECT_EQ(all.row_ids.size(), 60u);
    EXPECT_TRUE(std::is_sorted(all.distances.begin(), all.distances.end()));
  }
}

TEST(FlatSubIndex, BoundsExcludeTheUpperAndIncludeTheLower) {
  // Distances 0, 1, 4, 9, 16 from the origin.
  std::vector<float> values(5 * kDim, 0.0f);
  // Only the first component differs from zero, so the squared distance of row r to the origin is
  // r * r.
  for (std::size_t r = 0; r < 5; ++r) values[r * kDim] = float(r);
  auto storage = partition(values, DistanceType::L2);
  // A limit above the number of rows, so that only the bounds decide what is left out.
  auto q = query_of(std::vector<float>(kDim, 0.0f), 10);
  q.lower_bound = 1.0f;
  q.upper_bound = 9.0f;
  // Of 0, 1, 4, 9 and 16, the 1 stays because the lower bound is inclusive, and the 9 goes because
  // the upper one is exclusive.
  EXPECT_EQ(read(**flat_sub_index_search(q, *no_prefilter(), *storage)).distances,
            (std::vector<float>{1, 4}));
  // One bound alone must still filter: the missing side falls back to the lowest finite float,
  // which lets 0 through.
  q.lower_bound.reset();
  EXPECT_EQ(read(**flat_sub_index_search(q, *no_prefilter(), *storage)).distances,
            (std::vector<float>{0, 1, 4}));
  q.upper_bound.reset();
  q.lower_bound = 4.0f;
  EXPECT_EQ(read(**flat_sub_index_search(q, *no_prefilter(), *storage)).distances,
            (std::vector<float>{4, 9, 16}));
}

TEST(FlatSubIndex, PrefilterAndKLimitTheRows) {
  const auto values = random_values(20, 8);
  auto storage = partition(values, DistanceType::L2);
  const auto query = random_values(1, 9);

  // A limit of zero is a valid request. It gives a batch without rows that still has the result
  // schema, so a caller can treat it like any other result.
  auto zero = flat_sub_index_search(query_of(query, 0), *no_prefilter(), *storage);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)->num_rows(), 0);
  EXPECT_EQ(*(*zero)->schema(), *partition_result_schema());

  // A mask that allows nothing is different from having no prefilter: the first selects no row,
  // the second would return five here.
  quarn_core::RowIdTreeMap none;
  auto nothing = flat_sub_index_search(
      query_of(query, 5), *mask_prefilter(quarn_core::RowIdMask::allow(none)), *storage);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ((*nothing)->num_rows(), 0);

  // Allow every other row id; block one of those.
  quarn_core::RowIdTreeMap allowed, blocked;
  // The ten even rows are allowed and row 4, with id 1012, is blocked as well. A block wins over
  // an allow, which leaves nine.
  for (std::size_t r = 0; r < 20; r += 2) allowed.insert(1000 + 3 * r);
  blocked.insert(1000 + 3 * 4);
  auto filter = mask_prefilter(quarn_core::RowIdMask{allowed, blocked});
  const auto got = read(**flat_sub_index_search(query_of(query, 20), *filter, *storage));
  EXPECT_EQ(got.row_ids.size(), 9u);
  for (std::uint64_t id : got.row_ids) {
    // Undoes the id formula to get the row number back, which must be even.
    EXPECT_EQ((id - 1000) / 3 % 2, 0u);
    EXPECT_NE(id, 1012u);
  }
  EXPECT_TRUE(std::is_sorted(got.distances.begin(), got.distances.end()));
  // The result holds positions in the list passed in, not row ids: 1012 is blocked and 1003 was
  // never allowed, so the entries at 1 and 3 remain.
  EXPECT_EQ(filter->selected_positions(std::vector<std::uint64_t>{1012, 1000, 1003, 1006}),
            (std::vector<std::uint64_t>{1, 3}));
}

TEST(FlatSubIndex, SortsInTotalOrder) {
  // Dot distances 1 − x: NaN rows, infinities and signed zeros.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In the order of the rows, the distances are NaN, 0, infinity, -1, -infinity and NaN.
  const std::vector<float> xs{nan, 1.0f, -inf, 2.0f, inf, -nan};
  std::vector<float> values(xs.size() * kDim, 0.0f);
  for (std::size_t r = 0; r < xs.size(); ++r) values[r * kDim] = xs[r];
  std::vector<float> query(kDim, 0.0f);
  // The query is 1 where the rows hold their special values, since 0 times infinity would turn the
  // infinite rows into NaN.
  query[0] = 1.0f;
  auto storage = partition(values, DistanceType::Dot);
  const auto got = read(**flat_sub_index_search(query_of(query, 10), *no_prefilter(), *storage));
  ASSERT_EQ(got.distances.size(), 6u);
  // NaNs carrying the sign bit come first, the others last; the numbers in between ascend.
  std::vector<float> numbers;
  // The loop checks only where NaNs of either sign stand, not which row each came from, as
  // arithmetic does not promise to keep the sign of a NaN.
  bool seen_number = false, seen_positive_nan = false;
  for (float d : got.distances) {
    if (!std::isnan(d)) {
      EXPECT_FALSE(seen_positive_nan);
      numbers.push_back(d);
      seen_number = true;
    } else if (std::signbit(d)) {
      // A NaN with the sign bit set may follow only others like it.
      EXPECT_FALSE(seen_number || seen_positive_nan);
    } else {
      seen_positive_nan = true;
    }
  }
  EXPECT_EQ(numbers, (std::vector<float>{-inf, -1.0f, 0.0f, inf}));
}

TEST(FlatSubIndex, EqualDistancesComeByRowWhateverTheLimit) {
  // Rows 0, 2, 4, … hold one vector and rows 1, 3, 5, … another: two runs of equal distances.
  const auto a = random_values(1, 7);
  const auto b = random_values(1, 8);
  std::vector<float> values;
  // Even rows copy `a`, which is also the query, so these twenty rows are the nearest and tie with
  // each other.
  for (std::size_t r = 0; r < 40; ++r)
    values.insert(values.end(), r % 2 ? b.begin() : a.begin(), r % 2 ? b.end() : a.end());
  auto storage = partition(values, DistanceType::L2);
  const float near = quarn_linalg::l2_distance(std::span<const float>(a), a);
  // The limits cut inside the first run of ties (1, 7), at its end (20), inside the second run
  // (33), at the last row (40) and beyond it (64).
  for (const std::size_t k : {1u, 7u, 20u, 33u, 40u, 64u}) {
    SCOPED_TRACE(k);
    const auto got = read(**flat_sub_index_search(query_of(a, k), *no_prefilter(), *storage));
    ASSERT_EQ(got.row_ids.size(), std::min<std::size_t>(k, 40));
    for (std::size_t i = 0; i < got.row_ids.size(); ++i) {
      // The first twenty results are the even rows and the rest the odd ones, both ascending.
      // Result 32, for example, is row 2 * 12 + 1 = 25, with id 1075.
      const std::size_t row = i < 20 ? 2 * i : 2 * (i - 20) + 1;
      EXPECT_EQ(got.row_ids[i], 1000 + 3 * row);
      if (i < 20) {
        EXPECT_EQ(got.distances[i], near);
      }
    }
  }
}

// The keys that order the nearest rows of the legacy layout and of the whole-index merge
// give the engine's sort: ascending, -0 equal to 0, every NaN equal and last, ties by row.
TEST(NearestKeys, AscendingKeysSortAsTheEnginesSort) {
  std::mt19937 random(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {0.0f,  -0.0f, nan,    -nan,   1.5f,
                        -1.5f, 3e38f, -3e38f, 1e-45f, std::numeric_limits<float>::infinity()};
  std::vector<float> values(300);
  for (float& v : values) {
    // About a third of the values come from the pool of special cases. The others are quarters
    // between -5 and 5, only 41 different values, so that ties are frequent and the order by row
    // is really tested.
    v = random() % 3 == 0 ? pool[random() % std::size(pool)]
                          : float(int(random() % 41) - 20) / 4.0f;
  }
  const auto array = columnar::Float32Array::from(values);
  // The limits cover none, one, some, one less than the 300 rows, exactly all and more than there
  // are.
  for (const std::int64_t limit : {0, 1, 10, 150, 299, 300, 1000}) {
    SCOPED_TRACE(limit);
    const auto expected = columnar::compute::sort_to_indices(*array, {}, limit).value();
    std::vector<std::uint64_t> keyed;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // With the key in the upper half and the row in the lower, comparing two words compares the
      // keys first and the rows only on a tie.
      keyed.push_back(std::uint64_t{ascending_distance_key(values[i])} << 32 | i);
    }
    // The bounded heap over the rows keeps what selecting over all keyed rows keeps.
    std::vector<std::uint64_t> bounded = {7};
    // `bounded` starts with a stray entry, which must be gone afterwards: the output is replaced,
    // not appended to.
    keep_smallest_of(
        values.size(), static_cast<std::size_t>(limit),
        [&](std::size_t i) { return ascending_distance_key(values[i]); }, bounded);
    // With a ceiling on the keys: what selecting over the keyed rows at or below it keeps.
    for (const float ceiling : {-1.5f, 0.0f, 2.0f, nan}) {
      // The ceiling is mapped by the same function as the rows, so a ceiling of 0 also takes in
      // -0, and one of NaN, the largest key, shuts no row out.
      const std::uint32_t most = ascending_distance_key(ceiling);
      std::vector<std::uint64_t> under;
      for (const std::uint64_t row : keyed) {
        if (row >> 32 <= most) under.push_back(row);
      }
      keep_smallest(under, static_cast<std::size_t>(limit));
      std::vector<std::uint64_t> capped;
      keep_smallest_of(
          values.size(), static_cast<std::size_t>(limit),
          [&](std::size_t i) { return ascending_distance_key(values[i]); }, most, capped);
      EXPECT_EQ(capped, under) << ceiling;
    }
    // Beside earlier keys, which come first on a tie: a row stays when fewer than the limit
    // of the earlier keys and of its own rows come before it.
    std::vector<std::uint64_t> all = keyed;
    // With the limit at the full size this only sorts, so a row's index in `all` is the number of
    // rows that come before it.
    keep_smallest(all, all.size());
    for (const std::size_t held : {std::size_t{0}, std::size_t{5}, std::size_t(limit)}) {
      std::vector<std::uint32_t> earlier;
      // At most `limit` earlier keys are passed, as many as a full result could hold.
      for (std::size_t e = 0; e < std::min<std::size_t>(held, std::size_t(limit)); ++e) {
        // Drawing the earlier keys from the same values makes them tie with rows often.
        earlier.push_back(ascending_distance_key(values[random() % values.size()]));
      }
      std::vector<std::uint64_t> expected_beside;
      for (std::size_t p = 0; p < all.size(); ++p) {
        const auto key = static_cast<std::uint32_t>(all[p] >> 32);
        // A tie counts as before the row, because earlier keys win it.
        const auto before = std::count_if(earlier.begin(), earlier.end(),
                                          [&](std::uint32_t e) { return e <= key; });
        // With a limit of 10 and three earlier keys at or below its own, a row stays at positions
        // 0 to 6 and goes from 7 on.
        if (p + std::size_t(before) < std::size_t(limit)) expected_beside.push_back(all[p]);
      }
      std::vector<std::uint64_t> beside;
      // The highest possible key as the ceiling shuts nothing out, so only the limit and the
      // earlier keys decide.
      keep_smallest_of(
          values.size(), static_cast<std::size_t>(limit),
          [&](std::size_t i) { return ascending_distance_key(values[i]); }, 0xFFFFFFFFu, earlier,
          beside);
      EXPECT_EQ(beside, expected_beside) << held;
    }
    // Must come after the checks above, which need `keyed` with all of its rows.
    keep_smallest(keyed, static_cast<std::size_t>(limit));
    EXPECT_EQ(bounded, keyed);
    ASSERT_EQ(keyed.size(), static_cast<std::size_t>(expected->length()));
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      EXPECT_EQ(keyed[i] & 0xFFFFFFFFu, expected->value(static_cast<std::int64_t>(i)));
    }
  }
  for (const float v : values) {
    if (!std::isnan(v)) {
      // The scan keeps only keys and turns them back into the distances it returns, so the mapping
      // must restore each bit, the sign of -0 included.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(total_order_value(total_order_ukey(v))),
                std::bit_cast<std::uint32_t>(v));
    }
  }
}

// The scans test a row's key against the largest admitted one instead of asking the bound,
// in both orders of keys.
void expect_ceiling_agrees(const NearestBound& bound, float d) {
  EXPECT_EQ(ascending_distance_key(d) <= bound.most_admitted_key(), bound.admits(d)) << d;
  EXPECT_EQ(total_order_ukey(d) <= bound.most_admitted_key(), bound.admits_in_total_order(d)) << d;
}

// A bound admits every row until it holds its limit, then the rows whose merge key is at
// most its largest; in total order a negative NaN always stays.
TEST(NearestKeys, ABoundAdmitsWhatCanStillBeAmongTheNearest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NearestBound bound(3);
  // NaN takes one of the three places like any other distance. The check runs before each `add`,
  // while at least one place is still free.
  for (const float d : {5.0f, nan, 2.0f}) {
    EXPECT_TRUE(bound.admits(1e30f));
    bound.add(d);
  }
  struct Case {
    float distance;
    bool admitted;
    bool in_total_order;
  };
  // The bound is now full with 2, 5 and NaN. As NaN has the largest merge key, even 1e30 can still
  // get in.
  const Case full[] = {{1e30f, true, true}, {nan, true, true}, {-nan, true, true}};
  for (const Case& c : full) {
    EXPECT_EQ(bound.admits(c.distance), c.admitted) << c.distance;
    EXPECT_EQ(bound.admits_in_total_order(c.distance), c.in_total_order) << c.distance;
    expect_ceiling_agrees(bound, c.distance);
  }
  bound.add(1.0f);  // NaN leaves: 1, 2, 5 held
  // The largest held is now 5, and an equal distance is still admitted. The two orders part only
  // at -NaN, which is last in the merge's order but first in total order.
  const Case held[] = {{5.0f, true, true},  {5.5f, false, false},
                       {-0.0f, true, true}, {nan, false, false},
                       {-nan, false, true}, {std::numeric_limits<float>::infinity(), false, false},
                       {-3.0f, true, true}};
  for (const Case& c : held) {
    EXPECT_EQ(bound.admits(c.distance), c.admitted) << c.distance;
    EXPECT_EQ(bound.admits_in_total_order(c.distance), c.in_total_order) << c.distance;
    expect_ceiling_agrees(bound, c.distance);
  }
  // Both zeros share one merge key but have two keys in total order, so the single ceiling has to
  // suit both at this point.
  NearestBound zeros(2);  // the largest held is 0, where -0 and 0 meet
  zeros.add(-0.0f);
  zeros.add(0.0f);
  // 1e-45 rounds to the smallest positive float, so it and its negative are the closest neighbours
  // of zero on either side.
  for (const float d : {0.0f, -0.0f, 4.5f, -1e30f, 1e-45f, -1e-45f, nan, -nan}) {
    expect_ceiling_agrees(bound, d);
    expect_ceiling_agrees(zeros, d);
  }
  bound.add(7.0f);  // not among the three nearest: nothing changes
  EXPECT_FALSE(bound.admits(5.5f));
  bound.add(0.5f);  // 5 leaves
  // Now 0.5, 1 and 2 are held, so 5, which was admitted before, is refused, while 2 still ties
  // with the largest.
  EXPECT_FALSE(bound.admits(5.0f));
  EXPECT_TRUE(bound.admits(2.0f));
  // A bound of no rows admits everything: its partitions keep no rows anyway.
  EXPECT_TRUE(NearestBound(0).admits(1.0f));
}

TEST(FlatSubIndex, KindsAreTheExactUpperCaseTexts) {
  EXPECT_EQ(sub_index_type_from_str("FLAT").value(), SubIndexKind::Flat);
  EXPECT_EQ(sub_index_type_from_str("HNSW").value(), SubIndexKind::Hnsw);
  EXPECT_EQ(to_string(SubIndexKind::Flat), "FLAT");
  EXPECT_EQ(to_string(SubIndexKind::Hnsw), "HNSW");
  // Near misses must fail too: no case folding and no trimming is done, and the message repeats
  // the text as it was given.
  for (const char* text : {"flat", "Hnsw", "FLAT ", ""}) {
    auto kind = sub_index_type_from_str(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(kind.error().text(), std::string("unknown sub index type ") + text);
  }
  EXPECT_EQ(flat_index_schema()->field(0)->name(), "__flat_marker");
  EXPECT_FALSE(flat_index_schema()->field(0)->nullable());
  // The batch form has no columns at all, so it does not follow `flat_index_schema`, which names
  // the marker column.
  EXPECT_EQ(flat_index_batch()->num_columns(), 0);
}

}  // namespace
}  // namespace quarn_index
