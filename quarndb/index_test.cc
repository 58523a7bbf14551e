/*
 * Tests index creation, listing, statistics and removal at three levels. The sub-vector suggestion
 * and the creation plan are checked as plain functions, with a callback in place of the table's
 * row count. Table methods then run against a recording engine that keeps the calls it gets and
 * answers from prepared data, which shows what a table asks for, under which lock and with how
 * many store writes. The last test drives the real engine through a whole index life on a scalar
 * column. Expected parameter records are built by small helpers and compared by value.
 */
#include "quarndb/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/log.h"
#include "quarndb/index_engine.h"
#include "quarndb/table.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using columnar::DataType;
using quarn::IndexFormatVersion;
using quarn_index::EngineIndexType;

// The full text of the PQ warning; the tests check that it appears exactly for the dimensions that
// neither 16 nor 8 divides.
constexpr std::string_view kWarning =
    "The dimension of the vector is not divisible by 8 or 16, which may cause performance "
    "degradation in PQ";

// 768 gives 768 / 16 = 48. 24 is not a multiple of 16 but of 8, so it gives 3. 100 is a multiple
// of neither and falls back to 1 with a warning. 0 divides evenly and gives 0 without one.
TEST(SuggestedSubVectors, DividesBySixteenThenEightElseOneWithAWarning) {
  const struct {
    uint32_t dimension, sub_vectors;
    bool warns;
  } cases[] = {{768, 48, false}, {1536, 96, false}, {24, 3, false}, {8, 1, false},
               {100, 1, true},   {12, 1, true},     {0, 0, false}};
  for (const auto& c : cases) {
    // A new capture for each dimension, so that a warning from an earlier case cannot satisfy a
    // later one.
    base::LogCapture capture(base::LevelFilter::Warn);
    EXPECT_EQ(suggested_sub_vectors(c.dimension), c.sub_vectors) << c.dimension;
    EXPECT_EQ(capture.contains(kWarning), c.warns) << c.dimension;
    if (c.warns) {
      // The log target is part of what is checked, since log filters select by it.
      EXPECT_EQ(capture.records().front().target, "quarndb::index::vector");
    }
  }
  // With warnings off nothing is written.
  base::LogCapture quiet(base::LevelFilter::Error);
  EXPECT_EQ(suggested_sub_vectors(100), 1u);
  EXPECT_TRUE(quiet.records().empty());
}

// The parameter record an engine call was given, copied out of the interface.
using RecordedParams =
    std::variant<quarn::ScalarIndexParams, quarn::InvertedIndexParams, quarn::VectorIndexParams>;

// The engine gets its parameters through a base reference, so the concrete type is found by trying
// the known ones in turn. The last branch dereferences without a test: a fourth parameter type
// needs a branch of its own before it.
RecordedParams copy_params(const quarn::IndexParams& params) {
  const auto any = params.as_any();
  if (const auto* p = any.as<quarn::ScalarIndexParams>()) return *p;
  if (const auto* p = any.as<quarn::InvertedIndexParams>()) return *p;
  return *any.as<quarn::VectorIndexParams>();
}

// Compares two records by what the engine would act on. The alternatives are compared first, which
// makes the `std::get` calls below certain to find the type they ask for.
bool same(const RecordedParams& a, const RecordedParams& b) {
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<quarn::ScalarIndexParams>(&a)) {
    return s->kind() == std::get<quarn::ScalarIndexParams>(b).kind();
  }
  if (const auto* i = std::get_if<quarn::InvertedIndexParams>(&a)) {
    return i->options() == std::get<quarn::InvertedIndexParams>(b).options();
  }
  // All three parts count: the same stages with another metric or file version are a different
  // index.
  const auto& v = std::get<quarn::VectorIndexParams>(a);
  const auto& w = std::get<quarn::VectorIndexParams>(b);
  return v.stages() == w.stages() && v.metric_type() == w.metric_type() &&
         v.version() == w.version();
}

// The IVF stage a plan is expected to hold. The defaults, 50 iterations and a sample rate of 256,
// are what the tests expect when a kind does not pass its own values on; the remaining settings
// are the same in all cases.
quarn_index::IvfBuildParams ivf(uint64_t partitions, uint64_t max_iters = 50,
                                uint64_t sample_rate = 256) {
  quarn_index::IvfBuildParams p;
  p.num_partitions = partitions;
  p.max_iters = max_iters;
  p.sample_rate = sample_rate;
  p.shuffle_partition_batches = 10240;
  p.shuffle_partition_concurrency = 2;
  p.use_residual = true;
  return p;
}
// The PQ stage a plan is expected to hold. The sample rate is fixed at 256, so the cases that ask
// for 7 also show that their value does not reach this stage.
quarn_index::PQBuildParams pq(size_t sub_vectors, size_t max_iters) {
  quarn_index::PQBuildParams p;
  p.num_sub_vectors = sub_vectors;
  p.num_bits = 8;
  p.max_iters = max_iters;
  p.kmeans_redos = 1;
  p.sample_rate = 256;
  return p;
}
quarn_index::HnswBuildParams hnsw(uint64_t m, uint64_t ef) {
  return quarn_index::HnswBuildParams{7, m, ef, 2};
}

// A vector column type: a fixed-size list whose length is the dimension, of 32-bit floats unless
// told otherwise.
DataType vectors(int32_t dimension, DataType item = DataType::float32()) {
  return DataType::fixed_size_list(std::move(item), dimension);
}

// Goes from a requested kind and a column type to the engine's index type and parameter record,
// for requests that are accepted.
TEST(IndexCreationPlan, KindsTypesAndTheirEngineRecords) {
  struct Case {
    std::string name;
    IndexKind kind;
    DataType type;
    // What the counting callback answers. It stays 0 where the kind does not need it or where an
    // empty table is the point of the case.
    uint64_t rows;
    EngineIndexType engine_type;
    RecordedParams params;
    bool warns = false;
  };
  using V = quarn::VectorIndexParams;
  using S = quarn::ScalarIndexParams;
  using Kind = quarn::ScalarIndexKind;
  const auto L2 = DistanceType::L2;
  // Sets an option explicitly, so that the case shows the request's own options arriving in the
  // engine's record.
  quarn_index::InvertedIndexParams positions_off;
  positions_off.with_position = false;
  // The 300 is the sample rate given in the `ivf hnsw sq` case, where it is expected in this stage
  // as well as in the IVF stage.
  quarn_index::SQBuildParams sq{300, 8};
  // Without a given count, the plain IVF kinds take the square root of the rows: 10,000 rows give
  // 100 partitions and 99 rows give 9. The HNSW kinds count differently: 5,000,000 rows of 768
  // values give 3, far below the root of about 2,236. The UINT64_MAX cases sit at the edge of 32
  // bits: as a double that number rounds to 2^64, whose root 2^32 is one more than UINT32_MAX, the
  // value expected.
  const Case cases[] = {
      {"auto on 768-d vectors",
       {IndexKind::Auto{}},
       vectors(768),
       10'000,
       EngineIndexType::Vector,
       V({ivf(100), pq(48, 50)}, L2, IndexFormatVersion::Legacy)},
      {"auto on text",
       {IndexKind::Auto{}},
       DataType::utf8(),
       0,
       EngineIndexType::BTree,
       S(Kind::BTree)},
      {"btree on a date",
       {IndexKind::BTree{}},
       DataType::date32(),
       0,
       EngineIndexType::BTree,
       S(Kind::BTree)},
      {"bitmap",
       {IndexKind::Bitmap{}},
       DataType::uint8(),
       0,
       EngineIndexType::Bitmap,
       S(Kind::Bitmap)},
      {"label list",
       {IndexKind::LabelList{}},
       DataType::list(DataType::utf8()),
       0,
       EngineIndexType::LabelList,
       S(Kind::LabelList)},
      {"fts on large text",
       {IndexKind::FTS{positions_off}},
       DataType::large_utf8(),
       0,
       EngineIndexType::Inverted,
       quarn::InvertedIndexParams(positions_off)},
      // The kind's sample rate and iterations do not reach the IVF stage.
      {"ivf flat",
       {IndexKind::IvfFlat{DistanceType::Cosine, std::nullopt, 7, 9}},
       vectors(8),
       99,
       EngineIndexType::Vector,
       V({ivf(9)}, DistanceType::Cosine, IndexFormatVersion::V3)},
      {"ivf pq of 12 values",
       {IndexKind::IvfPq{.num_partitions = 4, .sample_rate = 7, .max_iterations = 30}},
       vectors(12),
       0,
       EngineIndexType::Vector,
       V({ivf(4), pq(1, 30)}, L2, IndexFormatVersion::Legacy),
       true},
      {"ivf pq of 24 values",
       {IndexKind::IvfPq{.num_partitions = 4, .sample_rate = 7, .max_iterations = 30}},
       vectors(24),
       0,
       EngineIndexType::Vector,
       V({ivf(4), pq(3, 30)}, L2, IndexFormatVersion::Legacy)},
      {"ivf pq looks through one list",
       {IndexKind::IvfPq{.num_partitions = 4}},
       DataType::list(vectors(768, DataType::float16())),
       0,
       EngineIndexType::Vector,
       V({ivf(4), pq(48, 50)}, L2, IndexFormatVersion::Legacy)},
      {"ivf pq with no rows",
       {IndexKind::IvfPq{.distance_type = DistanceType::Dot, .num_sub_vectors = 2}},
       vectors(8),
       0,
       EngineIndexType::Vector,
       V({ivf(1), pq(2, 50)}, DistanceType::Dot, IndexFormatVersion::Legacy)},
      {"ivf pq partitions stay within 32 bits",
       {IndexKind::IvfPq{.num_sub_vectors = 2}},
       vectors(8),
       UINT64_MAX,
       EngineIndexType::Vector,
       V({ivf(UINT32_MAX), pq(2, 50)}, L2, IndexFormatVersion::Legacy)},
      {"ivf hnsw sq over 1,000 rows",
       {IndexKind::IvfHnswSq{L2, std::nullopt, 300, 20, 16, 100}},
       vectors(768),
       1'000,
       EngineIndexType::Vector,
       V({ivf(1, 20, 300), hnsw(16, 100), sq}, L2, IndexFormatVersion::V3)},
      {"ivf hnsw pq",
       {IndexKind::IvfHnswPq{L2, std::nullopt, std::nullopt, 4, 300, 20, 16, 100}},
       vectors(768),
       5'000'000,
       EngineIndexType::Vector,
       V({ivf(3, 20, 300), hnsw(16, 100), pq(48, 50)}, L2, IndexFormatVersion::V3)},
      {"ivf hnsw partitions stay within 32 bits",
       {IndexKind::IvfHnswSq{}},
       vectors(768),
       UINT64_MAX,
       EngineIndexType::Vector,
       V({ivf(UINT32_MAX), hnsw(20, 150), quarn_index::SQBuildParams{256, 8}}, L2,
         IndexFormatVersion::V3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema holds the single column `c`, the name that the requests below use.
    auto schema = columnar::Schema::make({columnar::Field::make("c", c.type)});
    int counted = 0;
    base::LogCapture capture(base::LevelFilter::Warn);
    // Stands in for the table's row count and notes how often it is asked.
    auto plan = plan_index_creation(c.kind, {"c"}, *schema, [&]() -> Result<uint64_t> {
      ++counted;
      return c.rows;
    });
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->column, "c");
    EXPECT_EQ(plan->index_type, c.engine_type);
    EXPECT_TRUE(same(copy_params(*plan->params), c.params));
    // Checked in both directions: a dimension that divides evenly has to stay silent too.
    EXPECT_EQ(capture.contains(kWarning), c.warns);
    // Counting rows may be skipped when a kind has no use for it, but it may not happen twice.
    EXPECT_LE(counted, 1);
  }
}

// The counts an IVF-PQ request leaves open: partitions from the table's rows (√rows, at
// least 1), sub-vectors from the dimension (÷16, else ÷8, else 1 with a warning); given
// counts ask for neither.
TEST(IndexCreationPlan, IvfPqCountsFilledIn) {
  struct Case {
    uint64_t rows;
    DataType type;
    // Empty means that the plan has to work the count out; a number has to come through unchanged.
    std::optional<uint32_t> partitions, sub_vectors;  // given
    uint64_t want_partitions, want_sub_vectors;
    // The exact number of row counts, stricter than the upper bound in the test above.
    int counted;
    bool warns;
  };
  // The square root is cut, not rounded: 99 rows give 9 although the root is 9.95, and 100 rows
  // give 10. 40 is no multiple of 16, so the sub-vectors come from 40 / 8 = 5, while 128 gives 128
  // / 16 = 8. The row with one list level takes the dimension of the vectors inside it, 32 / 16 =
  // 2.
  const Case cases[] = {
      {0, vectors(128), std::nullopt, std::nullopt, 1, 8, 1, false},
      {1, vectors(40), std::nullopt, std::nullopt, 1, 5, 1, false},
      {2, vectors(12), std::nullopt, std::nullopt, 1, 1, 1, true},
      {3, vectors(16), std::nullopt, std::nullopt, 1, 1, 1, false},
      {99, vectors(16), std::nullopt, std::nullopt, 9, 1, 1, false},
      {100, vectors(16), std::nullopt, std::nullopt, 10, 1, 1, false},
      {100, DataType::list(vectors(32)), std::nullopt, std::nullopt, 10, 2, 1, false},
      // Neither the rows nor the dimension are looked at, even of a type no lookup allows.
      {100, DataType::list(DataType::list(vectors(12))), 7, 3, 7, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string() + " rows " + std::to_string(c.rows));
    auto schema = columnar::Schema::make({columnar::Field::make("c", c.type)});
    int counted = 0;
    base::LogCapture capture(base::LevelFilter::Warn);
    auto plan = plan_index_creation(
        {IndexKind::IvfPq{.distance_type = DistanceType::Cosine,
                          .num_partitions = c.partitions,
                          .num_sub_vectors = c.sub_vectors,
                          .max_iterations = 30}},
        {"c"}, *schema, [&]() -> Result<uint64_t> {
          ++counted;
          return c.rows;
        });
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->index_type, EngineIndexType::Vector);
    // The name carried by the vector parameter record itself, not the name under which an index is
    // stored.
    EXPECT_EQ(plan->params->index_name(), "__quarn_vector_index");
    // Iterations given as 30 reach the PQ stage, while the IVF stage keeps its 50.
    EXPECT_TRUE(same(copy_params(*plan->params),
                     quarn::VectorIndexParams({ivf(c.want_partitions), pq(c.want_sub_vectors, 30)},
                                              DistanceType::Cosine, IndexFormatVersion::Legacy)));
    EXPECT_EQ(counted, c.counted);
    EXPECT_EQ(capture.contains(kWarning), c.warns);
  }
  // Two list levels pass the type check; the dimension lookup then refuses them.
  auto schema = columnar::Schema::make(
      {columnar::Field::make("c", DataType::list(DataType::list(vectors(8))))});
  // Partitions are given but sub-vectors are not, so the dimension has to be looked up and the
  // lookup fails. The same shape passed in the last row above because both counts were given
  // there.
  auto deep = plan_index_creation({IndexKind::IvfPq{.num_partitions = 2}}, {"c"}, *schema,
                                  []() -> Result<uint64_t> { return 10u; });
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), DatabaseErrorKind::Quarn);
  // Matches the fixed part of the message; the rest describes the type found.
  EXPECT_NE(deep.error().to_string().find(
                "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but "),
            std::string::npos)
      << deep.error();
  // A column of Int32 values is refused before anything is counted.
  auto ints = columnar::Schema::make({columnar::Field::make("c", DataType::int32())});
  int counted = 0;
  // Nothing is given, so a plan would need the row count; the callback shows that the type check
  // comes before it.
  auto refused = plan_index_creation({IndexKind::IvfPq{}}, {"c"}, *ints, [&]() -> Result<uint64_t> {
    ++counted;
    return 10u;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Invalid input, An IVF PQ index cannot be created on the column `c` which has data "
            "type Int32");
  EXPECT_EQ(counted, 0);
}

// Refusals with their kind and whole text. The scalar kinds answer a schema error, while the IVF
// PQ and IVF Flat kinds answer invalid input for a type they do not take.
TEST(IndexCreationPlan, RefusedRequests) {
  struct Case {
    IndexKind kind;
    DataType type;
    DatabaseErrorKind error_kind;
    std::string text;  // the whole display text
    // One column unless a case says otherwise; the first two cases ask for none and for two.
    std::vector<std::string> columns = {"c"};
  };
  // No columns and two columns get the same message, because the check is for exactly one. A list
  // of vectors is refused by the HNSW kinds, which want the fixed-size list itself, whereas IVF PQ
  // looks through one list level.
  const Case cases[] = {
      {{IndexKind::BTree{}},
       DataType::utf8(),
       DatabaseErrorKind::Schema,
       "Schema Error: Multi-column (composite) indices are not yet supported",
       {}},
      {{IndexKind::BTree{}},
       DataType::utf8(),
       DatabaseErrorKind::Schema,
       "Schema Error: Multi-column (composite) indices are not yet supported",
       {"c", "c"}},
      {{IndexKind::Auto{}},
       DataType::binary(),
       DatabaseErrorKind::InvalidInput,
       "Invalid input, there are no indices supported for the field `c` with the data type "
       "Binary"},
      {{IndexKind::BTree{}},
       DataType::large_utf8(),
       DatabaseErrorKind::Schema,
       "Schema Error: A BTree index cannot be created on the field `c` which has data type "
       "LargeUtf8"},
      {{IndexKind::Bitmap{}},
       DataType::large_utf8(),
       DatabaseErrorKind::Schema,
       "Schema Error: A Bitmap index cannot be created on the field `c` which has data type "
       "LargeUtf8"},
      {{IndexKind::LabelList{}},
       DataType::large_list(DataType::int32()),
       DatabaseErrorKind::Schema,
       "Schema Error: A LabelList index cannot be created on the field `c` which has data type "
       "LargeList(Field { name: \"item\", data_type: Int32, nullable: true, dict_id: 0, "
       "dict_is_ordered: false, metadata: {} })"},
      {{IndexKind::FTS{}},
       DataType::int32(),
       DatabaseErrorKind::Schema,
       "Schema Error: A FTS index cannot be created on the field `c` which has data type Int32"},
      {{IndexKind::IvfPq{}},
       DataType::utf8(),
       DatabaseErrorKind::InvalidInput,
       "Invalid input, An IVF PQ index cannot be created on the column `c` which has data type "
       "Utf8"},
      {{IndexKind::IvfFlat{}},
       vectors(8, DataType::int32()),
       DatabaseErrorKind::InvalidInput,
       "Invalid input, An IVF Flat index cannot be created on the column `c` which has data "
       "type FixedSizeList(Field { name: \"item\", data_type: Int32, nullable: true, dict_id: "
       "0, dict_is_ordered: false, metadata: {} }, 8)"},
      {{IndexKind::IvfHnswPq{}},
       DataType::list(vectors(8)),
       DatabaseErrorKind::Schema,
       "Schema Error: Column 'c' is not a FixedSizeList"},
      {{IndexKind::IvfHnswSq{}},
       DataType::list(vectors(8)),
       DatabaseErrorKind::Schema,
       "Schema Error: Column 'c' is not a FixedSizeList"},
  };
  for (const Case& c : cases) {
    auto schema = columnar::Schema::make({columnar::Field::make("c", c.type)});
    // The row count succeeds here, so a refusal cannot come from counting.
    auto plan =
        plan_index_creation(c.kind, c.columns, *schema, []() -> Result<uint64_t> { return 10u; });
    ASSERT_FALSE(plan.has_value()) << c.text;
    EXPECT_EQ(plan.error().kind(), c.error_kind) << c.text;
    EXPECT_EQ(plan.error().to_string(), c.text);
  }
  // Two List levels around the vectors: the engine's dimension lookup refuses them.
  auto nested = columnar::Schema::make(
      {columnar::Field::make("c", DataType::list(DataType::list(vectors(8))))});
  auto deep = plan_index_creation({IndexKind::IvfPq{.num_partitions = 2}}, {"c"}, *nested,
                                  []() -> Result<uint64_t> { return 10u; });
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), DatabaseErrorKind::Quarn);
  // The schema has `c` and not `nope`. The failed column lookup keeps its own error kind and is
  // not reported as an unsupported type.
  auto missing = plan_index_creation({IndexKind::BTree{}}, {"nope"}, *nested,
                                     []() -> Result<uint64_t> { return 10u; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseErrorKind::Arrow);
}

// Records what a table asks of the engine and answers as it is told.
class RecordingEngine final : public IndexEngine {
 public:
  struct Creation {
    // Stored as an owned string, since the view the engine is given need not outlive the call.
    std::string column;
    EngineIndexType type;
    std::optional<std::string> name;
    RecordedParams params;
    bool replace;
  };

  // Ignores the dataset and answers a new list copied from `records`, so a test can change
  // `records` between calls.
  quarn_core::Result<quarn::IndexListPtr> load_indices(const quarn::Dataset&) const override {
    return std::make_shared<const quarn::IndexList>(records);
  }
  quarn_core::Result<std::string> index_statistics(const quarn::Dataset&,
                                                   std::string_view name) const override {
    // A prepared document comes first, then the error a test has set, and last the "name=<name>"
    // error that the interface specifies for an unknown name. The difference between the last two
    // is what the statistics test relies on.
    auto it = documents.find(std::string(name));
    if (it == documents.end()) {
      if (statistics_error) return std::unexpected(statistics_error());
      return std::unexpected(quarn_core::QuarnError::index_not_found(fmt::format("name={}", name)));
    }
    return it->second;
  }
  quarn_core::Result<void> create_index(quarn::Dataset&, std::string_view column,
                                        EngineIndexType type, std::optional<std::string> name,
                                        const quarn::IndexParams& params,
                                        bool replace) const override {
    // Runs while the table is still inside its engine call, which lets a test look at the table's
    // lock at that moment. It comes before the mutex is taken, so the hook does not run under it.
    if (during_creation) during_creation();
    std::lock_guard lock(mu_);
    // The parameters are copied because the engine is lent them by reference for the length of the
    // call.
    creations.push_back({std::string(column), type, std::move(name), copy_params(params), replace});
    return {};
  }
  quarn_core::Result<void> remove_named_index(quarn::Dataset&,
                                              std::string_view name) const override {
    // Refuses whatever the name, as if no index bore it; a removal that succeeds is tested with
    // the real engine.
    return std::unexpected(quarn_core::QuarnError::index_not_found(fmt::format("name={}", name)));
  }

  // The answers, set by the test before it calls the table. The mutex does not cover them.
  quarn::IndexList records;
  std::map<std::string, std::string> documents;
  std::function<quarn_core::QuarnError()> statistics_error;
  std::function<void()> during_creation;
  // Mutable, like the mutex, because the interface's methods are const; appended to under the
  // mutex.
  mutable std::vector<Creation> creations;

 private:
  mutable std::mutex mu_;
};

// Each test gets a table from `create_abc` in the fixture's directory and opens it with the real
// engine through `table` or with a recording one through `doubled`.
class IndexTableTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    create_abc();
  }
  // Calls that change something in the store.
  static size_t writes(const objstore::testing::CountingStore& store) {
    using objstore::testing::Operation;
    size_t n = 0;
    // The list decides what counts as a write. An operation left out of it would pass unseen
    // through the checks that expect zero writes.
    for (Operation op :
         {Operation::Put, Operation::PutMultipart, Operation::PutPart, Operation::CompleteMultipart,
          Operation::Delete, Operation::Copy, Operation::CopyIfNotExists, Operation::Rename,
          Operation::RenameIfNotExists, Operation::DeleteStream}) {
      n += store.count(op);
    }
    return n;
  }
  // Opens the fixture's table and puts the given engine in place of its own. A store passed along
  // is handed to the table, which is how a test counts what reaches it.
  std::shared_ptr<NativeTable> doubled(
      std::shared_ptr<RecordingEngine> engine,
      std::shared_ptr<objstore::testing::WrappingStore> store = nullptr) {
    auto t = table(std::nullopt, runtime::system_clock(), std::move(store));
    t->set_index_engine(std::move(engine));
    return t;
  }
};

// Looks at the lock from inside the engine call, then at the one call that was recorded.
TEST_F(IndexTableTest, CreationCallsTheEngineOnceUnderTheWriteLock) {
  auto engine = std::make_shared<RecordingEngine>();
  auto t = doubled(engine);
  bool write_locked = false;
  engine->during_creation = [&] {
    auto& lock = const_cast<runtime::RawRwLock&>(t->dataset().raw_lock());
    // A shared lock cannot be had while a writer holds the lock, so a failed attempt is the proof
    // looked for. If the attempt succeeds, the lock is given back at once, as it would otherwise
    // stay held after the hook.
    write_locked = !lock.try_lock_shared();
    if (!write_locked) lock.unlock_shared();
  };
  ASSERT_TRUE(index_builder_execute(new_index_builder(t, "path", {IndexKind::Auto{}})).has_value());
  EXPECT_TRUE(write_locked);
  ASSERT_EQ(engine->creations.size(), 1u);
  const auto& made = engine->creations.front();
  EXPECT_EQ(made.column, "path");
  EXPECT_EQ(made.type, EngineIndexType::BTree);
  // The request names no index, and the table passes that on; forming "<column>_idx" is left to
  // the engine.
  EXPECT_EQ(made.name, std::nullopt);
  // The builder replaces an existing index unless told otherwise.
  EXPECT_TRUE(made.replace);
  EXPECT_TRUE(same(made.params, quarn::ScalarIndexParams(quarn::ScalarIndexKind::BTree)));
}

// Without a partition count the table's own rows decide: 16 rows, √16 = 4 partitions.
TEST_F(IndexTableTest, AutoOnAVectorColumnCountsTheTablesRows) {
  // 128 equal values, cut into lists of 8, make the 16 rows. Their content does not matter,
  // because the recording engine builds nothing.
  std::vector<std::optional<double>> values(16 * 8, 0.5);
  auto vectors = columnar::FixedSizeListArray::make(query::testing::f64(values), 8);
  ASSERT_TRUE(vectors.has_value());
  auto schema = columnar::Schema::make({columnar::Field::make("v", (*vectors)->type())});
  auto batch = columnar::RecordBatch::make(schema, {*vectors});
  ASSERT_TRUE(batch.has_value());
  const std::string uri = "file-object-store://" + (dir_ / "vectors").string();
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  quarn::InsertBuilder builder{uri, &settings};
  auto written = quarn::insert_builder_execute(
      builder, *quarn_core::schema_from_arrow(*schema),
      quarn::WriteStream{schema, quarn_sql::BatchStream::from_values({*batch})});
  ASSERT_TRUE(written.has_value()) << written.error();
  // Wraps the dataset just written, so the rows counted are those of this table and not of the
  // fixture's.
  auto t = NativeTable::from_dataset("vectors", uri, std::move(*written), std::nullopt);
  auto engine = std::make_shared<RecordingEngine>();
  t->set_index_engine(engine);

  ASSERT_TRUE(index_builder_execute(new_index_builder(t, "v", {IndexKind::Auto{}})).has_value());
  ASSERT_EQ(engine->creations.size(), 1u);
  EXPECT_EQ(engine->creations[0].type, EngineIndexType::Vector);
  // With 8 values to a vector there is 8 / 8 = 1 sub-vector, and the automatic choice is IVF PQ
  // with the L2 distance.
  EXPECT_TRUE(same(
      engine->creations[0].params,
      quarn::VectorIndexParams({ivf(4), pq(1, 50)}, DistanceType::L2, IndexFormatVersion::Legacy)));
}

// Counts store operations to show that a refused request fails before it changes anything, with
// the recording engine and then with the real one.
TEST_F(IndexTableTest, RefusedRequestsAndCheckedOutTablesWriteNothing) {
  // A row appended through another handle gives the table a newer version, so version 1, checked
  // out below, is an old one.
  append_elsewhere(testing::path_rows({"d"}, {4}));
  auto counting = std::make_shared<objstore::testing::CountingStore>(plain_store());
  auto engine = std::make_shared<RecordingEngine>();
  auto t = doubled(engine, counting);
  // The first is refused for the type of `value`; the second is built field by field to leave its
  // column list empty.
  const std::pair<IndexBuilder, std::string> refused[] = {
      {new_index_builder(t, "value", {IndexKind::FTS{}}),
       "A FTS index cannot be created on the field `value` which has data type Int32"},
      {IndexBuilder{{IndexKind::BTree{}}, {}, t, true},
       "Multi-column (composite) indices are not yet supported"},
  };
  for (const auto& [builder, text] : refused) {
    auto result = index_builder_execute(builder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), text);
  }
  // From here on the table is fixed to version 1, and both creation and removal have to be refused
  // with the same message.
  ASSERT_TRUE(t->table_checkout(1).has_value());
  auto checked_out = index_builder_execute(new_index_builder(t, "path", {IndexKind::BTree{}}));
  ASSERT_FALSE(checked_out.has_value());
  EXPECT_EQ(checked_out.error().kind(), DatabaseErrorKind::InvalidInput);
  EXPECT_EQ(checked_out.error().text(), kCheckedOutMessage);
  auto removal = t->table_named_index_op("path_idx");
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error().text(), kCheckedOutMessage);
  // The refusals happen in the table: the engine was not asked to create anything, and nothing was
  // written to the store.
  EXPECT_TRUE(engine->creations.empty());
  EXPECT_EQ(writes(*counting), 0u);
  // A refused change leaves the table on the version that was checked out.
  EXPECT_TRUE(t->dataset().get()->held().is_time_travel());

  // The real engine refuses the same way before it writes anything.
  auto real = table(std::nullopt, runtime::system_clock(), counting);
  // Uses the same counting store, so the zero below covers the operations of both tables.
  ASSERT_TRUE(real->table_checkout(1).has_value());
  EXPECT_FALSE(index_builder_execute(new_index_builder(real, "path", {IndexKind::BTree{}})));
  EXPECT_EQ(writes(*counting), 0u);
}

// Checks how index records and statistics documents are joined into a listing: order, column
// names, type texts and the end at the first failure.
TEST_F(IndexTableTest, ListingThroughTheEngine) {
  // Columns path (id 0) and a struct s (1) holding x (2).
  auto fields = columnar::Fields{columnar::Field::make("x", DataType::int32())};
  auto schema = columnar::Schema::make({columnar::Field::make("path", DataType::utf8(), false),
                                        columnar::Field::make("s", DataType::struct_(fields))});
  auto s = columnar::StructArray::make(fields, {query::testing::i32({1})});
  ASSERT_TRUE(s.has_value());
  auto batch = columnar::RecordBatch::make(schema, {query::testing::str({"a"}), *s});
  ASSERT_TRUE(batch.has_value());
  const std::string uri = "file-object-store://" + (dir_ / "nested").string();
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  quarn::InsertBuilder builder{uri, &settings};
  auto written = quarn::insert_builder_execute(
      builder, *quarn_core::schema_from_arrow(*schema),
      quarn::WriteStream{schema, quarn_sql::BatchStream::from_values({*batch})});
  ASSERT_TRUE(written.has_value()) << written.error();

  auto engine = std::make_shared<RecordingEngine>();
  quarn::IndexMetadata on_x;
  on_x.name = "s.x_idx";
  // Field id 2 is the nested `x`. The listing resolves it to the field's own name, so the expected
  // column is `x` and not `s.x`.
  on_x.fields = {2};
  quarn::IndexMetadata on_path;
  on_path.name = "path_idx";
  on_path.fields = {0};
  // Not in the order of the fields; the listing has to keep the order of the records.
  engine->records = {on_x, on_path};
  // Neither text is in upper case, and `btree` would be refused by the strict reader; the listing
  // takes both.
  engine->documents = {{"s.x_idx", R"({"index_type":"btree"})"},
                       {"path_idx", R"({"index_type":"LabelList"})"}};
  auto t = NativeTable::from_dataset("nested", uri, std::move(*written), std::nullopt);
  t->set_index_engine(engine);
  auto listed = t->table_list_indices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<IndexConfig>{{"s.x_idx", IndexType::BTree, {"x"}},
                                               {"path_idx", IndexType::LabelList, {"path"}}}));
  // One failure ends the listing.
  quarn::IndexMetadata dangling;
  dangling.name = "gone";
  // The schema has no field with this id. The uuid is set because the message names it.
  dangling.fields = {99};
  dangling.uuid = base::Uuid::new_v4().bytes();
  engine->records.push_back(dangling);
  // A readable document for the dangling record, so that its field is the one thing wrong with it.
  engine->documents["gone"] = R"({"index_type":"FTS"})";
  auto failed = t->table_list_indices();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Runtime error: The index with name gone and uuid " +
                base::Uuid(dangling.uuid).to_string() +
                " referenced a field with id 99 which does not exist in the schema");
  // Without the dangling record the listing would work again, so the next failure comes from the
  // changed type text alone.
  engine->records.pop_back();
  engine->documents["path_idx"] = R"({"index_type":"IVF_HNSW_FLAT"})";
  failed = t->table_list_indices();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "Runtime error: error parsing index type: Invalid input, the input value "
            "IVF_HNSW_FLAT is not a valid IndexType");
}

// Separates two errors of the same kind: an unknown name is an empty answer, any other missing
// index is an error.
TEST_F(IndexTableTest, StatisticsNoneOnlyForTheNameNoIndexBears) {
  auto engine = std::make_shared<RecordingEngine>();
  auto t = doubled(engine);
  // No document is set, so the engine answers `IndexNotFound` with "name=path", the name that was
  // asked for, and the table turns that into an empty answer.
  auto none = t->table_index_stats("path");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  // An index whose column is gone is missing in another sense: reported, not hidden.
  engine->statistics_error = [] { return quarn_core::QuarnError::index_not_found("path_idx"); };
  auto gone = t->table_index_stats("path_idx");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), DatabaseErrorKind::Quarn);
  // Back to the default answer, although a prepared document would be used first anyway.
  engine->statistics_error = nullptr;
  engine->documents["path_idx"] =
      R"({"num_indexed_rows":3,"num_unindexed_rows":0,"indices":[{"index_type":"BTree"}],"num_indices":1})";
  auto stats = t->table_index_stats("path_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(*stats, (IndexStatistics{3, 0, IndexType::BTree, std::nullopt, 1u}));
}

// The engine for real, on the scalar path.
TEST_F(IndexTableTest, BTreeOnPathCreatedListedReportedAndRemoved) {
  auto t = table();
  // The version is noted first, because the checks below count commits from it.
  const uint64_t before = t->table_version().value();
  ASSERT_TRUE(
      index_builder_execute(new_index_builder(t, "path", {IndexKind::BTree{}})).has_value());
  // Creating an index commits exactly one version.
  EXPECT_EQ(t->table_version().value(), before + 1);
  auto listed = t->table_list_indices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<IndexConfig>{{"path_idx", IndexType::BTree, {"path"}}}));
  auto stats = t->table_index_stats("path_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  // The three rows of the table are all indexed and none is left over, in a single index; a scalar
  // index has no distance.
  EXPECT_EQ(*stats, (IndexStatistics{3, 0, IndexType::BTree, std::nullopt, 1u}));
  // The index is named after its column; the bare column name is no index.
  auto bare = t->table_index_stats("path");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(*bare, std::nullopt);

  // Removing a name no index bears fails and commits nothing.
  const uint64_t indexed = t->table_version().value();
  // Unlike statistics, where an unknown name is an empty answer, a removal of one is an error that
  // keeps the engine's own kind.
  auto missing = t->table_named_index_op("path");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseErrorKind::Quarn);
  ASSERT_NE(missing.error().quarn_error(), nullptr);
  EXPECT_EQ(missing.error().quarn_error()->kind(), quarn_core::QuarnErrorKind::IndexNotFound);
  // Versions count up from 1 without gaps here, so their number equals the latest version, and an
  // extra commit would show as one more.
  EXPECT_EQ(t->table_list_versions().value().size(), indexed);

  ASSERT_TRUE(t->table_named_index_op("path_idx").has_value());
  // Removal is a commit of its own, on top of the one that made the index.
  EXPECT_EQ(t->table_version().value(), indexed + 1);
  EXPECT_TRUE(t->table_list_indices().value().empty());
  // Once removed, the index is an unknown name like any other: an empty answer and no error.
  EXPECT_EQ(t->table_index_stats("path_idx").value(), std::nullopt);
}

}  // namespace
}  // namespace quarndb
