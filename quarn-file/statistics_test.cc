// Page statistics: the bounds of one page per type, the choice of columns, and the batch
// the legacy writer stores and the reader reads back.

#include "quarn-file/statistics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quarn-file/reader.h"
#include "quarn-file/v2/file_testing.h"
#include "quarn-file/writer.h"

namespace quarn_file {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using v2::testing::MemoryFile;

// A null slot and an array of the wrong type or length both come back as nullopt, but the latter
// also records a failure here, so a caller expecting "no bound" cannot pass by accident.
template <class A>
std::optional<decltype(std::declval<A>().value(0))> bound(const ArrayRef& array) {
  auto typed = columnar::downcast<A>(array);
  EXPECT_TRUE(typed && typed->length() == 1) << (array ? array->to_string() : "null");
  if (!typed || typed->length() != 1) return std::nullopt;
  return typed->get(0);
}

// A failed collection is reported here and replaced by a default row. Its bound arrays are null,
// which bound() then reports too, instead of the test dereferencing a missing result.
StatisticsRow stats_of(std::vector<ArrayRef> arrays) {
  auto row = collect_page_statistics(arrays);
  EXPECT_TRUE(row.has_value()) << row.error().to_string();
  return row.value_or(StatisticsRow{});
}

// C is spelled out at the calls because std::optional<C> cannot be deduced from a plain literal or
// std::nullopt. The label tells the cases apart, since a failure is reported at a line of this
// helper.
template <class A, class C>
void expect_bounds(const StatisticsRow& row, std::optional<C> min, std::optional<C> max,
                   int64_t null_count, const std::string& label) {
  EXPECT_EQ(row.null_count, null_count) << label;
  EXPECT_EQ(bound<A>(row.min_value), min) << label;
  EXPECT_EQ(bound<A>(row.max_value), max) << label;
}

TEST(PageStatistics, OrderedTypesTakeTheirExtremesWithoutValues) {
  using columnar::Int16Array;
  const std::optional<int16_t> none[] = {std::nullopt, std::nullopt, std::nullopt};
  // With no value to start from, the bounds span the whole type, lowest as min and greatest as
  // max, rather than an inverted pair.
  expect_bounds<Int16Array, int16_t>(stats_of({Int16Array::from(std::span(none))}), -32768, 32767,
                                     3, "all-null Int16");
  // 200 does not fit a signed byte: compared as int8 it would be -56 and turn up as the min.
  const std::optional<uint8_t> u8[] = {5, 200, std::nullopt};
  expect_bounds<columnar::UInt8Array, uint8_t>(stats_of({columnar::UInt8Array::from(u8)}), 5, 200,
                                               1, "UInt8");
  // An empty array gives the same extremes as an all-null one, but with a null count of 0.
  // UINT64_MAX also shows that the bound is not squeezed through a signed 64-bit value.
  expect_bounds<columnar::UInt64Array, uint64_t>(
      stats_of({columnar::new_empty_array(DataType::uint64())}), 0, UINT64_MAX, 0, "empty UInt64");
  // One page may be spread over several arrays: the min comes from the first and the max from the
  // second, so bounds must carry over from one array to the next.
  expect_bounds<columnar::Int32Array, int32_t>(
      stats_of({columnar::Int32Array::from({7, -3}), columnar::Int32Array::from({9})}), -3, 9, 0,
      "two Int32 arrays");

  using columnar::BooleanArray;
  // The min stays true here. The false/true pair is for pages without values and must not leak
  // into a page that has some.
  const bool only_true[] = {true, true};
  expect_bounds<BooleanArray, bool>(stats_of({BooleanArray::from(std::span(only_true))}), true,
                                    true, 0, "only true");
  const std::optional<bool> no_bools[] = {std::nullopt};
  expect_bounds<BooleanArray, bool>(stats_of({BooleanArray::from(std::span(no_bools))}), false,
                                    true, 1, "all-null Boolean");
  // False/true is also the answer for a page without values, so the null count of 2 is what shows
  // that the second array was taken in.
  const bool both[] = {true, false};
  const std::optional<bool> two_nulls[] = {std::nullopt, std::nullopt};
  expect_bounds<BooleanArray, bool>(
      stats_of({BooleanArray::from(std::span(both)), BooleanArray::from(std::span(two_nulls))}),
      false, true, 2, "both values, then nulls");

  // The array holds unscaled integers, so with scale 2 these are 12.34 and -0.05. The type checks
  // below make sure the bounds keep precision and scale.
  const DataType decimal = DataType::decimal128(10, 2);
  auto decimals =
      columnar::Decimal128Array::make(decimal, std::vector<columnar::int128_t>{1234, -5}).value();
  const StatisticsRow d = stats_of({decimals});
  expect_bounds<columnar::Decimal128Array, columnar::int128_t>(d, -5, 1234, 0, "Decimal128");
  EXPECT_EQ(d.min_value->type(), decimal);
  EXPECT_EQ(d.max_value->type(), decimal);
  auto no_decimals = columnar::new_null_array(decimal, 2);
  // All 128 bits set, shifted right by one while still unsigned, give 2^127 - 1. The least value
  // is then written as -max128 - 1, which does not overflow. These extremes are those of the
  // 128-bit integer, not of the 10 digits the type allows.
  const auto max128 = columnar::int128_t(~static_cast<unsigned __int128>(0) >> 1);
  expect_bounds<columnar::Decimal128Array, columnar::int128_t>(stats_of({no_decimals}), -max128 - 1,
                                                               max128, 2, "all-null Decimal128");
}

TEST(PageStatistics, FloatBoundsSkipNaNAndHoldForBothZeros) {
  using columnar::Float64Array;
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // NaN comes first on purpose: comparisons with it are false, so a scan that took the first value
  // as its starting bound would never let go of it.
  expect_bounds<Float64Array, double>(stats_of({Float64Array::from({nan, 2.5})}), 2.5, 2.5, 0,
                                      "NaN and 2.5");
  // A page of NaN alone counts as having no values and gets the infinities, yet its null count
  // stays 0 because NaN is not a null.
  expect_bounds<Float64Array, double>(stats_of({Float64Array::from({nan})}), -inf, inf, 0,
                                      "only NaN");
  // The two zeros compare equal, so a plain less-than scan would keep whichever came first. Both
  // orders are tried, and signbit is used because EXPECT_EQ could not tell them apart.
  for (auto values : {std::vector<double>{-0.0, 0.0}, std::vector<double>{0.0, -0.0}}) {
    const StatisticsRow row = stats_of({Float64Array::from(std::move(values))});
    EXPECT_TRUE(std::signbit(*bound<Float64Array>(row.min_value)));
    EXPECT_FALSE(std::signbit(*bound<Float64Array>(row.max_value)));
  }
  const StatisticsRow f = stats_of({columnar::Float32Array::from({1.5f, -0.0f, 0.0f})});
  EXPECT_TRUE(std::signbit(*bound<columnar::Float32Array>(f.min_value)));
  EXPECT_EQ(*bound<columnar::Float32Array>(f.max_value), 1.5f);
}

TEST(PageStatistics, TextAndBinaryBoundsAreCutAndTheMaxIncremented) {
  using columnar::BinaryArray;
  using columnar::StringArray;
  using S = std::string_view;
  expect_bounds<StringArray, S>(stats_of({StringArray::from({"b", "a"})}), "a", "b", 0,
                                "two letters");
  // The min may simply be cut, as a prefix sorts no later than the full text. The max may not: 64
  // times 'x' sorts before the 100-letter value, so its last letter is raised to 'y'.
  const std::string xs(100, 'x');
  expect_bounds<StringArray, S>(stats_of({StringArray::from({xs})}), S(xs).substr(0, 64),
                                std::string(63, 'x') + "y", 0, "100 letters");
  // 35 two-byte characters make 70 bytes, and 64 falls between two characters. 24 three-byte
  // characters make 72 bytes, where 64 is one byte into the 22nd, so the cut moves back to 21 * 3
  // = 63.
  std::string two_byte, three_byte;
  for (int i = 0; i < 35; ++i) two_byte += "\xc3\xa9";
  for (int i = 0; i < 24; ++i) three_byte += "\xe2\x82\xac";
  EXPECT_EQ(bound<StringArray>(stats_of({StringArray::from({two_byte})}).min_value)->size(), 64u);
  EXPECT_EQ(bound<StringArray>(stats_of({StringArray::from({three_byte})}).min_value)->size(), 63u);

  // The greatest value, "abc", was not cut itself, but another value of the page was, and that
  // alone turns the max into "abd".
  std::string ones(64, '\x01');
  const std::string long_ones = ones + std::string(36, 'z');
  expect_bounds<BinaryArray, S>(stats_of({BinaryArray::from({"abc", long_ones})}), ones, "abd", 0,
                                "a cut value makes the max a successor");
  // The cut value is 64 bytes of 0xFF, which has no successor of that length. Only the max is
  // lost; the min "a" still stands.
  const std::string high(100, '\xff');
  const StatisticsRow no_successor = stats_of({BinaryArray::from({"a", high})});
  EXPECT_EQ(bound<BinaryArray>(no_successor.min_value), S("a"));
  EXPECT_EQ(bound<BinaryArray>(no_successor.max_value), std::nullopt);
  const std::optional<S> no_text[] = {std::nullopt};
  expect_bounds<StringArray, S>(stats_of({StringArray::from(std::span(no_text))}), std::nullopt,
                                std::nullopt, 1, "all-null Utf8");

  // Trailing 0xFF bytes roll over to zero and the carry raises 'a' to 'b'. The expected string
  // needs its explicit length of 3, since it would otherwise end at the first zero byte.
  EXPECT_EQ(increment_binary_bound("a\xff\xff"), std::string("b\0\0", 3));
  EXPECT_EQ(increment_binary_bound("\xff\xff"), std::nullopt);
  // U+00FF cannot grow in its last byte, so its lead byte does: U+013F.
  EXPECT_EQ(increment_utf8_bound("x\xc3\xbf"), "x\xc4\xbf");
  EXPECT_EQ(increment_utf8_bound("ab"), "ac");
  // The 0xBF bytes are the highest continuation bytes, 0x8F is the highest byte allowed after
  // 0xF4, and 0xF5 starts no valid character, so there is no byte left to raise.
  EXPECT_EQ(increment_utf8_bound("\xf4\x8f\xbf\xbf"), std::nullopt);  // U+10FFFF

  auto wrong = collect_page_statistics(
      std::vector<ArrayRef>{StringArray::from({"a"}), BinaryArray::from({"b"})});
  EXPECT_EQ(wrong.error().kind(), quarn_core::QuarnErrorKind::Internal);
  // Without an array there is no type to build bounds for, so an empty span is an error, unlike an
  // empty array.
  EXPECT_EQ(collect_page_statistics({}).error().kind(), quarn_core::QuarnErrorKind::Internal);
}

quarn_core::Schema schema_of(columnar::Fields fields) {
  return quarn_core::schema_from_arrow(*columnar::Schema::make(std::move(fields))).value();
}

// The ids come out ascending because the builders sit in a std::map. A missing collector yields an
// empty list.
std::vector<int32_t> builder_ids(const std::optional<StatisticsCollector>& collector) {
  std::vector<int32_t> ids;
  if (collector)
    for (const auto& [id, builder] : collector->builders()) ids.push_back(id);
  return ids;
}

TEST(PageStatistics, TheCollectorTakesSupportedLeavesOfTheChosenFields) {
  using columnar::Field;
  // s (0) { a Int32 (1), l List (2) { item (3) } }, name Utf8 (4), h Float16 (5).
  const auto schema = schema_of(
      {Field::make("s", DataType::struct_({Field::make("a", DataType::int32()),
                                           Field::make("l", DataType::list(DataType::int32()))})),
       Field::make("name", DataType::utf8()), Field::make("h", DataType::float16())});
  // The struct gets no builder of its own, the list item (3) is skipped along with its list, and
  // Float16 is not supported, which leaves 1 and 4.
  EXPECT_EQ(builder_ids(StatisticsCollector::create(schema, std::nullopt)),
            (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(builder_ids(StatisticsCollector::create(schema, std::vector<int32_t>{0})),
            (std::vector<int32_t>{1}));
  // An empty list chooses nothing, whereas an absent one chooses every field. Choosing only the
  // unsupported field 5 ends the same way, with no collector at all.
  EXPECT_FALSE(StatisticsCollector::create(schema, std::vector<int32_t>{}).has_value());
  EXPECT_FALSE(StatisticsCollector::create(schema, std::vector<int32_t>{5}).has_value());
}

TEST(PageStatistics, TheWriterStoresThemAndNullBoundsReadBackAsNulls) {
  using columnar::Field;
  // Neither text column may hold nulls, yet a page without values has no text bounds and
  // a long run of 0xFF has no successor: both must read back as "no bound", not as "".
  auto arrow = columnar::Schema::make({Field::make("id", DataType::int32(), false),
                                       Field::make("name", DataType::utf8(), false),
                                       Field::make("blob", DataType::binary(), false)});
  const std::string high(70, '\xff');
  auto batch = [&](std::vector<int32_t> ids, std::vector<std::string_view> names,
                   std::vector<std::string_view> blobs) {
    return columnar::RecordBatch::make(
               arrow, {columnar::Int32Array::from(std::move(ids)),
                       columnar::StringArray::from(names), columnar::BinaryArray::from(blobs)})
        .value();
  };
  MemoryFile file;
  const auto schema = quarn_core::schema_from_arrow(*arrow).value();
  {
    auto writer = FileWriter::create(*file.settings, file.path, schema).value();
    // Each write call makes one page per column, so these two calls give two statistics rows, the
    // second for a page without values.
    for (auto b : {batch({4, -2}, {"b", "a"}, {"x", high}), batch({}, {}, {})}) {
      std::vector<columnar::RecordBatchRef> call{b};
      ASSERT_TRUE(writer->write(call).has_value());
    }
    ASSERT_TRUE(writer->finish().has_value());
  }
  auto reader = FileReader::open(*file.settings, file.path, schema, 0, 0, 2).value();
  const auto& stored = reader->metadata().statistics;
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->schema.fields.size(), 3u);
  // Three columns of one struct and three children each take 12 ids, numbered parent first: column
  // "0" is 0 with children 1 to 3, column "1" is 4, column "2" is 8.
  EXPECT_EQ(stored->fields, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (const auto& column : stored->schema.fields) {
    const bool text = column.name != "0";
    EXPECT_FALSE(column.nullable);
    EXPECT_FALSE(column.children[0].nullable);
    EXPECT_EQ(column.children[1].nullable, text) << column.name;
    EXPECT_EQ(column.children[2].nullable, text) << column.name;
  }

  // Asked by the data fields' ids, which name the statistics' columns.
  auto read = reader->read_page_stats(std::vector<int32_t>{0, 1, 2});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  // The three stars unwrap the result, the optional and the batch reference in turn.
  const columnar::RecordBatch& stats = ***read;
  ASSERT_EQ(stats.num_rows(), 2);
  ASSERT_EQ(stats.num_columns(), 3);
  EXPECT_EQ(stats.schema()->field(0)->name(), "0");
  // Children are in stored order: 0 is the null count, 1 the min, 2 the max.
  auto child = [&](int column, int i) {
    return columnar::downcast<columnar::StructArray>(stats.column(column))->field(i);
  };
  auto ids_min = columnar::downcast<columnar::Int32Array>(child(0, 1));
  auto ids_max = columnar::downcast<columnar::Int32Array>(child(0, 2));
  EXPECT_EQ(ids_min->value(0), -2);
  EXPECT_EQ(ids_max->value(0), 4);
  EXPECT_EQ(ids_min->value(1), INT32_MIN);
  EXPECT_EQ(ids_max->value(1), INT32_MAX);
  auto names_min = columnar::downcast<columnar::StringArray>(child(1, 1));
  auto names_max = columnar::downcast<columnar::StringArray>(child(1, 2));
  EXPECT_EQ(names_min->get(0), "a");
  EXPECT_EQ(names_max->get(0), "b");
  EXPECT_EQ(names_min->get(1), std::nullopt);
  EXPECT_EQ(names_max->get(1), std::nullopt);
  auto blobs_max = columnar::downcast<columnar::BinaryArray>(child(2, 2));
  EXPECT_EQ(blobs_max->get(0), std::nullopt);
  // The null max above does not mean null values: the page has none, and its count says so.
  EXPECT_EQ(columnar::downcast<columnar::Int64Array>(child(2, 0))->value(0), 0);

  // Only the chosen column, whole, however the statistics schema numbers its own fields
  // (field 1's column is its fifth); ids outside the statistics give none.
  auto one = reader->read_page_stats(std::vector<int32_t>{1}).value();
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ((*one)->num_columns(), 1);
  EXPECT_EQ((*one)->schema()->field(0)->name(), "1");
  EXPECT_EQ(columnar::downcast<columnar::StructArray>((*one)->column(0))->num_fields(), 3);
  EXPECT_FALSE(reader->read_page_stats(std::vector<int32_t>{99}).value().has_value());
  // The data itself still reads back, and the empty second call added no rows to the first call's
  // two.
  EXPECT_EQ(reader->read_range(0, 2, reader->schema()).value()->num_rows(), 2);
}

// With no field chosen there is no collector, so the file is written and finished as usual but
// carries no statistics. Asking for them then gives an empty optional rather than an error.
TEST(PageStatistics, AnEmptyChoiceStoresNoStatistics) {
  MemoryFile file;
  auto arrow = columnar::Schema::make({columnar::Field::make("id", DataType::int32())});
  const auto schema = quarn_core::schema_from_arrow(*arrow).value();
  auto writer =
      FileWriter::create(*file.settings, file.path, schema,
                         FileWriterOptions{.collect_stats_for_fields = std::vector<int32_t>{}})
          .value();
  std::vector<columnar::RecordBatchRef> call{
      columnar::RecordBatch::make(arrow, {columnar::Int32Array::from({1})}).value()};
  ASSERT_TRUE(writer->write(call).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  auto reader = FileReader::open(*file.settings, file.path, schema, 0, 0, 0).value();
  EXPECT_FALSE(reader->metadata().statistics.has_value());
  EXPECT_FALSE(reader->read_page_stats(std::vector<int32_t>{0}).value().has_value());
}

}  // namespace
}  // namespace quarn_file
