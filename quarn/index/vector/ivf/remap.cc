/*
 * Carries changed row ids into an existing vector index without training it again. A legacy IVF_PQ
 * index is rewritten page by page: workers load and remap pages in parallel, while a single loop
 * writes the results in order and then finishes the file. For a flat pair of the current layout, a
 * builder is first filled from the opened index; its partitions are then remapped in parallel,
 * written as part files and handed to the merge. In both routes the centroids and the quantizer
 * are taken over, so kept rows stay in their partitions and only ids and the set of rows change.
 */
#include "quarn/index/vector/ivf/remap.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_writer.h"
#include "quarn/index/vector/builder.h"
#include "quarn/index/vector/ivf/legacy_file.h"
#include "quarn/index/vector/ivf/merge.h"
#include "quarn/index/vector/open.h"

namespace quarn {

using quarn_core::QuarnError;
namespace {

using quarn_index::VectorIndexPtr;

// Shared by the three places that can discover a sub-index is not PQ, so the caller sees one text
// whichever finds it.
QuarnError not_pq_error() {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError("Remapping a non-pq sub-index")));
}

// Carries one page's position by value, so a worker needs nothing from the old model's lists.
struct PageTask {
  uint64_t offset = 0;
  uint32_t rows = 0;
};

// The remapped page's rows: one batch of `_rowid` and row-major `__pq_code`.
Result<LegacyPqPage> page_rows(const quarn_index::VectorIndexOps& page) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::BatchStream stream, page.to_batch_stream(true));
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;
  // A page may arrive in several batches; their ids and codes are appended in step, so the codes
  // of row i start at i times the code width.
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    // The three dereferences go through the optional, the result and the shared pointer to the
    // batch.
    const columnar::RecordBatch& batch = ***item;
    const auto* row_ids = columnar::as<columnar::UInt64Array>(*batch.column_by_name("_rowid"));
    const auto code_column = batch.column_by_name(quarn_index::kPqCodeColumn);
    // A missing column or an unexpected type turns into null and passes down this chain, so the
    // single check below covers each case.
    const auto* list =
        code_column ? columnar::as<columnar::FixedSizeListArray>(*code_column) : nullptr;
    const auto* code_values = list ? columnar::as<columnar::UInt8Array>(*list->values()) : nullptr;
    if (row_ids == nullptr || code_values == nullptr) return std::unexpected(not_pq_error());
    const auto id_values = row_ids->values();
    ids.insert(ids.end(), id_values.begin(), id_values.end());
    const auto all = code_values->values();
    const auto width = size_t(list->list_size());
    // The list may be a slice of a longer values array, so its offset has to be applied by hand.
    // With width 2, offset 3 and length 4, bytes 6 up to 14 are copied; starting at 0 would pair
    // ids with other rows' codes.
    const auto start = size_t(list->offset()) * width;
    codes.insert(codes.end(), all.begin() + start,
                 all.begin() + start + size_t(list->length()) * width);
  }
  return LegacyPqPage{columnar::UInt64Array::from(std::move(ids)),
                      columnar::UInt8Array::from(std::move(codes))};
}

}  // namespace

Result<void> rewrite_legacy_ivf_pq_file(const quarn_io::ObjectStore& store,
                                        const quarn_io::Path& old_file,
                                        const quarn_io::Path& new_file,
                                        const LegacyIvfPqSource& old,
                                        const LegacyPageRemap& remap) {
  // Tested before either file is opened, so a source without a product quantizer creates no new
  // file.
  if (!old.pq) return std::unexpected(not_pq_error());
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader, quarn_io::open_object_reader(store, old_file));
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_io::ObjectWriter::create(store, new_file));
  const size_t pages = std::min(old.ivf.offsets.size(), old.ivf.lengths.size());
  // The tasks call `remap`, which may hold references into the caller's frame, so this
  // returns only once every task it started has ended: after an error no further page is
  // started and those in flight are waited for.
  bool stopped = false;
  size_t next_page = 0;
  using TaskStream = runtime::Stream<PageTask, QuarnError>;
  auto remapped = runtime::buffered(
      TaskStream::from_fn([&]() -> runtime::StreamItem<PageTask, QuarnError> {
        // An empty item ends the stream, either because the pages are used up or because the loop
        // below has seen an error.
        if (stopped || next_page == pages) return std::nullopt;
        const size_t p = next_page++;
        return PageTask{old.ivf.offsets[p], old.ivf.lengths[p]};
      }),
      store.io_parallelism, quarn_io::io_pool(),
      [&](PageTask task) { return remap(reader, task.offset, task.rows); },
      [](runtime::JoinError e) { return quarn_core::join_error_to_quarn_error(std::move(e)); });
  // Starts with the old centroids and empty lists, because the old offsets point into the old
  // file. The lists are filled as pages are written, in partition order, so entry p still belongs
  // to centroid p.
  quarn_index::IvfModel ivf{old.ivf.centroids, {}, {}};
  Result<void> written;
  // Runs until the stream is empty, even after an error. If page 2 of 10 fails, pages already in
  // flight are received and dropped, and `written` keeps page 2's error because later items no
  // longer touch it.
  while (auto item = remapped.next()) {
    if (!written.has_value()) continue;
    if (!item->has_value()) {
      written = std::unexpected(std::move(item->error()));
    } else {
      const LegacyPqPage& page = **item;
      written = write_legacy_pq_page(*writer, ivf, old.pq->num_sub_vectors, page.row_ids->values(),
                                     page.codes->values());
    }
    stopped = !written.has_value();
  }
  // Reached only with no task left running. An error leaves here, before the metadata and footer
  // are written.
  QUARN_TRY(written);
  LegacyIvfPqMetadata metadata;
  metadata.name = old.name;
  metadata.column = old.column;
  // The dimension is the length of one centroid, or 0 when the model has no centroids.
  metadata.dimension = old.ivf.centroids ? uint32_t(old.ivf.centroids->list_size()) : 0;
  metadata.dataset_version = old.dataset_version;
  metadata.metric_type = old.metric_type;
  // Moved only now, after the last page has added its offset and length.
  metadata.ivf = std::move(ivf);
  metadata.pq = *old.pq;
  return finish_legacy_ivf_pq_file(*writer, metadata);
}

// The returned function owns the sub-index but only refers to `mapping`, so the caller must keep
// the mapping alive until the last call has returned.
LegacyPageRemap sub_index_page_remap(VectorIndexPtr sub_index,
                                     const quarn_index::RowIdMapping& mapping) {
  return [sub_index = std::move(sub_index), &mapping](const quarn_io::ReaderPtr& reader,
                                                      uint64_t offset,
                                                      uint32_t rows) -> Result<LegacyPqPage> {
    QUARN_ASSIGN_OR_RETURN(quarn_index::BoxedVectorIndex page,
                           sub_index->load(reader, offset, rows));
    QUARN_TRY(page->remap(mapping));
    // Asked only after the remap, so a page that refuses to be remapped reports its own error and
    // not the general one below.
    auto kind = page->sub_index_type();
    if (kind.first != quarn_index::SubIndexKind::Flat ||
        kind.second != quarn_index::QuantizationType::Product) {
      return std::unexpected(not_pq_error());
    }
    return page_rows(*page);
  };
}

Result<void> write_or_remap_vector_index(const Dataset& dataset, std::string_view column,
                                         std::string_view old_id, std::string_view new_id,
                                         const quarn_table::IndexMetadata& old_metadata,
                                         const quarn_index::RowIdMapping& mapping) {
  QUARN_ASSIGN_OR_RETURN(VectorIndexPtr index, open_vector_index(dataset, column, old_id));
  // Asked before anything is written, so an index that can't be remapped leaves no trace under the
  // new id.
  QUARN_TRY(index->check_can_remap());
  // The cast picks the route: an index that implements the legacy interface has its file rewritten
  // here, and null sends it to its own remap.
  const auto* legacy = dynamic_cast<const LegacyIvfRemapSource*>(index.get());
  if (legacy == nullptr) {
    // The index is passed to its own method as a shared pointer, which lets the callee keep it
    // alive in a builder.
    return index->remap_to(index, *dataset.object_store, mapping, std::string(column),
                           quarn_index::vector_index_folder(dataset.base, new_id));
  }
  // Name and version come from the index's table entry; metric, model and quantizer come from the
  // opened index.
  LegacyIvfPqSource old{
      old_metadata.name,    std::string(column), old_metadata.dataset_version,
      index->metric_type(), index->ivf_model(),  legacy->legacy_product_quantizer()};
  // Handing out a function that refers to `mapping` is fine here, because the rewrite returns only
  // after its page tasks have ended.
  return rewrite_legacy_ivf_pq_file(*dataset.object_store,
                                    quarn_index::vector_index_file(dataset.base, old_id),
                                    quarn_index::vector_index_file(dataset.base, new_id), old,
                                    sub_index_page_remap(legacy->legacy_sub_index(), mapping));
}

namespace {

// The index as an IVF index of `pair`, or none.
const IVFIndex* ivf_index_of(IvfPair pair, const quarn_index::VectorIndexPtr& index) {
  // A null index, another kind of index and another pair all give null. The pointer is borrowed,
  // so the caller must hold on to `index` while using it.
  const auto* ivf = dynamic_cast<const IVFIndex*>(index.get());
  return ivf != nullptr && ivf->pair() == pair ? ivf : nullptr;
}

quarn_core::QuarnError not_ivf_error() {
  return quarn_core::invalid_input_error("existing index is not IVF index");
}

// The quantizer when it is of the pair's kind; the pair's own text otherwise.
Result<quarn_index::QuantizerKind> check_quantizer(IvfPair pair,
                                                   quarn_index::QuantizerKind quantizer) {
  // Confirms at run time that the quantizer variant matches the pair, so a mismatch ends the setup
  // before any partition is loaded.
  switch (pair) {
    case IvfPair::FlatFlat:
      if (!std::holds_alternative<quarn_index::FlatQuantizer>(quantizer)) {
        return quarn_index::invalid_input("quantizer is not FlatQuantizer");
      }
      return quantizer;
    case IvfPair::FlatFlatBin:
      if (!std::holds_alternative<quarn_index::FlatBinQuantizer>(quantizer)) {
        return quarn_index::invalid_input("quantizer is not FlatBinQuantizer");
      }
      return quantizer;
    case IvfPair::FlatPq: {
      // Unlike the two flat cases, the shared helper supplies both the check and its error text;
      // the result is then wrapped as a variant again.
      QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizer pq,
                             quarn_index::expect_product_quantizer(quantizer));
      return quarn_index::QuantizerKind(std::move(pq));
    }
    case IvfPair::HnswSq:
    case IvfPair::HnswPq:
      break;
  }
  return quarn_index::index_error(
      fmt::format("{} has no flat sub-index to remap", to_string(pair)));
}

// The entry's concrete type depends on the pair at compile time. The type check comes first, so an
// entry of another pair gives an error and is never read as the wrong type.
template <IvfPair P>
Result<quarn_index::PartitionStoragePtr> storage_of_entry(const VectorIndexCacheEntry& entry) {
  QUARN_ASSIGN_OR_RETURN(const PartitionEntry<P>* typed, ivf_partition_entry_type_check<P>(entry));
  return typed->storage();
}

// The loaded entry's storage through the entry type of `pair` (the flat pairs only).
Result<quarn_index::PartitionStoragePtr> entry_storage(IvfPair pair,
                                                       const VectorIndexCacheEntry& entry) {
  // Turns the pair known at run time into the template argument. The HNSW pairs fall through to
  // the error, since their graph would need remapping as well.
  switch (pair) {
    case IvfPair::FlatFlat:
      return storage_of_entry<IvfPair::FlatFlat>(entry);
    case IvfPair::FlatFlatBin:
      return storage_of_entry<IvfPair::FlatFlatBin>(entry);
    case IvfPair::FlatPq:
      return storage_of_entry<IvfPair::FlatPq>(entry);
    case IvfPair::HnswSq:
    case IvfPair::HnswPq:
      break;
  }
  return std::unexpected(quarn_core::QuarnError::internal("failed to downcast partition entry"));
}

}  // namespace

Result<IvfIndexBuilder> new_remapper(IvfPair pair, const quarn_io::ObjectStore& store,
                                     std::string column, quarn_io::Path index_dir,
                                     const quarn_index::VectorIndexPtr& index) {
  const IVFIndex* ivf = ivf_index_of(pair, index);
  // Refused before the temporary folder is made.
  if (ivf == nullptr) return std::unexpected(not_ivf_error());
  IvfIndexBuilder builder;
  QUARN_ASSIGN_OR_RETURN(builder.temp_folder, quarn_index::TempFolder::create("quarn-ivf-remap"));
  builder.pair = pair;
  // The builder gets its own copy of the store and does not depend on the caller's reference
  // staying valid.
  builder.store = std::make_shared<quarn_io::ObjectStore>(store);
  builder.column = std::move(column);
  builder.index_dir = std::move(index_dir);
  builder.distance_type = ivf->metric_type();
  // Keeping the model keeps the partition numbering, so partition p of the new index holds the
  // kept rows of the old partition p.
  builder.ivf = ivf->ivf_model();
  QUARN_ASSIGN_OR_RETURN(builder.quantizer, check_quantizer(pair, ivf->quantizer()));
  // Shares ownership of the old index, which `remap_partitions` later takes from here to read its
  // partitions.
  builder.existing_indices = {index};
  return builder;
}

Result<void> remap_partitions(IvfIndexBuilder& builder, const quarn_index::RowIdMapping& mapping) {
  // Must come before `front()`, which is undefined on an empty vector.
  if (builder.existing_indices.empty()) return std::unexpected(not_ivf_error());
  const quarn_index::VectorIndexPtr index = builder.existing_indices.front();
  const IVFIndex* ivf = ivf_index_of(builder.pair, index);
  if (ivf == nullptr) return std::unexpected(not_ivf_error());
  const std::size_t partitions = ivf->num_partitions();
  std::vector<std::uint64_t> ids(partitions);
  // The jobs' input is just the partition numbers: four partitions give 0, 1, 2, 3.
  for (std::size_t p = 0; p < partitions; ++p) ids[p] = p;

  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  const IvfPair pair = builder.pair;
  const IvfStorageKind kind = storage_kind_of(pair);
  // Each job holds the index and the mapping by shared copy, so a job dropped after an
  // earlier error leaves nothing dangling.
  auto shared_mapping = std::make_shared<const quarn_index::RowIdMapping>(mapping);
  // Results come out in the order of the ids, whichever job ends first. The loops below rely on
  // this, as a result carries no partition number and its position is the only link to its part
  // file.
  auto jobs = runtime::buffered(
      runtime::Stream<std::uint64_t, QuarnError>::from_values(std::move(ids)),
      std::max<std::size_t>(threads, 1), pool.blocking(),
      [index, pair, kind,
       shared_mapping](std::uint64_t p) -> Result<quarn_index::PartitionStoragePtr> {
        // The same index passed this cast and the pair check above, so the pointer is not null
        // here.
        const auto* typed = dynamic_cast<const IVFIndex*>(index.get());
        QUARN_ASSIGN_OR_RETURN(VectorIndexCacheEntryPtr loaded,
                               typed->ivf_load_partition(p, /*write_cache=*/false));
        QUARN_ASSIGN_OR_RETURN(quarn_index::PartitionStoragePtr storage,
                               entry_storage(pair, *loaded));
        // The flat sub-index holds nothing, so only the storage changes.
        return vector_store_remap(*storage, kind, *shared_mapping);
      },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
  std::vector<quarn_index::PartitionStoragePtr> remapped;
  remapped.reserve(partitions);
  while (auto item = jobs.next()) {
    // Returns without waiting for the remaining jobs, which is why each job owns what it uses. No
    // part file has been written yet at this point.
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    remapped.push_back(std::move(**item));
  }

  // One entry per partition, including those that lose all their rows, because the merge takes the
  // partition count from this list.
  builder.partition_sizes.assign(partitions, PartitionSize{0, 0});
  // The same batch without rows serves as every partition's sub-index, so it is made once outside
  // the loop.
  const columnar::RecordBatchRef sub_index = quarn_index::flat_index_batch();
  for (std::size_t p = 0; p < remapped.size(); ++p) {
    QUARN_ASSIGN_OR_RETURN(std::vector<columnar::RecordBatchRef> batches,
                           remapped[p]->to_batches());
    // The first batch supplies the file's schema, so at least one is required. A partition whose
    // rows are all deleted must therefore still give a batch, with zero rows.
    if (batches.empty())
      return quarn_index::index_error("a remapped partition storage without batches");
    QUARN_ASSIGN_OR_RETURN(std::uint64_t stored,
                           write_part_file(builder.temp_path().child(storage_part_name(p)),
                                           batches.front()->schema(), batches));
    QUARN_ASSIGN_OR_RETURN(std::uint64_t indexed,
                           write_part_file(builder.temp_path().child(index_part_name(p)),
                                           sub_index->schema(), {sub_index}));
    // Stored rows come first and sub-index rows second, as the merge expects. A partition of 100
    // rows that loses 3 is recorded as {97, 0}.
    builder.partition_sizes[p] = PartitionSize{stored, indexed};
  }
  // An index with no partitions also gets here, with an empty size list, and the merge refuses it.
  return ivf_index_merge_partitions(builder);
}

}  // namespace quarn
