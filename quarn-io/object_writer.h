#pragma once

// `ObjectWriter`: the byte sink through which every new object is written. An object that
// stays below the initial upload size is written by one put at shutdown; a larger one
// becomes a multipart upload whose parts are uploaded by jobs of the I/O pool while the
// caller keeps writing, at most `upload_concurrency` of them started by writes at once.
// Parts grow with their number (5 MiB steps every 100 parts) unless the store wants
// constant parts. A part that fails with a reset connection is uploaded again, after a
// random pause, under its own part index, up to `conn_reset_retries` times per writer.
//
// A writer dropped with an upload open (in progress, or after a failed completion) aborts
// the upload in the background once its running parts are done. Used by one thread at a
// time; `write` blocks while every upload slot is busy.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/future.h"
#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"

namespace quarn_io {

struct UploadSettings {
  size_t initial_upload_size = 5 * 1024 * 1024;
  size_t upload_concurrency = 10;
  uint16_t conn_reset_retries = 20;
  // The pause before a part is sent again after a reset connection, drawn uniformly.
  std::chrono::milliseconds retry_pause_min{2000};
  std::chrono::milliseconds retry_pause_max{7999};

  // `QUARN_INITIAL_UPLOAD_SIZE` (5 MiB to 5 GiB), `QUARN_UPLOAD_CONCURRENCY`,
  // `QUARN_CONN_RESET_RETRIES`, read once per process; out-of-bounds sizes are
  // `InvalidInput`, unparsable values give the defaults.
  static Result<UploadSettings> from_env();
};

// The capacity of the buffer that follows part `k`.
size_t part_buffer_capacity(size_t k, size_t initial_upload_size, bool constant_size);

class ObjectWriter final : public Writer {
 public:
  // Touches nothing on the store.
  static Result<std::unique_ptr<ObjectWriter>> create(const ObjectStore& store, Path path);
  static std::unique_ptr<ObjectWriter> create_with(const ObjectStore& store, Path path,
                                                   UploadSettings settings);
  ~ObjectWriter() override;

  Result<size_t> write(std::span<const char> data) override;
  Result<void> flush() override;
  // Collects the parts that have ended; their failure is the result.
  Result<void> flush_finished() override;
  Result<void> shutdown() override;
  Result<uint64_t> tell() const override { return uint64_t(cursor_); }

  // For tests: part uploads started so far and resets retried.
  size_t parts_started() const { return next_part_; }
  size_t connection_resets() const { return connection_resets_; }

 private:
  enum class State { Started, InProgress, Completing, Done };
  struct PartOutcome {
    objstore::Result<void> result;
    size_t index;
    Bytes payload;
  };

  ObjectWriter(std::shared_ptr<objstore::ObjectStore> store, Path path, UploadSettings settings,
               bool constant_parts);
  Bytes take_buffer(size_t index);
  void start_part(size_t index, Bytes payload, std::chrono::milliseconds pause);
  // Collects finished parts; with `wait_one`, blocks until at least one has finished.
  Result<void> collect(bool wait_one);
  Result<void> wait_all();
  Result<void> wait_for_slot();

  std::shared_ptr<objstore::ObjectStore> store_;
  Path path_;
  UploadSettings settings_;
  bool constant_parts_;
  State state_ = State::Started;
  std::shared_ptr<objstore::MultipartUpload> upload_;
  std::vector<runtime::Future<PartOutcome>> running_;
  // The part being filled: `filled_` of its bytes are written; its size is the part's.
  std::shared_ptr<std::string> buffer_;
  size_t filled_ = 0;
  size_t cursor_ = 0;
  size_t next_part_ = 0;
  uint16_t connection_resets_ = 0;
};

// The message of the error that ends the retries: "Hit max retries (n) for connection reset".
std::string connection_reset_limit_message(uint16_t limit);

// The cause of the `IO` error that ends the retries. Displays "message: source".
class ConnectionResetError final : public quarn_core::ErrorCause {
 public:
  ConnectionResetError(std::string message, std::string source)
      : message_(std::move(message)), source_(std::move(source)) {}
  std::string display() const override { return message_ + ": " + source_; }
  std::string debug() const override;
  const std::string& message() const { return message_; }
  const std::string& source() const { return source_; }

 private:
  std::string message_;
  std::string source_;
};

}  // namespace quarn_io
