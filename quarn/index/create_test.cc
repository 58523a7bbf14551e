/*
 * Runs `create_index` against small tables on disk and checks three things: what a successful
 * build records and writes, which error wins when a request is refused, and how the type code
 * picks the builder. The tests go through the `create` helper, which moves the given handle on
 * success, so versions are saved beforehand for comparison. Refusals are judged by both the
 * unchanged version and the unchanged list of index files. `ForeignParams` and `PlainExtension`
 * exist to reach the failing casts.
 */
#include "quarn/index/create.h"

#include <gtest/gtest.h>

#include "quarn/dataset/indices.h"
#include "quarn/index/index_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::EngineIndexType;

// A record of any family that is none of the engine's own records.
class ForeignParams final : public IndexParams {
 public:
  explicit ForeignParams(std::string family) : family_(std::move(family)) {}
  // The reference carries the type `ForeignParams`, so asking it for one of the engine's records
  // gives null even when the family name matches.
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  // Has no influence on these tests, since `create_index` goes by its `type` argument and asks the
  // record only for its family and contents.
  EngineIndexType index_type() const override { return EngineIndexType::Vector; }
  std::string index_name() const override { return family_; }

 private:
  std::string family_;
};

// Can be registered under a vector key but is no `VectorIndexExtension`, which makes the cast in
// `build_vector` fail.
class PlainExtension final : public IndexExtension {};

class CreateIndexTest : public testing::IndexTable {
 protected:
  Result<void> create(Dataset& dataset, std::vector<std::string> columns, EngineIndexType type,
                      const IndexParams& params, std::optional<std::string> name = std::nullopt,
                      bool replace = false) {
    return create_index(dataset, columns, type, std::move(name), params, replace);
  }
  IndexList indices(const Dataset& dataset) {
    auto list = load_indices(dataset);
    EXPECT_TRUE(list.has_value()) << list.error();
    // Returns a copy of the list, so references into it stay good after a later commit moves the
    // dataset on.
    return **list;
  }
  // The column must exist, because the lookup result is dereferenced without a check.
  int32_t field_id(const Dataset& dataset, std::string_view column) {
    return quarn_core::field_by_path(dataset.manifest->schema, column)->id;
  }
  // Two fragments of 3 and 2 rows.
  Dataset two_fragments() {
    // Rows start at 0 here and at 3 in the append below, so the two batches continue one another.
    // The append is a separate write, which is what gives the table its second fragment.
    DatasetPtr first = write(testing::image_schema(), {testing::image_rows(0, 3)});
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{first, &append};
    auto schema = *quarn_core::schema_from_arrow(*testing::image_schema());
    auto written =
        insert_builder_execute(builder, schema,
                               {testing::image_schema(),
                                quarn_sql::BatchStream::from_values({testing::image_rows(3, 2)})});
    EXPECT_TRUE(written.has_value()) << written.error();
    return *written;
  }
};

TEST_F(CreateIndexTest, ABTreeOnIdCoversEveryFragmentOfTheVersionItWasBuiltFrom) {
  Dataset dataset = two_fragments();
  // Saved first, because `create` moves `dataset` to the version it commits.
  const uint64_t built_from = dataset.version();
  ASSERT_TRUE(create(dataset, {"id"}, EngineIndexType::BTree, ScalarIndexParams()).has_value());
  EXPECT_EQ(dataset.version(), built_from + 1);

  IndexList list = indices(dataset);
  ASSERT_EQ(list.size(), 1u);
  const IndexMetadata& index = list[0];
  EXPECT_EQ(index.name, "id_idx");
  EXPECT_EQ(index.fields, std::vector<int32_t>{field_id(dataset, "id")});
  // The record names the version the build read, one less than the version the handle now shows.
  EXPECT_EQ(index.dataset_version, built_from);
  // The two writes made fragments 0 and 1, and both must be in the bitmap.
  EXPECT_EQ(parse_fragment_bitmap(*index.fragment_bitmap)->to_vector(),
            (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index.index_details->type_url, "/quarn.table.BTreeIndexDetails");
  EXPECT_EQ(index.index_details->value, "");
  const base::Uuid uuid(index.uuid);
  EXPECT_EQ(uuid.version(), 4);
  // The top two bits of byte 8 hold the variant of a uuid and must be 10. A byte of 0xA7, for
  // instance, masks to 0x80.
  EXPECT_EQ(index.uuid[8] & 0xC0, 0x80);
  // Comparing the complete list shows that the folder carries the uuid of the record and that no
  // other index file was left behind.
  EXPECT_EQ(index_files(), (std::vector<std::string>{uuid.to_string() + "/page_data.quarn",
                                                     uuid.to_string() + "/page_lookup.quarn"}));

  // With replace the older index of the name leaves the new version.
  ASSERT_TRUE(create(dataset, {"id"}, EngineIndexType::BTree, ScalarIndexParams(), "id_idx",
                     /*replace=*/true)
                  .has_value());
  IndexList replaced = indices(dataset);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].name, "id_idx");
  // A different uuid shows that the index was built anew and the old record was not simply kept.
  EXPECT_NE(replaced[0].uuid, index.uuid);
}

// Checks in order; the first failing wins, and nothing is committed or written.
TEST_F(CreateIndexTest, RefusalsInTheOrderOfTheChecks) {
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 4)}));
  // Takes the name "id_idx", which the first four cases below ask for or would get by default.
  ASSERT_TRUE(create(dataset, {"id"}, EngineIndexType::BTree, ScalarIndexParams()).has_value());
  // Without this registration the family "plain" would end as "not supported" and the failing cast
  // would not be reached.
  dataset.session->register_index_extension({EngineIndexType::Vector, "plain"},
                                            std::make_shared<PlainExtension>());
  const std::vector<std::string> files = index_files();
  const uint64_t version = dataset.version();

  // The cases hold pointers to these records, so they are declared before the table and outlive
  // it.
  const ScalarIndexParams scalar;
  const InvertedIndexParams inverted;
  const VectorIndexParams vector;
  // The first two borrow the engine's family names, so the request takes the engine's branch and
  // fails at the check of the record type.
  const ForeignParams scalar_family("__quarn_scalar_index"), vector_family("__quarn_vector_index"),
      plain("plain");
  struct Case {
    std::vector<std::string> columns;
    EngineIndexType type;
    const IndexParams* params;
    std::optional<std::string> name;
    bool replace;
    QuarnErrorKind kind;
    std::string text;
  };
  // Early cases break several rules at once to pin the order. The first has two columns and a
  // taken name, the second an unknown column and a taken name, the third a taken name and a record
  // that does not fit. From the fifth on the name is left out, so "large_idx" or "embedding_idx"
  // is free and the request gets as far as `build`. `Scalar` and `Vector` print as "BTree" and
  // "IVF_PQ", the same text as more specific codes.
  const Case cases[] = {
      {{"id", "large"},
       EngineIndexType::BTree,
       &scalar,
       "id_idx",
       false,
       QuarnErrorKind::Index,
       "Only support building index on 1 column at the moment"},
      {{"nope"},
       EngineIndexType::BTree,
       &scalar,
       "id_idx",
       false,
       QuarnErrorKind::Index,
       "CreateIndex: column 'nope' does not exist"},
      {{"id"},
       EngineIndexType::Scalar,
       &inverted,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Index name 'id_idx already exists, please specify a different name or use replace=True"},
      {{"large"},
       EngineIndexType::BTree,
       &scalar,
       "id_idx",
       true,
       QuarnErrorKind::Index,
       "Index name 'id_idx already exists with different fields, please specify a different "
       "name"},
      {{"large"},
       EngineIndexType::Scalar,
       &scalar_family,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Scalar index type must take a ScalarIndexParams"},
      {{"large"},
       EngineIndexType::Scalar,
       &inverted,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Index type BTree with name INVERTED is not supported"},
      {{"large"},
       EngineIndexType::Inverted,
       &vector,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Inverted index type must take a InvertedIndexParams"},
      {{"embedding"},
       EngineIndexType::IvfPq,
       &vector,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Index type IVF_PQ with name __quarn_vector_index is not supported"},
      {{"embedding"},
       EngineIndexType::Vector,
       &scalar,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Index type IVF_PQ with name __quarn_scalar_index is not supported"},
      {{"embedding"},
       EngineIndexType::Vector,
       &vector_family,
       std::nullopt,
       false,
       QuarnErrorKind::Index,
       "Vector index type must take a VectorIndexParams"},
      {{"embedding"},
       EngineIndexType::Vector,
       &plain,
       std::nullopt,
       false,
       QuarnErrorKind::Internal,
       "unable to cast index extension to vector"},
  };
  for (const Case& c : cases) {
    auto refused = create(dataset, c.columns, c.type, *c.params, c.name, c.replace);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.text;
    EXPECT_EQ(refused.error().text(), c.text);
    // Checked after each case, so a refusal that commits is found at the case that caused it.
    EXPECT_EQ(dataset.version(), version);
  }
  // Compared once at the end: a file written by any of the cases would still show up here.
  EXPECT_EQ(index_files(), files);
}

TEST_F(CreateIndexTest, TheCodeAloneChoosesTheScalarKind) {
  // `Scalar` has an entry of its own in the table and gives a B-tree. When an index is built,
  // `build` asks the record for the kind of this code instead.
  EXPECT_EQ(scalar_kind_of_index_type(EngineIndexType::Scalar), ScalarIndexKind::BTree);
  EXPECT_EQ(scalar_kind_of_index_type(EngineIndexType::Inverted), ScalarIndexKind::Inverted);
  EXPECT_EQ(scalar_kind_of_index_type(EngineIndexType::NGram), ScalarIndexKind::NGram);
  EXPECT_EQ(scalar_kind_of_index_type(EngineIndexType::Vector), std::nullopt);

  // Code 4 with a B-tree record builds the full-text index with default settings.
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 4)}));
  // The record belongs to the scalar family, so the request goes to `build_scalar_index` with the
  // kind taken from code 4, and the B-tree kind in the record is ignored.
  ASSERT_TRUE(create(dataset, {"large"}, EngineIndexType::Inverted,
                     ScalarIndexParams(ScalarIndexKind::BTree))
                  .has_value());
  IndexList list = indices(dataset);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "large_idx");
  // The details and the file checked below both belong to the full-text index, so the recorded
  // type and the files written agree.
  EXPECT_EQ(list[0].index_details->type_url, "/quarn.table.InvertedIndexDetails");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "_indices" / base::Uuid(list[0].uuid).to_string() /
                                      "invert.quarn"));
  // A vector record without stages is refused by the build, and nothing committed.
  const uint64_t version = dataset.version();
  // The column exists, "embedding_idx" is free and the record has the right type, so every check
  // in `create_index` passes and the error comes from the builder, returned unchanged.
  auto vector = create(dataset, {"embedding"}, EngineIndexType::Vector, VectorIndexParams());
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(vector.error().text(), "Build Vector Index: must have at least 1 stage");
  EXPECT_EQ(dataset.version(), version);
}

}  // namespace
}  // namespace quarn
