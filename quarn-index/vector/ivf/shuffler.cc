#include "quarn-index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include <utility>

#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/transform.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_core::Result;

Result<void> check_column_type(const DataType& type) {
  if (type.id() == TypeId::UInt32 || type.id() == TypeId::UInt64) return {};
  if (type.id() != TypeId::FixedSizeList) {
    return index_error(
        fmt::format("Unexpected column type in shuffled file: {}", type.to_string()));
  }
  if (type.value_field()->type().id() != TypeId::UInt8) {
    return index_error(fmt::format("Unexpected fixed size list item type in shuffled file: {}",
                                   type.value_field()->type().to_string()));
  }
  return {};
}

std::unique_ptr<columnar::ArrayBuilder> column_builder(const DataType& type, std::int64_t rows) {
  if (type.id() == TypeId::UInt32) {
    return std::make_unique<columnar::PrimitiveBuilder<columnar::UInt32Type>>(rows);
  }
  if (type.id() == TypeId::UInt64) {
    return std::make_unique<columnar::PrimitiveBuilder<columnar::UInt64Type>>(rows);
  }
  const std::int32_t size = type.list_size();
  return std::make_unique<columnar::FixedSizeListBuilder>(
      std::make_unique<columnar::PrimitiveBuilder<columnar::UInt8Type>>(rows * size), size,
      type.value_field());
}

Result<void> make_builders(LegacyChunkState& state, const columnar::Schema& schema) {
  for (const auto& field : schema.fields()) QUARN_TRY(check_column_type(field->type()));
  state.builders.clear();
  state.builders.resize(state.expected_counts.size());
  for (std::size_t p = 0; p < state.expected_counts.size(); ++p) {
    const auto rows = static_cast<std::int64_t>(state.expected_counts[p]);
    if (rows == 0) continue;
    std::vector<std::unique_ptr<columnar::ArrayBuilder>> children;
    for (const auto& field : schema.fields())
      children.push_back(column_builder(field->type(), rows));
    state.builders[p] =
        std::make_unique<columnar::StructBuilder>(schema.fields(), std::move(children));
  }
  return {};
}

template <class T>
void append_values(columnar::ArrayBuilder& builder, const columnar::Array& column) {
  static_cast<columnar::PrimitiveBuilder<T>&>(builder).append_values(
      columnar::as<columnar::PrimitiveArray<T>>(column)->values());
}

void append_column(columnar::ArrayBuilder& builder, const columnar::Array& column) {
  switch (column.type().id()) {
    case TypeId::UInt32:
      return append_values<columnar::UInt32Type>(builder, column);
    case TypeId::UInt64:
      return append_values<columnar::UInt64Type>(builder, column);
    default: {
      auto& lists = static_cast<columnar::FixedSizeListBuilder&>(builder);
      const auto& list = *columnar::as<columnar::FixedSizeListArray>(column);
      const auto& child = *columnar::as<columnar::UInt8Array>(*list.values());
      const auto values = child.values().subspan(
          static_cast<std::size_t>(list.value_offset(0)),
          static_cast<std::size_t>(list.length()) * static_cast<std::size_t>(list.list_size()));
      lists.values_as<columnar::PrimitiveBuilder<columnar::UInt8Type>>().append_values(values);
      for (std::int64_t row = 0; row < list.length(); ++row) lists.append(true);
    }
  }
}

// The partition of a run: its one id, none when every id is null.
Result<std::optional<std::uint32_t>> run_partition(const columnar::UInt32Array& ids) {
  if (ids.null_count() == ids.length()) return std::nullopt;
  if (ids.null_count() != 0)
    return index_error("shuffle_partitions_v1: a run with null partition ids");
  const std::uint32_t first = ids.value(0);
  for (std::int64_t row = 1; row < ids.length(); ++row) {
    if (ids.value(row) != first) {
      return index_error(
          fmt::format("shuffle_partitions_v1: a run of partition {} holds rows of partition {}",
                      first, ids.value(row)));
    }
  }
  return first;
}

}  // namespace

Result<LegacyShuffler> legacy_shuffler_new(std::uint32_t num_partitions,
                                           std::optional<objstore::Path> output_dir,
                                           std::optional<std::string> prefix) {
  LegacyShuffler shuffler;
  shuffler.num_partitions = num_partitions;
  shuffler.prefix = prefix ? std::move(*prefix) : std::string(kLegacyShufflerPrefix);
  if (output_dir) {
    shuffler.output_dir = std::move(*output_dir);
  } else {
    QUARN_ASSIGN_OR_RETURN(shuffler.temp_folder, TempFolder::create("quarn-ivf-sorted"));
    shuffler.output_dir = shuffler.temp_folder->store_path();
  }
  return shuffler;
}

Result<void> shuffle_partitions_v1(LegacyChunkState& state, const columnar::RecordBatch& batch) {
  if (batch.num_rows() == 0) return {};
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kPartIdColumn));
  if (!ids) return index_error("Partition ID column not found");
  QUARN_ASSIGN_OR_RETURN(std::optional<std::uint32_t> partition, run_partition(*ids));
  if (!partition) return {};
  if (*partition >= state.expected_counts.size()) {
    return index_error(fmt::format("shuffle_partitions_v1: partition {} of {} partitions",
                                   *partition, state.expected_counts.size()));
  }
  if (state.builders.empty()) QUARN_TRY(make_builders(state, *batch.schema()));
  columnar::StructBuilder* builder = state.builders[*partition].get();
  if (builder == nullptr) {
    return index_error(
        fmt::format("partition size was zero but received data for partition {}", *partition));
  }
  if (batch.num_columns() < builder->num_fields()) {
    return index_error(fmt::format("shuffle_partitions_v1: a batch of {} columns for {} fields",
                                   batch.num_columns(), builder->num_fields()));
  }
  const int columns = builder->num_fields();
  for (int c = 0; c < columns; ++c) {
    if (!batch.column(c)->type().equals_ignoring_fields(builder->field_builder(c).type())) {
      return index_error(fmt::format("Unexpected column type in shuffled file: {}",
                                     batch.column(c)->type().to_string()));
    }
  }
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) builder->append(true);
  for (int c = 0; c < columns; ++c) append_column(builder->field_builder(c), *batch.column(c));
  return {};
}

Result<std::vector<std::shared_ptr<const columnar::ListArray>>> partition_builders_to_lists(
    LegacyChunkState& state) {
  std::vector<std::shared_ptr<const columnar::ListArray>> lists;
  for (auto& builder : state.builders) {
    if (!builder) continue;
    QUARN_ASSIGN_OR_RETURN(auto rows, builder->try_finish());
    const auto length = static_cast<std::int32_t>(rows->length());
    QUARN_ASSIGN_OR_RETURN(auto list, columnar::ListArray::make({0, length}, rows));
    lists.push_back(std::move(list));
  }
  state.builders.clear();
  return lists;
}

}  // namespace quarn_index
