#include "src/image_walk.h"

#include <filesystem>

#include "platform/base/log.h"
#include "platform/base/quoted.h"
#include "platform/base/utf8.h"
#include "src/path_utils.h"
#include "src/pending_paths.h"

namespace zelvo_client {

namespace fs = std::filesystem;

namespace {

AppError walk_error(const fs::path& path, const std::error_code& ec) {
  return app_error_from_filesystem(
      fs::filesystem_error("directory iterator cannot open directory", path, ec));
}

void skip_folder(const fs::path& path, const std::error_code& ec) {
  base::log_warn(kPathUtilsLogTarget, "skipped unreadable folder {}: {}", path.string(),
                 ec.message());
}

// Keeps `path` when it names a regular file (links followed) with a picture name.
void keep_if_picture(const fs::path& path, std::vector<std::string>& out) {
  std::string text = path.string();
  if (!is_image_path(std::string_view(text))) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return;
  if (!base::is_valid_utf8(text)) {
    base::log_warn(kPathUtilsLogTarget, "skipped a path that is not UTF-8: {}",
                   base::debug_quoted(text));
    return;
  }
  out.push_back(std::move(text));
}

}  // namespace

Result<std::vector<std::string>> list_image_files(std::string_view root_text) {
  const fs::path root{std::string(root_text)};
  std::vector<std::string> out;
  std::error_code ec;
  const fs::file_status root_status = fs::status(root, ec);
  if (!ec && fs::is_regular_file(root_status)) {
    keep_if_picture(root, out);
    return out;
  }
  // One open folder per level; a folder's entries are listed before the walk moves on
  // past it, and a sub-folder is walked where it is met.
  std::vector<fs::directory_iterator> open;
  open.emplace_back(root, ec);
  if (ec) return std::unexpected(walk_error(root, ec));
  while (!open.empty()) {
    fs::directory_iterator& it = open.back();
    if (it == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be listed; what was listed stays.
      skip_folder(entry.path().parent_path(), ec);
      open.back() = fs::directory_iterator();
      ec.clear();
    }
    std::error_code type_ec;
    const fs::file_status own = entry.symlink_status(type_ec);
    if (!type_ec && fs::is_directory(own)) {
      fs::directory_iterator inner(entry.path(), type_ec);
      if (type_ec) {
        skip_folder(entry.path(), type_ec);
      } else {
        open.push_back(std::move(inner));
      }
      continue;
    }
    keep_if_picture(entry.path(), out);
  }
  return out;
}

}  // namespace zelvo_client
