/*
 * Runs the provider and the one-shot source against real tables written by the fixture. The first
 * tests fix the schema, then compare scans under projections, filters and limits with known rows,
 * using the recorded object reads to tell whether column data was touched. Further tests cover
 * refused input and the single execution of a one-shot frame. The last part performs the same
 * upsert on two equal tables, once through the merge insert path and once through a join written
 * as data frames, and requires equal rows.
 */
#include "quarn/dataset/table_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <tuple>

#include "platform/query/exec_test_util.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/merge_insert_join.h"
#include "quarn/dataset/write/write_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using query::testing::i32;

using query::testing::sorted_rows;
using query::testing::str;

// A table at `uri_` (or tables in folders under it); `open(true)` reads it through
// `delay_`, which records the path of every object read.
class TableProviderTest : public testing::ScanTable {
 protected:
  // Writes `batch` as a new table at `where` (one fragment).
  static void create(const std::string& where, const RecordBatchRef& batch) {
    // The builder keeps a pointer to these settings, so they must live until the insert has run.
    WriteSettings settings;
    InsertBuilder builder{where, &settings};
    auto schema = quarn_core::schema_from_arrow(*batch->schema());
    ASSERT_TRUE(schema.has_value());
    auto written = insert_builder_execute(
        builder, *schema, {batch->schema(), quarn_sql::BatchStream::from_values({batch})});
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  static DatasetPtr open_at(const std::string& where) {
    auto opened = DatasetBuilder::from_uri(where).load();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::make_shared<const Dataset>(std::move(*opened));
  }

  // Counts the recorded reads whose path has a "/data/" part; reads of other objects, such as
  // those needed to open the table, are left out. Each match adds 1 through the bool.
  size_t data_file_reads() const {
    size_t n = 0;
    for (const std::string& path : delay_->done()) n += path.find("/data/") != std::string::npos;
    return n;
  }

  // A failed creation is reported here, but the result is still dereferenced, so this helper is
  // for datasets that are expected to be accepted.
  static std::shared_ptr<QuarnTableProvider> provider(DatasetPtr dataset, bool with_row_addr) {
    auto made = QuarnTableProvider::try_new(std::move(dataset), with_row_addr);
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  static std::shared_ptr<query::TaskContext> context() {
    return *quarn_sql::shared_session_context(quarn_sql::ExecutionOptions{});
  }
};

// `id` 0..4 and `path` "p0".."p4".
RecordBatchRef id_path_rows() {
  // The rows are written in this order to a new table, so row i has id i, path "p<i>" and row id
  // i. The expected cells in the tests below rely on this.
  return query::testing::batch({"id", "path"},
                               {i32({0, 1, 2, 3, 4}), str({"p0", "p1", "p2", "p3", "p4"})});
}

std::vector<std::string> names_of(const columnar::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& field : schema.fields()) out.push_back(field->name());
  return out;
}

TEST_F(TableProviderTest, SchemaIsTheDatasetsThenRowIdsThenRowAddressesWhenAsked) {
  create(uri_, id_path_rows());
  for (bool with_addr : {false, true}) {
    auto table = provider(open(), with_addr);
    const std::vector<std::string> expected =
        with_addr ? std::vector<std::string>{"id", "path", "_rowid", "_rowaddr"}
                  : std::vector<std::string>{"id", "path", "_rowid"};
    EXPECT_EQ(names_of(*table->schema()), expected);
    // Two data fields put `_rowid` at 2 in both rounds; asking for addresses only appends and
    // moves nothing.
    EXPECT_EQ(table->row_id_idx(), 2);
    EXPECT_EQ(table->row_addr_idx(), with_addr ? std::optional<int>(3) : std::nullopt);
    EXPECT_EQ(table->schema()->field(2)->type(), DataType::uint64());
  }
}

TEST_F(TableProviderTest, AScanReturnsExactlyTheProjectedColumnsInProjectionOrder) {
  create(uri_, id_path_rows());
  struct Case {
    std::optional<std::vector<int>> projection;
    std::vector<std::string> first_row;  // of the rows in row-id order
    bool reads_data;
  };
  // The cases cover reserved columns before data columns, no data column at all, a repeated column
  // and no projection. For {3, 1, 2} the cells are row address 0, path "p0" and row id 0. Only {2}
  // can be answered without opening a data file.
  const std::vector<Case> cases = {
      {std::vector<int>{2, 0}, {"0", "0"}, true},
      {std::vector<int>{2}, {"0"}, false},
      {std::vector<int>{3, 1, 2}, {"0", "p0", "0"}, true},
      {std::vector<int>{1, 1}, {"p0", "p0"}, true},
      {std::nullopt, {"0", "p0", "0", "0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projection ? ::testing::PrintToString(*c.projection) : "none");
    // The second case expects no data read right after the first expected some, so the check of
    // reads needs each delayed open to start a new record.
    auto table = provider(open(/*delayed=*/true), /*with_row_addr=*/true);
    auto plan = table->scan(context(), c.projection, {}, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    // Without a projection the plan must have all four columns of the provider, so the expected
    // schema is built from all positions.
    std::vector<int> positions = c.projection.value_or(std::vector<int>{0, 1, 2, 3});
    columnar::Fields wanted;
    for (int p : positions) wanted.push_back(table->schema()->field(p));
    EXPECT_EQ(names_of(*(*plan)->schema()), names_of(*columnar::Schema::make(wanted)));
    for (size_t i = 0; i < wanted.size(); ++i)
      EXPECT_EQ((*plan)->schema()->field(int(i))->type(), wanted[i]->type());

    auto batches = query::collect(*plan, context());
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    const std::vector<std::string> got = query::testing::rows(*batches);
    ASSERT_EQ(got.size(), 5u);
    std::string first;
    // Joins the cells with "|", the form in which `rows` gives a row: {"0", "p0", "0"} becomes
    // "0|p0|0".
    for (const std::string& cell : c.first_row) first += (first.empty() ? "" : "|") + cell;
    EXPECT_EQ(got[0], first);
    // Checked after the plan has been collected, so reads made during execution count as well as
    // those made by planning.
    EXPECT_EQ(data_file_reads() > 0, c.reads_data);
  }
}

TEST_F(TableProviderTest, FiltersReachTheScannerAsOneAndInOrderAndAreExact) {
  create(uri_, id_path_rows());
  auto table = provider(open(), false);
  // Over the five rows, id > 0 leaves 1 to 4 and path < "p3" leaves 0 to 2, so together they keep
  // rows 1 and 2. Each filter drops a row that the other keeps, so losing either would show.
  const query::LogicalExpr greater = query::binary(query::col("id"), query::Operator::Gt,
                                                   query::lit(query::ScalarValue::int32(0)));
  const query::LogicalExpr less = query::binary(query::col("path"), query::Operator::Lt,
                                                query::lit(query::ScalarValue::utf8("p3")));
  EXPECT_EQ(table->supports_filters({greater, less}),
            (std::vector<query::FilterSupport>{query::FilterSupport::Exact,
                                               query::FilterSupport::Exact}));

  // Asks for the scanner before planning, where the joined filter can still be inspected as an
  // expression.
  auto scanner = table->scanner_for(std::vector<int>{2}, {greater, less}, std::nullopt);
  ASSERT_TRUE(scanner.has_value()) << scanner.error();
  ASSERT_TRUE(scanner->filter.has_value());
  // Compares the expression tree, so the operands must also be in the order given, not just select
  // the same rows.
  EXPECT_EQ(std::get<query::LogicalExpr>(scanner->filter->value),
            query::binary(greater, query::Operator::And, less));

  // The filter columns are read for the filter and are not returned.
  auto plan = table->scan(context(), std::vector<int>{2, 1}, {greater, less}, std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto batches = query::collect(*plan, context());
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  // The projection {2, 1} returns row id and path. The id column serves the first filter and must
  // not appear in the result.
  EXPECT_EQ(query::testing::rows(*batches), (std::vector<std::string>{"1|p1", "2|p2"}));
}

TEST_F(TableProviderTest, ALimitIsAppliedWithoutOffset) {
  create(uri_, id_path_rows());
  auto table = provider(open(), false);
  // Covers a limit of nothing, one within the table and one beyond it: over five rows, 0, 2 and 9
  // give 0, 2 and 5 rows.
  for (int64_t limit : {0, 2, 9}) {
    auto plan = table->scan(context(), std::vector<int>{0}, {}, limit);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto batches = query::collect(*plan, context());
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    EXPECT_EQ(query::testing::rows(*batches).size(), size_t(std::min<int64_t>(limit, 5)));
    auto scanner = table->scanner_for(std::vector<int>{0}, {}, limit);
    EXPECT_EQ(scanner->limit, limit);
    EXPECT_EQ(scanner->offset, std::nullopt);
  }
}

TEST_F(TableProviderTest, ScannerErrorsReachTheEngineAsExternalErrors) {
  create(uri_, id_path_rows());
  auto table = provider(open(), false);
  // The two inputs fail at different steps: position 7 in the projection loop of `scanner_for`,
  // and limit -1 later, when the limit is set on the scanner. The message names 3 columns because
  // this provider has no row addresses.
  for (const auto& [projection, limit, text] :
       std::vector<std::tuple<std::vector<int>, std::optional<int64_t>, std::string>>{
           {{7}, std::nullopt, "projection position 7 is outside the table's 3 columns"},
           {{0}, -1, "Limit must be non-negative"}}) {
    auto plan = table->scan(context(), projection, {}, limit);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), query::ErrorKind::External);
    EXPECT_NE(plan.error().to_string().find(text), std::string::npos) << plan.error().to_string();
    // The payload type matters as well as the kind, since `from_query_error` recognises the
    // engine's own error only by this cast.
    ASSERT_NE(dynamic_cast<const QuarnErrorPayload*>(plan.error().payload().get()), nullptr);
  }
}

TEST_F(TableProviderTest, ADatasetThatHoldsAReservedNameIsRefused) {
  create(uri_, id_path_rows());
  for (std::string_view reserved : {quarn_core::kRowIdColumn, quarn_core::kRowAddrColumn}) {
    // Works on copies of the dataset and its manifest, so the rename of field 1 exists only in
    // memory and the written table keeps its schema.
    Dataset renamed = *open();
    auto manifest = std::make_shared<quarn_table::Manifest>(*renamed.manifest);
    manifest->schema.fields[1].name = std::string(reserved);
    renamed.manifest = manifest;
    // Row addresses are not requested, and yet a field named like the row address column must be
    // refused.
    auto made = QuarnTableProvider::try_new(std::make_shared<const Dataset>(renamed), false);
    ASSERT_FALSE(made.has_value());
    testing::expect_error_text(made.error(), quarn_core::QuarnErrorKind::Schema,
                               fmt::format("already has a field named {}", reserved));
  }
}

TEST_F(TableProviderTest, AOneShotFrameRunsOnceAndASecondRunIsAnError) {
  const RecordBatchRef batch = id_path_rows();
  auto frame =
      read_one_shot(context(), {batch->schema(), quarn_sql::SqlBatchStream::from_values({batch})});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  auto first = frame->collect();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(query::testing::rows(*first).size(), 5u);
  // Runs the same frame again. The first collect took the stream out of the partition, so this one
  // must fail instead of returning an empty result.
  auto second = frame->collect();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), query::ErrorKind::Execution);
  EXPECT_EQ(second.error().message(), kOneShotConsumedTwice);

  // Built directly, since the frame gives no access to its partition. The debug text uses the
  // schema only, so an empty stream will do.
  OneShotPartitionStream partition(batch->schema(), quarn_sql::SqlBatchStream::from_values({}));
  EXPECT_EQ(partition.debug(),
            fmt::format("OneShotPartitionStream {{ schema: {} }}", batch->schema()->debug()));
}

// ---- merge insert through data frames ----------------------------------------------------

constexpr int32_t kDim = 4;

// The embedding length must equal the list size used in `image_rows`, so both take it from `kDim`.
// The desc column has to admit nulls, which `image_rows` puts there.
SchemaRef image_schema() {
  return columnar::Schema::make(
      {Field::make("id", DataType::utf8(), false), Field::make("path", DataType::utf8(), false),
       Field::make("name", DataType::utf8(), false),
       Field::make("idxed", DataType::boolean(), false), Field::make("desc", DataType::utf8()),
       Field::make("embedding", DataType::fixed_size_list(DataType::float32(), kDim))});
}

// Image rows for `paths`; `round` changes every value but the path.
RecordBatchRef image_rows(const std::vector<std::string>& paths, int round) {
  std::vector<std::string> ids, names, descs;
  std::vector<bool> flags;
  std::vector<float> items;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The factor 31 keeps the ids of one batch apart. Row 1 in round 1 gives 1 * 31 + 1 = 32,
    // written as "0020".
    ids.push_back(fmt::format("{:04x}", i * 31 + size_t(round)));
    names.push_back(fmt::format("IMG_{}_{}.jpg", i, round));
    // Rows with an even index get an empty text, which `texts` turns into null for this column, so
    // nulls pass through the merge too.
    descs.push_back(i % 2 ? fmt::format("a picture, round {}", round) : "");
    flags.push_back((i + size_t(round)) % 2 == 0);
    // Values are laid out row after row, `kDim` for each, as the list array below expects. Row 1
    // in round 1 starts at 1.1 and continues with 2.1, 3.1 and 4.1.
    for (int32_t d = 0; d < kDim; ++d) items.push_back(float(i) + float(round) / 10 + float(d));
  }
  // The views point into the strings of `values`, which must stay alive until the array has been
  // built. Empty strings become null only when the caller asks for it.
  auto texts = [](const std::vector<std::string>& values, bool empty_is_null) {
    std::vector<std::optional<std::string_view>> views;
    for (const std::string& v : values)
      views.push_back(empty_is_null && v.empty() ? std::nullopt
                                                 : std::optional<std::string_view>(v));
    return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
  };
  std::vector<std::optional<bool>> flag_values(flags.begin(), flags.end());
  auto embedding =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
  return columnar::RecordBatch::make(
             image_schema(), {texts(ids, false), texts(paths, false), texts(names, false),
                              query::testing::bools(flag_values), texts(descs, true), embedding})
      .value();
}

class OneBatch final : public quarn_sql::SyncBatchReader {
 public:
  explicit OneBatch(RecordBatchRef batch) : batch_(std::move(batch)) {}
  SchemaRef schema() const override { return image_schema(); }
  // The exchange leaves null behind, so the batch is handed out once and every later call returns
  // null.
  Result<RecordBatchRef> next() override { return std::exchange(batch_, nullptr); }

 private:
  RecordBatchRef batch_;
};

// Matched rows are replaced and unmatched source rows inserted. The builder gets no dataset here;
// the target is passed along with the request when the merge is run or its job is built.
MergeInsertRequest upsert_on_path() {
  MergeInsertRequest request = new_merge_insert_builder(nullptr, "path");
  request.update_matched = true;
  request.insert_unmatched = true;
  return request;
}

// Every live row of the newest version, without row ids, sorted.
std::vector<std::string> table_rows(const DatasetPtr& dataset) {
  auto table = QuarnTableProvider::try_new(dataset, false);
  EXPECT_TRUE(table.has_value());
  // The data columns are the positions below the row id, so this projection leaves out `_rowid`.
  // The two tables are to be compared by content, not by where their rows are stored.
  std::vector<int> data(size_t((*table)->row_id_idx()));
  std::iota(data.begin(), data.end(), 0);
  // The scan does not use its context, so null is enough for planning; the collect below gets a
  // real one.
  auto plan = (*table)->scan(nullptr, data, {}, std::nullopt);
  EXPECT_TRUE(plan.has_value());
  auto batches = query::collect(*plan, *quarn_sql::shared_session_context({}));
  EXPECT_TRUE(batches.has_value());
  return sorted_rows(*batches);
}

// The join of merge_insert_join.h written as data frames: the one-shot source, fully outer
// joined on `path` with every column of the provider under "target_".
Result<quarn_sql::SqlSchemaStream> joined_through_frames(const DatasetPtr& dataset,
                                                         const RecordBatchRef& source) {
  auto ctx = *quarn_sql::shared_session_context({});
  QUARN_ASSIGN_OR_RETURN(
      query::DataFrame incoming,
      read_one_shot(ctx, {source->schema(), quarn_sql::SqlBatchStream::from_values({source})}));
  QUARN_ASSIGN_OR_RETURN(query::DataFrame target, dataset_data_frame(ctx, dataset, false));
  std::vector<query::LogicalExpr> renamed;
  // The prefix keeps the two sides apart, as both have a column named path. It goes on the
  // reserved column as well, so `_rowid` becomes "target__rowid".
  for (const auto& field : target.schema()->fields()) {
    renamed.push_back(query::LogicalExpr(query::AliasExpr{
        query::Box<query::LogicalExpr>(query::col(field->name())), "target_" + field->name()}));
  }
  auto prefixed = target.select(renamed);
  if (!prefixed) return std::unexpected(quarn_core::sql_error_to_quarn_error(prefixed.error()));
  // A full join keeps the rows without a partner on either side. For the test below that is 3
  // matched paths, 2 found only in the source and 3 found only in the target.
  auto joined = incoming.join(*prefixed, query::JoinType::Full, {{"path", "target_path"}});
  if (!joined) return std::unexpected(quarn_core::sql_error_to_quarn_error(joined.error()));
  // This execution uses up the one-shot source, so `joined` serves only for its schema afterwards.
  auto stream = joined->execute_stream();
  if (!stream) return std::unexpected(quarn_core::sql_error_to_quarn_error(stream.error()));
  return quarn_sql::SqlSchemaStream{joined->schema(), std::move(*stream)};
}

TEST_F(TableProviderTest, AMergeInsertJoinedThroughFramesGivesTheTableOfTheMergeInsertPath) {
  const std::vector<std::string> paths = {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg",
                                          "/p/d.jpg", "/p/e.jpg", "/p/f.jpg"};
  // Three paths replaced, two new.
  const RecordBatchRef incoming =
      image_rows({"/p/b.jpg", "/p/new1.jpg", "/p/d.jpg", "/p/new2.jpg", "/p/f.jpg"}, 1);
  // Each way of merging gets its own table with the same starting rows, so neither run can see the
  // other's commit.
  const std::string own_uri = uri_ + "/own";
  const std::string frames_uri = uri_ + "/frames";
  create(own_uri, image_rows(paths, 0));
  create(frames_uri, image_rows(paths, 0));

  DatasetPtr own = open_at(own_uri);
  auto expected = execute_merge_insert(own, upsert_on_path(), std::make_unique<OneBatch>(incoming));
  ASSERT_TRUE(expected.has_value()) << expected.error();

  DatasetPtr frames = open_at(frames_uri);
  // Done in steps here: the job is built from the dataset, the join is supplied from outside, and
  // `merge_insert_joined` returns a transaction that changes the table only when committed below.
  auto job = build_merge_insert_job(frames, upsert_on_path());
  ASSERT_TRUE(job.has_value()) << job.error();
  auto joined = joined_through_frames(frames, incoming);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  auto merged = merge_insert_joined(*job, incoming->schema(), std::move(*joined));
  ASSERT_TRUE(merged.has_value()) << merged.error();
  CommitRequest commit;
  commit.destination = frames;
  auto committed = commit_builder_execute(std::move(commit), merged->transaction);
  ASSERT_TRUE(committed.has_value()) << committed.error();

  // Checked against fixed numbers first, so two runs that are wrong in the same way cannot pass:
  // new1 and new2 are inserted, and b, d and f are updated.
  EXPECT_EQ(merged->counts.inserted_rows, 2u);
  EXPECT_EQ(merged->counts.updated_rows, 3u);
  EXPECT_EQ(expected->counts.inserted_rows, merged->counts.inserted_rows);
  EXPECT_EQ(expected->counts.updated_rows, merged->counts.updated_rows);
  // Opened again because `own` still stands for the version before the merge.
  const std::vector<std::string> want = table_rows(open_at(own_uri));
  // Six starting rows plus two inserted make 8; the three updates replace rows and add none.
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(table_rows(open_at(frames_uri)), want);
}

}  // namespace
}  // namespace quarn
