#include "quarn-table/external_manifest.h"

#include <fmt/format.h>

#include "platform/base/log.h"

namespace quarn_table {

using quarn_core::QuarnError;
using quarn_core::QuarnErrorKind;

namespace {

QuarnError io(objstore::Error error) {
  return QuarnError::io(quarn_core::make_boxed_error(std::move(error)));
}

bool is_not_found(const objstore::Error& error) {
  return error.kind() == objstore::ErrorKind::NotFound;
}

bool is_final_path(const quarn_io::Path& path) {
  return path.extension() == "manifest";
}

// The staged manifest's size: the entry's, else the staged object's.
Result<uint64_t> staged_size(objstore::ObjectStore& store, const ManifestLocation& location) {
  if (location.size) return *location.size;
  auto head = store.head(location.path);
  if (!head) return std::unexpected(io(std::move(head.error())));
  return head->size;
}

// Whether the final object is there and holds the staged manifest's `size` bytes.
Result<bool> final_in_place(objstore::ObjectStore& store, const quarn_io::Path& final_path,
                            uint64_t size) {
  auto head = store.head(final_path);
  if (head) return head->size == size;
  if (is_not_found(head.error())) return false;
  return std::unexpected(io(std::move(head.error())));
}

QuarnError outcome_unknown(uint64_t version, std::string text) {
  return QuarnError::commit_outcome_unknown(
      version, quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

}  // namespace

Result<std::optional<std::pair<uint64_t, std::string>>> ExternalManifestStore::get_latest_version(
    const std::string& base_uri) {
  QUARN_ASSIGN_OR_RETURN(std::optional<ManifestLocation> location, get_latest_location(base_uri));
  if (!location) return std::nullopt;
  return std::pair<uint64_t, std::string>{location->version, location->path.as_str()};
}

Result<quarn_io::Path> finalize_staged_manifest(objstore::ObjectStore& store,
                                                ExternalManifestStore& external,
                                                const quarn_io::Path& base, uint64_t version,
                                                const quarn_io::Path& staging, uint64_t size,
                                                ManifestNamingScheme scheme) {
  quarn_io::Path final_path = manifest_path_for_version(base, scheme, version);
  // A final object already in place is not written again. Otherwise the staged bytes are
  // read and put under the final name rather than copied by the store: a store whose copy
  // is not atomic removes the target before it reads the source, so a second finaliser's
  // copy that lost its source half-way (the first finaliser deletes it) would destroy the
  // finished manifest. A put of the same bytes leaves them whole whoever writes last.
  QUARN_ASSIGN_OR_RETURN(bool placed, final_in_place(store, final_path, size));
  if (!placed) {
    auto staged = store.get(staging);
    if (!staged) {
      if (!is_not_found(staged.error())) return std::unexpected(io(std::move(staged.error())));
      // Gone: another process finalised this version first, which it did only after its
      // final object had landed. Anything else is a lost manifest, never an answer.
      QUARN_ASSIGN_OR_RETURN(placed, final_in_place(store, final_path, size));
      if (placed) return final_path;
      return std::unexpected(QuarnError::corrupt_file(
          final_path.as_str(),
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "the staged manifest {} of version {} is gone, and the final manifest does not "
              "hold its {} bytes",
              staging.as_str(), version, size)))));
    }
    if (auto put = store.put(final_path, std::move(staged->bytes)); !put)
      return std::unexpected(io(std::move(put.error())));
  }
  QUARN_TRY(external.put_if_exists(base.as_str(), version, final_path.as_str(), size));
  if (auto deleted = store.delete_object(staging); !deleted && !is_not_found(deleted.error())) {
    return std::unexpected(io(std::move(deleted.error())));
  }
  return final_path;
}

std::string ExternalManifestCommitHandler::name() const {
  return "ExternalManifestCommitHandler { external_manifest_store: " +
         external_manifest_store_->to_string() + " }";
}

Result<ManifestLocation> ExternalManifestCommitHandler::latest_manifest_location(
    const quarn_io::Path& base, const quarn_io::ObjectStore& store) {
  QUARN_ASSIGN_OR_RETURN(std::optional<ManifestLocation> found,
                         external_manifest_store_->get_latest_location(base.as_str()));
  // Nothing is registered from a listing: only a version lookup adds entries.
  if (!found) return list_manifest_locations(store, base);
  if (is_final_path(found->path)) return *found;
  QUARN_ASSIGN_OR_RETURN(uint64_t size, staged_size(*store.inner, *found));
  QUARN_ASSIGN_OR_RETURN(
      quarn_io::Path final_path,
      finalize_staged_manifest(*store.inner, *external_manifest_store_, base, found->version,
                               found->path, size, found->naming_scheme));
  return ManifestLocation{found->version, std::move(final_path), size, found->naming_scheme};
}

Result<uint64_t> ExternalManifestCommitHandler::latest_version_number(
    const quarn_io::Path& base, const quarn_io::ObjectStore& store) {
  QUARN_ASSIGN_OR_RETURN(auto latest, external_manifest_store_->get_latest_version(base.as_str()));
  if (latest) return latest->first;
  QUARN_ASSIGN_OR_RETURN(ManifestLocation listed, list_manifest_locations(store, base));
  return listed.version;
}

Result<ManifestLocation> ExternalManifestCommitHandler::version_manifest_location(
    const quarn_io::Path& base, uint64_t version, objstore::ObjectStore& store) {
  auto found = external_manifest_store_->get_manifest_location(base.as_str(), version);
  if (found) {
    if (is_final_path(found->path)) return *found;
    QUARN_ASSIGN_OR_RETURN(uint64_t size, staged_size(store, *found));
    ManifestNamingScheme scheme = is_v2_manifest_name(found->path.filename())
                                      ? ManifestNamingScheme::V2
                                      : ManifestNamingScheme::V1;
    QUARN_ASSIGN_OR_RETURN(quarn_io::Path final_path,
                           finalize_staged_manifest(store, *external_manifest_store_, base, version,
                                                    found->path, size, scheme));
    return ManifestLocation{version, std::move(final_path), size, found->naming_scheme};
  }
  if (found.error().kind() != QuarnErrorKind::NotFound)
    return std::unexpected(std::move(found.error()));

  // No entry: a version written before the store was in use. Find it on storage and
  // register it, so later lookups are answered by the store.
  auto resolved = CommitHandler::version_manifest_location(base, version, store);
  if (!resolved) {
    return std::unexpected(QuarnError::not_found(base.as_str() + "@" + std::to_string(version)));
  }
  auto head = store.head(resolved->path);
  if (!head) {
    if (is_not_found(head.error()))
      return std::unexpected(QuarnError::not_found(resolved->path.as_str()));
    return std::unexpected(io(std::move(head.error())));
  }
  if (auto registered = external_manifest_store_->put_if_not_exists(
          base.as_str(), version, resolved->path.as_str(), head->size);
      !registered) {
    base::log_warn(kExternalManifestLogTarget,
                   "could not update external manifest store during load, with error: {}",
                   registered.error().to_string());
  }
  ManifestNamingScheme scheme = is_v2_manifest_name(resolved->path.filename())
                                    ? ManifestNamingScheme::V2
                                    : ManifestNamingScheme::V1;
  return ManifestLocation{version, resolved->path, head->size, scheme};
}

CommitResult<quarn_io::Path> ExternalManifestCommitHandler::commit(
    Manifest& manifest, const std::vector<IndexMetadata>* indices, const quarn_io::Path& base,
    const quarn_io::ObjectStore& store, const ManifestWriter& writer, ManifestNamingScheme scheme) {
  quarn_io::Path final_path = manifest_path_for_version(base, scheme, manifest.version);
  auto staging = make_staging_path(final_path);
  if (!staging) return std::unexpected(CommitFailure::other(std::move(staging.error())));
  auto written = writer(store, manifest, indices, *staging);
  if (!written) return std::unexpected(CommitFailure::other(std::move(written.error())));

  auto claimed = external_manifest_store_->put_if_not_exists(base.as_str(), manifest.version,
                                                             staging->as_str(), *written);
  if (!claimed) {
    if (!external_manifest_store_->claim_refused(claimed.error())) {
      // The claim may have landed and point at the staged object: keep it for the repair.
      return std::unexpected(CommitFailure::other(outcome_unknown(
          manifest.version,
          fmt::format("the claim of the version got no clear answer ({}); the staged manifest "
                      "{} stays for the next reader",
                      claimed.error().to_string(), staging->as_str()))));
    }
    if (auto deleted = store.inner->delete_object(*staging);
        !deleted && !is_not_found(deleted.error())) {
      return std::unexpected(CommitFailure::other(io(std::move(deleted.error()))));
    }
    return std::unexpected(CommitFailure::conflict());
  }
  auto finalized = finalize_staged_manifest(*store.inner, *external_manifest_store_, base,
                                            manifest.version, *staging, *written, scheme);
  if (!finalized) {
    // The claim landed, so the version is this writer's; the next reader finishes it.
    return std::unexpected(CommitFailure::other(outcome_unknown(
        manifest.version,
        fmt::format("the version is claimed, but finishing its manifest {} failed ({}); the "
                    "next reader finishes it",
                    staging->as_str(), finalized.error().to_string()))));
  }
  return *finalized;
}

Result<void> ExternalManifestCommitHandler::delete_table_entries(const quarn_io::Path& base) {
  return external_manifest_store_->delete_all(base.as_str());
}

}  // namespace quarn_table
