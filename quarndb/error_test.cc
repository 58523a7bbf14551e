/*
 * Pins what callers can observe of `DatabaseError`: the kind, texts and source that each way of
 * building one gives, and how errors of lower layers travel inside it. The first test walks a
 * table with one row per kind; the second sends an engine error through `QUARN_TRY` and then boxes
 * an object-store error as the source of `Other`. Texts written by this layer are compared
 * exactly, so a change of wording must be made here as well.
 */
#include "quarndb/error.h"

#include <gtest/gtest.h>

namespace quarndb {
namespace {

TEST(DatabaseError, DisplayDebugAndDescriptionOfEveryVariant) {
  // `error` is move-only, so the table is a plain array initialised in place; a `std::vector`
  // filled from a braced list would have to copy the rows. An empty `debug` means that only the
  // start of the debug text is compared.
  struct Case {
    DatabaseError error;
    DatabaseErrorKind kind;
    std::string display;
    std::string debug;
    bool has_source;
  };
  // The text is taken now because a row of the table moves `internal` into its own error.
  quarn_core::QuarnError internal = quarn_core::QuarnError::internal("boom");
  const std::string quarn_text = internal.to_string();
  // The `CreateDir` row expects the operating system's own number and text for
  // `permission_denied`, so it depends on the platform's error table.
  Case cases[] = {
      {DatabaseError::invalid_table_name("", "Table name cannot be empty string"),
       DatabaseErrorKind::InvalidTableName,
       "Invalid table name (\"\"): Table name cannot be empty string",
       "InvalidTableName { name: \"\", reason: \"Table name cannot be empty string\" }", false},
      {DatabaseError::invalid_input("bad"), DatabaseErrorKind::InvalidInput, "Invalid input, bad",
       "InvalidInput { message: \"bad\" }", false},
      {DatabaseError::table_not_found("img_idx"), DatabaseErrorKind::TableNotFound,
       "Table 'img_idx' was not found", "TableNotFound { name: \"img_idx\" }", false},
      {DatabaseError::database_not_found("db"), DatabaseErrorKind::DatabaseNotFound,
       "Database 'db' was not found", "DatabaseNotFound { name: \"db\" }", false},
      {DatabaseError::database_already_exists("db"), DatabaseErrorKind::DatabaseAlreadyExists,
       "Database 'db' already exists.", "DatabaseAlreadyExists { name: \"db\" }", false},
      {DatabaseError::index_not_found("id_idx"), DatabaseErrorKind::IndexNotFound,
       "Index 'id_idx' was not found", "IndexNotFound { name: \"id_idx\" }", false},
      {DatabaseError::embedding_function_not_found("words", "gone"),
       DatabaseErrorKind::EmbeddingFunctionNotFound,
       "Embedding function 'words' was not found. : gone",
       "EmbeddingFunctionNotFound { name: \"words\", reason: \"gone\" }", false},
      {DatabaseError::table_already_exists("t"), DatabaseErrorKind::TableAlreadyExists,
       "Table 't' already exists", "TableAlreadyExists { name: \"t\" }", false},
      {DatabaseError::create_dir("/x/db", std::make_error_code(std::errc::permission_denied)),
       DatabaseErrorKind::CreateDir, "Unable to created quarn dataset at /x/db: Permission denied",
       "CreateDir { path: \"/x/db\", source: IoError { code: 13, text: \"Permission denied\" } }",
       true},
      {DatabaseError::schema("s"), DatabaseErrorKind::Schema, "Schema Error: s",
       "Schema { message: \"s\" }", false},
      {DatabaseError::runtime("r"), DatabaseErrorKind::Runtime, "Runtime error: r",
       "Runtime { message: \"r\" }", false},
      {DatabaseError(objstore::Error::not_found("a/b", "gone")), DatabaseErrorKind::ObjectStore,
       "Object store error: " + objstore::Error::not_found("a/b", "gone").to_string(), "", true},
      {DatabaseError(std::move(internal)), DatabaseErrorKind::Quarn, "quarn error: " + quarn_text,
       "", true},
      {DatabaseError(columnar::Error(columnar::ErrorKind::Cast, "no")), DatabaseErrorKind::Arrow,
       "Arrow error: Cast error: no", "", true},
      {DatabaseError::not_supported("x"), DatabaseErrorKind::NotSupported,
       "QuarnDBError: not supported: x", "NotSupported { message: \"x\" }", false},
      {DatabaseError::other("can not patch param because object store is already set"),
       DatabaseErrorKind::Other, "can not patch param because object store is already set",
       "Other { message: \"can not patch param because object store is already set\", source: "
       "None }",
       false},
  };
  // A kind added to the enum along with its count fails here until the table gets a row for it.
  ASSERT_EQ(std::size(cases), kDatabaseErrorKindCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.description(), "Error :: " + std::string(database_error_kind_name(c.kind)));
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug(), c.debug);
    } else {
      // What follows `source: ` is the wrapped error's own debug form, decided by the lower layer,
      // so only the part written here is checked.
      EXPECT_TRUE(c.error.debug().starts_with(std::string(database_error_kind_name(c.kind)) +
                                              " { source: "));
    }
    EXPECT_EQ(c.error.source() != nullptr, c.has_source);
  }
  EXPECT_EQ(DatabaseError::table_not_found("t").description(), "Error :: TableNotFound");
}

TEST(DatabaseError, CarriesLowerErrorsWhole) {
  // The tried expression holds an engine error while the lambda returns this layer's `Result`, so
  // the macro needs the implicit `QuarnError` constructor to compile. `return 1` is not reached.
  Result<int> propagated = []() -> Result<int> {
    QUARN_TRY(quarn_core::Result<void>(std::unexpected(quarn_core::QuarnError::not_found("u"))));
    return 1;
  }();
  ASSERT_FALSE(propagated.has_value());
  ASSERT_NE(propagated.error().quarn_error(), nullptr);
  EXPECT_EQ(propagated.error().quarn_error()->kind(), quarn_core::QuarnErrorKind::NotFound);
  // The typed access and the generic cause must lead to the same error, with its text unchanged.
  EXPECT_EQ(propagated.error().source()->display(), propagated.error().quarn_error()->to_string());

  DatabaseError boxed = DatabaseError::other(
      "wrapped", quarn_core::make_boxed_error(objstore::Error::not_implemented()));
  ASSERT_NE(boxed.source(), nullptr);
  // The display text is the message alone; the boxed cause is reached only through `source()`.
  // Having a source does not make `quarn_error()` non-null, since the kind is `Other`.
  EXPECT_EQ(boxed.to_string(), "wrapped");
  EXPECT_EQ(boxed.quarn_error(), nullptr);
}

}  // namespace
}  // namespace quarndb
