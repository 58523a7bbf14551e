#pragma once

// Conversion between schemas and their flatbuffers form, and the framing of
// encapsulated messages. Internal to the IPC reader and writer.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "file_generated.h"
#include "message_generated.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar::ipc::internal {

// Stored constants.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
inline constexpr int64_t kMagicSize = 6;
// The magic padded to 8 bytes at the start of a file.
inline constexpr int64_t kFileHeaderSize = 8;
// Flatbuffers nesting and table limits of the verifier (deep types are refused).
inline constexpr uint32_t kMaxVerifierDepth = 128;
inline constexpr uint32_t kMaxVerifierTables = 1u << 20;

// The dictionary ids of a schema in depth-first field order, with each dictionary's
// value type; writer and reader walk batches in the same order.
struct DictionaryField {
  int64_t id;
  DataType value_type;
};

// Encodes a schema; fields of dictionary type get the ids of `ids` in depth-first order.
flatbuffers::Offset<fb::Schema> encode_schema(flatbuffers::FlatBufferBuilder& builder,
                                              const Schema& schema,
                                              const std::vector<int64_t>& ids);
// Assigns dictionary ids: a field keeps its own id when no earlier field took it.
Result<std::vector<DictionaryField>> assign_dictionary_ids(const Schema& schema);

// Decodes a verified schema; dictionary fields carry their ids (`Field::dict_id`).
Result<SchemaRef> decode_schema(const fb::Schema* schema);
// The dictionary fields of a decoded schema in depth-first order.
std::vector<DictionaryField> dictionary_fields(const Schema& schema);

inline std::unexpected<Error> ipc_error(
    std::string message, std::source_location location = std::source_location::current()) {
  return make_error(ErrorKind::Ipc, std::move(message), location);
}

// One encapsulated message of a stream: its verified metadata and its body.
struct Message {
  Buffer metadata;  // holds the flatbuffer, 8-byte aligned
  const fb::Message* message = nullptr;
  Buffer body;
};

// Reads the message at `*position`, advancing it; none at the end-of-stream marker or
// at the end of the bytes.
Result<std::optional<Message>> read_message(const Buffer& bytes, int64_t* position);

}  // namespace columnar::ipc::internal
