/*
 * Writes small fragments through a shared fixture, opens them as fragment readers and compares
 * what the reads return with values worked out from row offsets. Column values are a fixed
 * multiple of the row's offset, so a wrong, missing or reordered row shows up as a wrong number.
 * Many tests run the same checks over the legacy and the current file layout. Where I/O matters, a
 * test resets the fixture's read counter after its setup and then looks at how many reads the step
 * under test caused, so the place of each reset decides what is measured.
 */
#include "quarn/dataset/fragment.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quarn-core/mask.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scan.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using testing::int_column;
using testing::u64_column;

// The row counts of a file's stored batches, one entry per batch: `k10x3` makes a file of 30 rows
// in three batches, not one batch of 30.
constexpr uint32_t k10[] = {10};
constexpr uint32_t k100[] = {100};
constexpr uint32_t k10x3[] = {10, 10, 10};

// The values expected in a column for these offsets. Column `a` holds the offset itself and `b`,
// `c` and `d` hold it times 10, 100 and 1000, so offsets {3, 12} with scale 10 give {30, 120}.
std::vector<int32_t> iota_values(const std::vector<uint32_t>& offsets, int32_t scale = 1) {
  std::vector<int32_t> out;
  for (uint32_t offset : offsets) out.push_back(int32_t(offset) * scale);
  return out;
}

// Optionals, to compare directly with `u64_column`, which reports a null row as an empty optional.
// The order of `offsets` is kept, so a comparison also checks row order.
std::vector<std::optional<uint64_t>> addresses(uint32_t fragment,
                                               const std::vector<uint32_t>& offsets) {
  std::vector<std::optional<uint64_t>> out;
  for (uint32_t offset : offsets) out.push_back(quarn_core::row_address(fragment, offset));
  return out;
}

// Passes on the error of a refused read, so callers check one result for both the planning and the
// running of the tasks. Taking `tasks` by value keeps the stream alive until its last task has
// been collected.
Result<columnar::RecordBatchRef> collect(const FragmentReader& reader,
                                         Result<TaskStreamPtr> tasks) {
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return collect_tasks(**tasks, 4, reader.output_schema());
}

// The text may stand anywhere in the message, so callers can give just the stable part. A failed
// ASSERT leaves only this helper; the calling test carries on.
void expect_error(const auto& result, QuarnErrorKind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
}

// GoogleTest builds a new fixture object for each test, so read counts and cached state held by
// `fixture_` do not carry over from one test to the next, but do carry over between loop passes
// within a test.
class FragmentTest : public ::testing::Test {
 protected:
  // Uses ADD_FAILURE because the ASSERT macros need a function that returns void. The error is
  // recorded before `value()` is called on the failed result.
  FragmentReader open(const DatasetFragment& fragment, const std::set<int32_t>& ids,
                      FragmentReadConfig config = {}) {
    auto reader = fragment.open(fixture_.projection(ids), config);
    if (!reader) ADD_FAILURE() << reader.error();
    return std::move(reader).value();
  }

  testing::FragmentFixture fixture_;
};

TEST_F(FragmentTest, OnlyFilesHoldingProjectedFieldsAreOpenedAndAbsentFieldsReadAsNulls) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    Fragment fragment{
        5,
        {fixture_.write_file(legacy, {0, 1}, k10), fixture_.write_file(legacy, {2}, k10)},
        {},
        {},
        10};
    DatasetFragment bound = fixture_.fragment(fragment);

    // Field 2 is in the second file alone, so a single reader is expected and the first file is
    // left out.
    auto only_c = bound.open_file_readers(fixture_.projection({2}), {});
    ASSERT_TRUE(only_c.has_value()) << only_c.error();
    ASSERT_EQ(only_c->size(), 1u);
    EXPECT_EQ(quarn_core::field_ids_pre_order((*only_c)[0]->projection()->fields),
              std::vector<int32_t>{2});
    EXPECT_EQ((*only_c)[0]->is_legacy(), legacy);

    // Field 3 is in no data file: a reader of its null columns comes last.
    auto a_and_d = bound.open_file_readers(fixture_.projection({0, 3}), {});
    ASSERT_TRUE(a_and_d.has_value()) << a_and_d.error();
    // One reader for the file with field 0 and one for the nulls of field 3. The file holding only
    // field 2 adds none.
    ASSERT_EQ(a_and_d->size(), 2u);
    EXPECT_EQ((*a_and_d)[1]->debug().rfind("NullReader", 0), 0u) << (*a_and_d)[1]->debug();

    FragmentReader reader = open(bound, {0, 3}, {.with_row_address = true});
    auto batch = collect(reader, reader.read_all(4));
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(int_column(**batch, "a"), iota_values({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ((*batch)->column_by_name("d")->null_count(), 10);
    // Fragment 5, offset 2.
    EXPECT_EQ(u64_column(**batch, "_rowaddr")[2], 21474836482u);
  }
}

// The null columns must count the rows the data files hold, deleted ones included; a
// count of live rows would pair the data files' batches with too few null rows and lose
// the fragment's last rows.
TEST_F(FragmentTest, AbsentFieldsStayAlignedWithDeletedRows) {
  const uint32_t deleted[] = {1, 4};
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    Fragment fragment{2, {fixture_.write_file(legacy, {0}, k10)}, {}, {}, 10};
    fragment.deletion_file = fixture_.write_deletions(2, deleted);
    FragmentReader reader = open(fixture_.fragment(fragment), {0, 3});
    // Ten stored rows less offsets 1 and 4. The two counts must differ here, or null columns sized
    // by the wrong one would go unnoticed.
    EXPECT_EQ(reader.num_rows(), 8u);
    EXPECT_EQ(reader.num_physical_rows(), 10u);
    auto batch = collect(reader, reader.read_all(3));
    ASSERT_TRUE(batch.has_value()) << batch.error();
    // The closing 8 and 9 are the rows that would be lost if the null columns ran out early.
    EXPECT_EQ(int_column(**batch, "a"), iota_values({0, 2, 3, 5, 6, 7, 8, 9}));
    // Ten nulls are produced to match the stored rows, and the two on deleted rows are then
    // removed with them.
    EXPECT_EQ((*batch)->column_by_name("d")->null_count(), 8);
  }
}

// A live-row range counts positions among the rows left after deletion. With 2 and 5 deleted the
// live offsets are 0, 1, 3, 4, 6 and so on, so positions 2 and 3 are offsets 3 and 4. The cases
// put deletions before the range, inside it and at the very start of the fragment.
TEST_F(FragmentTest, LiveRowRangesSkipDeletedRows) {
  struct Case {
    std::vector<uint32_t> deleted;
    uint32_t start, end;
    std::vector<int32_t> offsets;
  };
  const Case cases[] = {
      {{2, 5}, 2, 4, {3, 4}},
      {{3}, 2, 4, {2, 4}},
      {{1}, 0, 2, {0, 2}},
      {{0, 1, 2}, 0, 3, {3, 4, 5}},
  };
  for (bool legacy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (legacy ? "legacy " : "current ") << c.start << ".." << c.end);
      Fragment fragment{1, {fixture_.write_file(legacy, {0}, k10)}, {}, {}, 10};
      fragment.deletion_file = fixture_.write_deletions(1, c.deleted);
      FragmentReader reader = open(fixture_.fragment(fragment), {0}, {.with_row_id = true});
      // The last argument makes the range count live rows; with false, 2..4 would mean physical
      // offsets 2 and 3.
      auto batch = collect(reader, reader.read_range(c.start, c.end, 100, true));
      ASSERT_TRUE(batch.has_value()) << batch.error();
      // Column `a` holds each row's own offset, so its values tell directly which physical rows
      // were read.
      EXPECT_EQ(int_column(**batch, "a"), c.offsets);
    }
  }
}

TEST_F(FragmentTest, DeletedRowsCanBeKeptWithNullRowColumns) {
  const uint32_t deleted[] = {1};
  Fragment fragment{3, {fixture_.write_file(false, {0}, k10)}, {}, {}, 10};
  fragment.deletion_file = fixture_.write_deletions(3, deleted);
  DatasetFragment bound = fixture_.fragment(fragment);
  auto scanned = open_fragment_for_scan(bound, fixture_.projection({0}),
                                        {.with_row_id = true, .with_row_address = true}, true);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  // The range is physical here, so 0..3 includes deleted offset 1, and three rows come back
  // instead of two.
  auto batch = collect(*scanned, scanned->read_range(0, 3, 10, false));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(int_column(**batch, "a"), iota_values({0, 1, 2}));
  // The ids expected here equal the row addresses. The deleted row keeps its place and its value
  // in `a`, and only its null id marks it as deleted.
  EXPECT_EQ(u64_column(**batch, "_rowid"),
            (std::vector<std::optional<uint64_t>>{quarn_core::row_address(3, 0), std::nullopt,
                                                  quarn_core::row_address(3, 2)}));
}

// `read_range` and `take` themselves return the error, so a caller learns of a bad range without
// running a task.
TEST_F(FragmentTest, ReadsOutsideTheFragmentAreRefusedBeforeAnyTask) {
  const uint32_t five[] = {5};
  Fragment fragment{1, {fixture_.write_file(false, {0}, five)}, {}, {}, 5};
  FragmentReader reader = open(fixture_.fragment(fragment), {0});
  expect_error(reader.read_range(3, 7, 10, false), QuarnErrorKind::InvalidInput,
               "Invalid read params Range(3..7) for fragment with 5 addressable rows");
  // An empty range is refused too when it starts at the row count: the start must be an existing
  // offset even if no row is asked for.
  expect_error(reader.read_range(5, 5, 10, false), QuarnErrorKind::InvalidInput,
               "Invalid read params Range(5..5) for fragment with 5 addressable rows");
  // Offset 1 exists and 5 is one past the last row; a single bad offset refuses the whole take.
  const uint32_t past[] = {1, 5};
  expect_error(reader.take(past, 10), QuarnErrorKind::InvalidInput, "5 addressable rows");
}

TEST_F(FragmentTest, RowColumnsAloneReadNoDataFile) {
  Fragment fragment{4, {fixture_.write_file(false, {0}, k10)}, {}, {}, 10};
  DatasetFragment bound = fixture_.fragment(fragment);
  // With neither a data field nor a row column there would be nothing to return, so the open
  // fails. The same empty projection is accepted below once `_rowaddr` is enabled.
  auto refused = bound.open(quarn_core::Schema{}, {});
  expect_error(refused, QuarnErrorKind::IO, "Did not find any data files for schema: ");
  // Checked apart from the start of the message, because the printed schema lies between the two
  // pieces.
  EXPECT_NE(refused.error().to_string().find("\nfragment_id=4"), std::string::npos);

  auto reader = bound.open(quarn_core::Schema{}, {.with_row_address = true});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_TRUE(reader->readers().empty());
  // Reset after the open, so the zero expected below covers the planning and running of the read
  // alone.
  fixture_.counting().reset();
  auto tasks = reader->read_range(0, 3, 10, false);
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  auto task = (*tasks)->next();
  ASSERT_TRUE(task.has_value());
  auto batch = task->task();
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)->num_columns(), 1);
  EXPECT_EQ(u64_column(**batch, "_rowaddr"), addresses(4, {0, 1, 2}));
  // Three rows fit in one batch of at most 10, so the stream ends after its first task.
  EXPECT_FALSE((*tasks)->next().has_value());
  EXPECT_EQ(fixture_.reads(), 0u);

  // Batches of the batch size over every row.
  auto all = reader->read_all(4);
  ASSERT_TRUE(all.has_value());
  std::vector<uint32_t> rows;
  while (auto next = (*all)->next()) rows.push_back(next->num_rows);
  // Ten rows in batches of 4 leave a short last batch of 2. The counts come from the tasks' own
  // `num_rows`; none of these tasks is run.
  EXPECT_EQ(rows, (std::vector<uint32_t>{4, 4, 2}));
}

// Covers the row order of takes in both layouts, then the two forms of `take_as_batch`: a repeated
// offset and a run of consecutive ones.
TEST_F(FragmentTest, TakesOfEitherLayout) {
  const uint32_t taken[] = {25, 3, 12};
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    Fragment fragment{6, {fixture_.write_file(legacy, {0, 1}, k10x3)}, {}, {}, 30};
    FragmentReader reader = open(fixture_.fragment(fragment), {0, 1}, {.with_row_address = true});
    // Offsets 25, 3 and 12 lie in the third, first and second stored batch, yet a batch size of
    // 100 lets a single task return all three rows.
    auto tasks = reader.take(taken, 100);
    ASSERT_TRUE(tasks.has_value()) << tasks.error();
    auto task = (*tasks)->next();
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->num_rows, 3u);
    auto batch = task->task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    // Legacy files return ascending offsets; current ones the order asked for. Either way
    // each row carries its own address.
    const std::vector<uint32_t> order =
        legacy ? std::vector<uint32_t>{3, 12, 25} : std::vector<uint32_t>{25, 3, 12};
    EXPECT_EQ(int_column(**batch, "b"), iota_values(order, 10));
    EXPECT_EQ(u64_column(**batch, "_rowaddr"), addresses(6, order));

    // A repeated offset is not a run of consecutive ones, so it must not be turned into a range,
    // and the row has to come back twice.
    const uint32_t twice[] = {4, 4};
    auto doubled = reader.take_as_batch(twice);
    ASSERT_TRUE(doubled.has_value()) << doubled.error();
    EXPECT_EQ(int_column(**doubled, "a"), iota_values({4, 4}));
    // Consecutive offsets take the range path, which must give the same rows as a take would.
    const uint32_t run[] = {4, 5, 6};
    auto ranged = reader.take_as_batch(run);
    ASSERT_TRUE(ranged.has_value()) << ranged.error();
    EXPECT_EQ(int_column(**ranged, "a"), iota_values({4, 5, 6}));
  }
}

// The open of a small current-layout file reads it whole, so its reader's reads ask the
// store for nothing; an open answered by the session's cache has no bytes, and its reads ask.
TEST_F(FragmentTest, TheOpenOfASmallFileBringsThePagesItsReaderReads) {
  Fragment fragment{7, {fixture_.write_file(false, {0, 1}, k100)}, {}, {}, 100};
  DatasetFragment bound = fixture_.fragment(fragment);
  const uint32_t taken[] = {70, 2, 41};
  // The order of the passes matters: the first open fills the session's cache, and the second, of
  // the same fragment, is answered from it.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "first");
    FragmentReader reader = open(bound, {0, 1});
    // Drops the reads made by the open itself, leaving only those the reader makes afterwards.
    fixture_.counting().reset();
    auto all = collect(reader, reader.read_all(32));
    ASSERT_TRUE(all.has_value()) << all.error();
    std::vector<uint32_t> every(100);
    std::iota(every.begin(), every.end(), 0u);
    EXPECT_EQ(int_column(**all, "b"), iota_values(every, 10));
    auto rows = reader.take_as_batch(taken);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(int_column(**rows, "a"), iota_values({70, 2, 41}));
    // Compares two booleans: the first pass must make no read at all, the cached pass at least
    // one.
    EXPECT_EQ(fixture_.reads() > 0, cached);
  }
}

// Opens on one thread that change the projection, the files' fields or the manifest each
// read what they ask for, however they follow one another.
TEST_F(FragmentTest, OpensInAnyOrderReadTheirOwnProjectionFilesAndManifest) {
  Fragment fragment{
      8,
      {fixture_.write_file(false, {0, 1}, k10), fixture_.write_file(false, {2, 3}, k10)},
      {},
      {},
      10};
  DatasetFragment bound = fixture_.fragment(fragment);
  // The same files under a manifest that names field 1 otherwise.
  Dataset renamed = fixture_.dataset({fragment});
  // A copy, because the dataset's manifest is shared and const. Only the name of field 1 changes;
  // its id and the data files stay the same, so both names must reach the same stored values.
  quarn_table::Manifest manifest = *renamed.manifest;
  manifest.schema.fields[1].name = "bee";
  renamed.manifest = std::make_shared<const quarn_table::Manifest>(manifest);
  DatasetFragment other{fragment, std::make_shared<const Dataset>(std::move(renamed))};
  quarn_core::Schema bee;
  bee.fields = {manifest.schema.fields[1]};

  struct Case {
    const DatasetFragment* fragment;
    std::optional<std::set<int32_t>> ids;                  // none: field 1 of the renamed manifest
    std::vector<std::pair<std::string, int32_t>> columns;  // name, scale
  };
  // The order of the cases is part of the test. Field 1 is asked for as `b`, then as `bee`, then
  // as `b` again, so a projection or manifest kept from the open before would give a wrong column
  // name. The later cases also change which files are needed.
  const std::vector<Case> cases = {
      {&bound, std::set<int32_t>{0, 1, 2, 3}, {{"a", 1}, {"b", 10}, {"c", 100}, {"d", 1000}}},
      {&bound, std::set<int32_t>{1}, {{"b", 10}}},
      {&other, std::nullopt, {{"bee", 10}}},
      {&bound, std::set<int32_t>{1}, {{"b", 10}}},
      {&bound, std::set<int32_t>{0, 3}, {{"a", 1}, {"d", 1000}}},
      {&bound, std::set<int32_t>{2}, {{"c", 100}}},
      {&other, std::nullopt, {{"bee", 10}}},
  };
  std::vector<uint32_t> every(10);
  std::iota(every.begin(), every.end(), 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    auto reader = c.fragment->open(c.ids ? fixture_.projection(*c.ids) : bee, {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto all = collect(*reader, reader->read_all(8));
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(size_t((*all)->num_columns()), c.columns.size());
    for (size_t k = 0; k < c.columns.size(); ++k) {
      // Looking the name up by position checks the column order as well, which reading a column by
      // name would not.
      EXPECT_EQ((*all)->schema()->field(int(k))->name(), c.columns[k].first);
      EXPECT_EQ(int_column(**all, c.columns[k].first), iota_values(every, c.columns[k].second));
    }
  }
  // Without a projection a file reads its fields as each manifest names them.
  for (const auto& [opened, name] :
       {std::pair(&bound, "b"), std::pair(&other, "bee"), std::pair(&bound, "b")}) {
    SCOPED_TRACE(name);
    // The first file holds fields 0 and 1, so its second field is the one the two manifests name
    // differently.
    auto reader = opened->open_data_file_reader(fragment.files[0], nullptr, {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_TRUE(reader->has_value());
    ASSERT_EQ((**reader)->projection()->fields.size(), 2u);
    EXPECT_EQ((**reader)->projection()->fields[1].name, name);
  }
}

TEST_F(FragmentTest, LegacyAndCurrentReadersDoNotMixUnderALegacyFirstReader) {
  const uint32_t two_batches[] = {5, 5};
  Fragment mixed{
      1, {fixture_.write_file(true, {0}, k10), fixture_.write_file(false, {1}, k10)}, {}, {}, 10};
  // The first reader sets the rule: it is legacy, so the current-layout reader behind it is
  // refused. The last case below swaps the two layouts, and the open succeeds.
  expect_error(fixture_.fragment(mixed).open(fixture_.projection({0, 1}), {}), QuarnErrorKind::IO,
               "Cannot mix legacy and non-legacy readers");
  // Both files hold ten rows, one as a single batch and the other as 5 and 5, so equal row counts
  // are not enough for legacy files; their batch counts must match too.
  Fragment uneven{
      1,
      {fixture_.write_file(true, {0}, k10), fixture_.write_file(true, {1}, two_batches)},
      {},
      {},
      10};
  expect_error(fixture_.fragment(uneven).open(fixture_.projection({0, 1}), {}), QuarnErrorKind::IO,
               "Cannot create FragmentReader from data files with different number of batches");
  Fragment current_first{
      1, {fixture_.write_file(false, {0}, k10), fixture_.write_file(true, {1}, k10)}, {}, {}, 10};
  EXPECT_TRUE(fixture_.fragment(current_first).open(fixture_.projection({0, 1}), {}).has_value());
}

TEST_F(FragmentTest, RowCountsComeFromTheManifestWithoutIo) {
  std::vector<uint32_t> deleted(10);
  // Deletes offsets 0, 10, 20 and so on up to 90, which leaves 90 of the 100 rows.
  for (uint32_t i = 0; i < 10; ++i) deleted[i] = i * 10;
  Fragment fragment{1, {fixture_.write_file(false, {0}, k100)}, {}, {}, 100};
  fragment.deletion_file = fixture_.write_deletions(1, deleted);
  Dataset dataset = fixture_.dataset({fragment});
  fixture_.counting().reset();
  auto count = count_rows(dataset);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 90u);
  EXPECT_EQ(fixture_.reads(), 0u);

  // Without the recorded counts the first data file and the deletion file are read.
  fragment.deletion_file = fixture_.write_deletions(1, deleted, /*record_count=*/false);
  // Both recorded counts have to be out of use for this path: the deletion file above is written
  // without its count, and the fragment is bound with `writer_version` false.
  DatasetFragment unrecorded = fixture_.fragment(fragment, 0, /*writer_version=*/false);
  count = unrecorded.count_rows();
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 90u);
  EXPECT_GT(fixture_.reads(), 0u);

  auto empty = count_rows(fixture_.dataset({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  // With no recorded row count and no data file to read one from, the count is an error and not
  // zero, unlike the dataset without fragments above.
  expect_error(fixture_.fragment(Fragment{9, {}, {}, {}, {}}, 0, false).physical_rows(),
               QuarnErrorKind::IO, "Fragment 9 does not contain any data");
}

// Each fragment pairs a current-layout file for `a` with a legacy one for `b` and `c`, so filters
// are evaluated over both layouts. The values start at ten times the fragment id, which makes `a`
// run from 0 to 29 across the dataset.
TEST_F(FragmentTest, FilteredCountsReadOnlyTheFilterColumnsOfLiveRows) {
  const uint32_t deleted[] = {3};
  std::vector<Fragment> fragments;
  for (uint64_t id = 0; id < 3; ++id) {
    Fragment fragment{id,
                      {fixture_.write_file(false, {0}, k10, uint32_t(id * 10)),
                       fixture_.write_file(true, {1, 2}, k10, uint32_t(id * 10))},
                      {},
                      {},
                      10};
    fragment.deletion_file = fixture_.write_deletions(id, deleted);
    fragments.push_back(std::move(fragment));
  }
  Dataset dataset = fixture_.dataset(fragments);
  struct Case {
    std::string filter;
    uint64_t rows;
  };
  // Offsets 3, 13 and 23 are deleted.
  const Case cases[] = {{"a < 15", 13},
                        {"a >= 100", 0},
                        {"b % 20 = 0 AND a > 9", 10},
                        {"true", 27},
                        {"c IS NULL", 0}};
  // For `a < 15`, the 15 values 0 to 14 lose deleted 3 and 13, leaving 13. For the `b` filter, `b`
  // is ten times `a`, so `b % 20 = 0` keeps even `a`: 10, 12 and on to 28 are ten rows, none of
  // them deleted.
  for (const Case& c : cases) {
    auto count = count_rows(dataset, c.filter);
    ASSERT_TRUE(count.has_value()) << c.filter << ": " << count.error();
    EXPECT_EQ(*count, c.rows) << c.filter;
  }
  // Fragment 1 holds 10 to 19; 10 to 14 pass the filter and 13 is deleted, which leaves 4.
  auto fragment_count = dataset_fragments(dataset)[1].count_rows("a < 15");
  ASSERT_TRUE(fragment_count.has_value()) << fragment_count.error();
  EXPECT_EQ(*fragment_count, 4u);

  fixture_.counting().reset();
  // The first filter is incomplete and the second names an unknown column. Both must be refused
  // before any data is read.
  EXPECT_FALSE(count_rows(dataset, "a <").has_value());
  EXPECT_FALSE(count_rows(dataset, "zz = 1").has_value());
  EXPECT_EQ(fixture_.reads(), 0u);
}

// The fragments hold 1, 2 and on to 40 rows, 820 in total. As the sizes all differ, leaving out
// one fragment or counting another in its place changes the sum.
TEST_F(FragmentTest, DatasetRowCountSumsEveryFragment) {
  std::vector<Fragment> fragments;
  uint64_t expected = 0;
  for (uint64_t id = 0; id < 40; ++id) {
    const uint32_t rows[] = {uint32_t(id + 1)};
    fragments.push_back(Fragment{id, {fixture_.write_file(false, {0}, rows)}, {}, {}, id + 1});
    expected += id + 1;
  }
  auto count = count_rows(fixture_.dataset(fragments, 0, /*writer_version=*/false));
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, expected);
}

TEST_F(FragmentTest, DeletionVectorsAreCachedInTheSession) {
  const uint32_t deleted[] = {2};
  Fragment fragment{1, {fixture_.write_file(false, {0}, k10)}, {}, {}, 10};
  fragment.deletion_file = fixture_.write_deletions(1, deleted);
  DatasetFragment bound = fixture_.fragment(fragment);
  auto first = bound.load_deletion_vector();
  // Checks the result and the pointer inside it, since a null vector would make the pointer
  // comparison below meaningless.
  ASSERT_TRUE(first.has_value() && *first);
  fixture_.counting().reset();
  // Goes through a newly bound fragment, so the vector has to come from the shared session and not
  // from the first object. The same pointer and zero reads show that it was not decoded again.
  auto second = fixture_.fragment(fragment).load_deletion_vector();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(fixture_.reads(), 0u);
}

}  // namespace
}  // namespace quarn
