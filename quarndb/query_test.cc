/*
 * Tests querying from the builders through planning to the rows read back. The fixtures write
 * small tables whose contents follow from a formula, so expected answers are computed in the test
 * and compared with what the engine returns. Most cases build a query, run it, and collect the
 * stream with drain into Rows; others look at the plan's text or at the error that planning
 * returns. A wrapping store makes chosen reads fail, to show how an error travels through a
 * running stream. Builder defaults and column inference are tested without any table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <set>

#include "quarn/dataset/scanner.h"
#include "quarndb/query_builder.h"
#include "quarndb/query_plan.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using columnar::DataType;
using columnar::Field;

// Must equal the rows that QueryTest::SetUp commits, 40 + 30 + 30, because brute_force ranks the
// ids 0 to 99.
constexpr int32_t kRows = 100;
constexpr int32_t kDim = 768;

// A repeatable scramble of row and dimension, so that a stored value can be recomputed at any time
// without keeping the table. Unsigned arithmetic makes the overflow well defined. The remainder
// runs from 0 to 1999, which gives values from -1.0 up to 0.999.
float element(int32_t row, int32_t d) {
  uint32_t x = uint32_t(row) * 2654435761u + uint32_t(d) * 40503u + 12345u;
  x ^= x >> 13, x *= 0x5bd1e995u, x ^= x >> 15;
  return float(x % 2000) / 1000.0f - 1.0f;
}

// Uses row numbers from 1000 up, beyond the stored rows 0 to 99, so a query vector is generated
// like a row without being one.
std::vector<float> query_values(int32_t seed) {
  std::vector<float> q(kDim);
  for (int32_t d = 0; d < kDim; ++d) q[size_t(d)] = element(1000 + seed, d);
  return q;
}

// The squared distance, with no square root, because the engine's _distance values are compared
// with it directly. Summing in double keeps the reference more exact than the Float32 result.
double l2(int32_t row, const std::vector<float>& q) {
  double sum = 0;
  for (int32_t d = 0; d < kDim; ++d) {
    const double diff = double(element(row, d)) - q[size_t(d)];
    sum += diff * diff;
  }
  return sum;
}

// Row ids in order of distance to `q`, among the rows `keep` lets through.
std::vector<int32_t> brute_force(const std::vector<float>& q,
                                 const std::function<bool(int32_t)>& keep = nullptr) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < kRows; ++i) {
    if (!keep || keep(i)) ids.push_back(i);
  }
  // Equal distances would come out in an unspecified order, so exact comparisons with this ranking
  // rely on the generated rows having distinct distances.
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return l2(a, q) < l2(b, q); });
  return ids;
}

columnar::SchemaRef embedding_schema() {
  return columnar::Schema::make(
      {Field::make("id", DataType::int32(), false),
       Field::make("embedding", DataType::fixed_size_list(DataType::float32(), kDim))});
}

// Makes the rows with ids first to first + count - 1. Values depend on the id alone, so how the
// rows are split into commits does not change them.
columnar::RecordBatchRef embedding_rows(int32_t first, int32_t count) {
  std::vector<int32_t> ids;
  std::vector<float> values;
  for (int32_t i = first; i < first + count; ++i) {
    ids.push_back(i);
    for (int32_t d = 0; d < kDim; ++d) values.push_back(element(i, d));
  }
  // The values hold count * kDim floats in row order, so the list size divides them evenly and the
  // result can be dereferenced unchecked.
  auto emb =
      *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), kDim);
  return *columnar::RecordBatch::make(embedding_schema(),
                                      {columnar::Int32Array::from(std::move(ids)), emb});
}

// Reads of the objects whose path contains `part` fail (while set).
class FailingReads final : public objstore::testing::WrappingStore {
 public:
  explicit FailingReads(objstore::ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}
  // This hook lets everything pass; the failing is done in the read overrides below, where the
  // object's path is at hand.
  objstore::Result<void> before(objstore::testing::Operation) override { return {}; }
  objstore::Result<objstore::Bytes> get_range(const objstore::Path& location,
                                              objstore::Range range) override {
    QUARN_TRY(check(location));
    return WrappingStore::get_range(location, range);
  }
  objstore::Result<std::vector<objstore::Bytes>> get_ranges(
      const objstore::Path& location, std::span<const objstore::Range> ranges) override {
    QUARN_TRY(check(location));
    return WrappingStore::get_ranges(location, ranges);
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location,
                                                 const objstore::GetOptions& options) override {
    QUARN_TRY(check(location));
    return WrappingStore::get_opts(location, options);
  }
  // Meant to be called once the table is open, so that a test can let the opening succeed and fail
  // only the later reads.
  void fail_reads_of(std::string part) {
    // The same mutex guards the check, as reads may run on other threads while a test changes the
    // setting.
    std::lock_guard lock(mu_);
    part_ = std::move(part);
  }

 protected:
  std::string name() const override { return "FailingReads"; }

 private:
  objstore::Result<void> check(const objstore::Path& location) {
    std::lock_guard lock(mu_);
    if (!part_.empty() && location.as_str().find(part_) != std::string::npos) {
      return std::unexpected(objstore::testing::connection_reset_error());
    }
    return {};
  }
  std::mutex mu_;
  std::string part_;
};

// A fully read result. The schema is kept apart from the batches so that column names can be
// checked even when no batch arrived.
struct Rows {
  columnar::SchemaRef schema;
  std::vector<columnar::RecordBatchRef> batches;
  size_t rows() const {
    size_t n = 0;
    for (const auto& b : batches) n += size_t(b->num_rows());
    return n;
  }
  // Joins one column's values over all batches in stream order. It copies the raw values and does
  // not look at nulls, so it suits columns without them.
  template <class A>
  std::vector<typename A::CType> column(std::string_view name) const {
    std::vector<typename A::CType> out;
    const int index = schema->index_of(name).value_or(-1);
    EXPECT_GE(index, 0) << name;
    // EXPECT_GE records the failure but carries on, so this return keeps the index -1 from being
    // used.
    if (index < 0) return out;
    for (const auto& b : batches) {
      // Casting to a reference throws if the column is not of type A, so a wrong column type
      // cannot pass unnoticed.
      const auto& array = dynamic_cast<const A&>(*b->column(index));
      out.insert(out.end(), array.values().begin(), array.values().end());
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : schema->fields()) out.push_back(f->name());
    return out;
  }
};

// Takes the Result of executing a query as it is, so a planning error and an error in mid-stream
// come back the same way. On an error the batches read so far are dropped.
Result<Rows> drain(Result<QueryResultStream> stream) {
  if (!stream) return std::unexpected(std::move(stream.error()));
  Rows rows{stream->schema(), {}};
  // Each item is an optional holding a Result: an empty optional ends the stream, and an error
  // inside it ends the drain.
  while (auto item = stream->next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    rows.batches.push_back(std::move(**item));
  }
  return rows;
}

// The engine error's message inside a `Quarn` error.
std::string quarn_message(const DatabaseError& error) {
  // A wrong kind is recorded as a failure without stopping the caller, which goes on to search the
  // returned text.
  EXPECT_EQ(error.kind(), DatabaseErrorKind::Quarn) << error;
  return error.quarn_error() ? error.to_string() : "";
}

// Holds the 100 embedding rows in three commits with ids 0 to 39, 40 to 69 and 70 to 99. The table
// is written afresh for each test, and each call to builder or search starts from default
// settings.
class QueryTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    quarn::WriteSettings settings;
    settings.mode = quarn::TableWriteMode::Create;
    // Three fragments, so that the scan reads more than one file.
    commit(embedding_rows(0, 40), settings);
    // The mode has to change after the first commit: Create makes the table, and the other two
    // commits add to it.
    settings.mode = quarn::TableWriteMode::Append;
    commit(embedding_rows(40, 30), settings);
    commit(embedding_rows(70, 30), settings);
  }
  QueryBuilder builder() { return new_query_builder(table()); }
  VectorQueryBuilder search(const std::vector<float>& q) { return vector_search(builder(), q); }
};

TEST_F(QueryTest, PlainQueryReturnsEveryRowAndColumn) {
  auto rows = drain(query_execute(builder()));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->names(), (std::vector<std::string>{"id", "embedding"}));
  std::vector<int32_t> all(kRows);
  std::iota(all.begin(), all.end(), 0);
  // Compared as an ordered list, so the scan must also return the fragments in the order they were
  // committed.
  EXPECT_EQ(rows->column<columnar::Int32Array>("id"), all);
  // 1024 is the default of max_rows_per_batch, which the query leaves untouched.
  for (const auto& b : rows->batches) EXPECT_LE(b->num_rows(), 1024);
}

TEST_F(QueryTest, SelectionsFiltersAndLimits) {
  // Each case changes a fresh builder through set and then states the exact column names and ids
  // expected, in order.
  struct Case {
    std::string name;
    std::function<void(QueryBuilder&)> set;
    std::vector<std::string> columns;
    std::vector<int32_t> ids;
  };
  std::vector<int32_t> all(kRows);
  std::iota(all.begin(), all.end(), 0);
  // The cases also cover borders in the data: offset 38 with limit 4 takes the ids 38 to 41, which
  // spans the first two fragments. In the filter case the first condition matches no row, so
  // getting id 41 shows that it was replaced and not combined.
  const std::vector<Case> cases = {
      {"columns",
       [](QueryBuilder& b) { b.selection(ColumnSelection::columns({"id"})); },
       {"id"},
       all},
      {"expressions",
       [](QueryBuilder& b) {
         b.selection(ColumnSelection::expressions({{"id", "id"}, {"twice", "id * 2"}}))
             .filter("id < 3");
       },
       {"id", "twice"},
       {0, 1, 2}},
      {"row id",
       [](QueryBuilder& b) {
         b.selection(ColumnSelection::columns({"id"})).with_row_id().filter("id >= 97");
       },
       {"id", "_rowid"},
       {97, 98, 99}},
      {"second filter replaces the first",
       [](QueryBuilder& b) {
         b.filter(RowFilter::sql("id < 0"))
             .filter("id = 41")
             .selection(ColumnSelection::columns({"id"}));
       },
       {"id"},
       {41}},
      {"limit and offset",
       [](QueryBuilder& b) { b.selection(ColumnSelection::columns({"id"})).limit(4).offset(38); },
       {"id"},
       {38, 39, 40, 41}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilder b = builder();
    c.set(b);
    auto rows = drain(query_execute(b));
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->names(), c.columns);
    EXPECT_EQ(rows->column<columnar::Int32Array>("id"), c.ids);
  }
  // The filter reads a column that the projection leaves out, so id must still be available to it.
  // Only the row count is checked.
  auto twice = drain(query_execute(
      builder().selection(ColumnSelection::expressions({{"twice", "id * 2"}})).filter("id = 21")));
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(twice->rows(), 1u);
}

TEST_F(QueryTest, VectorSearchMatchesBruteForce) {
  const std::vector<float> q = query_values(1);
  const std::vector<int32_t> nearest = brute_force(q);

  // No limit is given here, so the ten rows expected below come from the default that
  // vector_search sets.
  auto rows = drain(vector_query_execute(search(q)));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->names(), (std::vector<std::string>{"id", "embedding", "_distance"}));
  EXPECT_EQ(rows->column<columnar::Int32Array>("id"),
            std::vector<int32_t>(nearest.begin(), nearest.begin() + 10));
  std::vector<float> distances = rows->column<columnar::Float32Array>("_distance");
  ASSERT_EQ(distances.size(), 10u);
  EXPECT_TRUE(std::is_sorted(distances.begin(), distances.end()));
  for (size_t i = 0; i < distances.size(); ++i) {
    // The tolerance allows for Float32 rounding in a sum over 768 squared differences.
    EXPECT_NEAR(distances[i], l2(nearest[i], q), 1e-2) << i;
  }

  // k is the limit; the offset skips among those k rows.
  auto paged = drain(vector_query_execute(search(q).limit(5).offset(3)));
  ASSERT_TRUE(paged.has_value()) << paged.error();
  // Limit 5 finds the ranks 0 to 4 and offset 3 skips three of them, leaving the ranks 3 and 4.
  // Had the offset been added to k, five rows would come back.
  EXPECT_EQ(paged->column<columnar::Int32Array>("id"),
            (std::vector<int32_t>{nearest[3], nearest[4]}));
}

TEST_F(QueryTest, FilterBeforeOrAfterTheSearch) {
  const std::vector<float> q = query_values(2);
  auto odd = [](int32_t id) { return id % 2 == 1; };
  const std::vector<int32_t> nearest_odd = brute_force(q, odd);
  const std::vector<int32_t> nearest = brute_force(q);

  // Filtering first is the default: the search sees odd ids only and still fills all ten places.
  auto before = drain(vector_query_execute(search(q).filter("id % 2 = 1")));
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->column<columnar::Int32Array>("id"),
            std::vector<int32_t>(nearest_odd.begin(), nearest_odd.begin() + 10));

  // With prefilter off, the ten nearest rows are found first and the even ids are then removed, so
  // fewer than ten rows may remain.
  auto after = drain(vector_query_execute(search(q).filter("id % 2 = 1").prefilter(false)));
  ASSERT_TRUE(after.has_value()) << after.error();
  std::vector<int32_t> expected;
  for (size_t i = 0; i < 10; ++i) {
    if (odd(nearest[i])) expected.push_back(nearest[i]);
  }
  EXPECT_EQ(after->column<columnar::Int32Array>("id"), expected);
}

TEST_F(QueryTest, PlanningErrors) {
  const std::vector<float> q = query_values(3);
  // A limit of 0 is a set value, so the planner's fallback of 10 does not replace it and the
  // scanner is asked for k = 0.
  auto k0 = vector_query_execute(search(q).limit(0));
  ASSERT_FALSE(k0.has_value());
  EXPECT_NE(quarn_message(k0.error()).find("k must be positive"), std::string::npos) << k0.error();

  // No column is named, so the error comes from the inference, before the scanner is given any
  // search.
  auto wrong_dim = vector_query_execute(search({1.0f, 2.0f}));
  ASSERT_FALSE(wrong_dim.has_value());
  EXPECT_EQ(wrong_dim.error().kind(), DatabaseErrorKind::InvalidInput);
  EXPECT_EQ(wrong_dim.error().text(),
            "No vector column found to match with the query vector dimension: 2");

  // The second vector is what leads to this message: the planner looks the field up itself only
  // when it must choose between one multivector search and several searches.
  auto missing = vector_query_execute(search(q).add_query_vector(q).column("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseErrorKind::Schema);
  EXPECT_EQ(missing.error().text(), "Column nope not found");

  // One failing sub-plan fails the whole query.
  auto one_bad = vector_query_execute(
      search(q).add_query_vector(std::vector<float>{1, 2}).column("embedding"));
  // Naming the column skips the inference, so the vector of 2 values reaches the scanner's own
  // dimension check inside its sub-plan. The first vector plans well, yet no partial plan is
  // returned.
  ASSERT_FALSE(one_bad.has_value());
  EXPECT_NE(quarn_message(one_bad.error()).find("query dim(2) doesn't match the column embedding"),
            std::string::npos)
      << one_bad.error();

  auto full_text = drain(query_execute(builder().full_text_search({{"nope"}, "cat", {}, {}})));
  ASSERT_FALSE(full_text.has_value());
  EXPECT_NE(quarn_message(full_text.error()).find("Column nope not found"), std::string::npos)
      << full_text.error();

  // A hybrid query's failing full-text search is its answer, the engine's error whole.
  auto hybrid = vector_query_execute(search(q).full_text_search({{"id"}, "cat", {}, {}}));
  ASSERT_FALSE(hybrid.has_value());
  EXPECT_EQ(hybrid.error().kind(), DatabaseErrorKind::Quarn) << hybrid.error();

  // The bytes need not form a valid filter, as the planner refuses this form without reading them.
  auto substrait = query_execute(builder().filter(RowFilter::substrait({1, 2, 3})));
  ASSERT_FALSE(substrait.has_value());
  EXPECT_EQ(substrait.error().kind(), DatabaseErrorKind::NotSupported);

  auto none = union_query_plans({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), DatabaseErrorKind::InvalidInput);
  EXPECT_EQ(none.error().text(), "No plans provided");
}

TEST_F(QueryTest, TwoQueryVectorsOverOneVectorColumn) {
  const std::vector<float> q0 = query_values(4), q1 = query_values(5);
  VectorQueryBuilder b =
      search(q0).add_query_vector(q1).limit(3).selection(ColumnSelection::columns({"id"}));
  // An empty options value means the defaults. Creating the plan without running it allows its
  // shape to be checked apart from the rows.
  auto plan = b.table()->table_create_plan(TableQuery::vector(b.params()), {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ((*plan)->output_partitions(), 1);
  const std::string text = explain_plan_text(**plan, false);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with these lines. The rest of the plan is left open.
  EXPECT_EQ(text.rfind("RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
                       "  UnionExec\n    ProjectionExec: expr=[Int32(0) as query_index, id@0 as id",
                       0),
            0u)
      << text;

  auto rows = drain(vector_query_execute(b));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->names(), (std::vector<std::string>{"query_index", "id", "_distance"}));
  std::vector<int32_t> index = rows->column<columnar::Int32Array>("query_index");
  std::vector<int32_t> ids = rows->column<columnar::Int32Array>("id");
  std::map<int32_t, std::set<int32_t>> found;
  // The ids are grouped by query and compared as sets, because the union promises no order between
  // the rows of the two searches.
  for (size_t i = 0; i < ids.size(); ++i) found[index[i]].insert(ids[i]);
  auto first3 = [](std::vector<int32_t> v) { return std::set<int32_t>(v.begin(), v.begin() + 3); };
  EXPECT_EQ(found[0], first3(brute_force(q0)));
  EXPECT_EQ(found[1], first3(brute_force(q1)));
  // Reading found[0] and found[1] above would add a missing key, so a size of 2 shows that no
  // other query_index turned up.
  EXPECT_EQ(found.size(), 2u);
}

TEST_F(QueryTest, ExplainPlansWithFullBatches) {
  VectorQueryBuilder b = search(query_values(6));
  auto text = b.table()->table_explain_plan(TableQuery::vector(b.params()), false);
  ASSERT_TRUE(text.has_value()) << text.error();
  // A batch size of 7 differs from the default, so finding it in the plan text proves that the
  // option gets as far as the plan.
  auto asked = b.table()->table_create_plan(TableQuery::vector(b.params()), {7});
  ASSERT_TRUE(asked.has_value()) << asked.error();
  auto explained_with_default = b.table()->table_create_plan(TableQuery::vector(b.params()), {});
  ASSERT_TRUE(explained_with_default.has_value());
  EXPECT_NE(text->find("target_batch_size=1024"), std::string::npos) << *text;
  // The explained text must match that of a plan created with default options, so what is shown is
  // what would run.
  EXPECT_EQ(*text, explain_plan_text(**explained_with_default, false));
  EXPECT_NE(explain_plan_text(**asked, false).find("target_batch_size=7"), std::string::npos);

  auto verbose = b.table()->table_explain_plan(TableQuery::vector(b.params()), true);
  ASSERT_TRUE(verbose.has_value()) << verbose.error();
  EXPECT_NE(verbose->find("  schema: "), std::string::npos) << *verbose;
}

TEST_F(QueryTest, ReadFailureMidStreamIsAnItem) {
  // The table is opened through the wrapper while no path is set, so its metadata loads normally.
  auto wrapper = std::make_shared<FailingReads>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), wrapper);
  std::string second;
  {
    // The inner scope releases the dataset guard before the query runs.
    auto guard = t->dataset().get();
    ASSERT_TRUE(guard.has_value());
    // The data file of the second fragment, with ids 40 to 69. Failing this one leaves the first
    // fragment readable, so some batches can come before the error.
    second = (*(*guard).dataset()->manifest->fragments)[1].files[0].path;
  }
  wrapper->fail_reads_of(second);
  // Batches of at most 16 rows split the first fragment's 40 rows, so the stream has several items
  // to deliver.
  auto stream =
      query_execute(new_query_builder(t).selection(ColumnSelection::columns({"id"})), {16});
  // The query itself must start: the failure belongs to a later item and not to planning.
  ASSERT_TRUE(stream.has_value()) << stream.error();
  size_t batches_before = 0, errors = 0;
  while (auto item = stream->next()) {
    if (item->has_value()) {
      // Counts only the batches ahead of the first error; later ones do not show that the stream
      // had been working.
      if (errors == 0) ++batches_before;
      continue;
    }
    ++errors;
    EXPECT_EQ(item->error().kind(), DatabaseErrorKind::Quarn) << item->error();
    // Bounds the loop in case the stream repeats its error on every poll.
    if (errors > 3) break;
  }
  EXPECT_GT(batches_before, 0u);
  EXPECT_GE(errors, 1u);
  // Polled again after the error, the stream still answers.
  (void)stream->next();
}

// Null tables are enough here, because the builders only collect parameters and nothing is
// executed.
TEST(QueryBuilders, Defaults) {
  QueryBuilder plain(nullptr);
  EXPECT_FALSE(plain.params().limit.has_value());
  EXPECT_TRUE(plain.params().prefilter);
  EXPECT_FALSE(plain.params().with_row_id);
  EXPECT_TRUE(std::holds_alternative<ColumnSelection::All>(plain.params().selection.value));

  // Changing prefilter from its default shows that the conversion carries the plain query's
  // settings over, while the vector settings take their own defaults.
  VectorQueryParams converted = new_vector_query(QueryBuilder(nullptr).prefilter(false).params());
  EXPECT_FALSE(converted.base.limit.has_value());
  EXPECT_FALSE(converted.base.prefilter);
  EXPECT_EQ(converted.nprobes, 20u);
  EXPECT_TRUE(converted.use_index);
  EXPECT_TRUE(converted.query_vectors.empty());

  VectorQueryBuilder ten = vector_search(QueryBuilder(nullptr), {1, 2, 3});
  EXPECT_EQ(ten.params().base.limit, 10u);
  ASSERT_EQ(ten.params().query_vectors.size(), 1u);
  EXPECT_EQ(ten.params().query_vectors[0]->type(), DataType::float32());
  EXPECT_EQ(ten.params().query_vectors[0]->length(), 3);
  // The default of 10 fills in only a missing limit; a limit already on the plain builder is kept.
  EXPECT_EQ(vector_search(QueryBuilder(nullptr).limit(3), {1}).params().base.limit, 3u);

  EXPECT_EQ(QueryExecOptions{}.max_rows_per_batch, 1024u);

  UpdateBuilder update = new_update_builder(nullptr).column("path", "'x'").column("name", "'y'");
  // Compared as an ordered list of pairs, so the update must keep the columns in the order they
  // were added.
  EXPECT_EQ(update.request().columns,
            (std::vector<std::pair<std::string, std::string>>{{"path", "'x'"}, {"name", "'y'"}}));
  EXPECT_FALSE(update.request().filter.has_value());

  quarn::MergeInsertRequest none = new_merge_insert_builder(nullptr, "id").request();
  EXPECT_EQ(none.on_keys, std::vector<std::string>{"id"});
  // With no clause chosen, all three actions are off, so each one has to be asked for.
  EXPECT_FALSE(none.update_matched || none.insert_unmatched || none.delete_unmatched_target);
  quarn::MergeInsertRequest all = new_merge_insert_builder(nullptr, "path")
                                      .update_when_matched()
                                      .insert_when_not_matched()
                                      .delete_when_not_matched_by_source("value > 1")
                                      .request();
  EXPECT_TRUE(all.update_matched && all.insert_unmatched && all.delete_unmatched_target);
  EXPECT_EQ(all.delete_condition, "value > 1");
  EXPECT_FALSE(all.update_condition.has_value());
}

TEST(InferVectorColumn, Cases) {
  auto fsl = [](DataType item, int32_t n) { return DataType::fixed_size_list(std::move(item), n); };
  auto f32 = DataType::float32();
  struct Case {
    std::string name;
    columnar::Fields fields;
    std::optional<int32_t> dimension;
    std::string answer;  // the column, or the error text
    // Other marks a case that should succeed, with answer as the column name; any other kind makes
    // answer the expected error text.
    DatabaseErrorKind kind = DatabaseErrorKind::Other;
  };
  // The dimension must match exactly, but the element type is free, as the Int32 case shows. A
  // vector inside a struct is not found, and a missing dimension is printed as 0 in the error
  // text.
  const std::vector<Case> cases = {
      {"one", {Field::make("id", DataType::int32()), Field::make("e", fsl(f32, 768))}, 768, "e"},
      {"none",
       {Field::make("e", fsl(f32, 768))},
       512,
       "No vector column found to match with the query vector dimension: 512",
       DatabaseErrorKind::InvalidInput},
      {"two",
       {Field::make("a", fsl(f32, 768)), Field::make("b", fsl(f32, 768))},
       768,
       "More than one vector columns found, please specify which column to create index or "
       "query: [\"a\", \"b\"]",
       DatabaseErrorKind::Schema},
      {"other dimension no obstacle",
       {Field::make("a", fsl(f32, 768)), Field::make("b", fsl(f32, 512))},
       512,
       "b"},
      {"list of vectors",
       {Field::make("m", DataType::list(Field::make("item", fsl(f32, 128))))},
       128,
       "m"},
      {"int elements", {Field::make("i", fsl(DataType::int32(), 4))}, 4, "i"},
      {"nested never found",
       {Field::make("s", DataType::struct_({Field::make("e", fsl(f32, 4))}))},
       4,
       "No vector column found to match with the query vector dimension: 4",
       DatabaseErrorKind::InvalidInput},
      {"no dimension, none",
       {Field::make("id", DataType::int32())},
       std::nullopt,
       "No vector column found to match with the query vector dimension: 0",
       DatabaseErrorKind::InvalidInput},
      {"no dimension, any size", {Field::make("e", fsl(f32, 3))}, std::nullopt, "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = infer_vector_column(*columnar::Schema::make(c.fields), c.dimension);
    // The two outcomes are checked apart because reading the value of a failed result, or the
    // error of a good one, is not allowed.
    if (c.kind == DatabaseErrorKind::Other) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.answer);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().text(), c.answer);
    }
  }
}

// A table of byte vectors and of several vectors per row.
class OtherVectorsTest : public testing::TableFixture {
 protected:
  static columnar::SchemaRef schema() {
    auto floats = DataType::fixed_size_list(DataType::float32(), 2);
    return columnar::Schema::make(
        {Field::make("id", DataType::int32(), false),
         Field::make("bytes", DataType::fixed_size_list(DataType::uint8(), 2)),
         Field::make("multi", DataType::list(Field::make("item", floats)))});
  }
  void SetUp() override {
    TableFixture::SetUp();
    std::vector<uint8_t> bytes;
    std::vector<float> multi;
    // List offsets need one entry more than there are rows: 0, 2, 4 and so on up to 12 for six
    // rows of two vectors.
    std::vector<int32_t> offsets = {0};
    for (int32_t i = 0; i < 6; ++i) {
      // Row 3 gets the bytes (30, 31), the exact match for the query in ByteColumnCastsTheQuery.
      // The largest value is 51, so all of them fit a byte.
      bytes.insert(bytes.end(), {uint8_t(10 * i), uint8_t(10 * i + 1)});
      // Row i holds the vectors (i, i) and (i, -i).
      multi.insert(multi.end(), {float(i), float(i), float(i), float(-i)});
      offsets.push_back(offsets.back() + 2);
    }
    auto byte_vectors =
        *columnar::FixedSizeListArray::make(columnar::UInt8Array::from(std::move(bytes)), 2);
    auto vectors =
        *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(multi)), 2);
    // Built from the outside in by offsets: each list entry covers two rows of vectors, and each
    // of those covers two floats.
    auto lists = *columnar::ListArray::make(std::move(offsets), vectors, std::nullopt,
                                            Field::make("item", vectors->type()));
    auto batch = *columnar::RecordBatch::make(
        schema(), {columnar::Int32Array::from({0, 1, 2, 3, 4, 5}), byte_vectors, lists});
    quarn::WriteSettings settings;
    settings.mode = quarn::TableWriteMode::Create;
    commit(batch, settings);
  }
  // Names the column explicitly, because bytes and multi both hold vectors of dimension 2 and the
  // inference would refuse to choose.
  VectorQueryBuilder search(std::string column, std::vector<float> q) {
    return vector_search(new_query_builder(table()), q)
        .column(std::move(column))
        .selection(ColumnSelection::columns({"id"}));
  }
};

TEST_F(OtherVectorsTest, ByteColumnCastsTheQuery) {
  // Uncast, the Float32 query would be refused by the byte column's element-type check.
  auto rows = drain(vector_query_execute(
      search("bytes", {30, 31}).limit(1).distance_type(quarn_linalg::DistanceType::Hamming)));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // The query equals row 3 byte for byte, so its Hamming distance is 0 and no other row can tie
  // with it.
  EXPECT_EQ(rows->column<columnar::Int32Array>("id"), std::vector<int32_t>{3});

  // A value no byte can hold fails the cast rather than becoming a null in the query.
  auto out_of_range = vector_query_execute(search("bytes", {300, 31}));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().kind(), DatabaseErrorKind::Arrow) << out_of_range.error();
}

TEST_F(OtherVectorsTest, TwoQueryVectorsOverAListOfVectorsColumn) {
  VectorQueryBuilder b = search("multi", {4, 4}).add_query_vector(std::vector<float>{4, -4});
  auto plan = b.table()->table_create_plan(TableQuery::vector(b.params()), {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string text = explain_plan_text(**plan, false);
  // Neither a query_index nor a union may appear: over this column the two vectors make one
  // search, not one search each.
  EXPECT_EQ(text.find("query_index"), std::string::npos) << text;
  EXPECT_EQ(text.find("UnionExec"), std::string::npos) << text;
  auto rows = drain(vector_query_execute(b.limit(1)));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->names(), (std::vector<std::string>{"id", "_distance"}));
  // Row 4 holds exactly (4, 4) and (4, -4), so both query vectors find a perfect match in the same
  // row.
  EXPECT_EQ(rows->column<columnar::Int32Array>("id"), std::vector<int32_t>{4});

  // Vectors of unequal length would be regrouped across one another.
  auto uneven = vector_query_execute(
      search("multi", {4, 4}).add_query_vector(std::vector<float>{4, -4, 1, 2, 3, 9}));
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().kind(), DatabaseErrorKind::InvalidInput);
  // The message counts vectors from 0, so vector 1 is the second one, here with 6 values against
  // the first one's 2.
  EXPECT_EQ(uneven.error().text(), "Query vector 1 has 6 values, but the first query vector has 2");
}

}  // namespace
}  // namespace quarndb
