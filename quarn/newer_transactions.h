#pragma once

// The transactions behind committed versions, read through the session's file-metadata
// cache: what a writer must check its own change against before it commits.
//
// Thread-safe; reads run as tasks of the storage pool, at most `limit` at once. Two
// concurrent reads of one version may both miss the cache and both read the file; either
// record serves.

#include <cstdint>
#include <utility>
#include <vector>

#include "quarn/dataset.h"
#include "quarn/transaction.h"

namespace quarn {

// The cache key of a version's transaction: "_transactions/<version>.txn" under the base.
// It names no stored object.
quarn_io::Path transaction_file_path(const quarn_io::Path& base, uint64_t version);

// From the cache, else from the file that version's manifest names (cached afterwards). A
// manifest without one is `Internal` "Dataset version <v> does not have a transaction file".
Result<TransactionPtr> read_version_transaction(const Dataset& dataset, uint64_t version);

using VersionTransactions = std::vector<std::pair<uint64_t, TransactionPtr>>;

// The transactions of versions first..last (inclusive), in the order their reads finish;
// the first failure ends the walk. An empty range reads nothing.
Result<VersionTransactions> read_newer_transactions(const Dataset& dataset, uint64_t first,
                                                    uint64_t last, size_t limit);

// The same walk, checking each transaction against ours as soon as it is read: the first
// read error or conflict ends it.
Result<void> check_against_newer_transactions(const Dataset& dataset, uint64_t first, uint64_t last,
                                              size_t limit, const Transaction& ours);

// The file-metadata cache entry a commit leaves for the version it created.
void cache_version_transaction(const Dataset& dataset, uint64_t version,
                               TransactionPtr transaction);

}  // namespace quarn
