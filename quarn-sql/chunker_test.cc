/*
 * Runs the chunking adapters over one shared table of batch sizes and compares the shape of what
 * comes out, the order of the rows and the place of errors. Input batches number their rows 0, 1,
 * 2 and so on across the whole stream, so a lost, repeated or swapped row shows up as a wrong
 * value. Outputs gathers the items of a stream into texts and a flat list of rows for these
 * comparisons. Separate tests cover buffer sharing, a chunk size of 0 and the conversion of
 * errors.
 */
#include "quarn-sql/chunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/pretty.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::Int64Array;
using quarn_core::QuarnErrorKind;

// An error item in an input description.
constexpr int64_t kError = -1;

// One shared instance, so that a test can compare the schema reference itself.
SchemaRef schema() {
  static const SchemaRef s =
      columnar::Schema::make({columnar::Field::make("x", DataType::int64())});
  return s;
}

// Batches of the given sizes numbering their rows 0, 1, 2, ... across the input, with
// an error item wherever a size is kError.
std::vector<query::Result<RecordBatchRef>> input_items(const std::vector<int64_t>& sizes) {
  std::vector<query::Result<RecordBatchRef>> items;
  int64_t next = 0;
  for (int64_t size : sizes) {
    // An error takes no row numbers: the batch after it goes on from `next`, and the order check
    // holds across it.
    if (size == kError) {
      items.push_back(std::unexpected(query::QueryError::io("disk gone")));
      continue;
    }
    std::vector<int64_t> values(static_cast<size_t>(size));
    std::iota(values.begin(), values.end(), next);
    next += size;
    items.push_back(
        columnar::RecordBatch::make(schema(), {Int64Array::from(values)}, size).value());
  }
  return items;
}

SqlBatchStream input(const std::vector<int64_t>& sizes) {
  return SqlBatchStream::from_items(input_items(sizes));
}

// The cast is unchecked and needs an Int64 first column, as batches under schema() have.
std::vector<int64_t> values_of(const RecordBatchRef& batch) {
  std::vector<int64_t> out;
  const auto& column = static_cast<const Int64Array&>(*batch->column(0));
  for (int64_t i = 0; i < column.length(); ++i) out.push_back(column.value(i));
  return out;
}

// Output items as texts: a list as its slice sizes joined by "+", an error as "error".
// Checks on the way that the rows come out in input order.
struct Outputs {
  // One text per output item, errors included.
  std::vector<std::string> shapes;
  std::vector<int64_t> rows;
  void add_list(const std::vector<RecordBatchRef>& list) {
    std::string shape;
    for (const auto& batch : list) {
      if (!shape.empty()) shape += "+";
      shape += std::to_string(batch->num_rows());
      auto v = values_of(batch);
      rows.insert(rows.end(), v.begin(), v.end());
    }
    shapes.push_back(shape);
  }
  // Row i must hold the value i. Rows missing at the very end would go unnoticed here; comparing
  // the shapes catches those.
  bool rows_in_order() const {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] != static_cast<int64_t>(i)) return false;
    }
    return true;
  }
};

// One input with the expected output of both ways of chunking it.
struct Case {
  std::vector<int64_t> sizes;
  uint64_t n;
  std::vector<std::string> lists;  // rechunk_list_stream
  std::vector<std::string> split;  // split_at_chunk_boundaries
};

// Sizes 3, 5, 4 with n = 4 show the difference: the list stream joins 3 + 1 into one item, while
// the splitter only cuts the 5 at row 4 and gives 3, 1, 4, 4. An error after 3 rows overtakes them
// in the list stream, where they still wait for a fourth, but follows them in the splitter. After
// 4 rows the first list is already full, so the error comes second in both.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {{3, 5, 4}, 4, {"3+1", "4", "4"}, {"3", "1", "4", "4"}},
      {{10, 2}, 4, {"4", "4", "2+2"}, {"4", "4", "2", "2"}},
      {{10, 1}, 4, {"4", "4", "2+1"}, {"4", "4", "2", "1"}},
      {{2, 10}, 4, {"2+2", "4", "4"}, {"2", "2", "4", "4"}},
      // A zero-row batch changes nothing, wherever it is.
      {{0, 3, 0, 5, 4, 0}, 4, {"3+1", "4", "4"}, {"3", "1", "4", "4"}},
      // An error is delivered in its place and the rows after it follow.
      {{3, kError, 5, 4}, 4, {"error", "3+1", "4", "4"}, {"3", "error", "1", "4", "4"}},
      {{4, kError, 4}, 4, {"4", "error", "4"}, {"4", "error", "4"}},
      {{5}, 1, {"1", "1", "1", "1", "1"}, {"1", "1", "1", "1", "1"}},
      {{3, 4}, 100, {"3+4"}, {"3", "4"}},
      {{}, 4, {}, {}},
      {{0, 0}, 4, {}, {}},
  };
  return table;
}

std::string describe(const Case& c) {
  std::string text = "n=" + std::to_string(c.n) + " sizes:";
  for (int64_t s : c.sizes) text += " " + std::to_string(s);
  return text;
}

TEST(RechunkListStream, ListsOfExactlyNRows) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    BatchListStream stream = rechunk_list_stream(input(c.sizes), c.n);
    Outputs out;
    // The loop ends only at the end of the stream; an error is an item too, and the rows after it
    // must still arrive.
    while (auto item = stream.next()) {
      if (!item->has_value()) {
        EXPECT_EQ(item->error().kind(), QuarnErrorKind::IO);
        // Only the start of the text is compared; what follows the comma is left open.
        EXPECT_TRUE(item->error().to_string().starts_with("QuarnError(IO): IO error: disk gone, "));
        out.shapes.push_back("error");
        continue;
      }
      out.add_list(**item);
    }
    EXPECT_EQ(out.shapes, c.lists);
    EXPECT_TRUE(out.rows_in_order());
  }
}

// The same lists over a stream of engine errors, which arrive unchanged.
TEST(ChunkStream, ListsOfExactlyNRowsOverEngineErrors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    std::vector<quarn_core::Result<RecordBatchRef>> items;
    // Keeps the batches and their numbering but swaps each error for an engine error with its own
    // text, by which the test can tell that it passes unchanged.
    for (auto& item : input_items(c.sizes)) {
      if (item) {
        items.push_back(std::move(*item));
      } else {
        items.push_back(std::unexpected(quarn_core::QuarnError::execution("stream broke")));
      }
    }
    BatchListStream stream = chunk_stream(BatchStream::from_items(std::move(items)), c.n);
    Outputs out;
    while (auto item = stream.next()) {
      if (!item->has_value()) {
        EXPECT_EQ(item->error().kind(), QuarnErrorKind::Execution);
        EXPECT_EQ(item->error().text(), "stream broke");
        out.shapes.push_back("error");
        continue;
      }
      out.add_list(**item);
    }
    EXPECT_EQ(out.shapes, c.lists);
    EXPECT_TRUE(out.rows_in_order());
  }
}

TEST(RechunkListStream, WholeBatchesPassAsThemselvesAndSlicesShareBuffers) {
  auto items = input_items({3, 5, 4});
  // References kept before the items are moved into the stream, so that identity can be compared
  // afterwards.
  const RecordBatchRef first = *items[0];
  const RecordBatchRef last = *items[2];
  BatchListStream stream = rechunk_list_stream(SqlBatchStream::from_items(std::move(items)), 4);
  auto lists = std::move(stream).collect().value();
  ASSERT_EQ(lists.size(), 3u);
  // Comparing references, not contents: the 3-row batch fits the first list whole and must be the
  // same object.
  EXPECT_EQ(lists[0][0], first);
  ASSERT_EQ(lists[2].size(), 1u);
  EXPECT_EQ(lists[2][0], last);
  // The 5-row batch is cut into [0, 1) and [1, 5) over its own buffer.
  auto values = [](const RecordBatchRef& batch) {
    return static_cast<const Int64Array&>(*batch->column(0)).values().data();
  };
  // The second list starts one value after the slice that closed the first, at an address in the
  // same buffer, which a copy would not have.
  EXPECT_EQ(values(lists[1][0]), values(lists[0][1]) + 1);
}

TEST(RechunkListStream, ChunkSizeZeroEndsAtOnce) {
  EXPECT_FALSE(rechunk_list_stream(input({3, 5}), 0).next().has_value());
}

TEST(SplitAtChunkBoundaries, NoBatchCrossesAMultipleOfN) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    BatchStream stream = split_at_chunk_boundaries(input(c.sizes), c.n);
    Outputs out;
    // Row number of the next expected row; errors do not advance it.
    uint64_t position = 0;
    while (auto item = stream.next()) {
      if (!item->has_value()) {
        EXPECT_EQ(item->error().kind(), QuarnErrorKind::IO);
        out.shapes.push_back("error");
        continue;
      }
      const auto rows = static_cast<uint64_t>((**item)->num_rows());
      EXPECT_GT(rows, 0u);
      // The first and last row of the batch must fall in the same chunk. With n = 4, a batch of 4
      // rows at position 4 gives 4 / 4 and 7 / 4, both 1. A batch of zero rows would make the
      // subtraction wrap at position 0, hence the check before it.
      EXPECT_EQ(position / c.n, (position + rows - 1) / c.n);
      position += rows;
      out.add_list({**item});
    }
    EXPECT_EQ(out.shapes, c.split);
    EXPECT_TRUE(out.rows_in_order());
  }
}

TEST(SplitAtChunkBoundaries, ChunkSizeZeroIsRefused) {
  BatchStream stream = split_at_chunk_boundaries(input({3}), 0);
  auto item = stream.next();
  // Both assertions must stop the test, because the next line reads the error inside the item.
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().kind(), QuarnErrorKind::InvalidInput);
  // The refusal is delivered once, then the stream ends.
  EXPECT_FALSE(stream.next().has_value());
}

TEST(RechunkStream, ConcatenatesEachListUnderTheInputSchema) {
  SqlSchemaStream stream = rechunk_stream({schema(), input({3, 0, kError, 5, 4})}, 4);
  EXPECT_EQ(stream.schema, schema());
  std::vector<int64_t> sizes;
  std::vector<int64_t> rows;
  while (auto item = stream.batches.next()) {
    if (!item->has_value()) {
      EXPECT_EQ(item->error().kind(), query::ErrorKind::Execution);
      EXPECT_TRUE(item->error().message().starts_with("QuarnError(IO): IO error: disk gone, "))
          << item->error().message();
      sizes.push_back(kError);
      continue;
    }
    // Compared by content, so an equal schema in another object would pass as well.
    EXPECT_EQ(*(**item)->schema(), *schema());
    sizes.push_back((**item)->num_rows());
    auto v = values_of(**item);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  // The 3 rows and the empty batch are still waiting when the error arrives, so it comes out
  // first; then 3 + 1, 4 and 4 rows follow.
  EXPECT_EQ(sizes, (std::vector<int64_t>{kError, 4, 4, 4}));
  // 3 + 5 + 4 rows, none lost around the error.
  std::vector<int64_t> expected(12);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(rows, expected);
}

TEST(RechunkStream, AFailedConcatenationIsAnArrowErrorForTheConsumer) {
  auto other = columnar::Schema::make({columnar::Field::make("x", DataType::utf8())});
  std::vector<query::Result<RecordBatchRef>> items = input_items({2});
  // Two text rows complete the list of 4 begun by two integer rows. As the list has two slices, it
  // goes to the concatenation, which cannot join the two column types.
  items.push_back(
      columnar::RecordBatch::make(other, {columnar::StringArray::from({"a", "b"})}, 2).value());
  SqlSchemaStream stream =
      rechunk_stream({schema(), SqlBatchStream::from_items(std::move(items))}, 4);
  auto item = stream.batches.next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().kind(), query::ErrorKind::Execution);
  EXPECT_TRUE(item->error().message().starts_with("QuarnError(Arrow): "))
      << item->error().message();
  // The failed list is not tried again, and the input has no more rows.
  EXPECT_FALSE(stream.batches.next().has_value());
}

}  // namespace
}  // namespace quarn_sql
