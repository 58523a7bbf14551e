/*
 * Splits a filter into a tree of index queries and a residual expression that the scan must still
 * evaluate. `plan_filter` simplifies the filter and hands it to `translate`, which recurses
 * through AND, OR and NOT and asks the parser of each indexed column for a leaf. An
 * `IndexedFilter` means index part AND residual, and none means that the indices cannot help with
 * the expression. That meaning decides what may be split: AND can leave one side to the scan,
 * while OR and NOT need operands answered whole by an index. Null literals and IS tests are
 * treated apart, so that negated leaves keep SQL's three-valued results.
 */
#include "quarn-index/scalar/filter_plan.h"

#include <memory>
#include <utility>

#include "platform/columnar/array.h"
#include "quarn-index/scalar/text_folding.h"
#include "quarn-sql/logical_expr.h"

namespace quarn_index {

using quarn_core::QuarnError;
using query::LogicalExpr;
using query::ScalarValue;

namespace {

// Wraps a parser's query as an index-only filter. The leaf gets the default
// `LeafNulls::ColumnNull`; `with_leaf_nulls` changes that afterwards for IS tests and for lists
// holding NULL.
template <class Q>
IndexedFilter leaf(std::string_view column, Q query) {
  return IndexedFilter::index_only(
      IndexExpr::column_query(std::string(column), std::make_shared<const Q>(std::move(query))));
}

// The literal `expr` as a value of `type`; none for anything else, and for a number the
// type cannot hold exactly (an index holds the column's values, and 0.1 matches no Float32
// value: the scan compares such a literal in the wider type).
std::optional<ScalarValue> literal_of(const LogicalExpr& expr, const columnar::DataType& type) {
  const auto* literal = expr.as<query::Literal>();
  // A column, a call or any other computed operand ends here, so only constants ever reach an
  // index query.
  if (literal == nullptr) return std::nullopt;
  return quarn_sql::align_scalar_value(literal->value, type);
}

// Whether a text yields at least one n-gram token: some character that, lower-cased and
// folded to ASCII, is made only of ASCII letters and digits.
bool has_ngram_token(std::string_view text) {
  // The repair comes first because the loop trusts each lead byte for the character's length; on
  // broken UTF-8 it could cut a character apart.
  const std::string valid = repair_utf8(text);
  size_t i = 0;
  while (i < valid.size()) {
    const unsigned char lead = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length: 0xC3, which starts "é", is below 0xE0 and so takes 2 bytes.
    // Stepping by whole characters means a continuation byte is never read as a lead.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string folded = fold_to_ascii(lower_case(valid.substr(i, length)));
    // Starting from `!folded.empty()` keeps a character that folds to nothing from counting, since
    // the loop below would not run and could not clear the flag.
    bool alnum = !folded.empty();
    for (char c : folded) {
      alnum = alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (alnum) return true;
    i += length;
  }
  return false;
}

// The two arguments of `function(column, literal)`, the literal as a value of `type`.
std::optional<ScalarValue> second_literal(const columnar::DataType& type,
                                          const std::vector<LogicalExpr>& args) {
  // Checks the count and the second argument only; `translate` has already matched the first one
  // to the indexed column.
  if (args.size() != 2) return std::nullopt;
  return literal_of(args[1], type);
}

}  // namespace

// ---- parsers ---------------------------------------------------------------------------

std::optional<IndexedFilter> QueryParser::on_between(std::string_view, const ScalarValue&,
                                                     const ScalarValue&) const {
  // The base handlers all decline. A parser overrides just the shapes its index can answer, and
  // whatever it declines stays with the scan.
  return std::nullopt;
}
std::optional<IndexedFilter> QueryParser::on_in_list(std::string_view,
                                                     const std::vector<ScalarValue>&) const {
  return std::nullopt;
}
std::optional<IndexedFilter> QueryParser::on_is_bool(std::string_view, bool) const {
  return std::nullopt;
}
std::optional<IndexedFilter> QueryParser::on_is_null(std::string_view) const {
  return std::nullopt;
}
std::optional<IndexedFilter> QueryParser::on_comparison(std::string_view, const ScalarValue&,
                                                        query::Operator) const {
  return std::nullopt;
}
std::optional<IndexedFilter> QueryParser::on_function_call(std::string_view,
                                                           const columnar::DataType&,
                                                           const query::ScalarUDF&,
                                                           const std::vector<LogicalExpr>&) const {
  return std::nullopt;
}

// BETWEEN includes both ends, so both bounds are inclusive. Fused `>=` and `<=` pairs arrive here
// too.
std::optional<IndexedFilter> SargableQueryParser::on_between(std::string_view column,
                                                             const ScalarValue& low,
                                                             const ScalarValue& high) const {
  return leaf(column, SargableQuery::range(Bound::included(low), Bound::included(high)));
}
// The list holds no nulls, as `translate_in_list` takes them out, and may therefore be empty, as
// for `x IN (NULL)`.
std::optional<IndexedFilter> SargableQueryParser::on_in_list(
    std::string_view column, const std::vector<ScalarValue>& values) const {
  return leaf(column, SargableQuery::is_in(values));
}
// Serves both `p` and `p IS TRUE` with the same equality query. They differ only in the
// `LeafNulls` that the caller sets, which matters once the leaf is negated.
std::optional<IndexedFilter> SargableQueryParser::on_is_bool(std::string_view column,
                                                             bool value) const {
  return leaf(column, SargableQuery::equals(ScalarValue::boolean(value)));
}
std::optional<IndexedFilter> SargableQueryParser::on_is_null(std::string_view column) const {
  return leaf(column, SargableQuery::is_null());
}
std::optional<IndexedFilter> SargableQueryParser::on_comparison(std::string_view column,
                                                                const ScalarValue& value,
                                                                query::Operator op) const {
  switch (op) {
    case query::Operator::Eq:
    // Not-equal returns the query for equal; `translate_comparison` must wrap the result in a
    // negation. A parser that returned the complement itself would be negated twice.
    case query::Operator::NotEq:
      return leaf(column, SargableQuery::equals(value));
    case query::Operator::Lt:
      return leaf(column, SargableQuery::range(Bound::unbounded(), Bound::excluded(value)));
    case query::Operator::LtEq:
      return leaf(column, SargableQuery::range(Bound::unbounded(), Bound::included(value)));
    case query::Operator::Gt:
      return leaf(column, SargableQuery::range(Bound::excluded(value), Bound::unbounded()));
    case query::Operator::GtEq:
      return leaf(column, SargableQuery::range(Bound::included(value), Bound::unbounded()));
    default:
      return std::nullopt;
  }
}

std::optional<IndexedFilter> LabelListQueryParser::on_function_call(
    std::string_view column, const columnar::DataType& column_type,
    const query::ScalarUDF& function, const std::vector<LogicalExpr>& args) const {
  const std::string_view name = function.name();
  if (name != "array_has_all" && name != "array_has_any") return std::nullopt;
  // The literal is aligned with the column's own type, so for a list column it has to be a list as
  // well.
  std::optional<ScalarValue> value = second_literal(column_type, args);
  if (!value || value->is_null() || value->data_type().id() != columnar::TypeId::List) {
    return std::nullopt;
  }
  // The scalar becomes a list array of one row, and that row's items are the labels.
  auto list = columnar::downcast<columnar::ListArray>(value->to_array());
  if (!list || list->length() != 1) return std::nullopt;
  columnar::ArrayRef items = list->value(0);
  std::vector<ScalarValue> labels;
  for (int64_t i = 0; i < items->length(); ++i) {
    auto label = ScalarValue::from_array(items, i);
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  // An empty list gives no leaf, so the scan decides what the function returns for it.
  if (labels.empty()) return std::nullopt;
  if (name == "array_has_all")
    return leaf(column, LabelListQuery::has_all_labels(std::move(labels)));
  return leaf(column, LabelListQuery::has_any_label(std::move(labels)));
}

std::optional<IndexedFilter> TextQueryParser::on_function_call(
    std::string_view column, const columnar::DataType& column_type,
    const query::ScalarUDF& function, const std::vector<LogicalExpr>& args) const {
  if (function.name() != "contains") return std::nullopt;
  std::optional<ScalarValue> value = second_literal(column_type, args);
  if (!value || value->is_null() || value->data_type().id() != columnar::TypeId::Utf8) {
    return std::nullopt;
  }
  // The display text of a text scalar is its content.
  std::string text = value->to_string();
  // Text such as "--" yields nothing to look up in the index, so the scan has to search for it.
  if (!has_ngram_token(text)) return std::nullopt;
  return leaf(column, TextQuery::string_contains(std::move(text)));
}

// ---- translation -----------------------------------------------------------------------

namespace {

using Translated = quarn_core::Result<std::optional<IndexedFilter>>;

LogicalExpr not_expr(LogicalExpr inner) {
  return LogicalExpr(query::NotExpr{query::Box<LogicalExpr>(std::move(inner))});
}

// Whether every leaf asks a `SargableQuery`, the only kind whose negation is evaluated
// with SQL's treatment of nulls.
bool only_sargable_leaves(const IndexExpr& expr) {
  // One leaf of another query type anywhere in the tree is enough to refuse the negation, as it
  // would be pushed down to that leaf.
  if (expr.kind() == IndexExpr::Kind::ColumnQuery) {
    return expr.query()->as_any().is<SargableQuery>();
  }
  for (const IndexExpr& operand : expr.operands()) {
    if (!only_sargable_leaves(operand)) return false;
  }
  return true;
}

// `filter` with its leaf told what the leaf's filter is on the rows its index does not
// select; anything but a single leaf is returned as it is.
std::optional<IndexedFilter> with_leaf_nulls(std::optional<IndexedFilter> filter, LeafNulls nulls) {
  if (!filter || !filter->index_expr ||
      filter->index_expr->kind() != IndexExpr::Kind::ColumnQuery) {
    return filter;
  }
  const IndexExpr& leaf = *filter->index_expr;
  // `leaf` refers to the node being replaced, which works because the new node is built from its
  // column and query before the assignment overwrites it. A residual in `filter` is left as it
  // was.
  filter->index_expr = IndexExpr::column_query(leaf.column(), leaf.query(), nulls);
  return filter;
}

// Negates a translated filter where the result still fits the form index part AND residual. None
// goes in and comes out unchanged, so callers can pass a parser's answer straight on.
Translated negate(std::optional<IndexedFilter> filter) {
  if (!filter) return std::nullopt;
  // NOT (index AND residual) is NOT index OR NOT residual, and an OR between the two parts cannot
  // be expressed.
  if (filter->index_expr && filter->residual) return std::nullopt;
  if (filter->index_expr) {
    // Refusing here sends the whole NOT to the scan, which treats null rows correctly for any
    // query type.
    if (!only_sargable_leaves(*filter->index_expr)) return std::nullopt;
    return IndexedFilter::index_only(IndexExpr::not_(std::move(*filter->index_expr)));
  }
  if (filter->residual) return IndexedFilter::residual_only(not_expr(std::move(*filter->residual)));
  // A filter with neither part would stand for no condition at all, and its negation has no form
  // here.
  return std::unexpected(QuarnError::internal("Empty node should not occur"));
}

// A column with its index entry. The type and the parser are reached through pointers, so the
// catalog must keep them alive during translation.
struct IndexedColumn {
  std::string name;
  ColumnIndexCatalog::Entry entry;
};

// Matches a bare column reference only; a column inside a cast or an arithmetic expression gives
// none.
std::optional<IndexedColumn> indexed_column(const LogicalExpr& expr,
                                            const ColumnIndexCatalog& catalog) {
  const auto* column = expr.as<query::Column>();
  if (column == nullptr) return std::nullopt;
  std::optional<ColumnIndexCatalog::Entry> entry = catalog.lookup(column->name);
  if (!entry) return std::nullopt;
  return IndexedColumn{column->name, *entry};
}

bool is_comparison(query::Operator op) {
  switch (op) {
    case query::Operator::Eq:
    case query::Operator::NotEq:
    case query::Operator::Lt:
    case query::Operator::LtEq:
    case query::Operator::Gt:
    case query::Operator::GtEq:
      return true;
    default:
      return false;
  }
}

// Declared ahead, because the AND and OR translators below call back into it for their operands.
Translated translate(const LogicalExpr& expr, const ColumnIndexCatalog& catalog);

Translated translate_between(const LogicalExpr& target, const LogicalExpr& low_expr,
                             const LogicalExpr& high_expr, bool negated,
                             const ColumnIndexCatalog& catalog) {
  std::optional<IndexedColumn> c = indexed_column(target, catalog);
  if (!c) return std::nullopt;
  std::optional<ScalarValue> low = literal_of(low_expr, *c->entry.type);
  std::optional<ScalarValue> high = literal_of(high_expr, *c->entry.type);
  // A null bound makes the comparison null for every row.
  if (!low || !high || low->is_null() || high->is_null()) return std::nullopt;
  std::optional<IndexedFilter> found = c->entry.parser->on_between(c->name, *low, *high);
  // `x NOT BETWEEN 2 AND 4` becomes `Not` over the range 2 to 4. For x = 1, null, 3, 5, null, 2
  // the range finds rows 2 and 5, the nulls are 1 and 4, and rows 0 and 3 remain.
  return negated ? negate(std::move(found)) : found;
}

// `l >= r` or `l <= r`: the operands and whether it is the `>=` form.
struct RangeSide {
  // Both pointers borrow from the expression given to `range_side` and are valid only while it
  // lives.
  const LogicalExpr* left;
  const LogicalExpr* right;
  bool greater;
};

std::optional<RangeSide> range_side(const LogicalExpr& expr) {
  const auto* binary = expr.as<query::BinaryExpr>();
  if (binary == nullptr) return std::nullopt;
  // Strict comparisons do not fuse, because BETWEEN includes its ends; `x > 1 AND x < 5` becomes
  // two leaves under an `And`.
  if (binary->op != query::Operator::GtEq && binary->op != query::Operator::LtEq) {
    return std::nullopt;
  }
  return RangeSide{&*binary->left, &*binary->right, binary->op == query::Operator::GtEq};
}

// A `>=` beside a `<=` sharing an operand becomes one BETWEEN: none when the pair does not
// fuse, else the BETWEEN's translation (which may itself be none).
std::optional<Translated> fuse_range(const LogicalExpr& l, const LogicalExpr& r,
                                     const ColumnIndexCatalog& catalog) {
  std::optional<RangeSide> a = range_side(l);
  std::optional<RangeSide> b = range_side(r);
  // Two comparisons in the same direction bound the same end and make no range.
  if (!a || !b || a->greater == b->greater) return std::nullopt;
  if (a->greater) {
    // (A >= B) AND (C <= D)
    if (*a->left == *b->left)
      return translate_between(*a->left, *a->right, *b->right, false, catalog);
    // The shared operand stands on the right: `9 >= x AND 2 <= x` is x BETWEEN 2 AND 9, with the
    // low bound taken from the second comparison.
    if (*a->right == *b->right)
      return translate_between(*a->right, *b->left, *a->left, false, catalog);
  } else {
    // (A <= B) AND (C >= D)
    if (*a->left == *b->left)
      return translate_between(*a->left, *b->right, *a->right, false, catalog);
    // `2 <= x AND 9 >= x` gives the same range, with the low bound now taken from the first
    // comparison.
    if (*a->right == *b->right)
      return translate_between(*a->right, *a->left, *b->left, false, catalog);
  }
  // This leaves the outer optional empty, meaning not a range pair. That differs from a
  // translation holding none, which means a range without an index answer.
  return std::nullopt;
}

// An absent side stands for no condition, so the other is returned alone, and two absent sides
// give none.
std::optional<LogicalExpr> and_of(std::optional<LogicalExpr> left,
                                  std::optional<LogicalExpr> right) {
  if (!left) return right;
  if (!right) return left;
  return query::binary(std::move(*left), query::Operator::And, std::move(*right));
}

Translated translate_and(const LogicalExpr& l, const LogicalExpr& r,
                         const ColumnIndexCatalog& catalog) {
  // A fused pair is final even when its translation is none: for `x >= 1 AND x <= y` the bound `y`
  // is no literal, so the whole AND goes to the scan and `x >= 1` is not tried alone.
  if (std::optional<Translated> fused = fuse_range(l, r, catalog)) return std::move(*fused);
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> left, translate(l, catalog));
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> right, translate(r, catalog));
  // None lets the caller keep the whole expression instead of a residual rebuilt from its parts.
  if (!left && !right) return std::nullopt;
  // A side without an index answer moves whole into the residual. For `x = 1 AND z = 2` with an
  // index on x only, the index answers `x = 1` and the scan tests `z = 2` on the rows it passes.
  if (!left)
    return IndexedFilter{and_of(std::move(right->residual), l), std::move(right->index_expr)};
  if (!right)
    return IndexedFilter{and_of(std::move(left->residual), r), std::move(left->index_expr)};
  std::optional<IndexExpr> index;
  // With only one index part that part is used as it is; with none, `index` stays empty and only
  // residuals are joined.
  if (left->index_expr && right->index_expr) {
    index = IndexExpr::and_(std::move(*left->index_expr), std::move(*right->index_expr));
  } else {
    index = left->index_expr ? std::move(left->index_expr) : std::move(right->index_expr);
  }
  return IndexedFilter{and_of(std::move(left->residual), std::move(right->residual)),
                       std::move(index)};
}

// Both sides must be answered by indices alone. With a residual on one side, a row missing from
// the index result could still match through the other operand, and filtering the index result
// afterwards could not bring it back.
Translated translate_or(const LogicalExpr& l, const LogicalExpr& r,
                        const ColumnIndexCatalog& catalog) {
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> left, translate(l, catalog));
  // Tested before the right side is translated, so a left side that fails ends the work early.
  if (!left || left->residual || !left->index_expr) return std::nullopt;
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> right, translate(r, catalog));
  if (!right || right->residual || !right->index_expr) return std::nullopt;
  return IndexedFilter::index_only(
      IndexExpr::or_(std::move(*left->index_expr), std::move(*right->index_expr)));
}

Translated translate_in_list(const query::InListExpr& in, const ColumnIndexCatalog& catalog) {
  std::optional<IndexedColumn> c = indexed_column(*in.expr, catalog);
  if (!c) return std::nullopt;
  std::vector<ScalarValue> values;
  bool holds_null = false;
  for (const LogicalExpr& item : in.list) {
    std::optional<ScalarValue> value = literal_of(item, *c->entry.type);
    // One item that is no literal, or that the column type cannot hold, sends the whole list to
    // the scan.
    if (!value) return std::nullopt;
    if (value->is_null()) {
      // `x IN (.., NULL)` is never true through the null, and null wherever it is not true;
      // `x NOT IN (.., NULL)` is never true at all, which the scan answers.
      if (in.negated) return std::nullopt;
      holds_null = true;
      continue;
    }
    values.push_back(std::move(*value));
  }
  std::optional<IndexedFilter> found = c->entry.parser->on_in_list(c->name, values);
  // A negated list with a NULL has already returned, so no negation is needed here. `x IN (1,
  // NULL)` searches for 1 alone, and the mark makes an outer NOT select nothing, where the default
  // would wrongly select x = 3.
  if (holds_null) return with_leaf_nulls(std::move(found), LeafNulls::Unmatched);
  return in.negated ? negate(std::move(found)) : found;
}

Translated translate_comparison(const query::BinaryExpr& binary,
                                const ColumnIndexCatalog& catalog) {
  // The column has to be the left operand; `5 > x` in that form gives none.
  std::optional<IndexedColumn> c = indexed_column(*binary.left, catalog);
  if (!c) return std::nullopt;
  std::optional<ScalarValue> value = literal_of(*binary.right, *c->entry.type);
  // A comparison with NULL is null for every row; the scan gives that answer.
  if (!value || value->is_null()) return std::nullopt;
  std::optional<IndexedFilter> found = c->entry.parser->on_comparison(c->name, *value, binary.op);
  // The parser answered for equality, so not-equal is its negation. That can still be none, if the
  // parser gave a query of a type that is not negated here.
  return binary.op == query::Operator::NotEq ? negate(std::move(found)) : found;
}

Translated translate_is(const query::IsExpr& is, const ColumnIndexCatalog& catalog) {
  std::optional<IndexedColumn> c = indexed_column(*is.expr, catalog);
  if (!c) return std::nullopt;
  const bool boolean = c->entry.type->id() == columnar::TypeId::Boolean;
  // IS tests are never null: negated, they select the column's null rows too.
  switch (is.kind) {
    case query::IsExpr::Kind::Null:
      return with_leaf_nulls(c->entry.parser->on_is_null(c->name), LeafNulls::Never);
    case query::IsExpr::Kind::NotNull:
      // The leaf is marked before it is negated. Its matches are the null rows themselves, so
      // blocking them alone is the complete answer: with nulls at 1 and 4, rows 0, 2, 3 and 5
      // pass.
      return negate(with_leaf_nulls(c->entry.parser->on_is_null(c->name), LeafNulls::Never));
    case query::IsExpr::Kind::True:
      // A truth test on another type goes to the scan, since the parser would compare the column
      // with a Boolean value.
      if (!boolean) return std::nullopt;
      return with_leaf_nulls(c->entry.parser->on_is_bool(c->name, true), LeafNulls::Never);
    case query::IsExpr::Kind::False:
      if (!boolean) return std::nullopt;
      return with_leaf_nulls(c->entry.parser->on_is_bool(c->name, false), LeafNulls::Never);
    // These two forms are left to the scan. `NOT (p IS TRUE)` written with a NOT node takes the
    // other path and can use the index.
    case query::IsExpr::Kind::NotTrue:
    case query::IsExpr::Kind::NotFalse:
      break;
  }
  return std::nullopt;
}

Translated translate(const LogicalExpr& expr, const ColumnIndexCatalog& catalog) {
  // A bare Boolean column keeps the default `ColumnNull`, unlike `p IS TRUE`. For p = true, null,
  // false, true, null, false, `NOT p` selects rows 2 and 5, while `NOT (p IS TRUE)` also selects
  // the null rows 1 and 4.
  if (expr.is<query::Column>()) {
    std::optional<IndexedColumn> c = indexed_column(expr, catalog);
    if (!c || c->entry.type->id() != columnar::TypeId::Boolean) return std::nullopt;
    return c->entry.parser->on_is_bool(c->name, true);
  }
  if (const auto* binary = expr.as<query::BinaryExpr>()) {
    if (binary->op == query::Operator::And)
      return translate_and(*binary->left, *binary->right, catalog);
    if (binary->op == query::Operator::Or)
      return translate_or(*binary->left, *binary->right, catalog);
    if (is_comparison(binary->op)) return translate_comparison(*binary, catalog);
    // Any other operator, such as arithmetic, has no index form.
    return std::nullopt;
  }
  if (const auto* negation = expr.as<query::NotExpr>()) {
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> inner, translate(*negation->expr, catalog));
    return negate(std::move(inner));
  }
  if (const auto* is = expr.as<query::IsExpr>()) return translate_is(*is, catalog);
  if (const auto* between = expr.as<query::BetweenExpr>()) {
    return translate_between(*between->expr, *between->low, *between->high, between->negated,
                             catalog);
  }
  if (const auto* in = expr.as<query::InListExpr>()) return translate_in_list(*in, catalog);
  if (const auto* call = expr.as<query::ScalarFunctionExpr>()) {
    // Guards the access to the first argument, which must be the indexed column; `contains` with
    // the literal first is not recognised.
    if (call->args.empty()) return std::nullopt;
    std::optional<IndexedColumn> c = indexed_column(call->args[0], catalog);
    if (!c) return std::nullopt;
    return c->entry.parser->on_function_call(c->name, *c->entry.type, *call->func, call->args);
  }
  return std::nullopt;
}

}  // namespace

quarn_core::Result<FilterPlan> plan_filter(const LogicalExpr& filter,
                                           const quarn_sql::Planner& planner,
                                           const ColumnIndexCatalog& catalog, bool use_indices) {
  QUARN_ASSIGN_OR_RETURN(LogicalExpr simplified, planner.simplify_expr(filter));
  FilterPlan plan;
  // Copied before `simplified` is moved away below; `without_index` relies on every plan carrying
  // the complete filter.
  plan.full_filter = simplified;
  if (!use_indices) {
    plan.residual = std::move(simplified);
    plan.no_recheck = true;
    return plan;
  }
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexedFilter> found, translate(simplified, catalog));
  // The two plans without an index differ in `no_recheck`: true when indices are switched off,
  // false when the filter simply has no index answer. Merging the branches would change what
  // callers see.
  if (!found) {
    plan.residual = std::move(simplified);
    plan.no_recheck = false;
    return plan;
  }
  plan.residual = std::move(found->residual);
  plan.index_expr = std::move(found->index_expr);
  // With an index tree, the flag is set only if no leaf can return candidate rows that still need
  // testing; a plan with a residual alone gets false.
  plan.no_recheck = plan.index_expr ? !plan.index_expr->needs_recheck() : false;
  return plan;
}

// Covers only what the residual reads, not the columns the index tree answers for.
std::vector<std::string> residual_columns(const FilterPlan& plan) {
  if (!plan.residual) return {};
  return quarn_sql::column_names_in_expr(*plan.residual);
}

// Turns a plan into one the scan can answer by itself, leaving the given plan and the copied
// `no_recheck` unchanged.
FilterPlan without_index(const FilterPlan& plan) {
  FilterPlan out = plan;
  out.index_expr.reset();
  // The old residual lacks the conditions the index took over, so the full filter has to replace
  // it. For `x = 1 AND z = 2` keeping the residual would test `z = 2` only.
  out.residual = plan.full_filter;
  return out;
}

}  // namespace quarn_index
