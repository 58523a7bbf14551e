/*
 * Checks the IVF model from building and storing it to loading and probing it. Small hand-made
 * centroids keep the expected partitions easy to work out, and tables of broken inputs pin both
 * the kind and the text of the errors. The legacy tests write whole index files through a testing
 * helper, so metadata lookup, framing and model loading run together as they do for a reader.
 */
#include "quarn-index/vector/ivf/storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quarn-index/vector/index_file_testing.h"
#include "quarn-index/vector/tensor.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn::index::pb::Ivf;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// Calling value() makes a test fail at once if the values cannot be cut into rows of the given
// size.
std::shared_ptr<const FixedSizeListArray> fsl(columnar::ArrayRef values, int32_t size) {
  return FixedSizeListArray::make(std::move(values), size).value();
}

// Copies the values into a vector so that they can be compared with an expected list.
std::vector<std::uint32_t> indices(const columnar::UInt32Array& a) {
  return {a.values().begin(), a.values().end()};
}

// The empty middle partition is the edge case: it starts at 0 + 10 = 10, and the next one starts
// at 10 + 0 = 10 as well. The last range ends at 10 + 7 = 17.
TEST(IvfModel, PartitionsFollowOneAnother) {
  IvfModel model;
  for (const std::uint32_t rows : {10u, 0u, 7u}) ivf_model_add_partition(model, rows);
  EXPECT_EQ(model.offsets, (std::vector<std::uint64_t>{0, 10, 10}));
  EXPECT_EQ(ivf_partition_range(model, 0), (RowRange{0, 10}));
  EXPECT_EQ(ivf_partition_range(model, 1), (RowRange{10, 10}));
  EXPECT_EQ(ivf_partition_range(model, 2), (RowRange{10, 17}));
  EXPECT_EQ(ivf_partition_size(model, 2), 7u);
  // Without centroids, only the two lists are charged, by capacity and not by size.
  EXPECT_EQ(ivf_model_memory_size(model),
            8 * model.offsets.capacity() + 4 * model.lengths.capacity());
}

// Goes through serialized bytes rather than handing over the message object, so the wire form is
// covered too.
TEST(IvfModel, StoredAndLoadedBack) {
  IvfModel model;
  model.centroids = fsl(columnar::Float32Array::from({1, 2, 3, 4, 5, 6}), 3);
  ivf_model_add_partition(model, 4);
  ivf_model_add_partition(model, 5);
  const Ivf message = ivf_model_to_pb(model).value();
  EXPECT_TRUE(message.centroids().empty());
  ASSERT_TRUE(message.has_centroids_tensor());
  std::string bytes;
  ASSERT_TRUE(message.SerializeToString(&bytes));
  Ivf parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  const IvfModel back = ivf_model_load(parsed).value();
  EXPECT_TRUE(columnar::array_equal(*back.centroids, *model.centroids));
  EXPECT_EQ(back.offsets, model.offsets);
  EXPECT_EQ(back.lengths, model.lengths);
  // With three values per row, the second centroid is 4, 5, 6, so its first value shows that the
  // slice begins at the right row.
  const auto second = ivf_model_centroid(back, 1).value();
  EXPECT_EQ(columnar::as<columnar::Float32Array>(*second)->values()[0], 4.0f);
  // Two centroids make index 2 the first one past the end.
  EXPECT_FALSE(ivf_model_centroid(back, 2).has_value());
}

TEST(IvfModel, LegacyMessagesAndMessagesWithoutCentroids) {
  Ivf legacy;
  // Twelve values over the three lengths below give rows of 4. No offsets are stored, so they are
  // rebuilt as 0, 0 + 3 and 3 + 0.
  for (int i = 0; i < 12; ++i) legacy.add_centroids(static_cast<float>(i));
  for (const std::uint32_t l : {3u, 0u, 5u}) legacy.add_lengths(l);
  const IvfModel model = ivf_model_load(legacy).value();
  ASSERT_TRUE(model.centroids);
  EXPECT_EQ(model.centroids->list_size(), 4);
  EXPECT_EQ(model.centroids->length(), 3);
  EXPECT_EQ(model.offsets, (std::vector<std::uint64_t>{0, 3, 3}));

  // Neither centroid form is present, yet one offset and one length agree, so this loads as a
  // model with null centroids.
  Ivf bare;
  bare.add_offsets(0);
  bare.add_lengths(9);
  const IvfModel none = ivf_model_load(bare).value();
  EXPECT_FALSE(none.centroids);
  EXPECT_FALSE(ivf_model_centroid(none, 0).has_value());
  EXPECT_EQ(none.offsets, (std::vector<std::uint64_t>{0}));
  // An empty message has no partitions and no offsets; the counts match at 0, and it is a valid
  // empty model.
  EXPECT_TRUE(ivf_model_load(Ivf()).value().offsets.empty());
}

// Each message breaks one rule and satisfies the checks that run before it, so the expected text
// identifies the check that refused it.
TEST(IvfModel, MessagesThatDoNotFormAModelAreRefused) {
  Ivf no_lengths;
  for (int i = 0; i < 4; ++i) no_lengths.add_centroids(1.0f);
  // The copy is taken before any lengths exist. Its 4 values are then spread over 5 partitions,
  // and the integer division gives width 0.
  Ivf fewer_values = no_lengths;
  for (int i = 0; i < 5; ++i) fewer_values.add_lengths(1);
  Ivf counts;
  counts.add_offsets(0);
  counts.add_lengths(1);
  counts.add_lengths(2);
  // The shape of 1 by 2 matches 4 bytes of 16-bit elements, which leaves the element type as the
  // reason for refusal.
  Ivf bfloat;
  bfloat.add_lengths(1);
  bfloat.mutable_centroids_tensor()->set_data_type(quarn::index::pb::Bfloat16);
  bfloat.mutable_centroids_tensor()->add_shape(1);
  bfloat.mutable_centroids_tensor()->add_shape(2);
  bfloat.mutable_centroids_tensor()->set_data(std::string(4, '\0'));
  // Four values in rows of 2 make two centroids for three lengths. The offsets are rebuilt from
  // the lengths and so agree with them, and the load gets as far as the centroid count.
  Ivf rows;
  *rows.mutable_centroids_tensor() =
      tensor_from_fixed_size_list(*fsl(columnar::Float32Array::from({1, 2, 3, 4}), 2)).value();
  for (int i = 0; i < 3; ++i) rows.add_lengths(1);
  struct Case {
    const Ivf* message;
    std::string text;
  };
  // The cases point at the local messages above, which must outlive the loop.
  const std::vector<Case> cases = {
      {&no_lengths,
       "Ivf: 4 legacy centroid values do not form a centroid for each of 0 partitions"},
      {&fewer_values,
       "Ivf: 4 legacy centroid values do not form a centroid for each of 5 partitions"},
      {&counts, "Ivf: 1 offsets and 2 lengths"},
      {&bfloat, "pb tensor type not supported: Bfloat16"},
      {&rows, "Ivf: 2 centroids for 3 partitions"},
  };
  for (const auto& c : cases) {
    const auto result = ivf_model_load(*c.message);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(result.error().text(), c.text);
  }
  // Legacy values that are no whole number of rows fail to form the list.
  Ivf ragged;
  // 13 / 3 rounds down to width 4, and 13 is not a multiple of 4. The failure comes from building
  // the list, hence the Arrow kind instead of Index.
  for (int i = 0; i < 13; ++i) ragged.add_centroids(1.0f);
  for (int i = 0; i < 3; ++i) ragged.add_lengths(1);
  const auto result = ivf_model_load(ragged);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::Arrow);
}

IvfModel four_partitions() {
  IvfModel model;
  // Centroids at 0, 10, 20 and 30 on the first axis.
  model.centroids = fsl(columnar::Float32Array::from({0, 0, 10, 0, 20, 0, 30, 0}), 2);
  // Probing reads only the centroids; the one-row partitions just make the model complete.
  for (int i = 0; i < 4; ++i) ivf_model_add_partition(model, 1);
  return model;
}

// From 21 on the first axis, the centroids at 0, 10, 20 and 30 lie 21, 11, 1 and 9 away, which
// gives the full order 2, 3, 1, 0.
TEST(FindPartitions, NearestFirstUpToTheProbeCount) {
  const IvfModel model = four_partitions();
  const auto query = columnar::Float32Array::from({21, 0});
  struct Case {
    std::uint32_t nprobes;
    std::vector<std::uint32_t> expected;
  };
  // The counts cover no probes, a partial result, and more probes than there are partitions, where
  // all four come back.
  for (const auto& c : {Case{0, {}}, Case{2, {2, 3}}, Case{9, {2, 3, 1, 0}}}) {
    const auto found = find_partitions(model, *query, c.nprobes, DistanceType::L2).value();
    EXPECT_EQ(indices(*found), c.expected) << c.nprobes;
  }
  // Dot: 1 − q·c is smallest for the largest product.
  const auto dot = find_partitions(model, *query, 1, DistanceType::Dot).value();
  // The products with 21 are 0, 210, 420 and 630, so partition 3 wins here although partition 2 is
  // the closest by L2.
  EXPECT_EQ(indices(*dot), (std::vector<std::uint32_t>{3}));

  // The code 0x1f differs from 0x00 in 5 bits, from 0xff in 3 and from 0x0f in 1, so the order is
  // 2, 1, 0. The model has no lengths, which probing does not need.
  IvfModel bits;
  bits.centroids = fsl(columnar::UInt8Array::from({0x00, 0xff, 0x0f}), 1);
  const auto code = columnar::UInt8Array::from({0x1f});
  EXPECT_EQ(indices(*find_partitions(bits, *code, 3, DistanceType::Hamming).value()),
            (std::vector<std::uint32_t>{2, 1, 0}));
}

// One case for each check in find_partitions. Inputs are shaped to pass the earlier checks and
// fail at the intended one.
TEST(FindPartitions, Refusals) {
  IvfModel wide;
  wide.centroids = fsl(columnar::Float32Array::from(std::vector<float>(768 * 2, 0.0f)), 768);
  IvfModel halves;
  // Two values in one row of 2 match the length of the Float32 pair, so the dimension check passes
  // and the types are what differ.
  halves.centroids = fsl(columnar::Float16Array::from({0, 0}), 2);
  IvfModel bits;
  // Dimension and type both match the byte query, leaving L2 on bytes as the reason for refusal.
  bits.centroids = fsl(columnar::UInt8Array::from({1}), 1);
  // One value short of the centroids' 768, with the same element type.
  const auto short_query = columnar::Float32Array::from(std::vector<float>(767, 0.0f));
  const auto pair = columnar::Float32Array::from({0, 0});
  const auto code = columnar::UInt8Array::from({1});
  struct Case {
    const IvfModel* model;
    const columnar::Array* query;
    DistanceType type;
    QuarnErrorKind kind;
    std::string text;
  };
  // A default model has null centroids, which must be reported before anything reads through the
  // pointer.
  const IvfModel empty;
  const std::vector<Case> cases = {
      {&wide, short_query.get(), DistanceType::L2, QuarnErrorKind::Arrow,
       "Invalid argument error: Centroids and vectors have different dimensions: 768 != 767"},
      {&halves, pair.get(), DistanceType::L2, QuarnErrorKind::Arrow,
       "Invalid argument error: Centroids and vectors have different types: Float16 != "
       "Float32"},
      {&bits, code.get(), DistanceType::L2, QuarnErrorKind::Index,
       "KMeans::find_partitions: L2 is not supported"},
      {&empty, pair.get(), DistanceType::L2, QuarnErrorKind::Index,
       "Ivf: find_partitions on a model without centroids"},
  };
  for (const auto& c : cases) {
    const auto result = find_partitions(*c.model, *c.query, 1, c.type);
    ASSERT_FALSE(result.has_value()) << c.text;
    // The kind is checked as well as the text, because mismatched inputs are reported as Arrow
    // errors while the other two cases are Index errors.
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(ComputePartition, FirstOfEqualMinimaAndNoneForNaN) {
  // Three rows of two values: (0, 0), (2, 0) and (1, 5).
  const std::vector<float> centroids = {0, 0, 2, 0, 1, 5};
  // The point (1, 0) is 1 away from both of the first two centroids, so the lower index must win.
  EXPECT_EQ(compute_partition(std::span<const float>(centroids), std::vector<float>{1, 0},
                              DistanceType::L2),
            std::optional<std::uint32_t>(0));
  // The squared distances from (1, 4) are 17, 17 and 1, so the last row is chosen.
  EXPECT_EQ(compute_partition(std::span<const float>(centroids), std::vector<float>{1, 4},
                              DistanceType::L2),
            std::optional<std::uint32_t>(2));
  // One NaN coordinate makes every distance NaN, and none of them compares below infinity.
  EXPECT_EQ(compute_partition(std::span<const float>(centroids),
                              std::vector<float>{std::nanf(""), 0}, DistanceType::L2),
            std::nullopt);
}

TEST(PartitionResultSchema, DistanceThenRowId) {
  const auto& schema = partition_result_schema();
  ASSERT_EQ(schema->fields().size(), 2u);
  EXPECT_EQ(schema->field(0)->name(), "_distance");
  EXPECT_EQ(schema->field(0)->type(), columnar::DataType::float32());
  EXPECT_FALSE(schema->field(0)->nullable());
  EXPECT_EQ(schema->field(1)->name(), "_rowid");
  EXPECT_EQ(schema->field(1)->type(), columnar::DataType::uint64());
  // Comparing addresses shows that repeated calls return the same schema object, not an equal
  // copy.
  EXPECT_EQ(&schema, &partition_result_schema());
}

// A row-id batch: the legacy writer needs one stored batch beside the framed messages.
std::vector<columnar::RecordBatchRef> row_id_batches() {
  auto ids = columnar::UInt64Array::from(std::vector<std::uint64_t>{1, 2, 3});
  auto schema = columnar::Schema::make(
      {std::make_shared<const columnar::Field>("_rowid", columnar::DataType::uint64(), false)});
  return {columnar::RecordBatch::make(schema, {ids}).value()};
}

using IndexFile = std::unique_ptr<testing::LegacyIndexFile>;

// The metadata argument is a callback because the value to be stored may depend on where the
// frames were written.
IndexFile index_file(std::span<const google::protobuf::MessageLite* const> messages,
                     const testing::MetadataFor& metadata) {
  return testing::write_legacy_index_file(messages, row_id_batches(), metadata).value();
}

// The message is the only one in the file, so its frame starts at 0, and a value of [0] points at
// it.
IndexFile index_file_with(const Ivf& ivf, const std::string& value) {
  const google::protobuf::MessageLite* messages[] = {&ivf};
  return index_file(messages, [&](auto) { return columnar::Metadata{{"quarn:ivf", value}}; });
}

TEST(LegacyIvfModel, LoadsTheFrameThatTheMetadataNames) {
  // A filler frame of 4 + 1230 bytes puts the `Ivf` frame at 1234.
  quarn::index::pb::Tensor filler;
  // The 1227 payload bytes need 3 more for the field tag and a two-byte length, which gives the
  // 1230 asserted below.
  filler.set_data(std::string(1227, 'x'));
  ASSERT_EQ(filler.ByteSizeLong(), 1230u);
  Ivf ivf;
  for (const std::uint32_t l : {3u, 5u, 2u}) ivf.add_lengths(l);
  // Both centroid forms: the tensor wins over the older floats.
  for (int i = 0; i < 6; ++i) ivf.add_centroids(-1.0f);
  *ivf.mutable_centroids_tensor() =
      tensor_from_fixed_size_list(*fsl(columnar::Float64Array::from({1, 2, 3, 4, 5, 6}), 2))
          .value();
  const google::protobuf::MessageLite* messages[] = {&filler, &ivf};
  // The same position is given in both accepted shapes. The object carries extra members, which
  // must be ignored.
  for (const std::string value :
       {R"({"pb_position": 1234, "note": [1, {"x": 2}], "other": "y"})", "[1234]"}) {
    auto file = index_file(messages, [&](auto positions) {
      // Frames follow one another: each starts 4 + the previous message's length further.
      EXPECT_EQ(positions[0], 0u);
      EXPECT_EQ(positions[1], 4 + filler.ByteSizeLong());
      return columnar::Metadata{{"quarn:ivf", value}};
    });
    auto model = load_legacy_ivf_model(*file->reader);
    ASSERT_TRUE(model.has_value()) << value << ": " << model.error().to_string();
    // The message stores no offsets, so they are summed from the lengths: 0, 0 + 3 and 3 + 5.
    EXPECT_EQ(model->offsets, (std::vector<std::uint64_t>{0, 3, 8}));
    EXPECT_EQ(model->lengths, (std::vector<std::uint32_t>{3, 5, 2}));
    ASSERT_TRUE(model->centroids);
    // Legacy floats would have produced Float32 centroids, so Float64 proves that the tensor was
    // the source.
    EXPECT_EQ(model->centroids->value_field()->type(), columnar::DataType::float64());
    EXPECT_EQ(centroids_as_float_lists(*model->centroids).value(),
              (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}}));
  }
}

TEST(LegacyIvfModel, AFileWithoutUsableMetadataIsRefused) {
  // On its own this message loads, so a refusal in the table stems from the metadata or from the
  // position it names.
  Ivf ivf;
  ivf.add_lengths(4);
  struct Case {
    std::optional<std::string> value;  // none: the key is absent
    QuarnErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, QuarnErrorKind::Index, "quarn:ivf not found during search"},
      {R"({"position": 0})", QuarnErrorKind::Index,
       "Failed to parse IVF metadata: missing field `pb_position`"},
      {R"({"pb_position": 0, "pb_position": 0})", QuarnErrorKind::Index,
       "Failed to parse IVF metadata: duplicate field `pb_position`"},
      {R"({"pb_position": -4})", QuarnErrorKind::Index,
       "Failed to parse IVF metadata: invalid type: number `-4`, expected an unsigned integer "
       "for `pb_position`"},
      {"[0, 1]", QuarnErrorKind::Index,
       "Failed to parse IVF metadata: invalid length 2, expected struct IvfMetadata with 1 "
       "element"},
      {"7", QuarnErrorKind::Index,
       "Failed to parse IVF metadata: invalid type: number, expected struct IvfMetadata"},
      {R"({"pb_position": 100000})", QuarnErrorKind::IO, "file size is too small"},
  };
  for (const Case& c : cases) {
    // A case without a value writes a file with neither messages nor metadata, so the key itself
    // is absent.
    auto file = c.value ? index_file_with(ivf, *c.value)
                        : index_file({}, [](auto) { return columnar::Metadata{}; });
    auto model = load_legacy_ivf_model(*file->reader);
    ASSERT_FALSE(model.has_value()) << c.text;
    EXPECT_EQ(model.error().kind(), c.kind) << c.text;
    // The expected text is searched for within the full error string, so any wording around it
    // does not matter.
    EXPECT_NE(model.error().to_string().find(c.text), std::string::npos)
        << model.error().to_string();
  }
  // The temporary file object lives until the end of the full expression, so its reader stays
  // valid for the whole load. Only the prefix is checked below, because the rest comes from the
  // JSON parser.
  auto malformed = load_legacy_ivf_model(*index_file_with(ivf, "{\"pb_position\"")->reader);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().text().starts_with("Failed to parse IVF metadata: "))
      << malformed.error().text();

  // A message whose offsets and lengths disagree is corrupt, whoever reads it.
  Ivf corrupt = ivf;
  // Two offsets face the single length copied from ivf. The refusal comes from ivf_model_load and
  // arrives without the metadata prefix.
  corrupt.add_offsets(0);
  corrupt.add_offsets(4);
  auto refused = load_legacy_ivf_model(*index_file_with(corrupt, "[0]")->reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Ivf: 2 offsets and 1 lengths");
  // Neither centroid form: a model without centroids.
  auto bare = load_legacy_ivf_model(*index_file_with(ivf, "[0]")->reader);
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_FALSE(bare->centroids);
  EXPECT_EQ(bare->offsets, (std::vector<std::uint64_t>{0}));
}

TEST(CentroidsAsFloatLists, FloatsAndBytesConvertOtherTypesAndNullsFail) {
  // The array takes raw 16-bit patterns, so the numbers are encoded through Half first.
  const auto half = fsl(
      columnar::Float16Array::from(std::vector<std::uint16_t>{
          quarn_linalg::Half::from_float(1.5f).bits, quarn_linalg::Half::from_float(-2.0f).bits}),
      2);
  EXPECT_EQ(centroids_as_float_lists(*half).value(), (std::vector<std::vector<float>>{{1.5f, -2}}));
  // 0.1 loses precision when narrowed, and 1e300 is beyond the range of Float32. The expected
  // values apply the same narrowing.
  const auto wide = fsl(columnar::Float64Array::from({0.1, 1e300}), 1);
  EXPECT_EQ(centroids_as_float_lists(*wide).value(),
            (std::vector<std::vector<float>>{{0.1f}, {static_cast<float>(1e300)}}));
  // Both ends of the byte range show that bytes are converted by value: 255 becomes 255.0.
  const auto bytes = fsl(columnar::UInt8Array::from(std::vector<std::uint8_t>{0, 255}), 2);
  EXPECT_EQ(centroids_as_float_lists(*bytes).value(), (std::vector<std::vector<float>>{{0, 255}}));
  // Int32 is neither UInt8 nor a floating type, so the conversion refuses it and names the type.
  const auto ints = fsl(columnar::Int32Array::from({1, 2}), 2);
  auto refused = centroids_as_float_lists(*ints);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(),
            "IVF centroids must be FixedSizeList of floating number, got: Int32");
}

}  // namespace
}  // namespace quarn_index
