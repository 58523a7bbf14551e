/*
 * Exercises row lookups against small datasets written by a shared fixture: by row address, by row
 * id, by offset among live rows, and as a stream of offset ranges. Column a encodes where a row
 * sits, so its values show which rows came back and in what order. Some tests resolve a projection
 * against the manifest schema first and pass it to `execute_take` or `take_range_stream`; others
 * hand the unresolved request to `take_rows` or `take_offsets`. The last tests add a blob column,
 * whose values belong to a sibling dataset, and check the filter that drops dead addresses.
 */
#include "quarn/dataset/take.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarn-core/mask.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_core::row_address;
using quarn_table::Fragment;
using testing::int_column;

class TakeTest : public ::testing::Test {
 protected:
  // Fragment `id` of `rows` rows whose column a holds first, first + 1, ...
  Fragment fragment(uint64_t id, uint32_t rows, uint32_t first) {
    const uint32_t batches[] = {rows};
    // The same `rows` goes into the file and into the fragment's row count, so the two must be
    // changed together.
    return Fragment{id, {fixture_.write_file(false, {0, 1}, batches, first)}, {}, {}, rows};
  }
  // Fragments 0 (a = 0..9) and 1 (a = 100..109); offsets 2 and 3 of fragment 1 deleted
  // when asked.
  DatasetPtr two_fragments(bool with_deletions = false) {
    Fragment second = fragment(1, 10, 100);
    if (with_deletions) {
      const uint32_t deleted[] = {2, 3};
      // The fragment keeps its physical count of 10; only the deletion file marks two rows dead.
      // Addresses are not renumbered, so (1, 4) still holds 104.
      second.deletion_file = fixture_.write_deletions(1, deleted);
    }
    return std::make_shared<const Dataset>(fixture_.committed({fragment(0, 10, 0), second}));
  }
  ProjectionRequest column_a() { return ProjectionRequest::from_schema(fixture_.projection({0})); }

  std::vector<int32_t> take_addrs(const DatasetPtr& dataset, std::vector<uint64_t> addrs) {
    auto projection = into_output_projection(column_a(), dataset->manifest->schema);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(projection.has_value());
    TakeRequest request{std::nullopt, std::move(addrs), dataset, *projection};
    auto batch = execute_take(request);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    // An empty result after a failed take makes the caller's comparison fail too, instead of
    // dereferencing a missing batch.
    return batch ? int_column(**batch, "a") : std::vector<int32_t>{};
  }

  // Outlives the datasets, which test bodies hold as locals; gtest builds a new fixture object for
  // each test, so no files or deletions carry over.
  testing::FragmentFixture fixture_;
};

TEST_F(TakeTest, StrategiesKeepTheCallersOrder) {
  DatasetPtr dataset = two_fragments();
  struct Case {
    std::vector<uint64_t> addrs;
    std::vector<int32_t> expected;
  };
  // An address has the fragment id above the low 32 bits and the offset in them, so (1, 0) sorts
  // after the rows of fragment 0. The order and gaps of the addresses decide how they are read,
  // but the output must follow the request: a repeated address gives its row twice, and a step
  // back is not sorted away.
  const Case cases[] = {
      {{row_address(0, 7), row_address(0, 8), row_address(0, 9)}, {7, 8, 9}},  // one range
      {{row_address(0, 4)}, {4}},
      {{row_address(0, 9), row_address(0, 7), row_address(0, 8)}, {9, 7, 8}},  // general
      {{row_address(0, 5), row_address(0, 5)}, {5, 5}},
      {{row_address(0, 1), row_address(0, 3), row_address(1, 0), row_address(1, 9)},
       {1, 3, 100, 109}},  // sorted runs
      {{row_address(1, 9), row_address(0, 1), row_address(1, 0)}, {109, 1, 100}},
      // Fragment 5 does not exist: the general strategy yields nothing for it.
      {{row_address(1, 2), row_address(5, 1), row_address(0, 2)}, {102, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(take_addrs(dataset, c.addrs), c.expected);
}

// Ascending addresses are held to a stricter rule than unsorted ones: here a missing fragment
// fails the whole take, whereas the unsorted case above only leaves its row out.
TEST_F(TakeTest, MissingFragmentsInRangeAndSortedReads) {
  DatasetPtr dataset = two_fragments();
  auto projection = *into_output_projection(column_a(), dataset->manifest->schema);
  struct Case {
    std::vector<uint64_t> addrs;
    std::string text;
  };
  // Fragment 3 starts at 3 × 2^32 = 12884901888 and fragment 4 at 4 × 2^32 = 17179869184. The
  // consecutive pair is reported by its first address alone; the request with a gap also names the
  // fragment, and fails although (0, 1) exists.
  const Case cases[] = {
      {{row_address(3, 0), row_address(3, 1)},
       "_rowaddr belongs to non-existent fragment: 12884901888"},
      {{row_address(0, 1), row_address(4, 0), row_address(4, 2)},
       "_rowaddr 17179869184 belongs to non-existent fragment: 4"},
  };
  for (const Case& c : cases) {
    TakeRequest request{std::nullopt, c.addrs, dataset, projection};
    auto batch = execute_take(request);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(batch.error().to_string().find(c.text) != std::string::npos, true) << batch.error();
  }
}

TEST_F(TakeTest, EmptyTakesReadNothing) {
  // The fragment claims 10 rows but its file was never written, so opening it would fail. A
  // successful empty take therefore shows that nothing was opened.
  Fragment unreadable{0, {quarn_table::DataFile{}}, {}, {}, 10};
  unreadable.files[0].path = "missing.quarn";
  unreadable.files[0].fields = {0, 1};
  auto dataset = std::make_shared<const Dataset>(fixture_.dataset({unreadable}));
  auto batch = take_rows(*dataset, {}, column_a());
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)->num_rows(), 0);
  // Even without rows the batch carries the projected columns, so callers can rely on its schema.
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "a");
  auto offsets = take_offsets(*dataset, {}, column_a());
  ASSERT_TRUE(offsets.has_value()) << offsets.error();
  EXPECT_EQ((*offsets)->num_rows(), 0);
}

TEST_F(TakeTest, DeletedRowsAndIdsAsAddresses) {
  DatasetPtr dataset = two_fragments(true);
  // A deleted address is skipped without an error, so the result can be shorter than the request:
  // three addresses give two values.
  EXPECT_EQ(take_addrs(dataset, {row_address(1, 1), row_address(1, 2), row_address(1, 4)}),
            (std::vector<int32_t>{101, 104}));
  // Without stable row ids a row id is the row's address.
  const uint64_t ids[] = {row_address(1, 5), row_address(0, 0)};
  auto batch = take_rows(*dataset, ids, column_a());
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(int_column(**batch, "a"), (std::vector<int32_t>{105, 0}));
}

TEST_F(TakeTest, OutputExpressionsAndProjectionErrors) {
  DatasetPtr dataset = two_fragments();
  const uint64_t ids[] = {row_address(0, 3), row_address(0, 1)};
  auto batch =
      take_rows(*dataset, ids, ProjectionRequest::from_columns({{"x", "a + b"}, {"y", "a"}}));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "x");
  EXPECT_EQ((*batch)->num_columns(), 2);
  // The plain column follows the order of the ids, 3 before 1, also when it is computed next to an
  // expression.
  EXPECT_EQ(int_column(**batch, "y"), (std::vector<int32_t>{3, 1}));

  auto projection =
      output_projection_from_columns(dataset->manifest->schema, {{"x", "a + b"}, {"y", "a"}});
  ASSERT_TRUE(projection.has_value());
  // Both outputs use a, yet it is listed once: the physical schema holds the distinct stored
  // columns to read, not one entry for each reference.
  ASSERT_EQ((*projection)->physical_schema->fields.size(), 2u);
  EXPECT_EQ((*projection)->physical_schema->fields[0].name, "a");
  EXPECT_EQ((*projection)->physical_schema->fields[1].name, "b");

  // The clash is between output names; that x comes from two different columns does not help.
  auto duplicate =
      output_projection_from_columns(dataset->manifest->schema, {{"x", "a"}, {"x", "b"}});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(duplicate.error().to_string().find("Duplicate column name: x"), std::string::npos);

  columnar::SchemaRef missing =
      columnar::Schema::make({columnar::Field::make("zz", columnar::DataType::int32())});
  auto absent = take_rows(*dataset, ids, ProjectionRequest::from_arrow(missing));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(absent.error().text(), "Field zz not found");
}

TEST_F(TakeTest, OffsetsCountLiveRows) {
  DatasetPtr dataset = two_fragments(true);  // 10 + 8 live rows
  struct Case {
    std::vector<uint64_t> offsets;
    std::vector<int32_t> expected;
  };
  // Fragment 0 gives offsets 0 to 9. In fragment 1 the live physical offsets are 0, 1, 4, 5, 6, 7,
  // 8, 9, so offset 12 is its third live row, physical 4, value 104, and 15 is its sixth, value
  // 107.
  const Case cases[] = {
      {{10}, {100}},       {{12}, {104}},  // past the deleted offsets 2 and 3
      {{15, 3}, {107, 3}}, {{3, 3}, {3, 3}}, {{17, 0, 11}, {109, 0, 101}},
  };
  for (const Case& c : cases) {
    auto batch = take_offsets(*dataset, c.offsets, column_a());
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(int_column(**batch, "a"), c.expected);
  }
  // An offset past the live rows names the caller's mistake, whatever order the rest has.
  for (std::vector<uint64_t> offsets : {std::vector<uint64_t>{18}, {1, 18}, {18, 1}}) {
    // Valid offsets are 0 to 17, so 18 is the first one outside. It is tried alone, ascending and
    // descending because the order may change how a request is read.
    auto beyond = take_offsets(*dataset, offsets, column_a());
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(beyond.error().to_string().find("Offset 18 is out of range: the version has 18 rows"),
              std::string::npos)
        << beyond.error();
  }
}

TEST_F(TakeTest, RangeStreamKeepsInputOrder) {
  DatasetPtr dataset = two_fragments();
  auto projection = *into_output_projection(column_a(), dataset->manifest->schema);
  std::vector<std::expected<OffsetRange, QuarnError>> ranges;
  ranges.emplace_back(OffsetRange{0, 5});
  ranges.emplace_back(OffsetRange{5, 10});
  // An error placed between good ranges must come out at its own position and must not end the
  // stream.
  ranges.emplace_back(std::unexpected(quarn_core::invalid_input_error("bad range")));
  ranges.emplace_back(OffsetRange{10, 12});
  ranges.emplace_back(OffsetRange{4, 4});
  BatchResultStream stream =
      take_range_stream(dataset, OffsetRangeStream::from_items(std::move(ranges)), projection, 2);
  std::vector<int64_t> rows;
  std::vector<int32_t> firsts;
  // Three layers are unwrapped: the optional ends the stream, the expected carries a failed range,
  // and the reference leads to the batch.
  while (auto item = stream.next()) {
    if (!item->has_value()) {
      rows.push_back(-1);
      continue;
    }
    rows.push_back((**item)->num_rows());
    auto a = int_column(***item, "a");
    // The empty range [4, 4) still yields a batch, but it has no first value, so `firsts` holds
    // three entries against five in `rows`.
    if (!a.empty()) firsts.push_back(a.front());
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{5, 5, -1, 2, 0}));
  EXPECT_EQ(firsts, (std::vector<int32_t>{0, 5, 100}));
}

class BlobTakeTest : public TakeTest {
 protected:
  DatasetPtr with_blob_column(std::optional<uint64_t> blob_version) {
    quarn_core::Schema schema = fixture_.schema();
    // Copying an existing field keeps its other attributes valid; only name, id and storage class
    // are changed, and the id must not clash with the ids already in the schema.
    quarn_core::Field blob = schema.fields[3];
    blob.name = "e";
    blob.id = 4;
    blob.storage_class = quarn_core::StorageClass::Blob;
    schema.fields.push_back(blob);
    return std::make_shared<const Dataset>(
        fixture_.committed({fragment(0, 10, 0)}, {}, schema, blob_version));
  }
};

TEST_F(BlobTakeTest, BlobColumnsNeedRowIdsAndASibling) {
  DatasetPtr dataset = with_blob_column(std::nullopt);
  columnar::SchemaRef wanted =
      columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                              columnar::Field::make("e", columnar::DataType::int32())});
  auto projection =
      into_output_projection(ProjectionRequest::from_arrow(wanted), dataset->manifest->schema);
  ASSERT_TRUE(projection.has_value()) << projection.error();
  ASSERT_TRUE((*projection)->sibling_schema.has_value());

  // Only addresses are supplied here. Blob values are looked up by row id, so the take is refused
  // instead of treating the addresses as ids.
  TakeRequest by_addrs{std::nullopt, std::vector<uint64_t>{1, 2}, dataset, *projection};
  auto refused = execute_take(by_addrs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(refused.error().to_string().find("mapping from row addresses to row ids"),
            std::string::npos);

  // These ids are also addresses in fragment 0. With ids present the request gets past the first
  // check and fails on the sibling dataset, which was not given a version.
  const uint64_t ids[] = {7, 3};
  auto no_sibling = take_rows(*dataset, ids, ProjectionRequest::from_arrow(wanted));
  ASSERT_FALSE(no_sibling.has_value());
  EXPECT_EQ(no_sibling.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(no_sibling.error().text(),
            "schema referenced sibling columns but there was no blob dataset");

  // Stored columns alone never open the sibling.
  auto stored = take_rows(*dataset, ids, column_a());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(int_column(**stored, "a"), (std::vector<int32_t>{7, 3}));
}

TEST_F(BlobTakeTest, LiveRowsDropDeletedAndMissing) {
  DatasetPtr dataset = two_fragments(true);
  const uint64_t addrs[] = {row_address(1, 2), row_address(0, 4), row_address(9, 0),
                            row_address(1, 2), row_address(1, 5)};
  // Values run parallel to the addresses, and a value survives only if its address is live. (1, 2)
  // is deleted, both times, and fragment 9 is missing, which leaves 2 and 5.
  const uint64_t values[] = {1, 2, 3, 4, 5};
  auto live = filter_live_rows(*dataset, values, addrs);
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(*live, (std::vector<uint64_t>{2, 5}));
}

}  // namespace
}  // namespace quarn
