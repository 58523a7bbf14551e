#pragma once

// Commit handlers: how a new version's manifest is stored so that at most one writer wins
// each version, and how versions resolve to manifest locations.
//
//   RenameCommitHandler          writes a staging object, then renames it into place only
//                                if the final name is free (local folders)
//   ConditionalPutCommitHandler  builds the bytes in memory and puts them create-only
//                                (cloud stores, memory, local files through the store)
//   UnsafeCommitHandler          writes in place; concurrent writers overwrite each other
//   ExternalManifestCommitHandler claims versions in an external store of manifest
//                                locations ("s3+ddb" tables, external_manifest.h)
//
// The handlers keep no state and are thread-safe; one instance may serve any number of
// tables.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn-io/commit_handler.h"
#include "quarn-table/manifest.h"
#include "quarn-table/naming.h"

namespace quarn_table {

// The failure side of `commit`: `Conflict` (the version exists; nothing of this attempt is
// left visible) or `Other` with its error, which is `CommitOutcomeUnknown` when the commit
// may have landed (the store could not tell whether its one committing write took effect).
struct CommitFailure {
  enum class Kind { Conflict, Other };
  Kind kind = Kind::Other;
  std::optional<quarn_core::QuarnError> error;
  static CommitFailure conflict() { return CommitFailure{Kind::Conflict, std::nullopt}; }
  static CommitFailure other(quarn_core::QuarnError error) {
    return CommitFailure{Kind::Other, std::move(error)};
  }
};
template <class T>
using CommitResult = std::expected<T, CommitFailure>;

// Writes `manifest` (and the index list, when given) at the path; returns the bytes written.
using ManifestWriter =
    std::function<Result<uint64_t>(const quarn_io::ObjectStore&, Manifest&,
                                   const std::vector<IndexMetadata>*, const quarn_io::Path&)>;
// `store_manifest_file` as a `ManifestWriter`.
ManifestWriter default_manifest_writer();

// The final path's text, "-", and a fresh random UUID.
Result<quarn_io::Path> make_staging_path(const quarn_io::Path& final_path);

class CommitHandler : public quarn_io::CommitHandler {
 public:
  virtual std::string name() const = 0;
  virtual Result<ManifestLocation> latest_manifest_location(const quarn_io::Path& base,
                                                            const quarn_io::ObjectStore& store);
  Result<quarn_io::Path> latest_manifest_path(const quarn_io::Path& base,
                                              const quarn_io::ObjectStore& store);
  virtual Result<uint64_t> latest_version_number(const quarn_io::Path& base,
                                                 const quarn_io::ObjectStore& store);
  Result<quarn_io::Path> version_manifest_path(const quarn_io::Path& base, uint64_t version,
                                               objstore::ObjectStore& store);
  // Detached versions resolve without a request; otherwise the V2 name when it exists,
  // else the V1 name (not looked up).
  virtual Result<ManifestLocation> version_manifest_location(const quarn_io::Path& base,
                                                             uint64_t version,
                                                             objstore::ObjectStore& store);
  // The objects of "_versions" whose extension is exactly "manifest".
  virtual Result<std::vector<quarn_io::Path>> list_manifest_paths(const quarn_io::Path& base,
                                                                  objstore::ObjectStore& store);
  virtual CommitResult<quarn_io::Path> commit(Manifest& manifest,
                                              const std::vector<IndexMetadata>* indices,
                                              const quarn_io::Path& base,
                                              const quarn_io::ObjectStore& store,
                                              const ManifestWriter& writer,
                                              ManifestNamingScheme scheme) = 0;
  virtual Result<void> delete_table_entries(const quarn_io::Path& base);
};
using CommitHandlerPtr = std::shared_ptr<CommitHandler>;

CommitHandlerPtr rename_commit_handler();
CommitHandlerPtr conditional_put_commit_handler();
CommitHandlerPtr unsafe_commit_handler();

// The handler for a table URI: rename for plain and drive-letter paths, conditional put for
// "s3", "gs", "az", "memory", "file" and "file-object-store", unsafe for other schemes.
// "s3+ddb" URIs need their one "ddbTableName": they commit through that DynamoDB table
// (its key schema checked once per process).
Result<CommitHandlerPtr> commit_handler_from_url(std::string_view uri,
                                                 const quarn_io::ObjectStoreParams* params);
// Installs `commit_handler_from_url` as the storage layer's factory. Call once at start-up.
void register_commit_handlers();

}  // namespace quarn_table
