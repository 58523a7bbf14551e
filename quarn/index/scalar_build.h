#pragma once

// The build of one scalar index on one column of a dataset version: the column is checked
// for the requested kind, the new index's store is opened, the kind's trainer writes the
// index files into it, and the details message that the new index record stores comes
// back. Index creation commits the record afterwards; a failed build leaves the files it
// wrote in the new uuid's folder, which no record refers to.
//
// Trainers: B-tree (sorted chunks of 4096 rows into `page_data.quarn` and
// `page_lookup.quarn`, pages of a flat sub-index), bitmap (unsorted chunks of 4096 rows
// into `bitmap_page_lookup.quarn`), label list (the bitmap build over the list items) and
// full text. N-gram builds are checked like the others and then refused as `NotSupported`.
//
// Runs on the calling thread; the dataset is only read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn/dataset.h"
#include "quarn/index/metadata.h"

namespace quarn {

// Rows per training chunk, and so per B-tree page, of every build here.
inline constexpr uint32_t kScalarTrainingChunkSize = 4096;

// Builds the index `uuid` (its text form) of `kind` (absent: B-tree, as the scalar index
// parameters say) on `column`, a top-level name or a dotted path into struct children.
// Refusals, all `InvalidInput` and all before a file is written, in this order:
//   "No column with name <column>";
//   a label list on a column that is no List or LargeList: "LabelList index can only be
//     created on List or LargeList type columns. Column '<column>' has type <type>";
//   any other kind on a nested column (lists, structs, unions, maps, and dictionaries of
//     those): "A scalar index can only be created on a non-nested field.";
//   an n-gram index on a column that is not Utf8: "NGram index can only be created on Utf8
//     type columns".
// Errors of the scan, the trainer and the store are returned unchanged.
Result<IndexMetadata::Details> build_scalar_index(const DatasetPtr& dataset,
                                                  std::string_view column, std::string_view uuid,
                                                  std::optional<ScalarIndexKind> kind);

}  // namespace quarn
