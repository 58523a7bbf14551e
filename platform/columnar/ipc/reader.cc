// Readers of the IPC stream and file formats. Every count, length and offset taken from
// the input is checked before it is used.

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "platform/columnar/builder.h"
#include "platform/columnar/ipc/compression.h"
#include "platform/columnar/ipc/ipc.h"
#include "platform/columnar/ipc/metadata.h"

namespace columnar::ipc {

namespace fbs = flatbuffers;
using internal::ipc_error;

namespace detail {

namespace {

// Vectors of structs are only 4-byte aligned in a verified buffer; their 8-byte fields
// are read from a copy.
template <class S>
S struct_at(const fbs::Vector<const S*>* vector, size_t i) {
  // The index is not checked here, so each caller first compares it with the vector's size.
  S out;
  std::memcpy(&out, vector->Data() + i * sizeof(S), sizeof(S));
  return out;
}

// Walks the nodes and buffers of one record batch body.
class BodyLoader {
 public:
  // The loader keeps references to the body and the dictionary map, so both must outlive it. It
  // serves one batch: the cursors `node_` and `buffer_` start at zero and only move forward.
  BodyLoader(const fb::RecordBatch* batch, const Buffer& body, std::optional<Compression> codec,
             const ReadOptions& options,
             const std::map<int64_t, std::shared_ptr<const ArrayData>>& dictionaries)
      : batch_(batch), body_(body), codec_(codec), budget_(options), dictionaries_(dictionaries) {}

  // `load_parts` builds the whole tree of a column first. `ArrayData::make` then runs once on the
  // finished top-level array, and its error is rewrapped to name the field. Columns must be loaded
  // in schema order, because all calls share the same two cursors.
  Result<ArrayData> load(const Field& field) {
    QUARN_ASSIGN_OR_RETURN(ArrayData parts, load_parts(field.type(), &field));
    auto made = ArrayData::make(std::move(parts));
    if (!made)
      return ipc_error(
          fmt::format("Invalid array for field \"{}\": {}", field.name(), made.error().message()));
    return made;
  }

  // Call this after the last column. Leftover nodes or buffers mean that the batch was laid out
  // for another schema. For one int32 and one utf8 column the walk uses 2 nodes and 2 + 3 = 5
  // buffers, so a batch listing 6 buffers is refused.
  Status expect_consumed() const {
    size_t nodes = batch_->nodes() ? batch_->nodes()->size() : 0;
    size_t buffers = batch_->buffers() ? batch_->buffers()->size() : 0;
    if (node_ != nodes || buffer_ != buffers) {
      return ipc_error(
          fmt::format("Record batch has {} nodes and {} buffers, the schema uses {} and {}", nodes,
                      buffers, node_, buffer_));
    }
    return {};
  }

 private:
  Result<fb::FieldNode> next_node() {
    const auto* nodes = batch_->nodes();
    if (nodes == nullptr || node_ >= nodes->size())
      return ipc_error("Record batch has too few field nodes");
    const fb::FieldNode node = struct_at(nodes, node_++);
    // Lengths beyond 2^48 slots cannot be backed by buffers and would overflow sizes.
    constexpr int64_t kMaxLength = int64_t{1} << 48;
    // The null count must lie between 0 and the length, so a node with length 3 and null count 4
    // is refused.
    if (node.length() < 0 || node.length() > kMaxLength || node.null_count() < 0 ||
        node.null_count() > node.length()) {
      return ipc_error(fmt::format("Invalid field node: length {}, null count {}", node.length(),
                                   node.null_count()));
    }
    return node;
  }

  Result<Buffer> next_buffer() {
    const auto* buffers = batch_->buffers();
    if (buffers == nullptr || buffer_ >= buffers->size())
      return ipc_error("Record batch has too few buffers");
    const fb::Buffer buffer = struct_at(buffers, buffer_++);
    const fb::Buffer* b = &buffer;
    // The length is compared with the room left after the offset rather than adding the two, since
    // the sum of two large input values could overflow. With a body of 1000 bytes, offset 992 and
    // length 16, only 8 bytes remain and the buffer is refused.
    if (b->offset() < 0 || b->length() < 0 || b->offset() > body_.size() ||
        b->length() > body_.size() - b->offset()) {
      return ipc_error(
          fmt::format("Buffer at offset {} with length {} exceeds the body of {} bytes",
                      b->offset(), b->length(), body_.size()));
    }
    Buffer raw = body_.slice(b->offset(), b->length());
    // Without a codec the slice of the body is the result. With one, every buffer of the batch is
    // decompressed against the same `budget_` object.
    if (!codec_) return raw;
    return internal::decompress_buffer(*codec_, raw, budget_);
  }

  // Reads the node and the validity buffer of one array.
  Result<ArrayData> start(const DataType& type) {
    QUARN_ASSIGN_OR_RETURN(const fb::FieldNode node, next_node());
    ArrayData parts;
    parts.type = type;
    parts.length = node.length();
    parts.null_count = node.null_count();
    // An array of null type has a node but no buffers, not even a validity buffer. Taking one here
    // would shift every later buffer by one.
    if (type.id() == TypeId::Null) return parts;
    // The validity buffer is taken even when the null count is zero, because the batch lists it
    // anyway and the cursor has to pass it. It is kept only when there are nulls.
    QUARN_ASSIGN_OR_RETURN(Buffer validity, next_buffer());
    if (node.null_count() > 0) parts.nulls = std::move(validity);
    return parts;
  }

  // Takes nodes and buffers depth first: an array's own node, validity and other buffers come
  // before those of its children. `append_array` in the writer emits them in the same order, so a
  // change to one side needs the same change in the other. A list of int32 uses the list node,
  // validity and offsets, then the child's node, validity and values.
  Result<ArrayData> load_parts(const DataType& type, const Field* field) {
    if (!type.is_supported()) {
      return not_implemented(fmt::format("IPC read of arrays of type {}", type.to_string()));
    }
    QUARN_ASSIGN_OR_RETURN(ArrayData parts, start(type));
    switch (type.id()) {
      case TypeId::Null:
        // The count in the node is dropped for null arrays and marked as unknown instead.
        parts.null_count = kUnknownNullCount;
        return parts;
      case TypeId::Binary:
      case TypeId::Utf8:
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8: {
        QUARN_ASSIGN_OR_RETURN(Buffer offsets, next_buffer());
        QUARN_ASSIGN_OR_RETURN(Buffer data, next_buffer());
        parts.buffers = {std::move(offsets), std::move(data)};
        return parts;
      }
      case TypeId::List:
      case TypeId::LargeList: {
        QUARN_ASSIGN_OR_RETURN(Buffer offsets, next_buffer());
        parts.buffers = {std::move(offsets)};
        QUARN_ASSIGN_OR_RETURN(ArrayData child,
                               load_parts(type.value_field()->type(), type.value_field().get()));
        parts.children.push_back(std::move(child));
        return parts;
      }
      case TypeId::FixedSizeList: {
        QUARN_ASSIGN_OR_RETURN(ArrayData child,
                               load_parts(type.value_field()->type(), type.value_field().get()));
        int64_t needed = 0;
        // The list count comes from the input, so the product is checked for overflow before it is
        // compared. With 3 lists of 4 the child needs at least 12 values; a longer child is
        // accepted.
        if (__builtin_mul_overflow(parts.length, int64_t{type.list_size()}, &needed) ||
            child.length < needed) {
          return ipc_error(
              fmt::format("FixedSizeList child of length {} is too short for {} lists of {}",
                          child.length, parts.length, type.list_size()));
        }
        parts.children.push_back(std::move(child));
        return parts;
      }
      case TypeId::Struct:
        // Children follow in field order, each with its own node. A struct has no buffer besides
        // its validity.
        for (const auto& child_field : type.fields()) {
          QUARN_ASSIGN_OR_RETURN(ArrayData child,
                                 load_parts(child_field->type(), child_field.get()));
          parts.children.push_back(std::move(child));
        }
        return parts;
      case TypeId::Dictionary: {
        QUARN_ASSIGN_OR_RETURN(Buffer keys, next_buffer());
        parts.buffers = {std::move(keys)};
        int64_t id = field ? field->dict_id() : 0;
        // The batch carries only the keys. The values must have arrived earlier in a dictionary
        // batch with this id.
        auto found = dictionaries_.find(id);
        if (found == dictionaries_.end())
          return ipc_error(fmt::format("Dictionary with id {} was not defined", id));
        // The array shares ownership of the dictionary as it stands now. A later replacement or
        // delta puts a new object into the map, so batches already decoded keep their values.
        parts.dictionary = found->second;
        return parts;
      }
      // The remaining types, booleans among them, have one values buffer after the validity.
      default: {
        QUARN_ASSIGN_OR_RETURN(Buffer values, next_buffer());
        parts.buffers = {std::move(values)};
        return parts;
      }
    }
  }

  const fb::RecordBatch* batch_;
  const Buffer& body_;
  std::optional<Compression> codec_;
  internal::DecompressBudget budget_;
  const std::map<int64_t, std::shared_ptr<const ArrayData>>& dictionaries_;
  size_t node_ = 0;
  size_t buffer_ = 0;
};

// An empty optional means the body is not compressed, which makes `next_buffer` return its slices
// as they are.
Result<std::optional<Compression>> batch_codec(const fb::RecordBatch* batch) {
  const auto* compression = batch->compression();
  if (compression == nullptr) return std::optional<Compression>();
  if (compression->method() != fb::BodyCompressionMethod::BUFFER) {
    return ipc_error("Unsupported body compression method");
  }
  switch (compression->codec()) {
    case fb::CompressionType::LZ4_FRAME:
      return std::optional<Compression>(Compression::Lz4Frame);
    case fb::CompressionType::ZSTD:
      return std::optional<Compression>(Compression::Zstd);
  }
  // The codec is a raw value from the input, so it can be outside the enumerators handled above
  // and end up here.
  return ipc_error(
      fmt::format("Unknown compression codec {}", static_cast<int>(compression->codec())));
}

// Concatenates a dictionary and its delta.
Result<std::shared_ptr<const ArrayData>> append_delta(const ArrayData& base,
                                                      const ArrayData& delta) {
  // Builds a new array instead of extending `base`, which decoded batches may still share. The
  // builder is created for the combined length, for example 3 + 2 = 5 values.
  QUARN_ASSIGN_OR_RETURN(auto builder, make_builder(base.type, base.length + delta.length));
  QUARN_TRY(builder->append_array(*make_array(base)));
  QUARN_TRY(builder->append_array(*make_array(delta)));
  QUARN_ASSIGN_OR_RETURN(ArrayRef joined, builder->try_finish_array());
  return std::make_shared<const ArrayData>(joined->data());
}

}  // namespace

// Decoding state behind both readers. A stream calls `read_schema_message` once and then `next`,
// which moves `position_` through the bytes. A file calls `open_file` once and then `batch` in any
// order. Both paths meet in `apply_dictionary` and `decode_batch`, which need the schema and
// `value_types_` to be set.
class ReaderState {
 public:
  ReaderState(Buffer bytes, ReadOptions options) : bytes_(std::move(bytes)), options_(options) {}

  Status set_schema(SchemaRef schema) {
    schema_ = std::move(schema);
    // The value types are kept by id because a dictionary batch names only its id, and its values
    // cannot be decoded without their type.
    for (const auto& d : internal::dictionary_fields(*schema_)) value_types_[d.id] = d.value_type;
    return {};
  }

  Status read_schema_message() {
    QUARN_ASSIGN_OR_RETURN(auto message, internal::read_message(bytes_, &position_));
    if (!message) return ipc_error("IPC stream ends before its schema");
    const auto* schema = message->message->header_as_Schema();
    // `header_as_Schema` gives null when the message holds another kind of header.
    if (schema == nullptr) return ipc_error("IPC stream does not start with a schema message");
    QUARN_ASSIGN_OR_RETURN(auto decoded, internal::decode_schema(schema));
    return set_schema(std::move(decoded));
  }

  // A null batch without an error means the end of the stream. `ended_` makes that final: later
  // calls return null again without reading further bytes.
  Result<RecordBatchRef> next() {
    if (ended_) return RecordBatchRef();
    while (true) {
      QUARN_ASSIGN_OR_RETURN(auto message, internal::read_message(bytes_, &position_));
      if (!message) {
        ended_ = true;
        return RecordBatchRef();
      }
      // Dictionary batches yield null here, so the loop goes on until a record batch, the end or
      // an error.
      QUARN_ASSIGN_OR_RETURN(auto batch, handle(*message));
      if (batch) return batch;
    }
  }

  // Applies a dictionary batch (null result) or decodes a record batch.
  Result<RecordBatchRef> handle(const internal::Message& message) {
    switch (message.message->header_type()) {
      case fb::MessageHeader::DictionaryBatch:
        QUARN_TRY(apply_dictionary(message.message->header_as_DictionaryBatch(), message.body));
        return RecordBatchRef();
      case fb::MessageHeader::RecordBatch:
        return decode_batch(message.message->header_as_RecordBatch(), message.body);
      case fb::MessageHeader::Schema:
        return ipc_error("Unexpected second schema message");
      case fb::MessageHeader::Tensor:
      case fb::MessageHeader::SparseTensor:
        return not_implemented("IPC tensor messages");
      case fb::MessageHeader::NONE:
        break;
    }
    // Reached for the NONE header and for header values outside the enumeration.
    return ipc_error("Message without a header");
  }

  // Stores the values under their id, either replacing the earlier dictionary or, for a delta,
  // joining the new values to its end. The values are loaded and checked for leftovers before the
  // map entry is touched.
  Status apply_dictionary(const fb::DictionaryBatch* dictionary, const Buffer& body) {
    if (dictionary == nullptr || dictionary->data() == nullptr)
      return ipc_error("Dictionary batch without data");
    auto type = value_types_.find(dictionary->id());
    if (type == value_types_.end()) {
      return ipc_error(fmt::format("Dictionary batch for unknown id {}", dictionary->id()));
    }
    QUARN_ASSIGN_OR_RETURN(auto codec, batch_codec(dictionary->data()));
    BodyLoader loader(dictionary->data(), body, codec, options_, dictionaries_);
    // The values are decoded as a single column of the type registered for this id, through the
    // same loader as ordinary columns.
    Field field("dictionary", type->second);
    QUARN_ASSIGN_OR_RETURN(ArrayData values, loader.load(field));
    QUARN_TRY(loader.expect_consumed());
    auto& slot = dictionaries_[dictionary->id()];
    if (dictionary->is_delta()) {
      if (!slot)
        return ipc_error(
            fmt::format("Dictionary delta for id {} before its dictionary", dictionary->id()));
      QUARN_ASSIGN_OR_RETURN(slot, append_delta(*slot, values));
    } else {
      slot = std::make_shared<const ArrayData>(std::move(values));
    }
    return {};
  }

  // Changes no reader state, which lets `batch` use it for random access. Columns see the
  // dictionaries applied so far: in a stream those that came before this batch, in a file all
  // those listed in the footer.
  Result<RecordBatchRef> decode_batch(const fb::RecordBatch* batch, const Buffer& body) const {
    if (batch == nullptr) return ipc_error("Record batch message without its header");
    QUARN_ASSIGN_OR_RETURN(auto codec, batch_codec(batch));
    BodyLoader loader(batch, body, codec, options_, dictionaries_);
    std::vector<ArrayRef> columns;
    for (const auto& field : schema_->fields()) {
      QUARN_ASSIGN_OR_RETURN(ArrayData data, loader.load(*field));
      columns.push_back(make_array(std::move(data)));
    }
    QUARN_TRY(loader.expect_consumed());
    // The row count is stored apart from the column lengths, so it needs a check of its own before
    // it is passed to `RecordBatch::make`.
    if (batch->length() < 0)
      return ipc_error(fmt::format("Negative record batch length {}", batch->length()));
    auto made = RecordBatch::make(schema_, std::move(columns), batch->length());
    if (!made) return ipc_error(fmt::format("Invalid record batch: {}", made.error().message()));
    return made;
  }

  // A message at a footer block, which must lie inside [start, end).
  Result<internal::Message> message_at(const fb::Block& block, int64_t end) const {
    int64_t offset = block.offset();
    int64_t meta = block.meta_data_length();
    int64_t body = block.body_length();
    // The order of the tests matters: once `offset <= end` and `meta <= end - offset` hold, the
    // later subtractions cannot go below zero or overflow. With `end` 1000, offset 900 and
    // metadata 64, a body may have at most 36 bytes.
    if (offset < internal::kFileHeaderSize || meta <= 0 || body < 0 || offset > end ||
        meta > end - offset || body > end - offset - meta) {
      return ipc_error(
          fmt::format("File block at offset {} (metadata {}, body {}) lies outside the data",
                      offset, meta, body));
    }
    Buffer view = bytes_.slice(offset, meta + body);
    // The slice begins at the block, so reading starts at 0 and leaves the stream cursor
    // `position_` alone.
    int64_t position = 0;
    QUARN_ASSIGN_OR_RETURN(auto message, internal::read_message(view, &position));
    if (!message) return ipc_error(fmt::format("File block at offset {} holds no message", offset));
    // The body length is given twice, in the footer block and in the message, and the two must
    // agree.
    if (message->body.size() != body) {
      return ipc_error(
          fmt::format("File block at offset {} declares a body of {} bytes, its message {}", offset,
                      body, message->body.size()));
    }
    return *std::move(message);
  }

  // Works from the end of the file: the last 6 bytes are the magic, the 4 before them the footer
  // length, and the footer lies before those. All dictionaries are applied here, in footer order
  // so that a delta finds its base, and record batches can then be decoded in any order.
  Status open_file() {
    constexpr int64_t kTrailer = 4 + internal::kMagicSize;
    // The smallest accepted size is 8 + 10 = 18 bytes, which keeps the fixed reads below inside
    // the buffer.
    if (bytes_.size() < internal::kFileHeaderSize + kTrailer)
      return ipc_error("File is too small to be an IPC file");
    const uint8_t* data = bytes_.data();
    if (std::memcmp(data, internal::kMagic, internal::kMagicSize) != 0 ||
        std::memcmp(data + bytes_.size() - internal::kMagicSize, internal::kMagic,
                    internal::kMagicSize) != 0) {
      return ipc_error("Not an IPC file: the magic bytes are missing");
    }
    int32_t footer_length;
    // Copied because the length may lie at an unaligned address.
    std::memcpy(&footer_length, data + bytes_.size() - kTrailer, 4);
    int64_t footer_end = bytes_.size() - kTrailer;
    // The footer may not reach back into the 8-byte header. In a file of 500 bytes `footer_end` is
    // 490, so the length can be at most 482; a length of 120 puts the footer start at 370.
    if (footer_length <= 0 || footer_length > footer_end - internal::kFileHeaderSize) {
      return ipc_error(fmt::format("Invalid footer length {}", footer_length));
    }
    footer_start_ = footer_end - footer_length;
    // The footer can start at any offset, while flatbuffers are read from aligned memory.
    // `footer_` points into this buffer, so the buffer has to stay a member for as long as
    // `footer_` is used.
    footer_bytes_ = bytes_.slice(footer_start_, footer_length).aligned(8);
    fbs::Verifier verifier(footer_bytes_.data(), static_cast<size_t>(footer_length),
                           internal::kMaxVerifierDepth, internal::kMaxVerifierTables);
    // Verification must come before `GetFooter`, whose accessors follow the offsets in the buffer
    // without checking them.
    if (!fb::VerifyFooterBuffer(verifier))
      return ipc_error("File footer is not a valid flatbuffer");
    footer_ = fb::GetFooter(footer_bytes_.data());
    QUARN_ASSIGN_OR_RETURN(auto schema, internal::decode_schema(footer_->schema()));
    QUARN_TRY(set_schema(std::move(schema)));
    if (footer_->dictionaries()) {
      for (size_t i = 0; i < footer_->dictionaries()->size(); ++i) {
        const fb::Block block = struct_at(footer_->dictionaries(), i);
        // Blocks must end before the footer starts, so `footer_start_` is the limit.
        QUARN_ASSIGN_OR_RETURN(auto message, message_at(block, footer_start_));
        if (message.message->header_type() != fb::MessageHeader::DictionaryBatch) {
          return ipc_error("File dictionary block does not hold a dictionary batch");
        }
        QUARN_TRY(apply_dictionary(message.message->header_as_DictionaryBatch(), message.body));
      }
    }
    return {};
  }

  // Reads `footer_`, so it is valid only after `open_file` succeeded.
  int num_batches() const {
    return footer_->record_batches() ? static_cast<int>(footer_->record_batches()->size()) : 0;
  }

  // Decodes the batch anew on each call; nothing is cached.
  Result<RecordBatchRef> batch(int i) const {
    if (i < 0 || i >= num_batches()) {
      return invalid_argument(
          fmt::format("Batch index {} out of range for {} batches", i, num_batches()));
    }
    const fb::Block block = struct_at(footer_->record_batches(), static_cast<size_t>(i));
    QUARN_ASSIGN_OR_RETURN(auto message, message_at(block, footer_start_));
    if (message.message->header_type() != fb::MessageHeader::RecordBatch) {
      return ipc_error("File record batch block does not hold a record batch");
    }
    return decode_batch(message.message->header_as_RecordBatch(), message.body);
  }

  const SchemaRef& schema() const { return schema_; }

 private:
  Buffer bytes_;
  ReadOptions options_;
  SchemaRef schema_;
  // Filled by `set_schema` and used to decode dictionary batches.
  std::map<int64_t, DataType> value_types_;
  // The current values for each id, shared with the arrays decoded from them.
  std::map<int64_t, std::shared_ptr<const ArrayData>> dictionaries_;
  // The next unread byte of a stream; the file path does not use it.
  int64_t position_ = 0;
  bool ended_ = false;
  // File format only.
  Buffer footer_bytes_;
  const fb::Footer* footer_ = nullptr;
  // Where the footer begins, and so the upper limit for every block.
  int64_t footer_start_ = 0;
};

}  // namespace detail

StreamReader::StreamReader(std::unique_ptr<detail::ReaderState> state) : state_(std::move(state)) {}
// Defaulted here, where `ReaderState` is complete, because `unique_ptr` needs the full type to
// delete it.
StreamReader::~StreamReader() = default;

// Reads the schema message before handing out a reader, so `schema()` is available at once and a
// missing schema fails here, not in `next`.
Result<std::unique_ptr<StreamReader>> StreamReader::open(Buffer bytes, ReadOptions options) {
  auto state = std::make_unique<detail::ReaderState>(std::move(bytes), options);
  QUARN_TRY(state->read_schema_message());
  return std::unique_ptr<StreamReader>(new StreamReader(std::move(state)));
}
const SchemaRef& StreamReader::schema() const {
  return state_->schema();
}
Result<RecordBatchRef> StreamReader::next() {
  return state_->next();
}

// Collects what is left of the stream, so batches already taken with `next` are not included. An
// error discards the batches collected so far.
Result<std::vector<RecordBatchRef>> StreamReader::read_all() {
  std::vector<RecordBatchRef> out;
  while (true) {
    QUARN_ASSIGN_OR_RETURN(auto batch, next());
    if (!batch) return out;
    out.push_back(std::move(batch));
  }
}

FileReader::FileReader(std::unique_ptr<detail::ReaderState> state) : state_(std::move(state)) {}
FileReader::~FileReader() = default;

// Footer, schema and dictionaries are all read here; record batches are not decoded until asked
// for.
Result<std::unique_ptr<FileReader>> FileReader::open(Buffer bytes, ReadOptions options) {
  auto state = std::make_unique<detail::ReaderState>(std::move(bytes), options);
  QUARN_TRY(state->open_file());
  return std::unique_ptr<FileReader>(new FileReader(std::move(state)));
}
const SchemaRef& FileReader::schema() const {
  return state_->schema();
}
int FileReader::num_batches() const {
  return state_->num_batches();
}
Result<RecordBatchRef> FileReader::batch(int i) const {
  return state_->batch(i);
}

// Decodes from the first batch each time and stops at the first error. A file without batches
// gives an empty vector.
Result<std::vector<RecordBatchRef>> FileReader::read_all() const {
  std::vector<RecordBatchRef> out;
  for (int i = 0; i < num_batches(); ++i) {
    QUARN_ASSIGN_OR_RETURN(auto batch, batch(i));
    out.push_back(std::move(batch));
  }
  return out;
}

// Only the leading schema message is read, so the bytes may be a whole stream or just the output
// of `schema_to_bytes`.
Result<SchemaRef> schema_from_bytes(Buffer bytes) {
  QUARN_ASSIGN_OR_RETURN(auto reader, StreamReader::open(std::move(bytes)));
  return reader->schema();
}

}  // namespace columnar::ipc
