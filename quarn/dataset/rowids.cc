/*
 * Loads the row-id sequences of fragments and builds from them the index of a dataset version,
 * with a session cache in front of both. An index load checks the cache, loads the sequences of
 * the manifest's fragments in parallel, and builds and caches the index; each sequence load has
 * its own cache lookup, read, decode and length check. Since sequences are cached by fragment,
 * building the index of another version can reuse those of fragments it shares. Values enter the
 * cache only after the checks have passed and are shared as const from then on.
 */
#include "quarn/dataset/rowids.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/fragment_ops.h"
#include "quarn/session.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_table::RowIdSequence;

namespace {

inline constexpr std::string_view kRowIdsKey = "row_ids";  // cache key only
// A row address keeps a fragment's row offset in 32 bits.
inline constexpr uint64_t kMaxFragmentRows = uint64_t{1} << 32;

// The cache records: what the sequence and the index weigh in memory.
struct CachedRowIdSequence {
  RowIdSequencePtr sequence;
  // Counts the segments by capacity, not size, because reserved slots occupy memory too, and adds
  // what the segments themselves hold on the heap.
  uint64_t deep_size() const {
    return sizeof(*this) + sizeof(RowIdSequence) +
           sequence->segments.capacity() * sizeof(quarn_table::U64Segment) +
           quarn_table::row_id_sequence_heap_size(*sequence);
  }
};

struct CachedRowIdIndex {
  RowIdIndexPtr index;
  // The number of segments in the sequences behind the index. `load_row_id_index` supplies it, and
  // the weight below charges one index entry for each.
  uint64_t entries = 0;
  uint64_t deep_size() const {
    return sizeof(*this) + entries * sizeof(quarn_table::RowIdIndexEntry);
  }
};

Result<RowIdSequence> decode_sequence(std::string_view bytes) {
  return quarn_table::row_id_sequence_from_pb(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Takes the bytes from the metadata itself or from a range of another file, then decodes both the
// same way. `std::get` throws on a different alternative, so a further kind of metadata would need
// its own branch before it.
Result<RowIdSequence> read_sequence(const Dataset& dataset, const quarn_table::RowIdMeta& meta) {
  if (const auto* inline_bytes = std::get_if<std::string>(&meta)) {
    return decode_sequence(*inline_bytes);
  }
  const auto& external = std::get<quarn_table::ExternalFile>(meta);
  const quarn_io::Path path = dataset.base.child(external.path);
  // The range is a start and an end, not a start and a length: offset 100 with size 20 asks for
  // 100 to 120.
  auto bytes = dataset.object_store->inner->get_range(
      path, objstore::Range{external.offset, external.offset + external.size});
  if (!bytes) {
    return std::unexpected(quarn_core::object_storage_error_to_quarn_error(bytes.error()));
  }
  return decode_sequence(std::string_view(bytes->data(), bytes->size()));
}

// One id per physical row: every reader pairs ids with rows by position, and a sequence
// that claims more ids than the fragment has rows would make them cost what it claims.
Result<void> check_sequence_length(const Dataset& dataset, const quarn_table::Fragment& fragment,
                                   const RowIdSequence& sequence) {
  // The recorded count where counting would take it, without opening a file.
  uint64_t rows = 0;
  // Both conditions are needed: in a manifest without a writer version a recorded count is passed
  // over, and the rows are counted through the fragment's files.
  if (dataset.manifest->writer_version && fragment.physical_rows) {
    rows = *fragment.physical_rows;
  } else {
    const quarn_table::FragmentDataset files{dataset.object_store, dataset.base, dataset.manifest,
                                             dataset.session->file_metadata_cache()};
    QUARN_ASSIGN_OR_RETURN(rows, quarn_table::count_fragment_physical_rows(files, fragment));
  }
  // Exactly 2^32 rows are still allowed, because the last offset is then 2^32 - 1 and fits in 32
  // bits.
  if (rows > kMaxFragmentRows) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "fragment {} records {} physical rows, more than the 2^32 its row addresses can name",
        fragment.id, rows)));
  }
  uint64_t ids = 0;
  bool overflow = false;
  for (const quarn_table::U64Segment& segment : sequence.segments) {
    // Once the sum has overflowed, the short circuit skips further additions, so a later segment
    // cannot clear the flag.
    overflow =
        overflow || __builtin_add_overflow(ids, quarn_table::row_id_segment_len(segment), &ids);
  }
  // The flag is tested as well as the sum because a wrapped sum can match by chance: two segments
  // of 2^63 ids add up to 0, which would equal the row count of an empty fragment.
  if (overflow || ids != rows) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "the row-id sequence of fragment {} holds {} ids, but the fragment has {} physical rows",
        fragment.id, overflow ? std::string("more than 2^64") : std::to_string(ids), rows)));
  }
  return {};
}

}  // namespace

Result<RowIdSequencePtr> load_row_id_sequence(const Dataset& dataset,
                                              const quarn_table::Fragment& fragment) {
  // Tested before the cache lookup, so a fragment without metadata is refused even when a sequence
  // is cached under its id.
  if (!fragment.row_id_meta) return std::unexpected(QuarnError::internal("Missing row id meta"));
  const quarn_io::Path key = dataset.base.child(std::to_string(fragment.id)).child(kRowIdsKey);
  const quarn_core::FileMetadataCache& cache = dataset.session->file_metadata_cache();
  if (auto hit = cache_get_by_path<CachedRowIdSequence>(cache, key)) return hit->sequence;
  QUARN_ASSIGN_OR_RETURN(RowIdSequence sequence, read_sequence(dataset, *fragment.row_id_meta));
  // Has to run before the insert below: a cache hit is returned without another check, so the
  // cache may hold only sequences of the right length.
  QUARN_TRY(check_sequence_length(dataset, fragment, sequence));
  auto shared = std::make_shared<const RowIdSequence>(std::move(sequence));
  cache_insert_by_path(cache, key,
                       std::make_shared<const CachedRowIdSequence>(CachedRowIdSequence{shared}));
  return shared;
}

Result<std::vector<std::pair<uint32_t, RowIdSequencePtr>>> load_row_id_sequences(
    const Dataset& dataset, std::span<const quarn_table::Fragment> fragments) {
  QUARN_ASSIGN_OR_RETURN(size_t parallelism,
                         quarn_io::io_thread_count(dataset.object_store->io_parallelism));
  // The loads may outlive this call when one fails: they own copies of what they read.
  auto shared_dataset = std::make_shared<const Dataset>(dataset);
  auto shared_fragments = std::make_shared<const std::vector<quarn_table::Fragment>>(
      fragments.begin(), fragments.end());
  // Results come back in index order whatever order the loads finish in; the loop below relies on
  // this to pair `sequences[i]` with `fragments[i]`.
  QUARN_ASSIGN_OR_RETURN(
      std::vector<RowIdSequencePtr> sequences,
      quarn_io::read_in_order<RowIdSequencePtr>(
          fragments.size(), parallelism, [shared_dataset, shared_fragments](size_t i) {
            return load_row_id_sequence(*shared_dataset, (*shared_fragments)[i]);
          }));
  std::vector<std::pair<uint32_t, RowIdSequencePtr>> out;
  out.reserve(sequences.size());
  for (size_t i = 0; i < sequences.size(); ++i) {
    // The id is narrowed to 32 bits, the width of the fragment half of a row address.
    out.emplace_back(uint32_t(fragments[i].id), std::move(sequences[i]));
  }
  return out;
}

Result<RowIdIndexPtr> load_row_id_index(const Dataset& dataset) {
  const quarn_table::Manifest& manifest = *dataset.manifest;
  // A null pointer is a successful result here, so callers must test the pointer as well as the
  // error.
  if ((manifest.reader_feature_flags & quarn_table::kFlagStableRowIds) == 0) return nullptr;
  // The version follows the fixed part, while a sequence key has the fragment id before it.
  // Version 7 and fragment 7 therefore get different keys: row_ids/7 and 7/row_ids under the base.
  const quarn_io::Path key = dataset.base.child(kRowIdsKey).child(std::to_string(manifest.version));
  const quarn_core::FileMetadataCache& cache = dataset.session->file_metadata_cache();
  if (auto hit = cache_get_by_path<CachedRowIdIndex>(cache, key)) return hit->index;

  QUARN_ASSIGN_OR_RETURN(auto sequences, load_row_id_sequences(dataset, *manifest.fragments));
  std::vector<std::pair<uint32_t, RowIdSequence>> pairs;
  pairs.reserve(sequences.size());
  uint64_t segments = 0;
  for (const auto& [id, sequence] : sequences) {
    // Copies each sequence, because `pairs` holds values while the loaded ones are const and
    // shared with the cache. The segment total is gathered on the way: sequences of 1 and 3
    // segments give 4 entries for the cache weight.
    pairs.emplace_back(id, *sequence);
    segments += sequence->segments.size();
  }
  QUARN_ASSIGN_OR_RETURN(quarn_table::RowIdIndex index, quarn_table::RowIdIndex::build(pairs));
  auto shared = std::make_shared<const quarn_table::RowIdIndex>(std::move(index));
  cache_insert_by_path(
      cache, key, std::make_shared<const CachedRowIdIndex>(CachedRowIdIndex{shared, segments}));
  return shared;
}

}  // namespace quarn
