#pragma once

// A fresh folder under the system's temporary folder for the spill files of an index build.
// It is removed, with everything in it, when the last handle to it is dropped: on success
// once the files have been read, and on every failure. Immutable; thread-safe to share.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/objstore/path.h"
#include "quarn-core/error.h"

namespace quarn_index {

class TempFolder {
 public:
  // `IO` when the folder cannot be made or named as a storage path.
  static quarn_core::Result<std::shared_ptr<const TempFolder>> create(std::string_view prefix);
  // Named `stem` followed by six random characters, nothing between them.
  static quarn_core::Result<std::shared_ptr<const TempFolder>> create_with_stem(
      std::string_view stem);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as a path of the local-file store.
  const objstore::Path& store_path() const { return store_path_; }

 private:
  TempFolder(std::filesystem::path path, objstore::Path store_path)
      : path_(std::move(path)), store_path_(std::move(store_path)) {}
  std::filesystem::path path_;
  objstore::Path store_path_;
};
using TempFolderRef = std::shared_ptr<const TempFolder>;

}  // namespace quarn_index
