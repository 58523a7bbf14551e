/*
 * Checks the primitive field from page descriptions to decoded arrays, against an in-memory file
 * that records the requests made to it. Scheduling tests compare the recorded byte ranges and
 * priorities with hand-computed ones, and the page encoding tests call single page schedulers
 * directly. The round trip at the end encodes real arrays into pages, schedules ranges over them
 * and compares the decoded rows with the input. In the field tests the calls follow one order:
 * schedule, wait for rows, drain, then decode the drained task.
 */
#include "quarn-encoding/encodings/logical/primitive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/builder.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/bitmap.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;

using MemoryIo = MemoryEncodingsIo;

pb::ArrayEncoding flat(uint64_t bits, uint32_t index) {
  return flat_encoding_with_compression(bits, index, std::nullopt);
}

// The encoding and buffer list are taken as given, so a test can describe a page that no encoder
// would write.
PageInfo legacy_page(uint64_t rows, pb::ArrayEncoding encoding, std::vector<BufferSpan> buffers) {
  PageInfo page;
  page.num_rows = rows;
  page.encoding = std::move(encoding);
  page.buffer_offsets_and_sizes = std::make_shared<std::vector<BufferSpan>>(std::move(buffers));
  return page;
}

// Builds an Int32 column, numbered 7, with one flat page for each entry of page_rows. Only
// positions are described; the bytes come from whatever io the test supplies.
std::shared_ptr<PrimitiveFieldScheduler> int32_column(std::vector<uint64_t> page_rows) {
  std::vector<PageInfo> pages;
  uint64_t position = 0;
  for (auto rows : page_rows) {
    pages.push_back(legacy_page(rows, flat(32, 0), {{position, rows * 4}}));
    // Rounds the page size up to the next multiple of 64. Pages of 4 rows take 16 bytes and so
    // start at 0, 64 and 128, which are the positions the expected byte ranges below are built on.
    position += (rows * 4 + 63) / 64 * 64;
  }
  auto scheduler = PrimitiveFieldScheduler::create(7, DataType::int32(), pages, {}, {}, false);
  EXPECT_TRUE(scheduler.has_value()) << scheduler.error();
  return std::move(*scheduler);
}

// What a drained scheduling job left behind: the row count of each scan line and the decoders in
// the order they were placed.
struct Lines {
  std::vector<uint64_t> rows;
  std::vector<std::unique_ptr<LegacyFieldDecoder>> decoders;
};

// Runs a job to its end. The loop counts down the job's own row total, so the scan lines must add
// up to exactly the rows requested.
Lines schedule_all(const FieldScheduler& scheduler, std::vector<U64Range> ranges,
                   std::shared_ptr<EncodingsIo> io) {
  Lines out;
  SchedulingContext context(std::move(io));
  auto job = scheduler.schedule_ranges(ranges, "");
  EXPECT_TRUE(job.has_value());
  SimplePriorityRange priority(0);
  uint64_t remaining = (*job)->num_rows();
  while (remaining > 0) {
    auto line = (*job)->next_scan_line(context, priority);
    EXPECT_TRUE(line.has_value()) << line.error();
    if (!line) break;
    // Advancing by the rows just scheduled makes the next request's priority the number of
    // requested rows before it.
    priority.advance(line->rows_scheduled);
    remaining -= line->rows_scheduled;
    out.rows.push_back(line->rows_scheduled);
    for (auto& item : line->items) out.decoders.push_back(std::move(item.decoder));
  }
  return out;
}

TEST(PrimitiveScheduling, ScanLinesFollowThePages) {
  struct Case {
    std::vector<uint64_t> pages;
    std::vector<U64Range> ranges;
    std::vector<uint64_t> lines;
    // Byte ranges of each request, pages of 4 Int32 rows at 64-byte positions.
    std::vector<std::vector<U64Range>> bytes;
    std::vector<uint64_t> priorities;
  };
  // In the second case row 1 of each page is asked for: bytes 4 to 8, and 64 + 4 to 64 + 8. Its
  // second request has priority 1 and not 5, since priorities count requested rows rather than
  // rows of the column. In the third case two ranges fall in one page and share a scan line and a
  // request. In the last, the two pages before row 9 are passed over without a request.
  const std::vector<Case> cases = {
      {{4, 4, 4}, {{0, 10}}, {4, 4, 2}, {{{0, 16}}, {{64, 80}}, {{128, 136}}}, {0, 4, 8}},
      {{4, 4}, {{1, 2}, {5, 6}}, {1, 1}, {{{4, 8}}, {{68, 72}}}, {0, 1}},
      {{4}, {{0, 1}, {2, 3}}, {2}, {{{0, 4}, {8, 12}}}, {0}},
      {{4, 4, 4}, {{9, 10}}, {1}, {{{132, 136}}}, {0}},
  };
  for (const auto& c : cases) {
    auto scheduler = int32_column(c.pages);
    auto io = std::make_shared<MemoryIo>(std::string(4096, '\0'));
    auto lines = schedule_all(*scheduler, c.ranges, io);
    EXPECT_EQ(lines.rows, c.lines);
    // An ASSERT, because the loop below indexes the requests by the expected count.
    ASSERT_EQ(io->requests().size(), c.bytes.size());
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(io->requests()[i].ranges, c.bytes[i]) << i;
      EXPECT_EQ(io->requests()[i].priority, c.priorities[i]) << i;
    }
  }
}

TEST(PrimitiveScheduling, EmptyPagesAreSkippedAndRangesPastTheEndRefused) {
  // The empty pages carry no encoding at all, which would be refused if the scheduler tried to
  // read it.
  std::vector<PageInfo> pages = {legacy_page(0, pb::ArrayEncoding(), {}),
                                 legacy_page(5, flat(32, 0), {{0, 20}}),
                                 legacy_page(0, pb::ArrayEncoding(), {})};
  auto scheduler = PrimitiveFieldScheduler::create(1, DataType::int32(), pages, {}, {}, false);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  ASSERT_EQ((*scheduler)->pages().size(), 1u);
  // The kept page remembers its place among the original pages, not its place in the shortened
  // list.
  EXPECT_EQ((*scheduler)->pages()[0].page_index, 1u);
  EXPECT_EQ((*scheduler)->num_rows(), 5u);

  SchedulingContext context(std::make_shared<MemoryIo>(std::string(4096, '\0')));
  SimplePriorityRange priority(0);
  // A range past the last row is accepted here; the refusal comes from the first scan line.
  auto job = (*scheduler)->schedule_ranges({{7, 9}}, "");
  auto line = (*job)->next_scan_line(context, priority);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(PrimitiveDecoding, DrainNeedsTheWaitAndWindowsTheRows) {
  auto scheduler = int32_column({5});
  auto lines =
      schedule_all(*scheduler, {{0, 5}}, std::make_shared<MemoryIo>(std::string(4096, '\0')));
  auto& decoder = *lines.decoders.at(0);
  // Draining before any wait must fail with an error that names the type and the column.
  auto early = decoder.drain(1);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(quarn_core::quarn_error_to_string(early.error())
                .find("drain was called on primitive field decoder for data type Int32 on "
                      "column 7 but the decoder was never awaited"),
            std::string::npos);
  EXPECT_EQ(decoder.rows_loaded(), 0u);
  // Waiting for more than 0 rows loads the whole page, because its rows arrive together:
  // rows_loaded goes from 0 to 5.
  ASSERT_TRUE(decoder.wait_for_rows(0).has_value());
  EXPECT_EQ(decoder.rows_loaded(), 5u);
  auto first = decoder.drain(3);
  auto second = decoder.drain(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->num_rows, 3u);
  EXPECT_EQ(decoder.rows_undrained(), 0u);
  // The second task is decoded while the first is still pending, so a drained task must not depend
  // on an earlier one having run.
  auto array = std::move(*second->task).decode();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->length, 2);
  // A leaf has no children, so a decoder delivered to it is an error.
  auto child = decoder.receive_child(DecoderReady{});
  EXPECT_EQ(child.error().kind(), QuarnErrorKind::Internal);
}

TEST(PageEncodings, ValuePageRangesAndGathering) {
  std::string file(2048, '\0');
  // Each value equals its row number, so a decoded value shows which row it came from.
  for (uint32_t i = 0; i < 20; ++i) std::memcpy(file.data() + 1000 + 4 * i, &i, 4);
  MemoryIo io(file);
  auto scheduler = make_value_page_scheduler(4, 1000, 80);
  // Row r lies at 1000 + 4r, so rows 0 to 3 become bytes 1000 to 1012 and rows 10 to 12 become
  // 1040 to 1048, in one request with the caller's priority.
  auto decoder = scheduler->schedule_ranges({{0, 3}, {10, 12}}, io, 9)();
  ASSERT_TRUE(decoder.has_value());
  ASSERT_EQ(io.requests().size(), 1u);
  EXPECT_EQ(io.requests()[0].ranges, (std::vector<U64Range>{{1000, 1012}, {1040, 1048}}));
  EXPECT_EQ(io.requests()[0].priority, 9u);

  // Decode positions count the requested rows, which are 0, 1, 2, 10 and 11. Three rows from
  // position 2 are therefore 2, 10 and 11, and they cross from the first piece into the second, so
  // they must be gathered.
  auto copied = (*decoder)->decode(2, 3);
  ASSERT_TRUE(copied.has_value());
  const auto& gathered = copied->get_if<FixedWidthDataBlock>()->data;
  uint32_t values[3];
  std::memcpy(values, gathered.data(), 12);
  EXPECT_EQ(values[0], 2u);
  EXPECT_EQ(values[1], 10u);
  EXPECT_EQ(values[2], 11u);

  // These rows lie within one piece, so the block must point straight into the file's bytes with
  // no copy.
  auto direct = (*decoder)->decode(0, 3);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->get_if<FixedWidthDataBlock>()->data.data(),
            reinterpret_cast<const uint8_t*>(io.bytes().data()) + 1000);
}

TEST(PageEncodings, BitmapBitOffsets) {
  std::string file(64, '\0');
  file[10] = char(0b10101000);  // rows 3, 5, 7 set
  file[11] = char(0b00010001);  // rows 8, 12 set
  MemoryIo io(file);
  auto scheduler = make_dense_bitmap_scheduler(10);
  auto decoder = scheduler->schedule_ranges({{3, 13}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  // Rows 3 to 13 touch bits of two bytes, so the request is widened to whole bytes: 10 + 3/8 to 10
  // + 13/8 rounded up.
  EXPECT_EQ(io.requests()[0].ranges, (std::vector<U64Range>{{10, 12}}));
  auto block = (*decoder)->decode(0, 10);
  ASSERT_TRUE(block.has_value());
  const auto* bits = block->get_if<FixedWidthDataBlock>();
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(bits->bits_per_value, 1u);
  const uint16_t got = uint16_t(bits->data.data()[0] | (bits->data.data()[1] << 8));
  EXPECT_EQ(got, 0b1000110101u);  // rows 3,5,7,8,12 as bits 0,2,4,5,9

  io.clear_requests();
  (void)scheduler->schedule_ranges({{8, 16}, {7, 9}}, io, 0);
  // Ranges keep the caller's order and are not merged, even though both cover byte 11. Rows 7 to 9
  // need two bytes, since they straddle a byte boundary.
  EXPECT_EQ(io.requests()[0].ranges, (std::vector<U64Range>{{11, 12}, {10, 12}}));

  // Bits relative to each chunk's first row: 7..9 of the first, then 0..3 of the second.
  std::string two(64, '\0');
  two[0] = char(0x80);  // row 7
  two[1] = char(0x02);  // row 9
  two[2] = char(0x00);
  two[3] = char(0x0A);  // rows 25, 27: chunk rows 5, 7 of [20, 30)
  two[2] = char(0x10);  // row 20: chunk row 0
  MemoryIo io2(two);
  auto bitmap = make_dense_bitmap_scheduler(0)->schedule_ranges({{0, 10}, {20, 30}}, io2, 0)();
  // The window takes rows 7, 8 and 9, then 20 to 23. Rows 7, 9 and 20 are set, which gives output
  // bits 0, 2 and 3; rows 25 and 27 lie beyond the window and must not leak in.
  auto window = (*bitmap)->decode(7, 7);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->get_if<FixedWidthDataBlock>()->data.data()[0], 0b0001101u);
}

TEST(PageEncodings, NullableRequestsValidityFirstAndAllNullReadsNothing) {
  MemoryIo io(std::string(4096, '\0'));
  // Validity starts at byte 0 and values at byte 64, so the two requests can be told apart: 10
  // rows need 2 bytes of bits and 40 bytes of values.
  auto some = make_basic_some_null_scheduler(make_dense_bitmap_scheduler(0),
                                             make_value_page_scheduler(4, 64, 40));
  auto decoder = some->schedule_ranges({{0, 10}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  ASSERT_EQ(io.requests().size(), 2u);
  EXPECT_EQ(io.requests()[0].ranges, (std::vector<U64Range>{{0, 2}}));
  EXPECT_EQ(io.requests()[1].ranges, (std::vector<U64Range>{{64, 104}}));
  auto block = (*decoder)->decode(0, 10);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->kind(), DataBlockKind::Nullable);

  io.clear_requests();
  auto all = make_basic_all_null_scheduler()->schedule_ranges({{0, 100}}, io, 0)();
  EXPECT_TRUE(io.requests().empty());
  // The block is made from the row count alone, with no bytes behind it.
  auto nulls = (*all)->decode(5, 20);
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->kind(), DataBlockKind::AllNull);
  EXPECT_EQ(nulls->num_values(), 20u);
}

TEST(PageEncodings, FixedSizeListExpandsToItemRanges) {
  MemoryIo io(std::string(4096, '\0'));
  // Lists of 3 four-byte items: rows 2 to 4 are items 6 to 12, hence bytes 24 to 48.
  auto scheduler = make_fixed_list_scheduler(make_value_page_scheduler(4, 0, 1024), 3);
  auto decoder = scheduler->schedule_ranges({{2, 4}}, io, 0)();
  EXPECT_EQ(io.requests()[0].ranges, (std::vector<U64Range>{{24, 48}}));
  auto block = (*decoder)->decode(1, 1);
  ASSERT_TRUE(block.has_value());
  // The block counts lists, not the 3 items inside.
  EXPECT_EQ(block->num_values(), 1u);
}

TEST(PageEncodings, ValueEncoderRefusesVariableWidthAfterTakingItsIndex) {
  uint32_t counter = 0;
  auto strings = block_from_array(
      columnar::StringArray::from(std::vector<std::optional<std::string_view>>{"a", "bc"}));
  ASSERT_TRUE(strings.has_value());
  auto refused = make_value_encoder()->encode(std::move(*strings), DataType::utf8(), counter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_TRUE(quarn_core::quarn_error_to_string(refused.error())
                  .starts_with("Invalid user input: Cannot encode a data block of type "
                               "VariableWidth with ValueEncoder"));
  // The buffer index is consumed before the block's kind is looked at, so the counter moves even
  // though the encode failed.
  EXPECT_EQ(counter, 1u);
}

TEST(PageEncodings, MalformedDescriptionsAreRefused) {
  BufferLocations buffers;
  // One page buffer exists, so index 0 is valid and any higher index is out of range.
  buffers.page_buffers = {{0, 64}};
  auto with = [](auto fill) {
    pb::ArrayEncoding e;
    fill(e);
    return e;
  };
  struct Case {
    pb::ArrayEncoding encoding;
    std::string text;
  };
  // Each case breaks one rule of the description and names a piece of the expected message, which
  // is matched as a substring.
  const std::vector<Case> cases = {
      {pb::ArrayEncoding(), "no encoding is set"},
      {flat(12, 0), "not yet implemented: bits_per_value (12) that is not a multiple of 8"},
      {flat(0, 0), "not yet implemented: bits_per_value (0) that is not a multiple of 8"},
      {flat(32, 5), "buffer index 5 is beyond the 1 buffers of its list"},
      {with([](pb::ArrayEncoding& e) { e.mutable_flat()->set_bits_per_value(8); }),
       "the buffer of a Flat is absent"},
      {with([](pb::ArrayEncoding& e) {
         *e.mutable_flat() = flat(8, 0).flat();
         // The cast puts a number in the field that the enum does not name, as parsed bytes could.
         e.mutable_flat()->mutable_buffer()->set_buffer_type(
             static_cast<pb::Buffer::BufferType>(3));
       }),
       "buffer type 3 is not a page, column or file buffer"},
      {with([](pb::ArrayEncoding& e) { e.mutable_nullable(); }), "a Nullable without nullability"},
      {with([](pb::ArrayEncoding& e) { e.mutable_nullable()->mutable_some_nulls(); }),
       "the validity description is absent"},
      {with([](pb::ArrayEncoding& e) {
         e.mutable_fixed_size_list()->set_dimension(0);
         *e.mutable_fixed_size_list()->mutable_items() = flat(32, 0);
       }),
       "a FixedSizeList of dimension 0"},
  };
  for (const auto& c : cases) {
    auto scheduler = decoder_from_array_encoding(c.encoding, buffers, DataType::int32());
    ASSERT_FALSE(scheduler.has_value()) << c.text;
    EXPECT_NE(quarn_core::quarn_error_to_string(scheduler.error()).find(c.text), std::string::npos)
        << quarn_core::quarn_error_to_string(scheduler.error());
  }
  // A bitmap is chosen for one bit per value, whatever compression says.
  auto bitmap = flat(1, 0);
  // A scheme is set on a flat encoding of 1 bit to show that the bit width decides before
  // compression is looked at.
  bitmap.mutable_flat()->mutable_compression()->set_scheme("zstd");
  auto chosen = decoder_from_array_encoding(bitmap, buffers, DataType::boolean());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ((*chosen)->debug(), "DenseBitmapScheduler { buffer_offset: 0 }");
}

// Makes fixed-size lists of floats, where item i holds i / 2, so neighbouring rows differ and a
// shifted read shows up.
ArrayRef vectors(int64_t rows, int32_t dim) {
  std::vector<float> values(static_cast<size_t>(rows * dim));
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
  auto items = columnar::Float32Array::from(values);
  auto list = columnar::FixedSizeListArray::make(items, dim).value();
  // Every third row null.
  columnar::ArrayData parts = list->data();
  std::vector<uint8_t> bits(static_cast<size_t>((rows + 7) / 8), 0);
  // Clears the bit of rows 1, 4, 7 and so on; a set bit means valid.
  for (int64_t i = 0; i < rows; ++i)
    if (i % 3 != 1) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  parts.nulls = columnar::Buffer::from_vector(std::move(bits));
  // The bits were written by hand, so the count is left to be worked out from them.
  parts.null_count = columnar::kUnknownNullCount;
  return columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
}

// Writes `array` as pages of `page_rows` rows, then reads `ranges` back and compares each
// scan line's rows with the matching slice of the input.
void round_trip(const ArrayRef& array, const ArrayEncoder& encoder, int64_t page_rows,
                const std::vector<U64Range>& ranges) {
  // The assembler lays the pages out in one byte string and returns for each the description that
  // the scheduler reads.
  PageAssembler assembler;
  std::vector<PageInfo> pages;
  for (int64_t start = 0; start < array->length(); start += page_rows) {
    auto slice = array->slice(start, std::min(page_rows, array->length() - start));
    auto block = block_from_array(slice);
    ASSERT_TRUE(block.has_value()) << block.error();
    // Starts again at 0 for each page, because buffer indices count within a page's own buffers.
    uint32_t counter = 0;
    auto page = encoder.encode(std::move(*block), array->type(), counter);
    ASSERT_TRUE(page.has_value()) << page.error();
    pages.push_back(assembler.add_page(std::move(*page)));
  }
  auto scheduler = PrimitiveFieldScheduler::create(0, array->type(), pages, {}, {}, true);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  auto io = std::make_shared<MemoryIo>(assembler.bytes());
  auto lines = schedule_all(**scheduler, ranges, io);
  // The row of the input expected at each output position, in request order. `next` walks it
  // across the decoders, so a row that is lost or reordered at a page boundary shows up as a
  // mismatch.
  std::vector<int64_t> wanted;
  for (const auto& r : ranges)
    for (uint64_t i = r.start; i < r.end; ++i) wanted.push_back(int64_t(i));
  size_t next = 0;
  for (auto& decoder : lines.decoders) {
    ASSERT_TRUE(decoder->wait_for_rows(0).has_value());
    auto drained = decoder->drain(decoder->num_rows());
    ASSERT_TRUE(drained.has_value());
    auto data = std::move(*drained->task).decode();
    ASSERT_TRUE(data.has_value()) << data.error();
    auto decoded = columnar::make_array(*data);
    for (int64_t i = 0; i < decoded->length(); ++i, ++next) {
      EXPECT_TRUE(columnar::array_equal(*decoded->slice(i, 1), *array->slice(wanted[next], 1)))
          << array->type().to_string() << " row " << wanted[next];
    }
  }
  // Without this count, decoders that returned too few rows would pass unnoticed.
  EXPECT_EQ(next, wanted.size());
}

TEST(PrimitiveRoundTrip, ImageTableTypesByRangesAndIndices) {
  std::vector<bool> flags_in(2500);
  for (size_t i = 0; i < flags_in.size(); ++i) flags_in[i] = (i * 7) % 5 < 2;
  // std::vector<bool> packs its bits and cannot be viewed as a span of bool, so the flags are
  // copied to one byte each first.
  std::vector<char> flag_bytes(flags_in.begin(), flags_in.end());
  ArrayRef flags = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flag_bytes.data()), flag_bytes.size()));
  std::vector<std::optional<int32_t>> ints_in(2500);
  for (size_t i = 0; i < ints_in.size(); ++i)
    if (i % 4 != 0) ints_in[i] = int32_t(i * 3) - 100;
  ArrayRef ints = columnar::Int32Array::from(ints_in);
  ArrayRef embeddings = vectors(2500, 16);

  // Ranges of 1024 rows do not line up with pages of 1000, 700 or 333 rows, so they are split
  // across pages, and pages are shared between ranges.
  const std::vector<U64Range> by_ranges = {{0, 1024}, {1024, 2048}, {2048, 2500}};
  std::vector<U64Range> by_indices;
  // Single rows at the start, in a short run, on both sides of the page boundary at 1000 and at
  // the very last row.
  for (uint64_t i : {0, 3, 4, 5, 999, 1000, 1001, 2047, 2048, 2499})
    by_indices.push_back({i, i + 1});

  auto value = make_value_encoder();
  auto nullable = make_basic_encoder(make_value_encoder());
  auto nullable_fsl = make_basic_encoder(make_fsl_encoder(make_value_encoder(), 16));
  for (const std::vector<U64Range>* ranges :
       std::vector<const std::vector<U64Range>*>{&by_ranges, &by_indices}) {
    round_trip(flags, *value, 1000, *ranges);
    round_trip(ints, *nullable, 700, *ranges);
    // Pages of 333 rows end in the middle of a validity byte (41 bytes and 5 bits), and the last
    // page is short, with 169 rows.
    round_trip(embeddings, *nullable_fsl, 333, *ranges);
  }
}

}  // namespace
}  // namespace quarn_encoding
