#pragma once

// Fixtures for data files of the legacy layout: a sample batch of every readable type, and
// files written from it by the legacy writer into an in-memory store.

#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/file_testing.h"

namespace quarn_file::testing {

// Columns: Int32 `id` (= row + first), nullable Utf8 `name` (null every 4th row), Null
// `nothing`, struct `s` {Float64 `x`, LargeBinary `b`}, List<Int64> `l` (row r holds r % 3
// values), LargeList<Utf8> `ll` (row r holds r % 2 values), dictionary Int8 → Utf8 `d`,
// fixed-size list of 2 Float32 `v`. Rows are numbered from `first`.
columnar::RecordBatchRef legacy_sample_batch(int64_t first, int64_t rows);
// The schema of the sample, with its dictionary values loaded.
quarn_core::Schema legacy_sample_schema();

// Writes one `write` call per entry of `batch_rows` into `file` and finishes it.
Result<uint64_t> write_legacy_sample(const v2::testing::MemoryFile& file,
                                     const std::vector<int64_t>& batch_rows);
// Opens the file written by `write_legacy_sample`.
Result<std::shared_ptr<const FileReader>> open_legacy_sample(
    const v2::testing::MemoryFile& file, const quarn_core::FileMetadataCache* cache = nullptr);

}  // namespace quarn_file::testing
