/*
 * Builds small int32 tables on an in-memory store and wraps them in datasets, so that tests can
 * check both what is read and how many requests it takes. `write_file` fills a projection of the
 * table schema through `rows_batch` and stores it as a data file; the caller puts the returned
 * record, with one from `write_deletions` if wanted, into fragments. `dataset` and `fragment` list
 * those fragments in a manifest held in memory, while `committed` starts from `dataset` and also
 * writes the manifest to the store. The datasets share one store, whose traffic `reads` sums, and
 * one session.
 */
#include "quarn/dataset/fragment_testing.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quarn-io/store_ops.h"
#include "quarn-table/data_file_writer.h"
#include "quarn-table/deletion.h"
#include "quarn/commit.h"

namespace quarn::testing {

using quarn_table::DataFile;
using quarn_table::Fragment;

namespace {

// The order of the names matters: it gives the columns ids 0 to 3, which `rows_batch` uses to pick
// each column's factor.
quarn_core::Schema table_schema() {
  columnar::Fields fields;
  for (const char* name : {"a", "b", "c", "d"}) {
    fields.push_back(columnar::Field::make(name, columnar::DataType::int32()));
  }
  return *quarn_core::schema_from_arrow(*columnar::Schema::make(std::move(fields)));
}

}  // namespace

columnar::RecordBatchRef rows_batch(const quarn_core::Schema& schema, uint32_t first,
                                    uint32_t rows) {
  static constexpr int32_t kScale[] = {1, 10, 100, 1000};
  std::vector<columnar::ArrayRef> columns;
  for (const quarn_core::Field& field : schema.fields) {
    std::vector<int32_t> values(rows);
    // The factor follows the field id, not the position, so a projection to ids {1, 3} still gets
    // 10 and 1000: row 7 holds 70 and 7000. Ids must lie in 0 to 3, and the product must fit
    // int32, which for id 3 means offsets up to 2147483.
    for (uint32_t i = 0; i < rows; ++i) values[i] = int32_t(first + i) * kScale[field.id];
    columns.push_back(columnar::Int32Array::from(std::move(values)));
  }
  return *columnar::RecordBatch::make(quarn_core::schema_to_arrow(schema), std::move(columns),
                                      rows);
}

Dataset FragmentFixture::committed(std::vector<Fragment> fragments,
                                   std::vector<quarn_table::IndexMetadata> indices,
                                   std::optional<quarn_core::Schema> schema,
                                   std::optional<uint64_t> blob_version,
                                   std::optional<quarn_io::Path> at) {
  Dataset base = dataset(std::move(fragments));
  // The dataset shares its manifest as const, so the changes go into a copy, which is both written
  // to the store and given to the returned dataset.
  quarn_table::Manifest manifest = *base.manifest;
  if (schema) {
    // Both schemas are replaced together, since the local one is derived from the full one by
    // keeping the fields of the default storage class.
    manifest.schema = *schema;
    manifest.local_schema =
        quarn_core::schema_retain_storage_class(*schema, quarn_core::StorageClass::Default);
  }
  manifest.blob_dataset_version = blob_version;
  quarn_io::Path path = at.value_or(base_);
  auto handler = quarn_table::conditional_put_commit_handler();
  auto written =
      write_manifest_file(*store_, *handler, path, manifest, indices.empty() ? nullptr : &indices,
                          ManifestWriteConfig{}, quarn_table::ManifestNamingScheme::V2);
  EXPECT_TRUE(written.has_value());
  // The dataset gets the same handler and naming scheme that wrote the manifest, so later commits
  // follow the same rules. After a failed write the expectation is recorded and an empty manifest
  // path is used.
  return make_dataset_from_manifest(
      store_, path, "memory://t", std::make_shared<const quarn_table::Manifest>(manifest),
      written.value_or(quarn_io::Path()), session_, handler, quarn_table::ManifestNamingScheme::V2);
}

FragmentFixture::FragmentFixture()
    : counting_(std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store())),
      base_(quarn_io::Path::from("t")),
      schema_(table_schema()),
      session_(new_session()) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  // The wrapper shares the counter with `counting_`, so requests made through `store_` show up in
  // `reads`.
  store->inner = counting_;
  store->scheme = "memory";
  store_ = std::move(store);
}

quarn_core::Schema FragmentFixture::projection(const std::set<int32_t>& ids) const {
  return quarn_core::schema_project_by_ids(schema_, ids, true);
}

DataFile FragmentFixture::write_file(bool legacy, const std::set<int32_t>& ids,
                                     std::span<const uint32_t> batches, uint32_t first) {
  const quarn_core::Schema file_schema = projection(ids);
  auto writer = quarn_table::open_data_file_writer(
      *store_, file_schema, base_,
      legacy ? quarn_table::QuarnFileVersion::Legacy : quarn_table::QuarnFileVersion::V2_0);
  EXPECT_TRUE(writer.has_value()) << writer.error();
  std::vector<columnar::RecordBatchRef> all;
  for (uint32_t rows : batches) {
    all.push_back(rows_batch(file_schema, first, rows));
    // `first` moves on so that batches follow each other: with first 10 and batches {2, 3} they
    // hold rows 10 to 11 and 12 to 14.
    first += rows;
    // Each write is one stored batch of a legacy file.
    if (legacy) {
      EXPECT_TRUE((*writer)->write(std::span(&all.back(), 1)).has_value());
    }
  }
  // The other layout takes the whole list in a single write, so there `batches` only shapes the
  // input.
  if (!legacy) {
    EXPECT_TRUE((*writer)->write(all).has_value());
  }
  auto finished = (*writer)->finish();
  EXPECT_TRUE(finished.has_value()) << finished.error();
  return finished->second;
}

quarn_table::DeletionFile FragmentFixture::write_deletions(uint64_t fragment_id,
                                                           std::span<const uint32_t> offsets,
                                                           bool record_count) {
  quarn_core::DeletionVector vector;
  vector.extend(offsets);
  auto file = quarn_table::write_deletion_file(base_, fragment_id, 1, vector, *store_);
  EXPECT_TRUE(file.has_value() && file->has_value());
  quarn_table::DeletionFile out = **file;
  // Counts the entries as passed, so a repeated offset counts twice.
  if (record_count) out.num_deleted_rows = offsets.size();
  return out;
}

Dataset FragmentFixture::dataset(std::vector<Fragment> fragments, uint64_t reader_flags,
                                 bool writer_version) {
  auto list = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  quarn_table::Manifest manifest = quarn_table::new_manifest(
      schema_, list, quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0));
  manifest.reader_feature_flags = reader_flags;
  if (!writer_version) manifest.writer_version.reset();
  // No manifest file is written here and the handler is null; a test that commits needs
  // `committed`.
  return make_dataset_from_manifest(
      store_, base_, "memory://t",
      std::make_shared<const quarn_table::Manifest>(std::move(manifest)),
      base_.child("_versions").child("1.manifest"), session_, nullptr,
      quarn_table::ManifestNamingScheme::V2);
}

DatasetFragment FragmentFixture::fragment(Fragment fragment, uint64_t reader_flags,
                                          bool writer_version) {
  // Copied before the move below, because the manifest and the returned `DatasetFragment` each
  // hold the fragment.
  Fragment copy = fragment;
  Dataset made = dataset({std::move(fragment)}, reader_flags, writer_version);
  return DatasetFragment{std::move(copy), std::make_shared<const Dataset>(std::move(made))};
}

size_t FragmentFixture::reads() const {
  using objstore::testing::Operation;
  return counting_->count(Operation::Get) + counting_->count(Operation::GetRange) +
         counting_->count(Operation::GetRanges) + counting_->count(Operation::Head);
}

// The cast is unchecked, so the column must really be int32. A missing column gives an empty
// vector, and a null reads as -1, just like a stored -1.
std::vector<int32_t> int_column(const columnar::RecordBatch& batch, std::string_view name) {
  auto column = std::static_pointer_cast<const columnar::Int32Array>(batch.column_by_name(name));
  if (!column) return {};
  std::vector<int32_t> out;
  for (int64_t i = 0; i < column->length(); ++i)
    out.push_back(column->is_null(i) ? -1 : column->value(i));
  return out;
}

std::vector<std::optional<uint64_t>> u64_column(const columnar::RecordBatch& batch,
                                                std::string_view name) {
  auto column = std::static_pointer_cast<const columnar::UInt64Array>(batch.column_by_name(name));
  std::vector<std::optional<uint64_t>> out;
  if (!column) return out;
  for (int64_t i = 0; i < column->length(); ++i) out.push_back(column->get(i));
  return out;
}

}  // namespace quarn::testing
