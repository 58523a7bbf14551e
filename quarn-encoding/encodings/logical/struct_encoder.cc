/*
 * Builds the column encoder that wraps a struct field's child encoders and adds a header column in
 * front of theirs. Each accepted array is checked, counted in `rows_seen_` and split by column
 * among the children, whose page tasks are gathered in child order. The header produces no task of
 * its own: its single page is made in `finish`, because the row count is complete only when the
 * last array has been taken. `finish` is therefore the last call, after the arrays and the
 * `flush`.
 */
#include "quarn-encoding/encodings/logical/struct_encoder.h"

#include <fmt/format.h>

#include <utility>

namespace quarn_encoding {
namespace {

quarn_core::QuarnError not_supported(std::string message) {
  return quarn_core::QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

class StructColumnEncoder final : public ColumnEncoder {
 public:
  StructColumnEncoder(std::vector<std::unique_ptr<ColumnEncoder>> children, uint32_t column_index)
      : children_(std::move(children)), column_index_(column_index) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers& external_buffers,
                                                   LevelBuilder repdef, uint64_t row_number,
                                                   uint64_t num_rows) override {
    // A failed cast means the caller paired this encoder with the wrong field, so it is reported
    // as an internal error.
    const auto structs = columnar::downcast<columnar::StructArray>(array);
    if (structs == nullptr)
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("the struct encoder of column {} was given an array of type {}",
                      column_index_, array->type().to_string())));
    if (array->null_count() > 0)
      return std::unexpected(not_supported(fmt::format(
          "a struct array with null rows ({} of {}) cannot be written in the 2.0 layout, which "
          "stores no struct validity; write it with file version 2.1",
          array->null_count(), array->length())));
    // Counted after both checks, so a refused array leaves the header's row count as it was. A
    // slice counts with its own length, not that of its parent.
    rows_seen_ += static_cast<uint64_t>(array->length());
    const auto columns = structs->columns();
    std::vector<PageEncodeTask> tasks;
    // Children and struct columns are paired by position, so the encoders must be given in field
    // order. Each child receives its own copy of `repdef`.
    for (size_t i = 0; i < children_.size() && i < columns.size(); ++i) {
      QUARN_ASSIGN_OR_RETURN(
          auto child_tasks,
          children_[i]->accept_array(columns[i], external_buffers, repdef, row_number, num_rows));
      for (auto& task : child_tasks) tasks.push_back(std::move(task));
    }
    return tasks;
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) override {
    std::vector<PageEncodeTask> tasks;
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto child_tasks, child->flush(external_buffers));
      for (auto& task : child_tasks) tasks.push_back(std::move(task));
    }
    return tasks;
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) override {
    std::vector<ColumnOutput> out(1);
    // Calling the mutable accessor is what selects this protobuf oneof case; the message itself
    // stays empty.
    out[0].encoding.mutable_values();
    PageOutput header;
    pb::ArrayEncoding encoding;
    // Selecting the struct case is all the description has to say, since the page has no buffers.
    encoding.mutable_struct_();
    header.description = std::move(encoding);
    header.num_rows = rows_seen_;
    header.column_index = column_index_;
    out[0].trailing_pages.push_back(std::move(header));
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto columns, child->finish(external_buffers));
      for (auto& column : columns) out.push_back(std::move(column));
    }
    return out;
  }

  uint32_t num_columns() const override {
    // Starts at one for the header column; a nested struct child adds its own header through its
    // own count.
    uint32_t n = 1;
    for (const auto& child : children_) n += child->num_columns();
    return n;
  }

 private:
  std::vector<std::unique_ptr<ColumnEncoder>> children_;
  uint32_t column_index_;
  uint64_t rows_seen_ = 0;
};

}  // namespace

std::unique_ptr<ColumnEncoder> make_struct_column_encoder(
    std::vector<std::unique_ptr<ColumnEncoder>> children, uint32_t column_index) {
  return std::make_unique<StructColumnEncoder>(std::move(children), column_index);
}

}  // namespace quarn_encoding
