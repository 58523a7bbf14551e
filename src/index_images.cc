#include "src/index_images.h"

namespace zelvo_client {

Result<void> index_images(std::span<const std::filesystem::path> paths, std::string_view root,
                          const AppState& state, bool rename, PendingPaths& pending) {
  (void)paths, (void)root, (void)state, (void)rename, (void)pending;
  return std::unexpected(AppError::internal("index_images is not built yet"));
}

Result<void> upsert_rows(const std::vector<ImgIdxRow>& rows, const std::shared_ptr<ImageDb>& db,
                         const std::vector<std::string>& moved_from) {
  (void)rows, (void)db, (void)moved_from;
  return std::unexpected(AppError::internal("upsert_rows is not built yet"));
}

}  // namespace zelvo_client
