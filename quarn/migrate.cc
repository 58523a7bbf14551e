/*
 * Brings a manifest and its index list into the shape that later code relies on, filling or
 * correcting metadata in place. Fragment counts are read again through the I/O pool, shared field
 * ids are split in the data files and both schemas together, the storage version is compared with
 * the files, and index coverage comes from a callback. Each step first looks for work, and the
 * fragment steps leave the shared list pointer alone when there is none. The steps share no state
 * beyond the manifest, index list and dataset passed in, and failures come back as error results.
 */
#include "quarn/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/runtime/buffered.h"
#include "quarn-io/io_pool.h"
#include "quarn-table/deletion.h"
#include "quarn-table/fragment_ops.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_encoding::QuarnFileVersion;
using quarn_table::Manifest;

namespace {

constexpr std::string_view kCommitTarget = "quarn::io::commit";

// A fragment without a deletion file needs only its physical row count. With one, the deleted-row
// count must be recorded too, otherwise the fragment goes through migrate_fragment.
bool fragment_counted(const Fragment& f) {
  return f.physical_rows && (!f.deletion_file || f.deletion_file->num_deleted_rows.has_value());
}

// Works on its own copy of the fragment, so a failed read leaves the caller's list as it was. The
// two counts are decided separately: a fragment that lacks only its deleted-row count does not
// have its physical rows counted.
Result<Fragment> migrate_fragment(const quarn_table::FragmentDataset& dataset, Fragment fragment,
                                  bool recompute_stats) {
  if (recompute_stats || !fragment.physical_rows) {
    QUARN_ASSIGN_OR_RETURN(uint64_t rows,
                           quarn_table::count_fragment_physical_rows(dataset, fragment));
    fragment.physical_rows = rows;
  }
  if (fragment.deletion_file && (recompute_stats || !fragment.deletion_file->num_deleted_rows)) {
    QUARN_ASSIGN_OR_RETURN(
        auto vector, quarn_table::read_deletion_file(dataset.base_path, fragment, *dataset.store));
    uint64_t deleted = vector ? vector->len() : 0;
    fragment.deletion_file->num_deleted_rows =
        deleted == 0 ? std::nullopt : std::optional<uint64_t>(deleted);
  }
  return fragment;
}

// Accepts exactly three unsigned numbers joined by dots and nothing after them. "0.8.15" gives {0,
// 8, 15}; "0.8" fails at the missing second dot, "0.8.15-x" at the final end check, and a number
// too large for 64 bits through the error code.
std::optional<std::array<uint64_t, 3>> parse_version_text(std::string_view text) {
  std::array<uint64_t, 3> parts{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return parts;
}

const quarn_core::Field* field_with_id(const quarn_core::Schema& schema, int32_t id) {
  for (const quarn_core::Field* f : quarn_core::fields_pre_order(schema.fields)) {
    if (f->id == id) return f;
  }
  return nullptr;
}

// Gathers pointers parent before child. They point into the vectors themselves, so no field may be
// added or removed while the list is in use.
void collect_fields(std::vector<quarn_core::Field>& fields, std::vector<quarn_core::Field*>& out) {
  for (quarn_core::Field& f : fields) {
    out.push_back(&f);
    collect_fields(f.children, out);
  }
}

// Changes the first field that carries the old id and stops there; an id the schema lacks changes
// nothing.
void renumber_field(quarn_core::Schema& schema, int32_t old_id, int32_t new_id) {
  std::vector<quarn_core::Field*> fields;
  collect_fields(schema.fields, fields);
  for (quarn_core::Field* f : fields) {
    if (f->id == old_id) {
      f->id = new_id;
      // Children refer to their parent by id, so they must follow the change or the tree would
      // point at an id that is gone.
      for (quarn_core::Field& child : f->children) child.parent_id = new_id;
      return;
    }
  }
}

}  // namespace

Result<std::vector<Fragment>> migrate_fragments(const Dataset& dataset,
                                                const std::vector<Fragment>& fragments,
                                                bool recompute_stats) {
  // The tasks own what they read: on an error this returns while the tasks already
  // running go on to their end.
  quarn_table::FragmentDataset view{dataset.object_store, dataset.base, dataset.manifest,
                                    dataset.session->file_metadata_cache()};
  // One shared copy of the input serves all tasks; capturing the caller's reference instead could
  // leave a running task with a dangling one after an early return.
  auto owned = std::make_shared<const std::vector<Fragment>>(fragments);
  using IndexStream = runtime::Stream<size_t, QuarnError>;
  std::vector<size_t> positions(fragments.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // Results are appended below without their index, so the output lines up with the input only
  // because this stream keeps input order. An unordered stream would shuffle the fragments.
  auto migrated = runtime::buffered(
      IndexStream::from_values(std::move(positions)), dataset.object_store->io_parallelism,
      quarn_io::io_pool(),
      [view = std::move(view), owned, recompute_stats](size_t i) {
        return migrate_fragment(view, (*owned)[i], recompute_stats);
      },
      [](runtime::JoinError e) { return quarn_core::join_error_to_quarn_error(std::move(e)); });
  std::vector<Fragment> out;
  out.reserve(fragments.size());
  while (auto item = migrated.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

Result<void> migrate_manifest(const Dataset& dataset, Manifest& manifest, bool recompute_stats) {
  const auto& fragments = *manifest.fragments;
  // An empty fragment list also passes this test and returns here.
  if (!recompute_stats && std::all_of(fragments.begin(), fragments.end(), fragment_counted))
    return {};
  QUARN_ASSIGN_OR_RETURN(std::vector<Fragment> migrated,
                         migrate_fragments(dataset, fragments, recompute_stats));
  // The list is const and shared with other manifests, so a new one is put in its place. The
  // reference taken at the top may dangle after this assignment and must not be read again.
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(migrated));
  return {};
}

// Works in three steps whose order matters: find the shared ids, give them new ids in files and
// schemas, then drop files that match no schema field. An id can only be shared between files when
// a fragment has at least two, hence the early return.
Result<void> fix_schema(Manifest& manifest) {
  const auto& fragments = *manifest.fragments;
  if (std::all_of(fragments.begin(), fragments.end(),
                  [](const Fragment& f) { return f.files.size() <= 1; }))
    return {};
  std::set<int32_t> duplicates;
  for (const Fragment& f : fragments) {
    std::unordered_set<int32_t> seen;
    for (const DataFile& file : f.files) {
      for (int32_t id : file.fields) {
        // The seen set is per fragment, because the same id in different fragments is simply the
        // same column. Negative ids name no field and may repeat.
        if (id >= 0 && !seen.insert(id).second) duplicates.insert(id);
      }
    }
  }
  if (duplicates.empty()) return {};
  int32_t next = quarn_table::manifest_max_field_id(manifest) + 1;
  std::map<int32_t, int32_t> renumbered;
  // New ids start above the largest one in use, so they cannot collide with an existing id or with
  // each other. The ordered set makes the assignment repeatable: with duplicates 3 and 5 and a
  // maximum of 9, 3 becomes 10 and 5 becomes 11.
  for (int32_t id : duplicates) renumbered[id] = next++;

  std::vector<Fragment> copy = fragments;
  for (Fragment& f : copy) {
    std::set<int32_t> replaced;
    // Walking backwards means the last file holding a duplicated id takes the new one and earlier
    // files keep the old. Fragments that hold the id only once are changed as well, since the
    // schema change applies to the whole table and their column must stay reachable.
    for (auto file = f.files.rbegin(); file != f.files.rend(); ++file) {
      for (int32_t& id : file->fields) {
        auto found = renumbered.find(id);
        if (found != renumbered.end() && replaced.insert(id).second) id = found->second;
      }
    }
  }
  for (const auto& [old_id, new_id] : renumbered) {
    // A duplicated id that names no schema field only moves in the data files.
    renumber_field(manifest.schema, old_id, new_id);
    renumber_field(manifest.local_schema, old_id, new_id);
  }
  // Must come after the renumbering: a file whose only field just received a new id would
  // otherwise look unused and be dropped.
  std::vector<int32_t> ids = quarn_core::field_ids_pre_order(manifest.schema.fields);
  std::unordered_set<int32_t> live(ids.begin(), ids.end());
  for (Fragment& f : copy) {
    // One live field is enough to keep a file. A file with an empty field list is dropped too,
    // because none_of is true for an empty range.
    std::erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(),
                          [&](int32_t id) { return live.contains(id); });
    });
  }
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(copy));
  return {};
}

Result<void> check_storage_version(Manifest& manifest) {
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion stored,
                         QuarnFileVersion::parse(manifest.data_storage_format.version));
  // The error is not returned at once, since the legacy branch wraps it in its own message while
  // the other branch passes it on unchanged.
  auto inferred = quarn_table::fragments_file_version(*manifest.fragments);
  if (stored == QuarnFileVersion::Legacy) {
    if (!inferred) {
      return std::unexpected(QuarnError::internal(fmt::format(
          "The dataset contains a mixture of file versions.  You will need to rollback to an "
          "earlier version: {}",
          inferred.error().to_string())));
    }
    // The outer optional may be empty, in which case the files give no version to compare and the
    // stored one stays.
    if (*inferred && **inferred > QuarnFileVersion::Legacy) {
      base::log_warn(kCommitTarget,
                     "Data storage version {} is less than the actual file version {}.  This has "
                     "been automatically updated.",
                     stored.display(), (*inferred)->display());
      manifest.data_storage_format = quarn_table::data_storage_format_new(**inferred);
    }
    return {};
  }
  if (!inferred) return std::unexpected(std::move(inferred.error()));
  // Both sides are resolved before comparing, so an alias such as "stable" matches files that
  // carry the concrete version it stands for.
  if (*inferred && (*inferred)->resolve() != stored.resolve()) {
    return std::unexpected(QuarnError::internal(
        fmt::format("The operation added files with version {}.  However, the data storage "
                    "version is {}.",
                    (*inferred)->display(), stored.display())));
  }
  return {};
}

// Entries that share a name are treated as parts of one index, so the fragment ids are pooled by
// name. Parts covering {3, 4} and {4} mark the name; the same ids under different names do not.
// The result is sorted and free of repeats.
std::vector<std::string> detect_overlapping_fragments(const IndexList& indices) {
  std::map<std::string, std::unordered_set<uint32_t>> seen;
  std::set<std::string> marked;
  for (const IndexMetadata& index : indices) {
    if (!index.fragment_bitmap) continue;
    auto bitmap = parse_fragment_bitmap(*index.fragment_bitmap);
    if (!bitmap) continue;  // refused when the index list was read
    auto& ids = seen[index.name];
    bitmap->for_each([&](uint32_t id) {
      if (!ids.insert(id).second) marked.insert(index.name);
    });
  }
  return {marked.begin(), marked.end()};
}

bool must_recalculate_fragment_bitmap(const IndexMetadata& index,
                                      const std::optional<quarn_table::WriterVersion>& writer) {
  if (!index.fragment_bitmap || !writer) return true;
  auto parts = parse_version_text(writer->version);
  if (!parts) return true;
  auto [major, minor, patch] = *parts;
  // Compared part by part as numbers: 0.8.14 and 0.7.99 are old, while 0.8.15, 0.9.0 and 1.0.0 are
  // not.
  return major == 0 && (minor < 8 || (minor == 8 && patch < 15));
}

Result<void> migrate_indices(const Dataset& dataset, IndexList& indices,
                             const IndexFragmentsFn& index_fragments) {
  // Taken before the loop, which overwrites bitmaps as it goes. Deciding per entry inside the loop
  // would compare fresh bitmaps with stale ones.
  std::vector<std::string> overlapping = detect_overlapping_fragments(indices);
  for (IndexMetadata& index : indices) {
    bool marked =
        std::find(overlapping.begin(), overlapping.end(), index.name) != overlapping.end();
    std::string uuid = base::Uuid(index.uuid).to_string();
    // A marked name sends every part of that index through recomputation, since the overlap alone
    // does not tell which part is wrong.
    if (marked || must_recalculate_fragment_bitmap(index, dataset.manifest->writer_version)) {
      if (index.fields.empty()) {
        return std::unexpected(
            QuarnError::internal(fmt::format("Index with uuid {} names no field", uuid)));
      }
      // The callback takes one column name, so only the first indexed field is looked up.
      const quarn_core::Field* field =
          field_with_id(dataset.manifest->schema, index.fields.front());
      if (!field) {
        return std::unexpected(QuarnError::internal(
            fmt::format("Index with uuid {} referred to field with id {} which did not exist in "
                        "dataset",
                        uuid, index.fields.front())));
      }
      // Checked only once an index needs the callback, so a caller may pass none when the bitmaps
      // are in order.
      if (!index_fragments) {
        return std::unexpected(QuarnError::not_supported(
            quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
                "Index with uuid {} needs its fragment bitmap recomputed, and no index opener "
                "was given to the commit",
                uuid)))));
      }
      QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered,
                             index_fragments(dataset, field->name, index));
      // Entries are updated one at a time; if a later one fails, those before it keep their new
      // bitmaps.
      index.fragment_bitmap = serialize_fragment_bitmap(covered);
    }
    if (!index.index_details) {
      base::log_debug(kCommitTarget,
                      "the index with uuid {} is missing index metadata.  This probably means it "
                      "was written with Quarn version <= 0.19.2.  This is not a problem.",
                      uuid);
    }
  }
  return {};
}

}  // namespace quarn
