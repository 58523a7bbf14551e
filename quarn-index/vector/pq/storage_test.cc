/*
 * Exercises product-quantization storage end to end: the code buffer's layout, the distance tables
 * and their sums, the metadata text, and loading, building and filtering. Most distance checks
 * build a small storage with storage_of, ask it for a calculator bound to one query, and compare
 * distance_all with distance(i) or with table entries added by hand. Codes go in row by row and
 * are held column by column, so byte j of row r is expected at j·rows + r. Random inputs are
 * seeded, so two calls with equal arguments give equal codebooks, and several tests depend on that
 * to pair a quantizer with a storage.
 */
#include "quarn-index/vector/pq/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>

#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/index_file_testing.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using testing::floats;

// Dividing 8 by the usual 2 or 4 sub-vectors gives widths of 4 or 2, while 3 does not divide it,
// which the refusal cases use.
constexpr std::size_t kDim = 8;

// The result depends on nothing but the arguments, so repeating a seed reproduces the values. The
// range is half-open: low can occur, high is the excluded end.
std::vector<float> random_floats(std::size_t count, unsigned seed, float low = -1, float high = 1) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<float> values(count);
  for (auto& v : values) v = uniform(random);
  return values;
}

// The size does not depend on the number of sub-vectors: m tables of 2^bits centroids, kDim / m
// values wide, come to 2^bits × kDim values. That is 2048 for 8 bits and 128 for 4 bits.
std::shared_ptr<const columnar::FixedSizeListArray> codebook(std::uint32_t bits, unsigned seed) {
  return floats(random_floats((std::size_t{1} << bits) * kDim, seed), kDim);
}

// Rows with ids 500 + r and the given row-major codes of `width` bytes per row.
columnar::RecordBatchRef code_batch(std::vector<std::uint8_t> codes, std::size_t width) {
  // The division expects a non-zero width and whole rows: 6 bytes at width 2 are 3 rows, with ids
  // 500, 501 and 502.
  const std::size_t rows = codes.size() / width;
  std::vector<std::uint64_t> ids(rows);
  std::iota(ids.begin(), ids.end(), std::uint64_t{500});
  // The id column stands first; the refusal test swaps in a wrongly typed one by its position, 0.
  return testing::make_batch(
      {{"_rowid", columnar::UInt64Array::from(std::move(ids))},
       {"__pq_code", fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)),
                                                 std::int32_t(width))
                         .value()}});
}

std::vector<std::uint8_t> random_codes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> codes(count);
  // The cast keeps the low 8 bits of the draw. Any byte is a usable code: one of 256 centroids at
  // 8 bits, or two nibbles below 16 at 4 bits.
  for (auto& c : codes) c = static_cast<std::uint8_t>(random());
  return codes;
}

// Takes row-major codes and passes false as the last argument, so that loading does the
// transposition. A test that needs a ProductQuantizer with the same codebook must build it from
// the same seed, as the legacy search test does with 17.
PQStoragePtr storage_of(std::uint32_t bits, std::size_t m, std::vector<std::uint8_t> row_major,
                        DistanceType type = DistanceType::L2, unsigned seed = 3) {
  // Two 4-bit codes share a byte, so m = 4 takes 2 bytes per row at 4 bits and 4 bytes at 8 bits.
  // An odd m has no whole width at 4 bits.
  const std::size_t width = bits == 4 ? m / 2 : m;
  auto storage = pq_storage_from_batch(
      codebook(bits, seed), code_batch(std::move(row_major), width), bits, m, kDim, type, false);
  // ASSERT_TRUE would not compile here, since it returns without a value from a function that must
  // return one.
  EXPECT_TRUE(storage.has_value()) << storage.error().to_string();
  return *storage;
}

std::vector<float> table_of(const PQDistCalculator& calculator) {
  return calculator.table();
}

TEST(PqStorage, TransposesRowMajorCodes) {
  // a0 a1 b0 b1 c0 c1 → a0 b0 c0 a1 b1 c1
  auto storage = storage_of(8, 2, {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1});
  const auto bytes = storage->parts().pq_code->values();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1}));
  // The batch column holds the transposed bytes too, but keeps its list size of 2. A list of it is
  // therefore not a row's codes: element 1 is 0xB0, the first code of row 1, where the row-major
  // input had 0xA1.
  const auto column = columnar::as<columnar::FixedSizeListArray>(
      *storage->parts().batch->column_by_name("__pq_code"));
  EXPECT_EQ(column->list_size(), 2);
  EXPECT_EQ(columnar::as<columnar::UInt8Array>(*column->values())->value(1), 0xB0);
  EXPECT_EQ(storage->len(), 3u);
  EXPECT_EQ(storage->row_id(2), 502u);
  // The right side is the codebook alone, 256 × 8 floats of 4 bytes = 8192 bytes, so the reported
  // size has to count the codebook as well as the 6 code bytes.
  EXPECT_GT(pq_storage_size_bytes(*storage), 256u * kDim * 4);
}

TEST(PqTables, MatchTheKernelsPerSubVector) {
  const auto book = random_floats(256 * kDim, 11);
  const auto query = random_floats(kDim, 12);
  // Four sub-vectors of 2 values each.
  const std::size_t m = 4, s = kDim / m;
  auto l2 = build_distance_table_l2<float>(book, 8, m, query);
  auto dot = build_distance_table_dot<float>(book, 8, m, query);
  ASSERT_TRUE(l2.has_value() && dot.has_value());
  ASSERT_EQ(l2->size(), m * 256);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t c = 0; c < 256; ++c) {
      // The codebook groups the centroids of one sub-vector together. With s = 2, centroid 3 of
      // sub-vector 1 starts at 1·256·2 + 3·2 = 518, and its distance is table entry 256 + 3 = 259.
      const std::span<const float> centroid(book.data() + i * 256 * s + c * s, s);
      const std::span<const float> sub(query.data() + i * s, s);
      // Compared without a tolerance: the table builder must round exactly as the single-pair
      // kernel does.
      EXPECT_EQ((*l2)[i * 256 + c], quarn_linalg::l2_distance(sub, centroid));
      EXPECT_EQ((*dot)[i * 256 + c], quarn_linalg::dot_distance(sub, centroid));
    }
  }
  EXPECT_EQ(build_distance_table_l2<float>(book, 6, m, query).error().text(),
            "Unsupported number of bits: 6");
  // Two layouts a table cannot be cut from: 3 sub-vectors over 8 dimensions, and 100 codebook
  // values where 2048 are needed. Both must come back as errors before a centroid is read.
  EXPECT_EQ(build_distance_table_l2<float>(book, 8, 3, query).error().kind(),
            QuarnErrorKind::Index);
  EXPECT_EQ(build_distance_table_l2<float>(std::span<const float>(book).first(100), 8, m, query)
                .error()
                .kind(),
            QuarnErrorKind::Index);
}

// The lanes' tables against the codebook's, bit for bit, at every sub-vector width the
// kernels treat apart (the register forms at 8 and 16, the 16-lane form with and without a
// tail, one chunk and several), both code widths, over values of mixed magnitude with
// zeros, signed zeros, huge and tiny values and a NaN among them.
TEST(PqTables, LanesGiveTheCodebookTablesBits) {
  struct Case {
    std::size_t dimension;
    std::size_t m;
    std::uint32_t bits;
  };
  // The sub-vector width is dimension / m. It runs from 1 (8 / 8) through 8, 16 and 24 up to 272
  // (544 / 2); 24 leaves a tail of 8 after 16 lanes, while 64 and 272 are whole multiples of 16. A
  // new kernel width needs a case here to be covered.
  const Case cases[] = {{8, 8, 8},   {16, 2, 8},   {128, 16, 8}, {128, 8, 8}, {256, 16, 4},
                        {48, 2, 8},  {40, 8, 4},   {72, 3, 8},   {12, 4, 8},  {64, 1, 8},
                        {544, 2, 4}, {256, 16, 8}, {4, 2, 4},    {96, 4, 4},  {32, 2, 8}};
  // Any NaN matches any other, whatever its payload. Other values are compared by their bits,
  // because == would let 0.0 pass for -0.0.
  const auto same = [](float a, float b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.dimension << " dims, m " << c.m << ", " << c.bits << " bits");
    const std::size_t centroids = std::size_t{1} << c.bits;
    auto values = random_floats(centroids * c.dimension, ++seed, -3, 3);
    auto query = random_floats(c.dimension, ++seed, -3, 3);
    const float odd[] = {0.0f, -0.0f, 3e37f, -2e-38f, 1e-45f, 7e18f};
    for (std::size_t k = 0; k < std::size(odd); ++k) {
      // The modulo keeps the positions inside the smallest case too. With 16 × 4 = 64 values, the
      // steps of 977 land on 0, 17, 34, 51, 4 and 21. The query gets the same numbers shifted by
      // two, so unlike values meet in the subtraction.
      values[(k * 977) % values.size()] = odd[k];
      query[(k * 31) % query.size()] = odd[(k + 2) % std::size(odd)];
    }
    // Set after the loop, so none of the odd values can overwrite it; in the 64-value case it sits
    // at 32.
    values[values.size() / 2] = NAN;
    // The quantizer gets a copy of the values, because the reference tables below are still built
    // from the original vector.
    const ProductQuantizer pq{c.m, c.bits, c.dimension,
                              floats(std::vector<float>(values), std::int32_t(c.dimension)),
                              DistanceType::L2};
    const auto lanes = pq_codebook_lanes(pq);
    ASSERT_NE(lanes, nullptr);
    const std::size_t s = c.dimension / c.m;
    // One set of lanes serves both metrics; the metric is chosen per table, not taken from the
    // quantizer, which says L2.
    for (const DistanceType type : {DistanceType::L2, DistanceType::Dot}) {
      const auto fast = pq_lanes_table(*lanes, query, type);
      // Dot tables come from the lanes at widths 8 and 16 alone. At other widths, such as 48 / 2 =
      // 24, an empty result is the expected answer, and a caller has to be ready for it.
      if (type == DistanceType::Dot && s != 8 && s != 16) {
        EXPECT_FALSE(fast.has_value());
        continue;
      }
      const auto reference =
          type == DistanceType::Dot
              ? build_distance_table_dot<float>(values, c.bits, c.m, query).value()
              : build_distance_table_l2<float>(values, c.bits, c.m, query).value();
      ASSERT_TRUE(fast.has_value());
      ASSERT_EQ(fast->size(), reference.size());
      for (std::size_t e = 0; e < reference.size(); ++e) {
        // ASSERT rather than EXPECT, so a broken kernel reports its first wrong entry instead of
        // up to 16 × 256 = 4096 of them.
        ASSERT_TRUE(same((*fast)[e], reference[e]))
            << "entry " << e << ": " << (*fast)[e] << " beside " << reference[e];
      }
    }
    // A query one value short must give no table, since the last sub-vector would be read past its
    // end.
    EXPECT_FALSE(pq_lanes_table(*lanes, std::span<const float>(query).first(c.dimension - 1),
                                DistanceType::L2)
                     .has_value());
  }
  // Only single-precision codebooks have lanes.
  const ProductQuantizer wide{
      2, 8, 4,
      fixed_size_list_from_values(columnar::Float64Array::from(std::vector<double>(256 * 4)), 4)
          .value(),
      DistanceType::L2};
  EXPECT_EQ(pq_codebook_lanes(wide), nullptr);
}

TEST(PqDistance, EightBitRowsSumTheirTableEntries) {
  // Three rows of two codes. Row 0 is (3, 7), so its distance is entry 3 of the first table plus
  // entry 7 of the second, at 256 + 7 = 263. Row 2 uses code 255, the last entry of the first
  // table.
  auto storage = storage_of(8, 2, {3, 7, 0, 0, 255, 1});
  const auto query = random_floats(kDim, 5);
  auto calculator = pq_dist_calculator(*storage, *columnar::Float32Array::from(query)).value();
  const auto table = table_of(*calculator);
  EXPECT_EQ(calculator->distance(0), table[3] + table[256 + 7]);
  const auto all = calculator->distance_all();
  ASSERT_EQ(all.size(), 3u);
  // At 8 bits the bulk path is exact, so the two paths are compared for equality. The 4-bit test
  // below allows a tolerance instead.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i], calculator->distance(i));
  EXPECT_EQ(all[2], table[255] + table[256 + 1]);

  // Whole blocks of 8 rows and the rows after them (45 = 5 × 8 + 5) agree with the
  // row-by-row sum.
  auto wide = storage_of(8, 4, random_codes(45 * 4, 8));
  auto wide_calculator = pq_dist_calculator(*wide, *columnar::Float32Array::from(query)).value();
  const auto wide_all = wide_calculator->distance_all();
  ASSERT_EQ(wide_all.size(), 45u);
  for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ(wide_all[i], wide_calculator->distance(i)) << i;
}

TEST(PqDistance, FourBitRowsGoThroughTheByteTable) {
  // A query far from every centroid: the smallest table entry is large, so a restoration
  // that forgets it for all but one sub-vector is far off.
  const auto query = random_floats(kDim, 6, 20.0f, 21.0f);
  // 1 and 5 rows do not fill a block, 16 do, and 37 leave a remainder of 5 after row 31.
  for (std::size_t rows : {1u, 5u, 16u, 37u}) {
    SCOPED_TRACE(rows);
    auto codes = random_codes(rows * 2, 7);
    // Fixes the first byte so that the nibble order shows: the low nibble 1 belongs to sub-vector
    // 0 and the high nibble 2 to sub-vector 1, giving entries 1 and 16 + 2 = 18. Equal nibbles
    // would hide a swap.
    codes[0] = 0x21;
    // Rows 32 … 36 (the remainder of 37) repeat rows 0 … 4 (inside the first block).
    for (std::size_t r = 32; r < rows; ++r) {
      // Both bytes of the row are copied, so row 36 carries the codes of row 4. The last check can
      // then demand equal distances from the remainder path and the block path.
      codes[2 * r] = codes[2 * (r - 32)];
      codes[2 * r + 1] = codes[2 * (r - 32) + 1];
    }
    auto storage = storage_of(4, 4, codes);
    auto calculator = pq_dist_calculator(*storage, *columnar::Float32Array::from(query)).value();
    const auto table = table_of(*calculator);
    ASSERT_EQ(table.size(), 4u * 16);
    const float qmin = *std::min_element(table.begin(), table.end());
    const float qmax = *std::max_element(table.begin(), table.end());
    // Guards the premise of the test: with a small minimum, a lost offset would disappear inside
    // the tolerance.
    ASSERT_GT(qmin, 100.0f);
    // Byte 0 of row 0 (0x21) covers sub-vectors 0 and 1.
    EXPECT_EQ(calculator->distance(0), (table[1] + table[16 + 2]) + (table[32 + (codes[1] & 0xF)] +
                                                                     table[48 + (codes[1] >> 4)]));
    const auto all = calculator->distance_all();
    ASSERT_EQ(all.size(), rows);
    // Each of the 4 entries of a row rounds up by at most one step of the byte table.
    const float step = (2 * qmax - qmin) / 255.0f;
    for (std::size_t r = 0; r < rows; ++r) {
      const float exact = calculator->distance(r);
      // The quantized sum may exceed the exact one by the rounding steps but must not fall below
      // it; the relative 1e-3 covers float error alone.
      EXPECT_GE(all[r], exact - 1e-3f * exact) << r;
      EXPECT_LE(all[r], exact + 4 * step + 1e-3f * exact) << r;
    }
    for (std::size_t r = 32; r < rows; ++r) EXPECT_EQ(all[r], all[r - 32]) << r;
  }
}

TEST(PqDistance, OneValueTablesAndEmptyCodes) {
  // No codes means no rows, so the result is an empty vector and not an error.
  EXPECT_TRUE(compute_pq_distance(std::vector<float>(2 * 256, 1.0f), 8, 2, {}).value().empty());
  // qmax = qmin: every row is m × qmin.
  const std::vector<float> flat(4 * 16, 2.5f);
  // At 2 bytes per row these are two rows picking different entries. Since the entries are equal,
  // both rows must be exactly 4 × 2.5 = 10, even though the table has no spread to scale by.
  const std::vector<std::uint8_t> codes{0x00, 0xFF, 0x12, 0x34};
  const auto d = compute_pq_distance(flat, 4, 4, codes).value();
  EXPECT_EQ(d, (std::vector<float>{10.0f, 10.0f}));
  // The table must fit m: 64 entries are 4 × 16, whereas m = 2 calls for 32.
  EXPECT_EQ(compute_pq_distance(flat, 4, 2, codes).error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(compute_pq_distance(flat, 6, 4, codes).error().text(), "Unsupported number of bits: 6");
}

TEST(PqStorage, CosineIsRecordedAsL2) {
  auto codes = random_codes(10 * 4, 9);
  // Both storages share codes and the default codebook seed, so the requested metric is the sole
  // difference between them.
  auto cosine = storage_of(8, 4, codes, DistanceType::Cosine);
  auto l2 = storage_of(8, 4, codes, DistanceType::L2);
  EXPECT_EQ(cosine->distance_type(), DistanceType::L2);
  const auto query = columnar::Float32Array::from(random_floats(kDim, 10));
  EXPECT_EQ(pq_dist_calculator(*cosine, *query).value()->distance_all(),
            pq_dist_calculator(*l2, *query).value()->distance_all());
  auto dot = storage_of(8, 4, codes, DistanceType::Dot);
  auto calculator = pq_dist_calculator(*dot, *query).value();
  EXPECT_EQ(calculator->distance_type(), DistanceType::Dot);
  // Guards against a Dot storage quietly falling back to the L2 table, which the distance_type
  // check alone would miss.
  EXPECT_NE(calculator->distance_all(), pq_dist_calculator(*l2, *query).value()->distance_all());
}

TEST(PqStorage, RefusesStoredDataThatWouldReadPastItsBuffers) {
  const auto batch = code_batch(random_codes(3 * 4, 1), 4);
  // One set of otherwise usable arguments per row, with a single input spoiled, so the expected
  // message names that input. The message also labels the failing case.
  struct Case {
    std::shared_ptr<const columnar::FixedSizeListArray> book;
    columnar::RecordBatchRef batch;
    std::uint32_t bits;
    std::size_t m;
    const char* message;
  };
  const Case cases[] = {
      {codebook(8, 1), batch, 8, 3, "PQ: num_sub_vectors 3 does not divide dimension 8"},
      {codebook(8, 1), batch, 6, 4, "ProductQuantization: num_bits 6 not supported"},
      {codebook(4, 1), batch, 8, 4, "PQ: codebook of 128 values, expected 2^8 x 8 = 2048"},
      {codebook(8, 1), code_batch(random_codes(3 * 2, 1), 2), 8, 4,
       "PQ code column of list size 2 for 4 code bytes per row"},
      {codebook(8, 1), batch->drop_column("_rowid").value(), 8, 4,
       "Row ID column not found from PQ storage"},
      {codebook(8, 1), batch->replace_column(0, columnar::Int64Array::from({1, 2, 3})).value(), 8,
       4, "Row ID column is not of type UInt64"},
      {codebook(8, 1), batch->drop_column("__pq_code").value(), 8, 4,
       "PQ code column not found in the batch"},
  };
  for (const auto& c : cases) {
    auto storage =
        pq_storage_from_batch(c.book, c.batch, c.bits, c.m, kDim, DistanceType::L2, false);
    ASSERT_FALSE(storage.has_value()) << c.message;
    // Kind and full text are both compared, so rewording a message in the loader breaks this test.
    EXPECT_EQ(storage.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(storage.error().text(), c.message);
  }
  auto storage = storage_of(8, 4, random_codes(3 * 4, 2));
  // Two query mistakes get different kinds: a wrong length (2 values for 8 dimensions) is
  // InvalidInput, while a query of the right length but in double precision against a float
  // codebook is an Index error.
  auto short_query = pq_dist_calculator(*storage, *columnar::Float32Array::from({1.0f, 2.0f}));
  ASSERT_FALSE(short_query.has_value());
  EXPECT_EQ(short_query.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_EQ(pq_dist_calculator(*storage, *columnar::Float64Array::from(std::vector<double>(kDim)))
                .error()
                .kind(),
            QuarnErrorKind::Index);
}

TEST(PqMetadata, WritesItsKeysInOrderAndReadsThemBack) {
  const ProductQuantizer pq{4, 8, kDim, codebook(8, 4), DistanceType::L2};
  auto plain = pq_metadata_to_json(pq);
  ASSERT_TRUE(plain.has_value());
  std::vector<std::string> keys;
  // The order is compared as well as the names, so the JSON object must keep insertion order;
  // sorting its keys would change the stored text.
  for (const auto& item : plain->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"codebook_position", "num_bits", "num_sub_vectors",
                                            "dimension", "codebook_tensor", "transposed"}));
  EXPECT_EQ((*plain)["codebook_position"], 0);
  EXPECT_EQ((*plain)["transposed"], false);
  // Without arguments the position defaults to 0 and transposed to false. Arguments given with an
  // empty position are an error, not a return to that default.
  auto placed = pq_metadata_to_json(pq, PQMetadataArgs{77, true});
  EXPECT_EQ((*placed)["codebook_position"], 77);
  EXPECT_EQ(pq_metadata_to_json(pq, PQMetadataArgs{std::nullopt, true}).error().text(),
            "codebook_position not found");

  auto back = pq_metadata_from_json(placed->dump());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->codebook_position, 77u);
  EXPECT_TRUE(back->transposed);
  // The metric is not among the stored keys, so the caller supplies it: the quantizer was written
  // as L2 and comes back as Dot. The codebook is rebuilt from the tensor inside the text, with no
  // file involved.
  auto kind = pq_from_metadata(*back, DistanceType::Dot);
  ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
  const auto& loaded = std::get<ProductQuantizer>(*kind);
  EXPECT_EQ(loaded.distance_type, DistanceType::Dot);
  EXPECT_EQ(*loaded.codebook, *pq.codebook);

  auto text = plain->dump();
  // Three damaged texts made from a good one: the last key cut off and the brace put back, a
  // second num_bits placed before the closing brace, and a tensor element of 256, one more than a
  // byte holds.
  const std::pair<std::string, const char*> refused[] = {
      {text.substr(0, text.rfind(",\"transposed\"")) + "}", "missing field `transposed`"},
      {text.substr(0, text.size() - 1) + ",\"num_bits\":8}", "duplicate field `num_bits`"},
      {R"({"codebook_position":0,"num_bits":8,"num_sub_vectors":1,"dimension":1,"codebook_tensor":[256],"transposed":true})",
       "256"},
  };
  for (const auto& [json, message] : refused) {
    auto metadata = pq_metadata_from_json(json);
    ASSERT_FALSE(metadata.has_value()) << message;
    EXPECT_EQ(metadata.error().kind(), QuarnErrorKind::Arrow);
    // Looks for the message inside the error text, not for equality, because the parser may add
    // context around it.
    EXPECT_NE(metadata.error().text().find(message), std::string::npos) << metadata.error().text();
  }
  // Stored metadata of a layout no table can be built for is refused where it arrives.
  auto odd = *back;
  odd.num_sub_vectors = 3;
  EXPECT_EQ(pq_from_metadata(odd, DistanceType::L2).error().kind(), QuarnErrorKind::Index);
}

TEST(PqStorage, PartitionFormRoundTripsWithoutTransposingAgain) {
  auto storage = storage_of(4, 4, random_codes(21 * 2, 13));
  auto written = pq_storage_write_metadata(*storage);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_EQ(written->size(), 1u);
  // The schema carries a single key, whose value is the whole JSON.
  const auto& metadata = written->front()->schema()->metadata();
  ASSERT_EQ(metadata.size(), 1u);
  auto parsed = pq_metadata_from_json(metadata.at("storage_metadata")).value();
  // This flag tells the reader that the codes are already column by column, and the buffer
  // comparison below rests on it.
  EXPECT_TRUE(parsed.transposed);
  EXPECT_EQ(parsed.codebook_position, 0u);

  auto back = pq_storage_from_metadata(written->front(), DistanceType::L2);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  const auto a = storage->parts().pq_code->values();
  const auto b = (*back)->parts().pq_code->values();
  // 21 rows of 2 bytes would be scrambled by a second transposition, so equal bytes show that the
  // reader honoured the flag.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  const auto query = columnar::Float32Array::from(random_floats(kDim, 14));
  EXPECT_EQ(pq_dist_calculator(**back, *query).value()->distance_all(),
            pq_dist_calculator(*storage, *query).value()->distance_all());

  // The same batch with its schema metadata removed: without the JSON there is no codebook to
  // load, so this is an error.
  auto bare = pq_storage_from_metadata(storage->parts().batch->with_metadata({}), DistanceType::L2);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().text(), "Metadata not found in schema");
}

TEST(PqStorage, LoadsAnIndexFileOfTheOlderLayout) {
  const ProductQuantizer pq{4, 8, kDim, codebook(8, 15), DistanceType::L2};
  const auto tensor = tensor_from_fixed_size_list(*pq.codebook).value();
  const auto codes = random_codes(30 * 4, 16);
  // 120 code bytes split at byte 40 make batches of 10 and 20 rows. The range 5 to 25 requested
  // below crosses that boundary. The ids start at 500 in both batches, so this test checks codes
  // and not ids.
  const std::vector<columnar::RecordBatchRef> batches{
      code_batch({codes.begin(), codes.begin() + 40}, 4),
      code_batch({codes.begin() + 40, codes.end()}, 4)};
  const google::protobuf::MessageLite* messages[] = {&tensor};
  // The callback gets the positions at which the messages were written. The codebook tensor is the
  // first message, so its position must be recorded for the metadata loader to find it.
  auto file = testing::write_legacy_index_file(messages, batches, [&](auto positions) {
    return columnar::Metadata{
        {"quarn:pq", pq_metadata_to_json(pq, PQMetadataArgs{positions[0], false}).value().dump()}};
  });
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto metadata = pq_metadata_load(*(*file)->reader);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  ASSERT_TRUE(metadata->codebook);
  EXPECT_EQ(*metadata->codebook, *pq.codebook);

  // The range is half-open, so {5, 25} is 20 rows. Transposition runs over those rows alone, which
  // is why the stride below is 20 and not 30.
  auto storage = pq_storage_load(*(*file)->reader, {5, 25}, DistanceType::L2, *metadata);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_EQ((*storage)->len(), 20u);
  // Rows 5 … 24 of the file, transposed on load: byte j of local row r at j·20 + r.
  const auto bytes = (*storage)->parts().pq_code->values();
  for (std::size_t r = 0; r < 20; ++r) {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(bytes[j * 20 + r], codes[(r + 5) * 4 + j]);
  }
  // The range is valid, so the absent codebook is the one reason to refuse; the loader does not
  // fetch it from the file by itself.
  auto without = *metadata;
  without.codebook.reset();
  EXPECT_EQ(pq_storage_load(*(*file)->reader, {0, 1}, DistanceType::L2, without).error().text(),
            "Codebook not found in PQ metadata");

  auto unmarked =
      testing::write_legacy_index_file({}, batches, [](auto) { return columnar::Metadata{}; });
  EXPECT_EQ(pq_metadata_load(*(*unmarked)->reader).error().text(),
            "Reading PQ storage: metadata key quarn:pq not found");
  // The key is there, but its JSON lacks the other fields. The error quotes the raw text, which
  // tells this case from the missing key above.
  auto garbled = testing::write_legacy_index_file({}, batches, [](auto) {
    return columnar::Metadata{{"quarn:pq", "{\"num_bits\":8}"}};
  });
  EXPECT_EQ(pq_metadata_load(*(*garbled)->reader).error().text(),
            "Failed to parse PQ metadata: {\"num_bits\":8}");
}

TEST(PqStorage, LegacySearchAndFlatSubIndexUseTheCalculator) {
  const ProductQuantizer pq{4, 4, kDim, codebook(4, 17), DistanceType::L2};
  // Seed 17 again, so the storage holds the same codebook as pq and the two distance paths can be
  // compared for equality.
  auto storage = storage_of(4, 4, random_codes(40 * 2, 18), DistanceType::L2, 17);
  const auto query = random_floats(kDim, 19);
  const auto array = columnar::Float32Array::from(query);
  auto calculator = pq_dist_calculator(*storage, *array).value();
  auto legacy = pq_l2_distances(pq, *array, storage->parts().pq_code->values());
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  const auto all = calculator->distance_all();
  EXPECT_TRUE(std::equal(all.begin(), all.end(), (*legacy)->values().begin()));
  // The query type is refused even with no codes to score.
  EXPECT_EQ(pq_l2_distances(pq, *columnar::Int32Array::from({1}), {}).error().text(),
            "unsupported data type: Int32");

  PartitionQuery q;
  q.query = array;
  // As many results as rows, so the search returns the full partition and can be compared with the
  // sorted distances. A smaller k would test a prefix alone.
  q.k = 40;
  // No prefilter: the whole partition at once, through the byte table.
  auto unfiltered = flat_sub_index_search(q, *no_prefilter(), *storage).value();
  auto sorted = all;
  std::sort(sorted.begin(), sorted.end());
  // Compared with distance_all, not distance(i): at 4 bits the bulk values are rounded, and the
  // unfiltered search must return those.
  const auto got = columnar::as<columnar::Float32Array>(*unfiltered->column(0))->values();
  EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), got.begin(), got.end()));
  // A prefilter: row by row, exactly.
  quarn_core::RowIdTreeMap rows;
  // Ids start at 500, so id 507 is row 7 of the partition.
  rows.insert(500 + 7);
  auto one = flat_sub_index_search(q, *mask_prefilter(quarn_core::RowIdMask::allow(rows)), *storage)
                 .value();
  ASSERT_EQ(one->num_rows(), 1);
  EXPECT_EQ(columnar::as<columnar::Float32Array>(*one->column(0))->value(0),
            calculator->distance(7));
}

}  // namespace
}  // namespace quarn_index

namespace quarn_index {
namespace {

TEST(PqStorageBuilder, ReplacesTheVectorsByTheirCodesAndRecordsTheQuantizer) {
  const ProductQuantizer pq{4, 8, kDim, codebook(8, 21), DistanceType::L2};
  const auto vectors = testing::floats(random_floats(5 * kDim, 22), kDim);
  // Ids and vectors, plus one unrelated metadata entry that has to survive the build.
  const auto batch =
      testing::make_batch(
          {{"_rowid", columnar::UInt64Array::from({7, 8, 9, 10, 11})}, {"vector", vectors}})
          ->with_metadata({{"kept", "yes"}});
  const PQStorageBuilder builder{"vector", pq, DistanceType::L2};
  auto storage = builder.build(batch);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  const auto& out = (*storage)->parts().batch;
  // The vector column is gone and the codes follow the id column, so the count stays at 2.
  ASSERT_EQ(out->num_columns(), 2);
  EXPECT_EQ(out->schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(out->schema()->field(1)->name(), "__pq_code");
  EXPECT_TRUE(out->schema()->field(1)->nullable());
  const auto& metadata = out->schema()->metadata();
  EXPECT_EQ(metadata.at("kept"), "yes");
  EXPECT_EQ(metadata.at("storage_metadata"), pq_metadata_to_json(pq).value().dump());
  EXPECT_EQ((*storage)->row_id(4), 11u);
  // The stored codes are the quantizer's, transposed.
  const auto codes = pq_quantize(pq, *vectors).value();
  const auto row_major = columnar::as<columnar::UInt8Array>(*codes->values())->values();
  const auto stored = (*storage)->parts().pq_code->values();
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(stored[j * 5 + r], row_major[r * 4 + j]);
  }

  // A column the batch does not have is a Schema error, unlike the Index errors of the storage
  // loader.
  auto missing = PQStorageBuilder{"embedding", pq, DistanceType::L2}.build(batch);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(missing.error().text(), "column embedding not found");
}

}  // namespace
}  // namespace quarn_index

namespace quarn_index {
namespace {

TEST(LegacyPqIndex, IncludedFragmentsAreTheUpperHalvesOfTheRowIds) {
  // A row id keeps its fragment in the upper 32 bits and the row's offset in the lower 32, so
  // 3·frag + 5 is row 5 of fragment 3.
  const std::uint64_t frag = std::uint64_t{1} << 32;
  auto bitmap = included_fragments(columnar::UInt64Array::from({3 * frag + 5, frag, 3 * frag}));
  ASSERT_TRUE(bitmap.has_value());
  // Three ids but two fragments, since 3·frag + 5 and 3·frag both count as fragment 3.
  EXPECT_EQ(bitmap->cardinality(), 2u);
  EXPECT_TRUE(bitmap->contains(1));
  EXPECT_TRUE(bitmap->contains(3));
  // Null row ids are reported as an error; an empty bitmap would read as an index that covers
  // nothing.
  auto unloaded = included_fragments(nullptr);
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(unloaded.error().text(), "PQIndex::calculate_included_frags: PQ is not initialized");
}

TEST(LegacyPqIndex, FilterTransposedCodesKeepsTheRowsInEveryRun) {
  // Three rows, two sub-vectors: a0 a1 a2 b0 b1 b2.
  const std::vector<std::uint8_t> codes{0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2};
  struct Case {
    std::vector<std::uint64_t> kept;
    std::vector<std::uint8_t> expected;
  };
  // The kept positions also set the output order: {2, 1} gives A2 A1 and then B2 B1. The same
  // order applies in each sub-vector's run, otherwise a row's codes would separate.
  const std::vector<Case> cases = {
      {{0, 2}, {0xA0, 0xA2, 0xB0, 0xB2}},
      {{}, {}},
      {{2, 1}, {0xA2, 0xA1, 0xB2, 0xB1}},
      {{0, 1, 2}, codes},
  };
  for (const Case& c : cases) {
    auto kept = filter_transposed_codes(codes, 3, c.kept);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    const auto values = (*kept)->values();
    EXPECT_EQ(std::vector<std::uint8_t>(values.begin(), values.end()), c.expected);
  }
  // Positions and run lengths that would read outside the codes.
  const std::uint64_t past[] = {3};
  EXPECT_EQ(filter_transposed_codes(codes, 3, past).error().kind(), QuarnErrorKind::Index);
  const std::uint64_t first[] = {0};
  // Six codes do not split into runs of 4, and zero rows cannot account for six codes. Zero rows
  // with no codes is consistent and gives an empty array.
  EXPECT_FALSE(filter_transposed_codes(codes, 4, first).has_value());
  EXPECT_FALSE(filter_transposed_codes(codes, 0, {}).has_value());
  EXPECT_EQ(filter_transposed_codes({}, 0, {}).value()->length(), 0);
}

}  // namespace
}  // namespace quarn_index
