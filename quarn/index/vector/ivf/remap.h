#pragma once

// Rewriting a vector index after compaction changed row ids. A legacy IVF_PQ index is
// rewritten here page by page into a new `index.idx` ("quarn/index/vector/ivf/legacy_file.h");
// every other vector index goes to its own `remap_to`. The old files are only read; on
// failure a partly written new file is left where it is (the caller owns the new folder).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn-index/scalar/scalar_index.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-io/traits.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"

namespace quarn {

// Declared in "quarn/index/vector/builder.h", which reaches this header through the index
// kinds it builds on.
struct IvfIndexBuilder;
enum class IvfPair : std::uint8_t;

// One partition page after its remap: the kept rows' ids and their codes, row-major.
struct LegacyPqPage {
  std::shared_ptr<const columnar::UInt64Array> row_ids;
  std::shared_ptr<const columnar::UInt8Array> codes;
};

// Loads the page of `rows` rows at byte `offset` of the old file and remaps it. Called from
// several threads at once with the one shared reader.
using LegacyPageRemap = std::function<Result<LegacyPqPage>(const quarn_io::ReaderPtr& reader,
                                                           uint64_t offset, uint32_t rows)>;

// What the rewrite keeps of the old index: its entry's name and version, its distance, its
// IVF model (centroids, and the offsets and lengths that locate the old pages) and its
// product quantizer (none when the sub-index is not PQ: the rewrite then ends with
// `NotSupported` "Remapping a non-pq sub-index" after the first page's remap).
struct LegacyIvfPqSource {
  std::string name;
  std::string column;
  uint64_t dataset_version = 0;
  quarn_linalg::DistanceType metric_type = quarn_linalg::DistanceType::L2;
  quarn_index::IvfModel ivf;
  std::optional<quarn_index::ProductQuantizer> pq;
};

// Rewrites `old_file` into `new_file`: one page task per (offset, length) pair of the old
// model (the shorter list decides), at most the store's I/O parallelism in flight, written
// in partition order as each one's turn comes; then the message (the old name, column,
// version, distance, centroids and quantizer with the new offsets and lengths) and the
// footer. A partition whose rows are all removed keeps its entry with length 0. Errors of
// opening either file, of a page and of every write are returned as they come.
Result<void> rewrite_legacy_ivf_pq_file(const quarn_io::ObjectStore& store,
                                        const quarn_io::Path& old_file,
                                        const quarn_io::Path& new_file,
                                        const LegacyIvfPqSource& old, const LegacyPageRemap& remap);

// The page step through a legacy index's sub-index: `load` of the page, `remap` of it in
// place (a legacy HNSW page refuses: "Remapping HNSW in this way not supported"), then its
// rows with their codes back in row-major order. A page that is not a PQ page is
// `NotSupported` "Remapping a non-pq sub-index".
LegacyPageRemap sub_index_page_remap(quarn_index::VectorIndexPtr sub_index,
                                     const quarn_index::RowIdMapping& mapping);

// Implemented by the opened legacy IVF index object: what rewriting its file reads of it.
class LegacyIvfRemapSource {
 public:
  virtual ~LegacyIvfRemapSource() = default;
  // The template that loads one partition page from the index file.
  virtual quarn_index::VectorIndexPtr legacy_sub_index() const = 0;
  // The product quantizer of the sub-index; none for a sub-index of another kind.
  virtual std::optional<quarn_index::ProductQuantizer> legacy_product_quantizer() const = 0;
};

// Opens index `old_id` over `column` (`open_vector_index`), asks whether it can be remapped,
// and writes the remapped index under `new_id`: a legacy IVF index by rewriting its file, any
// other through its `remap_to` into the new id's folder. Errors as they come; a legacy
// index whose sub-index is not PQ is `NotSupported` "Remapping a non-pq sub-index".
Result<void> write_or_remap_vector_index(const Dataset& dataset, std::string_view column,
                                         std::string_view old_id, std::string_view new_id,
                                         const quarn_table::IndexMetadata& old_metadata,
                                         const quarn_index::RowIdMapping& mapping);

// A builder that rewrites `index`, an index of the flat pair `pair`, into `index_dir` of
// `store`: a fresh temporary folder, the index's model, distance and quantizer, the index as
// its one existing index, and nothing to train or shuffle. `InvalidInput` "existing index
// is not IVF index" for an index of another kind or pair; the pair's quantizer text
// ("quantizer is not FlatQuantizer", "quantizer is not FlatBinQuantizer", `Index` "Expect to
// be a ProductQuantizer") when the quantizer is of another kind; `IO` when the folder cannot
// be made.
Result<IvfIndexBuilder> new_remapper(IvfPair pair, const quarn_io::ObjectStore& store,
                                     std::string column, quarn_io::Path index_dir,
                                     const quarn_index::VectorIndexPtr& index);

// Every partition of the builder's existing index loaded (without filling the cache, at most
// `compute_thread_count` in progress, collected in partition order) and remapped; only once
// all are in, their part files written in order, storage before sub-index; then the merge.
// The first error in partition order ends it; nothing reaches the index folder before the
// merge. `InvalidInput` "existing index is not IVF index" when the builder holds none of its
// pair.
Result<void> remap_partitions(IvfIndexBuilder& builder, const quarn_index::RowIdMapping& mapping);

}  // namespace quarn
