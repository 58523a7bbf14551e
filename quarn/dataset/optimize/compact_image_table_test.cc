// The application's image table through a compaction: its B-tree on `id` and its legacy
// IVF_PQ `embedding_idx` answer at the rows' new addresses and never return a deleted row.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platform/base/random.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/optimize/commit.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::Field;
using quarn_index::EngineIndexType;

constexpr int32_t kDim = 768;
// Written as three batches of 100, which become fragments 0, 1 and 2.
constexpr uint32_t kRows = 300;

// The application's nine columns, as the application defines them.
columnar::SchemaRef img_idx_schema() {
  return columnar::Schema::make({
      Field::make("id", DataType::utf8(), false),
      Field::make("name", DataType::utf8(), false),
      Field::make("path", DataType::utf8(), false),
      Field::make("root", DataType::utf8(), false),
      Field::make("sign", DataType::utf8(), false),
      Field::make("thumbnail", DataType::utf8(), false),
      Field::make("idxed", DataType::boolean(), false),
      Field::make("desc", DataType::utf8(), true),
      Field::make("embedding",
                  DataType::fixed_size_list(Field::make("item", DataType::float32()), kDim), true),
  });
}

// The factor is odd, so multiplying modulo 2^64 maps distinct rows to distinct ids. The product
// wraps, so the ids do not rise with the row number: row 1 starts with 9e37, row 2 with 3c6e. The
// B-tree therefore has to sort them. Padding keeps the length at 16 digits, even for row 0.
std::string row_id(uint32_t row) { return fmt::format("{:016x}", uint64_t(row) * 0x9e3779b97f4a7c15ull); }
// Three rows in ten live under the roots that are deleted.
std::string row_root(uint32_t row) { return fmt::format("/pictures/r{}", row % 10); }
// Has to agree with `row_root` and with the delete predicate in the test: remainders 0, 1 and 2
// are the roots r0, r1 and r2.
bool deleted(uint32_t row) { return row % 10 < 3; }

// One flat buffer in which row r starts at r * kDim, with values from -1 up to 1. The fixed seed
// gives the same vectors on each run, so the nearest neighbours do not change between runs.
std::vector<float> embeddings(uint32_t rows) {
  base::Random random(11);
  std::vector<float> values(size_t(rows) * kDim);
  for (float& v : values) v = float(random.next_double() * 2 - 1);
  return values;
}

// Builds rows `first` to `first + n - 1`. `vectors` is the buffer of the whole table, not of this
// batch, and must reach at least to row `first + n`; the slice is cut by the absolute row number.
columnar::RecordBatchRef img_rows(uint32_t first, uint32_t n, const std::vector<float>& vectors) {
  std::vector<std::string> ids, names, paths, roots, signs, thumbs, descs;
  // Not a `std::vector<bool>`, which packs its bits and has no array of bool that a span could
  // point to.
  std::vector<char> idxed;
  for (uint32_t row = first; row < first + n; ++row) {
    ids.push_back(row_id(row));
    names.push_back(fmt::format("IMG_{:05}.jpg", row));
    roots.push_back(row_root(row));
    paths.push_back(roots.back() + "/" + names.back());
    signs.push_back(fmt::format("{}-{}", row * 7, row));
    thumbs.push_back(fmt::format("thumbs/{}.webp", ids.back()));
    descs.push_back(fmt::format("picture {}", row));
    idxed.push_back(1);
  }
  auto utf8 = [](const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return columnar::StringArray::from(views);
  };
  auto embedding = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(vectors.begin() + size_t(first) * kDim,
                                                      vectors.begin() + size_t(first + n) * kDim)),
      kDim);
  auto flags = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(idxed.data()), idxed.size()));
  // The arrays are matched to the schema by position, so this order must follow `img_idx_schema`.
  return *columnar::RecordBatch::make(img_idx_schema(),
                                      {utf8(ids), utf8(names), utf8(paths), utf8(roots),
                                       utf8(signs), utf8(thumbs), flags, utf8(descs), embedding},
                                      n);
}

// Both searches ask for row ids and return through `found`, so a test can check which row came
// back and also at which address.
class CompactImageTableTest : public testing::IndexTable {
 protected:
  // The two vectors run in parallel: entry i of each belongs to the same result row.
  struct Found {
    std::vector<std::string> ids;
    std::vector<uint64_t> row_ids;
  };

  // A missing column or one of another type makes the cast null. That is recorded as a failure and
  // an empty result is returned, so the test goes on without reading through a null pointer.
  static Found found(const columnar::RecordBatch& batch) {
    Found out;
    auto ids = std::dynamic_pointer_cast<const columnar::StringArray>(batch.column_by_name("id"));
    auto row_ids =
        std::dynamic_pointer_cast<const columnar::UInt64Array>(batch.column_by_name("_rowid"));
    EXPECT_TRUE(ids && row_ids);
    if (!ids || !row_ids) return out;
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      out.ids.emplace_back(ids->value(i));
      out.row_ids.push_back(row_ids->values()[size_t(i)]);
    }
    return out;
  }

  Found filter(const Dataset& dataset, const std::string& sql) {
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    EXPECT_TRUE(scanner.has_value());
    scanner->filter = ScanFilter::text(sql);
    scanner->set_with_row_id();
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return batch ? found(**batch) : Found{};
  }

  // Searches with the stored vector of `row` itself, asking for ten results. A kept row should
  // therefore come first in its own search; for a deleted row only others may appear.
  Found nearest(const Dataset& dataset, const std::vector<float>& vectors, uint32_t row) {
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    EXPECT_TRUE(scanner.has_value());
    scanner->set_with_row_id();
    auto query = columnar::Float32Array::from(std::vector<float>(
        vectors.begin() + size_t(row) * kDim, vectors.begin() + size_t(row + 1) * kDim));
    EXPECT_TRUE(scanner_nearest(*scanner, "embedding", query, 10).has_value());
    scanner->nearest->nprobes = 17;  // every partition: the answer does not hang on probing
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return batch ? found(**batch) : Found{};
  }
};

TEST_F(CompactImageTableTest, IndicesAnswerAtTheNewAddressesWithoutDeletedRows) {
  const std::vector<float> vectors = embeddings(kRows);
  DatasetPtr first = write(img_idx_schema(), {img_rows(0, 100, vectors)});
  Dataset dataset = *first;
  const quarn_core::Schema schema = dataset.manifest->schema;
  // Each append starts from the dataset the previous one returned, so the versions form one chain
  // and the fragments come in row order.
  for (uint32_t start : {100u, 200u}) {
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset), &append};
    auto written = insert_builder_execute(
        builder, schema,
        {img_idx_schema(), quarn_sql::BatchStream::from_values({img_rows(start, 100, vectors)})});
    ASSERT_TRUE(written.has_value()) << written.error();
    dataset = *written;
  }
  // Named strings, because `create_index` gets a one-element span over the address of each.
  const std::string id = "id", embedding = "embedding";
  ASSERT_TRUE(create_index(dataset, std::span(&id, 1), EngineIndexType::BTree, std::nullopt,
                           ScalarIndexParams(), false)
                  .has_value());
  quarn_index::IvfBuildParams ivf;
  // The square root of 300 cut to an integer is 17, the same number that `nearest` probes.
  // Changing `kRows` means changing the probe count too, or partitions are left out of the search.
  ivf.num_partitions = uint64_t(std::sqrt(double(kRows)));
  ivf.max_iters = 50;
  quarn_index::PQBuildParams pq;
  // 768 dimensions over 48 sub-vectors gives 16 floats each; the dimension must divide evenly.
  pq.num_sub_vectors = 48;
  // Eight bits stand for 256 centroids per sub-vector, which the 300 rows are just enough to
  // train.
  pq.num_bits = 8;
  pq.max_iters = 50;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  auto built = create_index(
      dataset, std::span(&embedding, 1), EngineIndexType::Vector, std::nullopt,
      VectorIndexParams({ivf, pq}, quarn_linalg::DistanceType::L2, IndexFormatVersion::Legacy),
      false);
  ASSERT_TRUE(built.has_value()) << built.error();
  // A copy, since the loaded list belongs to a temporary and `dataset` moves on to other versions
  // before the comparison.
  const IndexList before = **load_indices(dataset);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].name, "embedding_idx");

  // Takes 30 rows out of each fragment. The indexes were built before, so they still hold the
  // entries of the deleted rows when the compaction starts.
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "root = '/pictures/r0' OR root = '/pictures/r1' "
                                                "OR root = '/pictures/r2'")
                  .has_value());
  // The three fragments, with 70 live rows each, are far below the default target and are merged
  // into one.
  auto metrics = compact_files(dataset, CompactionSettings{});
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(metrics->fragments_removed, 3u);
  EXPECT_EQ(metrics->fragments_added, 1u);

  const IndexList after = **load_indices(dataset);
  ASSERT_EQ(after.size(), 2u);
  // A remapped index keeps its name and its place in the list but gets a new uuid.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_NE(after[i].uuid, before[i].uuid);
  }
  // The new fragment (id 3) holds the kept rows in their old order.
  std::map<std::string, uint64_t> new_address;
  std::set<std::string> gone;
  uint64_t offset = 0;
  for (uint32_t row = 0; row < kRows; ++row) {
    if (deleted(row)) {
      gone.insert(row_id(row));
    } else {
      // `offset` advances on kept rows only. Row 57 has 35 kept rows in the five full tens before
      // it and four more (53 to 56), so it lands at offset 39; row 299 takes the last one, 209.
      new_address[row_id(row)] = (uint64_t{3} << 32) | offset++;
    }
  }
  // Seven tenths of 300. A smaller map would mean that two rows shared an id.
  ASSERT_EQ(new_address.size(), 210u);

  // Kept rows from each of the three old fragments, among them the first kept row and the last one
  // of the table.
  for (uint32_t row : {3u, 57u, 158u, 299u}) {
    SCOPED_TRACE(row);
    const Found hit = filter(dataset, "id = '" + row_id(row) + "'");
    ASSERT_EQ(hit.ids, std::vector<std::string>{row_id(row)});
    EXPECT_EQ(hit.row_ids[0], new_address.at(row_id(row)));
    const Found near = nearest(dataset, vectors, row);
    ASSERT_FALSE(near.ids.empty());
    // Random vectors of this length lie far apart, so the row's own vector stays nearest even
    // through the approximate codes.
    EXPECT_EQ(near.ids[0], row_id(row));
    EXPECT_EQ(near.row_ids[0], new_address.at(row_id(row)));
    for (size_t i = 0; i < near.ids.size(); ++i) {
      EXPECT_FALSE(gone.contains(near.ids[i])) << near.ids[i];
      EXPECT_EQ(near.row_ids[i], new_address.at(near.ids[i]));
    }
  }
  // Deleted rows from each old fragment, covering all three deleted roots. The id lookup must be
  // empty, and a search with their vectors may return only rows that were kept.
  for (uint32_t row : {0u, 51u, 162u, 292u}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(filter(dataset, "id = '" + row_id(row) + "'").ids.empty());
    for (const std::string& near : nearest(dataset, vectors, row).ids)
      EXPECT_FALSE(gone.contains(near)) << near;
  }
}

}  // namespace
}  // namespace quarn
