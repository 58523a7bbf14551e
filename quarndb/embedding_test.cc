/*
 * Covers embedding columns from the registry and the schema, through single batches, up to rows
 * added to a real table. One fake function, which returns text lengths, stands in for a model: its
 * results are easy to work out by hand, and its two switches make either the type or the
 * computation fail. The failure tests look at side effects as well as errors, namely how many
 * batches were pulled and how many writes reached the store.
 */
#include "quarndb/embedding.h"

#include <gtest/gtest.h>

#include "platform/query/exec_test_util.h"
#include "quarndb/memory_registry.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using columnar::DataType;
using columnar::Field;
using objstore::testing::Operation;
using query::testing::i32;
using query::testing::str;

// The length of each text (null for a null text), or a failure.
class Lengths final : public EmbeddingFunction {
 public:
  // The two switches are independent: type_fails breaks forming the schema, before data is read,
  // while fails breaks only the computation on a batch.
  explicit Lengths(bool fails = false, bool type_fails = false)
      : fails_(fails), type_fails_(type_fails) {}
  Result<DataType> dest_type() const override {
    if (type_fails_) return std::unexpected(DatabaseError::runtime("no type today"));
    return DataType::int32();
  }
  Result<columnar::ArrayRef> compute_source_embeddings(const columnar::ArrayRef& a) const override {
    if (fails_) return std::unexpected(DatabaseError::runtime("the model is asleep"));
    // The cast is unchecked, so a source column given to this function has to be a utf8 column.
    const auto& text = static_cast<const columnar::StringArray&>(*a);
    std::vector<std::optional<int32_t>> out;
    for (int64_t i = 0; i < a->length(); ++i) {
      if (a->is_null(i)) {
        // Nulls are kept in place, so the output has as many entries as the input and each length
        // stays on its own row.
        out.push_back(std::nullopt);
      } else {
        // size() counts bytes, which equals the number of characters for the ASCII texts used
        // here.
        out.push_back(static_cast<int32_t>(text.value(i).size()));
      }
    }
    return i32(out);
  }

 private:
  bool fails_;
  bool type_fails_;
};

// Without a destination name the column is called after its source, as in "path" giving
// "path_embedding". The last member is the name under which the tests register the function.
EmbeddingDefinition lengths_of(std::string source, std::optional<std::string> dest = {}) {
  return EmbeddingDefinition{std::move(source), std::move(dest), "lengths"};
}

TEST(MemoryRegistry, RegisteringANameAgainKeepsOnlyTheLaterFunction) {
  MemoryRegistry registry;
  auto first = std::make_shared<Lengths>();
  // A separate object is what matters, as the lookup below compares pointers to see which
  // registration won.
  auto second = std::make_shared<Lengths>(true);
  ASSERT_TRUE(registry.registry_register("words", first).has_value());
  ASSERT_TRUE(registry.registry_register("words", second).has_value());
  EXPECT_EQ(registry.registry_function_names(), (std::set<std::string>{"words"}));
  EXPECT_EQ(registry.registry_get("words"), second);
  // An unknown name yields null, not an error.
  EXPECT_EQ(registry.registry_get("other"), nullptr);
  EXPECT_EQ(registry.debug(), "MemoryRegistry { functions: {\"words\"} }");
}

TEST(EmbeddedSchema, NamesTypesNullabilityAndDefinitions) {
  // "text" is not nullable and "note" is, so inherited nullability can be told apart. The stale
  // definitions must be replaced while the unrelated "owner" entry survives.
  auto source = columnar::Schema::make(
      {Field::make("text", DataType::utf8(), false), Field::make("note", DataType::utf8())},
      {{"owner", "me"}, {std::string(kColumnDefinitionsKey), "stale"}});
  auto function = std::make_shared<Lengths>();
  struct Case {
    EmbeddingPairs pairs;
    std::vector<std::string> names;
    std::vector<bool> nullable;
  };
  // The second case names "note" before "text", so "n" comes first and is nullable while "t" is
  // not: the order follows the pairs, the nullability each pair's own source.
  const Case cases[] = {
      {{{lengths_of("text"), function}}, {"text", "note", "text_embedding"}, {false, true, false}},
      {{{lengths_of("note", "n"), function}, {lengths_of("text", "t"), function}},
       {"text", "note", "n", "t"},
       {false, true, true, false}},
  };
  for (const Case& c : cases) {
    auto schema = embedded_reader_schema(*source, c.pairs);
    ASSERT_TRUE(schema.has_value()) << schema.error();
    std::vector<std::string> names;
    std::vector<bool> nullable;
    for (const auto& field : (*schema)->fields()) {
      names.push_back(field->name());
      nullable.push_back(field->nullable());
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(nullable, c.nullable);
    // With two source fields, index 2 is the first computed column in both cases.
    EXPECT_EQ((*schema)->field(2)->type(), DataType::int32());
    EXPECT_EQ((*schema)->metadata().at("owner"), "me");
    // The two Physical entries stand for the source fields, and the pairs' definitions follow in
    // order.
    std::vector<ColumnDefinition> expected(2, ColumnDefinition{ColumnDefinition::Physical{}});
    for (const auto& pair : c.pairs) expected.push_back(ColumnDefinition{pair.first});
    EXPECT_EQ(*column_definitions_of_schema(**schema), expected);
  }
}

TEST(EmbeddedSchema, MissingSourceOrFailingTypeIsRefusedBeforeAnyRead) {
  struct Case {
    EmbeddingDefinition definition;
    bool type_fails;
    std::string text;
  };
  // One case per failure: a source column that does not exist, and an existing one whose function
  // cannot state its type. The first also shows the default destination name inside the message.
  const Case cases[] = {
      {lengths_of("absent"), false,
       "the embedding column absent_embedding is computed from the column absent, which the data "
       "does not have"},
      {lengths_of("path", "v"), true,
       "the embedding column v has no destination type: Runtime error: no type today"},
  };
  for (const Case& c : cases) {
    auto reader =
        std::make_unique<testing::BatchesReader>(std::vector{testing::path_rows({"a"}, {1})});
    // Taken before the reader is moved away, so the counter can still be checked after the refused
    // wrap has consumed the reader.
    auto reads = reader->reads;
    auto wrapped = wrap_with_embeddings(
        std::move(reader), {{c.definition, std::make_shared<Lengths>(false, c.type_fails)}});
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().kind(), DatabaseErrorKind::Schema);
    EXPECT_NE(wrapped.error().to_string().find(c.text), std::string::npos)
        << wrapped.error().to_string();
    // Zero pulls show that the refusal came from the schema alone.
    EXPECT_EQ(*reads, 0);
  }
}

TEST(EmbeddedBatches, ColumnsAppendedInOrderNullableByValidityAndFailuresWhole) {
  auto rows = testing::path_rows({"a", "bbb"}, {1, 2});
  // "path" has no nulls while "note" starts with one, so the two computed columns differ in
  // whether they need a validity buffer.
  auto batch = *columnar::RecordBatch::make(
      columnar::Schema::make(
          {Field::make("path", DataType::utf8(), false), Field::make("note", DataType::utf8())}),
      {str({"a", "bbb"}), str({std::nullopt, "cc"})});
  EmbeddingPairs pairs = {{lengths_of("path"), std::make_shared<Lengths>()},
                          {lengths_of("note", "n"), std::make_shared<Lengths>()}};
  testing::BatchesReader source({batch}, batch->schema());
  auto next = embedded_batch_next(source, pairs);
  ASSERT_TRUE(next.has_value()) << next.error();
  const columnar::RecordBatch& out = **next;
  ASSERT_EQ(out.num_columns(), 4);
  EXPECT_EQ(out.schema()->field(2)->name(), "path_embedding");
  EXPECT_EQ(out.schema()->field(3)->name(), "n");
  // Compared with the array itself, not a constant, so the check holds however the helper builds
  // an array without nulls.
  EXPECT_EQ(out.schema()->field(2)->nullable(), out.column(2)->nulls().has_value());
  EXPECT_TRUE(out.schema()->field(3)->nullable());
  // Row 1 of "path" is "bbb", so its length is 3.
  EXPECT_EQ(query::testing::cell(out.column(2), 1), query::testing::cell(i32({3}), 0));
  // The null note in row 0 stays null after the computation.
  EXPECT_TRUE(out.column(3)->is_null(0));
  // The source held a single batch, so the second pull reaches the end, which is a success
  // carrying null.
  auto end = embedded_batch_next(source, pairs);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);

  testing::BatchesReader again({rows});
  EmbeddingPairs failing = {{lengths_of("path"), std::make_shared<Lengths>(true)}};
  auto failed = embedded_batch_next(again, failing);
  ASSERT_FALSE(failed.has_value());
  // The failure surfaces as an Arrow error, with the function's own message nested at the end of
  // the text.
  EXPECT_EQ(failed.error().kind(), quarn_core::QuarnErrorKind::Arrow);
  EXPECT_NE(failed.error().to_string().find(
                "Compute error: Error computing embedding: Runtime error: the model is asleep"),
            std::string::npos)
      << failed.error().to_string();
}

TEST(EmbeddedBatches, OnlyPhysicalDefinitionsLeaveTheDataUnwrapped) {
  MemoryRegistry registry;
  ASSERT_TRUE(registry.registry_register("lengths", std::make_shared<Lengths>()).has_value());
  const std::vector<ColumnDefinition> physical(2, ColumnDefinition{ColumnDefinition::Physical{}});
  // Columns that are all Physical need no function, so the list of pairs comes out empty.
  auto pairs = choose_embedding_wrapper(physical, &registry);
  ASSERT_TRUE(pairs.has_value());
  auto reader = testing::reader_of({testing::path_rows({"a"}, {1})});
  // Remembered before the move, to show that the very same reader comes back and not a wrapper
  // that merely forwards.
  quarn_sql::SyncBatchReader* plain = reader.get();
  auto wrapped = wrap_with_embeddings(std::move(reader), std::move(*pairs));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->get(), plain);
}

// A table whose third column holds the length of `path`.
class EmbeddedTableTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    const std::vector<ColumnDefinition> definitions = {
        ColumnDefinition{ColumnDefinition::Physical{}},
        ColumnDefinition{ColumnDefinition::Physical{}}, ColumnDefinition{lengths_of("path")}};
    // The stored schema already has the computed column, not nullable like "path", and its
    // metadata says how to compute it.
    auto schema = columnar::Schema::make(
        {Field::make("path", DataType::utf8(), false), Field::make("value", DataType::int32()),
         Field::make("path_embedding", DataType::int32(), false)},
        {{std::string(kColumnDefinitionsKey), column_definitions_to_json(definitions)}});
    quarn::WriteSettings settings;
    settings.mode = quarn::TableWriteMode::Create;
    // The existing row is written with its length filled in by hand: "a" has length 1.
    commit(*columnar::RecordBatch::make(schema, {str({"a"}), i32({1}), i32({1})}), settings);
  }

  // The registry entry is named "lengths" to match the table's stored definition. The rows passed
  // in carry only path and value, leaving the third column to be computed during the add.
  AddDataRequest adding(std::vector<columnar::RecordBatchRef> rows, bool fails = false) {
    auto registry = std::make_shared<MemoryRegistry>();
    EXPECT_TRUE(registry->registry_register("lengths", std::make_shared<Lengths>(fails)));
    AddDataRequest request;
    request.data = testing::reader_of(std::move(rows));
    request.embedding_registry = std::move(registry);
    return request;
  }
};

TEST_F(EmbeddedTableTest, AddedRowsGainTheComputedColumn) {
  auto t = table();
  auto added = t->table_add(adding({testing::path_rows({"dd", "eee"}, {2, 3})}));
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(count(*t), 3u);
  // Filtering on both columns shows that each length landed beside its own path, which the row
  // count alone would not.
  EXPECT_EQ(count(*t, "path_embedding = 3 AND path = 'eee'"), 1u);
  EXPECT_EQ(count(*t, "path_embedding = 2 AND path = 'dd'"), 1u);
  auto definition = t->table_definition();
  ASSERT_TRUE(definition.has_value()) << definition.error();
  // Adding data must not lose the definition, or later adds could no longer compute the column.
  EXPECT_EQ(definition->column_definitions.back(), ColumnDefinition{lengths_of("path")});
}

TEST_F(EmbeddedTableTest, AFailingFunctionWritesNothing) {
  auto counting = std::make_shared<objstore::testing::CountingStore>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), counting);
  // Forgets the requests made while opening the table, so the counts below belong to the failed
  // add.
  counting->reset();
  auto added = t->table_add(adding({testing::path_rows({"dd"}, {2})}, true));
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().to_string().find("Error computing embedding: "), std::string::npos)
      << added.error();
  // Both the plain and the multipart way of writing stay at zero, so no data file was left behind
  // either.
  EXPECT_EQ(counting->count(Operation::Put), 0u);
  EXPECT_EQ(counting->count(Operation::PutMultipart), 0u);
  // Still the version and the single row from the setup.
  EXPECT_EQ(t->table_version().value(), 1u);
  EXPECT_EQ(count(*t), 1u);
}

}  // namespace
}  // namespace quarndb
