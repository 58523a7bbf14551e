/*
 * Pins down what a QuarnError shows and carries: its kind, display text, debug form, recorded
 * source position and cause. The first tests build errors through the factory functions; the later
 * ones convert errors from other layers, either by a named function, by implicit conversion or by
 * a propagation macro, and check what survives. Many tests store `__LINE__ + 1` and compare it
 * with the recorded position, so the statement that creates or converts the error must stay on the
 * line directly after that capture.
 */
#include "quarn-core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "quarn-core/json_error.h"
#include "quarn-core/protobuf.h"
#include "quarn/table/uuid.pb.h"

namespace quarn_core {
namespace {

// Boxes a plain message as an error source, for the variants that take an error object instead of
// a string.
BoxedError text(std::string message) {
  return std::make_unique<MessageError>(std::move(message));
}

// Every variant with the display text expected of it; "@" stands for the position.
TEST(QuarnError, DisplayTextOfEveryVariantInOrder) {
  struct Case {
    QuarnError error;
    std::string expected;
  };
  // The order of these entries must match the numeric order of QuarnErrorKind, because the loop
  // below compares each kind with its index. A variant added in the middle of the enum needs its
  // entry at the same place here, and the fixed index 25 used further down may then have to move.
  std::vector<Case> cases;
  cases.push_back({QuarnError::invalid_input(text("bad k")), "Invalid user input: bad k, @"});
  cases.push_back({QuarnError::dataset_already_exists("/t"), "Dataset already exists: /t, @"});
  cases.push_back(
      {QuarnError::schema_mismatch("x"), "Append with different schema: x, location: @"});
  cases.push_back({QuarnError::dataset_not_found("/p", text("gone")),
                   "Dataset at path /p was not found: gone, @"});
  cases.push_back({QuarnError::corrupt_file("a/b.qf", text("short")),
                   "Encountered corrupt file a/b.qf: short, @"});
  cases.push_back({QuarnError::not_supported(text("v3")), "Not supported: v3, @"});
  cases.push_back(
      {QuarnError::commit_conflict(42, text("raced")), "Commit conflict for version 42: raced, @"});
  cases.push_back({QuarnError::internal("oops"),
                   "Encountered internal error. Please file a bug report at "
                   "https://issues.zelvo.dev/quarn. oops, @"});
  cases.push_back({QuarnError::prerequisite_failed("m"), "A prerequisite task failed: m, @"});
  cases.push_back({QuarnError::arrow("m"), "QuarnError(Arrow): m, @"});
  cases.push_back({QuarnError::schema("m"), "QuarnError(Schema): m, @"});
  cases.push_back({QuarnError::not_found("u"), "Not found: u, @"});
  cases.push_back({QuarnError::io(text("disk")), "QuarnError(IO): disk, @"});
  cases.push_back({QuarnError::index("m"), "QuarnError(Index): m, @"});
  cases.push_back({QuarnError::index_not_found("idx"), "Quarn index not found: idx, @"});
  // An entry without "@" also states that the error records no position: the loop then expects
  // `location()` to be null. The version conflict entry is the one exception.
  cases.push_back(
      {QuarnError::invalid_table_location("m"), "Cannot infer storage location from: m"});
  cases.push_back({QuarnError::stop(), "Stream early stop"});
  cases.push_back({QuarnError::wrapped(text("inner")), "Wrapped error: inner, @"});
  cases.push_back({QuarnError::cloned("m"), "Cloned error: m, @"});
  cases.push_back({QuarnError::execution("m"), "Query Execution error: m, @"});
  cases.push_back({QuarnError::invalid_ref("m"), "Ref is invalid: m"});
  cases.push_back({QuarnError::ref_conflict("m"), "Ref conflict error: m"});
  cases.push_back({QuarnError::ref_not_found("m"), "Ref not found error: m"});
  cases.push_back({QuarnError::cleanup("m"), "Cleanup error: m"});
  cases.push_back({QuarnError::version_not_found("m"), "Version not found error: m"});
  // This variant does hold a position but leaves it out of its display text, which is why the loop
  // exempts it from the null check.
  cases.push_back({QuarnError::version_conflict("m", 2, 1), "Version conflict error: m"});
  cases.push_back({QuarnError::commit_outcome_unknown(7, text("lost answer")),
                   "Commit outcome unknown for version 7: lost answer, @"});
  // Together with the index check in the loop, this proves that no variant is left out. It is an
  // ASSERT so that a short list stops the test before `cases[25]` is read.
  ASSERT_EQ(cases.size(), kQuarnErrorKindCount);

  for (size_t i = 0; i < cases.size(); ++i) {
    const QuarnError& error = cases[i].error;
    EXPECT_EQ(static_cast<size_t>(error.kind()), i);
    std::string expected = cases[i].expected;
    // Swaps the one-character placeholder for the position the error itself reports, so "Not
    // found: u, @" becomes "Not found: u, " followed by file, line and column. Only the first "@"
    // is replaced, so a message under test must not contain one of its own.
    if (auto at = expected.find('@'); at != std::string::npos) {
      // Must be an ASSERT, since the next statement dereferences the pointer. The streamed text
      // tells which entry failed.
      ASSERT_NE(error.location(), nullptr) << expected;
      expected.replace(at, 1, error.location()->to_string());
    } else if (error.kind() != QuarnErrorKind::VersionConflict) {
      EXPECT_EQ(error.location(), nullptr) << expected;
    }
    EXPECT_EQ(error.to_string(), expected);
    EXPECT_EQ(quarn_error_description(error),
              "Error :: " + std::string(quarn_error_kind_name(error.kind())));
  }
  // The loop builds its expectation from `quarn_error_kind_name` itself and so would not notice a
  // wrong name. These literals check the names independently for three kinds.
  EXPECT_EQ(quarn_error_description(cases[0].error), "Error :: InvalidInput");
  EXPECT_EQ(quarn_error_description(cases[25].error), "Error :: VersionConflict");
  EXPECT_EQ(quarn_error_kind_name(QuarnErrorKind::IO), "IO");
}

TEST(QuarnError, RecordsTheCallersPositionRelativeToTheSourceTree) {
  uint32_t line = __LINE__ + 1;
  QuarnError error = QuarnError::schema("bad");
  ASSERT_NE(error.location(), nullptr);
  // Compared for equality, so a path with a build directory or any other prefix in front would
  // fail.
  EXPECT_EQ(error.location()->file, "quarn-core/error_test.cc");
  EXPECT_EQ(error.location()->line, line);
  // The column is read back from the error instead of being predicted; file and line are checked
  // against known values.
  EXPECT_EQ(error.to_string(),
            fmt::format("QuarnError(Schema): bad, quarn-core/error_test.cc:{}:{}", line,
                        error.location()->column));
}

// Start of a three-step chain. The error is created here, and its line is passed out through the
// pointer so that the outermost caller can compare it.
Result<int> fails_here(uint32_t* line) {
  *line = __LINE__ + 1;
  return std::unexpected(invalid_input_error("no"));
}
// First hop: the macro either unpacks the value or returns the error to the caller.
Result<int> propagates(uint32_t* line) {
  QUARN_ASSIGN_OR_RETURN(int value, fails_here(line));
  return value;
}
// Second hop, which also changes the value type from int to void, so the error has to move into a
// different Result type without losing its position.
Result<void> propagates_again(uint32_t* line) {
  QUARN_TRY(propagates(line));
  return {};
}

TEST(QuarnError, PropagationKeepsTheOriginalPosition) {
  uint32_t line = 0;
  Result<void> result = propagates_again(&line);
  ASSERT_FALSE(result.has_value());
  // The line comes from `fails_here`, the innermost function. If either macro recorded its own
  // position on the way up, this comparison would fail.
  EXPECT_EQ(result.error().location()->line, line);
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(QuarnError, DebugFormNamesTheVariantAndItsFields) {
  QuarnError error = QuarnError::version_conflict("m", 2, 1);
  const Location& at = *error.location();
  // Doubled braces are fmt's escape for a single literal brace; the single pairs take the line and
  // column.
  EXPECT_EQ(error.debug(), fmt::format("VersionConflict {{ message: \"m\", major_version: 2, "
                                       "minor_version: 1, location: Location {{ file: "
                                       "\"quarn-core/error_test.cc\", line: {}, column: {} }} }}",
                                       at.line, at.column));
  // A variant without fields prints as its bare name, and one without a position prints no
  // location field.
  EXPECT_EQ(QuarnError::stop().debug(), "Stop");
  EXPECT_EQ(QuarnError::cleanup("c").debug(), "Cleanup { message: \"c\" }");
  QuarnError io = io_error_from_message("x");
  // Only the beginning is compared, because the line and column that follow are not captured here.
  EXPECT_TRUE(io.debug().starts_with("IO { source: \"x\", location: Location { file: "));
}

TEST(QuarnError, CauseChainOnlyForSourceVariants) {
  EXPECT_NE(invalid_input_error("a").cause(), nullptr);
  EXPECT_NE(QuarnError::dataset_not_found("p", text("a")).cause(), nullptr);
  EXPECT_NE(QuarnError::corrupt_file("p", text("a")).cause(), nullptr);
  EXPECT_NE(QuarnError::not_supported(text("a")).cause(), nullptr);
  EXPECT_NE(QuarnError::commit_conflict(1, text("a")).cause(), nullptr);
  EXPECT_EQ(io_error_from_message("a").cause()->display(), "a");
  // A wrapped error shows its inner error in the display text, yet reports no cause.
  EXPECT_EQ(QuarnError::wrapped(text("a")).cause(), nullptr);
  EXPECT_EQ(QuarnError::schema("a").cause(), nullptr);
  EXPECT_EQ(QuarnError::stop().cause(), nullptr);

  // A QuarnError held as a cause shows its own text and passes its own cause on.
  QuarnError outer = QuarnError::io(std::make_unique<QuarnErrorCause>(invalid_input_error("in")));
  const ErrorCause* first = outer.cause();
  ASSERT_NE(cause_as<QuarnErrorCause>(first), nullptr);
  EXPECT_TRUE(first->display().starts_with("Invalid user input: in, quarn-core/error_test.cc:"));
  ASSERT_NE(first->cause(), nullptr);
  EXPECT_EQ(first->cause()->display(), "in");
}

TEST(QuarnError, ClonedCarriesTheDisplayTextAndTheCopiersPosition) {
  QuarnError original = io_error_from_message("lost");
  uint32_t line = __LINE__ + 1;
  QuarnError copy = clone_error(original);
  EXPECT_EQ(copy.kind(), QuarnErrorKind::Cloned);
  EXPECT_EQ(copy.location()->line, line);
  // The copy stores the original's whole display text, position included, as its message. Its
  // display therefore shows two positions: where the error arose and where it was cloned.
  EXPECT_EQ(copy.text(), original.to_string());

  Result<int> ok = 3;
  EXPECT_EQ(clone_result(ok).value(), 3);
  Result<int> failed = std::unexpected(QuarnError::stop());
  // The expected text is exactly 32 characters long. The comma at its end introduces the clone's
  // own position, as Stop has none to show.
  EXPECT_EQ(clone_result(failed).error().to_string().substr(0, 32),
            "Cloned error: Stream early stop,");
}

TEST(QuarnErrorConversion, OperatingSystemErrorsBecomeIoAndKeepTheirCode) {
  uint32_t line = __LINE__ + 1;
  QuarnError error = errno_to_quarn_error(ENOENT, "open /nowhere");
  EXPECT_EQ(error.kind(), QuarnErrorKind::IO);
  EXPECT_EQ(error.location()->line, line);
  const IoError* io = cause_as<IoError>(error.cause());
  ASSERT_NE(io, nullptr);
  // Comparing with `std::errc` goes through the portable error condition, so the check does not
  // depend on the error category that IoError stores.
  EXPECT_EQ(io->code(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(error.to_string().starts_with(
      "QuarnError(IO): open /nowhere: No such file or directory, quarn-core/error_test.cc:"));

  // This overload reports failure through `code` instead of throwing. The path must not exist on
  // the machine running the test.
  std::error_code code;
  (void)std::filesystem::file_size("/nowhere/at/all", code);
  // Copy initialisation on purpose: it compiles only while QuarnError converts implicitly from
  // `std::error_code`.
  QuarnError from_code = code;
  EXPECT_EQ(cause_as<IoError>(from_code.cause())->code(), code);

  try {
    (void)std::filesystem::file_size("/nowhere/at/all");
    // Reached only when the call above does not throw, so a missing exception cannot pass as
    // success.
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    QuarnError fs = io_error_to_quarn_error(e);
    EXPECT_NE(fs.to_string().find("/nowhere/at/all"), std::string::npos);
    EXPECT_EQ(cause_as<IoError>(fs.cause())->code(), e.code());
  }
}

TEST(QuarnErrorConversion, JsonErrorsBecomeArrowWithTheirText) {
  try {
    // The input is six characters long and ends where a value is required, so the parser reports
    // the fault one past the end, at column 7.
    auto parsed = nlohmann::json::parse("{\"a\": ");
    (void)parsed;
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    uint32_t line = __LINE__ + 1;
    QuarnError error = json_error_to_quarn_error(e);
    EXPECT_EQ(error.kind(), QuarnErrorKind::Arrow);
    EXPECT_EQ(error.text(), e.what());
    EXPECT_NE(error.to_string().find("line 1, column 7"), std::string::npos);
    EXPECT_EQ(error.location()->line, line);
  }
}

TEST(QuarnErrorConversion, ProtobufDecodeErrorsBecomeIo) {
  // In a Protobuf varint a set high bit means that another byte follows. All three bytes have it
  // set, so the first field tag never ends and decoding fails.
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
  uint32_t line = __LINE__ + 1;
  auto result = decode_protobuf<quarn::table::UUID>(garbage);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::IO);
  // The recorded position is that of the `decode_protobuf` call, not a line inside the template.
  EXPECT_EQ(result.error().location()->line, line);
  ASSERT_NE(cause_as<DecodeError>(result.error().cause()), nullptr);
  EXPECT_TRUE(result.error().to_string().starts_with(
      "QuarnError(IO): failed to decode Protobuf message: quarn.table.UUID: "));

  quarn::table::UUID uuid;
  uuid.set_uuid("0123456789abcdef");
  std::string bytes = uuid.SerializeAsString();
  // Protobuf serialises into a string of char while the decoder takes bytes, hence the cast. The
  // span does not own its data, so `bytes` must outlive the call.
  auto decoded = decode_protobuf<quarn::table::UUID>(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->uuid(), "0123456789abcdef");
}

TEST(QuarnErrorConversion, ColumnarErrorsBecomeArrowWithTheirText) {
  uint32_t line = __LINE__ + 1;
  QuarnError error = arrow_error_to_quarn_error(columnar::Error(columnar::ErrorKind::Cast, "x"));
  EXPECT_EQ(error.kind(), QuarnErrorKind::Arrow);
  // The error is flattened to a string, and its "Cast error: " prefix becomes part of the message.
  EXPECT_EQ(error.text(), "Cast error: x");
  EXPECT_EQ(error.location()->line, line);
  EXPECT_TRUE(error.to_string().starts_with("QuarnError(Arrow): Cast error: x, quarn-core/"));
}

TEST(QuarnErrorConversion, JoinErrorsBecomeIoAndKeepTheJoinError) {
  QuarnError error = join_error_to_quarn_error(runtime::JoinError::cancelled());
  EXPECT_EQ(error.kind(), QuarnErrorKind::IO);
  ASSERT_NE(cause_as<runtime::JoinError>(error.cause()), nullptr);
  EXPECT_TRUE(cause_as<runtime::JoinError>(error.cause())->is_cancelled());
  EXPECT_TRUE(error.to_string().starts_with("QuarnError(IO): task was cancelled, quarn-core/"));
}

TEST(QuarnErrorConversion, ObjectStoreAndPathErrorsBecomeIoAndKeepTheError) {
  uint32_t line = __LINE__ + 1;
  // Implicit conversion again; the position recorded is this initialisation.
  QuarnError missing = objstore::Error::not_found("t/a.qf", "gone");
  EXPECT_EQ(missing.kind(), QuarnErrorKind::IO);
  EXPECT_EQ(missing.location()->line, line);
  const auto* store_error = cause_as<objstore::Error>(missing.cause());
  ASSERT_NE(store_error, nullptr);
  EXPECT_EQ(store_error->kind(), objstore::ErrorKind::NotFound);
  EXPECT_EQ(missing.cause()->display(), store_error->to_string());

  QuarnError path =
      path_error_to_quarn_error(objstore::PathError(objstore::PathErrorKind::EmptySegment, "a//b"));
  ASSERT_NE(cause_as<objstore::PathError>(path.cause()), nullptr);
  // Sixteen characters is exactly the length of the prefix, so the wording of the path error is
  // left open.
  EXPECT_EQ(path.to_string().substr(0, 16), "QuarnError(IO): ");
}

TEST(QuarnErrorConversion, BaseErrorsByKind) {
  QuarnError bad = base_error_to_quarn_error(base::Error(base::ErrorKind::InvalidInput, "bad"));
  EXPECT_EQ(bad.kind(), QuarnErrorKind::InvalidInput);
  ASSERT_NE(cause_as<BaseErrorCause>(bad.cause()), nullptr);
  EXPECT_TRUE(bad.to_string().starts_with("Invalid user input: bad, quarn-core/error_test.cc:"));
  uint32_t line = __LINE__ + 1;
  QuarnError io = base::Error(base::ErrorKind::Io, "disk");
  EXPECT_EQ(io.kind(), QuarnErrorKind::IO);
  EXPECT_EQ(io.location()->line, line);
  // The fifteenth character is the "q" that begins the source path, which shows that the position
  // follows the message directly.
  EXPECT_EQ(base_error_to_quarn_error(base::Error(base::ErrorKind::NotFound, "x"))
                .to_string()
                .substr(0, 15),
            "Not found: x, q");
  EXPECT_EQ(base_error_to_quarn_error(base::Error(base::ErrorKind::Internal, "y")).kind(),
            QuarnErrorKind::Internal);
}

// Has no base class and knows nothing of the error types here, standing for an arbitrary error
// object.
struct ForeignError {
  int code;
};
// Supplies the cause's display text. It lives in the same namespace as ForeignError so that
// argument-dependent lookup can find it from a template defined in an earlier header.
std::string to_string(const ForeignError& e) {
  return "foreign " + std::to_string(e.code);
}

TEST(QuarnErrorConversion, AnyErrorObjectCanBeCarriedAsACause) {
  QuarnError error = boxed_error_to_quarn_error(make_boxed_error(ForeignError{5}));
  EXPECT_EQ(error.kind(), QuarnErrorKind::IO);
  EXPECT_TRUE(error.to_string().starts_with("QuarnError(IO): foreign 5, "));
  ASSERT_NE(cause_as<ForeignError>(error.cause()), nullptr);
  EXPECT_EQ(cause_as<ForeignError>(error.cause())->code, 5);
}

TEST(QuarnErrorConversion, QueryErrorsByKind) {
  using query::QueryError;
  struct Case {
    QueryError error;
    QuarnErrorKind kind;
    std::string text;      // the QuarnError's text field (message variants only)
    bool holds_the_error;  // the query error is kept whole as the source
    std::string display_start;
  };
  // The first three entries are flattened: the query error's display becomes the text field and
  // the object is dropped. The others keep the query error whole as the source and leave the text
  // empty.
  std::vector<Case> cases;
  cases.push_back({QueryError::arrow("a"), QuarnErrorKind::Arrow, "Arrow error: a", false,
                   "QuarnError(Arrow): Arrow error: a, quarn-core/"});
  cases.push_back({QueryError::schema("s"), QuarnErrorKind::Schema, "Schema error: s", false,
                   "QuarnError(Schema): Schema error: s, quarn-core/"});
  cases.push_back({QueryError::execution("e"), QuarnErrorKind::Execution, "Execution error: e",
                   false, "Query Execution error: Execution error: e, quarn-core/"});
  cases.push_back({QueryError::sql(query::ParserError::parser("bad", {})),
                   QuarnErrorKind::InvalidInput, "", true, "Invalid user input: SQL error: "});
  cases.push_back({QueryError::plan("p"), QuarnErrorKind::InvalidInput, "", true,
                   "Invalid user input: Error during planning: p, quarn-core/"});
  cases.push_back({QueryError::configuration("c"), QuarnErrorKind::InvalidInput, "", true,
                   "Invalid user input: Invalid or Unsupported Configuration: c, quarn-core/"});
  cases.push_back({QueryError::not_implemented("n"), QuarnErrorKind::NotSupported, "", true,
                   "Not supported: This feature is not implemented: n, quarn-core/"});
  cases.push_back({QueryError::resources_exhausted("r"), QuarnErrorKind::IO, "", true,
                   "QuarnError(IO): Resources exhausted: r, quarn-core/"});
  cases.push_back({QueryError::object_store("o"), QuarnErrorKind::IO, "", true,
                   "QuarnError(IO): Object Store error: o, "});
  // An internal query error becomes IO, whereas an internal base error keeps the kind Internal.
  cases.push_back({QueryError::internal("i"), QuarnErrorKind::IO, "", true,
                   "QuarnError(IO): Internal error: i, "});
  cases.push_back(
      {QueryError::join("j"), QuarnErrorKind::IO, "", true, "QuarnError(IO): Join Error: j, "});
  // The context layer is not stripped: the display shows it first, then the error it wraps.
  cases.push_back({QueryError::context("while x", QueryError::io("disk")), QuarnErrorKind::IO, "",
                   true, "QuarnError(IO): while x\ncaused by\nIO error: disk, "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.display_start);
    // Read before the error is moved from below, so that the kind of the held error can still be
    // compared afterwards.
    const query::ErrorKind query_kind = c.error.kind();
    uint32_t line = __LINE__ + 1;
    QuarnError error = sql_error_to_quarn_error(std::move(c.error));
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.location()->line, line);
    EXPECT_TRUE(error.to_string().starts_with(c.display_start)) << error.to_string();
    const auto* held = cause_as<query::QueryError>(error.held_error());
    // Checks both directions: a flattened error must hold nothing, and a kept one must still be
    // found under its own type.
    ASSERT_EQ(held != nullptr, c.holds_the_error);
    if (held != nullptr) {
      EXPECT_EQ(held->kind(), query_kind);
    }
  }
}

query::Result<int> failing_query_step() {
  return std::unexpected(query::QueryError::plan("x"));
}

// The macro has to convert here as well as return, since the failing step yields a QueryError and
// this function a QuarnError.
Result<int> crossing_query_step(uint32_t& try_line) {
  try_line = __LINE__ + 1;
  QUARN_TRY(failing_query_step());
  return 0;
}

TEST(QuarnErrorConversion, QueryErrorsCrossingRecordThePropagationSite) {
  uint32_t try_line = 0;
  Result<int> result = crossing_query_step(try_line);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::InvalidInput);
  // The error gets the line of the macro, not the line in `failing_query_step` where the query
  // error was made.
  EXPECT_EQ(result.error().location()->line, try_line);
}

TEST(QuarnErrorConversion, HandedToTheQueryEngineAsAnExecutionErrorWithTheDisplayText) {
  QuarnError error = io_error_from_message("disk gone");
  const std::string display = error.to_string();
  uint32_t line = __LINE__ + 1;
  // `error` is passed without a move because its position is still needed below.
  query::QueryError sql = quarn_error_to_sql_error(error);
  EXPECT_EQ(sql.kind(), query::ErrorKind::Execution);
  EXPECT_EQ(sql.message(), display);
  EXPECT_EQ(sql.to_string(), "Execution error: " + display);
  EXPECT_NE(sql.to_string().find("QuarnError(IO): disk gone, quarn-core/"), std::string::npos);
  // Two positions exist after the handover: the original one inside the message text, and the
  // handover itself in `location()`.
  EXPECT_NE(sql.to_string().find(error.location()->to_string()), std::string::npos);
  EXPECT_EQ(sql.location().line, line);

  // Back into the engine it is an Execution error keeping the whole text.
  QuarnError back = sql_error_to_quarn_error(std::move(sql));
  // The round trip does not restore the original kind. What began as IO returns as Execution, and
  // IO survives only as words in the text.
  EXPECT_EQ(back.kind(), QuarnErrorKind::Execution);
  EXPECT_EQ(back.text(), "Execution error: " + display);
}

}  // namespace
}  // namespace quarn_core

namespace quarn_core {
namespace {

columnar::Result<int> failing_columnar_step() {
  return std::unexpected(columnar::Error(columnar::ErrorKind::Cast, "bad cast"));
}

// The conversion from the columnar error happens in the macro, so its line is the one handed out
// for comparison.
Result<int> crossing_step(uint32_t& try_line) {
  try_line = __LINE__ + 1;
  QUARN_ASSIGN_OR_RETURN(int value, failing_columnar_step());
  return value;
}

// A second hop, where the error is already a QuarnError and needs no conversion.
Result<int> propagating_step(uint32_t& try_line) {
  QUARN_TRY(crossing_step(try_line));
  return 0;
}

TEST(ErrorLocation, LayerCrossingRecordsThePropagationSiteAndLaterHopsKeepIt) {
  uint32_t try_line = 0;
  Result<int> result = propagating_step(try_line);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().location(), nullptr);
  // Had the second hop recorded a position too, the line would be the one in `propagating_step`
  // and differ from `try_line`.
  EXPECT_EQ(result.error().location()->line, try_line);
  EXPECT_NE(result.error().location()->file.find("error_test.cc"), std::string_view::npos);
}

}  // namespace
}  // namespace quarn_core
