#pragma once

// Small real tables for the fragment tests and benchmarks: int32 columns "a", "b", "c", "d"
// (ids 0 to 3) whose value at fragment offset i is i, 10 i, 100 i and 1000 i, written into
// data files of either layout on a counting memory store, and datasets around manifests
// listing them.

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/objstore/store_testing.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"

namespace quarn::testing {

class FragmentFixture {
 public:
  FragmentFixture();

  // A data file with the fields `ids` of the rows [first, first + sum(batches)), one stored
  // batch per entry of `batches` in legacy files.
  quarn_table::DataFile write_file(bool legacy, const std::set<int32_t>& ids,
                                   std::span<const uint32_t> batches, uint32_t first = 0);
  // A deletion file of these offsets for the fragment; `record_count` stores its length.
  quarn_table::DeletionFile write_deletions(uint64_t fragment_id, std::span<const uint32_t> offsets,
                                            bool record_count = true);
  // A dataset at version 1 listing `fragments`.
  Dataset dataset(std::vector<quarn_table::Fragment> fragments, uint64_t reader_flags = 0,
                  bool writer_version = true);
  DatasetFragment fragment(quarn_table::Fragment fragment, uint64_t reader_flags = 0,
                           bool writer_version = true);
  // Version 1 written to the store as a manifest file (with `indices` in its index section)
  // through a conditional-put handler, so that commits on it work. `schema` replaces the
  // table schema.
  Dataset committed(std::vector<quarn_table::Fragment> fragments,
                    std::vector<quarn_table::IndexMetadata> indices = {},
                    std::optional<quarn_core::Schema> schema = std::nullopt,
                    std::optional<uint64_t> blob_version = std::nullopt,
                    std::optional<quarn_io::Path> at = std::nullopt);
  const quarn_io::ObjectStorePtr& store() const { return store_; }
  const quarn_io::Path& base() const { return base_; }

  // The table schema restricted to `ids`.
  quarn_core::Schema projection(const std::set<int32_t>& ids) const;
  const quarn_core::Schema& schema() const { return schema_; }
  size_t reads() const;
  objstore::testing::CountingStore& counting() { return *counting_; }
  const SessionPtr& session() const { return session_; }

 private:
  std::shared_ptr<objstore::testing::CountingStore> counting_;
  quarn_io::ObjectStorePtr store_;
  quarn_io::Path base_;
  quarn_core::Schema schema_;
  SessionPtr session_;
};

// Rows [first, first + rows) of the columns of `schema` (column id k holds i × 10^k).
columnar::RecordBatchRef rows_batch(const quarn_core::Schema& schema, uint32_t first,
                                    uint32_t rows);

// The int32 values of column `name`.
std::vector<int32_t> int_column(const columnar::RecordBatch& batch, std::string_view name);
// The uint64 values of column `name`, null as none.
std::vector<std::optional<uint64_t>> u64_column(const columnar::RecordBatch& batch,
                                                std::string_view name);

}  // namespace quarn::testing
