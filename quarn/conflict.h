#pragma once

// Whether our transaction may still be applied on top of one that another writer committed
// after our read version. Pure and thread-safe: it reads only the two operations (and the
// whole records for the error text).
//
// The decision is asymmetric (ours over theirs). Eight of our kinds are settled by a mask
// over their kind; `Delete`, `Update` and `Rewrite` over their `Delete`, `Rewrite` or
// `Update` look at the fragments both modify; `Overwrite`, `Restore`, `ReserveFragments`
// and `UpdateConfig` follow their own rules (configuration keys, metadata).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn/transaction.h"

namespace quarn {

// Bit i of our kind's mask: compatible with their kind i without further checks. Kinds
// without a mask are decided by rule.
inline constexpr std::array<std::optional<uint16_t>, kOperationKinds> kCompatibleKinds = {
    0xf3b,         // Append
    0xd09,         // Delete
    std::nullopt,  // Overwrite
    0xb4b,         // CreateIndex
    0xd01,         // Rewrite
    0xa43,         // DataReplacement
    0x908,         // Merge
    std::nullopt,  // Restore
    std::nullopt,  // ReserveFragments
    0xd09,         // Update
    0x80c,         // Project
    std::nullopt,  // UpdateConfig
};
// Their kinds (Delete, Rewrite, Update) against which our Delete, Update or Rewrite is
// compatible exactly when no fragment is modified by both.
inline constexpr uint16_t kFragmentCheckKinds = 0x212;

// Success, or `CommitConflict` carrying `their_version` (the version their transaction
// produced) and both renderings.
//
// Before the masks: an `Update` that inserted rows under merge keys
// (`inserted_keyed_rows`) conflicts with their `Append` or `Update` that added rows, which
// may hold the same keys; left alone, both commits would leave two rows for one key. That
// conflict is the one a merge resolves by running again on the newer version
// (`is_inserted_keys_conflict`); every other conflict is final.
Result<void> check_commit_conflict(const Transaction& ours, uint64_t their_version,
                                   const Transaction& theirs);

// Our operation inserted keyed rows and theirs added rows.
bool inserted_keys_may_clash(const Operation& ours, const Operation& theirs);
// `error` is the conflict of `inserted_keys_may_clash`.
bool is_inserted_keys_conflict(const quarn_core::QuarnError& error);

// Delete: updated then deleted ids; Update: updated then removed ids; Rewrite: the old
// fragments of every group; DataReplacement: each replacement's fragment; Merge: all
// fragments; other kinds: none.
std::vector<uint64_t> modified_fragment_ids(const Operation& operation);
// True when some id `second` modifies is among those `first` modifies.
bool fragment_ids_overlap(const Operation& first, const Operation& second);
std::vector<std::string> upserted_config_keys(const Operation& operation);
std::vector<std::string> deleted_config_keys(const Operation& operation);
// A key upserted by one side is upserted or deleted by the other; keys deleted by both
// never clash.
bool config_keys_conflict(const Operation& a, const Operation& b);

}  // namespace quarn
