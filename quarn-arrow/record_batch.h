#pragma once

// Record-batch operations with the engine's error texts. Every operation returns a new
// batch sharing the input's columns; inputs are never modified. A batch is treated as a
// struct array of its columns wherever rows are taken, merged or projected.
//
// Take and interleave are the columnar compute kernels; their errors (Compute for an index
// out of range) come back unchanged.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/columnar/type.h"

namespace quarn_arrow {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
template <class T>
using Result = columnar::Result<T>;

Result<RecordBatchRef> batch_with_appended_column(const columnar::RecordBatch& batch,
                                                  columnar::FieldRef field, ArrayRef array);
Result<RecordBatchRef> batch_with_prepended_column(const columnar::RecordBatch& batch,
                                                   columnar::FieldRef field, ArrayRef array);
// Every column whose field name differs from `name`.
Result<RecordBatchRef> batch_drop_column(const columnar::RecordBatch& batch, std::string_view name);
// Schema error "Field <name> does not exist" when no field has the name.
Result<RecordBatchRef> batch_replace_column_by_name(const columnar::RecordBatch& batch,
                                                    std::string_view name, ArrayRef array);
Result<RecordBatchRef> batch_with_schema_metadata(const columnar::RecordBatch& batch,
                                                  columnar::Metadata metadata);

// Column-wise merge; nested structs are merged field by field, the left side wins where
// the two disagree. InvalidArgument "Attempt to merge two RecordBatch with different
// sizes: <left> != <right>".
Result<RecordBatchRef> batch_merge_columns(const columnar::RecordBatch& left,
                                           const columnar::RecordBatch& right);
Result<std::shared_ptr<const columnar::StructArray>> struct_merge(
    const columnar::StructArray& left, const columnar::StructArray& right);
// Exactly the target fields found in either side, in the target's order.
Result<std::shared_ptr<const columnar::StructArray>> struct_merge_with_schema(
    const columnar::StructArray& left, const columnar::StructArray& right,
    const columnar::Fields& target);

// The batch cut to the target's fields (nested ones included), without casting. Schema
// error "field <field> does not exist in the RecordBatch".
Result<RecordBatchRef> batch_project_by_schema(const columnar::RecordBatch& batch,
                                               const columnar::Schema& target);
Result<std::shared_ptr<const columnar::StructArray>> struct_project_by_fields(
    const columnar::StructArray& array, const columnar::Fields& fields);

// Rows at these indices (any integer array; a null index gives a null row).
Result<RecordBatchRef> batch_take_rows(const columnar::RecordBatch& batch,
                                       const columnar::Array& indices);
// One row per (batch index, row index) pair, with the first batch's schema.
// InvalidArgument "Cannot interleave zero RecordBatches" for no batches.
Result<RecordBatchRef> interleave_batches(const std::vector<RecordBatchRef>& batches,
                                          const std::vector<std::pair<size_t, size_t>>& indices);

Result<RecordBatchRef> batch_from_struct_with_metadata(const columnar::StructArray& array,
                                                       const columnar::Schema& schema);

}  // namespace quarn_arrow
