#include "platform/objstore/local_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "platform/base/result.h"
#include "platform/objstore/internal/conditions.h"
#include "platform/objstore/internal/upload_state.h"

namespace objstore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreName = "LocalFileSystem";
// Staging files are "<target name>#<16 hex digits>", part files add ".<index>". Encoded
// object parts never hold a raw "#", so these names cannot collide with an object the
// store wrote (files made by others with such names are skipped by listings).
constexpr char kStagingMark = '#';
constexpr size_t kStagingDigits = 16;

Error os_error(std::string_view what, const fs::path& path, int err) {
  return Error::generic(kStoreName,
                        fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

Error os_error_at(std::string_view what, const Path& location, const fs::path& path, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    return Error::not_found(location.as_str(),
                            fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
  }
  return os_error(what, path, err);
}

bool is_staging_name(std::string_view name) {
  size_t mark = name.rfind(kStagingMark);
  if (mark == std::string_view::npos) return false;
  std::string_view rest = name.substr(mark + 1);
  size_t dot = rest.find('.');
  std::string_view digits = rest.substr(0, dot);
  return digits.size() == kStagingDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(c); });
}

// File names hold at most this many bytes on the file systems the store runs on; the
// staging mark, its digits and a part file's ".<index>" must fit after the target's name.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kStagingSuffixBytes = 1 + kStagingDigits + 21;

fs::path staging_path(const fs::path& target) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = target.filename().string();
  // A long name is cut: the staging file only has to be beside the target, not named
  // after all of it.
  if (name.size() > kMaxNameBytes - kStagingSuffixBytes)
    name.resize(kMaxNameBytes - kStagingSuffixBytes);
  return target.parent_path() / fmt::format("{}{}{:016x}", name, kStagingMark, random());
}

// Copies `length` bytes (or up to the end when npos) from `in` at `*in_offset` to `out`
// at `*out_offset`, advancing both; the bytes copied.
Result<size_t> copy_bytes(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                          const fs::path& source) {
  size_t copied = 0;
  while (copied < length) {
    size_t chunk = std::min<size_t>(length - copied, size_t(1) << 30);
    ssize_t n = ::copy_file_range(in, in_offset, out, out_offset, chunk, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("copying", source, errno));
    copied += size_t(n);
  }
  return copied;
}

Timestamp mtime_of(const struct stat& st) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string e_tag_of(const struct stat& st) {
  uint64_t nanos = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
  return fmt::format("{:x}-{:x}-{:x}", uint64_t(st.st_ino), nanos, uint64_t(st.st_size));
}

ObjectMeta meta_of(const Path& location, const struct stat& st) {
  return ObjectMeta{location, mtime_of(st), uint64_t(st.st_size), e_tag_of(st), std::nullopt};
}

// A rename or a new name in a folder survives a power loss only once the folder itself
// has reached the disk; the file's own sync does not cover its entry.
Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("opening folder", folder, errno));
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(os_error("syncing folder", folder, err));
  return {};
}

// Makes the object just moved onto `target` durable. The object is in place whatever the
// answer, so a failed sync leaves the write's outcome open rather than failed.
Result<void> sync_placed(const Path& location, const fs::path& target) {
  auto synced = sync_folder(target.parent_path());
  if (!synced) {
    return std::unexpected(Error::outcome_unknown(
        location.as_str(), fmt::format("the object is in place, but {}", synced.error().source())));
  }
  return {};
}

// Creates the missing folders above `target`, each synced into its parent so that a file
// placed in it later cannot lose its folder to a power loss. A folder that appears
// meanwhile (another writer) is synced all the same: its creator may not have got there.
Result<void> create_parent(const fs::path& target) {
  std::vector<fs::path> missing;
  for (fs::path folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(os_error("stat", folder, errno));
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(os_error("creating folder", *it, errno));
    QUARN_TRY(sync_folder(it->parent_path()));
  }
  return {};
}

// Opens a new staging file for `target`, creating missing parent folders.
Result<std::pair<int, fs::path>> open_staging(const fs::path& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::path stage = staging_path(target);
    int fd = ::open(stage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, stage};
    if (errno != ENOENT || attempt > 0) return std::unexpected(os_error("creating", stage, errno));
    QUARN_TRY(create_parent(target));
  }
  return std::unexpected(os_error("creating", target, ENOENT));
}

Result<void> write_all(int fd, std::string_view data, off_t offset, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("writing", path, errno));
    }
    done += size_t(n);
  }
  return {};
}

// A staged file reaches the disk before it is renamed into place, so that after a crash
// the name holds either the old object or the whole new one, never a torn one.
Result<void> sync_file(int fd, const fs::path& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("syncing", path, errno));
  }
  return {};
}

// Moves `from` onto `to` unless `to` exists. EEXIST when it does.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // File systems without renameat2 flags: a hard link fails atomically on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

class LocalUpload;

class LocalStore final : public ObjectStore {
 public:
  explicit LocalStore(fs::path root) : root_(std::move(root)) {}

  std::string to_string() const override {
    return fmt::format("LocalFileSystem(file://{})", root_.string());
  }

  Result<fs::path> file_of(const Path& location) const {
    auto path = location.to_filesystem_path(root_);
    if (!path) return std::unexpected(Error::invalid_path(path.error()));
    return *path;
  }

  Result<PutResult> put_opts(const Path& location, Bytes payload,
                             const PutOptions& options) override {
    if (options.mode == PutMode::Update && !options.update.e_tag) {
      return std::unexpected(Error::generic(kStoreName, "update requires an entity tag"));
    }
    QUARN_ASSIGN_OR_RETURN(fs::path target, file_of(location));
    QUARN_ASSIGN_OR_RETURN(auto staged, open_staging(target));
    auto [fd, stage] = staged;
    auto written = write_all(fd, payload.view(), 0, stage);
    if (written) written = sync_file(fd, stage);
    struct stat st {};
    if (written && ::fstat(fd, &st) != 0) written = std::unexpected(os_error("stat", stage, errno));
    ::close(fd);
    if (!written) {
      ::unlink(stage.c_str());
      return std::unexpected(written.error());
    }
    if (options.mode == PutMode::Update) {
      QUARN_TRY(replace_if_match(location, stage, target, *options.update.e_tag));
    } else {
      QUARN_TRY(commit_staging(location, stage, target, options.mode == PutMode::Create));
    }
    return PutResult{e_tag_of(st), std::nullopt};
  }

  // Moves the staging file onto the target only while the target is still the version
  // named by `e_tag`. Writers in this mode serialise on a lock of the target file and
  // re-check after locking that the name still holds the locked file, so two updates of
  // one version cannot both succeed (puts in the other modes do not take the lock).
  Result<void> replace_if_match(const Path& location, const fs::path& stage, const fs::path& target,
                                const std::string& e_tag) const {
    auto fail = [&](Error error) -> Result<void> {
      ::unlink(stage.c_str());
      return std::unexpected(std::move(error));
    };
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT)
        return fail(Error::precondition(location.as_str(), "object does not exist"));
      return fail(os_error("opening", target, errno));
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {
    }, current{};
    bool same = ::fstat(fd, &held) == 0 && ::stat(target.c_str(), &current) == 0 &&
                held.st_ino == current.st_ino && held.st_dev == current.st_dev;
    if (!same || e_tag_of(held) != e_tag) {
      ::close(fd);
      return fail(Error::precondition(location.as_str(),
                                      fmt::format("entity tag {} does not match {}",
                                                  same ? e_tag_of(held) : "(replaced)", e_tag)));
    }
    int err = ::rename(stage.c_str(), target.c_str()) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return fail(os_error("renaming onto", target, err));
    return sync_placed(location, target);
  }

  // Moves a finished staging file onto its target, removing it on failure.
  Result<void> commit_staging(const Path& location, const fs::path& stage, const fs::path& target,
                              bool create_only) const {
    int err = 0;
    if (create_only) {
      err = rename_noreplace(stage, target);
    } else if (::rename(stage.c_str(), target.c_str()) != 0) {
      err = errno;
    }
    if (err == 0) return sync_placed(location, target);
    ::unlink(stage.c_str());
    if (err == EEXIST)
      return std::unexpected(Error::already_exists(location.as_str(), "file exists"));
    return std::unexpected(os_error("renaming onto", target, err));
  }

  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override;

  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override {
    QUARN_ASSIGN_OR_RETURN(fs::path file, file_of(location));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_at("opening", location, file, errno));
    auto result = read_open(location, file, fd, options);
    ::close(fd);
    return result;
  }

  Result<GetResult> read_open(const Path& location, const fs::path& file, int fd,
                              const GetOptions& options) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error("stat", file, errno));
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(Error::not_found(location.as_str(), "is a folder"));
    }
    GetResult result{meta_of(location, st), Range{0, uint64_t(st.st_size)}, {}};
    QUARN_TRY(internal::check_get_conditions(result.meta, options));
    if (options.range) {
      QUARN_ASSIGN_OR_RETURN(result.range, options.range->resolve(result.meta.size));
    }
    if (options.head) return result;
    std::string buffer(result.range.size(), '\0');
    size_t filled = 0;
    while (filled < buffer.size()) {
      ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                          off_t(result.range.start + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("reading", file, errno));
      if (n == 0) {
        return std::unexpected(Error::generic(
            kStoreName, fmt::format("failed to fill whole buffer. Expected {} bytes, got {}",
                                    buffer.size(), filled)));
      }
      filled += size_t(n);
    }
    result.bytes = Bytes(std::move(buffer));
    return result;
  }

  Result<ObjectMeta> head(const Path& location) override {
    QUARN_ASSIGN_OR_RETURN(fs::path file, file_of(location));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
      return std::unexpected(os_error_at("stat", location, file, errno));
    if (S_ISDIR(st.st_mode))
      return std::unexpected(Error::not_found(location.as_str(), "is a folder"));
    return meta_of(location, st);
  }

  Result<void> delete_object(const Path& location) override {
    QUARN_ASSIGN_OR_RETURN(fs::path file, file_of(location));
    if (::unlink(file.c_str()) != 0) {
      int err = errno == EISDIR ? ENOENT : errno;
      return std::unexpected(os_error_at("deleting", location, file, err));
    }
    return {};
  }

  // Objects of one folder, sorted by name, or of its whole tree when `recursive`.
  Result<void> walk(const fs::path& folder, const Path& folder_path, bool recursive,
                    std::vector<Result<ObjectMeta>>& objects, std::vector<Path>* prefixes) const {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (ec.value() == ENOENT || ec.value() == ENOTDIR) return {};
      return std::unexpected(os_error("listing", folder, ec.value()));
    }
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      if (is_staging_name(name)) continue;
      std::error_code type_ec;
      entries.emplace_back(std::move(name), entry.is_directory(type_ec));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      Path child = folder_path.child(name);
      if (is_dir) {
        if (prefixes) prefixes->push_back(child);
        if (recursive) QUARN_TRY(walk(folder / name, child, true, objects, prefixes));
        continue;
      }
      struct stat st {};
      fs::path file = folder / name;
      if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // deleted while listing
        objects.push_back(std::unexpected(os_error("stat", file, errno)));
        continue;
      }
      if (S_ISREG(st.st_mode)) objects.push_back(meta_of(child, st));
    }
    return {};
  }

  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    Path base = prefix.value_or(Path());
    std::vector<Result<ObjectMeta>> objects;
    auto folder = file_of(base);
    if (!folder) return vector_stream<ObjectMeta>({std::unexpected(folder.error())});
    auto walked = walk(*folder, base, true, objects, nullptr);
    if (!walked) objects.push_back(std::unexpected(walked.error()));
    return vector_stream(std::move(objects));
  }

  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    Path base = prefix.value_or(Path());
    QUARN_ASSIGN_OR_RETURN(fs::path folder, file_of(base));
    std::vector<Result<ObjectMeta>> objects;
    ListResult out;
    QUARN_TRY(walk(folder, base, false, objects, &out.common_prefixes));
    for (auto& object : objects) {
      if (!object) return std::unexpected(object.error());
      out.objects.push_back(std::move(*object));
    }
    return out;
  }

  Result<void> copy_to_target(const Path& from, const Path& to, bool create_only) {
    QUARN_ASSIGN_OR_RETURN(fs::path source, file_of(from));
    QUARN_ASSIGN_OR_RETURN(fs::path target, file_of(to));
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(os_error_at("opening", from, source, errno));
    auto staged = open_staging(target);
    if (!staged) {
      ::close(in);
      return std::unexpected(staged.error());
    }
    auto [out, stage] = *staged;
    auto copied = copy_bytes(in, nullptr, out, nullptr, std::string::npos, source);
    ::close(in);
    Result<void> synced = copied ? sync_file(out, stage) : Result<void>{};
    ::close(out);
    if (!copied || !synced) {
      ::unlink(stage.c_str());
      return std::unexpected(copied ? synced.error() : copied.error());
    }
    return commit_staging(to, stage, target, create_only);
  }

  Result<void> copy(const Path& from, const Path& to) override {
    return copy_to_target(from, to, false);
  }
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    return copy_to_target(from, to, true);
  }

  Result<void> move(const Path& from, const Path& to, bool create_only) {
    QUARN_ASSIGN_OR_RETURN(fs::path source, file_of(from));
    QUARN_ASSIGN_OR_RETURN(fs::path target, file_of(to));
    for (int attempt = 0;; ++attempt) {
      int err = 0;
      if (create_only) {
        err = rename_noreplace(source, target);
      } else if (::rename(source.c_str(), target.c_str()) != 0) {
        err = errno;
      }
      if (err == 0) {
        // The source's folder too, so that the old name cannot come back.
        if (source.parent_path() != target.parent_path()) QUARN_TRY(sync_placed(to, source));
        return sync_placed(to, target);
      }
      if (err == EEXIST) {
        return std::unexpected(Error::already_exists(to.as_str(), "file exists"));
      }
      if (err == ENOENT && attempt == 0 && ::access(source.c_str(), F_OK) == 0) {
        QUARN_TRY(create_parent(target));  // the target's folder was missing
        continue;
      }
      return std::unexpected(os_error_at("renaming", from, source, err));
    }
  }

  // Staging and part files are the remains of writes killed before their rename: no
  // listing shows them and no path names them, so only this walk finds them.
  Result<uint64_t> remove_abandoned_writes(const std::optional<Path>& prefix,
                                           Timestamp before) override {
    QUARN_ASSIGN_OR_RETURN(fs::path folder, file_of(prefix.value_or(Path())));
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      if (ec.value() == ENOENT || ec.value() == ENOTDIR) return uint64_t{0};
      return std::unexpected(os_error("listing", folder, ec.value()));
    }
    uint64_t freed = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(os_error("listing", folder, ec.value()));
      const fs::path& file = it->path();
      if (!is_staging_name(file.filename().string())) continue;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (mtime_of(st) >= before) continue;
      if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) continue;  // finished or removed meanwhile
        return std::unexpected(os_error("deleting", file, errno));
      }
      freed += uint64_t(st.st_size);
    }
    return freed;
  }

  Result<size_t> remove_empty_folders(const Path& folder, const Path& stop) override {
    size_t removed = 0;
    std::vector<std::string_view> parts = folder.parts();
    const size_t floor = stop.parts().size();
    if (!folder.prefix_matches(stop)) return removed;
    // A writer that finds its folder gone makes it again (see open_staging), and rmdir
    // never takes a folder that holds anything, staging files included.
    for (size_t depth = parts.size(); depth > floor; --depth) {
      Path at = folder.ancestor(depth);
      QUARN_ASSIGN_OR_RETURN(fs::path path, file_of(at));
      if (::rmdir(path.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT || errno == ENOTDIR) break;
        return std::unexpected(os_error("removing folder", path, errno));
      }
      ++removed;
    }
    return removed;
  }

  Result<void> rename(const Path& from, const Path& to) override { return move(from, to, false); }
  Result<void> rename_if_not_exists(const Path& from, const Path& to) override {
    return move(from, to, true);
  }

 private:
  const fs::path root_;  // constant after construction
};

// Parts that arrive in index order are appended to the staging file at once; a part that
// arrives early waits in a file of its own until the parts before it have been written.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(Path location, fs::path target, int fd, fs::path stage)
      : location_(std::move(location)),
        target_(std::move(target)),
        fd_(fd),
        stage_(std::move(stage)) {}

  ~LocalUpload() override { discard(); }

  Result<void> put_part(size_t part_index, Bytes data) override {
    std::unique_lock lock(mu_);
    QUARN_TRY(state_.check_open());
    if (part_index < next_index_) {
      // A part sent again (after a reset connection, say): the later bytes win.
      QUARN_TRY(rewrite_locked(part_index, data.view()));
    } else if (part_index > next_index_) {
      fs::path spill = fmt::format("{}.{}", stage_.string(), part_index);
      lock.unlock();
      int fd = ::open(spill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(os_error("creating", spill, errno));
      auto written = write_all(fd, data.view(), 0, spill);
      ::close(fd);
      if (!written) {
        ::unlink(spill.c_str());
        return written;
      }
      lock.lock();
      pending_[part_index] = spill;
    } else {
      QUARN_TRY(append_locked(data.view()));
    }
    return drain_locked();
  }

  Result<PutResult> complete() override {
    std::lock_guard lock(mu_);
    QUARN_TRY(state_.check_open());
    QUARN_TRY(drain_locked());
    if (!pending_.empty()) {
      return std::unexpected(
          Error::generic(kStoreName, fmt::format("missing part {} of the upload", next_index_)));
    }
    QUARN_TRY(sync_file(fd_, stage_));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_error("stat", stage_, errno));
    ::close(fd_);
    fd_ = -1;
    state_.completed();
    if (::rename(stage_.c_str(), target_.c_str()) != 0) {
      int err = errno;
      ::unlink(stage_.c_str());
      return std::unexpected(os_error("renaming onto", target_, err));
    }
    QUARN_TRY(sync_placed(location_, target_));
    return PutResult{e_tag_of(st), std::nullopt};
  }

  Result<void> abort() override {
    std::lock_guard lock(mu_);
    QUARN_TRY(state_.check_abort());
    state_.aborted();
    discard_locked();
    return {};
  }

 private:
  void discard() {
    std::lock_guard lock(mu_);
    discard_locked();
  }
  void discard_locked() {
    for (const auto& [index, spill] : pending_) ::unlink(spill.c_str());
    pending_.clear();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(stage_.c_str());
    }
  }

  Result<void> append_locked(std::string_view data) {
    QUARN_TRY(write_all(fd_, data, off_t(written_), stage_));
    record_appended_locked(data.size());
    return {};
  }

  // Records the part just placed at the end of the staging file and starts writing it back,
  // so that the sync before the rename finds little left to write while the caller was still
  // producing parts. Only that sync waits for the disk and reports its failures.
  void record_appended_locked(uint64_t size) {
    (void)::sync_file_range(fd_, off_t(written_), off_t(size), SYNC_FILE_RANGE_WRITE);
    appended_.push_back({written_, size});
    written_ += size;
    ++next_index_;
  }

  // Replaces part `index`, already in the staging file. Of the same size it is written
  // over; otherwise the parts after it move back to part files, the staging file is cut
  // before it, and it is appended again.
  Result<void> rewrite_locked(size_t index, std::string_view data) {
    auto [offset, size] = appended_[index];
    if (size == data.size()) return write_all(fd_, data, off_t(offset), stage_);
    for (size_t later = index + 1; later < next_index_; ++later) {
      fs::path spill = fmt::format("{}.{}", stage_.string(), later);
      int out = ::open(spill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) return std::unexpected(os_error("creating", spill, errno));
      off_t from = off_t(appended_[later].first);
      off_t to = 0;
      auto copied = copy_bytes(fd_, &from, out, &to, appended_[later].second, stage_);
      ::close(out);
      if (!copied) return std::unexpected(copied.error());
      pending_[later] = spill;
    }
    if (::ftruncate(fd_, off_t(offset)) != 0)
      return std::unexpected(os_error("truncating", stage_, errno));
    appended_.resize(index);
    written_ = offset;
    next_index_ = index;
    return append_locked(data);
  }

  Result<void> drain_locked() {
    for (auto it = pending_.find(next_index_); it != pending_.end();
         it = pending_.find(next_index_)) {
      int in = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return std::unexpected(os_error("opening", it->second, errno));
      off_t in_offset = 0;
      off_t out_offset = off_t(written_);
      auto copied = copy_bytes(in, &in_offset, fd_, &out_offset, std::string::npos, it->second);
      ::close(in);
      if (!copied) return std::unexpected(copied.error());
      ::unlink(it->second.c_str());
      record_appended_locked(*copied);
      pending_.erase(it);
    }
    return {};
  }

  const Path location_;
  const fs::path target_;
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once finished
  const fs::path stage_;
  size_t next_index_ = 0;               // guarded by mu_
  uint64_t written_ = 0;                // guarded by mu_
  std::map<size_t, fs::path> pending_;  // guarded by mu_
  // Offset and size of each part in the staging file, by index.
  std::vector<std::pair<uint64_t, uint64_t>> appended_;  // guarded by mu_
  internal::UploadState state_{kStoreName};              // guarded by mu_
};

Result<std::unique_ptr<MultipartUpload>> LocalStore::put_multipart_opts(
    const Path& location, const PutMultipartOptions&) {
  QUARN_ASSIGN_OR_RETURN(fs::path target, file_of(location));
  QUARN_ASSIGN_OR_RETURN(auto staged, open_staging(target));
  return std::make_unique<LocalUpload>(location, target, staged.first, staged.second);
}

}  // namespace

std::shared_ptr<ObjectStore> new_local_store() {
  return std::make_shared<LocalStore>("/");
}

Result<std::shared_ptr<ObjectStore>> new_local_store_with_prefix(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return std::unexpected(
        Error::invalid_path(PathError(PathErrorKind::Canonicalize, root.string(), ec.message())));
  }
  return std::make_shared<LocalStore>(canonical);
}

}  // namespace objstore
