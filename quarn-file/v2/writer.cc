#include "quarn-file/v2/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/base/log.h"
#include "quarn-encoding/strategy.h"
#include "quarn-io/object_writer.h"

namespace quarn_file::v2 {

using columnar::ArrayRef;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_encoding::ExternalBuffers;
using quarn_encoding::PageEncodeTask;
using quarn_encoding::PageOutput;

namespace {

constexpr std::string_view kTarget = "quarn_file::v2::writer";
constexpr const char* kBlobMetadataKey = "quarn-encoding:blob";

std::string_view bytes_of(const quarn_encoding::QuarnBuffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(buffer.size())};
}

// The items the lists hold; values outside the offsets are never written, so their nulls
// do not count.
template <class ListArray>
ArrayRef list_items(const ArrayRef& array) {
  auto lists = columnar::downcast<ListArray>(array);
  auto offsets = lists->value_offsets();
  return lists->values()->slice(offsets.front(), offsets.back() - offsets.front());
}

// Nulls in a field marked non-nullable, at any depth.
Result<void> check_nullability(const quarn_core::Field& field, const ArrayRef& array) {
  if (!field.nullable && array->null_count() > 0)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the "
        "schema",
        field.name)));
  std::vector<ArrayRef> children;
  switch (array->type().id()) {
    case TypeId::Struct: {
      auto structs = columnar::downcast<columnar::StructArray>(array);
      for (int i = 0; i < structs->num_fields(); ++i) children.push_back(structs->field(i));
      break;
    }
    case TypeId::List:
      if (array->length() > 0) children.push_back(list_items<columnar::ListArray>(array));
      break;
    case TypeId::LargeList:
      if (array->length() > 0) children.push_back(list_items<columnar::LargeListArray>(array));
      break;
    case TypeId::FixedSizeList: {
      auto lists = columnar::downcast<columnar::FixedSizeListArray>(array);
      children.push_back(
          lists->values()->slice(lists->value_offset(0), array->length() * lists->value_length()));
      break;
    }
    default:
      break;
  }
  for (size_t i = 0; i < children.size() && i < field.children.size(); ++i)
    QUARN_TRY(check_nullability(field.children[i], children[i]));
  return {};
}

// Blob columns are the ones whose encoder writes buffers outside its pages.
bool has_blob_field(const std::vector<quarn_core::Field>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const quarn_core::Field& field) {
    return field.metadata.contains(kBlobMetadataKey) || has_blob_field(field.children);
  });
}

}  // namespace

Result<std::unique_ptr<FileWriter>> FileWriter::create(std::unique_ptr<quarn_io::Writer> sink,
                                                       std::string path,
                                                       std::optional<quarn_core::Schema> schema,
                                                       FileWriterConfig config) {
  if (config.file_version && config.file_version->resolve() == QuarnFileVersion::Legacy)
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("Unsupported version: {}", config.file_version->display())));
  auto layout = std::make_unique<FileLayoutWriter>(std::move(sink), std::move(path), 0);
  std::unique_ptr<FileWriter> writer(new FileWriter(std::move(layout), std::move(config)));
  if (schema) QUARN_TRY(writer->initialize(std::move(*schema)));
  return writer;
}

Result<void> FileWriter::initialize(quarn_core::Schema schema) {
  QUARN_TRY(quarn_core::validate_schema(schema));
  std::shared_ptr<const quarn_encoding::FieldEncodingStrategy> strategy = config_.field_strategy;
  if (!strategy) {
    QUARN_ASSIGN_OR_RETURN(strategy,
                           quarn_encoding::default_encoding_strategy(config_.file_version));
  }
  quarn_encoding::EncoderSettings settings;
  // A schema without fields has no encoder to share a budget with.
  settings.accumulation_bytes =
      config_.cache_budget_bytes && !schema.fields.empty()
          ? std::max(*config_.cache_budget_bytes / schema.fields.size(), kMinPageBytes)
          : kDefaultCacheBytesPerColumn;
  settings.max_page_bytes =
      std::max(config_.page_size_limit_bytes.value_or(kDefaultPageSizeLimit), kMinPageBytes);
  settings.keep_input_arrays = config_.keep_source_arrays;
  settings.buffer_alignment = PAGE_BUFFER_ALIGNMENT;
  QUARN_ASSIGN_OR_RETURN(auto encoder,
                         quarn_encoding::RecordBatchEncoder::create(schema, *strategy, settings));
  num_columns_ = encoder.num_columns();
  field_column_map_ = encoder.column_assignments();
  encoders_ = std::move(encoder.field_encoders());
  layout_->set_num_columns(num_columns_);
  defer_pages_ = !config_.field_strategy && !has_blob_field(schema.fields);
  for (auto& [key, value] : schema.metadata) pending_schema_metadata_[key] = std::move(value);
  schema.metadata.clear();
  schema_ = std::move(schema);
  return {};
}

Result<void> FileWriter::usable() const {
  if (finished_)
    return std::unexpected(
        quarn_core::io_error_from_message("the file writer is finished and takes no more writes"));
  if (failed_)
    return std::unexpected(quarn_core::io_error_from_message(
        "the file writer failed earlier and takes no more writes"));
  return {};
}

// With pages pending the layout's position is not yet the file's, so it serves only files
// whose encoders write no external buffers, and an external buffer is then refused.
Result<ExternalBuffers> FileWriter::open_external() const {
  QUARN_ASSIGN_OR_RETURN(uint64_t position, layout_->current_position());
  return ExternalBuffers(position, PAGE_BUFFER_ALIGNMENT);
}

Result<void> FileWriter::write_external(ExternalBuffers& external) {
  std::vector<quarn_encoding::QuarnBuffer> buffers = external.take_buffers();
  if (!buffers.empty() && !pending_.empty())
    return std::unexpected(QuarnError::internal(
        "an encoder wrote an external buffer while pages were still being encoded"));
  for (const auto& buffer : buffers) QUARN_TRY(layout_->write_padded_buffer(bytes_of(buffer)));
  return {};
}

Result<void> FileWriter::write_encoded_page(PageOutput page) {
  PageToWrite out;
  out.buffers.reserve(page.buffers.size());
  for (const auto& buffer : page.buffers) out.buffers.push_back(bytes_of(buffer));
  out.description = std::move(page.description);
  out.num_rows = page.num_rows;
  out.priority = page.first_row;
  out.column_index = page.column_index;
  return layout_->write_page(out);
}

// Writes the pending pages in submission order (a later page that is ready first waits
// for the earlier ones) until at most `keep` are left, and then those already encoded.
Result<void> FileWriter::write_pending(size_t keep) {
  while (!pending_.empty() && (pending_.size() > keep || pending_.front().is_ready())) {
    PageEncodeTask task = std::move(pending_.front());
    pending_.pop_front();
    QUARN_ASSIGN_OR_RETURN(PageOutput page, task.get());
    QUARN_TRY(write_encoded_page(std::move(page)));
  }
  return {};
}

// A batch's pages are written before the next batch is taken, unless pages may be
// deferred: then each column keeps one page encoding on the pool while the writer goes on
// accumulating the next (the encode is the larger part of a page's cost), and no more, so
// that encoded pages do not pile up in memory.
Result<void> FileWriter::write_encoded_pages(std::vector<PageEncodeTask> tasks) {
  for (auto& task : tasks) pending_.push_back(std::move(task));
  QUARN_TRY(write_pending(defer_pages_ ? size_t(num_columns_) : 0));
  // Parts upload on the I/O pool whether or not anyone waits, so waiting for them here
  // would only hold back the next batch. Their number stays bounded (a write waits for a
  // free upload slot), a part that failed fails the next write or this flush once it has
  // ended, and the finish waits for every part before the object is completed.
  return layout_->flush_finished();
}

Result<void> FileWriter::check_batch(const columnar::RecordBatch& batch,
                                     std::vector<ArrayRef>& columns) const {
  // Columns are found by name, and their nulls checked against the field of that name,
  // so a batch whose columns come in another order than the schema's is judged rightly.
  for (const auto& field : schema_->fields) {
    ArrayRef column = batch.column_by_name(field.name);
    if (column == nullptr)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Cannot write batch.  The batch was missing the column `{}`", field.name)));
    QUARN_TRY(check_nullability(field, column));
    columns.push_back(std::move(column));
  }
  const uint64_t n = static_cast<uint64_t>(batch.num_rows());
  if (n > std::numeric_limits<uint32_t>::max())
    return std::unexpected(
        quarn_core::invalid_input_error("cannot write Quarn files with more than 2^32 rows"));
  if (n > std::numeric_limits<uint64_t>::max() - rows_written_)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "cannot write batch with {} rows because {} rows have already been written and Quarn "
        "files cannot contain more than 2^64 rows",
        n, rows_written_)));
  return {};
}

Result<void> FileWriter::write_batch(const columnar::RecordBatch& batch) {
  QUARN_TRY(usable());
  if (base::log_enabled(base::LogLevel::Debug, kTarget))
    base::log_debug(kTarget, "write_batch called with {} bytes of data", batch.array_memory_size());
  if (!schema_) {
    QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*batch.schema()));
    QUARN_TRY(initialize(std::move(schema)));
  }
  std::vector<ArrayRef> columns;
  QUARN_TRY(check_batch(batch, columns));
  if (batch.num_rows() == 0) return {};
  auto written = write_accepted(batch, columns);
  if (!written) failed_ = true;
  return written;
}

Result<void> FileWriter::write_accepted(const columnar::RecordBatch& batch,
                                        const std::vector<ArrayRef>& columns) {
  const uint64_t n = static_cast<uint64_t>(batch.num_rows());
  QUARN_ASSIGN_OR_RETURN(ExternalBuffers external, open_external());
  std::vector<PageEncodeTask> tasks;
  for (size_t f = 0; f < encoders_.size(); ++f) {
    QUARN_ASSIGN_OR_RETURN(
        auto field_tasks,
        encoders_[f]->accept_array(columns[f], external, quarn_encoding::RepDefCollector(),
                                   rows_written_, n));
    for (auto& task : field_tasks) tasks.push_back(std::move(task));
  }
  QUARN_TRY(write_external(external));
  rows_written_ += n;
  return write_encoded_pages(std::move(tasks));
}

Result<void> FileWriter::write_batches(std::span<const columnar::RecordBatchRef> batches) {
  for (const auto& batch : batches) QUARN_TRY(write_batch(*batch));
  return {};
}

Result<uint32_t> FileWriter::append_global_buffer(std::string_view bytes) {
  QUARN_TRY(usable());
  auto index = layout_->append_global_buffer(bytes);
  if (!index) failed_ = true;
  return index;
}

void FileWriter::add_schema_metadata_entry(std::string key, std::string value) {
  pending_schema_metadata_[std::move(key)] = std::move(value);
}

Result<uint64_t> FileWriter::current_position() {
  if (!pending_.empty()) {
    QUARN_TRY(usable());
    auto written = write_pending(0);
    if (!written) {
      failed_ = true;
      return std::unexpected(std::move(written).error());
    }
  }
  return layout_->current_position();
}

Result<void> FileWriter::finish_encoders() {
  QUARN_TRY(write_pending(0));
  QUARN_ASSIGN_OR_RETURN(ExternalBuffers external, open_external());
  std::vector<PageEncodeTask> tasks;
  for (auto& encoder : encoders_) {
    QUARN_ASSIGN_OR_RETURN(auto field_tasks, encoder->flush(external));
    for (auto& task : field_tasks) tasks.push_back(std::move(task));
  }
  QUARN_TRY(write_external(external));
  QUARN_TRY(write_encoded_pages(std::move(tasks)));
  QUARN_TRY(write_pending(0));

  auto encoders = std::move(encoders_);
  uint32_t column = 0;
  for (auto& encoder : encoders) {
    QUARN_ASSIGN_OR_RETURN(ExternalBuffers finish_external, open_external());
    QUARN_ASSIGN_OR_RETURN(auto outputs, encoder->finish(finish_external));
    QUARN_TRY(write_external(finish_external));
    for (auto& output : outputs) {
      for (auto& page : output.trailing_pages) QUARN_TRY(write_encoded_page(std::move(page)));
      std::vector<std::string_view> buffers;
      for (const auto& buffer : output.shared_buffers) buffers.push_back(bytes_of(buffer));
      QUARN_TRY(layout_->write_column_buffers(column, buffers));
      QUARN_TRY(layout_->set_column_encoding(column, output.encoding));
      ++column;
    }
  }
  // An encoder that reports another column count than it finishes is a fault of ours, but
  // the file is refused rather than the process stopped.
  if (column != num_columns_)
    return std::unexpected(QuarnError::internal(fmt::format(
        "Column writers finished with {} columns but we expected {}", column, num_columns_)));
  return {};
}

Result<uint64_t> FileWriter::finish() {
  QUARN_TRY(usable());
  if (!schema_)
    return std::unexpected(quarn_core::invalid_input_error(
        "No schema provided on writer open and no data provided.  Schema is unknown and file "
        "cannot be created"));
  finished_ = true;
  QUARN_TRY(finish_encoders());
  quarn_core::Schema schema = std::move(*schema_);
  schema.metadata = std::move(pending_schema_metadata_);
  QUARN_TRY(layout_->finish(schema, rows_written_, file_version()));
  return rows_written_;
}

Result<uint64_t> write_file_from_batches(const quarn_io::ObjectStore& store,
                                         const objstore::Path& path, quarn_core::Schema schema,
                                         std::span<const columnar::RecordBatchRef> batches,
                                         FileWriterConfig config) {
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::ObjectWriter::create(store, path));
  QUARN_ASSIGN_OR_RETURN(auto writer, FileWriter::create(std::move(sink), path.as_str(),
                                                         std::move(schema), std::move(config)));
  QUARN_TRY(writer->write_batches(batches));
  return writer->finish();
}

}  // namespace quarn_file::v2
