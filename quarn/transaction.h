#pragma once

// `Transaction`: one change to a table, built against the version it read, and its
// transaction file: one encoded `quarn.table.Transaction` message (no prefix, magic or
// footer) stored as "_transactions/<read version>-<uuid>.txn" under the table's base.
//
// `Operation` holds one of twelve kinds whose variant index is the stored kind number
// (0 `Append` … 11 `UpdateConfig`); the conflict check keys its masks on it. Records are
// plain values; a committed or read-back transaction is shared read-only
// (`TransactionPtr`).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"
#include "quarn-io/object_store.h"
#include "quarn-table/manifest.h"
#include "quarn/table/transaction.pb.h"

namespace quarn {

using quarn_core::Result;
using quarn_table::DataFile;
using quarn_table::Fragment;
using quarn_table::IndexMetadata;

using ConfigMap = std::map<std::string, std::string>;
using IndexId = std::array<uint8_t, 16>;

struct Append {
  std::vector<Fragment> fragments;
};
struct Delete {
  std::vector<Fragment> updated_fragments;
  std::vector<uint64_t> deleted_fragment_ids;
  std::string predicate;
};
struct Overwrite {
  std::vector<Fragment> fragments;
  quarn_core::Schema schema;
  std::optional<ConfigMap> config_upsert_values;
};
struct CreateIndex {
  std::vector<IndexMetadata> new_indices;
  std::vector<IndexMetadata> removed_indices;
};
struct RewriteGroup {
  std::vector<Fragment> old_fragments;
  std::vector<Fragment> new_fragments;
};
struct RewrittenIndex {
  IndexId old_id{};
  IndexId new_id{};
};
struct Rewrite {
  std::vector<RewriteGroup> groups;
  std::vector<RewrittenIndex> rewritten_indices;
};
struct DataReplacementGroup {
  uint64_t fragment_id = 0;
  DataFile new_file;
};
struct DataReplacement {
  std::vector<DataReplacementGroup> replacements;
};
struct Merge {
  std::vector<Fragment> fragments;
  quarn_core::Schema schema;
};
struct Restore {
  uint64_t version = 0;
};
struct ReserveFragments {
  uint32_t num_fragments = 0;
};
struct Update {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  // Set by a merge insert that inserted rows under its key columns; held in memory only
  // (neither stored nor rendered). A concurrent commit that added rows may hold those keys,
  // so the conflict check refuses such an update over it.
  bool inserted_keyed_rows = false;
};
struct Project {
  quarn_core::Schema schema;
};
struct UpdateConfig {
  std::optional<ConfigMap> upsert_values;
  std::optional<std::vector<std::string>> delete_keys;
  std::optional<ConfigMap> schema_metadata;
  std::optional<std::map<uint32_t, ConfigMap>> field_metadata;
};

// The variant index is the kind number (stored order; never reorder).
using Operation = std::variant<Append, Delete, Overwrite, CreateIndex, Rewrite, DataReplacement,
                               Merge, Restore, ReserveFragments, Update, Project, UpdateConfig>;
inline constexpr size_t kOperationKinds = std::variant_size_v<Operation>;

// "Append", "Delete", … by kind number.
std::string_view operation_name(const Operation& operation);
std::string_view operation_kind_name(size_t kind);

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid;
  Operation operation;
  std::optional<Operation> blobs_op;
  std::optional<std::string> tag;

  // An estimate for the cache's size reports.
  size_t deep_size() const;
};
using TransactionPtr = std::shared_ptr<const Transaction>;

// A transaction with a fresh random version-4 uuid; nothing is validated.
Transaction new_transaction(uint64_t read_version, Operation operation,
                            std::optional<Operation> blobs_op = std::nullopt,
                            std::optional<std::string> tag = std::nullopt);

// Debug renderings: `Transaction { read_version: 1, uuid: "…", operation: Append {
// fragments: [...] }, blobs_op: None, tag: None }`; the conflict error embeds them.
std::string transaction_debug(const Transaction& transaction);
std::string operation_debug(const Operation& operation);
std::string fragment_debug(const Fragment& fragment);

using PbTransaction = ::quarn::table::Transaction;

Result<Transaction> transaction_from_pb(PbTransaction message);
// Absent optional values are written empty; a blob operation other than `Append` or
// `Overwrite` is `InvalidInput` "Invalid blob operation: …".
Result<PbTransaction> transaction_to_pb(const Transaction& transaction);

// "<read version>-<uuid>.txn"
std::string transaction_file_name(const Transaction& transaction);
// "_transactions/<name>" under the base.
quarn_io::Path transaction_file_location(const quarn_io::Path& base, std::string_view name);

// Reads and converts one transaction file. A failed request or read and undecodable bytes
// are `IO`; conversion errors pass through.
Result<Transaction> read_transaction_file(const quarn_io::ObjectStore& store,
                                          const quarn_io::Path& base, std::string_view name);
// Encodes the transaction and stores it with one put; returns the file name alone. A blob
// operation that cannot be stored is refused before anything is written.
Result<std::string> write_transaction_file(const quarn_io::ObjectStore& store,
                                           const quarn_io::Path& base,
                                           const Transaction& transaction);

}  // namespace quarn
