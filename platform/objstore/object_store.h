#pragma once

// The object-store interface: every byte the engine reads or writes goes through one.
//
// A store is thread-safe and shared through `std::shared_ptr<ObjectStore>`. Every
// operation blocks its caller until the store has answered and returns its value or an
// `Error`; concurrency is the caller's: any number of threads may call one store at once.
// Listings and bulk deletes are pulled streams (`Stream<T>::next`), which fetch further
// pages only when asked; a stream or an upload must not outlive the store that made it.
// A `MultipartUpload` belongs to one writer, but its `put_part` may be called from
// several threads at once, each with its own part index.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objstore/bytes.h"
#include "platform/objstore/error.h"
#include "platform/objstore/path.h"

namespace objstore {

using Timestamp = std::chrono::system_clock::time_point;

struct ObjectMeta {
  Path location;
  Timestamp last_modified;
  uint64_t size = 0;
  std::optional<std::string> e_tag;    // opaque; compare for equality only
  std::optional<std::string> version;  // the store's object version, where it keeps them
};

struct ListResult {
  std::vector<Path> common_prefixes;  // the "directories" one level below the prefix
  std::vector<ObjectMeta> objects;    // the objects directly below the prefix
};

// A half-open byte range [start, end).
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end > start ? end - start : 0; }
  bool operator==(const Range&) const = default;
};

// The bytes a get asks for: a bounded range, everything from an offset, or the last n.
struct GetRange {
  enum class Kind { Bounded, Offset, Suffix };
  Kind kind = Kind::Bounded;
  uint64_t first = 0;   // start (Bounded, Offset) or length (Suffix)
  uint64_t second = 0;  // end (Bounded)

  static GetRange bounded(uint64_t start, uint64_t end) { return {Kind::Bounded, start, end}; }
  static GetRange offset(uint64_t start) { return {Kind::Offset, start, 0}; }
  static GetRange suffix(uint64_t length) { return {Kind::Suffix, length, 0}; }

  // The range within an object of `size` bytes. A bounded range past the end is cut at
  // the end; a start at or past the end (for a non-empty range) is NotSupported with
  // the text "Range started at {start} and ended at {end} but object was {size} bytes".
  Result<Range> resolve(uint64_t size) const;
};

struct GetOptions {
  std::optional<std::string> if_match;       // entity tag that must match ("*" for any)
  std::optional<std::string> if_none_match;  // entity tag that must not match
  std::optional<Timestamp> if_modified_since;
  std::optional<Timestamp> if_unmodified_since;
  std::optional<GetRange> range;
  std::optional<std::string> version;
  bool head = false;  // metadata only, no bytes
};

struct GetResult {
  ObjectMeta meta;
  Range range;  // the bytes of the object that `bytes` holds
  Bytes bytes;
};

// Overwrite: replace whatever is there. Create: fail with AlreadyExists when the object
// exists. Update: replace only the object version named (Precondition otherwise).
enum class PutMode { Overwrite, Create, Update };

struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  UpdateVersion update;  // for PutMode::Update
  std::optional<std::string> content_type;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutMultipartOptions {
  std::optional<std::string> content_type;
};

// One multipart upload. Parts are numbered from 0 by the caller; completion joins parts
// 0..n-1 in index order (a gap is an error). Every part but the last must hold at least
// 5 MiB on the cloud stores. Until `complete` succeeds, no reader sees the object. An
// upload neither completed nor aborted may leave parts behind on cloud stores (local and
// memory stores clean up when it is destroyed).
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  // Thread-safe; a part index given twice keeps the later bytes.
  virtual Result<void> put_part(size_t part_index, Bytes data) = 0;
  virtual Result<PutResult> complete() = 0;
  virtual Result<void> abort() = 0;
};

// A pulled stream: `next()` yields an item, an error, or std::nullopt at the end. After
// an error the stream may or may not go on; callers usually stop.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::optional<Result<T>> next() = 0;
};
template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// A stream over the items of a vector.
template <class T>
StreamPtr<T> vector_stream(std::vector<Result<T>> items);
// A stream whose items come from calling `pull` until it returns std::nullopt.
template <class T>
StreamPtr<T> function_stream(std::function<std::optional<Result<T>>()> pull);
// Every item of a stream, or its first error.
template <class T>
Result<std::vector<T>> collect(Stream<T>& stream);

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Display text, such as "LocalFileSystem(/data)" or "AmazonS3(bucket)". Never shows
  // a secret.
  virtual std::string to_string() const = 0;

  virtual Result<PutResult> put_opts(const Path& location, Bytes payload,
                                     const PutOptions& options) = 0;
  Result<PutResult> put(const Path& location, Bytes payload) {
    return put_opts(location, std::move(payload), {});
  }

  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) = 0;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const Path& location) {
    return put_multipart_opts(location, {});
  }

  // NotFound when there is no object; Precondition / NotModified for failed conditions.
  virtual Result<GetResult> get_opts(const Path& location, const GetOptions& options) = 0;
  Result<GetResult> get(const Path& location) { return get_opts(location, {}); }
  // The bytes [range.start, range.end): exactly that many, or an error when the object
  // is shorter. An empty range returns no bytes without asking the store.
  virtual Result<Bytes> get_range(const Path& location, Range range);
  virtual Result<std::vector<Bytes>> get_ranges(const Path& location,
                                                std::span<const Range> ranges);
  // Size, last modified, entity tag, version. NotFound when there is no object.
  virtual Result<ObjectMeta> head(const Path& location);

  // NotFound when the store can tell that there was no object (local, memory, Azure,
  // Google Cloud Storage); S3 cannot and succeeds.
  virtual Result<void> delete_object(const Path& location) = 0;
  // Deletes every location the input yields, in batches where the store has a bulk
  // request; yields each deleted location or the error for it. Lazy: nothing is deleted
  // before the output is pulled.
  virtual StreamPtr<Path> delete_stream(StreamPtr<Path> locations);

  // Every object below `prefix` at any depth (everything when absent), in no fixed order
  // (lexical on the cloud stores and the memory store).
  virtual StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) = 0;
  // As `list`, only the objects whose location sorts after `offset`.
  virtual StreamPtr<ObjectMeta> list_with_offset(const std::optional<Path>& prefix,
                                                 const Path& offset);
  // The direct children of `prefix`: sub-prefixes and objects.
  virtual Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) = 0;

  // Copies overwrite the target; the *_if_not_exists forms fail with AlreadyExists when
  // it exists. Renames are atomic on the local and memory stores; the cloud stores copy
  // and then delete the source, so a failure in between leaves both objects.
  virtual Result<void> copy(const Path& from, const Path& to) = 0;
  virtual Result<void> copy_if_not_exists(const Path& from, const Path& to) = 0;
  virtual Result<void> rename(const Path& from, const Path& to);
  virtual Result<void> rename_if_not_exists(const Path& from, const Path& to);

  // Removes what writes that never finished (their process killed, say) left below
  // `prefix` (everywhere when absent) and no listing shows, when last changed before
  // `before`; the bytes freed. Only the local store leaves such remains (its staging
  // files); the others remove nothing. A write still running keeps changing its remains,
  // so a `before` well in the past spares it.
  virtual Result<uint64_t> remove_abandoned_writes(const std::optional<Path>& prefix,
                                                   Timestamp before);

  // Removes the folder `folder` when nothing is left in it, then each folder above it that
  // is left empty, up to but not including `stop` (an ancestor of `folder`); the number of
  // folders removed. A folder that still holds something, or is gone already, ends the
  // walk. Only the local store has folders (the others remove nothing), and there an
  // emptied folder otherwise stays for good, since a listing shows no folders.
  virtual Result<size_t> remove_empty_folders(const Path& folder, const Path& stop);
};

using ObjectStorePtr = std::shared_ptr<ObjectStore>;

// The locations of a listing, as the input of `delete_stream`.
StreamPtr<Path> locations_of(StreamPtr<ObjectMeta> listing);

// ---- templates ----

namespace internal {
template <class T>
class VectorStream final : public Stream<T> {
 public:
  explicit VectorStream(std::vector<Result<T>> items) : items_(std::move(items)) {}
  std::optional<Result<T>> next() override {
    if (index_ >= items_.size()) return std::nullopt;
    return std::move(items_[index_++]);
  }

 private:
  std::vector<Result<T>> items_;
  size_t index_ = 0;
};

template <class T>
class FunctionStream final : public Stream<T> {
 public:
  explicit FunctionStream(std::function<std::optional<Result<T>>()> pull)
      : pull_(std::move(pull)) {}
  std::optional<Result<T>> next() override { return pull_(); }

 private:
  std::function<std::optional<Result<T>>()> pull_;
};
}  // namespace internal

template <class T>
StreamPtr<T> vector_stream(std::vector<Result<T>> items) {
  return std::make_unique<internal::VectorStream<T>>(std::move(items));
}

template <class T>
StreamPtr<T> function_stream(std::function<std::optional<Result<T>>()> pull) {
  return std::make_unique<internal::FunctionStream<T>>(std::move(pull));
}

template <class T>
Result<std::vector<T>> collect(Stream<T>& stream) {
  std::vector<T> out;
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace objstore
