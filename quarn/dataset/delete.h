#pragma once

// Delete by predicate: the rows of every fragment that match a filter are marked in a new
// deletion file of that fragment (data files are never rewritten), fragments whose rows are
// all deleted are dropped, and the change is committed as one `Delete` transaction.
//
// Nothing is visible until the commit succeeds. A failure before it leaves the table as it
// was; deletion files already written then stay in `_deletions`, named by no manifest, for
// the cleanup of old versions. The predicates "true" and "false" (any case, surrounding
// white space ignored) are answered without reading anything.
//
// Each fragment's matching rows come from a scanner plan restricted to that fragment
// (only the filter's columns and the row columns are read); fragments run concurrently,
// at most the compute pool's thread count at once.

#include <optional>
#include <string_view>

#include "quarn-core/deletion.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"
#include "quarn/migrate.h"

namespace quarn {

// On success `dataset` describes the committed version. A predicate that does not plan,
// any read or write failure, and commit errors are returned; `dataset` is then unchanged.
// `index_fragments` opens indices whose fragment bitmaps the commit must recompute.
Result<void> delete_rows_by_predicate(Dataset& dataset, std::string_view predicate,
                                      const IndexFragmentsFn& index_fragments = {});

// The fragment with the matching rows added to its deletions: unchanged when nothing new
// matched (nothing is written), none when every row is now deleted.
Result<std::optional<quarn_table::Fragment>> delete_in_fragment(const DatasetFragment& fragment,
                                                                std::string_view predicate);

// Writes `vector` (the fragment's complete deletions) as the fragment's new deletion file;
// none when it covers every row (nothing written). An offset at or past the physical row
// count is `Internal` "Deletion vector includes rows that aren't in the fragment. ...".
Result<std::optional<quarn_table::Fragment>> store_deletion_vector(
    const DatasetFragment& fragment, const quarn_core::DeletionVector& vector);

}  // namespace quarn
