// Writers of the IPC stream and file formats.

#include <fmt/format.h>

#include <cstring>

#include "platform/columnar/ipc/compression.h"
#include "platform/columnar/ipc/ipc.h"
#include "platform/columnar/ipc/metadata.h"

namespace columnar::ipc {

namespace fbs = flatbuffers;
using internal::ipc_error;

Status BufferSink::write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

// A moved-from vector has no specified content, so `bytes_` is reset and the sink starts empty if
// it is written to again.
Buffer BufferSink::finish() {
  Buffer out = Buffer::from_vector(std::move(bytes_));
  bytes_ = {};
  return out;
}

namespace detail {

namespace {

// Source of the padding bytes and of the single zero offset of an empty array. Padding is at most
// alignment - 1, thus 63 bytes, so 64 zeros are enough for the alignments `start` accepts.
constexpr uint8_t kZeros[64] = {};

// Rounds up to a multiple of `alignment`: with 8, 13 becomes 16, while 16 and 0 stay as they are.
int64_t padded(int64_t n, int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// The nodes and buffers of one record batch body, before layout.
struct Payload {
  // One entry per array, parents before their children.
  std::vector<fb::FieldNode> nodes;
  // Holds unpadded buffers in the order in which the reader takes them. `write_batch` may replace
  // them with their compressed form.
  std::vector<Buffer> buffers;
};

// A bitmap slice can start in the middle of a byte, so its bits are moved to bit 0 instead of
// slicing bytes. With offset 3 and length 10, bits 3 to 12 become bits 0 to 9 and 2 bytes are
// kept.
Buffer bitmap_at_zero(const Buffer& bits, int64_t offset, int64_t length) {
  Buffer out = Bitmap(bits, offset, length).to_buffer_at_zero();
  return out.slice(0, bit_util::bytes_for_bits(length));
}

// Appends offsets that start at zero and returns the start and size of the range they cover, by
// which the caller cuts the data or the child. Offsets 4, 7, 9 are written as 0, 3, 5 and the
// result is {4, 5}.
template <class O>
std::pair<int64_t, int64_t> append_offsets(const ArrayData& d, Payload* p) {
  // An empty array still gets one offset, a zero, and its own offsets buffer is not read.
  if (d.length == 0) {
    p->buffers.push_back(Buffer::copy_of(kZeros, sizeof(O)));
    return {0, 0};
  }
  auto offsets = d.values<O>(0);
  int64_t first = offsets[0];
  int64_t last = offsets[static_cast<size_t>(d.length)];
  // Offsets that already start at zero need no rebasing, so the existing buffer is sliced. An
  // array of n values has n + 1 offsets.
  if (first == 0) {
    p->buffers.push_back(
        d.buffers[0].slice(d.offset * int64_t{sizeof(O)}, (d.length + 1) * int64_t{sizeof(O)}));
  } else {
    std::vector<O> rebased(static_cast<size_t>(d.length + 1));
    for (size_t i = 0; i < rebased.size(); ++i) rebased[i] = static_cast<O>(offsets[i] - first);
    p->buffers.push_back(Buffer::from_vector(std::move(rebased)));
  }
  return {first, last - first};
}

// Width of one key, used as the factor from slots to a range in the keys buffer.
int key_width(const DataType& type) {
  return *type.dictionary_key().primitive_width();
}

// Flattens an array depth first into nodes and buffers, writing only the window given by its
// offset and length. The order must match `load_parts` in the reader, which has nothing but
// position to tell the buffers apart.
Status append_array(const ArrayData& d, Payload* p) {
  const DataType& type = d.type;
  if (!type.is_supported()) {
    return not_implemented(fmt::format("IPC write of arrays of type {}", type.to_string()));
  }
  if (type.id() == TypeId::Null) {
    // A null array counts all its slots as null and adds no buffer.
    p->nodes.emplace_back(d.length, d.length);
    return {};
  }
  p->nodes.emplace_back(d.length, d.null_count);
  if (d.null_count > 0 && d.nulls) {
    p->buffers.push_back(bitmap_at_zero(*d.nulls, d.offset, d.length));
  } else {
    // An empty buffer holds the place of the validity, since the reader takes one for every type
    // but null.
    p->buffers.emplace_back();
  }
  switch (type.id()) {
    case TypeId::Boolean:
      p->buffers.push_back(bitmap_at_zero(d.buffers[0], d.offset, d.length));
      return {};
    case TypeId::Binary:
    case TypeId::Utf8: {
      auto [start, size] = append_offsets<int32_t>(d, p);
      // Only the bytes the offsets refer to are written, so a small slice does not carry the data
      // of the whole array.
      p->buffers.push_back(d.length == 0 ? Buffer() : d.buffers[1].slice(start, size));
      return {};
    }
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      auto [start, size] = append_offsets<int64_t>(d, p);
      p->buffers.push_back(d.length == 0 ? Buffer() : d.buffers[1].slice(start, size));
      return {};
    }
    case TypeId::List: {
      auto [start, size] = append_offsets<int32_t>(d, p);
      // The child is cut to the same range by which the offsets were rebased; otherwise the
      // written offsets would point at the wrong values.
      return append_array(d.children[0].slice(start, size), p);
    }
    case TypeId::LargeList: {
      auto [start, size] = append_offsets<int64_t>(d, p);
      return append_array(d.children[0].slice(start, size), p);
    }
    case TypeId::FixedSizeList: {
      int64_t n = type.list_size();
      // Slots are scaled by the list size: offset 2 and length 3 with lists of 4 select child
      // values 8 to 19.
      return append_array(d.children[0].slice(d.offset * n, d.length * n), p);
    }
    case TypeId::Struct:
      // Children do not include the struct's own offset, so its window is applied to each of them.
      for (const auto& child : d.children)
        QUARN_TRY(append_array(child.slice(d.offset, d.length), p));
      return {};
    // Only the keys go into the record batch. The values are sent ahead by `write_dictionaries`.
    case TypeId::Dictionary: {
      int64_t w = key_width(type);
      p->buffers.push_back(d.buffers[0].slice(d.offset * w, d.length * w));
      return {};
    }
    default: {
      int64_t w = *type.primitive_width();
      p->buffers.push_back(d.buffers[0].slice(d.offset * w, d.length * w));
      return {};
    }
  }
}

// The dictionaries of one column in depth-first order (as `dictionary_fields` walks).
struct ColumnDictionary {
  std::shared_ptr<const ArrayData> values;
  bool unused;  // an empty array refers to no value: any dictionary written before serves
};

// The result is matched by index with the ids from the schema, so the walk must visit fields in
// the same order. A dictionary used by two columns appears twice.
void collect_dictionaries(const ArrayData& d, std::vector<ColumnDictionary>* out) {
  if (d.type.is_dictionary()) {
    out->push_back({d.dictionary, d.length == 0});
    return;  // dictionary values hold no further dictionaries
  }
  for (const auto& child : d.children) collect_dictionaries(child, out);
}

}  // namespace

// State behind both writers; `file_` adds the leading magic and the footer. `start` must succeed
// before `write`, and `finish` ends the output. Messages go to the sink at once through `put`,
// which keeps `position_` as the offset for the blocks the footer lists.
class WriterState {
 public:
  WriterState(Sink& sink, SchemaRef schema, WriteOptions options, bool file)
      : sink_(sink), schema_(std::move(schema)), options_(options), file_(file) {}

  Status start() {
    if (options_.alignment < 8 || options_.alignment > 64 || options_.alignment % 8 != 0) {
      return invalid_argument(fmt::format("IPC alignment must be a multiple of 8 up to 64, got {}",
                                          options_.alignment));
    }
    // The ids have to exist before the schema is encoded, which embeds them. The three vectors
    // `dictionaries_`, `ids_` and `last_dictionaries_` share one index per dictionary field.
    QUARN_ASSIGN_OR_RETURN(dictionaries_, internal::assign_dictionary_ids(*schema_));
    for (const auto& d : dictionaries_) ids_.push_back(d.id);
    last_dictionaries_.resize(dictionaries_.size());
    if (file_) {
      // The array is zeroed first, so the 6 magic bytes are followed by 2 zero bytes.
      uint8_t header[internal::kFileHeaderSize] = {};
      std::memcpy(header, internal::kMagic, internal::kMagicSize);
      QUARN_TRY(put(header, sizeof(header)));
    }
    fbs::FlatBufferBuilder b;
    auto schema = internal::encode_schema(b, *schema_, ids_);
    QUARN_TRY(write_message(b, fb::MessageHeader::Schema, schema.Union(), 0, nullptr));
    return {};
  }

  Status write(const RecordBatch& batch) {
    if (finished_) return invalid_argument("IPC writer is already finished");
    // Schema metadata may differ, because the schema written is the writer's own.
    if (!batch.schema()->equals_ignoring_metadata(*schema_)) {
      return invalid_argument(fmt::format("Batch schema {} does not match the writer's schema {}",
                                          batch.schema()->to_string(), schema_->to_string()));
    }
    // Dictionaries go first, since the reader resolves keys as soon as it decodes the batch.
    QUARN_TRY(write_dictionaries(batch));
    Payload payload;
    for (const auto& column : batch.columns()) QUARN_TRY(append_array(column->data(), &payload));
    QUARN_ASSIGN_OR_RETURN(auto block, write_batch(batch.num_rows(), payload, std::nullopt, false));
    batches_.push_back(block);
    return {};
  }

  Status finish() {
    if (finished_) return invalid_argument("IPC writer is already finished");
    // Set before anything is written, so an attempt that fails in the sink cannot be repeated and
    // append a second end.
    finished_ = true;
    // A continuation marker followed by length 0 ends the messages, in files as well as in
    // streams.
    const uint32_t eos[2] = {internal::kContinuation, 0};
    QUARN_TRY(put(eos, sizeof(eos)));
    if (!file_) return {};
    fbs::FlatBufferBuilder b;
    // Makes flatbuffers store fields that equal their default value, which it would otherwise
    // leave out.
    b.ForceDefaults(true);
    auto schema = internal::encode_schema(b, *schema_, ids_);
    auto dictionaries = b.CreateVectorOfStructs(dictionary_blocks_);
    auto batches = b.CreateVectorOfStructs(batches_);
    b.Finish(fb::CreateFooter(b, fb::MetadataVersion::V5, schema, dictionaries, batches));
    // Footer, its length and the magic must come in this order, because `open_file` locates them
    // backwards from the end.
    QUARN_TRY(put(b.GetBufferPointer(), b.GetSize()));
    int32_t size = static_cast<int32_t>(b.GetSize());
    QUARN_TRY(put(&size, sizeof(size)));
    return put(internal::kMagic, internal::kMagicSize);
  }

  int64_t position() const { return position_; }

 private:
  // The position moves only after the sink has accepted the bytes.
  Status put(const void* data, int64_t size) {
    QUARN_TRY(sink_.write({static_cast<const uint8_t*>(data), static_cast<size_t>(size)}));
    position_ += size;
    return {};
  }

  // Sends a dictionary only if it differs from the last one written for the same field: whole the
  // first time, then as a delta if it extends the old one and deltas are enabled, otherwise as a
  // replacement, which streams permit and files refuse.
  Status write_dictionaries(const RecordBatch& batch) {
    std::vector<ColumnDictionary> found;
    for (const auto& column : batch.columns()) collect_dictionaries(column->data(), &found);
    if (found.size() != dictionaries_.size())
      return ipc_error("Dictionary arrays do not match the schema");
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& current = found[i].values;
      auto& last = last_dictionaries_[i];
      // An empty array may skip its dictionary only when one was already written. The first time
      // it is written even for an empty array, as the reader needs the id to be defined.
      if (found[i].unused && last) continue;
      if (current == nullptr) return invalid_argument("Dictionary array without its dictionary");
      // Comparing pointers first avoids comparing values when batches share one dictionary object.
      if (last && (last == current || array_equal(*make_array(*last), *make_array(*current)))) {
        continue;
      }
      ArrayData values = *current;
      bool delta = false;
      if (last) {
        // The old values must be an unchanged prefix of the new ones, so that keys written earlier
        // keep their meaning. If the last had 3 values and the current has 5 with the same first
        // 3, only values 3 and 4 are sent.
        bool extends =
            options_.emit_dictionary_deltas && current->length > last->length &&
            array_equal(*make_array(*last), *make_array(current->slice(0, last->length)));
        if (extends) {
          values = current->slice(last->length, current->length - last->length);
          delta = true;
        } else if (file_) {
          return ipc_error(
              "The IPC file format cannot replace a dictionary: every batch must carry the same "
              "dictionary or an extension of it written as a delta");
        }
      }
      Payload payload;
      QUARN_TRY(append_array(values, &payload));
      QUARN_ASSIGN_OR_RETURN(auto block,
                             write_batch(values.length, payload, dictionaries_[i].id, delta));
      dictionary_blocks_.push_back(block);
      // Remembers the full dictionary, not the delta, as the base for the next comparison, and
      // only after the write succeeded.
      last = current;
    }
    return {};
  }

  // Writes a record batch message, or a dictionary batch when `dictionary_id` is given.
  Result<fb::Block> write_batch(int64_t length, Payload& payload,
                                std::optional<int64_t> dictionary_id, bool delta) {
    // Compression comes before the layout, because the offsets and lengths stored there are those
    // of the compressed buffers.
    if (options_.compression != Compression::None) {
      for (auto& buffer : payload.buffers) {
        QUARN_ASSIGN_OR_RETURN(buffer, internal::compress_buffer(options_.compression, buffer));
      }
    }
    // Records unpadded sizes but advances by padded ones. With alignment 8, sizes 13, 0 and 20 get
    // offsets 0, 16 and 16, and the body length is 40.
    std::vector<fb::Buffer> layout;
    int64_t offset = 0;
    for (const auto& buffer : payload.buffers) {
      layout.emplace_back(offset, buffer.size());
      offset += padded(buffer.size(), options_.alignment);
    }
    fbs::FlatBufferBuilder b;
    b.ForceDefaults(true);
    auto nodes = b.CreateVectorOfStructs(payload.nodes);
    auto buffers = b.CreateVectorOfStructs(layout);
    fbs::Offset<fb::BodyCompression> compression = 0;
    if (options_.compression != Compression::None) {
      compression = fb::CreateBodyCompression(b, options_.compression == Compression::Lz4Frame
                                                     ? fb::CompressionType::LZ4_FRAME
                                                     : fb::CompressionType::ZSTD);
    }
    auto record = fb::CreateRecordBatch(b, length, nodes, buffers, compression);
    // Taken before `write_message` advances the position, because the block has to point at the
    // message prefix.
    int64_t start = position_;
    int64_t metadata_length = 0;
    if (dictionary_id) {
      auto dictionary = fb::CreateDictionaryBatch(b, *dictionary_id, record, delta);
      QUARN_ASSIGN_OR_RETURN(metadata_length, write_message(b, fb::MessageHeader::DictionaryBatch,
                                                            dictionary.Union(), offset, &payload));
    } else {
      QUARN_ASSIGN_OR_RETURN(metadata_length, write_message(b, fb::MessageHeader::RecordBatch,
                                                            record.Union(), offset, &payload));
    }
    return fb::Block(start, static_cast<int32_t>(metadata_length), offset);
  }

  // Writes the prefix, the metadata padded to the alignment and the body; returns the
  // length of prefix and metadata.
  Result<int64_t> write_message(fbs::FlatBufferBuilder& b, fb::MessageHeader kind,
                                fbs::Offset<void> header, int64_t body_length,
                                const Payload* payload) {
    b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, kind, header, body_length));
    int64_t size = static_cast<int64_t>(b.GetSize());
    // The 8 prefix bytes count towards the alignment, but the stored length leaves them out. For
    // metadata of 100 bytes and alignment 8, the total is 112, the prefix says 104 and 4 zero
    // bytes follow.
    int64_t total = padded(8 + size, options_.alignment);
    if (total - 8 > INT32_MAX) return ipc_error("Message metadata is too large");
    const uint32_t prefix[2] = {internal::kContinuation, static_cast<uint32_t>(total - 8)};
    QUARN_TRY(put(prefix, sizeof(prefix)));
    QUARN_TRY(put(b.GetBufferPointer(), size));
    QUARN_TRY(put(kZeros, total - 8 - size));
    if (payload) {
      // Padding must follow the same rule as the layout in `write_batch`, or the stored offsets
      // would miss their buffers.
      for (const auto& buffer : payload->buffers) {
        QUARN_TRY(put(buffer.data(), buffer.size()));
        QUARN_TRY(put(kZeros, padded(buffer.size(), options_.alignment) - buffer.size()));
      }
    }
    return total;
  }

  // Held by reference, so the sink must outlive the writer.
  Sink& sink_;
  SchemaRef schema_;
  WriteOptions options_;
  bool file_;
  bool finished_ = false;
  int64_t position_ = 0;
  std::vector<internal::DictionaryField> dictionaries_;
  std::vector<int64_t> ids_;
  // The last dictionary written for each field, null until the first one.
  std::vector<std::shared_ptr<const ArrayData>> last_dictionaries_;
  // Blocks are gathered for streams too, but only the file footer uses them.
  std::vector<fb::Block> dictionary_blocks_;
  std::vector<fb::Block> batches_;
};

}  // namespace detail

StreamWriter::StreamWriter(std::unique_ptr<detail::WriterState> state) : state_(std::move(state)) {}
// Defaulted where `WriterState` is complete, as `unique_ptr` needs for deletion.
StreamWriter::~StreamWriter() = default;

// The schema message is written here, so even a writer that never gets a batch produces a readable
// schema, and sink errors can already appear at this point.
Result<std::unique_ptr<StreamWriter>> StreamWriter::open(Sink& sink, SchemaRef schema,
                                                         WriteOptions options) {
  auto state = std::make_unique<detail::WriterState>(sink, std::move(schema), options, false);
  QUARN_TRY(state->start());
  return std::unique_ptr<StreamWriter>(new StreamWriter(std::move(state)));
}
Status StreamWriter::write(const RecordBatch& batch) {
  return state_->write(batch);
}
Status StreamWriter::finish() {
  return state_->finish();
}
int64_t StreamWriter::position() const {
  return state_->position();
}

FileWriter::FileWriter(std::unique_ptr<detail::WriterState> state) : state_(std::move(state)) {}
FileWriter::~FileWriter() = default;

// Differs from the stream writer only in the `true` passed as `file`. The output can be opened as
// a file only after `finish`, which writes the footer.
Result<std::unique_ptr<FileWriter>> FileWriter::open(Sink& sink, SchemaRef schema,
                                                     WriteOptions options) {
  auto state = std::make_unique<detail::WriterState>(sink, std::move(schema), options, true);
  QUARN_TRY(state->start());
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(state)));
}
Status FileWriter::write(const RecordBatch& batch) {
  return state_->write(batch);
}
Status FileWriter::finish() {
  return state_->finish();
}
int64_t FileWriter::position() const {
  return state_->position();
}

namespace {

// The sink is declared before the writer, so it is destroyed after the writer that refers to it.
// Its bytes are taken only once `finish` has succeeded; any error drops the partial output.
template <class W>
Result<Buffer> write_all(const SchemaRef& schema, std::span<const RecordBatchRef> batches,
                         WriteOptions options) {
  BufferSink sink;
  QUARN_ASSIGN_OR_RETURN(auto writer, W::open(sink, schema, options));
  for (const auto& batch : batches) QUARN_TRY(writer->write(*batch));
  QUARN_TRY(writer->finish());
  return sink.finish();
}

}  // namespace

Result<Buffer> write_stream(const SchemaRef& schema, std::span<const RecordBatchRef> batches,
                            WriteOptions options) {
  return write_all<StreamWriter>(schema, batches, options);
}

Result<Buffer> write_file(const SchemaRef& schema, std::span<const RecordBatchRef> batches,
                          WriteOptions options) {
  return write_all<FileWriter>(schema, batches, options);
}

// A stream without batches is just the schema message and the end marker, which
// `schema_from_bytes` reads back.
Result<Buffer> schema_to_bytes(const SchemaRef& schema) {
  return write_stream(schema, {});
}

}  // namespace columnar::ipc
