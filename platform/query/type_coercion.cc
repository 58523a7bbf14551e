#include "platform/query/type_coercion.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/base/result.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/decimal.h"
#include "platform/query/cast.h"
#include "platform/query/function_registry.h"

namespace query {

using columnar::DataType;
using columnar::TimeUnit;
using columnar::TypeId;

namespace {

int width(const DataType& t) {
  return t.primitive_width().value_or(0);
}

DataType signed_of_width(int bytes) {
  switch (bytes) {
    case 1:
      return DataType::int8();
    case 2:
      return DataType::int16();
    case 4:
      return DataType::int32();
    default:
      return DataType::int64();
  }
}

bool is_date_or_timestamp(const DataType& t) {
  return t.id() == TypeId::Date32 || t.id() == TypeId::Date64 || t.id() == TypeId::Timestamp;
}

int unit_rank(TimeUnit u) {
  return static_cast<int>(u);
}

// Decimal128 digits that hold every value of an integer type.
int integer_digits(const DataType& t) {
  switch (width(t)) {
    case 1:
      return 3;
    case 2:
      return 5;
    case 4:
      return 10;
    default:
      return t.is_signed_integer() ? 19 : 20;
  }
}

// The Decimal128 that holds both: the larger scale and the larger count of digits before
// the point (capped at 38 digits). Decimal256 and decimals beside floats have none here.
std::optional<DataType> decimal_coercion(const DataType& l, const DataType& r) {
  auto parts = [](const DataType& t) -> std::optional<std::pair<int, int>> {
    if (t.id() == TypeId::Decimal128)
      return std::pair<int, int>{t.precision() - t.scale(), t.scale()};
    if (t.is_integer()) return std::pair<int, int>{integer_digits(t), 0};
    return std::nullopt;
  };
  auto a = parts(l), b = parts(r);
  if (!a || !b) return std::nullopt;
  int scale = std::max(a->second, b->second);
  int precision = std::min(38, std::max(a->first, b->first) + scale);
  return DataType::decimal128(static_cast<uint8_t>(precision), static_cast<int8_t>(scale));
}

}  // namespace

std::optional<DataType> numeric_coercion(const DataType& l, const DataType& r) {
  if (l.id() == TypeId::Null && r.is_numeric()) return r;
  if (r.id() == TypeId::Null && l.is_numeric()) return l;
  if (!l.is_numeric() || !r.is_numeric()) return std::nullopt;
  if (l == r) return l;
  if (l.is_decimal() || r.is_decimal()) {
    if (l.id() == TypeId::Decimal256 || r.id() == TypeId::Decimal256) return std::nullopt;
    // Beside a float a decimal compares and computes as a double.
    if (l.is_floating() || r.is_floating()) return DataType::float64();
    return decimal_coercion(l, r);
  }
  if (l.is_floating() || r.is_floating()) {
    if (l.is_floating() && r.is_floating()) {
      return width(l) >= width(r) ? l : r;
    }
    const DataType& f = l.is_floating() ? l : r;
    const DataType& i = l.is_floating() ? r : l;
    if (f.id() == TypeId::Float16) return DataType::float64();
    return f.id() == TypeId::Float32 && width(i) <= 2 ? DataType::float32() : DataType::float64();
  }
  if (l.is_signed_integer() == r.is_signed_integer()) return width(l) >= width(r) ? l : r;
  // A signed and an unsigned integer: a signed type that holds both (Int64 at most).
  const DataType& s = l.is_signed_integer() ? l : r;
  const DataType& u = l.is_signed_integer() ? r : l;
  return signed_of_width(std::max(width(s), std::min(2 * width(u), 8)));
}

std::optional<std::pair<DataType, DataType>> arithmetic_operand_types(const DataType& l,
                                                                      const DataType& r) {
  auto common = numeric_coercion(l, r);
  if (!common) return std::nullopt;
  if (common->id() != TypeId::Decimal128) return std::pair{*common, *common};
  auto own = [](const DataType& t) {
    if (t.id() == TypeId::Decimal128) return t;
    if (t.is_integer()) return DataType::decimal128(static_cast<uint8_t>(integer_digits(t)), 0);
    return DataType::decimal128(1, 0);  // an untyped null
  };
  return std::pair{own(l), own(r)};
}

std::optional<DataType> arithmetic_result_type(Operator op, const DataType& l, const DataType& r) {
  if (l.id() == TypeId::Decimal128 && r.id() == TypeId::Decimal128) {
    using AO = columnar::compute::ArithmeticOp;
    AO kernel_op = op == Operator::Plus       ? AO::Add
                   : op == Operator::Minus    ? AO::Subtract
                   : op == Operator::Multiply ? AO::Multiply
                   : op == Operator::Divide   ? AO::Divide
                                              : AO::Remainder;
    auto t = columnar::compute::decimal_arithmetic_type(kernel_op, l, r);
    if (!t) return std::nullopt;
    return *t;
  }
  return numeric_coercion(l, r);
}

std::optional<DataType> comparison_coercion(const DataType& l, const DataType& r) {
  if (l.equals_ignoring_fields(r)) return l;
  if (l.id() == TypeId::Null) return r;
  if (r.id() == TypeId::Null) return l;
  // No integer type holds both a UInt64 and a signed integer (2^63 and -1): they compare as
  // the Decimal128 of 20 digits, which holds every value of both exactly.
  auto beside_u64 = [](const DataType& a, const DataType& b) {
    return a.id() == TypeId::UInt64 && b.is_signed_integer();
  };
  if (beside_u64(l, r) || beside_u64(r, l)) return DataType::decimal128(20, 0);
  if (auto n = numeric_coercion(l, r)) return n;
  if (l.is_string() && r.is_string()) return DataType::large_utf8();
  if (l.is_string() && (r.is_numeric() || is_date_or_timestamp(r))) return r;
  if (r.is_string() && (l.is_numeric() || is_date_or_timestamp(l))) return l;
  if (is_date_or_timestamp(l) && is_date_or_timestamp(r)) {
    if (l.id() == TypeId::Timestamp && r.id() == TypeId::Timestamp) {
      return unit_rank(l.time_unit()) >= unit_rank(r.time_unit()) ? l : r;
    }
    if (l.id() == TypeId::Timestamp) return l;
    if (r.id() == TypeId::Timestamp) return r;
    return DataType::date64();
  }
  return std::nullopt;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool read_int(std::string_view& s, size_t digits, int64_t& out) {
  if (s.size() < digits) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + digits, out);
  if (ec != std::errc() || p != s.data() + digits) return false;
  s.remove_prefix(digits);
  return true;
}

bool eat(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

unsigned days_in_month(int64_t y, int64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" then, with `time`, an optional "[ T]HH:MM:SS[.fraction]": nanoseconds since
// the epoch (days only without `time`).
std::optional<int64_t> parse_datetime(std::string_view s, bool time, int64_t& days) {
  int64_t y, m, d;
  if (!read_int(s, 4, y) || !eat(s, '-') || !read_int(s, 2, m) || !eat(s, '-') ||
      !read_int(s, 2, d) || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) {
    return std::nullopt;
  }
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  int64_t nanos = 0;
  if (time && !s.empty()) {
    int64_t hh, mm, ss;
    if (!(eat(s, ' ') || eat(s, 'T')) || !read_int(s, 2, hh) || !eat(s, ':') ||
        !read_int(s, 2, mm) || !eat(s, ':') || !read_int(s, 2, ss) || hh > 23 || mm > 59 ||
        ss > 59) {
      return std::nullopt;
    }
    nanos = ((hh * 60 + mm) * 60 + ss) * 1'000'000'000;
    if (eat(s, '.')) {
      int64_t scale = 100'000'000;
      if (s.empty()) return std::nullopt;
      while (!s.empty() && scale > 0 && s[0] >= '0' && s[0] <= '9') {
        nanos += (s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
      }
    }
  }
  if (!s.empty()) return std::nullopt;
  return nanos;
}

std::optional<ScalarValue> text_to_temporal(std::string_view text, const DataType& type) {
  int64_t days = 0;
  bool is_ts = type.id() == TypeId::Timestamp;
  auto nanos = parse_datetime(text, is_ts, days);
  if (!nanos) return std::nullopt;
  if (type.id() == TypeId::Date32) {
    if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
    return ScalarValue::date32(static_cast<int32_t>(days));
  }
  if (!is_ts) return std::nullopt;
  static constexpr int64_t kPerUnit[] = {1'000'000'000, 1'000'000, 1'000, 1};
  int64_t per = kPerUnit[static_cast<int>(type.time_unit())];
  if (*nanos % per != 0) return std::nullopt;  // finer than the unit holds
  int64_t units_per_day = 86'400'000'000'000 / per, value;
  if (__builtin_mul_overflow(days, units_per_day, &value) ||
      __builtin_add_overflow(value, *nanos / per, &value)) {
    return std::nullopt;
  }
  return ScalarValue::timestamp(value, type.time_unit(), type.timezone());
}

std::optional<ScalarValue> cast_value(const ScalarValue& v, const DataType& type) {
  auto out = columnar::compute::cast(*v.to_array(), type);
  if (!out || (*out)->is_null(0)) return std::nullopt;
  auto s = ScalarValue::from_array(*out, 0);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

std::optional<ScalarValue> convert_literal(const ScalarValue& value, const DataType& type) {
  if (value.data_type() == type) return value;
  if (value.is_null()) return ScalarValue::null(type);
  // Only between types that may meet at all: no numbers as Booleans, no texts as binaries.
  if (!comparison_coercion(value.data_type(), type)) return std::nullopt;
  if (value.data_type().is_string() && is_date_or_timestamp(type)) {
    auto text = value.scalar().bytes_value();
    return type.id() == TypeId::Date64 ? std::nullopt : text_to_temporal(*text, type);
  }
  if (value.data_type().is_string() && type.is_floating()) {
    // Text becomes a number when it reads as one; printing it back need not match.
    return cast_value(value, type);
  }
  auto there = cast_value(value, type);
  if (!there) return std::nullopt;
  auto back = cast_value(*there, value.data_type());
  if (!back || !(*back == value)) return std::nullopt;
  return there;
}

namespace {

QueryError cannot(std::string_view what, const DataType& l, std::string_view op,
                  const DataType& r) {
  return QueryError::plan(fmt::format("Cannot infer common argument type for {} {} {} {}", what,
                                      l.to_string(), op, r.to_string()));
}

// Rewrites one node whose children are rewritten already. Children are changed in place
// (a cast is put where the child was, the child moving into the cast's box), so every
// child that stays keeps its address and with it its known field: a node is typed from
// its children's fields, never by walking their subtrees again, and coercing a tree is
// linear in its size.
class Coercer {
 public:
  explicit Coercer(const PlanSchema& schema) : schema_(schema) {}

  // Nodes without their own rule keep their children's types. Declared ahead of its use so
  // that every compiler instantiates it where the visit below needs it.
  template <class N>
  Result<LogicalExpr> coerce(N&, LogicalExpr& e) {
    return std::move(e);
  }

  // Called by a bottom-up walk, children in their natural order: the fields of the last
  // children rewritten are on `fields_`, and this node's goes there in their place.
  Result<LogicalExpr> rewrite(LogicalExpr e) {
    std::vector<const LogicalExpr*> kids = e.children();
    KnownFields known;
    const size_t base = fields_.size() - kids.size();
    for (size_t i = 0; i < kids.size(); ++i) {
      if (fields_[base + i]) known.emplace(kids[i], std::move(fields_[base + i]));
    }
    fields_.resize(base);
    known_ = &known;
    auto out = std::visit([&](auto& n) -> Result<LogicalExpr> { return coerce(n, e); }, e.node);
    if (!out) return out;
    // A node that cannot be typed (an unknown column) is not refused here: the step that
    // needs its type reports it, as physical planning does for a lone column.
    auto field = to_field(*out, schema_, known);
    fields_.push_back(field ? std::move(*field) : nullptr);
    return out;
  }

 private:
  using FieldRef = columnar::FieldRef;

  Result<DataType> type(const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef f, to_field(e, schema_, *known_));
    return f->type();
  }

  // The expression at `slot` as a value of `to`, in place: unchanged when it already is, a
  // converted literal, or a cast whose box takes the old expression (and its known field).
  void cast_to(LogicalExpr& slot, const DataType& to) {
    if (auto t = type(slot); t && t->equals_ignoring_fields(to)) return;
    if (const auto* l = slot.as<Literal>()) {
      if (auto v = convert_literal(l->value, to)) {
        known_->erase(&slot);
        slot = lit(*v);
        return;
      }
    }
    Box<LogicalExpr> inner(std::move(slot));
    if (auto it = known_->find(&slot); it != known_->end()) {
      FieldRef f = std::move(it->second);
      known_->erase(it);
      known_->emplace(inner.get(), std::move(f));
    }
    slot = CastExpr{std::move(inner), to, false};
  }

  // The type a group of comparable operands meets as: a literal that converts exactly to
  // the type of a non-literal operand does not widen it.
  Result<std::optional<DataType>> common(const std::vector<const LogicalExpr*>& operands) {
    std::vector<const LogicalExpr*> others;
    for (const LogicalExpr* o : operands)
      if (!o->is<Literal>()) others.push_back(o);
    QUARN_ASSIGN_OR_RETURN(std::optional<DataType> result, widest(others));
    if (!result && !others.empty()) return result;
    for (const LogicalExpr* o : operands) {
      const auto* l = o->as<Literal>();
      if (!l) continue;
      // A number beside a text compares as a number ('10' > 9 is true), so it is never
      // turned into text.
      bool number_to_text = result && result->is_string() && !l->value.data_type().is_string() &&
                            l->value.data_type().id() != TypeId::Null;
      if (result && !number_to_text && convert_literal(l->value, *result)) continue;
      if (!result) {
        result = l->value.data_type();
      } else if (auto c = comparison_coercion(*result, l->value.data_type())) {
        result = *c;
      } else {
        return std::optional<DataType>();
      }
    }
    return result;
  }

  // The types the operands of arithmetic run in. A literal keeps its own type here, unlike
  // in comparisons: narrowing it to the other operand's type would change the result
  // (`i8 + 100` overflowing in Int8, `id / 4.0` turning into integer division). Only an
  // integer literal beside a 64-bit integer that holds it takes that type, so `u64 + 1`
  // stays unsigned.
  static std::optional<std::pair<DataType, DataType>> arithmetic_types(const LogicalExpr& left,
                                                                       const DataType& l,
                                                                       const LogicalExpr& right,
                                                                       const DataType& r) {
    auto keeps = [](const LogicalExpr& literal, const DataType& literal_type,
                    const DataType& other) {
      return literal.is<Literal>() && literal_type.is_integer() && other.is_integer() &&
             width(other) == 8 && convert_literal(literal.as<Literal>()->value, other);
    };
    if (keeps(right, r, l) && !left.is<Literal>()) return std::pair{l, l};
    if (keeps(left, l, r) && !right.is<Literal>()) return std::pair{r, r};
    return arithmetic_operand_types(l, r);
  }

  // The type every operand converts to, literals counted with their own types: results
  // (of CASE) are values, and a literal result narrowed to its siblings' type would give
  // a different value once folding had made a sibling a literal too.
  Result<std::optional<DataType>> widest(const std::vector<const LogicalExpr*>& operands) {
    std::optional<DataType> result;
    for (const LogicalExpr* o : operands) {
      QUARN_ASSIGN_OR_RETURN(DataType t, type(*o));
      if (!result) {
        result = t;
      } else if (auto c = comparison_coercion(*result, t)) {
        result = *c;
      } else {
        return std::optional<DataType>();
      }
    }
    return result;
  }

  Result<void> need_boolean(LogicalExpr& slot, std::string_view what) {
    QUARN_ASSIGN_OR_RETURN(DataType t, type(slot));
    if (t.id() == TypeId::Boolean) return {};
    if (t.id() == TypeId::Null) {
      cast_to(slot, DataType::boolean());
      return {};
    }
    return std::unexpected(QueryError::plan(
        fmt::format("Cannot infer common argument type for {}: expected Boolean, got {}", what,
                    t.to_string())));
  }

  Result<LogicalExpr> coerce(BinaryExpr& n, LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(DataType l, type(*n.left));
    QUARN_ASSIGN_OR_RETURN(DataType r, type(*n.right));
    std::string_view op = to_string(n.op);
    switch (n.op) {
      case Operator::And:
      case Operator::Or: {
        auto boolish = [](const DataType& t) {
          return t.id() == TypeId::Boolean || t.id() == TypeId::Null;
        };
        if (!boolish(l) || !boolish(r))
          return std::unexpected(cannot("logical boolean operation", l, op, r));
        cast_to(*n.left, DataType::boolean());
        cast_to(*n.right, DataType::boolean());
        return std::move(e);
      }
      case Operator::StringConcat:
        if (!l.is_string()) cast_to(*n.left, DataType::utf8());
        if (!r.is_string()) cast_to(*n.right, DataType::utf8());
        return std::move(e);
      case Operator::Plus:
      case Operator::Minus:
      case Operator::Multiply:
      case Operator::Divide:
      case Operator::Modulo: {
        auto t = arithmetic_types(*n.left, l, *n.right, r);
        if (!t || !t->first.is_numeric() || !arithmetic_result_type(n.op, t->first, t->second)) {
          return std::unexpected(QueryError::plan(
              fmt::format("Cannot coerce arithmetic expression {} {} {} to valid types",
                          l.to_string(), op, r.to_string())));
        }
        cast_to(*n.left, t->first);
        cast_to(*n.right, t->second);
        return std::move(e);
      }
      default: {
        QUARN_ASSIGN_OR_RETURN(auto t, common({n.left.get(), n.right.get()}));
        if (!t) return std::unexpected(cannot("comparison operation", l, op, r));
        cast_to(*n.left, *t);
        cast_to(*n.right, *t);
        return std::move(e);
      }
    }
  }

  Result<LogicalExpr> coerce(BetweenExpr& n, LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(auto t, common({n.expr.get(), n.low.get(), n.high.get()}));
    if (!t) {
      QUARN_ASSIGN_OR_RETURN(DataType a, type(*n.expr));
      QUARN_ASSIGN_OR_RETURN(DataType lo, type(*n.low));
      return std::unexpected(cannot("BETWEEN", a, "and", lo));
    }
    cast_to(*n.expr, *t);
    cast_to(*n.low, *t);
    cast_to(*n.high, *t);
    return std::move(e);
  }

  Result<LogicalExpr> coerce(InListExpr& n, LogicalExpr& e) {
    std::vector<const LogicalExpr*> all{n.expr.get()};
    for (const auto& item : n.list) all.push_back(&item);
    QUARN_ASSIGN_OR_RETURN(auto t, common(all));
    if (!t) {
      QUARN_ASSIGN_OR_RETURN(DataType a, type(*n.expr));
      return std::unexpected(QueryError::plan(
          fmt::format("Cannot infer common argument type for IN list over {}", a.to_string())));
    }
    for (auto& item : n.list) cast_to(item, *t);
    cast_to(*n.expr, *t);
    return std::move(e);
  }

  Result<LogicalExpr> coerce(LikeExpr& n, LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(DataType a, type(*n.expr));
    QUARN_ASSIGN_OR_RETURN(DataType p, type(*n.pattern));
    auto texty = [](const DataType& t) { return t.is_string() || t.id() == TypeId::Null; };
    if (!texty(a) || !texty(p)) {
      return std::unexpected(QueryError::plan(
          fmt::format("There isn't a common type to coerce {} and {} in LIKE expression",
                      a.to_string(), p.to_string())));
    }
    return std::move(e);
  }

  Result<LogicalExpr> coerce(NotExpr& n, LogicalExpr& e) {
    QUARN_TRY(need_boolean(*n.expr, "NOT"));
    return std::move(e);
  }

  Result<LogicalExpr> coerce(IsExpr& n, LogicalExpr& e) {
    if (n.kind == IsExpr::Kind::Null || n.kind == IsExpr::Kind::NotNull) return std::move(e);
    QUARN_TRY(need_boolean(*n.expr, "IS"));
    return std::move(e);
  }

  Result<LogicalExpr> coerce(NegativeExpr& n, LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(DataType t, type(*n.expr));
    if (!t.is_numeric() && t.id() != TypeId::Null) {
      return std::unexpected(QueryError::plan(
          fmt::format("Negation only supports numeric types, got {}", t.to_string())));
    }
    return std::move(e);
  }

  Result<LogicalExpr> coerce(CastExpr& n, LogicalExpr& e) {
    // A cast of a literal is folded now, so that later passes see the constant.
    if (const auto* l = n.expr->as<Literal>(); l && !n.try_cast) {
      if (auto v = convert_literal(l->value, n.type)) return lit(*v);
    }
    return std::move(e);
  }

  Result<LogicalExpr> coerce(CaseExpr& n, LogicalExpr& e) {
    std::vector<const LogicalExpr*> results;
    for (auto& t : n.then) results.push_back(&t);
    if (n.otherwise) results.push_back(n.otherwise->get());
    QUARN_ASSIGN_OR_RETURN(auto t, widest(results));
    if (!t) return std::unexpected(QueryError::plan("CASE results have no common type"));
    if (n.operand) {
      std::vector<const LogicalExpr*> keys{n.operand->get()};
      for (auto& w : n.when) keys.push_back(&w);
      QUARN_ASSIGN_OR_RETURN(auto k, common(keys));
      if (!k)
        return std::unexpected(
            QueryError::plan("CASE operand and WHEN values have no common type"));
      cast_to(**n.operand, *k);
      for (auto& w : n.when) cast_to(w, *k);
    } else {
      for (auto& w : n.when) QUARN_TRY(need_boolean(w, "CASE WHEN"));
    }
    for (auto& r : n.then) cast_to(r, *t);
    if (n.otherwise) cast_to(**n.otherwise, *t);
    return std::move(e);
  }

  Result<LogicalExpr> coerce(ScalarFunctionExpr& n, LogicalExpr& e) {
    const Signature& sig = n.func->signature();
    std::vector<DataType> types;
    for (const auto& a : n.args) {
      QUARN_ASSIGN_OR_RETURN(DataType t, type(a));
      types.push_back(std::move(t));
    }
    std::vector<DataType> want = types;
    switch (sig.kind) {
      case Signature::Kind::Exact:
        if (sig.types.size() != types.size()) {
          return std::unexpected(QueryError::plan(fmt::format(
              "{} expects {} arguments, got {}", n.func->name(), sig.types.size(), types.size())));
        }
        want = sig.types;
        break;
      case Signature::Kind::Uniform:
        for (auto& t : want) {
          bool fits = false;
          for (const auto& s : sig.types) fits = fits || s.equals_ignoring_fields(t);
          if (!fits && !sig.types.empty() && can_cast(t, sig.types[0])) {
            t = sig.types[0];
          }
        }
        break;
      case Signature::Kind::UserDefined: {
        QUARN_ASSIGN_OR_RETURN(want, n.func->coerce_types(types));
        break;
      }
      default:
        break;
    }
    for (size_t i = 0; i < n.args.size() && i < want.size(); ++i) cast_to(n.args[i], want[i]);
    QUARN_TRY(type(e));  // the function's own checks of its arguments
    return std::move(e);
  }

  const PlanSchema& schema_;
  // The fields of the rewritten nodes whose parent is not rewritten yet, in walk order.
  std::vector<FieldRef> fields_;
  // The fields of the children of the node being rewritten, by address.
  KnownFields* known_ = nullptr;
};

}  // namespace

Result<LogicalExpr> coerce_types(LogicalExpr expr, const PlanSchema& schema) {
  Coercer c(schema);
  return transform_up(std::move(expr), [&](LogicalExpr e) { return c.rewrite(std::move(e)); });
}

}  // namespace query
