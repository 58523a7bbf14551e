#include "quarn-index/scalar/flat.h"

#include <fmt/format.h>

#include "platform/base/overloaded.h"
#include "platform/columnar/compute/compare.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/physical_expr.h"
#include "quarn-index/scalar/index_store.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::BooleanArray;
using columnar::RecordBatchRef;
using columnar::compute::BooleanArrayRef;
using columnar::compute::CompareOp;

constexpr std::string_view kValuesColumn = "values";
constexpr std::string_view kRowIdsColumn = "row_ids";

QuarnError arrow(const columnar::Error& error, SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

Result<std::shared_ptr<const columnar::UInt64Array>> row_id_column(
    const columnar::RecordBatch& page) {
  if (page.num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "a flat page needs a value and a row-id column, got {} columns", page.num_columns())));
  }
  auto ids = columnar::downcast<columnar::UInt64Array>(page.column(1));
  if (!ids) {
    return std::unexpected(QuarnError::arrow(fmt::format("flat page row ids must be UInt64, got {}",
                                                         page.column(1)->type().to_string())));
  }
  return ids;
}

// `values <op> bound`, or none for an unbounded side.
Result<BooleanArrayRef> bound_predicate(const columnar::Array& values, const Bound& bound,
                                        bool lower) {
  if (bound.is_unbounded()) return BooleanArrayRef();
  const bool included = bound.kind == Bound::Kind::Included;
  const CompareOp op = lower ? (included ? CompareOp::GtEq : CompareOp::Gt)
                             : (included ? CompareOp::LtEq : CompareOp::Lt);
  auto result = columnar::compute::compare(values, bound.value.scalar(), op);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> and_masks(BooleanArrayRef a, BooleanArrayRef b) {
  if (!a) return b;
  if (!b) return a;
  auto result = columnar::compute::and_(*a, *b);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> or_masks(const BooleanArrayRef& a, const BooleanArrayRef& b) {
  auto result = columnar::compute::or_kleene(*a, *b);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> nulls_of(const columnar::Array& values) {
  auto result = columnar::compute::is_null(values);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> not_nulls_of(const columnar::Array& values) {
  auto result = columnar::compute::is_not_null(values);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

// The SQL engine's IN list over the value column, every listed value a literal.
Result<BooleanArrayRef> in_list_predicate(const ArrayRef& values,
                                          const std::vector<query::ScalarValue>& list) {
  auto schema =
      columnar::Schema::make({columnar::Field::make(std::string(kValuesColumn), values->type())});
  auto batch = columnar::RecordBatch::make_unchecked(schema, {values}, values->length());
  std::vector<query::LogicalExpr> items;
  items.reserve(list.size());
  for (const auto& value : list) items.push_back(query::lit(value));
  query::LogicalExpr in_list =
      query::InListExpr{query::col(std::string(kValuesColumn)), std::move(items), false};
  auto physical = query::create_physical_expr(in_list, *schema);
  if (!physical)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(physical).error()));
  auto evaluated = (*physical)->evaluate(*batch);
  if (!evaluated)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(evaluated).error()));
  auto mask = columnar::downcast<BooleanArray>(*evaluated);
  if (!mask) return std::unexpected(QuarnError::internal("IN list did not evaluate to Boolean"));
  return mask;
}

bool holds_null(const std::vector<query::ScalarValue>& values) {
  for (const auto& v : values) {
    if (v.is_null()) return true;
  }
  return false;
}

}  // namespace

columnar::SchemaRef flat_page_schema(const columnar::DataType& value_type) {
  return columnar::Schema::make({
      columnar::Field::make(std::string(kValuesColumn), value_type, true),
      columnar::Field::make(std::string(kRowIdsColumn), columnar::DataType::uint64(), true),
  });
}

FlatIndexMetadata::FlatIndexMetadata(const columnar::DataType& value_type)
    : schema_(flat_page_schema(value_type)) {}

Result<RecordBatchRef> FlatIndexMetadata::train_page(const RecordBatchRef& batch) const {
  if (batch->num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(
        fmt::format("flat index training needs a value and a row-id column, got {} columns",
                    batch->num_columns())));
  }
  auto page = columnar::RecordBatch::make(schema_, {batch->column(0), batch->column(1)});
  if (!page) return std::unexpected(arrow(page.error()));
  return std::move(*page);
}

Result<std::shared_ptr<const ScalarIndexOps>> FlatIndexMetadata::load_page(
    const RecordBatchRef& page) const {
  if (page->num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "a flat page needs a value and a row-id column, got {} columns", page->num_columns())));
  }
  return std::shared_ptr<const ScalarIndexOps>(FlatIndex::make(page));
}

Result<RecordBatchRef> FlatIndexMetadata::remap_page(const RecordBatchRef& page,
                                                     const RowIdMapping& mapping) const {
  return remap_flat_page(*page, mapping);
}

Result<RecordBatchRef> remap_flat_page(const columnar::RecordBatch& page,
                                       const RowIdMapping& mapping) {
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(page));
  std::vector<uint64_t> kept_positions;
  std::vector<std::optional<uint64_t>> kept_ids;
  kept_positions.reserve(size_t(ids->length()));
  kept_ids.reserve(size_t(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (ids->is_null(i)) {
      kept_positions.push_back(uint64_t(i));
      kept_ids.push_back(std::nullopt);
      continue;
    }
    if (auto id = remapped_row_id(mapping, ids->value(i))) {
      kept_positions.push_back(uint64_t(i));
      kept_ids.push_back(*id);
    }
  }
  auto positions = columnar::UInt64Array::from(std::move(kept_positions));
  auto values = columnar::compute::take(*page.column(0), *positions);
  if (!values) return std::unexpected(arrow(values.error()));
  ArrayRef new_ids =
      columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(kept_ids));
  auto remapped =
      columnar::RecordBatch::make(page.schema(), {std::move(*values), std::move(new_ids)});
  if (!remapped) return std::unexpected(arrow(remapped.error()));
  return std::move(*remapped);
}

std::shared_ptr<const FlatIndex> FlatIndex::make(RecordBatchRef data) {
  const bool has_nulls = data->num_columns() > 0 && data->column(0)->null_count() > 0;
  return std::make_shared<const FlatIndex>(std::move(data), has_nulls);
}

uint64_t FlatIndex::deep_size_of_children(DeepSizeContext&) const {
  uint64_t size = 0;
  for (const auto& column : data_->columns()) size += uint64_t(column->array_memory_size());
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> FlatIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::Scalar));
}

Result<nlohmann::json> FlatIndex::statistics() const {
  return nlohmann::json{{"num_values", data_->num_rows()}};
}

Result<quarn_core::Bitmap32> FlatIndex::calculate_included_frags() const {
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(*data_));
  quarn_core::Bitmap32 fragments;
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (ids->is_valid(i)) fragments.add(quarn_core::row_address_fragment(ids->value(i)));
  }
  return fragments;
}

std::string FlatIndex::debug() const {
  const std::string type =
      data_->num_columns() > 0 ? data_->column(0)->type().to_string() : std::string("none");
  return fmt::format("FlatIndex {{ data: {} rows of {}, has_nulls: {} }}", data_->num_rows(), type,
                     has_nulls_);
}

Result<SearchOutcome> FlatIndex::search(const IndexQuery& query) const {
  const auto* sargable = query.as_any().as<SargableQuery>();
  if (sargable == nullptr) {
    return std::unexpected(QuarnError::internal(
        fmt::format("flat index was given a query it does not answer: {}", query.debug())));
  }
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(*data_));
  const ArrayRef& values = data_->column(0);
  using Q = SargableQuery;
  auto predicate = std::visit(
      base::Overloaded{
          [&](const Q::Range& r) -> Result<BooleanArrayRef> {
            QUARN_ASSIGN_OR_RETURN(auto lower, bound_predicate(*values, r.lower, true));
            QUARN_ASSIGN_OR_RETURN(auto upper, bound_predicate(*values, r.upper, false));
            QUARN_ASSIGN_OR_RETURN(auto both, and_masks(std::move(lower), std::move(upper)));
            // Neither bound: every non-null row; with bounds, nulls never match a range.
            if (!both || has_nulls_) {
              QUARN_ASSIGN_OR_RETURN(auto not_null, not_nulls_of(*values));
              return and_masks(std::move(both), std::move(not_null));
            }
            return both;
          },
          [&](const Q::IsIn& q) -> Result<BooleanArrayRef> {
            QUARN_ASSIGN_OR_RETURN(auto mask, in_list_predicate(values, q.values));
            if (has_nulls_ && holds_null(q.values)) {
              QUARN_ASSIGN_OR_RETURN(auto nulls, nulls_of(*values));
              return or_masks(mask, nulls);
            }
            return mask;
          },
          [&](const Q::Equals& q) -> Result<BooleanArrayRef> {
            if (q.value.is_null()) return nulls_of(*values);
            auto mask = columnar::compute::eq(*values, q.value.scalar());
            if (!mask) return std::unexpected(arrow(mask.error()));
            return std::move(*mask);
          },
          [&](const Q::FullTextSearch&) -> Result<BooleanArrayRef> {
            return std::unexpected(quarn_core::invalid_input_error(
                "full text search is not supported for flat index, build a inverted index for it"));
          },
          [&](const Q::IsNull&) -> Result<BooleanArrayRef> { return nulls_of(*values); },
      },
      sargable->kind());
  if (!predicate) return std::unexpected(std::move(predicate).error());
  auto matching = columnar::compute::filter(*ids, **predicate);
  if (!matching) return std::unexpected(arrow(matching.error()));
  const auto& matched = static_cast<const columnar::UInt64Array&>(**matching);
  quarn_core::RowIdTreeMap rows;
  for (int64_t i = 0; i < matched.length(); ++i) {
    if (matched.is_valid(i)) rows.insert(matched.value(i));
  }
  return SearchOutcome::exact(std::move(rows));
}

Result<void> FlatIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  QUARN_ASSIGN_OR_RETURN(auto remapped, remap_flat_page(*data_, mapping));
  QUARN_ASSIGN_OR_RETURN(auto writer, dest.create_file(kFlatIndexFile, *remapped->schema()));
  QUARN_TRY(writer->write_batch(*remapped));
  return writer->finish();
}

Result<void> FlatIndex::update(BatchStream, const IndexFileStore&) const {
  return std::unexpected(
      QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
          "FlatIndex does not support update; its pages are rewritten whole"))));
}

}  // namespace quarn_index
