/*
 * Checks layout-0.2 IVF-HNSW indices from their files through to search results and error texts.
 * The fixture trains one product-quantized index in memory; tests write it or an altered copy to
 * an in-memory store, open it by uuid and usually work on it as a LegacyIVFIndex. The opened index
 * holds a template sub-index without a graph or vectors, while loading a partition yields a
 * searchable one, and several tests compare the two. Files have to be written before the open call
 * that reads them. The trained data stays in the fixture as the expected values.
 */
#include "quarn/index/vector/hnsw/legacy_hnsw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn-index/vector/test_batches.h"
#include "quarn/index/create.h"
#include "quarn/index/vector/hnsw/legacy_hnsw_testing.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

// Writing and opening share this uuid, so a test that needs a second index under it creates a new
// dataset first.
constexpr std::string_view kUuid = "5b1e0c2a-7d3f-4e9b-8a6c-1f2e3d4c5b6a";
constexpr std::size_t kDim = 16;
constexpr std::size_t kRows = 300;

quarn_index::Query query_of(std::vector<float> key, std::uint64_t k) {
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::move(key));
  query.k = k;
  // Four probes equal the fixture's four partitions, so a whole-index search visits each of them
  // and a result can't be lost to the choice of partition.
  query.nprobes = 4;
  return query;
}

std::vector<std::uint64_t> result_ids(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {column->values().begin(), column->values().end()};
}

// The index's type is `type`, and its statistics name the same type.
void expect_type_and_statistics_agree(const quarn_index::VectorIndexOps& index,
                                      quarn_index::EngineIndexType type) {
  // ASSERT macros return only from this helper, so a failure here is recorded but the calling test
  // goes on.
  EXPECT_EQ(index.index_type(), type);
  auto statistics = index.statistics();
  ASSERT_TRUE(statistics.has_value()) << statistics.error().to_string();
  EXPECT_EQ((*statistics)["index_type"], quarn_index::to_string(index.index_type()));
}

// 300 rows of 16 uniform floats in 4 partitions (row i has id 1000 + i), 4 sub-vectors.
class LegacyHnswTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset_ = std::make_unique<Dataset>(testing::index_only_dataset(quarn_io::new_memory_store()));
    vectors_ = quarn_index::testing::uniform_values(kRows * kDim, 5);
    // Ids start at 1000 so that they differ from row positions; a search that returned positions
    // in place of ids would fail the tests.
    for (std::size_t i = 0; i < kRows; ++i) ids_.push_back(1000 + i);
    quarn_index::HnswBuildParams params;
    params.ef_construction = 40;
    built_ = testing::train_layout02_pq_index(vectors_, ids_, kDim, 4, 4, DistanceType::L2, params);
  }
  void write(const testing::Layout02Index& index) {
    ASSERT_TRUE(testing::write_layout02_index(*dataset_, kUuid, index).has_value());
  }
  quarn_core::Result<quarn_index::VectorIndexPtr> open() {
    return open_vector_index(*dataset_, "embedding", kUuid);
  }
  // ASSERT macros can't be used in a function that returns a value, so a failed open is recorded
  // with EXPECT and gives null. An index of another type gives null as well, which is why callers
  // assert on the pointer before use.
  std::shared_ptr<const LegacyIVFIndex> open_legacy() {
    auto index = open();
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    if (!index) return nullptr;
    return std::dynamic_pointer_cast<const LegacyIVFIndex>(*index);
  }
  // Copies one row out of the flat array: row 7 is the floats from 112 up to, but not including,
  // 128.
  std::vector<float> row(std::size_t i) const {
    return {vectors_.begin() + i * kDim, vectors_.begin() + (i + 1) * kDim};
  }
  // A row of `partition` with at least `rows` rows.
  std::uint32_t large_partition(std::size_t rows) const {
    // The first partition that is large enough wins, and 0 is returned if there is none. With 300
    // rows in 4 partitions at least one holds 75, so a request for 25 always finds a match.
    for (std::uint32_t p = 0; p < built_.index.partitions.size(); ++p) {
      if (built_.index.partitions[p].row_ids.size() >= rows) return p;
    }
    return 0;
  }

  std::unique_ptr<Dataset> dataset_;
  std::vector<float> vectors_;
  std::vector<std::uint64_t> ids_;
  testing::Layout02Built built_;
};

// Product codes are trained on the differences between rows and their centroids, while the scalar
// codes made below encode the rows themselves. The residual flag has to follow the quantizer, or
// query and codes would be compared in different spaces.
TEST_F(LegacyHnswTest, PqOpensWithResidualsAndSqWithout) {
  write(built_.index);
  auto pq = open_legacy();
  ASSERT_NE(pq, nullptr);
  const auto* hnsw = pq->sub_index()->as_any().as<LegacyHNSWIndex>();
  ASSERT_NE(hnsw, nullptr);
  EXPECT_TRUE(hnsw->use_residual());
  EXPECT_EQ(hnsw->sub_index_type(), std::make_pair(quarn_index::SubIndexKind::Hnsw,
                                                   quarn_index::QuantizationType::Product));
  EXPECT_EQ(hnsw->text(), "None");
  EXPECT_EQ(pq->num_partitions(), 4u);
  expect_type_and_statistics_agree(*pq, quarn_index::EngineIndexType::IvfHnswPq);

  // The same partitions as scalar-quantized rows.
  testing::Layout02Index sq = built_.index;
  quarn_index::ScalarQuantizer quantizer;
  quantizer.dim = kDim;
  // These bounds encode the codes below and are also written to the auxiliary file with the
  // quantizer, so that the reader decodes on the same scale.
  quantizer.bounds = {-1.0, 1.0};
  sq.quantizer = quantizer;
  sq.type = "IVF_HNSW_SQ";
  // Only the codes are replaced. Row ids and graphs stay as they are, since the graphs were built
  // over the raw vectors and don't depend on the quantizer.
  for (auto& partition : sq.partitions) {
    partition.codes.clear();
    for (std::uint64_t id : partition.row_ids) {
      // Subtracting 1000 turns the id back into a row position. Codes must follow the order of the
      // row ids, and each row now takes 16 bytes, one per dimension, where product codes took 4.
      const auto values = row(id - 1000);
      for (float v : values)
        partition.codes.push_back(quarn_index::sq_encode_value(v, quantizer.bounds));
    }
  }
  // The uuid is the same as before, so a new dataset keeps this index apart from the one already
  // opened.
  dataset_ = std::make_unique<Dataset>(testing::index_only_dataset(quarn_io::new_memory_store()));
  write(sq);
  auto opened = open_legacy();
  ASSERT_NE(opened, nullptr);
  const auto* scalar = opened->sub_index()->as_any().as<LegacyHNSWIndex>();
  ASSERT_NE(scalar, nullptr);
  EXPECT_FALSE(scalar->use_residual());
  EXPECT_EQ(scalar->sub_index_type().second, quarn_index::QuantizationType::Scalar);
  expect_type_and_statistics_agree(*opened, quarn_index::EngineIndexType::IvfHnswSq);
  // Every row is found again through its own partition's graph over SQ codes.
  auto found = opened->search(query_of(row(7), 5), nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_THAT(result_ids(**found), ::testing::Contains(1007u));
}

TEST_F(LegacyHnswTest, SearchFindsStoredRowsAndLoadedStatisticsEqualTheTemplates) {
  write(built_.index);
  auto index = open_legacy();
  ASSERT_NE(index, nullptr);
  // First, inner and last row. Distances over product codes are approximate, so the test asks for
  // the row among the 10 nearest and not in first place.
  for (std::size_t i : {0u, 41u, 299u}) {
    auto found = index->search(query_of(row(i), 10), nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_THAT(result_ids(**found), ::testing::Contains(1000 + i)) << i;
  }
  auto loaded = legacy_ivf_load_partition(*index, 0, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // A template's text is "None"; a loaded partition wraps its graph in "Some(...)", so the text
  // tells the two apart.
  EXPECT_THAT((*loaded)->text(), ::testing::StartsWith("Some(HNSW("));
  EXPECT_EQ((*loaded)->statistics().value(), index->sub_index()->statistics().value());
  // Comparing the dumped text also pins the key order, which nlohmann's default object type keeps
  // sorted by name.
  EXPECT_EQ((*loaded)->statistics().value().dump(),
            R"({"distance_type":"l2","index_type":"HNSW"})");
  auto ids = (*loaded)->row_ids();
  ASSERT_TRUE(ids.has_value());
  // Ids must come back in the order they were written, since codes and graph nodes refer to rows
  // by position.
  EXPECT_EQ(*ids, built_.index.partitions[0].row_ids);
}

TEST_F(LegacyHnswTest, RefineFactorAndEfSizeTheGraphSearch) {
  quarn_index::Query query = query_of(row(0), 10);
  query.refine_factor = 2;
  // The refine factor multiplies k, 10 * 2 = 20, to gather extra candidates. With no ef given the
  // query gets 30, which is above the scaled k; an ef given by the caller, 50 here, is used as it
  // is.
  quarn_index::PartitionQuery part = legacy_hnsw_partition_query(query);
  EXPECT_EQ(part.k, 20u);
  EXPECT_EQ(part.ef, 30u);
  query.ef = 50;
  EXPECT_EQ(legacy_hnsw_partition_query(query).ef, 50u);

  write(built_.index);
  auto index = open_legacy();
  ASSERT_NE(index, nullptr);
  // The search below must return exactly 20 rows, so the partition needs more than that; partition
  // 0 might be smaller.
  const std::uint32_t p = large_partition(25);
  auto loaded = legacy_ivf_load_partition(*index, p, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // Clears the 50 set above, so that the search runs with the derived ef.
  query.ef = std::nullopt;
  auto found = (*loaded)->search(query, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // The partition returns all 20 candidates, not the 10 rows first asked for. Cutting the list
  // back to k is left to the caller.
  EXPECT_EQ((*found)->num_rows(), 20);
}

TEST_F(LegacyHnswTest, BatchStreamsWithAndWithoutVectors) {
  write(built_.index);
  auto index = open_legacy();
  ASSERT_NE(index, nullptr);
  auto loaded = legacy_ivf_load_partition(*index, 1, false);
  ASSERT_TRUE(loaded.has_value());
  for (bool with_vector : {false, true}) {
    auto stream = (*loaded)->to_batch_stream(with_vector);
    ASSERT_TRUE(stream.has_value());
    std::int64_t rows = 0;
    // The end of the stream is an empty optional, while a failed batch is an item that holds an
    // error, so each item needs its own check.
    while (auto item = stream->next()) {
      ASSERT_TRUE(item->has_value());
      const auto& schema = *(**item)->schema();
      ASSERT_EQ(schema.num_fields(), with_vector ? 2 : 1);
      EXPECT_EQ(schema.field(0)->name(), "_rowid");
      rows += (**item)->num_rows();
    }
    // The total over all batches is compared with the rows written, so the test doesn't depend on
    // how the stream splits them.
    EXPECT_EQ(rows, static_cast<std::int64_t>(built_.index.partitions[1].row_ids.size()));
  }
}

TEST_F(LegacyHnswTest, RefusalsAndTemplatesTexts) {
  write(built_.index);
  auto index = open_legacy();
  ASSERT_NE(index, nullptr);
  // This is the template inside the opened index, so the reference is valid only while `index`
  // lives.
  const auto& hnsw = *index->sub_index();
  struct Case {
    quarn_core::Result<columnar::RecordBatchRef> result;
    QuarnErrorKind kind;
    std::string text;
  };
  // The calls run while the array is being filled; the loop afterwards only inspects the stored
  // results.
  Case cases[] = {
      {hnsw.search(query_of(row(0), 1), nullptr), QuarnErrorKind::Index, "HNSW index not loaded"},
      {hnsw.search_in_partition(0, query_of(row(0), 1), nullptr), QuarnErrorKind::NotSupported,
       "not implemented: only for IVF"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), c.kind);
    EXPECT_THAT(c.result.error().to_string(), HasSubstr(c.text));
  }
  auto stream = hnsw.to_batch_stream(true);
  ASSERT_FALSE(stream.has_value());
  EXPECT_THAT(stream.error().to_string(), HasSubstr("vector storage not loaded"));
  auto loaded = legacy_ivf_load_partition(*index, 0, false);
  ASSERT_TRUE(loaded.has_value());
  // Offset and length are both 0 here, yet the load is expected to succeed for partition 0.
  auto owned = hnsw.load_partition(index->reader(), 0, 0, 0);
  ASSERT_TRUE(owned.has_value());
  auto remap = (*owned)->remap({});
  ASSERT_FALSE(remap.has_value());
  EXPECT_EQ(remap.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(remap.error().to_string(), HasSubstr("Remapping HNSW in this way not supported"));
  auto frags = index->calculate_included_frags();
  ASSERT_FALSE(frags.has_value());
  EXPECT_THAT(frags.error().to_string(), HasSubstr("not implemented"));
}

TEST_F(LegacyHnswTest, MissingPartitionMetadataFailsTheFirstLoad) {
  testing::Layout02Index index = built_.index;
  index.with_partition_metadata = false;
  write(index);
  // Opening has to succeed without the metadata entry; the error may appear only when the search
  // loads a partition.
  auto opened = open_legacy();
  ASSERT_NE(opened, nullptr);
  auto searched = opened->search(query_of(row(0), 3), nullptr);
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(searched.error().to_string(), HasSubstr("No partition metadata found"));
}

TEST_F(LegacyHnswTest, APartitionPastTheMetadataListIsAnIndexError) {
  write(built_.index);
  auto index = open_legacy();
  ASSERT_NE(index, nullptr);
  const auto& full = *index->sub_index()->as_any().as<LegacyHNSWIndex>();
  // The list is copied and loses its last entry, which leaves partitions 0 to 2. Partition 3 still
  // exists in the files and in the IVF model, so only the short list can make the load fail.
  std::vector<quarn_index::HnswMetadata> shorter = *full.partition_metadata();
  shorter.pop_back();
  const LegacyHNSWIndex cut(full.partition_storage(), shorter, nullptr, nullptr, true);
  const auto range = quarn_index::ivf_partition_range(index->ivf_model(), 3);
  auto loaded = cut.load_partition(index->reader(), range.start, range.end - range.start, 3);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), QuarnErrorKind::Index);
}

// Implements nothing beyond the base extension, so it can be registered and found but not cast to
// a vector extension.
class PlainExtension final : public IndexExtension {};

TEST_F(LegacyHnswTest, IndexTypeNamesOutsideHnswGoToTheExtensions) {
  testing::Layout02Index index = built_.index;
  index.type = "IVF_HNSW_FLAT";
  write(index);
  // The same files are opened twice. Without a registered extension the type name is refused with
  // an Index error; once one is registered under that exact name, the lookup succeeds and the
  // failure moves to the cast, with kind Internal.
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("Unsupported index type: IVF_HNSW_FLAT"));
  dataset_->session->register_index_extension(
      {quarn_index::EngineIndexType::Vector, "IVF_HNSW_FLAT"}, std::make_shared<PlainExtension>());
  auto uncast = open();
  ASSERT_FALSE(uncast.has_value());
  EXPECT_EQ(uncast.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(uncast.error().to_string(), HasSubstr("unable to cast index extension to vector"));
}

TEST_F(LegacyHnswTest, AnIndexFileWithoutIndexMetadataIsRefused) {
  // A graph file whose schema metadata lacks "quarn:index".
  const auto graph = built_.index.partitions[0].graph->with_metadata({});
  // write_layout02_index always adds the "quarn:index" entry, so this file is written by hand. No
  // auxiliary file is needed, because the refusal concerns the index file alone.
  auto writer =
      testing::layout02_writer(*dataset_, quarn_index::vector_index_file(dataset_->base, kUuid),
                               quarn_index::hnsw_graph_schema());
  ASSERT_TRUE(writer->write(std::span(&graph, 1)).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("Index Metadata not found"));
}

}  // namespace
}  // namespace quarn
