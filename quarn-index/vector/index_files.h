#pragma once

// The files of a vector index: the folder `_indices/<uuid>` below a table's base path with
// `index.idx` and, in the two newer layouts, `auxiliary.idx`.
//
// The last 8 bytes of every `index.idx` carry its layout number (u16 LE major, u16 LE minor,
// then 4 bytes of magic that are not checked):
//
//   0.0, 0.1  one file: partition data, a framed `Index` message, a 16-byte trailer
//   0.2       two self-describing legacy-layout data files
//   0.3       two data files of format 2.0
//
// Index files keep small records as JSON under schema-metadata keys: `IndexMetadata`
// {"type","distance_type"} under "quarn:index".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/objstore/path.h"
#include "quarn-core/error.h"
#include "quarn-index/index.h"
#include "quarn-io/traits.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/index/index.pb.h"

namespace quarn_index {

inline constexpr std::string_view kIndicesFolder = "_indices";           // stored
inline constexpr std::string_view kIndexFileName = "index.idx";          // stored
inline constexpr std::string_view kAuxiliaryFileName = "auxiliary.idx";  // stored
inline constexpr std::string_view kIndexMetadataKey = "quarn:index";     // stored

// B/_indices/<uuid>, and the two files in it.
objstore::Path vector_index_folder(const objstore::Path& base, std::string_view uuid);
objstore::Path vector_index_file(const objstore::Path& base, std::string_view uuid);
objstore::Path vector_auxiliary_file(const objstore::Path& base, std::string_view uuid);

struct IndexVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  friend bool operator==(const IndexVersion&, const IndexVersion&) = default;
};

enum class IndexLayout : std::uint8_t {
  Protobuf,  // 0.0 and 0.1
  Legacy,    // 0.2
  Current,   // 0.3
};

// The bytes [max(0, S − block size), S) of the object.
Result<objstore::Bytes> read_last_block(quarn_io::Reader& reader);
// The layout number in the last 8 bytes of `block`; `IO` "does not have sufficient data,
// len: n, bytes: …" for fewer than 8.
Result<IndexVersion> read_index_version(std::string_view block);
// The layout of a version; `Index` "unsupported index version (maybe need to upgrade your
// quarn version)" for any pair outside 0.0 to 0.3 (2.1 included).
Result<IndexLayout> index_layout_of(IndexVersion version);

// The `Index` message of a layout-0.1 `index.idx`: no read beyond the last block when the
// message lies inside it, else one more read at its position (two when it is longer than a
// block). `IO` "file size is too small" for a position past the end; a prefix or message
// running past the bytes is an `IO` error; a message that does not decode is `IO`.
Result<quarn::index::pb::Index> read_index_message(quarn_io::Reader& reader);

// {"type": index type name, "distance_type": distance text}.
struct IndexMetadata {
  std::string index_type;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

// Compact JSON in record order: {"type":"IVF_PQ","distance_type":"l2"}.
std::string index_metadata_to_json(const IndexMetadata& metadata);
// An object with both members in any order (others ignored) or an array of the two values.
// A missing or repeated member, or JSON of another shape, is an `Arrow` error with the
// reader's text; an unknown distance text is the `Arrow` error of `parse_distance_type`.
Result<IndexMetadata> parse_index_metadata(std::string_view text);

}  // namespace quarn_index
