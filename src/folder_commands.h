#pragma once

// The commands that keep `img_idx` in step with the image folders on disk:
// `after_add_imgdir` (a folder added: walk it and index its pictures), `rescan_imgdir` (a
// folder looked at again: what changed while nobody watched), `modify_content`
// (files reported changed: index them), `rename` (a file or folder renamed or moved),
// `delete_path` (the `delete` command: a file or folder removed) and `after_remove_imgdir`
// (a folder removed from the library).
//
// Thread-safe: any number run at once, cooperating only through the pending-path set and
// the table, which guard themselves. Each blocks its caller until it is done. Every text
// placed in a filter goes through src/sql_literal.h, so quotes and wildcards in names
// match literally and a sibling that merely starts with the same text (".../2023-summer"
// beside ".../2023") is never touched.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_state.h"
#include "src/error.h"
#include "src/index_images.h"
#include "src/models.h"
#include "src/pending_paths.h"

namespace zelvo_client {

inline constexpr size_t kIndexBatchSize = 5;
// The page's list of image folders, keyed by root.
inline constexpr std::string_view kImgDirStoreName = "ImgDirStore.json";

// One call of the indexing routine, as `index_images` takes it.
using IndexBatch =
    std::function<Result<void>(std::span<const std::filesystem::path> batch, std::string_view root,
                               const AppState& state, bool rename, PendingPaths& pending)>;

// `list_image_files(root)`, then `index_in_batches` with `index` (the indexing routine
// unless a test says otherwise). A root that cannot be walked is `Internal` with the
// walker's text, and nothing is queued.
Result<void> after_add_imgdir(const std::string& root, bool rename,
                              const std::shared_ptr<AppState>& state,
                              const IndexBatch& index = index_images,
                              PendingPaths& pending = PENDING_PATHS);

// Brings the rows of `root` in step with the folder after a time in which nobody watched
// it (the program was closed, or events were lost): the rows whose file is gone are
// deleted, their thumbnails removed (one already gone is logged, not a failure); then the
// pictures of the walk that have no row, a row without a vector, or were written after
// their thumbnail was made (or lost it), go through `index_in_batches`. A root that cannot be
// walked is `Internal` with the walker's text, and nothing is changed.
Result<void> rescan_imgdir(const std::string& root, bool rename,
                           const std::shared_ptr<AppState>& state,
                           const IndexBatch& index = index_images,
                           PendingPaths& pending = PENDING_PATHS);

// The reported paths in order that are no folder (links followed; a path that no longer
// exists counts as none) and have a picture name, duplicates kept, then
// `index_in_batches`. Nothing checks that they lie below `root`.
Result<void> modify_content(const std::string& root, const std::vector<std::string>& paths,
                            bool rename, const std::shared_ptr<AppState>& state,
                            const IndexBatch& index = index_images,
                            PendingPaths& pending = PENDING_PATHS);

// The common steps of both: queue every path; then, round by round, keep the paths that
// are still pending (restarting their time to live, so a long command keeps the paths it
// has yet to index, while paths no running command carries still expire), index the next
// five with `index` and finish them. The first failure of `index` ends the command with it;
// that batch and the rest stay queued until they expire. The state's progress counts the
// paths queued and handled, and keeps the failure's display text.
Result<void> index_in_batches(std::vector<std::string> paths, const std::string& root, bool rename,
                              const std::shared_ptr<AppState>& state, const IndexBatch& index,
                              PendingPaths& pending = PENDING_PATHS);

// `new` a regular file: a pending `old` records the rename; else the row of `old` gets
// `new` as its path and name. `new` a folder: every row inside `old` gets its path moved
// under `new` by one merge on `id` (also when there is none). Anything else: nothing.
Result<void> rename(const RenameModel& model, const std::shared_ptr<AppState>& state,
                    PendingPaths& pending = PENDING_PATHS);

// Cancels the queued paths at or inside `path`, reads the thumbnails of the rows at or
// inside it, deletes those rows, then removes the thumbnail files in order (Debug
// "remove thumbnail: <file>"); the first file that cannot be removed ends it with
// `Internal`, its rows already gone.
Result<void> delete_path(const std::string& path, const std::shared_ptr<AppState>& state,
                         PendingPaths& pending = PENDING_PATHS);

// Info "remove img dir: <root>"; cancels the queued paths at or inside `root`, so that
// no removed picture comes back; deletes the rows whose `root` is exactly `root`; removes
// the folder's thumbnail folder when there is one.
Result<void> after_remove_imgdir(const std::string& root, const std::shared_ptr<AppState>& state,
                                 PendingPaths& pending = PENDING_PATHS);

// The `indexing_progress` command: the progress of the folders stored in
// "ImgDirStore.json" (kImgDirStoreName) and of those a command is at work on, others
// forgotten, each with its rows in the library, counted again when the table has changed.
Result<std::string> indexing_progress(const std::shared_ptr<AppState>& state);

}  // namespace zelvo_client
