/*
 * Exercises the Arrow helpers on small in-memory data: schema and batch edits, merging,
 * projection, row selection, casts, byte widths, buffers and bfloat16 arrays. `batch` and `strct`
 * build the inputs from pairs of name and array, and each test then compares values, type shapes,
 * or the kind and text of an error. Several expectations quote message text, so rewording a
 * message in the helpers breaks them. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/columnar/pretty.h"
#include "quarn-arrow/array.h"
#include "quarn-arrow/bfloat16.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-arrow/schema.h"

namespace quarn_arrow {
namespace {

using columnar::DataType;
using columnar::Field;
using columnar::Int32Array;
using columnar::StringArray;

// Takes each field's type from its array, so schema and data agree by construction. The result is
// unwrapped without a check, which means an input that `make` refuses fails here and not in an
// expectation.
RecordBatchRef batch(std::vector<std::pair<std::string, ArrayRef>> columns,
                     columnar::Metadata metadata = {}) {
  columnar::Fields fields;
  std::vector<ArrayRef> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(Field::make(name, array->type()));
    arrays.push_back(array);
  }
  return columnar::RecordBatch::make(columnar::Schema::make(fields, metadata), arrays).value();
}

// The same pairing one level down: the members become the fields of a struct array, which can then
// serve as a column for `batch`.
ArrayRef strct(std::vector<std::pair<std::string, ArrayRef>> members) {
  columnar::Fields fields;
  std::vector<ArrayRef> arrays;
  for (auto& [name, array] : members) {
    fields.push_back(Field::make(name, array->type()));
    arrays.push_back(array);
  }
  return columnar::StructArray::make(fields, arrays).value();
}

// Keeps schema order and repeated names, so comparing the result checks the position of columns
// too.
std::vector<std::string> column_names(const columnar::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f->name());
  return out;
}

TEST(SchemaHelpers, AppendPrependDrop) {
  auto schema = columnar::Schema::make({Field::make("a", DataType::int32())}, {{"k", "v"}});
  // The new field is utf8 while the existing one is int32: the name alone makes it a duplicate.
  auto dup = schema_with_appended_column(*schema, Field::make("a", DataType::utf8()));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("Can not append column Field { name: \"a\""));
  auto appended = schema_with_appended_column(*schema, Field::make("b", DataType::utf8()));
  // The first star unwraps the result and the second the schema pointer inside it.
  EXPECT_EQ(column_names(**appended), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*appended)->metadata(), schema->metadata());
  // Prepending reports a duplicate with other words than appending. Only the start is compared, up
  // to the field's name.
  EXPECT_TRUE(schema_with_prepended_column(*schema, Field::make("a", DataType::utf8()))
                  .error()
                  .message()
                  .starts_with("Failed to modify schema: Inserting column Field { name: \"a\""));
  EXPECT_EQ(schema_without_column(**appended, "a")->num_fields(), 1);
}

TEST(BatchHelpers, ColumnsAddDropReplace) {
  // The name `a` occurs twice on purpose: dropping it must remove both columns, taking the count
  // from 3 to 1.
  auto b = batch({{"a", Int32Array::from({1, 2})},
                  {"x", Int32Array::from({3, 4})},
                  {"a", Int32Array::from({5, 6})}});
  EXPECT_EQ(batch_drop_column(*b, "a").value()->num_columns(), 1);
  // Dropping an unknown name is no error and gives back an equal batch, whereas replacing an
  // unknown name further down is refused.
  EXPECT_EQ(*batch_drop_column(*b, "zz").value(), *b);
  auto prepended = batch_with_prepended_column(*b, Field::make("p", DataType::utf8()),
                                               StringArray::from({"q", "r"}));
  EXPECT_EQ(prepended.value()->schema()->field(0)->name(), "p");
  // One value against two rows: the length mismatch must come back as an error.
  EXPECT_FALSE(
      batch_with_appended_column(*b, Field::make("n", DataType::int32()), Int32Array::from({1}))
          .has_value());
  EXPECT_EQ(batch_replace_column_by_name(*b, "nope", Int32Array::from({1, 2})).error().message(),
            "Field nope does not exist");
  EXPECT_EQ(batch_with_schema_metadata(*b, {{"m", "1"}}).value()->schema()->metadata().at("m"),
            "1");
}

TEST(BatchHelpers, MergeColumns) {
  // Both sides have a struct `s` with different members. The merge joins them into one struct with
  // x and y in the left side's position, then adds the columns found only on the right, which
  // gives a, s, b.
  auto left =
      batch({{"a", Int32Array::from({1, 2})}, {"s", strct({{"x", Int32Array::from({3, 4})}})}},
            {{"side", "left"}});
  auto right = batch(
      {{"s", strct({{"y", StringArray::from({"p", "q"})}})}, {"b", Int32Array::from({5, 6})}});
  auto merged = batch_merge_columns(*left, *right);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_EQ(column_names(*(*merged)->schema()), (std::vector<std::string>{"a", "s", "b"}));
  EXPECT_EQ((*merged)->schema()->field(1)->type().num_fields(), 2);
  EXPECT_EQ((*merged)->schema()->metadata().at("side"), "left");

  // When both sides have a plain column of the same name, the left one is kept, even though the
  // types differ.
  auto int_a = batch({{"a", Int32Array::from({1})}});
  auto str_a = batch({{"a", StringArray::from({"z"})}});
  EXPECT_EQ(batch_merge_columns(*int_a, *str_a).value()->column(0)->type(), DataType::int32());

  auto three = batch({{"a", Int32Array::from({1, 2, 3})}});
  auto four = batch({{"b", Int32Array::from({1, 2, 3, 4})}});
  EXPECT_EQ(
      batch_merge_columns(*three, *four).error().to_string(),
      "Invalid argument error: Attempt to merge two RecordBatch with different sizes: 3 != 4");
}

TEST(BatchHelpers, ProjectBySchema) {
  auto b = batch({{"a", Int32Array::from({1})},
                  {"s", strct({{"x", Int32Array::from({2})}, {"y", StringArray::from({"v"})}})}});
  // The target leaves out column `a` and also member `x` of the struct, so the projection has to
  // narrow inside `s` as well as at the top level.
  auto target =
      columnar::Schema({Field::make("s", DataType::struct_({Field::make("y", DataType::utf8())}))});
  auto projected = batch_project_by_schema(*b, target);
  ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
  ASSERT_EQ((*projected)->num_columns(), 1);
  EXPECT_EQ((*projected)->schema()->field(0)->type().num_fields(), 1);
  EXPECT_EQ((*projected)->schema()->field(0)->type().field(0)->name(), "y");
  auto missing =
      batch_project_by_schema(*b, columnar::Schema({Field::make("c", DataType::int32())}));
  ASSERT_FALSE(missing.has_value());
  // Start and end are checked separately, so the rest of the field's printed form between them is
  // left open.
  EXPECT_TRUE(missing.error().message().starts_with("field Field { name: \"c\""));
  EXPECT_TRUE(missing.error().message().ends_with("does not exist in the RecordBatch"));
}

TEST(BatchHelpers, TakeAndInterleave) {
  auto b0 =
      batch({{"a", Int32Array::from({10, 11, 12})}, {"s", StringArray::from({"x", "y", "z"})}},
            {{"k", "v"}});
  auto b1 = batch({{"a", Int32Array::from({20})}, {"s", StringArray::from({"w"})}});
  // The indices set the output order: rows 2 and 0 of 10, 11, 12 give 12, 10.
  auto taken = batch_take_rows(*b0, *columnar::UInt32Array::from({2, 0}));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*(*taken)->column(0), *Int32Array::from({12, 10}));
  EXPECT_EQ((*taken)->schema()->metadata().at("k"), "v");
  // Index 3 is the first one past a batch of three rows, and it must give an error.
  EXPECT_EQ(batch_take_rows(*b0, *columnar::UInt32Array::from({3})).error().kind(),
            columnar::ErrorKind::Compute);

  // Each pair is a batch index and then a row index: {1, 0} picks 20 and "w" from `b1`, {0, 2}
  // picks 12 and "z" from `b0`.
  auto mixed = interleave_batches({b0, b1}, {{1, 0}, {0, 2}});
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  EXPECT_EQ(*(*mixed)->column(0), *Int32Array::from({20, 12}));
  EXPECT_EQ(*(*mixed)->column(1), *StringArray::from({"w", "z"}));
  EXPECT_EQ(interleave_batches({}, {}).error().message(), "Cannot interleave zero RecordBatches");
  EXPECT_EQ(interleave_batches({b0}, {{0, 3}}).error().kind(), columnar::ErrorKind::Compute);
  // Column names match but `a` holds strings here. The pair {1, 0} points at a row that exists, so
  // the error can only come from the differing types.
  auto wrong = batch({{"a", StringArray::from({"q"})}, {"s", StringArray::from({"w"})}});
  EXPECT_EQ(interleave_batches({b0, wrong}, {{1, 0}}).error().kind(),
            columnar::ErrorKind::InvalidArgument);
}

TEST(ArrayHelpers, ByteWidths) {
  // 768 values of 4 bytes each make 3072.
  EXPECT_EQ(data_type_byte_width_opt(DataType::fixed_size_list(DataType::float32(), 768)), 3072);
  EXPECT_EQ(data_type_byte_width_opt(DataType::utf8()), std::nullopt);
  // Two 4-byte parts for months and days plus 8 bytes of nanoseconds make 16.
  EXPECT_EQ(data_type_byte_width_opt(DataType::interval(columnar::IntervalUnit::MonthDayNano)), 16);
  EXPECT_EQ(data_type_byte_width(DataType::decimal256(76, 0)), 32);
  // The death test runs the call in a child process and matches its stderr, so the abort doesn't
  // end the test run.
  EXPECT_DEATH(data_type_byte_width(DataType::utf8()),
               "Expecting fixed stride data type, found Utf8");
}

TEST(ArrayHelpers, CastFixedSizeListKeepsNulls) {
  auto values = columnar::Float32Array::from({1.0f, 2.0f, 3.0f, 4.0f});
  // One validity bit per list, not per value: row 0 is valid and row 1, holding 3 and 4, is null.
  columnar::BitmapBuilder valid;
  valid.append(true);
  valid.append(false);
  auto list = columnar::FixedSizeListArray::make(values, 2, valid.finish_bitmap()).value();
  auto cast = cast_array_with_options(list, DataType::fixed_size_list(DataType::float16(), 2));
  ASSERT_TRUE(cast.has_value()) << cast.error().to_string();
  EXPECT_EQ((*cast)->type(), DataType::fixed_size_list(DataType::float16(), 2));
  EXPECT_TRUE((*cast)->is_null(1));
  // Item 1 is the second value of the valid row; 2.0 has an exact float16 form, so the text is
  // exact too.
  auto items = columnar::downcast<columnar::FixedSizeListArray>(*cast)->values();
  EXPECT_EQ(columnar::value_to_string(*items, 1), "2.0");
}

TEST(ArrayHelpers, OtherCastsAreTheColumnarCast) {
  // Lists of another size are not rewritten by the list rule: the columnar cast refuses a
  // fixed-size list of another size and turns one into a variable-size list.
  auto values = columnar::Float32Array::from({1, 2, 3, 4, 5, 6, 7, 8});
  // Eight values in lists of 4 make 2 rows. The same values would fill 4 rows of size 2, but that
  // regrouping is still refused.
  auto list = columnar::FixedSizeListArray::make(values, 4).value();
  auto halves = cast_array_with_options(list, DataType::fixed_size_list(DataType::float32(), 2));
  ASSERT_FALSE(halves.has_value());
  EXPECT_EQ(halves.error().kind(), columnar::ErrorKind::Cast);
  EXPECT_NE(halves.error().message().find("not supported"), std::string::npos)
      << halves.error().message();
  auto variable = cast_array_with_options(list, DataType::list(DataType::float64()));
  ASSERT_TRUE(variable.has_value()) << variable.error().to_string();
  EXPECT_EQ((*variable)->type(), DataType::list(DataType::float64()));
  // Item 5 counts through the flattened values: it is the second value of the second row.
  EXPECT_EQ(
      columnar::value_to_string(*columnar::downcast<columnar::ListArray>(*variable)->values(), 5),
      "6.0");

  // A value that does not fit becomes null, or fails the cast when not safe.
  auto narrowed = cast_array_with_options(Int32Array::from({300, 7}), DataType::int8());
  ASSERT_TRUE(narrowed.has_value()) << narrowed.error().to_string();
  EXPECT_TRUE((*narrowed)->is_null(0));
  EXPECT_EQ(columnar::value_to_string(**narrowed, 1), "7");
  EXPECT_EQ(
      cast_array_with_options(Int32Array::from({300}), DataType::int8(), CastOptions{.safe = false})
          .error()
          .kind(),
      columnar::ErrorKind::Cast);
  EXPECT_EQ(cast_array_with_options(StringArray::from({"12"}), DataType::int32()).value()->type(),
            DataType::int32());
}

TEST(ArrayHelpers, StringsAndBuffers) {
  auto source = StringArray::from({"a", "b"});
  // The result holds views into the bytes of `source`, which therefore has to stay alive in its
  // own variable.
  auto strings = string_array_iter(*source);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[1], "b");

  auto base = columnar::Buffer::copy_of(std::vector<uint8_t>(32, 7));
  // Starts two bytes into `base`, which the last check of this group shows to be aligned to 4, so
  // this slice is not.
  auto at_two = base.slice(2, 16);
  auto copied = buffer_from_bytes_aligned(at_two, 4);
  EXPECT_FALSE(copied.same_as(at_two));
  EXPECT_TRUE(copied.is_aligned(128));
  EXPECT_EQ(copied.bytes().size(), 16u);
  // The same misaligned slice comes back uncopied, because 12 is not a power of two.
  EXPECT_TRUE(buffer_from_bytes_aligned(at_two, 12).same_as(at_two));
  EXPECT_TRUE(buffer_from_bytes_aligned(base, 4).same_as(base));

  std::vector<uint8_t> three{1, 2, 3};
  // Bytes 0 to 2 are the input and bytes 3 to 7 are zeros; the checks look at the last byte of
  // each part.
  auto padded = buffer_copy_padded(three, 8);
  EXPECT_EQ(padded.size(), 8);
  EXPECT_EQ(padded.data()[2], 3);
  EXPECT_EQ(padded.data()[7], 0);
}

TEST(BFloat16, ValuesAndDebugForm) {
  EXPECT_EQ(float_kind_text(FloatKind::BFloat16), "bfloat16");
  std::vector<std::optional<float>> values{1.0f, std::nullopt, -2.5f};
  auto array = BFloat16Array::from_optional_floats(values);
  EXPECT_EQ(array.length(), 3);
  // A bfloat16 is the upper half of a float32: 1.0 is 0x3f800000, which leaves 0x3f80.
  EXPECT_EQ(array.bits(0), 0x3f80);
  EXPECT_EQ(array.storage()->value(0)[0], 0x80);  // low byte first
  // Exact equality is fair because -2.5 needs few mantissa bits and loses nothing in the shorter
  // form.
  EXPECT_EQ(array.get(2), -2.5f);
  EXPECT_EQ(array.debug(), "BFloat16Array\n[\n  1.0,\n  null,\n  -2.5,\n]");

  std::vector<float> many;
  for (int i = 0; i < 25; ++i) many.push_back(static_cast<float>(i));
  std::string text = BFloat16Array::from_floats(many).debug();
  // Of 25 values the first ten (0 to 9) and the last ten (15 to 24) are printed, and the 5 between
  // them are only counted.
  EXPECT_NE(text.find("  9.0,\n  ...5 elements...,\n  15.0,\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  24.0,\n]"));
  EXPECT_FALSE(BFloat16Array::from_storage(Int32Array::from({1})).has_value());
  // Indices are relative to the slice: it starts at the null, so its item 1 is item 2 of the whole
  // array.
  EXPECT_EQ(array.slice(1, 2).get(1), -2.5f);
}

}  // namespace
}  // namespace quarn_arrow
