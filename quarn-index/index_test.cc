/*
 * Pins the codes, texts and error kinds of the index kinds, then the exact-type rule of `AnyRef`
 * and the counting of `DeepSizeContext`. The first two tests are table-driven: a row holds an
 * input with its expected results, and one loop puts the rows through the functions. A changed
 * message or code therefore fails here until its row is changed too.
 */
#include "quarn-index/index.h"

#include <gtest/gtest.h>

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;

TEST(EngineIndexType, CodesAndDisplayTexts) {
  const std::tuple<uint8_t, EngineIndexType, std::string_view> cases[] = {
      {0, EngineIndexType::Scalar, "BTree"},
      {1, EngineIndexType::BTree, "BTree"},
      {2, EngineIndexType::Bitmap, "Bitmap"},
      {3, EngineIndexType::LabelList, "LabelList"},
      {4, EngineIndexType::Inverted, "Inverted"},
      {5, EngineIndexType::NGram, "NGram"},
      {100, EngineIndexType::Vector, "IVF_PQ"},
      {101, EngineIndexType::IvfFlat, "IVF_FLAT"},
      {102, EngineIndexType::IvfSq, "IVF_SQ"},
      {103, EngineIndexType::IvfPq, "IVF_PQ"},
      {104, EngineIndexType::IvfHnswSq, "IVF_HNSW_SQ"},
      {105, EngineIndexType::IvfHnswPq, "IVF_HNSW_PQ"},
  };
  // Checks both directions for a row: the enum value gives the code, and the code gives back the
  // same kind.
  for (const auto& [code, type, text] : cases) {
    EXPECT_EQ(uint8_t(type), code);
    EXPECT_EQ(engine_index_type_from_code(code), type);
    EXPECT_EQ(to_string(type), text);
    // The expected class comes from the code, so code 5 must be scalar and not vector, and code
    // 100 the reverse.
    EXPECT_EQ(is_scalar_index_type(type), code <= 5);
    EXPECT_EQ(is_vector_index_type(type), code >= 100);
  }
  // The numbers just outside the two valid ranges, plus the largest byte.
  for (uint8_t code : {6, 99, 106, 255}) EXPECT_EQ(engine_index_type_from_code(code), std::nullopt);
}

TEST(EngineIndexType, EachScalarKindRefusesTheVectorCastWithItsOwnText) {
  const std::tuple<EngineIndexType, QuarnErrorKind, std::string_view> cases[] = {
      {EngineIndexType::Scalar, QuarnErrorKind::NotSupported, "FlatIndex is not vector index"},
      {EngineIndexType::BTree, QuarnErrorKind::NotSupported, "BTreeIndex is not vector index"},
      {EngineIndexType::Bitmap, QuarnErrorKind::NotSupported, "BitmapIndex is not a vector index"},
      {EngineIndexType::LabelList, QuarnErrorKind::NotSupported,
       "LabeListIndex is not a vector index"},
      {EngineIndexType::Inverted, QuarnErrorKind::InvalidInput,
       "inverted index cannot be cast to vector index"},
      {EngineIndexType::NGram, QuarnErrorKind::InvalidInput, "NGramIndex is not a vector index"},
      {EngineIndexType::IvfPq, QuarnErrorKind::Internal, "IVF_PQ"},
  };
  for (const auto& [type, kind, text] : cases) {
    const QuarnError error = not_a_vector_index(type);
    EXPECT_EQ(error.kind(), kind) << error;
    // Looks in the cause's text when there is one, otherwise in the error's own. A substring
    // search is used because the IvfPq row names only the part of the `Internal` message that
    // varies.
    EXPECT_NE((error.cause() ? error.cause()->display() : error.text()).find(text),
              std::string::npos)
        << error;
  }
  // The message is the cause's whole text, byte for byte.
  EXPECT_EQ(not_a_vector_index(EngineIndexType::LabelList).cause()->display(),
            "LabeListIndex is not a vector index");
}

TEST(AnyRef, MatchesOnlyTheExactType) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Derived d;
  // `of` records the static type of its argument, here Derived; passed as a `Base&`, the same
  // object would be recorded as Base.
  const AnyRef ref = AnyRef::of(d);
  EXPECT_EQ(ref.as<Derived>(), &d);
  // Null although Derived inherits from Base: the reference keeps a `const void*`, through which
  // no conversion to a base could be made.
  EXPECT_EQ(ref.as<Base>(), nullptr);
  EXPECT_FALSE(ref.is<int>());

  DeepSizeContext pass;
  EXPECT_TRUE(pass.first_visit(&d));
  // The address is already in the set, so the second insertion reports false and a shared part
  // adds its size once.
  EXPECT_FALSE(pass.first_visit(&d));
  EXPECT_FALSE(pass.first_visit(nullptr));
}

}  // namespace
}  // namespace quarn_index
