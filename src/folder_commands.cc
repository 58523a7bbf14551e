/*
 * Keeps the image table, the thumbnails, the pending paths and the folders' progress in step with
 * what happens to folders on disk. Adding, rescanning and changed content each come down to a list
 * of pictures, which is queued and indexed in rounds. Renaming, deleting and removing work on the
 * table directly; the last two first cancel pending paths, which makes a running round drop them.
 * The steps form no transaction: when one fails, the command returns its error and the earlier
 * steps stay done.
 */
#include "src/folder_commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/shell/scopes.h"
#include "quarn-sql/exec.h"
#include "quarndb/query_builder.h"
#include "src/image_walk.h"
#include "src/index_images.h"
#include "src/path_utils.h"
#include "src/pending_paths.h"
#include "src/result_decoding.h"
#include "src/settings_store.h"
#include "src/sql_literal.h"
#include "src/table_reads.h"

namespace zelvo_client {

namespace fs = std::filesystem;

namespace {

constexpr char kSeparator = fs::path::preferred_separator;

// Metadata with links followed; unreadable metadata reads as "not found".
fs::file_status followed_status(const std::string& path) {
  std::error_code ec;
  return fs::status(fs::path(path), ec);
}

// `to` joined with what followed `from` in a path inside it, with one separator between.
std::string moved_path(std::string_view to, std::string_view from, std::string_view path) {
  std::string_view rest = path.substr(from.size());
  std::string out(to);
  if (rest.empty()) return out;
  const bool to_ends = !out.empty() && out.back() == kSeparator;
  const bool rest_starts = rest.front() == kSeparator;
  if (to_ends && rest_starts) rest.remove_prefix(1);
  if (!to_ends && !rest_starts) out.push_back(kSeparator);
  out += rest;
  return out;
}

// While the old path is still pending, the rename is recorded there and the table is left alone.
// Otherwise only the path and name of the row change.
Result<void> rename_file(const RenameModel& model, const ImageDb& db, PendingPaths& pending) {
  if (pending.read(model.old_path)) {
    pending.record_rename(model.old_path, model.new_path);
    return {};
  }
  const std::string name = fs::path(model.new_path).filename().string();
  auto update = quarndb::new_update_builder(db.table);
  // The new values are given as SQL, like the filter, so both go through sql_string_literal; a
  // quote in a file name would otherwise end the string early.
  update.filter("path = " + sql_string_literal(model.old_path))
      .column("path", sql_string_literal(model.new_path))
      .column("name", sql_string_literal(name));
  QUARN_TRY(update.execute());
  return {};
}

// Reads the id and path of each row at or below the old folder, works out the new paths here and
// merges them back. The name column is not part of it, since moving a folder leaves file names as
// they were.
Result<void> rename_folder(const RenameModel& model, const ImageDb& db) {
  QUARN_ASSIGN_OR_RETURN(
      auto columns, read_texts(db, path_or_below_filter("path", model.old_path), {"id", "path"}));
  std::vector<std::string>& ids = columns[0];
  std::vector<std::string> paths;
  paths.reserve(ids.size());
  for (const std::string& path : columns[1]) {
    paths.push_back(moved_path(model.new_path, model.old_path, path));
  }
  auto strings = [](const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return columnar::StringArray::from(std::span<const std::string_view>(views));
  };
  // Built once and never destroyed, so nothing can use it after its end while the program exits.
  static const auto& schema = *new columnar::SchemaRef(columnar::Schema::make({
      columnar::Field::make("id", columnar::DataType::utf8(), false),
      columnar::Field::make("path", columnar::DataType::utf8(), false),
  }));
  auto batch = columnar::RecordBatch::make(schema, {strings(ids), strings(paths)});
  if (!batch) return std::unexpected(AppError::internal(batch.error().to_string()));
  // Rows are matched by id, because path is the very column that changes.
  auto merge = quarndb::new_merge_insert_builder(db.table, "id");
  merge.update_when_matched();
  QUARN_TRY(merge.execute(quarn_sql::one_batch_reader(std::move(*batch))));
  return {};
}

// Like std::remove, but never a folder: only the one file named.
Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // errno is read straight after the failed call, before anything else can overwrite it.
    return std::unexpected(
        app_error_from_filesystem(std::error_code(errno, std::generic_category())));
  }
  return {};
}

// Only folders that the page may watch can be in the library: the home folder and what
// lies inside it, links followed as the watch's own check follows them. The text is the
// page's own refusal.
Result<void> refuse_outside_home(const std::string& root) {
  const base::Result<shell::PathScope> home = shell::PathScope::home_folder();
  // When the home folder cannot be determined, every root is refused as well.
  if (home && home->admit(root)) return {};
  const char* home_env = std::getenv("HOME");
  // HOME is read only for the message. Trailing separators are cut, so "/home/u/" is shown as
  // "/home/u", while a lone "/" stays.
  std::string home_text = home_env == nullptr ? "" : home_env;
  while (home_text.size() > 1 && home_text.back() == kSeparator) home_text.pop_back();
  return std::unexpected(AppError::internal(
      fmt::format("{} is outside your home folder ({}). Only folders inside it can be watched "
                  "for changes, so only they can be added.",
                  root, home_text)));
}

// The walk of `root`; a folder that cannot be walked is its progress's failure as well.
Result<std::vector<std::string>> walk_for_progress(const std::string& root, const AppState& state) {
  Result<std::vector<std::string>> walked = list_image_files(root);
  // Nothing was queued, so the progress starts at 0 and finishes at once with the error, where the
  // page can see it. After a good walk, index_in_batches starts the progress instead.
  if (!walked) {
    state.progress->start(root, 0);
    state.progress->finish(root, app_error_display(walked.error()));
  }
  return walked;
}

// True when the picture was written after its thumbnail was made, or its thumbnail is
// gone: the row no longer shows the file.
bool changed_since(const std::string& picture, const std::string& thumbnail) {
  std::error_code picture_ec, thumbnail_ec;
  const auto written = fs::last_write_time(fs::path(picture), picture_ec);
  const auto made = fs::last_write_time(fs::path(thumbnail), thumbnail_ec);
  // Tested before the thumbnail: a picture whose time cannot be read is not reported as changed,
  // even if its thumbnail is gone too. Equal times count as unchanged.
  if (picture_ec) return false;
  return thumbnail_ec || written > made;
}

// The rows of exactly `paths`, in deletes of a bounded filter, then their thumbnails. A
// thumbnail already gone is no failure here: what the rows showed is gone either way.
Result<void> delete_rows_of(const ImageDb& db, const std::vector<std::string>& paths,
                            const std::unordered_map<std::string, std::string>& thumbnail_of) {
  constexpr size_t kPathsPerDelete = 256;
  // 600 paths make deletes of 256, 256 and 88. With no paths the loop does not run, so an empty IN
  // list is never sent.
  for (size_t at = 0; at < paths.size(); at += kPathsPerDelete) {
    std::string filter = "path IN (";
    const size_t end = std::min(paths.size(), at + kPathsPerDelete);
    for (size_t i = at; i < end; ++i) {
      if (i > at) filter += ", ";
      filter += sql_string_literal(paths[i]);
    }
    filter += ")";
    QUARN_TRY(db.table->table_delete(filter));
  }
  // Thumbnails go only after every delete has succeeded; a failed delete leaves the files in
  // place. Each path must be a key of thumbnail_of, since at throws otherwise.
  std::vector<std::string> thumbnails;
  thumbnails.reserve(paths.size());
  for (const std::string& path : paths) thumbnails.push_back(thumbnail_of.at(path));
  remove_thumbnails(thumbnails);
  return {};
}

// The rounds of `index_in_batches`.
Result<void> index_batches(std::vector<std::string> paths, const std::string& root, bool rename,
                           const std::shared_ptr<AppState>& state, const IndexBatch& index,
                           PendingPaths& pending) {
  // Everything is queued before the first round, so that a rename or deletion arriving meanwhile
  // finds pictures whose turn has not come.
  for (const std::string& path : paths) pending.queue(path);
  while (true) {
    // Restarting the time to live of what this command still carries: a folder that takes
    // more than a minute is indexed whole. A path finished by another command, cancelled
    // by a deletion or expired before this round is dropped, and stays so.
    std::erase_if(paths,
                  [&](const std::string& path) { return !pending.refresh_if_pending(path); });
    // The way out on success, also for an empty list and when the remaining paths were all
    // dropped.
    if (paths.empty()) return {};
    const size_t n = std::min(kIndexBatchSize, paths.size());
    const std::vector<fs::path> batch(paths.begin(), paths.begin() + n);
    // On failure the rounds end here: this batch and the later paths are not marked finished.
    QUARN_TRY(index(batch, root, *state, rename, pending));
    // Finished only after the batch is indexed; until then other commands still see these paths as
    // pending.
    for (size_t i = 0; i < n; ++i) pending.finish(paths[i]);
    state->progress->handled(root, n);
    paths.erase(paths.begin(), paths.begin() + n);
  }
}

}  // namespace

Result<void> index_in_batches(std::vector<std::string> paths, const std::string& root, bool rename,
                              const std::shared_ptr<AppState>& state, const IndexBatch& index,
                              PendingPaths& pending) {
  IndexProgress& progress = *state->progress;
  // Start and finish come in pairs around the rounds, on success and on failure alike, so a folder
  // does not stay marked as running. An empty list takes the same way, with a count of 0.
  progress.start(root, paths.size());
  Result<void> done = index_batches(std::move(paths), root, rename, state, index, pending);
  progress.finish(
      root, done ? std::nullopt : std::optional<std::string>(app_error_display(done.error())));
  // What the decoders freed goes back to the system once indexing has gone quiet.
  base::release_memory_soon();
  return done;
}

Result<void> after_add_imgdir(const std::string& root, bool rename,
                              const std::shared_ptr<AppState>& state, const IndexBatch& index,
                              PendingPaths& pending) {
  // The check comes before the walk, so a refused folder gets no progress entry.
  QUARN_TRY(refuse_outside_home(root));
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> paths, walk_for_progress(root, *state));
  return index_in_batches(std::move(paths), root, rename, state, index, pending);
}

// Compares the disk with the folder's rows. Rows whose file is gone are deleted first; then new
// pictures, pictures without a vector and changed ones are indexed, and the others are left as
// they are.
Result<void> rescan_imgdir(const std::string& root, bool rename,
                           const std::shared_ptr<AppState>& state, const IndexBatch& index,
                           PendingPaths& pending) {
  QUARN_TRY(refuse_outside_home(root));
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> walked, walk_for_progress(root, *state));
  const ImageDb& db = *state->db;
  QUARN_ASSIGN_OR_RETURN(
      auto columns, read_texts(db, "root = " + sql_string_literal(root), {"path", "thumbnail"}));
  std::unordered_map<std::string, std::string> thumbnail_of;
  // The two columns are parallel, one index for one row. If a path occurs twice, emplace keeps the
  // first thumbnail.
  for (size_t i = 0; i < columns[0].size(); ++i) thumbnail_of.emplace(columns[0][i], columns[1][i]);

  std::vector<std::string> gone;
  // Judged by the file itself and not by its absence from the walk, so a row is kept for a file
  // that exists but was not listed.
  for (const auto& [path, thumbnail] : thumbnail_of) {
    if (!fs::is_regular_file(followed_status(path))) gone.push_back(path);
  }
  // The map has no fixed order; sorting makes the deletes the same from run to run.
  std::sort(gone.begin(), gone.end());
  QUARN_TRY(delete_rows_of(db, gone, thumbnail_of));
  state->progress->unskip(root, gone);

  // Rows stored without a vector (the service failed, or no key was saved) get another try.
  QUARN_ASSIGN_OR_RETURN(
      auto unindexed,
      read_texts(db, "root = " + sql_string_literal(root) + " AND idxed = false", {"path"}));
  const std::unordered_set<std::string> retry(unindexed[0].begin(), unindexed[0].end());
  std::vector<std::string> changed;
  // Only pictures found by the walk can be queued. A path without a row is new, so the lookup
  // comes first: the thumbnail may be read only when there is a row.
  for (const std::string& path : walked) {
    auto row = thumbnail_of.find(path);
    if (row == thumbnail_of.end() || retry.contains(path) || changed_since(path, row->second)) {
      changed.push_back(path);
    }
  }
  return index_in_batches(std::move(changed), root, rename, state, index, pending);
}

Result<void> modify_content(const std::string& root, const std::vector<std::string>& paths,
                            bool rename, const std::shared_ptr<AppState>& state,
                            const IndexBatch& index, PendingPaths& pending) {
  QUARN_TRY(refuse_outside_home(root));
  std::vector<std::string> kept;
  // Folders and names that are not images are left out. A path with nothing behind it is not a
  // folder, so it passes if its name is an image's.
  for (const std::string& path : paths) {
    if (fs::is_directory(followed_status(path)) || !is_image_path(std::string_view(path))) continue;
    kept.push_back(path);
  }
  return index_in_batches(std::move(kept), root, rename, state, index, pending);
}

Result<void> rename(const RenameModel& model, const std::shared_ptr<AppState>& state,
                    PendingPaths& pending) {
  // Looks at the new path, so the move on disk must already have happened. What stands there
  // decides between file and folder; if it is neither, nothing changes and the command succeeds.
  const fs::file_status status = followed_status(model.new_path);
  if (fs::is_regular_file(status)) return rename_file(model, *state->db, pending);
  if (fs::is_directory(status)) return rename_folder(model, *state->db);
  return {};
}

Result<void> delete_path(const std::string& path, const std::shared_ptr<AppState>& state,
                         PendingPaths& pending) {
  // Cancelled first, so a running round drops these pictures at its next refresh and does not go
  // on to index them.
  pending.cancel_below(path);
  state->progress->unskip_below(path);
  const std::string filter = path_or_below_filter("path", path);
  // The thumbnails' names are read before the rows that hold them are deleted.
  QUARN_ASSIGN_OR_RETURN(auto columns, read_texts(*state->db, filter, {"thumbnail"}));
  QUARN_TRY(state->db->table->table_delete(filter));
  for (const std::string& thumbnail : columns[0]) {
    base::log_debug(kImageLogTarget, "remove thumbnail: {}", thumbnail);
    // A thumbnail that cannot be removed ends the command with an error, although the rows are
    // already gone.
    QUARN_TRY(remove_file(thumbnail));
  }
  return {};
}

Result<void> after_remove_imgdir(const std::string& root, const std::shared_ptr<AppState>& state,
                                 PendingPaths& pending) {
  base::log_info(kImageLogTarget, "remove img dir: {}", root);
  // Queued pictures of the folder would otherwise be indexed after their rows are gone.
  pending.cancel_below(root);
  state->progress->forget(root);
  // Selects by the root column, not by path, so rows stored under another root stay even if their
  // pictures lie below this folder.
  QUARN_TRY(state->db->table->table_delete("root = " + sql_string_literal(root)));
  return remove_thumbnail_dir(root);
}

Result<std::string> indexing_progress(const std::shared_ptr<AppState>& state) {
  IndexProgress& progress = *state->progress;
  base::Result<nlohmann::json> folders = settings_entries(kImgDirStoreName);
  if (!folders) return std::unexpected(AppError::internal(folders.error().message()));
  std::set<std::string> roots;
  for (const auto& [key, entry] : folders->items()) {
    // An entry's own root is used when it is a string; otherwise the key stands for the folder.
    // For an entry that is no object, both iterators are its end, so the key is taken.
    const auto root = entry.is_object() ? entry.find("root") : entry.end();
    roots.insert(root != entry.end() && root->is_string() ? root->get<std::string>() : key);
  }
  // Done before the counting, so no rows are counted for folders that are dropped.
  progress.keep_only(roots);
  // Without an open table the counts stay as they were, and the progress is still answered.
  if (state->db && state->db->table) {
    // The version is read before the rows are counted. A write in between leaves the count filed
    // under the older version, so the next call counts again.
    QUARN_ASSIGN_OR_RETURN(const uint64_t version, state->db->table->table_version());
    for (const FolderProgress& f : progress.snapshot()) {
      // A folder counted at version 7 is not counted again until the table's version is no longer
      // 7, which keeps repeated calls cheap.
      if (f.stored && f.stored_version == version) continue;
      QUARN_ASSIGN_OR_RETURN(const uint64_t rows,
                             state->db->table->table_count_rows(quarndb::CountRowsFilter::sql(
                                 "root = " + sql_string_literal(f.root))));
      progress.set_stored(f.root, version, rows);
    }
  }
  return progress.json();
}

}  // namespace zelvo_client
