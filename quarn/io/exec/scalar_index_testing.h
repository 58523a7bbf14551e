/*
 * Lets tests evaluate index queries with no stored index behind them. A search function supplies
 * the result of a query, and the index wrapped around it passes that result, error included, back
 * unchanged. The loader keeps such indices under their column names for code that looks them up by
 * column. Two helpers build the usual inputs: a fixed answer and an equality query on one column.
 */
#pragma once

// An in-memory scalar index for the tests of the index nodes and the indexed scan: it
// answers each query through a function, and a loader hands such indices out by column.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quarn-index/scalar/expression.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn::testing {

using SearchFn = std::function<Result<quarn_index::SearchOutcome>(const quarn_index::IndexQuery&)>;

// Reports a B-tree type with empty statistics and no covered fragments, so a test that depends on
// fragment coverage can't take it from here. Rewriting operations fail with an Internal error
// instead of pretending to succeed.
class MemoryScalarIndex final : public quarn_index::ScalarIndexOps {
 public:
  explicit MemoryScalarIndex(SearchFn search, bool exact = true)
      : search_(std::move(search)), exact_(exact) {}

  uint64_t deep_size_of() const override { return sizeof(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext&) const override { return 0; }
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  Result<std::shared_ptr<const quarn_index::VectorIndexOps>> as_vector_index() const override {
    return std::unexpected(quarn_core::QuarnError::internal("not a vector index"));
  }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::BTree;
  }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return quarn_core::Bitmap32();
  }
  std::string debug() const override { return "MemoryScalarIndex"; }
  Result<quarn_index::SearchOutcome> search(const quarn_index::IndexQuery& query) const override {
    // An empty function makes this call throw `std::bad_function_call`, so tests must supply a
    // callable one.
    return search_(query);
  }
  bool answers_exactly() const override { return exact_; }
  Result<void> remap(const quarn_index::RowIdMapping&,
                     const quarn_index::IndexFileStore&) const override {
    return std::unexpected(quarn_core::QuarnError::internal("not offered"));
  }
  Result<void> update(quarn_index::BatchStream, const quarn_index::IndexFileStore&) const override {
    return std::unexpected(quarn_core::QuarnError::internal("not offered"));
  }

 private:
  SearchFn search_;
  bool exact_;
};

// Indices by column; a column without one is `Internal`.
class MemoryIndexLoader final : public quarn_index::ScalarIndexLoader {
 public:
  // Adding a column twice replaces its index; callers that already loaded the earlier one keep it
  // alive through their shared pointer. Returning the loader lets calls be chained.
  MemoryIndexLoader& add(std::string column, SearchFn search, bool exact = true) {
    indices_[std::move(column)] =
        std::make_shared<const MemoryScalarIndex>(std::move(search), exact);
    return *this;
  }
  Result<std::shared_ptr<const quarn_index::ScalarIndexOps>> load_index(
      std::string_view column) const override {
    // The map compares plain `std::string` keys, so the view has to be copied for the lookup.
    auto found = indices_.find(std::string(column));
    if (found == indices_.end()) {
      return std::unexpected(
          quarn_core::QuarnError::internal("no index on " + std::string(column)));
    }
    return found->second;
  }

 private:
  std::map<std::string, std::shared_ptr<const quarn_index::ScalarIndexOps>> indices_;
};

// A search that ignores the query and answers `rows` with `kind`.
inline SearchFn answer(quarn_index::SearchOutcomeKind kind, quarn_core::RowIdTreeMap rows) {
  // The captured rows are copied into each outcome, so the function can be called repeatedly with
  // the same result.
  return [kind, rows](const quarn_index::IndexQuery&) -> Result<quarn_index::SearchOutcome> {
    return quarn_index::SearchOutcome{kind, rows};
  };
}

// `leaf("a", 7)` builds the query a = 7 with an int32 literal.
inline quarn_index::ScalarIndexExpr leaf(std::string column, int32_t value) {
  return quarn_index::ScalarIndexExpr::column_query(
      std::move(column), std::make_shared<const quarn_index::SargableQuery>(
                             quarn_index::SargableQuery::equals(query::ScalarValue::int32(value))));
}

}  // namespace quarn::testing
