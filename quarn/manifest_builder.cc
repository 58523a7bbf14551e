/*
 * Builds the manifest and index list of a table's next version from the current manifest and one
 * transaction. `build_manifest_from_transaction` loads a `BuildState` with the row-id mode, the id
 * counters, the indices and the new schema; `apply_operation` then picks the function for the
 * operation's kind, which fills in the fragments and adjusts the indices. The fragments are sorted
 * by id and put into a manifest, and `finish_manifest` adds what depends on the finished list. The
 * schema has to be set before the operation is applied, because index retention and projection
 * read it. The current manifest is only read, so a failed build leaves it as it was.
 */
#include "quarn/manifest_builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "quarn-table/rowids.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_encoding::QuarnFileVersion;
using quarn_table::Manifest;

namespace {

QuarnError invalid(std::string text) {
  return quarn_core::invalid_input_error(text);
}

std::string id_text(const IndexId& id) {
  return base::Uuid(id).to_string();
}

// Every field of the tree in pre-order, mutable.
void collect_fields(std::vector<quarn_core::Field>& fields, std::vector<quarn_core::Field*>& out) {
  // The pointers lead into the vectors of the tree itself, so they hold only while no `children`
  // vector grows or shrinks.
  for (quarn_core::Field& f : fields) {
    out.push_back(&f);
    collect_fields(f.children, out);
  }
}

// Nested fields count too, so an index or a data file that names a struct's child is matched like
// one naming a top-level column.
std::unordered_set<int32_t> schema_field_ids(const quarn_core::Schema& schema) {
  std::vector<int32_t> ids = quarn_core::field_ids_pre_order(schema.fields);
  return {ids.begin(), ids.end()};
}

// `kind` is the position of an alternative in the `Operation` variant, so callers passing a number
// depend on the order in which the alternatives are declared.
bool has_kind(const Transaction& t, size_t kind) {
  return t.operation.index() == kind;
}

// One more than the largest fragment id of the manifest (its `max_fragment_id` when set).
uint64_t next_fragment_id_after(const Manifest& m) {
  // A stored maximum of 0 counts as not set, and the fragments are searched instead: ids 0 and 3
  // give 4. With a stored 7 the answer is 8 even if fragment 7 is gone, so its id is not handed
  // out again. Widening to 64 bits before adding keeps the largest 32-bit id from wrapping to 0.
  if (m.max_fragment_id != 0) return uint64_t{m.max_fragment_id} + 1;
  if (m.fragments->empty()) return 0;
  uint64_t max = 0;
  for (const Fragment& f : *m.fragments) max = std::max(max, f.id);
  return max + 1;
}

Result<std::optional<QuarnFileVersion>> requested_storage_version(const ManifestWriteConfig& c) {
  // A named format wins over the legacy switch. With neither set the result is an empty optional,
  // which lets callers tell "no wish" from a wish for the default.
  if (c.storage_format) {
    QUARN_ASSIGN_OR_RETURN(QuarnFileVersion v, QuarnFileVersion::parse(*c.storage_format));
    return std::optional<QuarnFileVersion>(v);
  }
  if (c.use_legacy_format)
    return std::optional<QuarnFileVersion>(*c.use_legacy_format ? QuarnFileVersion::Legacy
                                                                : QuarnFileVersion::V2_0);
  return std::optional<QuarnFileVersion>();
}

// Working state of one build, passed from step to step. It borrows the manifest and the
// transaction, so both have to outlive it; the fragments, indices and schema are its own and
// become the new version's.
struct BuildState {
  BuildState(const Manifest* current, const Transaction& transaction, bool stable_row_ids)
      : current(current), transaction(transaction), stable_row_ids(stable_row_ids) {}

  // Null when the transaction creates the dataset.
  const Manifest* current;
  const Transaction& transaction;
  bool stable_row_ids;
  // The next id to give out. It moves on as fragments are numbered, so several groups of new
  // fragments in one operation do not collide.
  uint64_t next_fragment_id = 0;
  // First unused stable row id; it advances only when `stable_row_ids` is set.
  uint64_t next_row_id = 0;
  std::vector<Fragment> fragments;
  IndexList indices;
  quarn_core::Schema schema;

  Result<const std::vector<Fragment>*> existing() const {
    // Operations that build on earlier fragments come through here, so using one without a current
    // manifest ends in an error instead of a null dereference. The returned pointer borrows the
    // manifest's own list; callers copy what they change.
    if (!current) {
      return std::unexpected(QuarnError::internal(
          fmt::format("No current manifest was provided while building manifest for operation {}",
                      operation_name(transaction.operation))));
    }
    return current->fragments.get();
  }

  Result<void> add_new(std::vector<Fragment> fresh) {
    // `fresh` is a copy, so the transaction keeps its fragments as they were given. Ids and row
    // ids are set before the move into the state, since both helpers work on the whole vector they
    // receive and must not touch fragments already there.
    fragments_with_ids(fresh, next_fragment_id);
    if (stable_row_ids) QUARN_TRY(assign_row_ids(fresh, next_row_id));
    fragments.insert(fragments.end(), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
    return {};
  }
};

// ---- per kind ----

// The current fragments without the removed ones, each replaced by its updated copy (the
// last one of that id for a delete, the first for an update).
Result<void> keep_updated(BuildState& s, const std::vector<Fragment>& updated,
                          const std::vector<uint64_t>& removed_ids, bool last_wins) {
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  std::unordered_set<uint64_t> removed(removed_ids.begin(), removed_ids.end());
  for (const Fragment& f : *existing) {
    // Removal is tested first, so a fragment listed as both removed and updated is gone. An
    // updated copy whose id matches no current fragment is ignored.
    if (removed.contains(f.id)) continue;
    const Fragment* replacement = &f;
    for (const Fragment& u : updated) {
      if (u.id != f.id) continue;
      replacement = &u;
      if (!last_wins) break;
    }
    s.fragments.push_back(*replacement);
  }
  return {};
}

Result<void> apply_delete(BuildState& s, const Delete& op) {
  // The fragments have to be in place before the indices are filtered, because an index stays or
  // goes by whether a surviving fragment is in its coverage.
  QUARN_TRY(keep_updated(s, op.updated_fragments, op.deleted_fragment_ids, true));
  return retain_relevant_indices(s.indices, s.schema, s.fragments);
}

// The field ids that `updated` reads from a data file `existing` does not have: the
// columns whose rows the fragment now holds anew.
std::set<int32_t> rewritten_field_ids(const Fragment& existing, const Fragment& updated) {
  // The views point into the paths of `existing`, which outlives this set.
  std::set<std::string_view> kept;
  for (const DataFile& file : existing.files) kept.insert(file.path);
  std::set<int32_t> ids;
  for (const DataFile& file : updated.files) {
    // With existing files {p1} and updated files {p1, p2}, where p2 lists fields 3, -2 and 4, p1
    // is passed over and the result is {3, 4}: negative ids are left out.
    if (kept.contains(file.path)) continue;
    for (int32_t id : file.fields) {
      if (id >= 0) ids.insert(id);
    }
  }
  return ids;
}

// An index answers from the values its column had when it was built. A kept fragment
// whose indexed column was written anew (a merge rewriting columns in place, a data file
// replaced) leaves that index's coverage, so that scans test its rows instead.
Result<void> uncover_rewritten_fragments(BuildState& s) {
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  // The pointers lead into the current manifest's list, which does not change during the build.
  std::unordered_map<uint64_t, const Fragment*> before;
  for (const Fragment& f : *existing) before.emplace(f.id, &f);
  for (const Fragment& f : s.fragments) {
    auto found = before.find(f.id);
    // A fragment without an earlier version has nothing that was rewritten. An id beyond 32 bits
    // cannot be a member of the bitmap, and casting it below would hit another fragment's bit.
    if (found == before.end() || f.id > UINT32_MAX) continue;
    const std::set<int32_t> rewritten = rewritten_field_ids(*found->second, f);
    if (rewritten.empty()) continue;
    // A data file may name a column by its leaf fields (a list's item), or by a parent of
    // the indexed field: either way the indexed column's values were written anew.
    std::set<int32_t> touched;
    // Adds the parents of each rewritten field. If list 5 has item 6 and the new file names 6,
    // both 6 and 5 are touched, so an index on 5 is found.
    for (int32_t id : rewritten) {
      touched.insert(id);
      if (auto path = quarn_core::field_path_by_id(s.schema.fields, id)) {
        for (const quarn_core::Field* field : *path) touched.insert(field->id);
      }
    }
    // The second test covers the opposite direction: the file names parent 5 and the index is on
    // 6, whose path contains 5.
    const auto rewrites = [&](int32_t indexed) {
      if (touched.contains(indexed)) return true;
      auto path = quarn_core::field_path_by_id(s.schema.fields, indexed);
      return path && std::any_of(path->begin(), path->end(), [&](const quarn_core::Field* field) {
               return rewritten.contains(field->id);
             });
    };
    for (IndexMetadata& index : s.indices) {
      // An index without a bitmap has no recorded coverage to narrow, so it is left alone.
      if (!index.fragment_bitmap ||
          std::none_of(index.fields.begin(), index.fields.end(), rewrites)) {
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered,
                             parse_fragment_bitmap(*index.fragment_bitmap));
      // Coverage {0, 1, 2} with fragment 1 rewritten becomes {0, 2}. The index stays in the list
      // even if its coverage ends up empty.
      if (!covered.contains(uint32_t(f.id))) continue;
      covered.remove(uint32_t(f.id));
      index.fragment_bitmap = serialize_fragment_bitmap(covered);
    }
  }
  return {};
}

Result<void> apply_update(BuildState& s, const Update& op) {
  // Retention runs before uncovering, and the order matters. Take an index covering {1, 9} where 9
  // was removed and 1 is rewritten: it is kept because of 1 and then left with {9}. Uncovering
  // first would leave {9} for the retention step, which would find no such fragment and drop the
  // index.
  QUARN_TRY(keep_updated(s, op.updated_fragments, op.removed_fragment_ids, false));
  QUARN_TRY(s.add_new(op.new_fragments));
  QUARN_TRY(retain_relevant_indices(s.indices, s.schema, s.fragments));
  return uncover_rewritten_fragments(s);
}

Result<void> apply_create_index(BuildState& s, const CreateIndex& op) {
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  s.fragments = *existing;
  // New indices replace by name, while removals go by uuid. Every current index sharing a new
  // one's name goes, so creating an index under an existing name replaces it. The fragments stay
  // as they are.
  std::erase_if(s.indices, [&](const IndexMetadata& index) {
    for (const auto& n : op.new_indices) {
      if (n.name == index.name) return true;
    }
    for (const auto& r : op.removed_indices) {
      if (r.uuid == index.uuid) return true;
    }
    return false;
  });
  s.indices.insert(s.indices.end(), op.new_indices.begin(), op.new_indices.end());
  return {};
}

Result<void> rewrite_fragments(BuildState& s, const Rewrite& op) {
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  s.fragments = *existing;
  for (const RewriteGroup& group : op.groups) {
    // The position of a group is found through its first old fragment, so there has to be one.
    if (group.old_fragments.empty())
      return std::unexpected(invalid("A rewrite group must replace at least one fragment"));
    uint64_t first_id = group.old_fragments.front().id;
    auto start = std::find_if(s.fragments.begin(), s.fragments.end(),
                              [&](const Fragment& f) { return f.id == first_id; });
    // The fragment may have gone since the rewrite was planned, so this is reported as a commit
    // conflict against the current version rather than as bad input.
    if (start == s.fragments.end()) {
      return std::unexpected(QuarnError::commit_conflict(
          s.current->version,
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "dataset does not contain a fragment a rewrite operation wants to replace: id={}",
              first_id)))));
    }
    size_t at = static_cast<size_t>(start - s.fragments.begin());
    // The length is checked before the loop, so that `at + i` stays inside the list.
    bool contiguous = at + group.old_fragments.size() <= s.fragments.size();
    for (size_t i = 0; contiguous && i < group.old_fragments.size(); ++i)
      contiguous = s.fragments[at + i].id == group.old_fragments[i].id;
    std::vector<Fragment> fresh = group.new_fragments;
    fragments_with_ids(fresh, s.next_fragment_id);
    // From fragments 0, 1, 2, 3, replacing the run 1, 2 puts the new ones between 0 and 3.
    // Replacing 1 and 3 removes them one by one and appends the new ones after 2. The sort in
    // `build_manifest_from_transaction` settles the final order by id in both cases.
    if (contiguous) {
      auto first = s.fragments.begin() + static_cast<ptrdiff_t>(at);
      s.fragments.erase(first, first + static_cast<ptrdiff_t>(group.old_fragments.size()));
      s.fragments.insert(s.fragments.begin() + static_cast<ptrdiff_t>(at), fresh.begin(),
                         fresh.end());
    } else {
      std::unordered_set<uint64_t> old;
      for (const Fragment& f : group.old_fragments) old.insert(f.id);
      std::erase_if(s.fragments, [&](const Fragment& f) { return old.contains(f.id); });
      s.fragments.insert(s.fragments.end(), fresh.begin(), fresh.end());
    }
  }
  return {};
}

Result<void> rewrite_index_bitmap(IndexMetadata& index, const std::vector<RewriteGroup>& groups) {
  // The bitmap has to be present, as it is dereferenced here without a test; both callers check it
  // beforehand.
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 old, parse_fragment_bitmap(*index.fragment_bitmap));
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 fresh, recalculate_fragment_bitmap(old, groups));
  index.fragment_bitmap = serialize_fragment_bitmap(fresh);
  return {};
}

Result<void> rewrite_indices(BuildState& s, const Rewrite& op) {
  // With stable row ids an index's entries still name the right rows after the rewrite, so only
  // the coverage moves to the new fragments and `rewritten_indices` is not used. Otherwise the
  // rows get new addresses, and each index listed by the operation takes over the id of its
  // rewritten form.
  if (s.stable_row_ids) {
    for (IndexMetadata& index : s.indices) {
      if (index.fragment_bitmap) QUARN_TRY(rewrite_index_bitmap(index, op.groups));
    }
    return {};
  }
  std::set<IndexId> seen;
  for (const RewrittenIndex& r : op.rewritten_indices) {
    // The first entry changes the index's uuid, so a second one for the same old id would fail the
    // lookup below as "does not exist". Testing here names the real cause.
    if (!seen.insert(r.old_id).second) {
      return std::unexpected(invalid(fmt::format(
          "An invalid compaction plan must have been generated because multiple tasks modified "
          "the same index: {}",
          id_text(r.old_id))));
    }
    auto index = std::find_if(s.indices.begin(), s.indices.end(),
                              [&](const IndexMetadata& i) { return i.uuid == r.old_id; });
    if (index == s.indices.end()) {
      return std::unexpected(invalid(fmt::format(
          "Invalid compaction plan refers to index {} which does not exist", id_text(r.old_id))));
    }
    // Without a bitmap there is no way to tell which fragments the rewritten index covers.
    if (!index->fragment_bitmap) {
      return std::unexpected(invalid(fmt::format(
          "Cannot rewrite index {} which did not store fragment bitmap", id_text(index->uuid))));
    }
    QUARN_TRY(rewrite_index_bitmap(*index, op.groups));
    // Only the id and the coverage change; the name and the fields stay, so the index goes on
    // under the same name.
    index->uuid = r.new_id;
  }
  return {};
}

Result<void> apply_data_replacement(BuildState& s, const DataReplacement& op) {
  base::log_warn("quarn::dataset::transaction",
                 "Building manifest with DataReplacement operation. This operation is not stable "
                 "yet, please use with caution.");
  const auto& groups = op.replacements;
  // `groups.front()` is reached only for an existing element: over an empty list `all_of` is true
  // without calling the lambda.
  bool same_fields = std::all_of(groups.begin(), groups.end(), [&](const DataReplacementGroup& g) {
    return g.new_file.fields == groups.front().new_file.fields;
  });
  if (!same_fields) {
    std::string text =
        "All new data files must have the same fields, but found different fields:\n";
    for (size_t i = 0; i < groups.size(); ++i)
      text += fmt::format("File {}: [{}]\n", i, fmt::join(groups[i].new_file.fields, ", "));
    return std::unexpected(invalid(text));
  }
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  std::unordered_set<uint64_t> replaced;
  for (const DataReplacementGroup& g : groups) {
    auto found = std::find_if(existing->begin(), existing->end(),
                              [&](const Fragment& f) { return f.id == g.fragment_id; });
    if (found == existing->end())
      return std::unexpected(invalid("Fragment being replaced not found in existing fragments"));
    Fragment copy = *found;
    const DataFile& fresh = g.new_file;
    // Gathers the fields of all the fragment's files while looking for the file to replace, for
    // the test that follows.
    std::unordered_set<int32_t> ids;
    for (DataFile& file : copy.files) {
      // A file is replaced only if its field list, in the same order, and both version numbers
      // match. Then the new path takes the old one's place.
      if (file.fields == fresh.fields && file.file_major_version == fresh.file_major_version &&
          file.file_minor_version == fresh.file_minor_version) {
        file.path = fresh.path;
      }
      ids.insert(file.fields.begin(), file.fields.end());
    }
    // Decides between adding and refusing. With files [1, 2] and [3], a new file [3] swaps a path,
    // and a new file [4] shares nothing and is appended as a further column file. A new file [1]
    // overlaps the first without matching it, so nothing changes and the check below refuses it.
    bool shares = std::any_of(fresh.fields.begin(), fresh.fields.end(),
                              [&](int32_t id) { return ids.contains(id); });
    if (!shares) {
      QUARN_ASSIGN_OR_RETURN(
          QuarnFileVersion version,
          QuarnFileVersion::from_major_minor(fresh.file_major_version, fresh.file_minor_version));
      auto [major, minor] = version.to_major_minor();
      copy.files.push_back(DataFile{fresh.path, fresh.fields, fresh.column_indices, major, minor});
    }
    // Also catches a replacement whose path equals the one already there, since the copy is then
    // no different.
    if (copy == *found) {
      return std::unexpected(invalid(
          "Expected to modify the fragment but no changes were made. This means the new data "
          "files does not align with any exiting datafiles. Please check if the schema of the "
          "new data files matches the schema of the old data files including the file major and "
          "minor versions"));
    }
    replaced.insert(g.fragment_id);
    s.fragments.push_back(std::move(copy));
  }
  // The untouched fragments are appended after the replaced ones; the later sort by id restores
  // the order.
  for (const Fragment& f : *existing) {
    if (!replaced.contains(f.id)) s.fragments.push_back(f);
  }
  // The indices on the replaced column were built from the old values, so the fragment leaves
  // their coverage.
  return uncover_rewritten_fragments(s);
}

Result<void> apply_project(BuildState& s) {
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
  std::unordered_set<int32_t> ids = schema_field_ids(s.schema);
  for (Fragment f : *existing) {
    // A file goes only when none of its fields is left in the new schema. For a schema with fields
    // 1 and 3, a file [1, 2] stays whole and a file [4] is dropped. No data is rewritten, and a
    // fragment stays in the list even without files.
    std::erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(),
                          [&](int32_t id) { return ids.contains(id); });
    });
    s.fragments.push_back(std::move(f));
  }
  return retain_relevant_indices(s.indices, s.schema, s.fragments);
}

Result<void> apply_operation(BuildState& s) {
  const Operation& op = s.transaction.operation;
  if (const auto* append = std::get_if<Append>(&op)) {
    QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());
    s.fragments = *existing;
    return s.add_new(append->fragments);
  }
  if (const auto* d = std::get_if<Delete>(&op)) return apply_delete(s, *d);
  if (const auto* u = std::get_if<Update>(&op)) return apply_update(s, *u);
  if (const auto* o = std::get_if<Overwrite>(&op)) {
    // No earlier fragment survives an overwrite, so there is nothing left for the old indices to
    // cover. This branch does not ask for the existing fragments, which lets an overwrite create a
    // dataset.
    s.indices.clear();
    return s.add_new(o->fragments);
  }
  if (const auto* c = std::get_if<CreateIndex>(&op)) return apply_create_index(s, *c);
  if (const auto* r = std::get_if<Rewrite>(&op)) {
    // Fragments come first: a group that no longer fits the table is refused before an index is
    // touched.
    QUARN_TRY(rewrite_fragments(s, *r));
    return rewrite_indices(s, *r);
  }
  if (const auto* p = std::get_if<DataReplacement>(&op)) return apply_data_replacement(s, *p);
  if (const auto* m = std::get_if<Merge>(&op)) {
    // The operation brings the complete list, with its ids as given; no numbers are assigned here.
    s.fragments = m->fragments;
    return retain_relevant_indices(s.indices, s.schema, s.fragments);
  }
  if (std::holds_alternative<Project>(op)) return apply_project(s);
  if (std::holds_alternative<Restore>(op)) {
    return std::unexpected(
        QuarnError::internal("A Restore is committed from the restored manifest, not built"));
  }
  // These two leave the fragments alone and take effect in `finish_manifest`. A kind added to the
  // variant without a branch above would end up here as well and change nothing.
  QUARN_ASSIGN_OR_RETURN(const auto* existing, s.existing());  // ReserveFragments, UpdateConfig
  s.fragments = *existing;
  return {};
}

Result<quarn_core::Schema> chosen_schema(const Manifest* current, const Operation& op) {
  // Overwrite, Merge and Project bring their own schema; the other kinds keep the current one.
  // Without a current manifest those others fail here, before any fragment is looked at.
  if (const auto* o = std::get_if<Overwrite>(&op)) return o->schema;
  if (const auto* m = std::get_if<Merge>(&op)) return m->schema;
  if (const auto* p = std::get_if<Project>(&op)) return p->schema;
  if (!current)
    return std::unexpected(QuarnError::internal("Cannot create a new dataset without a schema"));
  return current->schema;
}

Result<quarn_table::DataStorageFormat> format_from_files(
    const std::vector<Fragment>& fragments, std::optional<QuarnFileVersion> requested) {
  // Used when there is no current manifest. The version found in the files comes first, then the
  // requested one, then V2_0 when there are neither files to tell nor a request. The two are
  // compared in resolved form, so differently written names for one version do not clash.
  QUARN_ASSIGN_OR_RETURN(std::optional<QuarnFileVersion> inferred,
                         quarn_table::fragments_file_version(fragments));
  if (inferred && requested && inferred->resolve() != requested->resolve()) {
    return std::unexpected(invalid(fmt::format(
        "User requested data storage version ({}) does not match version in data files ({})",
        requested->display(), inferred->display())));
  }
  return quarn_table::data_storage_format_new(
      inferred.value_or(requested.value_or(QuarnFileVersion::V2_0)));
}

void apply_update_config(Manifest& m, const UpdateConfig& op) {
  // Deletions run before insertions, so a key listed in both ends up with the new value.
  if (op.delete_keys) {
    for (const std::string& key : *op.delete_keys) m.config.erase(key);
  }
  if (op.upsert_values) {
    for (const auto& [k, v] : *op.upsert_values) m.config[k] = v;
  }
  // Replaces the whole map: keys that are not in the new one are lost. The same holds for each
  // field's metadata below.
  if (op.schema_metadata) m.schema.metadata = *op.schema_metadata;
  if (op.field_metadata) {
    std::vector<quarn_core::Field*> fields;
    collect_fields(m.schema.fields, fields);
    for (const auto& [id, values] : *op.field_metadata) {
      for (quarn_core::Field* f : fields) {
        // The walk covers nested fields. An id that matches no field is passed over without an
        // error.
        if (f->id == static_cast<int32_t>(id)) f->metadata = values;
      }
    }
  }
}

Result<void> finish_manifest(Manifest& m, BuildState& s, const ManifestWriteConfig& config,
                             const std::string& transaction_file) {
  const Transaction& t = s.transaction;
  m.tag = t.tag;
  // A table keeps stable row ids for good: a version without fragments (a delete that
  // emptied the table) has no row-id metadata to show it, and must not drop the flag.
  if (config.auto_set_feature_flags) {
    QUARN_TRY(quarn_table::set_manifest_feature_flags(
        m, config.use_move_stable_row_ids || s.stable_row_ids));
  }
  m.timestamp_nanos = now_timestamp_nanos(config);
  // Has to come before the reservation below, which counts on from the maximum as it stands with
  // this version's fragments.
  QUARN_TRY(quarn_table::update_max_fragment_id(m));
  if (const auto* o = std::get_if<Overwrite>(&t.operation); o && o->config_upsert_values) {
    // Adds to the configuration taken over from the current version; keys that are not named keep
    // their values.
    for (const auto& [k, v] : *o->config_upsert_values) m.config[k] = v;
  }
  if (const auto* u = std::get_if<UpdateConfig>(&t.operation)) apply_update_config(m, *u);
  if (const auto* r = std::get_if<ReserveFragments>(&t.operation)) {
    // With a maximum of 9, reserving 5 moves it to 14, so the next build numbers from 15 and 10 to
    // 14 stay free for the reserver. The sum is made in 64 bits so that passing the 32-bit limit
    // is seen: 4294967290 plus 10 is refused instead of wrapping to 4.
    uint64_t grown = uint64_t{m.max_fragment_id} + r->num_fragments;
    if (grown > UINT32_MAX) {
      return std::unexpected(invalid(fmt::format(
          "Reserving {} fragments would take fragment ids past 2^32", r->num_fragments)));
    }
    m.max_fragment_id = static_cast<uint32_t>(grown);
  }
  m.transaction_file = transaction_file;
  // Stores the counter as `assign_row_ids` left it, so the next version continues after the rows
  // added here. Without new rows it is the value that was read.
  if (s.stable_row_ids) m.next_row_id = s.next_row_id;
  return {};
}

}  // namespace

unsigned __int128 now_timestamp_nanos(const ManifestWriteConfig& config) {
  // A time set in the configuration replaces the clock, which gives repeatable manifests. Times
  // before the epoch become 0, as the result is unsigned.
  auto at = config.timestamp.value_or(std::chrono::system_clock::now());
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

std::string serialize_fragment_bitmap(const quarn_core::Bitmap32& bitmap) {
  // The buffer gets its exact size first, because the bitmap writes straight into it and does not
  // grow it.
  std::string out(bitmap.serialized_size(), '\0');
  bitmap.serialize_into(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

Result<quarn_core::Bitmap32> parse_fragment_bitmap(const std::string& bytes) {
  return quarn_core::Bitmap32::deserialize(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void fragments_with_ids(std::vector<Fragment>& fragments, uint64_t& next_id) {
  for (Fragment& f : fragments) {
    // An id of 0 means "not yet numbered"; other ids are kept and do not move the counter. Ids 0,
    // 7, 0 with `next_id` 3 become 3, 7, 4. In a new dataset the counter starts at 0, so the first
    // fragment keeps 0 as its real id.
    if (f.id == 0) f.id = next_id++;
  }
}

Result<void> assign_row_ids(std::vector<Fragment>& fragments, uint64_t& next_row_id) {
  for (Fragment& f : fragments) {
    // The row count sets the length of the id range, so it has to be known. A failure partway
    // leaves the earlier fragments numbered and the counter advanced, which does no harm in
    // `add_new`: it works on a copy and the build ends with the error.
    if (!f.physical_rows)
      return std::unexpected(QuarnError::internal("Fragment does not have physical rows"));
    quarn_table::RowIdSequence sequence;
    // Each fragment gets one unbroken range with an exclusive end. Starting at 100, fragments of
    // 10 and 20 rows get 100 to 109 and 110 to 129, and the counter ends at 130.
    sequence.segments.push_back(quarn_table::U64Segment{
        quarn_table::U64Segment::Range{next_row_id, next_row_id + *f.physical_rows}});
    f.row_id_meta = quarn_table::RowIdMeta{quarn_table::row_id_sequence_to_pb(sequence)};
    next_row_id += *f.physical_rows;
  }
  return {};
}

Result<void> retain_relevant_indices(IndexList& indices, const quarn_core::Schema& schema,
                                     const std::vector<Fragment>& fragments) {
  std::unordered_set<int32_t> ids = schema_field_ids(schema);
  // An index needs all of its fields: losing one of several columns is enough to drop it.
  std::erase_if(indices, [&](const IndexMetadata& index) {
    return !std::all_of(index.fields.begin(), index.fields.end(),
                        [&](int32_t id) { return ids.contains(id); });
  });
  IndexList kept;
  for (IndexMetadata& index : indices) {
    // An index without a bitmap does not say what it covers, so it cannot be shown to be useless
    // and stays.
    bool keep = !index.fragment_bitmap;
    if (!keep) {
      // A bitmap that cannot be read ends the function after some entries may have been moved out
      // of `indices`, so on an error the caller has to give the list up, as the build does.
      QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 bitmap,
                             parse_fragment_bitmap(*index.fragment_bitmap));
      // An index built over no fragment (on an empty table) lost nothing and stays, so
      // that the rows written later count as unindexed rows of it.
      keep =
          bitmap.empty() || std::any_of(fragments.begin(), fragments.end(), [&](const Fragment& f) {
            // The range test comes first because the cast would wrap: id 4294967297 would be
            // looked up as 1.
            return f.id <= UINT32_MAX && bitmap.contains(static_cast<uint32_t>(f.id));
          });
    }
    if (keep) kept.push_back(std::move(index));
  }
  indices = std::move(kept);
  return {};
}

Result<quarn_core::Bitmap32> recalculate_fragment_bitmap(const quarn_core::Bitmap32& bitmap,
                                                         const std::vector<RewriteGroup>& groups) {
  // Membership is tested against the bitmap as passed in while changes go to the copy, so one
  // group's result does not influence how the next is judged.
  quarn_core::Bitmap32 out = bitmap;
  for (const RewriteGroup& g : groups) {
    auto in_old = [&](const Fragment& f) { return bitmap.contains(static_cast<uint32_t>(f.id)); };
    bool any = std::any_of(g.old_fragments.begin(), g.old_fragments.end(), in_old);
    // A group of unindexed fragments leaves the coverage as it is: its new fragments hold rows the
    // index has not seen.
    if (!any) continue;
    // With coverage {1, 2, 5}, rewriting [1, 2] into [8] gives {5, 8}. Rewriting [2, 3] is
    // refused: the new fragment would mix indexed and unindexed rows, and one bit cannot express
    // that.
    if (!std::all_of(g.old_fragments.begin(), g.old_fragments.end(), in_old)) {
      return std::unexpected(
          invalid("The compaction plan included a rewrite group that was a split of indexed and "
                  "non-indexed data"));
    }
    // Removing before adding keeps a fragment covered if its id appears on both sides.
    for (const Fragment& f : g.old_fragments) out.remove(static_cast<uint32_t>(f.id));
    for (const Fragment& f : g.new_fragments) out.add(static_cast<uint32_t>(f.id));
  }
  return out;
}

Result<std::pair<Manifest, IndexList>> build_manifest_from_transaction(
    const Manifest* current, IndexList current_indices, const Transaction& transaction,
    const std::string& transaction_file, const ManifestWriteConfig& config,
    std::optional<uint64_t> new_blob_version) {
  bool current_stable = current && (current->reader_feature_flags & quarn_table::kFlagStableRowIds);
  // The fragments already written carry no row-id ranges, so the mode can be chosen only when the
  // dataset is created.
  if (current && config.use_move_stable_row_ids && !current_stable) {
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError("Cannot enable stable row ids on existing dataset"))));
  }
  // For an existing table its own flag decides, whatever the configuration says; the configuration
  // counts for a new one.
  BuildState s(current, transaction, current ? current_stable : config.use_move_stable_row_ids);
  s.next_row_id = current_stable ? current->next_row_id : 0;
  // The 2 has to be the position of `Overwrite` in the `Operation` variant. Reordering the
  // alternatives would change the meaning here without a compile error.
  bool overwrite = has_kind(transaction, 2);
  // An overwrite keeps no old fragment, so numbering starts at 0 again. Stable row ids do not
  // restart: the counter above goes on from the current version.
  s.next_fragment_id = (current && !overwrite) ? next_fragment_id_after(*current) : 0;
  s.indices = std::move(current_indices);
  QUARN_ASSIGN_OR_RETURN(s.schema, chosen_schema(current, transaction.operation));
  QUARN_ASSIGN_OR_RETURN(std::optional<QuarnFileVersion> requested,
                         requested_storage_version(config));
  QUARN_TRY(apply_operation(s));
  // Several operations append fragments out of order, so the list is put in id order here, once
  // for all of them.
  std::stable_sort(s.fragments.begin(), s.fragments.end(),
                   [](const Fragment& a, const Fragment& b) { return a.id < b.id; });

  Manifest m;
  // Moves the fragments out of the state, so the steps after this one have to read them from the
  // manifest.
  auto fragments = std::make_shared<const std::vector<Fragment>>(std::move(s.fragments));
  if (current) {
    m = quarn_table::new_manifest(
        s.schema, fragments, current->data_storage_format,
        new_blob_version ? new_blob_version : current->blob_dataset_version);
    // The counters and the configuration are carried over before `finish_manifest`, which builds
    // on them: it raises the fragment maximum and edits the configuration in place.
    m.version = current->version + 1;
    m.max_fragment_id = current->max_fragment_id;
    m.next_row_id = current->next_row_id;
    m.config = current->config;
    // An existing table keeps its storage format unless the whole content is replaced, since
    // fragments that stay are still in the old one.
    if (overwrite && requested)
      m.data_storage_format = quarn_table::data_storage_format_new(*requested);
  } else {
    QUARN_ASSIGN_OR_RETURN(auto format, format_from_files(*fragments, requested));
    m = quarn_table::new_manifest(s.schema, fragments, std::move(format), new_blob_version);
  }
  QUARN_TRY(finish_manifest(m, s, config, transaction_file));
  return std::make_pair(std::move(m), std::move(s.indices));
}

}  // namespace quarn
