#include "quarn/index/vector/ivf/remap.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/runtime/buffered.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_writer.h"
#include "quarn/index/vector/ivf/legacy_file.h"
#include "quarn/index/vector/open.h"

namespace quarn {

using quarn_core::QuarnError;
namespace {

using quarn_index::VectorIndexPtr;

QuarnError not_pq_error() {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError("Remapping a non-pq sub-index")));
}

struct PageTask {
  uint64_t offset = 0;
  uint32_t rows = 0;
};

// The remapped page's rows: one batch of `_rowid` and row-major `__pq_code`.
Result<LegacyPqPage> page_rows(const quarn_index::VectorIndexOps& page) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::BatchStream stream, page.to_batch_stream(true));
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    const columnar::RecordBatch& batch = ***item;
    const auto* row_ids = columnar::as<columnar::UInt64Array>(*batch.column_by_name("_rowid"));
    const auto code_column = batch.column_by_name(quarn_index::kPqCodeColumn);
    const auto* list =
        code_column ? columnar::as<columnar::FixedSizeListArray>(*code_column) : nullptr;
    const auto* code_values = list ? columnar::as<columnar::UInt8Array>(*list->values()) : nullptr;
    if (row_ids == nullptr || code_values == nullptr) return std::unexpected(not_pq_error());
    const auto id_values = row_ids->values();
    ids.insert(ids.end(), id_values.begin(), id_values.end());
    const auto all = code_values->values();
    const auto width = size_t(list->list_size());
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
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader, quarn_io::open_object_reader(store, old_file));
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_io::ObjectWriter::create(store, new_file));
  std::vector<PageTask> tasks;
  const size_t pages = std::min(old.ivf.offsets.size(), old.ivf.lengths.size());
  tasks.reserve(pages);
  for (size_t p = 0; p < pages; ++p) tasks.push_back({old.ivf.offsets[p], old.ivf.lengths[p]});
  using TaskStream = runtime::Stream<PageTask, QuarnError>;
  auto remapped = runtime::buffered(
      TaskStream::from_values(std::move(tasks)), store.io_parallelism, quarn_io::io_pool(),
      [&](PageTask task) { return remap(reader, task.offset, task.rows); },
      [](runtime::JoinError e) { return quarn_core::join_error_to_quarn_error(std::move(e)); });
  quarn_index::IvfModel ivf{old.ivf.centroids, {}, {}};
  while (auto item = remapped.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    if (!old.pq) return std::unexpected(not_pq_error());
    const LegacyPqPage& page = **item;
    QUARN_TRY(write_legacy_pq_page(*writer, ivf, old.pq->num_sub_vectors, page.row_ids->values(),
                                   page.codes->values()));
  }
  LegacyIvfPqMetadata metadata;
  metadata.name = old.name;
  metadata.column = old.column;
  metadata.dimension = old.ivf.centroids ? uint32_t(old.ivf.centroids->list_size()) : 0;
  metadata.dataset_version = old.dataset_version;
  metadata.metric_type = old.metric_type;
  metadata.ivf = std::move(ivf);
  if (!old.pq) return std::unexpected(not_pq_error());
  metadata.pq = *old.pq;
  return finish_legacy_ivf_pq_file(*writer, metadata);
}

LegacyPageRemap sub_index_page_remap(VectorIndexPtr sub_index,
                                     const quarn_index::RowIdMapping& mapping) {
  return [sub_index = std::move(sub_index), &mapping](const quarn_io::ReaderPtr& reader,
                                                      uint64_t offset,
                                                      uint32_t rows) -> Result<LegacyPqPage> {
    QUARN_ASSIGN_OR_RETURN(quarn_index::BoxedVectorIndex page,
                           sub_index->load(reader, offset, rows));
    QUARN_TRY(page->remap(mapping));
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
  QUARN_TRY(index->check_can_remap());
  const auto* legacy = dynamic_cast<const LegacyIvfRemapSource*>(index.get());
  if (legacy == nullptr) {
    return index->remap_to(index, *dataset.object_store, mapping, std::string(column),
                           quarn_index::vector_index_folder(dataset.base, new_id));
  }
  LegacyIvfPqSource old{
      old_metadata.name,    std::string(column), old_metadata.dataset_version,
      index->metric_type(), index->ivf_model(),  legacy->legacy_product_quantizer()};
  return rewrite_legacy_ivf_pq_file(*dataset.object_store,
                                    quarn_index::vector_index_file(dataset.base, old_id),
                                    quarn_index::vector_index_file(dataset.base, new_id), old,
                                    sub_index_page_remap(legacy->legacy_sub_index(), mapping));
}

}  // namespace quarn
