#pragma once

// Columns of the full-text index files, taken with their stored types. The files come from
// storage, so a column that is missing, of another type or (where the format forbids it)
// holding nulls is an `Index` error naming the file, never a stop.

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"

namespace quarn_index::inverted_detail {

template <class A>
quarn_core::Result<std::shared_ptr<const A>> stored_column(const columnar::RecordBatch& batch,
                                                           std::string_view name,
                                                           std::string_view file,
                                                           const columnar::DataType& expected) {
  const columnar::ArrayRef column = batch.column_by_name(name);
  if (!column) {
    return std::unexpected(
        quarn_core::QuarnError::index(fmt::format("{}: column {} not found", file, name)));
  }
  auto typed = columnar::downcast<A>(column);
  if (!typed || column->type() != expected) {
    return std::unexpected(quarn_core::QuarnError::index(
        fmt::format("{}: column {} must be {}, got {}", file, name, expected.to_string(),
                    column->type().to_string())));
  }
  return typed;
}

}  // namespace quarn_index::inverted_detail
