/*
 * Turns the output of a prefilter plan into a mask of allowed and blocked row ids.
 * prefilter_loader starts the source's plan and wraps the resulting stream in the loader that fits
 * the source's kind. No batch is pulled at that point; the loader does so in `load`, which builds
 * the mask and converts stream errors on the way out.
 */
#include "quarn/io/exec/prefilter_source.h"

#include <utility>

#include "platform/columnar/array.h"
#include "quarn-core/datatypes/schema.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;

namespace {

class RowIdLoader final : public FilterMaskLoader {
 public:
  explicit RowIdLoader(query::RecordBatchStream stream) : stream_(std::move(stream)) {}

  Result<RowIdMask> load() override {
    RowIdTreeMap allow;
    // Drains the stream, so the mask covers all batches. An error midway discards the ids gathered
    // so far. A stream without batches gives an allow list that is present but empty, unlike the
    // absent list a selection vector can carry.
    while (auto item = stream_.next()) {
      if (!item->has_value()) {
        return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(item->error())));
      }
      // The three dereferences unwrap the optional item, its result and the batch pointer, in that
      // order.
      QUARN_TRY(add_row_ids(***item, allow));
    }
    return RowIdMask::allow(std::move(allow));
  }

 private:
  static Result<void> add_row_ids(const columnar::RecordBatch& batch, RowIdTreeMap& allow) {
    columnar::ArrayRef column = batch.column_by_name(quarn_core::kRowIdColumn);
    if (!column) {
      return std::unexpected(QuarnError::internal(
          "input batch missing row id column even though it is in the schema for the stream"));
    }
    const auto* ids = columnar::as<columnar::UInt64Array>(*column);
    if (ids == nullptr) {
      return std::unexpected(
          QuarnError::internal("row id column in input batch had incorrect type"));
    }
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (!ids->is_null(i)) allow.insert(ids->value(i));
    }
    return {};
  }

  query::RecordBatchStream stream_;
};

Result<std::optional<RowIdTreeMap>> read_list(const columnar::BinaryArray& lists, int64_t row) {
  // A row past the end counts as null. A batch with one row therefore yields an allow list and no
  // block list.
  if (row >= lists.length() || lists.is_null(row)) return std::nullopt;
  const std::string_view bytes = lists.value(row);
  QUARN_ASSIGN_OR_RETURN(RowIdTreeMap map,
                         RowIdTreeMap::from_bytes(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return map;
}

class SelectionVectorLoader final : public FilterMaskLoader {
 public:
  explicit SelectionVectorLoader(query::RecordBatchStream stream) : stream_(std::move(stream)) {}

  Result<RowIdMask> load() override {
    auto item = stream_.next();
    if (!item) {
      return std::unexpected(
          QuarnError::internal("Selection vector source for prefilter did not yield any batches"));
    }
    if (!item->has_value()) {
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(item->error())));
    }
    columnar::ArrayRef result = (**item)->column_by_name("result");
    // A missing column and one of another type both end up as null here, so one branch reports
    // them; the message tells them apart.
    const auto* lists = result ? columnar::as<columnar::BinaryArray>(*result) : nullptr;
    if (lists == nullptr) {
      return std::unexpected(
          QuarnError::internal("Expected selection vector input to yield binary arrays but got " +
                               (result ? result->type().to_string() : std::string("no column"))));
    }
    // Both lists start absent and are filled independently, so a mask may hold either, both or
    // neither.
    RowIdMask mask;
    QUARN_ASSIGN_OR_RETURN(mask.allow_list, read_list(*lists, 0));
    QUARN_ASSIGN_OR_RETURN(mask.block_list, read_list(*lists, 1));
    return mask;
  }

 private:
  query::RecordBatchStream stream_;
};

}  // namespace

std::string prefilter_source_debug(const PrefilterSource& source) {
  if (const auto* rows = std::get_if<FilteredRowIds>(&source)) {
    return "FilteredRowIds(" + rows->plan->display() + ")";
  }
  if (const auto* index = std::get_if<ScalarIndexQuery>(&source)) {
    return "ScalarIndexQuery(" + index->plan->display() + ")";
  }
  return "None";
}

query::PlanRef prefilter_source_plan(const PrefilterSource& source) {
  if (const auto* rows = std::get_if<FilteredRowIds>(&source)) return rows->plan;
  if (const auto* index = std::get_if<ScalarIndexQuery>(&source)) return index->plan;
  return nullptr;
}

FilterMaskLoaderPtr row_id_loader(query::RecordBatchStream stream) {
  return std::make_unique<RowIdLoader>(std::move(stream));
}

FilterMaskLoaderPtr selection_vector_loader(query::RecordBatchStream stream) {
  return std::make_unique<SelectionVectorLoader>(std::move(stream));
}

Result<FilterMaskLoaderPtr> prefilter_loader(const PrefilterSource& source, int partition,
                                             std::shared_ptr<query::TaskContext> context) {
  query::PlanRef plan = prefilter_source_plan(source);
  // A null loader is a success value here, so callers have to test the pointer as well as the
  // result.
  if (!plan) return nullptr;
  auto stream = plan->execute(partition, std::move(context));
  if (!stream)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(stream.error())));
  // The source without a plan has already returned, which leaves the scalar index query as the
  // other case.
  if (std::holds_alternative<FilteredRowIds>(source)) return row_id_loader(std::move(*stream));
  return selection_vector_loader(std::move(*stream));
}

}  // namespace quarn
