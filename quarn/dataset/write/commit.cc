/*
 * Carries a transaction from request to committed dataset. The destination is resolved to a store,
 * base path and handler, an existing table is looked up, and the request is checked against it
 * before anything is written. One of three paths then commits: the loop of an existing table, a
 * detached commit, or the first manifest of a new table. Each yields a manifest and its path, from
 * which the returned dataset is made. Settings fixed at creation, such as the naming scheme, come
 * from the existing table and from the request only when there is none.
 */
#include "quarn/dataset/write/commit.h"

#include <fmt/format.h>

#include "quarn/builder.h"
#include "quarn/dataset/write/write.h"
#include "quarn/newer_transactions.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::QuarnErrorKind;
using quarn_table::CommitFailure;
using quarn_table::DataStorageFormat;
using quarn_table::ManifestNamingScheme;

namespace {

QuarnError not_supported_text(std::string_view text) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::string(text))));
}

std::string storage_format_debug(const DataStorageFormat& format) {
  return fmt::format("DataStorageFormat {{ file_format: \"{}\", version: \"{}\" }}",
                     format.file_format, format.version);
}

// The same format, also when one side stores an alias of the version ("stable" for "2.0").
bool same_storage_format(const DataStorageFormat& a, const DataStorageFormat& b) {
  // The versions are compared as text first, so a version that does not parse still matches an
  // identical one. Otherwise both must parse and resolve alike: "stable" and "2.0" differ as text
  // but resolve to the same version.
  if (a.file_format != b.file_format) return false;
  if (a.version == b.version) return true;
  auto first = quarn_encoding::QuarnFileVersion::parse(a.version);
  auto second = quarn_encoding::QuarnFileVersion::parse(b.version);
  return first && second && first->resolve() == second->resolve();
}

// Where the commit goes: the store, the table's base path and its handler.
struct CommitTarget {
  quarn_io::ObjectStorePtr store;
  quarn_io::Path base;
  quarn_table::CommitHandlerPtr handler;
};

// A dataset destination brings its own store, base and handler, and the request's store options,
// store and handler are not looked at. Only a URI destination goes through the registry and the
// replacements.
Result<CommitTarget> resolve_target(const CommitRequest& request) {
  if (const auto* dataset = std::get_if<DatasetPtr>(&request.destination)) {
    return CommitTarget{(*dataset)->object_store, (*dataset)->base, (*dataset)->commit_handler};
  }
  const std::string& uri = std::get<std::string>(request.destination);
  quarn_io::ObjectStoreParams params =
      request.store_options.value_or(quarn_io::ObjectStoreParams{});
  // Resolved even when the request supplies its own store, because the table's base path is taken
  // from the result.
  QUARN_ASSIGN_OR_RETURN(quarn_io::ResolvedStore resolved,
                         quarn_io::store_from_uri(*request.store_registry, uri, params));
  quarn_table::CommitHandlerPtr handler;
  // A handler that comes together with a store is used as given. A handler alone still passes
  // through `resolve_table_commit_handler`, which may refuse it for this URI.
  if (request.commit_handler && request.object_store) {
    handler = request.commit_handler;
  } else {
    QUARN_ASSIGN_OR_RETURN(handler,
                           resolve_table_commit_handler(uri, request.commit_handler, params));
  }
  quarn_io::ObjectStorePtr store = request.object_store ? request.object_store : resolved.store;
  return CommitTarget{std::move(store), std::move(resolved.path), std::move(handler)};
}

// The table at the URI, or none when nothing is there.
Result<DatasetPtr> open_existing(const std::string& uri, const CommitRequest& request,
                                 const quarn_table::CommitHandlerPtr& handler,
                                 const SessionPtr& session) {
  DatasetBuilder builder = DatasetBuilder::from_uri(uri);
  if (request.store_options) builder.with_store_params(*request.store_options);
  builder.with_store_registry(request.store_registry)
      .with_commit_handler(handler)
      .with_session(session);
  auto loaded = builder.load();
  if (loaded) return std::make_shared<const Dataset>(std::move(*loaded));
  // Absence is a success with a null pointer, which lets the caller go on to create the table. Any
  // other load error is passed on, so a table that exists but cannot be read is not mistaken for a
  // missing one.
  if (is_absent_table_error(loaded.error())) return DatasetPtr();
  return std::unexpected(std::move(loaded.error()));
}

bool is_overwrite(const Transaction& transaction) {
  return std::holds_alternative<Overwrite>(transaction.operation);
}

}  // namespace

bool is_absent_table_error(const QuarnError& error) {
  return error.kind() == QuarnErrorKind::DatasetNotFound ||
         error.kind() == QuarnErrorKind::NotFound;
}

Result<quarn_table::CommitHandlerPtr> resolve_table_commit_handler(
    std::string_view uri, quarn_table::CommitHandlerPtr given,
    const quarn_io::ObjectStoreParams& params) {
  if (given || params.store) {
    // Only the refusals are wanted from here: with a handler the result is that handler.
    QUARN_TRY(quarn_io::resolve_commit_handler(uri, given, &params));
    return given;
  }
  return quarn_table::commit_handler_from_url(uri, &params);
}

// The transaction file is written first because the manifest is built with its name. A failure
// after that step leaves the file in the store with no manifest naming it.
Result<CommittedManifest> commit_new_table(
    const quarn_io::ObjectStore& store, const quarn_table::CommitHandlerPtr& handler,
    const quarn_io::Path& base, const Transaction& transaction,
    const ManifestWriteConfig& write_config, ManifestNamingScheme naming_scheme,
    std::optional<uint64_t> blob_version, const SessionPtr& session) {
  QUARN_ASSIGN_OR_RETURN(std::string file, write_transaction_file(store, base, transaction));
  QUARN_ASSIGN_OR_RETURN(auto built, build_manifest_from_transaction(nullptr, {}, transaction, file,
                                                                     write_config, blob_version));
  quarn_table::Manifest& manifest = built.first;
  auto written =
      write_manifest_file(store, *handler, base, manifest, nullptr, write_config, naming_scheme);
  if (!written) {
    // A conflict on the first manifest means another writer created the table in the meantime.
    // There is no retry here: the caller gets the error and the other writer's table stays as it
    // is.
    if (written.error().kind == CommitFailure::Kind::Conflict)
      return std::unexpected(QuarnError::dataset_already_exists(base.as_str()));
    return std::unexpected(std::move(*written.error().error));
  }
  // Cached only after the manifest is in place, and under the version that was really written, so
  // a failed create leaves no entry in the session.
  if (session) {
    cache_insert_by_path(session->file_metadata_cache(),
                         transaction_file_path(base, manifest.version),
                         std::make_shared<const Transaction>(transaction));
  }
  return CommittedManifest{std::move(manifest), std::move(*written)};
}

Result<Dataset> commit_builder_execute(CommitRequest request, const Transaction& transaction) {
  QUARN_ASSIGN_OR_RETURN(CommitTarget target, resolve_target(request));
  const DatasetPtr* given = std::get_if<DatasetPtr>(&request.destination);
  SessionPtr session = request.session;
  // The request's session wins, then that of the given dataset, then a new one. The choice is made
  // before the table is opened, since the load uses the same session.
  if (!session && given) session = (*given)->session;
  if (!session) session = new_session(kDefaultIndexCacheCapacity, kDefaultMetadataCacheCapacity);

  DatasetPtr existing = given ? *given : nullptr;
  // A given dataset is taken as the existing table without loading it again. The `must_be_new`
  // check therefore applies to URI destinations only.
  if (!given) {
    QUARN_ASSIGN_OR_RETURN(existing, open_existing(std::get<std::string>(request.destination),
                                                   request, target.handler, session));
    if (existing && request.must_be_new) {
      return std::unexpected(
          QuarnError::dataset_already_exists(std::get<std::string>(request.destination)));
    }
  }
  // Only an overwrite can start a table from nothing. The refusal comes before any write, so a
  // mistaken append leaves no files behind.
  if (!existing && !is_overwrite(transaction)) {
    return std::unexpected(QuarnError::dataset_not_found(
        target.base.as_str(),
        quarn_core::make_boxed_error(quarn_core::MessageError(
            "The dataset must already exist unless the operation is Overwrite"))));
  }

  // An existing table keeps its naming scheme and row-id mode whatever the request says; the
  // request's values count for a new table only.
  ManifestNamingScheme naming_scheme;
  bool move_stable_row_ids;
  if (existing) {
    naming_scheme = existing->manifest_naming_scheme;
    move_stable_row_ids =
        (existing->manifest->writer_feature_flags & quarn_table::kFlagStableRowIds) != 0;
  } else {
    naming_scheme =
        request.use_v2_manifest_paths ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
    // Only bit 0 is tested: 2 means off, 3 means on.
    move_stable_row_ids = (request.move_stable_row_ids & 1) != 0;
  }

  std::optional<DataStorageFormat> storage_format;
  if (request.storage_format)
    storage_format = quarn_table::data_storage_format_new(*request.storage_format);
  // An overwrite is exempt because it may change the format, for instance from 2.0 to 2.1. Without
  // a format in the request there is nothing to compare.
  if (existing && storage_format && !is_overwrite(transaction) &&
      !same_storage_format(*storage_format, existing->manifest->data_storage_format)) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("Storage format mismatch. Existing dataset uses {}, but new data uses {}",
                    storage_format_debug(existing->manifest->data_storage_format),
                    storage_format_debug(*storage_format))));
  }

  ManifestWriteConfig write_config;
  write_config.auto_set_feature_flags = true;
  write_config.use_move_stable_row_ids = move_stable_row_ids;
  if (storage_format) write_config.storage_format = storage_format->version;

  // This reference lives as long as `target` holds the pointer, so `target.store` is copied, not
  // moved, into the result at the end.
  const quarn_io::ObjectStore& store = *target.store;
  const CommitSettings& settings = request.commit_settings;
  CommittedManifest committed;
  if (existing && !request.detached) {
    QUARN_ASSIGN_OR_RETURN(
        committed, commit_transaction(*existing, store, target.handler, transaction, write_config,
                                      settings, naming_scheme));
  } else if (existing) {
    // Checked before the blob commit below, so that a refused request does not leave a new version
    // in the sibling table.
    if (naming_scheme == ManifestNamingScheme::V1)
      return std::unexpected(
          not_supported_text("detached commits cannot be used with v1 manifest paths"));
    // Committed first because the detached manifest is given the sibling's version.
    QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> blob_version,
                           commit_blob_operation(*existing, store, target.handler, transaction,
                                                 write_config, settings));
    QUARN_ASSIGN_OR_RETURN(
        committed, commit_detached_transaction(*existing, store, target.handler, transaction,
                                               write_config, settings, blob_version));
  } else if (request.detached) {
    return std::unexpected(
        not_supported_text("detached commits cannot currently be used to create new datasets"));
  } else {
    std::optional<uint64_t> blob_version;
    // The sibling table is created by the same function under its own child path, with read
    // version 0 and no blob version of its own. If it fails, the main table is not started; if it
    // succeeds, its version is passed to the main manifest.
    if (transaction.blobs_op) {
      Transaction blob = new_transaction(0, *transaction.blobs_op);
      QUARN_ASSIGN_OR_RETURN(
          CommittedManifest sibling,
          commit_new_table(store, target.handler, target.base.child(kBlobsFolder), blob,
                           write_config, naming_scheme, std::nullopt, session));
      blob_version = sibling.manifest.version;
    }
    QUARN_ASSIGN_OR_RETURN(
        committed, commit_new_table(store, target.handler, target.base, transaction, write_config,
                                    naming_scheme, blob_version, session));
  }

  auto manifest = std::make_shared<const quarn_table::Manifest>(std::move(committed.manifest));
  // The copy keeps the store, base, handler and naming scheme of the caller's dataset, and the
  // caller's own handle does not move. A URI destination has no dataset to copy, so one is
  // assembled from the resolved target.
  if (given) {
    Dataset result = **given;
    result.manifest = std::move(manifest);
    result.manifest_file = std::move(committed.path);
    result.session = std::move(session);
    return result;
  }
  return make_dataset_from_manifest(
      target.store, target.base, std::get<std::string>(request.destination), std::move(manifest),
      std::move(committed.path), std::move(session), target.handler, naming_scheme);
}

}  // namespace quarn
