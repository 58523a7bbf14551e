#pragma once

// `FileLayoutWriter`: lays out a data file of the current layout front to back (the byte
// layout is in "quarn-file/v2/footer.h"): data buffers padded to 64 bytes, each page's
// buffers and description recorded in its column's metadata, global buffers, and at the
// end the file descriptor, the column metadata, both offsets tables and the footer. The
// file writer drives it with encoded pages; tests lay files out with it by hand.
//
// Owns the byte sink. Thread-compatible. After any failed write the sink's state is
// unknown, so every later call fails with `IO` "the file writer failed earlier and takes no
// more writes" and nothing more reaches the sink.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decoder.h"
#include "quarn-file/v2/footer.h"
#include "quarn-io/traits.h"
#include "quarn/file/v2/file.pb.h"

namespace quarn_file::v2 {

// One encoded page as the layout writes it.
struct PageToWrite {
  std::vector<std::string_view> buffers;
  quarn_encoding::PageDescription description;
  uint64_t num_rows = 0;
  uint64_t priority = 0;
  uint32_t column_index = 0;
};

class FileLayoutWriter {
 public:
  // `path` names the object in messages.
  FileLayoutWriter(std::unique_ptr<quarn_io::Writer> sink, std::string path, uint32_t num_columns);

  // Bytes handed to the sink so far: the next byte's position.
  Result<uint64_t> current_position() const;
  // The bytes, then 0x48 up to the next multiple of 64.
  Result<void> write_padded_buffer(std::string_view bytes);
  // Writes the page's buffers padded and appends the page to its column's metadata.
  Result<void> write_page(const PageToWrite& page);
  // Writes a column's own buffers padded and records them.
  Result<void> write_column_buffers(uint32_t column_index,
                                    std::span<const std::string_view> buffers);
  Result<void> set_column_encoding(uint32_t column_index,
                                   const quarn_encoding::pb::ColumnEncoding& encoding);
  // Writes the bytes padded as the next global buffer; the first is 1.
  Result<uint32_t> append_global_buffer(std::string_view bytes);
  Result<void> flush();
  // The sink's `flush_finished`: reports uploads that have ended, waits for none.
  Result<void> flush_finished();
  // Writes the descriptor (schema and row count), the column metadata, both tables and the
  // footer of `version`, then shuts the sink down. The layout takes no writes after it.
  Result<void> finish(const quarn_core::Schema& schema, uint64_t num_rows,
                      QuarnFileVersion version);

  // Once the encoders say how many columns the file has; pages name columns below it.
  void set_num_columns(uint32_t num_columns) { columns_.resize(num_columns); }
  uint32_t num_columns() const { return static_cast<uint32_t>(columns_.size()); }
  const std::vector<::quarn::file::v2::ColumnMetadata>& column_metadata() const { return columns_; }
  size_t num_global_buffers() const { return global_buffers_.size() + 1; }

 private:
  Result<void> usable() const;
  Result<void> write(std::string_view bytes);
  Result<void> sink_call(Result<void> (quarn_io::Writer::*call)());
  Result<void> check_column(uint32_t column_index) const;

  std::unique_ptr<quarn_io::Writer> sink_;
  std::string path_;
  std::vector<::quarn::file::v2::ColumnMetadata> columns_;
  std::vector<BufferDescriptor> global_buffers_;  // 1..n
  bool failed_ = false;
  bool finished_ = false;
};

// The serialised `Any` of a description: "/quarn.encodings.ArrayEncoding" or
// "/quarn.encodings.PageLayout" for pages, "/quarn.encodings.ColumnEncoding" for columns.
std::string direct_encoding_bytes(const quarn_encoding::PageDescription& description);
std::string direct_encoding_bytes(const quarn_encoding::pb::ColumnEncoding& encoding);

}  // namespace quarn_file::v2
