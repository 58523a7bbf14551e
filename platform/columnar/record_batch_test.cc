/*
 * Checks how record batches are built, cut and edited, with most expectations made against a small
 * three-row batch from `batch_ab`. Refused input is tested by its exact message where the wording
 * matters, and by failure alone elsewhere. The longest test cuts a wider batch again and again,
 * handing each slice back as the `previous` of the next cut, so its result depends on who holds
 * references at each step. The other tests start from fresh batches and share no state.
 */
#include "platform/columnar/record_batch.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

// `a` is non-nullable whatever the argument, which the null-value case in `ValidationMessages`
// relies on. The metadata entry lets the projection test see that a derived schema still carries
// it.
SchemaRef schema_ab(bool b_nullable = true) {
  return Schema::make(
      {Field::make("a", DataType::int32(), false), Field::make("b", DataType::utf8(), b_nullable)},
      {{"k", "v"}});
}

RecordBatchRef batch_ab() {
  auto r = RecordBatch::make(schema_ab(),
                             {Int32Array::from({1, 2, 3}), StringArray::from({"x", "y", "z"})});
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a successful result.
  EXPECT_TRUE(r) << r.error().to_string();
  return *r;
}

TEST(RecordBatchTest, ValidationMessages) {
  std::vector<std::optional<int32_t>> with_null = {1, std::nullopt, 3};
  auto nulls = Int32Array::from(std::span<const std::optional<int32_t>>(with_null));
  // One refused `make` call: the columns and optional row count to pass, and the message expected
  // back without its error-kind prefix.
  struct Case {
    std::vector<ArrayRef> columns;
    std::optional<int64_t> rows;
    std::string message;
  };
  // Each entry breaks one rule and keeps the others. The null case, for example, has two columns
  // of three rows so that lengths agree, and the row-count case has two columns of length 1
  // against a stated count of 2.
  std::vector<Case> cases = {
      {{Int32Array::from({1})},
       std::nullopt,
       "number of columns(1) must match number of fields(2) in schema"},
      {{Int32Array::from({1, 2}), StringArray::from({"x"})},
       std::nullopt,
       "all columns in a record batch must have the same length"},
      {{Int32Array::from({1}), StringArray::from({"x"})},
       2,
       "all columns in a record batch must have the specified row count of 2"},
      {{nulls, StringArray::from({"x", "y", "z"})},
       std::nullopt,
       "Column 'a' is declared as non-nullable but contains null values"},
      {{Int64Array::from({1}), StringArray::from({"x"})},
       std::nullopt,
       "column types must match schema types, expected Int32 but found Int64 at column index 0"},
  };
  for (const auto& c : cases) {
    auto r = RecordBatch::make(schema_ab(), c.columns, c.rows);
    ASSERT_FALSE(r) << c.message;
    // Comparing the full text with its prefix checks the kind of error as well as the message.
    EXPECT_EQ(r.error().to_string(), "Invalid argument error: " + c.message);
  }
  // With no columns there is no length to take the row count from, so leaving the count out is an
  // error even though the schema has no fields either.
  auto no_rows = RecordBatch::make(Schema::empty(), {});
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error().message(), "must either specify a row count or at least one column");
  // A batch without columns still has rows. Slicing 2 rows from its 5 must give a count of 2,
  // which no column could supply.
  auto zero_columns = RecordBatch::make(Schema::empty(), {}, 5);
  ASSERT_TRUE(zero_columns);
  EXPECT_EQ((*zero_columns)->num_rows(), 5);
  EXPECT_EQ((*(*zero_columns)->slice(1, 2))->num_rows(), 2);
}

TEST(RecordBatchTest, ColumnsByNameSliceAndStructRoundTrip) {
  auto b = batch_ab();
  EXPECT_EQ(b->num_rows(), 3);
  EXPECT_EQ(downcast<StringArray>(b->column_by_name("b"))->value(2), "z");
  EXPECT_EQ(b->column_by_name("zz"), nullptr);
  // Rows 1 and 2 of {1, 2, 3}, so slot 0 of the cut column reads 2.
  auto s = *b->slice(1, 2);
  EXPECT_EQ(downcast<Int32Array>(s->column(0))->value(0), 2);
  // This range would end at row 4 of a three-row batch.
  EXPECT_FALSE(b->slice(2, 2));
  auto st = s->to_struct_array();
  EXPECT_EQ(st->length(), 2);
  auto back = RecordBatch::from_struct_array(*st);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*(*back)->column(1) == *s->column(1));
  // A batch made from a struct array has no schema metadata, while the slice still has its own, so
  // only the metadata-free comparison can hold.
  EXPECT_TRUE((*back)->schema()->equals_ignoring_metadata(*s->schema()));
  // Two bits for the two-row struct: row 1 is null, and a batch has nowhere to record a null row.
  bool valid[] = {true, false};
  auto with_nulls = *StructArray::make(st->fields(), st->columns(), Bitmap::from_bools(valid));
  auto refused = RecordBatch::from_struct_array(*with_nulls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot convert a StructArray with nulls into a RecordBatch");
  // Selecting index 1 moves `b` to position 0 of the projected batch.
  int idx[] = {1};
  auto p = *b->project(idx);
  EXPECT_EQ(p->schema()->field(0)->name(), "b");
  EXPECT_EQ(p->schema()->metadata().at("k"), "v");
}

// Slices cut one after another from one batch: each equals the plain slice of its rows, and
// the previous slice's objects are moved to the new rows only when nothing else holds the
// batch or any of its columns, for every class of array that keeps offset-derived state.
TEST(RecordBatchTest, SliceReusingMovesOnlyUnheldSlices) {
  constexpr int64_t kRows = 8;
  std::vector<std::optional<int32_t>> ints;
  std::vector<std::optional<std::string_view>> texts;
  std::vector<bool> bits;
  for (int64_t i = 0; i < kRows; ++i) {
    // Nulls fall on rows 0, 3 and 6 here and on rows 1 and 5 in the texts, so slices of different
    // ranges have different null counts.
    ints.push_back(i % 3 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(i)));
    // Adding `i` to the literal advances the pointer, so row 0 is "abcdefgh" and row 7 is "h".
    // Every text has a different length, which makes a wrong offset visible.
    texts.push_back(i % 4 == 1 ? std::nullopt : std::optional<std::string_view>("abcdefgh" + i));
    bits.push_back(i % 2 == 0);
  }
  std::vector<int32_t> list_offsets(kRows + 1);
  // Offsets are 0, 1, 3, 6 and so on up to 36, so list `i` holds `i + 1` items and the child array
  // needs 36 values.
  for (int64_t i = 0; i <= kRows; ++i) list_offsets[size_t(i)] = int32_t(i * (i + 1) / 2);
  std::vector<int32_t> items(size_t(list_offsets.back()));
  for (size_t i = 0; i < items.size(); ++i) items[i] = int32_t(i);
  std::vector<float> floats(kRows * 2);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = float(i) / 2;
  // `std::vector<bool>` packs its bits and cannot be viewed as a span of bool, so the values are
  // copied into a plain array.
  bool bit_values[kRows];
  for (int64_t i = 0; i < kRows; ++i) bit_values[i] = bits[size_t(i)];
  std::vector<ArrayRef> columns = {
      Int32Array::from(std::span<const std::optional<int32_t>>(ints)),
      StringArray::from(std::span<const std::optional<std::string_view>>(texts)),
      BooleanArray::from(std::span<const bool>(bit_values, kRows)),
      *ListArray::make(list_offsets, Int32Array::from(std::move(items))),
      *FixedSizeListArray::make(Float32Array::from(std::move(floats)), 2),
      *DictionaryArray::make(Int8Array::from({1, 0, 1, 1, 0, 1, 0, 0}),
                             StringArray::from({"p", "q"}))};
  Fields fields;
  for (size_t i = 0; i < columns.size(); ++i)
    fields.push_back(Field::make("c" + std::to_string(i), columns[i]->type(), true));
  auto batch = *RecordBatch::make(Schema::make(fields), columns);

  // `hold`: 1 keeps the previous slice, 2 one of its columns, while the next is cut.
  struct Cut {
    int64_t offset, length;
    int hold;
    bool reused;
  };
  // The first cut has no previous slice to reuse. The third and fifth find it held, as a batch and
  // through one column, and must allocate. The others must reuse it, including the last, which has
  // zero rows.
  const Cut cuts[] = {{0, 3, 0, false}, {3, 3, 0, true},  {6, 2, 1, false},
                      {1, 5, 0, true},  {0, 8, 2, false}, {2, 0, 0, true}};
  // Both forms reuse alike a slice that this batch cut.
  for (const bool own : {false, true}) {
    RecordBatchRef previous;
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::to_string(cut.offset) + (own ? " own" : ""));
      // These holders live until the end of the loop body, so the extra reference is still there
      // while the next slice is cut.
      const RecordBatchRef held_batch = cut.hold == 1 ? previous : nullptr;
      const ArrayRef held_column = cut.hold == 2 ? previous->column(1) : nullptr;
      // A second array object over the same rows as the held column. If the cut moved the held
      // column in place, the two would no longer be equal.
      const ArrayRef held_copy =
          held_column ? held_column->slice(0, held_column->length()) : nullptr;
      // The address is taken before the call because a reuse leaves `previous` empty. On the first
      // pass it is null, which no successful result can match.
      const RecordBatch* before = previous.get();
      auto expected = *batch->slice(cut.offset, cut.length);
      auto got = own ? batch->slice_reusing_own(previous, cut.offset, cut.length)
                     : batch->slice_reusing(previous, cut.offset, cut.length);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->get() == before, cut.reused);
      EXPECT_TRUE(**got == *expected);
      // Null counts are compared separately because a moved array could otherwise keep the count
      // of its old rows.
      for (int c = 0; c < (*got)->num_columns(); ++c)
        EXPECT_EQ((*got)->column(c)->null_count(), expected->column(c)->null_count());
      if (held_column) {
        EXPECT_TRUE(*held_column == *held_copy);
      }
      // `got` is destroyed at the end of the body, which leaves `previous` as the only owner for
      // the next pass. A reference kept beyond that would turn the expected reuse into an
      // allocation.
      previous = *got;
    }
    EXPECT_EQ(previous->num_rows(), 0);
    // Offset 9 lies beyond the 8 rows, so the cut fails even with length 0.
    EXPECT_FALSE(batch->slice_reusing(previous, 9, 0));
  }
}

TEST(RecordBatchTest, AddInsertDropReplaceAndMetadata) {
  auto b = batch_ab();
  auto added = b->add_column(Field::make("c", DataType::float64()), Float64Array::from({1, 2, 3}));
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)->num_columns(), 3);
  auto inserted =
      b->insert_column(0, Field::make("z", DataType::int8()), Int8Array::from({1, 2, 3}));
  ASSERT_TRUE(inserted);
  EXPECT_EQ((*inserted)->schema()->field(0)->name(), "z");
  // A one-row column cannot join a three-row batch.
  EXPECT_FALSE(b->insert_column(0, Field::make("z", DataType::int8()), Int8Array::from({1})));
  auto dropped = b->drop_column("a");
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)->num_columns(), 1);
  auto missing = b->drop_column("q");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Schema error: Field q does not exist");
  auto replaced = b->replace_column_by_name("a", Int64Array::from({7, 8, 9}));
  ASSERT_TRUE(replaced);
  // The new column decides the type, Int64, while the field stays non-nullable as `a` was.
  EXPECT_EQ((*replaced)->schema()->field(0)->type(), DataType::int64());
  EXPECT_FALSE((*replaced)->schema()->field(0)->nullable());
  EXPECT_FALSE(b->replace_column(5, Int64Array::from({1, 2, 3})));
  auto meta = b->with_metadata({{"x", "y"}});
  EXPECT_EQ(meta->schema()->metadata().at("x"), "y");
  // The rows are the same and only the schema metadata differs, which is enough to make the
  // batches unequal.
  EXPECT_FALSE(*meta == *b);
  // The two batches are built separately, so this compares contents and not pointers.
  EXPECT_TRUE(*b == *batch_ab());
  EXPECT_TRUE(*RecordBatch::make_empty(b->schema()) == *RecordBatch::make_empty(schema_ab()));
}

}  // namespace
}  // namespace columnar
