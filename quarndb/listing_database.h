#pragma once

// `ListingDatabase`: a database made of one folder, local or in an object store, in which
// every entry named `<table name>.quarn` is one table. It lists, creates, opens and drops
// tables; tables are `NativeTable` handles over the engine's datasets.
//
// Built once by `listing_database_connect` and never changed after: immutable, shared,
// and safe to use from any number of threads at once. It holds no locks of its own; the
// engine's commit decides between writers of one table.

#include <optional>
#include <string>
#include <string_view>

#include "quarn-encoding/version.h"
#include "quarn-io/object_store.h"
#include "quarndb/database.h"
#include "quarndb/dataset_wrapper.h"

namespace quarndb {

// The fixed extension of a table folder ("img_idx" lives in "img_idx.quarn").
inline constexpr std::string_view kTableExtension = "quarn";
inline constexpr std::string_view kListingLogTarget = "quarndb::database::listing";

// The settings of tables this database creates, from the connection's storage options.
struct NewTableConfig {
  std::optional<quarn_encoding::QuarnFileVersion> data_storage_version;
  std::optional<bool> enable_v2_manifest_paths;

  // "NewTableConfig { data_storage_version: Some(V2_1), enable_v2_manifest_paths: None }"
  std::string debug() const;
};

inline constexpr std::string_view kDataStorageVersionOption = "new_table_data_storage_version";
inline constexpr std::string_view kV2ManifestPathsOption = "new_table_enable_v2_manifest_paths";

// Both options of `options` that are present: a version that does not parse is `Quarn`;
// a flag other than exactly "true" or "false" is `InvalidInput`
// "enable_v2_manifest_paths must be a boolean, received <value>".
Result<NewTableConfig> new_table_config_from_options(const quarn_io::StorageOptionsMap& options);

class ListingDatabase final : public DatabaseOps {
 public:
  struct Fields {
    quarn_io::ObjectStorePtr object_store;
    // The kept query of a URL-form URI (possibly empty); appended to every table URI.
    std::optional<std::string> query_string;
    std::string uri;  // the base under which table URIs are formed
    quarn_io::Path base_path;
    quarn_io::StoreWrapper store_wrapper;  // applied to the store of every table; may be empty
    std::optional<Duration> read_consistency_interval;
    quarn_io::StorageOptionsMap storage_options;  // merged into every table's store options
    NewTableConfig new_table_config;
  };

  explicit ListingDatabase(Fields fields) : f_(std::move(fields)) {}

  // `listing_database_connect`: the folder's store and the database over it. A local
  // folder that does not exist is created with its parents (kept even if a later step
  // fails); failing that is `CreateDir`. URL query keys "engine" and "mirroredStore" are
  // taken out; the other pairs are kept, form-encoded, as the query string.
  static Result<std::shared_ptr<ListingDatabase>> connect(
      std::string_view uri, const quarn_io::StorageOptionsMap& storage_options,
      std::optional<Duration> read_consistency_interval);

  const Fields& fields() const { return f_; }

  // `derive_table_uri`: the name checked, joined to `uri`, then "?" and the query string
  // when there is one.
  Result<std::string> derive_table_uri(std::string_view name) const;

  const std::type_info& type_identity() const override { return typeid(ListingDatabase); }
  // Storage options whose values are secrets (keys, tokens, passwords) print redacted.
  std::string debug() const override;
  // ListingDatabase(uri=<uri>, read_consistency_interval=<None or seconds>s)
  std::string display() const override;
  // Folder entries with the extension "quarn", byte order, then `after_name`, `max_names`.
  Result<std::vector<std::string>> db_table_names(const ListTablesRequest& request) const override;
  Result<TableRef> db_create_table(NewTableRequest request) const override;
  // `TableNotFound` when the folder holds no such table.
  Result<TableRef> db_open_table(TableOpenRequest request) const override;
  // Always `NotSupported`.
  Result<void> db_rename_table(std::string_view old_name, std::string_view new_name) const override;
  // The commit handler's records first, then the folder. A missing local folder is
  // `TableNotFound`; on other stores a missing table removes nothing and succeeds.
  Result<void> db_drop_table(std::string_view name) const override;
  // Stops at the first failure; tables dropped before it stay dropped.
  Result<void> db_drop_all_tables() const override;
  std::any as_any() const override { return this; }

 private:
  Result<void> remove_tables(const std::vector<std::string>& names) const;
  // Adds the connection's storage options missing from `params` (made where absent) and
  // returns the merged map.
  const quarn_io::StorageOptionsMap& merge_storage_options(
      std::optional<quarn_io::ObjectStoreParams>& params) const;
  // The database's wrapper, unless `params` carry one already (`Other`).
  Result<void> install_store_wrapper(quarn_io::ObjectStoreParams& params) const;

  const Fields f_;
};

// True for storage-option keys whose values must never be printed.
bool is_secret_storage_option(std::string_view key);

}  // namespace quarndb
