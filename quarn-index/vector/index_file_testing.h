#pragma once

// Index files of the older layout for the quantizer storages' tests: framed messages
// first, then the batches written by the legacy file writer into an in-memory store, the
// schema metadata chosen once the message positions are known; read back with the
// schema the file itself stores, as the index store opens such files.

#include <google/protobuf/message_lite.h>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/file_testing.h"

namespace quarn_index::testing {

struct LegacyIndexFile {
  quarn_file::v2::testing::MemoryFile file;
  std::vector<std::uint64_t> positions;  // of the framed messages, in order
  std::shared_ptr<const quarn_file::FileReader> reader;
};

using MetadataFor = std::function<columnar::Metadata(std::span<const std::uint64_t> positions)>;

// `batches` share one schema; each is one stored batch of the file.
quarn_core::Result<std::unique_ptr<LegacyIndexFile>> write_legacy_index_file(
    std::span<const google::protobuf::MessageLite* const> messages,
    std::span<const columnar::RecordBatchRef> batches, const MetadataFor& metadata);

}  // namespace quarn_index::testing
