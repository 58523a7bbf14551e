#pragma once

// A store that mirrors every write of a table's store (the primary) into a second store
// (the secondary, a local folder when a connection names one under "mirroredStore").
//
// Reads and listings come from the primary alone. Puts, multipart starts, deletes and
// the copies go to the secondary first and then, only when that succeeded, to the
// primary, whose result is returned; a failure on the primary after the secondary
// succeeded leaves the secondary's object in place (nothing is rolled back). An object
// whose last path segment is "_latest.manifest" is written to the primary only: it
// names the primary's newest version, which the mirror need not hold.
//
// Keeps no state of its own beyond the two shared handles: thread-safe exactly as the two
// stores are.

#include <memory>
#include <string>

#include "platform/objstore/object_store.h"
#include "quarn-io/object_store.h"

namespace quarndb {

// True for a path whose last segment is exactly "_latest.manifest".
bool primary_only_path(const objstore::Path& path);

class MirroringObjectStore final : public objstore::ObjectStore {
 public:
  MirroringObjectStore(objstore::ObjectStorePtr primary, objstore::ObjectStorePtr secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  // "MirroringObjectStore { primary: <display>, secondary: <display> }"
  std::string debug() const;
  // "MirrowingObjectStore\nprimary:\n<primary>secondary:\n<secondary>" (the first word
  // is spelled so on purpose: callers may match it).
  std::string to_string() const override;

  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& location,
                                                 objstore::Bytes payload,
                                                 const objstore::PutOptions& options) override;
  // A primary-only path gets the primary's upload itself.
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& location, const objstore::PutMultipartOptions& options) override;
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location,
                                                 const objstore::GetOptions& options) override;
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& location) override;
  // The secondary's NotFound is ignored: the mirror may lack what the primary holds.
  objstore::Result<void> delete_object(const objstore::Path& location) override;
  objstore::StreamPtr<objstore::ObjectMeta> list(
      const std::optional<objstore::Path>& prefix) override;
  objstore::Result<objstore::ListResult> list_with_delimiter(
      const std::optional<objstore::Path>& prefix) override;
  objstore::Result<void> copy(const objstore::Path& from, const objstore::Path& to) override;
  // A plain copy on the secondary (overwriting its object), then copy-if-absent on the
  // primary, which alone decides whether the object exists.
  objstore::Result<void> copy_if_not_exists(const objstore::Path& from,
                                            const objstore::Path& to) override;

 private:
  const objstore::ObjectStorePtr primary_;
  const objstore::ObjectStorePtr secondary_;
};

// Two uploads of one object. A part goes to both at once; the secondary's answer is
// awaited first, and when it fails the part fails without waiting for the primary's.
// Complete and abort act on the secondary first and stop at its failure.
class MirroringUpload final : public objstore::MultipartUpload {
 public:
  // The stores are kept so that the uploads never outlive them.
  MirroringUpload(objstore::ObjectStorePtr primary_store,
                  std::unique_ptr<objstore::MultipartUpload> primary,
                  objstore::ObjectStorePtr secondary_store,
                  std::unique_ptr<objstore::MultipartUpload> secondary)
      : primary_store_(std::move(primary_store)),
        secondary_store_(std::move(secondary_store)),
        primary_(std::move(primary)),
        secondary_(std::move(secondary)) {}

  std::string debug() const { return "MirroringUpload { primary: .., secondary: .. }"; }
  objstore::Result<void> put_part(size_t part_index, objstore::Bytes data) override;
  objstore::Result<objstore::PutResult> complete() override;
  objstore::Result<void> abort() override;

 private:
  const objstore::ObjectStorePtr primary_store_;
  const objstore::ObjectStorePtr secondary_store_;
  // Shared with a primary part still running after the secondary's part failed.
  const std::shared_ptr<objstore::MultipartUpload> primary_;
  const std::unique_ptr<objstore::MultipartUpload> secondary_;
};

// Turns each store it is given into a `MirroringObjectStore` over that store and its own
// secondary. Immutable; thread-safe.
class MirroringObjectStoreWrapper {
 public:
  explicit MirroringObjectStoreWrapper(objstore::ObjectStorePtr secondary)
      : secondary_(std::move(secondary)) {}

  // "MirroringObjectStoreWrapper { secondary: <display> }"
  std::string debug() const;
  std::shared_ptr<objstore::ObjectStore> mirroring_wrap(objstore::ObjectStorePtr primary) const;
  // The wrapper as the store-opening parameters take it.
  quarn_io::StoreWrapper as_store_wrapper() const;

 private:
  const objstore::ObjectStorePtr secondary_;
};

}  // namespace quarndb
