/*
 * Keeps the program's files under one folder in the user's home and renames pictures without
 * overwriting others. The folder lookups build on each other: `write_thumbnail` hashes the root
 * text and asks `thumbnails_dir`, which goes through `sub_dir` to `data_dir`, and missing folders
 * are made on the way. No folder is remembered between calls, so callers meet only in the file
 * system; a folder that appears meanwhile is therefore accepted, and a rename leaves the last word
 * to the move itself, not to the check before it.
 */
#include "src/path_utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "src/pending_paths.h"

namespace zelvo_client {

namespace fs = std::filesystem;

namespace {

// Existence follows links; a path whose metadata cannot be read counts as missing.
bool path_exists(const fs::path& path) {
  // The error-code form reports a failed lookup through the returned status instead of throwing,
  // so a dangling link, whose target is missing, comes out as false.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

Result<void> create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // A folder that another task made meanwhile counts as made.
  if (ec && !fs::is_directory(path)) return std::unexpected(app_error_from_filesystem(ec));
  return {};
}

// Moves `from` to `to` unless something exists at `to`: then `file_exists`. Where the
// file system cannot refuse in the rename itself, a hard link (which never replaces)
// followed by removing the old name does it.
std::error_code move_without_replacing(const fs::path& from, const fs::path& to) {
  // The flag makes the test for an existing target and the move one step in the kernel, so nothing
  // can appear between them.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  // These three codes are taken to mean that the flag is not supported here. Others, such as
  // EEXIST for a taken name or ENOENT for a missing source, are the real answer and go to the
  // caller.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    return std::error_code(error, std::generic_category());
  }
  if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  // Both names now refer to one file. If the old one cannot be removed, the new one is dropped
  // again so that the file does not stay under two names; the error is saved first because the
  // second call may overwrite errno.
  if (::unlink(from.c_str()) != 0) {
    const std::error_code unlinked(errno, std::generic_category());
    ::unlink(to.c_str());
    return unlinked;
  }
  return {};
}

}  // namespace

std::string_view thumbnail_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpg";
    case ImageFormat::Gif:
      return "gif";
    case ImageFormat::WebP:
      return "webp";
    case ImageFormat::Pnm:
      return "pbm";
    case ImageFormat::Tiff:
      return "tiff";
    case ImageFormat::Tga:
      return "tga";
    case ImageFormat::Dds:
      return "dds";
    case ImageFormat::Bmp:
      return "bmp";
    case ImageFormat::Ico:
      return "ico";
    case ImageFormat::Hdr:
      return "hdr";
    case ImageFormat::OpenExr:
      return "exr";
    case ImageFormat::Farbfeld:
      return "ff";
    case ImageFormat::Avif:
      return "avif";
    case ImageFormat::Qoi:
      return "qoi";
    case ImageFormat::Pcx:
      return "pcx";
  }
  // Reached only by a value outside the enumerators. Having no default label lets the compiler
  // warn about a format without a case.
  return "png";
}

Result<fs::path> data_dir() {
  const char* home = std::getenv("HOME");
  // An empty value is refused too: joined with ".zelvo" it would give a relative path, and the
  // data would land in the current working directory.
  if (home == nullptr || *home == '\0') {
    return std::unexpected(AppError::internal("home directory not found"));
  }
  fs::path dir = fs::path(home) / ".zelvo";
  if (!path_exists(dir)) {
    std::error_code ec;
    // Makes one level only, so a home folder that does not exist gives an error and is not
    // created.
    fs::create_directory(dir, ec);
    if (ec && !fs::is_directory(dir)) return std::unexpected(app_error_from_filesystem(ec));
  }
  return dir;
}

Result<fs::path> sub_dir(const fs::path& name) {
  QUARN_ASSIGN_OR_RETURN(fs::path base, data_dir());
  // `name` has to be relative, since joining an absolute path would discard the base.
  fs::path dir = base / name;
  if (!path_exists(dir)) {
    // The line is built first and written in one call, so that lines of concurrent callers do not
    // mix.
    std::string line = "create dir: " + dir.string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    QUARN_TRY(create_dirs(dir));
  }
  return dir;
}

Result<fs::path> thumbnails_dir(std::string_view hash) {
  return sub_dir(fs::path("thumbnails") / fs::path(std::string(hash)));
}

Result<fs::path> write_thumbnail(std::string_view root, std::span<const uint8_t> bytes,
                                 ImageFormat format) {
  const std::string hash = sha256_hex(root);
  const std::string extension(thumbnail_extension(format));
  QUARN_ASSIGN_OR_RETURN(fs::path dir, thumbnails_dir(hash));
  fs::path candidate = dir / (new_hex_id() + "." + extension);
  // The file is opened with truncation below, which would wipe an older thumbnail of the same
  // name, so a taken name is drawn again.
  while (path_exists(candidate)) {
    QUARN_ASSIGN_OR_RETURN(dir, thumbnails_dir(hash));
    candidate = dir / (new_hex_id() + "." + extension);
  }
  std::ofstream out(candidate, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Buffered bytes may reach the disk only on closing, so a full disk can show up as late as here;
  // the destructor would swallow that error.
  if (out) out.close();
  if (!out) {
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected(
        app_error_from_filesystem(std::error_code(code, std::generic_category())));
  }
  return candidate;
}

Result<void> remove_thumbnail_dir(std::string_view root) {
  QUARN_ASSIGN_OR_RETURN(fs::path base, data_dir());
  const fs::path dir = base / "thumbnails" / sha256_hex(root);
  std::error_code ec;
  // Looks at the entry itself without following it, so a dangling link counts as present and gets
  // removed.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  base::log_debug(kPathUtilsLogTarget, "remove_thumbnail_dir: {}", dir.string());
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(app_error_from_filesystem(ec));
  return {};
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // The digest cannot fail for in-memory bytes unless the library is unusable.
    std::fputs("SHA-256 digest unavailable\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xba gives "b", then "a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string new_hex_id() {
  std::string text = base::Uuid::new_v4().to_string();
  std::erase(text, '-');
  return text;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short at the system call.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A letter and a colon count as a drive prefix on every platform, so "D:x" is refused while "D"
  // alone passes.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

Result<fs::path> rename_with_free_name(const fs::path& path, std::string_view name) {
  const std::optional<std::string_view> extension = path_extension(path.native());
  // With "IMG_0012.png" and the name "beach" the candidates run "beach.png", "beach_1.png",
  // "beach_2.png". A path ending in a full stop has an empty extension and keeps that stop.
  const std::string suffix = extension ? "." + std::string(*extension) : std::string();
  const fs::path folder = path.parent_path();
  const fs::path own = path.lexically_normal();
  for (uint64_t n = 0;; ++n) {
    std::string file_name(name);
    if (n > 0) file_name += "_" + std::to_string(n);
    file_name += suffix;
    const fs::path candidate = folder / file_name;
    // The file already bears the name: moving it would only make it swap names each run.
    if (candidate.lexically_normal() == own) return path;
    // Must follow the comparison with `own`: the file exists at its own name and would otherwise
    // be passed over as taken.
    if (path_exists(candidate)) continue;
    base::log_debug(kPathUtilsLogTarget, "success rename from {} to {}", path.string(),
                    candidate.string());
    const std::error_code moved = move_without_replacing(path, candidate);
    // Something appeared at the name since the check: it is kept, and the next name tried.
    if (moved == std::errc::file_exists) continue;
    if (moved) return std::unexpected(app_error_from_filesystem(moved));
    return candidate;
  }
}

}  // namespace zelvo_client
