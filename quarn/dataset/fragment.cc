#include "quarn/dataset/fragment.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "quarn-core/datatypes/compare.h"
#include "quarn-file/stored_field_ids.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-sql/planner.h"
#include "quarn-table/deletion.h"
#include "quarn/dataset/row_count.h"
#include "quarn/dataset/rowids.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::Schema;

namespace {

constexpr uint32_t kCountBatchSize = 8192;

struct CachedDeletionVector {
  DeletionVectorPtr vector;
  uint64_t deep_size() const {
    return sizeof(*this) + sizeof(quarn_core::DeletionVector) + vector->len() * sizeof(uint32_t);
  }
};

template <class T>
Result<T> join(runtime::Future<Result<T>>& future) {
  auto joined = future.get();
  if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

// Every field's id in pre-order, with no list of the fields or ids made on the way: a
// fragment's open walks its projection and each file's once.
template <class Visit>
void visit_field_ids(const std::vector<quarn_core::Field>& fields, const Visit& visit) {
  for (const quarn_core::Field& field : fields) {
    visit(field.id);
    visit_field_ids(field.children, visit);
  }
}

// Whether two fields hold the same of everything a projection takes from them.
bool same_field(const quarn_core::Field& a, const quarn_core::Field& b);

bool same_fields(const std::vector<quarn_core::Field>& a, const std::vector<quarn_core::Field>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_field(a[i], b[i])) return false;
  return true;
}

bool same_field(const quarn_core::Field& a, const quarn_core::Field& b) {
  return a.id == b.id && a.parent_id == b.parent_id && a.nullable == b.nullable &&
         a.storage_class == b.storage_class && a.encoding == b.encoding && a.name == b.name &&
         a.logical_type == b.logical_type && a.metadata == b.metadata &&
         a.dictionary == b.dictionary && same_fields(a.children, b.children);
}

bool same_schema(const Schema& a, const Schema& b) {
  return a.metadata == b.metadata && same_fields(a.fields, b.fields);
}

// Whether any field holds loaded dictionary values: those are not kept past the open.
bool holds_values(const std::vector<quarn_core::Field>& fields) {
  for (const quarn_core::Field& field : fields)
    if ((field.dictionary && field.dictionary->values) || holds_values(field.children)) return true;
  return false;
}

using ColumnMap = std::vector<std::pair<int32_t, uint32_t>>;

// What the open of a data file works out from the manifest and the projection alone.
struct FilePlan {
  std::shared_ptr<const Schema> file_projection;
  // (field id, column index) of the stored columns, ascending.
  std::shared_ptr<const ColumnMap> columns;
  // The projection's file columns in a current-layout file of `columns_version`, once a
  // reader of that version has worked them out.
  std::optional<quarn_file::v2::ReaderProjection> projection_columns;
  quarn_encoding::QuarnFileVersion columns_version;
};

// The plan of a data file as this thread worked it out last: a scan opens fragment after
// fragment whose files hold the same fields of one manifest under one projection, and the
// match costs more than the rest of an open of a small file. The manifest is named by a
// weak reference, whose control block no other manifest can take while it is held; the
// projection and the file's field and column lists are compared whole.
struct LastFileProjection {
  std::weak_ptr<const quarn_table::Manifest> manifest;
  const quarn_table::Manifest* manifest_address = nullptr;
  std::vector<int32_t> file_fields;
  std::vector<int32_t> file_columns;
  bool whole_dataset = false;  // no projection given: the dataset's schema
  Schema projection;
  FilePlan plan;
};

// Whether `manifest` is the one `kept` names: the same object under the same owner, which
// must be a real one (an alias without an owner proves nothing about the object's life).
bool same_manifest(const std::weak_ptr<const quarn_table::Manifest>& kept,
                   const quarn_table::Manifest* kept_address,
                   const quarn_table::ManifestPtr& manifest) {
  return manifest.get() == kept_address && manifest.use_count() > 0 &&
         !kept.owner_before(manifest) && !manifest.owner_before(kept);
}

LastFileProjection& last_file_projection() {
  thread_local LastFileProjection last;
  return last;
}

// The fields of `file` that `projection` (the dataset's schema when null) reads (none is an
// empty schema), and its stored columns.
Result<FilePlan> file_plan(const Dataset& dataset, const quarn_table::DataFile& file,
                           const Schema* projection) {
  LastFileProjection& last = last_file_projection();
  const quarn_table::ManifestPtr& manifest = dataset.manifest;
  if (last.plan.file_projection && same_manifest(last.manifest, last.manifest_address, manifest) &&
      last.file_fields == file.fields && last.file_columns == file.column_indices &&
      last.whole_dataset == (projection == nullptr) &&
      (projection == nullptr || same_schema(last.projection, *projection)))
    return last.plan;
  const Schema& dataset_schema = manifest->schema;
  const std::set<int32_t> ids(file.fields.begin(), file.fields.end());
  const Schema file_schema = quarn_core::schema_project_by_ids(dataset_schema, ids, false);
  QUARN_ASSIGN_OR_RETURN(Schema matched,
                         quarn_core::intersect_schema_ignore_types(
                             projection ? *projection : dataset_schema, file_schema));
  auto columns = std::make_shared<ColumnMap>();
  const size_t pairs = std::min(file.fields.size(), file.column_indices.size());
  columns->reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    if (file.column_indices[i] >= 0) {
      columns->emplace_back(file.fields[i], uint32_t(file.column_indices[i]));
    }
  }
  std::sort(columns->begin(), columns->end());
  FilePlan plan{
      std::make_shared<const Schema>(std::move(matched)), std::move(columns), std::nullopt, {}};
  if (holds_values(plan.file_projection->fields) ||
      (projection && holds_values(projection->fields)))
    return plan;
  last.manifest = manifest;
  last.manifest_address = manifest.get();
  last.file_fields = file.fields;
  last.file_columns = file.column_indices;
  last.whole_dataset = projection == nullptr;
  last.projection = projection ? *projection : Schema{};
  last.plan = plan;
  return plan;
}

// The projection's file columns for `reader`, kept with the thread's last plan when it is
// `plan`.
quarn_file::v2::ReaderProjection projection_columns(const FilePlan& plan,
                                                    const quarn_file::v2::FileReader& reader) {
  if (plan.projection_columns && plan.columns_version == reader.version())
    return *plan.projection_columns;
  quarn_file::v2::ReaderProjection made =
      reader.reader_projection_from_field_ids(plan.file_projection, *plan.columns);
  FilePlan& kept = last_file_projection().plan;
  if (kept.file_projection == plan.file_projection && kept.columns == plan.columns) {
    kept.projection_columns = made;
    kept.columns_version = reader.version();
  }
  return made;
}

// The data folder of a table, as this thread made it last: a path's parts are checked and
// encoded at each step, and every open of a data file starts from the same folder.
const quarn_io::Path& data_dir(const quarn_io::Path& base) {
  thread_local std::optional<std::pair<std::string, quarn_io::Path>> last;
  if (!last || last->first != base.as_str())
    last.emplace(std::string(base.as_str()), base.child(kDataDir));
  return last->second;
}

Result<FileReaderPtr> open_legacy_file(const DatasetFragment& fragment,
                                       const quarn_table::DataFile& file,
                                       const quarn_io::Path& path, const Schema& file_projection) {
  const Dataset& dataset = *fragment.dataset;
  // A retired entry (negative) keeps its place in the list but no longer tells where the
  // page table starts or ends; the file's own schema still does.
  int32_t offset = file.fields.front();
  int32_t max_id = *std::max_element(file.fields.begin(), file.fields.end());
  if (std::any_of(file.fields.begin(), file.fields.end(), [](int32_t id) { return id < 0; })) {
    QUARN_ASSIGN_OR_RETURN(std::tie(offset, max_id), quarn_file::stored_field_id_range(
                                                         *dataset.object_store, path,
                                                         &dataset.session->file_metadata_cache()));
  }
  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<const quarn_file::FileReader> reader,
      quarn_file::FileReader::open(*dataset.object_store, path, dataset.manifest->schema,
                                   uint32_t(fragment.id()), offset, max_id,
                                   &dataset.session->file_metadata_cache()));
  QUARN_ASSIGN_OR_RETURN(Schema projection,
                         quarn_core::project_schema_by_schema(
                             reader->schema(), *quarn_core::schema_to_arrow(file_projection),
                             /*ignore_missing=*/false,
                             /*error_on_type_mismatch=*/false));
  return make_v1_reader(std::move(reader), std::make_shared<const Schema>(std::move(projection)));
}

Result<FileReaderPtr> open_current_file(const DatasetFragment& fragment, const quarn_io::Path& path,
                                        const FilePlan& plan, const FragmentReadConfig& config) {
  const Dataset& dataset = *fragment.dataset;
  std::shared_ptr<quarn_io::ScanScheduler> scheduler = config.scan_scheduler;
  uint64_t priority = config.reader_priority;
  if (!scheduler) {
    QUARN_ASSIGN_OR_RETURN(uint64_t budget,
                           quarn_io::default_io_buffer_size(dataset.object_store->io_parallelism));
    QUARN_ASSIGN_OR_RETURN(scheduler,
                           quarn_io::ScanScheduler::create(dataset.object_store, budget));
    priority = 0;
  }
  QUARN_ASSIGN_OR_RETURN(quarn_io::FileScheduler opened, scheduler->open_file(path, priority));
  const quarn_core::FileMetadataCache& cache = dataset.session->file_metadata_cache();
  // A small file read whole by its open serves the reader's page reads from those bytes.
  quarn_file::v2::FileReaderOptions options;
  QUARN_ASSIGN_OR_RETURN(
      auto metadata, quarn_file::v2::cached_v2_reader_metadata(opened, cache, &options.file_bytes));
  quarn_core::FileMetadataCache decoder_cache{cache.cache, path.as_str()};
  QUARN_ASSIGN_OR_RETURN(
      auto reader,
      quarn_file::v2::open_file_reader_with_metadata(
          std::move(opened), std::nullopt, std::make_shared<const quarn_file::v2::DecoderPlugins>(),
          std::move(metadata), std::move(decoder_cache), std::move(options)));
  quarn_file::v2::ReaderProjection columns = projection_columns(plan, *reader);
  return make_v2_reader(std::move(reader), plan.file_projection, plan.columns, std::move(columns));
}

}  // namespace

quarn_table::FragmentDataset DatasetFragment::fragment_dataset() const {
  return quarn_table::FragmentDataset{dataset->object_store, dataset->base, dataset->manifest,
                                      dataset->session->file_metadata_cache()};
}

Result<std::optional<FileReaderPtr>> DatasetFragment::open_data_file_reader(
    const quarn_table::DataFile& file, const Schema* projection,
    const FragmentReadConfig& config) const {
  QUARN_ASSIGN_OR_RETURN(FilePlan plan, file_plan(*dataset, file, projection));
  const Schema& file_projection = *plan.file_projection;
  if (file_projection.fields.empty()) return std::nullopt;
  const quarn_io::Path path = data_dir(dataset->base).child(file.path);
  if (file.is_legacy_file()) {
    QUARN_ASSIGN_OR_RETURN(FileReaderPtr reader,
                           open_legacy_file(*this, file, path, file_projection));
    return std::optional<FileReaderPtr>(std::move(reader));
  }
  QUARN_ASSIGN_OR_RETURN(FileReaderPtr reader, open_current_file(*this, path, plan, config));
  return std::optional<FileReaderPtr>(std::move(reader));
}

Result<std::vector<FileReaderPtr>> DatasetFragment::open_file_readers(
    const Schema& projection, const FragmentReadConfig& config) const {
  std::vector<FileReaderPtr> readers;
  readers.reserve(metadata.files.size());
  // Sorted once all files are open: a set would cost a node for every field of every file.
  std::vector<int32_t> covered;
  for (const quarn_table::DataFile& file : metadata.files) {
    QUARN_ASSIGN_OR_RETURN(std::optional<FileReaderPtr> reader,
                           open_data_file_reader(file, &projection, config));
    if (!reader) continue;
    visit_field_ids((*reader)->projection()->fields, [&covered](int32_t id) {
      if (id >= 0) covered.push_back(id);
    });
    readers.push_back(std::move(*reader));
  }
  std::sort(covered.begin(), covered.end());
  std::set<int32_t> missing;
  visit_field_ids(projection.fields, [&covered, &missing](int32_t id) {
    if (id >= 0 && !std::binary_search(covered.begin(), covered.end(), id)) missing.insert(id);
  });
  if (!missing.empty()) {
    // The null columns line up with the data files' batches only when they count the same
    // rows: the physical ones, deleted rows included.
    uint64_t rows = 0;
    if (!metadata.files.empty()) {
      QUARN_ASSIGN_OR_RETURN(rows, physical_rows());
    }
    std::vector<int32_t> legacy_batches;
    if (!readers.empty() && readers.front()->legacy_reader_opt()) {
      legacy_batches = readers.front()->legacy_reader_opt()->metadata().batch_offsets;
    }
    readers.push_back(
        make_null_reader(std::make_shared<const Schema>(
                             quarn_core::schema_project_by_ids(projection, missing, true)),
                         uint32_t(rows), std::move(legacy_batches)));
  }
  return readers;
}

Result<DeletionVectorPtr> DatasetFragment::load_deletion_vector() const {
  if (!metadata.deletion_file) return nullptr;
  const quarn_io::Path key =
      quarn_table::deletion_file_path(dataset->base, metadata.id, *metadata.deletion_file);
  const quarn_core::FileMetadataCache& cache = dataset->session->file_metadata_cache();
  if (auto hit = cache_get_by_path<CachedDeletionVector>(cache, key)) return hit->vector;
  QUARN_ASSIGN_OR_RETURN(
      std::optional<quarn_core::DeletionVector> vector,
      quarn_table::read_deletion_file(dataset->base, metadata, *dataset->object_store));
  if (!vector) return nullptr;
  auto shared = std::make_shared<const quarn_core::DeletionVector>(std::move(*vector));
  cache_insert_by_path(cache, key,
                       std::make_shared<const CachedDeletionVector>(CachedDeletionVector{shared}));
  return shared;
}

Result<uint64_t> DatasetFragment::physical_rows() const {
  return quarn_table::count_fragment_physical_rows(fragment_dataset(), metadata);
}

Result<uint64_t> DatasetFragment::count_deletions() const {
  if (!metadata.deletion_file) return 0;
  if (metadata.deletion_file->num_deleted_rows) return *metadata.deletion_file->num_deleted_rows;
  QUARN_ASSIGN_OR_RETURN(
      std::optional<quarn_core::DeletionVector> vector,
      quarn_table::read_deletion_file(dataset->base, metadata, *dataset->object_store));
  return vector ? vector->len() : 0;
}

Result<RowFilter> plan_row_filter(const Schema& schema, std::string_view filter) {
  const quarn_sql::Planner table(quarn_core::schema_to_arrow(schema));
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr planned, table.parse_filter(filter));
  const std::vector<std::string> columns = quarn_sql::column_names_in_expr(planned);
  QUARN_ASSIGN_OR_RETURN(Schema projection, quarn_core::project_schema_columns(schema, columns));
  // Bound to the read columns alone: the batches hold those, in the projection's order,
  // and then only row columns.
  const quarn_sql::Planner read(quarn_core::schema_to_arrow(projection));
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr bound, read.parse_filter(filter));
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef predicate, read.create_physical_expr(bound));
  return RowFilter{std::move(projection), std::move(predicate)};
}

Result<void> DatasetFragment::visit_filter_values(const RowFilter& filter, bool with_row_address,
                                                  const FilterVisitor& visit) const {
  FragmentReadConfig config;
  config.with_row_address = with_row_address;
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader, open(filter.projection, config));
  QUARN_ASSIGN_OR_RETURN(TaskStreamPtr tasks, reader.read_all(kCountBatchSize));
  while (std::optional<ReadBatchTask> task = tasks->next()) {
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, task->task());
    auto values = filter.predicate->evaluate(*batch);
    if (!values) return std::unexpected(quarn_core::sql_error_to_quarn_error(values.error()));
    const auto* booleans = dynamic_cast<const columnar::BooleanArray*>(values->get());
    if (!booleans) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("the filter gives {} values, not booleans", (*values)->type().to_string())));
    }
    QUARN_TRY(visit(*batch, *booleans));
  }
  return {};
}

Result<uint64_t> DatasetFragment::count_matching_rows(const RowFilter& filter) const {
  uint64_t matched = 0;
  // The row address gives a filter that reads no column rows to count.
  QUARN_TRY(visit_filter_values(
      filter, filter.projection.fields.empty(),
      [&](const columnar::RecordBatch&, const columnar::BooleanArray& values) -> Result<void> {
        for (int64_t i = 0; i < values.length(); ++i) {
          if (values.get(i).value_or(false)) ++matched;
        }
        return {};
      }));
  return matched;
}

Result<uint64_t> DatasetFragment::count_rows(const std::optional<std::string>& filter) const {
  if (filter) {
    return count_rows_with_filter(dataset, *filter, std::vector<quarn_table::Fragment>{metadata});
  }
  QUARN_ASSIGN_OR_RETURN(RowStatistics rows, row_statistics());
  return rows.live_rows();
}

Result<DatasetFragment::RowStatistics> DatasetFragment::row_statistics() const {
  // Both counts usually answer from the manifest; only when the deletions must be read do
  // the two run side by side.
  std::optional<runtime::Future<Result<uint64_t>>> deletions;
  if (metadata.deletion_file && !metadata.deletion_file->num_deleted_rows) {
    deletions =
        quarn_io::io_pool().spawn_blocking([self = *this] { return self.count_deletions(); });
  }
  Result<uint64_t> physical = physical_rows();
  Result<uint64_t> deleted = deletions ? join(*deletions) : count_deletions();
  if (!physical) return std::unexpected(std::move(physical.error()));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return RowStatistics{*physical, *deleted};
}

Result<FragmentReader> DatasetFragment::open(const Schema& projection,
                                             const FragmentReadConfig& config) const {
  const bool stable_row_ids =
      (dataset->manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
  // The loads that may read run beside the opening of the files; a fragment without a
  // deletion file or row ids spawns nothing.
  std::optional<runtime::Future<Result<DeletionVectorPtr>>> deletion_load;
  if (metadata.deletion_file) {
    deletion_load =
        quarn_io::io_pool().spawn_blocking([self = *this] { return self.load_deletion_vector(); });
  }
  std::optional<runtime::Future<Result<RowIdSequencePtr>>> sequence_load;
  if (stable_row_ids) {
    sequence_load = quarn_io::io_pool().spawn_blocking(
        [self = *this] { return load_row_id_sequence(*self.dataset, self.metadata); });
  }
  Result<std::vector<FileReaderPtr>> readers = open_file_readers(projection, config);
  Result<DeletionVectorPtr> deletions = deletion_load ? join(*deletion_load) : DeletionVectorPtr();
  Result<RowIdSequencePtr> sequence = sequence_load ? join(*sequence_load) : RowIdSequencePtr();
  if (!readers) return std::unexpected(std::move(readers.error()));
  if (!deletions) return std::unexpected(std::move(deletions.error()));
  if (!sequence) return std::unexpected(std::move(sequence.error()));

  if (readers->empty() && !config.with_row_id && !config.with_row_address) {
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "Did not find any data files for schema: {}\nfragment_id={}", projection, id())));
  }
  QUARN_ASSIGN_OR_RETURN(uint64_t physical, physical_rows());
  const uint64_t deleted = *deletions ? (*deletions)->len() : 0;
  QUARN_ASSIGN_OR_RETURN(
      FragmentReader reader,
      FragmentReader::try_new(id(), std::move(*deletions), std::move(*sequence),
                              std::move(*readers), quarn_core::schema_to_arrow(projection),
                              physical >= deleted ? physical - deleted : 0, physical));
  if (config.with_row_id) QUARN_TRY(reader.with_row_id());
  if (config.with_row_address) QUARN_TRY(reader.with_row_address());
  return reader;
}

std::vector<DatasetFragment> dataset_fragments(const Dataset& dataset) {
  auto shared = std::make_shared<const Dataset>(dataset);
  std::vector<DatasetFragment> fragments;
  fragments.reserve(shared->manifest->fragments->size());
  for (const quarn_table::Fragment& fragment : *shared->manifest->fragments) {
    fragments.push_back(DatasetFragment{fragment, shared});
  }
  return fragments;
}

}  // namespace quarn
