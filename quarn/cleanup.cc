/*
 * Deletes old versions of a table together with the files that no remaining version needs. It
 * first reads the tags and every listed manifest, and sorts the files they reference into a kept
 * and a released set. It then walks the table's listing and picks the objects that these sets and
 * their age allow to go. Deletion starts only after all of this has succeeded, so an unreadable
 * tag or manifest stops the run with nothing removed. References and listed objects are compared
 * as text relative to the table's base, so both sides must be built in the same form.
 */
#include "quarn/cleanup.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/deletion.h"
#include "quarn-table/external_manifest.h"
#include "quarn-table/index_section.h"
#include "quarn/dataset/fragment.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_io::Path;
using Clock = std::chrono::system_clock;

namespace {

constexpr size_t kTagReadsInFlight = 10;
constexpr std::string_view kTempManifestPrefix = ".tmp";

// A path outside `base` comes back unchanged.
Path relative_to(const Path& base, const Path& path) {
  auto stripped = path.strip_prefix(base);
  return stripped ? *stripped : path;
}

// A stored path must name a file inside its folder: every segment a plain name.
Result<void> check_stored_path(const Path& manifest_path, std::string_view stored) {
  // Walks the segments between slashes. "a//b", "/a", "a/" and the empty string each yield an
  // empty segment and are refused, as is "../a". The kept set is matched by exact text, so a path
  // with such segments could fail to protect the file it means.
  size_t start = 0;
  while (true) {
    size_t slash = stored.find('/', start);
    std::string_view segment = stored.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(QuarnError::corrupt_file(
          manifest_path.as_str(),
          quarn_core::make_boxed_error(quarn_core::MessageError(
              fmt::format("stored path \"{}\" is not a plain relative path", stored)))));
    }
    // The last segment has been checked by now, so this is the one successful way out.
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// Puts the folder in front, so that the result has the form of a listed path relative to the base,
// which is what `should_remove` looks up.
Result<std::string> stored_relative_path(const Path& manifest_path, std::string_view folder,
                                         std::string_view stored) {
  QUARN_TRY(check_stored_path(manifest_path, stored));
  return Path::from(fmt::format("{}/{}", folder, stored)).as_str();
}

// The versions each tag names, by tag name.
Result<std::map<std::string, uint64_t>> list_tag_versions(const Dataset& dataset) {
  Path folder = tags_folder_path(dataset.base);
  auto listing = dataset.object_store->inner->list(folder);
  std::vector<Path> listed;
  // Tag files lie directly in the folder: with a folder of 2 parts, a listed path of 3 parts
  // counts and one of 4 is skipped.
  size_t depth = folder.parts().size() + 1;
  while (auto next = listing->next()) {
    if (!*next) return std::unexpected(QuarnError(std::move(next->error())));
    if ((*next)->location.parts().size() == depth) listed.push_back((*next)->location);
  }
  // Held by a shared pointer because the read callbacks use the names while several reads are in
  // flight.
  auto names = std::make_shared<const std::vector<std::string>>(tag_names_from_listing(listed));
  auto store = dataset.object_store;
  Path base = dataset.base;
  // One unreadable tag fails the whole cleanup. Skipping it would drop the protection of the
  // version it names.
  QUARN_ASSIGN_OR_RETURN(std::vector<TagContents> contents,
                         quarn_io::read_in_order<TagContents>(
                             names->size(), kTagReadsInFlight, [names, store, base](size_t i) {
                               return read_tag_contents(*store, tag_file_path(base, (*names)[i]));
                             }));
  std::map<std::string, uint64_t> versions;
  // Results come back in index order, so name and contents pair up by `i`.
  for (size_t i = 0; i < names->size(); ++i) versions[(*names)[i]] = contents[i].version;
  return versions;
}

// What one manifest contributes. Each read fills its own, so parallel reads share no mutable
// state.
struct ManifestCensus {
  Path path;
  uint64_t version = 0;
  bool in_working_set = false;
  // Set when the tag is the only thing that keeps this version; such a version is in the working
  // set as well.
  bool tagged_old = false;
  FileRefs refs;
};

// A file may be in both `kept` and `released` when an old and a remaining version share it; `kept`
// must then win. `released` tells files of a once committed version from files that no manifest
// names.
struct CleanupCensus {
  std::vector<Path> old_manifests;
  FileRefs kept;
  FileRefs released;
  std::set<uint64_t> tagged_old;
};

// The cast to the clock's own unit drops any finer part of the timestamp.
Clock::time_point manifest_time(const quarn_table::Manifest& manifest) {
  auto nanos = static_cast<int64_t>(manifest.timestamp_nanos);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
}

// Reads all manifests in parallel and decides for each whether its version stays. With the handle
// at version 5, a cutoff later than every commit and a tag on 2, versions 1, 3 and 4 go, while 2
// and everything from 5 on stay.
Result<CleanupCensus> take_census(const Dataset& dataset, Clock::time_point cutoff,
                                  const std::set<uint64_t>& tagged, size_t parallelism) {
  if (!dataset.commit_handler) {
    return std::unexpected(
        quarn_core::invalid_input_error("a cleanup needs the dataset's commit handler"));
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<Path> paths, dataset.commit_handler->list_manifest_paths(
                                                      dataset.base, *dataset.object_store->inner));
  auto shared_paths = std::make_shared<const std::vector<Path>>(std::move(paths));
  auto store = dataset.object_store;
  Path base = dataset.base;
  uint64_t handle_version = dataset.version();
  auto tags = std::make_shared<const std::set<uint64_t>>(tagged);
  QUARN_ASSIGN_OR_RETURN(
      std::vector<ManifestCensus> manifests,
      quarn_io::read_in_order<ManifestCensus>(
          shared_paths->size(), parallelism,
          [shared_paths, store, base, handle_version, cutoff,
           tags](size_t i) -> Result<ManifestCensus> {
            ManifestCensus census;
            census.path = (*shared_paths)[i];
            QUARN_ASSIGN_OR_RETURN(quarn_table::Manifest manifest,
                                   quarn_table::read_manifest(*store, census.path));
            census.version = manifest.version;
            bool is_tagged = tags->contains(manifest.version);
            bool recent = manifest_time(manifest) >= cutoff;
            // Versions newer than the handle's count as current too: they may have been committed
            // since the dataset was opened.
            bool current = manifest.version >= handle_version;
            census.in_working_set = current || recent || is_tagged;
            census.tagged_old = is_tagged && !current && !recent;
            // Index references are in a section of the manifest file, not in the manifest message,
            // so they need this separate read.
            QUARN_ASSIGN_OR_RETURN(
                std::vector<quarn_table::IndexMetadata> indices,
                quarn_table::read_index_section(*store, census.path, manifest, std::nullopt));
            QUARN_TRY(collect_file_refs(base, census.path, manifest, indices, census.refs));
            return census;
          }));
  // Merged on this thread after every read has finished, which is what the census mutex
  // would otherwise guard.
  CleanupCensus out;
  for (ManifestCensus& manifest : manifests) {
    if (manifest.tagged_old) out.tagged_old.insert(manifest.version);
    FileRefs& into = manifest.in_working_set ? out.kept : out.released;
    // Merging moves set nodes across without copying the strings; a path that is already there
    // just stays behind in the source.
    into.data_paths.merge(manifest.refs.data_paths);
    into.deletion_paths.merge(manifest.refs.deletion_paths);
    into.transaction_paths.merge(manifest.refs.transaction_paths);
    into.index_ids.merge(manifest.refs.index_ids);
    if (!manifest.in_working_set) out.old_manifests.push_back(std::move(manifest.path));
  }
  return out;
}

// Fails when a tag alone keeps some version, and lists the tags in name order, for example "a": 2,
// "b": 3. It must run before anything is deleted.
Result<void> check_tagged_versions(const CleanupCensus& census,
                                   const std::map<std::string, uint64_t>& tag_versions) {
  if (census.tagged_old.empty()) return {};
  std::map<std::string, uint64_t> marked;
  for (const auto& [name, version] : tag_versions) {
    if (census.tagged_old.contains(version)) marked.emplace(name, version);
  }
  std::string listed;
  for (const auto& [name, version] : marked) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("\"{}\": {}", name, version);
  }
  return std::unexpected(QuarnError::cleanup(fmt::format(
      "{} tagged version(s) have been marked for cleanup. Either set "
      "`error_if_tagged_old_versions=false` or delete the following tag(s) to enable cleanup: "
      "{{{}}}",
      marked.size(), listed)));
}

// A staging manifest of the rename commit: a manifest name, a hyphen and a UUID.
constexpr size_t kStagingSuffixSize = 1 + 36;

bool is_staged_manifest_name(std::string_view name) {
  // Guards the subtraction below against wrapping, and demands at least one character before the
  // suffix.
  if (name.size() <= kStagingSuffixSize) return false;
  // The suffix is the last 37 characters. In a name of 50, the first 13 are the manifest name,
  // index 13 must be the hyphen, and the UUID starts at 14.
  std::string_view final_name = name.substr(0, name.size() - kStagingSuffixSize);
  return name[final_name.size()] == '-' &&
         base::Uuid::parse(name.substr(final_name.size() + 1)).has_value() &&
         quarn_table::manifest_naming_scheme_of_name(final_name).has_value();
}

// The version a staged manifest's name gives, when it names a plain (not detached) one.
std::optional<uint64_t> staged_manifest_version(std::string_view name) {
  // The name must have passed `is_staged_manifest_name`, which guarantees that it is longer than
  // the suffix.
  std::string_view final_name = name.substr(0, name.size() - kStagingSuffixSize);
  auto scheme = quarn_table::manifest_naming_scheme_of_name(final_name);
  if (!scheme) return std::nullopt;
  return quarn_table::parse_manifest_version(*scheme, final_name);
}

// The first segment of a relative path, and the second.
std::string_view segment(const std::vector<std::string_view>& parts, size_t i) {
  // A missing segment reads as empty, so short paths need no check of their own before comparing
  // folder names.
  return i < parts.size() ? parts[i] : std::string_view();
}

// Whether a listed object goes, by the first rule that matches it.
bool should_remove(const CleanupCensus& census, const objstore::ObjectMeta& object,
                   const Path& relative, bool in_progress, bool past_grace) {
  // `in_progress` and `past_grace` are not opposites. `remove_unverified` turns `in_progress` off
  // for young files, but leaves `past_grace` false for them.
  std::vector<std::string_view> parts = relative.parts();
  std::string_view top = segment(parts, 0);
  // Folders are matched by whole segment: "_indicesX" or "datax" are not ours.
  if (top == quarn_table::kVersionsDir && parts.size() == 2 &&
      parts[1].starts_with(kTempManifestPrefix)) {
    return !in_progress;
  }
  // A staged manifest is renamed into place as soon as it is written, so one past the
  // grace period belongs to a writer that died; `remove_unverified` does not shorten the
  // wait, as the rename would make it a version.
  if (top == quarn_table::kVersionsDir && parts.size() == 2 && is_staged_manifest_name(parts[1])) {
    return past_grace;
  }
  if (top == kIndicesDir) {
    if (parts.size() < 2) return false;
    std::string_view id = parts[1];
    // One kept version that uses the index protects everything in its folder, whatever the file
    // names.
    if (census.kept.index_ids.contains(id)) return false;
    // A released id was once committed, so no writer is still building it and it need not wait. A
    // young unknown id falls through and is turned down by the folder check below.
    if (!in_progress || census.released.index_ids.contains(id)) return true;
  }
  std::string_view extension = object.location.extension();
  std::string_view folder;
  const std::set<std::string, std::less<>>* kept = nullptr;
  const std::set<std::string, std::less<>>* released = nullptr;
  // The extension picks the folder the file must lie in and the two sets to look in; a file in
  // another folder stays.
  if (extension == "quarn") {
    folder = kDataDir;
    kept = &census.kept.data_paths;
    released = &census.released.data_paths;
  } else if (extension == quarn_table::kDeletionArrowExtension ||
             extension == quarn_table::kDeletionBitmapExtension) {
    folder = quarn_table::kDeletionsDir;
    kept = &census.kept.deletion_paths;
    released = &census.released.deletion_paths;
  } else if (extension == "txn") {
    folder = kTransactionsDir;
    kept = &census.kept.transaction_paths;
    released = &census.released.transaction_paths;
  } else {
    return false;  // no extension, manifests (removed by version) and anything else
  }
  if (top != folder) return false;
  const std::string& text = relative.as_str();
  // Asked before `released`: a data file used by versions 1 and 3, of which only 1 goes, is in
  // both sets and must stay.
  if (kept->contains(text)) return false;
  // A file that no manifest names may belong to a write that has not committed yet, so it goes
  // only when it no longer counts as in progress.
  return !in_progress || released->contains(text);
}

// Whether the staged manifest at `path` may go. Under an external manifest store, a
// version's entry may point at its staged manifest, which is then the only copy of a
// committed version until a reader finishes it: such a one stays, and so does one whose
// entry cannot be read.
bool staged_manifest_unclaimed(const Dataset& dataset, const Path& path) {
  auto* external =
      dynamic_cast<const quarn_table::ExternalManifestCommitHandler*>(dataset.commit_handler.get());
  // Other commit handlers keep no separate entries that could point at a staged file.
  if (!external) return true;
  std::optional<uint64_t> version = staged_manifest_version(path.filename());
  // Without a version there is no entry to ask for, so the file is kept.
  if (!version) return false;
  auto entry =
      external->external_manifest_store()->get_manifest_path(dataset.base.as_str(), *version);
  // An entry that points at another path means that this staged copy is not the one in use.
  if (entry) return *entry != path.as_str();
  // Only a clear "not found" proves that there is no entry; other errors keep the file.
  return entry.error().kind() == quarn_core::QuarnErrorKind::NotFound;
}

Result<std::vector<objstore::ObjectMeta>> choose_unreferenced(const Dataset& dataset,
                                                              const CleanupCensus& census,
                                                              Clock::time_point cutoff,
                                                              Clock::time_point grace,
                                                              bool remove_unverified) {
  auto listing = dataset.object_store->inner->list(dataset.base);
  std::vector<objstore::ObjectMeta> chosen;
  while (auto next = listing->next()) {
    if (!*next) return std::unexpected(QuarnError(std::move(next->error())));
    const objstore::ObjectMeta& object = **next;
    // Applies to every object, referenced or not: whatever was written at or after the cutoff
    // stays.
    if (object.last_modified >= cutoff) continue;
    if (!object.location.prefix_matches(dataset.base)) continue;
    // Take a cutoff of 1 hour and a grace period of, say, 7 days. An unreferenced data file 2 days
    // old passes the cutoff but counts as in progress and stays, unless `remove_unverified` is
    // set.
    bool in_progress = !remove_unverified && object.last_modified >= grace;
    Path relative = relative_to(dataset.base, object.location);
    if (!should_remove(census, object, relative, in_progress, object.last_modified < grace)) {
      continue;
    }
    // Asked last, since it may query the external manifest store; only files that would otherwise
    // go cost a lookup.
    if (is_staged_manifest_name(object.location.filename()) &&
        !staged_manifest_unclaimed(dataset, object.location)) {
      continue;
    }
    chosen.push_back(object);
  }
  return chosen;
}

// The folders that held the removed objects below the table's own folders (an index's
// `_indices/<uuid>`, say), each with the table folder under which its walk stops: those
// stay, since writers put files in them at any time.
std::map<Path, Path> emptied_folders(const Path& base, const std::vector<Path>& removed) {
  const size_t depth = base.parts().size();
  std::map<Path, Path> folders;
  for (const Path& path : removed) {
    const size_t parts = path.parts().size();
    // With base `t` of 1 part, `t/_indices/u/page` has 4 parts and gives the folder `t/_indices/u`
    // with the stop `t/_indices`. A file directly in a table folder has 3 parts and is skipped.
    if (parts < depth + 3) continue;
    // Several files of one folder give the same pair, so keeping just the first loses nothing.
    folders.emplace(path.ancestor(parts - 1), path.ancestor(depth + 1));
  }
  return folders;
}

Result<void> delete_all(objstore::ObjectStore& store, std::vector<Path> paths) {
  std::vector<objstore::Result<Path>> items;
  items.reserve(paths.size());
  for (Path& path : paths) items.emplace_back(std::move(path));
  auto deleted = store.delete_stream(objstore::vector_stream(std::move(items)));
  // The results must be read to the end, since each item carries its own error. The first error
  // returns at once, and deletions already made are not undone.
  while (auto next = deleted->next()) {
    if (!*next) return std::unexpected(QuarnError(std::move(next->error())));
  }
  return {};
}

}  // namespace

// Adds to `refs` without clearing it. On an error `refs` may be partly filled, so the caller must
// discard it, as `take_census` does by failing as a whole.
Result<void> collect_file_refs(const Path& base, const Path& manifest_path,
                               const quarn_table::Manifest& manifest,
                               const std::vector<quarn_table::IndexMetadata>& indices,
                               FileRefs& refs) {
  for (const quarn_table::Fragment& fragment : *manifest.fragments) {
    for (const quarn_table::DataFile& file : fragment.files) {
      QUARN_ASSIGN_OR_RETURN(std::string path,
                             stored_relative_path(manifest_path, kDataDir, file.path));
      refs.data_paths.insert(std::move(path));
    }
    if (fragment.deletion_file) {
      // Manifests hold no path for a deletion file: it is computed from the fragment and comes out
      // under the base, which is then stripped to match the other references.
      Path path = quarn_table::deletion_file_path(base, fragment.id, *fragment.deletion_file);
      refs.deletion_paths.insert(relative_to(base, path).as_str());
    }
  }
  if (manifest.transaction_file) {
    QUARN_ASSIGN_OR_RETURN(std::string path, stored_relative_path(manifest_path, kTransactionsDir,
                                                                  *manifest.transaction_file));
    refs.transaction_paths.insert(std::move(path));
  }
  for (const quarn_table::IndexMetadata& index : indices) {
    // The text form is what `should_remove` compares with the folder name under the index folder.
    refs.index_ids.insert(base::Uuid(index.uuid).to_string());
  }
  return {};
}

// Everything up to `delete_all` only reads. After that a failure leaves a partly cleaned table and
// returns the error in place of the outcome.
Result<CleanupOutcome> cleanup_old_versions(const Dataset& dataset, Clock::time_point cutoff,
                                            bool remove_unverified,
                                            bool error_if_tagged_old_versions) {
  QUARN_ASSIGN_OR_RETURN(size_t parallelism,
                         quarn_io::io_thread_count(dataset.object_store->io_parallelism));
  QUARN_ASSIGN_OR_RETURN(auto tag_versions, list_tag_versions(dataset));
  std::set<uint64_t> tagged;
  for (const auto& [name, version] : tag_versions) tagged.insert(version);
  QUARN_ASSIGN_OR_RETURN(CleanupCensus census, take_census(dataset, cutoff, tagged, parallelism));
  if (error_if_tagged_old_versions) QUARN_TRY(check_tagged_versions(census, tag_versions));

  // Measured from now and not from the cutoff, as it is about writers that may still be running.
  Clock::time_point grace = Clock::now() - kUnverifiedGracePeriod;
  QUARN_ASSIGN_OR_RETURN(std::vector<objstore::ObjectMeta> chosen,
                         choose_unreferenced(dataset, census, cutoff, grace, remove_unverified));
  CleanupOutcome outcome;
  std::vector<Path> removals;
  // The two lists do not overlap: committed manifests match no rule in `should_remove`, so they
  // are neither deleted nor counted twice.
  removals.reserve(chosen.size() + census.old_manifests.size());
  for (objstore::ObjectMeta& object : chosen) {
    outcome.freed_bytes += object.size;
    removals.push_back(std::move(object.location));
  }
  // Sizes are asked before the manifests go; a failure is reported after the removals.
  auto old = std::make_shared<const std::vector<Path>>(census.old_manifests);
  auto inner = dataset.object_store->inner;
  auto sizes = quarn_io::read_in_order<uint64_t>(
      old->size(), parallelism, [old, inner](size_t i) -> Result<uint64_t> {
        auto head = inner->head((*old)[i]);
        if (!head) return std::unexpected(QuarnError(std::move(head.error())));
        return head->size;
      });
  // Must be taken before `removals` is moved into `delete_all`.
  std::map<Path, Path> folders = emptied_folders(dataset.base, removals);
  for (const Path& path : *old) removals.push_back(path);
  QUARN_TRY(delete_all(*inner, std::move(removals)));
  // What killed writes left half-made (the local store's staging files, which listings
  // hide) goes by the rule of any other unreferenced file: older than the cutoff, and past
  // the grace period unless unverified files go too.
  Clock::time_point abandoned_before = remove_unverified ? cutoff : std::min(cutoff, grace);
  auto abandoned = inner->remove_abandoned_writes(dataset.base, abandoned_before);
  if (!abandoned) return std::unexpected(QuarnError(std::move(abandoned.error())));
  outcome.freed_bytes += *abandoned;
  // After the staging files, which keep a folder that a killed writer left from going.
  for (const auto& [folder, stop] : folders) {
    // `stop` keeps the table's own folders in place even when the last file below them has gone.
    auto removed = inner->remove_empty_folders(folder, stop);
    if (!removed) return std::unexpected(QuarnError(std::move(removed.error())));
  }
  // Checked only now because the files are already gone; returning earlier would have skipped the
  // staging files and folders.
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  for (uint64_t size : *sizes) outcome.freed_bytes += size;
  outcome.removed_versions = old->size();
  return outcome;
}

}  // namespace quarn
