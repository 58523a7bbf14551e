/*
 * Carries out whole-object and folder operations on an object store, keeping nothing between
 * calls. Object bytes travel through the reader and writer factories, while metadata, listing,
 * copy and delete calls go to store.inner and have their errors translated by converted or at the
 * point of failure. Multi-item listings and bulk deletes are streams, which the functions pull one
 * item at a time and abandon at the first error.
 */
#include "quarn-io/store_ops.h"

#include <filesystem>

#include "quarn-core/error.h"

namespace quarn_io {
namespace {

using quarn_core::object_storage_error_to_quarn_error;

// Moves the value or the translated error out of the result, so the callers below can return it or
// pass it to QUARN_ASSIGN_OR_RETURN.
template <class T>
Result<T> converted(objstore::Result<T> result) {
  if (!result)
    return std::unexpected(object_storage_error_to_quarn_error(std::move(result.error())));
  // A void result has no value to move, so this choice must be made at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Result<ReaderPtr> open_with_size(const ObjectStore& store, const Path& path, uint64_t size) {
  return open_object_reader(store, path, size);
}

Result<Bytes> read_one_all(const ObjectStore& store, const Path& path) {
  QUARN_ASSIGN_OR_RETURN(ReaderPtr reader, open_object_reader(store, path));
  return converted(reader->get_all());
}

Result<std::unique_ptr<ObjectWriter>> create_object_writer(const ObjectStore& store,
                                                           const Path& path) {
  return ObjectWriter::create(store, path);
}

Result<void> put(const ObjectStore& store, const Path& path, std::string_view bytes) {
  QUARN_ASSIGN_OR_RETURN(auto writer, create_object_writer(store, path));
  // A failed write returns before shutdown, so this function never completes an object from part
  // of the bytes.
  QUARN_TRY(write_all(*writer, bytes));
  return writer->shutdown();
}

Result<void> delete_object(const ObjectStore& store, const Path& path) {
  return converted(store.inner->delete_object(path));
}

Result<void> copy(const ObjectStore& store, const Path& from, const Path& to) {
  return converted(store.inner->copy(from, to));
}

Result<std::vector<std::string>> read_dir(const ObjectStore& store, std::string_view dir) {
  auto path = Path::parse(dir);
  if (!path) return std::unexpected(quarn_core::path_error_to_quarn_error(path.error()));
  QUARN_ASSIGN_OR_RETURN(auto listing, converted(store.inner->list_with_delimiter(*path)));
  std::vector<std::string> names;
  for (const Path& prefix : listing.common_prefixes) names.emplace_back(prefix.filename());
  for (const auto& object : listing.objects) names.emplace_back(object.location.filename());
  return names;
}

Result<std::vector<objstore::ObjectMeta>> read_dir_all(const ObjectStore& store, const Path& dir,
                                                       std::optional<objstore::Timestamp> before) {
  auto listing = store.inner->list(dir);
  std::vector<objstore::ObjectMeta> out;
  while (auto item = listing->next()) {
    // An empty item ends the stream, while an item holding an error ends the call and drops the
    // entries gathered so far.
    if (!*item)
      return std::unexpected(object_storage_error_to_quarn_error(std::move(item->error())));
    // With a limit of 100, an object stamped 99 is kept and one stamped 100 is skipped.
    if (before && !((*item)->last_modified < *before)) continue;
    out.push_back(std::move(**item));
  }
  return out;
}

Result<bool> exists(const ObjectStore& store, const Path& path) {
  auto meta = store.inner->head(path);
  if (meta) return true;
  if (meta.error().kind() == objstore::ErrorKind::NotFound) return false;
  return std::unexpected(object_storage_error_to_quarn_error(std::move(meta.error())));
}

Result<uint64_t> size(const ObjectStore& store, const Path& path) {
  QUARN_ASSIGN_OR_RETURN(auto meta, converted(store.inner->head(path)));
  return meta.size;
}

Result<void> remove_dir_all(const ObjectStore& store, const Path& dir) {
  if (store.scheme == "file") {
    // The object path of a local folder is its absolute path without the leading "/":
    // taken as it is, it would name a folder below the working folder.
    auto local = dir.to_filesystem_path("/");
    if (!local) return std::unexpected(quarn_core::path_error_to_quarn_error(local.error()));
    std::error_code ec;
    // remove_all treats a missing folder as success, so absence has to be detected first. If the
    // check itself fails, control falls through to the removal, which sets ec afresh.
    if (!std::filesystem::exists(*local, ec) && !ec) {
      return std::unexpected(QuarnError::not_found(dir.as_str()));
    }
    std::filesystem::remove_all(*local, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(QuarnError::not_found(dir.as_str()));
    }
    if (ec)
      return std::unexpected(quarn_core::io_error_to_quarn_error(ec, "remove " + local->string()));
    return {};
  }
  // The delete stream has to be drained for its failures to be seen. Objects deleted before an
  // error stay deleted, and an empty listing counts as success, unlike a missing local folder.
  auto deleted = store.inner->delete_stream(objstore::locations_of(store.inner->list(dir)));
  while (auto item = deleted->next()) {
    if (!*item)
      return std::unexpected(object_storage_error_to_quarn_error(std::move(item->error())));
  }
  return {};
}

}  // namespace quarn_io
