/*
 * Stores the manifest of a new version and finds the manifests of existing ones.
 * commit_handler_from_url picks a handler by the URI's scheme; its commit derives the final path
 * from the manifest's version and has the ManifestWriter produce the file at a staging path, in
 * memory or in place. The rename and conditional-put handlers then let a single write to the final
 * name decide who wins, and report a taken name as a conflict. The lookups in the CommitHandler
 * base class go through its virtual location methods, so overriding one of those also changes the
 * lookups built on it.
 */
#include "quarn-table/commit.h"

#include <atomic>

#include "platform/base/log.h"
#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/dynamodb_manifest_store.h"
#include "quarn-table/external_manifest.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

// A store error of the one write that commits `version`. When the store cannot tell
// whether that write landed, the commit says so in its own kind.
CommitFailure store_failure(uint64_t version, objstore::Error error) {
  // Kept apart from plain I/O errors because the version may already exist: a caller that simply
  // retried version 7 as version 8 could apply the same change twice.
  if (error.kind() == objstore::ErrorKind::OutcomeUnknown) {
    return CommitFailure::other(QuarnError::commit_outcome_unknown(
        version, quarn_core::make_boxed_error(std::move(error))));
  }
  return CommitFailure::other(QuarnError::io(quarn_core::make_boxed_error(std::move(error))));
}

// Either kind is taken to mean that the create-only put found the final name in use.
bool is_conflict(const objstore::Error& error) {
  return error.kind() == objstore::ErrorKind::AlreadyExists ||
         error.kind() == objstore::ErrorKind::Precondition;
}

class RenameHandler final : public CommitHandler {
 public:
  std::string name() const override { return "RenameCommitHandler"; }
  CommitResult<quarn_io::Path> commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                                      const quarn_io::Path& base,
                                      const quarn_io::ObjectStore& store,
                                      const ManifestWriter& writer,
                                      ManifestNamingScheme scheme) override {
    // The version must be set on the manifest before the call, since it determines the name that
    // writers compete for.
    quarn_io::Path final_path = manifest_path_for_version(base, scheme, manifest.version);
    // The random suffix keeps two writers racing for the same version from writing to the same
    // staging object.
    auto staging = make_staging_path(final_path);
    if (!staging) return std::unexpected(CommitFailure::other(std::move(staging.error())));
    // Nothing has touched the final name yet, so a failure here is an ordinary error and the
    // version is certainly not committed by this call.
    if (auto written = writer(store, manifest, indices, *staging); !written) {
      return std::unexpected(CommitFailure::other(std::move(written.error())));
    }
    auto renamed = store.inner->rename_if_not_exists(*staging, final_path);
    if (renamed) return final_path;
    // Another writer owns this version. The staging copy is of no more use, and the result of
    // deleting it is ignored because the answer is a conflict either way.
    if (renamed.error().kind() == objstore::ErrorKind::AlreadyExists) {
      (void)store.inner->delete_object(*staging);
      return std::unexpected(CommitFailure::conflict());
    }
    // Only the rename can commit, so only its error goes through store_failure, which separates an
    // unknown outcome from a plain failure.
    return std::unexpected(store_failure(manifest.version, std::move(renamed.error())));
  }
};

class ConditionalPutHandler final : public CommitHandler {
 public:
  std::string name() const override { return "ConditionalPutCommitHandler"; }
  CommitResult<quarn_io::Path> commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                                      const quarn_io::Path& base,
                                      const quarn_io::ObjectStore& store,
                                      const ManifestWriter& writer,
                                      ManifestNamingScheme scheme) override {
    quarn_io::Path final_path = manifest_path_for_version(base, scheme, manifest.version);
    // The bytes are built privately so that nothing reaches the real store until the one
    // create-only put.
    quarn_io::ObjectStore scratch;
    // The memory store belongs to this one call, so concurrent commits can all use the same
    // "dummy" name without mixing their bytes.
    scratch.inner = quarn_io::new_memory_store();
    scratch.scheme = "memory";
    quarn_io::Path dummy = quarn_io::Path::from("dummy");
    if (auto written = writer(scratch, manifest, indices, dummy); !written) {
      return std::unexpected(CommitFailure::other(std::move(written.error())));
    }
    auto bytes = quarn_io::read_one_all(scratch, dummy);
    if (!bytes) return std::unexpected(CommitFailure::other(std::move(bytes.error())));
    objstore::PutOptions options;
    // Create mode is what turns the put into a commit: when two writers put version 7, the one
    // that comes second is refused and gets a conflict.
    options.mode = objstore::PutMode::Create;
    auto put = store.inner->put_opts(final_path, *bytes, options);
    if (put) return final_path;
    if (is_conflict(put.error())) return std::unexpected(CommitFailure::conflict());
    return std::unexpected(store_failure(manifest.version, std::move(put.error())));
  }
};

// Shared by the whole process, not held per handler, because unsafe_commit_handler makes a new
// instance on each call.
std::atomic<bool> g_unsafe_warned{false};

class UnsafeHandler final : public CommitHandler {
 public:
  std::string name() const override { return "UnsafeCommitHandler"; }
  CommitResult<quarn_io::Path> commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                                      const quarn_io::Path& base,
                                      const quarn_io::ObjectStore& store,
                                      const ManifestWriter& writer,
                                      ManifestNamingScheme scheme) override {
    // exchange returns the previous value, so one thread alone sees false and logs, even if
    // several arrive together. Relaxed order is enough because the flag guards no other data.
    if (!g_unsafe_warned.exchange(true, std::memory_order_relaxed)) {
      base::log_warn(kLogTarget,
                     "Using unsafe commit handler. Concurrent writes may result in data loss. "
                     "Consider providing a commit handler that prevents conflicting writes.");
    }
    quarn_io::Path final_path = manifest_path_for_version(base, scheme, manifest.version);
    // The writer goes straight to the final path with no check that the name is free, so this
    // handler does not report a conflict.
    if (auto written = writer(store, manifest, indices, final_path); !written) {
      return std::unexpected(CommitFailure::other(std::move(written.error())));
    }
    return final_path;
  }
};

}  // namespace

ManifestWriter default_manifest_writer() {
  return [](const quarn_io::ObjectStore& store, Manifest& manifest,
            const std::vector<IndexMetadata>* indices, const quarn_io::Path& path) {
    return store_manifest_file(store, manifest, indices, path);
  };
}

Result<quarn_io::Path> make_staging_path(const quarn_io::Path& final_path) {
  // A name ending in ".manifest" becomes one ending in ".manifest-<uuid>". Its extension is then
  // no longer exactly "manifest", so list_manifest_paths passes over staging objects.
  auto parsed = quarn_io::Path::parse(final_path.as_str() + "-" + base::Uuid::new_v4().to_string());
  if (!parsed) return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(parsed.error())));
  return *parsed;
}

// latest_manifest_path and the default latest_version_number both call this method, so a subclass
// that overrides it keeps the three answers consistent.
Result<ManifestLocation> CommitHandler::latest_manifest_location(
    const quarn_io::Path& base, const quarn_io::ObjectStore& store) {
  return list_manifest_locations(store, base);
}

Result<quarn_io::Path> CommitHandler::latest_manifest_path(const quarn_io::Path& base,
                                                           const quarn_io::ObjectStore& store) {
  QUARN_ASSIGN_OR_RETURN(ManifestLocation location, latest_manifest_location(base, store));
  return location.path;
}

Result<uint64_t> CommitHandler::latest_version_number(const quarn_io::Path& base,
                                                      const quarn_io::ObjectStore& store) {
  QUARN_ASSIGN_OR_RETURN(ManifestLocation location, latest_manifest_location(base, store));
  return location.version;
}

Result<quarn_io::Path> CommitHandler::version_manifest_path(const quarn_io::Path& base,
                                                            uint64_t version,
                                                            objstore::ObjectStore& store) {
  QUARN_ASSIGN_OR_RETURN(ManifestLocation location,
                         version_manifest_location(base, version, store));
  return location.path;
}

Result<ManifestLocation> CommitHandler::version_manifest_location(const quarn_io::Path& base,
                                                                  uint64_t version,
                                                                  objstore::ObjectStore& store) {
  // The location is computed from the version alone: the size stays empty, and a missing manifest
  // shows up only when the path is read.
  if (is_detached_version(version)) {
    return ManifestLocation{version,
                            manifest_path_for_version(base, ManifestNamingScheme::V2, version),
                            std::nullopt, ManifestNamingScheme::V2};
  }
  quarn_io::Path v2 = manifest_path_for_version(base, ManifestNamingScheme::V2, version);
  auto head = store.head(v2);
  // The request already returned the size, so it is handed on with the location.
  if (head) return ManifestLocation{version, v2, head->size, ManifestNamingScheme::V2};
  // Only NotFound may lead to the V1 name. If a timeout or a denied request did too, a version
  // stored under its V2 name would be looked for at the wrong path.
  if (head.error().kind() == objstore::ErrorKind::NotFound) {
    return ManifestLocation{version,
                            manifest_path_for_version(base, ManifestNamingScheme::V1, version),
                            std::nullopt, ManifestNamingScheme::V1};
  }
  return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(std::move(head.error()))));
}

Result<std::vector<quarn_io::Path>> CommitHandler::list_manifest_paths(
    const quarn_io::Path& base, objstore::ObjectStore& store) {
  auto stream = store.list(base.child(kVersionsDir));
  std::vector<quarn_io::Path> out;
  while (auto next = stream->next()) {
    // The outer value ends the loop when the listing is done, while the inner one holds an entry
    // or an error. An error discards what was gathered, so a partial list is not mistaken for the
    // full one.
    if (!*next) return std::unexpected(QuarnError(std::move(next->error())));
    if ((*next)->location.extension() == "manifest") out.push_back((*next)->location);
  }
  return out;
}

// Succeeds without doing anything; a handler that records versions outside the table's folder has
// to override it to remove them.
Result<void> CommitHandler::delete_table_entries(const quarn_io::Path&) {
  return {};
}

CommitHandlerPtr rename_commit_handler() {
  return std::make_shared<RenameHandler>();
}
CommitHandlerPtr conditional_put_commit_handler() {
  return std::make_shared<ConditionalPutHandler>();
}
CommitHandlerPtr unsafe_commit_handler() {
  return std::make_shared<UnsafeHandler>();
}

Result<CommitHandlerPtr> commit_handler_from_url(std::string_view uri,
                                                 const quarn_io::ObjectStoreParams* params) {
  auto url = base::Url::parse(uri);
  // A plain path such as "/data/t" does not parse as a URL, while "C:/data/t" parses with "c" as
  // its scheme, hence the second test. Both are local folders.
  if (!url || url->has_drive_letter_scheme()) return rename_commit_handler();
  const std::string& scheme = url->scheme();
  // The whole scheme must match, so "s3+ddb" is not caught by "s3" and reaches its own branch
  // below.
  for (std::string_view s : {"s3", "gs", "az", "memory", "file", "file-object-store"}) {
    if (scheme == s) return conditional_put_commit_handler();
  }
  if (scheme == "s3+ddb") {
    auto pairs = url->query_pairs();
    // The name is taken as written: a query that needs decoding names no table.
    bool literal = url->query() && url->query()->find_first_of("%+") == std::string::npos;
    // "?ddbTableName=t" passes; "?ddbTableName=t&x=1" has two pairs and "?ddbTableName=a%20b"
    // needs decoding, so both are refused. The size test comes first because front() needs at
    // least one pair.
    if (pairs.size() != 1 || pairs.front().first != "ddbTableName" || !literal) {
      return std::unexpected(quarn_core::invalid_input_error(
          "`s3+ddb://` scheme and expects exactly one query `ddbTableName`"));
    }
    if (pairs.front().second.empty()) {
      return std::unexpected(quarn_core::invalid_input_error(
          "`s3+ddb://` scheme requires non empty dynamodb table name"));
    }
    QUARN_ASSIGN_OR_RETURN(auto store, dynamodb_manifest_store(pairs.front().second, params));
    return std::make_shared<ExternalManifestCommitHandler>(std::move(store));
  }
  // An unlisted scheme ends up without conflict detection, so a new store that supports
  // create-only puts has to be added to the list above.
  return unsafe_commit_handler();
}

void register_commit_handlers() {
  quarn_io::register_commit_handler_factory(
      [](std::string_view uri, const quarn_io::ObjectStoreParams* params)
          -> quarn_io::Result<quarn_io::CommitHandlerPtr> {
        QUARN_ASSIGN_OR_RETURN(CommitHandlerPtr handler, commit_handler_from_url(uri, params));
        // The storage layer works with its own base handler type, so the pointer is converted
        // here; both pointers share ownership of the same handler.
        return quarn_io::CommitHandlerPtr(std::move(handler));
      });
}

}  // namespace quarn_table
