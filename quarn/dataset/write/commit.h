#pragma once

// The last step of insert, append, overwrite and merge insert: one `Transaction` handed to
// the commit builder, which finds out where the table lives and whether it exists yet,
// checks the request against it, and then either writes the table's first version
// (`commit_new_table`) or runs the commit loop of an existing table. The `_blobs` sibling
// table is always committed before the main table, so that the main manifest can name the
// sibling's version; a failure after that leaves the sibling's version unreferenced until
// cleanup.
//
// Runs on the calling thread; two writers creating one table race on its first manifest,
// and the loser gets `DatasetAlreadyExists`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarn-encoding/version.h"
#include "quarn-io/object_store.h"
#include "quarn-table/commit.h"
#include "quarn/commit.h"
#include "quarn/dataset.h"
#include "quarn/session.h"
#include "quarn/transaction.h"

namespace quarn {

// The commit loop's settings: `num_retries` is the number of attempts.
using CommitSettings = CommitConfig;

inline constexpr uint32_t kWriteCommitAttempts = 20;

// An opened table or the URI of one that may not exist yet.
using CommitDestination = std::variant<DatasetPtr, std::string>;

struct CommitRequest {
  CommitDestination destination;
  // Used when the destination is a URI.
  std::optional<quarn_io::ObjectStoreParams> store_options;
  // Replaces the store built from the URI.
  quarn_io::ObjectStorePtr object_store;
  // Replaces the handler chosen from the URI.
  quarn_table::CommitHandlerPtr commit_handler;
  std::shared_ptr<quarn_io::ObjectStoreRegistry> store_registry =
      std::make_shared<quarn_io::ObjectStoreRegistry>();
  SessionPtr session;
  // The naming scheme of a new table: V2 when set.
  bool use_v2_manifest_paths = false;
  // A URI destination must hold no table when the commit is made (`DatasetAlreadyExists`
  // otherwise): a create that lost a race must fail, not replace the winner's version.
  bool must_be_new = false;
  bool detached = false;
  // The row-id mode of a new table; only the lowest bit counts.
  uint8_t move_stable_row_ids = 0;
  // The data file version of the written files.
  std::optional<quarn_encoding::QuarnFileVersion> storage_format;
  CommitSettings commit_settings = CommitSettings{kWriteCommitAttempts, {}, {}};
};

// Commits `transaction` to the request's table and returns the table at the new version. A
// URI destination gives a new dataset (on the store, handler and session resolved here); a
// dataset destination gives a copy with the manifest, its file and the session replaced.
Result<Dataset> commit_builder_execute(CommitRequest request, const Transaction& transaction);

// Writes the transaction file and the first manifest of a table at `base`, and caches the
// transaction as that version's. A manifest already there is `DatasetAlreadyExists` naming
// the base path.
Result<CommittedManifest> commit_new_table(
    const quarn_io::ObjectStore& store, const quarn_table::CommitHandlerPtr& handler,
    const quarn_io::Path& base, const Transaction& transaction,
    const ManifestWriteConfig& write_config, quarn_table::ManifestNamingScheme naming_scheme,
    std::optional<uint64_t> blob_version, const SessionPtr& session);

// The commit handler of a table URI: `given` when there is one (refused for "s3+ddb"
// URIs), else the one the URI's scheme chooses; store parameters that carry their own store
// need a given handler (`InvalidInput`).
Result<quarn_table::CommitHandlerPtr> resolve_table_commit_handler(
    std::string_view uri, quarn_table::CommitHandlerPtr given,
    const quarn_io::ObjectStoreParams& params);

// Not found at all: the two error kinds that mean a table is absent rather than unreadable.
bool is_absent_table_error(const quarn_core::QuarnError& error);

}  // namespace quarn
