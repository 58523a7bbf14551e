#include "platform/query/physical_expr.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unordered_map>
#include <unordered_set>

#include "platform/base/result.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/compare.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/cast.h"
#include "platform/query/function_registry.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace cc = columnar::compute;
using columnar::Array;
using columnar::ArrayRef;
using columnar::BooleanArray;
using columnar::DataType;
using columnar::RecordBatch;
using columnar::Schema;
using columnar::TypeId;

Result<DataType> ColumnExpr::data_type(const Schema& input) const {
  if (index_ < 0 || index_ >= input.num_fields())
    return std::unexpected(
        QueryError::internal(fmt::format("column {} out of range", to_string())));
  return input.field(index_)->type();
}
Result<bool> ColumnExpr::nullable(const Schema& input) const {
  if (index_ < 0 || index_ >= input.num_fields())
    return std::unexpected(
        QueryError::internal(fmt::format("column {} out of range", to_string())));
  return input.field(index_)->nullable();
}
Result<ArrayRef> ColumnExpr::evaluate(const RecordBatch& batch) const {
  if (index_ < 0 || index_ >= batch.num_columns())
    return std::unexpected(
        QueryError::internal(fmt::format("column {} out of range", to_string())));
  return batch.column(index_);
}
std::string ColumnExpr::to_string() const {
  return fmt::format("{}@{}", name_, index_);
}

PhysicalExprRef column(std::string name, int index) {
  return std::make_shared<ColumnExpr>(std::move(name), index);
}
Result<PhysicalExprRef> column(std::string_view name, const Schema& schema) {
  auto i = schema.index_of(name);
  if (!i) return std::unexpected(QueryError::schema(fmt::format("No field named {}", name)));
  return column(std::string(name), *i);
}

Result<ArrayRef> repeat_scalar(const ScalarValue& value, int64_t rows) {
  std::vector<uint32_t> zeros(static_cast<size_t>(rows), 0);
  auto indices = columnar::UInt32Array::from(std::move(zeros));
  return lift(cc::take(*value.to_array(), *indices));
}

std::string PhysicalSortExpr::to_string() const {
  return fmt::format("{} {} {}", expr->to_string(), descending ? "DESC" : "ASC",
                     nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

namespace {

bool is_string(const DataType& t) {
  return t.id() == TypeId::Utf8 || t.id() == TypeId::LargeUtf8;
}

bool is_arithmetic(Operator op) {
  switch (op) {
    case Operator::Plus:
    case Operator::Minus:
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulo:
      return true;
    default:
      return false;
  }
}

// The types the operands of `op` convert to: the planner's coercion rules, so that an
// expression built without a coercion pass compares and computes as a coerced one would.
std::optional<std::pair<DataType, DataType>> operand_types(Operator op, const DataType& l,
                                                           const DataType& r) {
  if (is_arithmetic(op)) return arithmetic_operand_types(l, r);
  auto t = comparison_coercion(l, r);
  if (!t) return std::nullopt;
  return std::pair{*t, *t};
}

Result<ArrayRef> cast_to(const ArrayRef& a, const DataType& t, bool safe = true) {
  if (a->type() == t) return a;
  return lift(cc::cast(*a, t, cc::CastOptions{safe}));
}

Result<std::shared_ptr<const BooleanArray>> as_bool(const ArrayRef& a) {
  if (a->type().id() == TypeId::Boolean) return std::static_pointer_cast<const BooleanArray>(a);
  QUARN_ASSIGN_OR_RETURN(ArrayRef b, cast_to(a, DataType::boolean()));
  return std::static_pointer_cast<const BooleanArray>(b);
}

template <class F>
ArrayRef bool_loop(int64_t n, F f) {
  columnar::BooleanBuilder b(n);
  for (int64_t i = 0; i < n; ++i) b.append_option(f(i));
  return b.finish_array();
}

// Strings of either width as views.
template <class F>
Result<void> for_each_string(const ArrayRef& a, F f) {
  if (a->type().id() == TypeId::Utf8) {
    const auto& s = static_cast<const columnar::StringArray&>(*a);
    for (int64_t i = 0; i < s.length(); ++i)
      f(i, s.is_null(i) ? std::nullopt : std::optional<std::string_view>(s.value(i)));
    return {};
  }
  if (a->type().id() == TypeId::LargeUtf8) {
    const auto& s = static_cast<const columnar::LargeStringArray&>(*a);
    for (int64_t i = 0; i < s.length(); ++i)
      f(i, s.is_null(i) ? std::nullopt : std::optional<std::string_view>(s.value(i)));
    return {};
  }
  return std::unexpected(
      QueryError::plan(fmt::format("expected a string, got {}", a->type().to_string())));
}

Result<std::vector<std::optional<std::string_view>>> strings(const ArrayRef& a) {
  std::vector<std::optional<std::string_view>> out(static_cast<size_t>(a->length()));
  QUARN_TRY(for_each_string(a, [&](int64_t i, auto v) { out[static_cast<size_t>(i)] = v; }));
  return out;
}

// `e` over the rows `rows` of `batch` only (in that order), so that an expression that
// could fail on rows it is not asked about (a division guarded by CASE or AND) never
// sees them.
Result<ArrayRef> evaluate_rows(const PhysicalExpr& e, const RecordBatch& batch,
                               const std::vector<uint32_t>& rows) {
  if (rows.size() == static_cast<size_t>(batch.num_rows())) return e.evaluate(batch);
  auto indices = columnar::UInt32Array::from(std::vector<uint32_t>(rows));
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef subset,
                         lift(cc::take_record_batch(batch, *indices)));
  return e.evaluate(*subset);
}

class LiteralExpr final : public PhysicalExpr {
 public:
  explicit LiteralExpr(ScalarValue v) : value_(std::move(v)) {}
  const ScalarValue& value() const { return value_; }
  Result<DataType> data_type(const Schema&) const override { return value_.data_type(); }
  Result<bool> nullable(const Schema&) const override { return value_.is_null(); }
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    return repeat_scalar(value_, batch.num_rows());
  }
  std::vector<PhysicalExprRef> children() const override { return {}; }
  std::string to_string() const override { return LogicalExpr(Literal{value_}).to_string(); }

 private:
  ScalarValue value_;
};

class BinaryPhysical final : public PhysicalExpr {
 public:
  BinaryPhysical(PhysicalExprRef l, Operator op, PhysicalExprRef r)
      : l_(std::move(l)), op_(op), r_(std::move(r)) {}

  Result<DataType> data_type(const Schema& s) const override {
    if (!reads_operand_types(op_)) return result_type(op_, DataType::null(), DataType::null());
    QUARN_ASSIGN_OR_RETURN(DataType lt, l_->data_type(s));
    QUARN_ASSIGN_OR_RETURN(DataType rt, r_->data_type(s));
    return result_type(op_, lt, rt);
  }
  // Whether the result type depends on the operands' types (else any types will do).
  static bool reads_operand_types(Operator op) {
    return op != Operator::StringConcat && op != Operator::And && op != Operator::Or;
  }
  static Result<DataType> result_type(Operator op, const DataType& lt, const DataType& rt) {
    switch (op) {
      case Operator::Plus:
      case Operator::Minus:
      case Operator::Multiply:
      case Operator::Divide:
      case Operator::Modulo: {
        auto operands = operand_types(op, lt, rt);
        auto t =
            operands ? arithmetic_result_type(op, operands->first, operands->second) : std::nullopt;
        if (!t)
          return std::unexpected(
              QueryError::plan(fmt::format("Cannot apply {} to {} and {}", query::to_string(op),
                                           lt.to_string(), rt.to_string())));
        return *t;
      }
      case Operator::StringConcat:
        return DataType::utf8();
      case Operator::And:
      case Operator::Or:
        return DataType::boolean();
      default: {
        if (!operand_types(op, lt, rt))
          return std::unexpected(QueryError::plan(
              fmt::format("Cannot compare {} with {}", lt.to_string(), rt.to_string())));
        return DataType::boolean();
      }
    }
  }
  Result<bool> nullable(const Schema& s) const override {
    if (is_logical()) {
      bool any = false;
      for (const PhysicalExpr* term : chain_terms()) {
        QUARN_ASSIGN_OR_RETURN(bool n, term->nullable(s));
        any = any || n;
      }
      return any;
    }
    QUARN_ASSIGN_OR_RETURN(bool a, l_->nullable(s));
    QUARN_ASSIGN_OR_RETURN(bool b, r_->nullable(s));
    return a || b || op_ == Operator::Divide || op_ == Operator::Modulo;
  }
  std::vector<PhysicalExprRef> children() const override { return {l_, r_}; }
  std::string to_string() const override {
    return fmt::format("{} {} {}", l_->to_string(), query::to_string(op_), r_->to_string());
  }

  // A chain down the left side (`y + 1 + 1 + ...`, as generated filters make them) is
  // walked down and then evaluated back up in a loop, each link with the value of the one
  // below it, so that its length costs no stack.
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    if (is_logical()) return logical(batch);
    std::vector<const BinaryPhysical*> spine{this};
    for (;;) {
      const auto* below = dynamic_cast<const BinaryPhysical*>(spine.back()->l_.get());
      if (below == nullptr || below->is_logical()) break;
      spine.push_back(below);
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef value, spine.back()->evaluate_link(batch, nullptr));
    for (size_t i = spine.size() - 1; i-- > 0;) {
      QUARN_ASSIGN_OR_RETURN(value, spine[i]->evaluate_link(batch, &value));
    }
    return value;
  }

 private:
  // This operator over its two sides; `left`, when given, is the left side's value.
  Result<ArrayRef> evaluate_link(const RecordBatch& batch, const ArrayRef* left) const {
    if (op_ != Operator::StringConcat) {
      QUARN_ASSIGN_OR_RETURN(std::optional<ArrayRef> out, with_scalar(batch, left));
      if (out) return std::move(*out);
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef l,
                           left != nullptr ? Result<ArrayRef>(*left) : l_->evaluate(batch));
    QUARN_ASSIGN_OR_RETURN(ArrayRef r, r_->evaluate(batch));
    switch (op_) {
      case Operator::StringConcat:
        return concat(l, r);
      default:
        break;
    }
    auto t = operand_types(op_, l->type(), r->type());
    if (!t)
      return std::unexpected(
          QueryError::plan(fmt::format("Cannot apply {} to {} and {}", query::to_string(op_),
                                       l->type().to_string(), r->type().to_string())));
    QUARN_ASSIGN_OR_RETURN(l, cast_to(l, t->first));
    QUARN_ASSIGN_OR_RETURN(r, cast_to(r, t->second));
    using CO = cc::CompareOp;
    using AO = cc::ArithmeticOp;
    auto cmp = [&](CO op) { return lift<ArrayRef>(cc::compare(*l, *r, op)); };
    auto ari = [&](AO op) { return lift<ArrayRef>(cc::arithmetic(*l, *r, op)); };
    switch (op_) {
      case Operator::Eq:
        return cmp(CO::Eq);
      case Operator::NotEq:
        return cmp(CO::NotEq);
      case Operator::Lt:
        return cmp(CO::Lt);
      case Operator::LtEq:
        return cmp(CO::LtEq);
      case Operator::Gt:
        return cmp(CO::Gt);
      case Operator::GtEq:
        return cmp(CO::GtEq);
      case Operator::Plus:
        return ari(AO::Add);
      case Operator::Minus:
        return ari(AO::Subtract);
      case Operator::Multiply:
        return ari(AO::Multiply);
      case Operator::Divide:
        return ari(AO::Divide);
      case Operator::Modulo:
        return ari(AO::Remainder);
      default:
        return std::unexpected(QueryError::internal("unhandled operator"));
    }
  }

  // A column beside a literal runs the kernels' array-scalar forms: the literal is never
  // made into a column of the batch's length. None when neither side (or both) is a
  // literal, or the literal stands left of an operator that does not commute. `left`, when
  // given, is the left side's value.
  Result<std::optional<ArrayRef>> with_scalar(const RecordBatch& batch,
                                              const ArrayRef* left) const {
    const auto* rl = dynamic_cast<const LiteralExpr*>(r_.get());
    const auto* ll = dynamic_cast<const LiteralExpr*>(l_.get());
    if (!rl == !ll) return std::nullopt;
    using CO = cc::CompareOp;
    using AO = cc::ArithmeticOp;
    std::optional<CO> cmp;
    std::optional<AO> ari;
    // The comparison with its sides swapped, for a literal on the left.
    auto swapped = [&](CO op) {
      if (!ll) return op;
      switch (op) {
        case CO::Lt:
          return CO::Gt;
        case CO::LtEq:
          return CO::GtEq;
        case CO::Gt:
          return CO::Lt;
        case CO::GtEq:
          return CO::LtEq;
        default:
          return op;
      }
    };
    switch (op_) {
      case Operator::Eq:
        cmp = CO::Eq;
        break;
      case Operator::NotEq:
        cmp = CO::NotEq;
        break;
      case Operator::Lt:
        cmp = swapped(CO::Lt);
        break;
      case Operator::LtEq:
        cmp = swapped(CO::LtEq);
        break;
      case Operator::Gt:
        cmp = swapped(CO::Gt);
        break;
      case Operator::GtEq:
        cmp = swapped(CO::GtEq);
        break;
      case Operator::Plus:
        ari = AO::Add;
        break;
      case Operator::Multiply:
        ari = AO::Multiply;
        break;
      case Operator::Minus:
        if (rl) ari = AO::Subtract;
        break;
      case Operator::Divide:
        if (rl) ari = AO::Divide;
        break;
      case Operator::Modulo:
        if (rl) ari = AO::Remainder;
        break;
      default:
        break;
    }
    if (!cmp && !ari) return std::nullopt;
    const ScalarValue& value = (rl ? rl : ll)->value();
    QUARN_ASSIGN_OR_RETURN(ArrayRef col, rl && left != nullptr ? Result<ArrayRef>(*left)
                                                               : (rl ? l_ : r_)->evaluate(batch));
    const DataType vt = value.data_type();
    auto types = rl ? operand_types(op_, col->type(), vt) : operand_types(op_, vt, col->type());
    // Sides of different types (decimals keep their own scales) take the array path, whose
    // kernels align them.
    if (!types || types->first != types->second || types->first.id() == TypeId::Decimal128)
      return std::nullopt;
    const DataType& t = types->first;
    QUARN_ASSIGN_OR_RETURN(col, cast_to(col, t));
    QUARN_ASSIGN_OR_RETURN(ArrayRef one, cast_to(value.to_array(), t));
    QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(one, 0));
    ArrayRef out;
    if (cmp) {
      QUARN_ASSIGN_OR_RETURN(out, lift<ArrayRef>(cc::compare(*col, v.scalar(), *cmp)));
    } else {
      QUARN_ASSIGN_OR_RETURN(out, lift<ArrayRef>(cc::arithmetic(*col, v.scalar(), *ari)));
    }
    return std::optional<ArrayRef>(std::move(out));
  }

  bool is_logical() const { return op_ == Operator::And || op_ == Operator::Or; }

  // The terms of the chain of this node's operator that it heads, left to right:
  // `a OR b OR c` however it is nested. Found without recursion, so that a generated chain
  // of thousands of terms costs no stack.
  std::vector<const PhysicalExpr*> chain_terms() const {
    std::vector<const PhysicalExpr*> terms;
    std::vector<const PhysicalExpr*> pending{this};
    while (!pending.empty()) {
      const PhysicalExpr* e = pending.back();
      pending.pop_back();
      const auto* b = dynamic_cast<const BinaryPhysical*>(e);
      if (b != nullptr && b->op_ == op_) {
        pending.push_back(b->r_.get());
        pending.push_back(b->l_.get());
      } else {
        terms.push_back(e);
      }
    }
    return terms;
  }

  // AND and OR in three-valued logic, over the whole chain in one loop. Each term runs only
  // on the rows the terms before it leave open (not false for AND, not true for OR), so
  // `z <> 0 AND i / z > 1` never divides by zero, and once every row is decided the rest
  // of the chain does not run.
  Result<ArrayRef> logical(const RecordBatch& batch) const {
    const std::vector<const PhysicalExpr*> terms = chain_terms();
    QUARN_ASSIGN_OR_RETURN(ArrayRef acc, terms.front()->evaluate(batch));
    for (size_t t = 1; t < terms.size(); ++t) {
      QUARN_ASSIGN_OR_RETURN(std::optional<ArrayRef> next, logical_step(acc, *terms[t], batch));
      if (!next) break;
      acc = std::move(*next);
    }
    QUARN_ASSIGN_OR_RETURN(auto out, as_bool(acc));
    return ArrayRef(std::move(out));
  }

  // `l` combined with `term` (evaluated on the rows `l` leaves open); none when `l`
  // decides every row.
  Result<std::optional<ArrayRef>> logical_step(const ArrayRef& l, const PhysicalExpr& term,
                                               const RecordBatch& batch) const {
    const bool is_and = op_ == Operator::And;
    QUARN_ASSIGN_OR_RETURN(auto lb, as_bool(l));
    const int64_t n = lb->length();
    // How many rows the left side decides (false for AND, true for OR), counted by words
    // when it has no nulls.
    int64_t decided = 0;
    if (lb->null_count() == 0) {
      int64_t set = lb->values().count_set();
      decided = is_and ? n - set : set;
    } else {
      for (int64_t i = 0; i < n; ++i) decided += lb->get(i) == std::optional<bool>(!is_and);
    }
    if (decided == n) return std::optional<ArrayRef>();
    auto combine = [&](const columnar::BooleanArray& r) -> Result<std::optional<ArrayRef>> {
      QUARN_ASSIGN_OR_RETURN(
          ArrayRef out, lift<ArrayRef>(is_and ? cc::and_kleene(*lb, r) : cc::or_kleene(*lb, r)));
      return std::optional<ArrayRef>(std::move(out));
    };
    if (decided == 0) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef r, term.evaluate(batch));
      QUARN_ASSIGN_OR_RETURN(auto rb, as_bool(r));
      return combine(*rb);
    }
    std::vector<uint32_t> open;
    open.reserve(static_cast<size_t>(n - decided));
    for (int64_t i = 0; i < n; ++i)
      if (lb->get(i) != std::optional<bool>(!is_and)) open.push_back(static_cast<uint32_t>(i));
    QUARN_ASSIGN_OR_RETURN(ArrayRef r, evaluate_rows(term, batch, open));
    QUARN_ASSIGN_OR_RETURN(auto rb, as_bool(r));
    // The right side's values back at their rows; the rows the left side decided stay
    // null there, which the three-valued kernels settle by the left side alone.
    std::vector<std::optional<uint32_t>> at(static_cast<size_t>(n));
    for (size_t j = 0; j < open.size(); ++j) at[open[j]] = static_cast<uint32_t>(j);
    auto idx = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(at));
    QUARN_ASSIGN_OR_RETURN(ArrayRef full, lift(cc::take(*rb, *idx)));
    return combine(static_cast<const columnar::BooleanArray&>(*full));
  }

  static Result<ArrayRef> concat(const ArrayRef& l, const ArrayRef& r) {
    QUARN_ASSIGN_OR_RETURN(ArrayRef ls, cast_to(l, DataType::utf8()));
    QUARN_ASSIGN_OR_RETURN(ArrayRef rs, cast_to(r, DataType::utf8()));
    QUARN_ASSIGN_OR_RETURN(auto a, strings(ls));
    QUARN_ASSIGN_OR_RETURN(auto b, strings(rs));
    columnar::StringBuilder out;
    std::string joined;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i] || !b[i]) {
        out.append_null();
        continue;
      }
      joined.assign(*a[i]);
      joined.append(*b[i]);
      out.append(std::string_view(joined));
    }
    return lift(out.try_finish_array());
  }

  PhysicalExprRef l_;
  Operator op_;
  PhysicalExprRef r_;
};

char fold(char c, bool ci) {
  return ci && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Matches with backtracking over the last `%` only: linear in practice, never
// exponential. Works on bytes; `_` takes one UTF-8 character.
bool like_match(std::string_view s, std::string_view p, std::optional<char> escape, bool ci) {
  size_t si = 0, pi = 0, star_p = std::string_view::npos, star_s = 0;
  auto char_len = [&](size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '_') {
        si += char_len(si);
        ++pi;
        continue;
      }
      char pc = p[pi];
      size_t step = 1;
      if (escape && pc == *escape && pi + 1 < p.size()) {
        pc = p[pi + 1];
        step = 2;
      }
      if (fold(pc, ci) == fold(s[si], ci)) {
        ++si;
        pi += step;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_s += char_len(star_s);
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

// Unicode case folding, so that ILIKE matches "École" with "é%".
std::string fold_case(std::string_view v) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A LIKE pattern without `_` is one of four shapes over a literal text: the whole value,
// a prefix, a suffix, or a part anywhere. Those match by plain byte comparison over the
// array's offsets and bytes, without the general matcher.
struct LikeShape {
  enum Kind { Exact, Prefix, Suffix, Contains } kind;
  std::string text;
};

std::optional<LikeShape> like_shape(std::string_view p, std::optional<char> escape) {
  std::string text;
  bool lead = false, trail = false;
  size_t i = 0;
  while (i < p.size() && p[i] == '%') lead = true, ++i;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (escape && c == *escape && i + 1 < p.size()) {
      text.push_back(p[++i]);
      continue;
    }
    if (c == '_') return std::nullopt;
    if (c == '%') {
      while (i < p.size() && p[i] == '%') ++i;
      if (i != p.size()) return std::nullopt;  // a `%` inside: the general matcher
      trail = true;
      break;
    }
    text.push_back(c);
  }
  LikeShape::Kind k = lead && trail ? LikeShape::Contains
                      : lead        ? LikeShape::Suffix
                      : trail       ? LikeShape::Prefix
                                    : LikeShape::Exact;
  return LikeShape{k, std::move(text)};
}

// A text of at most 16 bytes anchored at a value's start (`kAtEnd` false) or end, compared
// as two masked words loaded from a window of max(8, size) bytes: no call and no branch on
// the bytes. Masks and words are built in memory order, so the compare holds on either
// byte order. `kExact` also asks for the value to be the text's length; `kMasked` is
// false for texts of 8 bytes or more, whose windows hold nothing else.
template <bool kAtEnd, bool kExact, bool kMasked>
class AnchoredText {
 public:
  AnchoredText(std::string_view t) : text_(t), m_(static_cast<int64_t>(t.size())) {
    window_ = std::max<int64_t>(8, m_);
    char text[16] = {}, mask[16] = {};
    // The window's bytes as two words: [0, 8) and [window - 8, window).
    size_t lead = kAtEnd && m_ < 8 ? static_cast<size_t>(8 - m_) : 0;
    std::memcpy(text + lead, t.data(), t.size());
    std::memset(mask + lead, 0xFF, t.size());
    std::memcpy(&lo_, text, 8);
    std::memcpy(&lo_mask_, mask, 8);
    std::memcpy(&hi_, text + window_ - 8, 8);
    std::memcpy(&hi_mask_, mask + window_ - 8, 8);
  }
  // The window of a value [begin, end) lies inside a buffer of `size` bytes.
  bool window_fits(int64_t begin, int64_t end, int64_t size) const {
    return kAtEnd ? end >= window_ : begin + window_ <= size;
  }
  // The window's bytes equal the text; `at` is the value's begin, or its end when
  // `kAtEnd`. Requires window_fits. Says nothing of the value's length.
  bool window_holds(const uint8_t* bytes, int64_t at) const {
    const uint8_t* from = bytes + (kAtEnd ? at - window_ : at);
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + window_ - 8, 8);
    if constexpr (kMasked) {
      a &= lo_mask_;
      b &= hi_mask_;
    }
    return ((a ^ lo_) | (b ^ hi_)) == 0;
  }
  bool length_fits(int64_t len) const { return kExact ? len == m_ : len >= m_; }
  // Requires window_fits.
  bool fast(const uint8_t* bytes, int64_t begin, int64_t end) const {
    return length_fits(end - begin) & window_holds(bytes, kAtEnd ? end : begin);
  }
  bool slow(const uint8_t* bytes, int64_t begin, int64_t end) const {
    std::string_view v(reinterpret_cast<const char*>(bytes) + begin,
                       static_cast<size_t>(end - begin));
    return kExact ? v == text_ : kAtEnd ? v.ends_with(text_) : v.starts_with(text_);
  }

 private:
  std::string_view text_;
  int64_t m_;
  int64_t window_;
  uint64_t lo_ = 0, lo_mask_ = 0, hi_ = 0, hi_mask_ = 0;
};
constexpr size_t kAnchoredMax = 16;

// 64 flags of 0 or 1 as the bits of one word, flag k as bit k: eight flags at a time, the
// multiply gathering each byte's low bit into the top byte (no carries reach it).
inline uint64_t pack_flags(const uint8_t* flags) {
  uint64_t word = 0;
  for (int j = 0; j < 8; ++j) {
    uint64_t x;
    std::memcpy(&x, flags + 8 * j, 8);
    if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
    word |= ((x * 0x0102040810204080ULL) >> 56) << (8 * j);
  }
  return word;
}

// Bit k tells whether row k of the 64 rows whose offsets start at `o` is `m` bytes long
// (`kExact`) or longer; 32-bit offsets four rows at a time.
template <bool kExact, class O>
uint64_t length_word(const O* o, int64_t m) {
  uint64_t word = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(O) == 4) {
    const __m128i bound = _mm_set1_epi32(static_cast<int32_t>(kExact ? m : m - 1));
    for (int q = 0; q < 16; ++q) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 4 * q));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 4 * q + 1));
      const __m128i len = _mm_sub_epi32(hi, lo);
      const __m128i ok = kExact ? _mm_cmpeq_epi32(len, bound) : _mm_cmpgt_epi32(len, bound);
      word |= uint64_t(static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(ok)))) << (4 * q);
    }
    return word;
  }
#endif
  for (int k = 0; k < 64; ++k) {
    const int64_t len = static_cast<int64_t>(o[k + 1] - o[k]);
    word |= uint64_t{kExact ? len == m : len >= m} << k;
  }
  return word;
}

// One bit per row: bit k of the word is `matches(begin, end)` of row base + k, for the
// m <= 64 rows from `base`, flipped when `negated`.
template <class O, class F>
uint64_t match_word(const O* offsets, int64_t base, int64_t m, bool negated, F&& matches) {
  uint64_t word = 0;
  int64_t begin = static_cast<int64_t>(offsets[base]);
  for (int64_t k = 0; k < m; ++k) {
    const int64_t end = static_cast<int64_t>(offsets[base + k + 1]);
    word = (word >> 1) | (uint64_t{matches(begin, end)} << 63);
    begin = end;
  }
  if (negated) word = ~word;
  return m == 64 ? word : (word >> (64 - m));
}

#if defined(__SSE2__)
// A text of at most 16 bytes at the start (or, `kAtEnd`, the end) of a 16-byte window,
// for rows a whole word at a time: one load and one bytewise compare per row, whose
// masks are then checked eight rows at a time. Says nothing of the values' lengths.
template <bool kAtEnd>
class WideWindow {
 public:
  explicit WideWindow(std::string_view t) {
    alignas(16) char text[16] = {};
    const size_t lead = kAtEnd ? 16 - t.size() : 0;
    std::memcpy(text + lead, t.data(), t.size());
    text_ = _mm_load_si128(reinterpret_cast<const __m128i*>(text));
    const uint32_t need = ((uint32_t{1} << t.size()) - 1) << lead;
    miss_ = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(~need)));
  }
  // Every window of the 64 rows whose offsets start at `o` lies inside `size` bytes
  // (offsets only grow, so the first and last rows decide).
  template <class O>
  bool fits(const O* o, int64_t size) const {
    return kAtEnd ? static_cast<int64_t>(o[1]) >= 16 : static_cast<int64_t>(o[63]) + 16 <= size;
  }
  template <class O>
  uint64_t word(const O* o, const uint8_t* bytes) const {
    alignas(16) uint16_t eq[64];
    const O* at = o + (kAtEnd ? 1 : 0);
#pragma GCC unroll 4
    for (int k = 0; k < 64; ++k) {
      const uint8_t* from = bytes + static_cast<int64_t>(at[k]) - (kAtEnd ? 16 : 0);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      eq[k] = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, text_)));
    }
    const __m128i ones = _mm_set1_epi32(-1);
    uint64_t word = 0;
    for (int q = 0; q < 8; ++q) {
      __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(eq + 8 * q));
      e = _mm_cmpeq_epi16(_mm_or_si128(e, miss_), ones);
      const int rows = _mm_movemask_epi8(_mm_packs_epi16(e, _mm_setzero_si128())) & 0xFF;
      word |= uint64_t(static_cast<uint32_t>(rows)) << (8 * q);
    }
    return word;
  }

 private:
  __m128i text_;
  __m128i miss_;
};
#endif

// The result bits of `a` against an anchored text; rows are taken a word at a time, and
// a word whose every window fits the byte buffer skips the check on each row.
template <bool kAtEnd, bool kExact, bool kMasked, class A>
void anchored_match(const A& a, std::string_view t, bool negated, uint8_t* bits) {
  const AnchoredText<kAtEnd, kExact, kMasked> at(t);
#if defined(__SSE2__)
  const WideWindow<kAtEnd> wide(t);
#endif
  const auto* offsets = a.value_offsets().data();
  const uint8_t* bytes = a.value_data().data();
  const int64_t size = a.value_data().size();
  const int64_t n = a.length();
  for (int64_t base = 0; base < n; base += 64) {
    const int64_t m = std::min<int64_t>(64, n - base);
    // Offsets only grow, so a word's first and last values bound every window in it.
    bool fits = at.window_fits(offsets[base], offsets[base + 1], size) &&
                at.window_fits(offsets[base + m - 1], offsets[base + m], size);
    uint64_t word;
#if defined(__SSE2__)
    // Texts of 8 bytes or more: a whole word of rows whose 16-byte windows fit the buffer
    // compares each window in one load.
    if constexpr (!kMasked) {
      if (m == 64 && wide.fits(offsets + base, size)) {
        word = wide.word(offsets + base, bytes) &
               length_word<kExact>(offsets + base, static_cast<int64_t>(t.size()));
        if (negated) word = ~word;
        std::memcpy(bits + base / 8, &word, 8);
        continue;
      }
    }
#endif
    if (fits && m == 64) {
      // A whole word in three short loops with no dependence between rows: the windows
      // compared, the lengths checked, the flags packed.
      const auto* o = offsets + base + (kAtEnd ? 1 : 0);
      alignas(16) uint8_t hit[64];
#pragma GCC unroll 4
      for (int k = 0; k < 64; ++k) hit[k] = at.window_holds(bytes, static_cast<int64_t>(o[k]));
      word = pack_flags(hit) & length_word<kExact>(offsets + base, static_cast<int64_t>(t.size()));
      if (negated) word = ~word;
    } else if (fits) {
      word = match_word(offsets, base, m, negated,
                        [&](int64_t b, int64_t e) { return at.fast(bytes, b, e); });
    } else {
      word = match_word(offsets, base, m, negated, [&](int64_t b, int64_t e) {
        return at.window_fits(b, e, size) ? at.fast(bytes, b, e) : at.slow(bytes, b, e);
      });
    }
    std::memcpy(bits + base / 8, &word, 8);
  }
}

template <class A>
ArrayRef like_shape_match(const A& a, const LikeShape& shape, bool negated) {
  const int64_t n = a.length();
  columnar::MutableBuffer out = columnar::MutableBuffer::for_overwrite((n + 7) / 8);
  // The allocation holds whole words, and its bytes past the length stay zero.
  uint8_t* bits = out.data();
  const std::string_view t = shape.text;
  if (shape.kind != LikeShape::Contains && t.size() <= kAnchoredMax) {
    auto run = [&]<bool kMasked>() {
      switch (shape.kind) {
        case LikeShape::Exact:
          anchored_match<false, true, kMasked>(a, t, negated, bits);
          break;
        case LikeShape::Prefix:
          anchored_match<false, false, kMasked>(a, t, negated, bits);
          break;
        default:
          anchored_match<true, false, kMasked>(a, t, negated, bits);
          break;
      }
    };
    if (t.size() < 8) {
      run.template operator()<true>();
    } else {
      run.template operator()<false>();
    }
  } else {
    const auto* offsets = a.value_offsets().data();
    const char* bytes = reinterpret_cast<const char*>(a.value_data().data());
    // One loop per shape, so that the shape is not decided again on every row.
    auto fill = [&](auto matches) {
      for (int64_t base = 0; base < n; base += 64) {
        uint64_t word = match_word(
            offsets, base, std::min<int64_t>(64, n - base), negated, [&](int64_t b, int64_t e) {
              return matches(std::string_view(bytes + b, static_cast<size_t>(e - b)));
            });
        std::memcpy(bits + base / 8, &word, 8);
      }
    };
    switch (shape.kind) {
      case LikeShape::Exact:
        fill([&](std::string_view v) { return v == t; });
        break;
      case LikeShape::Prefix:
        fill([&](std::string_view v) { return v.starts_with(t); });
        break;
      case LikeShape::Suffix:
        fill([&](std::string_view v) { return v.ends_with(t); });
        break;
      case LikeShape::Contains:
        fill([&](std::string_view v) { return v.find(t) != std::string_view::npos; });
        break;
    }
  }
  columnar::ArrayData d;
  d.type = DataType::boolean();
  d.length = n;
  d.buffers.push_back(out.freeze());
  if (a.null_count() > 0) {
    // The input's validity, shared where it starts at the first row.
    const columnar::ArrayData& src = a.data();
    if (src.offset == 0) {
      d.nulls = src.nulls;
    } else {
      std::vector<uint8_t> valid(static_cast<size_t>((n + 7) / 8), 0);
      columnar::bit_util::copy_bits(src.nulls->data(), src.offset, n, valid.data(), 0);
      d.nulls = columnar::Buffer::from_vector(std::move(valid));
    }
    d.null_count = a.null_count();
  }
  return columnar::make_array(columnar::ArrayData::make_unchecked(std::move(d)));
}

class LikePhysical final : public PhysicalExpr {
 public:
  LikePhysical(bool negated, PhysicalExprRef e, PhysicalExprRef p, std::optional<char> esc, bool ci)
      : negated_(negated), e_(std::move(e)), p_(std::move(p)), esc_(esc), ci_(ci) {
    // A constant pattern of a plain shape is worked out once.
    if (const auto* lit = dynamic_cast<const LiteralExpr*>(p_.get()); lit && !ci_) {
      const columnar::Scalar& v = lit->value().scalar();
      bool text_type = v.type().id() == TypeId::Utf8 || v.type().id() == TypeId::LargeUtf8;
      if (auto text = v.bytes_value(); text && text_type) shape_ = like_shape(*text, esc_);
    }
  }
  Result<DataType> data_type(const Schema&) const override { return DataType::boolean(); }
  Result<bool> nullable(const Schema& s) const override {
    QUARN_ASSIGN_OR_RETURN(bool a, e_->nullable(s));
    QUARN_ASSIGN_OR_RETURN(bool b, p_->nullable(s));
    return a || b;
  }
  std::vector<PhysicalExprRef> children() const override { return {e_, p_}; }
  std::string to_string() const override {
    return fmt::format("{} {}{} {}", e_->to_string(), negated_ ? "NOT " : "",
                       ci_ ? "ILIKE" : "LIKE", p_->to_string());
  }
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    QUARN_ASSIGN_OR_RETURN(ArrayRef e, e_->evaluate(batch));
    if (shape_) {
      if (e->type().id() == TypeId::Utf8)
        return like_shape_match(static_cast<const columnar::StringArray&>(*e), *shape_, negated_);
      if (e->type().id() == TypeId::LargeUtf8)
        return like_shape_match(static_cast<const columnar::LargeStringArray&>(*e), *shape_,
                                negated_);
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef p, p_->evaluate(batch));
    // An untyped null on either side gives null rows.
    if (e->type().id() == TypeId::Null) {
      QUARN_ASSIGN_OR_RETURN(e, cast_to(e, DataType::utf8()));
    }
    if (p->type().id() == TypeId::Null) {
      QUARN_ASSIGN_OR_RETURN(p, cast_to(p, DataType::utf8()));
    }
    QUARN_ASSIGN_OR_RETURN(auto es, strings(e));
    QUARN_ASSIGN_OR_RETURN(auto ps, strings(p));
    return bool_loop(batch.num_rows(), [&](int64_t i) -> std::optional<bool> {
      auto s = es[static_cast<size_t>(i)];
      auto pat = ps[static_cast<size_t>(i)];
      if (!s || !pat) return std::nullopt;
      if (!ci_) return like_match(*s, *pat, esc_, false) != negated_;
      std::optional<char> esc = esc_;
      if (esc) esc = fold(*esc, true);
      return like_match(fold_case(*s), fold_case(*pat), esc, false) != negated_;
    });
  }

 private:
  bool negated_;
  PhysicalExprRef e_, p_;
  std::optional<char> esc_;
  bool ci_;
  std::optional<LikeShape> shape_;
};

// Unary nodes: NOT, IS tests, negation, casts.
class UnaryPhysical final : public PhysicalExpr {
 public:
  enum class Kind {
    Not,
    IsNull,
    IsNotNull,
    IsTrue,
    IsFalse,
    IsNotTrue,
    IsNotFalse,
    Negative,
    Cast,
    TryCast
  };
  UnaryPhysical(Kind kind, PhysicalExprRef e, DataType to = DataType::null())
      : kind_(kind), e_(std::move(e)), to_(std::move(to)) {}

  Result<DataType> data_type(const Schema& s) const override {
    switch (kind_) {
      case Kind::Negative:
        return e_->data_type(s);
      case Kind::Cast:
      case Kind::TryCast:
        return to_;
      default:
        return DataType::boolean();
    }
  }
  Result<bool> nullable(const Schema& s) const override {
    switch (kind_) {
      case Kind::Not:
      case Kind::Negative:
      case Kind::Cast:
        return e_->nullable(s);
      case Kind::TryCast:
        return true;
      default:
        return false;
    }
  }
  std::vector<PhysicalExprRef> children() const override { return {e_}; }
  std::string to_string() const override {
    std::string e = e_->to_string();
    switch (kind_) {
      case Kind::Not:
        return "NOT " + e;
      case Kind::IsNull:
        return e + " IS NULL";
      case Kind::IsNotNull:
        return e + " IS NOT NULL";
      case Kind::IsTrue:
        return e + " IS TRUE";
      case Kind::IsFalse:
        return e + " IS FALSE";
      case Kind::IsNotTrue:
        return e + " IS NOT TRUE";
      case Kind::IsNotFalse:
        return e + " IS NOT FALSE";
      case Kind::Negative:
        return "(- " + e + ")";
      case Kind::Cast:
        return fmt::format("CAST({} AS {})", e, to_.to_string());
      case Kind::TryCast:
        return fmt::format("TRY_CAST({} AS {})", e, to_.to_string());
    }
    return e;
  }
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    QUARN_ASSIGN_OR_RETURN(ArrayRef a, e_->evaluate(batch));
    switch (kind_) {
      case Kind::Not: {
        QUARN_ASSIGN_OR_RETURN(auto b, as_bool(a));
        return lift<ArrayRef>(cc::not_(*b));
      }
      case Kind::IsNull:
        return lift<ArrayRef>(cc::is_null(*a));
      case Kind::IsNotNull:
        return lift<ArrayRef>(cc::is_not_null(*a));
      case Kind::Negative:
        return lift(cc::negate(*a));
      case Kind::Cast:
        return cast_array(a, to_, false);
      case Kind::TryCast:
        return cast_array(a, to_, true);
      default:
        break;
    }
    QUARN_ASSIGN_OR_RETURN(auto b, as_bool(a));
    Kind k = kind_;
    return bool_loop(a->length(), [&](int64_t i) -> std::optional<bool> {
      auto v = b->get(i);
      switch (k) {
        case Kind::IsTrue:
          return v == true;
        case Kind::IsFalse:
          return v == false;
        case Kind::IsNotTrue:
          return v != true;
        default:
          return v != false;
      }
    });
  }

 private:
  Kind kind_;
  PhysicalExprRef e_;
  DataType to_;
};

class InListPhysical final : public PhysicalExpr {
 public:
  InListPhysical(PhysicalExprRef e, std::vector<PhysicalExprRef> list, bool negated)
      : e_(std::move(e)), list_(std::move(list)), negated_(negated) {
    // A long list of non-null constants of one integer or text type becomes a hash set,
    // built once, so that a row costs one look-up instead of a comparison per item.
    if (list_.size() < 8) return;
    std::optional<DataType> type;
    for (const auto& item : list_) {
      const auto* lit = dynamic_cast<const LiteralExpr*>(item.get());
      if (!lit || lit->value().is_null()) return;
      const columnar::Scalar& v = lit->value().scalar();
      if (type && v.type() != *type) return;
      type = v.type();
      switch (v.type().id()) {
        case TypeId::Int64:
        case TypeId::Int32:
          ints_.insert(*v.as_int64());
          break;
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
          texts_.insert(*v.bytes_value());
          break;
        default:
          return;
      }
    }
    set_type_ = type;
  }
  Result<DataType> data_type(const Schema&) const override { return DataType::boolean(); }
  Result<bool> nullable(const Schema& s) const override {
    QUARN_ASSIGN_OR_RETURN(bool n, e_->nullable(s));
    for (const auto& item : list_) {
      QUARN_ASSIGN_OR_RETURN(bool m, item->nullable(s));
      n = n || m;
    }
    return n;
  }
  std::vector<PhysicalExprRef> children() const override {
    std::vector<PhysicalExprRef> c{e_};
    c.insert(c.end(), list_.begin(), list_.end());
    return c;
  }
  std::string to_string() const override {
    std::string items;
    for (const auto& i : list_) items += (items.empty() ? "" : ", ") + i->to_string();
    return fmt::format("{} {}IN ([{}])", e_->to_string(), negated_ ? "NOT " : "", items);
  }
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    if (set_type_) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, e_->evaluate(batch));
      if (a->type() == *set_type_) return lookup(*a);
    }
    ArrayRef acc = bool_loop(batch.num_rows(), [](int64_t) { return std::optional<bool>(false); });
    for (const auto& item : list_) {
      BinaryPhysical eq(e_, Operator::Eq, item);
      QUARN_ASSIGN_OR_RETURN(ArrayRef m, eq.evaluate(batch));
      QUARN_ASSIGN_OR_RETURN(acc,
                             lift<ArrayRef>(cc::or_kleene(static_cast<const BooleanArray&>(*acc),
                                                          static_cast<const BooleanArray&>(*m))));
    }
    if (negated_) return lift<ArrayRef>(cc::not_(static_cast<const BooleanArray&>(*acc)));
    return acc;
  }

 private:
  // Each row of `a` (of the set's type) looked up in the set; null rows stay null.
  ArrayRef lookup(const columnar::Array& a) const {
    auto each = [&](auto&& found) {
      return bool_loop(a.length(), [&](int64_t i) -> std::optional<bool> {
        if (a.is_null(i)) return std::nullopt;
        return found(i) != negated_;
      });
    };
    switch (set_type_->id()) {
      case TypeId::Int64: {
        const auto& v = static_cast<const columnar::Int64Array&>(a);
        return each([&](int64_t i) { return ints_.contains(v.value(i)); });
      }
      case TypeId::Int32: {
        const auto& v = static_cast<const columnar::Int32Array&>(a);
        return each([&](int64_t i) { return ints_.contains(v.value(i)); });
      }
      case TypeId::Utf8: {
        const auto& v = static_cast<const columnar::StringArray&>(a);
        return each([&](int64_t i) { return texts_.contains(v.value(i)); });
      }
      default: {
        const auto& v = static_cast<const columnar::LargeStringArray&>(a);
        return each([&](int64_t i) { return texts_.contains(v.value(i)); });
      }
    }
  }

  PhysicalExprRef e_;
  std::vector<PhysicalExprRef> list_;
  bool negated_;
  // The list as a set, when it is made of constants of `set_type_`; the texts view the
  // literals' own values, which live as long as this node.
  std::optional<DataType> set_type_;
  std::unordered_set<int64_t> ints_;
  std::unordered_set<std::string_view> texts_;
};

class CasePhysical final : public PhysicalExpr {
 public:
  CasePhysical(PhysicalExprRef operand, std::vector<PhysicalExprRef> when,
               std::vector<PhysicalExprRef> then, PhysicalExprRef otherwise)
      : operand_(std::move(operand)),
        when_(std::move(when)),
        then_(std::move(then)),
        else_(std::move(otherwise)) {}
  Result<DataType> data_type(const Schema& s) const override {
    std::optional<DataType> t;
    for (const auto& e : branches()) {
      QUARN_ASSIGN_OR_RETURN(DataType bt, e->data_type(s));
      t = t ? comparison_coercion(*t, bt) : bt;
      if (!t) return std::unexpected(QueryError::plan("CASE branches have incompatible types"));
    }
    return *t;
  }
  Result<bool> nullable(const Schema&) const override { return true; }
  std::vector<PhysicalExprRef> children() const override {
    std::vector<PhysicalExprRef> c;
    if (operand_) c.push_back(operand_);
    for (size_t i = 0; i < when_.size(); ++i) {
      c.push_back(when_[i]);
      c.push_back(then_[i]);
    }
    if (else_) c.push_back(else_);
    return c;
  }
  std::string to_string() const override {
    std::string s = "CASE ";
    if (operand_) s += operand_->to_string() + " ";
    for (size_t i = 0; i < when_.size(); ++i)
      s += fmt::format("WHEN {} THEN {} ", when_[i]->to_string(), then_[i]->to_string());
    if (else_) s += "ELSE " + else_->to_string() + " ";
    return s + "END";
  }
  // Each condition runs on the rows that no earlier condition took, and each result only
  // on the rows that chose it, so a branch never fails on rows that do not reach it.
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    QUARN_ASSIGN_OR_RETURN(DataType type, data_type(*batch.schema()));
    const size_t rows = static_cast<size_t>(batch.num_rows());
    std::vector<ArrayRef> values;
    std::vector<cc::InterleaveIndex> idx(rows);
    std::vector<uint32_t> open(rows);
    for (size_t i = 0; i < rows; ++i) open[i] = static_cast<uint32_t>(i);
    // Rows a branch takes: their values, placed at their positions.
    auto take_branch = [&](const PhysicalExpr& e,
                           const std::vector<uint32_t>& taken) -> Result<void> {
      if (taken.empty()) return {};
      QUARN_ASSIGN_OR_RETURN(ArrayRef v, evaluate_rows(e, batch, taken));
      QUARN_ASSIGN_OR_RETURN(v, cast_to(v, type));
      for (size_t j = 0; j < taken.size(); ++j) idx[taken[j]] = {values.size(), j};
      values.push_back(std::move(v));
      return {};
    };
    for (size_t w = 0; w < when_.size() && !open.empty(); ++w) {
      ArrayRef cond;
      if (operand_) {
        BinaryPhysical eq(operand_, Operator::Eq, when_[w]);
        QUARN_ASSIGN_OR_RETURN(cond, evaluate_rows(eq, batch, open));
      } else {
        QUARN_ASSIGN_OR_RETURN(cond, evaluate_rows(*when_[w], batch, open));
      }
      QUARN_ASSIGN_OR_RETURN(auto b, as_bool(cond));
      std::vector<uint32_t> taken, rest;
      for (size_t j = 0; j < open.size(); ++j)
        (b->get(static_cast<int64_t>(j)) == true ? taken : rest).push_back(open[j]);
      QUARN_TRY(take_branch(*then_[w], taken));
      open = std::move(rest);
    }
    if (else_) {
      QUARN_TRY(take_branch(*else_, open));
    } else if (!open.empty()) {
      // Rows that nothing chose are null.
      QUARN_ASSIGN_OR_RETURN(ArrayRef nulls, repeat_scalar(ScalarValue::null(type), 1));
      for (uint32_t i : open) idx[i] = {values.size(), 0};
      values.push_back(std::move(nulls));
    }
    if (values.empty()) return repeat_scalar(ScalarValue::null(type), 0);
    return lift(cc::interleave(values, idx));
  }

 private:
  std::vector<PhysicalExprRef> branches() const {
    std::vector<PhysicalExprRef> b = then_;
    if (else_) b.push_back(else_);
    return b;
  }
  PhysicalExprRef operand_;
  std::vector<PhysicalExprRef> when_, then_;
  PhysicalExprRef else_;
};

// A scalar function call: evaluates its arguments (literals stay scalars, so functions
// that read names or patterns from them see constants) and runs the function over the
// batch's rows. Type and nullability are the function's own rule for these arguments.
class ScalarFunctionPhysical final : public PhysicalExpr {
 public:
  enum class Display { Call, FieldAccess, Struct };
  ScalarFunctionPhysical(ScalarUDFRef func, std::vector<PhysicalExprRef> args,
                         Display display = Display::Call)
      : func_(std::move(func)), args_(std::move(args)), display_(display) {}

  Result<columnar::FieldRef> return_field(const Schema& s) const {
    std::vector<ArgField> fields;
    for (const auto& a : args_) {
      QUARN_ASSIGN_OR_RETURN(DataType t, a->data_type(s));
      QUARN_ASSIGN_OR_RETURN(bool n, a->nullable(s));
      std::optional<ScalarValue> lit;
      if (const auto* l = a->as<LiteralExpr>()) lit = l->value();
      fields.push_back(ArgField{std::move(t), n, std::move(lit)});
    }
    return func_->return_field(fields);
  }
  Result<DataType> data_type(const Schema& s) const override {
    QUARN_ASSIGN_OR_RETURN(columnar::FieldRef f, return_field(s));
    return f->type();
  }
  Result<bool> nullable(const Schema& s) const override {
    QUARN_ASSIGN_OR_RETURN(columnar::FieldRef f, return_field(s));
    return f->nullable();
  }
  std::vector<PhysicalExprRef> children() const override { return args_; }
  std::string to_string() const override {
    if (display_ == Display::FieldAccess && args_.size() == 2) {
      if (const auto* l = args_[1]->as<LiteralExpr>()) {
        if (auto name = l->value().scalar().bytes_value())
          return fmt::format("{}['{}']", args_[0]->to_string(), *name);
      }
    }
    std::string s;
    if (display_ == Display::Struct) {
      for (size_t i = 0; i + 1 < args_.size(); i += 2) {
        const auto* l = args_[i]->as<LiteralExpr>();
        auto name = l ? l->value().scalar().bytes_value() : std::nullopt;
        s += fmt::format("{}{}: {}", s.empty() ? "" : ", ",
                         name ? std::string(*name) : args_[i]->to_string(),
                         args_[i + 1]->to_string());
      }
      return "struct(" + s + ")";
    }
    for (const auto& a : args_) s += (s.empty() ? "" : ", ") + a->to_string();
    return fmt::format("{}({})", func_->name(), s);
  }
  Result<ArrayRef> evaluate(const RecordBatch& batch) const override {
    std::vector<ColumnarValue> values;
    values.reserve(args_.size());
    for (const auto& a : args_) {
      if (const auto* l = a->as<LiteralExpr>()) {
        values.emplace_back(l->value());
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(ArrayRef v, a->evaluate(batch));
      values.emplace_back(std::move(v));
    }
    QUARN_ASSIGN_OR_RETURN(ColumnarValue out, func_->invoke(values, batch.num_rows()));
    QUARN_ASSIGN_OR_RETURN(ArrayRef array, out.to_array(batch.num_rows()));
    QUARN_ASSIGN_OR_RETURN(DataType want, data_type(*batch.schema()));
    return conform(std::move(array), want);
  }

 private:
  // A struct built at run time cannot know which of its fields planning proved never
  // null; give it the planned fields so batches carry the type their schema states.
  static Result<ArrayRef> conform(ArrayRef a, const DataType& want) {
    if (a->type() == want || a->type().id() != TypeId::Struct || want.id() != TypeId::Struct ||
        a->type().num_fields() != want.num_fields())
      return a;
    const auto& st = static_cast<const columnar::StructArray&>(*a);
    QUARN_ASSIGN_OR_RETURN(auto out, lift(columnar::StructArray::make(want.fields(), st.columns(),
                                                                      st.nulls(), st.length())));
    return ArrayRef(std::move(out));
  }

  ScalarUDFRef func_;
  std::vector<PhysicalExprRef> args_;
  Display display_;
};

Result<PhysicalExprRef> checked(PhysicalExprRef e, const Schema& schema) {
  QUARN_TRY(e->data_type(schema));
  return e;
}

}  // namespace

Result<PhysicalExprRef> get_field(PhysicalExprRef input, std::string name, const Schema& schema) {
  return checked(std::make_shared<ScalarFunctionPhysical>(
                     get_field_udf(),
                     std::vector<PhysicalExprRef>{std::move(input),
                                                  literal(ScalarValue::utf8(std::move(name)))},
                     ScalarFunctionPhysical::Display::FieldAccess),
                 schema);
}

Result<PhysicalExprRef> make_struct(std::vector<std::pair<std::string, PhysicalExprRef>> fields,
                                    const Schema& schema) {
  std::vector<PhysicalExprRef> args;
  for (auto& [n, e] : fields) {
    args.push_back(literal(ScalarValue::utf8(std::move(n))));
    args.push_back(std::move(e));
  }
  return checked(std::make_shared<ScalarFunctionPhysical>(named_struct_udf(), std::move(args),
                                                          ScalarFunctionPhysical::Display::Struct),
                 schema);
}

PhysicalExprRef literal(ScalarValue value) {
  return std::make_shared<LiteralExpr>(std::move(value));
}

std::string output_name(const LogicalExpr& expr) {
  if (const auto* a = expr.as<AliasExpr>()) return a->name;
  if (const auto* c = expr.as<Column>()) return c->name;
  return expr.to_string();
}

namespace {

// The types of the nodes planned so far, so that checking a node's operands never walks
// their subtrees again: planning a long chain stays linear.
class PlannedTypes {
 public:
  explicit PlannedTypes(const Schema& schema) : schema_(schema) {}
  Result<DataType> of(const PhysicalExprRef& e) {
    if (auto it = types_.find(e.get()); it != types_.end()) return it->second;
    QUARN_ASSIGN_OR_RETURN(DataType t, e->data_type(schema_));
    types_.emplace(e.get(), t);
    return t;
  }
  void put(const PhysicalExprRef& e, DataType t) { types_.emplace(e.get(), std::move(t)); }

 private:
  const Schema& schema_;
  // Keyed by nodes that the plan being built holds, so no key is reused while it lives.
  std::unordered_map<const PhysicalExpr*, DataType> types_;
};

Result<PhysicalExprRef> plan_physical(const LogicalExpr& expr, const Schema& schema,
                                      PlannedTypes& types);

// An operator chain leans left (a generated OR of thousands of ids): its left spine is
// planned in a loop, innermost first, so the stack does not grow with the chain.
Result<PhysicalExprRef> plan_binary_chain(const LogicalExpr& expr, const Schema& schema,
                                          PlannedTypes& types) {
  std::vector<const BinaryExpr*> spine{expr.as<BinaryExpr>()};
  while (const auto* inner = spine.back()->left->as<BinaryExpr>()) spine.push_back(inner);
  QUARN_ASSIGN_OR_RETURN(PhysicalExprRef left, plan_physical(*spine.back()->left, schema, types));
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const BinaryExpr* b = *it;
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef r, plan_physical(*b->right, schema, types));
    PhysicalExprRef out = std::make_shared<BinaryPhysical>(left, b->op, r);
    DataType lt = DataType::null(), rt = DataType::null();
    if (BinaryPhysical::reads_operand_types(b->op)) {
      QUARN_ASSIGN_OR_RETURN(lt, types.of(left));
      QUARN_ASSIGN_OR_RETURN(rt, types.of(r));
    }
    QUARN_ASSIGN_OR_RETURN(DataType t, BinaryPhysical::result_type(b->op, lt, rt));
    types.put(out, std::move(t));
    left = std::move(out);
  }
  return left;
}

Result<PhysicalExprRef> plan_physical(const LogicalExpr& expr, const Schema& schema,
                                      PlannedTypes& types) {
  auto make = [&](const LogicalExpr& e) { return plan_physical(e, schema, types); };
  using K = UnaryPhysical::Kind;
  auto unary = [&](K kind, const LogicalExpr& e,
                   DataType to = DataType::null()) -> Result<PhysicalExprRef> {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef inner, make(e));
    return std::make_shared<UnaryPhysical>(kind, std::move(inner), std::move(to));
  };
  if (const auto* c = expr.as<Column>()) return column(c->name, schema);
  if (const auto* l = expr.as<Literal>()) return literal(l->value);
  if (expr.is<BinaryExpr>()) return plan_binary_chain(expr, schema, types);
  if (const auto* l = expr.as<LikeExpr>()) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef e, make(*l->expr));
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, make(*l->pattern));
    for (const auto& side : {e, p}) {
      QUARN_ASSIGN_OR_RETURN(DataType t, side->data_type(schema));
      if (!is_string(t) && t.id() != TypeId::Null)
        return std::unexpected(QueryError::plan(fmt::format(
            "{} needs text, got {}", l->case_insensitive ? "ILIKE" : "LIKE", t.to_string())));
    }
    return std::make_shared<LikePhysical>(l->negated, e, p, l->escape, l->case_insensitive);
  }
  if (const auto* n = expr.as<NotExpr>()) return unary(K::Not, *n->expr);
  if (const auto* n = expr.as<NegativeExpr>()) return unary(K::Negative, *n->expr);
  if (const auto* i = expr.as<IsExpr>()) {
    static constexpr K kinds[] = {K::IsNull,  K::IsNotNull, K::IsTrue,
                                  K::IsFalse, K::IsNotTrue, K::IsNotFalse};
    return unary(kinds[static_cast<int>(i->kind)], *i->expr);
  }
  if (const auto* c = expr.as<CastExpr>()) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef inner, make(*c->expr));
    QUARN_ASSIGN_OR_RETURN(DataType from, types.of(inner));
    if (!can_cast(from, c->type))
      return std::unexpected(QueryError::plan(
          fmt::format("Cannot cast from {} to {}", from.to_string(), c->type.to_string())));
    PhysicalExprRef out =
        std::make_shared<UnaryPhysical>(c->try_cast ? K::TryCast : K::Cast, inner, c->type);
    types.put(out, c->type);
    return out;
  }
  if (const auto* b = expr.as<BetweenExpr>()) {
    LogicalExpr range = binary(binary(*b->expr, Operator::GtEq, *b->low), Operator::And,
                               binary(*b->expr, Operator::LtEq, *b->high));
    if (b->negated) return make(LogicalExpr(NotExpr{Box<LogicalExpr>(std::move(range))}));
    return make(range);
  }
  if (const auto* in = expr.as<InListExpr>()) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef e, make(*in->expr));
    std::vector<PhysicalExprRef> items;
    for (const auto& i : in->list) {
      QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, make(i));
      items.push_back(std::move(p));
    }
    return std::make_shared<InListPhysical>(e, std::move(items), in->negated);
  }
  if (const auto* c = expr.as<CaseExpr>()) {
    PhysicalExprRef operand, otherwise;
    if (c->operand) {
      QUARN_ASSIGN_OR_RETURN(operand, make(**c->operand));
    }
    if (c->otherwise) {
      QUARN_ASSIGN_OR_RETURN(otherwise, make(**c->otherwise));
    }
    std::vector<PhysicalExprRef> when, then;
    for (size_t i = 0; i < c->when.size(); ++i) {
      QUARN_ASSIGN_OR_RETURN(PhysicalExprRef w, make(c->when[i]));
      QUARN_ASSIGN_OR_RETURN(PhysicalExprRef t, make(c->then[i]));
      when.push_back(std::move(w));
      then.push_back(std::move(t));
    }
    if (when.empty()) return std::unexpected(QueryError::plan("CASE without WHEN"));
    PhysicalExprRef out = std::make_shared<CasePhysical>(operand, when, then, otherwise);
    QUARN_TRY(out->data_type(schema));
    return out;
  }
  if (const auto* a = expr.as<AliasExpr>()) return make(*a->expr);
  if (const auto* f = expr.as<ScalarFunctionExpr>()) {
    std::vector<PhysicalExprRef> args;
    for (const auto& a : f->args) {
      QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, make(a));
      args.push_back(std::move(p));
    }
    using D = ScalarFunctionPhysical::Display;
    D display = f->func == get_field_udf()      ? D::FieldAccess
                : f->func == named_struct_udf() ? D::Struct
                                                : D::Call;
    return checked(std::make_shared<ScalarFunctionPhysical>(f->func, std::move(args), display),
                   schema);
  }
  return std::unexpected(
      QueryError::not_implemented("physical expression for " + expr.to_string()));
}

}  // namespace

Result<PhysicalExprRef> create_physical_expr(const LogicalExpr& expr, const Schema& schema) {
  // Coercion first: literals convert to the column's type where that is exact, and
  // function arguments get the casts their signatures ask for.
  QUARN_TRY(check_depth(expr));
  PlanSchema plan_schema(std::make_shared<Schema>(schema));
  QUARN_ASSIGN_OR_RETURN(LogicalExpr coerced, coerce_types(expr, plan_schema));
  PlannedTypes types(schema);
  return plan_physical(coerced, schema, types);
}

Result<PhysicalSortExpr> create_physical_sort_expr(const SortExpr& key, const Schema& schema) {
  QUARN_ASSIGN_OR_RETURN(PhysicalExprRef expr, create_physical_expr(key.expr, schema));
  return PhysicalSortExpr{std::move(expr), !key.asc, key.nulls_first};
}

}  // namespace query
