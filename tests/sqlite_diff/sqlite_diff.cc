/*
 * Runs random table operations and queries against the engine and an in-memory SQLite database,
 * and returns a report of the first difference or nothing if both agree. `Generator` draws rows
 * and predicates from a seed, each predicate in both dialects. `Run` applies a step to the engine
 * first and then to `Sqlite`, and after it compares query answers. Cells on both sides are turned
 * into the same text form before they are compared, so a value that one side cannot hold needs a
 * matching rule on the other. A separate case checks nulls in the legacy layout.
 */
#include "tests/sqlite_diff/sqlite_diff.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "quarn-sql/exec.h"
#include "quarn/builder.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/optimize/commit.h"
#include "quarn/dataset/row_count.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/take.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/update.h"
#include "quarn/index/create.h"
#include "quarn/index/optimize.h"

namespace quarn::sqlite_diff {

namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using columnar::SchemaRef;

// ---- the table -----------------------------------------------------------------------------

enum Column { kId, kI, kF, kG, kS, kD, kB, kTags, kColumns };
// Indexed by `Column`, so the order must match the enum. The names serve both sides: they are the
// engine's field names and the columns of SQLite's table `t`.
constexpr std::array<const char*, kColumns> kNames = {"id", "i", "f", "g", "s", "d", "b", "tags"};

// One row as both sides receive it. An empty optional is a null; `id` is the key and cannot be
// null.
struct Row {
  int64_t id = 0;
  std::optional<int32_t> i;
  std::optional<double> f;
  std::optional<float> g;
  std::optional<std::string> s;
  std::optional<int32_t> d;  // days since 1970-01-01
  std::optional<bool> b;
  std::optional<std::vector<std::string>> tags;
};

// Builds the fields in the order of `columns`, which `batch_of` also follows for the arrays, so
// the two line up by position. Only `id` is declared non-nullable.
SchemaRef schema_of(const std::vector<Column>& columns) {
  using columnar::Field;
  columnar::Fields fields;
  for (Column c : columns) {
    switch (c) {
      case kId:
        fields.push_back(Field::make("id", DataType::int64(), false));
        break;
      case kI:
        fields.push_back(Field::make("i", DataType::int32()));
        break;
      case kF:
        fields.push_back(Field::make("f", DataType::float64()));
        break;
      case kG:
        fields.push_back(Field::make("g", DataType::float32()));
        break;
      case kS:
        fields.push_back(Field::make("s", DataType::utf8()));
        break;
      case kD:
        fields.push_back(Field::make("d", DataType::date32()));
        break;
      case kB:
        fields.push_back(Field::make("b", DataType::boolean()));
        break;
      case kTags:
        fields.push_back(
            Field::make("tags", DataType::list(Field::make("item", DataType::utf8()))));
        break;
      case kColumns:
        break;
    }
  }
  return columnar::Schema::make(std::move(fields));
}

std::vector<Column> all_columns() {
  return {kId, kI, kF, kG, kS, kD, kB, kTags};
}

// Collects one member of each row through `get`, which returns an optional, and hands them over as
// a nullable array of type `T`. Text, boolean and list columns are built separately in
// `column_array`.
template <class T, class F>
ArrayRef primitive(const std::vector<Row>& rows, F get) {
  std::vector<std::optional<typename T::CType>> values;
  for (const Row& row : rows) values.push_back(get(row));
  return T::from(std::span<const std::optional<typename T::CType>>(values));
}

ArrayRef column_array(const std::vector<Row>& rows, Column c) {
  switch (c) {
    case kId:
      return primitive<columnar::Int64Array>(rows,
                                             [](const Row& r) { return std::optional(r.id); });
    case kI:
      return primitive<columnar::Int32Array>(rows, [](const Row& r) { return r.i; });
    case kF:
      return primitive<columnar::Float64Array>(rows, [](const Row& r) { return r.f; });
    case kG:
      return primitive<columnar::Float32Array>(rows, [](const Row& r) { return r.g; });
    case kD:
      return primitive<columnar::Date32Array>(rows, [](const Row& r) { return r.d; });
    case kS: {
      std::vector<std::optional<std::string_view>> values;
      for (const Row& row : rows)
        values.push_back(row.s ? std::optional<std::string_view>(*row.s) : std::nullopt);
      return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(values));
    }
    case kB: {
      std::vector<std::optional<bool>> values;
      for (const Row& row : rows) values.push_back(row.b);
      return columnar::BooleanArray::from(std::span<const std::optional<bool>>(values));
    }
    case kTags: {
      std::vector<int32_t> offsets{0};
      std::vector<std::string_view> items;
      // A plain bool array is used because `std::vector<bool>` packs its bits and cannot be viewed
      // as a span of `bool`.
      std::unique_ptr<bool[]> valid(new bool[rows.size() + 1]);
      for (size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        if (row.tags) items.insert(items.end(), row.tags->begin(), row.tags->end());
        // A null list adds no items and so repeats the previous offset; `valid` is what tells it
        // from an empty list. The rows [l01, l02], null, [l03] give the offsets 0, 2, 2, 3 and the
        // flags true, false, true.
        offsets.push_back(int32_t(items.size()));
        valid[k] = row.tags.has_value();
      }
      auto list = columnar::ListArray::make(
          std::move(offsets), columnar::StringArray::from(std::span<const std::string_view>(items)),
          columnar::Bitmap::from_bools(std::span<const bool>(valid.get(), rows.size())),
          schema_of({kTags})->field(0)->type().value_field());
      return list ? ArrayRef(*list) : nullptr;
    }
    case kColumns:
      break;
  }
  return nullptr;
}

// Turns rows into one record batch holding just `columns`, in that order. The result is a null
// pointer if the batch cannot be made.
RecordBatchRef batch_of(const std::vector<Row>& rows, const std::vector<Column>& columns) {
  std::vector<ArrayRef> arrays;
  for (Column c : columns) arrays.push_back(column_array(rows, c));
  auto batch =
      columnar::RecordBatch::make(schema_of(columns), std::move(arrays), int64_t(rows.size()));
  return batch ? *batch : nullptr;
}

// ---- texts of values, the same on both sides -------------------------------------------------

std::string date_text(int32_t days) {
  // Day 18262 becomes 2020-01-01. The zero padding matters beyond display: SQLite stores dates as
  // this text, and only with a fixed width does comparing the texts order them as dates.
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

// Keeps the sign of a zero, so -0.0 and 0.0 count as different answers for column `f`. NaN has one
// spelling whatever its sign, because both signs count as the same answer.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (v == 0 && std::signbit(v)) return "-0";
  return fmt::format("{}", v);
}

// A float's text; a zero shows no sign, as SQLite keeps none for a REAL zero.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (v == 0) return "0";
  return fmt::format("{}", v);
}

// Adds quotes but escapes nothing, so the text must not contain a single quote. The strings,
// labels, dates and list texts made here keep to that.
std::string sql_quoted(std::string_view s) {
  return fmt::format("'{}'", s);
}

// Writes a list as JSON, for example ["l01","l03"], and an empty one as []. SQLite stores exactly
// this text, and `labels` reads it back there with `json_each`, so the form must stay valid JSON.
std::string tags_text(const std::vector<std::string>& tags) {
  std::vector<std::string> items;
  for (const std::string& t : tags) items.push_back(fmt::format("\"{}\"", t));
  return fmt::format("[{}]", fmt::join(items, ","));
}

// The text of one engine cell of a column of the table's types.
std::string engine_cell(const columnar::Array& array, int64_t i) {
  // A null is the bare word NULL, while strings are shown in quotes, so the two cannot be confused
  // in a comparison.
  if (array.is_null(i)) return "NULL";
  switch (array.type().id()) {
    case columnar::TypeId::Int64:
      return fmt::format("{}", columnar::as<columnar::Int64Array>(array)->value(i));
    case columnar::TypeId::Int32:
      return fmt::format("{}", columnar::as<columnar::Int32Array>(array)->value(i));
    case columnar::TypeId::Float64:
      return double_text(columnar::as<columnar::Float64Array>(array)->value(i));
    case columnar::TypeId::Float32:
      return float_text(columnar::as<columnar::Float32Array>(array)->value(i));
    case columnar::TypeId::Utf8:
      return sql_quoted(columnar::as<columnar::StringArray>(array)->value(i));
    case columnar::TypeId::Date32:
      return date_text(columnar::as<columnar::Date32Array>(array)->value(i));
    case columnar::TypeId::Boolean:
      return columnar::as<columnar::BooleanArray>(array)->value(i) ? "true" : "false";
    case columnar::TypeId::List: {
      const auto* list = columnar::as<columnar::ListArray>(array);
      ArrayRef items = list->value(i);
      const auto* strings = columnar::as<columnar::StringArray>(*items);
      std::vector<std::string> tags;
      for (int64_t k = 0; strings && k < items->length(); ++k) tags.emplace_back(strings->value(k));
      return tags_text(tags);
    }
    default:
      // A column of an unexpected type shows its type name, which matches no SQLite cell and
      // therefore surfaces as a difference.
      return "<" + array.type().to_string() + ">";
  }
}

// ---- SQLite -------------------------------------------------------------------------------------

// SQLite's value of a double of the table: NaN is stored as +infinity.
double sqlite_double(double v) {
  // SQLite turns a NaN into NULL, which would lose the value. Positive infinity can take its place
  // because it equals itself and is greater than every finite number, and because the generator
  // never makes a real infinity that it could be mistaken for.
  return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
}

// A literal SQLite reads back as `v` exactly (it spells infinity as an overflowing number).
std::string sqlite_number(double v) {
  if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
  // Seventeen significant digits are enough to bring any finite double back unchanged. The float
  // 0.1f, widened to a double, is written as 0.10000000149011612.
  return fmt::format("{:.17g}", v);
}

// Holds the expected state of the table. Column `f` is stored twice: `f` is the number that
// predicates and orderings use, with NaN as infinity, and `f_text` is the text that answers show,
// which also keeps the sign of a zero. Whatever writes one of them has to write the other.
class Sqlite {
 public:
  Sqlite() {
    sqlite3_open(":memory:", &db_);
    // SQLite's LIKE ignores the case of ASCII letters by default, so `s LIKE 'a%'` would also
    // match the string "A" that the generator uses.
    exec("PRAGMA case_sensitive_like = ON");
    // SQLite has no date, boolean or list type: `d` holds the text of `date_text`, `b` holds 0 or
    // 1, and `tags` holds the JSON of `tags_text`.
    exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, f REAL, f_text TEXT, g REAL, s TEXT, "
        "d TEXT, b INTEGER, tags TEXT)");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // The error text, none on success.
  std::optional<std::string> exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return std::nullopt;
    // The message belongs to SQLite and is copied before it is freed.
    std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    return text + " in: " + sql;
  }

  // The rows of `sql`, whose result columns are `columns` in order, as cell texts.
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<Column>& columns,
                                             std::string& error) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // A statement that fails to prepare leaves `stmt` null, so this early return has nothing to
    // finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      error = std::string(sqlite3_errmsg(db_)) + " in: " + sql;
      return out;
    }
    int step;
    // The loop ends either at the end of the rows or on an error, and the test after it tells the
    // two apart. `error` is not touched on success, so callers pass an empty string and check
    // whether it is still empty; rows read before a failure are still returned.
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (size_t k = 0; k < columns.size(); ++k) row.push_back(cell(stmt, int(k), columns[k]));
      out.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) error = std::string(sqlite3_errmsg(db_)) + " in: " + sql;
    sqlite3_finalize(stmt);
    return out;
  }

  // Reads the first column of the first row. On failure the result is -1 and `error` is set, so
  // callers look at `error` before they use the number.
  int64_t count(const std::string& sql, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    } else {
      error = std::string(sqlite3_errmsg(db_)) + " in: " + sql;
    }
    sqlite3_finalize(stmt);
    return n;
  }

  // The ids present now, in ascending order. The cell text of an id is plain decimal, so it
  // converts straight back to a number.
  std::set<int64_t> ids() {
    std::string error;
    std::set<int64_t> out;
    for (const auto& row : rows("SELECT id FROM t", {kId}, error)) out.insert(std::stoll(row[0]));
    return out;
  }

  // Writes `row` (a new id); only `columns` of it, the others null.
  std::optional<std::string> insert(const Row& row, const std::vector<Column>& columns) {
    return exec("INSERT INTO t(id, i, f, f_text, g, s, d, b, tags) VALUES (" +
                values_text(row, columns) + ")");
  }

  // Sets `columns` (the key aside) of the row with `row.id` to `row`'s values.
  std::optional<std::string> update(const Row& row, const std::vector<Column>& columns) {
    std::vector<std::string> sets;
    for (Column c : columns) {
      if (c == kId) continue;
      // One table column becomes two assignments here, so that the number and its shown text stay
      // in step.
      if (c == kF) {
        sets.push_back("f = " + sql_value(row, kF));
        sets.push_back("f_text = " +
                       (row.f ? sql_quoted(double_text(*row.f)) : std::string("NULL")));
      } else {
        sets.push_back(fmt::format("{} = {}", kNames[c], sql_value(row, c)));
      }
    }
    // With only the key in `columns` there is nothing to set, and an UPDATE with an empty SET list
    // would be a syntax error.
    if (sets.empty()) return std::nullopt;
    return exec(fmt::format("UPDATE t SET {} WHERE id = {}", fmt::join(sets, ", "), row.id));
  }

  // The SQL literal of one cell, written in the form the table stores: a NaN as 9e999, a date as
  // quoted text, a boolean as 1 or 0, a list as quoted JSON. A float is widened to a double first,
  // since SQLite's REAL is a double.
  static std::string sql_value(const Row& r, Column c) {
    switch (c) {
      case kId:
        return fmt::format("{}", r.id);
      case kI:
        return r.i ? fmt::format("{}", *r.i) : "NULL";
      case kF:
        return r.f ? sqlite_number(sqlite_double(*r.f)) : "NULL";
      case kG:
        return r.g ? sqlite_number(sqlite_double(double(*r.g))) : "NULL";
      case kS:
        return r.s ? sql_quoted(*r.s) : "NULL";
      case kD:
        return r.d ? sql_quoted(date_text(*r.d)) : "NULL";
      case kB:
        return r.b ? (*r.b ? "1" : "0") : "NULL";
      case kTags:
        return r.tags ? sql_quoted(tags_text(*r.tags)) : "NULL";
      case kColumns:
        break;
    }
    return "NULL";
  }

 private:
  // Emits nine values in the fixed order that `insert` names, whatever the order of `columns`. A
  // source with only `id` 5 and `i` 7 gives 5, 7 and then seven NULLs, two of which stand for `f`
  // and `f_text`.
  static std::string values_text(const Row& row, const std::vector<Column>& columns) {
    const auto has = [&](Column c) {
      return std::find(columns.begin(), columns.end(), c) != columns.end();
    };
    std::vector<std::string> values;
    for (Column c : all_columns()) {
      const std::string value = has(c) ? sql_value(row, c) : "NULL";
      values.push_back(value);
      if (c == kF) values.push_back(has(c) && row.f ? sql_quoted(double_text(*row.f)) : "NULL");
    }
    return fmt::format("{}", fmt::join(values, ", "));
  }

  // Converts a result cell to the text that `engine_cell` would give for the same value. Position
  // `k` of the statement must really be column `c`, as nothing in the result is checked against
  // it.
  static std::string cell(sqlite3_stmt* stmt, int k, Column c) {
    // This test has to come first: for a NULL cell `sqlite3_column_text` returns a null pointer,
    // from which no string may be built.
    if (sqlite3_column_type(stmt, k) == SQLITE_NULL) return "NULL";
    const auto text = [&] {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, k)));
    };
    switch (c) {
      case kId:
      case kI:
        return fmt::format("{}", sqlite3_column_int64(stmt, k));
      case kF:
        return text();  // the f_text column
      case kG: {
        const double v = sqlite3_column_double(stmt, k);
        // Narrowing gives back the original float exactly, because the stored double was widened
        // from it.
        return std::isinf(v) ? "NaN" : float_text(float(v));  // NaN is held as +infinity
      }
      case kS:
        return sql_quoted(text());
      case kD:
      case kTags:
        return text();
      case kB:
        return sqlite3_column_int64(stmt, k) ? "true" : "false";
      case kColumns:
        break;
    }
    return "?";
  }

  sqlite3* db_ = nullptr;
};

// The SQLite expression that reads column `c` as the answers show it.
std::string sqlite_select(Column c) {
  // Only `f` differs: its number in SQLite cannot show NaN or a negative zero, so answers take the
  // text column instead.
  return c == kF ? "f_text" : kNames[c];
}

// ---- the generator --------------------------------------------------------------------------

// A predicate in the two dialects, with what it holds that the NOT combinator must know.
struct Pred {
  // The two texts must select the same rows. They differ only where the dialects do, as for dates,
  // booleans, NaN and label tests.
  std::string engine;
  std::string sqlite;
  // An IN list holding NULL, or an IS TRUE / IS FALSE test: their negations are the cases
  // behind `negation_and_widening_cases`.
  bool guarded_under_not = false;
};

// Chosen for edge cases: an empty text, prefixes of one another, an upper-case letter, and the
// LIKE wildcards as ordinary characters.
const std::vector<std::string> kStrings = {"", "a", "ab", "abc", "b", "ba", "c", "A", "a_b", "x%"};
const std::vector<std::string> kLabels = {"l01", "l02", "l03", "l04"};
const std::vector<double> kDoubles = {-1.5, -0.0, 0.0, 0.5, 1.0, 2.25, 3.0, 100.0};
// The first four are multiples of a quarter and exact in both widths. 0.1f and 0.3f are not:
// widened to a double, 0.1f is slightly more than the double 0.1, so comparing it with the literal
// 0.1 depends on the width used.
const std::vector<float> kFloats = {-2.0f, 0.5f, 1.5f, 3.25f, 0.1f, 0.3f};
constexpr int32_t kFirstDay = 18262;  // 2020-01-01

// All random choices come from the one engine `random_`, so the sequence of draws is the case.
// Adding, dropping or reordering a draw changes everything after it for the same seed. The
// standard leaves the distributions' algorithms open, and the order in which function arguments
// draw as well, so a seed is only sure to repeat with the same toolchain.
class Generator {
 public:
  // `nulls`: whether the layout keeps nulls of fixed-width and list columns and tells an
  // empty text from a null one (the 0.1 layout stores neither).
  Generator(uint64_t seed, bool guarded, bool nulls, bool empty_lists, bool life)
      : random_(seed), guarded_(guarded), nulls_(nulls), empty_lists_(empty_lists), life_(life) {}

  bool nulls() const { return nulls_; }
  bool empty_lists() const { return empty_lists_; }
  // Whether the cases of `Settings::table_life_cases` are made.
  bool life() const { return life_; }

  // Uniform in 0 to n - 1; `n` must be at least 1.
  int below(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random_)); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <class T>
  const T& pick(const std::vector<T>& values) {
    // Needs a non-empty vector and returns a reference into it. When the vector is a temporary,
    // the result must be copied or used up within the same expression.
    return values[size_t(below(int(values.size())))];
  }

  // Draws a row in a fixed column order. The ranges are small on purpose of matching: `i` lies in
  // -5 to 20 and the dates in the 60 days from 2020-01-01 to 2020-02-29, the same ranges from
  // which `compare` takes its constants.
  Row row(int64_t id) {
    Row r;
    r.id = id;
    // A layout that keeps no nulls gets a chance of zero, so its fixed-width columns are always
    // filled. Text may be null in either case.
    const double nulls = nulls_ ? 0.15 : 0.0;
    if (!chance(nulls)) r.i = below(26) - 5;
    if (!chance(nulls))
      r.f = chance(0.1) ? a_nan() : chance(0.7) ? pick(kDoubles) : below(40) * 0.25 - 3;
    if (!chance(nulls))
      r.g = life_ && chance(0.2) ? float(chance(0.5) ? a_nan() : a_zero()) : pick(kFloats);
    if (!chance(0.15)) r.s = pick(kStrings);
    // Where an empty text reads back as null, the two sides would differ by design, so another
    // text takes its place.
    if (!nulls_ && r.s && r.s->empty()) r.s = "e";
    if (!chance(nulls)) r.d = kFirstDay + below(60);
    if (!chance(nulls)) r.b = chance(0.5);
    // Each label is taken on its own in the order of `kLabels`, so a list never repeats one.
    // Without `empty_lists_` a list is never null, and one that came out empty receives a single
    // label.
    if (!chance(empty_lists_ ? nulls : 0.0)) {
      std::vector<std::string> tags;
      for (const std::string& label : kLabels) {
        if (chance(0.35)) tags.push_back(label);
      }
      if (tags.empty() && !empty_lists_) tags.push_back(pick(kLabels));
      r.tags = std::move(tags);
    }
    return r;
  }

  // ---- predicates ----

  Pred same(std::string text, bool guarded = false) { return {text, text, guarded}; }

  std::string op() { return pick(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="}); }

  // A NaN: of either sign among the life cases (0.0 / 0.0 gives the one with the sign bit
  // set on x86), else the positive one.
  double a_nan() { return life_ && chance(0.5) ? -std::nan("") : std::nan(""); }
  // Draws either sign, since the sign of a zero must survive storage in `f` and must not disturb
  // comparisons.
  double a_zero() { return chance(0.5) ? -0.0 : 0.0; }

  // The float literals of the life cases: -0.0 and 0.0, NaN of either sign (SQLite's is
  // +infinity), and IN lists of doubles.
  Pred float_compare() {
    const bool wide = chance(0.5);
    const char* column = wide ? "f" : "g";
    switch (below(3)) {
      case 0: {
        // Both signs of NaN on the engine's side map to the same 9e999 on SQLite's, so the sign
        // must not matter to a comparison. The cast names the type of the column, so no widening
        // is involved.
        const std::string o = op();
        const std::string nan = chance(0.5) ? "NaN" : "-NaN";
        return {fmt::format("{} {} CAST('{}' AS {})", column, o, nan, wide ? "DOUBLE" : "FLOAT"),
                fmt::format("{} {} 9e999", column, o)};
      }
      case 1:
        return same(fmt::format("{} {} {}", column, op(), double_literal(a_zero())));
      default: {
        std::vector<std::string> engine, sqlite;
        // Builds the two lists item by item in the same order; they differ only where an item is
        // NaN.
        for (int k = 0, n = 1 + below(3); k < n; ++k) {
          if (chance(0.2)) {
            engine.push_back(fmt::format("CAST('NaN' AS {})", wide ? "DOUBLE" : "FLOAT"));
            sqlite.push_back("9e999");
            continue;
          }
          double v = wide ? pick(kDoubles) : double(pick(kFloats));
          // Values that are not multiples of a quarter are replaced. For 0.1f, four times the
          // value rounds to 0, and 0 is not 0.1f, so 1.5 is used; 3.25 gives 13 and comes back as
          // 3.25.
          if (v != std::round(v * 4) / 4) v = 1.5;  // floats a double holds exactly
          engine.push_back(wide ? double_literal(v) : float_literal(float(v)));
          sqlite.push_back(engine.back());
        }
        const std::string negated = chance(0.3) ? "NOT " : "";
        return {fmt::format("{} {}IN ({})", column, negated, fmt::join(engine, ", ")),
                fmt::format("{} {}IN ({})", column, negated, fmt::join(sqlite, ", "))};
      }
    }
  }

  // One comparison of a column with a constant. Literals that involve NaN or a signed zero on
  // purpose are left to `float_compare`, which only the life cases reach.
  Pred compare() {
    if (life_ && chance(0.15)) return float_compare();
    switch (below(8)) {
      case 0:
        return same(fmt::format("i {} {}", op(), below(26) - 5));
      case 1:
        return same(fmt::format("id {} {}", op(), below(60)));
      case 2:
        return same(fmt::format("f {} {}", op(), double_literal(pick(kDoubles))));
      case 3: {
        // Only floats that a double holds exactly, unless the widening cases are on.
        const float v = pick(kFloats);
        // The inexact floats are kept only when `guarded_` allows them; otherwise 0.1f and 0.3f
        // turn into a comparison with 1.5, which means the same in both widths.
        if (!guarded_ && double(v) != std::round(double(v) * 4) / 4)
          return same(fmt::format("g {} 1.5", op()));
        return same(fmt::format("g {} {}", op(), fmt::format("{}", v)));
      }
      case 4:
        return same(fmt::format("s {} {}", op(), sql_quoted(pick(kStrings))));
      case 5: {
        const std::string o = op();
        // SQLite compares the plain text, which works because both sides of the comparison have
        // the same fixed-width form.
        const std::string day = date_text(kFirstDay + below(60));
        return {fmt::format("d {} DATE '{}'", o, day), fmt::format("d {} '{}'", o, day)};
      }
      case 6: {
        const bool v = chance(0.5);
        return {fmt::format("b = {}", v ? "true" : "false"), fmt::format("b = {}", v ? 1 : 0)};
      }
      default:
        // Comparing an integer column with a fraction also needs widening, so it is made only when
        // `guarded_` is set.
        if (guarded_ && chance(0.3)) return same(fmt::format("i {} 1.5", op()));
        return same(fmt::format("i + 1 {} {}", op(), below(20)));
    }
  }

  // A zero goes through `double_literal` so that it keeps its sign and its decimal point.
  static std::string float_literal(float v) {
    return v == 0 ? double_literal(double(v)) : fmt::format("{}", v);
  }

  // Guarantees a decimal point, so that the number is not read as an integer: 100 becomes 100.0.
  // The sign is taken from the sign bit and not from a comparison with zero, which would lose it
  // for -0.0.
  static std::string double_literal(double v) {
    const std::string text = fmt::format("{}", std::fabs(v));
    const std::string with_point = text.find('.') == std::string::npos ? text + ".0" : text;
    return std::signbit(v) ? "-" + with_point : with_point;
  }

  // A list of one to three constants for `i` or `s`, sometimes with NULL added. With NULL in it a
  // test that finds no match is unknown instead of false, so `i NOT IN (1, NULL)` is never true;
  // such lists are marked for the NOT combinator.
  Pred in_list() {
    const bool negated = chance(0.4);
    const bool with_null = chance(0.3);
    std::vector<std::string> items;
    std::string column;
    if (chance(0.5)) {
      column = "i";
      for (int k = 0, n = 1 + below(3); k < n; ++k)
        items.push_back(fmt::format("{}", below(26) - 5));
    } else {
      column = "s";
      for (int k = 0, n = 1 + below(3); k < n; ++k) items.push_back(sql_quoted(pick(kStrings)));
    }
    if (with_null) items.push_back("NULL");
    return same(fmt::format("{} {}IN ({})", column, negated ? "NOT " : "", fmt::join(items, ", ")),
                with_null);
  }

  // Tests whether a list holds any or all of some labels. SQLite has no list functions, so its
  // side unpacks the JSON text with `json_each`. For the tags ["l01","l03"] and the labels l01 and
  // l02, "any" is true, while "all" counts one match, compares it with two and is false.
  Pred labels() {
    std::vector<std::string> chosen;
    for (const std::string& label : kLabels) {
      if (chance(0.4)) chosen.push_back(label);
    }
    // An empty label list is avoided, so both forms always have something to look for.
    if (chosen.empty()) chosen.push_back(pick(kLabels));
    std::vector<std::string> items;
    for (const std::string& label : chosen) items.push_back(sql_quoted(label));
    const std::string list = fmt::format("{}", fmt::join(items, ", "));
    const bool any = chance(0.5);
    std::string engine_list = list;
    const bool with_null = guarded_ && chance(0.2);
    if (with_null) engine_list += ", NULL";
    const std::string engine =
        fmt::format("{}(tags, [{}])", any ? "array_has_any" : "array_has_all", engine_list);
    // A NULL label is found where the list holds a null item, as any other label is found
    // (the tables' lists hold none, so it never is).
    const std::string null_item =
        with_null ? fmt::format(" {} EXISTS (SELECT 1 FROM json_each(tags) WHERE value IS NULL)",
                                any ? "OR" : "AND")
                  : "";
    // The CASE makes a null list give NULL, which matters under NOT: EXISTS or a count alone would
    // give false there, and its negation would select the row. The compared size counts only the
    // real labels, since an added NULL has a condition of its own.
    const std::string sqlite =
        any ? fmt::format(
                  "(CASE WHEN tags IS NULL THEN NULL ELSE (EXISTS (SELECT 1 FROM json_each(tags) "
                  "WHERE value IN ({})){}) END)",
                  list, null_item)
            : fmt::format(
                  "(CASE WHEN tags IS NULL THEN NULL ELSE ((SELECT count(DISTINCT value) FROM "
                  "json_each(tags) WHERE value IN ({})) = {}{}) END)",
                  list, chosen.size(), null_item);
    return {engine, sqlite};
  }

  // One predicate without AND, OR or NOT around it. Comparisons take three of the ten numbers and
  // each other kind takes one.
  Pred atom() {
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
        return compare();
      case 3:
        return same(
            fmt::format("{} IS {}NULL", kNames[below(kColumns)], chance(0.5) ? "NOT " : ""));
      case 4:
        return in_list();
      case 5: {
        // The upper bound is at most seven above the lower one and never below it, so the range
        // always holds at least one integer.
        const int lo = below(26) - 5;
        return same(fmt::format("i BETWEEN {} AND {}", lo, lo + below(8)));
      }
      case 6:
        // The pattern `%` matches every text but not a null, so it tells the two apart.
        return same(fmt::format("s LIKE {}",
                                sql_quoted(pick(std::vector<std::string>{"a%", "%b", "a_", "%"}))));
      case 7: {
        // These tests never yield NULL: for a null `b`, IS TRUE is false and IS NOT TRUE is true.
        // They are marked so that a further NOT around them is made only when `guarded_` is set.
        const std::string test =
            pick(std::vector<std::string>{"TRUE", "FALSE", "NOT TRUE", "NOT FALSE"});
        return same(fmt::format("b IS {}", test), true);
      }
      case 8:
        return labels();
      default:
        // SQLite's remainder takes the sign of the dividend, so a negative `i` that is no multiple
        // of 3, such as -4 with the remainder -1, matches none of the three constants.
        return same(fmt::format("i % 3 = {}", below(3)));
    }
  }

  // Combines atoms at random. Depth 2 always yields an atom, so a call from depth 0 holds at most
  // four of them and one from depth 1 at most two.
  Pred predicate(int depth = 0) {
    if (depth >= 2 || chance(0.45)) return atom();
    switch (below(3)) {
      case 0:
      case 1: {
        // The parentheses keep the intended grouping when the result is joined again or appended
        // to another condition with AND. The mark of either side passes on to the whole.
        const std::string join = below(2) ? " AND " : " OR ";
        Pred a = predicate(depth + 1), b = predicate(depth + 1);
        return {"(" + a.engine + join + b.engine + ")", "(" + a.sqlite + join + b.sqlite + ")",
                a.guarded_under_not || b.guarded_under_not};
      }
      default: {
        Pred inner = predicate(depth + 1);
        // A marked predicate must not be negated unless `guarded_` is set. Eight more draws look
        // for one that may be; if all are marked, the last is returned without the NOT.
        for (int tries = 0; inner.guarded_under_not && !guarded_ && tries < 8; ++tries)
          inner = predicate(depth + 1);
        if (inner.guarded_under_not && !guarded_) return inner;
        return {"NOT (" + inner.engine + ")", "NOT (" + inner.sqlite + ")",
                inner.guarded_under_not};
      }
    }
  }

 private:
  std::mt19937_64 random_;
  bool guarded_;
  bool nulls_;
  bool empty_lists_;
  bool life_;
};

// ---- one run --------------------------------------------------------------------------------

class Run {
 public:
  // One seeded case, from an empty table to the first difference. The generator learns from the
  // layout version what the table can store, so that expected losses of a layout do not appear as
  // differences. The choice of stable row ids is drawn only for life cases; the others spend no
  // random number on it.
  Run(const Settings& settings, const std::filesystem::path& dir)
      : settings_(settings),
        uri_(dir.string()),
        gen_(settings.seed, settings.negation_and_widening_cases,
             settings.version != quarn_encoding::QuarnFileVersion::Legacy,
             settings.empty_lists_in_v2_1 ||
                 settings.version != quarn_encoding::QuarnFileVersion::V2_1,
             settings.table_life_cases),
        stable_row_ids_(settings.table_life_cases && gen_.chance(0.5)) {}

  // Checks once after creation and once after every step, so a difference is reported close to the
  // step that caused it. The first one ends the run, because the two tables may no longer match
  // from there on.
  std::optional<std::string> go() {
    std::filesystem::create_directories(uri_);
    if (auto failed = create()) return report(*failed);
    if (auto failed = check()) return report(*failed);
    for (int step = 0; step < settings_.steps; ++step) {
      if (auto failed = change()) return report(*failed);
      if (auto failed = check()) return report(*failed);
    }
    return std::nullopt;
  }

 private:
  using Outcome = std::optional<std::string>;  // a difference, none when both agree

  // Joins the seed, the steps so far and SQLite's rows with the difference. Steps log themselves
  // before they run, so the last one listed is the one that failed or that came just before the
  // failed check. If the engine refused a step, the rows shown are those from before it.
  std::string report(const std::string& difference) {
    std::string error;
    std::vector<std::string> lines;
    for (const auto& row : sqlite_.rows("SELECT id, i, f_text, g, s, d, b, tags FROM t ORDER BY id",
                                        all_columns(), error)) {
      lines.push_back(fmt::format("  {}", fmt::join(row, " | ")));
    }
    return fmt::format(
        "seed {} layout {}{}\nsteps:\n  {}\ntable (id | i | f | g | s | d | b | tags):\n{}\n{}\n",
        settings_.seed, settings_.version.display(), stable_row_ids_ ? " stable row ids" : "",
        fmt::join(steps_, "\n  "), fmt::join(lines, "\n"), difference);
  }

  // Loads the table again from its location, so that each step and check sees what was committed
  // there and not the state left in memory by an earlier call.
  Result<DatasetPtr> open() {
    QUARN_ASSIGN_OR_RETURN(Dataset dataset, DatasetBuilder::from_uri(uri_).load());
    return std::make_shared<const Dataset>(std::move(dataset));
  }

  Outcome engine_failed(std::string_view what, const quarn_core::QuarnError& error) {
    return fmt::format("the engine failed to {}: {}", what, error.to_string());
  }

  // Takes ids from `next_id_`, which only grows, so the id of a deleted row is never handed out
  // again.
  std::vector<Row> fresh_rows(int n) {
    std::vector<Row> rows;
    for (int k = 0; k < n; ++k) rows.push_back(gen_.row(next_id_++));
    return rows;
  }

  // Writes the rows to the engine as a single batch and then one by one to SQLite. A failed engine
  // write returns before SQLite is changed. Create and append differ only in `mode`.
  Outcome write(const std::vector<Row>& rows, TableWriteMode mode) {
    WriteSettings settings;
    settings.mode = mode;
    settings.file_version = settings_.version;
    settings.move_stable_row_ids = stable_row_ids_;
    InsertBuilder builder{uri_, &settings};
    const SchemaRef schema = schema_of(all_columns());
    quarn_core::Schema table = *quarn_core::schema_from_arrow(*schema);
    quarn_core::schema_assign_field_ids(table);
    auto written = insert_builder_execute(
        builder, table,
        {schema, quarn_sql::BatchStream::from_values({batch_of(rows, all_columns())})});
    if (!written) return engine_failed("write rows", written.error());
    for (const Row& row : rows) {
      if (auto error = sqlite_.insert(row, all_columns())) return "SQLite: " + *error;
    }
    return std::nullopt;
  }

  // Starts with 8 to 23 rows, then up to two appends and up to three tries at an index, so the
  // first check may already meet several writes and indexed columns.
  Outcome create() {
    const int n = 8 + gen_.below(16);
    steps_.push_back(fmt::format("create with {} rows", n));
    if (auto failed = write(fresh_rows(n), TableWriteMode::Create)) return failed;
    for (int k = 0, appends = gen_.below(3); k < appends; ++k) {
      if (auto failed = append()) return failed;
    }
    for (int k = 0, indices = gen_.below(4); k < indices; ++k) {
      if (auto failed = create_index()) return failed;
    }
    return std::nullopt;
  }

  Outcome append() {
    const int n = 1 + gen_.below(8);
    steps_.push_back(fmt::format("append {} rows", n));
    return write(fresh_rows(n), TableWriteMode::Append);
  }

  // Picks a column and an index type together. Each column gets one index at most during a run,
  // although several appear in the list with two types.
  Outcome create_index() {
    struct Choice {
      Column column;
      quarn_index::EngineIndexType type;
    };
    using quarn_index::EngineIndexType;
    std::vector<Choice> choices = {
        {kI, EngineIndexType::BTree},  {kId, EngineIndexType::BTree},
        {kS, EngineIndexType::Bitmap}, {kB, EngineIndexType::Bitmap},
        {kD, EngineIndexType::BTree},  {kTags, EngineIndexType::LabelList},
        {kS, EngineIndexType::BTree},  {kI, EngineIndexType::Bitmap},
    };
    // Indices on the float columns belong to the life cases, which are also the ones that draw
    // signed zeros and NaN for them on purpose.
    if (gen_.life()) {
      choices.insert(choices.end(), {{kF, EngineIndexType::BTree},
                                     {kF, EngineIndexType::Bitmap},
                                     {kG, EngineIndexType::BTree},
                                     {kG, EngineIndexType::Bitmap}});
    }
    const Choice& choice = gen_.pick(choices);
    // Drawing a column that already has an index makes the whole step a no-op, and as nothing
    // happens it is not logged either.
    if (indexed_.contains(choice.column)) return std::nullopt;
    indexed_.insert(choice.column);
    steps_.push_back(fmt::format("create a {} index on {}", quarn_index::to_string(choice.type),
                                 kNames[choice.column]));
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    // `open` gives a shared pointer to a const dataset, while the operation changes the object it
    // is given, so it works on a copy.
    Dataset copy = **dataset;
    const std::string column = kNames[choice.column];
    auto made = quarn::create_index(copy, std::span(&column, 1), choice.type, std::nullopt,
                                    ScalarIndexParams(), false);
    if (!made) return engine_failed("create the index", made.error());
    return std::nullopt;
  }

  // May run before any index exists, which has to succeed too. It changes no rows, so SQLite has
  // no counterpart and the next check must give the same answers as before.
  Outcome optimize() {
    steps_.push_back("optimize the indices");
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    Dataset copy = **dataset;
    auto optimized = optimize_indices(copy, OptimizeOptions{1, std::nullopt});
    if (!optimized) return engine_failed("optimize the indices", optimized.error());
    return std::nullopt;
  }

  // Both sides delete by their own form of the same predicate. A row for which the predicate is
  // NULL stays, so this also tests how the engine treats unknown results.
  Outcome remove() {
    const Pred where = gen_.predicate();
    steps_.push_back("delete where " + where.engine);
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    Dataset copy = **dataset;
    auto deleted = delete_rows_by_predicate(copy, where.engine);
    if (!deleted) return engine_failed("delete", deleted.error());
    if (auto error = sqlite_.exec("DELETE FROM t WHERE " + where.sqlite))
      return "SQLite: " + *error;
    return std::nullopt;
  }

  Outcome update() {
    // `engine` is only the new value, whereas `sqlite` is the complete assignment, because a
    // change of `f` has to write `f_text` as well. `NOT b` leaves a null as it is.
    struct Set {
      std::string column, engine, sqlite;
    };
    const std::vector<Set> sets = {
        {"i", "i + 1", "i = i + 1"},
        {"i", "NULL", "i = NULL"},
        {"i", "7", "i = 7"},
        {"s", "'zz'", "s = 'zz'"},
        {"s", "NULL", "s = NULL"},
        {"f", "0.25", "f = 0.25, f_text = '0.25'"},
        {"f", "NULL", "f = NULL, f_text = NULL"},
        {"b", "NOT b", "b = NOT b"},
        {"g", "1.5", "g = 1.5"},
        {"d", "DATE '2020-02-01'", "d = '2020-02-01'"},
    };
    // In a layout without nulls, setting NULL is allowed for `s` alone, so the draw repeats until
    // it fits.
    Set set = gen_.pick(sets);
    while (!gen_.nulls() && set.engine == "NULL" && set.column != "s") set = gen_.pick(sets);
    std::optional<Pred> where;
    // Without a predicate, about 15 times in 100, the update covers every row.
    if (gen_.chance(0.85)) where = gen_.predicate();
    steps_.push_back(fmt::format("update set {} = {}{}", set.column, set.engine,
                                 where ? " where " + where->engine : ""));
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    UpdateBuilder builder(*dataset);
    // The macros return early on an error. Inside the lambda they leave only the lambda, so the
    // error lands in `done` and is reported like that of any other step.
    auto done = [&]() -> Result<UpdateResult> {
      if (where) QUARN_TRY(builder.update_where(where->engine));
      QUARN_TRY(builder.set(set.column, set.engine));
      QUARN_ASSIGN_OR_RETURN(UpdateJob job, std::move(builder).build());
      return std::move(job).execute();
    }();
    if (!done) return engine_failed("update", done.error());
    if (auto error =
            sqlite_.exec("UPDATE t SET " + set.sqlite + (where ? " WHERE " + where->sqlite : ""))) {
      return "SQLite: " + *error;
    }
    return std::nullopt;
  }

  // Merges a small random source on `id`, then replays the same rules in SQLite as separate
  // deletes, updates and inserts. The kind of merge and some coin flips decide which of the three
  // actions are on.
  Outcome merge() {
    enum Kind { kUpsert, kInsertOnly, kUpdateOnly, kDeleteBySource, kPartial };
    const Kind kind = Kind(gen_.below(5));
    // Taken before anything changes: the replay below uses it to decide whether a source row was
    // matched or new.
    const std::set<int64_t> live = sqlite_.ids();
    const std::vector<int64_t> live_ids(live.begin(), live.end());
    std::vector<Row> source;
    std::set<int64_t> used;
    for (int k = 0, n = 1 + gen_.below(6); k < n; ++k) {
      // About 60 in 100 source rows aim at an existing row; the others get a new id. An empty
      // table leaves only new ids.
      int64_t id = !live_ids.empty() && gen_.chance(0.6) ? gen_.pick(live_ids) : next_id_++;
      // An id drawn twice is skipped, so a target row has at most one source row. The source may
      // thus be smaller than `n`, but never empty, as the first id always goes in.
      if (!used.insert(id).second) continue;
      source.push_back(gen_.row(id));
    }
    std::vector<Column> columns = all_columns();
    if (kind == kPartial) {
      columns = {kId};
      // The key is always included, and `i` is added if nothing else was drawn, so there is
      // something to update. The draw also limits inserts below: a layout without nulls needs all
      // eight columns, and one without null lists needs at least `tags`.
      for (Column c : {kI, kF, kG, kS, kD, kB, kTags}) {
        if (gen_.chance(0.4)) columns.push_back(c);
      }
      if (columns.size() == 1) columns.push_back(kI);
    }
    MergeInsertRequest request = new_merge_insert_builder(nullptr, "id");
    request.update_matched = kind == kUpsert || kind == kUpdateOnly || kind == kPartial ||
                             (kind == kDeleteBySource && gen_.chance(0.5));
    // A partial source inserts rows with nulls in the columns it lacks.
    request.insert_unmatched =
        kind == kUpsert || kind == kInsertOnly ||
        (((kind == kPartial &&
           ((gen_.nulls() && (gen_.empty_lists() ||
                              std::find(columns.begin(), columns.end(), kTags) != columns.end())) ||
            columns.size() == kColumns)) ||
          kind == kDeleteBySource) &&
         gen_.chance(0.5));
    std::optional<Pred> delete_if;
    if (kind == kDeleteBySource) {
      request.delete_unmatched_target = true;
      if (gen_.chance(0.4)) {
        // Starting at depth 1 keeps the condition to two atoms at most.
        delete_if = gen_.predicate(1);
        request.delete_condition = delete_if->engine;
      }
    }
    std::vector<std::string> names;
    for (Column c : columns) names.push_back(kNames[c]);
    std::vector<int64_t> ids;
    for (const Row& row : source) ids.push_back(row.id);
    steps_.push_back(fmt::format("merge on id ({}{}{}{}) of ids [{}] in columns [{}]",
                                 request.update_matched ? "update matched, " : "",
                                 request.insert_unmatched ? "insert unmatched, " : "",
                                 request.delete_unmatched_target ? "delete unmatched target" : "",
                                 delete_if ? " if " + delete_if->engine : "", fmt::join(ids, ", "),
                                 fmt::join(names, ", ")));

    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    auto merged = execute_merge_insert(*dataset, request,
                                       quarn_sql::one_batch_reader(batch_of(source, columns)));
    if (!merged) return engine_failed("merge", merged.error());

    if (request.delete_unmatched_target) {
      // Deletes the rows whose id is not in the source. The updates and inserts that follow touch
      // only ids in the source, so they cannot meet a deleted row. A condition that is NULL for a
      // row keeps that row.
      std::string sql = fmt::format("DELETE FROM t WHERE id NOT IN ({})", fmt::join(ids, ", "));
      if (delete_if) sql += " AND (" + delete_if->sqlite + ")";
      if (auto error = sqlite_.exec(sql)) return "SQLite: " + *error;
    }
    for (const Row& row : source) {
      std::optional<std::string> error;
      // A matched row is rewritten only in the columns the source has; a new row gets NULL in the
      // ones it lacks. A row whose action is switched off is ignored.
      if (live.contains(row.id)) {
        if (request.update_matched) error = sqlite_.update(row, columns);
      } else if (request.insert_unmatched) {
        error = sqlite_.insert(row, columns);
      }
      if (error) return "SQLite: " + *error;
    }
    return std::nullopt;
  }

  // Life cases first roll for compaction (10 in 100) and for emptying the table (4 in 100).
  // Otherwise the second roll gives 22 appends, 14 deletes, 16 updates, 32 merges, 8 index builds
  // and 8 optimizations in 100.
  Outcome change() {
    if (gen_.life()) {
      const int extra = gen_.below(100);
      if (extra < 10) return compact();
      if (extra < 14) return remove_all();
    }
    const int roll = gen_.below(100);
    if (roll < 22) return append();
    if (roll < 36) return remove();
    if (roll < 52) return update();
    if (roll < 84) return merge();
    if (roll < 92) return create_index();
    return optimize();
  }

  // ---- queries ----

  struct Order {
    Column column;
    bool ascending;
    bool nulls_first;
  };

  // Compares a number of random queries on the latest version. `query` draws a new query at each
  // call, so the runs with and without index use are different queries, each compared with SQLite
  // and not with each other.
  Outcome check() {
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    for (int q = 0; q < settings_.queries; ++q) {
      for (bool use_index : {true, false}) {
        if (auto failed = query(*dataset, use_index)) return failed;
      }
    }
    if (gen_.life()) return check_life(*dataset);
    return std::nullopt;
  }

  // Draws one query and runs it on both sides. `table` names the SQLite table whose rows belong to
  // `dataset`, so an older version can be checked against its own snapshot.
  Outcome query(const DatasetPtr& dataset, bool use_index, const std::string& table = "t") {
    std::optional<Pred> where;
    if (gen_.chance(0.8)) where = gen_.predicate();
    const std::string mode = use_index ? "index use on" : "index use off";
    auto scanner = new_dataset_scanner(dataset);
    if (!scanner) return engine_failed("make a scanner", scanner.error());
    scanner->index_filtering = use_index;
    if (where) scanner_set_filter_text(*scanner, where->engine);
    const std::string sqlite_where = where ? " WHERE " + where->sqlite : "";

    // A quarter of the queries only count. The engine then projects no column and asks for the row
    // id alone, a path that the queries for rows do not take.
    if (gen_.chance(0.25)) {
      const std::string text =
          fmt::format("count where {} ({})", where ? where->engine : "true", mode);
      std::string error;
      const int64_t expected = sqlite_.count("SELECT count(*) FROM " + table + sqlite_where, error);
      if (!error.empty()) return "SQLite: " + error;
      if (auto projected = project_by_column_names(*scanner, {}); !projected) {
        return fmt::format("query: {}\nthe engine failed: {}", text, projected.error().to_string());
      }
      scanner->set_with_row_id();
      auto counted = count_rows(*scanner);
      if (!counted)
        return fmt::format("query: {}\nthe engine failed: {}", text, counted.error().to_string());
      if (int64_t(*counted) != expected) {
        return fmt::format("query: {}\nSQLite: {}\nengine: {}", text, expected, *counted);
      }
      return std::nullopt;
    }

    std::vector<Column> projection;
    for (Column c : all_columns()) {
      // Each column is taken with a chance of 60 in 100, and an empty choice becomes `id`, because
      // SQLite needs something to select.
      if (gen_.chance(0.6)) projection.push_back(c);
    }
    if (projection.empty()) projection.push_back(kId);
    std::vector<std::string> names, selects;
    for (Column c : projection) {
      names.push_back(kNames[c]);
      selects.push_back(sqlite_select(c));
    }
    std::vector<Order> order;
    std::optional<int64_t> limit, offset;
    if (gen_.chance(0.5)) {
      for (int k = 0, n = 1 + gen_.below(2); k < n; ++k) {
        // Any column but `tags` can be an ordering key, since `kTags` comes last and `below` stops
        // short of it. The same column may be drawn twice.
        order.push_back({Column(gen_.below(kTags)), gen_.chance(0.5), gen_.chance(0.5)});
      }
      // The unique `id` as the last key makes the order total, so the answers can be compared row
      // by row. Limit and offset are drawn only in this branch: without a total order, the rows
      // they keep would be a free choice.
      order.push_back({kId, true, false});
      if (gen_.chance(0.7)) limit = gen_.below(12);
      if (gen_.chance(0.5)) offset = gen_.below(10);
    }
    std::vector<ColumnOrder> orders;
    std::vector<std::string> engine_order, sqlite_order;
    for (const Order& o : order) {
      orders.push_back({kNames[o.column], o.ascending, o.nulls_first});
      const std::string text =
          fmt::format("{} {} NULLS {}", kNames[o.column], o.ascending ? "ASC" : "DESC",
                      o.nulls_first ? "FIRST" : "LAST");
      engine_order.push_back(text);
      sqlite_order.push_back(text);
    }
    // Paging without an ordering has a check of its own, because a single page has no fixed
    // expected content.
    if (gen_.life() && order.empty() && gen_.chance(0.2)) {
      return paged(dataset, use_index, where, projection, table);
    }
    std::string sql =
        fmt::format("SELECT {} FROM {}{}", fmt::join(selects, ", "), table, sqlite_where);
    std::string text =
        fmt::format("SELECT {}{}", fmt::join(names, ", "), where ? " WHERE " + where->engine : "");
    if (!order.empty()) {
      sql += fmt::format(" ORDER BY {}", fmt::join(sqlite_order, ", "));
      text += fmt::format(" ORDER BY {}", fmt::join(engine_order, ", "));
    }
    if (limit || offset) {
      // SQLite accepts OFFSET only after LIMIT, and a negative limit means none, so an offset of 4
      // alone becomes LIMIT -1 OFFSET 4.
      sql += fmt::format(" LIMIT {} OFFSET {}", limit.value_or(-1), offset.value_or(0));
      if (limit) text += fmt::format(" LIMIT {}", *limit);
      if (offset) text += fmt::format(" OFFSET {}", *offset);
    }
    text += " (" + mode + ")";

    std::string error;
    std::vector<std::vector<std::string>> expected = sqlite_.rows(sql, projection, error);
    if (!error.empty()) return "SQLite: " + error;
    if (auto projected = project_by_column_names(*scanner, names); !projected) {
      return fmt::format("query: {}\nthe engine failed: {}", text, projected.error().to_string());
    }
    if (!orders.empty()) scanner->set_order_by(orders);
    if (limit || offset) {
      if (auto limited = scanner_limit(*scanner, limit, offset); !limited) {
        return fmt::format("query: {}\nthe engine failed: {}", text, limited.error().to_string());
      }
    }
    auto batch = scanner_collect_batch(*scanner);
    if (!batch)
      return fmt::format("query: {}\nthe engine failed: {}", text, batch.error().to_string());
    std::vector<std::vector<std::string>> found;
    for (int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < (*batch)->num_columns(); ++c)
        row.push_back(engine_cell(*(*batch)->column(c), r));
      found.push_back(std::move(row));
    }
    // Without an ordering the rows may come in any sequence, so both sides are sorted by their
    // texts. Repeated rows stay in, so their number is compared as well.
    if (order.empty()) {
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
    }
    if (found == expected) return std::nullopt;
    const auto lines = [](const std::vector<std::vector<std::string>>& rows) {
      std::vector<std::string> out;
      for (const auto& row : rows) out.push_back(fmt::format("    {}", fmt::join(row, " | ")));
      return fmt::format("{}", fmt::join(out, "\n"));
    };
    return fmt::format("query: {}\nSQLite ({} rows):\n{}\nengine ({} rows):\n{}", text,
                       expected.size(), lines(expected), found.size(), lines(found));
  }

  // ---- the life cases: compaction, emptied tables, row ids, older versions, paging ----

  Outcome compact() {
    CompactionSettings settings;
    // A target of 8 to 47 rows is close to the size of the writes, so that small tables have
    // something to merge.
    settings.target_fragment_rows = 8 + uint64_t(gen_.below(40));
    settings.materialize_deletions = gen_.chance(0.7);
    settings.deletion_threshold = 0.05f;
    steps_.push_back(fmt::format("compact to fragments of {} rows", settings.target_fragment_rows));
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    std::map<int64_t, uint64_t> before;
    if (stable_row_ids_) {
      auto ids = row_identities(*dataset);
      if (!ids) return engine_failed("read the row ids", ids.error());
      for (const auto& [id, row] : *ids) before.emplace(id, row.first);
    }
    Dataset copy = **dataset;
    auto compacted = compact_files(copy, settings);
    if (!compacted) return engine_failed("compact", compacted.error());
    if (!stable_row_ids_) return std::nullopt;
    // Reads from the copy that `compact_files` was given. The map is needed only up to here, and
    // what the rows contain is left to the check that follows the step.
    auto after = row_identities(std::make_shared<const Dataset>(std::move(copy)));
    if (!after) return engine_failed("read the row ids", after.error());
    for (const auto& [id, row] : *after) {
      const auto was = before.find(id);
      if (was == before.end()) return fmt::format("compaction made a row of id {}", id);
      // `row.first` is the row id. The address, `row.second`, is not compared, because compaction
      // may move a row to another place.
      if (was->second != row.first) {
        return fmt::format("compaction moved the stable row id of id {} from {} to {}", id,
                           was->second, row.first);
      }
    }
    return std::nullopt;
  }

  // Empties the table through the normal delete path. The predicate holds for every row, since ids
  // count up from 0 and are never null.
  Outcome remove_all() {
    steps_.push_back("delete every row");
    auto dataset = open();
    if (!dataset) return engine_failed("open the table", dataset.error());
    Dataset copy = **dataset;
    auto deleted = delete_rows_by_predicate(copy, "id >= 0");
    if (!deleted) return engine_failed("delete", deleted.error());
    if (auto error = sqlite_.exec("DELETE FROM t")) return "SQLite: " + *error;
    return std::nullopt;
  }

  // id -> (_rowid, _rowaddr) of every row, read by a plain scan.
  Result<std::map<int64_t, std::pair<uint64_t, uint64_t>>> row_identities(
      const DatasetPtr& dataset) {
    // Index use is off so that the mapping comes from a plain scan; the indexed answers checked
    // elsewhere are then compared with something independent of them.
    QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
    scanner.index_filtering = false;
    QUARN_TRY(project_by_column_names(scanner, {"id"}));
    scanner.set_with_row_id();
    scanner.set_with_row_address();
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, scanner_collect_batch(scanner));
    const auto* ids = columnar::as<columnar::Int64Array>(*batch->column_by_name("id"));
    const auto* rowids = columnar::as<columnar::UInt64Array>(*batch->column_by_name("_rowid"));
    const auto* addrs = columnar::as<columnar::UInt64Array>(*batch->column_by_name("_rowaddr"));
    std::map<int64_t, std::pair<uint64_t, uint64_t>> out;
    for (int64_t r = 0; r < batch->num_rows(); ++r)
      out.emplace(ids->value(r), std::pair(rowids->value(r), addrs->value(r)));
    return out;
  }

  // Checks what only life cases cover: the row ids and addresses of the latest version, lookups by
  // them, and queries on an older version.
  Outcome check_life(const DatasetPtr& dataset) {
    const uint64_t version = dataset->version();
    // Keeps a copy of SQLite's table for each version seen. A step may leave the version as it
    // was, for example an index step that was skipped; a second snapshot would then fail, because
    // its table name is taken.
    if (versions_.empty() || versions_.back().first != version) {
      const std::string table = fmt::format("t_v{}", version);
      if (auto error = sqlite_.exec(fmt::format("CREATE TABLE {} AS SELECT * FROM t", table)))
        return "SQLite: " + *error;
      versions_.emplace_back(version, table);
    }
    if (stable_row_ids_ &&
        (dataset->manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) == 0) {
      return fmt::format("version {} lost the table's stable row ids", version);
    }
    auto identities = row_identities(dataset);
    if (!identities) return engine_failed("read the row ids", identities.error());
    std::set<uint64_t> rowids, addrs;
    for (const auto& [id, row] : *identities) {
      // Row ids and addresses must each be unique in the table. Without stable row ids the two are
      // one and the same number, which the last test of the loop asserts.
      if (!rowids.insert(row.first).second) return fmt::format("row id {} twice", row.first);
      if (!addrs.insert(row.second).second) return fmt::format("row address {} twice", row.second);
      if (!stable_row_ids_ && row.first != row.second)
        return fmt::format("id {}: row id {} is not its address {}", id, row.first, row.second);
    }
    if (auto failed = row_id_queries(dataset, *identities)) return failed;
    if (versions_.size() > 1 && gen_.chance(0.5)) {
      // Leaves out the last entry, which is the current version: with three snapshots the index is
      // 0 or 1.
      const auto& [old, table] = versions_[size_t(gen_.below(int(versions_.size()) - 1))];
      auto at = DatasetBuilder::from_uri(uri_).with_version(old).load();
      if (!at) return engine_failed(fmt::format("open version {}", old), at.error());
      auto older = std::make_shared<const Dataset>(std::move(*at));
      for (bool use_index : {true, false}) {
        if (auto failed = query(older, use_index, table)) {
          return fmt::format("at version {}: {}", old, *failed);
        }
      }
    }
    return std::nullopt;
  }

  // Filters on `_rowid` and `_rowaddr` and takes by either give the rows of those ids.
  Outcome row_id_queries(const DatasetPtr& dataset,
                         const std::map<int64_t, std::pair<uint64_t, uint64_t>>& identities) {
    if (identities.empty()) return std::nullopt;
    std::vector<int64_t> all;
    for (const auto& entry : identities) all.push_back(entry.first);
    std::vector<int64_t> chosen;
    // The same id may be drawn more than once, so sorting and removing duplicates leaves one to
    // four ids in ascending order.
    for (int k = 0, n = 1 + gen_.below(4); k < n; ++k) chosen.push_back(gen_.pick(all));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    const std::vector<Column> projection = {kId, kF, kG, kS};
    std::string error;
    auto expected =
        sqlite_.rows(fmt::format("SELECT id, f_text, g, s FROM t WHERE id IN ({}) ORDER BY id",
                                 fmt::join(chosen, ", ")),
                     projection, error);
    if (!error.empty()) return "SQLite: " + error;
    for (const char* column : {"_rowid", "_rowaddr"}) {
      const bool addr = std::string_view(column) == "_rowaddr";
      // The keys follow the ascending order of `chosen`. The take below is compared without
      // sorting, so it must return its rows in the order of the keys.
      std::vector<uint64_t> keys;
      for (int64_t id : chosen)
        keys.push_back(addr ? identities.at(id).second : identities.at(id).first);
      // One key is written as an equality and several as an IN list, so both forms of the filter
      // occur.
      const std::string filter = keys.size() == 1
                                     ? fmt::format("{} = {}", column, keys[0])
                                     : fmt::format("{} IN ({})", column, fmt::join(keys, ", "));
      for (bool use_index : {true, false}) {
        auto scanner = new_dataset_scanner(dataset);
        if (!scanner) return engine_failed("make a scanner", scanner.error());
        scanner->index_filtering = use_index;
        scanner_set_filter_text(*scanner, filter);
        // The filter's column is only there when it is asked for.
        if (addr) {
          scanner->set_with_row_address();
        } else {
          scanner->set_with_row_id();
        }
        if (auto projected = project_by_column_names(*scanner, {"id", "f", "g", "s"}); !projected)
          return engine_failed("project", projected.error());
        scanner->set_order_by(std::vector<ColumnOrder>{{"id", true, false}});
        auto batch = scanner_collect_batch(*scanner);
        if (!batch) return engine_failed("filter by " + filter, batch.error());
        // The row id or address was requested only for the filter. The first four columns are the
        // projected ones, and keeping just these makes the answer comparable with SQLite's.
        const std::vector<int> asked = {0, 1, 2, 3};
        auto without = (*batch)->project(asked);
        if (!without) return "project the answer: " + without.error().to_string();
        if (auto differs = differ("filter " + filter, expected, rows_of(**without))) return differs;
      }
      // The same rows again by direct lookup, with either ids or addresses filled in, never both.
      TakeRequest request;
      request.dataset = dataset;
      if (addr) {
        request.row_addrs = keys;
      } else {
        request.row_ids = keys;
      }
      auto projected = output_projection_from_columns(
          dataset->manifest->schema, {{"id", "id"}, {"f", "f"}, {"g", "g"}, {"s", "s"}});
      if (!projected) return engine_failed("project", projected.error());
      request.projection = *projected;
      auto taken = execute_take(request);
      if (!taken) return engine_failed(fmt::format("take by {}", column), taken.error());
      if (auto differs = differ(fmt::format("take by {} [{}]", column, fmt::join(keys, ", ")),
                                expected, rows_of(**taken))) {
        return differs;
      }
    }
    return std::nullopt;
  }

  // Pages of a limit and an offset without an ordering, taken one after the other: together
  // they hold every row of the query once.
  Outcome paged(const DatasetPtr& dataset, bool use_index, const std::optional<Pred>& where,
                const std::vector<Column>& projection, const std::string& table) {
    std::vector<std::string> names, selects;
    for (Column c : projection) {
      names.push_back(kNames[c]);
      selects.push_back(sqlite_select(c));
    }
    // Pages hold one to six rows, small enough for most queries to need several of them.
    const int64_t page = 1 + gen_.below(6);
    const std::string text =
        fmt::format("SELECT {}{} in pages of LIMIT {} OFFSET k * {} ({})", fmt::join(names, ", "),
                    where ? " WHERE " + where->engine : "", page, page,
                    use_index ? "index use on" : "index use off");
    std::string error;
    auto expected = sqlite_.rows(fmt::format("SELECT {} FROM {}{}", fmt::join(selects, ", "), table,
                                             where ? " WHERE " + where->sqlite : ""),
                                 projection, error);
    if (!error.empty()) return "SQLite: " + error;
    std::vector<std::vector<std::string>> found;
    // Each page is a separate scan with a larger offset. A page that is not full ends the loop:
    // seven rows in pages of three come as 3, 3 and 1, and six rows as 3, 3 and 0.
    for (int64_t offset = 0;; offset += page) {
      auto scanner = new_dataset_scanner(dataset);
      if (!scanner) return engine_failed("make a scanner", scanner.error());
      scanner->index_filtering = use_index;
      if (where) scanner_set_filter_text(*scanner, where->engine);
      if (auto projected = project_by_column_names(*scanner, names); !projected)
        return engine_failed("project", projected.error());
      if (auto limited = scanner_limit(*scanner, page, offset); !limited)
        return engine_failed("limit", limited.error());
      auto batch = scanner_collect_batch(*scanner);
      if (!batch)
        return fmt::format("query: {}\nthe engine failed: {}", text, batch.error().to_string());
      const auto rows = rows_of(**batch);
      found.insert(found.end(), rows.begin(), rows.end());
      // The second condition bounds the loop if the engine keeps returning full pages, as it would
      // if the offset had no effect. It stops once there is more than one page too many, and the
      // comparison then reports it.
      if (int64_t(rows.size()) < page || found.size() > expected.size() + size_t(page)) break;
    }
    // Which page a row falls into is open, so only the collected rows are compared. A row that was
    // skipped or returned twice still shows.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    return differ(text, expected, found);
  }

  // The engine's counterpart of `Sqlite::rows`: the same nested cell texts, in the order of the
  // batch.
  static std::vector<std::vector<std::string>> rows_of(const columnar::RecordBatch& batch) {
    std::vector<std::vector<std::string>> rows;
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < batch.num_columns(); ++c) row.push_back(engine_cell(*batch.column(c), r));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Compares in the given order, so callers sort first where the order is open. The report lists
  // both answers in full.
  static Outcome differ(const std::string& text,
                        const std::vector<std::vector<std::string>>& expected,
                        const std::vector<std::vector<std::string>>& found) {
    if (found == expected) return std::nullopt;
    const auto lines = [](const std::vector<std::vector<std::string>>& rows) {
      std::vector<std::string> out;
      for (const auto& row : rows) out.push_back(fmt::format("    {}", fmt::join(row, " | ")));
      return fmt::format("{}", fmt::join(out, "\n"));
    };
    return fmt::format("query: {}\nSQLite ({} rows):\n{}\nengine ({} rows):\n{}", text,
                       expected.size(), lines(expected), found.size(), lines(found));
  }

  const Settings settings_;
  const std::string uri_;
  // Must stay declared before `stable_row_ids_`: members are initialized in the order of their
  // declaration, and that one draws from this generator.
  Generator gen_;
  Sqlite sqlite_;
  // The next unused id, shared by appended rows and by the new rows of a merge.
  int64_t next_id_ = 0;
  // Columns for which an index was already requested in this run.
  std::set<Column> indexed_;
  std::vector<std::string> steps_;
  const bool stable_row_ids_;
  // The versions checked so far, each with the SQLite table of its rows.
  std::vector<std::pair<uint64_t, std::string>> versions_;
};

// ---- the legacy layout with nulls ------------------------------------------------------------

// A row as the legacy layout reads it back: its pages keep no null of a fixed-width column
// (a null reads back as 0, false or 1970-01-01), and a nullable text column reads an empty
// text as null.
Row as_legacy_reads(Row r) {
  if (!r.i) r.i = 0;
  if (!r.f) r.f = 0.0;
  if (!r.g) r.g = 0.0f;
  if (!r.d) r.d = 0;
  if (!r.b) r.b = false;
  if (r.s && r.s->empty()) r.s.reset();
  // Lists pass through unchanged, because the generator of this case makes neither null nor empty
  // ones.
  return r;
}

// Writes real nulls in the legacy layout and checks that filters act on the values as they read
// back. The engine gets the original rows and SQLite gets them after `as_legacy_reads`, so a
// filter that still looked at the lost nulls would give a different answer.
std::optional<std::string> legacy_nulls_case(uint64_t seed, const std::filesystem::path& dir) {
  // Nulls are on although the layout loses them, since that loss is the subject here. Empty lists,
  // the life cases and negations of marked predicates are off.
  Generator gen(seed, false, true, false, false);
  Sqlite sqlite;
  std::filesystem::create_directories(dir);
  const std::string uri = dir.string();
  const SchemaRef schema = schema_of(all_columns());
  quarn_core::Schema table = *quarn_core::schema_from_arrow(*schema);
  quarn_core::schema_assign_field_ids(table);
  // Several writes: fragments with pages and statistics of their own, some all null.
  int64_t next_id = 0;
  // The first write creates the table and three more append to it, each with 1 to 30 rows.
  for (int w = 0; w < 4; ++w) {
    std::vector<Row> rows;
    for (int k = 0, n = 1 + gen.below(30); k < n; ++k) rows.push_back(gen.row(next_id++));
    WriteSettings settings;
    settings.mode = w == 0 ? TableWriteMode::Create : TableWriteMode::Append;
    settings.file_version = quarn_encoding::QuarnFileVersion::Legacy;
    InsertBuilder builder{uri, &settings};
    auto written = insert_builder_execute(
        builder, table,
        {schema, quarn_sql::BatchStream::from_values({batch_of(rows, all_columns())})});
    if (!written) return "the engine failed to write rows: " + written.error().to_string();
    for (const Row& row : rows) {
      if (auto error = sqlite.insert(as_legacy_reads(row), all_columns()))
        return "SQLite: " + *error;
    }
  }
  auto loaded = DatasetBuilder::from_uri(uri).load();
  if (!loaded) return "the engine failed to open the table: " + loaded.error().to_string();
  const DatasetPtr dataset = std::make_shared<const Dataset>(std::move(*loaded));
  // The fixed predicates aim at the replaced nulls: `i IS NULL` must find nothing, while `i = 0`
  // must also find the rows written with a null `i`. Likewise a null date must be found as
  // 1970-01-01.
  std::vector<Pred> preds = {
      {"i IS NULL", "i IS NULL"},
      {"d IS NULL", "d IS NULL"},
      {"b IS NULL", "b IS NULL"},
      {"i = 0", "i = 0"},
      {"d = DATE '1970-01-01'", "d = '1970-01-01'"},
      {"d > DATE '2020-01-20'", "d > '2020-01-20'"},
      {"g <= 0", "g <= 0"},
      {"f >= 0", "f >= 0"},
      {"b = false", "b = 0"},
  };
  for (int q = 0; q < 16; ++q) preds.push_back(gen.predicate());
  for (const Pred& pred : preds) {
    std::string error;
    std::vector<std::vector<std::string>> expected =
        sqlite.rows("SELECT id FROM t WHERE " + pred.sqlite + " ORDER BY id", {kId}, error);
    if (!error.empty()) return "SQLite: " + error;
    // Here the same predicate runs twice. Page statistics may only spare work, so both runs must
    // give the ids that SQLite gives.
    for (bool stats : {true, false}) {
      const std::string text =
          fmt::format("SELECT id WHERE {} (page statistics {})", pred.engine, stats ? "on" : "off");
      auto scanner = new_dataset_scanner(dataset);
      if (!scanner) return "the engine failed to make a scanner: " + scanner.error().to_string();
      scanner->set_use_page_stats(stats);
      scanner_set_filter_text(*scanner, pred.engine);
      std::vector<std::string> names = {"id"};
      if (auto projected = project_by_column_names(*scanner, names); !projected)
        return fmt::format("query: {}\nthe engine failed: {}", text, projected.error().to_string());
      auto batch = scanner_collect_batch(*scanner);
      if (!batch)
        return fmt::format("query: {}\nthe engine failed: {}", text, batch.error().to_string());
      std::vector<std::vector<std::string>> found;
      for (int64_t r = 0; r < (*batch)->num_rows(); ++r)
        found.push_back({engine_cell(*(*batch)->column(0), r)});
      // Sorts by number to match SQLite's ORDER BY on an integer; as texts, "10" would come before
      // "9".
      std::sort(found.begin(), found.end(),
                [](const auto& a, const auto& b) { return std::stoll(a[0]) < std::stoll(b[0]); });
      if (found != expected)
        return fmt::format(
            "seed {} (legacy layout with nulls)\nquery: {}\nSQLite: {} rows\nengine: {} rows", seed,
            text, expected.size(), found.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_legacy_nulls_case(uint64_t seed, const std::filesystem::path& dir) {
  return legacy_nulls_case(seed, dir);
}

// Sets up a longer run of 16 steps with 12 rounds of queries per check. Settings not named here
// keep their defaults.
Settings long_run_settings(uint64_t seed, quarn_encoding::QuarnFileVersion version,
                           bool negation_and_widening_cases) {
  Settings settings;
  settings.seed = seed;
  settings.version = version;
  settings.steps = 16;
  settings.queries = 12;
  settings.negation_and_widening_cases = negation_and_widening_cases;
  return settings;
}

// Gives nothing when both sides agree throughout, else the report. SQLite starts empty for each
// call, so `dir` must not already hold a table.
std::optional<std::string> run_case(const Settings& settings, const std::filesystem::path& dir) {
  return Run(settings, dir).go();
}

}  // namespace quarn::sqlite_diff
