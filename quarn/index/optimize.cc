/*
 * Folds the deltas of each index into new index files and commits the outcome. `optimize_indices`
 * groups the records of one table version by name and passes each group to `merge_delta_indices`,
 * which opens the deltas, checks that they share a type and takes a scalar or a vector path. Both
 * paths return the new uuid, the fragments it covers and the deltas it replaces. Merges read the
 * snapshot taken at the start, and the single commit comes after the last of them, so a merge that
 * fails leaves the table's index list as it was.
 */
#include "quarn/index/optimize.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/query/logical_expr.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/v3/shuffler.h"
#include "quarn-io/object_writer.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/optimize/rewrite.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/create.h"
#include "quarn/index/load.h"
#include "quarn/index/metadata.h"
#include "quarn/index/scalar_build.h"
#include "quarn/index/store.h"
#include "quarn/index/training_source.h"
#include "quarn/index/vector/builder.h"
#include "quarn/index/vector/hnsw/ivf_hnsw_partitions.h"
#include "quarn/index/vector/hnsw/legacy_hnsw.h"
#include "quarn/index/vector/ivf/legacy_file.h"
#include "quarn/index/vector/ivf/merge.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/index/vector/pq_partitions.h"
#include "quarn/manifest_builder.h"
#include "quarn/transaction.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_index::EngineIndexType;
using quarn_index::QuantizationType;
using quarn_index::SubIndexKind;

namespace {

std::unexpected<QuarnError> index_error(std::string message) {
  return std::unexpected(QuarnError::index(std::move(message)));
}

// A record without a bitmap counts as covering nothing, not as an error. For the first delta of a
// scalar group this means that every fragment is scanned again.
Result<quarn_core::Bitmap32> bitmap_of(const IndexMetadata& index) {
  if (!index.fragment_bitmap) return quarn_core::Bitmap32();
  return parse_fragment_bitmap(*index.fragment_bitmap);
}

// The records in their debug form, as a list: "[IndexMetadata { … }, …]".
std::string deltas_debug(const std::vector<IndexMetadata>& deltas) {
  // The list is cut out of the debug text of a whole operation built around the records. The tail
  // is searched from the back: nothing is removed here, so its last occurrence is the real one,
  // even if a record's own text contains the same words.
  const std::string operation = operation_debug(CreateIndex{deltas, {}});
  const std::string_view head = "new_indices: ", tail = ", removed_indices:";
  const size_t start = operation.find(head);
  const size_t end = operation.rfind(tail);
  // If either marker is absent, the whole operation's text is returned, which still serves the
  // error message it goes into.
  if (start == std::string::npos || end == std::string::npos || end < start) return operation;
  return operation.substr(start + head.size(), end - start - head.size());
}

quarn_core::Bitmap32 ids_of(const std::vector<quarn_table::Fragment>& fragments) {
  quarn_core::Bitmap32 ids;
  for (const quarn_table::Fragment& fragment : fragments) ids.add(uint32_t(fragment.id));
  return ids;
}

// The rows of `fragments` as (column, `_rowid`) batches.
Result<quarn_index::BatchStream> scan_new_rows(const DatasetPtr& dataset, const std::string& column,
                                               std::vector<quarn_table::Fragment> fragments,
                                               bool ordered, bool not_null) {
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
  scanner.set_with_row_id();
  scanner.set_fragments(std::move(fragments));
  if (ordered) scanner.set_order_by(std::vector<ColumnOrder>{ColumnOrder::asc_nulls_first(column)});
  QUARN_TRY(project_by_column_names(scanner, {column}));
  // `merge_vector` asks for this on nullable columns, so rows without a vector never reach the
  // builders. `merge_scalar` does not, so null rows are passed to the scalar index with the
  // others.
  if (not_null) {
    scanner.filter = ScanFilter::expression(
        query::IsExpr{query::IsExpr::Kind::NotNull, query::col(column)});
  }
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream scan, scanner_stream(scanner));
  return engine_errors(std::move(scan.batches));
}

// The kinds whose index answers exactly from what it holds and that can be trained anew.
std::optional<ScalarIndexKind> retrainable_kind(EngineIndexType type) {
  // For a type that falls to the default, `merge_scalar` skips the check for stale entries and
  // goes straight to the update.
  switch (type) {
    case EngineIndexType::BTree:
      return ScalarIndexKind::BTree;
    case EngineIndexType::Bitmap:
      return ScalarIndexKind::Bitmap;
    case EngineIndexType::LabelList:
      return ScalarIndexKind::LabelList;
    default:
      return std::nullopt;
  }
}

// True when `index` may still hold entries of a live fragment that `covered` leaves out: a
// fragment whose indexed column was rewritten in place left the coverage, but its old
// values are still in the index. Row addresses name their fragment; stable row ids do not,
// so there any uncovered fragment counts.
Result<bool> holds_uncovered_rows(const Dataset& dataset, const quarn_index::ScalarIndexOps& index,
                                  const quarn_core::Bitmap32& covered,
                                  const std::vector<quarn_table::Fragment>& uncovered) {
  // With no uncovered fragment there can be no stale entry, so the index need not be asked.
  if (uncovered.empty()) return false;
  if (uses_stable_row_ids(*dataset.manifest)) return true;
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 held, index.calculate_included_frags());
  // Take coverage {1, 2, 3}, an index that holds rows of {1, 2, 3, 5}, and uncovered fragments 5
  // and 8. Fragment 5 is held but not covered, so its entries are old and the answer is true.
  // Fragment 8 alone would give false: it is simply new, and its rows can be added.
  for (const quarn_table::Fragment& fragment : uncovered) {
    if (fragment.id <= UINT32_MAX && held.contains(uint32_t(fragment.id)) &&
        !covered.contains(uint32_t(fragment.id))) {
      return true;
    }
  }
  return false;
}

// A scalar group is rebuilt whole: the first delta's entries and the rows of every
// fragment it does not cover (those of the later deltas included), so the new version
// replaces every delta and claims only fragments whose rows it holds. Where the first
// delta still holds old values of a fragment it no longer covers, the index is trained
// anew over the whole table instead, so that no stale entry survives.
Result<DeltaMergeResult> merge_scalar(const DatasetPtr& dataset, const std::string& column,
                                      const std::vector<IndexMetadata>& deltas,
                                      EngineIndexType type) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 first, bitmap_of(deltas.front()));
  // With fragments 0 to 4, a first delta covering {0, 1} and a second covering {2, 3}, the missing
  // ones are 2, 3 and 4. The rows of 2 and 3 are read again from the table, because the second
  // delta's entries are not merged.
  std::vector<quarn_table::Fragment> missing;
  for (const quarn_table::Fragment& fragment : *dataset->manifest->fragments) {
    if (fragment.id > UINT32_MAX || !first.contains(uint32_t(fragment.id)))
      missing.push_back(fragment);
  }
  DeltaMergeResult result;
  // Must be taken here, since `missing` is moved into the scan further down.
  result.fragments = ids_of(missing);
  for (const IndexMetadata& delta : deltas) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered, bitmap_of(delta));
    result.fragments |= covered;
  }
  QUARN_ASSIGN_OR_RETURN(
      ScalarIndexPtr index,
      load_index_cached(*dataset, column, base::Uuid(deltas.front().uuid).to_string()));
  result.uuid = base::Uuid::new_v4();
  // The whole group is replaced, whatever `num_indices_to_merge` says; the options are not even
  // passed to this function. The caller therefore keeps none of the group's old records.
  result.replaced = deltas;
  const std::optional<ScalarIndexKind> retrainable = retrainable_kind(type);
  if (retrainable) {
    QUARN_ASSIGN_OR_RETURN(bool stale, holds_uncovered_rows(*dataset, *index, first, missing));
    // Training writes a complete index under the new uuid, so the coverage widens to all live
    // fragments. Returning here matters: the update below would start again from the first delta
    // and bring its stale entries back.
    if (stale) {
      QUARN_TRY(build_scalar_index(dataset, column, result.uuid.to_string(), *retrainable));
      result.fragments |= ids_of(*dataset->manifest->fragments);
      return result;
    }
  }
  // Only the B-tree merges its new rows in order; the other kinds take them as they come,
  // and a label list's lists have no order at all.
  QUARN_ASSIGN_OR_RETURN(quarn_index::BatchStream rows,
                         scan_new_rows(dataset, column, std::move(missing),
                                       /*ordered=*/type == EngineIndexType::BTree,
                                       /*not_null=*/false));
  // The store belongs to the new uuid, so the update is given a destination apart from the first
  // delta's own files.
  QUARN_ASSIGN_OR_RETURN(IndexStorePtr store, index_store_for(*dataset, result.uuid.to_string()));
  QUARN_TRY(index->update(std::move(rows), *store));
  return result;
}

// Merges the last `num_indices_to_merge` deltas and the unindexed fragments into one new delta,
// leaving the earlier deltas in place. With five deltas and a setting of 2, the loop starts at 3,
// the coverage is that of deltas 3 and 4 plus the new fragments, and those two deltas are
// replaced. With a setting of 0 nothing is replaced and the new rows become a delta of their own.
Result<DeltaMergeResult> merge_vector(const DatasetPtr& dataset, const quarn_core::Field& field,
                                      const std::string& column,
                                      const std::vector<IndexMetadata>& deltas,
                                      const std::vector<IndexCorePtr>& opened,
                                      std::vector<quarn_table::Fragment> new_fragments,
                                      const OptimizeOptions& options) {
  DeltaMergeResult result;
  result.fragments = ids_of(new_fragments);
  // The minimum is taken in 64 bits, so a huge setting is capped by the number of deltas before
  // the cast. `optimize_vector_deltas` computes the same count, and the two must agree, or the
  // coverage claimed here would not match the deltas replaced.
  const size_t merged = size_t(std::min<uint64_t>(deltas.size(), options.num_indices_to_merge));
  for (size_t i = deltas.size() - merged; i < deltas.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered, bitmap_of(deltas[i]));
    result.fragments |= covered;
  }
  std::optional<quarn_index::BatchStream> rows;
  // Without new fragments `rows` stays absent, which is not the same as an empty stream: the
  // legacy path chooses its partition writer by it.
  if (!new_fragments.empty()) {
    QUARN_ASSIGN_OR_RETURN(rows, scan_new_rows(dataset, column, std::move(new_fragments),
                                               /*ordered=*/false, /*not_null=*/field.nullable));
  }
  std::vector<quarn_index::VectorIndexPtr> vectors;
  // All opened deltas are passed on, not just those to be merged, because the first one supplies
  // the model even when it stays in place itself.
  for (const IndexCorePtr& index : opened) {
    QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr vector, index->as_vector_index());
    vectors.push_back(std::move(vector));
  }
  QUARN_ASSIGN_OR_RETURN(auto made,
                         optimize_vector_deltas(dataset, std::move(rows), column, vectors, options));
  result.uuid = made.first;
  // The second value counts the deltas taken in from the end, so the replaced records are the tail
  // of the list.
  result.replaced.assign(deltas.end() - ptrdiff_t(made.second), deltas.end());
  return result;
}

// Writes a new file in the legacy IVF-PQ layout, reusing the centroids, metric and quantizer of
// the first delta, so nothing is trained. The partitions go to the writer first and the metadata
// last, as the metadata carries the `ivf` model that goes with the partitions just written.
Result<void> merge_legacy_pq(const DatasetPtr& dataset, const LegacyIVFIndex& first,
                             const quarn_index::ProductQuantizer& pq,
                             std::optional<quarn_index::BatchStream> new_rows,
                             const std::string& column,
                             std::span<const quarn_index::VectorIndexPtr> merged,
                             const std::string& uuid) {
  std::vector<std::shared_ptr<const LegacyIVFIndex>> existing;
  for (const quarn_index::VectorIndexPtr& delta : merged) {
    // A delta of another layout cannot be merged here. This check and the one for centroids come
    // before the writer is created, so a refusal starts no output file.
    auto legacy = std::dynamic_pointer_cast<const LegacyIVFIndex>(delta);
    if (!legacy) return index_error("optimizing vector index: deltas mix the legacy and current layouts");
    existing.push_back(std::move(legacy));
  }
  // Only the centroids carry over: the partitions' offsets are those of the new file.
  quarn_index::IvfModel ivf;
  ivf.centroids = first.ivf_model().centroids;
  if (!ivf.centroids) return index_error("optimizing vector index: the first delta has no centroids");

  const objstore::Path path = quarn_index::vector_index_file(dataset->base, uuid);
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_io::ObjectWriter::create(*dataset->object_store, path));
  // The message names the index as its first delta's record does.
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> record,
                         find_index_by_uuid(*dataset, first.uuid()));
  if (new_rows) {
    // The rows are our own scan: the vector column, then `_rowid`; only the names are read.
    auto schema = columnar::Schema::make(
        {columnar::Field::make(column, columnar::DataType::float32()),
         columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64())});
    IvfPqPartitionOptions partition_options;
    // The range runs from 0 to the number of centroids, so one pass builds the partitions of the
    // whole index.
    partition_options.partition_range = {0, uint32_t(ivf.centroids->length())};
    QUARN_TRY(build_ivf_pq_partitions(*writer, *schema, std::move(*new_rows), column, ivf, pq,
                                      first.metric_type(), partition_options, existing));
  } else {
    // With no rows to assign or encode, the partitions come from the existing deltas alone.
    QUARN_TRY(write_pq_partitions(*writer, ivf, std::nullopt, existing));
  }
  LegacyIvfPqMetadata metadata;
  // When no record has the first delta's uuid, the name is made from the column: "vec" gives
  // "vec_idx".
  metadata.name = record ? record->name : column + "_idx";
  metadata.column = column;
  metadata.dimension = uint32_t(pq.dimension);
  metadata.dataset_version = dataset->version();
  metadata.metric_type = first.metric_type();
  metadata.ivf = std::move(ivf);
  metadata.pq = pq;
  return finish_legacy_ivf_pq_file(*writer, metadata);
}

// Drives an `IvfIndexBuilder` for the current layout. The first delta supplies the centroids,
// quantizer and metric, so the new index stays comparable with the deltas that are kept, and no
// model is trained. The last three calls share their state through the builder and must keep their
// order: the new rows are shuffled, the partitions are built, and these are then merged with the
// existing ones.
Result<void> merge_current(const DatasetPtr& dataset, const quarn_index::VectorIndexOps& first,
                           std::optional<quarn_index::BatchStream> new_rows,
                           const std::string& column,
                           std::vector<quarn_index::VectorIndexPtr> merged,
                           const std::string& uuid) {
  const quarn_index::QuantizerKind quantizer = first.quantizer();
  const auto [sub_index, quantization] = first.sub_index_type();
  // Plain and binary flat quantizers are not told apart by the pair of types alone, so the
  // quantizer variant itself is tested and passed as a flag.
  QUARN_ASSIGN_OR_RETURN(
      IvfPair pair,
      optimize_builder_pair(sub_index, quantization,
                            std::holds_alternative<quarn_index::FlatBinQuantizer>(quantizer)));
  quarn_index::IvfModel ivf = first.ivf_model();
  if (!ivf.centroids) return index_error("optimizing vector index: the first delta has no centroids");
  // The shuffle's files live in a folder of their own, removed with the shuffler.
  QUARN_ASSIGN_OR_RETURN(auto shuffler, quarn_index::FileShuffler::create(
                                            std::nullopt, size_t(ivf.centroids->length())));
  SubIndexBuildParams sub_index_params;
  if (has_hnsw_sub_index(pair)) {
    // These settings are fixed here and not read from the first delta, so a merge builds its
    // graphs with them even if the index was created with others. Pairs without a graph leave the
    // parameters at their default.
    quarn_index::HnswBuildParams hnsw;
    hnsw.max_level = 7;
    hnsw.m = 20;
    hnsw.ef_construction = 150;
    hnsw.prefetch_distance = 2;
    sub_index_params = hnsw;
  }
  IvfIndexBuilder builder;
  QUARN_ASSIGN_OR_RETURN(builder.temp_folder, quarn_index::TempFolder::create("quarn-ivf-optimize"));
  builder.pair = pair;
  builder.store = std::make_shared<quarn_io::ObjectStore>(*dataset->object_store);
  builder.column = column;
  builder.index_dir = quarn_index::vector_index_folder(dataset->base, uuid);
  builder.distance_type = first.metric_type();
  builder.dataset = dataset;
  builder.shuffler = ShufflerRef(std::move(shuffler));
  builder.sub_index_params = std::move(sub_index_params);
  // `ivf` is moved away here; the shuffler above had to read the number of centroids first.
  ivf_builder_set_ivf(builder, std::move(ivf));
  ivf_builder_set_quantizer(builder, quantizer);
  ivf_builder_set_existing_indices(builder, std::move(merged));
  QUARN_TRY(ivf_builder_shuffle_data(builder, std::move(new_rows)));
  QUARN_TRY(ivf_builder_build(builder));
  return ivf_index_merge_partitions(builder);
}

}  // namespace

// Two names and a setting of 1 give: OptimizeOptions { num_indices_to_merge: 1, index_names:
// Some(["a", "b"]) }. An absent list prints as None and an empty one as Some([]), which matters
// because the two select different indices. Names are quoted but not escaped.
std::string optimize_options_debug(const OptimizeOptions& options) {
  std::string names = "None";
  if (options.index_names) {
    std::vector<std::string> quoted;
    for (const std::string& name : *options.index_names) quoted.push_back(fmt::format("\"{}\"", name));
    names = fmt::format("Some([{}])", fmt::join(quoted, ", "));
  }
  return fmt::format("OptimizeOptions {{ num_indices_to_merge: {}, index_names: {} }}",
                     options.num_indices_to_merge, names);
}

// Five builder pairs can come out of this. `binary` counts just for flat over flat and is ignored
// elsewhere. Any other combination, such as a graph over unquantized vectors, is an index error
// that names both parts.
Result<IvfPair> optimize_builder_pair(SubIndexKind sub_index, QuantizationType quantizer,
                                      bool binary) {
  if (sub_index == SubIndexKind::Flat && quantizer == QuantizationType::Flat)
    return binary ? IvfPair::FlatFlatBin : IvfPair::FlatFlat;
  if (sub_index == SubIndexKind::Flat && quantizer == QuantizationType::Product)
    return IvfPair::FlatPq;
  if (sub_index == SubIndexKind::Hnsw && quantizer == QuantizationType::Product)
    return IvfPair::HnswPq;
  if (sub_index == SubIndexKind::Hnsw && quantizer == QuantizationType::Scalar)
    return IvfPair::HnswSq;
  return index_error(fmt::format("optimizing vector index: unsupported index type IVF_{}_{}",
                                 quarn_index::to_string(sub_index),
                                 quarn_index::to_string(quantizer)));
}

// Writes one new vector index and returns its uuid with the number of deltas it took in, counted
// from the end of `deltas`. The type of the first delta selects the path: legacy with a product
// quantizer, legacy over a graph, or the current layout. That first delta provides the model on
// each path, whether or not it is among the merged ones.
Result<std::pair<base::Uuid, uint64_t>> optimize_vector_deltas(
    const DatasetPtr& dataset, std::optional<quarn_index::BatchStream> new_rows,
    const std::string& column, const std::vector<quarn_index::VectorIndexPtr>& deltas,
    const OptimizeOptions& options) {
  if (deltas.empty()) return index_error("optimizing vector index: no existing index found");
  const size_t m = size_t(std::min<uint64_t>(deltas.size(), options.num_indices_to_merge));
  // With three deltas and a setting of 1, this spans just the third; with a setting of 0 it is
  // empty.
  const std::span<const quarn_index::VectorIndexPtr> merged(deltas.end() - ptrdiff_t(m),
                                                            deltas.end());
  const base::Uuid uuid = base::Uuid::new_v4();
  const std::string uuid_text = uuid.to_string();
  if (const auto* legacy = dynamic_cast<const LegacyIVFIndex*>(deltas.front().get())) {
    if (std::optional<quarn_index::ProductQuantizer> pq = legacy->legacy_product_quantizer()) {
      QUARN_TRY(merge_legacy_pq(dataset, *legacy, *pq, std::move(new_rows), column, merged,
                                uuid_text));
    } else if (const auto* hnsw =
                   dynamic_cast<const LegacyHNSWIndex*>(legacy->sub_index().get())) {
      // The graph layout needs two files under the same uuid, the index and its auxiliary file,
      // and both writers are handed over to the callee.
      QUARN_ASSIGN_OR_RETURN(
          auto index_writer,
          quarn_io::ObjectWriter::create(*dataset->object_store,
                                         quarn_index::vector_index_file(dataset->base, uuid_text)));
      QUARN_ASSIGN_OR_RETURN(auto auxiliary_writer,
                             quarn_io::ObjectWriter::create(
                                 *dataset->object_store,
                                 quarn_index::vector_auxiliary_file(dataset->base, uuid_text)));
      // This path receives the full list and the raw setting instead of the `merged` span, so the
      // choice of deltas is left to the callee. The count returned below is still `m`, and it
      // decides which records the caller drops.
      QUARN_TRY(write_ivf_hnsw_partitions(dataset, column, std::move(index_writer),
                                          std::move(auxiliary_writer), *legacy, *hnsw, deltas,
                                          std::move(new_rows), options.num_indices_to_merge));
    } else {
      return index_error("optimizing vector index: the sub index isn't PQ or HNSW");
    }
  } else {
    QUARN_TRY(merge_current(dataset, *deltas.front(), std::move(new_rows), column,
                            std::vector<quarn_index::VectorIndexPtr>(merged.begin(), merged.end()),
                            uuid_text));
  }
  return std::pair<base::Uuid, uint64_t>(uuid, m);
}

// Expects the deltas of one index, in list order. The column comes from the first field of the
// first delta, and the opened indices, not the records, tell which type the group has.
Result<DeltaMergeResult> merge_delta_indices(const DatasetPtr& dataset,
                                             const std::vector<IndexMetadata>& deltas,
                                             const OptimizeOptions& options) {
  if (deltas.empty()) return index_error("Append index: no previous index found");
  // A delta that lists no fields is looked up as -1 instead of reading the front of an empty list.
  const int32_t field_id = deltas.front().fields.empty() ? -1 : deltas.front().fields.front();
  const quarn_core::Schema& schema = dataset->manifest->schema;
  const std::optional<std::string> column = field_path_of_id(schema, field_id);
  if (!column) return index_error(fmt::format("Append index: column {} does not exist", field_id));
  const quarn_core::Field* field = quarn_core::field_by_path(schema, *column);
  if (!field) return index_error(fmt::format("Append index: column {} does not exist", field_id));

  std::vector<IndexCorePtr> opened;
  for (const IndexMetadata& delta : deltas) {
    QUARN_ASSIGN_OR_RETURN(IndexCorePtr index,
                           open_any_index(*dataset, *column, base::Uuid(delta.uuid).to_string()));
    opened.push_back(std::move(index));
  }
  const EngineIndexType type = opened.front()->index_type();
  // Comparing neighbours is enough: if no pair differs, every delta has the type of the first. A
  // single delta skips the loop.
  for (size_t i = 1; i < opened.size(); ++i) {
    if (opened[i]->index_type() != opened[i - 1]->index_type()) {
      return index_error("Append index: invalid index deltas: " + deltas_debug(deltas));
    }
  }
  // Just the vector path uses this list. A scalar group finds its own from the first delta's
  // coverage, because it must also rescan the rows that later deltas cover.
  QUARN_ASSIGN_OR_RETURN(std::vector<quarn_table::Fragment> new_fragments,
                         unindexed_fragments(*dataset, deltas.front().name));
  if (quarn_index::is_scalar_index_type(type)) return merge_scalar(dataset, *column, deltas, type);
  if (quarn_index::is_vector_index_type(type)) {
    return merge_vector(dataset, *field, *column, deltas, opened, std::move(new_fragments), options);
  }
  return index_error(
      fmt::format("Append index: invalid index type: {}", quarn_index::to_string(type)));
}

Result<void> optimize_indices(Dataset& dataset, const OptimizeOptions& options) {
  // A copy shared by all merges, so they read one version while `dataset` stays untouched until
  // the commit.
  auto snapshot = std::make_shared<const Dataset>(dataset);
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(*snapshot));
  std::optional<std::set<std::string, std::less<>>> wanted;
  // An absent list selects every index. An empty list selects none: the set exists but contains no
  // name, no group forms, and the function returns without a commit.
  if (options.index_names) wanted.emplace(options.index_names->begin(), options.index_names->end());
  // Groups are handled in name order, while the deltas inside a group keep the order of the stored
  // list. That order matters, since the first delta gives the model and the last ones are merged.
  std::map<std::string, std::vector<IndexMetadata>> groups;
  for (const IndexMetadata& index : *indices) {
    if (wanted && !wanted->contains(index.name)) continue;
    groups[index.name].push_back(index);
  }

  CreateIndex operation;
  for (const auto& [name, deltas] : groups) {
    QUARN_ASSIGN_OR_RETURN(DeltaMergeResult merged, merge_delta_indices(snapshot, deltas, options));
    quarn_core::Bitmap32 fragments = std::move(merged.fragments);
    // Ensures that the new record covers whatever the replaced ones did. Fragments the merge has
    // already added do no harm in a union.
    for (const IndexMetadata& replaced : merged.replaced) {
      QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered, bitmap_of(replaced));
      fragments |= covered;
    }
    // The name, fields and details carry over from the newest delta, although the model came from
    // the first.
    const IndexMetadata& last = deltas.back();
    IndexMetadata record;
    record.uuid = merged.uuid.bytes();
    record.name = last.name;
    record.fields = last.fields;
    record.index_details = last.index_details;
    // The version whose rows were read, not the one the commit is about to create.
    record.dataset_version = snapshot->version();
    record.fragment_bitmap = serialize_fragment_bitmap(fragments);
    operation.removed_indices.insert(operation.removed_indices.end(), merged.replaced.begin(),
                                     merged.replaced.end());
    // With five deltas of which two are replaced, three are kept: the first three records are
    // listed again, followed by the new one, and the last two go to the removed list. This relies
    // on the replaced deltas being the tail of the group. A scalar group replaces all of its
    // deltas, so nothing is kept.
    const size_t kept = deltas.size() - merged.replaced.size();
    operation.new_indices.insert(operation.new_indices.end(), deltas.begin(),
                                 deltas.begin() + ptrdiff_t(kept));
    operation.new_indices.push_back(std::move(record));
  }
  // Each group adds a record, so an empty list means that no index was selected. This is a success
  // and makes no new table version.
  if (operation.new_indices.empty()) return {};
  return commit_index_transaction(dataset,
                                  new_transaction(dataset.version(), std::move(operation)));
}

}  // namespace quarn
