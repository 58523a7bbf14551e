/*
 * Checks the two page read functions from both sides: types they must refuse, and whole pages they
 * must return. Pages are encoded into a string, which a counting store then serves, so a test can
 * compare the arrays and also see whether the store was touched at all.
 */
#include "quarn-io/encodings/page_reads.h"

#include <gtest/gtest.h>

#include "quarn-io/encodings/binary.h"
#include "quarn-io/encodings/page_testing.h"
#include "quarn-io/encodings/plain.h"

namespace quarn_io {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::PageStore;
using testing::StringWriter;

TEST(LegacyPageReads, RefuseTypesBeforeReading) {
  PageStore page(std::string(64, '\0'));
  struct Case {
    DataType type;
    std::string text;
  };
  // The interval case matters because an interval may have a fixed size and still cannot be held
  // by a plain page.
  for (const Case& c : {Case{DataType::utf8(), "Utf8 is not a fixed stride type"},
                        Case{DataType::interval(columnar::IntervalUnit::YearMonth),
                             DataType::interval(columnar::IntervalUnit::YearMonth).to_string() +
                                 " is not a fixed stride type"}}) {
    auto got = read_fixed_stride_values(page.reader, c.type, 0, 1, ReadBatchParams::range_full());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), QuarnErrorKind::Schema);
    EXPECT_EQ(got.error().text(), c.text);
  }
  auto binary =
      read_binary_values(page.reader, DataType::int32(), true, 0, 1, ReadBatchParams::range_full());
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(binary.error().to_string().find("Unsupported binary type: Int32"), std::string::npos);
  // The count covers all three refusals; a type check placed after the fetch would make it
  // nonzero.
  EXPECT_EQ(page.reads(), 0u);
}

TEST(LegacyPageReads, WholePagesOfBothKinds) {
  StringWriter writer;
  auto items = columnar::Float32Array::from({1.0f, 2.0f, 3.0f, 4.0f});
  std::vector<ArrayRef> lists{*columnar::FixedSizeListArray::make(items, 2)};
  const DataType list_type = DataType::fixed_size_list(DataType::float32(), 2);
  // Both pages go into one string. The four floats take 16 bytes, so the text page lies behind
  // them and its read depends on the position being honoured.
  uint64_t list_page = LegacyPlainEncoder(writer, list_type).encode(lists).value();
  std::string_view texts[] = {"one", "", "three"};
  std::vector<ArrayRef> strings{
      columnar::LargeStringArray::from(std::span<const std::string_view>(texts))};
  uint64_t text_page = LegacyBinaryEncoder(writer).encode(strings).value();

  PageStore page(writer.bytes);
  auto got_lists =
      read_fixed_stride_values(page.reader, list_type, list_page, 2, ReadBatchParams::range_full());
  ASSERT_TRUE(got_lists) << got_lists.error().to_string();
  EXPECT_TRUE(columnar::array_equal(**got_lists, *lists[0]));

  auto got_texts = read_binary_values(page.reader, DataType::large_utf8(), true, text_page, 3,
                                      ReadBatchParams::range_full());
  ASSERT_TRUE(got_texts) << got_texts.error().to_string();
  EXPECT_EQ((*got_texts)->type(), DataType::large_utf8());
  EXPECT_EQ((*got_texts)->length(), 3);
  // Row 1 was written as an empty string; read with `nullable` true, it is expected back as a
  // null.
  EXPECT_TRUE((*got_texts)->is_null(1));
}

}  // namespace
}  // namespace quarn_io
