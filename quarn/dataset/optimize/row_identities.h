#pragma once

// What a compaction task's rewrite means for row identities.
//
// In address mode a row's id is its address (fragment id in the upper 32 bits, offset in
// the lower), so every rewritten row gets a new id: `transpose_row_addresses` builds the
// map from each old address of the task's fragments to its new address, or to none for a
// deleted row, which the indices covering those fragments are remapped with.
//
// In stable mode rows keep their ids for life: `rechunk_stable_row_ids` hands each new
// fragment the ids of the rows it now holds, and nothing else changes.
//
// Stateless functions; thread-safe.

#include <span>
#include <vector>

#include "quarn-core/mask.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"

namespace quarn {

// Old row address to new row address, or to none for a row that is gone. Addresses of
// rows that took no part in the compaction are absent. The one type every index remaps by.
using RowAddressMap = quarn_index::RowIdMapping;

// `captured`: the row addresses of the live rows the task's scan read (no fragment selected
// whole); `old_fragments`: the task's fragments in task order with their physical and
// deleted row counts recorded; `new_fragments`: the written fragments with their final ids
// and physical row counts, in write order. A fragment without a recorded physical count
// contributes no rows.
//
// The captured ids, ascending, are paired with the new addresses in write order, which
// agree when the task's fragments are in ascending id order (as planned). Then every
// address of the old fragments that was not captured maps to none. The map is sized once
// for all its entries.
RowAddressMap transpose_row_addresses(const quarn_core::RowIdTreeMap& captured,
                                      std::span<const quarn_table::Fragment> old_fragments,
                                      std::span<const quarn_table::Fragment> new_fragments);

// Sets the inline row-id metadata of every new fragment: the old fragments' sequences in
// task order, less their deleted rows, cut into pieces of the new fragments' physical row
// counts. The first error of loading a sequence, reading a deletion file or cutting is
// returned (the cut's `InvalidInput` "Got too many segments for the provided chunk lengths"
// when the new fragments hold more rows than the old ones kept, "Got too few ..." when
// fewer), and then no new fragment is changed. A new fragment without a physical row count is
// `Internal`.
Result<void> rechunk_stable_row_ids(const Dataset& dataset,
                                    std::vector<quarn_table::Fragment>& new_fragments,
                                    std::span<const quarn_table::Fragment> old_fragments);

}  // namespace quarn
