// Indexed nearest-vector planning against a fake IVF index over a real table.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/base/uuid.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/io/exec/ann_testing.h"
#include "quarn/manifest_builder.h"
#include "quarn/transaction.h"

namespace quarn {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// The probe, the stored vectors and the fake index's two centroids are all this long, so changing
// it means changing the literal values too.
constexpr int32_t kDim = 4;
constexpr uint32_t kRowsPerFragment = 30;
constexpr float kIndexOffset = 100.0f;  // the fake index's distance is exact + this

// Hashes row and element into a repeatable value, so the expected results can be recomputed
// without reading the table. Unsigned arithmetic wraps, which keeps the hash well defined; a
// remainder of 1500 gives 1500 / 1000 - 1 = 0.5, and the range is -1 to 0.999.
float element(uint32_t row, int d) {
  uint32_t x = row * 2654435761u + uint32_t(d) * 97u + 12345u;
  x ^= x >> 13, x *= 0x5bd1e995u, x ^= x >> 15;
  return float(x % 2000) / 1000.0f - 1.0f;
}

// The first node of type T, depth first.
template <class T>
const T* find_node(const query::ExecutionPlan& plan) {
  // The node itself is tested before its children, so an outer match wins over a nested one. The
  // result points into the plan and lives no longer than it; null means no node matched.
  if (const T* found = plan.as<T>()) return found;
  for (const query::PlanRef& child : plan.children()) {
    if (const T* found = find_node<T>(*child)) return found;
  }
  return nullptr;
}

struct Row {
  // The fragment id sits in the upper 32 bits and the row's offset within the fragment in the
  // lower 32, so row 25 of fragment 2 is (2 << 32) + 25.
  uint64_t row_id;
  std::vector<float> vector;
};

// Three fragments of 30 rows of id (int32) and emb (4 floats); the index records choose the
// fragments they cover, and the fake index holds the rows of those fragments in two
// partitions.
class IndexedSearchTest : public testing::ScanTable {
 protected:
  // The order matters: `id` stands before `emb` here, while the flat search of unindexed rows puts
  // `emb` first, and one test depends on that difference.
  static columnar::SchemaRef schema() {
    return columnar::Schema::make(
        {columnar::Field::make("id", DataType::int32(), false),
         columnar::Field::make("emb", DataType::fixed_size_list(DataType::float32(), kDim))});
  }

  void SetUp() override {
    ScanTable::SetUp();
    quarn_core::Schema table_schema = *quarn_core::schema_from_arrow(*schema());
    quarn_core::schema_assign_field_ids(table_schema);
    // Each pass is an insert of its own, so that the table ends up with fragments 0, 1 and 2
    // rather than one fragment of 90 rows.
    for (uint32_t f = 0; f < 3; ++f) {
      std::vector<int32_t> ids;
      std::vector<float> values;
      for (uint32_t i = 0; i < kRowsPerFragment; ++i) {
        // Numbers run on across fragments: offset 25 of fragment 2 is row 2 × 30 + 25 = 85, which
        // is also its `id`.
        const uint32_t row = f * kRowsPerFragment + i;
        ids.push_back(int32_t(row));
        for (int d = 0; d < kDim; ++d) values.push_back(element(row, d));
        // The address is predicted, not read back. It holds as long as insert f produces exactly
        // fragment f with its rows in the order given here.
        rows_.push_back({quarn_core::row_address(f, i), rows_vector(row)});
      }
      auto batch =
          *columnar::RecordBatch::make(schema(),
                                       {columnar::Int32Array::from(std::move(ids)),
                                        *columnar::FixedSizeListArray::make(
                                            columnar::Float32Array::from(std::move(values)), kDim)},
                                       kRowsPerFragment);
      WriteSettings settings;
      // The first insert creates the table and the later ones must append, or the earlier
      // fragments would not be part of the final version.
      settings.mode = f == 0 ? TableWriteMode::Create : TableWriteMode::Append;
      InsertBuilder builder{uri_, &settings};
      auto written = insert_builder_execute(
          builder, table_schema, {schema(), quarn_sql::BatchStream::from_values({batch})});
      ASSERT_TRUE(written.has_value()) << written.error();
    }
  }

  static std::vector<float> rows_vector(uint32_t row) {
    std::vector<float> v;
    for (int d = 0; d < kDim; ++d) v.push_back(element(row, d));
    return v;
  }

  // Commits index records named "emb_idx", one per entry of `covered` (none: no bitmap),
  // each with a fake index over the rows of its fragments; returns the table then.
  DatasetPtr with_index(const std::vector<std::optional<std::vector<uint32_t>>>& covered,
                        DistanceType type = DistanceType::L2) {
    DatasetPtr dataset = open();
    // The field id is looked up in the stored schema because an index record refers to its column
    // by id, not by name.
    const int32_t field = quarn_core::field_by_path(dataset->manifest->schema, "emb")->id;
    std::vector<quarn_table::IndexMetadata> records;
    for (const auto& fragments : covered) {
      quarn_table::IndexMetadata record;
      record.uuid = base::Uuid::new_v4().bytes();
      // Sharing one name is what makes several records deltas of a single index; the uuid is what
      // tells them apart.
      record.name = "emb_idx";
      record.fields = {field};
      record.dataset_version = dataset->version();
      std::set<uint32_t> ids;
      // Without a fragment list the record keeps no bitmap and `ids` stays empty, so its fake
      // index holds no rows.
      if (fragments) {
        record.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(*fragments));
        ids.insert(fragments->begin(), fragments->end());
      }
      std::vector<testing::FakePartition> partitions(2);
      for (size_t r = 0; r < rows_.size(); ++r) {
        if (!ids.contains(uint32_t(rows_[r].row_id >> 32))) continue;
        // Rows are dealt out alternately, even row numbers to partition 0 and odd ones to
        // partition 1, without regard to the centroids. A search that probes one partition
        // therefore misses half the rows, and the exact expectations need both.
        partitions[r % 2].row_ids.push_back(rows_[r].row_id);
        partitions[r % 2].vectors.push_back(rows_[r].vector);
      }
      // The key is the text form of the record's uuid, which links the committed record to its
      // fake index. This has to happen before the record is moved into the list below.
      opener_.add(base::Uuid(record.uuid).to_string(),
                  std::make_shared<testing::FakeIvfIndex>(
                      type, std::vector<std::vector<float>>{{1, 0, 0, 0}, {0, 1, 0, 0}},
                      std::move(partitions), kIndexOffset));
      records.push_back(std::move(record));
    }
    auto committed =
        commit_transaction(*dataset, *dataset->object_store, dataset->commit_handler,
                           new_transaction(dataset->version(), CreateIndex{records, {}}),
                           ManifestWriteConfig{}, CommitConfig{}, dataset->manifest_naming_scheme);
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
    EXPECT_TRUE(committed.has_value()) << committed.error();
    // The handle opened above still holds the manifest from before the commit, so the table is
    // opened again to see the new index records.
    return open();
  }

  Scanner nearest(const DatasetPtr& dataset, uint64_t k = 10) {
    Scanner s = *new_dataset_scanner(dataset);
    EXPECT_TRUE(scanner_nearest(s, "emb", columnar::Float32Array::from(probe()), k).has_value());
    // The stored default of 1 would probe one of the two partitions. Twenty is more than there
    // are, so the fake index is searched in full. The assignment must follow `scanner_nearest`,
    // which creates the query being changed.
    s.nearest->nprobes = 20;
    // With this set, a residual filter becomes the prefilter of the indexed search; tests that
    // need it off switch it back.
    s.set_prefilter(true);
    return s;
  }
  static std::vector<float> probe() { return {0.1f, -0.2f, 0.3f, 0.05f}; }

  // The k nearest (row id, exact L2 distance) among the rows of `fragments`.
  std::vector<std::pair<uint64_t, float>> brute_force(const std::set<uint32_t>& fragments,
                                                      size_t k) const {
    // Distance comes first in the pair so that the plain sort orders by distance and breaks ties
    // by row id.
    std::vector<std::pair<float, uint64_t>> all;
    for (const Row& row : rows_) {
      if (!fragments.contains(uint32_t(row.row_id >> 32))) continue;
      float d = 0;
      for (int i = 0; i < kDim; ++i)
        d += (row.vector[i] - probe()[i]) * (row.vector[i] - probe()[i]);
      all.emplace_back(d, row.row_id);
    }
    std::ranges::sort(all);
    // Taking the smaller size keeps every row when fewer than k exist; a plain resize to k would
    // pad the result with zero entries.
    all.resize(std::min(all.size(), k));
    std::vector<std::pair<uint64_t, float>> out;
    for (const auto& [d, id] : all) out.emplace_back(id, d);
    return out;
  }

  // Runs the plan and flattens its batches in output order, so callers can check ranking as well
  // as content. Columns are fetched by name because their positions differ between plan shapes.
  static std::vector<std::pair<uint64_t, float>> run(const query::PlanRef& plan) {
    auto batches = query::collect(plan, query::TaskContext::make_default());
    EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
    std::vector<std::pair<uint64_t, float>> out;
    // A failed run is reported above and then treated as no batches, which avoids reading a value
    // that is not there.
    for (const auto& batch : batches.value_or(std::vector<columnar::RecordBatchRef>{})) {
      const auto& ids = static_cast<const columnar::UInt64Array&>(*batch->column_by_name("_rowid"));
      const auto& distances =
          static_cast<const columnar::Float32Array&>(*batch->column_by_name("_distance"));
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        out.emplace_back(ids.value(i), distances.value(i));
      }
    }
    return out;
  }

  // Compares rank by rank. The tolerance covers float rounding, which grows with the offset: near
  // 100 neighbouring floats are about 0.0000076 apart.
  static void expect_rows(const std::vector<std::pair<uint64_t, float>>& got,
                          const std::vector<std::pair<uint64_t, float>>& want, float offset) {
    // Stops this helper before the loop could index past the shorter list; the calling test
    // carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_NEAR(got[i].second, want[i].second + offset, 1e-4) << i;
    }
  }

  std::string scan_uri(const DatasetPtr& dataset) const {
    return dataset->base.child("data").as_str();
  }

  // Position in this list equals the row's `id`, and the fake index relies on that position when
  // it splits rows by parity.
  std::vector<Row> rows_;
  testing::FakeOpener opener_;
};

TEST_F(IndexedSearchTest, AnIndexMissingTheNewestFragmentIsUnionedWithAFlatSearchAndReRanked) {
  DatasetPtr dataset = with_index({std::vector<uint32_t>{0, 1}});
  Scanner s = nearest(dataset);
  // The scanner prefilters, but an empty split has no residual, so there is nothing to filter by.
  auto source = plan_prefilter_source(s, FilterSplit{});
  ASSERT_TRUE(source.has_value());
  EXPECT_TRUE(std::holds_alternative<NoPrefilterSource>(*source));

  auto plan = plan_nearest(s, FilterSplit{}, opener_.opener());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The uuid is random on each run, so it is read from the plan and inserted into the expected
  // text.
  const auto* partition = find_node<ANNIvfPartitionExec>(**plan);
  ASSERT_NE(partition, nullptr) << query::display_plan(**plan);
  const std::string uuid = partition->index_uuids()[0];
  // Both union inputs must have the same column order. The flat side produces emb, _rowid,
  // _distance and is projected to _distance, _rowid, emb, the order the take on the indexed side
  // already yields; `_distance@2` at the top is the distance recomputed after the union.
  EXPECT_EQ(query::display_plan(**plan),
            "FilterExec: _distance@2 IS NOT NULL\n"
            "  SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
            "    KNNVectorDistance: metric=l2\n"
            "      RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
            "        UnionExec\n"
            "          ProjectionExec: expr=[_distance@2 as _distance, _rowid@1 as _rowid, "
            "emb@0 as emb]\n"
            "            FilterExec: _distance@2 IS NOT NULL\n"
            "              SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
            "                KNNVectorDistance: metric=l2\n"
            "                  QuarnScan: uri=" +
                scan_uri(dataset) +
                ", projection=[emb], row_id=true, row_addr=false, ordered=false\n"
                "          Take: columns=\"_distance, _rowid, (emb)\"\n"
                "            CoalesceBatchesExec: target_batch_size=8192\n"
                "              SortExec: TopK(fetch=10), expr=[_distance@0 ASC NULLS LAST]\n"
                "                ANNSubIndex: name=emb_idx, k=10, deltas=1\n"
                "                  ANNIvfPartition: uuid=" +
                uuid + ", nprobes=20, deltas=1\n");
  // Every candidate, indexed or not, gets its exact distance.
  expect_rows(run(*plan), brute_force({0, 1, 2}, 10), 0.0f);

  // Only the index: the newest fragment gives nothing, and the distances are the index's.
  s.set_index_only_search(true);
  auto only = plan_nearest(s, FilterSplit{}, opener_.opener());
  ASSERT_TRUE(only.has_value()) << only.error();
  // The offset remains because nothing re-ranks the candidates when no flat search is joined in.
  expect_rows(run(*only), brute_force({0, 1}, 10), kIndexOffset);
}

// The unindexed rows are read with the vector column first and the filter's columns after,
// which is not the table's order (`id` comes before `emb`); the filter must still see `id`.
TEST_F(IndexedSearchTest, AFilterOnAColumnBeforeTheVectorReachesTheUnindexedRows) {
  DatasetPtr dataset = with_index({std::vector<uint32_t>{0, 1}});
  // With k equal to the table's 90 rows, the limit cannot drop a match, and the filter alone
  // decides the result.
  Scanner s = nearest(dataset, 90);
  FilterSplit split;
  split.residual = query::binary(query::col("id"), query::Operator::GtEq,
                                 query::lit(query::ScalarValue::int32(85)));
  // Both halves are needed: the residual feeds the prefilter of the indexed part, and the whole
  // filter is applied to the unindexed rows.
  split.whole = split.residual;
  auto plan = plan_nearest(s, split, opener_.opener());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::set<uint64_t> ids;
  for (const auto& [row_id, distance] : run(*plan)) ids.insert(row_id);
  std::set<uint64_t> want;
  // Ids 85 to 89 lie in fragment 2, which starts at id 60, hence offsets 25 to 29. The indexed
  // fragments end at id 59 and contribute nothing.
  for (uint32_t i = 25; i < kRowsPerFragment; ++i) want.insert(quarn_core::row_address(2, i));
  EXPECT_EQ(ids, want) << query::display_plan(**plan);
}

TEST_F(IndexedSearchTest, FullCoverageIsSortOverSubIndexOverPartitions) {
  // Two deltas of one name together cover every fragment.
  DatasetPtr dataset = with_index({std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{2}});
  Scanner s = nearest(dataset);
  auto plan = plan_nearest(s, FilterSplit{}, opener_.opener());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string display = query::display_plan(**plan);
  // The text is cut at the first uuid because the two deltas have random ones.
  EXPECT_EQ(display.substr(0, display.find("uuid=")),
            "SortExec: TopK(fetch=10), expr=[_distance@0 ASC NULLS LAST]\n"
            "  ANNSubIndex: name=emb_idx, k=10, deltas=2\n"
            "    ANNIvfPartition: ");
  expect_rows(run(*plan), brute_force({0, 1, 2}, 10), kIndexOffset);

  // A refine factor re-ranks k × r candidates by exact distance.
  s.nearest->refine_factor = 3;
  auto refined = plan_nearest(s, FilterSplit{}, opener_.opener());
  ASSERT_TRUE(refined.has_value()) << refined.error();
  const std::string refined_display = query::display_plan(**refined);
  // The cut keeps the newline before the sub-index line. The inner sort fetches 10 × 3 = 30
  // candidates and the outer one keeps 10 of them.
  EXPECT_EQ(refined_display.substr(0, refined_display.find("\n            ANNSubIndex") + 1),
            "FilterExec: _distance@2 IS NOT NULL\n"
            "  SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
            "    KNNVectorDistance: metric=l2\n"
            "      Take: columns=\"_distance, _rowid, (emb)\"\n"
            "        CoalesceBatchesExec: target_batch_size=8192\n"
            "          SortExec: TopK(fetch=30), expr=[_distance@0 ASC NULLS LAST]\n");
  expect_rows(run(*refined), brute_force({0, 1, 2}, 10), 0.0f);

  // Zero is a factor that was set, unlike an absent one, which counts as 1; it would leave no
  // candidates to rank.
  s.nearest->refine_factor = 0;
  auto zero = plan_nearest(s, FilterSplit{}, opener_.opener());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(zero.error().to_string().find("Refine factor can not be zero"), std::string::npos)
      << zero.error();
  // A flat search ignores the factor.
  s.nearest->use_index = false;
  EXPECT_TRUE(plan_nearest(s, FilterSplit{}, opener_.opener()).has_value());
}

TEST_F(IndexedSearchTest, PrefilterSourceFromTheSplit) {
  DatasetPtr dataset = with_index({std::vector<uint32_t>{0, 1, 2}});
  const auto residual = [](std::string column) {
    FilterSplit split;
    split.residual = query::binary(query::col(std::move(column)), query::Operator::Lt,
                                   query::lit(query::ScalarValue::int32(20)));
    split.whole = split.residual;
    return split;
  };
  Scanner s = nearest(dataset);
  struct Case {
    bool prefilter;
    std::optional<std::string> column;
    std::string want;
  };
  // A prefilter needs both conditions, so each of the first two cases withholds one and only the
  // third builds a filter.
  for (const Case& c : {Case{true, std::nullopt, "None"}, Case{false, "id", "None"},
                        Case{true, "id", "FilteredRowIds(FilterExec: id@0 < Int32(20))"}}) {
    s.set_prefilter(c.prefilter);
    auto source = plan_prefilter_source(s, c.column ? residual(*c.column) : FilterSplit{});
    ASSERT_TRUE(source.has_value()) << source.error();
    EXPECT_EQ(prefilter_source_debug(*source), c.want);
  }
  s.set_prefilter(true);
  auto missing = plan_prefilter_source(s, residual("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(missing.error().text(), "Column nope does not exist");

  // The filter reaches the searches: only ids below 20 come back.
  auto plan = plan_nearest(s, residual("id"), opener_.opener());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto rows = run(*plan);
  // An empty result would pass the loop below without checking anything.
  ASSERT_FALSE(rows.empty());
  // Row ids can stand in for `id` values here: in fragment 0 the two are equal, and any row of a
  // later fragment has an address of at least 2^32.
  for (const auto& [row_id, distance] : rows) EXPECT_LT(row_id, 20u) << row_id;
}

TEST_F(IndexedSearchTest, UnindexedFragmentsAreThoseNoDeltaCovers) {
  // Fragment 7 does not exist in the table and must not disturb the result; of fragments 0, 1 and
  // 2, the two deltas leave only 1.
  DatasetPtr dataset = with_index({std::vector<uint32_t>{0}, std::vector<uint32_t>{2, 7}});
  auto unindexed = unindexed_fragments(*dataset, "emb_idx");
  ASSERT_TRUE(unindexed.has_value()) << unindexed.error();
  ASSERT_EQ(unindexed->size(), 1u);
  EXPECT_EQ((*unindexed)[0].id, 1u);
  // A name no index carries is not an error: nothing is covered, so all three fragments come back.
  EXPECT_EQ(unindexed_fragments(*dataset, "other").value().size(), 3u);

  // An index recorded before indices kept their fragments (the commit path would recompute
  // the bitmap, so the manifest is written directly).
  testing::FragmentFixture fixture;
  quarn_table::IndexMetadata record;
  record.uuid = base::Uuid::new_v4().bytes();
  record.name = "emb_idx";
  record.fields = {0};
  quarn_table::Fragment fragment;
  fragment.id = 0;
  fragment.physical_rows = 1;
  // The record's fragment bitmap was left unset on purpose, and its name matches the one asked for
  // below, which is what triggers the refusal.
  const Dataset old = fixture.committed({fragment}, {record});
  auto refused = unindexed_fragments(old, "emb_idx");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(), "Please upgrade quarn to 0.8+ to use this function");
}

}  // namespace
}  // namespace quarn
