/*
 * Checks index optimisation end to end: each table test writes a small table, builds an index,
 * appends rows as a further fragment, runs the optimiser and then reads the result back. The
 * fixture's helpers take the dataset by reference and move it on to the version they commit, so
 * the steps of a test must run in table order. Results are judged in three ways: by the index
 * records (uuid, name, fragment bitmap), by the row addresses read out of one index opened by
 * uuid, and by queries. Row contents follow from the row number alone within a call of the
 * generator, so expected addresses and null positions can be worked out by hand.
 */
#include "quarn/index/optimize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/base/random.h"
#include "quarn/commit.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/load.h"
#include "quarn/index/metadata.h"
#include "quarn/index/statistics.h"
#include "quarn/index/vector/hnsw/legacy_hnsw_testing.h"
#include "quarn/index/vector/open.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::EngineIndexType;
using quarn_index::IvfBuildParams;
using quarn_index::PQBuildParams;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

// The tests with this width cut vectors into 2 product-quantizer sub-vectors, 16 / 2 = 8 floats
// each. A new width has to stay divisible by the sub-vector count.
constexpr int32_t kDim = 16;

// id (Utf8, not null), x (Int32), vec (nullable FixedSizeList of kDim Float32).
columnar::SchemaRef table_schema(int32_t dim = kDim) {
  using columnar::DataType;
  using columnar::Field;
  // The order matters: `rows` hands its arrays over by position, so a field moved here must move
  // there too.
  return columnar::Schema::make({
      Field::make("id", DataType::utf8(), /*nullable=*/false),
      Field::make("x", DataType::int32()),
      Field::make("vec", DataType::fixed_size_list(Field::make("item", DataType::float32()), dim)),
  });
}

// Padding to five digits keeps text order equal to numeric order up to 99999, so "row-00020" sorts
// before "row-00100". The B-tree over `id` thus sees appended rows as larger keys.
std::string row_id_text(uint32_t i) { return fmt::format("row-{:05}", i); }

// Rows [first, first + n): id "row-<i>", x = i, random vectors; the vector of every row with
// i % null_every == null_every - 1 is null (none when null_every is 0).
columnar::RecordBatchRef rows(uint32_t first, uint32_t n, uint32_t null_every = 0,
                              int32_t dim = kDim, std::vector<float>* values_out = nullptr) {
  // The seed depends only on `first`, so a run is repeatable, and batches that start at different
  // rows get different vectors: rows(0, ..) seeds with 7 and rows(256, ..) with 263.
  base::Random random(first + 7);
  std::vector<std::string> ids;
  std::vector<int32_t> xs;
  // One flat row-major buffer: the vector of row `first + k` occupies values [k * dim, (k + 1) *
  // dim). Tests that take `values_out` slice it by this rule.
  std::vector<float> values(size_t(n) * dim);
  for (float& v : values) v = float(random.next_double() * 2 - 1);
  // A plain array, because std::vector<bool> packs its bits and cannot back the span of bool that
  // the bitmap is built from. It starts uninitialised; the loop below sets every slot.
  std::unique_ptr<bool[]> valid(new bool[n]);
  for (uint32_t i = first; i < first + n; ++i) {
    ids.push_back(row_id_text(i));
    xs.push_back(int32_t(i));
    // Nulls follow the table-wide row number, not the position in the batch. rows(300, 100, 30)
    // makes rows 329, 359 and 389 null, which are offsets 29, 59 and 89 of the new fragment. The
    // test for 0 comes first and guards the modulo.
    valid[i - first] = null_every == 0 || i % null_every != null_every - 1;
  }
  // Must be copied before the buffer is moved into the array below. Null rows keep their random
  // floats in this copy, so a caller that picks a probe vector has to avoid them itself.
  if (values_out) *values_out = values;
  // The views point into `ids`, which must not change or go away until the string array is built.
  std::vector<std::string_view> views(ids.begin(), ids.end());
  auto vec = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::move(values)), dim,
      columnar::Bitmap::from_bools(std::span<const bool>(valid.get(), n)));
  return *columnar::RecordBatch::make(
      table_schema(dim),
      {columnar::StringArray::from(views), columnar::Int32Array::from(std::move(xs)), vec}, n);
}

// Few k-means rounds suffice here, since the tests check which rows an index holds and not how
// good its clusters are. The wide-vector test raises the limit itself.
IvfBuildParams ivf_stage(uint64_t partitions) {
  IvfBuildParams p;
  p.num_partitions = partitions;
  p.max_iters = 10;
  return p;
}

// 8 bits give 2^8 = 256 codes per sub-vector. The tables trained with this stage hold at least
// that many usable vectors: 256 in one test and 300 - 10 nulls = 290 in the other.
PQBuildParams pq_stage(size_t m) {
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = 8;
  p.max_iters = 10;
  p.kmeans_redos = 1;
  p.sample_rate = 256;
  return p;
}

// A row address has the fragment id in its high 32 bits and the offset within the fragment in its
// low 32: address(1, 20) is 4294967296 + 20 = 4294967316. The cast must precede the shift, because
// shifting a 32-bit value by 32 is undefined.
uint64_t address(uint32_t fragment, uint32_t offset) { return (uint64_t(fragment) << 32) | offset; }

// Fixture over a table whose first write is fragment 0 and whose appends become fragments 1, 2 and
// so on; the expected addresses and bitmaps in the tests rest on that numbering. Helpers that use
// ASSERT macros return void, as gtest requires, and a failed assertion there leaves only the
// helper, not the calling test.
class OptimizeIndicesTest : public testing::IndexTable {
 protected:
  Dataset table(uint32_t n, uint32_t null_every = 0, int32_t dim = kDim) {
    return Dataset(*write(table_schema(dim), {rows(0, n, null_every, dim)}));
  }
  // The schema comes from the batch itself, so the same helper serves tables of any vector width.
  // The builder gets its own snapshot of the dataset; the caller's object moves to the new version
  // only once the write has succeeded.
  void append(Dataset& dataset, columnar::RecordBatchRef batch) {
    // The builder keeps a pointer to these settings, so they have to live until the execute call
    // returns.
    WriteSettings settings;
    settings.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset), &settings};
    auto written = insert_builder_execute(
        builder, *quarn_core::schema_from_arrow(*batch->schema()),
        {batch->schema(), quarn_sql::BatchStream::from_values({batch})});
    ASSERT_TRUE(written.has_value()) << written.error();
    dataset = *written;
  }
  // Without a name the index is called after its column, "id_idx" for `id`, and the tests look it
  // up by that name.
  void create(Dataset& dataset, const std::string& column, EngineIndexType type,
              const IndexParams& params, std::optional<std::string> name = std::nullopt) {
    auto created = create_index(dataset, std::span(&column, 1), type, name, params, false);
    ASSERT_TRUE(created.has_value()) << created.error();
  }
  void create_vector(Dataset& dataset, IndexFormatVersion version) {
    create(dataset, "vec", EngineIndexType::Vector,
           VectorIndexParams({ivf_stage(4), pq_stage(2)}, DistanceType::L2, version));
  }
  // Returns a copy, so a list taken before an optimisation still holds the old uuids and bitmaps
  // to compare with afterwards.
  IndexList indices(const Dataset& dataset) { return **load_indices(dataset); }
  // Keeps the order of the index section, in which the deltas of one name stand oldest first;
  // tests read `front` and `back` accordingly.
  IndexList named(const Dataset& dataset, std::string_view name) {
    IndexList out;
    for (const IndexMetadata& index : indices(dataset))
      if (index.name == name) out.push_back(index);
    return out;
  }
  // The record must carry a bitmap. The ids come out in ascending order, so they can be compared
  // with a literal list.
  static std::vector<uint32_t> covered(const IndexMetadata& index) {
    return parse_fragment_bitmap(*index.fragment_bitmap)->to_vector();
  }
  static std::string uuid_of(const IndexMetadata& index) {
    return base::Uuid(index.uuid).to_string();
  }
  Result<void> optimize(Dataset& dataset, uint64_t m,
                        std::optional<std::vector<std::string>> names = std::nullopt) {
    return optimize_indices(dataset, OptimizeOptions{m, std::move(names)});
  }
  // The row ids the vector index holds, read partition by partition, sorted.
  std::vector<uint64_t> vector_rows(const Dataset& dataset, const IndexMetadata& index) {
    // Duplicates are kept on purpose: a row merged in twice would make the list longer than the
    // size the tests expect. The function returns a value, so ASSERT macros cannot be used; each
    // failure is recorded with EXPECT and followed by an early return of what was read so far.
    std::vector<uint64_t> out;
    auto opened = open_vector_index(dataset, "vec", uuid_of(index));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened) return out;
    // One centroid per partition, so the centroid count bounds the loop.
    const int64_t partitions = (*opened)->ivf_model().centroids->length();
    for (int64_t p = 0; p < partitions; ++p) {
      auto stream = (*opened)->partition_reader(uint64_t(p), /*with_vector=*/false);
      EXPECT_TRUE(stream.has_value()) << stream.error();
      if (!stream) return out;
      // An empty optional ends the stream; a filled one may still hold an error, which is why both
      // levels are tested.
      while (auto item = stream->next()) {
        EXPECT_TRUE(item->has_value()) << item->error();
        if (!item->has_value()) return out;
        auto ids = std::dynamic_pointer_cast<const columnar::UInt64Array>(
            (**item)->column_by_name("_rowid"));
        EXPECT_TRUE(ids);
        if (!ids) return out;
        const auto values = ids->values();
        out.insert(out.end(), values.begin(), values.end());
      }
    }
    // Which partition a row lands in depends on the trained centroids, so reading order says
    // nothing; sorted addresses can be compared with a list built fragment by fragment.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The next version with `list` as its index section, written as it stands: how another
  // writer could have left the table.
  void write_index_section(Dataset& dataset, IndexList list) {
    // Works on a copy of the manifest and updates the dataset only after the file is written. The
    // version goes up by one so that later commits build on this state, and the transaction file
    // is cleared because no transaction produced this version.
    quarn_table::Manifest next = *dataset.manifest;
    next.version += 1;
    next.transaction_file.reset();
    auto path =
        write_manifest_file(*dataset.object_store, *dataset.commit_handler, dataset.base, next,
                            &list, ManifestWriteConfig{}, dataset.manifest_naming_scheme);
    ASSERT_TRUE(path.has_value());
    dataset.manifest = std::make_shared<const quarn_table::Manifest>(next);
    dataset.manifest_file = *path;
  }
  // Loads the table afresh from its directory, so it also sees a commit that the in-memory dataset
  // does not reflect.
  uint64_t latest_version() {
    auto latest = DatasetBuilder::from_uri(dir_.string()).load();
    EXPECT_TRUE(latest.has_value());
    return latest->version();
  }
};

// The rows of `ids` as the scalar index `index` finds them by equality on `id`.
std::vector<uint64_t> found_by_id(const Dataset& dataset, const IndexMetadata& index,
                                  const std::vector<uint32_t>& ids) {
  // Opens the index by uuid and searches it directly, without a scan that could find unindexed
  // rows another way. Addresses come out in the order of `ids`, so callers can match them position
  // by position.
  auto opened = load_index_cached(dataset, "id", base::Uuid(index.uuid).to_string());
  EXPECT_TRUE(opened.has_value()) << opened.error();
  std::vector<uint64_t> out;
  if (!opened) return out;
  for (uint32_t i : ids) {
    auto found = (*opened)->search(
        quarn_index::SargableQuery::equals(query::ScalarValue::utf8(row_id_text(i))));
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found) continue;
    const std::optional<std::vector<uint64_t>> rows = found->row_ids.row_ids();
    EXPECT_TRUE(rows.has_value());
    if (rows) out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

TEST_F(OptimizeIndicesTest, NothingToOptimiseCommitsNothing) {
  Dataset plain = table(10);
  // The unindexed rows are there on purpose: without an index record even they give the optimiser
  // nothing to do.
  append(plain, rows(10, 5));
  const uint64_t version = plain.version();
  ASSERT_TRUE(optimize(plain, 1).has_value());
  EXPECT_EQ(plain.version(), version);

  create(plain, "id", EngineIndexType::BTree, ScalarIndexParams());
  append(plain, rows(15, 5));
  const uint64_t indexed = plain.version();
  // Taken after the append, when `id_idx` does have rows to add, so the unchanged set below shows
  // that the name filter stopped the work before any file was written.
  const auto files = index_files();
  auto none = optimize(plain, 1, std::vector<std::string>{"no_such_idx"});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(plain.version(), indexed);
  EXPECT_EQ(latest_version(), indexed);
  EXPECT_EQ(index_files(), files);  // nothing written either
}

TEST_F(OptimizeIndicesTest, BTreeCoversTheAppendedRowsAndKeepsItsRecord) {
  Dataset dataset = table(100);
  create(dataset, "id", EngineIndexType::BTree, ScalarIndexParams());
  const IndexMetadata before = indices(dataset).at(0);
  append(dataset, rows(100, 50));
  ASSERT_TRUE(optimize(dataset, 1).has_value());

  const IndexList after = indices(dataset);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, before.uuid);
  EXPECT_EQ(after[0].name, "id_idx");
  EXPECT_EQ(after[0].fields, before.fields);
  ASSERT_TRUE(after[0].index_details.has_value());
  EXPECT_EQ(after[0].index_details->type_url, before.index_details->type_url);
  // The record names the version the merge read, and the commit adds one: if the append made
  // version 3, the optimised table is version 4 and the record says 3.
  EXPECT_EQ(after[0].dataset_version, dataset.version() - 1);
  EXPECT_EQ(covered(after[0]), (std::vector<uint32_t>{0, 1}));
  // Row 120 is the 21st appended row, hence offset 20 of fragment 1; row 149 is the last one,
  // offset 49. Row 3 shows that the old entries were carried over.
  EXPECT_THAT(found_by_id(dataset, after[0], {3, 120, 149}),
              ::testing::ElementsAre(address(0, 3), address(1, 20), address(1, 49)));
  auto stats = index_statistics(dataset, "id_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_THAT(*stats, HasSubstr(R"("num_unindexed_rows":0)"));
}

// Two records of one scalar index, the later covering a fragment the earlier lacks: the new
// version must hold the rows of both and replace both, or the table claims rows it cannot find.
TEST_F(OptimizeIndicesTest, ScalarGroupOfTwoDeltasIsRebuiltWhole) {
  Dataset dataset = table(20);
  create(dataset, "id", EngineIndexType::BTree, ScalarIndexParams());
  append(dataset, rows(20, 20));
  // Built under another name first, because the two records can then exist side by side; the edits
  // below turn it into a second delta of `id_idx`.
  create(dataset, "id", EngineIndexType::BTree, ScalarIndexParams(), "second");
  IndexList list = indices(dataset);
  ASSERT_EQ(list.size(), 2u);
  list[1].name = "id_idx";
  // The second index was built over both fragments. Narrowing its bitmap to fragment 1 gives the
  // two deltas disjoint coverage, {0} and {1}.
  list[1].fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(
      std::vector<uint32_t>{1}));
  write_index_section(dataset, list);
  append(dataset, rows(40, 20));

  ASSERT_TRUE(optimize(dataset, 1).has_value());
  const IndexList after = named(dataset, "id_idx");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, list[0].uuid);
  EXPECT_NE(after[0].uuid, list[1].uuid);
  EXPECT_EQ(covered(after[0]), (std::vector<uint32_t>{0, 1, 2}));
  // One row per fragment: 5 from the first delta, 25 from the fragment only the second delta
  // covered, and 45 from the fragment neither covered.
  EXPECT_THAT(found_by_id(dataset, after[0], {5, 25, 45}),
              ::testing::ElementsAre(address(0, 5), address(1, 5), address(2, 5)));
}

// Every scalar kind takes in the appended rows in one commit: a label list's lists cannot be
// ordered, and only the B-tree needs its new rows in order.
TEST_F(OptimizeIndicesTest, EveryScalarKindTakesInTheAppendedRows) {
  Dataset dataset = *write(testing::image_schema(), {testing::image_rows(0, 10)});
  create(dataset, "tags", EngineIndexType::LabelList, ScalarIndexParams());
  create(dataset, "id", EngineIndexType::BTree, ScalarIndexParams());
  create(dataset, "large", EngineIndexType::Bitmap, ScalarIndexParams());
  append(dataset, testing::image_rows(10, 5));
  const uint64_t before = dataset.version();
  auto optimized = optimize(dataset, 1);
  ASSERT_TRUE(optimized.has_value()) << optimized.error();
  // Three index groups but a single new version, so all of them went into one transaction.
  EXPECT_EQ(dataset.version(), before + 1);
  for (const IndexMetadata& index : indices(dataset)) {
    EXPECT_EQ(covered(index), (std::vector<uint32_t>{0, 1})) << index.name;
  }
  auto shared = std::make_shared<const Dataset>(dataset);
  // Row 12 lies in the appended range 10 to 14, so the two equality filters look for a row the
  // original indices did not hold.
  const std::string id = testing::image_id(12);
  // The first element is spelled as std::string because all elements of the braced list must have
  // one type for the loop to deduce it.
  for (const std::string& filter :
       {std::string("array_has_any(tags, ['t'])"), "id = '" + id + "'", "large = '" + id + "'"}) {
    Scanner scanner = *new_dataset_scanner(shared);
    scanner_set_filter_text(scanner, filter);
    ASSERT_TRUE(project_by_column_names(scanner, {"id"}).has_value());
    auto batch = scanner_collect_batch(scanner);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    // The label filter matches all 10 + 5 rows; the id filters match exactly one.
    EXPECT_EQ((*batch)->num_rows(), filter.starts_with("array") ? 15 : 1) << filter;
  }
}

TEST_F(OptimizeIndicesTest, NamingOneOfTwoIndicesLeavesTheOtherAlone) {
  Dataset dataset = table(30);
  create(dataset, "id", EngineIndexType::BTree, ScalarIndexParams());
  create(dataset, "x", EngineIndexType::BTree, ScalarIndexParams());
  const IndexMetadata x_before = named(dataset, "x_idx").at(0);
  append(dataset, rows(30, 10));
  ASSERT_TRUE(optimize(dataset, 1, std::vector<std::string>{"id_idx"}).has_value());
  const IndexMetadata x_after = named(dataset, "x_idx").at(0);
  // The same uuid means the index was not rewritten, and its bitmap still says {0}, so the 10
  // appended rows stay uncovered for `x`.
  EXPECT_EQ(x_after.uuid, x_before.uuid);
  EXPECT_EQ(covered(x_after), (std::vector<uint32_t>{0}));
  EXPECT_EQ(covered(named(dataset, "id_idx").at(0)), (std::vector<uint32_t>{0, 1}));
}

// m 0 adds a delta beside the old one; m 1 then replaces the newest delta; m 2 without new
// rows merges both into one. Null vectors are never added. Both layouts.
TEST_F(OptimizeIndicesTest, VectorDeltasMergeTheNewestOnes) {
  for (IndexFormatVersion version : {IndexFormatVersion::Legacy, IndexFormatVersion::V3}) {
    SCOPED_TRACE(version == IndexFormatVersion::Legacy ? "legacy" : "current");
    // The framework sets the fixture up once per test, so the loop tears it down and sets it up
    // again to give each layout its own start. Tearing down first keeps the calls paired, and the
    // framework's final teardown matches the last setup.
    TearDown();
    SetUp();
    Dataset dataset = table(256);
    create_vector(dataset, version);
    const IndexMetadata d1 = indices(dataset).at(0);
    append(dataset, rows(256, 40, /*null_every=*/4));  // 10 null vectors

    auto zero = optimize(dataset, 0);
    ASSERT_TRUE(zero.has_value()) << zero.error();
    IndexList list = indices(dataset);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uuid, d1.uuid);
    // With m 0 nothing is merged, so the new delta covers only the appended fragment.
    EXPECT_EQ(covered(list[1]), (std::vector<uint32_t>{1}));
    const IndexMetadata d2 = list[1];
    const std::vector<uint64_t> d2_rows = vector_rows(dataset, d2);
    // Rows 259, 263, ... 295 have null vectors, leaving 40 - 10 = 30. Row 259 is offset 3 of
    // fragment 1, the address checked next.
    EXPECT_EQ(d2_rows.size(), 30u);
    EXPECT_THAT(d2_rows, ::testing::Not(::testing::Contains(address(1, 3))));  // null
    EXPECT_THAT(d2_rows, ::testing::Contains(address(1, 4)));

    append(dataset, rows(296, 20));
    auto one = optimize(dataset, 1);
    ASSERT_TRUE(one.has_value()) << one.error();
    list = indices(dataset);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uuid, d1.uuid);  // kept, in front
    EXPECT_NE(list[1].uuid, d2.uuid);
    EXPECT_EQ(covered(list[1]), (std::vector<uint32_t>{1, 2}));
    // The 30 rows of the replaced delta plus 20 new ones without nulls.
    EXPECT_EQ(vector_rows(dataset, list[1]).size(), 50u);

    // Every fragment is covered by now, so this call has no new rows and only merges the two
    // deltas that exist.
    auto two = optimize(dataset, 2);
    ASSERT_TRUE(two.has_value()) << two.error();
    list = indices(dataset);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(covered(list[0]), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(vector_rows(dataset, list[0]).size(), 256u + 50u);
    auto stats = index_statistics(dataset, "vec_idx");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    // Null vectors do not count as unindexed: the table has 316 rows and the index 306, yet the
    // figure is 0.
    EXPECT_THAT(*stats, HasSubstr(R"("num_unindexed_rows":0)"));
  }
}

TEST_F(OptimizeIndicesTest, PairsWithoutABuilderAreRefused) {
  using quarn_index::QuantizationType;
  using quarn_index::SubIndexKind;
  // `pair` is empty for a combination that must be refused, and only then is `error` compared.
  struct Case {
    SubIndexKind sub;
    QuantizationType quantizer;
    bool binary;
    std::optional<IvfPair> pair;
    std::string error;
  };
  const Case cases[] = {
      {SubIndexKind::Flat, QuantizationType::Flat, false, IvfPair::FlatFlat, ""},
      {SubIndexKind::Flat, QuantizationType::Flat, true, IvfPair::FlatFlatBin, ""},
      {SubIndexKind::Flat, QuantizationType::Product, false, IvfPair::FlatPq, ""},
      {SubIndexKind::Hnsw, QuantizationType::Product, false, IvfPair::HnswPq, ""},
      {SubIndexKind::Hnsw, QuantizationType::Scalar, false, IvfPair::HnswSq, ""},
      {SubIndexKind::Flat, QuantizationType::Scalar, false, std::nullopt,
       "optimizing vector index: unsupported index type IVF_FLAT_SQ"},
      {SubIndexKind::Hnsw, QuantizationType::Flat, false, std::nullopt,
       "optimizing vector index: unsupported index type IVF_HNSW_FLAT"},
  };
  for (const Case& c : cases) {
    auto pair = optimize_builder_pair(c.sub, c.quantizer, c.binary);
    if (c.pair) {
      ASSERT_TRUE(pair.has_value()) << pair.error();
      EXPECT_EQ(*pair, *c.pair);
    } else {
      ASSERT_FALSE(pair.has_value());
      EXPECT_EQ(pair.error().kind(), QuarnErrorKind::Index);
      EXPECT_THAT(pair.error().to_string(), HasSubstr(c.error));
    }
  }
  // The dataset is a null pointer here, so the empty delta list has to be refused before the
  // dataset is used.
  auto none = optimize_vector_deltas(nullptr, std::nullopt, "vec", {}, OptimizeOptions{});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().to_string(), HasSubstr("optimizing vector index: no existing index found"));
  Dataset dataset = table(10);
  auto empty = merge_delta_indices(std::make_shared<const Dataset>(dataset), {}, OptimizeOptions{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().to_string(), HasSubstr("Append index: no previous index found"));
}

// The image table's shape: 768-wide vectors, some null, the legacy `embedding_idx`; 100 rows
// more are found through the index once it is optimised.
TEST_F(OptimizeIndicesTest, ImageTableIndexTakesInOneHundredRows) {
  constexpr int32_t kWide = 768;
  std::vector<float> old_values, new_values;
  Dataset dataset(*write(table_schema(kWide), {rows(0, 300, 30, kWide, &old_values)}));
  IvfBuildParams ivf = ivf_stage(17);
  ivf.max_iters = 50;
  // 48 sub-vectors over 768 dimensions gives 16 floats each.
  PQBuildParams pq = pq_stage(48);
  pq.max_iters = 50;
  create(dataset, "vec", EngineIndexType::Vector,
         VectorIndexParams({ivf, pq}, DistanceType::L2, IndexFormatVersion::Legacy),
         "embedding_idx");
  append(dataset, rows(300, 100, 30, kWide, &new_values));
  ASSERT_TRUE(optimize(dataset, 1).has_value());

  auto stats = index_statistics(dataset, "embedding_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_THAT(*stats, HasSubstr(R"("num_unindexed_rows":0)"));
  const IndexList list = indices(dataset);
  ASSERT_EQ(list.size(), 1u);
  auto index = open_vector_index(dataset, "vec", uuid_of(list[0]));
  ASSERT_TRUE(index.has_value()) << index.error();
  struct Probe {
    const std::vector<float>* values;
    uint32_t offset;
    uint64_t row;
  };
  // None of the probes is a null row: old rows 10 and 123 and table rows 305 and 377 leave 10, 3,
  // 5 and 17 modulo 30, and only 29 is null. Two lie in each fragment.
  for (const Probe& p : {Probe{&old_values, 10, address(0, 10)},
                         Probe{&old_values, 123, address(0, 123)},
                         Probe{&new_values, 5, address(1, 5)},
                         Probe{&new_values, 77, address(1, 77)}}) {
    quarn_index::Query query;
    // Cuts one row out of the flat buffer; offset 77 is floats 59136 up to, but not including,
    // 59904.
    query.key = columnar::Float32Array::from(
        std::vector<float>(p.values->begin() + p.offset * kWide,
                           p.values->begin() + (p.offset + 1) * kWide));
    query.k = 10;
    // Equal to the number of partitions, so every partition is searched and a row cannot be lost
    // to the choice of partitions.
    query.nprobes = 17;
    auto found = (*index)->search(query, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error();
    auto ids =
        std::dynamic_pointer_cast<const columnar::UInt64Array>((*found)->column_by_name("_rowid"));
    ASSERT_TRUE(ids);
    const auto values = ids->values();
    // Distances from product-quantizer codes are approximate, so the row itself need not rank
    // first; being among the 10 nearest is enough.
    EXPECT_THAT(std::vector<uint64_t>(values.begin(), values.end()), ::testing::Contains(p.row));
  }
}

// A two-file IVF_HNSW_PQ index, as an older writer left it, over the first table's rows: after
// an append, m 1 rebuilds it with the new rows and m 0 adds a delta of those rows beside it.
// Either way every non-null row is indexed and a search through the index alone finds old and
// new rows first, at their exact distances.
TEST_F(OptimizeIndicesTest, LegacyHnswIndexTakesInTheAppendedRows) {
  constexpr uint32_t kOld = 256, kNew = 40;
  for (uint64_t m : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(fmt::format("m {}", m));
    TearDown();
    SetUp();
    std::vector<float> values, appended;
    Dataset dataset(*write(table_schema(), {rows(0, kOld, 0, kDim, &values)}));
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < kOld; ++i) ids.push_back(address(0, i));
    quarn_index::HnswBuildParams params;
    params.ef_construction = 40;
    const testing::Layout02Built built =
        testing::train_layout02_pq_index(values, ids, kDim, 4, 4, DistanceType::L2, params);
    const base::Uuid old_uuid = base::Uuid::new_v4();
    // The index files are in place before the record naming them is committed, so no version of
    // the table points at an index that cannot be opened.
    auto written = testing::write_layout02_index(dataset, old_uuid.to_string(), built.index);
    ASSERT_TRUE(written.has_value()) << written.error();
    IndexMetadata record;
    record.uuid = old_uuid.bytes();
    record.name = "vec_idx";
    record.fields = {quarn_core::field_by_path(dataset.manifest->schema, "vec")->id};
    record.dataset_version = dataset.version();
    record.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(std::vector<uint32_t>{0}));
    record.index_details = IndexMetadata::Details{std::string(kVectorIndexDetailsUrl), ""};
    // Adds the record and removes none, which leaves the table with one delta covering fragment 0.
    auto committed = commit_index_transaction(
        dataset, new_transaction(dataset.version(), CreateIndex{{record}, {}}));
    ASSERT_TRUE(committed.has_value()) << committed.error();
    append(dataset, rows(kOld, kNew, /*null_every=*/4, kDim, &appended));  // 10 null vectors

    auto optimized = optimize(dataset, m);
    ASSERT_TRUE(optimized.has_value()) << optimized.error();
    const IndexList list = indices(dataset);
    ASSERT_EQ(list.size(), m == 0 ? 2u : 1u);
    // The old record stays in front when a delta is added beside it (m 0) and is gone when it was
    // merged (m 1).
    EXPECT_EQ(list.front().uuid == old_uuid.bytes(), m == 0);
    const std::vector<uint32_t> fragments =
        m == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0, 1};
    EXPECT_EQ(covered(list.back()), fragments);
    auto stats = index_statistics(dataset, "vec_idx");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_THAT(*stats, HasSubstr(R"("num_unindexed_rows":0)"));

    // The new delta holds exactly the rows it should, null vectors left out.
    std::vector<uint64_t> expected;
    // Old addresses go first: fragment 0 sorts below fragment 1, so the list is already in the
    // order `vector_rows` returns. It holds 256 + 30 rows for m 1 and 30 for m 0.
    if (m == 1) expected = ids;
    // Testing the offset instead of the row number works only because kOld is a multiple of 4: row
    // 256 + i is null exactly when i % 4 is 3.
    for (uint32_t i = 0; i < kNew; ++i)
      if (i % 4 != 3) expected.push_back(address(1, i));
    EXPECT_EQ(vector_rows(dataset, list.back()), expected);

    // Finds the source floats of a row address: the high half picks the buffer, the low half the
    // row in it. address(1, 38) starts at float 38 * 16 = 608 of `appended`.
    const auto vector_of = [&](uint64_t row) {
      const std::vector<float>& from = (row >> 32) == 0 ? values : appended;
      const auto at = from.begin() + ptrdiff_t(uint32_t(row) * kDim);
      return std::vector<float>(at, at + kDim);
    };
    // Two old and two new rows, none of them null: offsets 0 and 38 leave 0 and 2 modulo 4.
    for (uint64_t row : {address(0, 3), address(0, 200), address(1, 0), address(1, 38)}) {
      SCOPED_TRACE(row);
      const std::vector<float> key = vector_of(row);
      auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
      ASSERT_TRUE(scanner.has_value()) << scanner.error();
      scanner->set_with_row_id();
      scanner->set_index_only_search(true);  // the index answers, or nothing does
      auto nearest = scanner_nearest(*scanner, "vec", columnar::Float32Array::from(key), 5);
      ASSERT_TRUE(nearest.has_value()) << nearest.error();
      // These fields can be set only after `scanner_nearest` has filled in the query.
      // Product-quantizer codes alone give approximate distances, so the tight comparison below
      // relies on the refinement.
      scanner->nearest->nprobes = 4;
      scanner->nearest->refine_factor = 4;
      auto batch = scanner_collect_batch(*scanner);
      ASSERT_TRUE(batch.has_value()) << batch.error();
      auto found = std::dynamic_pointer_cast<const columnar::UInt64Array>(
          (*batch)->column_by_name("_rowid"));
      auto distances = std::dynamic_pointer_cast<const columnar::Float32Array>(
          (*batch)->column_by_name("_distance"));
      ASSERT_TRUE(found && distances);
      ASSERT_EQ(found->length(), 5);
      // The key is the row's own vector, at distance 0, so it must come first.
      EXPECT_EQ(found->values()[0], row);
      for (int64_t i = 0; i < found->length(); ++i) {
        const std::vector<float> other = vector_of(found->values()[i]);
        float exact = 0;
        // Squared L2 without a root, as the index reports it: vectors that differ by 0.5 in all 16
        // dimensions are 4 apart, not 2.
        for (int32_t j = 0; j < kDim; ++j) exact += (other[j] - key[j]) * (other[j] - key[j]);
        EXPECT_NEAR(distances->values()[i], exact, 1e-4f) << found->values()[i];
      }
    }
  }
}

}  // namespace
}  // namespace quarn
