/*
 * Turns one insert request into written fragments and a commit that refers to them. The
 * destination is resolved to an opened table or to a URI without one, the storage version is
 * chosen, and the request is checked, all before any fragment is written. The steps share one copy
 * of the settings: `validate` may rewrite it, the commit request copies from it, and the fragment
 * writer takes it over last, so their order matters.
 */
#include "quarn/dataset/write/insert.h"

#include <fmt/format.h>

#include "platform/base/log.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn/builder.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_encoding::QuarnFileVersion;

namespace {

// The table being written to: the opened one, or what a URI resolves to.
struct Destination {
  DatasetPtr dataset;  // null: no table yet
  quarn_io::ObjectStorePtr store;
  quarn_io::Path base;
  std::string uri;
};

// An already opened table brings its own store, base path and URI, so the store options in the
// settings are not consulted for it. A URI is resolved with those options, and then an attempt to
// load the table tells whether one exists.
Result<Destination> resolve_destination(const InsertBuilder& builder,
                                        const WriteSettings& settings) {
  if (const auto* dataset = std::get_if<DatasetPtr>(&builder.destination)) {
    return Destination{*dataset, (*dataset)->object_store, (*dataset)->base, (*dataset)->uri};
  }
  const std::string& uri = std::get<std::string>(builder.destination);
  quarn_io::ObjectStoreParams params =
      settings.store_options.value_or(quarn_io::ObjectStoreParams{});
  QUARN_ASSIGN_OR_RETURN(quarn_io::ResolvedStore resolved,
                         quarn_io::store_from_uri(*settings.store_registry, uri, params));
  QUARN_ASSIGN_OR_RETURN(quarn_table::CommitHandlerPtr handler,
                         resolve_table_commit_handler(uri, settings.commit_handler, params));
  DatasetBuilder opener = DatasetBuilder::from_uri(uri);
  opener.with_store_params(params)
      .with_store_registry(settings.store_registry)
      .with_commit_handler(handler);
  if (settings.session) opener.with_session(settings.session);
  DatasetPtr dataset;
  // Only an error that means "no table here" leaves `dataset` null. Any other failure is returned,
  // since taking it for absence would treat an existing table as a new one.
  if (auto loaded = opener.load()) {
    dataset = std::make_shared<const Dataset>(std::move(*loaded));
  } else if (!is_absent_table_error(loaded.error())) {
    return std::unexpected(std::move(loaded.error()));
  }
  return Destination{std::move(dataset), std::move(resolved.store), std::move(resolved.path), uri};
}

// Without a table the requested version is used, or V2_0 if there is none. An existing table gives
// up its version only to an overwrite that names another; an append that names one still gets the
// table's, so its files keep one format.
Result<QuarnFileVersion> storage_version(const Dataset* dataset, const WriteSettings& settings) {
  if (!dataset) return settings.file_version.value_or(QuarnFileVersion::V2_0);
  if (settings.mode == TableWriteMode::Overwrite && settings.file_version)
    return *settings.file_version;
  return QuarnFileVersion::parse(dataset->manifest->data_storage_format.version);
}

bool uses_non_default_storage(const quarn_core::Schema& schema) {
  for (const quarn_core::Field& field : schema.fields) {
    if (field.storage_class != quarn_core::StorageClass::Default) return true;
  }
  return false;
}

// The checks of the request against the table, in their order; may switch the mode to
// `Create` and settle the row-id mode.
Result<void> validate(const Destination& destination, const quarn_core::Schema& schema,
                      WriteSettings& settings) {
  const Dataset* dataset = destination.dataset.get();
  if (settings.mode == TableWriteMode::Create && dataset)
    return std::unexpected(QuarnError::dataset_already_exists(destination.uri));
  if (!dataset && settings.mode != TableWriteMode::Create) {
    base::log_warn(kInsertLogTarget, "No existing dataset at {}, it will be created",
                   destination.uri);
    // From here an append or overwrite of a missing table counts as a create, so `write_operation`
    // gives it an `Overwrite`, which carries the schema a new table needs.
    settings.mode = TableWriteMode::Create;
  }
  if (settings.mode == TableWriteMode::Append && dataset) {
    const quarn_table::Manifest& manifest = *dataset->manifest;
    bool table_stable = (manifest.writer_feature_flags & quarn_table::kFlagStableRowIds) != 0;
    if (settings.move_stable_row_ids != table_stable) {
      base::log_info(kInsertLogTarget,
                     "Ignoring user provided move stable row ids setting of {}, dataset already "
                     "has it set to {}",
                     settings.move_stable_row_ids, table_stable);
      // The table's own mode wins: a request with false against a table whose flag is set goes on
      // with true, both for the fragments and for the commit.
      settings.move_stable_row_ids = table_stable;
    }
    quarn_core::CompatibilityOptions options;
    // A table with a blob sibling must be given its columns exactly as it has them.
    if (!manifest.blob_dataset_version) {
      options.allow_missing_if_nullable = true;
      options.ignore_field_order = true;
    }
    QUARN_TRY(quarn_core::check_schema_compatible(schema, manifest.schema, options));
  }
  // Applies to new tables only. An existing table has had its mode settled above for an append,
  // and an overwrite keeps the caller's setting.
  if (!dataset && !settings.move_stable_row_ids && uses_non_default_storage(schema)) {
    base::log_info(kInsertLogTarget,
                   "Enabling move stable row ids because non-default storage is used");
    settings.move_stable_row_ids = true;
  }
  // A numeric comparison: flags at or above the first unknown value refuse the write. As it comes
  // last, an append with an unfitting schema reports that error instead.
  if (dataset && dataset->manifest->writer_feature_flags >= quarn_table::kFlagUnknown) {
    return std::unexpected(
        QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
            "This dataset cannot be written by this version of Quarn. Please upgrade Quarn to "
            "write to this dataset.\n Flags: {}",
            dataset->manifest->writer_feature_flags)))));
  }
  return {};
}

// Every mode but `Append` becomes an `Overwrite`, so a create is committed as one too.
Operation write_operation(TableWriteMode mode, std::vector<quarn_table::Fragment> fragments,
                          const quarn_core::Schema& schema) {
  if (mode == TableWriteMode::Append) return Append{std::move(fragments)};
  return Overwrite{std::move(fragments), schema, std::nullopt};
}

}  // namespace

Result<Dataset> insert_builder_execute(const InsertBuilder& builder,
                                       const quarn_core::Schema& schema, WriteStream stream) {
  WriteSettings settings = builder.parameters ? *builder.parameters : write_settings_default();
  QUARN_ASSIGN_OR_RETURN(Destination destination, resolve_destination(builder, settings));
  // A table that another writer created meanwhile refuses the commit unless this write
  // replaces the table anyway: committed on top, a create or an append (which creates a
  // missing table) would replace the other writer's rows.
  const bool must_be_new = settings.mode != TableWriteMode::Overwrite;
  const Dataset* dataset = destination.dataset.get();
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version, storage_version(dataset, settings));
  QUARN_TRY(validate(destination, schema, settings));
  settings.file_version = version;

  CommitRequest request;
  if (destination.dataset) {
    request.destination = destination.dataset;
  } else {
    request.destination = destination.uri;
  }
  request.store_options = settings.store_options;
  request.session = settings.session;
  request.commit_handler = settings.commit_handler;
  request.store_registry = settings.store_registry;
  // Copied after `validate`, so the commit carries the settled row-id mode and not the one first
  // asked for.
  request.move_stable_row_ids = settings.move_stable_row_ids ? 1 : 0;
  request.use_v2_manifest_paths = settings.use_v2_manifest_paths;
  request.storage_format = version;
  // Only a missing table can be required to be new: an append to an opened table gives false, an
  // append to a bare URI without a table gives true.
  request.must_be_new = must_be_new && !destination.dataset;
  // Saved here because `settings` is moved into the writer below, while the operations still need
  // the mode.
  const TableWriteMode mode = settings.mode;

  QUARN_ASSIGN_OR_RETURN(NewFragments written,
                         write_new_fragments(dataset, destination.store, destination.base, schema,
                                             std::move(stream), std::move(settings)));
  // Blob columns written apart get an operation of their own, of the same kind as the main one but
  // with their own fragments and schema. Both go into one transaction.
  std::optional<Operation> blob_operation;
  if (written.blobs) {
    blob_operation = write_operation(mode, std::move(written.blobs->first), written.blobs->second);
  }
  // The version that was read is the base of the transaction; 0 stands for no table.
  Transaction transaction = new_transaction(
      dataset ? dataset->version() : 0, write_operation(mode, std::move(written.fragments), schema),
      std::move(blob_operation));
  return commit_builder_execute(std::move(request), transaction);
}

}  // namespace quarn
