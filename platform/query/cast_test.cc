/*
 * Checks the casts between text and temporal types through the public functions `can_cast` and
 * `cast_array`. Small builders make typed arrays from optional values, and `cells` turns a result
 * into strings so that whole columns can be compared at once, nulls included. One test runs a
 * table of inputs into both text types, one covers values and types that have no text form, and
 * one reads text into dates and timestamps and writes it back.
 */
#include "platform/query/cast.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/columnar/builder.h"
#include "platform/query/exec_test_util.h"

namespace query {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TimeUnit;
using testing::cell;

// A null slot comes out as "NULL", so the expected lists can state where nulls belong.
std::vector<std::string> cells(const ArrayRef& a) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < a->length(); ++i) out.push_back(cell(a, i));
  return out;
}

ArrayRef dates(std::vector<std::optional<int32_t>> v) {
  columnar::Date32Builder b(DataType::date32(), 0);
  for (auto x : v) b.append_option(x);
  return b.finish();
}

// Builds an array of any primitive temporal type from its stored numbers; an empty optional
// becomes a null slot.
template <class T>
ArrayRef temporal(const DataType& type, std::vector<std::optional<typename T::CType>> v) {
  columnar::PrimitiveBuilder<T> b(type, 0);
  for (auto x : v) b.append_option(x);
  return b.finish();
}

// Without a `zone` the type has no time zone, and its text then ends without an offset.
ArrayRef stamps(TimeUnit unit, std::vector<std::optional<int64_t>> v,
                std::optional<std::string> zone = std::nullopt) {
  return temporal<columnar::TimestampType>(DataType::timestamp(unit, std::move(zone)),
                                           std::move(v));
}

// The ends of the int64 range reach the widest arithmetic. In seconds, `kMin` falls at 08:29:52 of
// its day, so that day's midnight is 30592 seconds below what int64 can hold.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Dates, timestamps and times of day as ISO 8601 text: the day, 'T', the time, the fraction
// the value needs in groups of three digits, the zone's offset; years beyond four digits
// and before year 0 keep their sign.
TEST(SqlCast, TemporalValuesWriteIsoText) {
  // Values of -1 appear in several units because they show rounding down: one tick before 1970
  // must fall on 1969-12-31 and not on day 0. The date32 row also steps over both limits of the
  // four-digit year: -719528 is 0000-01-01 and the day before it is "-0001-12-31", while 2932897
  // is the first day of year 10000.
  struct Case {
    std::string name;
    ArrayRef input;
    std::vector<std::string> want;
  } cases[] = {
      {"date32",
       dates({0, 19753, -1, 11016, -719528, -719529, 2932897, std::nullopt}),
       {"1970-01-01", "2024-01-31", "1969-12-31", "2000-02-29", "0000-01-01", "-0001-12-31",
        "+10000-01-01", "NULL"}},
      {"date64 gives its day",
       temporal<columnar::Date64Type>(DataType::date64(), {86'400'000, -1, 1'706'659'200'000}),
       {"1970-01-02", "1969-12-31", "2024-01-31"}},
      {"seconds",
       stamps(TimeUnit::Second, {0, 1'706'702'703, -1, std::nullopt}),
       {"1970-01-01T00:00:00", "2024-01-31T12:05:03", "1969-12-31T23:59:59", "NULL"}},
      {"milliseconds",
       stamps(TimeUnit::Millisecond, {1'706'702'703'250, 1'706'702'703'000, -1}),
       {"2024-01-31T12:05:03.250", "2024-01-31T12:05:03", "1969-12-31T23:59:59.999"}},
      {"microseconds",
       stamps(TimeUnit::Microsecond, {1, 1'000, 1'500'000, -1}),
       {"1970-01-01T00:00:00.000001", "1970-01-01T00:00:00.001", "1970-01-01T00:00:01.500",
        "1969-12-31T23:59:59.999999"}},
      {"nanoseconds to the ends of their range",
       stamps(TimeUnit::Nanosecond, {kMax, kMin, 1}),
       {"2262-04-11T23:47:16.854775807", "1677-09-21T00:12:43.145224192",
        "1970-01-01T00:00:00.000000001"}},
      {"seconds to the ends of their range",
       stamps(TimeUnit::Second, {kMax, kMin}),
       {"+292277026596-12-04T15:30:07", "-292277022657-01-27T08:29:52"}},
      {"UTC", stamps(TimeUnit::Second, {0}, "UTC"), {"1970-01-01T00:00:00+00:00"}},
      {"an offset east",
       stamps(TimeUnit::Millisecond, {1'706'702'703'250}, "+05:30"),
       {"2024-01-31T17:35:03.250+05:30"}},
      {"an offset west over midnight",
       stamps(TimeUnit::Second, {3'600}, "-0200"),
       {"1969-12-31T23:00:00-02:00"}},
      {"time32 seconds",
       temporal<columnar::Time32Type>(DataType::time32(TimeUnit::Second), {0, 29'103, 86'399}),
       {"00:00:00", "08:05:03", "23:59:59"}},
      {"time64 nanoseconds",
       temporal<columnar::Time64Type>(DataType::time64(TimeUnit::Nanosecond),
                                      {29'103'000'000'001, 120'000'000}),
       {"08:05:03.000000001", "00:00:00.120"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each target has its own builder in `cast_array`, so both are run against the same expected
    // text.
    for (const DataType& to : {DataType::utf8(), DataType::large_utf8()}) {
      ASSERT_TRUE(can_cast(c.input->type(), to));
      // Strict mode is used so that a value that fails to convert shows up as an error and not as
      // an unexpected null.
      auto out = cast_array(c.input, to, false);
      // Has to be an ASSERT, as the lines below dereference the result.
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ((*out)->type(), to);
      EXPECT_TRUE((*out)->data().validate_full());
      EXPECT_EQ(cells(*out), c.want);
    }
  }
}

// What has no text: a time of day outside one day (null when safe), a named zone other than
// UTC (no zone database gives its offsets), durations.
TEST(SqlCast, TemporalValuesWithoutText) {
  // One value inside the day and one just past each end: 86400000 milliseconds is the first tick
  // of the next day, and -1 is the last tick of the day before.
  auto times = temporal<columnar::Time32Type>(DataType::time32(TimeUnit::Millisecond),
                                              {1'000, 86'400'000, -1});
  EXPECT_EQ(cells(*cast_array(times, DataType::utf8(), true)),
            (std::vector<std::string>{"00:00:01", "NULL", "NULL"}));
  auto failed = cast_array(times, DataType::utf8(), false);
  ASSERT_FALSE(failed);
  // Slots are converted in order and the first failure ends the cast, so the message names
  // 86400000 and not -1.
  EXPECT_EQ(failed.error().to_string(),
            "Arrow error: Cast error: Can't cast value 86400000 to type Utf8");

  const DataType paris = DataType::timestamp(TimeUnit::Second, "Europe/Paris");
  EXPECT_FALSE(can_cast(paris, DataType::utf8()));
  // The cast fails although `safe` is true, because `safe` covers single values and not a pair of
  // types that has no cast.
  auto refused = cast_array(stamps(TimeUnit::Second, {0}, "Europe/Paris"), DataType::utf8(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Arrow error: Cast error: Casting from " +
                                             paris.to_string() + " to Utf8 not supported");
  EXPECT_FALSE(can_cast(DataType::duration(TimeUnit::Second), DataType::utf8()));
}

// Text reads back as the dates and timestamps it was written from, by the rules literals
// are read with; text that does not read is null when safe and an error otherwise.
TEST(SqlCast, TextReadsAsDatesAndTimestamps) {
  // A plain date, a date with a time, a day the calendar does not have, and a null. The second is
  // what separates the targets: it reads as a timestamp but not as a Date32.
  auto texts = testing::str({"2024-01-31", "2024-01-31T12:05:03.250", "2024-02-30", std::nullopt});
  const DataType ms = DataType::timestamp(TimeUnit::Millisecond);
  // A Date32 cell prints as its stored day count, so 2024-01-31 appears as 19753.
  EXPECT_EQ(cells(*cast_array(texts, DataType::date32(), true)),
            (std::vector<std::string>{"19753", "NULL", "NULL", "NULL"}));
  auto read = cast_array(texts, ms, true);
  ASSERT_TRUE(read) << read.error().to_string();
  // Writes the timestamps back to text. The plain date returns with midnight added, and ".250"
  // survives because the unit is milliseconds. Strict mode passes here because slots that are
  // already null are not failures.
  EXPECT_EQ(
      cells(*cast_array(*read, DataType::utf8(), false)),
      (std::vector<std::string>{"2024-01-31T00:00:00", "2024-01-31T12:05:03.250", "NULL", "NULL"}));
  auto failed = cast_array(texts, DataType::date32(), false);
  ASSERT_FALSE(failed);
  // The first text reads as a date, so the error names the second.
  EXPECT_EQ(failed.error().to_string(),
            "Arrow error: Cast error: Cannot cast string '2024-01-31T12:05:03.250' to value of "
            "Date32 type");
  // Every other pair is the columnar kernel's.
  EXPECT_EQ(cells(*cast_array(testing::i64({7, std::nullopt}), DataType::utf8(), false)),
            (std::vector<std::string>{"7", "NULL"}));
}

}  // namespace
}  // namespace query
