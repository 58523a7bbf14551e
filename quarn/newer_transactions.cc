/*
 * Reads the transactions of a range of dataset versions in parallel and either collects them or
 * checks each against a transaction about to be committed. Both uses go through one walker that
 * calls a visitor on the caller's thread as reads finish, so visitors need no locking. Single
 * reads go through the session's metadata cache, keyed by a path built from the version number,
 * and a transaction cached beforehand under that key spares the storage access.
 */
#include "quarn/newer_transactions.h"

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "platform/runtime/buffered.h"
#include "quarn-io/io_pool.h"
#include "quarn/conflict.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

using VersionStream = runtime::Stream<uint64_t, QuarnError>;
using Visit = std::function<Result<void>(uint64_t, TransactionPtr)>;

// Reads versions first..last with at most `limit` in flight and hands each finished one to
// `visit` in completion order. Returning early drops the stream: reads not yet started are
// cancelled, running ones finish unseen — after this returns, so they hold their own copy
// of the dataset rather than the caller's.
Result<void> walk_versions(const Dataset& dataset, uint64_t first, uint64_t last, size_t limit,
                           const Visit& visit) {
  // An empty range succeeds without a visit. The check also keeps last - first from wrapping
  // around.
  if (first > last) return {};
  std::vector<uint64_t> versions;
  versions.reserve(last - first + 1);
  // The exit test sits inside the loop because v <= last would never turn false if last were the
  // largest 64-bit value.
  for (uint64_t v = first;; ++v) {
    versions.push_back(v);
    if (v == last) break;
  }
  auto reads = runtime::buffer_unordered(
      VersionStream::from_values(std::move(versions)), limit, quarn_io::io_pool(),
      [held = std::make_shared<const Dataset>(dataset)](
          uint64_t version) -> Result<std::pair<uint64_t, TransactionPtr>> {
        QUARN_ASSIGN_OR_RETURN(TransactionPtr t, read_version_transaction(*held, version));
        return std::make_pair(version, std::move(t));
      },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
  while (auto item = reads.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    // An error from the visitor ends the walk just as a failed read does, so later results are not
    // visited.
    QUARN_TRY(visit((*item)->first, std::move((*item)->second)));
  }
  return {};
}

}  // namespace

quarn_io::Path transaction_file_path(const quarn_io::Path& base, uint64_t version) {
  return base.child("_transactions").child(fmt::format("{}.txn", version));
}

// Uses the same key as read_version_transaction, which can then return this transaction without
// checking out the version.
void cache_version_transaction(const Dataset& dataset, uint64_t version,
                               TransactionPtr transaction) {
  cache_insert_by_path(dataset.session->file_metadata_cache(),
                       transaction_file_path(dataset.base, version), std::move(transaction));
}

Result<TransactionPtr> read_version_transaction(const Dataset& dataset, uint64_t version) {
  quarn_io::Path key = transaction_file_path(dataset.base, version);
  const auto& cache = dataset.session->file_metadata_cache();
  if (auto cached = cache_get_by_path<Transaction>(cache, key)) return cached;
  // Only the version's manifest knows the name of its real transaction file; the path built above
  // serves as the cache key.
  QUARN_ASSIGN_OR_RETURN(Dataset at_version, dataset.checkout_version(version));
  if (!at_version.manifest->transaction_file) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Dataset version {} does not have a transaction file", version)));
  }
  QUARN_ASSIGN_OR_RETURN(Transaction read,
                         read_transaction_file(*at_version.object_store, dataset.base,
                                               *at_version.manifest->transaction_file));
  auto shared = std::make_shared<Transaction>(std::move(read));
  // Reached only after a successful read, so failures are not cached and a later call tries again.
  cache_insert_by_path(cache, key, shared);
  return shared;
}

// Pairs arrive in completion order, not version order, which is why each carries its version; a
// caller that needs them ordered must sort. On an error the partial list is discarded.
Result<VersionTransactions> read_newer_transactions(const Dataset& dataset, uint64_t first,
                                                    uint64_t last, size_t limit) {
  VersionTransactions out;
  QUARN_TRY(
      walk_versions(dataset, first, last, limit, [&](uint64_t v, TransactionPtr t) -> Result<void> {
        out.emplace_back(v, std::move(t));
        return {};
      }));
  return out;
}

// The first conflict found ends the walk. If several versions conflict, which one is reported
// depends on which read finishes first. Capturing by reference is fine here, because the visitor
// runs only while this call is active.
Result<void> check_against_newer_transactions(const Dataset& dataset, uint64_t first, uint64_t last,
                                              size_t limit, const Transaction& ours) {
  return walk_versions(dataset, first, last, limit, [&](uint64_t v, TransactionPtr theirs) {
    return check_commit_conflict(ours, v, *theirs);
  });
}

}  // namespace quarn
