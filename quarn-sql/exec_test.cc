/*
 * Tests sessions, plan execution, the reader-to-stream bridge and partition slices on small
 * two-column Int64 batches. Environment settings are read by the code under test on each call, so
 * tests that need them absent skip when they are set, and the ExecEnv tests skip when theirs is
 * missing. ScriptedReader and drain work as a pair: one feeds batches and errors in, the other
 * turns what comes out into a single string to compare.
 */
#include "quarn-sql/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/runtime/thread_pool.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::Int64Array;
using quarn_core::QuarnErrorKind;

// Built once and kept, so the batches, plans and readers here all share the same schema object,
// and comparing a stream's schema with it holds.
SchemaRef schema_ab() {
  static const SchemaRef s = columnar::Schema::make(
      {columnar::Field::make("a", DataType::int64()), columnar::Field::make("b", DataType::int64())});
  return s;
}

RecordBatchRef batch(std::vector<int64_t> a, std::vector<int64_t> b) {
  // Taken before a is moved from in the next statement. It is the row count of the whole batch, so
  // b has to have the same length.
  int64_t n = static_cast<int64_t>(a.size());
  return columnar::RecordBatch::make(schema_ab(), {Int64Array::from(std::move(a)),
                                                   Int64Array::from(std::move(b))},
                                     n)
      .value();
}

std::vector<int64_t> column_values(const RecordBatchRef& batch, int i) {
  std::vector<int64_t> out;
  // The cast is unchecked: column i must be Int64. Nulls are not looked at, which is fine for
  // batches built by the helper above.
  const auto& column = static_cast<const Int64Array&>(*batch->column(i));
  for (int64_t r = 0; r < column.length(); ++r) out.push_back(column.value(r));
  return out;
}

// Tests presence only, so a variable set to an empty text counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

TEST(OneShotExec, HandsItsStreamOverOnce) {
  PlanRef plan = one_shot_exec_new({schema_ab(), SqlBatchStream::from_values({batch({1}, {2})})});
  EXPECT_EQ(plan->name(), "OneShotExec");
  EXPECT_TRUE(plan->children().empty());
  EXPECT_EQ(plan->output_partitions(), 1);
  // The rows come from a stream that has not been read yet, so no exact count can be given.
  EXPECT_FALSE(plan->statistics().value().num_rows.is_exact());
  EXPECT_EQ(plan->display(), "OneShotStream: columns=[a,b]");
  // Default options mean no spilling and no explicit size. The options do not matter to this test;
  // what counts is that the first run takes the stream out of the node.
  auto stream = execute_plan(plan, {});
  ASSERT_TRUE(stream.has_value());
  auto rows = query::collect_stream(std::move(*stream)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(column_values(rows[0], 1), std::vector<int64_t>{2});
  EXPECT_EQ(plan->display(), "OneShotStream: EXHAUSTEDcolumns=[a,b]");
  // The same plan object is run again. It still has one partition, so the refusal comes from the
  // node itself and not from the partition check.
  auto again = execute_plan(plan, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().to_string().find("OneShotExec has already been executed"),
            std::string::npos);
}

TEST(ExecutePlan, RefusesMoreThanOnePartition) {
  // Each inner list is one partition, so this plan has two partitions of one batch each.
  PlanRef two = query::memory_exec(schema_ab(), {{batch({1}, {1})}, {batch({2}, {2})}}).value();
  auto stream = execute_plan(two, {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), QuarnErrorKind::Internal);
}

TEST(ExecSettings, DefaultsAndExplicitValues) {
  // An explicit size and a false flag are decided before the environment is read, so these two
  // checks hold anywhere and stand ahead of the skip.
  EXPECT_EQ(memory_pool_size(12345), 12345u);
  EXPECT_FALSE(spilling_enabled(false));
  if (env_set("QUARN_MEM_POOL_SIZE") || env_set("QUARN_BYPASS_SPILLING"))
    GTEST_SKIP() << "needs an environment without the settings";
  EXPECT_EQ(memory_pool_size(std::nullopt), kDefaultMemoryPoolSize);
  EXPECT_TRUE(spilling_enabled(true));
}

TEST(SessionContexts, DefaultSizeIsSharedExplicitSizeIsNot) {
  if (env_set("QUARN_MEM_POOL_SIZE") || env_set("QUARN_BYPASS_SPILLING"))
    GTEST_SKIP() << "needs an environment without the settings";
  auto spill1 = shared_session_context({std::nullopt, true}).value();
  auto spill2 = shared_session_context({std::nullopt, true}).value();
  auto plain = shared_session_context({std::nullopt, false}).value();
  // Compares pointers: both calls must return the very same context, not just equal settings.
  EXPECT_EQ(spill1, spill2);
  EXPECT_NE(spill1, plain);
  EXPECT_EQ(spill1->memory_pool()->limit(), kDefaultMemoryPoolSize);
  EXPECT_TRUE(spill1->config().spill_enabled);
  EXPECT_TRUE(spill1->disk_manager()->enabled());
  EXPECT_EQ(plain->memory_pool()->limit(), std::nullopt);
  EXPECT_FALSE(plain->config().spill_enabled);
  // An explicit default-sized request still meets the shared context.
  EXPECT_EQ(shared_session_context({.mem_pool_size = kDefaultMemoryPoolSize, .use_spilling = true})
                .value(),
            spill1);
  // 4096 differs from the default, so this context is built for this call alone and its pool has
  // that limit.
  auto own = shared_session_context({.mem_pool_size = 4096, .use_spilling = true}).value();
  EXPECT_NE(own, spill1);
  EXPECT_EQ(own->memory_pool()->limit(), 4096u);
}

// Yields the scripted batches, an error in place of each null one, then the end; counts
// its reads.
class ScriptedReader final : public SyncBatchReader {
 public:
  explicit ScriptedReader(std::vector<RecordBatchRef> items, int* reads)
      : items_(std::move(items)), reads_(reads) {}
  SchemaRef schema() const override { return schema_ab(); }
  quarn_core::Result<RecordBatchRef> next() override {
    // Counted through a pointer because the reader itself is moved into the stream; the int must
    // outlive it. The call that reports the end is counted too.
    ++*reads_;
    if (i_ == items_.size()) return RecordBatchRef{};
    RecordBatchRef item = items_[i_++];
    if (!item) return std::unexpected(quarn_core::QuarnError::arrow("disk gone"));
    return item;
  }

 private:
  std::vector<RecordBatchRef> items_;
  size_t i_ = 0;
  int* reads_;
};

// Pulls the whole stream, then twice more, and describes the items.
std::string drain(SqlSchemaStream& stream) {
  std::string out;
  // extra counts the ends seen, not the items, so errors and batches do not bring the loop closer
  // to stopping. An item that followed an end would show up between the end marks.
  for (int extra = 0; extra < 3;) {
    auto item = stream.batches.next();
    if (!item) {
      out += "end;";
      ++extra;
    } else if (!item->has_value()) {
      out += (item->error().kind() == query::ErrorKind::Arrow ? "arrow:" : "other:") +
             item->error().to_string() + ";";
    } else {
      out += std::to_string((**item)->num_rows()) + ";";
    }
  }
  return out;
}

TEST(ReaderIntoStream, YieldsItemsAndStopsAtTheEnd) {
  // The null entry becomes an error between two good batches, so the expected text is "2;", then
  // the arrow error, then "1;end;end;end;".
  std::vector<RecordBatchRef> items = {batch({1, 2}, {3, 4}), nullptr, batch({5}, {6})};
  for (bool in_pool : {false, true}) {
    SCOPED_TRACE(in_pool);
    int reads = 0;
    auto stream = reader_into_stream(std::make_unique<ScriptedReader>(items, &reads));
    EXPECT_EQ(stream.schema, schema_ab());
    std::string out;
    if (in_pool) {
      // The single worker is taken up by drain, which waits for each read. A read queued for that
      // same worker could never start, so finishing at all shows that reads run elsewhere.
      auto pool = runtime::ThreadPool::create({.name = "exec-test", .worker_threads = 1}).value();
      // get waits for the task, so capturing the local stream by reference is sound here.
      out = pool.spawn([&] { return drain(stream); }).get().value();
    } else {
      out = drain(stream);
    }
    EXPECT_EQ(out.substr(0, 2), "2;");
    EXPECT_NE(out.find("arrow:"), std::string::npos) << out;
    EXPECT_NE(out.find("disk gone"), std::string::npos) << out;
    // The one-row batch after the error must still arrive: an error does not end the stream.
    EXPECT_TRUE(out.ends_with(";1;end;end;end;")) << out;
    EXPECT_EQ(reads, 4);  // three items and the end, never again after it
  }
}

query::DataFrame frame() {
  // One partition with one batch of three rows: a is 1, 1, 2, so the partition with value 1 covers
  // rows [0, 2) and the one with value 2 covers [2, 3).
  PlanRef plan = query::memory_exec(schema_ab(), {{batch({1, 1, 2}, {10, 11, 12})}}).value();
  return query::DataFrame(plan, query::TaskContext::make_default());
}

TEST(PartitionedDataFrame, RefusesBadPartitionColumns) {
  struct Case {
    std::vector<std::string> columns;
    query::ErrorKind kind;
    std::string text;
  };
  // No column, too many, and one the schema does not have. The first two are refused by count
  // alone; only the last gets as far as the field names.
  for (const auto& c : std::vector<Case>{
           {{}, query::ErrorKind::Execution, "No partition columns specified"},
           {{"a", "b"}, query::ErrorKind::NotImplemented, "Only one partition column supported"},
           {{"z"}, query::ErrorKind::Execution, "Partition column 'z' not found"}}) {
    auto read = partitioned_dataframe_stream(frame(), c.columns);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind);
    EXPECT_NE(read.error().to_string().find(c.text), std::string::npos) << c.text;
  }
}

TEST(PartitionedDataFrame, HandsOutPendingSlicesWithoutThePartitionColumn) {
  auto read = partitioned_dataframe_stream(frame(), {"a"}).value();
  ASSERT_EQ(read.schema->fields().size(), 1u);
  EXPECT_EQ(read.schema->fields()[0]->name(), "b");
  EXPECT_EQ(read.partition_column, "a");
  auto input = read.stream.next();
  ASSERT_TRUE(input && input->has_value());
  RecordBatchRef rows = **input;
  // Listed in reverse because slices are taken from the back: [0, 2) comes out first with 10 and
  // 11, then [2, 3) with 12.
  read.pending = {{rows, 2, 3}, {rows, 0, 2}};
  auto first = partition_slices_next(read).value();
  EXPECT_EQ(first->schema()->fields().size(), 1u);
  EXPECT_EQ(column_values(first, 0), (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(column_values(partition_slices_next(read).value(), 0), std::vector<int64_t>{12});
  // An empty list is a normal end, given as a null batch and not as an error.
  EXPECT_EQ(partition_slices_next(read).value(), nullptr);
  // Starts inside the batch but ends at 9, past its 3 rows.
  read.pending = {{rows, 2, 9}};
  auto bad = partition_slices_next(read);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QuarnErrorKind::InvalidInput);
}

// Each of these runs in a process of its own with the variable set (see CMakeLists.txt).
TEST(ExecEnvBadPoolSize, WarnsAndUsesTheDefault) {
  if (!env_set("QUARN_MEM_POOL_SIZE")) GTEST_SKIP() << "needs its own process";
  // Needs a value that the size parser rejects. The pool size test below reads the same variable
  // but expects 2048, so the two cannot pass in one process.
  EXPECT_EQ(memory_pool_size(std::nullopt), kDefaultMemoryPoolSize);
  EXPECT_EQ(memory_pool_size(7), 7u);
}

TEST(ExecEnvPoolSize, SizedContextsAreNotShared) {
  if (!env_set("QUARN_MEM_POOL_SIZE")) GTEST_SKIP() << "needs its own process";
  EXPECT_EQ(memory_pool_size(std::nullopt), 2048u);
  auto one = shared_session_context({std::nullopt, true}).value();
  auto two = shared_session_context({std::nullopt, true}).value();
  // Neither call names a size, yet the contexts differ: the 2048 from the environment is not the
  // default, so sharing is passed over.
  EXPECT_NE(one, two);
  EXPECT_EQ(one->memory_pool()->limit(), 2048u);
}

TEST(ExecEnvBypassSpilling, AnyValueTurnsSpillingOff) {
  if (!env_set("QUARN_BYPASS_SPILLING")) GTEST_SKIP() << "needs its own process";
  EXPECT_FALSE(spilling_enabled(true));
  // The caller asks for spilling, but the variable turns it off before a slot is chosen, so the
  // result is the context without spilling and its pool has no limit.
  auto context = shared_session_context({std::nullopt, true}).value();
  EXPECT_EQ(context->memory_pool()->limit(), std::nullopt);
  EXPECT_FALSE(context->config().spill_enabled);
}

}  // namespace
}  // namespace quarn_sql
