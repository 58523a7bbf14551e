/*
 * Mirrors the writes of a primary object store to a secondary one and answers reads and listings
 * from the primary alone. Writes go to the secondary first and reach the primary only if that
 * worked, so what readers find in the primary has already been mirrored; upload parts are the
 * exception and go to both at once. Objects named "_latest.manifest" skip the secondary.
 * `MirroringObjectStoreWrapper` holds the secondary and combines it with each primary it is given,
 * and `MirroringUpload` carries the mirroring through a multipart upload.
 */
#include "quarndb/mirroring_store.h"

#include <fmt/format.h>

#include "quarn-io/io_pool.h"

namespace quarndb {

using objstore::Bytes;
using objstore::Path;
using objstore::Result;

// Only the last segment counts, so the rule holds in every folder. The root is ruled out before
// its file name is asked for.
bool primary_only_path(const Path& path) {
  return !path.is_root() && path.filename() == "_latest.manifest";
}

std::string MirroringObjectStore::debug() const {
  return fmt::format("MirroringObjectStore {{ primary: {}, secondary: {} }}", primary_->to_string(),
                     secondary_->to_string());
}

std::string MirroringObjectStore::to_string() const {
  return fmt::format("MirrowingObjectStore\nprimary:\n{}secondary:\n{}", primary_->to_string(),
                     secondary_->to_string());
}

Result<objstore::PutResult> MirroringObjectStore::put_opts(const Path& location, Bytes payload,
                                                           const objstore::PutOptions& options) {
  if (primary_only_path(location)) return primary_->put_opts(location, std::move(payload), options);
  // The payload's bytes are shared by both puts, not copied.
  objstore::PutOptions copied = options;
  // An error returns here with the primary untouched. If the primary's put fails afterwards, the
  // secondary keeps its object; nothing is rolled back.
  QUARN_TRY(secondary_->put_opts(location, payload, copied));
  return primary_->put_opts(location, std::move(payload), options);
}

Result<std::unique_ptr<objstore::MultipartUpload>> MirroringObjectStore::put_multipart_opts(
    const Path& location, const objstore::PutMultipartOptions& options) {
  if (primary_only_path(location)) return primary_->put_multipart_opts(location, options);
  objstore::PutMultipartOptions copied = options;
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<objstore::MultipartUpload> secondary,
                         secondary_->put_multipart_opts(location, copied));
  // On failure the secondary's upload is dropped here, which cleans it up.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<objstore::MultipartUpload> primary,
                         primary_->put_multipart_opts(location, options));
  // The upload receives both stores along with their uploads, so the stores stay alive for as long
  // as parts are being sent.
  return std::make_unique<MirroringUpload>(primary_, std::move(primary), secondary_,
                                           std::move(secondary));
}

Result<objstore::GetResult> MirroringObjectStore::get_opts(const Path& location,
                                                           const objstore::GetOptions& options) {
  return primary_->get_opts(location, options);
}

Result<objstore::ObjectMeta> MirroringObjectStore::head(const Path& location) {
  return primary_->head(location);
}

Result<void> MirroringObjectStore::delete_object(const Path& location) {
  if (primary_only_path(location)) return primary_->delete_object(location);
  Result<void> mirrored = secondary_->delete_object(location);
  // An object the secondary does not hold must not block its removal from the primary. Any other
  // error stops here, with the primary's object still in place.
  if (!mirrored && mirrored.error().kind() != objstore::ErrorKind::NotFound) return mirrored;
  return primary_->delete_object(location);
}

objstore::StreamPtr<objstore::ObjectMeta> MirroringObjectStore::list(
    const std::optional<Path>& prefix) {
  return primary_->list(prefix);
}

Result<objstore::ListResult> MirroringObjectStore::list_with_delimiter(
    const std::optional<Path>& prefix) {
  return primary_->list_with_delimiter(prefix);
}

Result<void> MirroringObjectStore::copy(const Path& from, const Path& to) {
  // The destination decides, because that is the object being written.
  if (primary_only_path(to)) return primary_->copy(from, to);
  QUARN_TRY(secondary_->copy(from, to));
  return primary_->copy(from, to);
}

Result<void> MirroringObjectStore::copy_if_not_exists(const Path& from, const Path& to) {
  if (primary_only_path(to)) return primary_->copy_if_not_exists(from, to);
  // A plain copy, which replaces whatever the secondary holds at `to`; whether the destination
  // already exists is judged by the primary alone.
  QUARN_TRY(secondary_->copy(from, to));
  return primary_->copy_if_not_exists(from, to);
}

Result<void> MirroringUpload::put_part(size_t part_index, Bytes data) {
  // The primary's part is requested first and runs while the secondary's is made here.
  // When the secondary fails, the primary's part is left to finish on its own: the task
  // holds the upload and its store, so neither goes away under it.
  runtime::Future<Result<void>> primary_part =
      quarn_io::io_pool().spawn_blocking([store = primary_store_, upload = primary_, part_index,
                                          data]() { return upload->put_part(part_index, data); });
  QUARN_TRY(secondary_->put_part(part_index, std::move(data)));
  // The result has two layers: the outer one says whether the task finished, the inner one is the
  // primary's own answer for the part. A task that did not finish is reported as a join error.
  auto joined = primary_part.get();
  if (!joined) return std::unexpected(objstore::Error::join_error(joined.error().message()));
  return std::move(*joined);
}

Result<objstore::PutResult> MirroringUpload::complete() {
  // The primary is completed last, so its object does not appear before the mirrored one is whole.
  QUARN_TRY(secondary_->complete());
  return primary_->complete();
}

Result<void> MirroringUpload::abort() {
  QUARN_TRY(secondary_->abort());
  return primary_->abort();
}

std::string MirroringObjectStoreWrapper::debug() const {
  return fmt::format("MirroringObjectStoreWrapper {{ secondary: {} }}", secondary_->to_string());
}

std::shared_ptr<objstore::ObjectStore> MirroringObjectStoreWrapper::mirroring_wrap(
    objstore::ObjectStorePtr primary) const {
  return std::make_shared<MirroringObjectStore>(std::move(primary), secondary_);
}

quarn_io::StoreWrapper MirroringObjectStoreWrapper::as_store_wrapper() const {
  // Captures the secondary's pointer and not `this`, so the returned function may outlive the
  // wrapper that made it.
  return [secondary = secondary_](std::shared_ptr<objstore::ObjectStore> primary) {
    return MirroringObjectStoreWrapper(secondary).mirroring_wrap(std::move(primary));
  };
}

}  // namespace quarndb
