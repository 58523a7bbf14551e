/*
 * Works out how many rows a fragment physically holds and turns new deletions into an updated copy
 * of that fragment. Extending reads the current deletions, merges the new offsets in and hands the
 * result to the storing step. That step needs the row count first, because the count decides
 * between three outcomes: all rows gone, an offset out of range, or a new deletion file. The count
 * is either the recorded one or comes from the first data file through the reader for its layout.
 * The caller's fragment is only read; the metadata cache in the dataset is what successive counts
 * share.
 */
#include "quarn-table/fragment_ops.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quarn-core/datatypes/compare.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/reader.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

// Bounds the error text: a vector with thousands of bad offsets still yields a short message.
constexpr size_t kMaxExampleOffsets = 5;

inline constexpr std::string_view kDataDir = "data";  // stored

Result<uint64_t> count_legacy_rows(const FragmentDataset& dataset, const quarn_io::Path& path) {
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader,
                         quarn_io::open_object_reader(*dataset.store, path));
  QUARN_ASSIGN_OR_RETURN(auto metadata,
                         quarn_file::read_v1_metadata(reader, &dataset.metadata_cache));
  // The sign has to be checked before the conversion below, since -1 cast to uint64_t would become
  // 18446744073709551615 rows.
  int32_t rows = metadata->len();
  if (rows < 0) {
    return std::unexpected(QuarnError::corrupt_file(
        path.as_str(), quarn_core::make_boxed_error(
                           quarn_core::MessageError(fmt::format("negative row count {}", rows)))));
  }
  return uint64_t(rows);
}

Result<uint64_t> count_current_rows(const FragmentDataset& dataset, const quarn_io::Path& path) {
  QUARN_ASSIGN_OR_RETURN(uint64_t budget,
                         quarn_io::default_io_buffer_size(dataset.store->io_parallelism));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, quarn_io::ScanScheduler::create(dataset.store, budget));
  QUARN_ASSIGN_OR_RETURN(quarn_io::FileScheduler file, scheduler->open_file(path, 0));
  // Fetched while `file` is still usable; the open call below moves it away along with the
  // metadata.
  QUARN_ASSIGN_OR_RETURN(auto metadata,
                         quarn_file::v2::cached_v2_reader_metadata(file, dataset.metadata_cache));
  quarn_core::FileMetadataCache decoder_cache{dataset.metadata_cache.cache, path.as_str()};
  // Only the row count is taken from this reader and no batch is decoded here, so default plugins
  // and no decode validation are enough.
  QUARN_ASSIGN_OR_RETURN(
      auto reader,
      quarn_file::v2::open_file_reader_with_metadata(
          std::move(file), std::nullopt, std::make_shared<const quarn_file::v2::DecoderPlugins>(),
          std::move(metadata), std::move(decoder_cache), {.validate_on_decode = false}));
  return reader->num_rows();
}

// Collects offsets at or past `rows` in iteration order, stopping at the cap or at the end of the
// vector. With 10 rows and offsets {2, 12} the result is "[12]".
std::string example_offsets(const DeletionVector& vector, uint64_t rows) {
  std::vector<uint32_t> examples;
  auto it = vector.iter();
  while (examples.size() < kMaxExampleOffsets) {
    std::optional<uint32_t> offset = it->next();
    if (!offset) break;
    if (*offset >= rows) examples.push_back(*offset);
  }
  return fmt::format("[{}]", fmt::join(examples, ", "));
}

}  // namespace

std::optional<uint32_t> deletion_vector_max(const DeletionVector& vector) {
  // Must come first: for an empty set `max_element` returns `end()`, which must not be
  // dereferenced.
  if (vector.len() == 0) return std::nullopt;
  if (const quarn_core::Bitmap32* bitmap = vector.bitmap()) {
    return roaring_bitmap_maximum(bitmap->raw());
  }
  // A null `bitmap()` is taken to mean the set form. The maximum is found by a full scan, so
  // nothing depends on the set's order.
  const DeletionVector::Set& set = *vector.set();
  return *std::max_element(set.begin(), set.end());
}

bool deletion_vector_covers(const DeletionVector& vector, uint64_t rows) {
  if (vector.len() != rows) return false;
  // Offsets are distinct, so `rows` of them below `rows` are exactly 0 .. rows - 1.
  std::optional<uint32_t> max = deletion_vector_max(vector);
  // No maximum means an empty vector, and the length check has then already shown `rows` to be 0,
  // so an empty fragment counts as covered. Offsets 1 to 10 against 10 rows pass the length check
  // but fail here.
  return !max || *max < rows;
}

Result<uint64_t> count_fragment_physical_rows(const FragmentDataset& dataset,
                                              const Fragment& fragment) {
  if (fragment.files.empty()) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("Fragment {} does not contain any data", fragment.id)));
  }
  const Manifest& manifest = *dataset.manifest;
  // Both conditions are required: a recorded count under a manifest without a writer version is
  // ignored and the data file is opened instead.
  if (manifest.writer_version && fragment.physical_rows) return *fragment.physical_rows;

  const DataFile& file = fragment.files.front();
  // Keeps only the schema fields whose ids the file lists. The projection serves purely as a check
  // before I/O: a file listing ids 7 and 8 against a schema with only id 0 leaves nothing and is
  // rejected unopened.
  std::set<int32_t> ids(file.fields.begin(), file.fields.end());
  quarn_core::Schema file_schema = quarn_core::schema_project_by_ids(manifest.schema, ids, false);
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema to_read,
                         quarn_core::intersect_schema_ignore_types(manifest.schema, file_schema));
  if (to_read.fields.empty()) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "The data file {} did not have any fields contained in the dataset schema", file.path)));
  }
  quarn_io::Path path = dataset.base_path.child(kDataDir).child(file.path);
  if (file.is_legacy_file()) return count_legacy_rows(dataset, path);
  return count_current_rows(dataset, path);
}

Result<std::optional<Fragment>> extend_fragment_deletions(const FragmentDataset& dataset,
                                                          const Fragment& fragment,
                                                          std::span<const uint32_t> new_offsets) {
  QUARN_ASSIGN_OR_RETURN(std::optional<DeletionVector> current,
                         read_deletion_file(dataset.base_path, fragment, *dataset.store));
  // A fragment without a deletion file starts from an empty vector. Offsets already deleted
  // collapse on merging: 0 to 3999 plus 3000 to 5999 gives 6000 offsets, not 7000.
  DeletionVector vector = current ? std::move(*current) : DeletionVector();
  vector.extend(new_offsets);
  return store_deletion_vector(dataset, fragment, vector);
}

Result<std::optional<Fragment>> store_deletion_vector(const FragmentDataset& dataset,
                                                      const Fragment& fragment,
                                                      const DeletionVector& vector) {
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, count_fragment_physical_rows(dataset, fragment));
  // Tested before anything is written, so a fully deleted fragment leaves no deletion file behind.
  if (deletion_vector_covers(vector, rows)) return std::nullopt;
  // Any offset past the fragment is refused, not only a vector as long as the fragment:
  // a shorter one would still count rows that do not exist as deleted.
  std::optional<uint32_t> max = deletion_vector_max(vector);
  if (max && *max >= rows) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; "
        "Deletion vector length: {}; Examples: {}",
        rows, vector.len(), example_offsets(vector, rows))));
  }
  // The last step that can fail, placed after both checks so that a refused vector never reaches
  // the store.
  QUARN_ASSIGN_OR_RETURN(std::optional<DeletionFile> file,
                         write_deletion_file(dataset.base_path, fragment.id,
                                             dataset.manifest->version, vector, *dataset.store));
  // Changes a copy, leaving the caller's fragment naming its old file. For an empty vector `file`
  // is none, which clears any earlier deletion file from the copy.
  Fragment updated = fragment;
  updated.deletion_file = std::move(file);
  return updated;
}

}  // namespace quarn_table
