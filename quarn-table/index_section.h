#pragma once

// The index section of a manifest file: the `IndexSection` message (one `IndexMetadata`
// per index) framed at the position the manifest's `index_section` records.
// Stateless; thread-safe.

#include <optional>
#include <vector>

#include "quarn-table/manifest.h"

namespace quarn_table {

// A stored index entry. A missing uuid is `IO` "uuid field does not exist in Index
// metadata"; a fragment bitmap that does not deserialise is `IO` too; an empty one is none.
Result<IndexMetadata> index_metadata_from_pb(const ::quarn::table::IndexMetadata& message);

// The indices of the manifest at `path`: none without an index section, else one framed
// read at its position.
Result<std::vector<IndexMetadata>> read_index_section(const quarn_io::ObjectStore& store,
                                                      const quarn_io::Path& path,
                                                      const Manifest& manifest,
                                                      std::optional<uint64_t> known_size);

}  // namespace quarn_table
