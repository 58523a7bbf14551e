/*
 * Makes a uniquely named folder on disk, pairs its filesystem path with the object-store form, and
 * ties the folder's life to a shared handle whose destructor deletes the tree. Until that handle
 * exists nothing else cleans up, so a failure after the folder is made has to remove it by hand.
 */
#include "quarn-index/vector/temp_folder.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/base/log.h"

namespace quarn_index {

quarn_core::Result<TempFolderRef> TempFolder::create(std::string_view prefix) {
  return create_with_stem(fmt::format("{}-", prefix));
}

quarn_core::Result<TempFolderRef> TempFolder::create_with_stem(std::string_view stem) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(quarn_core::io_error_to_quarn_error(ec, "temp_directory_path"));
  std::string pattern = (base / fmt::format("{}XXXXXX", stem)).string();
  // mkdtemp overwrites the six X's in place, so pattern holds the folder's real name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(quarn_core::errno_to_quarn_error(errno, "mkdtemp " + pattern));
  }
  std::filesystem::path path(pattern);
  auto store_path = objstore::Path::from_absolute_path(path);
  if (!store_path) {
    std::filesystem::remove_all(path, ec);
    return std::unexpected(quarn_core::path_error_to_quarn_error(std::move(store_path).error()));
  }
  return TempFolderRef(new TempFolder(std::move(path), std::move(*store_path)));
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code form reports a filesystem failure through ec instead of throwing out of a
  // destructor.
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    base::log_warn("quarn_index::vector::temp_folder", "failed to remove {}: {}", path_.string(),
                   ec.message());
  }
}

}  // namespace quarn_index
