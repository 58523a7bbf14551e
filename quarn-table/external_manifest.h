#pragma once

// Commits through an external store of manifest locations, for object stores without an
// atomic create-only write. The store's entry for (base URI, version) is the commit
// record and the manifest under "_versions" is made to follow it:
//
//   commit    write the manifest under a staging name, claim the version with a
//             create-if-absent entry pointing at it, then finalise
//   finalise  put the staged bytes under the final name (read and written, not copied by
//             the store, whose copy need not be atomic), repoint the entry, delete the
//             staged object
//   readers   a staged entry met by a lookup is finalised there (repair), so a commit
//             interrupted after its claim is never lost
//
// Finalisation is idempotent and may run in any number of processes at once. The handler
// keeps no state of its own; the store is shared and thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quarn-table/commit.h"

namespace quarn_table {

inline constexpr std::string_view kExternalManifestLogTarget =
    "quarn_table::io::commit::external_manifest";

// Entries keyed by (base URI text, version), each holding an object path and a size.
class ExternalManifestStore {
 public:
  virtual ~ExternalManifestStore() = default;
  virtual std::string to_string() const = 0;

  // `NotFound` when there is no entry.
  virtual Result<std::string> get_manifest_path(const std::string& base_uri, uint64_t version) = 0;
  virtual Result<ManifestLocation> get_manifest_location(const std::string& base_uri,
                                                         uint64_t version) = 0;
  // The (version, path) of the entry with the highest version.
  virtual Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri);
  virtual Result<std::optional<ManifestLocation>> get_latest_location(
      const std::string& base_uri) = 0;
  // Fails when the entry exists or the store fails; `claim_refused` tells the two apart.
  virtual Result<void> put_if_not_exists(const std::string& base_uri, uint64_t version,
                                         const std::string& path, uint64_t size) = 0;
  // Fails when the entry is absent or the store fails.
  virtual Result<void> put_if_exists(const std::string& base_uri, uint64_t version,
                                     const std::string& path, uint64_t size) = 0;
  virtual Result<void> delete_all(const std::string& base_uri) = 0;

  // Whether a failure of `put_if_not_exists` says the entry already exists. Any other
  // failure (a lost answer, a time-out) leaves open whether the claim landed.
  virtual bool claim_refused(const quarn_core::QuarnError& error) const = 0;
};
using ExternalManifestStorePtr = std::shared_ptr<ExternalManifestStore>;

// Puts the staged manifest's bytes under its final name and repoints the entry; the final
// path. A final object that already holds `size` bytes is not written again (the entry is
// still repointed and the staged object removed). A staged object found gone was finalised
// by another process: its final path is returned without touching the store once a HEAD
// shows the final object in place, and `CorruptFile` naming it otherwise.
Result<quarn_io::Path> finalize_staged_manifest(objstore::ObjectStore& store,
                                                ExternalManifestStore& external,
                                                const quarn_io::Path& base, uint64_t version,
                                                const quarn_io::Path& staging, uint64_t size,
                                                ManifestNamingScheme scheme);

class ExternalManifestCommitHandler final : public CommitHandler {
 public:
  explicit ExternalManifestCommitHandler(ExternalManifestStorePtr external_manifest_store)
      : external_manifest_store_(std::move(external_manifest_store)) {}

  // "ExternalManifestCommitHandler { external_manifest_store: … }"
  std::string name() const override;
  Result<ManifestLocation> latest_manifest_location(const quarn_io::Path& base,
                                                    const quarn_io::ObjectStore& store) override;
  // The store's highest version as stored (a staged entry is not repaired here); without
  // entries, the newest manifest on storage.
  Result<uint64_t> latest_version_number(const quarn_io::Path& base,
                                         const quarn_io::ObjectStore& store) override;
  Result<ManifestLocation> version_manifest_location(const quarn_io::Path& base, uint64_t version,
                                                     objstore::ObjectStore& store) override;
  // A claim the store refuses is a conflict, and the staged object is removed. A claim
  // whose outcome is unknown is `CommitOutcomeUnknown` and keeps the staged object: the
  // entry may point at it, and the next reader finishes the commit. A claim that landed
  // but could not be finished is `CommitOutcomeUnknown` too.
  CommitResult<quarn_io::Path> commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                                      const quarn_io::Path& base,
                                      const quarn_io::ObjectStore& store,
                                      const ManifestWriter& writer,
                                      ManifestNamingScheme scheme) override;
  Result<void> delete_table_entries(const quarn_io::Path& base) override;

  const ExternalManifestStorePtr& external_manifest_store() const {
    return external_manifest_store_;
  }

 private:
  ExternalManifestStorePtr external_manifest_store_;
};

}  // namespace quarn_table
