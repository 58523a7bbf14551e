/*
 * Checks the shared vector index helpers against exact texts and kinds: names of IVF pairs,
 * sub-index parsing, the query's diagnostic form and the statistics JSON. The statistics tests
 * fill a `Stats`, which owns the model and metadata that the input record merely points to, then
 * change one part at a time. `StubIndex` supplies just enough of the interface to reach the
 * non-virtual and default behaviour of `VectorIndexOps`. Most expectations compare whole strings,
 * so a change in wording, key order or number format shows up here.
 */
#include "quarn-index/vector/vector_index.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using quarn_linalg::DistanceType;

// The message a variant carries, in its text field or as its source.
std::string message_of(const QuarnError& error) {
  // The refusal errors carry their message as a held error, while others keep it in the text
  // field. Reading whichever is present lets the tests compare both in the same way.
  return error.held_error() ? error.held_error()->display() : error.text();
}

TEST(IvfIndexTypeName, EveryPairHasItsNameAndKind) {
  struct Case {
    SubIndexKind sub;
    QuantizationType quantizer;
    std::string_view name;
    EngineIndexType type;
  };
  // Two sub-index kinds times three quantizers give these six pairs. HNSW with Flat is the one
  // whose name is specific while its engine kind is the generic `Vector`.
  const Case cases[] = {
      {SubIndexKind::Flat, QuantizationType::Flat, "IVF_FLAT", EngineIndexType::IvfFlat},
      {SubIndexKind::Flat, QuantizationType::Product, "IVF_PQ", EngineIndexType::IvfPq},
      {SubIndexKind::Flat, QuantizationType::Scalar, "IVF_SQ", EngineIndexType::IvfSq},
      {SubIndexKind::Hnsw, QuantizationType::Scalar, "IVF_HNSW_SQ", EngineIndexType::IvfHnswSq},
      {SubIndexKind::Hnsw, QuantizationType::Product, "IVF_HNSW_PQ", EngineIndexType::IvfHnswPq},
      {SubIndexKind::Hnsw, QuantizationType::Flat, "IVF_HNSW_FLAT", EngineIndexType::Vector},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ivf_index_type_name(c.sub, c.quantizer), c.name);
    EXPECT_EQ(ivf_engine_index_type(c.sub, c.quantizer), c.type) << c.name;
  }
  // The flat-binary quantizer names its index like the float one.
  EXPECT_EQ(quantization_type_of(FlatBinQuantizer{8}), QuantizationType::Flat);
  EXPECT_EQ(quantization_type_of(ScalarQuantizer{}), QuantizationType::Scalar);
}

TEST(SubIndexKind, ParsesOnlyTheExactTexts) {
  EXPECT_EQ(*sub_index_type_from_str("FLAT"), SubIndexKind::Flat);
  EXPECT_EQ(*sub_index_type_from_str("HNSW"), SubIndexKind::Hnsw);
  // Matching is case-sensitive, and the error repeats the text exactly as it was given.
  auto lower = sub_index_type_from_str("hnsw");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().kind(), quarn_core::QuarnErrorKind::Index);
  EXPECT_EQ(message_of(lower.error()), "unknown sub index type hnsw");
}

TEST(VectorQuery, TextFormListsTheFieldsInOrder) {
  Query query;
  query.column = "vec";
  // The key's own text is taken from the array when the expected string is built, so this test
  // does not depend on how arrays are printed.
  query.key = columnar::Float32Array::from(std::vector<float>{1.0f, 2.5f});
  query.k = 10;
  // 2.5 is exact in binary and prints without rounding digits. `lower_bound` and `ef` stay unset
  // to cover the None form beside the Some form.
  query.upper_bound = 2.5f;
  query.nprobes = 4;
  query.refine_factor = 3u;
  query.metric_type = DistanceType::Cosine;
  EXPECT_EQ(to_string(query),
            "Query { column: \"vec\", key: " + query.key->to_string() +
                ", k: 10, lower_bound: None, upper_bound: Some(2.5), nprobes: 4, ef: None, "
                "refine_factor: Some(3), metric_type: Cosine, use_index: true }");
}

// Owns the data behind an `IvfStatisticsInput`. The record from `input()` holds a pointer to `ivf`
// and a span over `metadata`, so the `Stats` must outlive it, and after `metadata` is reassigned a
// fresh `input()` is needed.
struct Stats {
  IvfModel ivf;
  std::vector<std::string> metadata;
  IvfStatisticsInput input() const {
    // The values are positional and must follow the field order of `IvfStatisticsInput`. Tests
    // that need another pair of kinds change the returned record.
    return {"1b4e28ba-2fa1-11d2-883f-0016d3cca427",
            SubIndexKind::Flat,
            QuantizationType::Product,
            DistanceType::L2,
            &ivf,
            metadata};
  }
};

TEST(IvfIndexStatistics, StubIndex) {
  const float inf = std::numeric_limits<float>::infinity();
  Stats s;
  // Six values at width 2 make three centroids, (1, 2), (inf, 4) and (5, 6). Only the infinite
  // component turns into null; its neighbour 4 is kept.
  s.ivf.centroids = testing::floats({1, 2, inf, 4, 5, 6}, 2);
  s.ivf.offsets = {0, 2, 2};
  // The reported sizes come from these lengths, and the empty middle partition must still appear
  // with size 0. The offsets do not show in the output.
  s.ivf.lengths = {2, 0, 5};
  // With nothing but empty texts, the sub-index object holds its name alone.
  s.metadata = {"", "", ""};
  auto stats = ivf_index_statistics(s.input());
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->dump(),
            "{\"centroids\":[[1.0,2.0],[null,4.0],[5.0,6.0]],\"index_type\":\"IVF_PQ\","
            "\"metric_type\":\"l2\",\"num_partitions\":3,\"partitions\":[{\"size\":2},"
            "{\"size\":0},{\"size\":5}],\"sub_index\":{\"index_type\":\"FLAT\"},"
            "\"uri\":\"1b4e28ba-2fa1-11d2-883f-0016d3cca427\","
            "\"uuid\":\"1b4e28ba-2fa1-11d2-883f-0016d3cca427\"}");
}

TEST(IvfIndexStatistics, SubIndexFromTheFirstNonEmptyText) {
  Stats s;
  s.ivf.centroids = testing::floats({0, 0, 1, 1}, 2);
  s.ivf.offsets = {0, 0};
  s.ivf.lengths = {0, 3};
  // The empty first text is skipped and the second is used. The third would fail to parse, so
  // success proves that reading stops at the first non-empty one.
  s.metadata = {"", R"({"m":20,"index_type":"old"})", "not json"};
  IvfStatisticsInput input = s.input();
  input.sub_index = SubIndexKind::Hnsw;
  input.quantizer = QuantizationType::Scalar;
  auto stats = ivf_index_statistics(input);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // `m` survives from the metadata, while "old" gives way to the name of the kind passed in.
  EXPECT_EQ((*stats)["sub_index"].dump(), R"({"index_type":"HNSW","m":20})");
  EXPECT_EQ((*stats)["index_type"], "IVF_HNSW_SQ");

  // Now the malformed text is the first non-empty one, so it is parsed and its failure ends the
  // whole report.
  s.metadata = {"{oops"};
  auto bad = ivf_index_statistics(s.input());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), quarn_core::QuarnErrorKind::Arrow);
}

TEST(IvfIndexStatistics, CentroidTypesAndNulls) {
  Stats s;
  s.ivf.offsets = {0};
  s.ivf.lengths = {1};
  // One centroid of two doubles: 0.5 is exact as a float, while 1e300 is far above the largest
  // float, about 3.4e38.
  s.ivf.centroids = *fixed_size_list_from_values(
      columnar::Float64Array::from(std::vector<double>{0.5, 1e300}), 2);
  auto wide = ivf_index_statistics(s.input());
  ASSERT_TRUE(wide.has_value());
  // A double beyond the float range is infinite as a float, so null.
  EXPECT_EQ((*wide)["centroids"].dump(), "[[0.5,null]]");

  // An integer type other than UInt8 is refused, although its values would convert to floats
  // without trouble.
  s.ivf.centroids =
      *fixed_size_list_from_values(columnar::Int32Array::from(std::vector<int32_t>{1, 2}), 2);
  auto ints = ivf_index_statistics(s.input());
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error().kind(), quarn_core::QuarnErrorKind::Index);
  EXPECT_EQ(message_of(ints.error()),
            "IVF centroids must be FixedSizeList of floating number, got: Int32");

  // The values themselves are valid floats; the bitmap marks the single list entry as null, and
  // that alone must cause the refusal.
  s.ivf.centroids = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>{1, 2}), 2, columnar::Bitmap::all(1, false));
  auto null = ivf_index_statistics(s.input());
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(message_of(null.error()), "Invalid centroid");
}

// The least vector index: every operation answers, and the shared handle round-trips.
class StubIndex final : public VectorIndexOps {
 public:
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  uint64_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // Forwards to the protected base helper, which is how the test reaches it from outside.
  Result<VectorIndexPtr> as_vector_index() const override { return self_as_vector_index(); }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  // Product here and Flat in `sub_index_type` do not match, which does no harm because no test
  // compares the two.
  EngineIndexType index_type() const override { return EngineIndexType::IvfPq; }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return std::unexpected(migration_only_error());
  }
  std::string text() const override { return "Stub"; }
  Result<columnar::RecordBatchRef> search(const Query&, const PrefilterPtr&) const override {
    return std::unexpected(sub_index_only_error());
  }
  Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const Query&) const override {
    // An empty list is a successful answer, unlike the refusals around it.
    return columnar::UInt32Array::from(std::vector<uint32_t>{});
  }
  Result<columnar::RecordBatchRef> search_in_partition(uint64_t, const Query&,
                                                       const PrefilterPtr&) const override {
    return std::unexpected(sub_index_only_error());
  }
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  Result<void> check_can_remap() const override { return {}; }
  Result<BoxedVectorIndex> load(quarn_io::ReaderPtr, uint64_t offset,
                                uint64_t length) const override {
    // Records the byte range before failing, so a test can see what was asked for even though no
    // index comes back.
    loads.emplace_back(offset, length);
    return std::unexpected(QuarnError::index("Flat index does not support load"));
  }
  Result<BatchStream> partition_reader(uint64_t, bool) const override {
    return std::unexpected(sub_index_only_error());
  }
  Result<BatchStream> to_batch_stream(bool) const override {
    return std::unexpected(sub_index_only_error());
  }
  Result<std::vector<uint64_t>> row_ids() const override {
    return std::unexpected(hnsw_only_error());
  }
  Result<void> remap(const RowIdMapping&) override {
    return std::unexpected(QuarnError::index("Remapping IVF in this way not supported"));
  }
  Result<void> remap_to(const VectorIndexPtr&, const quarn_io::ObjectStore&, const RowIdMapping&,
                        const std::string&, const objstore::Path&) const override {
    return {};
  }
  DistanceType metric_type() const override { return DistanceType::L2; }
  IvfModel ivf_model() const override { return {}; }
  QuantizerKind quantizer() const override { return FlatQuantizer{4}; }
  std::pair<SubIndexKind, QuantizationType> sub_index_type() const override {
    return {SubIndexKind::Flat, QuantizationType::Flat};
  }

  // Mutable because `load` is const. It has no lock, so a stub must not be loaded from several
  // threads at once.
  mutable std::vector<std::pair<uint64_t, uint64_t>> loads;
};

TEST(VectorIndexOps, HandlesRoundTripAndUnofferedOperationsAnswerTheirTexts) {
  // The index has to be created under a shared pointer, since `self_as_vector_index` answers an
  // error when no shared handle exists.
  auto index = std::make_shared<const StubIndex>();
  std::shared_ptr<const IndexCore> core = index->as_index();
  ASSERT_EQ(core.get(), index.get());
  auto back = core->as_vector_index();
  ASSERT_TRUE(back.has_value());
  // Address equality shows that the round trip through `IndexCore` returns the same object and not
  // a copy.
  EXPECT_EQ(back->get(), index.get());

  // Without an override, a partition load is a load of the same bytes.
  EXPECT_FALSE(index->load_partition(nullptr, 7, 9, 3).has_value());
  // The stub ignores the null reader, so the call gets as far as recording. Exactly one entry, (7,
  // 9), shows that the default forwarded offset and length once and left out partition 3.
  ASSERT_EQ(index->loads.size(), 1u);
  EXPECT_EQ(index->loads[0], std::make_pair(uint64_t(7), uint64_t(9)));

  // One operation is called for each of the three refusal helpers, so each fixed text is compared
  // once in full.
  EXPECT_EQ(message_of(index->to_batch_stream(true).error()),
            "not implemented: this method is for only sub index");
  EXPECT_EQ(message_of(index->row_ids().error()),
            "not yet implemented: this method is for only IVF_HNSW_* index");
  EXPECT_EQ(message_of(index->calculate_included_frags().error()),
            "not implemented: this method is only needed for migrating older manifests, not "
            "for this new index");
  EXPECT_EQ(index->row_ids().error().kind(), quarn_core::QuarnErrorKind::NotSupported);
}

}  // namespace
}  // namespace quarn_index
