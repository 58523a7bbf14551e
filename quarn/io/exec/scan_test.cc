/*
 * Checks the scan node against small fragment files on both the v2 and the legacy layout. A test
 * builds fragments whose values of column a show where a row came from, passes them to scan(),
 * which wraps them in a dataset and a node projecting that column, and drains the node with run(),
 * which flattens the batches into vectors that can be compared whole. Fragments that point at a
 * missing file turn an unwanted open into a failure. The last two tests skip themselves unless the
 * process was started with a particular environment variable, since they check how settings are
 * picked up from it.
 */
#include "quarn/io/exec/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/log.h"
#include "quarn-core/mask.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::row_address;
using quarn_table::Fragment;
using testing::int_column;
using testing::u64_column;

// The output of a whole scan, flattened. Entry i of a, row_ids and row_addrs belongs to the same
// row, but the two id vectors stay empty when the node does not emit their column. A null id is
// kept as nullopt, and batch_rows has one entry per batch, so batch boundaries can still be
// checked after flattening.
struct Collected {
  std::vector<int32_t> a;
  std::vector<std::optional<uint64_t>> row_ids;
  std::vector<std::optional<uint64_t>> row_addrs;
  std::vector<int64_t> batch_rows;
};

class QuarnScanExecTest : public ::testing::Test {
 protected:
  // A v2 (or legacy) fragment `id` of `rows` rows whose column a holds first .. first+rows-1.
  Fragment fragment(uint64_t id, uint32_t rows, uint32_t first, bool legacy = false) {
    const uint32_t batches[] = {rows};
    return Fragment{id, {fixture_.write_file(legacy, {0, 1}, batches, first)}, {}, {}, rows};
  }
  // A fragment listing a data file that does not exist: opening it fails.
  static Fragment unreadable(uint64_t id, uint32_t rows) {
    // The row count stays in the fragment's metadata, so a range can be walked past this fragment
    // by arithmetic; just opening the file goes wrong.
    quarn_table::DataFile file{"missing.quarn", {0, 1}, {0, 1}, 2, 0};
    return Fragment{id, {file}, {}, {}, rows};
  }

  std::shared_ptr<const QuarnScanExec> scan(std::vector<Fragment> fragments,
                                            std::optional<RowRange> range = std::nullopt,
                                            QuarnScanConfig config = {}) {
    // The dataset has to be built before the list is moved into the node two lines down; the other
    // way round it would be built from an emptied vector. Calling scan() again replaces dataset_.
    dataset_ = std::make_shared<const Dataset>(fixture_.dataset(fragments));
    return QuarnScanExec::make(
        dataset_, std::make_shared<const std::vector<Fragment>>(std::move(fragments)), range,
        std::make_shared<const quarn_core::Schema>(fixture_.projection({0})), config);
  }

  // Drains partition 0 and stops at the first error, dropping the rows gathered so far. A failure
  // of execute() and an error item in the stream come back in the same form, so a test that must
  // tell them apart calls execute() or scan_stream() itself.
  static quarn_core::Result<Collected> run(const QuarnScanExec& node) {
    auto stream = node.execute(0, nullptr);
    if (!stream) return std::unexpected(quarn_core::sql_error_to_quarn_error(stream.error()));
    Collected out;
    while (auto item = stream->next()) {
      if (!item->has_value()) {
        return std::unexpected(quarn_core::sql_error_to_quarn_error(item->error()));
      }
      // Three layers come off here: the optional that marks the end of the stream, the expected
      // that may hold an error, and the pointer to the batch.
      const columnar::RecordBatch& batch = ***item;
      // The schema the node announces is a promise to the plan above it, so it is compared with
      // what arrives in each batch; key-value metadata may differ.
      EXPECT_TRUE(batch.schema()->equals_ignoring_metadata(*node.schema()))
          << batch.schema()->to_string();
      auto a = int_column(batch, "a");
      out.a.insert(out.a.end(), a.begin(), a.end());
      if (batch.schema()->index_of("_rowid")) {
        auto ids = u64_column(batch, "_rowid");
        out.row_ids.insert(out.row_ids.end(), ids.begin(), ids.end());
      }
      if (batch.schema()->index_of("_rowaddr")) {
        auto addrs = u64_column(batch, "_rowaddr");
        out.row_addrs.insert(out.row_addrs.end(), addrs.begin(), addrs.end());
      }
      out.batch_rows.push_back(batch.num_rows());
    }
    return out;
  }

  // Consecutive values, so iota(100, 3) is 100, 101, 102.
  static std::vector<int32_t> iota(int32_t first, int32_t count) {
    std::vector<int32_t> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) values[size_t(i)] = first + i;
    return values;
  }

  testing::FragmentFixture fixture_;
  DatasetPtr dataset_;
};

TEST_F(QuarnScanExecTest, V2ScanKeepsFragmentAndBatchOrderWithRowIdThenRowAddress) {
  QuarnScanConfig config;
  config.batch_size = 4;
  config.with_row_id = true;
  config.with_row_address = true;
  // The starts 0, 100 and 200 lie further apart than the row counts, so no value can occur in two
  // fragments and a swapped order would show.
  auto node =
      scan({fragment(0, 10, 0), fragment(1, 6, 100), fragment(2, 9, 200)}, std::nullopt, config);
  ASSERT_FALSE(node->is_legacy());
  const columnar::Fields& fields = node->schema()->fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1]->name(), "_rowid");
  EXPECT_EQ(fields[2]->name(), "_rowaddr");

  auto out = run(*node);
  ASSERT_TRUE(out.has_value()) << out.error();
  std::vector<int32_t> expected = iota(0, 10);
  for (int32_t v : iota(100, 6)) expected.push_back(v);
  for (int32_t v : iota(200, 9)) expected.push_back(v);
  EXPECT_EQ(out->a, expected);
  // Batches are cut within a fragment and never filled up from the next one: 10 rows give 4, 4, 2,
  // then 6 give 4, 2, and 9 give 4, 4, 1.
  EXPECT_EQ(out->batch_rows, (std::vector<int64_t>{4, 4, 2, 4, 2, 4, 4, 1}));
  std::vector<std::optional<uint64_t>> addrs;
  // Addresses restart at offset 0 in each fragment, so the expected list is built per fragment
  // instead of counting on from 0 to 24.
  for (uint32_t f : {0u, 1u, 2u}) {
    const uint32_t rows = f == 0 ? 10 : f == 1 ? 6 : 9;
    for (uint32_t i = 0; i < rows; ++i) addrs.push_back(row_address(f, i));
  }
  EXPECT_EQ(out->row_addrs, addrs);
  // Without stable row ids a row id is its address.
  EXPECT_EQ(out->row_ids, addrs);
  // The count is read after run() has drained the stream: 10 + 6 + 9 rows.
  EXPECT_EQ(node->metrics()->output_rows(), 25);
}

TEST_F(QuarnScanExecTest, V2RangesWalkTheRowCountsAndOpenOnlyWhatTheyRead) {
  struct Case {
    std::string name;
    RowRange range;
    std::vector<int32_t> rows;
    bool warns = false;
  };
  // Fragment 0 holds 10 rows, fragment 1 six, fragment 2 nine; a fragment whose file is
  // missing fails the scan if it is opened.
  std::vector<int32_t> past_end = iota(203, 6);
  // Counted over the whole dataset, positions 0 to 9 lie in fragment 0, 10 to 15 in fragment 1 and
  // 16 to 24 in fragment 2. The range 8..13 therefore takes offsets 8 and 9 of the first and 0 to
  // 2 of the second, while 19..40 starts at offset 3 of the third, value 203, and gets the 6 rows
  // that are left.
  const Case cases[] = {
      {"empty", {4, 4}, {}},
      {"ends inside the second", {8, 13}, {8, 9, 100, 101, 102}},
      {"starts at the first's count", {10, 12}, {100, 101}},
      {"beyond the data", {19, 40}, past_end, true},
  };
  for (const Case& c : cases) {
    std::vector<Fragment> fragments{fragment(0, 10, 0), fragment(1, 6, 100), fragment(2, 9, 200)};
    // A range is half open, so one that ends at 16 or earlier stops before fragment 2 and must
    // leave its file alone.
    if (c.range.second <= 16) fragments[2] = unreadable(2, 9);
    // A range starting at 10 or later skips all of fragment 0, which its row count alone must
    // decide.
    if (c.range.first >= 10) fragments[0] = unreadable(0, 10);
    // An empty range must not reach into fragment 1 either; with 4..4 the third fragment is
    // already unreadable through the first condition.
    if (c.range.first == c.range.second) fragments[1] = unreadable(1, 6);
    base::LogCapture logs(base::LevelFilter::Warn);
    auto out = run(*scan(fragments, c.range));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    EXPECT_EQ(out->a, c.rows) << c.name;
    size_t warnings = 0;
    // The message is matched with its range in full, so just the 19..40 case can count a warning,
    // and it must be logged once, not once per fragment.
    for (const base::LogRecord& record : logs.records()) {
      if (record.target == kScanLogTarget &&
          record.message == "Ran out of fragments before we were done scanning for range: 19..40")
        ++warnings;
    }
    EXPECT_EQ(warnings, c.warns ? 1u : 0u) << c.name;
  }
}

// Range positions count the rows left after deletions, so the node needs both the physical row
// count and the number of deleted rows before it opens a file. Fragment 0 has 10 - 3 = 7 live
// rows, which puts position 7 at the first row of fragment 1.
TEST_F(QuarnScanExecTest, V2RangeCountsLiveRowsAndNeedsCountsInTheMetadata) {
  Fragment first = fragment(0, 10, 0);
  const uint32_t deleted[] = {0, 1, 2};
  first.deletion_file = fixture_.write_deletions(0, deleted);
  // Live rows of fragment 0 are 3..9: positions [5, 9) are rows 8, 9, then 100, 101.
  auto out = run(*scan({first, fragment(1, 6, 100)}, RowRange{5, 9}));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->a, (std::vector<int32_t>{8, 9, 100, 101}));

  // A deletion file without its count would have to be read.
  first.deletion_file->num_deleted_rows.reset();
  // The refusal comes from execute() itself and not as an item of the stream, so execute() is
  // called directly here instead of through run().
  auto node = scan({first, fragment(1, 6, 100)}, RowRange{5, 9});
  auto refused = node->execute(0, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "Encountered fragment without row count metadata in v2 file"),
            std::string::npos)
      << refused.error().to_string();
  // Without a range nothing needs the count.
  EXPECT_TRUE(run(*scan({first, fragment(1, 6, 100)})).has_value());
}

TEST_F(QuarnScanExecTest, LegacyScanIgnoresTheRangeAndKeepsOrderWhenAsked) {
  QuarnScanConfig config;
  config.batch_size = 3;
  config.ordered_output = true;
  // Twelve rows come back although the range names two: on legacy files the node does not apply
  // the range, so whoever plans such a scan has to cut the rows elsewhere.
  auto node = scan({fragment(0, 8, 0, true), fragment(1, 4, 100, true)}, RowRange{5, 7}, config);
  ASSERT_TRUE(node->is_legacy());
  auto out = run(*node);
  ASSERT_TRUE(out.has_value()) << out.error();
  std::vector<int32_t> expected = iota(0, 8);
  for (int32_t v : iota(100, 4)) expected.push_back(v);
  EXPECT_EQ(out->a, expected);

  // Unordered, every row still comes, once.
  config.ordered_output = false;
  config.batch_readahead = 0;  // taken as 1, never a stall
  out = run(*scan({fragment(0, 8, 0, true), fragment(1, 4, 100, true)}, std::nullopt, config));
  ASSERT_TRUE(out.has_value()) << out.error();
  // Without ordering the batches may come in any sequence. The expected list is ascending, so
  // comparing after a sort still catches a lost or a repeated row.
  std::sort(out->a.begin(), out->a.end());
  EXPECT_EQ(out->a, expected);
}

TEST_F(QuarnScanExecTest, EmptyListsAndFragmentsWithoutFilesTakeTheLegacyPath) {
  // A scan of no fragments ends at once without sending an empty batch, and its row count is
  // exactly 0 instead of unknown.
  auto empty = scan({});
  EXPECT_TRUE(empty->is_legacy());
  auto out = run(*empty);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->batch_rows.empty());
  auto stats = empty->statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::exact(0));

  // A fragment with 5 rows but no data files gives nothing to tell the layout from, and the node
  // then counts as legacy.
  EXPECT_TRUE(scan({Fragment{3, {}, {}, {}, 5}})->is_legacy());
}

// Deleted rows are either dropped or kept with a null _rowid, and both layouts must agree. In the
// second form column a still carries the stored values of rows 1 and 4, so the null id is the sole
// mark of a deletion.
TEST_F(QuarnScanExecTest, MakeDeletionsNullKeepsDeletedRowsWithNullRowColumns) {
  Fragment f = fragment(0, 6, 0);
  const uint32_t deleted[] = {1, 4};
  f.deletion_file = fixture_.write_deletions(0, deleted);
  for (bool legacy : {false, true}) {
    // Both variants use fragment id 0 and 6 rows, so the deletion file written for f fits the
    // legacy fragment too.
    Fragment g = legacy ? fragment(0, 6, 0, true) : f;
    g.deletion_file = f.deletion_file;
    QuarnScanConfig config;
    config.with_row_id = true;
    config.ordered_output = true;
    auto out = run(*scan({g}, std::nullopt, config));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->a, (std::vector<int32_t>{0, 2, 3, 5})) << legacy;

    config.with_make_deletions_null = true;
    out = run(*scan({g}, std::nullopt, config));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->a, iota(0, 6)) << legacy;
    EXPECT_EQ(out->row_ids, (std::vector<std::optional<uint64_t>>{
                                row_address(0, 0), std::nullopt, row_address(0, 2),
                                row_address(0, 3), std::nullopt, row_address(0, 5)}))
        << legacy;
  }
}

// Row estimates must match what the scan will emit, worked out from metadata. Fragment 0 counts 10
// - 3 = 7 live rows, so with the 6 of fragment 1 the whole scan has 13, and the range 10..40 is
// cut to positions 10, 11 and 12.
TEST_F(QuarnScanExecTest, StatisticsCountTheRowsTheScanReads) {
  Fragment first = fragment(0, 10, 0);
  const uint32_t deleted[] = {0, 1, 2};
  first.deletion_file = fixture_.write_deletions(0, deleted);
  struct Case {
    std::string name;
    std::vector<Fragment> fragments;
    std::optional<RowRange> range;
    query::Estimate<int64_t> rows;
  };
  // One fragment without a physical row count makes the total absent; a sum over the remaining
  // fragments would be too low and still look exact.
  Fragment no_count = fragment(1, 6, 100);
  no_count.physical_rows.reset();
  const Case cases[] = {
      {"whole", {first, fragment(1, 6, 100)}, std::nullopt, query::Estimate<int64_t>::exact(13)},
      {"range", {first, fragment(1, 6, 100)}, RowRange{2, 5}, query::Estimate<int64_t>::exact(3)},
      {"range past the end",
       {first, fragment(1, 6, 100)},
       RowRange{10, 40},
       query::Estimate<int64_t>::exact(3)},
      {"a count missing", {first, no_count}, std::nullopt, query::Estimate<int64_t>::absent()},
      {"legacy files read every row of a range",
       {fragment(0, 8, 0, true)},
       RowRange{5, 7},
       query::Estimate<int64_t>::exact(8)},
  };
  for (const Case& c : cases) {
    auto stats = scan(c.fragments, c.range)->statistics();
    ASSERT_TRUE(stats.has_value()) << c.name;
    EXPECT_EQ(stats->num_rows, c.rows) << c.name;
    EXPECT_EQ(stats->total_byte_size.precision, query::Precision::Absent) << c.name;
  }
}

TEST_F(QuarnScanExecTest, DisplayChildrenAndProperties) {
  QuarnScanConfig config;
  config.with_row_id = true;
  config.ordered_output = true;
  auto node = scan({fragment(0, 4, 0)}, std::nullopt, config);
  EXPECT_EQ(node->name(), "QuarnScanExec");
  EXPECT_EQ(node->display(),
            "QuarnScan: uri=t/data, projection=[a], row_id=true, row_addr=false, ordered=true");
  EXPECT_EQ(node->output_partitions(), 1);
  EXPECT_TRUE(node->children().empty());
  // A leaf given no children hands back the very same node, which the pointer comparison checks,
  // not a copy with fresh metrics.
  auto same = node->with_new_children({});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), node.get());
  // Any plan would do as the child; the node itself is at hand, and the call must fail because a
  // scan has no input.
  auto refused = node->with_new_children({node});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("QuarnScanExec cannot be assigned children"),
            std::string::npos);

  auto empty = QuarnScanExec::make(node->dataset(), node->fragments(), std::nullopt,
                                   std::make_shared<const quarn_core::Schema>(), {});
  EXPECT_NE(empty->display().find(", projection=[], row_id="), std::string::npos);
  EXPECT_NE(node->debug().find("QuarnScanExec { dataset: "), std::string::npos);
}

TEST_F(QuarnScanExecTest, ZeroReadAheadsAndBatchSizesNeverStall) {
  for (bool legacy : {false, true}) {
    QuarnScanConfig config;
    config.fragment_readahead = 0;
    config.batch_readahead = 0;
    // A batch of 0 rows (QUARN_DEFAULT_BATCH_SIZE=0) is read as batches of one row.
    config.batch_size = 0;
    config.ordered_output = true;
    auto out =
        run(*scan({fragment(0, 3, 0, legacy), fragment(1, 2, 100, legacy)}, std::nullopt, config));
    ASSERT_TRUE(out.has_value()) << out.error();
    // Ordered output has to hold with both read-aheads at zero, and the 3 + 2 rows come as five
    // batches of one.
    EXPECT_EQ(out->a, (std::vector<int32_t>{0, 1, 2, 100, 101})) << legacy;
    EXPECT_EQ(out->batch_rows, (std::vector<int64_t>{1, 1, 1, 1, 1})) << legacy;
  }
}

TEST_F(QuarnScanExecTest, ACancelledFragmentTaskEndsTheStreamWithAnError) {
  for (bool legacy : {false, true}) {
    auto node = scan({fragment(0, 3, 0, legacy)});
    // A handle to no pool cancels whatever is spawned on it.
    auto stream = node->scan_stream(runtime::Executor(runtime::PoolHandle()));
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // The cancelled task must show up as an error item. A plain end of stream would look like a
    // complete scan that happened to find no rows.
    auto item = stream->next();
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->has_value()) << legacy;
  }
}

// The first fragment is readable, yet the scan as a whole fails: run() gives back the error of the
// second and none of the rows read before it.
TEST_F(QuarnScanExecTest, OpenErrorsArriveAsStreamItems) {
  auto out = run(*scan({fragment(0, 3, 0), unreadable(1, 4)}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), quarn_core::QuarnErrorKind::Execution);
}

// Read on the consumer's thread, a scan gives what its tasks give: the same batches, row
// ids with deletions as nulls, and the same open error, on either layout.
TEST_F(QuarnScanExecTest, AScanInTurnGivesWhatItsTasksGive) {
  const uint32_t deleted[] = {1, 4};
  for (bool legacy : {false, true}) {
    Fragment first = fragment(0, 6, 0, legacy);
    first.deletion_file = fixture_.write_deletions(0, deleted);
    QuarnScanConfig config;
    config.batch_size = 4;
    config.with_row_id = true;
    config.with_make_deletions_null = true;
    config.ordered_output = true;
    auto node = scan({first, fragment(1, 5, 100, legacy), fragment(2, 3, 200, legacy)},
                     std::nullopt, config);
    // Switching to in-turn reading yields a separate node and leaves the original as it was, so
    // the two can be run side by side and compared. Their display text is the same, so a printed
    // plan does not tell them apart.
    auto in_turn = node->scanning_in_turn();
    EXPECT_TRUE(in_turn->in_turn());
    EXPECT_FALSE(node->in_turn());
    EXPECT_EQ(in_turn->display(), node->display());
    auto tasks = run(*node);
    auto turned = run(*in_turn);
    ASSERT_TRUE(tasks.has_value()) << tasks.error();
    ASSERT_TRUE(turned.has_value()) << turned.error();
    EXPECT_EQ(turned->a, tasks->a) << legacy;
    EXPECT_EQ(turned->row_ids, tasks->row_ids) << legacy;
    EXPECT_EQ(turned->batch_rows, tasks->batch_rows) << legacy;
    // Offset 1 of the first fragment is deleted, so its id is null. This guards against both runs
    // agreeing on a wrong answer.
    EXPECT_EQ(turned->row_ids[1], std::nullopt) << legacy;
    // All 6 + 5 + 3 rows count, the two deleted ones included, because they are emitted with null
    // ids.
    EXPECT_EQ(in_turn->metrics()->output_rows(), 14) << legacy;

    auto broken = scan({fragment(0, 3, 0, legacy), unreadable(1, 4)})->scanning_in_turn();
    auto failed = run(*broken);
    auto failed_tasks = run(*scan({fragment(0, 3, 0, legacy), unreadable(1, 4)}));
    ASSERT_FALSE(failed.has_value()) << legacy;
    ASSERT_FALSE(failed_tasks.has_value()) << legacy;
    EXPECT_EQ(failed.error().kind(), failed_tasks.error().kind()) << legacy;
    EXPECT_EQ(failed.error().to_string(), failed_tasks.error().to_string()) << legacy;
  }
}

TEST_F(QuarnScanExecTest, ScanFragmentsTakesTheScannerSettings) {
  auto dataset = std::make_shared<const Dataset>(fixture_.dataset({fragment(0, 3, 0)}));
  auto scanner = new_dataset_scanner(dataset);
  ASSERT_TRUE(scanner.has_value());
  scanner->set_batch_readahead(7).set_fragment_readahead(2).set_io_buffer_size(4096);
  // The flags are row id on, row address off and deletions as nulls on; the last argument asks for
  // ordered output. The checks below pin that order, which the compiler cannot do for a row of
  // bools.
  auto node = scan_fragments(
      *scanner, true, false, true,
      std::make_shared<const quarn_core::Schema>(fixture_.projection({0})),
      std::make_shared<const std::vector<Fragment>>(dataset->manifest->fragments->begin(),
                                                    dataset->manifest->fragments->end()),
      RowRange{0, 2}, true);
  ASSERT_TRUE(node.has_value()) << node.error();
  const QuarnScanConfig& config = (*node)->config();
  // The default of 8192 applies just when the environment does not set a batch size, so the check
  // is left out when it does.
  if (std::getenv("QUARN_DEFAULT_BATCH_SIZE") == nullptr) {
    EXPECT_EQ(config.batch_size, 8192u);
  }
  EXPECT_EQ(config.batch_readahead, 7u);
  EXPECT_EQ(config.fragment_readahead, 2u);
  EXPECT_EQ(config.io_buffer_size, 4096u);
  EXPECT_TRUE(config.with_row_id && !config.with_row_address && config.with_make_deletions_null &&
              config.ordered_output);
  EXPECT_EQ((*node)->range(), (RowRange{0, 2}));
}

// Own process: QUARN_DEFAULT_BATCH_SIZE=100.
TEST_F(QuarnScanExecTest, BatchSizeFromTheEnvironmentSetsTheBatches) {
  const char* set = std::getenv("QUARN_DEFAULT_BATCH_SIZE");
  if (set == nullptr || std::string_view(set) != "100") GTEST_SKIP() << "needs its own process";
  auto dataset = std::make_shared<const Dataset>(fixture_.dataset({fragment(0, 250, 0)}));
  auto scanner = new_dataset_scanner(dataset);
  ASSERT_TRUE(scanner.has_value());
  // The scanner asks for 5000 rows, which would give a single batch of 250. The environment's 100
  // wins, hence 100, 100 and 50.
  scanner->set_batch_size(5000);
  auto node = scan_fragments(*scanner, false, false, false,
                             std::make_shared<const quarn_core::Schema>(fixture_.projection({0})),
                             dataset->manifest->fragments, std::nullopt, true);
  ASSERT_TRUE(node.has_value()) << node.error();
  auto out = run(**node);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->batch_rows, (std::vector<int64_t>{100, 100, 50}));
}

// Own process: QUARN_DEFAULT_FRAGMENT_READAHEAD=3 (and a malformed QUARN_XTR_OVERFETCH,
// which a scan never reads).
TEST_F(QuarnScanExecTest, OnceReadReadAheadServesV2ScansOnly) {
  const char* set = std::getenv("QUARN_DEFAULT_FRAGMENT_READAHEAD");
  if (set == nullptr || std::string_view(set) != "3") GTEST_SKIP() << "needs its own process";
  base::LogCapture logs(base::LevelFilter::Debug);
  ASSERT_TRUE(run(*scan({fragment(0, 3, 0)})).has_value());
  // The first scan has already read the variable, so changing it to 11 must have no effect: the
  // second scan still reports 3.
  ASSERT_EQ(setenv("QUARN_DEFAULT_FRAGMENT_READAHEAD", "11", 1), 0);
  ASSERT_TRUE(run(*scan({fragment(0, 3, 0)})).has_value());
  ASSERT_TRUE(run(*scan({fragment(0, 3, 0, true)})).has_value());
  std::vector<std::string> messages;
  // The capture takes in debug records from other targets as well, so they are filtered out before
  // the messages are counted, one per scan.
  for (const base::LogRecord& record : logs.records()) {
    if (record.target == kScanLogTarget) messages.push_back(record.message);
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("we will read 3 fragments at once"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("we will read 3 fragments at once"), std::string::npos) << messages[1];
  // The legacy scan reports neither 3 nor 11: the variable does not reach it.
  EXPECT_EQ(messages[2], "Scanning v1 dataset with frag_readahead=4 and batch_readahead=1");
}

}  // namespace
}  // namespace quarn
