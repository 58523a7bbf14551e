/*
 * Writes a data file front to back into a sink while collecting the metadata that has to follow
 * the data. Page, column and global buffers go out at once, padded, and their positions and sizes
 * are kept in one message per column and in a list of global buffers. finish then writes the
 * descriptor, the column messages, both offset tables and the footer, in that order, since each
 * later part records positions of earlier ones. A failed write or a finished file closes the
 * writer to further output through two flags tested by usable.
 */
#include "quarn-file/v2/layout.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <array>

#include "quarn-encoding/format.h"
#include "quarn-file/schema.h"

namespace quarn_file::v2 {

using quarn_core::QuarnError;
namespace pb = ::quarn::file::v2;

namespace {

// One full alignment block is enough, as padding is at most 63 bytes.
constexpr auto kPadding = [] {
  std::array<char, PAGE_BUFFER_ALIGNMENT> block{};
  block.fill(kPaddingByte);
  return block;
}();

// Map entries in key order, so that one schema always gives the same bytes.
std::string serialise(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    // The inner scope destroys both streams before `out` is returned: the coded stream hands back
    // unused buffer space only in its destructor, and until then the string may be too long.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

pb::Encoding direct(std::string bytes) {
  pb::Encoding encoding;
  encoding.mutable_direct()->set_encoding(std::move(bytes));
  return encoding;
}

}  // namespace

std::string direct_encoding_bytes(const quarn_encoding::PageDescription& description) {
  return std::visit(
      [](const auto& message) { return serialise(quarn_encoding::wrap_encoding(message)); },
      description.value());
}

std::string direct_encoding_bytes(const quarn_encoding::pb::ColumnEncoding& encoding) {
  return serialise(quarn_encoding::wrap_encoding(encoding));
}

// All column messages exist from the start, so columns can be filled in any order, and one that is
// never written still gets its table entry.
FileLayoutWriter::FileLayoutWriter(std::unique_ptr<quarn_io::Writer> sink, std::string path,
                                   uint32_t num_columns)
    : sink_(std::move(sink)), path_(std::move(path)), columns_(num_columns) {}

Result<void> FileLayoutWriter::usable() const {
  // Tested before `finished_` because a failed shutdown sets both flags, and the failure is then
  // what gets reported.
  if (failed_)
    return std::unexpected(quarn_core::io_error_from_message(
        "the file writer failed earlier and takes no more writes"));
  if (finished_)
    return std::unexpected(
        quarn_core::io_error_from_message("the file writer is finished and takes no more writes"));
  return {};
}

Result<void> FileLayoutWriter::write(std::string_view bytes) {
  QUARN_TRY(usable());
  auto written = quarn_io::write_all(*sink_, std::span<const char>(bytes.data(), bytes.size()));
  // The failure sticks, since part of the bytes may already have reached the sink and later
  // positions would no longer match the metadata.
  if (!written) failed_ = true;
  return written;
}

Result<void> FileLayoutWriter::check_column(uint32_t column_index) const {
  if (column_index >= columns_.size())
    return std::unexpected(QuarnError::internal(fmt::format(
        "an encoder wrote to column {} of a file of {} columns", column_index, columns_.size())));
  return {};
}

Result<uint64_t> FileLayoutWriter::current_position() const {
  QUARN_TRY(usable());
  return sink_->tell();
}

// The padding is worked out from the size alone, so the buffer must start at a multiple of 64;
// padding every data buffer keeps that true for the next one. 100 bytes are followed by 28, while
// 128 or 0 bytes get none.
Result<void> FileLayoutWriter::write_padded_buffer(std::string_view bytes) {
  QUARN_TRY(write(bytes));
  const uint64_t pad = padding_after(bytes.size());
  if (pad > 0) QUARN_TRY(write(std::string_view(kPadding.data(), pad)));
  return {};
}

// Records each buffer's position before writing it, and its size without the padding. The page
// joins its column only after all its buffers are written, so a failed page leaves no entry.
Result<void> FileLayoutWriter::write_page(const PageToWrite& page) {
  QUARN_TRY(check_column(page.column_index));
  pb::ColumnMetadata::Page out;
  for (std::string_view buffer : page.buffers) {
    QUARN_ASSIGN_OR_RETURN(uint64_t position, current_position());
    out.add_buffer_offsets(position);
    out.add_buffer_sizes(buffer.size());
    QUARN_TRY(write_padded_buffer(buffer));
  }
  out.set_length(page.num_rows);
  *out.mutable_encoding() = direct(direct_encoding_bytes(page.description));
  out.set_priority(page.priority);
  *columns_[page.column_index].add_pages() = std::move(out);
  return {};
}

Result<void> FileLayoutWriter::write_column_buffers(uint32_t column_index,
                                                    std::span<const std::string_view> buffers) {
  QUARN_TRY(check_column(column_index));
  auto& column = columns_[column_index];
  for (std::string_view buffer : buffers) {
    QUARN_ASSIGN_OR_RETURN(uint64_t position, current_position());
    column.add_buffer_offsets(position);
    QUARN_TRY(write_padded_buffer(buffer));
    column.add_buffer_sizes(buffer.size());
  }
  return {};
}

// A second call for the same column replaces the earlier encoding.
Result<void> FileLayoutWriter::set_column_encoding(
    uint32_t column_index, const quarn_encoding::pb::ColumnEncoding& encoding) {
  QUARN_TRY(check_column(column_index));
  *columns_[column_index].mutable_encoding() = direct(direct_encoding_bytes(encoding));
  return {};
}

Result<uint32_t> FileLayoutWriter::append_global_buffer(std::string_view bytes) {
  QUARN_ASSIGN_OR_RETURN(uint64_t position, current_position());
  QUARN_TRY(write_padded_buffer(bytes));
  global_buffers_.push_back({position, bytes.size()});
  // The size after the push is the buffer's index in the file, as entry 0 belongs to the file
  // descriptor: the first appended buffer gets 1.
  return static_cast<uint32_t>(global_buffers_.size());
}

// Runs one of the sink's flush methods under the same rules as write: refused once the writer is
// closed, and a failure closes it.
Result<void> FileLayoutWriter::sink_call(Result<void> (quarn_io::Writer::*call)()) {
  QUARN_TRY(usable());
  auto done = ((*sink_).*call)();
  if (!done) failed_ = true;
  return done;
}

Result<void> FileLayoutWriter::flush() {
  return sink_call(&quarn_io::Writer::flush);
}

Result<void> FileLayoutWriter::flush_finished() {
  return sink_call(&quarn_io::Writer::flush_finished);
}

Result<void> FileLayoutWriter::finish(const quarn_core::Schema& schema, uint64_t num_rows,
                                      QuarnFileVersion version) {
  // Done before any output, so an unsupported version leaves the file and the writer as they were.
  QUARN_ASSIGN_OR_RETURN(auto numbers, file_version_numbers(version));
  pb::FileDescriptor descriptor;
  *descriptor.mutable_schema() = schema_to_pb(schema);
  descriptor.set_length(num_rows);
  // The descriptor is written after the other global buffers, yet its entry heads the global table
  // below, which makes it buffer 0.
  QUARN_ASSIGN_OR_RETURN(uint64_t descriptor_position, current_position());
  const std::string descriptor_bytes = serialise(descriptor);
  QUARN_TRY(write(descriptor_bytes));

  Footer footer;
  QUARN_ASSIGN_OR_RETURN(footer.column_metadata_start, current_position());
  std::string column_table;
  for (const auto& column : columns_) {
    // The messages differ in length and are not padded, so each needs its own position and size in
    // the table.
    QUARN_ASSIGN_OR_RETURN(uint64_t position, current_position());
    const std::string bytes = serialise(column);
    QUARN_TRY(write(bytes));
    append_buffer_descriptor(column_table, {position, bytes.size()});
  }
  QUARN_ASSIGN_OR_RETURN(footer.column_metadata_offsets_start, current_position());
  QUARN_TRY(write(column_table));

  std::string global_table;
  append_buffer_descriptor(global_table, {descriptor_position, descriptor_bytes.size()});
  for (const auto& buffer : global_buffers_) append_buffer_descriptor(global_table, buffer);
  QUARN_ASSIGN_OR_RETURN(footer.global_buffer_offsets_start, current_position());
  QUARN_TRY(write(global_table));

  // One more than the appended buffers, for the descriptor: two appended buffers give 3.
  footer.num_global_buffers = static_cast<uint32_t>(global_buffers_.size() + 1);
  footer.num_columns = static_cast<uint32_t>(columns_.size());
  footer.major_version = numbers.first;
  footer.minor_version = numbers.second;
  QUARN_TRY(write(encode_footer(footer)));

  // Set before the shutdown, so that nothing can follow the footer even if the shutdown fails.
  finished_ = true;
  auto shut = sink_->shutdown();
  if (!shut) {
    failed_ = true;
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("failed to shutdown object writer for {}: {}", path_, shut.error())));
  }
  return {};
}

}  // namespace quarn_file::v2
