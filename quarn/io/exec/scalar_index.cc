/*
 * Turns scalar index answers into row ids for a query plan. One node emits an index result as a
 * serialized pair of allow and block lists, one lists the matching row ids of a set of fragments,
 * and one looks up the keys of its input batches. The last two combine the index answer with the
 * deletion mask and pass it to `mask_row_ids`, which knows whether ids are stable or are
 * addresses. Index work starts when a stream is first pulled, not in `execute`, so its errors
 * arrive as stream items. The streams capture what they need by value or shared pointer and don't
 * depend on the node staying alive.
 */
#include "quarn/io/exec/scalar_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/base/immortal.h"
#include "platform/base/uuid.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/rowids_edit.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/rowids.h"
#include "quarn/dataset/table_provider.h"
#include "quarn/index/prefilter.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using quarn_index::MaskOutcome;
using quarn_index::ScalarIndexExpr;

// Finds the column's index in the dataset's metadata, then opens it through the cache under its
// UUID. A missing index is an internal error and not a user error, because a plan that queries an
// index should only exist where there is one.
Result<ScalarIndexPtr> load_index(const Dataset& dataset, std::string_view column) {
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                         load_scalar_index_for_column(dataset, column));
  if (!index) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Scanner created plan for index query on {} but no index on dataset for "
                    "that column",
                    column)));
  }
  return load_index_cached(dataset, column, base::Uuid(index->uuid).to_string());
}

namespace {

// The single column is nullable because an absent list is written as a null row. The
// function-local static is built once, on first use, also when several threads ask at the same
// time.
const columnar::SchemaRef& selection_schema() {
  static const base::Immortal<columnar::SchemaRef> schema(columnar::Schema::make(
      {columnar::Field::make("result", columnar::DataType::binary(), /*nullable=*/true)}));
  return *schema;
}

const columnar::SchemaRef& row_id_schema() {
  static const base::Immortal<columnar::SchemaRef> schema(columnar::Schema::make(
      {columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64(),
                             /*nullable=*/true)}));
  return *schema;
}

// Both index-only nodes produce their result in one evaluation, and the key lookup reads one input
// stream, so there is nothing to spread over more partitions.
query::PlanProperties one_partition() {
  query::PlanProperties properties;
  properties.partitioning = query::Partitioning::round_robin(1);
  return properties;
}

// Uses the caller's loader if there is one, otherwise one that reads from `dataset`. The dataset
// must still be set at this point, so the `make` functions call this before they move it into the
// node.
ScalarIndexLoaderPtr loader_or_default(ScalarIndexLoaderPtr loader, const DatasetPtr& dataset) {
  return loader ? std::move(loader) : std::make_shared<const DatasetIndexLoader>(dataset);
}

query::QueryError execution_error(const QuarnError& error) {
  return quarn_core::quarn_error_to_sql_error(error);
}

// Reports an index answer of a kind that a node can't use yet, as a not-supported error rather
// than an internal one.
QuarnError not_yet(std::string_view what) {
  return QuarnError::not_supported(quarn_core::make_boxed_error(
      quarn_core::MessageError(fmt::format("not yet implemented: {}", what))));
}

// One pass of `work` on the first pull, then its items; nothing after an error.
query::RecordBatchStream once_stream(
    std::move_only_function<Result<std::vector<RecordBatchRef>>()> work,
    std::shared_ptr<query::Metrics> metrics) {
  // Held through a shared pointer by the stream's callback. `work` runs at most once, `next` is
  // the batch to hand out, and the batches stay referenced here until the stream is dropped.
  struct State {
    std::move_only_function<Result<std::vector<RecordBatchRef>>()> work;
    std::vector<RecordBatchRef> batches;
    size_t next = 0;
    bool started = false;
    bool failed = false;
  };
  auto state = std::make_shared<State>();
  state->work = std::move(work);
  return query::metered(query::RecordBatchStream::from_fn([state]() -> query::RecordBatchItem {
                          // Checked before anything else, so a failed pass yields its error once
                          // and then the end of the stream, without running `work` again.
                          if (state->failed) return std::nullopt;
                          if (!state->started) {
                            state->started = true;
                            auto made = state->work();
                            if (!made) {
                              state->failed = true;
                              return std::unexpected(execution_error(made.error()));
                            }
                            state->batches = std::move(*made);
                          }
                          if (state->next >= state->batches.size()) return std::nullopt;
                          return state->batches[state->next++];
                        }),
                        std::move(metrics));
}

Result<RecordBatchRef> row_id_batch(std::vector<uint64_t> ids) {
  // Taken before `ids` is moved. Inside the call below the order of argument evaluation is
  // unspecified, and the size could be read from a vector that is already empty.
  const int64_t n = int64_t(ids.size());
  auto batch = columnar::RecordBatch::make(row_id_schema(),
                                           {columnar::UInt64Array::from(std::move(ids))}, n);
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::move(*batch);
}

// Decides what a row id means throughout `mask_row_ids`: with the flag it is a number assigned by
// the fragments' row-id sequences, without it the row's address.
bool stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
}

quarn_core::Bitmap32 fragment_id_bitmap(const std::vector<quarn_table::Fragment>& fragments) {
  quarn_core::Bitmap32 ids;
  for (const quarn_table::Fragment& fragment : fragments) ids.add(uint32_t(fragment.id));
  return ids;
}

Result<uint64_t> physical_rows_of(const quarn_table::Fragment& fragment) {
  // A fragment without a recorded row count is an error. Treating it as empty would silently drop
  // its rows from the result.
  if (!fragment.physical_rows) {
    return std::unexpected(QuarnError::internal("Fragment doesn't have physical rows recorded"));
  }
  return *fragment.physical_rows;
}

// Every row address of the fragments, in list order, kept where `keep` holds.
template <class Keep>
Result<std::vector<uint64_t>> addresses_where(const std::vector<quarn_table::Fragment>& fragments,
                                              Keep keep) {
  // Walks each offset up to the physical row count, so the cost follows the size of the fragments
  // and not the number of rows kept. Fragments 3 and 5 with two rows each are tried as (3,0),
  // (3,1), (5,0), (5,1).
  std::vector<uint64_t> out;
  for (const quarn_table::Fragment& fragment : fragments) {
    QUARN_ASSIGN_OR_RETURN(uint64_t rows, physical_rows_of(fragment));
    for (uint64_t offset = 0; offset < rows; ++offset) {
      const uint64_t address = quarn_core::row_address(uint32_t(fragment.id), uint32_t(offset));
      if (keep(address)) out.push_back(address);
    }
  }
  return out;
}

// The allow list's ids in its own order where it can list them; otherwise the addresses
// of the list's fragments it holds.
Result<std::vector<uint64_t>> allowed_ids(const std::vector<quarn_table::Fragment>& fragments,
                                          const RowIdTreeMap& allow) {
  // Listing directly costs only as much as there are ids. The scan over the fragments is left for
  // lists that can't enumerate themselves.
  if (std::optional<std::vector<uint64_t>> ids = allow.row_ids()) return std::move(*ids);
  return addresses_where(fragments, [&](uint64_t a) { return allow.contains(a); });
}

}  // namespace

// Lists the ids of `fragments` that the mask lets through: those on the allow list, or all of them
// when there is none, minus the block list. Ids of other fragments are dropped, even if the allow
// list names them. With stable row ids the candidates come from each fragment's row-id sequence,
// otherwise from its physical row count. An empty fragment list gives an empty result when there
// is no allow list.
Result<std::vector<uint64_t>> mask_row_ids(const Dataset& dataset,
                                           const std::vector<quarn_table::Fragment>& fragments,
                                           const RowIdMask& mask) {
  const RowIdTreeMap* block = mask.block_list ? &*mask.block_list : nullptr;
  auto unblocked = [block](uint64_t id) { return block == nullptr || !block->contains(id); };
  std::vector<uint64_t> ids;
  if (stable_row_ids(dataset)) {
    QUARN_ASSIGN_OR_RETURN(size_t parallelism,
                           quarn_io::io_thread_count(dataset.object_store->io_parallelism));
    // The function only has a reference to the dataset, so it makes a shared copy for the read
    // callback to hold. The fragments are captured by reference and are indexed by `i`, which
    // keeps `sequences` in the order of the fragments.
    auto shared = std::make_shared<const Dataset>(dataset);
    QUARN_ASSIGN_OR_RETURN(std::vector<RowIdSequencePtr> sequences,
                           quarn_io::read_in_order<RowIdSequencePtr>(
                               fragments.size(), parallelism, [&, shared](size_t i) {
                                 return load_row_id_sequence(*shared, fragments[i]);
                               }));
    if (!mask.allow_list) {
      // Only a hint for `reserve`. With 200 ids and 30 blocked it reserves 170. If 300 are
      // blocked, or the block list can't tell its length, it reserves 200, since the subtraction
      // would wrap around below zero. Blocked ids may lie outside these fragments, so the vector
      // can still have to grow.
      std::optional<uint64_t> blocked = block ? block->len() : std::optional<uint64_t>(0);
      uint64_t total = 0;
      for (const RowIdSequencePtr& s : sequences) total += quarn_table::row_id_sequence_len(*s);
      ids.reserve(size_t(blocked && *blocked < total ? total - *blocked : total));
      for (const RowIdSequencePtr& sequence : sequences) {
        for (const quarn_table::U64Segment& segment : sequence->segments) {
          for (uint64_t id : quarn_table::row_id_segment_values(segment)) {
            if (unblocked(id)) ids.push_back(id);
          }
        }
      }
      // The ids were filtered while they were collected, so the removal at the end isn't needed on
      // this path.
      return ids;
    }
    // Intersects the allow list with the ids the fragments really own. With one fragment holding
    // [100, 200), an allow list of 150 and 250 shrinks to 150.
    std::vector<RowIdTreeMap> maps;
    for (const RowIdSequencePtr& s : sequences) {
      maps.push_back(quarn_table::row_id_tree_map_from_sequence(*s));
    }
    RowIdTreeMap allow = *mask.allow_list;
    allow.intersect_in_place(RowIdTreeMap::union_all(std::move(maps)));
    QUARN_ASSIGN_OR_RETURN(ids, allowed_ids(fragments, allow));
  } else if (!mask.allow_list) {
    // Deleted or otherwise blocked rows are skipped during the walk, so this path too returns
    // without the final removal.
    return addresses_where(fragments, unblocked);
  } else {
    RowIdTreeMap allow = *mask.allow_list;
    const quarn_core::Bitmap32 listed = fragment_id_bitmap(fragments);
    // Collected first and removed afterwards, because removing a fragment inside the loop would
    // change the map that is being iterated.
    std::vector<uint32_t> outside;
    for (const auto& [fragment, selection] : allow.fragments()) {
      if (!listed.contains(fragment)) outside.push_back(fragment);
    }
    for (uint32_t fragment : outside) allow.remove_fragment(fragment);
    QUARN_ASSIGN_OR_RETURN(ids, allowed_ids(fragments, allow));
  }
  // Reached only with an allow list, whose ids have not been compared with the block list yet.
  // Allowed 1, 2, 3 with 2 blocked leaves 1, 3 in the same order.
  if (block) std::erase_if(ids, [&](uint64_t id) { return block->contains(id); });
  return ids;
}

// ---- ScalarIndexExec ---------------------------------------------------------------------

Result<RecordBatchRef> selection_vector_batch(const RowIdMask& mask) {
  // Writes a mask as two binary rows, the allow list in row 0 and the block list in row 1. A null
  // row means there is no such list, which differs from a list that is present but empty: no allow
  // list lets everything through, an empty one lets nothing through.
  std::vector<uint8_t> bytes;
  if (mask.allow_list) mask.allow_list->serialize(bytes);
  // Marks where the allow list's bytes end. If the allow list takes 40 bytes and the block list
  // 24, row 0 is bytes 0 to 39 and row 1 starts at 40 with length 24.
  const size_t a = bytes.size();
  if (mask.block_list) mask.block_list->serialize(bytes);
  // Both rows share one data buffer, so the limit applies to the sum of the two lists and not to
  // each alone.
  if (bytes.size() > size_t(INT32_MAX)) {
    return std::unexpected(quarn_core::invalid_input_error(
        "The selection vector's lists do not fit the 32-bit offsets of a binary array"));
  }
  // The views point into `bytes`, so they are made only after both lists are serialized; appending
  // the second list may move the buffer.
  const auto* base = reinterpret_cast<const char*>(bytes.data());
  std::vector<std::optional<std::string_view>> rows(2);
  if (mask.allow_list) rows[0] = std::string_view(base, a);
  if (mask.block_list) rows[1] = std::string_view(base + a, bytes.size() - a);
  auto batch = columnar::RecordBatch::make(
      selection_schema(),
      {columnar::BinaryArray::from(std::span<const std::optional<std::string_view>>(rows))}, 2);
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::move(*batch);
}

std::shared_ptr<const ScalarIndexExec> ScalarIndexExec::make(DatasetPtr dataset,
                                                             ScalarIndexExpr expr,
                                                             ScalarIndexLoaderPtr loader) {
  std::shared_ptr<ScalarIndexExec> node(new ScalarIndexExec());
  // The order matters: the default loader needs `dataset`, which the next statement moves away.
  node->loader_ = loader_or_default(std::move(loader), dataset);
  node->dataset_ = std::move(dataset);
  node->expr_ = std::move(expr);
  node->properties_ = one_partition();
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

columnar::SchemaRef ScalarIndexExec::schema() const {
  return selection_schema();
}

query::Result<query::PlanRef> ScalarIndexExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(query::QueryError::internal("ScalarIndexExec does not have children"));
  }
  // A leaf has no child to replace, so the node itself serves as the new one and shares its
  // metrics.
  return shared_from_this();
}

query::Result<query::RecordBatchStream> ScalarIndexExec::execute(
    int partition, std::shared_ptr<query::TaskContext>) const {
  QUARN_TRY(query::check_partition(*this, partition));
  // Copies the expression and the loader, so the stream can outlive the node. Nothing is evaluated
  // until the first pull.
  auto work = [expr = expr_, loader = loader_]() -> Result<std::vector<RecordBatchRef>> {
    QUARN_ASSIGN_OR_RETURN(MaskOutcome result, quarn_index::evaluate(expr, *loader));
    // The output has no field that could say the answer is approximate, so a reader would take any
    // mask as exact. Other outcomes are therefore refused.
    if (result.kind != MaskOutcome::Kind::Exact) {
      return std::unexpected(
          not_yet("Support for non-exact query results as pre-filter for vector search"));
    }
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, selection_vector_batch(result.mask));
    return std::vector<RecordBatchRef>{std::move(batch)};
  };
  return once_stream(std::move(work), metrics_);
}

query::Result<query::Statistics> ScalarIndexExec::statistics() const {
  query::Statistics stats = query::Statistics::unknown(*schema());
  // Exact without running the query, because the batch holds one row per list, present or null.
  stats.num_rows = query::Estimate<int64_t>::exact(2);
  return stats;
}

std::string ScalarIndexExec::display() const {
  return "ScalarIndexQuery: query=" + expr_.display();
}

std::string ScalarIndexExec::debug() const {
  return fmt::format("ScalarIndexExec {{ dataset: {}, expr: {}, properties: .., metrics: .. }}",
                     dataset_->debug(), expr_.debug());
}

// ---- MaterializeIndexExec ----------------------------------------------------------------

std::shared_ptr<const MaterializeIndexExec> MaterializeIndexExec::make(
    DatasetPtr dataset, ScalarIndexExpr expr,
    std::shared_ptr<const std::vector<quarn_table::Fragment>> fragments,
    ScalarIndexLoaderPtr loader) {
  std::shared_ptr<MaterializeIndexExec> node(new MaterializeIndexExec());
  node->loader_ = loader_or_default(std::move(loader), dataset);
  node->dataset_ = std::move(dataset);
  node->expr_ = std::move(expr);
  node->fragments_ = std::move(fragments);
  node->properties_ = one_partition();
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

columnar::SchemaRef MaterializeIndexExec::schema() const {
  return row_id_schema();
}

query::Result<query::PlanRef> MaterializeIndexExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("MaterializeIndexExec does not have children"));
  }
  return shared_from_this();
}

// Evaluates the index expression, removes deleted rows and emits the remaining row ids in batches.
// All ids are computed on the first pull, before the first batch goes out, so the whole list is in
// memory at once.
query::Result<query::RecordBatchStream> MaterializeIndexExec::execute(
    int partition, std::shared_ptr<query::TaskContext>) const {
  QUARN_TRY(query::check_partition(*this, partition));
  auto work = [dataset = dataset_, expr = expr_, fragments = fragments_,
               loader = loader_]() -> Result<std::vector<RecordBatchRef>> {
    std::optional<PrerequisiteWork<RowIdMaskPtr>> deletions =
        build_deletion_mask(dataset, fragment_id_bitmap(*fragments));
    std::optional<Result<RowIdMaskPtr>> deleted;
    // The initial value is a placeholder that both branches replace, since the result needs some
    // value before it can be assigned.
    Result<MaskOutcome> evaluated = MaskOutcome{};
    if (deletions) {
      // The evaluation runs on the storage pool while this thread loads the deletion mask.
      auto evaluation = quarn_io::io_pool().blocking().spawn(
          [expr, loader] { return quarn_index::evaluate(expr, *loader); });
      // Runs on this thread after the evaluation was handed off, so the two overlap. Even if it
      // fails, the evaluation is waited for before either result is looked at.
      deleted = (*deletions)();
      // Two layers of failure: `joined` has an error if the task itself broke down, while an error
      // from the evaluation sits inside its value and is checked after the branches.
      auto joined = evaluation.get();
      if (!joined) {
        return std::unexpected(
            QuarnError::internal("index evaluation task failed: " + joined.error().to_string()));
      }
      evaluated = std::move(*joined);
    } else {
      // Nothing to load beside it: a point lookup's search is shorter than a hand-off to
      // another thread and back.
      evaluated = quarn_index::evaluate(expr, *loader);
    }
    // If both sides failed, the evaluation's error is the one reported.
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    if (deleted && !*deleted) return std::unexpected(std::move(deleted->error()));
    MaskOutcome result = std::move(*evaluated);
    // A subset may lack matching rows, and a plain list of ids can't tell the reader so. Only this
    // kind is refused here, whereas `ScalarIndexExec` takes nothing but exact results.
    if (result.kind == MaskOutcome::Kind::Subset) {
      return std::unexpected(not_yet("Support AtLeast in MaterializeIndexExec"));
    }
    RowIdMask mask = std::move(result.mask);
    // Three layers: whether a load ran, whether it succeeded, which was checked above, and whether
    // it gave a mask. A null mask pointer leaves the index result as it is.
    if (deleted && **deleted) mask = quarn_core::row_id_mask_and(std::move(mask), ***deleted);
    QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, mask_row_ids(*dataset, *fragments, mask));
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef all, row_id_batch(std::move(ids)));
    std::vector<RecordBatchRef> batches;
    // Cuts the list into batches of `kMaterializeBatchRows`, the last one shorter: twice that many
    // rows plus 5 give two full batches and one of 5. With no matching row the loop doesn't run
    // and the stream ends without a batch.
    for (int64_t start = 0; start < all->num_rows(); start += int64_t(kMaterializeBatchRows)) {
      auto part = all->slice(
          start, std::min<int64_t>(int64_t(kMaterializeBatchRows), all->num_rows() - start));
      if (!part) return std::unexpected(quarn_core::arrow_error_to_quarn_error(part.error()));
      batches.push_back(std::move(*part));
    }
    return batches;
  };
  return once_stream(std::move(work), metrics_);
}

std::string MaterializeIndexExec::display() const {
  return "MaterializeIndex: query=" + expr_.display();
}

std::string MaterializeIndexExec::debug() const {
  // Prints the fragment ids alone, which keeps the text short for datasets with many files.
  std::vector<uint64_t> ids;
  for (const quarn_table::Fragment& fragment : *fragments_) ids.push_back(fragment.id);
  return fmt::format(
      "MaterializeIndexExec {{ dataset: {}, expr: {}, fragments: [{}], properties: .., "
      "metrics: .. }}",
      dataset_->debug(), expr_.debug(), fmt::join(ids, ", "));
}

// ---- MapIndexExec ------------------------------------------------------------------------

std::shared_ptr<const MapIndexExec> MapIndexExec::make(DatasetPtr dataset, std::string column_name,
                                                       query::PlanRef input,
                                                       ScalarIndexLoaderPtr loader,
                                                       bool with_keys) {
  std::shared_ptr<MapIndexExec> node(new MapIndexExec());
  node->loader_ = loader_or_default(std::move(loader), dataset);
  node->with_keys_ = with_keys;
  node->dataset_ = std::move(dataset);
  node->column_name_ = std::move(column_name);
  node->input_ = std::move(input);
  node->properties_ = one_partition();
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

columnar::SchemaRef MapIndexExec::schema() const {
  // Without keys the output is `_rowid` alone. With keys it starts with a column that has the name
  // and type of the input's first field, made nullable whatever the input says.
  if (!with_keys_) return row_id_schema();
  const columnar::FieldRef& key = input_->schema()->field(0);
  return columnar::Schema::make(
      {columnar::Field::make(key->name(), key->type(), true), row_id_schema()->field(0)});
}

query::Result<query::PlanRef> MapIndexExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(query::QueryError::internal("MapIndexExec requires exactly one child"));
  }
  // Passes on the loader and the key mode too, otherwise a rebuilt node could read through another
  // loader or change its output schema. The new node gets metrics of its own.
  return query::PlanRef(make(dataset_, column_name_, std::move(children[0]), loader_, with_keys_));
}

namespace {

// What a key lookup reads of the column's index: the live fragments it covers, and their
// deletion mask (none without deletions). The index may still hold old keys of a fragment
// it no longer covers (one whose key column was rewritten in place); the join scans that
// fragment, so the lookup must not answer for it too.
struct LookupScope {
  std::vector<quarn_table::Fragment> covered;
  RowIdMaskPtr deletions;
};

// Works out, once per stream, which fragments the index may answer for and which of their rows are
// deleted. It fails if the column has no index, or if the index has no fragment bitmap, since its
// coverage would then be unknown.
Result<LookupScope> index_lookup_scope(const DatasetPtr& dataset, const std::string& column) {
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                         load_scalar_index_for_column(*dataset, column));
  if (!index) {
    return std::unexpected(
        QuarnError::internal(fmt::format("No scalar index on column {} to look keys up", column)));
  }
  if (!index->fragment_bitmap) {
    return std::unexpected(
        QuarnError::internal(fmt::format("The index on column {} has no fragment bitmap", column)));
  }
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered,
                         covered_fragments(*dataset->manifest, *index));
  LookupScope scope;
  for (const quarn_table::Fragment& fragment : *dataset->manifest->fragments) {
    // The range check comes before the narrowing. Without it, id 4294967299 would wrap to 3 and
    // pass as fragment 3.
    if (fragment.id <= UINT32_MAX && covered.contains(uint32_t(fragment.id)))
      scope.covered.push_back(fragment);
  }
  // The bitmap is moved here, after the loop has finished reading it. Without work to run,
  // `scope.deletions` stays null, and the lookups take that as nothing to remove.
  std::optional<PrerequisiteWork<RowIdMaskPtr>> work =
      build_deletion_mask(dataset, std::move(covered));
  if (work) {
    QUARN_ASSIGN_OR_RETURN(scope.deletions, (*work)());
  }
  return scope;
}

// The keys of `batch`'s first column, none when it has no columns.
query::Result<std::vector<query::ScalarValue>> batch_keys(const RecordBatchRef& batch) {
  // Converts one value per row, in row order, nulls and duplicates included.
  // `lookup_batch_with_keys` relies on this, as it uses positions in the list as row numbers of
  // the batch.
  std::vector<query::ScalarValue> keys;
  if (batch->num_columns() == 0) return keys;
  const columnar::ArrayRef& values = batch->column(0);
  keys.reserve(size_t(values->length()));
  for (int64_t i = 0; i < values->length(); ++i) {
    auto value = query::ScalarValue::from_array(values, i);
    if (!value) return std::unexpected(std::move(value.error()));
    keys.push_back(std::move(*value));
  }
  return keys;
}

query::Result<RecordBatchRef> lookup_batch(const RecordBatchRef& batch, const std::string& column,
                                           const Dataset& dataset,
                                           const quarn_index::ScalarIndexLoader& loader,
                                           const LookupScope& scope) {
  // Asks the index for all keys of the batch in a single `is_in` query. The answer is a set of
  // rows, so which key matched which row is lost; `lookup_batch_with_keys` is for callers that
  // need the pairing.
  auto keys = batch_keys(batch);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ScalarIndexExpr expr = ScalarIndexExpr::column_query(
      column, std::make_shared<const quarn_index::SargableQuery>(
                  quarn_index::SargableQuery::is_in(std::move(*keys))));
  auto result = quarn_index::evaluate(expr, loader);
  if (!result) return std::unexpected(execution_error(result.error()));
  if (result->kind != MaskOutcome::Kind::Exact) {
    return std::unexpected(
        execution_error(not_yet("Support for non-exact query results as input for merge_insert")));
  }
  RowIdMask mask = std::move(result->mask);
  if (scope.deletions) mask = quarn_core::row_id_mask_and(std::move(mask), *scope.deletions);
  // Without an allow list the mask would stand for every unblocked row of the covered fragments,
  // not for the rows of the keys, so it is refused instead of being listed.
  if (!mask.allow_list) {
    return std::unexpected(
        query::QueryError::internal("IndexedLookupExec: row addresses didn't have an allow list"));
  }
  // Limits the answer to the covered fragments, which drops rows that the index still lists for a
  // fragment it no longer covers.
  auto ids = mask_row_ids(dataset, scope.covered, mask);
  if (!ids) return std::unexpected(execution_error(ids.error()));
  auto out = row_id_batch(std::move(*ids));
  if (!out) return std::unexpected(execution_error(out.error()));
  return std::move(*out);
}

// The rows of `batch`'s keys as (key, `_rowid`) under `schema`: the index's pairs of key
// and row, kept where `lookup_batch` would list the row, in its order.
query::Result<RecordBatchRef> lookup_batch_with_keys(const RecordBatchRef& batch,
                                                     const std::string& column,
                                                     const Dataset& dataset,
                                                     const quarn_index::ScalarIndexLoader& loader,
                                                     const LookupScope& scope,
                                                     const columnar::SchemaRef& schema) {
  auto keys = batch_keys(batch);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto index = loader.load_index(column);
  if (!index) return std::unexpected(execution_error(index.error()));
  // The pairing of key and row comes from `find_each`, which is called on the concrete B-tree
  // type, so any other index is refused.
  const auto* btree = (*index)->as_any().as<quarn_index::BTreeIndex>();
  if (btree == nullptr) {
    return std::unexpected(query::QueryError::internal(
        "Keys can only be looked up with their rows in a B-tree index"));
  }
  // Each pair holds a key's position in the batch and a matching row. For keys 7 and 9, the pairs
  // (0, 40) and (1, 12) say that 7 is in row 40 and 9 in row 12.
  auto pairs = btree->find_each(*keys);
  if (!pairs) return std::unexpected(execution_error(pairs.error()));
  RowIdTreeMap found;
  std::unordered_map<uint64_t, uint32_t> key_of_row;
  key_of_row.reserve(pairs->size());
  for (const auto& [position, row] : *pairs) {
    found.insert(row);
    // If a row turns up in more than one pair, `emplace` keeps the position seen first, so the row
    // comes out once and with one key.
    key_of_row.emplace(row, position);
  }
  // Goes through the same deletion mask and the same listing as `lookup_batch`, so both modes
  // agree on which rows are live.
  RowIdMask mask = RowIdMask::allow(std::move(found));
  if (scope.deletions) mask = quarn_core::row_id_mask_and(std::move(mask), *scope.deletions);
  auto ids = mask_row_ids(dataset, scope.covered, mask);
  if (!ids) return std::unexpected(execution_error(ids.error()));
  std::vector<uint32_t> positions;
  positions.reserve(ids->size());
  // The ids come back in the order of the mask, not of the pairs, so each row's key position is
  // looked up again. If 12 is listed before 40, the positions are 1, 0 and the keys are taken as
  // 9, 7.
  for (uint64_t id : *ids) {
    auto known = key_of_row.find(id);
    // The mask was built from the same pairs, and deletions can only shrink it, so each listed id
    // should be in the map. The check stops an id without a key from being paired with a wrong
    // one.
    if (known == key_of_row.end()) {
      return std::unexpected(query::QueryError::internal(
          fmt::format("Row {} was listed without a key found for it", id)));
    }
    positions.push_back(known->second);
  }
  auto taken_keys =
      columnar::compute::take(*batch->column(0), *columnar::UInt32Array::from(positions));
  if (!taken_keys) return std::unexpected(query::QueryError::arrow(taken_keys.error().to_string()));
  // Read before `ids` is moved into the array in the call below.
  const int64_t n = int64_t(ids->size());
  auto out = columnar::RecordBatch::make(
      schema, {std::move(*taken_keys), columnar::UInt64Array::from(std::move(*ids))}, n);
  if (!out) return std::unexpected(query::QueryError::arrow(out.error().to_string()));
  return std::move(*out);
}

}  // namespace

// Starts the input right away but leaves the index alone until the first pull. After that, each
// input batch gives one output batch, which has no rows if none of its keys is found.
query::Result<query::RecordBatchStream> MapIndexExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  auto input = input_->execute(partition, std::move(context));
  if (!input) return std::unexpected(std::move(input.error()));
  // Belongs to one stream. `scope` is filled on the first pull and reused for later batches, so
  // coverage and deletions are not loaded again for each batch.
  struct State {
    query::RecordBatchStream input;
    bool prepared = false;
    bool failed = false;
    LookupScope scope;
  };
  auto state = std::make_shared<State>();
  state->input = std::move(*input);
  return query::metered(query::RecordBatchStream::from_fn(
                            [state, dataset = dataset_, column = column_name_, loader = loader_,
                             keyed = with_keys_ ? schema() : nullptr]() -> query::RecordBatchItem {
                              // `failed` is set only when the scope can't be prepared, and it ends
                              // the stream, as no batch could be looked up without one. An error
                              // of the input or of a single lookup fails just that item, and the
                              // next pull asks the input again.
                              if (state->failed) return std::nullopt;
                              if (!state->prepared) {
                                state->prepared = true;
                                auto scope = index_lookup_scope(dataset, column);
                                if (!scope) {
                                  state->failed = true;
                                  return std::unexpected(execution_error(scope.error()));
                                }
                                state->scope = std::move(*scope);
                              }
                              auto item = state->input.next();
                              if (!item) return std::nullopt;
                              if (!*item) return std::unexpected(std::move(item->error()));
                              // `keyed` is both the mode switch and the output schema. It is
                              // computed in `execute`, so the callback doesn't need the node, and
                              // it is null when only row ids are wanted.
                              if (keyed)
                                return lookup_batch_with_keys(**item, column, *dataset, *loader,
                                                              state->scope, keyed);
                              return lookup_batch(**item, column, *dataset, *loader, state->scope);
                            }),
                        metrics_);
}

std::string MapIndexExec::debug() const {
  return fmt::format(
      "MapIndexExec {{ dataset: {}, column_name: \"{}\", input: {}, properties: .., metrics: .. "
      "}}",
      dataset_->debug(), column_name_, input_->display());
}

}  // namespace quarn
