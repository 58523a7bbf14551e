#pragma once

// What the page shows of indexing, per image folder: how far the running commands are
// (pictures queued and handled), which files were left out because they could not be read
// as pictures, and the last failure that stopped a command, so that a folder whose
// indexing stopped or skipped files says so instead of looking done.
//
// A run is the span in which at least one indexing command of the folder works; the
// counts of queued and handled pictures start again with each run and stay readable once
// it has ended. Skipped files are kept across runs until the file is indexed, deleted or
// its folder removed.
//
// Thread-safe: every operation locks; a snapshot is a copy.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_client {

struct FolderProgress {
  std::string root;
  std::uint64_t queued = 0;          // pictures queued by the commands of this run
  std::uint64_t handled = 0;         // of those, handed to the indexing routine and done with
  std::uint64_t running = 0;         // commands of the folder at work now
  std::set<std::string> skipped;     // files that could not be read as pictures
  std::optional<std::string> error;  // the display text of the last command's failure
  std::optional<std::string> service_error;  // the last upload that failed, stored unindexed
  bool service_retryable = false;            // that failure was the service's, to be tried again
  std::optional<std::uint64_t> stored;       // the folder's rows in the library, once counted
  std::uint64_t stored_version = 0;          // the table version `stored` was counted at
};

class IndexProgress {
 public:
  // A command of `root` starts with `queued` pictures; the first of a run clears the
  // counts and the last failure.
  void start(const std::string& root, std::uint64_t queued);
  void handled(const std::string& root, std::uint64_t count);
  // The command ends; `error` is its failure's display text.
  void finish(const std::string& root, std::optional<std::string> error);

  void skip(const std::string& root, const std::string& path);
  // Files that now have rows, or are gone: no longer skipped.
  void unskip(const std::string& root, const std::vector<std::string>& paths);
  // Every skipped file at or below `path`, of any folder.
  void unskip_below(std::string_view path);
  // The last upload of the folder failed with `error` (none: it succeeded). `retryable`:
  // the service could not be reached or failed, so the upload may be tried again.
  void service_failed(const std::string& root, std::optional<std::string> error,
                      bool retryable = false);
  // The folder is gone from the library.
  void forget(const std::string& root);
  // Only the folders of `roots` are kept (and each of them is), but for those a command
  // is at work on now.
  void keep_only(const std::set<std::string>& roots);
  // The number of the folder's rows at a table version.
  void set_stored(const std::string& root, std::uint64_t version, std::uint64_t rows);

  std::vector<FolderProgress> snapshot() const;
  // The snapshot as the page reads it: a JSON array of objects `root`, `queued`,
  // `handled`, `running` (boolean), `skipped` (count), `skippedFiles` (at most 50, in
  // path order), `error` and `serviceError` (text or null), `stored` (the folder's rows
  // in the library, or null before they were counted), in root order.
  std::string json() const;

 private:
  FolderProgress& folder(const std::string& root);  // requires mu_

  mutable std::mutex mu_;
  std::map<std::string, FolderProgress> folders_;  // guarded by mu_
};

}  // namespace zelvo_client
