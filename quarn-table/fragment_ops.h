#pragma once

// Operations on one fragment of a table version that need the dataset around it: its
// physical row count and adding deletions to it. The dataset layer hands in what they use
// of the dataset as a `FragmentDataset`.
//
// Stateless; thread-safe. Two counts of one data file in one session may both miss the
// metadata cache and both insert; either record serves.

#include <cstdint>
#include <optional>
#include <span>

#include "quarn-core/cache.h"
#include "quarn-table/deletion.h"
#include "quarn-table/manifest.h"

namespace quarn_table {

// What the fragment operations use of the dataset a fragment belongs to.
struct FragmentDataset {
  quarn_io::ObjectStorePtr store;
  quarn_io::Path base_path;
  // The table version read: its schema, `version` and `writer_version`.
  ManifestPtr manifest;
  // The session's file-metadata cache; without an inner cache every open reads.
  quarn_core::FileMetadataCache metadata_cache;
};

// The rows stored in the fragment's data files, deleted rows included: the recorded count
// when the manifest has a writer version, else the row count of the first data file
// (opened through the metadata cache). `IO` "Fragment <id> does not contain any data" for a
// fragment without data files; `Internal` "The data file <path> did not have any fields
// contained in the dataset schema" before any I/O.
Result<uint64_t> count_fragment_physical_rows(const FragmentDataset& dataset,
                                              const Fragment& fragment);

// Merges `new_offsets` into the fragment's deletions and writes them as a new deletion file
// at the dataset's version. None when every row of the fragment is now deleted (nothing is
// written; the caller drops the fragment). Any deleted offset at or past the physical row
// count is `Internal` "Deletion vector includes rows that aren't in the fragment. ...". On any
// failure `fragment` stays as it was; the old deletion file is never touched.
Result<std::optional<Fragment>> extend_fragment_deletions(const FragmentDataset& dataset,
                                                          const Fragment& fragment,
                                                          std::span<const uint32_t> new_offsets);

// Writes `vector` (the fragment's complete deletions) as a new deletion file at the
// dataset's version and returns the fragment naming it; an empty vector writes nothing and
// leaves the fragment without a deletion file. None when the vector covers every row (no
// file; the caller drops the fragment). Offsets past the fragment fail as above.
Result<std::optional<Fragment>> store_deletion_vector(const FragmentDataset& dataset,
                                                      const Fragment& fragment,
                                                      const DeletionVector& vector);

// True when `vector` holds exactly the offsets 0 .. rows - 1.
bool deletion_vector_covers(const DeletionVector& vector, uint64_t rows);
// The largest offset; none for an empty vector.
std::optional<uint32_t> deletion_vector_max(const DeletionVector& vector);

}  // namespace quarn_table
