/*
 * Turns a schema tree into a flat list of field messages and such a list back into a tree. Writing
 * is one depth-first walk, `append_field`, which adds a field's message before its children's.
 * Reading parses each message by itself with `field_from_pb`, links it by position to a parent
 * seen earlier, and builds the tree only once the whole list has been accepted, so an error
 * returns no partial schema.
 */
#include "quarn-file/schema.h"

#include <fmt/format.h>

#include <unordered_map>

#include "platform/base/utf8.h"

namespace quarn_file {

using quarn_core::Field;
using quarn_core::FieldEncoding;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_core::Schema;

namespace {

// The stored codes of `FieldEncoding`; 0 is "no encoding".
int32_t encoding_code(const std::optional<FieldEncoding>& encoding) {
  if (!encoding) return 0;
  switch (*encoding) {
    case FieldEncoding::Plain:
      return 1;
    case FieldEncoding::VarBinary:
      return 2;
    case FieldEncoding::Dictionary:
      return 3;
    case FieldEncoding::RLE:
      return 4;
  }
  return 0;
}

// Codes outside 1 to 4, negative ones included, read as no encoding instead of failing; writing
// such a field again stores 0.
std::optional<FieldEncoding> encoding_from_code(int32_t code) {
  switch (code) {
    case 1:
      return FieldEncoding::Plain;
    case 2:
      return FieldEncoding::VarBinary;
    case 3:
      return FieldEncoding::Dictionary;
    case 4:
      return FieldEncoding::RLE;
    default:
      return std::nullopt;
  }
}

void append_field(const Field& field, PbFields& out) {
  PbField& pb = *out.Add();
  pb.set_name(field.name);
  pb.set_id(field.id);
  // Written as the field holds it, not taken from its place in the tree, so a child must already
  // carry its parent's id or the list will not rebuild the same tree.
  pb.set_parent_id(field.parent_id);
  pb.set_logical_type(field.logical_type.text);
  pb.set_nullable(field.nullable);
  pb.set_encoding(encoding_code(field.encoding));
  // The presence of the submessage marks a dictionary field, even at offset 0 and length 0; loaded
  // values are not written here.
  if (field.dictionary) {
    pb.mutable_dictionary()->set_offset(static_cast<int64_t>(field.dictionary->offset));
    pb.mutable_dictionary()->set_length(static_cast<int64_t>(field.dictionary->length));
  }
  // The extension name is stored twice: in its own field and, with the rest of the map, as a
  // metadata entry.
  if (auto it = field.metadata.find(std::string(quarn_core::kExtensionNameKey));
      it != field.metadata.end())
    pb.set_extension_name(it->second);
  *pb.mutable_metadata() = metadata_to_pb(field.metadata);
  pb.set_storage_class(std::string(quarn_core::storage_class_text(field.storage_class)));
  for (const Field& child : field.children) append_field(child, out);
}

// The flat list as nodes with their children's positions; the tree is assembled once every
// entry has found its parent, so no entry is searched for twice.
struct FlatNode {
  Field field;
  std::vector<size_t> children;
  size_t depth = 1;
};

// Moves the field out of its node, so a node can be assembled only once; each position is in
// exactly one list, `top` or its parent's children. The depth check in `fields_from_pb` bounds the
// recursion.
Field assemble(std::vector<FlatNode>& nodes, size_t at) {
  Field field = std::move(nodes[at].field);
  field.children.reserve(nodes[at].children.size());
  for (size_t child : nodes[at].children) field.children.push_back(assemble(nodes, child));
  return field;
}

}  // namespace

PbMetadata metadata_to_pb(const quarn_core::Metadata& metadata) {
  PbMetadata out;
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

quarn_core::Metadata metadata_from_pb(const PbMetadata& metadata) {
  return metadata_from_pb(PbMetadata(metadata));
}

quarn_core::Metadata metadata_from_pb(PbMetadata&& metadata) {
  quarn_core::Metadata out;
  for (auto& [key, value] : metadata) {
    out.emplace(key, base::is_valid_utf8(value) ? std::move(value) : base::repair_utf8(value));
  }
  return out;
}

PbFields field_to_pb(const Field& field) {
  PbFields out;
  append_field(field, out);
  return out;
}

PbFields fields_to_pb(const std::vector<Field>& fields) {
  PbFields out;
  for (const Field& field : fields) append_field(field, out);
  return out;
}

PbSchema schema_to_pb(const Schema& schema) {
  PbSchema out;
  *out.mutable_fields() = fields_to_pb(schema.fields);
  *out.mutable_metadata() = metadata_to_pb(schema.metadata);
  return out;
}

Result<Field> field_from_pb(const PbField& pb) {
  Field field;
  // Filled before the extension name, so a non-empty dedicated name replaces a map entry under the
  // same key, while an empty one leaves that entry alone.
  field.metadata = metadata_from_pb(pb.metadata());
  if (!pb.extension_name().empty())
    field.metadata[std::string(quarn_core::kExtensionNameKey)] = pb.extension_name();
  field.name = pb.name();
  field.id = pb.id();
  field.parent_id = pb.parent_id();
  field.logical_type.text = pb.logical_type();
  field.nullable = pb.nullable();
  field.encoding = encoding_from_code(pb.encoding());
  if (pb.has_dictionary()) {
    field.dictionary =
        quarn_core::Dictionary{static_cast<uint64_t>(pb.dictionary().offset()),
                               static_cast<uint64_t>(pb.dictionary().length()), nullptr};
  }
  QUARN_ASSIGN_OR_RETURN(field.storage_class, quarn_core::parse_storage_class(pb.storage_class()));
  return field;
}

Result<Schema> fields_from_pb(const PbFields& fields) {
  std::vector<FlatNode> nodes;
  nodes.reserve(static_cast<size_t>(fields.size()));
  std::vector<size_t> top;
  std::unordered_map<int32_t, size_t> by_id;
  for (const PbField& pb : fields) {
    QUARN_ASSIGN_OR_RETURN(Field field, field_from_pb(pb));
    const size_t at = nodes.size();
    size_t depth = 1;
    if (field.parent_id == -1) {
      top.push_back(at);
    } else {
      // A field enters `by_id` only after this lookup, so one that names itself or a later field
      // as its parent is refused as well.
      auto parent = by_id.find(field.parent_id);
      if (parent == by_id.end())
        return std::unexpected(QuarnError::schema(
            fmt::format("The stored field {} (id {}) names the parent id {}, which no field "
                        "before it has",
                        field.name, field.id, field.parent_id)));
      depth = nodes[parent->second].depth + 1;
      if (depth > kMaxFieldDepth)
        return std::unexpected(QuarnError::schema(
            fmt::format("The stored field {} (id {}) is nested more than {} levels deep",
                        field.name, field.id, kMaxFieldDepth)));
      nodes[parent->second].children.push_back(at);
    }
    // On a repeated id `emplace` keeps the earlier position, so later children attach to the first
    // field; the repeated field itself still stays in the tree.
    by_id.emplace(field.id, at);
    nodes.push_back(FlatNode{std::move(field), {}, depth});
  }
  Schema schema;
  schema.fields.reserve(top.size());
  for (size_t at : top) schema.fields.push_back(assemble(nodes, at));
  return schema;
}

Result<Schema> schema_from_pb(const PbFields& fields, const PbMetadata& metadata) {
  QUARN_ASSIGN_OR_RETURN(Schema schema, fields_from_pb(fields));
  schema.metadata = metadata_from_pb(metadata);
  return schema;
}

Result<Schema> schema_from_pb(const PbSchema& schema) {
  return schema_from_pb(schema.fields(), schema.metadata());
}

Result<Schema> schema_from_pb(PbSchema&& schema) {
  QUARN_ASSIGN_OR_RETURN(Schema out, fields_from_pb(schema.fields()));
  // The metadata is moved out only after the fields have parsed, so a failed read leaves the
  // message's map in place.
  out.metadata = metadata_from_pb(std::move(*schema.mutable_metadata()));
  return out;
}

}  // namespace quarn_file
