#pragma once

// Writes a layout-0.1 `index.idx` for tests: the partition data, the framed `Index` message
// at the writer's position, then the 16-byte trailer (that position, 0, 1, "QVRX").

#include <string_view>

#include "quarn-io/framed.h"
#include "quarn-io/object_writer.h"
#include "quarn/index/index.pb.h"

namespace quarn_index::testing {

inline quarn_core::Result<void> write_layout01_index(const quarn_io::ObjectStore& store,
                                                     const objstore::Path& path,
                                                     std::string_view partition_data,
                                                     const quarn::index::pb::Index& index) {
  auto writer = quarn_io::ObjectWriter::create_with(store, path, quarn_io::UploadSettings{});
  QUARN_TRY(quarn_io::write_all(*writer, partition_data));
  QUARN_ASSIGN_OR_RETURN(uint64_t position, quarn_io::write_framed_message(*writer, index));
  QUARN_TRY(quarn_io::write_file_trailer(*writer, position, 0, 1));
  return writer->shutdown();
}

}  // namespace quarn_index::testing
