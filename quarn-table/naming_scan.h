#pragma once

// The plain scan of a local "_versions" folder. `detect_manifest_naming_scheme` scans a
// folder on local file systems once and then keeps its newest name current from the
// kernel's change events (thread-safe; a forked child starts over); its answer is always
// the one this scan would give at that moment.

#include <optional>

#include "quarn-table/naming.h"

namespace quarn_table {

// One pass over every name of the folder, nothing remembered. Absent when it holds no
// manifest.
Result<std::optional<ManifestLocation>> scan_manifest_folder(const quarn_io::Path& base);

}  // namespace quarn_table
