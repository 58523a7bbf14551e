/*
 * Tests the storage of scalar codes by comparing its scores with a plain recomputation.
 * partition_batch makes repeatable batches, reference works out the expected distance from two
 * rows of codes, and expect_batch_as_one_by_one holds batch scoring to single-row scoring. The
 * tests go from chunk lookup and scoring to a recall measurement through an HNSW graph, then to
 * refused input and to loading from batch metadata and from an index file. L2 results are compared
 * exactly, Dot results within a tolerance, since the scorer groups the Dot sums differently.
 */
#include "quarn-index/vector/sq/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "quarn-index/prefilter.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/index_file_testing.h"
#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using testing::floats;

constexpr std::int32_t kDim = 5;
// With this range w is 2 and one code step is 2/255: code 0 decodes to −1 and code 255 to 1.
const ScalarQuantizer::Bounds kBounds{-1.0, 1.0};

// The first two names and types are those the storage looks up; extra is a column it merely
// carries along. codes_of relies on the codes being column 1.
columnar::SchemaRef partition_schema(std::int32_t dim = kDim) {
  return columnar::Schema::make(
      {columnar::Field::make("_rowid", columnar::DataType::uint64(), false),
       columnar::Field::make("__sq_code",
                             columnar::DataType::fixed_size_list(columnar::DataType::uint8(), dim),
                             false),
       columnar::Field::make("extra", columnar::DataType::int32(), true)});
}

// Rows of row id first + r with pseudo-random codes.
columnar::RecordBatchRef partition_batch(std::uint64_t first, std::size_t rows,
                                         std::int32_t dim = kDim) {
  // The seed depends only on first and rows, and the sequence of std::mt19937 is fixed by the
  // standard, so two calls with equal arguments build equal batches.
  std::mt19937 random(static_cast<unsigned>(first * 31 + rows));
  std::vector<std::uint64_t> ids(rows);
  std::iota(ids.begin(), ids.end(), first);
  std::vector<std::uint8_t> codes(rows * static_cast<std::size_t>(dim));
  for (auto& c : codes) c = static_cast<std::uint8_t>(random() % 256);
  std::vector<std::int32_t> extra(rows, 7);
  return columnar::RecordBatch::make(
             partition_schema(dim),
             {columnar::UInt64Array::from(std::move(ids)),
              fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), dim)
                  .value(),
              columnar::Int32Array::from(std::move(extra))})
      .value();
}

// A row's codes are the slice that starts at row · list size. The span views the batch's buffer,
// so the batch must outlive it.
std::span<const std::uint8_t> codes_of(const columnar::RecordBatch& batch, std::size_t row) {
  const auto list = columnar::as<columnar::FixedSizeListArray>(*batch.column(1));
  const auto all = columnar::as<columnar::UInt8Array>(*list->values())->values();
  return all.subspan(row * std::size_t(list->list_size()), std::size_t(list->list_size()));
}

// The code arithmetic written out plainly: L2 on the code differences scaled to the range,
// Dot as 1 minus the dot product of the decoded values start + code·w/255.
float reference(std::span<const std::uint8_t> q, std::span<const std::uint8_t> c, bool dot,
                ScalarQuantizer::Bounds bounds) {
  // The width is narrowed to float just as the scorer does it; a double width could give other
  // last bits and break the exact L2 comparison.
  const float w = float(bounds.end - bounds.start);
  if (dot) {
    const double step = double(w) / 255.0;
    double product = 0;
    // Decodes both codes and multiplies element by element, where the scorer sums the codes as
    // integers and applies start and step once at the end.
    for (std::size_t k = 0; k < q.size(); ++k) {
      product += (bounds.start + q[k] * step) * (bounds.start + c[k] * step);
    }
    return float(1.0 - product);
  }
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < q.size(); ++k) {
    const int d = int(q[k]) - int(c[k]);
    sum += std::uint32_t(d * d);
  }
  // The same order of operations as in l2_of, which the exact comparison depends on.
  return w * w * float(sum) / 65025.0f;
}

// The batch form gives what one row at a time gives: rows in falling order and then rising,
// so that a row comes twice and the batch spans more than one block of prefetches.
void expect_batch_as_one_by_one(const DistanceScorer& scorer, std::size_t rows) {
  std::vector<std::uint32_t> ids;
  // The comparison comes before the decrement, so the unsigned i runs from rows − 1 down to 0, and
  // the loop is skipped when rows is 0.
  for (std::size_t i = rows; i-- > 0;) ids.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < rows; ++i) ids.push_back(static_cast<std::uint32_t>(i));
  std::vector<float> out(ids.size());
  scorer.distances(ids, out);
  // out[j] belongs to ids[j], not to row j. The exact comparison means that the block path and the
  // single-row path must do the same float arithmetic.
  for (std::size_t j = 0; j < ids.size(); ++j) EXPECT_EQ(out[j], scorer.distance(ids[j])) << j;
}

// Batches of 5, 0 and 7 rows give the offsets 0, 5, 5, 12. Row 5 has to skip the empty chunk 1 and
// land in chunk 2, whose first row id is 200.
TEST(SqStorage, EmptyChunksShareTheirOffsetAndRowsResolvePastThem) {
  const std::vector<columnar::RecordBatchRef> batches{
      partition_batch(100, 5), partition_batch(0, 0), partition_batch(200, 7)};
  auto storage = sq_storage_try_new(8, DistanceType::L2, kBounds, batches);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_EQ((*storage)->offsets(), (std::vector<std::uint32_t>{0, 5, 5, 12}));
  EXPECT_EQ((*storage)->len(), 12u);
  EXPECT_EQ((*storage)->locate(5), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ((*storage)->locate(4), (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ((*storage)->locate(11), (std::pair<std::size_t, std::size_t>{2, 6}));
  EXPECT_EQ((*storage)->row_id(5), 200u);
  EXPECT_EQ((*storage)->row_id(4), 104u);
  EXPECT_EQ((*storage)->quantizer().dim, std::uint64_t(kDim));
  EXPECT_EQ((*storage)->schema()->num_fields(), 3);
  auto back = (*storage)->to_batches();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ(back->at(2).get(), batches[2].get());  // the batches are kept, not copied
}

// The batches make three chunks with an empty one in the middle, so the scorer finds its rows
// through locate, and batch scoring goes to the base class instead of the block path.
TEST(SqStorage, ScoresEveryRowAsTheCodeArithmeticSays) {
  const std::vector<columnar::RecordBatchRef> batches{partition_batch(0, 9), partition_batch(9, 0),
                                                      partition_batch(9, 4)};
  const std::vector<float> query{-0.9f, -0.2f, 0.0f, 0.4f, 1.0f};
  std::vector<std::uint8_t> qcodes;
  // The expected query codes come from the single-value encoder: −0.9 becomes 13, from 0.05 · 255
  // = 12.75.
  for (float v : query) qcodes.push_back(sq_encode_value(v, kBounds));
  // Cosine falls into the L2 branch below, which pins it to the same scores as L2.
  for (DistanceType type : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
    auto storage = sq_storage_try_new(8, type, kBounds, batches).value();
    auto scorer = storage->query_scorer(*columnar::Float32Array::from(query));
    ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
    for (std::size_t i = 0; i < storage->len(); ++i) {
      const auto [chunk, local] = storage->locate(i);
      const auto codes = codes_of(*batches[chunk], local);
      if (type == DistanceType::Dot) {
        // The same sums in another grouping.
        EXPECT_NEAR((*scorer)->distance(i), reference(qcodes, codes, true, kBounds), 1e-5)
            << "row " << i;
      } else {
        EXPECT_EQ((*scorer)->distance(i), reference(qcodes, codes, false, kBounds))
            << quarn_linalg::to_string(type) << " row " << i;
      }
      (*scorer)->prefetch(i);
    }
    expect_batch_as_one_by_one(**scorer, storage->len());
  }
}

// The L2 code sums of every width a row's codes may have, whole blocks of 32 and tails,
// with the largest differences (0 beside 255) among them, equal the plain sum.
TEST(SqStorage, WideRowsScoreAsTheCodeArithmeticSays) {
  // Each storage has one chunk here, so the scorer indexes rows directly and scores in blocks. The
  // 12 ids of the batch check make one full block of 8 and a rest of 4.
  for (std::int32_t dim : {1, 31, 32, 33, 64, 100, 128, 257, 768}) {
    SCOPED_TRACE(dim);
    const columnar::RecordBatchRef batch = partition_batch(0, 6, dim);
    std::mt19937 random(static_cast<unsigned>(dim));
    std::vector<float> query(static_cast<std::size_t>(dim));
    for (std::size_t k = 0; k < query.size(); ++k) {
      // Two of three places lie at the ends of the range and encode to 0 and 255; the third is
      // random between −1 and 1 in steps of 0.001.
      query[k] = k % 3 == 0 ? -1.0f : k % 3 == 1 ? 1.0f : float(random() % 2001) / 1000.0f - 1.0f;
    }
    std::vector<std::uint8_t> qcodes;
    for (float v : query) qcodes.push_back(sq_encode_value(v, kBounds));
    const std::vector<columnar::RecordBatchRef> batches{batch};
    auto storage = sq_storage_try_new(8, DistanceType::L2, kBounds, batches).value();
    auto scorer = storage->query_scorer(*columnar::Float32Array::from(query));
    ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
    for (std::size_t i = 0; i < storage->len(); ++i) {
      EXPECT_EQ((*scorer)->distance(i), reference(qcodes, codes_of(*batch, i), false, kBounds))
          << "row " << i;
    }
    expect_batch_as_one_by_one(**scorer, storage->len());
  }
}

TEST(SqStorage, QueryEqualToTheCodes) {
  // Codes 255 and 0 come back from -1 and 1 exactly.
  const std::vector<std::uint8_t> codes{0, 255, 0, 255, 0};
  auto batch = columnar::RecordBatch::make(
                   partition_schema(),
                   {columnar::UInt64Array::from({9}),
                    fixed_size_list_from_values(columnar::UInt8Array::from(codes), kDim).value(),
                    columnar::Int32Array::from({1})})
                   .value();
  // These values encode to exactly the stored codes, so the code differences are all 0.
  const std::vector<float> query{-1, 1, -1, 1, -1};
  const columnar::RecordBatchRef one[] = {batch};
  EXPECT_EQ(sq_storage_try_new(8, DistanceType::L2, kBounds, one)
                .value()
                ->query_scorer(*columnar::Float32Array::from(query))
                .value()
                ->distance(0),
            0.0f);
  // Traced through the scorer: dim · start² is 5, both code sums are 510 and each adds −4, and the
  // products add 8, which makes a dot product of 5.
  const float dot = sq_storage_try_new(8, DistanceType::Dot, kBounds, one)
                        .value()
                        ->query_scorer(*columnar::Float32Array::from(query))
                        .value()
                        ->distance(0);
  // The codes decode to the query itself: 1 minus its dot product with itself, 5.
  EXPECT_NEAR(dot, 1.0f - 5.0f, 1e-5);
  // A range of width 0: every code 0, every distance 0.
  auto flat = sq_storage_try_new(8, DistanceType::L2, {0.5, 0.5}, one).value();
  // The stored codes still hold 255 in two places where the query codes are 0, but the scale w² is
  // 0 and cancels the difference.
  EXPECT_EQ(flat->query_scorer(*columnar::Float32Array::from(query)).value()->distance(0), 0.0f);
}

// An IVF_HNSW_SQ partition: the graph is built on the float vectors and searched on the
// scalar codes. Ranked on the codes, Dot finds the true nearest rows as well as L2 does:
// recall@10 against the exact neighbours under each metric, on the same rows.
TEST(SqStorage, CodesRankByDotAsWellAsByL2) {
  constexpr std::size_t kRows = 2000, kQueries = 40, kK = 10;
  constexpr std::int32_t kWidth = 16;
  const std::vector<float> values = testing::uniform_values(kRows * kWidth, 3);
  const auto vectors = floats(values, kWidth);
  const ScalarQuantizer quantizer = sq_train_bounds(SQBuildParams{}, *vectors).value();
  std::vector<std::uint64_t> ids(kRows);
  // The hits are counted by row id, so both storages must name a row alike; the ids here count up
  // from 0 in row order.
  std::iota(ids.begin(), ids.end(), 0);
  const columnar::RecordBatchRef rows[] = {
      testing::make_batch({{"_rowid", columnar::UInt64Array::from(std::move(ids))},
                           {"__sq_code", sq_encode_column(quantizer, *vectors).value()}})};
  HnswBuildParams params;
  params.m = 16;
  params.ef_construction = 100;
  std::map<DistanceType, double> recall;
  for (DistanceType metric : {DistanceType::L2, DistanceType::Dot}) {
    const auto exact_storage = flat_storage_new(vectors, metric).value();
    // The graph is searched below with the code storage in place of this one, so both must hold
    // the same rows in the same order.
    const auto graph = hnsw_build(params, *exact_storage).value();
    const auto codes = sq_storage_try_new(8, metric, quantizer.bounds, rows).value();
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      // Query q starts from row 37 · q, the last from row 1443 of 2000, and the shift of 0.01
      // below keeps it from being that row itself.
      std::vector<float> key(values.begin() + q * 37 * kWidth,
                             values.begin() + (q * 37 + 1) * kWidth);
      for (float& v : key) v += 0.01f;
      PartitionQuery query;
      query.query = columnar::Float32Array::from(key);
      query.k = kK;
      // The truth is searched on the float vectors under the metric being tested, so each metric
      // is judged by its own neighbours.
      const auto exact = flat_sub_index_search(query, *no_prefilter(), *exact_storage).value();
      const auto want = columnar::as<columnar::UInt64Array>(*exact->column(1))->values();
      const std::set<std::uint64_t> truth(want.begin(), want.end());
      // ef matters to the graph search alone: a candidate list of 100, ten times the k rows it
      // returns.
      query.ef = 100;
      const auto approximate = hnsw_search(*graph, query, *codes, *no_prefilter());
      ASSERT_TRUE(approximate.has_value()) << approximate.error().to_string();
      for (std::uint64_t id :
           columnar::as<columnar::UInt64Array>(*(*approximate)->column(1))->values()) {
        found += truth.count(id);
      }
    }
    recall[metric] = double(found) / double(kQueries * kK);
  }
  ::testing::Test::RecordProperty("recall_l2", std::to_string(recall[DistanceType::L2]));
  ::testing::Test::RecordProperty("recall_dot", std::to_string(recall[DistanceType::Dot]));
  // 40 queries of 10 neighbours allow 400 hits: L2 must find more than 360 of them, and Dot must
  // come within about 20 hits of L2.
  EXPECT_GT(recall[DistanceType::L2], 0.9);
  EXPECT_NEAR(recall[DistanceType::Dot], recall[DistanceType::L2], 0.05)
      << "L2 " << recall[DistanceType::L2] << ", Dot " << recall[DistanceType::Dot];
}

// Each batch in the table departs from a good one in a single respect, so its message can come
// from one check alone.
TEST(SqStorage, RefusesPartitionsAndQueriesItCannotScore) {
  auto no_ids = partition_batch(0, 3)->drop_column("_rowid").value();
  auto no_codes = partition_batch(0, 3)->drop_column("__sq_code").value();
  auto signed_ids =
      partition_batch(0, 1)->replace_column(0, columnar::Int64Array::from({1})).value();
  auto float_codes = partition_batch(0, 1)->replace_column(1, floats({1, 2, 3, 4, 5}, 5)).value();
  const std::pair<columnar::RecordBatchRef, const char*> refused[] = {
      {no_ids, "Row ID column not found in the batch"},
      {no_codes, "SQ code column not found in the batch"},
      {signed_ids, "Row ID column is not of type UInt64"},
      {float_codes, "SQ code column is not FixedSizeList<u8>"},
  };
  for (const auto& [batch, message] : refused) {
    const columnar::RecordBatchRef one[] = {batch};
    auto storage = sq_storage_try_new(8, DistanceType::L2, kBounds, one);
    ASSERT_FALSE(storage.has_value()) << message;
    EXPECT_EQ(storage.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(storage.error().text(), message);
  }
  EXPECT_EQ(sq_storage_try_new(8, DistanceType::L2, kBounds, {}).error().kind(),
            QuarnErrorKind::Index);
  // Chunks of two dimensions would let the scorer read one row's bytes with another's.
  const std::vector<columnar::RecordBatchRef> mixed{partition_batch(0, 2, 5),
                                                    partition_batch(2, 2, 7)};
  EXPECT_EQ(sq_storage_try_new(8, DistanceType::L2, kBounds, mixed).error().kind(),
            QuarnErrorKind::Index);

  const columnar::RecordBatchRef one[] = {partition_batch(0, 2)};
  auto storage = sq_storage_try_new(8, DistanceType::L2, kBounds, one).value();
  // Two values against a dimension of 5: this is InvalidInput, while the refused batches above are
  // of kind Index.
  auto short_query = storage->query_scorer(*columnar::Float32Array::from({1.0f, 2.0f}));
  ASSERT_FALSE(short_query.has_value());
  EXPECT_EQ(short_query.error().kind(), QuarnErrorKind::InvalidInput);
  // Five values have the right length, so only the element type can be refused.
  EXPECT_EQ(storage->query_scorer(*columnar::Int32Array::from({1, 2, 3, 4, 5})).error().text(),
            "Unsupported data type for ScalarQuantizationStorage");
  // Building a storage for Hamming succeeds; the refusal comes when a scorer is asked for. The
  // query is the flat value array of a one-row list, right in type and length.
  auto hamming = sq_storage_try_new(8, DistanceType::Hamming, kBounds, one).value();
  EXPECT_EQ(hamming->query_scorer(*floats({0, 0, 0, 0, 0}, 5)->values()).error().text(),
            "We should not reach here: sq distance can only be L2 or Dot");
}

TEST(SqStorage, PartitionBatchCarriesItsMetadata) {
  const auto text = sq_metadata_to_json({8, std::uint64_t(kDim), kBounds}).dump();
  auto batch = partition_batch(40, 6)->with_metadata({{"storage_metadata", text}});
  auto storage = sq_storage_from_metadata(batch, DistanceType::Dot);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_EQ((*storage)->len(), 6u);
  EXPECT_EQ((*storage)->distance_type(), DistanceType::Dot);
  EXPECT_EQ((*storage)->quantizer().bounds.start, -1.0);
  EXPECT_EQ((*storage)->memory_size(), std::uint64_t(batch->array_memory_size()));

  // An absent key is a Schema error, while the unfinished JSON below keeps the Arrow kind of the
  // parser.
  auto missing = sq_storage_from_metadata(partition_batch(0, 1), DistanceType::L2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(missing.error().text(), "metadata not found");
  auto broken = sq_storage_from_metadata(
      partition_batch(0, 1)->with_metadata({{"storage_metadata", "{"}}), DistanceType::L2);
  EXPECT_EQ(broken.error().kind(), QuarnErrorKind::Arrow);
}

TEST(SqStorage, LoadsPartitionsOfAnIndexFile) {
  const std::vector<columnar::RecordBatchRef> batches{partition_batch(0, 4), partition_batch(4, 6)};
  const auto text = sq_metadata_to_json({8, std::uint64_t(kDim), kBounds}).dump();
  auto file = testing::write_legacy_index_file({}, batches, [&](auto) {
    return columnar::Metadata{{"quarn:sq", text}};
  });
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto metadata = sq_storage_load(*(*file)->reader);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  EXPECT_EQ(metadata->dim, std::uint64_t(kDim));
  // The file holds ten rows with ids 0 to 9 in batches of 4 and 6. The half-open range crosses
  // from one batch into the other and gives six rows, ids 2 to 7.
  auto storage = sq_storage_load_partition(*(*file)->reader, {2, 8}, DistanceType::L2, *metadata);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_EQ((*storage)->len(), 6u);
  EXPECT_EQ((*storage)->row_id(0), 2u);
  EXPECT_EQ((*storage)->row_id(5), 7u);

  auto unmarked =
      testing::write_legacy_index_file({}, batches, [](auto) { return columnar::Metadata{}; });
  EXPECT_EQ(sq_storage_load(*(*unmarked)->reader).error().text(),
            "Reading SQ metadata: metadata key quarn:sq not found");
  // Well-formed JSON without num_bits: the key is found, the parser refuses the content, and the
  // Index error wraps the parser's message.
  auto garbled = testing::write_legacy_index_file({}, batches, [](auto) {
    return columnar::Metadata{{"quarn:sq", "{\"dim\":1}"}};
  });
  EXPECT_EQ(sq_storage_load(*(*garbled)->reader).error().text(),
            "Failed to parse index metadata: missing field `num_bits`");
}

}  // namespace
}  // namespace quarn_index
