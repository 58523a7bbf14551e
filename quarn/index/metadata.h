#pragma once

// The index list of a table version as index management reads it: the manifest's index
// section decoded into `IndexMetadata` records, and the details message of a record told
// apart into the kind of scalar index it describes.
//
// Stored details messages are field-less `quarn.table.*IndexDetails` messages whose type
// URL alone carries the kind; their URLs are written and compared as the exact texts
// below, never built by the protobuf runtime.
//
// Stateless functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn-io/object_store.h"
#include "quarn-table/index_section.h"
#include "quarn-table/manifest.h"
#include "quarn/manifest_builder.h"

namespace quarn {

// The kind of a stored scalar index, one byte (stored in caches by value). Not the engine's
// index type code, whose numbering differs.
enum class ScalarIndexKind : uint8_t {
  BTree = 0,
  Bitmap = 1,
  LabelList = 2,
  NGram = 3,
  Inverted = 4,
};

// Stored type URLs of the details messages.
inline constexpr std::string_view kBTreeIndexDetailsUrl = "/quarn.table.BTreeIndexDetails";
inline constexpr std::string_view kBitmapIndexDetailsUrl = "/quarn.table.BitmapIndexDetails";
inline constexpr std::string_view kLabelListIndexDetailsUrl = "/quarn.table.LabelListIndexDetails";
inline constexpr std::string_view kNGramIndexDetailsUrl = "/quarn.table.NGramIndexDetails";
inline constexpr std::string_view kInvertedIndexDetailsUrl = "/quarn.table.InvertedIndexDetails";
inline constexpr std::string_view kVectorIndexDetailsUrl = "/quarn.table.VectorIndexDetails";

// The details message a new index of `kind` records: its type URL and an empty value.
IndexMetadata::Details index_details_for(ScalarIndexKind kind);

// The stored records converted in order (`quarn_table::decode_index_metadata`): the first
// record that fails ends the conversion with its `IO` error.
using quarn_table::decode_index_metadata;

// The index list of `manifest`, read from its file at `manifest_path`: empty, without any
// read, when the manifest records no index section; otherwise the framed section at its
// position, in at most two range reads (a block, then the rest). A position past the end
// of the file is `IO` "file size is too small"; fewer than four bytes there or a length
// past the end is `IO`; bytes that do not decode are `IO`.
Result<IndexList> read_index_metadata_future(const quarn_io::ObjectStore& store,
                                             const quarn_io::Path& manifest_path,
                                             const quarn_table::Manifest& manifest);

// The scalar kind a details message names, or none for a message of no scalar kind (a
// vector index's, or one this build does not know). A URL that ends in a known name but
// whose full message name (after its last "/") is not "quarn.table.<name>" is `IO`
// ("unexpected type URL" for the field `type_url`), and so is a value that does not
// decode as the message.
Result<std::optional<ScalarIndexKind>> decode_index_details(const IndexMetadata::Details& details);

}  // namespace quarn
