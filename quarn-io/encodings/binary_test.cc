/*
 * Pins the byte layout the binary encoder writes and the number of requests the decoder makes to
 * read it back. Pages are encoded into an in-memory string writer, whose bytes are checked
 * directly or handed to a `PageStore`, which serves them to a decoder and counts the reads. Those
 * counts matter as much as the values: they show when the table is read, when value bytes are
 * skipped and when a take splits its requests. The last tests feed the decoder damaged or mistyped
 * pages and expect an error.
 */
#include "quarn-io/encodings/binary.h"

#include <gtest/gtest.h>

#include "quarn-io/encodings/page_testing.h"

namespace quarn_io {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::ReadBatchParams;
using testing::PageStore;
using testing::StringWriter;

// The copy goes through memcpy because a table follows the value bytes directly and may start at
// an unaligned position such as 105. Nothing is bounds-checked, so position + entries * 8 must lie
// within `bytes`.
std::vector<int64_t> table_at(const std::string& bytes, size_t position, size_t entries) {
  std::vector<int64_t> out(entries);
  std::memcpy(out.data(), bytes.data() + position, entries * 8);
  return out;
}

// Values as text, "<null>" for a null.
std::vector<std::string> texts(const ArrayRef& array) {
  // The array must be a StringArray: a failed cast is recorded by EXPECT_NE but does not stop the
  // loop that dereferences it.
  std::vector<std::string> out;
  const auto* s = columnar::as<columnar::StringArray>(*array);
  EXPECT_NE(s, nullptr);
  for (int64_t i = 0; i < array->length(); ++i)
    out.push_back(array->is_null(i) ? "<null>" : std::string(s->value(i)));
  return out;
}

// The page "ab", "", "xyz" written at position 100.
struct ExamplePage {
  // Starting the writer at 100 makes absolute table entries differ from page-relative ones, so a
  // mix-up of the two would show.
  ExamplePage() {
    std::string_view values[] = {"ab", "", "xyz"};
    std::vector<ArrayRef> arrays{
        columnar::StringArray::from(std::span<const std::string_view>(values))};
    LegacyBinaryEncoder encoder(writer);
    position = encoder.encode(arrays).value();
  }
  // The caller supplies the store, so several decoders can share one read counter.
  LegacyBinaryDecoder decoder(PageStore& store, bool nullable) {
    return LegacyBinaryDecoder::create(store.reader, DataType::utf8(), position, 3, nullable)
        .value();
  }
  StringWriter writer{100};
  uint64_t position = 0;
};

TEST(LegacyBinaryEncoder, ExamplePageAndItsTable) {
  ExamplePage page;
  EXPECT_EQ(page.position, 105u);
  EXPECT_EQ(page.writer.bytes.substr(100, 5), "abxyz");
  // 100 leading bytes, 5 value bytes and 4 table entries of 8 bytes make 137. The empty second
  // value takes no bytes and shows up as the repeated entry 102.
  EXPECT_EQ(page.writer.bytes.size(), 137u);
  EXPECT_EQ(table_at(page.writer.bytes, 105, 4), (std::vector<int64_t>{100, 102, 102, 105}));
}

TEST(LegacyBinaryEncoder, SlicesAndSeveralArraysContinuePositions) {
  StringWriter writer;
  std::string_view first[] = {"zz", "a", "bc"};
  std::string_view second[] = {"d"};
  // The slice drops "zz", whose bytes must not reach the page, and "d" carries on from "bc" at
  // position 3 under a single shared table.
  std::vector<ArrayRef> arrays{
      columnar::StringArray::from(std::span<const std::string_view>(first))->slice(1, 2),
      columnar::StringArray::from(std::span<const std::string_view>(second))};
  LegacyBinaryEncoder encoder(writer);
  ASSERT_EQ(encoder.encode(arrays).value(), 4u);
  EXPECT_EQ(writer.bytes.substr(0, 4), "abcd");
  EXPECT_EQ(table_at(writer.bytes, 4, 4), (std::vector<int64_t>{0, 1, 3, 4}));

  std::vector<ArrayRef> wrong{columnar::Int32Array::from({1})};
  auto refused = encoder.encode(wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Binary encoder does not support Int32"),
            std::string::npos);
  // 4 value bytes plus 4 entries of 8: the refused call appended nothing.
  EXPECT_EQ(writer.bytes.size(), 36u);
}

TEST(LegacyBinaryDecoder, ReadsTheExamplePage) {
  ExamplePage page;
  PageStore store(page.writer.bytes);
  EXPECT_EQ(texts(page.decoder(store, true).decode().value()),
            (std::vector<std::string>{"ab", "<null>", "xyz"}));
  // One request for the table entries and one for the value bytes.
  EXPECT_EQ(store.reads(), 2u);
  EXPECT_EQ(texts(page.decoder(store, false).decode().value()),
            (std::vector<std::string>{"ab", "", "xyz"}));

  size_t before = store.reads();
  EXPECT_EQ(texts(page.decoder(store, true).get(ReadBatchParams::range(1, 2)).value()),
            (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(store.reads() - before, 1u);  // both entries are 102: no value request
  EXPECT_EQ(page.decoder(store, true).get_range(2, 2).value()->length(), 0);

  // Rows [0, 4) need entries 0 to 4, five in all, while three rows have four entries. The ranges
  // in the message therefore count table entries, not rows.
  auto beyond = page.decoder(store, true).get_range(0, 4);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().to_string().find("request([0..5]) out of range: [0..4]"),
            std::string::npos);
}

TEST(LegacyBinaryDecoder, TakeCoalescesNearbyRowsAndRepeats) {
  ExamplePage page;
  PageStore store(page.writer.bytes);
  auto decoder = page.decoder(store, false);
  EXPECT_EQ(decoder.take(*columnar::UInt32Array::from(std::vector<uint32_t>{})).value()->length(),
            0);
  EXPECT_EQ(store.reads(), 0u);
  // "xyz" starts 2 bytes after "ab", so one value request covers both rows although row 1 is
  // skipped.
  EXPECT_EQ(texts(decoder.take(*columnar::UInt32Array::from({0, 2})).value()),
            (std::vector<std::string>{"ab", "xyz"}));
  EXPECT_EQ(store.reads(), 2u);
  EXPECT_EQ(texts(decoder.take(*columnar::UInt32Array::from({2, 2})).value()),
            (std::vector<std::string>{"xyz", "xyz"}));
}

// Rows 0 and 2 of a page whose row 1 holds `gap` - 1 bytes.
size_t value_reads_for_gap(int64_t gap) {
  StringWriter writer;
  // "a" takes one byte and the filler gap - 1, so "b" starts exactly `gap` bytes after "a". `gap`
  // must be at least 1.
  std::string big(static_cast<size_t>(gap - 1), 'g');
  std::string_view values[] = {"a", big, "b"};
  std::vector<ArrayRef> arrays{
      columnar::BinaryArray::from(std::span<const std::string_view>(values))};
  LegacyBinaryEncoder encoder(writer);
  uint64_t position = encoder.encode(arrays).value();
  PageStore store(writer.bytes);
  auto decoder =
      LegacyBinaryDecoder::create(store.reader, DataType::binary(), position, 3, false).value();
  auto got = decoder.take(*columnar::UInt32Array::from({0, 2}));
  EXPECT_TRUE(got);
  // The table read is subtracted, leaving the value requests.
  return store.reads() - 1;
}

// The limit is inclusive: a distance of 65536 still shares a request, 65537 does not.
TEST(LegacyBinaryDecoder, CoalescingBoundary) {
  EXPECT_EQ(value_reads_for_gap(kTakeCoalesceBytes), 1u);
  EXPECT_EQ(value_reads_for_gap(kTakeCoalesceBytes + 1), 2u);
  EXPECT_EQ(value_reads_for_gap(70000), 2u);
}

TEST(LegacyBinaryDecoder, SplitTakeSpans) {
  // Row 1 starts 70000 bytes after row 0 yet stays in its span, because consecutive rows are not
  // cut. The repeated 2 is not consecutive and starts 70001 bytes after the span's first value,
  // beyond 65536, so a new span begins there; 3 then follows 2 and keeps it contiguous.
  std::vector<int64_t> p{0, 70000, 70001, 140002, 140003};
  auto spans = split_take_spans(p, std::vector<uint32_t>{0, 1, 2, 2, 3});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].indices, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(spans[0].contiguous);
  EXPECT_EQ(spans[1].indices, (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(spans[1].contiguous);
}

TEST(LegacyBinaryDecoder, RefusesBadStoredBytes) {
  StringWriter writer;
  std::string_view values[] = {"\xff\xfe"};
  std::vector<ArrayRef> arrays{
      columnar::BinaryArray::from(std::span<const std::string_view>(values))};
  LegacyBinaryEncoder encoder(writer);
  uint64_t position = encoder.encode(arrays).value();
  PageStore store(writer.bytes);
  // The bytes are not valid UTF-8. They were written as Binary, so the check fails when the page
  // is read as Utf8.
  auto text = LegacyBinaryDecoder::create(store.reader, DataType::utf8(), position, 1, false);
  auto got = text->decode();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), quarn_core::QuarnErrorKind::Arrow);

  // A table whose positions go backwards.
  std::string bad = writer.bytes;
  // Overwrites entry 1, the end of the single value, so the table reads 0, -5 instead of 0, 2.
  int64_t back = -5;
  std::memcpy(bad.data() + position + 8, &back, 8);
  PageStore corrupt(bad);
  auto backwards =
      LegacyBinaryDecoder::create(corrupt.reader, DataType::binary(), position, 1, false)->decode();
  EXPECT_FALSE(backwards);

  auto unsupported = LegacyBinaryDecoder::create(store.reader, DataType::int32(), 0, 1, false);
  ASSERT_FALSE(unsupported);
  EXPECT_NE(unsupported.error().to_string().find("Unsupported binary type: Int32"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn_io
