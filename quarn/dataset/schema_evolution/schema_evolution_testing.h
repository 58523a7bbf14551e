#pragma once

// Tables for the schema-change tests: fragments 0 and 1 of the fixture's int32 columns a, b,
// c, d (a = 0..6 over the table), committed as version 1 on the fixture's counting memory
// store, in the current or the legacy layout. Legacy files keep stored batches of 2 rows, so
// an updater hands out batches of 2, 2 | 2, 1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/scalar/btree.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scanner.h"
#include "quarn/index/create.h"
#include "quarn/index/store.h"

namespace quarn::testing {

class SchemaTable : public ::testing::Test {
 protected:
  // Each table lives on a store of its own, so one test may make several.
  Dataset table(bool legacy, std::optional<quarn_core::Schema> schema = std::nullopt,
                std::vector<quarn_table::IndexMetadata> indices = {}) {
    fixture_ = std::make_unique<FragmentFixture>();
    std::vector<quarn_table::Fragment> fragments;
    const std::vector<std::vector<uint32_t>> batches =
        legacy ? std::vector<std::vector<uint32_t>>{{2, 2}, {2, 1}}
               : std::vector<std::vector<uint32_t>>{{4}, {3}};
    uint32_t first = 0;
    for (uint64_t id = 0; id < batches.size(); ++id) {
      quarn_table::Fragment fragment;
      fragment.id = id;
      fragment.files.push_back(fixture_->write_file(legacy, {0, 1, 2, 3}, batches[id], first));
      uint32_t rows = 0;
      for (uint32_t n : batches[id]) rows += n;
      fragment.physical_rows = rows;
      first += rows;
      fragments.push_back(std::move(fragment));
    }
    Dataset made = fixture_->committed(std::move(fragments), std::move(indices), std::move(schema));
    if (legacy) {
      auto manifest = std::make_shared<quarn_table::Manifest>(*made.manifest);
      manifest->data_storage_format =
          quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::Legacy);
      made.manifest = manifest;
    }
    return made;
  }

  // The named columns of the whole table in table order.
  columnar::RecordBatchRef read(const Dataset& dataset, const std::vector<std::string>& columns) {
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    EXPECT_TRUE(scanner.has_value()) << scanner.error();
    EXPECT_TRUE(project_by_column_names(*scanner, columns).has_value());
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return batch.value_or(nullptr);
  }

  // Calls that change the store.
  size_t writes() {
    using objstore::testing::Operation;
    return fixture_->counting().count(Operation::Put) +
           fixture_->counting().count(Operation::PutMultipart);
  }
  const FragmentFixture& fixture() const { return *fixture_; }

 private:
  std::unique_ptr<FragmentFixture> fixture_;
};

// One int32 column `name` of these values.
inline columnar::RecordBatchRef int_batch(std::string_view name, std::vector<int32_t> values) {
  auto schema = columnar::Schema::make(
      {columnar::Field::make(std::string(name), columnar::DataType::int32())});
  const auto rows = int64_t(values.size());
  return *columnar::RecordBatch::make(schema, {columnar::Int32Array::from(std::move(values))},
                                      rows);
}

inline void expect_error(const quarn_core::QuarnError& error, quarn_core::QuarnErrorKind kind,
                         std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error;
  EXPECT_NE(error.to_string().find(text), std::string::npos) << error;
}

// The data file paths of each fragment, in manifest order.
inline std::vector<std::vector<std::string>> file_paths(const Dataset& dataset) {
  std::vector<std::vector<std::string>> paths;
  for (const quarn_table::Fragment& fragment : *dataset.manifest->fragments) {
    paths.emplace_back();
    for (const auto& file : fragment.files) paths.back().push_back(file.path);
  }
  return paths;
}

// A B-tree "<column>_idx" on the column, committed as the next version; returns its record.
inline quarn_table::IndexMetadata create_btree(Dataset& dataset, const std::string& column) {
  const std::vector<std::string> columns{column};
  auto created = create_index(dataset, columns, quarn_index::EngineIndexType::BTree,
                              column + "_idx", ScalarIndexParams(), /*replace=*/false);
  EXPECT_TRUE(created.has_value()) << created.error();
  auto named = load_indices_by_name(dataset, column + "_idx");
  EXPECT_TRUE(named.has_value() && named->size() == 1);
  return named.value_or(IndexList{quarn_table::IndexMetadata{}}).front();
}

// The names of the version's indices, in manifest order.
inline std::vector<std::string> index_names(const Dataset& dataset) {
  std::vector<std::string> names;
  auto list = load_indices(dataset);
  EXPECT_TRUE(list.has_value()) << list.error();
  if (list.has_value()) {
    for (const quarn_table::IndexMetadata& index : **list) names.push_back(index.name);
  }
  return names;
}

// Whether the stored B-tree `index` lists row address `row` for `value`.
inline bool btree_finds(const Dataset& dataset, const quarn_table::IndexMetadata& index,
                        query::ScalarValue value, uint64_t row) {
  auto store = index_store_for(dataset, base::Uuid(index.uuid).to_string());
  EXPECT_TRUE(store.has_value()) << store.error();
  if (!store.has_value()) return false;
  auto loaded = quarn_index::btree_load(*store);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  if (!loaded.has_value()) return false;
  auto found = (*loaded)->search(quarn_index::SargableQuery::equals(std::move(value)));
  EXPECT_TRUE(found.has_value()) << found.error();
  return found.has_value() && found->row_ids.contains(row);
}

}  // namespace quarn::testing
