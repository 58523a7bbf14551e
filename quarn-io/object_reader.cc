#include "quarn-io/object_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/log.h"
#include "quarn-core/error.h"

namespace quarn_io {
namespace {

constexpr std::string_view kReaderTarget = "quarn_io::object_reader";
constexpr int kSilentRetries = 3;

objstore::Error local_error(std::string text) {
  return objstore::Error::generic("LocalFileSystem", std::move(text));
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { ::close(fd_); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Fills `out` from `offset`; a short file is the unexpected-end-of-file error.
objstore::Result<void> pread_exact(int fd, char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, off_t(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(local_error(std::strerror(errno)));
    }
    if (got == 0) {
      return std::unexpected(local_error(
          fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", n, done)));
    }
    done += size_t(got);
  }
  return {};
}

class LocalObjectReader final : public Reader {
 public:
  LocalObjectReader(std::shared_ptr<FileHandle> file, Path path, std::optional<uint64_t> size,
                    uint64_t block_size)
      : file_(std::move(file)), path_(std::move(path)), size_(size), block_size_(block_size) {}

  std::string debug() const override {
    return fmt::format("LocalObjectReader {{ file: {}, path: \"{}\", block_size: {} }}",
                       file_->fd(), path_.as_str(), block_size_);
  }
  size_t memory_size() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 8; }

  objstore::Result<uint64_t> size() override {
    return size_.get_or_try_init([&]() -> objstore::Result<uint64_t> {
      struct stat st {};
      if (::fstat(file_->fd(), &st) != 0) return std::unexpected(local_error(std::strerror(errno)));
      return uint64_t(st.st_size);
    });
  }

  objstore::Result<Bytes> get_range(Range range) override {
    std::string buffer(range.size(), '\0');
    QUARN_TRY(pread_exact(file_->fd(), buffer.data(), buffer.size(), range.start));
    return Bytes(std::move(buffer));
  }

  objstore::Result<Bytes> get_all() override {
    struct stat st {};
    if (::fstat(file_->fd(), &st) != 0) return std::unexpected(local_error(std::strerror(errno)));
    std::string buffer(size_t(st.st_size), '\0');
    QUARN_TRY(pread_exact(file_->fd(), buffer.data(), buffer.size(), 0));
    return Bytes(std::move(buffer));
  }

 private:
  std::shared_ptr<FileHandle> file_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
};

class CloudObjectReader final : public Reader {
 public:
  CloudObjectReader(std::shared_ptr<objstore::ObjectStore> store, Path path,
                    std::optional<uint64_t> size, uint64_t block_size, size_t retries)
      : store_(std::move(store)),
        path_(std::move(path)),
        size_(size),
        block_size_(block_size),
        download_retry_count_(retries) {}

  std::string debug() const override {
    return fmt::format(
        "CloudObjectReader {{ object_store: {}, path: \"{}\", block_size: {}, "
        "download_retry_count: {} }}",
        store_->to_string(), path_.as_str(), block_size_, download_retry_count_);
  }
  size_t memory_size() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 64; }

  objstore::Result<uint64_t> size() override {
    return size_.get_or_try_init([&]() -> objstore::Result<uint64_t> {
      auto meta = store_->head(path_);
      for (int retry = 0; !meta && retry < kSilentRetries; ++retry) meta = store_->head(path_);
      if (!meta) return std::unexpected(std::move(meta.error()));
      return meta->size;
    });
  }

  objstore::Result<Bytes> get_range(Range range) override {
    return download(fmt::format("range {}..{}", range.start, range.end), range);
  }
  objstore::Result<Bytes> get_all() override { return download("read_all", std::nullopt); }

 private:
  objstore::Result<Bytes> request(const std::optional<Range>& range) {
    auto attempt = [&]() -> objstore::Result<Bytes> {
      if (range) return store_->get_range(path_, *range);
      QUARN_ASSIGN_OR_RETURN(auto got, store_->get(path_));
      return std::move(got.bytes);
    };
    auto got = attempt();
    for (int retry = 0; !got && retry < kSilentRetries; ++retry) got = attempt();
    return got;
  }

  // The request's own failures are retried silently; a body that arrives short is a
  // failed download, retried with a fresh request up to `download_retry_count` times.
  objstore::Result<Bytes> download(const std::string& what, const std::optional<Range>& range) {
    size_t remaining = download_retry_count_;
    while (true) {
      QUARN_ASSIGN_OR_RETURN(Bytes bytes, request(range));
      if (!range || bytes.size() == range->size()) return bytes;
      objstore::Error failure = objstore::Error::generic(
          store_->to_string(),
          fmt::format("the body held {} of {} bytes", bytes.size(), range->size()));
      if (remaining == 0) {
        base::log_warn(kReaderTarget,
                       "Failed to download {} from {} after {} attempts.  This may indicate that "
                       "cloud storage is overloaded or your timeout settings are too "
                       "restrictive.  Error details: {}",
                       what, path_.as_str(), download_retry_count_, failure.to_string());
        return std::unexpected(std::move(failure));
      }
      base::log_debug(kReaderTarget,
                      "Retrying {} from {} (remaining retries: {}).  Error details: {}", what,
                      path_.as_str(), remaining, failure.to_string());
      --remaining;
    }
  }

  std::shared_ptr<objstore::ObjectStore> store_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
  size_t download_retry_count_;
};

}  // namespace

Result<ReaderPtr> open_local_reader(const Path& path, uint64_t block_size,
                                    std::optional<uint64_t> known_size) {
  auto local = path.to_filesystem_path("/");
  if (!local) return std::unexpected(quarn_core::path_error_to_quarn_error(local.error()));
  int fd;
  do {
    fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(QuarnError::not_found(path.as_str()));
    return std::unexpected(quarn_core::errno_to_quarn_error(errno, "open " + local->string()));
  }
  return ReaderPtr(std::make_shared<LocalObjectReader>(std::make_shared<FileHandle>(fd), path,
                                                       known_size, block_size));
}

ReaderPtr make_cloud_reader(std::shared_ptr<objstore::ObjectStore> store, Path path,
                            std::optional<uint64_t> known_size, uint64_t block_size,
                            size_t download_retry_count) {
  return std::make_shared<CloudObjectReader>(std::move(store), std::move(path), known_size,
                                             block_size, download_retry_count);
}

Result<ReaderPtr> open_object_reader(const ObjectStore& store, const Path& path,
                                     std::optional<uint64_t> known_size) {
  if (store.scheme == "file") return open_local_reader(path, store.block_size, known_size);
  return make_cloud_reader(store.inner, path, known_size, store.block_size,
                           store.download_retry_count);
}

bool is_local_reader(const Reader& reader) {
  return dynamic_cast<const LocalObjectReader*>(&reader) != nullptr;
}

}  // namespace quarn_io
