#pragma once

// The indexing routine: one batch of picture files of one image folder becomes rows of
// `img_idx`. Per file, in order: read, sign (SHA-256 of the bytes), thumbnail written to
// the folder's thumbnail folder; then one upload of every thumbnail to the vectorising
// service, optional renames to the names it suggests, and one upsert keyed on `path`,
// after which the vector-index upkeep is started detached.
//
// The routine only reads the pending set: before and after the upload it drops the paths
// that stopped being pending, and it writes no row for them. The caller queues and
// finishes the paths.
//
// Thread-safe; calls of several commands may run at once. Blocks its caller throughout.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_state.h"
#include "src/error.h"
#include "src/image_table.h"
#include "src/pending_paths.h"

namespace zelvo_client {

inline constexpr std::string_view kImageLogTarget = "zelvo_client::image";

// Success may have written no row (nothing pending any more) or rows without vectors (the
// upload failed: logged at debug level as "index_images error: " and the error's debug
// form). Errors: `Auth` "server not ready" without a service client (nothing read or
// written), or the upsert's `Internal`. A file that cannot be read or is no picture is
// logged (Warn), counted among its folder's skipped files and left out; one that is gone is
// left out uncounted; the others go on.
//
// With `rename`, a file whose answer suggests a plain file name moves to the first free
// name beside it; without, a rename recorded in its pending entry gives its final path.
// A moved file's old row is deleted in the same commit as the new rows.
Result<void> index_images(std::span<const std::filesystem::path> paths, std::string_view root,
                          const AppState& state, bool rename,
                          PendingPaths& pending = PENDING_PATHS);

// Writes `rows` as one merge insert on `path`: a matched row is replaced whole, an
// unmatched one inserted; the rows of `moved_from` that no source row matches are deleted
// in the same commit. Once it has committed, the thumbnails of the replaced and deleted
// rows are removed. Rows whose embedding is not 768 long are written without a vector
// (logged). An empty list still commits. On success the index upkeep is started detached.
// Errors: `Internal` with the Arrow or database error's text; nothing is written.
Result<void> upsert_rows(const std::vector<ImgIdxRow>& rows, const std::shared_ptr<ImageDb>& db,
                         const std::vector<std::string>& moved_from = {});

// Removes each file (Debug "remove thumbnail: <file>"). A file already gone is what was
// wanted; another failure is logged (Warn) and only leaves the file behind.
void remove_thumbnails(const std::vector<std::string>& thumbnails);

// The record batch of `rows` under `IMG_IDX_SCHEMA`, in order. A row without a vector holds
// a non-null list of 768 null items. An embedding of another length is `Internal`.
Result<columnar::RecordBatchRef> img_idx_batch(const std::vector<ImgIdxRow>& rows);

}  // namespace zelvo_client
