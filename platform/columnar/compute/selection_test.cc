/*
 * Checks the kernels that pick, join or copy slots (take, filter, concat, interleave and
 * deep_copy) against results written out as literals. Small helpers build the inputs and the
 * expected arrays in the same way, and they dereference the factory results unchecked, so they
 * must be given well-formed parts. Many inputs are slices, because a kernel that forgets the slice
 * offset still passes on whole arrays. One long test has no literals and takes the run engine,
 * runs followed by gather, as its reference. The last tests go round the factories to assemble
 * arrays with broken offsets and expect exact errors. The tests share no state and can run in any
 * order.
 */
#include "platform/columnar/compute/selection.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/gather.h"
#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

// Builds a fixed size list array from flat items: with size 2, six items make three slots. The
// validity has one entry per slot, not per item, and a null slot still takes up its `size` items.
ArrayRef fsl(std::vector<std::optional<float>> items, int32_t size,
             std::optional<std::vector<bool>> valid = std::nullopt) {
  std::optional<Bitmap> nulls;
  if (valid) {
    // std::vector<bool> packs its elements into bits and has no data() to view as bools, so the
    // flags are first spread out to one byte each, 0 or 1. The vector ends with this block, while
    // the bitmap is used after it.
    std::vector<char> b(valid->begin(), valid->end());
    nulls = Bitmap::from_bools(
        std::span<const bool>(reinterpret_cast<const bool*>(b.data()), b.size()));
  }
  return *FixedSizeListArray::make(f32(std::move(items)), size, nulls);
}

// Takes one offset more than there are lists: {0, 2, 2, 5} makes three lists of 2, 0 and 3 items.
ArrayRef list(std::vector<int32_t> offsets, ArrayRef items) {
  return *ListArray::make(std::move(offsets), std::move(items));
}

ArrayRef pair_struct(ArrayRef a, ArrayRef b) {
  return *StructArray::make({Field::make("a", a->type()), Field::make("b", b->type())}, {a, b});
}

// The validity comes as chars rather than as std::vector<bool>, so that its contiguous bytes can
// be viewed as a span of bools. It marks whole struct slots, apart from the nulls the children
// have themselves.
ArrayRef struct_with_nulls(ArrayRef a, ArrayRef b, std::vector<char> valid) {
  auto nulls = Bitmap::from_bools(
      std::span<const bool>(reinterpret_cast<const bool*>(valid.data()), valid.size()));
  return *StructArray::make({Field::make("a", a->type()), Field::make("b", b->type())}, {a, b},
                            nulls);
}

// The width is fixed at two bytes, so each value must have exactly two; a failed append is
// reported as a test failure here.
ArrayRef fixed_binary(std::vector<std::string_view> values) {
  FixedSizeBinaryBuilder b(2);
  for (auto v : values) EXPECT_TRUE(b.append(v));
  return b.finish();
}

// One row of the table below: take(values, indices) must equal expected, and the name labels a
// failure.
struct TakeCase {
  std::string name;
  ArrayRef values;
  ArrayRef indices;
  ArrayRef expected;
};

// In the "list" row, offsets {0, 2, 2, 5} taken at 2, 0, 1 give lists of 3, 2 and 0 items, so the
// new offsets are 0, 3, 5, 5 and the items are regrouped to 3, 4, 5, 1, 2. A null index gives a
// null slot, just as an index to a null value does.
TEST(TakeTest, EveryLayout) {
  // Slot 8 is null and the slice starts at 5, so index 3 of the slice must find that null. Reading
  // values or validity without the offset would give 3 instead.
  auto big = i32({0, 1, 2, 3, 4, 5, 6, 7, std::nullopt, 9});
  std::vector<TakeCase> cases = {
      {"int", i32({10, std::nullopt, 30}), u32({2, 1, 0, 2}), i32({30, std::nullopt, 10, 30})},
      {"null index", i32({10, 20}), u32({std::nullopt, 1}), i32({std::nullopt, 20})},
      {"sliced values", big->slice(5, 5), u32({3, 0, 4}), i32({std::nullopt, 5, 9})},
      {"uint64 indices", str({"a", "bc", std::nullopt}), opt<UInt64Array>({1, 2, 0, std::nullopt}),
       str({"bc", std::nullopt, "a", std::nullopt})},
      {"sliced strings", str({"x", "hello", "", "world"})->slice(1, 3), u32({2, 0, 1}),
       str({"world", "hello", ""})},
      {"booleans", bools({true, false, std::nullopt}), u32({2, 1, 0, 0}),
       bools({std::nullopt, false, true, true})},
      {"fixed size list", fsl({1, 2, 3, 4, 5, 6}, 2, std::vector<bool>{true, false, true}),
       u32({2, 1, 0, 2}),
       fsl({5, 6, std::nullopt, std::nullopt, 1, 2, 5, 6}, 2,
           std::vector<bool>{true, false, true, true})},
      {"sliced fixed size list", fsl({1, 2, 3, 4, 5, 6}, 2)->slice(1, 2), u32({1, 0}),
       fsl({5, 6, 3, 4}, 2)},
      {"list", list({0, 2, 2, 5}, i32({1, 2, 3, 4, 5})), u32({2, 0, 1}),
       list({0, 3, 5, 5}, i32({3, 4, 5, 1, 2}))},
      {"struct", pair_struct(i32({1, 2, 3}), str({"a", "b", "c"}))->slice(1, 2), u32({1, 0, 1}),
       pair_struct(i32({3, 2, 3}), str({"c", "b", "c"}))},
      {"dictionary", dict({1, 0, std::nullopt}, {"p", "q"}), u32({0, 2, 1}),
       dict({1, std::nullopt, 0}, {"p", "q"})},
      {"struct nulls and null index",
       struct_with_nulls(i32({1, 2, 3}), str({"a", "b", "c"}), {true, false, true}),
       u32({2, std::nullopt, 1}),
       struct_with_nulls(i32({3, std::nullopt, 2}), str({"c", std::nullopt, "b"}),
                         {true, false, false})},
      {"list of fixed size lists", *ListArray::make({0, 1, 3}, fsl({1, 2, 3, 4, 5, 6}, 2)),
       u32({1, 1}), *ListArray::make({0, 2, 4}, fsl({3, 4, 5, 6, 3, 4, 5, 6}, 2))},
      {"fixed size binary", fixed_binary({"ab", "cd", "ef"})->slice(1, 2), u32({1, 0}),
       fixed_binary({"ef", "cd"})},
      {"empty indices", str({"a"}), u32({}), str({})},
      {"all null", i32({std::nullopt, std::nullopt}), u32({1, 0}),
       i32({std::nullopt, std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = take(*c.values, *c.indices);
    // ASSERT leaves the test on failure, which keeps the dereferences of `out` below from touching
    // an error result.
    ASSERT_TRUE(out) << out.error().to_string();
    QUARN_EXPECT_ARRAY(*out, c.expected);
    // The output is a fresh array that starts at slot 0 even if the values were a slice. The full
    // validation then catches broken buffers that a comparison of values could miss.
    EXPECT_EQ((*out)->offset(), 0);
    auto valid = (*out)->data().validate_full();
    EXPECT_TRUE(valid) << valid.error().to_string();
  }
}

// Indices count from zero, so 2 is the first one out of range for two entries. An index type that
// is not an integer is refused with a different kind of error, even though its value 0 would be in
// range.
TEST(TakeTest, OutOfBoundsAndNonIntegerIndices) {
  auto out = take(*i32({1, 2}), *u32({0, 2}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Compute error: Array index out of bounds, cannot get item at index 2 from 2 entries");
  EXPECT_EQ(take(*i32({1}), *f32({0})).error().kind(), ErrorKind::InvalidArgument);
  // A null index may hold any value.
  EXPECT_TRUE(take(*i32({1}), *with_nulls(u32({99}), Bitmap::all(1, false)).value()));
}

// A null in the mask drops the slot just as false does: {true, null, false, true} keeps slots 0
// and 3, which for lists of two means items 1, 2 and 7, 8.
TEST(FilterTest, MasksWithNullsSlicesAndNesting) {
  auto mask = bools({true, std::nullopt, false, true});
  QUARN_EXPECT_ARRAY(must(filter(*str({"a", "b", "c", "d"}), *mask)), str({"a", "d"}));
  QUARN_EXPECT_ARRAY(must(filter(*fsl({1, 2, 3, 4, 5, 6, 7, 8}, 2), *mask)), fsl({1, 2, 7, 8}, 2));
  // Sliced values and mask; a shorter mask drops the tail.
  auto values = i32({0, 1, 2, 3, 4, 5})->slice(2, 4);
  // The slice of the mask reads true, true, false against the values 2, 3, 4, 5. Slots 2 and 3 are
  // kept, 4 is dropped by the mask and 5 has no mask slot at all. The cast is needed because slice
  // returns a plain ArrayRef while filter takes a BooleanArray.
  auto sliced_mask =
      std::static_pointer_cast<const BooleanArray>(bools({false, true, true, false})->slice(1, 3));
  QUARN_EXPECT_ARRAY(must(filter(*values, *sliced_mask)), i32({2, 3}));
  // Long masks cross word boundaries.
  std::vector<std::optional<int32_t>> many;
  std::vector<std::optional<bool>> keep;
  std::vector<std::optional<int32_t>> kept;
  for (int i = 0; i < 200; ++i) {
    many.push_back(i);
    keep.push_back(i % 3 != 0 && i != 150);
    // The expected values are collected from the same flag that goes into the mask, so the two
    // cannot drift apart.
    if (*keep.back()) kept.push_back(i);
  }
  QUARN_EXPECT_ARRAY(must(filter(*i32(many), *bools(keep))), i32(kept));
  // Only a shorter mask is accepted; one longer than the values is an error.
  EXPECT_FALSE(filter(*i32({1}), *bools({true, true})));
  QUARN_EXPECT_ARRAY(must(filter(*i32({}), *bools({}))), i32({}));
}

// The direct loops of take and filter agree with the run engine on long sliced inputs
// with nulls, where masks and validity cross words at odd bit offsets.
TEST(SelectionTest, DirectLoopsAgreeWithTheRunEngine) {
  // Large enough for many validity words; each value input below is a slice of n - 10 = 990 slots,
  // so the same indices and masks serve them all.
  constexpr int n = 1000;
  std::vector<std::optional<int16_t>> shorts;
  std::vector<std::optional<std::string_view>> texts;
  std::vector<std::optional<bool>> flags;
  std::vector<std::optional<float>> items;
  std::vector<bool> lists_valid;
  // Long words pass the short copy; a mask of only those outgrows the filter's first guess
  // at its bytes.
  const char* words[] = {"",
                         "a",
                         "bcd",
                         "efghij",
                         "a text of forty bytes, give or take one",
                         "and one of seventy, which no short copy of thirty-two bytes covers"};
  // Nulls recur every 7 slots and words every 6, so over 42 slots each word meets both null and
  // valid slots.
  for (int i = 0; i < n; ++i) {
    bool null = i % 7 == 3;
    shorts.push_back(null ? std::nullopt : std::optional<int16_t>(static_cast<int16_t>(i)));
    texts.push_back(null ? std::nullopt : std::optional<std::string_view>(words[i % 6]));
    flags.push_back(null ? std::nullopt : std::optional<bool>(i % 3 == 0));
    // Items are added for null slots too, because a fixed size list finds slot i at item i * 3
    // whether or not earlier slots are null.
    for (int j = 0; j < 3; ++j) items.push_back(static_cast<float>(i * 3 + j));
    lists_valid.push_back(!null);
  }
  // Every fixed width the filter copies slot by slot (1, 2, 4, 8, 16 bytes), and others.
  std::vector<std::optional<int8_t>> bytes;
  std::vector<std::optional<int32_t>> ints;
  std::vector<std::optional<int64_t>> longs;
  std::vector<std::optional<float>> pairs;
  for (int i = 0; i < n; ++i) {
    // The cast wraps past 127, so the bytes repeat every 256 slots; the input stays free of nulls.
    bytes.push_back(static_cast<int8_t>(i));
    ints.push_back(i % 7 == 3 ? std::nullopt : std::optional<int32_t>(i * 3));
    // The shift leaves the low 32 bits zero, so a copy that moved only the low half of each value
    // would show up as zeros.
    longs.push_back(int64_t{i} << 33);
    for (int j = 0; j < 4; ++j) pairs.push_back(static_cast<float>(i * 4 + j));
  }
  // The slices start at 1, 2, 3 or 5, so validity bits never begin on a byte boundary. The widths
  // of the lists are 16 bytes for four floats and 12 for three, and the three-float lists come
  // both with and without nulls.
  std::vector<ArrayRef> inputs = {
      opt<Int8Array>(bytes)->slice(2, n - 10),
      opt<Int32Array>(ints)->slice(3, n - 10),
      opt<Int64Array>(longs)->slice(1, n - 10),
      fsl(pairs, 4)->slice(3, n - 10),
      opt<Int16Array>(shorts)->slice(3, n - 10),
      str(texts)->slice(3, n - 10),
      LargeStringArray::from(std::span<const std::optional<std::string_view>>(texts))
          ->slice(5, n - 10),
      bools(flags)->slice(3, n - 10),
      fsl(items, 3, lists_valid)->slice(3, n - 10),
      fsl(items, 3)->slice(1, n - 10),
  };
  std::vector<std::optional<uint64_t>> idx;
  for (int i = 0; i < 2 * n; ++i) {
    // The modulus keeps each index below the 990 slots of the inputs. As 7919 is 8 * 990 - 1, each
    // step moves one slot back: i = 0, 1, 2 give 0, 989, 988. Neighbouring indices therefore
    // hardly ever ascend. One index in eleven is null.
    idx.push_back(i % 11 == 5 ? std::nullopt : std::optional<uint64_t>((i * 7919) % (n - 10)));
  }
  auto indices = opt<UInt64Array>(idx)->slice(1, 2 * n - 1);
  std::vector<ArrayRef> masks;
  for (int percent : {1, 50, 99}) {
    std::vector<std::optional<bool>> keep;
    for (int i = 0; i < n; ++i) {
      // 37 and 100 have no common factor, so 100 consecutive values of i hit each remainder once
      // and `percent` of them pass, before nulls are taken out. At 1 percent only multiples of 100
      // pass, and 0 is null, which leaves nine kept slots from 100 to 900.
      keep.push_back(i % 13 == 0 ? std::nullopt : std::optional<bool>((i * 37) % 100 < percent));
    }
    // Starting at 5 while most values start at 1, 2 or 3 puts mask bits and validity bits at
    // different positions within their words.
    masks.push_back(bools(keep)->slice(5, n - 10));
  }
  std::vector<std::optional<bool>> all(n, true), long_words;
  // Keeps only valid slots that hold one of the two long words. The mask is sliced at 3 like the
  // Utf8 input, so the two line up there; the LargeUtf8 input starts at 5 and sees the pattern
  // shifted by two.
  for (int i = 0; i < n; ++i) long_words.push_back(i % 6 >= 4 && i % 7 != 3);
  masks.push_back(bools(all)->slice(3, n - 10));
  masks.push_back(bools(long_words)->slice(3, n - 10));
  // Scattered halves, without nulls and shorter than the values; and with every slot of
  // the last words kept, so that the last kept slot ends a dense word.
  std::mt19937 rng(11);
  std::vector<std::optional<bool>> half, dense_end;
  // The C++ standard fixes the output of mt19937 for a given seed, so this mask is the same on
  // every platform and a failure can be repeated.
  for (int i = 0; i < n; ++i) half.push_back(rng() % 2 == 0);
  dense_end = half;
  // Sets the slots from 800 on, except for a single gap at 850. The slice at 7 ends with slot 996,
  // which is therefore kept.
  for (int i = n - 200; i < n; ++i) dense_end[i] = i != n - 150;
  // 960 mask slots against 990 values: the last 30 values must be dropped.
  masks.push_back(bools(half)->slice(0, n - 40));
  masks.push_back(bools(dense_end)->slice(7, n - 10));
  for (const auto& values : inputs) {
    SCOPED_TRACE(values->type().to_string());
    // gather takes a list of sources; here the list is this single array, which `values` keeps
    // alive during the calls.
    const ArrayData* source = &values->data();
    // The reference result goes through the two internal steps by hand: indices become runs of
    // slots, then gather copies the runs. The public take must give an equal array by whatever
    // path it picks.
    auto runs = must(internal::runs_from_indices(indices->data(), values->length()));
    auto expected = make_array(must(internal::gather(values->type(), {&source, 1}, runs)));
    QUARN_EXPECT_ARRAY(must(take(*values, *indices)), expected);
    for (const auto& mask : masks) {
      auto kept = internal::runs_from_mask(mask->data());
      auto filtered = make_array(must(internal::gather(values->type(), {&source, 1}, kept)));
      // The masks are held as plain ArrayRef, but each was made by bools(), which is what makes
      // this cast valid.
      auto out = must(filter(*values, static_cast<const BooleanArray&>(*mask)));
      QUARN_EXPECT_ARRAY(out, filtered);
      EXPECT_TRUE(out->data().validate_full());
    }
  }
}

TEST(ConcatTest, ArraysOfEveryLayout) {
  auto out =
      concat(std::vector<ArrayRef>{str({"a", std::nullopt}), str({"x", "bc", "d"})->slice(1, 2)});
  QUARN_EXPECT_ARRAY(*out, str({"a", std::nullopt, "bc", "d"}));
  // The sliced second input holds only its slot 1, which is the item 9. The joined offsets go on
  // from 3 to 4, and the items 7 and 8 before the slice must not be carried over.
  auto lists = concat(std::vector<ArrayRef>{list({0, 1, 3}, i32({1, 2, 3})),
                                            list({0, 2, 3}, i32({7, 8, 9}))->slice(1, 1)});
  QUARN_EXPECT_ARRAY(*lists, list({0, 1, 3, 4}, i32({1, 2, 3, 9})));
  auto fixed = concat(std::vector<ArrayRef>{fsl({1, 2}, 2), fsl({3, 4, 5, 6}, 2)->slice(1, 1)});
  QUARN_EXPECT_ARRAY(*fixed, fsl({1, 2, 5, 6}, 2));

  auto mixed = concat(std::vector<ArrayRef>{i32({1}), str({"a"})});
  EXPECT_EQ(
      mixed.error().to_string(),
      "Invalid argument error: It is not possible to concatenate arrays of different data types.");
  // With no input there is no type to give the result, so an empty list is an error rather than an
  // empty array.
  EXPECT_EQ(concat({}).error().message(), "concat requires input of at least one array");
}

// Keys have to be rewritten because "x" is key 0 in the first dictionary and key 1 in the second.
// The merged dictionary has x, y and z once each. The check decodes to strings, so it does not
// depend on the order in which the merged values are stored.
TEST(ConcatTest, DictionariesMergeAndRemapKeys) {
  auto a = dict({0, 1, std::nullopt}, {"x", "y"});
  auto b = dict({1, 0}, {"z", "x"});
  auto out = concat(std::vector<ArrayRef>{a, b});
  ASSERT_TRUE(out) << out.error().to_string();
  auto merged = downcast<DictionaryArray>(*out);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->values()->length(), 3);  // "x" shared
  auto decoded = cast(**out, DataType::utf8());
  QUARN_EXPECT_ARRAY(*decoded, str({"x", "y", std::nullopt, "x", "z"}));

  // 100 + 100 distinct values do not fit Int8 keys.
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("v" + std::to_string(i));
  // The views point into `names`, so that vector must be complete before they are made and must
  // outlive them.
  std::vector<std::optional<std::string_view>> first(names.begin(), names.begin() + 100);
  std::vector<std::optional<std::string_view>> second(names.begin() + 100, names.end());
  // Each array uses only key 0, yet the whole dictionaries count: 200 merged values exceed the 128
  // that the non-negative Int8 keys 0 to 127 can address.
  auto overflow = concat(std::vector<ArrayRef>{dict({0}, first), dict({0}, second)});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::DictionaryKeyOverflow);
}

TEST(ConcatTest, RecordBatches) {
  auto schema =
      Schema::make({Field::make("n", DataType::int32()), Field::make("s", DataType::utf8())});
  auto b1 = *RecordBatch::make(schema, {i32({1, 2}), str({"a", "b"})});
  auto b2 = *RecordBatch::make(schema, {i32({3}), str({"c"})});
  auto out = concat_batches(schema, std::vector<RecordBatchRef>{b1, b2});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->num_rows(), 3);
  QUARN_EXPECT_ARRAY((*out)->column(1), str({"a", "b", "c"}));
  // The schema is passed separately, so zero batches still give a valid result with no rows,
  // unlike concat on an empty list.
  EXPECT_EQ((*concat_batches(schema, {}))->num_rows(), 0);
  // Differs from the schema both in the number of columns and in the type of "n".
  auto other = *RecordBatch::make(Schema::make({Field::make("n", DataType::int64())}),
                                  {opt<Int64Array>({1})});
  EXPECT_FALSE(concat_batches(schema, std::vector<RecordBatchRef>{b1, other}));
}

// Each pair is (array, slot), with slots counted within the slice. The second array reads null,
// "e", so {1, 1} gives "e" and {1, 0} gives the null. Both an array number and a slot number past
// the end are refused.
TEST(InterleaveTest, ArraysAndBatches) {
  std::vector<ArrayRef> arrays = {str({"a", "b"}), str({"c", std::nullopt, "e"})->slice(1, 2)};
  std::vector<InterleaveIndex> pairs = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  QUARN_EXPECT_ARRAY(must(interleave(arrays, pairs)), str({"e", "a", std::nullopt, "b"}));
  EXPECT_EQ(interleave(arrays, std::vector<InterleaveIndex>{{2, 0}}).error().kind(),
            ErrorKind::Compute);
  EXPECT_EQ(interleave(arrays, std::vector<InterleaveIndex>{{0, 2}}).error().kind(),
            ErrorKind::Compute);

  auto schema = Schema::make({Field::make("n", DataType::int32())});
  auto b1 = *RecordBatch::make(schema, {i32({1, 2})});
  auto b2 = *RecordBatch::make(schema, {i32({3})});
  auto out = interleave_record_batch(std::vector<RecordBatchRef>{b1, b2},
                                     std::vector<InterleaveIndex>{{1, 0}, {0, 1}});
  ASSERT_TRUE(out);
  QUARN_EXPECT_ARRAY((*out)->column(0), i32({3, 2}));
  // No schema is passed here, so there is nothing to build an empty batch from and zero batches
  // are an error.
  auto none = interleave_record_batch({}, {});
  EXPECT_EQ(none.error().to_string(),
            "Invalid argument error: Cannot interleave zero RecordBatches");
}

TEST(SelectionTest, RecordBatchTakeAndFilterKeepSchema) {
  auto schema = Schema::make({Field::make("n", DataType::int32())}, {{"k", "v"}});
  auto batch = *RecordBatch::make(schema, {i32({1, 2, 3})});
  auto taken = take_record_batch(*batch, *u32({2, 0}));
  ASSERT_TRUE(taken);
  // Compares the schemas by content, not by pointer, so the result may hold its own copy; the key
  // and value metadata is there to be lost if only the fields were carried over.
  EXPECT_EQ(*(*taken)->schema(), *schema);
  QUARN_EXPECT_ARRAY((*taken)->column(0), i32({3, 1}));
  auto filtered = filter_record_batch(*batch, *bools({false, true, true}));
  QUARN_EXPECT_ARRAY((*filtered)->column(0), i32({2, 3}));
}

// Equal contents alone would not prove a copy, so the owners of the buffers are compared as well,
// one by one.
TEST(DeepCopyTest, SharesNothingAndCompacts) {
  auto values = str({"aaaa", "bb", std::nullopt, "c"});
  auto d = dict({1, 0, std::nullopt}, {"p", "q"});
  for (const ArrayRef& a : {values->slice(1, 3), d->slice(1, 2)}) {
    auto copy = deep_copy(*a);
    ASSERT_TRUE(copy);
    QUARN_EXPECT_ARRAY(*copy, a);
    EXPECT_EQ((*copy)->offset(), 0);
    for (size_t i = 0; i < a->data().buffers.size(); ++i) {
      EXPECT_NE((*copy)->data().buffers[i].owner(), a->data().buffers[i].owner());
    }
    // A dictionary array keeps its values in a separate ArrayData that the loop over its own
    // buffers does not reach, so the value bytes there are checked apart.
    if (a->data().dictionary) {
      EXPECT_NE((*copy)->data().dictionary->buffers[1].owner(),
                a->data().dictionary->buffers[1].owner());
    }
  }
  // The whole array has 4 + 2 + 1 = 7 value bytes and this slice only "c". A size of 1 shows that
  // just the bytes in the slice's range are copied.
  EXPECT_EQ((*deep_copy(*values->slice(3, 1)))->data().buffers[1].size(), 1);
}

// Arrays made without validation (as decoders of stored bytes make them) whose buffers or
// offsets do not hold: every kernel that copies by offsets refuses them with the reason
// instead of reading or writing out of bounds.
ArrayRef unchecked(DataType type, int64_t length, std::vector<Buffer> buffers,
                   std::vector<ArrayData> children = {}) {
  ArrayData parts;
  parts.type = std::move(type);
  parts.length = length;
  // No validity bitmap is set, so each slot counts as valid and a kernel cannot skip a broken
  // offset as belonging to a null.
  parts.null_count = 0;
  parts.buffers = std::move(buffers);
  parts.children = std::move(children);
  return make_array(ArrayData::make_unchecked(std::move(parts)));
}

Buffer offsets(std::vector<int32_t> v) {
  return Buffer::from_vector(std::move(v));
}
Buffer bytes(std::string_view text) {
  return Buffer::from_vector(std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(DamagedSources, KernelsThatCopyByOffsetsRefuseThem) {
  // A copy of the ArrayData, since the array it comes from is a temporary that ends with this
  // statement.
  const ArrayData items = i32({1, 2, 3})->data();
  const std::string bad = "Invalid argument error: ";
  struct Case {
    const char* what;
    ArrayRef values;
    std::string take_error;    // the direct loop over the indices
    std::string concat_error;  // the runs of the copying engine
  };
  // Where the two errors differ, take checks the span of each slot, while concat checks the first
  // and last offsets of a whole run. Offsets 0, 2, -10, 3 over 4 bytes end at 3, so the run's
  // bounds hold and only slot 1, from 2 to -10, is wrong. In the last case three slots need four
  // offsets of 4 bytes, 16 in total, and two offsets are only 8.
  const Case cases[] = {
      {"a string array without its value bytes",
       unchecked(DataType::utf8(), 2, {offsets({0, 1, 2})}),
       "Expected 2 buffers in array of type Utf8, got 1",
       "Expected 2 buffers in array of type Utf8, got 1"},
      {"offsets that go back below zero",
       unchecked(DataType::utf8(), 3, {offsets({0, 2, -10, 3}), bytes("abcd")}),
       "Offset invariant failure: slot 1 spans offsets 2 to -10 of 4",
       // The run's ends hold; the middle offset is seen as the run is copied.
       "Offset invariant failure: non-monotonic offsets in a source"},
      {"an end past the value bytes",
       unchecked(DataType::binary(), 3, {offsets({0, 1, 2, 100}), bytes("abcd")}),
       "Offset invariant failure: slot 2 spans offsets 2 to 100 of 4",
       "Offset invariant failure: slots [0, 3) span offsets 0 to 100 of 4"},
      {"list offsets past the items",
       unchecked(DataType::list(DataType::int32()), 3, {offsets({0, 1, 2, 9})}, {items}),
       "Offset invariant failure: slots [0, 3) span offsets 0 to 9 of 3",
       "Offset invariant failure: slots [0, 3) span offsets 0 to 9 of 3"},
      {"an offsets buffer shorter than the slots",
       unchecked(DataType::utf8(), 3, {offsets({0, 1}), bytes("abcd")}),
       "Need at least 16 bytes in buffers[0] in array of type Utf8, but got 8",
       "Need at least 16 bytes in buffers[0] in array of type Utf8, but got 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = c.values->length();
    std::vector<std::optional<uint32_t>> all;
    // Takes each slot in order, so the damaged one is sure to be visited wherever it is.
    for (int64_t i = 0; i < n; ++i) all.push_back(uint32_t(i));
    auto taken = take(*c.values, *u32(all));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_string(), bad + c.take_error);
    const ArrayRef pair[] = {c.values, c.values};
    auto joined = concat(pair);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), bad + c.concat_error);
    // The second pick is the last slot, which touches the damage in each case: after offsets 0, 2,
    // -10, 3, for instance, it starts at -10.
    const InterleaveIndex picks[] = {{0, 0}, {1, size_t(n - 1)}};
    EXPECT_FALSE(interleave(pair, picks));
    std::vector<char> keep(size_t(n), 1);
    auto mask = BooleanArray::from(
        std::span<const bool>(reinterpret_cast<const bool*>(keep.data()), keep.size()));
    EXPECT_FALSE(filter(*c.values, *downcast<BooleanArray>(mask)));
    EXPECT_FALSE(c.values->data().validate_structure());
  }
  // A take of the slots whose offsets hold still answers.
  auto values = unchecked(DataType::utf8(), 3, {offsets({0, 1, -5, 4}), bytes("abcd")});
  // Offsets are checked only for the slots that are taken. Slot 1 runs from 1 to -5 and is
  // refused, while slot 0 runs from 0 to 1 and can be taken, even twice.
  EXPECT_EQ(take(*values, *u32({1})).error().to_string(),
            bad + "Offset invariant failure: slot 1 spans offsets 1 to -5 of 4");
  auto first = take(*values, *u32({0, 0}));
  ASSERT_TRUE(first);
  QUARN_EXPECT_ARRAY(*first, str({"a", "a"}));
}

TEST(DamagedSources, StructureChecksStopAtOffsetsAndSkipValues) {
  // Bytes that are not UTF-8 pass the structure check, which reads no value; the full
  // validation still refuses them.
  auto text = unchecked(DataType::utf8(), 1, {offsets({0, 2}), bytes("\xff\xfe")});
  EXPECT_TRUE(text->data().validate_structure());
  EXPECT_FALSE(text->data().validate_full());
  auto nested = unchecked(DataType::list(DataType::utf8()), 1, {offsets({0, 1})}, {text->data()});
  EXPECT_TRUE(nested->data().validate_structure());
  auto broken = unchecked(DataType::utf8(), 1, {offsets({0, 7}), bytes("ab")});
  // The outer offsets are right for a child of one slot. The error must come from the child, whose
  // last offset 7 exceeds its 2 bytes, which shows that the structure check descends into
  // children.
  auto outer = unchecked(DataType::list(DataType::utf8()), 1, {offsets({0, 1})}, {broken->data()});
  EXPECT_EQ(outer->data().validate_structure().error().to_string(),
            "Invalid argument error: Offset invariant failure: offset at position 1 out of "
            "bounds: 7 > 2");
}

}  // namespace
}  // namespace columnar::compute
