#pragma once

// An object store over a local folder. Object paths name files below the root folder (the
// file-system root when no prefix is given, so that the object path of a local file is its
// absolute path). Thread-safe.
//
// Writes go to a staging file beside the target and are renamed into place, so no reader
// ever sees a half-written object; create-only puts, copy-if-not-exists and
// rename-if-not-exists are atomic (renameat2 with RENAME_NOREPLACE, or link and unlink on
// file systems without it). Puts in Update mode replace the object only while it is the
// version named, atomically against other updates (a lock on the target file). Listings skip
// staging files and are sorted per folder, but are not lexically ordered as a whole; a write
// killed before its rename leaves its staging file, which `remove_abandoned_writes` finds.
//
// A write that returns has reached the disk: the staged file is synced before its rename,
// and the folder (and every folder the write created, in its parent) after it, so neither
// the bytes nor the name can vanish in a power loss. When only that last folder sync fails,
// the object is in place and the error is OutcomeUnknown.

#include <filesystem>
#include <memory>

#include "platform/objstore/object_store.h"

namespace objstore {

std::shared_ptr<ObjectStore> new_local_store();

// A store rooted at `root`, which must be an existing folder (Canonicalize otherwise).
Result<std::shared_ptr<ObjectStore>> new_local_store_with_prefix(const std::filesystem::path& root);

}  // namespace objstore
