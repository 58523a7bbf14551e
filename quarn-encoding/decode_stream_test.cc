#include "quarn-encoding/decode_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/columnar/builder.h"
#include "quarn-core/compute_pool.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/internal/batch_group.h"
#include "quarn-encoding/internal/spawn.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;

constexpr int64_t kRows = 2500;

struct Table {
  columnar::SchemaRef schema;
  std::vector<ArrayRef> arrays;
  std::vector<ColumnInfo> columns;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Flags, numbers with nulls and nullable vectors, written as pages of different lengths:
// 1000 flags, 700 numbers and (by default) 333 vectors a page.
Table make_table(int64_t rows = kRows, int64_t vector_page_rows = 333) {
  Table t;
  std::vector<char> flags(rows);
  std::vector<std::optional<int32_t>> ints(rows);
  std::vector<float> items(rows * 8);
  std::vector<uint8_t> valid((rows + 7) / 8, 0);
  for (int64_t i = 0; i < rows; ++i) {
    flags[size_t(i)] = i % 3 == 0;
    if (i % 5 != 0) ints[size_t(i)] = int32_t(i * 11);
    if (i % 4 != 2) valid[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  }
  for (size_t i = 0; i < items.size(); ++i) items[i] = float(i) / 4;
  t.arrays.push_back(columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size())));
  t.arrays.push_back(columnar::Int32Array::from(ints));
  auto list = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), 8).value();
  columnar::ArrayData parts = list->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(valid));
  parts.null_count = columnar::kUnknownNullCount;
  t.arrays.push_back(columnar::make_array(columnar::ArrayData::make(std::move(parts)).value()));
  t.schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("flag", t.arrays[0]->type()),
                       columnar::Field::make("n", t.arrays[1]->type()),
                       columnar::Field::make("vector", t.arrays[2]->type())});

  const std::vector<int64_t> page_rows = {1000, 700, vector_page_rows};
  PageAssembler assembler;
  for (size_t c = 0; c < t.arrays.size(); ++c) {
    auto encoder = c == 0   ? make_value_encoder()
                   : c == 1 ? make_basic_encoder(make_value_encoder())
                            : make_basic_encoder(make_fsl_encoder(make_value_encoder(), 8));
    ColumnInfo column;
    column.index = static_cast<uint32_t>(c);
    column.encoding.mutable_values();
    auto pages = std::make_shared<std::vector<PageInfo>>();
    for (int64_t start = 0; start < rows; start += page_rows[c]) {
      auto block =
          block_from_array(t.arrays[c]->slice(start, std::min(page_rows[c], rows - start)));
      uint32_t counter = 0;
      auto page = encoder->encode(std::move(*block), t.arrays[c]->type(), counter);
      EXPECT_TRUE(page.has_value());
      pages->push_back(assembler.add_page(std::move(*page)));
    }
    column.page_infos = std::move(pages);
    t.columns.push_back(std::move(column));
  }
  t.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  return t;
}

struct Read {
  std::vector<uint32_t> sizes;
  std::vector<columnar::RecordBatchRef> batches;
  std::vector<quarn_core::QuarnError> errors;
};

Read read(const Table& t, RowSelection selection, uint32_t batch_size,
          std::vector<ColumnInfo> columns = {}) {
  Read out;
  auto stream =
      open_decode_stream(columns.empty() ? t.columns : std::move(columns), std::move(selection), "",
                         {0, 1, 2}, t.schema, {t.io, batch_size});
  EXPECT_TRUE(stream.has_value());
  while (auto item = (*stream)->next()) {
    out.sizes.push_back(item->num_rows);
    auto batch = item->task();
    if (batch)
      out.batches.push_back(std::move(*batch));
    else
      out.errors.push_back(std::move(batch.error()));
  }
  return out;
}

void expect_rows(const Table& t, const Read& r, const std::vector<int64_t>& rows) {
  size_t next = 0;
  for (const auto& batch : r.batches)
    for (int64_t i = 0; i < batch->num_rows(); ++i, ++next)
      for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(columnar::array_equal(*batch->column(c)->slice(i, 1),
                                          *t.arrays[size_t(c)]->slice(rows[next], 1)))
            << "column " << c << " row " << rows[next];
  EXPECT_EQ(next, rows.size());
}

TEST(DecodeStream, RangesGiveFullBatchesInRowOrder) {
  auto t = make_table();
  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  auto r = read(t, all, 1024);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.sizes, (std::vector<uint32_t>{1024, 1024, 452}));
  std::vector<int64_t> rows(kRows);
  for (int64_t i = 0; i < kRows; ++i) rows[size_t(i)] = i;
  expect_rows(t, r, rows);

  // Earlier rows are requested at smaller priorities.
  uint64_t last = 0;
  for (const auto& request : t.io->requests()) {
    EXPECT_GE(request.priority, last);
    last = request.priority;
  }
}

// Small batches of light pages are decoded a group at a time; every batch still holds its
// own rows, whichever batch of a group is waited for first.
TEST(DecodeStream, SmallBatchesKeepTheirRowsInAnyOrderOfWaits) {
  auto t = make_table();
  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  auto stream = open_decode_stream(t.columns, all, "", {0, 1, 2}, t.schema, {t.io, 100});
  ASSERT_TRUE(stream.has_value());
  std::vector<BatchTask> tasks;
  while (auto item = (*stream)->next()) tasks.push_back(std::move(*item));
  Read r;
  r.batches.resize(tasks.size());
  for (size_t i = tasks.size(); i-- > 0;) {
    r.sizes.insert(r.sizes.begin(), tasks[i].num_rows);
    auto batch = tasks[i].task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ((*batch)->num_rows(), int64_t(tasks[i].num_rows));
    r.batches[i] = std::move(*batch);
  }
  std::vector<uint32_t> sizes(size_t(kRows) / 100, 100);
  if (kRows % 100 != 0) sizes.push_back(uint32_t(kRows % 100));
  EXPECT_EQ(r.sizes, sizes);
  std::vector<int64_t> rows(kRows);
  for (int64_t i = 0; i < kRows; ++i) rows[size_t(i)] = i;
  expect_rows(t, r, rows);
}

// Groups of small batches: narrow fixed-width rows share one decode among many batches,
// bounded by the group's decoded bytes and rows; rows of unknown width keep the smaller
// groups, and big batches are never grouped past the base count.
TEST(GroupSizer, GroupsNarrowRowsWithinTheirBytesAndRows) {
  struct Case {
    uint64_t batch_rows;
    std::optional<uint64_t> row_bits;
    bool light;
    uint64_t input_bytes;  // of a batch, learned when not zero
    uint64_t batches;
  };
  const Case cases[] = {
      {1024, 1, true, 0, 64},       {1024, 32, true, 0, 64},    {1024, 64, true, 0, 32},
      {1024, 1024, true, 0, 8},     {1024, {}, true, 0, 8},     {8192, 1, true, 0, 8},
      {100, {}, true, 0, 16},       {1024, 1, false, 0, 1},     {1 << 17, 1, true, 0, 1},
      {1024, 1, true, 128, 64},     {1024, {}, true, 128, 16},  {8192, 1, true, 1024, 16},
      {1024, 32768, true, 128, 16}, {1024, 64, true, 8192, 32}, {1024, 64, true, 1024, 32},
  };
  for (const Case& c : cases) {
    internal::GroupSizer sizer(c.batch_rows, c.row_bits);
    if (c.input_bytes != 0)
      sizer.learn(c.input_bytes, c.batch_rows);
    else
      sizer.learn_light(c.light);
    EXPECT_EQ(sizer.batches(), c.batches)
        << c.batch_rows << " rows, bits " << c.row_bits.value_or(0) << ", " << c.input_bytes;
  }
  // Only columns of a fixed width have a row width.
  const columnar::Fields fixed = {
      columnar::Field::make("b", DataType::boolean()),
      columnar::Field::make("v", DataType::fixed_size_list(DataType::float32(), 4))};
  EXPECT_EQ(internal::fixed_row_bits(fixed), std::optional<uint64_t>(129));
  EXPECT_EQ(internal::fixed_row_bits({columnar::Field::make("s", DataType::utf8())}), std::nullopt);
}

TEST(DecodeStream, IndicesAreReadOneRowRangeEach) {
  auto t = make_table();
  RowSelection take;
  take.by_indices = true;
  take.indices = {0, 3, 4, 5, 699, 700, 999, 1000, 2498, 2499};
  auto r = read(t, take, 4);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.sizes, (std::vector<uint32_t>{4, 4, 2}));
  expect_rows(t, r, {0, 3, 4, 5, 699, 700, 999, 1000, 2498, 2499});
}

// An adapter that reads into place as a file's does, copying out of the assembled bytes
// into the memory it is given, and keeps every region it filled.
class PlacingMemoryIo final : public EncodingsIo {
 public:
  explicit PlacingMemoryIo(std::shared_ptr<MemoryEncodingsIo> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return "PlacingMemoryIo"; }
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override {
    return inner_->request_ranges(std::move(ranges), priority);
  }
  Deferred<std::vector<objstore::Bytes>> request_ranges_into(
      std::vector<U64Range> ranges, std::vector<quarn_io::ReadTarget> targets,
      uint64_t priority) override {
    std::vector<objstore::Bytes> out;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t n = ranges[i].end - ranges[i].start;
      if (!targets[i].memory) {
        out.push_back(inner_->bytes().slice(ranges[i].start, n));
        continue;
      }
      char* place = targets[i].memory->data() + targets[i].offset;
      std::memcpy(place, inner_->bytes().data() + ranges[i].start, n);
      out.push_back(objstore::Bytes::wrap(place, n, targets[i].memory));
      std::lock_guard lock(mu_);
      filled_.push_back({place, n});
    }
    (void)priority;
    return [out = std::move(out)]() mutable -> Result<std::vector<objstore::Bytes>> {
      return std::move(out);
    };
  }
  // Whether `size` bytes at `data` lie inside the regions filled, laid end to end.
  bool filled(const uint8_t* data, uint64_t size) const {
    std::lock_guard lock(mu_);
    const char* at = reinterpret_cast<const char*>(data);
    while (size > 0) {
      auto region = std::find_if(filled_.begin(), filled_.end(), [&](const auto& r) {
        return at >= r.first && at < r.first + r.second;
      });
      if (region == filled_.end()) return false;
      const uint64_t here = std::min<uint64_t>(size, region->first + region->second - at);
      at += here;
      size -= here;
    }
    return true;
  }

 private:
  std::shared_ptr<MemoryEncodingsIo> inner_;
  mutable std::mutex mu_;
  std::vector<std::pair<const char*, uint64_t>> filled_;  // guarded by mu_
};

// Through an adapter that reads into place, the plain columns (numbers and vectors, with
// their nulls) of batches that span pages are read straight into the batch: their values
// are the bytes the reads filled, not a copy; a batch inside one page, the flags, the
// pages of a take and the validity come as before, and every row is the one written.
TEST(DecodeStream, PlainPagesAreReadIntoTheirBatches) {
  constexpr int64_t kMany = 40000;
  // Pages of 5000 vectors, so that some batches of 3000 lie inside one page.
  auto t = make_table(kMany, 5000);
  // Whether a column's parts are placed: a batch part of either column below 64 KiB is
  // not, as its own read would cost more than the copy it saves.
  struct Case {
    RowSelection selection;
    uint32_t batch_size;
    bool numbers;
    bool vectors;
  };
  RowSelection all;
  all.ranges = {{0, uint64_t(kMany)}};
  RowSelection middle;
  middle.ranges = {{130, 39000}};
  RowSelection take;
  take.by_indices = true;
  take.indices = {0, 3, 4, 5, 699, 700, 999, 1000, 24998, 39999};
  for (const auto& c : {Case{all, 16384, true, true}, Case{middle, 3000, false, true},
                        Case{all, 1024, false, false}, Case{take, 4, false, false}}) {
    // One adapter a case: memory an earlier case filled and let go may come back as a
    // buffer of this one.
    auto placing = std::make_shared<PlacingMemoryIo>(t.io);
    auto stream = open_decode_stream(t.columns, c.selection, "", {0, 1, 2}, t.schema,
                                     {placing, c.batch_size});
    ASSERT_TRUE(stream.has_value());
    std::vector<int64_t> rows;
    if (c.selection.by_indices) {
      rows.assign(c.selection.indices.begin(), c.selection.indices.end());
    } else {
      for (uint64_t i = c.selection.ranges[0].start; i < c.selection.ranges[0].end; ++i)
        rows.push_back(int64_t(i));
    }
    Read r;
    size_t at = 0;
    while (auto item = (*stream)->next()) {
      auto batch = item->task();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      const auto& numbers = (*batch)->column(1)->data();
      const auto& vectors = (*batch)->column(2)->data().children[0];
      const int64_t n = (*batch)->num_rows();
      const auto spans = [&](int64_t page) {
        return rows[at] / page != rows[at + size_t(n) - 1] / page;
      };
      EXPECT_EQ(placing->filled(numbers.buffers[0].data() + numbers.offset * 4, uint64_t(n) * 4),
                c.numbers && spans(700))
          << "batch size " << c.batch_size << " row " << rows[at];
      EXPECT_EQ(placing->filled(vectors.buffers[0].data() + vectors.offset * 4, uint64_t(n) * 32),
                c.vectors && spans(5000))
          << "batch size " << c.batch_size << " row " << rows[at];
      at += size_t(n);
      r.batches.push_back(std::move(*batch));
    }
    expect_rows(t, r, rows);
  }
}

// Stored pages whose values are narrower than the schema's type (32-bit pages under an
// Int64 field) are refused with an error item, not handed on as arrays that are too short.
TEST(DecodeStream, PagesNarrowerThanTheSchemaAreRefused) {
  Table t = make_table();
  t.schema = std::make_shared<columnar::Schema>(columnar::Fields{
      t.schema->field(0), columnar::Field::make("n", DataType::int64()), t.schema->field(2)});
  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  for (uint32_t batch_size : {100u, 4096u}) {
    Read r = read(t, all, batch_size);
    EXPECT_TRUE(r.batches.empty()) << "batch size " << batch_size;
    ASSERT_FALSE(r.errors.empty()) << "batch size " << batch_size;
    EXPECT_NE(quarn_core::quarn_error_to_string(r.errors.front()).find("Need at least"),
              std::string::npos)
        << quarn_core::quarn_error_to_string(r.errors.front());
  }
}

TEST(DecodeStream, RefusalsAndEmptySelections) {
  auto t = make_table();
  RowSelection all;
  all.ranges = {{0, 10}};
  auto zero = open_decode_stream(t.columns, all, "", {0, 1, 2}, t.schema, {t.io, 0});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), QuarnErrorKind::InvalidInput);

  RowSelection none;
  EXPECT_TRUE(read(t, none, 10).sizes.empty());
  none.by_indices = true;
  EXPECT_TRUE(read(t, none, 10).sizes.empty());

  // A creation error is the first and only item, with no rows.
  auto columns = t.columns;
  columns[1].encoding.clear_column_encoding();
  auto r = read(t, all, 10, columns);
  ASSERT_EQ(r.sizes, (std::vector<uint32_t>{0}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(quarn_core::quarn_error_to_string(r.errors[0])
                .find("the column at index 1 was missing a ColumnEncoding"),
            std::string::npos);
}

TEST(DecodeStream, ShortSchedulingEndsWithAnErrorItem) {
  auto t = make_table();
  RowSelection past;
  past.ranges = {{2000, 2600}};  // 100 rows past the end of every column
  auto r = read(t, past, 256);
  // The first batch is whole; then the error item, which ends the stream.
  EXPECT_EQ(r.sizes, (std::vector<uint32_t>{256, 0}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.batches.size(), 1u);
}

// The bytes of another adapter, noting the name of each thread that asks for them.
class ThreadNotingIo final : public EncodingsIo {
 public:
  explicit ThreadNotingIo(std::shared_ptr<EncodingsIo> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return "ThreadNotingIo"; }
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard lock(mu_);
    names_.insert(name);
    return inner_->request_ranges(std::move(ranges), priority);
  }
  std::set<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::shared_ptr<EncodingsIo> inner_;
  mutable std::mutex mu_;
  std::set<std::string> names_;  // guarded by mu_
};

uint64_t count_rows(LegacyBatchStream& stream) {
  uint64_t rows = 0;
  while (auto item = stream.next()) {
    auto batch = item->task();
    if (!batch) return 0;
    rows += uint64_t((*batch)->num_rows());
  }
  return rows;
}

// Reads are scheduled by the compute pool's threads, or by the reader's own thread when it
// asks for rows before a pool thread has started the job, never by a thread of their own
// each; a stream read from a compute task (whose scheduling job queues on that task's own
// pool) still ends, and streams dropped unread end theirs.
TEST(DecodeStream, SchedulingRunsOnTheComputePool) {
  auto t = make_table();
  auto io = std::make_shared<ThreadNotingIo>(t.io);
  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  std::vector<std::unique_ptr<LegacyBatchStream>> streams;
  for (int i = 0; i < 16; ++i)
    streams.push_back(
        std::move(*open_decode_stream(t.columns, all, "", {0, 1, 2}, t.schema, {io, 1024})));
  for (size_t i = 0; i < streams.size(); i += 2)
    EXPECT_EQ(count_rows(*streams[i]), uint64_t(kRows));
  streams.clear();

  std::vector<quarn_core::ComputeFuture<uint64_t>> nested;
  for (int i = 0; i < 8; ++i)
    nested.push_back(quarn_core::spawn_compute_task([&t, io, all]() -> Result<uint64_t> {
      auto stream = open_decode_stream(t.columns, all, "", {0, 1, 2}, t.schema, {io, 700});
      if (!stream) return std::unexpected(std::move(stream.error()));
      return count_rows(**stream);
    }));
  for (auto& future : nested) EXPECT_EQ(future.get().value(), uint64_t(kRows));
  char reader[16] = {};
  pthread_getname_np(pthread_self(), reader, sizeof(reader));
  for (const std::string& name : io->names())
    EXPECT_TRUE(name == "quarn-cpu" || name == reader) << "scheduled on a thread named " << name;
}

// A read that fits one batch is scheduled whole on the thread that opens it, before the
// open returns: its only batch waits for every row anyway. A larger read leaves its
// scheduling to the first wait for rows or to the pool; both give every row.
TEST(DecodeStream, AReadOfOneBatchIsScheduledWhereItOpens) {
  auto t = make_table();
  char reader[16] = {};
  pthread_getname_np(pthread_self(), reader, sizeof(reader));
  for (const uint64_t rows : {uint64_t(1), uint64_t(700), uint64_t(kRows)}) {
    auto io = std::make_shared<ThreadNotingIo>(t.io);
    RowSelection first;
    first.ranges = {{0, rows}};
    auto stream = open_decode_stream(t.columns, first, "", {0, 1, 2}, t.schema,
                                     {io, uint32_t(std::min<uint64_t>(rows, 700))});
    ASSERT_TRUE(stream.has_value());
    if (rows <= 700) {
      EXPECT_EQ(io->names(), std::set<std::string>{reader}) << rows << " rows";
    }
    EXPECT_EQ(count_rows(**stream), rows);
  }
}

TEST(DecodeScheduler, HeaderColumnPagesHoldAtMostU32MaxRows) {
  auto t = make_table();
  // 2^32 rows need two header pages, which the struct check refuses, naming the count.
  auto two =
      DecodeScheduler::create(t.schema->fields(), {0, 1, 2}, t.columns, 4294967296ull, t.io, "");
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(quarn_core::quarn_error_to_string(two.error())
                .find("received a column with 2 pages and right now we only support struct "
                      "columns with 1 page"),
            std::string::npos);
  auto one =
      DecodeScheduler::create(t.schema->fields(), {0, 1, 2}, t.columns, 4294967295ull, t.io, "");
  EXPECT_TRUE(one.has_value());
}

TEST(DecodeScheduler, MessagesCountRowsAndADroppedReceiverEndsQuietly) {
  auto t = make_table();
  auto scheduler =
      DecodeScheduler::create(t.schema->fields(), {0, 1, 2}, t.columns, kRows, t.io, "");
  ASSERT_TRUE(scheduler.has_value());
  {
    auto [sender, receiver] = runtime::unbounded_channel<SchedulerItem>();
    scheduler->schedule_indices({3, 4, 5}, "", sender);
    std::vector<uint64_t> totals;
    { auto gone = std::move(sender); }
    while (auto item = receiver.recv()) {
      ASSERT_TRUE(item->has_value());
      totals.push_back((*item)->total_rows_scheduled);
    }
    // One scan line covers every requested row of a page.
    EXPECT_EQ(totals, (std::vector<uint64_t>{3}));
  }
  {
    auto [sender, receiver] = runtime::unbounded_channel<SchedulerItem>();
    receiver.close();
    scheduler->schedule_ranges({{0, uint64_t(kRows)}}, "", sender);  // returns, no error
  }
}

// A claimable job runs exactly once, on its waiter or on the pool, and the waiter gets its
// result either way, errors included; waits in another order than submission deliver too.
TEST(SpawnClaimable, RunsEachJobOnceOnWhicheverSideTakesItFirst) {
  std::atomic<int> runs{0};
  std::vector<Deferred<int>> waits;
  for (int i = 0; i < 300; ++i) {
    waits.push_back(internal::spawn_claimable([i, &runs]() -> Result<int> {
      runs.fetch_add(1);
      if (i % 50 == 7) return std::unexpected(quarn_core::QuarnError::internal("job failed"));
      return i;
    }));
  }
  auto check = [&](int i) {
    auto result = waits[size_t(i)]();
    ASSERT_EQ(result.has_value(), i % 50 != 7) << i;
    if (result) {
      EXPECT_EQ(*result, i);
    }
  };
  for (int i = 299; i >= 0; i -= 2) check(i);
  for (int i = 0; i < 300; i += 2) check(i);
  EXPECT_EQ(runs.load(), 300);
}

// A scheduling job runs exactly once, on its owner or on the pool, and whichever side ran
// it lets go of what it holds (a stream's sender) at its end, so that the owner's receiver
// sees the channel end; a job the owner never waited for still runs on the pool.
TEST(SchedulingJob, RunsOnceOnItsOwnerOrThePoolAndLetsGoOfItsSender) {
  for (int i = 0; i < 200; ++i) {
    auto [sender, receiver] = runtime::unbounded_channel<int>();
    std::atomic<int> runs{0};
    internal::SchedulingJob job([sender = std::move(sender), &runs]() mutable {
      runs.fetch_add(1);
      (void)sender.send(1);
    });
    if (i % 2 == 0) job.run_here_if_unstarted();
    std::vector<int> got;
    while (auto item = receiver.recv()) got.push_back(*item);
    EXPECT_EQ(got, std::vector<int>{1}) << i;
    job.finish();
    EXPECT_EQ(runs.load(), 1) << i;
  }
}

}  // namespace
}  // namespace quarn_encoding
