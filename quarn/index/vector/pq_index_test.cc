/*
 * Loads small PQ blocks from an in-memory store and checks their layout, range checks, search,
 * prefiltering, remapping and the refusals of an unloaded template. A test builds a codebook with
 * known centroids through quantizer, lays out codes and row ids with block, and passes the bytes
 * to PQIndex::load, mostly by way of loaded. Searches start from the origin, so an L2 distance is
 * the squared norm of a row's centroid and can be compared exactly.
 */
#include "quarn/index/vector/pq_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/objstore/store_testing.h"
#include "quarn-core/mask.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

// A quantizer of `dim` dimensions and `m` sub-vectors whose first centroids of every
// sub-vector are `first` (s values each), the others far away.
quarn_index::ProductQuantizer quantizer(std::size_t dim, std::size_t m,
                                        const std::vector<std::vector<float>>& first = {},
                                        DistanceType distance = DistanceType::L2) {
  const std::size_t s = dim / m;
  // Eight bits per code mean 256 centroids for a sub-vector, so the codebook has 256 * m * s = 256
  // * dim values.
  std::vector<float> values(256 * dim, 9.0f);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t c = 0; c < first.size(); ++c) {
      // Centroids are grouped by sub-vector. With dim 4 and m 2, s is 2, and centroid 3 of
      // sub-vector 1 starts at 1 * 512 + 3 * 2 = 518.
      for (std::size_t k = 0; k < s; ++k) values[i * 256 * s + c * s + k] = first[c][k];
    }
  }
  return {m, 8, dim, quarn_index::testing::floats(std::move(values), static_cast<int32_t>(dim)),
          distance};
}

// A reader of `bytes` on a memory store wrapped for counting.
struct Bytes {
  // Held beside the reader so that a test can still ask for operation counts after a load.
  std::shared_ptr<objstore::testing::CountingStore> counting;
  quarn_io::ReaderPtr reader;
};
Bytes reader_of(const std::string& bytes) {
  Bytes out;
  out.counting = std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
  const auto path = objstore::Path::from("p/index.idx");
  EXPECT_TRUE(out.counting->put(path, objstore::Bytes::copy_from(bytes)).has_value());
  quarn_io::ObjectStore store;
  store.inner = out.counting;
  store.scheme = "memory";
  out.reader = quarn_io::open_object_reader(store, path).value();
  // Clears what the setup itself did to the store, so that later counts cover the load under test
  // alone.
  out.counting->reset();
  return out;
}

// Writes the codes first and then the ids at eight bytes apiece, in the host's byte order. Twelve
// codes and three ids give 12 + 24 = 36 bytes.
std::string block(const std::vector<uint8_t>& codes, const std::vector<uint64_t>& ids) {
  std::string out(reinterpret_cast<const char*>(codes.data()), codes.size());
  out.append(reinterpret_cast<const char*>(ids.data()), ids.size() * 8);
  return out;
}

std::shared_ptr<const PQIndex> loaded(const PQIndex& templ, const std::string& bytes,
                                      uint64_t offset, uint64_t rows) {
  auto index = templ.load(reader_of(bytes).reader, offset, rows);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  // release gives up the box's ownership and the shared pointer takes it over. The cast relies on
  // a PQIndex template loading another PQIndex.
  return std::shared_ptr<const PQIndex>(static_cast<PQIndex*>(index->release()));
}

quarn_index::Query query_of(std::vector<float> key, uint64_t k) {
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::move(key));
  query.k = k;
  return query;
}

// Results hold distances in column 0 and row ids in column 1. The values are copied out, so they
// stay valid after the batch is gone.
std::vector<float> distances(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::Float32Array>(batch.column(0));
  return {column->values().begin(), column->values().end()};
}
std::vector<uint64_t> row_ids(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column(1));
  return {column->values().begin(), column->values().end()};
}

TEST(PQIndexTest, RowMajorBlockIsHeldColumnMajorAndStreamedBackRowMajor) {
  std::vector<uint8_t> codes(12);
  for (uint8_t i = 0; i < 12; ++i) codes[i] = i;
  // Eight leading bytes: the block's position is honoured.
  const std::string bytes = std::string(8, 'x') + block(codes, {10, 11, 12});
  const PQIndex templ(quantizer(4, 4), DistanceType::L2);
  auto index = loaded(templ, bytes, 8, 3);
  const auto held = index->code()->values();
  // The rows are (0 1 2 3), (4 5 6 7) and (8 9 10 11). Column-major order puts the first code of
  // all three rows first, giving 0, 4, 8, and then the second codes 1, 5, 9.
  EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()),
            (std::vector<uint8_t>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

  auto stream = index->to_batch_stream(true);
  ASSERT_TRUE(stream.has_value());
  auto batch = stream->next();
  ASSERT_TRUE(batch && batch->has_value());
  // All three rows come in a single batch, so the second pull must find the end of the stream.
  EXPECT_FALSE(stream->next().has_value());
  const auto& b = **batch;
  EXPECT_EQ(b->schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(b->schema()->field(1)->name(), "__pq_code");
  auto list = columnar::downcast<columnar::FixedSizeListArray>(b->column(1));
  ASSERT_EQ(list->list_size(), 4);
  const auto flat = quarn_index::vector_values<uint8_t>(*list);
  EXPECT_EQ(std::vector<uint8_t>(flat.begin(), flat.end()), codes);
  auto ids_only = index->to_batch_stream(false)->next();
  EXPECT_EQ((**ids_only)->num_columns(), 1);
}

TEST(PQIndexTest, BlocksOutsideTheFileAreRefusedBeforeAnyRead) {
  const PQIndex templ(quantizer(4, 4), DistanceType::L2);
  const std::string bytes = block(std::vector<uint8_t>(8, 1), {1, 2});  // 2 rows, 24 bytes
  struct Case {
    uint64_t offset, rows;
  };
  // A row takes 4 + 8 = 12 bytes here. The first three cases need bytes 25, 36 and 36 of a 24-byte
  // file. In the last two the arithmetic wraps: 2^61 ids of 8 bytes come to 0 modulo 2^64, and the
  // offset 2^64 - 5 plus 12 comes to 7, so a check on wrapped sums would accept them.
  for (const Case c : {Case{1, 2}, Case{0, 3}, Case{24, 1}, Case{0, uint64_t(1) << 61},
                       Case{~uint64_t(0) - 4, 1}}) {
    auto source = reader_of(bytes);
    auto index = templ.load(source.reader, c.offset, c.rows);
    ASSERT_FALSE(index.has_value()) << c.offset << " " << c.rows;
    EXPECT_EQ(index.error().kind(), QuarnErrorKind::Index);
    // Ranged and whole reads are added up, so a refusal that came after either kind of read would
    // fail here.
    EXPECT_EQ(source.counting->count(objstore::testing::Operation::GetRange) +
                  source.counting->count(objstore::testing::Operation::Get),
              0u);
  }
  EXPECT_TRUE(templ.load(reader_of(bytes).reader, 0, 2).has_value());
  // An empty block may start exactly at the end of the file, since 24 + 0 does not pass byte 24.
  EXPECT_TRUE(templ.load(reader_of(bytes).reader, 24, 0).has_value());
}

// Centroids whose squared norms are exact: 0, 0.25, 1, 0.5, 2.25, 1.25, 2.
const std::vector<std::vector<float>> kExact = {{0, 0},   {0.5, 0}, {1, 0}, {0.5, 0.5},
                                                {1.5, 0}, {1, 0.5}, {1, 1}};

TEST(PQIndexTest, SelectionByLimitAndByBounds) {
  const PQIndex templ(quantizer(2, 1, kExact), DistanceType::L2);
  // With one sub-vector a row is one byte, and row 100 + c holds code c, so a row id names its
  // centroid in kExact.
  auto index =
      loaded(templ, block({0, 1, 2, 3, 4, 5, 6}, {100, 101, 102, 103, 104, 105, 106}), 0, 7);
  auto nearest = index->search(query_of({0, 0}, 3), quarn_index::no_prefilter());
  ASSERT_TRUE(nearest.has_value()) << nearest.error().to_string();
  EXPECT_EQ(distances(**nearest), (std::vector<float>{0, 0.25, 0.5}));
  EXPECT_EQ(row_ids(**nearest), (std::vector<uint64_t>{100, 101, 103}));

  auto q = query_of({0, 0}, 10);
  // The lower bound is inclusive and the upper one exclusive: row 103 at 0.5 stays, while row 106
  // at exactly 2.0 and row 104 at 2.25 fall out.
  q.lower_bound = 0.5f;
  q.upper_bound = 2.0f;
  auto bounded = index->search(q, quarn_index::no_prefilter());
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(distances(**bounded), (std::vector<float>{0.5, 1.0, 1.25}));
  EXPECT_EQ(row_ids(**bounded), (std::vector<uint64_t>{103, 102, 105}));
  q.k = 1;
  q.refine_factor = 2;
  // The limit is k times the refine factor, so 1 * 2 gives two rows, still within the bounds set
  // above.
  EXPECT_EQ(row_ids(**index->search(q, quarn_index::no_prefilter())),
            (std::vector<uint64_t>{103, 102}));
}

TEST(PQIndexTest, DistanceByTheQuantizersType) {
  struct Case {
    DistanceType distance;
    std::vector<float> expected;  // rows 0, 1, 2 in row order of their distance
  };
  // Codes 1, 2 and 6 have squared norms 0.25, 1 and 2. The cosine case expects half of each,
  // 0.125, 0.5 and 1.
  for (const Case& c :
       {Case{DistanceType::L2, {0.25, 1.0, 2.0}}, Case{DistanceType::Cosine, {0.125, 0.5, 1.0}}}) {
    // The index is told L2 in both cases, so the cosine numbers can only come from the quantizer's
    // own type.
    const PQIndex templ(quantizer(2, 1, kExact, c.distance), DistanceType::L2);
    auto index = loaded(templ, block({1, 2, 6}, {1, 2, 3}), 0, 3);
    auto result = index->search(query_of({0, 0}, 3), quarn_index::no_prefilter());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(distances(**result), c.expected);
  }
  const PQIndex hamming(quantizer(2, 1, kExact, DistanceType::Hamming), DistanceType::Hamming);
  // Loading with an unsupported distance succeeds; the refusal belongs to the search.
  auto refused = loaded(hamming, block({1}, {1}), 0, 1)
                     ->search(query_of({0, 0}, 1), quarn_index::no_prefilter());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("ProductQuantization: distance type hamming not supported"));
  const PQIndex dot(quantizer(2, 1, kExact, DistanceType::Dot), DistanceType::Dot);
  quarn_index::Query ints;
  ints.key = columnar::Int32Array::from({0, 0});
  ints.k = 1;
  auto wrong = loaded(dot, block({1}, {1}), 0, 1)->search(ints, quarn_index::no_prefilter());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().to_string(), HasSubstr("unsupported data type: Int32"));
}

TEST(PQIndexTest, PrefilterNarrowsRowsAndCodesTogether) {
  const PQIndex templ(quantizer(2, 1, kExact), DistanceType::L2);
  auto index = loaded(templ, block({0, 1, 2, 3}, {5, 6, 7, 8}), 0, 4);
  quarn_core::RowIdMask mask;
  mask.block_list = quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{5, 7});
  auto filtered = index->search(query_of({0, 0}, 10), quarn_index::mask_prefilter(mask));
  ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
  // Blocking 5 and 7 leaves ids 6 and 8 with codes 1 and 3, hence 0.25 and 0.5. Narrowing the ids
  // without the codes would pair them with codes 0 and 1 and give 0 and 0.25.
  EXPECT_EQ(row_ids(**filtered), (std::vector<uint64_t>{6, 8}));
  EXPECT_EQ(distances(**filtered), (std::vector<float>{0.25, 0.5}));

  // An index of zero rows still answers a filtered search, with an empty batch that has the full
  // result schema.
  auto empty = loaded(templ, block({}, {}), 0, 0);
  auto none = empty->search(query_of({0, 0}, 10), quarn_index::mask_prefilter(mask));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_TRUE(*(*none)->schema() == *pq_search_result_schema());
}

TEST(PQIndexTest, RemapDropsRenamesAndKeepsRowsWithTheirCodes) {
  const PQIndex templ(quantizer(4, 2), DistanceType::L2);
  // Rows (a0 a1) = (1 2), (3 4), (5 6).
  auto result = templ.load(reader_of(block({1, 2, 3, 4, 5, 6}, {10, 11, 12})).reader, 0, 3);
  ASSERT_TRUE(result.has_value());
  quarn_index::BoxedVectorIndex index = std::move(*result);
  // Points into the box that index owns, so it sees remap's changes in place and must not be used
  // after index is gone.
  const auto* pq = index->as_any().as<PQIndex>();
  ASSERT_TRUE(index->remap({{20, 1}}).has_value());  // names no row
  EXPECT_EQ(pq->row_ids_array()->values()[2], 12u);
  // An id mapped to nullopt is dropped, one mapped to a value is renamed, and 10, which the map
  // does not mention, stays as it is.
  ASSERT_TRUE(index->remap({{11, std::nullopt}, {12, 99}}).has_value());
  const auto ids = pq->row_ids_array()->values();
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{10, 99}));
  const auto codes = pq->code()->values();
  // The rows left are (1 2) and (5 6), which read 1, 5, 2, 6 column by column.
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), (std::vector<uint8_t>{1, 5, 2, 6}));
}

TEST(PQIndexTest, IncludedFragmentsAndTemplateRefusals) {
  const PQIndex templ(quantizer(4, 4), DistanceType::L2);
  auto index = loaded(
      templ, block(std::vector<uint8_t>(12, 0), {(3ull << 32) | 5, 3ull << 32, 1ull << 32}), 0, 3);
  auto fragments = index->calculate_included_frags();
  ASSERT_TRUE(fragments.has_value());
  // The fragment is the upper 32 bits of a row id, so (3 << 32) | 5 belongs to fragment 3. Two
  // rows share that fragment, yet it is listed once.
  EXPECT_EQ(fragments->to_vector(), (std::vector<uint32_t>{1, 3}));
  EXPECT_THAT(templ.calculate_included_frags().error().to_string(),
              HasSubstr("PQIndex::calculate_included_frags: PQ is not initialized"));
  EXPECT_THAT(
      templ.search(query_of({0, 0, 0, 0}, 1), quarn_index::no_prefilter()).error().to_string(),
      HasSubstr("PQIndex::search: PQ is not initialized"));
  EXPECT_THAT(templ.to_batch_stream(false).error().to_string(),
              HasSubstr("PQIndex::to_batch_stream: row ids not loaded for PQ"));
  EXPECT_EQ(templ.text(), "PQ(m=4, nbits=8, l2)");
  EXPECT_TRUE(templ.use_residual());
  // L2 codes are taken on residuals, dot-product codes are not.
  EXPECT_FALSE(PQIndex(quantizer(4, 4), DistanceType::Dot).use_residual());
  const auto stats = templ.statistics().value();
  EXPECT_EQ(
      stats.dump(),
      R"({"dimension":4,"index_type":"PQ","metric_type":"l2","nbits":8,"num_sub_vectors":4})");
}

}  // namespace
}  // namespace quarn
