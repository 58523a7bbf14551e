#pragma once

// Store wrappers for the tests of every layer above the object stores.
//
// `CountingStore` counts the calls of each operation and passes them on. `FaultInjectingStore`
// fails chosen calls before they reach the wrapped store, cuts the bytes that gets return
// (short reads) and delays calls. Both are thread-safe and may wrap any store; multipart
// uploads they hand out are wrapped in turn (their parts, completions and aborts count
// and can fail).

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/objstore/object_store.h"

namespace objstore::testing {

enum class Operation {
  Put,
  PutMultipart,
  PutPart,
  CompleteMultipart,
  AbortMultipart,
  Get,
  GetRange,
  Head,
  Delete,
  List,
  ListWithDelimiter,
  Copy,
  CopyIfNotExists,
  Rename,
  RenameIfNotExists,
  GetRanges,
  DeleteStream,
  ListWithOffset,
};
inline constexpr size_t kOperationCount = 18;

// The failure a dropped connection surfaces as on the HTTP stores.
Error connection_reset_error();

// Passes every call on to `inner` after `before(op)` and lets `after_bytes` see the bytes a
// get returns. The base of both wrappers below.
class WrappingStore : public ObjectStore {
 public:
  explicit WrappingStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}

  std::string to_string() const override;
  Result<PutResult> put_opts(const Path& location, Bytes payload,
                             const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override;
  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override;
  Result<Bytes> get_range(const Path& location, Range range) override;
  // Forwarded as one call, so that the inner store's own multi-range read (and bulk
  // delete, and listing from an offset) is what runs.
  Result<std::vector<Bytes>> get_ranges(const Path& location,
                                        std::span<const Range> ranges) override;
  StreamPtr<Path> delete_stream(StreamPtr<Path> locations) override;
  StreamPtr<ObjectMeta> list_with_offset(const std::optional<Path>& prefix,
                                         const Path& offset) override;
  Result<ObjectMeta> head(const Path& location) override;
  Result<void> delete_object(const Path& location) override;
  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override;
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override;
  Result<void> copy(const Path& from, const Path& to) override;
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> rename_if_not_exists(const Path& from, const Path& to) override;
  // Passed on as it stands: no operation of its own, so call counts stay those of the
  // calls that tests fail or kill.
  Result<uint64_t> remove_abandoned_writes(const std::optional<Path>& prefix,
                                           Timestamp before) override;
  Result<size_t> remove_empty_folders(const Path& folder, const Path& stop) override;

  // Called before each call reaches the inner store; an error replaces the call.
  virtual Result<void> before(Operation op) = 0;
  // Called with the bytes of each successful get; may shorten them.
  virtual Bytes after_bytes(Operation, Bytes bytes) { return bytes; }

 protected:
  virtual std::string name() const = 0;
  const ObjectStorePtr inner_;
};

class CountingStore final : public WrappingStore {
 public:
  explicit CountingStore(ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}

  size_t count(Operation op) const { return counts_[size_t(op)].load(); }
  size_t total() const;
  void reset();

  Result<void> before(Operation op) override {
    counts_[size_t(op)].fetch_add(1);
    return {};
  }

 protected:
  std::string name() const override { return "CountingStore"; }

 private:
  std::array<std::atomic<size_t>, kOperationCount> counts_{};
};

class FaultInjectingStore final : public WrappingStore {
 public:
  explicit FaultInjectingStore(ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}

  // The n-th call of `op` from now on (1 for the next one) fails with `error`.
  void fail_nth(Operation op, size_t n, Error error);
  // The next `count` calls of `op` fail with `error`.
  void fail_next(Operation op, size_t count, Error error);
  // Every call of `op` fails with `error` until `clear`.
  void fail_always(Operation op, Error error);
  // The n-th successful get (Get or GetRange) from now on returns only its first `keep`
  // bytes.
  void short_read_nth(size_t n, size_t keep);
  // Every call of `op` waits this long before it goes on.
  void delay(Operation op, std::chrono::milliseconds wait);
  // Drops every rule and resets the call numbering.
  void clear();
  // Calls of `op` seen so far, failed ones included.
  size_t calls(Operation op) const;

  Result<void> before(Operation op) override;
  Bytes after_bytes(Operation op, Bytes bytes) override;

 protected:
  std::string name() const override { return "FaultInjectingStore"; }

 private:
  struct Rule {
    Operation op;
    size_t first_call;  // calls numbered from 1 per operation
    size_t last_call;   // inclusive; SIZE_MAX for always
    Error error;
  };

  mutable std::mutex mu_;
  std::vector<Rule> rules_;                                          // guarded by mu_
  std::array<size_t, kOperationCount> calls_{};                      // guarded by mu_
  std::array<std::chrono::milliseconds, kOperationCount> delays_{};  // guarded by mu_
  std::vector<size_t> short_reads_;                                  // guarded by mu_: get numbers
  size_t keep_ = 0;                                                  // guarded by mu_
  size_t gets_ = 0;                                                  // guarded by mu_
};

}  // namespace objstore::testing
