/*
 * Pins the stored JSON form of column definitions and what is built from them. Definitions are
 * written and read back for equality, a table of texts fixes what the reader accepts or refuses,
 * and the last tests cover the schema reader and the wrapper choice. `kPhysical` and `embedding`
 * are the shared building blocks, and whole records are compared by value.
 */
#include "quarndb/column_definitions.h"

#include <gtest/gtest.h>

#include <map>

#include "quarndb/memory_registry.h"

namespace quarndb {
namespace {

const ColumnDefinition kPhysical{ColumnDefinition::Physical{}};

ColumnDefinition embedding(std::string source, std::optional<std::string> dest, std::string name) {
  return ColumnDefinition{EmbeddingDefinition{std::move(source), std::move(dest), std::move(name)}};
}

TEST(ColumnDefinitions, WrittenCompactInTheStoredForm) {
  const std::vector<ColumnDefinition> definitions = {kPhysical,
                                                     embedding("text", "vector", "words")};
  // The whole text is compared, so key order and the lack of spaces are part of the stored form: a
  // variant without fields is a bare string, one with fields an object with a single key.
  EXPECT_EQ(column_definitions_to_json(definitions),
            "[{\"kind\":\"Physical\"},{\"kind\":{\"Embedding\":{\"source_column\":\"text\","
            "\"dest_column\":\"vector\",\"embedding_name\":\"words\"}}}]");
  // An absent destination is written as null, not left out, and a quote inside a name is escaped.
  EXPECT_EQ(column_definitions_to_json({embedding("a\"b", std::nullopt, "w")}),
            "[{\"kind\":{\"Embedding\":{\"source_column\":\"a\\\"b\",\"dest_column\":null,"
            "\"embedding_name\":\"w\"}}}]");
  EXPECT_EQ(*column_definitions_from_json(column_definitions_to_json(definitions)), definitions);
  // No destination is given, so the name comes from the source: "text" plus "_embedding".
  EXPECT_EQ(std::get<EmbeddingDefinition>(embedding("text", {}, "w").kind).dest_name(),
            "text_embedding");
}

TEST(ColumnDefinitions, ReaderTakesEveryRenderingOfTheRecordsAndRefusesTheRest) {
  struct Case {
    std::string json;
    std::optional<std::vector<ColumnDefinition>> expected;  // none: refused
  };
  // The keyed form may leave out `dest_column`, the array form may not: ["t",null,"w"] reads,
  // while ["t","w"] is refused because values there are matched by position. Unknown keys are
  // skipped, but a repeated known key is refused even when both values agree.
  const Case cases[] = {
      {"[]", std::vector<ColumnDefinition>{}},
      {" [ {\"kind\" : \"Physical\"} ] ", std::vector{kPhysical}},
      // Arrays of field values, keys in any order, unknown keys, a missing dest_column.
      {"[[\"Physical\"]]", std::vector{kPhysical}},
      {"[{\"kind\":{\"Embedding\":[\"t\",null,\"w\"]}}]",
       std::vector{embedding("t", std::nullopt, "w")}},
      {"[{\"other\":1,\"kind\":{\"Embedding\":{\"embedding_name\":\"w\",\"dest_column\":\"v\","
       "\"source_column\":\"t\"}}}]",
       std::vector{embedding("t", "v", "w")}},
      {"[{\"kind\":{\"Embedding\":{\"source_column\":\"t\",\"embedding_name\":\"w\",\"x\":[]}}}]",
       std::vector{embedding("t", std::nullopt, "w")}},
      // Refused.
      {"[{\"kind\":\"Embedding\"}]", std::nullopt},
      {"[{\"kind\":\"Computed\"}]", std::nullopt},
      {"[{\"kind\":{\"Computed\":{}}}]", std::nullopt},
      {"[{\"kind\":\"Physical\",\"kind\":\"Physical\"}]", std::nullopt},
      {"[{\"kind\":{\"Embedding\":{\"source_column\":\"t\",\"source_column\":\"u\","
       "\"embedding_name\":\"w\"}}}]",
       std::nullopt},
      {"[{\"kind\":{\"Embedding\":{\"dest_column\":\"v\",\"embedding_name\":\"w\"}}}]",
       std::nullopt},
      {"[{\"kind\":{\"Embedding\":{\"source_column\":\"t\"}}}]", std::nullopt},
      {"[{\"kind\":{\"Embedding\":[\"t\",\"w\"]}}]", std::nullopt},
      {"[{}]", std::nullopt},
      {"{\"kind\":\"Physical\"}", std::nullopt},
      {"[{\"kind\":\"Physical\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = column_definitions_from_json(c.json);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // Just the kind and the prefix are fixed; the detail after the prefix may change freely.
      EXPECT_EQ(read.error().kind(), DatabaseErrorKind::Runtime);
      EXPECT_TRUE(read.error().to_string().starts_with(
          "Runtime error: Failed to deserialize column definitions: "))
          << read.error();
    }
  }
}

TEST(ColumnDefinitions, SchemaWithoutTheKeyIsAllPhysical) {
  auto plain = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::utf8())});
  EXPECT_EQ(*column_definitions_of_schema(*plain), (std::vector{kPhysical, kPhysical}));
  // The stored entries mix the object form and the array form, and both must read as Physical.
  auto stored = plain->with_metadata(
      {{std::string(kColumnDefinitionsKey), "[{\"kind\":\"Physical\"},[\"Physical\"]]"}});
  EXPECT_EQ(*column_definitions_of_schema(*stored), (std::vector{kPhysical, kPhysical}));
}

// The wrapper test checks which handle comes back, not what it computes, so the bodies do next to
// nothing.
class NoFunction final : public EmbeddingFunction {
 public:
  Result<columnar::DataType> dest_type() const override { return columnar::DataType::int32(); }
  Result<columnar::ArrayRef> compute_source_embeddings(const columnar::ArrayRef& a) const override {
    return a;
  }
};

TEST(ColumnDefinitions, WrapperChoiceFindsEveryFunctionOrNamesTheMissingOne) {
  MemoryRegistry registry;
  const std::vector<ColumnDefinition> physical = {kPhysical, kPhysical};
  EXPECT_TRUE(choose_embedding_wrapper(physical, &registry)->empty());
  const std::vector<ColumnDefinition> computed = {kPhysical, embedding("text", {}, "words")};
  // Without a registry the result is an empty list, not an error; the same definitions with an
  // empty registry fail below.
  EXPECT_TRUE(choose_embedding_wrapper(computed, nullptr)->empty());

  auto missing = choose_embedding_wrapper(computed, &registry);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Embedding function 'words' was not found. : Table was defined with an embedding "
            "column `words` but no embedding function was found with that name within the "
            "registry.");

  auto words = std::make_shared<NoFunction>();
  ASSERT_TRUE(registry.registry_register("words", words).has_value());
  auto pairs = choose_embedding_wrapper(computed, &registry);
  ASSERT_TRUE(pairs.has_value());
  // Two definitions give one pair, since the physical column needs no function.
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].first.source_column, "text");
  // Compared by handle: the pair must hold the registered object itself.
  EXPECT_EQ((*pairs)[0].second, words);
}

}  // namespace
}  // namespace quarndb
