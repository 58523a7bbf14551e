/*
 * Turns a transaction into a new manifest, either as the next numbered version or as a detached
 * one with a random number. Both loops build a candidate from a base manifest, run the metadata
 * repairs over it, stamp it and hand it to the commit handler, backing off and trying again when
 * the handler reports a conflict. The numbered path first commits a blob operation to the sibling
 * table, then starts the transaction file's put, reads the newest version and checks for conflicts
 * before its first attempt. The detached path stores its transaction file up front and checks no
 * other transactions. `Dataset` handles change after the reads or the commit they depend on have
 * succeeded.
 */
#include "quarn/commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "platform/base/random.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/index_section.h"
#include "quarn/conflict.h"
#include "quarn/dataset/versions.h"
#include "quarn/index/load.h"
#include "quarn/newer_transactions.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_table::CommitFailure;
using quarn_table::Manifest;
using quarn_table::ManifestNamingScheme;

namespace {

// Splits the version space in two: a number with this bit set is detached, so regular versions
// have to stay below 2^63.
constexpr uint64_t kDetachedBit = uint64_t{1} << 63;

QuarnError conflict_text(uint64_t version, std::string text) {
  return QuarnError::commit_conflict(
      version, quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// One generator per thread, seeded from the OS on first use, so commits on different threads share
// no state here and need no lock.
base::Random& thread_random() {
  thread_local base::Random random = base::Random::from_os();
  return random;
}

// The candidate manifest of one attempt and its index list.
Result<std::pair<Manifest, IndexList>> build_candidate(
    const Dataset& on, const quarn_io::ObjectStore& store, quarn_table::CommitHandler& handler,
    const Transaction& transaction, const std::string& transaction_file,
    const ManifestWriteConfig& config, std::optional<uint64_t> blob_version) {
  // A restore takes the manifest and index list of the old version instead of those of `on`;
  // `blob_version` plays no part in it.
  if (const auto* restore = std::get_if<Restore>(&transaction.operation)) {
    return restore_old_manifest(store, handler, on.base, restore->version, config,
                                transaction_file);
  }
  // The index list comes from the same version as the manifest passed below, so the two describe
  // one state of the table.
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(on));
  return build_manifest_from_transaction(on.manifest.get(), *indices, transaction, transaction_file,
                                         config, blob_version);
}

// The repairs of old metadata, in their order; the first failure ends the commit.
Result<void> repair_candidate(const Dataset& on, Manifest& candidate, IndexList& indices,
                              bool recompute_stats, const CommitConfig& commit_config) {
  // Statistics are recomputed if the caller asks: the numbered commit does so when the base
  // manifest records no writer version, the detached commit does not.
  QUARN_TRY(migrate_manifest(on, candidate, recompute_stats));
  QUARN_TRY(fix_schema(candidate));
  QUARN_TRY(check_storage_version(candidate));
  // Every write path commits through here, so the index layer's opener is the default:
  // a table whose index bitmaps an older writer left stale must still take writes.
  if (commit_config.index_fragments)
    return migrate_indices(on, indices, commit_config.index_fragments);
  return migrate_indices(on, indices, index_fragments_opener());
}

// The transaction file, put on the storage pool while the commit reads the newest version
// and writes its manifest. A file must be durable before the manifest naming it is
// published: `manifest_writer` waits for the put before it hands a manifest back to the
// handler, which publishes only after that (a manifest written in place at its final name
// waits for the put before its write). No commit returns while the put is in flight.
// Thread-compatible.
class TransactionFilePut {
 public:
  // The transaction encoded (its errors returned before anything is written) and the put
  // started.
  static Result<std::unique_ptr<TransactionFilePut>> start(const quarn_io::ObjectStore& store,
                                                           const quarn_io::Path& base,
                                                           const Transaction& transaction) {
    // Encoding runs on the calling thread, so a transaction that can't be encoded returns here
    // with no task started.
    QUARN_ASSIGN_OR_RETURN(PbTransaction message, transaction_to_pb(transaction));
    std::string name = transaction_file_name(transaction);
    quarn_io::Path location = transaction_file_location(base, name);
    // The task holds `store` by reference but owns its path and bytes. The store must therefore
    // outlive the put, which holds because the destructor waits for the task before the commit
    // returns to its caller.
    auto put = quarn_io::io_pool().spawn_blocking(
        [&store, location = std::move(location), bytes = message.SerializeAsString()] {
          return quarn_io::put(store, location, bytes);
        });
    return std::unique_ptr<TransactionFilePut>(
        new TransactionFilePut(std::move(name), std::move(put)));
  }
  TransactionFilePut(const TransactionFilePut&) = delete;
  TransactionFilePut& operator=(const TransactionFilePut&) = delete;
  // Covers the early returns of a commit, such as a conflict found while the put is still running.
  // The outcome is dropped because the commit is already returning another result, or `wait` has
  // already reported it.
  ~TransactionFilePut() { (void)wait(); }

  const std::string& name() const { return name_; }

  // The put's outcome, waited for the first time; a later call after a failure (only one
  // is ever reported) is `Internal`.
  Result<void> wait() {
    // `get` below uses the future up, so an invalid future means an earlier call took the outcome.
    // `landed_` then tells which one it was: success can be returned any number of times, while
    // the error itself was moved out to the first caller.
    if (!put_.valid()) {
      if (landed_) return {};
      return std::unexpected(QuarnError::internal("The transaction file was not stored"));
    }
    // Two layers can fail: the pool task itself, reported as a join error, and the store's put
    // inside it. A join error leaves `landed_` false, so later calls fail too.
    auto joined = put_.get();
    if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
    landed_ = joined->has_value();
    return std::move(*joined);
  }

  // The default manifest writer, holding the manifest back until the put has landed. A
  // manifest written beside its final name is removed again when the put failed.
  quarn_table::ManifestWriter manifest_writer(const quarn_io::Path& base,
                                              ManifestNamingScheme scheme) {
    // The writer keeps a pointer to this object, which must outlive it; `base` and `scheme` are
    // copied.
    return [this, base, scheme](const quarn_io::ObjectStore& store, Manifest& manifest,
                                const IndexList* indices,
                                const quarn_io::Path& path) -> Result<uint64_t> {
      // At its final name the manifest is visible to readers as soon as it is written, so the put
      // has to finish first. At another path the two writes can overlap, which saves the time of
      // one of them.
      if (path == quarn_table::manifest_path_for_version(base, scheme, manifest.version))
        QUARN_TRY(wait());
      QUARN_ASSIGN_OR_RETURN(uint64_t size,
                             quarn_table::store_manifest_file(store, manifest, indices, path));
      // After an in-place write this returns at once, since the wait above has already succeeded.
      // On the other path it is the real wait. A failed delete is ignored so that the put's own
      // error reaches the caller.
      if (Result<void> put = wait(); !put) {
        (void)store.inner->delete_object(path);
        return std::unexpected(std::move(put).error());
      }
      return size;
    };
  }

 private:
  // Private, so that an object comes from `start` and begins with a running put.
  TransactionFilePut(std::string name, runtime::Future<quarn_core::Result<void>> put)
      : name_(std::move(name)), put_(std::move(put)) {}

  std::string name_;
  // Valid until the first `wait` takes the outcome.
  runtime::Future<quarn_core::Result<void>> put_;
  // Meaningful once `put_` has been used up; true when the store accepted the file.
  bool landed_ = false;
};

// `attempt` is the loop's zero-based index, so the first lost race waits the shortest time.
void back_off(const CommitConfig& config, uint32_t attempt) {
  std::chrono::milliseconds wait = commit_backoff(attempt);
  if (config.sleep) {
    config.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

std::chrono::milliseconds commit_backoff(uint32_t attempt) {
  // Writers that lost the same race draw different waits and so are less likely to collide again.
  int64_t jitter = static_cast<int64_t>(thread_random().below(200));
  // Past 2^6 the cap holds anyway; keep the shift in range.
  int64_t grown = attempt >= 16 ? int64_t{5000} : (int64_t{100} << attempt) - 100;
  // Attempt 0 grows to 0 ms, so a jitter of 3 is raised to 10 ms. Attempt 3 gives 800 - 100 = 700
  // ms plus jitter. Attempt 6 gives 6300 ms, which is cut to 5000.
  return std::chrono::milliseconds(std::clamp<int64_t>(grown + jitter, 10, 5000));
}

uint64_t random_detached_version() {
  // The other 63 bits stay random, so a clash with an existing detached version is unlikely but
  // possible; the detached commit loop handles it by drawing again.
  return thread_random().next_u64() | kDetachedBit;
}

namespace {

// Changes `manifest` in place, so after a successful commit the caller's copy holds the flags,
// time and fragment id that were written. Errors raised before the handler runs are of kind
// `Other`, which the commit loops return instead of retrying.
quarn_table::CommitResult<quarn_io::Path> write_manifest_file_with(
    const quarn_io::ObjectStore& store, quarn_table::CommitHandler& handler,
    const quarn_io::Path& base, Manifest& manifest, const IndexList* indices,
    const ManifestWriteConfig& config, ManifestNamingScheme naming_scheme,
    const quarn_table::ManifestWriter& writer) {
  if (config.auto_set_feature_flags) {
    // The flags are worked out again from the fragments, but stable row ids stay with a
    // table that has them: a manifest without fragments has no row-id metadata to show it.
    const bool stable = config.use_move_stable_row_ids ||
                        (manifest.reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
    auto flags = quarn_table::set_manifest_feature_flags(manifest, stable);
    if (!flags) return std::unexpected(CommitFailure::other(std::move(flags.error())));
  }
  // Taken anew for each attempt, so a commit that lost races carries the time of the attempt that
  // won.
  manifest.timestamp_nanos = now_timestamp_nanos(config);
  if (auto raised = quarn_table::update_max_fragment_id(manifest); !raised)
    return std::unexpected(CommitFailure::other(std::move(raised.error())));
  return handler.commit(manifest, indices, base, store, writer, naming_scheme);
}

}  // namespace

quarn_table::CommitResult<quarn_io::Path> write_manifest_file(
    const quarn_io::ObjectStore& store, quarn_table::CommitHandler& handler,
    const quarn_io::Path& base, Manifest& manifest, const IndexList* indices,
    const ManifestWriteConfig& config, ManifestNamingScheme naming_scheme) {
  // The default writer waits for no transaction file, so a file named by the manifest must be
  // stored before this call, as the detached commit does.
  return write_manifest_file_with(store, handler, base, manifest, indices, config, naming_scheme,
                                  quarn_table::default_manifest_writer());
}

Result<std::pair<Manifest, IndexList>> restore_old_manifest(const quarn_io::ObjectStore& store,
                                                            quarn_table::CommitHandler& handler,
                                                            const quarn_io::Path& base,
                                                            uint64_t version,
                                                            const ManifestWriteConfig& config,
                                                            const std::string& transaction_file) {
  QUARN_ASSIGN_OR_RETURN(quarn_table::ManifestLocation location,
                         handler.version_manifest_location(base, version, *store.inner));
  QUARN_ASSIGN_OR_RETURN(Manifest manifest,
                         quarn_table::read_manifest(store, location.path, location.size));
  // The version number is still the old one here; the commit loop overwrites it with its target
  // before writing.
  manifest.timestamp_nanos = now_timestamp_nanos(config);
  manifest.transaction_file = transaction_file;
  // Read from the old version's own manifest file, so the table gets back the indices it had at
  // that version.
  QUARN_ASSIGN_OR_RETURN(IndexList indices, quarn_table::read_index_section(
                                                store, location.path, manifest, location.size));
  return std::make_pair(std::move(manifest), std::move(indices));
}

Result<void> checkout_latest(Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(auto latest, latest_manifest(dataset));
  auto& [manifest, location] = latest;
  // At the head already: the handle keeps the manifest it shares.
  if (location.version == dataset.version()) return {};
  // Both fields change together, and only after every read has succeeded.
  dataset.manifest = std::make_shared<const Manifest>(std::move(manifest));
  dataset.manifest_file = location.path;
  dataset.manifest_naming_scheme = location.naming_scheme;
  return {};
}

Result<std::optional<Dataset>> open_blob_sibling(const Dataset& dataset) {
  // A table without a sibling is a normal case and gives an empty optional, not an error.
  if (!dataset.manifest->blob_dataset_version) return std::optional<Dataset>();
  quarn_io::Path base = dataset.base.child("_blobs");
  QUARN_ASSIGN_OR_RETURN(
      quarn_table::ManifestLocation location,
      dataset.commit_handler->version_manifest_location(
          base, *dataset.manifest->blob_dataset_version, *dataset.object_store->inner));
  QUARN_ASSIGN_OR_RETURN(Manifest manifest, load_manifest(*dataset.object_store, location));
  return std::optional<Dataset>(make_dataset_from_manifest(
      dataset.object_store, std::move(base), dataset.uri + "/_blobs",
      std::make_shared<const Manifest>(std::move(manifest)), location.path, dataset.session,
      dataset.commit_handler, location.naming_scheme));
}

Result<CommittedManifest> commit_detached_transaction(const Dataset& dataset,
                                                      const quarn_io::ObjectStore& store,
                                                      const quarn_table::CommitHandlerPtr& handler,
                                                      const Transaction& transaction,
                                                      const ManifestWriteConfig& write_config,
                                                      const CommitConfig& commit_config,
                                                      std::optional<uint64_t> blob_version) {
  // Stored once, before the loop, because the default manifest writer used below does not wait for
  // it. All attempts name this same file.
  QUARN_ASSIGN_OR_RETURN(std::string file,
                         write_transaction_file(store, dataset.base, transaction));
  for (uint32_t attempt = 0; attempt < commit_config.num_retries; ++attempt) {
    // A new number for each attempt: retrying a number that is already taken would fail again.
    uint64_t version = random_detached_version();
    // Built on `dataset` as given, without moving to the newest version. A detached version has no
    // place in the numbered sequence, so there is nothing in between to check against.
    QUARN_ASSIGN_OR_RETURN(auto built, build_candidate(dataset, store, *handler, transaction, file,
                                                       write_config, blob_version));
    auto& [candidate, indices] = built;
    candidate.version = version;
    QUARN_TRY(repair_candidate(dataset, candidate, indices, false, commit_config));
    auto written = write_manifest_file(store, *handler, dataset.base, candidate,
                                       indices.empty() ? nullptr : &indices, write_config,
                                       ManifestNamingScheme::V2);
    if (written) return CommittedManifest{std::move(candidate), std::move(*written)};
    // Any other failure is final; a conflict means the random number was taken.
    if (written.error().kind == CommitFailure::Kind::Other)
      return std::unexpected(std::move(*written.error().error));
    back_off(commit_config, attempt);
  }
  // Reports version 0 because each attempt tried a different number. With `num_retries` at 0 the
  // loop is skipped and this is returned at once.
  return std::unexpected(conflict_text(
      0,
      fmt::format("Failed find unused random u64 after {} retries.", commit_config.num_retries)));
}

Result<std::optional<uint64_t>> commit_blob_operation(const Dataset& dataset,
                                                      const quarn_io::ObjectStore& store,
                                                      const quarn_table::CommitHandlerPtr& handler,
                                                      const Transaction& transaction,
                                                      const ManifestWriteConfig& write_config,
                                                      const CommitConfig& commit_config) {
  if (!transaction.blobs_op) return std::optional<uint64_t>();
  QUARN_ASSIGN_OR_RETURN(std::optional<Dataset> sibling, open_blob_sibling(dataset));
  if (!sibling) {
    return std::unexpected(quarn_core::invalid_input_error(
        "The transaction carries a blob operation, but the table has no blob dataset"));
  }
  // The blob operation gets a transaction of its own, whose read version is the sibling's and not
  // the main table's.
  Transaction blob = new_transaction(sibling->version(), *transaction.blobs_op);
  QUARN_ASSIGN_OR_RETURN(
      CommittedManifest committed,
      commit_detached_transaction(*sibling, store, handler, blob, write_config, commit_config));
  return std::optional<uint64_t>(committed.manifest.version);
}

Result<void> commit_and_checkout(Dataset& dataset, const Transaction& transaction,
                                 uint32_t num_retries, const IndexFragmentsFn& index_fragments) {
  CommitConfig commit_config;
  commit_config.num_retries = num_retries;
  commit_config.index_fragments = index_fragments;
  QUARN_ASSIGN_OR_RETURN(
      CommittedManifest committed,
      commit_transaction(dataset, *dataset.object_store, dataset.commit_handler, transaction,
                         ManifestWriteConfig{}, commit_config, dataset.manifest_naming_scheme));
  // The naming scheme needs no update, since the commit was made with the handle's own.
  dataset.manifest = std::make_shared<const quarn_table::Manifest>(std::move(committed.manifest));
  dataset.manifest_file = std::move(committed.path);
  return {};
}

Result<CommittedManifest> commit_transaction(const Dataset& dataset,
                                             const quarn_io::ObjectStore& store,
                                             const quarn_table::CommitHandlerPtr& handler,
                                             const Transaction& transaction,
                                             const ManifestWriteConfig& write_config,
                                             const CommitConfig& commit_config,
                                             ManifestNamingScheme naming_scheme) {
  // Goes first because the main manifest records this version number, so the blob version has to
  // exist before that manifest is published. A failure here ends the commit with the main table
  // untouched.
  QUARN_ASSIGN_OR_RETURN(
      std::optional<uint64_t> blob_version,
      commit_blob_operation(dataset, store, handler, transaction, write_config, commit_config));
  // Started before the newest version is read, so the upload overlaps those reads. On any return
  // below, the destructor waits for it.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<TransactionFilePut> put,
                         TransactionFilePut::start(store, dataset.base, transaction));
  const std::string& file = put->name();
  // Points into `*put`, as `file` does; both are declared after it and so are gone before it is
  // destroyed.
  const quarn_table::ManifestWriter writer = put->manifest_writer(dataset.base, naming_scheme);

  // A working copy that moves forward with the table, leaving the caller's handle at its version.
  Dataset latest = dataset;
  QUARN_TRY(checkout_latest(latest));
  size_t limit = store.io_parallelism;
  // With read version 5 and newest version 8, the transactions of versions 6 to 8 are read and
  // checked, and the first target is 9.
  QUARN_ASSIGN_OR_RETURN(
      VersionTransactions newer,
      read_newer_transactions(latest, transaction.read_version + 1, latest.version(), limit));
  uint64_t target = latest.version() + 1;
  if ((target & kDetachedBit) != 0) {
    return std::unexpected(QuarnError::internal(
        "more than 2^65 versions have been created and so regular version numbers are "
        "appearing as 'detached' versions."));
  }
  // The first conflict ends the commit without a retry, since a later attempt would meet the same
  // committed transaction again.
  for (const auto& [version, theirs] : newer)
    QUARN_TRY(check_commit_conflict(transaction, version, *theirs));

  for (uint32_t attempt = 0; attempt < commit_config.num_retries; ++attempt) {
    // Rebuilt for each attempt, because a candidate based on the previous version would drop the
    // changes of the commit that won the race. The transaction file and blob version are reused.
    QUARN_ASSIGN_OR_RETURN(auto built, build_candidate(latest, store, *handler, transaction, file,
                                                       write_config, blob_version));
    auto& [candidate, indices] = built;
    candidate.version = target;
    bool recompute_stats = !latest.manifest->writer_version.has_value();
    QUARN_TRY(repair_candidate(latest, candidate, indices, recompute_stats, commit_config));
    auto written = write_manifest_file_with(store, *handler, dataset.base, candidate,
                                            indices.empty() ? nullptr : &indices, write_config,
                                            naming_scheme, writer);
    if (written) {
      cache_version_transaction(dataset, target, std::make_shared<const Transaction>(transaction));
      return CommittedManifest{std::move(candidate), std::move(*written)};
    }
    // Only a lost race leads to another attempt.
    if (written.error().kind == CommitFailure::Kind::Other)
      return std::unexpected(std::move(*written.error().error));
    back_off(commit_config, attempt);
    QUARN_TRY(checkout_latest(latest));
    // Starts at the version just lost, as those before it were checked already. If the target was
    // 9 and the newest version is now 10, the check covers 9 and 10 and the next target is 11.
    QUARN_TRY(
        check_against_newer_transactions(latest, target, latest.version(), limit, transaction));
    target = latest.version() + 1;
  }
  return std::unexpected(
      conflict_text(target, fmt::format("Failed to commit the transaction after {} retries.",
                                        commit_config.num_retries)));
}

}  // namespace quarn
