#pragma once

// `connect`: the entry point of the database layer. A database URI (a local folder, or a
// URL of a folder in an object store) and a few options become a `DatabaseConnection`
// holding one `ListingDatabase`. Connecting creates a missing local folder.
//
// A connection is a value of shared handles; it may be copied and used from any thread.

#include <memory>
#include <optional>
#include <string>

#include "quarn-io/storage_options.h"
#include "quarndb/column_definitions.h"
#include "quarndb/database.h"
#include "quarndb/dataset_wrapper.h"

namespace quarndb {

struct DatabaseConnectRequest {
  std::string uri;
  // Store options of the folder and of every table; they also carry the new-table options
  // "new_table_data_storage_version" and "new_table_enable_v2_manifest_paths".
  quarn_io::StorageOptionsMap storage_options;
  std::optional<Duration> read_consistency_interval;
  std::shared_ptr<EmbeddingRegistry> embedding_registry;  // null: a new empty one
};

struct DatabaseConnection {
  std::string uri;  // the request's, unchanged
  DatabaseRef database;
  std::shared_ptr<EmbeddingRegistry> embedding_registry;
};

// A URI beginning with "db" is refused with `Runtime` (remote databases are not part of
// this system); a bad new-table option is refused before any store is opened.
Result<DatabaseConnection> connect(DatabaseConnectRequest request);

}  // namespace quarndb
