/*
 * Tests of the two row-column nodes, run over small in-memory inputs whose schema is an int32 `v`
 * followed by `_rowid`. The address tests share a fixture that builds a dataset with or without
 * stable row ids and a loader that counts its calls, so that they can tell a reused column from a
 * translated one and one map load from two. The replay tests execute one node several times and
 * compare what its readers saw. Two of them use one-shot inputs, one to count how far the source
 * was pulled, the other to send an error through the split.
 */
#include "quarn/io/exec/rowids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/query/operators.h"
#include "quarn-core/mask.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::row_address;
using quarn_table::Fragment;
using testing::u64_column;

columnar::SchemaRef ids_schema() {
  return columnar::Schema::make(
      {columnar::Field::make("v", columnar::DataType::int32()), quarn_table::row_id_field()});
}

// Builds a batch with one row per entry of `ids`, where nullopt becomes a null `_rowid`. The value
// 7 in `v` is filler that no test reads.
columnar::RecordBatchRef ids_batch(std::vector<std::optional<uint64_t>> ids) {
  std::vector<int32_t> values(ids.size(), 7);
  return *columnar::RecordBatch::make(
      ids_schema(),
      {columnar::Int32Array::from(std::move(values)),
       columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(ids))},
      int64_t(ids.size()));
}

query::PlanRef memory(std::vector<std::vector<columnar::RecordBatchRef>> partitions) {
  return *query::memory_exec(ids_schema(), std::move(partitions));
}

class AddRowAddrExecTest : public ::testing::Test {
 protected:
  // Fragments 3 and 5 with stable row ids [100, 200) and [500, 600).
  DatasetPtr stable() {
    // The ids start away from zero and leave a gap between the fragments, so an id can't be
    // mistaken for its offset or its address. Id 150 is offset 50 of fragment 3, 599 is offset 99
    // of fragment 5, and 200 belongs to neither because the ranges exclude their end.
    auto fragment = [&](uint64_t id, uint64_t first) {
      const uint32_t rows[] = {100};
      Fragment f{id, {fixture_.write_file(false, {0}, rows)}, {}, {}, 100};
      f.row_id_meta = quarn_table::row_id_sequence_to_pb(quarn_table::RowIdSequence{
          {quarn_table::U64Segment{quarn_table::U64Segment::Range{first, first + 100}}}});
      return f;
    };
    return std::make_shared<const Dataset>(
        fixture_.dataset({fragment(3, 100), fragment(5, 500)}, quarn_table::kFlagStableRowIds));
  }
  DatasetPtr plain() { return std::make_shared<const Dataset>(fixture_.dataset({})); }

  // The loader counts its calls.
  RowIdIndexLoader counted() {
    // Captures the fixture by pointer, so a node built with this loader must not load after the
    // test has ended. The counter is atomic because the load runs in the background, away from the
    // thread that checks it.
    return [this](const Dataset& dataset) {
      loads_.fetch_add(1);
      return load_row_id_index(dataset);
    };
  }

  // Drains one partition. It uses EXPECT because gtest's ASSERT macros return without a value and
  // need a void function. A failed collect gives an empty list, which the callers that check the
  // size then notice.
  std::vector<columnar::RecordBatchRef> run(const AddRowAddrExec& node, int partition = 0) {
    auto stream = node.execute(partition, nullptr);
    EXPECT_TRUE(stream.has_value());
    auto batches = std::move(*stream).collect();
    EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
    return batches.value_or(std::vector<columnar::RecordBatchRef>{});
  }

  testing::FragmentFixture fixture_;
  std::atomic<int> loads_{0};
};

TEST_F(AddRowAddrExecTest, WithoutStableRowIdsTheRowIdColumnIsReused) {
  auto node =
      AddRowAddrExec::make(memory({{ids_batch({4, std::nullopt, 9})}}), plain(), 2, counted());
  ASSERT_TRUE(node.has_value()) << node.error();
  auto out = run(**node);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->schema()->field(2)->name(), "_rowaddr");
  // Compares pointers, not values: the new column has to be the very `_rowid` array, with its null
  // in the second row included.
  EXPECT_EQ(out[0]->column(2).get(), out[0]->column(1).get());
  EXPECT_EQ((*node)->display(), "AddRowAddrExec");
}

TEST_F(AddRowAddrExecTest, StableRowIdsAreTranslatedNullsKeptAndMissingIdsFail) {
  // The address column goes to position 0, in front of the input's fields. `rowid_pos` still says
  // 1 because it counts in the input schema, not in the output.
  auto node = AddRowAddrExec::make(
      memory({{ids_batch({150, std::nullopt, 599}), ids_batch({101, 200})}}), stable(), 0);
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ((*node)->rowid_pos(), 1u);
  auto stream = (*node)->execute(0, nullptr);
  ASSERT_TRUE(stream.has_value());
  auto first = stream->next();
  ASSERT_TRUE(first && first->has_value()) << first->error().to_string();
  EXPECT_EQ((**first)->schema()->field(0)->name(), "_rowaddr");
  EXPECT_EQ(
      u64_column(***first, "_rowaddr"),
      (std::vector<std::optional<uint64_t>>{row_address(3, 50), std::nullopt, row_address(5, 99)}));
  // The second batch mixes a known id, 101, with 200, one past the end of fragment 3's range. One
  // missing id fails the whole batch, and only when that batch is pulled, after the first one was
  // delivered.
  auto second = stream->next();
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().message(), "AddRowAddrExec: rowid not found in index: 200");
}

TEST_F(AddRowAddrExecTest, TwoStreamsLoadTheMapOnceAndAFailedLoadFailsEveryBatch) {
  auto node = AddRowAddrExec::make(memory({{ids_batch({150})}, {ids_batch({599})}}), stable(), 0,
                                   counted());
  ASSERT_TRUE(node.has_value());
  std::vector<columnar::RecordBatchRef> a, b;
  // Two threads execute different partitions of one node, so both may ask for the map at the same
  // time. The count of 1 below holds only if they share the load.
  std::thread other([&] { b = run(**node, 1); });
  a = run(**node, 0);
  other.join();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(u64_column(*b[0], "_rowaddr")[0], row_address(5, 99));
  EXPECT_EQ(loads_.load(), 1);
  // A rebuilt node loads its own map.
  auto rebuilt = (*node)->with_new_children({memory({{ids_batch({150})}})});
  ASSERT_TRUE(rebuilt.has_value());
  run(*(*rebuilt)->as<AddRowAddrExec>());
  EXPECT_EQ(loads_.load(), 2);
  // An empty child list is refused, since the node needs exactly one input.
  EXPECT_FALSE((*node)->with_new_children({}).has_value());

  // Ids 1 and 2 are missing from the map as well, but the text checked below is the loader's, so
  // the batches fail on the load and not on the lookup.
  auto failing = AddRowAddrExec::make(
      memory({{ids_batch({1}), ids_batch({2})}}), stable(), 0,
      [](const Dataset&) -> Result<RowIdIndexPtr> {
        return std::unexpected(quarn_core::QuarnError::internal("no map today"));
      });
  ASSERT_TRUE(failing.has_value());
  // Executing succeeds even though the load is bound to fail; the error arrives with the batches.
  // Pulling twice shows that the stream doesn't end after the first failure and that the second
  // batch reports the same cause.
  auto stream = (*failing)->execute(0, nullptr);
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 2; ++i) {
    auto item = stream->next();
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_NE(item->error().to_string().find("no map today"), std::string::npos);
  }
}

TEST_F(AddRowAddrExecTest, AnInputWithoutRowIdsIsRefused) {
  auto input = *query::memory_exec(
      columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32())}), {{}});
  auto node = AddRowAddrExec::make(input, plain(), 0);
  ASSERT_FALSE(node.has_value());
  EXPECT_NE(node.error().to_string().find("rowid field not found in input schema"),
            std::string::npos);
}

// A leaf whose statistics are given.
class StatsLeaf final : public query::ExecutionPlan {
 public:
  explicit StatsLeaf(query::Statistics stats) : stats_(std::move(stats)) {}
  std::string name() const override { return "StatsLeaf"; }
  columnar::SchemaRef schema() const override { return ids_schema(); }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  query::Result<query::PlanRef> with_new_children(std::vector<query::PlanRef>) const override {
    return shared_from_this();
  }
  query::Result<query::RecordBatchStream> execute(
      int, std::shared_ptr<query::TaskContext>) const override {
    // The stream is empty because the tests ask this leaf only for its schema and statistics.
    return query::stream_of({});
  }
  query::Result<query::Statistics> statistics() const override { return stats_; }
  std::string display() const override { return "StatsLeaf"; }

 private:
  query::Statistics stats_;
  query::PlanProperties properties_;
};

TEST_F(AddRowAddrExecTest, StatisticsAddTheAddressColumnsBytes) {
  using E = query::Estimate<int64_t>;
  struct Case {
    E rows;
    E row_id_nulls;
    E total_before;
    E total_after;
  };
  // The added bytes are max(8 n, 64) + 96, plus a null bitmap if nulls are known. For 1000 rows
  // that is 8000 + 96 = 8096, and with 3 nulls 125 more, 8221. For 100 rows it is 800 + 96 + 64,
  // as 13 bitmap bytes round up to 64, and the 4 bytes from before make 964. An inexact null count
  // still adds the bitmap and leaves the total exact, while an absent one adds nothing. The total
  // takes its precision from the row count, so an absent count gives an absent total.
  const Case cases[] = {
      {E::exact(1000), E::exact(0), E::exact(0), E::exact(8096)},
      {E::exact(1000), E::exact(3), E::exact(0), E::exact(8221)},
      {E::exact(100), E::inexact(1), E::exact(4), E::exact(964)},
      {E::inexact(1000), E::absent(), E::exact(0), E::inexact(8096)},
      {E::absent(), E::exact(0), E::exact(0), E::absent()},
  };
  for (const Case& c : cases) {
    query::Statistics input = query::Statistics::unknown(*ids_schema());
    input.num_rows = c.rows;
    input.total_byte_size = c.total_before;
    input.columns[1].null_count = c.row_id_nulls;
    input.columns[1].distinct_count = E::exact(17);
    auto node = AddRowAddrExec::make(std::make_shared<StatsLeaf>(input), plain(), 0);
    ASSERT_TRUE(node.has_value());
    auto stats = (*node)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->total_byte_size, c.total_after) << c.total_after.value;
    EXPECT_EQ(stats->num_rows, c.rows);
    ASSERT_EQ(stats->columns.size(), 3u);
    EXPECT_EQ(stats->columns[0].null_count, c.row_id_nulls);
    EXPECT_EQ(stats->columns[0].distinct_count, E::exact(17));
    // Only the null and distinct counts carry over from `_rowid`; its bounds say nothing about
    // addresses.
    EXPECT_EQ(stats->columns[0].min.precision, query::Precision::Absent);
  }
}

// ---- ReplayExec -------------------------------------------------------------------------

std::vector<uint64_t> ids_of(const std::vector<columnar::RecordBatchRef>& batches) {
  // Flattens the ids in batch order, so comparing two results also compares the order. A null id
  // becomes 0.
  std::vector<uint64_t> out;
  for (const auto& batch : batches) {
    for (const auto& id : u64_column(*batch, "_rowid")) out.push_back(id.value_or(0));
  }
  return out;
}

TEST(ReplayExecTest, BothReadersSeeEveryBatchAndAThirdExecutionIsRefused) {
  std::vector<columnar::RecordBatchRef> batches;
  for (uint64_t i = 0; i < 6; ++i) batches.push_back(ids_batch({i}));
  // One thread drains the first reader completely before it touches the second. That needs an
  // unbounded capacity, since with a bound the first reader would wait for the other one.
  auto node = ReplayExec::make(Capacity::unbounded(), memory({batches}));
  EXPECT_EQ(node->display(), "Replay: capacity=Unbounded");
  auto first = node->execute(0, nullptr);
  ASSERT_TRUE(first.has_value());
  // The input has a single partition, yet 7 is accepted: the second execution gets the saved
  // reader and its partition number is not looked at.
  auto second = node->execute(7, nullptr);
  ASSERT_TRUE(second.has_value());
  // The refusal comes from `execute` itself and not as an item of a stream, and the two readers
  // handed out before still deliver everything.
  auto third = node->execute(0, nullptr);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "ReplayExec can only be executed twice");
  const std::vector<uint64_t> all{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(ids_of(std::move(*first).collect().value()), all);
  EXPECT_EQ(ids_of(std::move(*second).collect().value()), all);
}

TEST(ReplayExecTest, BoundedOneKeepsTheReadersWithinOneBatch) {
  constexpr uint64_t kBatches = 50;
  std::atomic<uint64_t> pulled{0};
  // Counts each batch as it leaves the source, which lets the loop below compare what was pulled
  // with what the slower reader has received.
  auto source = query::RecordBatchStream::from_fn(
      [&, next = uint64_t{0}]() mutable -> query::RecordBatchItem {
        if (next == kBatches) return std::nullopt;
        pulled.fetch_add(1);
        return ids_batch({next++});
      });
  auto node =
      ReplayExec::make(Capacity::bounded(1), query::one_shot_exec(ids_schema(), std::move(source)));
  EXPECT_EQ(node->display(), "Replay: capacity=Bounded(1)");
  auto ahead = node->execute(0, nullptr);
  auto behind = node->execute(0, nullptr);
  ASSERT_TRUE(ahead.has_value() && behind.has_value());
  std::vector<columnar::RecordBatchRef> from_ahead;
  // The other half is drained on its own thread, because with a capacity of one neither reader can
  // finish while the other stands still.
  std::thread reader([&] { from_ahead = std::move(*ahead).collect().value(); });
  std::vector<columnar::RecordBatchRef> from_behind;
  while (auto item = behind->next()) {
    ASSERT_TRUE(item->has_value());
    from_behind.push_back(**item);
    // Between reads of this half, at most one pulled batch waits for it.
    EXPECT_LE(pulled.load(), from_behind.size() + 1);
  }
  reader.join();
  EXPECT_EQ(ids_of(from_ahead), ids_of(from_behind));
  EXPECT_EQ(from_behind.size(), kBatches);
}

TEST(ReplayExecTest, AnInputErrorReachesBothReaders) {
  // One good batch comes before the error. Collecting still fails for each half, since `collect`
  // gives either all batches or the error.
  auto source = query::RecordBatchStream::from_items(
      {ids_batch({1}), std::unexpected(query::QueryError::execution("broken input"))});
  auto node = ReplayExec::make(Capacity::unbounded(),
                               query::one_shot_exec(ids_schema(), std::move(source)));
  auto a = node->execute(0, nullptr);
  auto b = node->execute(0, nullptr);
  for (auto* half : {&*a, &*b}) {
    auto collected = std::move(*half).collect();
    ASSERT_FALSE(collected.has_value());
    // The source raised an execution error, but the readers see kind External: each half gets a
    // wrapper that keeps the text and not the kind.
    EXPECT_EQ(collected.error().kind(), query::ErrorKind::External);
    EXPECT_NE(collected.error().to_string().find("broken input"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn
