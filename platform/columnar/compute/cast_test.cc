/*
 * Casts small literal arrays and compares the values, nulls, result types and exact error texts
 * with what is expected. The Matrix test is a table whose cases are each cast twice, first with
 * safe casting and then without it. Float16 bits, lists, dictionaries and decimals have tests of
 * their own, because they check raw bits, slices, dictionary sizes or rounding that a table row
 * would hide. A last group crosses sample arrays with target types, so that can_cast_types and
 * cast have to agree on which pairs are supported.
 */
#include "platform/columnar/compute/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/half.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

// With unsafe_error empty, both modes must give `expected`, so such a case may hold no value that
// fails to convert. With it set, `expected` shows the failed slots as null, and the unsafe cast
// must fail with exactly that text.
struct CastCase {
  std::string name;
  ArrayRef input;
  DataType to;
  ArrayRef expected;                        // with safe casting
  std::optional<std::string> unsafe_error;  // the error without it, when one
};

// The optional elements let a braced list mix values with std::nullopt, which marks a null slot.
ArrayRef i64(std::vector<std::optional<int64_t>> v) {
  return opt<Int64Array>(std::move(v));
}
ArrayRef i8(std::vector<std::optional<int8_t>> v) {
  return opt<Int8Array>(std::move(v));
}
ArrayRef u8(std::vector<std::optional<uint8_t>> v) {
  return opt<UInt8Array>(std::move(v));
}
// Builds timestamps without nulls. Cases that need a null slot wrap the result in with_nulls.
ArrayRef ts(TimeUnit unit, std::vector<int64_t> v) {
  return *TimestampArray::make(DataType::timestamp(unit), std::move(v));
}

TEST(CastTest, Matrix) {
  // Exactly representable as a float, so the error text can show 3000000000 without rounding
  // noise. It lies above the int32 maximum of 2147483647.
  float big = 3e9f;
  // Validity for two-slot arrays: slot 0 valid, slot 1 null. Used with with_nulls it leaves the
  // data under the null in place, so invalid UTF-8 bytes there must not fail the cast.
  const bool first_only[] = {true, false};
  // An unsafe error names the first value that fails: {1, 300, -1} to UInt8 reports 300, though -1
  // does not fit either. Text too large or too small for a float is not a failure; it becomes
  // infinity or a signed zero. The date case needs floor division by 86400000 ms a day: -1 ms
  // belongs to day -1, while 86400001 ms belongs to day 1.
  std::vector<CastCase> cases = {
      {"int widen",
       i8({-1, std::nullopt, 127}),
       DataType::int64(),
       i64({-1, std::nullopt, 127}),
       {}},
      {"int narrow", i32({1, 300, -1}), DataType::uint8(), u8({1, std::nullopt, std::nullopt}),
       "Cast error: Can't cast value 300 to type UInt8"},
      {"float to int truncates", f64({1.9, -1.9, NAN, 1e30}), DataType::int32(),
       i32({1, -1, std::nullopt, std::nullopt}), "Cast error: Can't cast value nan to type Int32"},
      {"float32 to int32 range", f32({big, -2147483648.0f}), DataType::int32(),
       i32({std::nullopt, std::numeric_limits<int32_t>::min()}),
       "Cast error: Can't cast value 3000000000 to type Int32"},
      {"int to float",
       i64({1, -(int64_t{1} << 53)}),
       DataType::float64(),
       f64({1, -9007199254740992.0}),
       {}},
      {"bool to int",
       bools({true, false, std::nullopt}),
       DataType::int32(),
       i32({1, 0, std::nullopt}),
       {}},
      {"int to bool",
       i32({0, 5, std::nullopt}),
       DataType::boolean(),
       bools({false, true, std::nullopt}),
       {}},
      {"int to text", i32({-12, std::nullopt}), DataType::utf8(), str({"-12", std::nullopt}), {}},
      {"float to text",
       f64({1, 0.1, NAN, -INFINITY}),
       DataType::utf8(),
       str({"1.0", "0.1", "NaN", "-inf"}),
       {}},
      {"text to int", str({"12", "+3", "x", std::nullopt}), DataType::int32(),
       i32({12, 3, std::nullopt, std::nullopt}),
       "Cast error: Cannot cast string 'x' to value of Int32 type"},
      {"text to float", str({"1.5", "inf"}), DataType::float64(), f64({1.5, INFINITY}), {}},
      {"text beyond float range",
       str({"1e400", "-1e400", "1e-400", "-1e-400"}),
       DataType::float64(),
       f64({INFINITY, -INFINITY, 0.0, -0.0}),
       {}},
      {"text beyond float32 range",
       str({"1e40", "1e-400"}),
       DataType::float32(),
       f32({INFINITY, 0.0f}),
       {}},
      {"text to bool", str({"true", "F", "maybe"}), DataType::boolean(),
       bools({true, false, std::nullopt}),
       "Cast error: Cannot cast string 'maybe' to value of Boolean type"},
      {"utf8 to large",
       str({"ab", std::nullopt, "c"})->slice(1, 2),
       DataType::large_utf8(),
       LargeStringArray::from(std::vector<std::optional<std::string_view>>{std::nullopt, "c"}),
       {}},
      {"large to utf8",
       LargeStringArray::from({"xy", "z"}),
       DataType::utf8(),
       str({"xy", "z"}),
       {}},
      {"binary to utf8", BinaryArray::from({"ok", "\xff"}), DataType::utf8(),
       str({"ok", std::nullopt}), "Cast error: Encountered non UTF-8 data"},
      {"binary to utf8 ignores bytes under nulls",
       *with_nulls(BinaryArray::from({"ok", "\xff\xfe"}), Bitmap::from_bools(first_only)),
       DataType::utf8(),
       str({"ok", std::nullopt}),
       {}},
      {"timestamp to coarser unit truncates",
       ts(TimeUnit::Millisecond, {1500, -1500}),
       DataType::timestamp(TimeUnit::Second),
       ts(TimeUnit::Second, {1, -1}),
       {}},
      {"time to coarser unit truncates",
       *Time64Array::make(DataType::time64(TimeUnit::Microsecond), {-1999, 1999}),
       DataType::time32(TimeUnit::Millisecond),
       *Time32Array::make(DataType::time32(TimeUnit::Millisecond), {-1, 1}),
       {}},
      {"timestamp to date floors to its day",
       ts(TimeUnit::Millisecond, {-1, 86400001}),
       DataType::date32(),
       *Date32Array::make(DataType::date32(), {-1, 1}),
       {}},
      {"timestamp to finer unit", ts(TimeUnit::Second, {2, std::numeric_limits<int64_t>::max()}),
       DataType::timestamp(TimeUnit::Millisecond),
       *with_nulls(ts(TimeUnit::Millisecond, {2000, 0}), Bitmap::from_bools(first_only)),
       "Cast error: Can't cast value 9223372036854775807 to type Timestamp(Millisecond, None)"},
      {"timestamp to int64", ts(TimeUnit::Second, {7}), DataType::int64(), i64({7}), {}},
      {"int to date32",
       i32({3}),
       DataType::date32(),
       *Date32Array::make(DataType::date32(), {3}),
       {}},
      {"date32 to date64",
       *Date32Array::make(DataType::date32(), {1}),
       DataType::date64(),
       *Date64Array::make(DataType::date64(), {86400000}),
       {}},
      {"null to int", NullArray::make(2), DataType::int32(), i32({std::nullopt, std::nullopt}), {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below, since all the cases share the same assertions.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(can_cast_types(c.input->type(), c.to));
    auto out = cast(*c.input, c.to);
    // An ASSERT, because the next line dereferences the result. When it fails it leaves the whole
    // test, so the remaining cases do not run.
    ASSERT_TRUE(out) << out.error().to_string();
    QUARN_EXPECT_ARRAY(*out, c.expected);
    // The same input again without safe casting, which must either fail with the listed text or
    // change nothing.
    auto unsafe = cast(*c.input, c.to, CastOptions{.safe = false});
    if (c.unsafe_error) {
      ASSERT_FALSE(unsafe);
      EXPECT_EQ(unsafe.error().to_string(), *c.unsafe_error);
    } else {
      ASSERT_TRUE(unsafe) << unsafe.error().to_string();
      QUARN_EXPECT_ARRAY(*unsafe, c.expected);
    }
  }
}

// Each input goes through the bare conversion function and through cast, so a failure shows which
// of the two is wrong.
TEST(CastTest, Float16RoundsTiesToEvenAndOverflowsToInfinity) {
  struct Case {
    double in;
    // The expected bits: one sign bit, five exponent bits and ten fraction bits. Just above 1.0
    // (0x3c00) neighbours are 2^-10 apart, so 1 + 3 * 2^-11 is halfway between 0x3c01 and 0x3c02
    // and goes to the even 0x3c02.
    uint16_t half;
  };
  std::vector<Case> cases = {
      {1.0, 0x3c00},
      {1.0 + std::ldexp(1.0, -11), 0x3c00},          // tie between 1 and 1+2^-10: even
      {1.0 + 3 * std::ldexp(1.0, -11), 0x3c02},      // tie: rounds up to even
      {1.0 + std::ldexp(1.0, -11) + 1e-12, 0x3c01},  // just above the tie
      {65504.0, 0x7bff},
      {65520.0, 0x7c00},  // halfway to the next power: infinity
      {-1e10, 0xfc00},
      {std::ldexp(1.0, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0, -26), 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::double_to_half_bits(c.in), c.half);
    auto out = must(cast(*f64({c.in}), DataType::float16()));
    // Float16Array::value returns the raw bits, so they compare directly with the expected
    // pattern.
    EXPECT_EQ(downcast<Float16Array>(out)->value(0), c.half);
    // The float path runs only for inputs that a float holds exactly. 1 + 2^-11 + 1e-12 would
    // round to 1 + 2^-11 as a float, become a tie and give 0x3c00 instead of 0x3c01.
    if (static_cast<double>(static_cast<float>(c.in)) == c.in) {
      auto single = must(cast(*f32({static_cast<float>(c.in)}), DataType::float16()));
      EXPECT_EQ(downcast<Float16Array>(single)->value(0), c.half);
    }
  }
  // NaN is checked with isnan because it never equals itself and because its exact bit pattern is
  // not part of the expectation.
  auto nan = must(cast(*f32({NAN}), DataType::float16()));
  EXPECT_TRUE(std::isnan(base::half_bits_to_float(downcast<Float16Array>(nan)->value(0))));
  auto back = must(cast(*nan, DataType::float32()));
  EXPECT_TRUE(std::isnan(downcast<Float32Array>(back)->value(0)));
}

// Groups consecutive items into lists of n, so list i holds items i * n up to (i + 1) * n.
ArrayRef fsl(ArrayRef items, int32_t n) {
  return *FixedSizeListArray::make(items, n);
}

// Starts from the lists [1,2], [3,4], [5,6] and follows them through the three list layouts and
// back.
TEST(CastTest, Lists) {
  auto items = f32({1, 2, 3, 4, 5, 6});
  auto fixed = fsl(items, 2);
  // The slice skips the first list, so the cast has to honour the offset: the expected offsets
  // begin at 0 again and the items begin at 3. The items change from float32 to float64 in the
  // same step.
  auto as_list = must(cast(*fixed->slice(1, 2), DataType::list(DataType::float64())));
  auto expected = *ListArray::make({0, 2, 4}, f64({3, 4, 5, 6}));
  QUARN_EXPECT_ARRAY(as_list, expected);
  auto large = must(cast(*as_list, DataType::large_list(DataType::float64())));
  EXPECT_EQ(large->type().id(), TypeId::LargeList);
  // Goes back to the original type, narrowing the items again, and must equal the slice it started
  // from.
  auto round = must(cast(*large, DataType::fixed_size_list(DataType::float32(), 2)));
  QUARN_EXPECT_ARRAY(round, fixed->slice(1, 2));

  // A list of the wrong length becomes null, or fails without safe casting.
  auto ragged = *ListArray::make({0, 2, 3, 5}, f32({1, 2, 3, 4, 5}));
  // The offsets 0, 2, 3, 5 give list lengths 2, 1 and 2, so only the list at index 1 does not
  // match.
  auto to = DataType::fixed_size_list(DataType::float32(), 2);
  auto safe = must(cast(*ragged, to));
  EXPECT_EQ(safe->null_count(), 1);
  EXPECT_TRUE(safe->is_null(1));
  // The list after the null must still read [4, 5]. Fixed-size lists are found by index * n, so
  // the null list has to take up two item slots although its source had one.
  auto first = downcast<FixedSizeListArray>(safe)->value(2);
  QUARN_EXPECT_ARRAY(first, f32({4, 5}));
  EXPECT_EQ(cast(*ragged, to, {.safe = false}).error().to_string(),
            "Cast error: Cannot cast to FixedSizeList(2): value at index 1 has length 1");
  // Two different fixed sizes are refused from the types alone, before any data is looked at.
  EXPECT_FALSE(can_cast_types(fixed->type(), DataType::fixed_size_list(DataType::float32(), 3)));
  // Field names alone differ: relabelled.
  auto renamed = DataType::fixed_size_list(Field::make("vec", DataType::float32()), 2);
  // The result must carry the requested field name, not the one from the input.
  EXPECT_EQ(must(cast(*fixed, renamed))->type(), renamed);
}

// The dictionary has keys 1, null, 0, 1 over the values a and b, and so reads b, null, a, b.
TEST(CastTest, Dictionaries) {
  auto d = dict({1, std::nullopt, 0, 1}, {"a", "b"});
  QUARN_EXPECT_ARRAY(must(cast(*d, DataType::utf8())), str({"b", std::nullopt, "a", "b"}));
  QUARN_EXPECT_ARRAY(must(cast(*d, DataType::large_utf8())),
                     must(cast(*str({"b", std::nullopt, "a", "b"}), DataType::large_utf8())));
  // Only the key type changes here; decoding the result must give the same texts as before.
  auto wide = must(cast(*d, DataType::dictionary(DataType::uint32(), DataType::utf8())));
  EXPECT_EQ(downcast<DictionaryArray>(wide)->key_type(), DataType::uint32());
  QUARN_EXPECT_ARRAY(must(cast(*wide, DataType::utf8())), str({"b", std::nullopt, "a", "b"}));
  auto encoded = must(cast(*str({"x", "y", "x", std::nullopt}),
                           DataType::dictionary(DataType::int8(), DataType::utf8())));
  // The repeated x shares one entry and the null gets none, which leaves x and y.
  EXPECT_EQ(downcast<DictionaryArray>(encoded)->values()->length(), 2);
  QUARN_EXPECT_ARRAY(must(cast(*encoded, DataType::utf8())), str({"x", "y", "x", std::nullopt}));
  // 300 distinct values need keys up to 299, while an int8 key ends at 127.
  std::vector<std::optional<int32_t>> many;
  for (int i = 0; i < 300; ++i) many.push_back(i);
  // Safe casting is on, yet the cast fails as a whole: running out of keys is not treated as a
  // value that could become null.
  auto overflow = cast(*i32(many), DataType::dictionary(DataType::int8(), DataType::int32()));
  EXPECT_EQ(overflow.error().kind(), ErrorKind::DictionaryKeyOverflow);
}

// Tries 10 samples against 11 targets. Safe casting turns values that do not convert into nulls,
// so a failed cast here has to mean an unsupported pair.
TEST(CastTest, CanCastAgreesWithCast) {
  std::vector<ArrayRef> samples = {
      i32({1, std::nullopt}),        f32({1.5f, 2}),
      bools({true, false}),          str({"1", "2"}),
      BinaryArray::from({"a", "b"}), ts(TimeUnit::Second, {1, 2}),
      fsl(f32({1, 2, 3, 4}), 2),     *ListArray::make({0, 1, 2}, i32({1, 2})),
      dict({0, 1}, {"1", "2"}),      NullArray::make(2)};
  std::vector<DataType> targets = {DataType::int8(),
                                   DataType::float16(),
                                   DataType::boolean(),
                                   DataType::large_utf8(),
                                   DataType::binary(),
                                   DataType::date64(),
                                   DataType::duration(TimeUnit::Second),
                                   DataType::large_list(DataType::int64()),
                                   DataType::fixed_size_list(DataType::float64(), 1),
                                   DataType::struct_({Field::make("a", DataType::int32())}),
                                   DataType::dictionary(DataType::int16(), DataType::utf8())};
  for (const auto& s : samples) {
    for (const auto& t : targets) {
      SCOPED_TRACE(s->type().to_string() + " -> " + t.to_string());
      auto out = cast(*s, t);
      EXPECT_EQ(can_cast_types(s->type(), t), out.has_value());
      if (out) {
        EXPECT_EQ((*out)->type(), t);
        // A successful cast must also produce a well-formed array, not just one with the right
        // type.
        EXPECT_TRUE((*out)->data().validate_full()) << (*out)->to_string();
      } else {
        EXPECT_EQ(out.error().to_string(),
                  fmt::format("Cast error: Casting from {} to {} not supported",
                              s->type().to_string(), t.to_string()));
      }
    }
  }
}

// Decimals scale exactly, round half away from zero when losing digits, and refuse
// values with more digits than the target's precision.
TEST(CastTest, Decimal128) {
  // Takes the unscaled integers: with scale 2, raw 125 stands for 1.25.
  auto dec = [](DataType type, std::vector<std::optional<int128_t>> raw) -> ArrayRef {
    Decimal128Builder b(type, static_cast<int64_t>(raw.size()));
    for (auto v : raw) {
      if (v) {
        b.append(*v);
      } else {
        b.append_null();
      }
    }
    return b.finish();
  };
  // Five digits, two of them after the point, so the largest value is 999.99.
  const auto d52 = DataType::decimal128(5, 2);
  // Renders either the array or the error as text, so one comparison covers both outcomes and a
  // mismatch prints them.
  auto text = [](const Result<ArrayRef>& r) {
    return r ? (*r)->to_string() : "error: " + r.error().to_string();
  };
  ArrayRef values = dec(d52, {125, -125, std::nullopt, 99999});  // 1.25 -1.25 NULL 999.99
  EXPECT_EQ(
      text(cast(*values, DataType::float64())),
      text(cast(*opt<Float64Array>({1.25, -1.25, std::nullopt, 999.99}), DataType::float64())));
  // Truncates toward zero: 999.99 becomes 999, not 1000.
  EXPECT_EQ(text(cast(*values, DataType::int16())),
            text(cast(*i64({1, -1, std::nullopt, 999}), DataType::int16())));
  // Dropping one digit turns raw 125 into 12.5 and then 13, and -125 into -13. Raw 99999 rounds up
  // to 10000, which has five digits where four are allowed, so it becomes null. The digit check
  // therefore has to follow the rounding.
  EXPECT_EQ(text(cast(*values, DataType::decimal128(4, 1))),
            text(dec(DataType::decimal128(4, 1), {13, -13, std::nullopt, std::nullopt})));
  // The message shows the source value at its own scale, not the rounded one.
  EXPECT_EQ(text(cast(*values, DataType::decimal128(4, 1), CastOptions{false})),
            "error: Cast error: Can't cast value 999.99 to type Decimal128(4, 1)");
  // 0.125 is exact in binary, so it is a true tie at two decimals and rounds away from zero to
  // 0.13.
  EXPECT_EQ(text(cast(*opt<Float64Array>({0.125, -2.5, 1e30}), d52)),
            text(dec(d52, {13, -250, std::nullopt})));
  // The precision counts digits after scaling: 1000 becomes 100000, six digits, and is null, while
  // -128 becomes -12800, five digits, and fits.
  EXPECT_EQ(text(cast(*i64({1000, -128}), d52)), text(dec(d52, {std::nullopt, -12800})));
  EXPECT_EQ(text(cast(*i64({1000}), d52, CastOptions{false})),
            "error: Cast error: Can't cast value 1000 to type Decimal128(5, 2)");
  // Support is decided by the types: UInt64 to Decimal128(5, 2) is allowed although many UInt64
  // values do not fit.
  EXPECT_TRUE(can_cast_types(DataType::uint64(), d52));
  EXPECT_FALSE(can_cast_types(d52, DataType::float16()));
  EXPECT_FALSE(can_cast_types(d52, DataType::decimal256(40, 2)));
}

}  // namespace
}  // namespace columnar::compute
