/*
 * Casts between text and temporal types here and hands every other pair of types to the columnar
 * kernel. `can_cast` and `cast_array` test the same two predicates, so a pair handled here is
 * accepted by both. Text is read slot by slot through `convert_literal`. In the other direction
 * `text_form` describes the source type once, the array is cast to int64 ticks, and `append_text`
 * formats each tick by that description. Nulls stay null; a value that does not convert becomes
 * null with `safe` and ends the whole cast without it.
 */
#include "platform/query/cast.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/query/physical_expr.h"
#include "platform/query/scalar_value.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace {

namespace cc = columnar::compute;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::TimeUnit;
using columnar::TypeId;

bool is_text(const DataType& t) {
  return t.id() == TypeId::Utf8 || t.id() == TypeId::LargeUtf8;
}

// ---- text to dates and timestamps ----

bool reads_as_temporal(const DataType& from, const DataType& to) {
  // Only these two targets are read here; text to any other temporal type, such as Date64, goes to
  // the kernel.
  return is_text(from) && (to.id() == TypeId::Date32 || to.id() == TypeId::Timestamp);
}

// Each text read as a literal of `to` is; one that does not read is null with `safe`.
template <class T, class Text>
Result<ArrayRef> read_temporal_as(const Text& texts, const DataType& to, bool safe) {
  columnar::PrimitiveBuilder<T> out(to, texts.length());
  for (int64_t i = 0; i < texts.length(); ++i) {
    if (texts.is_null(i)) {
      out.append_null();
      continue;
    }
    auto v = convert_literal(ScalarValue::utf8(texts.value(i)), to);
    if (!v && !safe) {
      return std::unexpected(
          QueryError::arrow(fmt::format("Cast error: Cannot cast string '{}' to value of {} type",
                                        texts.value(i), to.to_string())));
    }
    // A failed read gets this far only with `safe`, so the empty optional becomes a null slot.
    out.append_option(v ? v->scalar().template value<T>() : std::nullopt);
  }
  return ArrayRef(out.finish());
}

template <class Text>
Result<ArrayRef> read_temporal(const Text& texts, const DataType& to, bool safe) {
  // `reads_as_temporal` admits only Date32 and Timestamp, so whatever is not Date32 is a
  // timestamp.
  if (to.id() == TypeId::Date32) return read_temporal_as<columnar::Date32Type>(texts, to, safe);
  return read_temporal_as<columnar::TimestampType>(texts, to, safe);
}

// ---- dates, timestamps and times of day to text ----

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t ticks_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Millisecond:
      return 1'000;
    case TimeUnit::Microsecond:
      return 1'000'000;
    case TimeUnit::Nanosecond:
      return kNanosPerSecond;
  }
  return 1;
}

// Rounds towards negative infinity, where `/` rounds towards zero. One second before 1970 is -1 /
// 86400: the quotient is 0 with remainder -1, the signs differ, and the result is day -1 instead
// of day 0.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// "YYYY-MM-DD" of a day counted from 1970-01-01, proleptic Gregorian.
void append_date(std::string& out, int64_t days) {
  // Counts days from 0000-03-01, so a leap day is the last day of its year. Day 19753 gives z
  // 739221, era 5, doe 8736, yoe 23, doy 336 and mp 10, which is 2024-01-31.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 from a negative z makes the truncating
  // division round down, so `doe` is never negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  auto to = std::back_inserter(out);
  if (year < 0) {
    // The sign is written apart from the padded number because a width counts the sign: -1 has to
    // give "-0001", not "-001".
    fmt::format_to(to, "-{:04}", -year);
  } else if (year > 9999) {
    fmt::format_to(to, "+{}", year);
  } else {
    fmt::format_to(to, "{:04}", year);
  }
  fmt::format_to(to, "-{:02}-{:02}", month, day);
}

// "HH:MM:SS" and the fraction the nanoseconds need, in groups of three digits.
void append_time_of_day(std::string& out, int64_t nanos) {
  // `nanos` must lie within one day, from 0 up to but not including 86400 seconds; `append_text`
  // makes sure of that.
  const int64_t seconds = nanos / kNanosPerSecond, fraction = nanos % kNanosPerSecond;
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (fraction == 0) return;
  // The shortest group that loses nothing is chosen: 120000000 gives ".120", 1000 gives ".000001"
  // and 1 gives ".000000001".
  if (fraction % 1'000'000 == 0) {
    fmt::format_to(to, ".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    fmt::format_to(to, ".{:06}", fraction / 1'000);
  } else {
    fmt::format_to(to, ".{:09}", fraction);
  }
}

// The offset from UTC, in seconds, of a zone written "UTC", "Z", "+HH:MM", "+HHMM" or
// "+HH" (either sign); none for a named zone.
std::optional<int64_t> zone_offset(std::string_view zone) {
  if (zone == "UTC" || zone == "Z") return 0;
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  const bool negative = zone[0] == '-';
  zone.remove_prefix(1);
  // Takes two digits off the front of `zone`, so what is left afterwards shows whether minutes or
  // stray characters follow.
  auto two = [&](int64_t& out) {
    if (zone.size() < 2 || !isdigit(zone[0]) || !isdigit(zone[1])) return false;
    out = (zone[0] - '0') * 10 + (zone[1] - '0');
    zone.remove_prefix(2);
    return true;
  };
  int64_t hours = 0, minutes = 0;
  if (!two(hours)) return std::nullopt;
  if (!zone.empty()) {
    if (zone[0] == ':') zone.remove_prefix(1);
    // Once anything follows the hours, two minute digits must end the text, so "+05:" and
    // "+05:300" are refused. "+05:30" gives 19800.
    if (!two(minutes) || !zone.empty()) return std::nullopt;
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  const int64_t offset = (hours * 60 + minutes) * 60;
  return negative ? -offset : offset;
}

// How one temporal type is written as text; none for a type that has no text form.
struct TextForm {
  enum class Kind { Date, Timestamp, TimeOfDay } kind;
  int64_t ticks_per_second = 1;        // Date: ticks per day instead
  std::optional<int64_t> zone_offset;  // Timestamp with a zone: seconds east of UTC
};

// Decides both whether a type can be written and how, so `writes_as_text` and `write_temporal`
// cannot disagree.
std::optional<TextForm> text_form(const DataType& t) {
  using Kind = TextForm::Kind;
  switch (t.id()) {
    case TypeId::Date32:
      return TextForm{Kind::Date, 1, std::nullopt};
    case TypeId::Date64:
      // Date64 counts milliseconds, so a day is 86400000 ticks.
      return TextForm{Kind::Date, kSecondsPerDay * 1000, std::nullopt};
    case TypeId::Time32:
    case TypeId::Time64:
      return TextForm{Kind::TimeOfDay, ticks_per_second(t.time_unit()), std::nullopt};
    case TypeId::Timestamp: {
      TextForm form{Kind::Timestamp, ticks_per_second(t.time_unit()), std::nullopt};
      if (t.timezone()) {
        form.zone_offset = zone_offset(*t.timezone());
        // A zone whose offset cannot be worked out leaves the type without a text form, rather
        // than having it written as if it were UTC.
        if (!form.zone_offset) return std::nullopt;
      }
      return form;
    }
    default:
      return std::nullopt;
  }
}

bool writes_as_text(const DataType& from, const DataType& to) {
  return is_text(to) && text_form(from).has_value();
}

// One value as text; false for a time of day outside one day.
bool append_text(std::string& out, const TextForm& form, int64_t ticks) {
  using Kind = TextForm::Kind;
  // These two have meaning only for times and timestamps. For dates `ticks_per_second` holds ticks
  // per day, and the Date branch uses neither.
  const __int128 per_day = __int128{kSecondsPerDay} * form.ticks_per_second;
  const __int128 nanos_per_tick = kNanosPerSecond / form.ticks_per_second;
  switch (form.kind) {
    case Kind::Date:
      append_date(out, static_cast<int64_t>(floor_div(ticks, form.ticks_per_second)));
      return true;
    case Kind::TimeOfDay:
      if (ticks < 0 || ticks >= per_day) return false;
      append_time_of_day(out, static_cast<int64_t>(ticks * nanos_per_tick));
      return true;
    case Kind::Timestamp: {
      // The wall time in the zone: the instant moved by the zone's offset.
      const __int128 wall = ticks + __int128{form.zone_offset.value_or(0)} * form.ticks_per_second;
      // With 3600 seconds at "-0200", wall is -3600, the day is -1 and 82800 seconds remain,
      // giving 1969-12-31T23:00:00. The 128-bit type is needed at the ends of the range: adding an
      // offset can pass int64, and so can the midnight before the smallest value.
      const __int128 days = floor_div(wall, per_day);
      append_date(out, static_cast<int64_t>(days));
      out += 'T';
      append_time_of_day(out, static_cast<int64_t>((wall - days * per_day) * nanos_per_tick));
      if (form.zone_offset) {
        // The sign is kept apart from the magnitude, so an offset of minus thirty minutes still
        // shows its minus as "-00:30".
        const int64_t offset = *form.zone_offset, magnitude = offset < 0 ? -offset : offset;
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+',
                       magnitude / 3600, magnitude / 60 % 60);
      }
      return true;
    }
  }
  return false;
}

template <class Builder>
Result<ArrayRef> write_temporal(const ArrayRef& array, const DataType& to, bool safe) {
  // Dereferenced without a check, so callers must have seen `writes_as_text` return true for this
  // pair.
  const TextForm form = *text_form(array->type());
  // The stored numbers, whatever their width.
  QUARN_ASSIGN_OR_RETURN(ArrayRef stored, lift(cc::cast(*array, DataType::int64())));
  // A view into `stored`, which has to stay alive for the whole loop.
  const auto& ticks = static_cast<const columnar::Int64Array&>(*stored);
  Builder out(ticks.length());
  std::string text;
  for (int64_t i = 0; i < ticks.length(); ++i) {
    if (ticks.is_null(i)) {
      out.append_null();
      continue;
    }
    text.clear();
    if (append_text(text, form, ticks.value(i))) {
      out.append(text);
    } else if (safe) {
      out.append_null();
    } else {
      return std::unexpected(QueryError::arrow(fmt::format(
          "Cast error: Can't cast value {} to type {}", ticks.value(i), to.to_string())));
    }
  }
  return ArrayRef(out.finish());
}

}  // namespace

// A new kind of cast has to be added both here and in `cast_array`, or the two will give different
// answers.
bool can_cast(const DataType& from, const DataType& to) {
  return reads_as_temporal(from, to) || writes_as_text(from, to) || cc::can_cast_types(from, to);
}

Result<ArrayRef> cast_array(const ArrayRef& array, const DataType& to, bool safe) {
  const DataType& from = array->type();
  // Comes first, so equal types return the input array itself and no value is converted.
  if (from == to) return array;
  if (reads_as_temporal(from, to)) {
    if (from.id() == TypeId::Utf8)
      return read_temporal(static_cast<const columnar::StringArray&>(*array), to, safe);
    return read_temporal(static_cast<const columnar::LargeStringArray&>(*array), to, safe);
  }
  if (writes_as_text(from, to)) {
    if (to.id() == TypeId::Utf8) return write_temporal<columnar::StringBuilder>(array, to, safe);
    return write_temporal<columnar::LargeStringBuilder>(array, to, safe);
  }
  // Pairs that neither predicate accepts end here, including a timestamp in a named zone to text,
  // which the kernel refuses with its own error.
  return lift(cc::cast(*array, to, cc::CastOptions{safe}));
}

}  // namespace query
