#pragma once

// The interfaces of loaded scalar indices and the values that cross them: the queries they
// answer (`SargableQuery`, `LabelListQuery`, `TextQuery`), what a search gives back
// (`SearchOutcome`), the input they are trained from (`TrainingData`) and the row-id
// mapping of a remap after compaction (`RowIdMapping`).
//
// Queries are immutable values, safe to share between threads. A loaded index never
// changes: `remap` and `update` read it and write a complete new index into another store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"
#include "platform/runtime/stream.h"
#include "quarn-core/mask.h"
#include "quarn-index/index.h"

namespace quarn_index {

class IndexFileStore;

using BatchStream = runtime::Stream<columnar::RecordBatchRef, QuarnError>;

// An old row id mapped to its new id, or to none when the row was removed. Row ids absent
// from the map keep their value.
using RowIdMapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// The id a row has after `mapping`: the new id, the same id when the mapping does not name
// it, none when the row was removed.
inline std::optional<uint64_t> remapped_row_id(const RowIdMapping& mapping, uint64_t row_id) {
  auto found = mapping.find(row_id);
  return found == mapping.end() ? std::optional<uint64_t>(row_id) : found->second;
}

// How a search's set relates to the rows that satisfy the query (stored tag values).
enum class SearchOutcomeKind : uint8_t {
  Exact = 0,     // exactly the satisfying rows
  Superset = 1,  // every satisfying row, and maybe others (re-filter them)
  Subset = 2,    // only satisfying rows, maybe not all of them
};

struct SearchOutcome {
  SearchOutcomeKind kind = SearchOutcomeKind::Exact;
  quarn_core::RowIdTreeMap row_ids;

  static SearchOutcome exact(quarn_core::RowIdTreeMap rows) {
    return {SearchOutcomeKind::Exact, std::move(rows)};
  }
  static SearchOutcome superset(quarn_core::RowIdTreeMap rows) {
    return {SearchOutcomeKind::Superset, std::move(rows)};
  }
  static SearchOutcome subset(quarn_core::RowIdTreeMap rows) {
    return {SearchOutcomeKind::Subset, std::move(rows)};
  }
  friend bool operator==(const SearchOutcome&, const SearchOutcome&) = default;
};

// A query that a scalar index answers.
class IndexQuery {
 public:
  virtual ~IndexQuery() = default;
  virtual std::string debug() const = 0;
  // The query for downcasts to its concrete type.
  virtual AnyRef as_any() const = 0;
  // The query shown against a column (plan displays).
  virtual std::string describe(std::string_view column) const = 0;
  // The filter expression on `column` equivalent to the query. Fails only when the query's
  // values cannot form a literal (label values of different types).
  virtual Result<query::LogicalExpr> to_filter_expr(std::string_view column) const = 0;
  // True only for a query of the same type with equal contents.
  virtual bool same_as(const IndexQuery& other) const = 0;
  // Whether the rows the index selects must be filtered again with the original filter.
  virtual bool needs_recheck() const = 0;
};

// One side of a range (stored tags 0, 1, 2).
struct Bound {
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  query::ScalarValue value;  // unused when unbounded

  static Bound included(query::ScalarValue v) { return {Kind::Included, std::move(v)}; }
  static Bound excluded(query::ScalarValue v) { return {Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  // Unbounded sides are equal whatever value they hold.
  friend bool operator==(const Bound& a, const Bound& b) {
    return a.kind == b.kind && (a.kind == Kind::Unbounded || a.value == b.value);
  }
};

// The full-text query carried by `SargableQuery::FullTextSearch`.
struct FullTextSearchQuery {
  std::vector<std::string> columns;
  std::string query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;
  friend bool operator==(const FullTextSearchQuery&, const FullTextSearchQuery&) = default;
};

// Answered by the B-tree, bitmap, flat and inverted indices.
class SargableQuery final : public IndexQuery {
 public:
  struct Range {
    Bound lower;
    Bound upper;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct IsIn {
    std::vector<query::ScalarValue> values;
    friend bool operator==(const IsIn&, const IsIn&) = default;
  };
  // The value may be the null of the column's type.
  struct Equals {
    query::ScalarValue value;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  struct FullTextSearch {
    FullTextSearchQuery query;
    friend bool operator==(const FullTextSearch&, const FullTextSearch&) = default;
  };
  struct IsNull {
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  using Kind = std::variant<Range, IsIn, Equals, FullTextSearch, IsNull>;

  explicit SargableQuery(Kind kind) : kind_(std::move(kind)) {}
  static SargableQuery range(Bound lower, Bound upper) {
    return SargableQuery(Range{std::move(lower), std::move(upper)});
  }
  static SargableQuery is_in(std::vector<query::ScalarValue> values) {
    return SargableQuery(IsIn{std::move(values)});
  }
  static SargableQuery equals(query::ScalarValue value) {
    return SargableQuery(Equals{std::move(value)});
  }
  static SargableQuery full_text_search(FullTextSearchQuery query) {
    return SargableQuery(FullTextSearch{std::move(query)});
  }
  static SargableQuery is_null() { return SargableQuery(IsNull{}); }

  const Kind& kind() const { return kind_; }

  std::string debug() const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  std::string describe(std::string_view column) const override;
  Result<query::LogicalExpr> to_filter_expr(std::string_view column) const override;
  bool same_as(const IndexQuery& other) const override;
  bool needs_recheck() const override { return false; }
  friend bool operator==(const SargableQuery& a, const SargableQuery& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// Answered by the label-list index (stored tags: HasAllLabels 0, HasAnyLabel 1).
class LabelListQuery final : public IndexQuery {
 public:
  enum class Kind : uint8_t { HasAllLabels = 0, HasAnyLabel = 1 };

  LabelListQuery(Kind kind, std::vector<query::ScalarValue> labels)
      : kind_(kind), labels_(std::move(labels)) {}
  static LabelListQuery has_all_labels(std::vector<query::ScalarValue> labels) {
    return LabelListQuery(Kind::HasAllLabels, std::move(labels));
  }
  static LabelListQuery has_any_label(std::vector<query::ScalarValue> labels) {
    return LabelListQuery(Kind::HasAnyLabel, std::move(labels));
  }

  Kind kind() const { return kind_; }
  const std::vector<query::ScalarValue>& labels() const { return labels_; }

  std::string debug() const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // The display text of the filter expression.
  std::string describe(std::string_view column) const override;
  // array_has_all / array_has_any (col, a one-row list literal of the labels whose item
  // field is a non-nullable "item" typed like the labels).
  Result<query::LogicalExpr> to_filter_expr(std::string_view column) const override;
  bool same_as(const IndexQuery& other) const override;
  bool needs_recheck() const override { return false; }
  friend bool operator==(const LabelListQuery& a, const LabelListQuery& b) {
    return a.kind_ == b.kind_ && a.labels_ == b.labels_;
  }

 private:
  Kind kind_;
  std::vector<query::ScalarValue> labels_;
};

// Answered by the n-gram index: StringContains(text).
class TextQuery final : public IndexQuery {
 public:
  static TextQuery string_contains(std::string text) { return TextQuery(std::move(text)); }

  const std::string& text() const { return text_; }

  std::string debug() const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // The display text of the filter expression.
  std::string describe(std::string_view column) const override;
  // contains(col, Utf8 text).
  Result<query::LogicalExpr> to_filter_expr(std::string_view column) const override;
  bool same_as(const IndexQuery& other) const override;
  bool needs_recheck() const override { return true; }
  friend bool operator==(const TextQuery& a, const TextQuery& b) { return a.text_ == b.text_; }

 private:
  explicit TextQuery(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The input a scalar index is trained from, consumed once. Every batch has two columns,
// addressed by position: 0 the indexed values (the column's type, nullable), 1 the row ids
// (UInt64). Sources cut both streams to the chunk size: every batch holds exactly
// `chunk_size` rows except the last (at least one row); a source without rows gives no
// batch.
class TrainingData {
 public:
  virtual ~TrainingData() = default;
  // Sorted by value, ascending, nulls first.
  virtual Result<BatchStream> ordered_chunks(uint32_t chunk_size) = 0;
  // The same rows in any order.
  virtual Result<BatchStream> unordered_chunks(uint32_t chunk_size) = 0;
};

// A loaded scalar index. `search` is given queries of the one type its kind accepts (the
// filter translation of the kind makes them); a query of another type is a caller error,
// answered with an `Internal` error here rather than a stop. Errors of `remap` and `update`
// leave the loaded index valid; what they wrote into `dest` must not be used.
class ScalarIndexOps : public IndexCore {
 public:
  // The index's type name and fields.
  virtual std::string debug() const = 0;
  // The row ids are in the form the training data's column 1 gave them.
  virtual Result<SearchOutcome> search(const IndexQuery& query) const = 0;
  // A constant of the kind: false only for the n-gram index.
  virtual bool answers_exactly() const = 0;
  // Writes into `dest` a complete copy of the index with every row id passed through
  // `mapping`.
  virtual Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const = 0;
  // Writes into `dest` a complete index of the loaded rows plus `new_data` (the two-column
  // form of `TrainingData`).
  virtual Result<void> update(BatchStream new_data, const IndexFileStore& dest) const = 0;
};

}  // namespace quarn_index
