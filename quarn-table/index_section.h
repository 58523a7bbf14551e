#pragma once

// The index section of a manifest file: the `IndexSection` message (one `IndexMetadata`
// per index) framed at the position the manifest's `index_section` records.
// Stateless; thread-safe.

#include <optional>
#include <vector>

#include "quarn-table/manifest.h"

namespace quarn_table {

// A stored index entry, checked in this order: a fragment bitmap that does not
// deserialise is `IO` (an empty one is none); a missing uuid is `IO` "uuid field does not
// exist in Index metadata", one of other than 16 bytes `IO` "Protobuf UUID is malformed".
Result<IndexMetadata> index_metadata_from_pb(const ::quarn::table::IndexMetadata& message);

// The stored entries in order; the first failure is returned and nothing else.
Result<std::vector<IndexMetadata>> decode_index_metadata(
    const google::protobuf::RepeatedPtrField<::quarn::table::IndexMetadata>& messages);

// The indices of the manifest at `path`: none without an index section (and no read), else
// the framed `IndexSection` at its position: one read of a block, and a second one for the
// rest when the message runs past it. A position past the file's end is `IO` "file size
// is too small"; fewer than four bytes there, or a length running past the end, is `IO`.
Result<std::vector<IndexMetadata>> read_index_section(const quarn_io::ObjectStore& store,
                                                      const quarn_io::Path& path,
                                                      const Manifest& manifest,
                                                      std::optional<uint64_t> known_size);

}  // namespace quarn_table
