/*
 * Encodes record batches into one in-memory byte string and describes where each column's pages
 * and buffers lie in it; it also serves byte ranges from memory while logging the requests. For
 * each batch, the field encoders return page tasks and may put buffers in an external set; that
 * set is appended first, then the pages as their tasks are awaited in order. After the last batch
 * the encoders are flushed, then finished, and the column-level output is appended last. Positions
 * are handed out from the current end of the bytes, so the order of appends decides every stored
 * offset.
 */
#include "quarn-encoding/page_assembler.h"

#include <fmt/format.h>

namespace quarn_encoding {

// Pads the bytes themselves with zeros up to the next multiple of 64, so asking for a position
// already changes the output: 70 bytes become (70 + 63) / 64 * 64 = 128, while 64 stay 64.
uint64_t PageAssembler::next_position() {
  bytes_.resize((bytes_.size() + 63) / 64 * 64, '\0');
  return bytes_.size();
}

std::vector<BufferSpan> PageAssembler::add_buffers(std::vector<QuarnBuffer> buffers) {
  std::vector<BufferSpan> spans;
  spans.reserve(buffers.size());
  for (auto& buffer : buffers) {
    // Braces evaluate left to right and the padding happens before the append. Buffers of 10, 0
    // and 5 bytes added to an empty assembler get {0, 10}, {64, 0} and {64, 5}: an empty buffer
    // keeps its span, so indices into the list still hold.
    spans.push_back({next_position(), buffer.size()});
    bytes_.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  }
  return spans;
}

PageInfo PageAssembler::add_page(EncodedBlock page) {
  PageInfo info;
  // Must be read before the buffers are moved out of the block below.
  info.num_rows = page.data.num_values();
  info.encoding = std::move(page.encoding);
  info.buffer_offsets_and_sizes =
      std::make_shared<std::vector<BufferSpan>>(add_buffers(std::move(page.data).buffer_list()));
  return info;
}

PageInfo PageAssembler::add_page(PageOutput page) {
  PageInfo info;
  info.num_rows = page.num_rows;
  info.encoding = std::move(page.description);
  info.buffer_offsets_and_sizes =
      std::make_shared<std::vector<BufferSpan>>(add_buffers(std::move(page.buffers)));
  return info;
}

namespace {

// The writer's side of one file: pages go to their column in the order they are awaited.
class MemoryWriter {
 public:
  explicit MemoryWriter(uint32_t num_columns) : pages_(num_columns) {}

  // The external set counts its positions from this point, so nothing else may be appended until
  // `write_external` has stored its buffers.
  ExternalBuffers open_external() { return ExternalBuffers(assembler_.next_position(), 64); }
  void write_external(ExternalBuffers& external) {
    assembler_.add_buffers(external.take_buffers());
  }

  Result<void> write_page(PageOutput page) {
    if (page.column_index >= pages_.size())
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("a page for column {} of {}", page.column_index, pages_.size())));
    const uint32_t column = page.column_index;
    pages_[column].push_back(assembler_.add_page(std::move(page)));
    return {};
  }

  Result<void> write_tasks(ExternalBuffers& external, std::vector<PageEncodeTask> tasks) {
    // External buffers go in before any page, at the position they were opened for; a page
    // appended earlier would shift them.
    write_external(external);
    for (auto& task : tasks) {
      QUARN_ASSIGN_OR_RETURN(auto page, task.get());
      QUARN_TRY(write_page(std::move(page)));
    }
    return {};
  }

  // Outputs match columns by position, and a column past the last output keeps just its pages.
  // Trailing pages follow those already written.
  EncodedColumns finish(std::vector<ColumnOutput> outputs) && {
    EncodedColumns out;
    for (size_t c = 0; c < pages_.size(); ++c) {
      ColumnInfo column;
      column.index = static_cast<uint32_t>(c);
      if (c < outputs.size()) {
        column.encoding = std::move(outputs[c].encoding);
        column.buffer_offsets_and_sizes = std::make_shared<std::vector<BufferSpan>>(
            assembler_.add_buffers(std::move(outputs[c].shared_buffers)));
        for (auto& page : outputs[c].trailing_pages)
          pages_[c].push_back(assembler_.add_page(std::move(page)));
      }
      column.page_infos = std::make_shared<std::vector<PageInfo>>(std::move(pages_[c]));
      out.columns.push_back(std::move(column));
    }
    out.bytes = std::move(assembler_).take_bytes();
    return out;
  }

 private:
  PageAssembler assembler_;
  std::vector<std::vector<PageInfo>> pages_;
};

}  // namespace

Result<EncodedColumns> encode_batches(const quarn_core::Schema& schema,
                                      std::span<const columnar::RecordBatchRef> batches,
                                      const FieldEncodingStrategy& strategy,
                                      const EncoderSettings& options) {
  QUARN_ASSIGN_OR_RETURN(auto encoder, RecordBatchEncoder::create(schema, strategy, options));
  auto& fields = encoder.field_encoders();
  MemoryWriter writer(encoder.num_columns());
  uint64_t rows_written = 0;
  for (const auto& batch : batches) {
    auto external = writer.open_external();
    std::vector<PageEncodeTask> tasks;
    for (size_t f = 0; f < fields.size(); ++f) {
      // Looked up by name, so a batch may order its columns differently from the schema.
      const auto column = batch->column_by_name(schema.fields[f].name);
      if (column == nullptr)
        return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
            "Cannot write batch.  The batch was missing the column `{}`", schema.fields[f].name)));
      QUARN_ASSIGN_OR_RETURN(auto field_tasks,
                             fields[f]->accept_array(column, external, LevelBuilder(), rows_written,
                                                     uint64_t(batch->num_rows())));
      for (auto& task : field_tasks) tasks.push_back(std::move(task));
    }
    QUARN_TRY(writer.write_tasks(external, std::move(tasks)));
    // Advanced only after the whole batch, so every field sees the same first row: batches of 100
    // and 50 rows start at 0 and 100.
    rows_written += uint64_t(batch->num_rows());
  }
  auto external = writer.open_external();
  std::vector<PageEncodeTask> tasks;
  for (auto& field : fields) {
    QUARN_ASSIGN_OR_RETURN(auto field_tasks, field->flush(external));
    for (auto& task : field_tasks) tasks.push_back(std::move(task));
  }
  QUARN_TRY(writer.write_tasks(external, std::move(tasks)));
  std::vector<ColumnOutput> outputs;
  for (auto& field : fields) {
    // One set per field, written before the next is opened, since the next one's start depends on
    // the bytes of this one.
    auto finish_external = writer.open_external();
    QUARN_ASSIGN_OR_RETURN(auto columns, field->finish(finish_external));
    writer.write_external(finish_external);
    for (auto& column : columns) outputs.push_back(std::move(column));
  }
  auto out = std::move(writer).finish(std::move(outputs));
  out.column_assignments = encoder.column_assignments();
  return out;
}

std::vector<uint32_t> EncodedColumns::column_indices() const {
  std::vector<uint32_t> out;
  out.reserve(column_assignments.size());
  for (const auto& [field_id, column] : column_assignments) out.push_back(column);
  return out;
}

Deferred<std::vector<objstore::Bytes>> MemoryEncodingsIo::request_ranges(
    std::vector<U64Range> ranges, uint64_t priority) {
  std::vector<objstore::Bytes> out;
  out.reserve(ranges.size());
  // An empty or reversed range yields empty bytes in its place, which keeps results aligned with
  // ranges and stops the unsigned length from wrapping.
  for (const auto& r : ranges)
    out.push_back(r.end <= r.start ? objstore::Bytes() : bytes_.slice(r.start, r.end - r.start));
  {
    // Logged at the request, not at the wait, and after the loop above has finished reading
    // `ranges`, which is moved here.
    std::lock_guard lock(mu_);
    requests_.push_back({std::move(ranges), priority});
  }
  return [out = std::move(out)]() mutable -> Result<std::vector<objstore::Bytes>> {
    return std::move(out);
  };
}

std::vector<MemoryEncodingsIo::Request> MemoryEncodingsIo::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MemoryEncodingsIo::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace quarn_encoding
