/*
 * Decides whether a transaction can still be committed after another one has landed since it read
 * the table. check_commit_conflict first looks for rows that may repeat keys a merge inserted,
 * then compares the two operations by kind, and goes down to fragment ids or config keys where the
 * kinds alone don't settle it. The question has a direction: ours is judged against theirs, which
 * is already committed, so swapping the two can change the answer. Nothing here keeps state or
 * changes an operation.
 */
#include "quarn/conflict.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace quarn {

namespace {

// Both the message and the marker by which is_inserted_keys_conflict knows this error again, so
// the two must go on sharing this one constant.
constexpr std::string_view kInsertedKeysConflict =
    "A concurrent commit added rows that may hold keys this merge inserted; the merge runs "
    "again off the latest version of the table.";

// Positions of the alternatives in the Operation variant, compared with index(). Reordering the
// variant without changing these, the masks and kCompatibleKinds would silently apply the wrong
// rules.
constexpr size_t kOverwrite = 2;
constexpr size_t kRestore = 7;
constexpr size_t kUpdateConfig = 11;

// Bit n stands for the kind at position n: a mask of 0b101 holds kinds 0 and 2. Kinds must stay
// below 16 to fit.
bool has_bit(uint16_t mask, size_t kind) {
  return ((mask >> kind) & 1U) != 0;
}

void add_ids(const std::vector<Fragment>& fragments, std::vector<uint64_t>& out) {
  for (const Fragment& f : fragments) out.push_back(f.id);
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Our UpdateConfig over theirs: keys, then both schema metadata, then a shared field id.
bool update_configs_conflict(const UpdateConfig& ours, const UpdateConfig& theirs,
                             const Operation& our_op, const Operation& their_op) {
  if (config_keys_conflict(our_op, their_op)) return true;
  // Presence is enough here: the keys inside are not compared, unlike field metadata, which
  // clashes only on a shared field id.
  if (ours.schema_metadata && theirs.schema_metadata) return true;
  if (ours.field_metadata && theirs.field_metadata) {
    for (const auto& entry : *ours.field_metadata) {
      if (theirs.field_metadata->contains(entry.first)) return true;
    }
  }
  return false;
}

// The kinds without a mask.
bool rule_conflicts(const Operation& ours, const Operation& theirs) {
  size_t their_kind = theirs.index();
  switch (ours.index()) {
    case kOverwrite:
      // Two overwrites may follow one another; only their config keys can clash.
      return (their_kind == kOverwrite || their_kind == kUpdateConfig) &&
             config_keys_conflict(ours, theirs);
    case kRestore:
      // A restore goes ahead whatever was committed in between.
      return false;
    case kUpdateConfig: {
      const auto& our_update = std::get<UpdateConfig>(ours);
      if (their_kind == kOverwrite) {
        // Any schema or field metadata clashes, as the overwrite may have replaced the schema it
        // was meant for; plain config changes clash only by key.
        return our_update.schema_metadata || our_update.field_metadata ||
               config_keys_conflict(ours, theirs);
      }
      if (their_kind == kUpdateConfig)
        return update_configs_conflict(our_update, std::get<UpdateConfig>(theirs), ours, theirs);
      return false;
    }
    default:  // ReserveFragments
      return their_kind == kOverwrite || their_kind == kRestore;
  }
}

bool operations_conflict(const Operation& ours, const Operation& theirs) {
  size_t our_kind = ours.index();
  size_t their_kind = theirs.index();
  // An absent mask means the kind has its own rules; a mask of zero would mean that it is
  // compatible with nothing.
  const std::optional<uint16_t>& mask = kCompatibleKinds[our_kind];
  if (!mask) return rule_conflicts(ours, theirs);
  if (has_bit(*mask, their_kind)) return false;
  bool checks_fragments = std::holds_alternative<Delete>(ours) ||
                          std::holds_alternative<Update>(ours) ||
                          std::holds_alternative<Rewrite>(ours);
  // Kinds that may clash are let through when they touch different fragments: with both kinds in
  // the check, changes to fragments 3 and 5 pass, two changes to 3 don't.
  if (checks_fragments && has_bit(kFragmentCheckKinds, their_kind))
    return fragment_ids_overlap(ours, theirs);
  // Neither listed as compatible nor open to a finer check, so it counts as a conflict.
  return true;
}

}  // namespace

// Kinds not handled here give an empty list and so never overlap with anything. Duplicates are
// kept, and a rewrite counts only the fragments it replaces, not its new ones.
std::vector<uint64_t> modified_fragment_ids(const Operation& operation) {
  std::vector<uint64_t> ids;
  if (const auto* d = std::get_if<Delete>(&operation)) {
    add_ids(d->updated_fragments, ids);
    ids.insert(ids.end(), d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = std::get_if<Update>(&operation)) {
    add_ids(u->updated_fragments, ids);
    ids.insert(ids.end(), u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  } else if (const auto* r = std::get_if<Rewrite>(&operation)) {
    for (const RewriteGroup& g : r->groups) add_ids(g.old_fragments, ids);
  } else if (const auto* p = std::get_if<DataReplacement>(&operation)) {
    for (const DataReplacementGroup& g : p->replacements) ids.push_back(g.fragment_id);
  } else if (const auto* m = std::get_if<Merge>(&operation)) {
    add_ids(m->fragments, ids);
  }
  return ids;
}

bool fragment_ids_overlap(const Operation& first, const Operation& second) {
  std::vector<uint64_t> ours = modified_fragment_ids(first);
  // The last argument is a bucket count, which spares rehashing while the set is filled.
  std::unordered_set<uint64_t> set(ours.begin(), ours.end(), ours.size());
  std::vector<uint64_t> theirs = modified_fragment_ids(second);
  return std::any_of(theirs.begin(), theirs.end(), [&](uint64_t id) { return set.contains(id); });
}

std::vector<std::string> upserted_config_keys(const Operation& operation) {
  const std::optional<ConfigMap>* map = nullptr;
  if (const auto* o = std::get_if<Overwrite>(&operation)) map = &o->config_upsert_values;
  if (const auto* u = std::get_if<UpdateConfig>(&operation)) map = &u->upsert_values;
  std::vector<std::string> keys;
  // Two cases yield no keys: the pointer is null for kinds without config, and the optional is
  // empty when the operation sets none.
  if (map && *map) {
    for (const auto& entry : **map) keys.push_back(entry.first);
  }
  return keys;
}

std::vector<std::string> deleted_config_keys(const Operation& operation) {
  const auto* u = std::get_if<UpdateConfig>(&operation);
  return u && u->delete_keys ? *u->delete_keys : std::vector<std::string>{};
}

// Two upserts of one key clash even with equal values, and so does an upsert against a delete, in
// either direction. Two deletes of the same key don't, as both leave it absent.
bool config_keys_conflict(const Operation& a, const Operation& b) {
  std::vector<std::string> a_upserted = upserted_config_keys(a);
  std::vector<std::string> b_upserted = upserted_config_keys(b);
  std::vector<std::string> a_deleted = deleted_config_keys(a);
  std::vector<std::string> b_deleted = deleted_config_keys(b);
  for (const std::string& key : a_upserted) {
    if (contains(b_upserted, key) || contains(b_deleted, key)) return true;
  }
  for (const std::string& key : b_upserted) {
    if (contains(a_deleted, key)) return true;
  }
  return false;
}

// The keys themselves are not compared, so any new fragment of theirs counts as a possible clash.
// Kinds other than Append and Update return false here and are left to the general check.
bool inserted_keys_may_clash(const Operation& ours, const Operation& theirs) {
  const auto* update = std::get_if<Update>(&ours);
  if (update == nullptr || !update->inserted_keyed_rows) return false;
  if (const auto* a = std::get_if<Append>(&theirs)) return !a->fragments.empty();
  if (const auto* u = std::get_if<Update>(&theirs)) return !u->new_fragments.empty();
  return false;
}

// The kind is shared with ordinary conflicts, so only the message tells a caller that the merge
// has to run again.
bool is_inserted_keys_conflict(const quarn_core::QuarnError& error) {
  return error.kind() == quarn_core::QuarnErrorKind::CommitConflict &&
         error.to_string().find(kInsertedKeysConflict) != std::string::npos;
}

Result<void> check_commit_conflict(const Transaction& ours, uint64_t their_version,
                                   const Transaction& theirs) {
  // Has to come before the general check, which could let their append pass as compatible or
  // report the clash without the marker text.
  if (inserted_keys_may_clash(ours.operation, theirs.operation)) {
    return std::unexpected(quarn_core::QuarnError::commit_conflict(
        their_version,
        quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
            "{}\n Transaction: {}\n Conflicting Transaction: Some({})", kInsertedKeysConflict,
            transaction_debug(ours), transaction_debug(theirs))))));
  }
  if (!operations_conflict(ours.operation, theirs.operation)) return {};
  return std::unexpected(quarn_core::QuarnError::commit_conflict(
      their_version,
      quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
          "There was a concurrent commit that conflicts with this one and it cannot be "
          "automatically resolved. Please rerun the operation off the latest version of the "
          "table.\n Transaction: {}\n Conflicting Transaction: Some({})",
          transaction_debug(ours), transaction_debug(theirs))))));
}

}  // namespace quarn
