// Columns written in the 2.1 layout through the default strategy and read back through
// `open_decode_stream`: every page kind, the field encoders above the leaves, and the
// reads that a later read of the same column spares.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;

// Swaps in a validity bitmap built from `valid` and keeps the array's values as they are. Any
// bitmap the array already had is replaced, not merged, so a row that was null becomes valid if
// `valid` says so. The values under a null row stay in place.
ArrayRef with_nulls(const ArrayRef& array, const std::function<bool(int64_t)>& valid) {
  columnar::ArrayData parts = array->data();
  // A plain bool array, since `std::vector<bool>` packs its bits and cannot be viewed as a span of
  // bool.
  std::unique_ptr<bool[]> bits(new bool[size_t(array->length())]);
  for (int64_t i = 0; i < array->length(); ++i) bits[size_t(i)] = valid(i);
  parts.nulls = columnar::Bitmap::from_bools({bits.get(), size_t(array->length())}).buffer();
  // The old count belonged to the old bitmap; marking it unknown keeps a stale number from
  // contradicting the new bits.
  parts.null_count = columnar::kUnknownNullCount;
  return columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
}

// Row i holds i * 7 - 300, so the first rows are negative (row 1 is -293) and row 43 is the first
// positive one. `every` = 5 makes rows 0, 5, 10 and so on null, 1 makes all rows null, and 0
// leaves none null; the zero test comes first because i % 0 is undefined.
ArrayRef nullable_ints(int64_t n, int every) {
  std::vector<std::optional<int32_t>> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    if (every == 0 || i % every != 0) v[size_t(i)] = int32_t(i * 7 - 300);
  return columnar::Int32Array::from(v);
}

// Row i is the decimal text of i % distinct followed by `length` copies of a letter chosen by the
// same remainder. With 7 distinct values and length 4, rows 1 and 8 are both "1bbbb". A `distinct`
// above the row count makes the rows unique, and a nonzero `null_every` always makes row 0 null.
ArrayRef strings(int64_t n, int distinct, size_t length, int null_every) {
  // Owns the characters that the views in `v` point at. It is sized once and never grows, because
  // a reallocation would move short strings and leave the views dangling.
  std::vector<std::string> text(static_cast<size_t>(n));
  std::vector<std::optional<std::string_view>> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    text[size_t(i)] =
        std::to_string(i % distinct) + std::string(length, char('a' + (i % distinct) % 26));
    if (null_every == 0 || i % null_every != 0) v[size_t(i)] = text[size_t(i)];
  }
  return columnar::StringArray::from(v);
}

// Lists of 0 to 4 items (every item i % 3 == 0 null), every seventh list null, every fifth
// empty.
ArrayRef int_lists(int64_t n, bool large) {
  std::vector<std::optional<int32_t>> items;
  // One entry more than there are lists: list i spans the items from offsets[i] to offsets[i + 1].
  std::vector<int64_t> offsets = {0};
  for (int64_t i = 0; i < n; ++i) {
    // Rows 0 to 5 get 0, 2, 3, 4, 1 and 0 items, so the offsets begin 0, 0, 2, 5, 9, 10, 10.
    const int64_t len = i % 5 == 0 ? 0 : i % 4 + 1;
    for (int64_t k = 0; k < len; ++k) {
      const int64_t x = int64_t(items.size());
      // The null pattern follows the item's position in the whole child array, not in its list, so
      // it falls at different places from one list to the next.
      items.push_back(x % 3 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(x)));
    }
    offsets.push_back(int64_t(items.size()));
  }
  auto values = columnar::Int32Array::from(items);
  std::optional<columnar::Bitmap> nulls;
  std::unique_ptr<bool[]> bits(new bool[size_t(n)]);
  // Rows 3, 10, 17 and so on are null whatever their length. Row 3 is a null list that still spans
  // 4 items, and row 10 is both null and empty, so null lists come with and without items behind
  // them.
  for (int64_t i = 0; i < n; ++i) bits[size_t(i)] = i % 7 != 3;
  nulls = columnar::Bitmap::from_bools({bits.get(), size_t(n)});
  // The offsets are built as 64-bit values, which the large list takes directly; the ordinary list
  // needs the 32-bit copy made below.
  if (large) return columnar::LargeListArray::make(offsets, values, nulls).value();
  std::vector<int32_t> narrow(offsets.begin(), offsets.end());
  return columnar::ListArray::make(narrow, values, nulls).value();
}

// Each row is `dim` floats of 4 bytes, so the dimension decides the row's width: 2 gives 8 bytes
// and 768 gives 3072. `null_every` = 4 makes rows 1, 5 and 9 null, which leaves row 0 valid,
// unlike the other generators here.
ArrayRef vectors(int64_t n, int32_t dim, int null_every) {
  std::vector<float> items(size_t(n * dim));
  // The values repeat after 997 items, a prime, so the repeats do not line up with the vectors.
  for (size_t i = 0; i < items.size(); ++i) items[i] = float(i % 997) / 3;
  auto lists = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), dim).value();
  if (null_every == 0) return lists;
  return with_nulls(lists, [&](int64_t i) { return i % null_every != 1; });
}

// True at each third row. The nullable form makes rows 0, 6, 12 and so on null, which would have
// been true, and leaves 3, 9 and 15 as the true ones, so all three states occur.
ArrayRef bools(int64_t n, bool nullable) {
  std::vector<std::optional<bool>> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    if (!nullable || i % 6 != 0) v[size_t(i)] = i % 3 == 0;
  return columnar::BooleanArray::from(v);
}

// A step of 1 divides each row number, so no row gets a value.
ArrayRef all_null_ints(int64_t n) {
  return nullable_ints(n, 1);
}

// A struct over three leaves whose nulls fall at different steps: 4 for the ages, 9 for the names
// and the list pattern for the tags. Null structs are rows 5, 11, 17 and so on. Row 5 has a null
// struct above a present age (-265), so the leaf's own bitmap is not enough to tell that the row
// is null.
ArrayRef people(int64_t n, bool struct_nulls) {
  columnar::Fields members = {Field::make("age", DataType::int32()),
                              Field::make("name", DataType::utf8()),
                              Field::make("tags", DataType::list(DataType::int32()))};
  auto s = columnar::StructArray::make(
               members, {nullable_ints(n, 4), strings(n, 1000, 3, 9), int_lists(n, false)})
               .value();
  if (!struct_nulls) return s;
  return with_nulls(s, [](int64_t i) { return i % 6 != 5; });
}

// List<Struct<x: nullable Int32, names: List<Utf8>>>: lists over a struct over lists.
ArrayRef nested(int64_t n) {
  // Two structs for each outer list, so the outer offsets are simply 0, 2, 4 and so on.
  const int64_t structs = n * 2;
  std::vector<int32_t> name_offsets = {0};
  std::vector<std::string> text;
  for (int64_t i = 0; i < structs; ++i) {
    // Structs take 0, 1 and 2 names in turn, and the text carries the struct and the position:
    // struct 2 holds "n20" and "n21". A name that lands in the wrong list therefore shows up as a
    // difference.
    for (int64_t k = 0; k < i % 3; ++k) text.push_back("n" + std::to_string(i * 10 + k));
    name_offsets.push_back(int32_t(text.size()));
  }
  // Taken only after `text` has stopped growing, since growth would move the strings these views
  // point at.
  std::vector<std::string_view> views(text.begin(), text.end());
  auto names = columnar::ListArray::make(name_offsets, columnar::StringArray::from(views)).value();
  columnar::Fields members = {Field::make("x", DataType::int32()),
                              Field::make("names", names->type())};
  auto inner = columnar::StructArray::make(members, {nullable_ints(structs, 3), names}).value();
  std::vector<int32_t> offsets;
  for (int64_t i = 0; i <= n; ++i) offsets.push_back(int32_t(2 * i));
  return columnar::ListArray::make(offsets, inner).value();
}

// One column to write and check: `make` is called with `rows`, and `metadata` goes on the
// top-level field, where a layout can be asked for.
struct Case {
  std::string name;
  std::function<ArrayRef(int64_t)> make;
  std::map<std::string, std::string> metadata = {};
  // The range and take test uses row numbers up to 2499 and passes over cases with fewer rows than
  // this.
  int64_t rows = 2500;
  // The layout of the column's pages: "mini-block", "dictionary", "full-zip", "all-null".
  std::string layout = "mini-block";
};

// Several cases sit on either side of a choice of layout. Strings of 8 and 300 characters differ
// only in width and null pattern; 7 distinct strings fit a dictionary of 1-byte indices, while 400
// do not. The cases with 20000-character strings and with nullable Booleans ask for one layout and
// expect the other. Positional initialisers follow the order of the fields of `Case`, so a new
// field belongs at the end.
std::vector<Case> cases() {
  return {
      {"nullable_int32", [](int64_t n) { return nullable_ints(n, 5); }},
      {"int32_full_zip",
       [](int64_t n) { return nullable_ints(n, 5); },
       {{"quarn-encoding:structural-encoding", "fullzip"}},
       2500,
       "full-zip"},
      {"strings", [](int64_t n) { return strings(n, 100000, 8, 11); }},
      {"strings_full_zip",
       [](int64_t n) { return strings(n, 100000, 300, 11); },
       {},
       2500,
       "full-zip"},
      {"long_string_mini_block_forced",
       [](int64_t n) { return strings(n, 100000, 20000, 0); },
       {{"quarn-encoding:structural-encoding", "miniblock"}},
       8,
       "full-zip"},
      {"dictionary_strings", [](int64_t n) { return strings(n, 7, 4, 0); }, {}, 2500, "dictionary"},
      {"dictionary_past_one_byte", [](int64_t n) { return strings(n, 400, 2, 0); }},
      {"list_of_nullable_int32", [](int64_t n) { return int_lists(n, false); }},
      {"large_list", [](int64_t n) { return int_lists(n, true); }},
      {"list_full_zip",
       [](int64_t n) { return int_lists(n, false); },
       {{"quarn-encoding:structural-encoding", "fullzip"}},
       2500,
       "full-zip"},
      {"struct_with_null_rows", [](int64_t n) { return people(n, true); }},
      {"struct", [](int64_t n) { return people(n, false); }},
      {"nested_lists_and_structs", [](int64_t n) { return nested(n); }},
      {"vectors_full_zip", [](int64_t n) { return vectors(n, 768, 4); }, {}, 300, "full-zip"},
      {"vectors_without_nulls", [](int64_t n) { return vectors(n, 768, 0); }, {}, 300, "full-zip"},

      {"small_vectors", [](int64_t n) { return vectors(n, 2, 3); }},
      {"all_null", [](int64_t n) { return all_null_ints(n); }, {}, 2500, "all-null"},
      {"booleans", [](int64_t n) { return bools(n, false); }},
      {"nullable_booleans_full_zip_asked",
       [](int64_t n) { return bools(n, true); },
       {{"quarn-encoding:structural-encoding", "fullzip"}}},
  };
}

// What a test needs to read a column back and judge it: the encoded pages and their bytes, the
// schema to decode to, and the unsplit array to compare with.
struct Written {
  EncodedColumns file;
  columnar::SchemaRef schema;
  ArrayRef whole;
};

// Three batches, so that pages hold several arrays and later pages start past row 0.
Written write(const Case& c, EncoderSettings options = {}) {
  Written out;
  out.whole = c.make(c.rows);
  out.schema = std::make_shared<columnar::Schema>(
      columnar::Fields{Field::make("c", out.whole->type(), true, c.metadata)});
  std::vector<columnar::RecordBatchRef> batches;
  // 2500 rows split into 833, 833 and 834: the last batch takes what the division leaves over.
  // Page boundaries in the tests below follow from these numbers.
  const int64_t third = c.rows / 3;
  for (int64_t start : {int64_t(0), third, 2 * third}) {
    const int64_t rows = start == 2 * third ? c.rows - start : third;
    // A copy of the slice, so that each batch is encoded from an array of its own and not from a
    // window into the whole one.
    auto column = columnar::compute::deep_copy(*out.whole->slice(start, rows)).value();
    batches.push_back(columnar::RecordBatch::make(out.schema, {column}, rows).value());
  }
  auto strategy = default_encoding_strategy(QuarnFileVersion::V2_1).value();
  auto schema = quarn_core::schema_from_arrow(*out.schema).value();
  auto file = encode_batches(schema, batches, *strategy, options);
  // A non-fatal check, because gtest's fatal ones return void and this function returns a value.
  // On failure `file` stays empty and the test is already marked as failed. The error is evaluated
  // only when the check fails.
  EXPECT_TRUE(file.has_value()) << c.name << ": " << file.error();
  if (file) out.file = std::move(*file);
  return out;
}

// The identity mapping: the schema has the single field "c", so all the file's columns are its
// leaves, in file order. The `people` struct gives three of them.
std::vector<uint32_t> leaf_positions(const EncodedColumns& file) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < file.columns.size(); ++i) out.push_back(i);
  return out;
}

// Runs each batch's task on the calling thread and joins the results, so the comparison does not
// depend on the batch size. Returns null on an error or when no batch came, hence the callers'
// null checks before they dereference. Passing `io` lets a test look at the requests afterwards,
// and passing `cache` lets two reads share state.
ArrayRef read(const Written& w, RowSelection selection, uint32_t batch_size,
              std::shared_ptr<MemoryEncodingsIo> io = nullptr,
              quarn_core::FileMetadataCache cache = {}) {
  if (!io) io = std::make_shared<MemoryEncodingsIo>(w.file.bytes);
  DecodeStreamConfig config(io, batch_size, std::move(cache), true);
  auto stream = open_decode_stream(w.file.columns, std::move(selection), "", leaf_positions(w.file),
                                   w.schema, config);
  EXPECT_TRUE(stream.has_value()) << stream.error();
  if (!stream) return nullptr;
  std::vector<ArrayRef> parts;
  while (auto item = (*stream)->next()) {
    auto batch = item->task();
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (!batch) return nullptr;
    // Batches decoded in a group are slices of it, each of the rows its item announced.
    EXPECT_EQ((*batch)->num_rows(), int64_t(item->num_rows));
    // An upper bound only: a batch may hold fewer rows than asked for.
    EXPECT_LE(item->num_rows, batch_size);
    parts.push_back((*batch)->column(0));
  }
  if (parts.empty()) return nullptr;
  return columnar::compute::concat(parts).value();
}

// A single half-open range. The closing flag is false for ranges and true when the selection lists
// row numbers instead.
RowSelection all_rows(int64_t n) {
  return RowSelection{{{0, uint64_t(n)}}, {}, false};
}

// A dictionary page is a mini-block page with one more part, so it is told apart last. A page
// described by anything other than a `PageLayout` makes `std::get` throw, which fails the test.
std::string layout_of(const PageInfo& page) {
  const auto& layout = std::get<pb::PageLayout>(page.encoding.value());
  if (layout.has_all_null_layout()) return "all-null";
  if (layout.has_full_zip_layout()) return "full-zip";
  return layout.mini_block_layout().has_dictionary() ? "dictionary" : "mini-block";
}

// Checks each page of each leaf, so a struct case passes only if all its leaves chose the expected
// layout. Without this, a case could read back correctly while exercising a different page kind
// than its name says.
TEST(StructuralRoundTrip, PagesTakeTheirLayouts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Written w = write(c);
    for (const auto& column : w.file.columns)
      for (const auto& page : *column.page_infos) EXPECT_EQ(layout_of(page), c.layout);
  }
}

// Batches of up to 1000 rows do not line up with the 833-row arrays that were written, so a batch
// has to join rows from more than one of them.
TEST(StructuralRoundTrip, EveryCaseReadsBackWhole) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Written w = write(c);
    ArrayRef back = read(w, all_rows(c.rows), 1000);
    ASSERT_TRUE(back != nullptr);
    EXPECT_TRUE(*back == *w.whole);
  }
}

// Small pages (a page per batch), ranges that cross pages and start inside lists, and a
// take of single rows.
TEST(StructuralRoundTrip, RangesAndIndicesAcrossPages) {
  EncoderSettings small;
  // Any array passes a threshold of one byte, so the pages hold 833, 833 and 834 rows and begin at
  // rows 0, 833 and 1666.
  small.accumulation_bytes = 1;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.rows < 2500) continue;
    Written w = write(c, small);
    ASSERT_FALSE(w.file.columns.empty());
    ASSERT_GE(w.file.columns[0].page_infos->size(), 3u);
    // The first range lies inside page 0, the second starts there and runs through page 1 into
    // page 2, and the third stops one row short of the end. Together they give 35 + 1100 + 99 =
    // 1234 rows, which batches of 128 cut at places unrelated to the ranges.
    RowSelection ranges{{{5, 40}, {800, 1900}, {2400, 2499}}, {}, false};
    ArrayRef back = read(w, ranges, 128);
    ASSERT_TRUE(back != nullptr);
    // `slice` takes a start and a length, whereas the ranges above give a start and an end.
    std::vector<ArrayRef> pieces = {w.whole->slice(5, 35), w.whole->slice(800, 1100),
                                    w.whole->slice(2400, 99)};
    auto expected = columnar::compute::concat(pieces).value();
    EXPECT_TRUE(*back == *expected);
    // Row 833 is the first of page 1, 1700 lies in page 2 and 2499 is the last row of all; row 3
    // is a null list in the list cases. Six rows in batches of 4 also make one batch span two
    // pages.
    RowSelection indices{{}, {0, 3, 833, 834, 1700, 2499}, true};
    back = read(w, indices, 4);
    ASSERT_TRUE(back != nullptr);
    std::vector<ArrayRef> rows;
    for (int64_t i : {0, 3, 833, 834, 1700, 2499}) rows.push_back(w.whole->slice(i, 1));
    EXPECT_TRUE(*back == *columnar::compute::concat(rows).value());
  }
}

// Bitmaps that mark every row valid give all-zero levels, which full-zip pages keep as
// control words without definition bits; the rows read back valid.
TEST(StructuralRoundTrip, BitmapsWithoutANullReadBackValid) {
  for (const auto& [name, column] : std::vector<std::pair<std::string, ArrayRef>>{
           {"vectors", with_nulls(vectors(300, 768, 0), [](int64_t) { return true; })},
           {"strings", with_nulls(strings(300, 100000, 300, 0), [](int64_t) { return true; })},
           {"ints", with_nulls(nullable_ints(300, 0), [](int64_t) { return true; })}}) {
    SCOPED_TRACE(name);
    // Guards the premise: if the bitmap were dropped for having no nulls, the test would pass
    // without covering the case.
    ASSERT_TRUE(column->data().null_bitmap().has_value());
    Written w;
    w.whole = column;
    w.schema = std::make_shared<columnar::Schema>(
        columnar::Fields{Field::make("c", column->type(), true)});
    auto batch = columnar::RecordBatch::make(w.schema, {column}, column->length()).value();
    auto strategy = default_encoding_strategy(QuarnFileVersion::V2_1).value();
    auto encoded = encode_batches(quarn_core::schema_from_arrow(*w.schema).value(),
                                  std::vector<columnar::RecordBatchRef>{batch}, *strategy, {});
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    w.file = std::move(*encoded);
    ArrayRef back = read(w, all_rows(300), 128);
    ASSERT_TRUE(back != nullptr);
    // Counts nulls and does not look for a bitmap, so the reader may return the column with or
    // without one.
    EXPECT_EQ(back->null_count(), 0);
    EXPECT_TRUE(*back == *column);
  }
}

// Records, in order, each request ("R") and each wait on one ("W").
class OrderedIo final : public EncodingsIo {
 public:
  // Wraps an in-memory source, which does the reading; this class only adds the log.
  explicit OrderedIo(std::string bytes) : inner_(std::make_shared<MemoryEncodingsIo>(bytes)) {}
  std::string debug() const override { return "OrderedIo"; }
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override {
    note('R');
    // "R" is noted when the request is made and "W" only when the returned wait is run, which is
    // what lets a test tell the two moments apart. The closure keeps a plain `this`, so the object
    // must outlive the waits it hands out.
    return [this, wait = inner_->request_ranges(std::move(ranges), priority)]() mutable {
      note('W');
      return wait();
    };
  }
  std::string events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void note(char c) {
    // Requests and waits may come from different threads, and the lock keeps each event whole and
    // the log in one order.
    std::lock_guard lock(mu_);
    events_.push_back(c);
  }
  std::shared_ptr<MemoryEncodingsIo> inner_;
  mutable std::mutex mu_;
  std::string events_;
};

// The initialisation reads of every column of a read go out before any is waited for.
TEST(StructuralRoundTrip, ColumnsInitialiseTogether) {
  Case c{"people", [](int64_t n) { return people(n, true); }};
  Written w = write(c);
  // Counts the mini-block pages, each of which reads its state once before its data can be
  // scheduled.
  size_t initialising = 0;
  for (const auto& column : w.file.columns)
    for (const auto& page : *column.page_infos)
      initialising += std::get<pb::PageLayout>(page.encoding.value()).has_mini_block_layout();
  // With fewer pages the order of events would say little about separate columns.
  ASSERT_GE(initialising, 3u);
  auto io = std::make_shared<OrderedIo>(w.file.bytes);
  // The cache is empty, so none of the initialisation reads is spared.
  DecodeStreamConfig config(io, 4096, {}, true);
  auto stream = open_decode_stream(w.file.columns, all_rows(c.rows), "", leaf_positions(w.file),
                                   w.schema, config);
  ASSERT_TRUE(stream.has_value());
  std::vector<ArrayRef> parts;
  while (auto item = (*stream)->next()) {
    auto batch = item->task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    parts.push_back((*batch)->column(0));
  }
  EXPECT_TRUE(*columnar::compute::concat(parts).value() == *w.whole);
  // For three pages the log must begin "RRRW". A reader that waited for each column in turn would
  // begin "RW". Only this prefix is compared, as the order of the later data reads is not fixed
  // here.
  EXPECT_EQ(io->events().substr(0, initialising + 1), std::string(initialising, 'R') + "W");
}

// Each page step of a column's scheduling is traced under the primitive target.
TEST(StructuralRoundTrip, SchedulingTracesEachPageStep) {
  EncoderSettings small;
  small.accumulation_bytes = 1;
  // The first case is a plain integer column, so there is one leaf and the trace names column 0.
  Written w = write(cases()[0], small);
  ASSERT_GE(w.file.columns[0].page_infos->size(), 3u);
  const uint64_t first_page = (*w.file.columns[0].page_infos)[0].num_rows;
  // Started after the write, so only messages of the read below are captured.
  base::LogCapture capture;
  // Rows 838 to 873 lie wholly in the second page, so the first must be passed over and the third
  // never reached.
  RowSelection late{{{first_page + 5, first_page + 40}}, {}, false};
  ASSERT_TRUE(read(w, late, 128) != nullptr);
  std::vector<std::string> texts;
  for (const auto& record : capture.records())
    if (record.target == "quarn_encoding::encodings::logical::primitive")
      texts.push_back(record.message);
  // With 833 rows in the first page: the range 838..873 is compared with it, the page is skipped,
  // then 35 rows are scheduled from page 1. The priority is 838, the range's first row counted
  // from the start of the column. An exact comparison also proves that no step is traced for the
  // third page.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       fmt::format("Current range is {}..{} and current page has {} rows",
                                   first_page + 5, first_page + 40, first_page),
                       fmt::format("Skipping entire page of {} rows", first_page),
                       fmt::format("Scheduling 35 rows across 1 ranges from page with {} rows "
                                   "(priority={}, column_index=0, page_index=1)",
                                   (*w.file.columns[0].page_infos)[1].num_rows, first_page + 5),
                   }));
}

TEST(StructuralRoundTrip, ASecondReadOfAColumnDoesNoInitialisationReads) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Written w = write(c);
    quarn_core::FileMetadataCache cache{
        quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(16), "file.quarn"};
    auto io = std::make_shared<MemoryEncodingsIo>(w.file.bytes);
    // Fills the cache; the second read shares both the cache and the source with this one.
    ASSERT_TRUE(read(w, all_rows(c.rows), 4096, io, cache) != nullptr);
    const size_t first = io->requests().size();
    // Leaves only the second read's requests to be counted.
    io->clear_requests();
    ArrayRef back = read(w, all_rows(c.rows), 4096, io, cache);
    ASSERT_TRUE(back != nullptr);
    EXPECT_TRUE(*back == *w.whole);
    // Every mini-block page and every all-null page with levels reads its state once.
    size_t initialising = 0;
    for (const auto& column : w.file.columns)
      for (const auto& page : *column.page_infos) {
        // An all-null page with a single layer has no levels stored, so it has no state to read
        // and nothing to spare.
        const auto& layout = std::get<pb::PageLayout>(page.encoding.value());
        initialising +=
            layout.has_mini_block_layout() ||
            (layout.has_all_null_layout() && layout.all_null_layout().layers_size() > 1);
      }
    // An exact count: a column of one mini-block page saves one request, while a full-zip column
    // saves none and must make as many as before. The data itself is read again both times.
    EXPECT_EQ(io->requests().size(), first - initialising);
  }
}

}  // namespace
}  // namespace quarn_encoding
