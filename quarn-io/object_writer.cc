/*
 * Bytes are copied into one buffer; each time it fills, it is handed whole to a job of the I/O
 * pool and replaced. The first full buffer opens the multipart upload, and shutdown sends the rest
 * and completes it, or puts the lone buffer if none filled. Jobs answer through the futures in
 * running_, and only collect takes their outcomes, so a failure surfaces, and a reset part is
 * resent, only during a later call on the writer. The writer's own fields stay with the calling
 * thread: a job has just its payload, index, pause and the shared upload.
 */
#include "quarn-io/object_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "quarn-core/error.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/pooled_buffer.h"

namespace quarn_io {
namespace {

constexpr std::string_view kTarget = "quarn_io::object_writer";
constexpr size_t kMiB5 = 5 * 1024 * 1024;
constexpr size_t kGiB5 = size_t(5) * 1024 * 1024 * 1024;

std::optional<uint64_t> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_plus_unsigned(value);
}

Result<UploadSettings> read_settings() {
  UploadSettings settings;
  if (auto size = env_number("QUARN_INITIAL_UPLOAD_SIZE")) {
    if (*size < kMiB5) {
      return std::unexpected(
          quarn_core::invalid_input_error("QUARN_INITIAL_UPLOAD_SIZE must be at least 5MB"));
    }
    if (*size > kGiB5) {
      return std::unexpected(
          quarn_core::invalid_input_error("QUARN_INITIAL_UPLOAD_SIZE must be at most 5GB"));
    }
    settings.initial_upload_size = size_t(*size);
  }
  if (auto concurrency = env_number("QUARN_UPLOAD_CONCURRENCY")) {
    // No slot at all could never start a part: one is the least that works.
    settings.upload_concurrency = std::max<size_t>(1, size_t(*concurrency));
  }
  // A count above 65535 is ignored and the default stays, since the cast would wrap: 65536 would
  // become 0 and turn retries off.
  if (auto retries = env_number("QUARN_CONN_RESET_RETRIES"); retries && *retries <= 65535) {
    settings.conn_reset_retries = uint16_t(*retries);
  }
  return settings;
}

bool is_connection_reset(const objstore::Error& error) {
  if (error.kind() != objstore::ErrorKind::Generic) return false;
  std::string text = error.source();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("connection reset by peer") != std::string::npos;
}

QuarnError store_error(objstore::Error error) {
  return quarn_core::object_storage_error_to_quarn_error(std::move(error));
}

std::chrono::milliseconds draw_pause(const UploadSettings& settings) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Both bounds are included, and the lower may not exceed the upper: a maximum below the minimum
  // is raised to it, which makes the pause exactly the minimum.
  std::uniform_int_distribution<int64_t> pick(
      settings.retry_pause_min.count(),
      std::max(settings.retry_pause_min.count(), settings.retry_pause_max.count()));
  return std::chrono::milliseconds(pick(random));
}

}  // namespace

std::string connection_reset_limit_message(uint16_t limit) {
  return fmt::format("Hit max retries ({}) for connection reset", limit);
}

std::string ConnectionResetError::debug() const {
  return fmt::format("ConnectionResetError {{ message: \"{}\", source: \"{}\" }}", message_,
                     source_);
}

Result<UploadSettings> UploadSettings::from_env() {
  // The first call decides for the whole process, and its error is kept as well as its value; each
  // caller gets a clone so that the stored error survives.
  static const base::Immortal<Result<UploadSettings>> settings(read_settings());
  if (!*settings) return std::unexpected(quarn_core::clone_error(settings->error()));
  return **settings;
}

size_t part_buffer_capacity(size_t k, size_t initial_upload_size, bool constant_size) {
  if (constant_size) return initial_upload_size;
  // With a 5 MiB first size, k = 99 gives (0 + 1) * 5 = 5 MiB, k = 100 gives 10 MiB and k = 250
  // gives 15 MiB. A first size of 20 MiB holds until k = 400, where the step reaches 25 MiB.
  return std::max(initial_upload_size, (k / 100 + 1) * kMiB5);
}

Result<std::unique_ptr<ObjectWriter>> ObjectWriter::create(const ObjectStore& store, Path path) {
  QUARN_ASSIGN_OR_RETURN(UploadSettings settings, UploadSettings::from_env());
  return create_with(store, std::move(path), settings);
}

std::unique_ptr<ObjectWriter> ObjectWriter::create_with(const ObjectStore& store, Path path,
                                                        UploadSettings settings) {
  // With zero slots wait_for_slot would spin for ever: zero running parts already meet the limit,
  // and collect returns at once when nothing runs.
  settings.upload_concurrency = std::max<size_t>(1, settings.upload_concurrency);
  return std::unique_ptr<ObjectWriter>(new ObjectWriter(store.inner, std::move(path), settings,
                                                        store.use_constant_size_upload_parts));
}

ObjectWriter::ObjectWriter(std::shared_ptr<objstore::ObjectStore> store, Path path,
                           UploadSettings settings, bool constant_parts)
    : store_(std::move(store)),
      path_(std::move(path)),
      settings_(settings),
      constant_parts_(constant_parts) {
  // Most objects are small, and only the bytes written touch this first buffer's pages.
  buffer_ = std::make_shared<std::string>();
  const size_t size = settings_.initial_upload_size;
  buffer_->resize_and_overwrite(size, [size](char*, size_t) { return size; });
}

ObjectWriter::~ObjectWriter() {
  // Started has nothing open on the store and Done has nothing left to abort. Completing means
  // that complete() failed, so the upload still needs its abort.
  if (state_ != State::InProgress && state_ != State::Completing) return;
  state_ = State::Done;
  for (auto& part : running_) part.cancel();
  // The abort waits for parts already being sent, so that none lands after it.
  (void)io_pool().spawn_blocking(
      [store = store_, upload = std::move(upload_), running = std::move(running_)]() mutable {
        for (auto& part : running) part.wait();
        (void)upload->abort();
        upload.reset();
        store.reset();
      });
}

// The buffer that follows part `index` is sized by that index, so parts 1 to 100 keep
// the first size and part 101 is the first of the next.
// An object past its first part is large, so the next parts' buffers come from the pool,
// whose buffers keep their pages: a fresh buffer faults in each page as it is first
// filled, which on some virtual machines costs more than the copy into it.
Bytes ObjectWriter::take_buffer(size_t index) {
  std::shared_ptr<std::string> full = std::move(buffer_);
  // Cut to the written bytes before filled_ is cleared: the last part can be shorter than its
  // buffer.
  full->resize(filled_);
  buffer_ = take_pooled_buffer(
      part_buffer_capacity(index, settings_.initial_upload_size, constant_parts_));
  filled_ = 0;
  return Bytes(std::shared_ptr<const std::string>(std::move(full)));
}

void ObjectWriter::start_part(size_t index, Bytes payload, std::chrono::milliseconds pause) {
  base::log_debug(kTarget, "MultipartUpload submitting part with {} bytes", payload.size());
  // The pause comes first: a resent part goes out after it, under its own index.
  running_.push_back(io_pool().spawn_blocking(
      [upload = upload_, index, payload = std::move(payload), pause]() -> PartOutcome {
        // The sleep is on the pool's thread, and the part counts as running meanwhile, so it keeps
        // its slot.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        return PartOutcome{upload->put_part(index, payload), index, payload};
      }));
}

// Takes finished parts in whatever order they end. A resend leaves wait_one set, since it fills
// the slot its failed try gave up; only a success clears it, after which the loop drains what else
// is ready and returns without blocking.
Result<void> ObjectWriter::collect(bool wait_one) {
  while (!running_.empty()) {
    auto finished = std::find_if(running_.begin(), running_.end(),
                                 [](const auto& part) { return part.ready(); });
    if (finished == running_.end()) {
      if (!wait_one) return {};
      running_.front().wait_for(std::chrono::milliseconds(1));
      continue;
    }
    auto outcome = finished->get();
    // Erased before start_part appends to running_, which could invalidate the iterator.
    running_.erase(finished);
    if (!outcome) return std::unexpected(quarn_core::join_error_to_quarn_error(outcome.error()));
    if (outcome->result) {
      wait_one = false;
      continue;
    }
    objstore::Error& error = outcome->result.error();
    if (!is_connection_reset(error)) return std::unexpected(store_error(std::move(error)));
    // The resets of different parts add up: with a limit of 20, the 21st ends the retries
    // whichever parts were hit.
    if (connection_resets_ >= settings_.conn_reset_retries) {
      return std::unexpected(QuarnError::io(std::make_unique<ConnectionResetError>(
          connection_reset_limit_message(settings_.conn_reset_retries), error.source())));
    }
    ++connection_resets_;
    start_part(outcome->index, std::move(outcome->payload), draw_pause(settings_));
  }
  return {};
}

// Every part must end, so the oldest is waited for whole rather than polled for.
Result<void> ObjectWriter::wait_all() {
  while (!running_.empty()) {
    running_.front().wait();
    QUARN_TRY(collect(true));
  }
  return {};
}

Result<void> ObjectWriter::wait_for_slot() {
  while (running_.size() >= settings_.upload_concurrency) QUARN_TRY(collect(true));
  return {};
}

Result<size_t> ObjectWriter::write(std::span<const char> data) {
  if (state_ == State::Done || state_ == State::Completing) {
    return std::unexpected(quarn_core::io_error_from_message("write after shutdown"));
  }
  QUARN_TRY(collect(false));
  // Takes no more than the buffer has room for, so the count returned can be less than
  // data.size(): with 1 MiB free, a 3 MiB write takes 1 MiB.
  size_t n = std::min(buffer_->size() - filled_, data.size());
  if (n > 0) std::memcpy(buffer_->data() + filled_, data.data(), n);
  filled_ += n;
  cursor_ += n;
  if (filled_ == buffer_->size() && filled_ > 0) {
    // The first part needs no slot check: nothing runs yet and the limit is at least 1.
    if (state_ == State::Started) {
      auto upload = store_->put_multipart(path_);
      if (!upload) return std::unexpected(store_error(std::move(upload.error())));
      upload_ = std::move(*upload);
      state_ = State::InProgress;
    } else {
      QUARN_TRY(wait_for_slot());
    }
    size_t index = next_part_++;
    start_part(index, take_buffer(index), std::chrono::milliseconds(0));
  }
  QUARN_TRY(collect(false));
  return n;
}

Result<void> ObjectWriter::flush() {
  // Only parts already started are waited for; bytes in a partly filled buffer stay there until it
  // fills or shutdown sends them.
  if (state_ == State::InProgress) return wait_all();
  return {};
}

Result<void> ObjectWriter::flush_finished() {
  if (state_ == State::InProgress) return collect(false);
  return {};
}

Result<void> ObjectWriter::shutdown() {
  if (state_ == State::Done) return {};
  if (state_ == State::Started) {
    buffer_->resize(filled_);
    Bytes payload(std::shared_ptr<const std::string>(std::move(buffer_)));
    buffer_ = std::make_shared<std::string>();
    filled_ = 0;
    auto put = store_->put(path_, std::move(payload));
    if (!put) return std::unexpected(store_error(std::move(put.error())));
    state_ = State::Done;
    return {};
  }
  if (state_ == State::InProgress) {
    // An object that ended exactly on a buffer's edge has nothing left, and no empty part is sent
    // for it.
    if (filled_ > 0) {
      QUARN_TRY(wait_for_slot());
      size_t index = next_part_++;
      start_part(index, take_buffer(index), std::chrono::milliseconds(0));
    }
    QUARN_TRY(wait_all());
    // From here a second shutdown only repeats complete(): the parts are all up and are not sent
    // again.
    state_ = State::Completing;
  }
  auto completed = upload_->complete();
  if (!completed) return std::unexpected(store_error(std::move(completed.error())));
  state_ = State::Done;
  return {};
}

}  // namespace quarn_io
