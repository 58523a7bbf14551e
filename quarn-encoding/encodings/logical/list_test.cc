/*
 * Writes list, string, binary and struct columns into memory, reads them back, and compares the
 * result with the source arrays row by row or whole. Round trips go through `write`, which keeps
 * the encoded columns beside an in-memory I/O over their bytes, and then `read`, which decodes a
 * row selection in batches and joins the parts of each column. The accumulation size given to
 * `write` steers how many pages a column gets, and the batch size given to `read` is independent
 * of it. Other tests skip the round trip and call the offsets helpers directly: storing a page's
 * list ends, splitting row ranges by page, and limiting 32-bit lists. Damage and refusals are
 * covered too, by altering page descriptions before a read or by building them by hand.
 */
#include "quarn-encoding/encodings/logical/list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/encodings/logical/list_encoder.h"
#include "quarn-encoding/encodings/logical/struct.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using Strings = std::vector<std::optional<std::string_view>>;

// A written table in memory. `read` takes the page layout from `encoded.columns` and the bytes
// from `io`, so a test can falsify the layout alone and leave the bytes as written.
struct File {
  EncodedColumns encoded;
  columnar::SchemaRef schema;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Encodes the batches with the default strategy. A small `accumulation_bytes` cuts columns into
// several pages; the tests with few rows pass 1 << 20 instead. The checks are EXPECT because
// gtest's ASSERT macros need a function that returns void.
File write(const columnar::SchemaRef& schema, const std::vector<columnar::RecordBatchRef>& batches,
           uint64_t accumulation_bytes) {
  File file;
  file.schema = schema;
  auto engine_schema = quarn_core::schema_from_arrow(*schema);
  EXPECT_TRUE(engine_schema.has_value());
  auto strategy = default_encoding_strategy(std::nullopt);
  EncoderSettings settings;
  settings.accumulation_bytes = accumulation_bytes;
  auto encoded = encode_batches(*engine_schema, batches, **strategy, settings);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  // The move comes before the I/O is made, which is built from the bytes at their new place in
  // `file`.
  file.encoded = std::move(*encoded);
  file.io = std::make_shared<MemoryEncodingsIo>(file.encoded.bytes);
  return file;
}

// Every column of the read, concatenated, or the first error.
Result<std::vector<ArrayRef>> read(const File& file, RowSelection selection, uint32_t batch_size,
                                   columnar::SchemaRef schema = nullptr) {
  // Without a schema the file is read as the types it was written with; passing one asks for other
  // types over the same columns.
  if (!schema) schema = file.schema;
  QUARN_ASSIGN_OR_RETURN(auto stream, open_decode_stream(file.encoded.columns, std::move(selection),
                                                         "", file.encoded.column_indices(), schema,
                                                         {file.io, batch_size}));
  // One list of parts per top-level field, not per encoded column: a list field has several
  // encoded columns but gives one array.
  std::vector<std::vector<ArrayRef>> parts(size_t(schema->num_fields()));
  // Each task is run before the next item is asked for, so the parts of a column stay in row order
  // and can simply be joined.
  while (auto item = stream->next()) {
    QUARN_ASSIGN_OR_RETURN(auto batch, item->task());
    for (int c = 0; c < batch->num_columns(); ++c) parts[size_t(c)].push_back(batch->column(c));
  }
  std::vector<ArrayRef> out;
  for (auto& column : parts) out.push_back(columnar::compute::concat(column).value());
  return out;
}

// Builds a list array from n + 1 offsets for n lists. An empty `valid` means no null bitmap, so
// every list is valid; otherwise it needs one entry per list.
ArrayRef list_of(std::vector<int32_t> offsets, ArrayRef values, std::vector<bool> valid = {}) {
  std::optional<columnar::Bitmap> nulls;
  if (!valid.empty()) {
    // std::vector<bool> packs its bits and has no bool array to point a span at, so the flags are
    // copied into a plain one first.
    std::unique_ptr<bool[]> bits(new bool[valid.size()]);
    std::copy(valid.begin(), valid.end(), bits.get());
    nulls = columnar::Bitmap::from_bools(std::span<const bool>(bits.get(), valid.size()));
  }
  return columnar::ListArray::make(std::move(offsets), std::move(values), nulls).value();
}

// Strings with nulls and empties, binary, a dictionary-friendly column, lists whose null
// lists span items, and large lists of strings, over several batches and pages.
struct Table {
  columnar::SchemaRef schema;
  // Kept unsliced as the expected values, so a row number of the whole table finds its value
  // without knowing the batch.
  std::vector<ArrayRef> columns;  // whole columns
  std::vector<columnar::RecordBatchRef> batches;
};

Table make_table(int64_t rows, int64_t batch_rows) {
  Table t;
  // Filled completely before any view is taken: the columns below hold string_views into these
  // strings, and a growing vector could move short strings and leave the views dangling.
  std::vector<std::string> texts;
  for (int64_t i = 0; i < rows; ++i)
    texts.push_back(std::string(size_t(i % 7), char('a' + i % 26)));
  Strings s, d;
  std::vector<std::string_view> b;
  // Offsets start with 0 and gain one end per row, giving rows + 1 entries.
  std::vector<int32_t> offsets = {0}, large_offsets_32 = {0};
  std::vector<int32_t> items;
  std::vector<bool> valid;
  Strings large_items;
  for (int64_t i = 0; i < rows; ++i) {
    // Null and empty values fall on different rows: row 3 is null, while row 7 has a text of
    // length 7 % 7 = 0.
    s.push_back(i % 5 == 3 ? std::nullopt : std::optional<std::string_view>(texts[size_t(i)]));
    // Just two distinct values besides null, which is what makes the encoder choose a dictionary:
    // row 3 is "south", row 4 "north", row 9 null.
    d.push_back(i % 9 == 0 ? std::nullopt
                           : std::optional<std::string_view>(i % 3 ? "north" : "south"));
    b.push_back(texts[size_t(i)]);
    // With k below 4 each item value is unique and names its row, so a shifted item shows up: row
    // 6 holds 60 and 61.
    for (int64_t k = 0; k < i % 4; ++k) items.push_back(int32_t(i * 10 + k));
    offsets.push_back(int32_t(items.size()));
    // i % 6 == 1 holds for odd rows only, where i % 4 is 1 or 3, so each null list really spans
    // items: row 7 is null over 70, 71 and 72.
    valid.push_back(i % 6 != 1);  // null lists keep the items they span
    // The modulo keeps the index inside `texts` for any row count. With 1000 rows nothing wraps,
    // as row 998 takes texts 998 and 999 and row 999 takes none.
    for (int64_t k = 0; k < i % 3; ++k) large_items.push_back(texts[size_t((i + k) % rows)]);
    large_offsets_32.push_back(int32_t(large_items.size()));
  }
  t.columns.push_back(columnar::StringArray::from(s));
  t.columns.push_back(columnar::LargeBinaryArray::from(b));
  t.columns.push_back(columnar::StringArray::from(d));
  t.columns.push_back(list_of(offsets, columnar::Int32Array::from(items), valid));
  // Large lists take 64-bit offsets, so the collected ends are widened here.
  std::vector<int64_t> large_offsets(large_offsets_32.begin(), large_offsets_32.end());
  t.columns.push_back(columnar::LargeListArray::make(std::move(large_offsets),
                                                     columnar::StringArray::from(large_items))
                          .value());
  columnar::Fields fields;
  const char* names[] = {"s", "b", "d", "l", "ll"};
  for (size_t c = 0; c < t.columns.size(); ++c)
    fields.push_back(columnar::Field::make(names[c], t.columns[c]->type()));
  t.schema = std::make_shared<columnar::Schema>(fields);
  // The last batch may be shorter: 1000 rows by 300 give 300, 300, 300 and 100. Slices after the
  // first begin in the middle of the lists' items.
  for (int64_t start = 0; start < rows; start += batch_rows) {
    std::vector<ArrayRef> columns;
    for (const auto& column : t.columns)
      columns.push_back(column->slice(start, std::min(batch_rows, rows - start)));
    t.batches.push_back(columnar::RecordBatch::make(t.schema, columns).value());
  }
  return t;
}

// Checks that row i of each read column equals row `rows[i]` of the table. Comparing one-row
// slices lets a failure name its column and row. A failed ASSERT leaves only this helper, not the
// test that called it.
void expect_rows(const std::vector<ArrayRef>& got, const Table& t,
                 const std::vector<int64_t>& rows) {
  ASSERT_EQ(got.size(), t.columns.size());
  for (size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(got[c]->length(), int64_t(rows.size())) << c;
    for (size_t i = 0; i < rows.size(); ++i)
      ASSERT_TRUE(
          columnar::array_equal(*got[c]->slice(int64_t(i), 1), *t.columns[c]->slice(rows[i], 1)))
          << "column " << c << " row " << rows[i];
  }
}

TEST(ListFields, StringsBinaryDictionariesAndListsRoundTrip) {
  const int64_t rows = 1000;
  auto t = make_table(rows, 300);
  // Small pages, so lists span several offsets pages and batches several pages.
  auto file = write(t.schema, t.batches, 2000);
  const auto& first = *file.encoded.columns[2].page_infos;
  EXPECT_TRUE(first[0].encoding.as_legacy().value()->has_dictionary());
  EXPECT_TRUE((*file.encoded.columns[0].page_infos)[0].encoding.as_legacy().value()->has_binary());
  // Confirms that the small accumulation size did split the offsets of "l"; with a single page the
  // reads below would not cross a page boundary.
  EXPECT_GE(file.encoded.columns[3].page_infos->size(), 2u);
  EXPECT_EQ(file.encoded.columns.size(), 7u);  // s, b, d, l offsets + items, ll offsets + items

  RowSelection all;
  all.ranges = {{0, uint64_t(rows)}};
  std::vector<int64_t> every(rows);
  for (int64_t i = 0; i < rows; ++i) every[size_t(i)] = i;
  // 1000 gives the whole table in one batch. 97 gives ten full batches and one of 30 rows, with
  // ends that do not line up with the written batches of 300.
  for (uint32_t batch : {1000u, 97u}) {
    auto got = read(file, all, batch);
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_rows(*got, t, every);
  }

  RowSelection some;
  // Half-open ranges of 1, 5, 555 and 2 rows, 563 in total. Read by 128, the third range spans
  // several batches and the first batch joins rows from three ranges.
  some.ranges = {{0, 1}, {5, 10}, {95, 650}, {998, 1000}};
  std::vector<int64_t> picked;
  for (const auto& r : some.ranges)
    for (uint64_t i = r.start; i < r.end; ++i) picked.push_back(int64_t(i));
  auto got = read(file, some, 128);
  ASSERT_TRUE(got.has_value()) << got.error();
  expect_rows(*got, t, picked);

  RowSelection indices;
  indices.by_indices = true;
  // Rows 299, 300 and 301 lie on both sides of the first written batch's end, and 999 is the last
  // row. Batches of 3 split the eight rows as 3, 3 and 2.
  indices.indices = {1, 2, 7, 299, 300, 301, 640, 999};
  got = read(file, indices, 3);
  ASSERT_TRUE(got.has_value()) << got.error();
  expect_rows(*got, t, {1, 2, 7, 299, 300, 301, 640, 999});
}

TEST(ListFields, EmptyAndNullListsNeedNoItems) {
  auto values = columnar::Int32Array::from(std::vector<int32_t>{});
  // Every offset is 0, so the item array is empty and the lists differ only in validity. The null
  // in the middle must not come back as an empty list.
  auto lists = list_of({0, 0, 0, 0}, values, {true, false, true});
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("l", lists->type())});
  auto file = write(schema, {columnar::RecordBatch::make(schema, {lists}).value()}, 1 << 20);
  RowSelection all;
  all.ranges = {{0, 3}};
  auto got = read(file, all, 10);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(columnar::array_equal(*(*got)[0], *lists));
}

// A list of structs: the items are a struct column (header column, then its children).
TEST(ListFields, ListsOfStructsRoundTrip) {
  std::vector<int32_t> xs;
  Strings ys;
  std::vector<int32_t> offsets = {0};
  std::vector<bool> valid;
  const int64_t rows = 700;
  for (int64_t i = 0; i < rows; ++i) {
    // Row i has i % 5 items, and the nulls below fall on i % 9 == 4. Row 4 is thus null over four
    // items, while row 40 is null and spans none.
    for (int64_t k = 0; k < i % 5; ++k) {
      xs.push_back(int32_t(i * 10 + k));
      // Gives "even", "odd", null, "odd" for k from 0 to 3, so a child of the struct has nulls of
      // its own inside valid lists.
      ys.push_back(k == 2 ? std::nullopt : std::optional<std::string_view>(k % 2 ? "odd" : "even"));
    }
    offsets.push_back(int32_t(xs.size()));
    valid.push_back(i % 9 != 4);
  }
  columnar::Fields fields = {columnar::Field::make("x", DataType::int32()),
                             columnar::Field::make("y", DataType::utf8())};
  auto items = columnar::StructArray::make(
                   fields, {columnar::Int32Array::from(xs), columnar::StringArray::from(ys)})
                   .value();
  auto lists = list_of(offsets, items, valid);
  std::vector<int32_t> after_values(rows);
  for (int64_t i = 0; i < rows; ++i) after_values[size_t(i)] = int32_t(i);
  // A plain column behind the nested ones. It reads back correctly only if the fields before it
  // account for exactly their own encoded columns.
  ArrayRef after = columnar::Int32Array::from(after_values);
  // The same lists one level deeper, so that a list is also read as the child of a struct.
  auto outer =
      columnar::StructArray::make({columnar::Field::make("inner", lists->type())}, {lists}).value();
  auto schema = std::make_shared<columnar::Schema>(columnar::Fields{
      columnar::Field::make("ls", lists->type()), columnar::Field::make("s", outer->type()),
      columnar::Field::make("after", DataType::int32())});
  std::vector<columnar::RecordBatchRef> batches;
  for (int64_t start = 0; start < rows; start += 250) {
    const int64_t n = std::min<int64_t>(250, rows - start);
    batches.push_back(
        columnar::RecordBatch::make(
            schema, {lists->slice(start, n), outer->slice(start, n), after->slice(start, n)})
            .value());
  }
  auto file = write(schema, batches, 3000);
  // offsets, struct header, x, y; s's header, its list's offsets, header, x, y; after
  EXPECT_EQ(file.encoded.columns.size(), 10u);
  RowSelection all;
  all.ranges = {{0, uint64_t(rows)}};
  {
    // The list's scheduling and loading steps are traced under the list's target.
    base::LogCapture capture;
    RowSelection late;  // past the first offsets pages
    late.ranges = {{600, uint64_t(rows)}};
    ASSERT_TRUE(read(file, late, 700).has_value());
    std::set<std::string> texts;
    // Messages are cut at their first digit, so row counts and ranges do not matter: "Scheduled 5"
    // would become "Scheduled ". One without digits is kept whole, as find_first_of then returns
    // npos. The set folds repeated messages into one.
    for (const auto& record : capture.records())
      if (record.target == "quarn_encoding::encodings::logical::list")
        texts.insert(record.message.substr(0, record.message.find_first_of("0123456789")));
    // Compared for equality, so a step that is no longer traced fails the test just as a new kind
    // of message does.
    EXPECT_EQ(texts, (std::set<std::string>{
                         "Scheduled ",
                         "List offsets range of ",
                         "Indirectly scheduling items ranges [",
                         "List scheduler needs to wait for indirect I/O to complete",
                         "List decoder is waiting for more than ",
                         "List decoder now has ",
                         "Skipping null offset adjustment chunk ",
                     }));
  }
  for (uint32_t batch : {700u, 64u}) {
    auto got = read(file, all, batch);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(columnar::array_equal(*(*got)[0], *lists)) << batch;
    EXPECT_TRUE(columnar::array_equal(*(*got)[1], *outer)) << batch;
    EXPECT_TRUE(columnar::array_equal(*(*got)[2], *after)) << batch;
  }
  RowSelection some;
  some.by_indices = true;
  // Picks an empty list (0), a list of three (3), a null one (4), a row of the second written
  // batch (251) and the last row (699). A batch size of 2 puts rows 3 and 4 in different batches.
  some.indices = {0, 3, 4, 251, 699};
  auto got = read(file, some, 2);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Row i of the result stands for source row `some.indices[i]`, so each is compared through its
  // own one-row slice.
  for (size_t i = 0; i < some.indices.size(); ++i)
    for (size_t c = 0; c < 3; ++c)
      EXPECT_TRUE(columnar::array_equal(*(*got)[c]->slice(int64_t(i), 1),
                                        *(c == 0   ? lists
                                          : c == 1 ? ArrayRef(outer)
                                                   : after)
                                             ->slice(int64_t(some.indices[i]), 1)))
          << some.indices[i] << " column " << c;
}

// Lists of bytes (an offsets column over UInt8 items) read back as binary and strings.
TEST(ListFields, ListsOfBytesReadAsBinaryAndStrings) {
  // Offsets 0, 1, 3, 3 give the lists [x], a null one spanning y and z, and an empty one. The 0xff
  // lies past the last offset and belongs to no list, so it must not make the read as strings
  // fail.
  auto bytes = columnar::UInt8Array::from(std::vector<uint8_t>{'x', 'y', 'z', 0xff});
  // Shared with the list built further down, which gives both arrays the same type and lets one
  // schema serve both files.
  auto item = std::make_shared<columnar::Field>("item", DataType::uint8(), false);
  const bool valid[] = {true, false, true};
  auto lists =
      columnar::ListArray::make({0, 1, 3, 3}, bytes,
                                columnar::Bitmap::from_bools(std::span<const bool>(valid)), item)
          .value();
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("v", lists->type())});
  auto file = write(schema, {columnar::RecordBatch::make(schema, {lists}).value()}, 1 << 20);
  RowSelection all;
  all.ranges = {{0, 3}};
  for (DataType type : {DataType::utf8(), DataType::binary()}) {
    auto as =
        std::make_shared<columnar::Schema>(columnar::Fields{columnar::Field::make("v", type)});
    // Only the requested type differs from the stored one; the same file is read for both types.
    auto got = read(file, all, 10, as);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The null list becomes a null value and the empty list an empty one; the two must stay apart.
    const ArrayRef expected =
        type == DataType::utf8()
            ? ArrayRef(columnar::StringArray::from(Strings{"x", std::nullopt, ""}))
            : ArrayRef(columnar::BinaryArray::from(Strings{"x", std::nullopt, ""}));
    EXPECT_TRUE(columnar::array_equal(*(*got)[0], *expected));
  }
  // Bytes that are not UTF-8 are refused as strings.
  auto bad = columnar::ListArray::make(
                 {0, 1}, columnar::UInt8Array::from(std::vector<uint8_t>{0xff}), std::nullopt, item)
                 .value();
  // Here 0xff is the content of a valid list, unlike above, so the check on strings does reach it.
  auto bad_file = write(schema, {columnar::RecordBatch::make(schema, {bad}).value()}, 1 << 20);
  all.ranges = {{0, 1}};
  auto as_text = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("v", DataType::utf8())});
  auto refused = read(bad_file, all, 10, as_text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(quarn_core::quarn_error_to_string(refused.error()).find("not valid UTF-8"),
            std::string::npos);
}

// A page stores each list's end, counted from the page's first item. The adjustment is the item
// count plus one, larger than any end, so adding it marks a null without losing the end: 3 items
// give 4, and the null list ending at 3 is stored as 3 + 4 = 7.
TEST(ListFields, OffsetsPagesStoreEndsWithTheNullAdjustment) {
  // [a, b], a null list spanning c, an empty list: 3 items, adjustment 4, values 2, 7, 3.
  auto offsets = columnar::Int32Array::from(std::vector<int32_t>{0, 2, 3, 3});
  const bool valid[] = {true, false, true};
  auto validity = columnar::BooleanArray::from(std::span<const bool>(valid));
  // Offsets and validity arrays alternate, one pair per written array.
  std::vector<ArrayRef> pairs = {offsets, validity};
  auto page = offsets_page_values(pairs);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->values, (std::vector<uint64_t>{2, 7, 3}));
  EXPECT_EQ(page->null_offset_adjustment, 4u);
  EXPECT_EQ(page->num_items, 3u);

  // A second (sliced) array continues from the first's end; its trailing null list does not
  // shift the base, and an empty validity means every list is valid.
  const bool last_null[] = {true, false};
  auto trailing_null = columnar::BooleanArray::from(std::span<const bool>(last_null));
  // Ends are rebased: 5, 6, 8 become 1 and 3, and 10, 11 adds one item to give 4. Four items make
  // the adjustment 5, so the null second list is stored as 3 + 5 = 8 while the third builds on the
  // plain 3.
  std::vector<ArrayRef> two = {columnar::Int64Array::from(std::vector<int64_t>{5, 6, 8}),
                               trailing_null,
                               columnar::Int64Array::from(std::vector<int64_t>{10, 11}),
                               columnar::BooleanArray::from(std::span<const bool>())};
  page = offsets_page_values(two);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->null_offset_adjustment, 5u);
  EXPECT_EQ(page->values, (std::vector<uint64_t>{1, 3 + 5, 4}));
}

TEST(ListFields, RangesSplitIntoRequestsPerOffsetsPage) {
  // Two pages of 100 lists each, the first with 700 items and the second with 50; the middle
  // number is the null adjustment, items plus one.
  const std::vector<OffsetPageInfo> pages = {{100, 701, 700}, {100, 51, 50}};
  auto split = split_list_requests({{5, 10}, {95, 150}}, pages);
  ASSERT_TRUE(split.has_value());
  // Stored values are ends, so a range also needs the end before it as its start: lists 5..10 read
  // offsets 4..10. The second range stays one offsets request, but becomes two list requests
  // because it crosses the page end at 100.
  EXPECT_EQ(split->offsets_requests, (std::vector<U64Range>{{4, 10}, {94, 150}}));
  // The flag says that the extra leading offset was read. Lists 100..150 open the second page, so
  // they need none, and the last number places them after the first page's 700 items.
  EXPECT_EQ(split->list_requests,
            (std::vector<ListRequest>{{5, true, 701, 0}, {5, true, 701, 0}, {50, false, 51, 700}}));
  // A range at a page's first list reads no extra offset.
  split = split_list_requests({{100, 101}}, pages);
  EXPECT_EQ(split->offsets_requests, (std::vector<U64Range>{{100, 101}}));
  EXPECT_EQ(split->list_requests, (std::vector<ListRequest>{{1, false, 51, 700}}));
  // The pages hold 200 lists, so a range ending at 201 is refused.
  EXPECT_FALSE(split_list_requests({{199, 201}}, pages).has_value());
}

TEST(ListFields, ThirtyTwoBitListsHoldAtMostI32MaxItems) {
  const uint64_t max = 2147483647;
  EXPECT_TRUE(check_i32_list_drain({0, 5, max}, 0, 2).has_value());
  // The limit applies to the items a batch spans, not to the offsets themselves: from 7 to 7 + max
  // is exactly max items.
  EXPECT_TRUE(check_i32_list_drain({7, 7 + max, 7 + max + 1}, 0, 1).has_value());
  // Skipping the first list leaves max + 1 - 5 items, which fit; draining both lists below spans
  // max + 1 and is refused.
  EXPECT_TRUE(check_i32_list_drain({0, 5, max + 1}, 1, 1).has_value());
  auto over = check_i32_list_drain({0, 5, max + 1}, 0, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(quarn_core::quarn_error_to_string(over.error())
                .find("loading a batch of 2 lists would require creating an array with over "
                      "i32::MAX items and we don't yet support returning smaller than requested "
                      "batches"),
            std::string::npos);
}

TEST(ListFields, OffsetsColumnsMustHoldListPages) {
  ColumnInfo offsets;
  offsets.encoding.mutable_values();
  PageInfo page;
  page.num_rows = 3;
  // A flat encoding is valid for a plain column but is no list encoding, so creating the list
  // scheduler must fail before any row is read.
  page.encoding = flat_encoding_with_compression(64, 0, std::nullopt);
  offsets.page_infos = std::make_shared<std::vector<PageInfo>>(std::vector<PageInfo>{page});
  // An empty struct stands in for the items, since these refusals depend on the offsets pages
  // alone.
  auto items = std::make_shared<SimpleStructScheduler>(
      std::vector<std::shared_ptr<const FieldScheduler>>{}, columnar::Fields{}, 0);
  auto type = DataType::list(DataType::int32());
  auto refused = ListFieldScheduler::create(offsets, items, type, {});
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 can match only at the start, so this checks the message's prefix.
  EXPECT_EQ(quarn_core::quarn_error_to_string(refused.error())
                .rfind("Invalid user input: Expected a list column", 0),
            0u);
  pb::ArrayEncoding list;
  *list.mutable_list()->mutable_offsets() = flat_encoding_with_compression(64, 0, std::nullopt);
  page.encoding = list;  // an adjustment of 0 would divide by zero
  offsets.page_infos = std::make_shared<std::vector<PageInfo>>(std::vector<PageInfo>{page});
  EXPECT_FALSE(ListFieldScheduler::create(offsets, items, type, {}).has_value());
}

// Offsets that span more items than the item column holds (damaged offsets, or a damaged
// page row count of the items) are refused before any item is scheduled or allocated for.
TEST(ListFields, OffsetsPastTheItemColumnAreADamagedFile) {
  std::vector<int32_t> offsets = {0}, items;
  // 200 lists with i % 4 items each make 300 items, so the last offset is 300.
  for (int32_t i = 0; i < 200; ++i) {
    for (int32_t k = 0; k < i % 4; ++k) items.push_back(i);
    offsets.push_back(int32_t(items.size()));
  }
  auto lists = list_of(offsets, columnar::Int32Array::from(items));
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("l", lists->type())});
  File file = write(schema, {columnar::RecordBatch::make(schema, {lists}).value()}, 1 << 20);
  ASSERT_EQ(file.encoded.columns.size(), 2u);
  // The item column claims a third of its rows.
  auto pages = *file.encoded.columns[1].page_infos;
  // Only the description changes. The item column now claims at most 100 rows, while the untouched
  // offsets still reach 300.
  for (auto& page : pages) page.num_rows /= 3;
  file.encoded.columns[1].page_infos = std::make_shared<std::vector<PageInfo>>(std::move(pages));
  auto got = read(file, RowSelection{{{0, 200}}, {}, false}, 64);
  ASSERT_FALSE(got.has_value());
  // The error kind matters as well as the text: the fault is the file's, not that of the requested
  // rows, which lie within the 200 lists.
  EXPECT_EQ(got.error().kind(), QuarnErrorKind::CorruptFile);
  EXPECT_NE(quarn_core::quarn_error_to_string(got.error()).find("list offsets span items"),
            std::string::npos)
      << got.error();
}

}  // namespace
}  // namespace quarn_encoding
