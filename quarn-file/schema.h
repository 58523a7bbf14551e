#pragma once

// The stored form of a schema (protos/quarn/file/schema.proto): the fields as a flat list
// in pre-order, a field before its children and top-level fields with parent id -1, and the
// metadata map. Data files, manifests and transactions store schemas this way.
//
// Metadata is text in memory and bytes on disk: values are written as their UTF-8 bytes and
// read back with every ill-formed sequence replaced by U+FFFD. The writing direction cannot
// fail; reading fails with `Schema` for an unknown storage class or a field whose parent
// does not come before it. Plain functions without shared state.

#include <cstddef>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"
#include "quarn/file/schema.pb.h"

namespace quarn_file {

using PbField = ::quarn::file::Field;
using PbDictionary = ::quarn::file::Dictionary;
using PbSchema = ::quarn::file::Schema;
using PbFields = google::protobuf::RepeatedPtrField<PbField>;
using PbMetadata = google::protobuf::Map<std::string, std::string>;

// Stored schemas nest at most this deep (a top-level field is at depth 1); a deeper list is
// refused when it is read, so that no walk over a stored schema can exhaust the stack.
inline constexpr size_t kMaxFieldDepth = 100;

// The field list and the metadata map of `schema`.
PbSchema schema_to_pb(const quarn_core::Schema& schema);
// `field_to_pb` of each top-level field, in order.
PbFields fields_to_pb(const std::vector<quarn_core::Field>& fields);
// The field's own message followed by its children's lists, depth first.
PbFields field_to_pb(const quarn_core::Field& field);

quarn_core::Result<quarn_core::Schema> schema_from_pb(const PbSchema& schema);
// The same, taking the metadata's values from the message instead of copying them.
quarn_core::Result<quarn_core::Schema> schema_from_pb(PbSchema&& schema);
quarn_core::Result<quarn_core::Schema> schema_from_pb(const PbFields& fields,
                                                      const PbMetadata& metadata);
// The field tree, with empty metadata. Each entry is appended to the top level (parent id
// -1) or to the children of the earliest entry before it whose id is its parent id (ids are
// unique in every schema written, so that is the one field of that id). An entry whose
// parent is not before it, or that lies deeper than `kMaxFieldDepth`, is a `Schema` error.
quarn_core::Result<quarn_core::Schema> fields_from_pb(const PbFields& fields);
// One field without children.
quarn_core::Result<quarn_core::Field> field_from_pb(const PbField& field);

// Metadata values as their UTF-8 bytes, and back with ill-formed bytes as U+FFFD.
PbMetadata metadata_to_pb(const quarn_core::Metadata& metadata);
quarn_core::Metadata metadata_from_pb(const PbMetadata& metadata);
// The same, taking the valid values from the map instead of copying them: a file's metadata
// may hold megabytes (an index's tables).
quarn_core::Metadata metadata_from_pb(PbMetadata&& metadata);

}  // namespace quarn_file
