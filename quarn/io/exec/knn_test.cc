/*
 * Exercises the flat distance node, the multivector scoring node and the vector-column checks on
 * small in-memory batches with distances that can be worked out by hand. Helpers build the input
 * batches and wrap them in a memory plan; the node under test sits on top of that plan, `run`
 * drains it, and `distances` or `scores` turn the result into plain containers to compare. Two
 * tests go below the plan level: one calls `compute_distance_batch` directly, the other drives
 * `completion_order_stream` with a computation whose finishing order it controls. The column
 * checks need no plan and work on schemas alone.
 */
#include "quarn/io/exec/knn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/query/operators.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/scanner.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_linalg::DistanceType;

// The width 2 has to agree with the two floats per row that `batch` writes and with the
// two-element queries of the tests.
DataType vector_type() {
  return DataType::fixed_size_list(DataType::float32(), 2);
}
DataType multivector_type() {
  return DataType::list(columnar::Field::make("item", vector_type()));
}

// A `std::vector<bool>` is bit-packed and has no `bool*` to hand out, so the flags are copied to a
// real array before a span can view them. True means valid, false means null.
std::optional<columnar::Bitmap> bits(std::vector<bool> valid) {
  std::unique_ptr<bool[]> raw(new bool[valid.size()]);
  for (size_t i = 0; i < valid.size(); ++i) raw[i] = valid[i];
  return columnar::Bitmap::from_bools(std::span<const bool>(raw.get(), valid.size()));
}

// Rows of `emb` (2 floats: i, 0) and `_rowid` (= i, null where `null_row_id`); `null_vector`
// marks null vectors. `old_distance` adds an earlier `_distance` column first.
RecordBatchRef batch(int n, std::vector<bool> vector_valid = {},
                     std::vector<bool> row_id_valid = {}, bool old_distance = false) {
  // Row i holds the vector (i, 0), so its squared L2 distance to the origin is i * i: rows 0, 1
  // and 2 give 0, 1 and 4.
  std::vector<float> values;
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    values.insert(values.end(), {float(i), 0.0f});
    ids.push_back(uint64_t(i));
  }
  // An empty mask means no null bitmap at all; otherwise the mask needs one flag per row. A null
  // row still has its two floats in the child array, so the values keep the length 2 * n either
  // way.
  auto vectors =
      *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), 2,
                                          vector_valid.empty() ? std::nullopt : bits(vector_valid));
  auto row_ids = *columnar::UInt64Array::make(
      DataType::uint64(), std::move(ids), row_id_valid.empty() ? std::nullopt : bits(row_id_valid));
  columnar::Fields fields;
  std::vector<ArrayRef> columns;
  // The stale column goes first, which shifts `emb` and `_rowid` by one place, and holds -1, a
  // value no L2 distance can take, so a leftover would show up at once.
  if (old_distance) {
    fields.push_back(columnar::Field::make("_distance", DataType::float32()));
    columns.push_back(columnar::Float32Array::from(std::vector<float>(size_t(n), -1.0f)));
  }
  fields.push_back(columnar::Field::make("emb", vector_type()));
  fields.push_back(columnar::Field::make("_rowid", DataType::uint64()));
  columns.push_back(vectors);
  columns.push_back(row_ids);
  return *columnar::RecordBatch::make(columnar::Schema::make(fields), columns, n);
}

// The plan takes its schema from the first batch, so the list needs at least one batch, even if
// that batch has no rows, and the others must share its schema.
query::PlanRef memory(std::vector<RecordBatchRef> batches) {
  return *query::memory_exec(batches[0]->schema(), {batches});
}

ArrayRef probe() {
  return columnar::Float32Array::from({0.0f, 0.0f});
}

// Nulls come back as `nullopt`, so one comparison covers both validity and value. The cast relies
// on `_distance` being Float32.
std::vector<std::optional<float>> distances(const RecordBatchRef& b) {
  const auto& d = static_cast<const columnar::Float32Array&>(*b->column_by_name("_distance"));
  std::vector<std::optional<float>> out;
  for (int64_t i = 0; i < d.length(); ++i) out.push_back(d.get(i));
  return out;
}

// The check is an EXPECT because ASSERT cannot be used in a function that returns a value. After a
// failure the caller gets an empty list, which its own size check then catches.
std::vector<RecordBatchRef> run(const query::PlanRef& plan) {
  auto batches = query::collect(plan, query::TaskContext::make_default());
  EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
  return batches.value_or(std::vector<RecordBatchRef>{});
}

TEST(KNNVectorDistanceExecTest, ReplacesAnEarlierDistanceAndKeepsEveryRow) {
  auto node = KNNVectorDistanceExec::make(memory({batch(3, {}, {}, true)}), "emb", probe(),
                                          DistanceType::L2);
  ASSERT_TRUE(node.has_value()) << node.error();
  // The input is `_distance`, `emb`, `_rowid`. The old column is dropped from the front and the
  // new one appended, so the count stays 3 while `emb` moves to index 0 and `_distance` to index
  // 2.
  const auto& fields = (*node)->schema()->fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]->name(), "emb");
  EXPECT_EQ(fields[2]->name(), "_distance");
  EXPECT_TRUE(fields[2]->nullable());
  const auto out = run(*node);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_columns(), 3);
  // L2 is the squared distance, with no root taken: row 2 is (2, 0) against (0, 0), which gives 4.
  // None of the old -1 values survive.
  EXPECT_EQ(distances(out[0]), (std::vector<std::optional<float>>{0.0f, 1.0f, 4.0f}));
}

TEST(KNNVectorDistanceExecTest, NullVectorsAndNullRowIdsGetNullDistances) {
  // A multivector row of vectors (i, 0); row 1 null, row 2 with a null row id.
  auto items = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from({1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 2.0f, 0.0f}), 2);
  // The offsets 0 to 4 give each row a list of exactly one vector. Row 1 is null through the
  // list's own bitmap although its vector is still present in the child.
  auto lists = *columnar::ListArray::make(std::vector<int32_t>{0, 1, 2, 3, 4}, items,
                                          bits({true, false, true, true}));
  auto multi_schema = columnar::Schema::make({columnar::Field::make("emb", multivector_type()),
                                              columnar::Field::make("_rowid", DataType::uint64())});
  auto row_ids = *columnar::UInt64Array::make(DataType::uint64(), {0, 1, 2, 3},
                                              bits({true, true, false, true}));
  auto multi = *columnar::RecordBatch::make(multi_schema, {lists, row_ids}, 4);
  struct Case {
    std::string name;
    RecordBatchRef input;
    std::vector<bool> valid;
  };
  // The last member is the validity expected of the output, not of the input. A distance is valid
  // only where both the vector and the row id are: in "both", row 0 loses it to the null vector
  // and row 2 to the null row id.
  const std::vector<Case> cases = {
      {"null vector", batch(4, {true, false, true, true}), {true, false, true, true}},
      {"null row id", batch(4, {}, {true, true, false, true}), {true, true, false, true}},
      {"both",
       batch(4, {false, true, true, true}, {true, true, false, true}),
       {false, true, false, true}},
      {"multivector", multi, {true, false, false, true}},
  };
  for (const Case& c : cases) {
    auto node = KNNVectorDistanceExec::make(
        memory({c.input}), "emb", columnar::Float32Array::from({1.0f, 0.0f}), DistanceType::L2);
    ASSERT_TRUE(node.has_value()) << c.name << ": " << node.error();
    const auto out = run(*node);
    // The row count must match the input as well: null rows stay in the batch with a null distance
    // and are not dropped by this node.
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto got = distances(out[0]);
    ASSERT_EQ(got.size(), c.valid.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].has_value(), c.valid[i]) << c.name << " row " << i;
      // Only a present distance is tested for NaN, since a null must be expressed by the bitmap
      // and not by a NaN value.
      if (got[i]) {
        EXPECT_FALSE(std::isnan(*got[i])) << c.name << " row " << i;
      }
    }
  }
}

TEST(KNNVectorDistanceExecTest, DisplayChildrenAndStatistics) {
  // 1000 rows (exact), 10 of them with a null vector.
  std::vector<bool> valid(1000, true);
  // The null rows are 0, 7, 14 and so on up to 63, ten distinct positions.
  for (int i = 0; i < 10; ++i) valid[size_t(i) * 7] = false;
  const query::PlanRef input = memory({batch(1000, valid)});
  auto node = *KNNVectorDistanceExec::make(input, "emb", probe(), DistanceType::Cosine);
  EXPECT_EQ(node->display(), "KNNVectorDistance: metric=cosine");
  EXPECT_EQ(node->name(), "KNNVectorDistanceExec");

  auto stats = node->statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::exact(1000));
  EXPECT_EQ(stats->total_byte_size.precision, query::Precision::Absent);
  // Two input columns plus `_distance` at index 2. Its null count is taken from `emb`, hence
  // exactly 10, while its minimum stays absent because nothing is known of the distances before
  // they are computed.
  ASSERT_EQ(stats->columns.size(), 3u);
  EXPECT_EQ(stats->columns[2].null_count, query::Estimate<int64_t>::exact(10));
  EXPECT_EQ(stats->columns[2].min.precision, query::Precision::Absent);

  auto two = node->with_new_children({input, input});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string().find(
                "KNNVectorDistanceExec node must have exactly one child") == std::string::npos,
            false);
  auto one = node->with_new_children({input});
  ASSERT_TRUE(one.has_value());
  // The rebuilt node has to carry over column, query and distance type, as only the child is
  // supplied anew.
  const auto* rebuilt = (*one)->as<KNNVectorDistanceExec>();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->column(), "emb");
  EXPECT_EQ(rebuilt->query(), node->query());
  EXPECT_EQ(rebuilt->distance_type(), DistanceType::Cosine);

  // `_rowid` exists but is UInt64, so `make` refuses it by type and the error arises before any
  // batch is read.
  auto not_vector =
      KNNVectorDistanceExec::make(memory({batch(1)}), "_rowid", probe(), DistanceType::L2);
  ASSERT_FALSE(not_vector.has_value());
  EXPECT_EQ(not_vector.error().kind(), quarn_core::QuarnErrorKind::Index);
}

TEST(KNNVectorDistanceExecTest, EmptyBatchesGiveNoOutputAndAMissingColumnIsAnError) {
  // Of three input batches only the middle one has rows, so a single batch of 2 rows comes out.
  auto node = *KNNVectorDistanceExec::make(memory({batch(0), batch(2), batch(0)}), "emb", probe(),
                                           DistanceType::L2);
  const auto out = run(node);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_rows(), 2);
  auto only_empty =
      *KNNVectorDistanceExec::make(memory({batch(0), batch(0)}), "emb", probe(), DistanceType::L2);
  // With nothing but empty batches the stream ends without an item, so consumers cannot count on a
  // first batch to learn the schema.
  EXPECT_TRUE(run(only_empty).empty());

  const RecordBatchRef two = batch(2);
  // Same data with `emb` renamed to `vec`. `make` would reject such an input, so the per-batch
  // check is reached by calling `compute_distance_batch` directly.
  auto other = two->with_schema(
      columnar::Schema::make({columnar::Field::make("vec", vector_type()),
                              columnar::Field::make("_rowid", DataType::uint64())}));
  ASSERT_TRUE(other.has_value());
  auto missing = compute_distance_batch(*other, "emb", *probe(), DistanceType::L2, node->schema());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::Schema);
  EXPECT_EQ(missing.error().text(), "column emb does not exist in dataset");
}

TEST(KNNVectorDistanceExecTest, ComputingInTurnGivesThePooledDistancesInInputOrder) {
  auto pooled = *KNNVectorDistanceExec::make(memory({batch(0), batch(3), batch(0), batch(2)}),
                                             "emb", probe(), DistanceType::L2);
  const std::shared_ptr<const KNNVectorDistanceExec> in_turn = pooled->computing_in_turn();
  ASSERT_TRUE(in_turn->in_turn());
  // Order matters here: computing on the consumer's thread handles one batch per request, so the
  // 3-row batch must come before the 2-row one, with the empty batches skipped.
  const auto out = run(in_turn);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(distances(out[0]), (std::vector<std::optional<float>>{0.0f, 1.0f, 4.0f}));
  EXPECT_EQ(distances(out[1]), (std::vector<std::optional<float>>{0.0f, 1.0f}));
  // The pooled node may emit its batches in either order, so only the total of 3 + 2 rows is
  // compared.
  size_t pooled_rows = 0;
  for (const RecordBatchRef& b : run(pooled)) pooled_rows += size_t(b->num_rows());
  EXPECT_EQ(pooled_rows, 5u);
  // Replacing the child must not turn the node back into a pooled one.
  auto rebuilt = in_turn->with_new_children({memory({batch(1)})});
  ASSERT_TRUE(rebuilt.has_value());
  auto as_knn = std::dynamic_pointer_cast<const KNNVectorDistanceExec>(*rebuilt);
  ASSERT_TRUE(as_knn && as_knn->in_turn());
}

TEST(KNNVectorDistanceExecTest, BatchesAreEmittedInCompletionOrder) {
  // Computation i may finish only once `released` names it; they are released 3, 1, 2.
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  // The row count doubles as the batch's id. The predicate looks at `released` under the lock, so
  // a computation that starts only after its release still sees it and does not wait for a
  // notification already sent.
  BatchComputation compute = [&](RecordBatchRef b) -> quarn_core::Result<RecordBatchRef> {
    const int id = int(b->num_rows());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released == id; });
    return b;
  };
  // All three must be in flight together: with a limit of 2, batch 3 could not start until 1 or 2
  // had finished, and both would be waiting for a later release. The waits block their threads,
  // hence the blocking side of the pool.
  auto stream = completion_order_stream(query::stream_of({batch(1), batch(2), batch(3)}), 3,
                                        quarn_io::io_pool().blocking(), compute);
  for (int id : {3, 1, 2}) {
    {
      std::lock_guard lock(mu);
      released = id;
    }
    cv.notify_all();
    // `released` moves on only after this item has arrived, so no computation can miss its turn,
    // and at each step just one is able to finish.
    query::RecordBatchItem item = stream.next();
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ((**item)->num_rows(), id);
  }
  EXPECT_FALSE(stream.next().has_value());
}

// (row id, distance) pairs as one `_distance`, `_rowid` batch.
RecordBatchRef hits(std::vector<std::pair<uint64_t, float>> rows) {
  std::vector<float> d;
  std::vector<uint64_t> ids;
  // The pairs put the row id first while the schema puts `_distance` first, so they are split into
  // two columns here.
  for (auto [id, distance] : rows) ids.push_back(id), d.push_back(distance);
  return *columnar::RecordBatch::make(
      distance_row_id_schema(),
      {columnar::Float32Array::from(std::move(d)), columnar::UInt64Array::from(std::move(ids))},
      int64_t(ids.size()));
}

std::map<uint64_t, float> scores(const query::PlanRef& plan) {
  const auto out = run(plan);
  EXPECT_EQ(out.size(), 1u);
  // Keying by row id makes the comparisons independent of the order in which the node emits its
  // rows. Columns are read by position: 0 is `_distance`, 1 is `_rowid`.
  std::map<uint64_t, float> by_id;
  if (out.empty()) return by_id;
  const auto& ids = static_cast<const columnar::UInt64Array&>(*out[0]->column(1));
  const auto& d = static_cast<const columnar::Float32Array&>(*out[0]->column(0));
  for (int64_t i = 0; i < ids.length(); ++i) by_id[ids.value(i)] = d.value(i);
  return by_id;
}

TEST(MultivectorScoringExecTest, SumsSimilaritiesWithFloorsForMissingRows) {
  quarn_index::Query q;
  q.k = 10;
  // Input 2 repeats r2 further down: only its first, nearest occurrence counts.
  auto node = MultivectorScoringExec::make(
      {memory({hits({{1, 0.1f}, {2, 0.3f}})}), memory({hits({{2, 0.2f}, {3, 0.4f}, {2, 0.4f}})})},
      q);
  EXPECT_EQ(node->display(), "MultivectorScoring: k=10");
  const auto got = scores(node);
  ASSERT_EQ(got.size(), 3u);
  // Similarity is 1 - distance, and a row missing from an input gets that input's lowest
  // similarity. The floors are 0.7 and 0.6. Row 1: 2 - (0.9 + 0.6) = 0.5; row 2: 2 - (0.7 + 0.8) =
  // 0.5; row 3: 2 - (0.7 + 0.6) = 0.7. The 2 is the number of inputs.
  EXPECT_NEAR(got.at(1), 0.5f, 1e-6);
  EXPECT_NEAR(got.at(2), 0.5f, 1e-6);
  EXPECT_NEAR(got.at(3), 0.7f, 1e-6);

  // An input of two batches counts both floors; an empty batch adds nothing.
  auto split = MultivectorScoringExec::make(
      {memory({hits({{1, 0.1f}}), hits({{2, 0.3f}})}), memory({hits({}), hits({{2, 0.2f}})})}, q);
  const auto parts = scores(split);
  // Floors are kept per batch and added up. Row 1 has 0.9 of its own plus the floors 0.7, 0 and
  // 0.8; row 2 has the floor 0.9 plus its own 0.7 and 0.8. Both reach 2.4, and 2 - 2.4 = -0.4, so
  // a score can be negative.
  EXPECT_NEAR(parts.at(1), 2 - (0.9f + 0.7f + 0.0f + 0.8f), 1e-6);
  EXPECT_NEAR(parts.at(2), 2 - (0.9f + 0.7f + 0.0f + 0.8f), 1e-6);

  // Without inputs there is still one batch, with no rows; `scores` itself checks that exactly one
  // arrives.
  EXPECT_TRUE(scores(MultivectorScoringExec::make({}, q)).empty());
  q.refine_factor = 3;
  auto stats = MultivectorScoringExec::make({}, q)->statistics();
  // k times the refine factor, 10 * 3 = 30, and inexact because the real number of distinct row
  // ids is known only after the merge.
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::inexact(30));
}

TEST(VectorColumnTest, DimensionsAndChecks) {
  using columnar::Field;
  auto fsl = [](DataType element, int32_t size) {
    return DataType::fixed_size_list(element, size);
  };
  struct Case {
    DataType type;
    std::optional<int64_t> dim;
    std::string check;  // empty: a vector column
  };
  // The two checks differ on purpose: the Int32 list has dimension 4 yet is no valid vector
  // column, since `get_vector_dim` ignores the element type. A list inside a list fails both, as
  // only one List level is looked through.
  const std::vector<Case> cases = {
      {fsl(DataType::float32(), 768), 768, ""},
      {DataType::list(Field::make("item", fsl(DataType::uint8(), 16))), 16, ""},
      {fsl(DataType::int32(), 4), 4,
       "vector element is not expected type (Float16/Float32/Float64 or UInt8): Int32"},
      {DataType::list(
           Field::make("item", DataType::list(Field::make("item", fsl(DataType::float32(), 4))))),
       std::nullopt,
       "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but List("},
      {DataType::utf8(), std::nullopt,
       "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Utf8"},
  };
  for (const Case& c : cases) {
    auto schema =
        *quarn_core::schema_from_arrow(*columnar::Schema::make({Field::make("v", c.type)}));
    auto dim = get_vector_dim(c.type);
    EXPECT_EQ(dim.has_value() ? std::optional(*dim) : std::nullopt, c.dim) << c.type.to_string();
    auto checked = check_vector_column(schema, "v");
    if (c.check.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.type.to_string();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.type.to_string();
      // `rfind` from position 0 tests for a prefix, which leaves the printed type at the end of
      // the message open.
      EXPECT_EQ(checked.error().text().rfind(c.check, 0), 0u) << checked.error().text();
    }
  }
  auto schema = *quarn_core::schema_from_arrow(
      *columnar::Schema::make({Field::make("v", fsl(DataType::float32(), 2))}));
  // Both lookups fail for an unknown column, but their texts differ in the first letter: "Column"
  // from `vector_column_dim`, "column" from `check_vector_column`.
  auto absent = vector_column_dim(schema, "w");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text().rfind("Column w does not exist in schema ", 0), 0u);
  EXPECT_EQ(check_vector_column(schema, "w").error().text().rfind("column w does not exist", 0),
            0u);
}

}  // namespace
}  // namespace quarn
