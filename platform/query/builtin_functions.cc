// The built-in scalar and aggregate functions of the registry.

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "platform/base/immortal.h"
#include "platform/base/result.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/query/function_registry.h"

namespace query {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::FieldRef;
using columnar::TypeId;

// Bridges the columnar library's results to this module's: an error goes through arrow_error, a
// value is moved out. That lets QUARN_ASSIGN_OR_RETURN wrap columnar calls inside functions that
// return a query Result.
template <class T>
Result<T> arrow(columnar::Result<T> r) {
  if (!r) return std::unexpected(arrow_error(r.error()));
  return std::move(*r);
}

// Built as a plan error even when an invoke method reports the mismatch, so a wrong count reads
// the same at planning and at run time.
QueryError arity_error(std::string_view name, size_t want, size_t got) {
  return QueryError::plan(fmt::format("{} expects {} arguments, got {}", name, want, got));
}

// Rows to compute: one when every argument is a scalar (the result is then a scalar too).
int64_t rows_for(std::span<const ColumnarValue> args, int64_t rows) {
  // One array argument is enough to need the full row count; scalars beside it are then repeated
  // to that length by to_array(n). An empty argument list falls through to one row.
  for (const auto& a : args) {
    if (!a.is_scalar()) return rows;
  }
  return 1;
}

// The counterpart of rows_for, and it must apply the same test: if any argument was an array,
// `out` is the result as it stands, otherwise slot 0 becomes a scalar. In the scalar case `out`
// must hold a row, which rows_for ensures by answering 1. For example, lower('AB') over 1000 rows
// computes one slot and returns the scalar 'ab'.
Result<ColumnarValue> finish_value(std::span<const ColumnarValue> args, ArrayRef out) {
  for (const auto& a : args) {
    if (!a.is_scalar()) return ColumnarValue(std::move(out));
  }
  QUARN_ASSIGN_OR_RETURN(ScalarValue s, ScalarValue::from_array(out, 0));
  return ColumnarValue(std::move(s));
}

// A text argument as a Utf8 array of `n` rows (LargeUtf8 is cast down).
Result<std::shared_ptr<const columnar::StringArray>> utf8_arg(std::string_view fn,
                                                              const ColumnarValue& v, int64_t n) {
  QUARN_ASSIGN_OR_RETURN(ArrayRef a, v.to_array(n));
  // An untyped NULL becomes an all-null Utf8 array, so callers handle it with their ordinary
  // per-row null check.
  if (a->type().id() == TypeId::Null) a = columnar::new_null_array(DataType::utf8(), n);
  if (a->type().id() == TypeId::LargeUtf8) {
    QUARN_ASSIGN_OR_RETURN(a, arrow(columnar::compute::cast(*a, DataType::utf8())));
  }
  if (a->type().id() != TypeId::Utf8) {
    return std::unexpected(QueryError::execution(
        fmt::format("{} expects text arguments, got {}", fn, a->type().to_string())));
  }
  // The static cast rests on the type test just above; only Utf8 arrays get this far.
  return std::static_pointer_cast<const columnar::StringArray>(a);
}

// Null counts as text so that an untyped NULL argument passes planning; utf8_arg later turns it
// into null texts.
bool is_text(const DataType& t) {
  return t.is_string() || t.id() == TypeId::Null;
}

// Checks count and types, then gives the type of the first argument, not a common type of them
// all; a Null first argument gives Utf8. `want` must be at least 1, because args[0] is read once
// the count matches.
Result<DataType> check_text_args(std::string_view fn, std::span<const DataType> args, size_t want) {
  if (args.size() != want) return std::unexpected(arity_error(fn, want, args.size()));
  for (const auto& t : args) {
    if (!is_text(t)) {
      return std::unexpected(QueryError::plan(
          fmt::format("{} does not support arguments of type {}", fn, t.to_string())));
    }
  }
  return args[0].id() == TypeId::Null ? DataType::utf8() : args[0];
}

// Both text widths are declared, in step with utf8_arg, which accepts either and hands the
// function bodies Utf8 only.
Signature text_signature(int arity) {
  return Signature{Signature::Kind::Uniform, arity, {DataType::utf8(), DataType::large_utf8()}};
}

// Functions of texts that give one Boolean per row: contains, starts_with.
class TextPredicate final : public ScalarUDF {
 public:
  using Test = std::function<bool(std::string_view, std::string_view)>;
  // The test receives the first argument's text and then the second's, and is called only for rows
  // where both are non-null, so it needs no null handling of its own.
  TextPredicate(std::string name, Test test)
      : name_(std::move(name)), test_(std::move(test)), signature_(text_signature(2)) {}

  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return signature_; }
  Result<DataType> return_type(std::span<const DataType> args) const override {
    // Only the error matters here; the text type that the check returns is dropped, since the
    // result is Boolean whatever the text width.
    QUARN_TRY(check_text_args(name_, args, 2));
    return DataType::boolean();
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.size() != 2) return std::unexpected(arity_error(name_, 2, args.size()));
    int64_t n = rows_for(args, rows);
    // Both arguments are expanded to n rows, so one index serves a column and a repeated scalar
    // alike.
    QUARN_ASSIGN_OR_RETURN(auto a, utf8_arg(name_, args[0], n));
    QUARN_ASSIGN_OR_RETURN(auto b, utf8_arg(name_, args[1], n));
    columnar::BooleanBuilder out;
    for (int64_t i = 0; i < n; ++i) {
      if (a->is_null(i) || b->is_null(i)) {
        out.append_null();
      } else {
        out.append(test_(a->value(i), b->value(i)));
      }
    }
    return finish_value(args, out.finish());
  }

 private:
  std::string name_;
  Test test_;
  Signature signature_;
};

// lower and upper, by Unicode case rules.
class CaseMapping final : public ScalarUDF {
 public:
  CaseMapping(std::string name, bool upper)
      : name_(std::move(name)), upper_(upper), signature_(text_signature(1)) {}

  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return signature_; }
  Result<DataType> return_type(std::span<const DataType> args) const override {
    // The result keeps the width of its argument: LargeUtf8 in, LargeUtf8 out, and Utf8 for an
    // untyped NULL. invoke has to produce the same type.
    return check_text_args(name_, args, 1);
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.size() != 1) return std::unexpected(arity_error(name_, 1, args.size()));
    int64_t n = rows_for(args, rows);
    QUARN_ASSIGN_OR_RETURN(auto a, utf8_arg(name_, args[0], n));
    columnar::StringBuilder out;
    // One buffer serves all rows, to save an allocation for each.
    std::string text;
    for (int64_t i = 0; i < n; ++i) {
      if (a->is_null(i)) {
        out.append_null();
        continue;
      }
      std::string_view v = a->value(i);
      // Case mapping works on decoded text and can change its length: upper turns 'straße' into
      // 'STRASSE'. The result is therefore built anew, not written over the input.
      auto u =
          icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
      if (upper_) {
        u.toUpper();
      } else {
        u.toLower();
      }
      // toUTF8String appends to its target, so without this clear each row would also carry the
      // texts of the rows before it.
      text.clear();
      u.toUTF8String(text);
      out.append(text);
    }
    ArrayRef result = out.finish();
    // utf8_arg has narrowed a LargeUtf8 input, so the result is widened again to match the type
    // that return_type promised.
    if (args[0].data_type().id() == TypeId::LargeUtf8) {
      QUARN_ASSIGN_OR_RETURN(result,
                             arrow(columnar::compute::cast(*result, DataType::large_utf8())));
    }
    return finish_value(args, std::move(result));
  }
  // The name alone decides, because it also fixes the direction: "lower" is built with upper_
  // false and "upper" with true. A new instance that broke this pairing would compare equal to a
  // function that behaves differently.
  bool equals(const ScalarUDF& other) const override { return name() == other.name(); }

 private:
  std::string name_;
  bool upper_;
  Signature signature_;
};

// The Utf8 text of a literal argument, or none.
std::optional<std::string> literal_text(const ArgField& a) {
  // A non-literal argument, a null literal and a literal of another type all give none, which
  // leaves the wording of the error to the caller.
  if (!a.literal || a.literal->is_null() || !a.literal->data_type().is_string())
    return std::nullopt;
  // The dereference below relies on the test above having established a non-null text.
  auto bytes = a.literal->scalar().bytes_value();
  return std::string(*bytes);
}

// Joins the names for error messages: fields a and b give "a, b".
std::string field_names(const DataType& type) {
  std::string out;
  for (const FieldRef& f : type.fields()) out += (out.empty() ? "" : ", ") + f->name();
  return out;
}

// get_field(struct, name). It plans through return_field, not return_type, because the result type
// depends on the value of the name literal and not just on the argument types. invoke then looks
// the name up again in the actual array.
class GetField final : public ScalarUDF {
 public:
  std::string_view name() const override { return "get_field"; }
  const Signature& signature() const override { return signature_; }
  Result<FieldRef> return_field(std::span<const ArgField> args) const override {
    if (args.size() != 2) return std::unexpected(arity_error(name(), 2, args.size()));
    auto key = literal_text(args[1]);
    if (!key) {
      return std::unexpected(
          QueryError::plan("get_field needs a non-null text literal as its field name"));
    }
    // The name is checked first, so even a NULL base needs a valid literal. The result is then a
    // nullable field of type Null, which agrees with invoke returning the all-null base itself.
    if (args[0].type.id() == TypeId::Null) {
      return columnar::Field::make(*key, DataType::null(), true);
    }
    if (args[0].type.id() != TypeId::Struct) {
      return std::unexpected(QueryError::plan(fmt::format(
          "get_field is only possible on struct values, got {}", args[0].type.to_string())));
    }
    for (const FieldRef& f : args[0].type.fields()) {
      // The field can be null if either the child or the struct around it can, since a null struct
      // yields a null field. When names repeat, the first one decides.
      if (f->name() == *key) return f->with_nullable(f->nullable() || args[0].nullable);
    }
    return std::unexpected(QueryError::schema(
        fmt::format("No field named \"{}\" in a struct of {}", *key, field_names(args[0].type))));
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.size() != 2) return std::unexpected(arity_error(name(), 2, args.size()));
    const ScalarValue* key = args[1].scalar();
    // The name must be one scalar, because a single child array is picked for all rows.
    if (!key || key->is_null() || !key->data_type().is_string()) {
      return std::unexpected(
          QueryError::execution("get_field needs a non-null text scalar as its field name"));
    }
    std::string name(*key->scalar().bytes_value());
    // The name is known to be a scalar by now, so the row count depends on the struct argument
    // alone.
    int64_t n = rows_for(args, rows);
    QUARN_ASSIGN_OR_RETURN(ArrayRef base, args[0].to_array(n));
    if (base->type().id() == TypeId::Null) return finish_value(args, base);
    const auto* s = dynamic_cast<const columnar::StructArray*>(base.get());
    // A base that is not a struct and a name that is missing both leave `child` null and share the
    // error below.
    ArrayRef child = s ? s->field_by_name(name) : nullptr;
    if (!child) {
      return std::unexpected(QueryError::execution(
          fmt::format("No field named \"{}\" in a struct of {}", name, field_names(base->type()))));
    }
    // A null struct slot makes its field null, whatever the child holds there.
    if (base->null_count() > 0) {
      // A slot stays valid only if both sides are: struct validity 1,0,1 with child validity 1,1,0
      // gives 1,0,0. When the struct has no nulls this is skipped and the child is returned
      // unchanged.
      columnar::BitmapBuilder valid(n);
      for (int64_t i = 0; i < n; ++i) valid.append(base->is_valid(i) && child->is_valid(i));
      QUARN_ASSIGN_OR_RETURN(child, arrow(columnar::with_nulls(child, valid.finish_bitmap())));
    }
    return finish_value(args, child);
  }

 private:
  Signature signature_{Signature::Kind::Any, 2, {}};
};

// named_struct(name, value, ...): even positions hold the field names and odd positions their
// values, so named_struct('a', 1, 'b', 2) makes a struct with fields a and b. Names must be
// literals at planning, since they become part of the result type.
class NamedStruct final : public ScalarUDF {
 public:
  std::string_view name() const override { return "named_struct"; }
  const Signature& signature() const override { return signature_; }
  Result<FieldRef> return_field(std::span<const ArgField> args) const override {
    // Zero is even, so the empty list needs its own test.
    if (args.empty() || args.size() % 2 != 0) {
      return std::unexpected(QueryError::plan(fmt::format(
          "named_struct requires an even number of arguments, got {} instead", args.size())));
    }
    columnar::Fields fields;
    for (size_t i = 0; i < args.size(); i += 2) {
      auto key = literal_text(args[i]);
      if (!key) {
        // i steps over pairs, so i / 2 is the field's number counted from 0: an error at argument
        // 4 names field 2.
        return std::unexpected(QueryError::plan(
            fmt::format("named_struct requires a non-null text literal as field name {}", i / 2)));
      }
      fields.push_back(columnar::Field::make(*key, args[i + 1].type, args[i + 1].nullable));
    }
    // The struct itself is never null, even when all its values are; invoke matches this by
    // passing no validity bitmap.
    return columnar::Field::make("named_struct", DataType::struct_(std::move(fields)), false);
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.empty() || args.size() % 2 != 0) {
      return std::unexpected(QueryError::execution("named_struct needs name and value pairs"));
    }
    int64_t n = rows_for(args, rows);
    columnar::Fields fields;
    std::vector<ArrayRef> children;
    for (size_t i = 0; i < args.size(); i += 2) {
      const ScalarValue* key = args[i].scalar();
      if (!key || key->is_null() || !key->data_type().is_string()) {
        return std::unexpected(QueryError::execution("named_struct needs text names"));
      }
      // Each value is expanded to n rows, so the children all have the length given to
      // StructArray::make.
      QUARN_ASSIGN_OR_RETURN(ArrayRef child, args[i + 1].to_array(n));
      fields.push_back(
          columnar::Field::make(std::string(*key->scalar().bytes_value()), child->type(), true));
      // The move comes last because the field above still reads the child's type.
      children.push_back(std::move(child));
    }
    QUARN_ASSIGN_OR_RETURN(auto out, arrow(columnar::StructArray::make(
                                         std::move(fields), std::move(children), std::nullopt, n)));
    return finish_value(args, std::move(out));
  }

 private:
  Signature signature_{Signature::Kind::Variadic, 0, {}};
};

// regexp_match(text, pattern [, flags]): the capture groups of the first match as a list
// of texts (the whole match when the pattern has no groups); null when nothing matches.
class RegexpMatch final : public ScalarUDF {
 public:
  std::string_view name() const override { return "regexp_match"; }
  const Signature& signature() const override { return signature_; }
  Result<DataType> return_type(std::span<const DataType> args) const override {
    if (args.size() != 2 && args.size() != 3) {
      return std::unexpected(QueryError::plan(
          fmt::format("regexp_match expects 2 or 3 arguments, got {}", args.size())));
    }
    // The count has been checked already, so passing args.size() makes the helper test the types
    // only.
    QUARN_TRY(check_text_args(name(), args, args.size()));
    // Items are nullable because a group that took no part in the match becomes a null item. They
    // are Utf8 even for LargeUtf8 input, since the texts are read through utf8_arg.
    return DataType::list(columnar::Field::make("item", DataType::utf8(), true));
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.size() != 2 && args.size() != 3) {
      return std::unexpected(QueryError::execution("regexp_match expects 2 or 3 arguments"));
    }
    int64_t n = rows_for(args, rows);
    QUARN_ASSIGN_OR_RETURN(auto text, utf8_arg(name(), args[0], n));
    QUARN_ASSIGN_OR_RETURN(auto pattern, utf8_arg(name(), args[1], n));
    // Stays a null pointer in the two-argument form, which the loop treats as empty flags.
    std::shared_ptr<const columnar::StringArray> flags;
    if (args.size() == 3) {
      QUARN_ASSIGN_OR_RETURN(flags, utf8_arg(name(), args[2], n));
    }
    columnar::StringBuilder values;
    // Row i owns the items from offsets[i] up to offsets[i + 1], hence the leading 0 and one more
    // entry per row. A null row repeats the last offset: two groups, no match, two groups gives
    // 0,2,2,4 with validity 1,0,1.
    std::vector<int32_t> offsets{0};
    columnar::BitmapBuilder valid(n);
    // Holds the last compiled expression. A constant pattern compiles once for the whole batch; a
    // pattern column recompiles whenever the pattern or the flags differ from those of the
    // previous non-null row.
    std::unique_ptr<RE2> re;
    std::string compiled_for;
    for (int64_t i = 0; i < n; ++i) {
      bool is_null = text->is_null(i) || pattern->is_null(i) || (flags && flags->is_null(i));
      if (!is_null) {
        std::string_view f = flags ? flags->value(i) : std::string_view();
        // The NUL keeps flags and pattern apart: without it, flags "i" with pattern "s" would give
        // the same key as flags "is" with an empty pattern.
        std::string key = std::string(f) + '\0' + std::string(pattern->value(i));
        if (!re || key != compiled_for) {
          // A pattern that does not compile fails the whole call, not just its row. Rows with a
          // null argument never get here, so their pattern is not compiled.
          QUARN_ASSIGN_OR_RETURN(re, compile(pattern->value(i), f));
          compiled_for = std::move(key);
        }
        // A failed match appends no items, which keeps the repeated offset of a null row correct.
        is_null = !match(*re, text->value(i), values);
      }
      valid.append(!is_null);
      offsets.push_back(static_cast<int32_t>(values.length()));
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef items, arrow(values.try_finish_array()));
    QUARN_ASSIGN_OR_RETURN(auto out, arrow(columnar::ListArray::make(std::move(offsets), items,
                                                                     valid.finish_bitmap())));
    return finish_value(args, std::move(out));
  }

 private:
  static Result<std::unique_ptr<RE2>> compile(std::string_view pattern, std::string_view flags) {
    RE2::Options options;
    // Errors are returned to the caller below, so RE2 need not log them as well.
    options.set_log_errors(false);
    // Flags may be combined in any order, as in "is"; repeating one changes nothing.
    for (char c : flags) {
      if (c == 'i') {
        options.set_case_sensitive(false);
      } else if (c == 's') {
        options.set_dot_nl(true);
      } else if (c == 'm') {
        options.set_never_nl(false);
        options.set_posix_syntax(true);
        options.set_one_line(false);
      } else if (c == 'g') {
        return std::unexpected(
            QueryError::execution("regexp_match() does not support the \"global\" option"));
      } else {
        return std::unexpected(
            QueryError::execution(fmt::format("Unsupported regular expression flag '{}'", c)));
      }
    }
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // RE2 reports a bad pattern through ok() and does not throw, so this test must come before any
    // matching. match relies on it for a valid group count.
    if (!re->ok()) {
      return std::unexpected(QueryError::execution(
          fmt::format("Regular expression did not compile: {}", re->error())));
    }
    return re;
  }

  // Appends the groups of the first match to `out`; false when there is none.
  static bool match(const RE2& re, std::string_view text, columnar::StringBuilder& out) {
    int groups = re.NumberOfCapturingGroups();
    // Slot 0 receives the whole match and the groups start at 1, hence one slot more than there
    // are groups.
    std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  found.data(), static_cast<int>(found.size()))) {
      return false;
    }
    // The whole match is used only when there are no groups. Pattern a(b)(c)? on 'xab' fills 'ab',
    // 'b' and an unset slot, and appends 'b' and null.
    size_t first = groups == 0 ? 0 : 1;
    for (size_t g = first; g < found.size(); ++g) {
      // A null data pointer marks a group that took no part in the match. A group that matched the
      // empty string has a pointer and is appended as an empty text.
      if (found[g].data() == nullptr) {
        out.append_null();
      } else {
        out.append(std::string_view(found[g].data(), found[g].size()));
      }
    }
    return true;
  }

  // Carries no count or types; return_type enforces the two or three text arguments.
  Signature signature_{Signature::Kind::UserDefined, 0, {}};
};

// The items of list slot `i` as values; a null item is a typed null value.
Result<std::vector<ScalarValue>> list_items(const columnar::Array& lists, int64_t i) {
  // The three list layouts differ only in how slot `i` is sliced; after that the items are read
  // the same way. ArrayHas skips null slots before it calls this.
  ArrayRef items;
  if (const auto* l = dynamic_cast<const columnar::ListArray*>(&lists)) {
    items = l->value(i);
  } else if (const auto* ll = dynamic_cast<const columnar::LargeListArray*>(&lists)) {
    items = ll->value(i);
  } else if (const auto* fl = dynamic_cast<const columnar::FixedSizeListArray*>(&lists)) {
    items = fl->value(i);
  } else {
    return std::unexpected(
        QueryError::execution(fmt::format("Expected a list, got {}", lists.type().to_string())));
  }
  std::vector<ScalarValue> out;
  for (int64_t j = 0; j < items->length(); ++j) {
    QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(items, j));
    out.push_back(std::move(v));
  }
  return out;
}

// A float item as the comparisons see it: -0.0 as 0.0 and every NaN as one NaN, so that a
// label is found where the list holds an item that compares equal to it (as the label-list
// index finds it), whatever the bits of its zero or NaN.
ScalarValue as_compared(ScalarValue v) {
  const TypeId id = v.data_type().id();
  if (v.is_null() || (id != TypeId::Float16 && id != TypeId::Float32 && id != TypeId::Float64)) {
    return v;
  }
  const auto x = v.scalar().as_double();
  // Ordinary numbers return unchanged: 1.5 leaves here, while -0.0 goes on because it compares
  // equal to 0, and a NaN because isnan holds.
  if (!x || (*x != 0 && !std::isnan(*x))) return v;
  const bool nan = std::isnan(*x);
  const double folded = nan ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  // The folded value is rebuilt in its own float type, so folding never changes the type of an
  // item.
  if (id == TypeId::Float32) return ScalarValue::float32(float(folded));
  if (id == TypeId::Float64) return ScalarValue::float64(folded);
  // Half floats are made through a one-element array of raw bits. Should that fail, the value is
  // returned unfolded.
  const std::vector<uint16_t> half{uint16_t(nan ? 0x7e00 : 0)};
  auto made = ScalarValue::from_array(columnar::Float16Array::from(half), 0);
  return made ? std::move(*made) : v;
}

// array_has_any / array_has_all(haystack, needles). A null needle is a value like any
// other: it is found where the haystack holds a null item, as the label-list index answers
// it, so the function and the index select the same rows. A null haystack or needle list
// gives null.
class ArrayHas final : public ScalarUDF {
 public:
  // `all` picks which of the two answers invoke reports; everything else is shared by both
  // functions.
  ArrayHas(std::string name, bool all) : name_(std::move(name)), all_(all) {}
  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return signature_; }
  Result<DataType> return_type(std::span<const DataType> args) const override {
    if (args.size() != 2) return std::unexpected(arity_error(name_, 2, args.size()));
    for (const auto& t : args) {
      // Only the outer type is checked; the item types of the two lists are not compared here.
      if (!t.is_list_like() && t.id() != TypeId::Null) {
        return std::unexpected(QueryError::plan(
            fmt::format("{} does not support arguments of type {}", name_, t.to_string())));
      }
    }
    return DataType::boolean();
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    if (args.size() != 2) return std::unexpected(arity_error(name_, 2, args.size()));
    int64_t n = rows_for(args, rows);
    QUARN_ASSIGN_OR_RETURN(ArrayRef hay, args[0].to_array(n));
    QUARN_ASSIGN_OR_RETURN(ArrayRef needles, args[1].to_array(n));
    columnar::BooleanBuilder out;
    for (int64_t i = 0; i < n; ++i) {
      if (hay->is_null(i) || needles->is_null(i)) {
        out.append_null();
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(auto have, list_items(*hay, i));
      QUARN_ASSIGN_OR_RETURN(auto want, list_items(*needles, i));
      // Built anew for each row from the haystack, so each needle costs one hash lookup instead of
      // a scan of the list.
      std::unordered_set<ScalarValue, ScalarValueHash> set;
      // Null items are tracked apart from the set, so a null needle matches on being null alone,
      // whatever its type.
      bool holds_null = false;
      for (auto& h : have) {
        if (h.is_null()) {
          holds_null = true;
        } else {
          set.insert(as_compared(std::move(h)));
        }
      }
      // These starting values decide an empty needle list: array_has_any gives false and
      // array_has_all gives true.
      bool any = false, all = true;
      for (const auto& w : want) {
        // Needles are folded the same way as the items in the set; folding one side only would
        // miss -0.0 against 0.0. For haystack [1, NULL] and needles [NULL, 2], `in` is true and
        // then false, so any is true and all is false.
        bool in = w.is_null() ? holds_null : set.contains(as_compared(w));
        any = any || in;
        all = all && in;
      }
      out.append(all_ ? all : any);
    }
    return finish_value(args, out.finish());
  }

 private:
  std::string name_;
  bool all_;
  Signature signature_{Signature::Kind::Any, 2, {}};
};

// Describes an aggregate for planning: its name, accepted arguments, result type and whether the
// result can be null. The type comes from a rule passed in, so functions with the same typing
// share one.
class Aggregate final : public AggregateUDF {
 public:
  using TypeRule = std::function<Result<DataType>(std::string_view, std::span<const DataType>)>;
  Aggregate(std::string name, Signature signature, TypeRule rule, bool nullable)
      : name_(std::move(name)),
        signature_(std::move(signature)),
        rule_(std::move(rule)),
        nullable_(nullable) {}
  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return signature_; }
  Result<DataType> return_type(std::span<const DataType> args) const override {
    // The name is handed on so that a shared rule can name the right function in its errors.
    return rule_(name_, args);
  }
  bool nullable() const override { return nullable_; }

 private:
  std::string name_;
  Signature signature_;
  TypeRule rule_;
  bool nullable_;
};

// The rule for min and max: the result is one of the inputs, so it has exactly their type.
Result<DataType> same_as_argument(std::string_view name, std::span<const DataType> args) {
  if (args.size() != 1) return std::unexpected(arity_error(name, 1, args.size()));
  return args[0];
}

// Sums widen to 64 bits (and decimals to the widest precision) so that they rarely
// overflow.
Result<DataType> sum_type(std::string_view name, std::span<const DataType> args) {
  if (args.size() != 1) return std::unexpected(arity_error(name, 1, args.size()));
  const DataType& t = args[0];
  // Int32 gives Int64, and Decimal128 with precision 10 and scale 2 gives precision 38 with scale
  // 2: only the room for digits grows, the scale is kept.
  if (t.is_signed_integer()) return DataType::int64();
  if (t.is_unsigned_integer()) return DataType::uint64();
  if (t.is_floating()) return DataType::float64();
  if (t.id() == TypeId::Decimal128) return DataType::decimal128(38, t.scale());
  if (t.id() == TypeId::Decimal256) return DataType::decimal256(76, t.scale());
  // An untyped NULL has no width to go by, so the sum gets a concrete type here.
  if (t.id() == TypeId::Null) return DataType::int64();
  return std::unexpected(QueryError::plan(
      fmt::format("{} does not support arguments of type {}", name, t.to_string())));
}

}  // namespace

// The instance is created on the first call and shared by later ones; C++ makes the initialisation
// of a local static thread-safe. The accessors below follow the same pattern.
ScalarUDFRef get_field_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<GetField>());
  return *f;
}
ScalarUDFRef named_struct_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<NamedStruct>());
  return *f;
}
ScalarUDFRef regexp_match_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<RegexpMatch>());
  return *f;
}
ScalarUDFRef contains_udf() {
  // Compares bytes, so case matters, and an empty search text is found in every non-null text.
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<TextPredicate>(
      "contains", [](std::string_view s, std::string_view sub) { return s.contains(sub); }));
  return *f;
}
ScalarUDFRef starts_with_udf() {
  // As with contains, case matters and an empty prefix always matches.
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<TextPredicate>(
      "starts_with", [](std::string_view s, std::string_view p) { return s.starts_with(p); }));
  return *f;
}
ScalarUDFRef lower_udf() {
  // Name and flag must agree, since CaseMapping::equals looks at the name only.
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<CaseMapping>("lower", false));
  return *f;
}
ScalarUDFRef upper_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<CaseMapping>("upper", true));
  return *f;
}
ScalarUDFRef array_has_any_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<ArrayHas>("array_has_any", false));
  return *f;
}
ScalarUDFRef array_has_all_udf() {
  static const base::Immortal<ScalarUDFRef> f(std::make_shared<ArrayHas>("array_has_all", true));
  return *f;
}

AggregateUDFRef count_udaf() {
  // The rule ignores its arguments, so any number and type of them is accepted. The result is not
  // nullable because counting no rows still gives 0.
  static const base::Immortal<AggregateUDFRef> f(std::make_shared<Aggregate>(
      "count", Signature{Signature::Kind::Variadic, 0, {}},
      [](std::string_view, std::span<const DataType>) -> Result<DataType> {
        return DataType::int64();
      },
      false));
  return *f;
}
AggregateUDFRef min_udaf() {
  // Nullable even for non-null input, because a group without values has no minimum.
  static const base::Immortal<AggregateUDFRef> f(std::make_shared<Aggregate>(
      "min", Signature{Signature::Kind::Any, 1, {}}, same_as_argument, true));
  return *f;
}
AggregateUDFRef max_udaf() {
  static const base::Immortal<AggregateUDFRef> f(std::make_shared<Aggregate>(
      "max", Signature{Signature::Kind::Any, 1, {}}, same_as_argument, true));
  return *f;
}
AggregateUDFRef sum_udaf() {
  // Nullable because, as in SQL, a sum over no values is null and not 0.
  static const base::Immortal<AggregateUDFRef> f(
      std::make_shared<Aggregate>("sum", Signature{Signature::Kind::Any, 1, {}}, sum_type, true));
  return *f;
}

}  // namespace query
