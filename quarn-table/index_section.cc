/*
 * Turns the index entries stored in a manifest file into `IndexMetadata` values. The manifest has
 * to be decoded beforehand, because the position of the framed section comes from it. From there
 * `read_index_section` reads one message and passes its entries to `decode_index_metadata`, which
 * converts them one by one through `index_metadata_from_pb`. No state is kept between calls.
 */
#include "quarn-table/index_section.h"

#include "quarn-core/roaring_bitmap.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"

namespace quarn_table {

namespace pb = ::quarn::table;
using quarn_core::QuarnError;

Result<IndexMetadata> index_metadata_from_pb(const pb::IndexMetadata& message) {
  IndexMetadata index;
  if (!message.fragment_bitmap().empty()) {
    const std::string& bytes = message.fragment_bitmap();
    // Refused here rather than wherever the set is first used.
    QUARN_TRY(quarn_core::Bitmap32::deserialize(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // The deserialised set was needed just for the check and is dropped. The entry keeps the
    // stored bytes, so `encode_index_metadata` writes the same bitmap back.
    index.fragment_bitmap = bytes;
  }
  // This tests presence alone. A uuid message that is present but holds no bytes passes here and
  // fails on its length in `uuid_from_pb`.
  if (!message.has_uuid()) {
    return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(
        quarn_core::MessageError("uuid field does not exist in Index metadata"))));
  }
  QUARN_ASSIGN_OR_RETURN(index.uuid, uuid_from_pb(message.uuid().uuid()));
  index.fields.assign(message.fields().begin(), message.fields().end());
  index.name = message.name();
  index.dataset_version = message.dataset_version();
  if (message.has_index_details()) {
    index.index_details =
        IndexMetadata::Details{message.index_details().type_url(), message.index_details().value()};
  }
  return index;
}

Result<std::vector<IndexMetadata>> decode_index_metadata(
    const google::protobuf::RepeatedPtrField<pb::IndexMetadata>& messages) {
  std::vector<IndexMetadata> out;
  out.reserve(size_t(messages.size()));
  for (const pb::IndexMetadata& message : messages) {
    QUARN_ASSIGN_OR_RETURN(IndexMetadata index, index_metadata_from_pb(message));
    out.push_back(std::move(index));
  }
  return out;
}

Result<std::vector<IndexMetadata>> read_index_section(const quarn_io::ObjectStore& store,
                                                      const quarn_io::Path& path,
                                                      const Manifest& manifest,
                                                      std::optional<uint64_t> known_size) {
  // Returning before the reader is opened means `path` need not be reachable for a manifest
  // without indices.
  if (!manifest.index_section) return std::vector<IndexMetadata>{};
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader,
                         quarn_io::open_object_reader(store, path, known_size));
  QUARN_ASSIGN_OR_RETURN(pb::IndexSection section, quarn_io::read_framed_message<pb::IndexSection>(
                                                       *reader, *manifest.index_section));
  return decode_index_metadata(section.indices());
}

}  // namespace quarn_table
