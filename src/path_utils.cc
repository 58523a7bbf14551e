#include "src/path_utils.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/base/uuid.h"

namespace zelvo_client {

namespace fs = std::filesystem;

namespace {

// Existence follows links; a path whose metadata cannot be read counts as missing.
bool path_exists(const fs::path& path) {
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
  return "png";
}

Result<fs::path> data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(AppError::internal("home directory not found"));
  }
  fs::path dir = fs::path(home) / ".zelvo";
  if (!path_exists(dir)) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec && !fs::is_directory(dir)) return std::unexpected(app_error_from_filesystem(ec));
  }
  return dir;
}

Result<fs::path> sub_dir(const fs::path& name) {
  QUARN_ASSIGN_OR_RETURN(fs::path base, data_dir());
  fs::path dir = base / name;
  if (!path_exists(dir)) {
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
  while (path_exists(candidate)) {
    QUARN_ASSIGN_OR_RETURN(dir, thumbnails_dir(hash));
    candidate = dir / (new_hex_id() + "." + extension);
  }
  std::ofstream out(candidate, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (out) out.close();
  if (!out) {
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected(
        app_error_from_filesystem(std::error_code(code, std::generic_category())));
  }
  return candidate;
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
  (void)name;
  return false;
}

Result<fs::path> rename_with_free_name(const fs::path& path, std::string_view name) {
  (void)name;
  return path;
}

}  // namespace zelvo_client
