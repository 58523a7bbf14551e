/*
 * Keeps per-folder indexing counters and failures in one map behind one mutex, and renders them as
 * JSON. Writers find or create a folder's entry, so reports may arrive in any order, while readers
 * work on a copy taken by `snapshot`. Counts belong to a run, bounded by `start` and `finish`;
 * skipped files and stored rows outlive it.
 */
#include "src/index_progress.h"

#include <nlohmann/json.hpp>

#include "src/pending_paths.h"

namespace zelvo_client {

namespace {

constexpr size_t kSkippedFilesShown = 50;

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// The mutex is not recursive, so the caller locks and this does not. The reference is good only
// while that lock is held, since `forget` and `keep_only` erase entries.
FolderProgress& IndexProgress::folder(const std::string& root) {
  FolderProgress& found = folders_[root];
  found.root = root;
  return found;
}

void IndexProgress::start(const std::string& root, std::uint64_t queued) {
  std::lock_guard lock(mu_);
  FolderProgress& f = folder(root);
  // A command joining a run adds to it: starts with 30 and then 20 pictures give `queued` 50 and
  // `running` 2.
  if (f.running == 0) {
    f.queued = 0;
    f.handled = 0;
    f.error.reset();
    f.service_error.reset();
    f.service_retryable = false;
  }
  ++f.running;
  f.queued += queued;
}

void IndexProgress::handled(const std::string& root, std::uint64_t count) {
  std::lock_guard lock(mu_);
  folder(root).handled += count;
}

void IndexProgress::finish(const std::string& root, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  FolderProgress& f = folder(root);
  // After `forget` during a run, the entry is recreated here with `running` 0; the check keeps the
  // unsigned count from wrapping.
  if (f.running > 0) --f.running;
  // A command that succeeds leaves an earlier failure of the same run in place.
  if (error) f.error = std::move(error);
}

void IndexProgress::skip(const std::string& root, const std::string& path) {
  std::lock_guard lock(mu_);
  folder(root).skipped.insert(path);
}

void IndexProgress::unskip(const std::string& root, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  // Looked up without `folder`, so that an unknown root gains no entry.
  auto found = folders_.find(root);
  if (found == folders_.end()) return;
  for (const std::string& path : paths) found->second.skipped.erase(path);
}

void IndexProgress::unskip_below(std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto& [root, f] : folders_) {
    std::erase_if(f.skipped, [&](const std::string& p) { return pending_path_under(path, p); });
  }
}

void IndexProgress::service_failed(const std::string& root, std::optional<std::string> error,
                                   bool retryable) {
  std::lock_guard lock(mu_);
  FolderProgress& f = folder(root);
  // Without an error the flag is false whatever the caller passed, so a success clears both
  // fields.
  f.service_retryable = error && retryable;
  f.service_error = std::move(error);
}

void IndexProgress::forget(const std::string& root) {
  std::lock_guard lock(mu_);
  folders_.erase(root);
}

void IndexProgress::keep_only(const std::set<std::string>& roots) {
  std::lock_guard lock(mu_);
  std::erase_if(folders_, [&](const auto& entry) {
    return entry.second.running == 0 && !roots.contains(entry.first);
  });
  // Adds idle entries for roots not seen before; existing ones keep their values.
  for (const std::string& root : roots) folder(root);
}

void IndexProgress::set_stored(const std::string& root, std::uint64_t version, std::uint64_t rows) {
  std::lock_guard lock(mu_);
  FolderProgress& f = folder(root);
  f.stored = rows;
  f.stored_version = version;
}

std::vector<FolderProgress> IndexProgress::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<FolderProgress> out;
  for (const auto& [root, f] : folders_) out.push_back(f);
  return out;
}

std::string IndexProgress::json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const FolderProgress& f : snapshot()) {
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& path : f.skipped) {
      // With 120 skipped files, `skipped` still says 120 while the list ends at 50.
      if (files.size() == kSkippedFilesShown) break;
      files.push_back(path);
    }
    out.push_back({{"root", f.root},
                   {"queued", f.queued},
                   {"handled", f.handled},
                   {"running", f.running > 0},
                   {"skipped", f.skipped.size()},
                   {"skippedFiles", std::move(files)},
                   {"error", text_or_null(f.error)},
                   {"serviceError", text_or_null(f.service_error)},
                   {"stored", f.stored ? nlohmann::json(*f.stored) : nlohmann::json(nullptr)}});
  }
  // Paths that are not UTF-8 were repaired before they reached here.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelvo_client
