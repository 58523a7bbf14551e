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

#include "platform/objstore/store_testing.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scanner.h"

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

}  // namespace quarn::testing
