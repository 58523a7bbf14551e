#pragma once

// The IPC stream and file formats of the columnar format (metadata version V5).
//
// A stream is a sequence of encapsulated messages: the schema, then dictionary batches
// and record batches in any order that defines each dictionary before its first use,
// then the end-of-stream marker. Each message is the continuation marker 0xFFFFFFFF, a
// little-endian int32 metadata length, the flatbuffers `Message` padded to the
// alignment, and the message body (the buffers, each padded to the alignment).
// A file is "ARROW1", two zero bytes, a stream, the flatbuffers `Footer` (schema and the
// blocks of every dictionary and record batch), the footer's int32 length and "ARROW1".
// The layout is described in docs/columnar-ipc.md.
//
// Writers encode batches of their schema to a `Sink`; dictionaries are written before
// the batch that first needs them and again (as a delta when the new dictionary extends
// the old one and deltas are enabled, else as a replacement) when a later batch carries a
// different one. The file format has no dictionary replacement: it is an Ipc error.
// Buffers may be compressed (LZ4 frame or zstd, each buffer on its own).
//
// Readers take the whole input as a `Buffer`; batches they return share its bytes where
// no decompression or realignment is needed, so the input stays alive as long as they
// do. Input bytes are untrusted: flatbuffers are verified, every length, offset and count
// is checked, arrays are fully validated, and every failure is an Ipc (or
// InvalidArgument / NotImplemented) error, never a crash.
//
// Writers and readers are thread-compatible (one user at a time).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/record_batch.h"
#include "platform/columnar/type.h"

namespace columnar::ipc {

enum class Compression : uint8_t { None, Lz4Frame, Zstd };

struct WriteOptions {
  // Padding of metadata and body buffers: a multiple of 8 up to 64.
  int64_t alignment = 8;
  Compression compression = Compression::None;
  // Write a changed dictionary that extends the previous one as a delta batch.
  bool emit_dictionary_deltas = false;
};

// A quarter of the machine's physical memory.
int64_t default_max_decompressed_message();

struct ReadOptions {
  // The most that the compressed buffers of one message (a record or dictionary batch)
  // may expand to, together.
  int64_t max_decompressed_message = default_max_decompressed_message();
  // The most one compressed buffer may expand to per compressed byte. Each codec also has
  // its own ceiling (256 for LZ4, 32768 for zstd), which no valid frame exceeds.
  int64_t max_compression_ratio = 32768;
};

// Where writers put their bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// Collects the bytes in memory.
class BufferSink final : public Sink {
 public:
  Status write(std::span<const uint8_t> bytes) override;
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
  // The bytes written so far; leaves the sink empty.
  Buffer finish();

 private:
  std::vector<uint8_t> bytes_;
};

namespace detail {
class WriterState;
class ReaderState;
}  // namespace detail

class StreamWriter {
 public:
  // Writes the schema message. The sink must outlive the writer. InvalidArgument for a
  // bad alignment; NotImplemented for a schema the format cannot carry.
  static Result<std::unique_ptr<StreamWriter>> open(Sink& sink, SchemaRef schema,
                                                    WriteOptions options = {});
  ~StreamWriter();

  // The batch's schema must equal the writer's, metadata aside (InvalidArgument).
  Status write(const RecordBatch& batch);
  // Writes the end-of-stream marker; later writes fail.
  Status finish();
  // Bytes written so far.
  int64_t position() const;

 private:
  explicit StreamWriter(std::unique_ptr<detail::WriterState> state);
  std::unique_ptr<detail::WriterState> state_;
};

class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> open(Sink& sink, SchemaRef schema,
                                                  WriteOptions options = {});
  ~FileWriter();

  Status write(const RecordBatch& batch);
  // Writes the end-of-stream marker, the footer and the closing magic.
  Status finish();
  int64_t position() const;

 private:
  explicit FileWriter(std::unique_ptr<detail::WriterState> state);
  std::unique_ptr<detail::WriterState> state_;
};

class StreamReader {
 public:
  // Reads the schema message (an Ipc error when the first message is not a schema).
  static Result<std::unique_ptr<StreamReader>> open(Buffer bytes, ReadOptions options = {});
  ~StreamReader();

  const SchemaRef& schema() const;
  // The next record batch, applying the dictionary batches before it; null at the
  // end-of-stream marker or at the end of the bytes.
  Result<RecordBatchRef> next();
  Result<std::vector<RecordBatchRef>> read_all();

 private:
  explicit StreamReader(std::unique_ptr<detail::ReaderState> state);
  std::unique_ptr<detail::ReaderState> state_;
};

class FileReader {
 public:
  // Checks both magics, reads the footer and every dictionary batch.
  static Result<std::unique_ptr<FileReader>> open(Buffer bytes, ReadOptions options = {});
  ~FileReader();

  const SchemaRef& schema() const;
  int num_batches() const;
  // Record batch `i` of the footer (InvalidArgument when out of range).
  Result<RecordBatchRef> batch(int i) const;
  Result<std::vector<RecordBatchRef>> read_all() const;

 private:
  explicit FileReader(std::unique_ptr<detail::ReaderState> state);
  std::unique_ptr<detail::ReaderState> state_;
};

// Whole streams and files in memory.
Result<Buffer> write_stream(const SchemaRef& schema, std::span<const RecordBatchRef> batches,
                            WriteOptions options = {});
Result<Buffer> write_file(const SchemaRef& schema, std::span<const RecordBatchRef> batches,
                          WriteOptions options = {});
// A stream of the schema alone (schema message and end-of-stream marker), the form in
// which a schema is stored inside other files, and its reader.
Result<Buffer> schema_to_bytes(const SchemaRef& schema);
Result<SchemaRef> schema_from_bytes(Buffer bytes);

}  // namespace columnar::ipc
