/*
 * Wraps an object store so that tests can count, delay, fail or shorten its operations.
 * WrappingStore passes a call to before() with its operation and goes on to the inner store only
 * if that succeeds; bytes read go through after_bytes() on the way back. FaultInjectingStore
 * implements both hooks with call counters, rules and delays kept under one mutex. Multipart
 * uploads are wrapped too, so their later steps meet the same hooks.
 */
#include "platform/objstore/store_testing.h"

#include <algorithm>
#include <thread>

#include "platform/base/result.h"

namespace objstore::testing {

// The kind is Generic, so only the text tells of the reset; 104 is ECONNRESET on Linux.
Error connection_reset_error() {
  return Error::generic("HTTP", "error sending request: Connection reset by peer (os error 104)");
}

namespace {

// Sends each step of an open upload through the store's before() hook, so a rule can hit a single
// part, the completion or the abort.
class WrappedUpload final : public MultipartUpload {
 public:
  WrappedUpload(WrappingStore& store, std::unique_ptr<MultipartUpload> inner)
      : store_(store), inner_(std::move(inner)) {}

  Result<void> put_part(size_t part_index, Bytes data) override {
    QUARN_TRY(store_.before(Operation::PutPart));
    return inner_->put_part(part_index, std::move(data));
  }
  Result<PutResult> complete() override {
    QUARN_TRY(store_.before(Operation::CompleteMultipart));
    return inner_->complete();
  }
  Result<void> abort() override {
    // If the hook fails, the inner upload is not aborted and stays as it was.
    QUARN_TRY(store_.before(Operation::AbortMultipart));
    return inner_->abort();
  }

 private:
  WrappingStore& store_;  // outlives the upload by the caller's contract
  std::unique_ptr<MultipartUpload> inner_;
};

}  // namespace

std::string WrappingStore::to_string() const {
  return name() + "(" + inner_->to_string() + ")";
}

Result<PutResult> WrappingStore::put_opts(const Path& location, Bytes payload,
                                          const PutOptions& options) {
  QUARN_TRY(before(Operation::Put));
  return inner_->put_opts(location, std::move(payload), options);
}

Result<std::unique_ptr<MultipartUpload>> WrappingStore::put_multipart_opts(
    const Path& location, const PutMultipartOptions& options) {
  // Covers opening the upload only; parts, completion and abort are counted as operations of their
  // own.
  QUARN_TRY(before(Operation::PutMultipart));
  QUARN_ASSIGN_OR_RETURN(auto upload, inner_->put_multipart_opts(location, options));
  return std::unique_ptr<MultipartUpload>(new WrappedUpload(*this, std::move(upload)));
}

Result<GetResult> WrappingStore::get_opts(const Path& location, const GetOptions& options) {
  QUARN_TRY(before(Operation::Get));
  QUARN_ASSIGN_OR_RETURN(GetResult result, inner_->get_opts(location, options));
  // A head request has no body to shorten, and passing it on would use up a number in the
  // short-read count. Only the bytes change; the rest of the result still describes the whole
  // read.
  if (!options.head) result.bytes = after_bytes(Operation::Get, std::move(result.bytes));
  return result;
}

Result<Bytes> WrappingStore::get_range(const Path& location, Range range) {
  QUARN_TRY(before(Operation::GetRange));
  QUARN_ASSIGN_OR_RETURN(Bytes bytes, inner_->get_range(location, range));
  return after_bytes(Operation::GetRange, std::move(bytes));
}

Result<std::vector<Bytes>> WrappingStore::get_ranges(const Path& location,
                                                     std::span<const Range> ranges) {
  // One call counts once, however many ranges it asks for.
  QUARN_TRY(before(Operation::GetRanges));
  QUARN_ASSIGN_OR_RETURN(auto parts, inner_->get_ranges(location, ranges));
  // Each part counts as a read of its own here, so a call with three ranges moves the short-read
  // count by three.
  for (auto& part : parts) part = after_bytes(Operation::GetRanges, std::move(part));
  return parts;
}

StreamPtr<Path> WrappingStore::delete_stream(StreamPtr<Path> locations) {
  if (auto checked = before(Operation::DeleteStream); !checked) {
    // A stream has no other way to report failure, so the error becomes its only item. The
    // locations are then never read.
    return vector_stream<Path>({std::unexpected(checked.error())});
  }
  return inner_->delete_stream(std::move(locations));
}

StreamPtr<ObjectMeta> WrappingStore::list_with_offset(const std::optional<Path>& prefix,
                                                      const Path& offset) {
  if (auto checked = before(Operation::ListWithOffset); !checked) {
    return vector_stream<ObjectMeta>({std::unexpected(checked.error())});
  }
  return inner_->list_with_offset(prefix, offset);
}

Result<ObjectMeta> WrappingStore::head(const Path& location) {
  QUARN_TRY(before(Operation::Head));
  return inner_->head(location);
}

Result<void> WrappingStore::delete_object(const Path& location) {
  QUARN_TRY(before(Operation::Delete));
  return inner_->delete_object(location);
}

StreamPtr<ObjectMeta> WrappingStore::list(const std::optional<Path>& prefix) {
  if (auto checked = before(Operation::List); !checked) {
    return vector_stream<ObjectMeta>({std::unexpected(checked.error())});
  }
  return inner_->list(prefix);
}

Result<ListResult> WrappingStore::list_with_delimiter(const std::optional<Path>& prefix) {
  QUARN_TRY(before(Operation::ListWithDelimiter));
  return inner_->list_with_delimiter(prefix);
}

Result<void> WrappingStore::copy(const Path& from, const Path& to) {
  QUARN_TRY(before(Operation::Copy));
  return inner_->copy(from, to);
}

Result<void> WrappingStore::copy_if_not_exists(const Path& from, const Path& to) {
  // Only this operation is counted. Whatever steps the inner store takes to carry it out run on
  // the inner store itself and do not come back through the hooks.
  QUARN_TRY(before(Operation::CopyIfNotExists));
  return inner_->copy_if_not_exists(from, to);
}

Result<void> WrappingStore::rename(const Path& from, const Path& to) {
  QUARN_TRY(before(Operation::Rename));
  return inner_->rename(from, to);
}

Result<void> WrappingStore::rename_if_not_exists(const Path& from, const Path& to) {
  QUARN_TRY(before(Operation::RenameIfNotExists));
  return inner_->rename_if_not_exists(from, to);
}

// Passed straight on without a hook, so counts, faults and delays do not apply. The parameter
// before hides the method of that name here.
Result<uint64_t> WrappingStore::remove_abandoned_writes(const std::optional<Path>& prefix,
                                                        Timestamp before) {
  return inner_->remove_abandoned_writes(prefix, before);
}

Result<size_t> WrappingStore::remove_empty_folders(const Path& folder, const Path& stop) {
  return inner_->remove_empty_folders(folder, stop);
}

// Reads the counters one by one, so with calls still running the sum is not a snapshot of a single
// moment.
size_t CountingStore::total() const {
  size_t sum = 0;
  for (const auto& count : counts_) sum += count.load();
  return sum;
}

void CountingStore::reset() {
  for (auto& count : counts_) count.store(0);
}

// n counts from now, not from the start: after 4 calls, n = 2 fails call 6. An n of 0 is taken as
// 1, the next call.
void FaultInjectingStore::fail_nth(Operation op, size_t n, Error error) {
  std::lock_guard lock(mu_);
  size_t call = calls_[size_t(op)] + std::max<size_t>(n, 1);
  rules_.push_back(Rule{op, call, call, std::move(error)});
}

void FaultInjectingStore::fail_next(Operation op, size_t count, Error error) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  size_t first = calls_[size_t(op)] + 1;
  // Both ends are included: after 4 calls, a count of 3 fails calls 5, 6 and 7.
  rules_.push_back(Rule{op, first, first + count - 1, std::move(error)});
}

void FaultInjectingStore::fail_always(Operation op, Error error) {
  std::lock_guard lock(mu_);
  // The open upper end keeps the rule in force until clear().
  rules_.push_back(Rule{op, calls_[size_t(op)] + 1, SIZE_MAX, std::move(error)});
}

// n counts reads from now across Get, GetRange and GetRanges together. There is one keep_ for all,
// so a later call also sets the length for short reads still pending.
void FaultInjectingStore::short_read_nth(size_t n, size_t keep) {
  std::lock_guard lock(mu_);
  short_reads_.push_back(gets_ + std::max<size_t>(n, 1));
  keep_ = keep;
}

void FaultInjectingStore::delay(Operation op, std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  delays_[size_t(op)] = wait;
}

// Call numbers start again from 1, so rules added later count from there. keep_ can stay, as it is
// used only when a short read is due, and short_read_nth() sets it anew.
void FaultInjectingStore::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  short_reads_.clear();
  calls_.fill(0);
  delays_.fill(std::chrono::milliseconds(0));
  gets_ = 0;
}

size_t FaultInjectingStore::calls(Operation op) const {
  std::lock_guard lock(mu_);
  return calls_[size_t(op)];
}

Result<void> FaultInjectingStore::before(Operation op) {
  std::chrono::milliseconds wait{0};
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    // Counted before the rules are checked, so failed calls have numbers too and a retry gets the
    // next one.
    size_t call = ++calls_[size_t(op)];
    wait = delays_[size_t(op)];
    for (const Rule& rule : rules_) {
      if (rule.op == op && call >= rule.first_call && call <= rule.last_call) {
        // The first matching rule in order of adding wins. Its error is copied, since a rule
        // covering several calls must fire again.
        failure = rule.error;
        break;
      }
    }
  }
  // Sleeps after the lock is released, so a delayed operation does not hold up others. A call due
  // to fail waits first as well.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

Bytes FaultInjectingStore::after_bytes(Operation, Bytes bytes) {
  std::lock_guard lock(mu_);
  // Only reads that the inner store completed get here, so failed ones take no number. The
  // operation is ignored.
  size_t get = ++gets_;
  auto it = std::find(short_reads_.begin(), short_reads_.end(), get);
  if (it == short_reads_.end()) return bytes;
  // Removes one entry only, so each planned short read happens once.
  short_reads_.erase(it);
  return bytes.slice(0, keep_);
}

}  // namespace objstore::testing
