/*
 * Runs nearest-vector queries against real tables and compares them with distances recomputed from
 * the same value generator, so no expected numbers are stored. The fixture writes one table with
 * several vector column types, and its search helper stores a query, lets the test adjust it, then
 * collects ids and distances through the whole scanner. Other tests stop earlier, looking at the
 * stored query or at the plan. Adjustments have to come after the query is stored, because storing
 * replaces it with default settings.
 */
#include "quarn/dataset/vector_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "platform/base/half.h"
#include "platform/base/uuid.h"
#include "quarn/commit.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/manifest_builder.h"
#include "quarn/transaction.h"

namespace quarn {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// The literal queries and byte keys below are written out for this length, so they change with it.
constexpr int32_t kDim = 4;

// A deterministic value in [-1, 1) for element `d` of vector `v` of row `row`.
float element(uint32_t row, int v, int d) {
  // The vector number keeps columns apart: 0 feeds `emb`, `half` and `wide`, 1 to 3 feed `multi`,
  // and 9 feeds `bits`. Wrapping unsigned arithmetic makes the values repeatable.
  uint32_t x = row * 2654435761u + uint32_t(v) * 40503u + uint32_t(d) * 97u + 12345u;
  x ^= x >> 13, x *= 0x5bd1e995u, x ^= x >> 15;
  return float(x % 2000) / 1000.0f - 1.0f;
}

// Rows of id (int32), emb (4 floats), multi ((row % 3) + 1 vectors of 4 floats), bits (4
// bytes), half (4 half floats) and wide (4 doubles); `null_emb` and `null_multi` pick null
// rows.
class VectorSearchTest : public testing::ScanTable {
 protected:
  // The order here must match the arrays given to the record batch, and it decides the column
  // positions in the expected plan text, such as `id@0`.
  static columnar::SchemaRef schema() {
    auto floats = DataType::fixed_size_list(DataType::float32(), kDim);
    return columnar::Schema::make(
        {columnar::Field::make("id", DataType::int32(), false),
         columnar::Field::make("emb", floats),
         columnar::Field::make("multi", DataType::list(columnar::Field::make("item", floats))),
         columnar::Field::make("bits", DataType::fixed_size_list(DataType::uint8(), kDim)),
         columnar::Field::make("half", DataType::fixed_size_list(DataType::float16(), kDim)),
         columnar::Field::make("wide", DataType::fixed_size_list(DataType::float64(), kDim))});
  }

  static std::optional<columnar::Bitmap> validity(uint32_t n,
                                                  const std::function<bool(uint32_t)>& is_null) {
    // No bitmap at all means that every row is valid.
    if (!is_null) return std::nullopt;
    // A plain bool array is used because a vector of bool packs its bits and cannot be viewed as a
    // span of bool.
    std::unique_ptr<bool[]> bits(new bool[n]);
    // The picker names null rows while the bitmap marks valid ones, hence the negation.
    for (uint32_t i = 0; i < n; ++i) bits[i] = !is_null(i);
    return columnar::Bitmap::from_bools(std::span<const bool>(bits.get(), n));
  }

  // Builds a column of n fixed-size vectors from a function of row and element. Null rows get
  // values too, since the child array must hold n × 4 elements whatever the bitmap says.
  template <class A, class F>
  static columnar::ArrayRef vectors(uint32_t n, F value, std::optional<columnar::Bitmap> nulls) {
    std::vector<typename A::CType> values;
    for (uint32_t i = 0; i < n; ++i) {
      for (int d = 0; d < kDim; ++d) values.push_back(value(i, d));
    }
    return *columnar::FixedSizeListArray::make(A::from(std::move(values)), kDim, std::move(nulls));
  }

  DatasetPtr make_table(uint32_t n, std::function<bool(uint32_t)> null_emb = nullptr,
                        std::function<bool(uint32_t)> null_multi = nullptr) {
    std::vector<int32_t> ids;
    std::vector<float> multi_values;
    // List offsets have one more entry than there are rows and start at 0. Rows 0, 1 and 2 hold 1,
    // 2 and 3 vectors, giving 0, 1, 3, 6; they count vectors, not floats.
    std::vector<int32_t> offsets = {0};
    for (uint32_t i = 0; i < n; ++i) {
      ids.push_back(int32_t(i));
      const int count = int(i % 3) + 1;
      for (int v = 0; v < count; ++v) {
        // Starting at vector number 1 keeps these values different from the row's `emb` vector.
        for (int d = 0; d < kDim; ++d) multi_values.push_back(element(i, v + 1, d));
      }
      offsets.push_back(offsets.back() + count);
    }
    auto multi_vectors = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::move(multi_values)), kDim);
    // Nulls apply to whole rows only. A null row keeps its offsets and its vectors underneath, so
    // a search that ignored the bitmap would find something to score.
    auto multi =
        *columnar::ListArray::make(std::move(offsets), multi_vectors, validity(n, null_multi));
    // `half` and `wide` encode the same numbers as `emb`. For `bits`, a value in [-1, 1) is scaled
    // by 127 and shifted by 128, so -1 becomes 1 and 0.999 becomes 254, which always fits a byte;
    // `brute_force` repeats this formula and must stay in step.
    auto batch = *columnar::RecordBatch::make(
        schema(),
        {columnar::Int32Array::from(std::move(ids)),
         vectors<columnar::Float32Array>(
             n, [](uint32_t i, int d) { return element(i, 0, d); }, validity(n, null_emb)),
         multi,
         vectors<columnar::UInt8Array>(
             n, [](uint32_t i, int d) { return uint8_t(element(i, 9, d) * 127 + 128); },
             std::nullopt),
         vectors<columnar::Float16Array>(
             n, [](uint32_t i, int d) { return base::float_to_half_bits(element(i, 0, d)); },
             std::nullopt),
         vectors<columnar::Float64Array>(
             n, [](uint32_t i, int d) { return double(element(i, 0, d)); }, std::nullopt)},
        n);
    quarn_core::Schema table_schema = *quarn_core::schema_from_arrow(*schema());
    quarn_core::schema_assign_field_ids(table_schema);
    WriteSettings settings;
    // The table is created, not appended to, so a test that needs a second one clears the
    // directory first.
    settings.mode = TableWriteMode::Create;
    InsertBuilder builder{uri_, &settings};
    auto written = insert_builder_execute(builder, table_schema,
                                          {schema(), quarn_sql::BatchStream::from_values({batch})});
    EXPECT_TRUE(written.has_value()) << written.error();
    return open();
  }

  static columnar::ArrayRef query(std::vector<float> values) {
    return columnar::Float32Array::from(std::move(values));
  }
  static columnar::ArrayRef probe() {
    // Row 777 lies beyond every table built here, so the probe is drawn like the data without
    // being one of its rows. `brute_force` recomputes the same vector as its query side.
    return query({element(777, 0, 0), element(777, 0, 1), element(777, 0, 2), element(777, 0, 3)});
  }

  // (id, _distance) of a nearest query on `column`, in result order.
  static std::vector<std::pair<int32_t, float>> search(
      const DatasetPtr& dataset, const std::string& column, columnar::ArrayRef key, uint64_t k,
      const std::function<void(Scanner&)>& adjust = nullptr) {
    Scanner s = *new_dataset_scanner(dataset);
    // Only `id` is asked for; `_distance` is still present in the result, as the lookup below
    // expects.
    EXPECT_TRUE(project_by_column_names(s, {"id"}).has_value());
    auto stored = scanner_nearest(s, column, key, k);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    // The hook runs between storing the query and planning, the point where the query exists and
    // its settings can still take effect.
    if (adjust) adjust(s);
    auto batch = scanner_collect_batch(s);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    // The failure is already recorded, and a fatal check is not possible in a function that
    // returns a value.
    if (!batch) return {};
    const auto& ids = static_cast<const columnar::Int32Array&>(*(*batch)->column_by_name("id"));
    const auto& distances =
        static_cast<const columnar::Float32Array&>(*(*batch)->column_by_name("_distance"));
    std::vector<std::pair<int32_t, float>> rows;
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
      // Every search made through this helper also checks that no row arrives without a distance.
      EXPECT_TRUE(distances.is_valid(i));
      rows.emplace_back(ids.value(i), distances.value(i));
    }
    return rows;
  }
};

TEST_F(VectorSearchTest, NearestRefusalsInOrder) {
  DatasetPtr dataset = make_table(4);
  // Two vectors of four floats, used to show that a multivector query is refused on a column with
  // one vector per row.
  auto two_vectors = *columnar::FixedSizeListArray::make(query({1, 2, 3, 4, 5, 6, 7, 8}), kDim);
  struct Case {
    std::string name;
    std::string column;
    columnar::ArrayRef key;
    uint64_t k;
    bool fragment_scan;
    QuarnErrorKind kind;
    std::string message;
  };
  // The early cases break several rules at once, so the message shows which check comes first. The
  // first has a fragment list, k of 0, an empty query and an unknown column, and must report the
  // fragment list.
  const std::vector<Case> cases = {
      {"guard first", "nope", query({}), 0, true, QuarnErrorKind::IO,
       "This operation is not supported for fragment scan"},
      {"k before the column", "nope", query({}), 0, false, QuarnErrorKind::InvalidInput,
       "k must be positive"},
      {"empty query before the column", "nope", query({}), 1, false, QuarnErrorKind::InvalidInput,
       "Query vector must have non-zero length"},
      {"missing column", "nope", query({1}), 1, false, QuarnErrorKind::Index,
       "column nope does not exist in schema "},
      {"not a vector", "id", query({1}), 1, false, QuarnErrorKind::Index,
       "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int32"},
      {"dimension", "emb", query({1, 2, 3}), 1, false, QuarnErrorKind::InvalidInput,
       "query dim(3) doesn't match the column emb vector dim(4)"},
      {"multivector query on a single-vector column", "emb", two_vectors, 1, false,
       QuarnErrorKind::InvalidInput, "Query is multivector but column emb(FixedSizeList("},
      {"float query on bytes", "bits", query({1, 2, 3, 4}), 1, false, QuarnErrorKind::InvalidInput,
       "Column bits has element type UInt8 and the query vector is Float32"},
      {"double query on floats", "emb", columnar::Float64Array::from({1, 2, 3, 4}), 1, false,
       QuarnErrorKind::InvalidInput,
       "Column emb has element type Float32 and the query vector is Float64"},
  };
  for (const Case& c : cases) {
    Scanner s = *new_dataset_scanner(dataset);
    // A valid query with k = 3 goes in first, so that the checks at the end of the loop can tell
    // whether a refusal touched it.
    ASSERT_TRUE(scanner_nearest(s, "emb", probe(), 3).has_value());
    // The fragment list is set only after the valid query is stored, as that query would otherwise
    // be refused by the same guard.
    if (c.fragment_scan) s.set_fragments(*dataset->manifest->fragments);
    auto stored = scanner_nearest(s, c.column, c.key, c.k);
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error().kind(), c.kind) << c.name << ": " << stored.error();
    // Searching for a substring allows messages that carry more text, such as the full type of the
    // column.
    EXPECT_NE(stored.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << stored.error();
    // A refused query leaves the earlier one in place.
    ASSERT_TRUE(s.nearest.has_value());
    EXPECT_EQ(s.nearest->column, "emb");
    EXPECT_EQ(s.nearest->k, 3u);
  }
  // A prefiltering scanner over a fragment list may search.
  Scanner s = *new_dataset_scanner(dataset);
  s.set_fragments(*dataset->manifest->fragments).set_prefilter(true);
  EXPECT_TRUE(scanner_nearest(s, "emb", probe(), 1).has_value());
  // A multivector query names every vector's values.
  Scanner m = *new_dataset_scanner(dataset);
  // The offsets 0, 4, 8 describe two vectors of four values. The stored key is the flat run of all
  // eight, not the list.
  auto multi_query =
      *columnar::ListArray::make(std::vector<int32_t>{0, 4, 8}, query({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(scanner_nearest(m, "multi", multi_query, 2).has_value());
  EXPECT_EQ(m.nearest->key->length(), 8);
  // The second entry spans offsets 4 to 7 and so has three values. The first entry is valid, which
  // shows that each entry's length is checked, not just the first.
  auto short_entry =
      *columnar::ListArray::make(std::vector<int32_t>{0, 4, 7}, query({1, 2, 3, 4, 5, 6, 7}));
  auto refused = scanner_nearest(m, "multi", short_entry, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("query dim(3) doesn't match the column multi vector "
                                             "dim(4)") == std::string::npos,
            false);
}

TEST_F(VectorSearchTest, Float32QueriesTakeTheColumnsElementType) {
  DatasetPtr dataset = make_table(2);
  Scanner s = *new_dataset_scanner(dataset);
  const float tie_down = 1.0f + std::ldexp(1.0f, -11);    // halfway between 1 and 1 + 2^-10
  const float tie_up = 1.0f + 3 * std::ldexp(1.0f, -11);  // halfway, the even side is 1 + 2^-9
  ASSERT_TRUE(scanner_nearest(s, "half", query({tie_down, tie_up, 0.5f, -2.0f}), 1).has_value());
  const auto& half = static_cast<const columnar::Float16Array&>(*s.nearest->key);
  // Raw bits are compared so that the rounding is checked exactly. Half floats just above 1 step
  // by 2^-10: the first value lies between 0x3C00 and 0x3C01, the second between 0x3C01 and
  // 0x3C02, and each goes to the even pattern. 0.5 and -2 are exact.
  EXPECT_EQ(std::vector<uint16_t>(half.values().begin(), half.values().end()),
            (std::vector<uint16_t>{0x3C00, 0x3C02, 0x3800, 0xC000}));
  ASSERT_TRUE(scanner_nearest(s, "wide", query({0.1f, 1, 2, 3}), 1).has_value());
  const auto& wide = static_cast<const columnar::Float64Array&>(*s.nearest->key);
  // The expected value is the float widened, about 0.10000000149, and not the double nearest to
  // 0.1; the two differ.
  EXPECT_EQ(wide.value(0), double(0.1f));
  ASSERT_TRUE(scanner_nearest(s, "emb", query({0.1f, 1, 2, 3}), 7).has_value());
  EXPECT_EQ(s.nearest->key->type(), DataType::float32());
  EXPECT_EQ(s.nearest->k, 7u);
  // From here on the settings are those a new query starts with, none of which the test has set.
  EXPECT_EQ(s.nearest->nprobes, 1u);
  EXPECT_EQ(s.nearest->metric_type, DistanceType::L2);
  EXPECT_TRUE(s.nearest->use_index);
  EXPECT_FALSE(s.nearest->refine_factor || s.nearest->ef || s.nearest->lower_bound ||
               s.nearest->upper_bound);
}

// The distance a brute-force pass over the rows gives.
float brute_force(DistanceType type, uint32_t row) {
  if (type == DistanceType::Hamming) {
    // These bytes repeat the Hamming key of the test below; the two must be changed together.
    const columnar::ArrayRef key =
        columnar::UInt8Array::from({uint8_t(3), uint8_t(200), uint8_t(77), uint8_t(128)});
    int bits = 0;
    for (int d = 0; d < kDim; ++d) {
      // The XOR leaves a 1 for each differing bit: 3 against 1 gives 2, a distance of one. It is
      // cast to unsigned because the operands are promoted to int and the bit count takes unsigned
      // types only.
      bits += std::popcount(unsigned(uint8_t(element(row, 9, d) * 127 + 128) ^
                                     static_cast<const columnar::UInt8Array&>(*key).value(d)));
    }
    return float(bits);
  }
  // Sums are kept in double so that rounding here stays well below the tolerance of the
  // comparisons.
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (int d = 0; d < kDim; ++d) {
    const double q = element(777, 0, d), v = element(row, 0, d);
    dot += q * v, qq += q * q, vv += v * v, l2 += (q - v) * (q - v);
  }
  switch (type) {
    case DistanceType::L2:
      return float(l2);
    case DistanceType::Cosine:
      return float(1 - dot / std::sqrt(qq * vv));
    // Reached for the dot product. Subtracting from 1 makes a larger product a smaller distance,
    // so ascending order still means nearest first.
    default:
      return float(1 - dot);
  }
}

TEST_F(VectorSearchTest, ResultsEqualBruteForceForEveryDistance) {
  constexpr uint32_t kRows = 200;
  DatasetPtr dataset = make_table(kRows);
  for (DistanceType type :
       {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot, DistanceType::Hamming}) {
    const bool bytes = type == DistanceType::Hamming;
    const columnar::ArrayRef key =
        bytes ? columnar::UInt8Array::from({uint8_t(3), uint8_t(200), uint8_t(77), uint8_t(128)})
              : probe();
    // The metric is set through the hook because storing the query resets it to L2.
    const auto rows = search(dataset, bytes ? "bits" : "emb", key, 12,
                             [&](Scanner& s) { s.nearest->metric_type = type; });
    std::vector<float> expected;
    // Ranks are compared by distance rather than by id, since ties may come back in any order.
    // Hamming over four bytes has only 33 possible values, so 200 rows must contain ties.
    for (uint32_t i = 0; i < kRows; ++i) expected.push_back(brute_force(type, i));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(rows.size(), 12u) << quarn_linalg::to_string(type);
    for (size_t i = 0; i < rows.size(); ++i) {
      // The first check ties the distance to the row it was reported for, the second shows that no
      // nearer row was missed at this rank.
      EXPECT_NEAR(rows[i].second, brute_force(type, uint32_t(rows[i].first)), 1e-5)
          << quarn_linalg::to_string(type) << " row " << rows[i].first;
      EXPECT_NEAR(rows[i].second, expected[i], 1e-5) << quarn_linalg::to_string(type);
    }
  }
}

TEST_F(VectorSearchTest, NullVectorsAndDeletedRowsNeverReturn) {
  // 10 rows, 4 of them with a null vector: k = 8 finds the other 6.
  {
    // Rows 0, 3, 6 and 9 have a null vector. Asking for 8 leaves room for two of them, so any that
    // slipped through would raise the count above 6.
    DatasetPtr dataset = make_table(10, [](uint32_t i) { return i % 3 == 0; });
    EXPECT_EQ(search(dataset, "emb", probe(), 8).size(), 6u);
  }
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // Deleted rows come back from the scan as nulls; null multivector rows are rows too.
  make_table(30, nullptr, [](uint32_t i) { return i == 4; });
  // A separate, changeable copy is needed because the delete takes the dataset itself. The shared
  // one for the scanners is made afterwards, so that it includes the deletion.
  Dataset dataset = *open();
  // Removes ids 2, 7, 12, 17, 22 and 27, leaving 24 of the 30 rows.
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "id % 5 = 2").has_value());
  auto shared = std::make_shared<const Dataset>(dataset);
  auto multi_query =
      *columnar::ListArray::make(std::vector<int32_t>{0, 4, 8}, query({1, 0, 0, 0, 0, 1, 0, 0}));
  // `multi` expects one row fewer because id 4 has a null list; 4 % 5 is 4, so the delete has not
  // already taken it.
  for (const auto& [column, key, expected] :
       {std::tuple{"emb", probe(), 24u},
        std::tuple{"multi", columnar::ArrayRef(multi_query), 23u}}) {
    // k equals the original row count, so the limit cannot hide a deleted or null row that came
    // through.
    const auto rows = search(shared, column, key, 30);
    EXPECT_EQ(rows.size(), expected) << column;
    for (const auto& [id, distance] : rows) {
      EXPECT_NE(id % 5, 2) << column << " returned deleted row " << id;
      EXPECT_FALSE(std::string(column) == "multi" && id == 4) << "null multivector row";
      EXPECT_FALSE(std::isnan(distance)) << column << " row " << id;
    }
  }
}

TEST_F(VectorSearchTest, BoundsKeepTheHalfOpenRange) {
  constexpr uint32_t kRows = 200;
  DatasetPtr dataset = make_table(kRows);
  // k covers the whole table, which leaves the bounds as the only reason for a row to be missing.
  const auto rows = search(dataset, "emb", probe(), kRows, [](Scanner& s) {
    s.nearest->lower_bound = 0.5f;
    s.nearest->upper_bound = 1.0f;
  });
  std::set<int32_t> expected;
  for (uint32_t i = 0; i < kRows; ++i) {
    const float d = brute_force(DistanceType::L2, i);
    if (d >= 0.5f && d < 1.0f) expected.insert(int32_t(i));
  }
  std::set<int32_t> got;
  for (const auto& [id, distance] : rows) {
    got.insert(id);
    EXPECT_TRUE(distance >= 0.5f && distance < 1.0f) << distance;
  }
  // Guards against a data change that empties the range, where two empty sets would compare equal.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);
}

TEST_F(VectorSearchTest, AnOffsetSkipsAmongTheKNearest) {
  DatasetPtr dataset = make_table(50);
  const auto ten = search(dataset, "emb", probe(), 10);
  ASSERT_EQ(ten.size(), 10u);
  // Of ten nearest rows the first three are skipped and seven remain; the offset does not make the
  // search fetch thirteen to fill the page.
  const auto paged = search(dataset, "emb", probe(), 10,
                            [](Scanner& s) { ASSERT_TRUE(scanner_limit(s, 10, 3).has_value()); });
  EXPECT_EQ(paged, std::vector(ten.begin() + 3, ten.end()));
}

TEST_F(VectorSearchTest, APrefilterFiltersBeforeTheSearchOtherwiseAfter) {
  DatasetPtr dataset = make_table(50);
  // Asking for all 50 rows gives the full ranking, from which both expected lists are derived.
  const auto nearest = search(dataset, "emb", probe(), 50);
  std::vector<std::pair<int32_t, float>> filtered_first, filtered_after;
  for (const auto& row : nearest) {
    if (row.first <= 25) continue;
    // Filtering first always fills ten places, since ids 26 to 49 offer 24 candidates.
    if (filtered_first.size() < 10) filtered_first.push_back(row);
  }
  for (size_t i = 0; i < 10; ++i) {
    // Filtering afterwards looks at the ten nearest only, so the list shrinks by each of them with
    // an id of 25 or less.
    if (nearest[i].first > 25) filtered_after.push_back(nearest[i]);
  }
  for (bool prefilter : {true, false}) {
    const auto rows = search(dataset, "emb", probe(), 10, [&](Scanner& s) {
      scanner_set_filter_text(s, "id > 25");
      s.set_prefilter(prefilter);
    });
    EXPECT_EQ(rows, prefilter ? filtered_first : filtered_after) << "prefilter " << prefilter;
  }
}

TEST_F(VectorSearchTest, PlanShapes) {
  DatasetPtr dataset = make_table(10);
  const std::string uri = dataset->base.child("data").as_str();
  Scanner s = *new_dataset_scanner(dataset);
  ASSERT_TRUE(scanner_nearest(s, "emb", probe(), 5).has_value());
  // A lower bound alone adds a single comparison to the plan, between the distance step and the
  // sort.
  s.nearest->lower_bound = 0.25f;
  // The text serves the later run through plan assembly; the direct planning call takes its filter
  // from the split built below.
  scanner_set_filter_text(s, "id > 3");
  const auto split = [&] {
    FilterSplit split;
    split.residual = query::binary(query::col("id"), query::Operator::Gt,
                                   query::lit(query::ScalarValue::int32(3)));
    split.whole = split.residual;
    return split;
  }();
  auto plan = plan_nearest(s, split);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The scan yields id, emb and the row id at positions 0 to 2, so the distance is appended at 3.
  // The filter sits below the distance step because the split hands it to the source, and rows it
  // drops are not measured.
  EXPECT_EQ(query::display_plan(**plan),
            "FilterExec: _distance@3 IS NOT NULL\n"
            "  SortExec: TopK(fetch=5), expr=[_distance@3 ASC NULLS LAST]\n"
            "    FilterExec: _distance@3 >= Float32(0.25)\n"
            "      KNNVectorDistance: metric=l2\n"
            "        FilterExec: id@0 > Int32(3)\n"
            "          QuarnScan: uri=" +
                uri + ", projection=[id, emb], row_id=true, row_addr=false, ordered=false\n");

  // Through plan assembly the rows then come back with the output columns.
  s.set_prefilter(true);
  auto prefiltered = scanner_collect_batch(s);
  ASSERT_TRUE(prefiltered.has_value()) << prefiltered.error();
  // The distance is expected as the last output column, after those of the table.
  EXPECT_EQ((*prefiltered)->schema()->field(int((*prefiltered)->num_columns()) - 1)->name(),
            "_distance");

  // A scanner that was never given a query must be refused at planning rather than yield a plain
  // scan.
  Scanner none = *new_dataset_scanner(dataset);
  auto refused = plan_nearest(none, FilterSplit{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("No nearest query") == std::string::npos, false);
}

TEST_F(VectorSearchTest, AMultivectorQueryRunsOneIndexedSearchPerQueryVector) {
  DatasetPtr dataset = make_table(10);
  quarn_table::IndexMetadata record;
  record.uuid = base::Uuid::new_v4().bytes();
  record.name = "multi_idx";
  record.fields = {quarn_core::field_by_path(dataset->manifest->schema, "multi")->id};
  record.dataset_version = dataset->version();
  // Fragment 0 is the table's only one, so the index covers everything and no flat search is
  // joined to the plan.
  record.fragment_bitmap =
      serialize_fragment_bitmap(quarn_core::Bitmap32::of(std::vector<uint32_t>{0}));
  ASSERT_TRUE(commit_transaction(*dataset, *dataset->object_store, dataset->commit_handler,
                                 new_transaction(dataset->version(), CreateIndex{{record}, {}}),
                                 ManifestWriteConfig{}, CommitConfig{},
                                 dataset->manifest_naming_scheme)
                  .has_value());
  // The index is visible only in the version just committed, so the table is opened again before
  // planning.
  dataset = open();
  // Three query vectors of four values each. Their content does not matter, since this test looks
  // at the plan and does not run it.
  std::vector<float> three(3 * kDim, 0.5f);
  Scanner s = *new_dataset_scanner(dataset);
  ASSERT_TRUE(
      scanner_nearest(s, "multi", *columnar::FixedSizeListArray::make(query(three), kDim), 5)
          .has_value());
  auto plan = plan_nearest(s, FilterSplit{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ((*plan)->children().size(), 1u);
  const query::PlanRef scoring = (*plan)->children()[0];
  EXPECT_EQ((*plan)->display(), "SortExec: TopK(fetch=5), expr=[_distance@0 ASC NULLS LAST]");
  EXPECT_EQ(scoring->display(), "MultivectorScoring: k=5");
  // One child for each query vector, even though the three are identical: they are not merged.
  ASSERT_EQ(scoring->children().size(), 3u);
  for (const query::PlanRef& search : scoring->children()) {
    // Each search keeps 50 candidates, ten times the k of 5, and both the sort and the index node
    // carry that number. Only the scoring node and the sort above it go back to 5.
    EXPECT_EQ(search->display(), "SortExec: TopK(fetch=50), expr=[_distance@0 ASC NULLS LAST]");
    EXPECT_EQ(search->children()[0]->display(), "ANNSubIndex: name=multi_idx, k=50, deltas=1");
  }
}

}  // namespace
}  // namespace quarn
