/*
 * Keeps objects in a sorted map in process memory, with one reader-writer lock over the map and
 * the tag counter. Writes hold the lock exclusively from their check to their insert, which makes
 * conditional puts, copies and renames atomic, while reads share it. Each insert stamps the entry
 * with the time and a new tag. A multipart upload gathers its parts under a lock of its own and
 * enters the map only when it completes.
 */
#include "platform/objstore/memory_store.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/base/result.h"
#include "platform/objstore/internal/conditions.h"
#include "platform/objstore/internal/upload_state.h"

namespace objstore {

namespace {

constexpr const char* kStoreName = "InMemory";

// The tag counter is raised before use, so stored entries start at tag 1 and the default 0 never
// names a stored version.
struct Entry {
  Bytes data;
  Timestamp last_modified;
  uint64_t e_tag = 0;
};

// Must be owned by a shared_ptr, because starting a multipart upload calls shared_from_this, which
// throws without an owner.
class MemoryStore final : public ObjectStore, public std::enable_shared_from_this<MemoryStore> {
 public:
  std::string to_string() const override { return "InMemory"; }

  Result<PutResult> put_opts(const Path& location, Bytes payload,
                             const PutOptions& options) override {
    std::unique_lock lock(mu_);
    auto it = objects_.find(location);
    switch (options.mode) {
      case PutMode::Overwrite:
        break;
      case PutMode::Create:
        if (it != objects_.end()) {
          return std::unexpected(Error::already_exists(location.as_str(), "object exists"));
        }
        break;
      case PutMode::Update: {
        // Checked before existence, so an update without a tag is a Generic error even when the
        // object is missing.
        if (!options.update.e_tag) {
          return std::unexpected(Error::generic(kStoreName, "update requires an entity tag"));
        }
        if (it == objects_.end()) {
          return std::unexpected(Error::precondition(location.as_str(), "object does not exist"));
        }
        // Tags are compared as decimal text: a stored 7 matches "7" but not "07".
        if (std::to_string(it->second.e_tag) != *options.update.e_tag) {
          return std::unexpected(Error::precondition(
              location.as_str(),
              fmt::format("{} does not match {}", it->second.e_tag, *options.update.e_tag)));
        }
        break;
      }
    }
    return insert_locked(location, std::move(payload));
  }

  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions&) override;

  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override {
    // The entry is copied out under the shared lock, and the conditions and the range are then
    // worked out on that copy. A concurrent overwrite or delete cannot mix two versions in one
    // result.
    Entry entry;
    {
      std::shared_lock lock(mu_);
      auto it = objects_.find(location);
      if (it == objects_.end()) {
        return std::unexpected(Error::not_found(location.as_str(), "no such object"));
      }
      entry = it->second;
    }
    ObjectMeta meta{location, entry.last_modified, entry.data.size(), std::to_string(entry.e_tag),
                    std::nullopt};
    QUARN_TRY(internal::check_get_conditions(meta, options));
    const uint64_t size = meta.size;
    // Moved, not copied: a read of a few bytes would otherwise copy the path once more.
    GetResult result{std::move(meta), Range{0, size}, {}};
    if (options.range) {
      QUARN_ASSIGN_OR_RETURN(result.range, options.range->resolve(size));
    }
    // A head request still gets its range resolved and checked, but its bytes stay empty.
    if (!options.head) result.bytes = entry.data.slice(result.range.start, result.range.size());
    return result;
  }

  Result<void> delete_object(const Path& location) override {
    std::unique_lock lock(mu_);
    if (objects_.erase(location) == 0) {
      return std::unexpected(Error::not_found(location.as_str(), "no such object"));
    }
    return {};
  }

  // The matches are collected under the lock and streamed from the vector, so the stream shows the
  // store as it was at the call and holds no lock while it is read.
  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    std::vector<Result<ObjectMeta>> items;
    std::shared_lock lock(mu_);
    for (const auto& [path, entry] : objects_) {
      // An object whose path equals the prefix is not listed; only those below it are.
      if (prefix && (path == *prefix || !path.prefix_matches(*prefix))) continue;
      items.push_back(meta_of(path, entry));
    }
    return vector_stream(std::move(items));
  }

  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    ListResult out;
    std::shared_lock lock(mu_);
    for (const auto& [path, entry] : objects_) {
      if (prefix && (path == *prefix || !path.prefix_matches(*prefix))) continue;
      Path rest = prefix ? *path.strip_prefix(*prefix) : path;
      // With prefix a, the object a/x leaves x, one part, and is listed itself. The object a/b/c
      // leaves b/c, two parts, so ancestor(1 + 1) reports a/b as a common prefix.
      auto parts = rest.parts();
      if (parts.size() == 1) {
        out.objects.push_back(meta_of(path, entry));
      } else {
        Path common = path.ancestor((prefix ? prefix->parts().size() : 0) + 1);
        // Comparing with the last prefix is enough to drop duplicates, because the map's lexical
        // order keeps all paths below one folder together.
        if (out.common_prefixes.empty() || out.common_prefixes.back() != common) {
          out.common_prefixes.push_back(std::move(common));
        }
      }
    }
    return out;
  }

  Result<void> copy(const Path& from, const Path& to) override {
    std::unique_lock lock(mu_);
    // The source is looked up first, so a missing one leaves the target as it was.
    QUARN_ASSIGN_OR_RETURN(Bytes data, find_locked(from));
    QUARN_TRY(insert_locked(to, std::move(data)));
    return {};
  }

  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    std::unique_lock lock(mu_);
    // A missing source is reported ahead of an existing target.
    QUARN_ASSIGN_OR_RETURN(Bytes data, find_locked(from));
    if (objects_.contains(to)) {
      return std::unexpected(Error::already_exists(to.as_str(), "object exists"));
    }
    QUARN_TRY(insert_locked(to, std::move(data)));
    return {};
  }

  Result<void> rename(const Path& from, const Path& to) override {
    std::unique_lock lock(mu_);
    QUARN_ASSIGN_OR_RETURN(Bytes data, find_locked(from));
    // The target appears and the source goes under one exclusive lock, so a reader never finds the
    // move half done. The target gets a new tag and time, not those of the source.
    QUARN_TRY(insert_locked(to, std::move(data)));
    objects_.erase(from);
    return {};
  }

  Result<void> rename_if_not_exists(const Path& from, const Path& to) override {
    std::unique_lock lock(mu_);
    QUARN_ASSIGN_OR_RETURN(Bytes data, find_locked(from));
    if (objects_.contains(to)) {
      return std::unexpected(Error::already_exists(to.as_str(), "object exists"));
    }
    QUARN_TRY(insert_locked(to, std::move(data)));
    objects_.erase(from);
    return {};
  }

  // Used by the multipart upload when it completes.
  Result<PutResult> insert(const Path& location, Bytes data) {
    // Takes the lock itself, so it must not be called with mu_ already held; the mutex is not
    // recursive.
    std::unique_lock lock(mu_);
    return insert_locked(location, std::move(data));
  }

 private:
  static ObjectMeta meta_of(const Path& path, const Entry& entry) {
    return ObjectMeta{path, entry.last_modified, entry.data.size(), std::to_string(entry.e_tag),
                      std::nullopt};
  }

  // The caller must hold mu_, shared or exclusive.
  Result<Bytes> find_locked(const Path& location) const {
    auto it = objects_.find(location);
    if (it == objects_.end()) {
      return std::unexpected(Error::not_found(location.as_str(), "no such object"));
    }
    return it->second.data;
  }

  // The caller must hold mu_ exclusively. The counter serves the whole store and never goes back,
  // so an object deleted and created again gets a tag that no earlier version had.
  Result<PutResult> insert_locked(const Path& location, Bytes data) {
    uint64_t tag = ++next_e_tag_;
    objects_[location] = Entry{std::move(data), std::chrono::system_clock::now(), tag};
    return PutResult{std::to_string(tag), std::nullopt};
  }

  mutable std::shared_mutex mu_;
  std::map<Path, Entry> objects_;  // guarded by mu_; lexical order
  uint64_t next_e_tag_ = 0;        // guarded by mu_
};

// Collects parts in any order and publishes them as one object. It shares ownership of the store,
// so the store outlives an open upload.
class MemoryUpload final : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<MemoryStore> store, Path location)
      : store_(std::move(store)), location_(std::move(location)) {}

  Result<void> put_part(size_t part_index, Bytes data) override {
    std::lock_guard lock(mu_);
    QUARN_TRY(state_.check_open());
    // Growing the vector leaves skipped slots empty: sending part 2 first makes three slots, with
    // 0 and 1 unset. Sending an index again replaces that part.
    if (part_index >= parts_.size()) parts_.resize(part_index + 1);
    parts_[part_index] = std::move(data);
    return {};
  }

  Result<PutResult> complete() override {
    Bytes joined;
    {
      std::lock_guard lock(mu_);
      QUARN_TRY(state_.check_open());
      size_t total = 0;
      for (size_t i = 0; i < parts_.size(); ++i) {
        // An unset slot is a part that never came. The return happens before parts_ is changed, so
        // the parts already sent are kept.
        if (!parts_[i]) {
          return std::unexpected(
              Error::generic(kStoreName, fmt::format("missing part {} of the upload", i)));
        }
        total += parts_[i]->size();
      }
      // A single part is moved without joining. With no parts at all, the other branch yields an
      // empty object.
      if (parts_.size() == 1) {
        joined = std::move(*parts_[0]);
      } else {
        std::string bytes;
        bytes.reserve(total);
        for (const auto& part : parts_) bytes += part->view();
        joined = Bytes(std::move(bytes));
      }
      parts_.clear();
      // The upload is marked completed before its lock is released, and the store's lock is taken
      // only after that, so the two are never held together.
      state_.completed();
    }
    return store_->insert(location_, std::move(joined));
  }

  Result<void> abort() override {
    std::lock_guard lock(mu_);
    // The state decides whether aborting is still allowed; if not, the parts stay as they are.
    QUARN_TRY(state_.check_abort());
    parts_.clear();
    state_.aborted();
    return {};
  }

 private:
  std::shared_ptr<MemoryStore> store_;
  Path location_;
  std::mutex mu_;
  std::vector<std::optional<Bytes>> parts_;  // guarded by mu_
  internal::UploadState state_{kStoreName};  // guarded by mu_
};

Result<std::unique_ptr<MultipartUpload>> MemoryStore::put_multipart_opts(
    const Path& location, const PutMultipartOptions&) {
  return std::make_unique<MemoryUpload>(shared_from_this(), location);
}

}  // namespace

std::shared_ptr<ObjectStore> new_memory_store() {
  return std::make_shared<MemoryStore>();
}

bool is_memory_store(const ObjectStore& store) {
  // The pointer form of dynamic_cast gives null for another type instead of throwing. A store that
  // merely wraps a memory store is not recognised.
  return dynamic_cast<const MemoryStore*>(&store) != nullptr;
}

}  // namespace objstore
