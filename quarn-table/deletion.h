#pragma once

// Deletion files: the deleted row offsets of one fragment, kept in the table's `_deletions`
// folder and named by the fragment's `DeletionFile` record. A deletion file is written once
// under a name no other object has and never changed; a new deletion writes a new file with
// the old and the new offsets, so the versions that name the old file keep it whole.
//
// Stored forms (chosen by the `DeletionVector`'s form):
//   "<fragment>-<read version>-<id>.arrow": a complete IPC file (V5 metadata, 64-byte
//     alignment, zstd-compressed buffers) of exactly one record batch whose schema is one
//     non-nullable UInt32 field "row_id" without metadata; one value per deleted offset,
//     distinct, in no particular order. Written for the set form (at most 5000 offsets).
//   "<fragment>-<read version>-<id>.bin": the offsets as a portable 32-bit roaring bitmap,
//     written without run containers (cookie 12346); both cookies are read. Written for
//     the bitmap form.
// An empty vector has no file.
//
// Stored bytes are input: a file that does not decode is `CorruptFile` (or `Arrow` when the
// IPC file does not open), never a crash. Stateless; every function is thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarn-core/deletion.h"
#include "quarn-table/manifest.h"

namespace quarn_table {

using quarn_core::DeletionVector;

inline constexpr std::string_view kDeletionsDir = "_deletions";       // stored
inline constexpr std::string_view kDeletionRowIdColumn = "row_id";    // stored
inline constexpr std::string_view kDeletionArrowExtension = "arrow";  // stored
inline constexpr std::string_view kDeletionBitmapExtension = "bin";   // stored

// The schema of the IPC form: one non-nullable UInt32 "row_id", no metadata.
const columnar::SchemaRef& deletion_file_arrow_schema();

// base/_deletions/<fragment id>-<read version>-<id>.<arrow|bin>
quarn_io::Path deletion_file_path(const quarn_io::Path& base, uint64_t fragment_id,
                                  const DeletionFile& file);

// The vector stored in `bytes`, a file of `type` read from `path` (named in errors).
Result<DeletionVector> deletion_vector_from_bytes(const quarn_io::Path& path, DeletionFileType type,
                                                  std::span<const uint8_t> bytes);

// The fragment's deleted offsets, read with one whole-object request; none (and no request)
// when the fragment has no deletion file. Store errors are passed on.
Result<std::optional<DeletionVector>> read_deletion_file(const quarn_io::Path& base,
                                                         const Fragment& fragment,
                                                         const quarn_io::ObjectStore& store);

// Stores `vector` under a new random id and returns the record that names it; none (and
// nothing written) for an empty vector. The object is created only where none exists: a
// name that is taken gets a new id, and a failed write leaves every existing object as it
// was. Store errors are passed on.
Result<std::optional<DeletionFile>> write_deletion_file(const quarn_io::Path& base,
                                                        uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& vector,
                                                        const quarn_io::ObjectStore& store);

}  // namespace quarn_table
