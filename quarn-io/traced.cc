/*
 * Puts a forwarding layer around an object store and lets callers detect or remove that layer.
 * Calls go to the target and its results come back, except that a started multipart upload is
 * wrapped too, so its later part, complete and abort calls also pass through here. Detection
 * relies on the wrapper's dynamic type, so it needs no registry or flag. Layers can be nested, and
 * unwrapping continues down to the first store of another type.
 */
#include "quarn-io/traced.h"

namespace quarn_io {
namespace {

using namespace objstore;

// Where spans would be attached: every span this wrapper opens is the empty span.
class TracedMultipartUpload final : public MultipartUpload {
 public:
  // Takes sole ownership of the upload, which must not be null because the methods dereference it
  // unchecked.
  explicit TracedMultipartUpload(std::unique_ptr<MultipartUpload> target)
      : target_(std::move(target)) {}
  Result<void> put_part(size_t part_index, Bytes data) override {
    return target_->put_part(part_index, std::move(data));
  }
  Result<PutResult> complete() override { return target_->complete(); }
  Result<void> abort() override { return target_->abort(); }

 private:
  std::unique_ptr<MultipartUpload> target_;
};

// A virtual with a default body that is added to the base class needs an override here too;
// otherwise calls through the wrapper would run that default instead of the target's version.
class TracedObjectStore final : public ObjectStore {
 public:
  explicit TracedObjectStore(ObjectStorePtr target) : target_(std::move(target)) {}

  // The reference is borrowed and must not outlive the target.
  const ObjectStore& target() const { return *target_; }

  std::string to_string() const override {
    return "TracedObjectStore(" + target_->to_string() + ")";
  }
  Result<PutResult> put_opts(const Path& location, Bytes payload,
                             const PutOptions& options) override {
    return target_->put_opts(location, std::move(payload), options);
  }
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override {
    // A failed start returns its error here, so only an upload that was really opened gets
    // wrapped.
    QUARN_ASSIGN_OR_RETURN(auto upload, target_->put_multipart_opts(location, options));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<TracedMultipartUpload>(std::move(upload)));
  }
  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override {
    return target_->get_opts(location, options);
  }
  Result<Bytes> get_range(const Path& location, Range range) override {
    return target_->get_range(location, range);
  }
  Result<std::vector<Bytes>> get_ranges(const Path& location,
                                        std::span<const Range> ranges) override {
    return target_->get_ranges(location, ranges);
  }
  Result<ObjectMeta> head(const Path& location) override { return target_->head(location); }
  Result<void> delete_object(const Path& location) override {
    return target_->delete_object(location);
  }
  StreamPtr<Path> delete_stream(StreamPtr<Path> locations) override {
    // The target's stream is returned as it is, so pulling items from it does not come back
    // through this wrapper.
    return target_->delete_stream(std::move(locations));
  }
  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    return target_->list(prefix);
  }
  StreamPtr<ObjectMeta> list_with_offset(const std::optional<Path>& prefix,
                                         const Path& offset) override {
    return target_->list_with_offset(prefix, offset);
  }
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    return target_->list_with_delimiter(prefix);
  }
  Result<void> copy(const Path& from, const Path& to) override { return target_->copy(from, to); }
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    return target_->copy_if_not_exists(from, to);
  }
  Result<uint64_t> remove_abandoned_writes(const std::optional<Path>& prefix,
                                           Timestamp before) override {
    return target_->remove_abandoned_writes(prefix, before);
  }
  Result<size_t> remove_empty_folders(const Path& folder, const Path& stop) override {
    return target_->remove_empty_folders(folder, stop);
  }
  Result<void> rename(const Path& from, const Path& to) override {
    return target_->rename(from, to);
  }
  Result<void> rename_if_not_exists(const Path& from, const Path& to) override {
    return target_->rename_if_not_exists(from, to);
  }

 private:
  const ObjectStorePtr target_;
};

}  // namespace

// Adds a layer even when the target is already traced. The target must not be null, since
// forwarding dereferences it without a check.
std::shared_ptr<ObjectStore> traced(std::shared_ptr<ObjectStore> target) {
  return std::make_shared<TracedObjectStore>(std::move(target));
}

bool is_traced(const ObjectStore& store) {
  // The pointer form of dynamic_cast yields null for another type, where the reference form would
  // throw.
  return dynamic_cast<const TracedObjectStore*>(&store) != nullptr;
}

const ObjectStore& untraced(const ObjectStore& store) {
  const auto* wrapper = dynamic_cast<const TracedObjectStore*>(&store);
  // For two wrappers around a store S, the calls see the outer wrapper, the inner one and then S,
  // which is returned. The result is a borrowed reference, not a share in ownership.
  return wrapper ? untraced(wrapper->target()) : store;
}

}  // namespace quarn_io
