/*
 * Builds, converts and prints the engine's errors. Factories and conversion functions turn a
 * message, a boxed cause or a foreign error into a QuarnError, passing the caller's source
 * position along until Location::from shortens its path. The text forms are table driven: the
 * error's kind indexes parallel arrays that give its name, description, prefix and field names, so
 * those arrays must follow the order of the enum. Conversions either keep the foreign error as a
 * cause that can be recovered by type, or keep only its text.
 */
#include "quarn-core/error.h"

#include <array>
#include <cstring>

#ifndef QUARN_ISSUE_TRACKER_URL
// A build may define its own value. It must be a string literal, because it is joined to its
// neighbours by literal concatenation in the prefix table.
#define QUARN_ISSUE_TRACKER_URL "https://issues.zelvo.dev/quarn"
#endif

namespace quarn_core {

namespace {

// Positions name files relative to the source tree: this file is quarn-core/error.cc, so
// everything in front of that in its own path is the tree's root.
std::string_view source_root() {
  // Computed once, on first use; initialization of a function-local static is thread-safe. The
  // view points into the file name of a source location, which lives as long as the program.
  static const std::string_view root = [] {
    std::string_view self = SourceLocation::current().file_name();
    constexpr std::string_view kSelf = "quarn-core/error.cc";
    // With the path "/work/quarn-core/error.cc" this returns "/work/", including the slash, so
    // stripping it leaves a relative path. The suffix must be kept in step with this file's real
    // place in the tree.
    if (self.ends_with(kSelf)) return self.substr(0, self.size() - kSelf.size());
    // An empty root tells Location::from to leave paths as they are.
    return std::string_view{};
  }();
  return root;
}

// A null cause gives an empty text rather than a crash, so an error built without a source can
// still be displayed.
std::string cause_text(const BoxedError& cause) {
  return cause ? cause->display() : "";
}
std::string cause_debug(const BoxedError& cause) {
  return cause ? cause->debug() : "None";
}
// The "?" format adds the quotes and escapes quotes and control characters inside the text.
std::string debug_quoted(std::string_view text) {
  return fmt::format("{:?}", text);
}

// Indexed by the ordinal of QuarnErrorKind. A missing entry at the end would still compile and
// leave an empty name, so a new kind needs its line here, in the same position as in the enum.
constexpr std::array<std::string_view, kQuarnErrorKindCount> kKindNames = {
    "InvalidInput",
    "DatasetAlreadyExists",
    "SchemaMismatch",
    "DatasetNotFound",
    "CorruptFile",
    "NotSupported",
    "CommitConflict",
    "Internal",
    "PrerequisiteFailed",
    "Arrow",
    "Schema",
    "NotFound",
    "IO",
    "Index",
    "IndexNotFound",
    "InvalidTableLocation",
    "Stop",
    "Wrapped",
    "Cloned",
    "Execution",
    "InvalidRef",
    "RefConflict",
    "RefNotFound",
    "Cleanup",
    "VersionNotFound",
    "VersionConflict",
    "CommitOutcomeUnknown",
};

// Complete literals rather than text joined at run time, so quarn_error_description can return a
// view without allocating or owning anything.
constexpr std::array<std::string_view, kQuarnErrorKindCount> kDescriptions = {
    "Error :: InvalidInput",
    "Error :: DatasetAlreadyExists",
    "Error :: SchemaMismatch",
    "Error :: DatasetNotFound",
    "Error :: CorruptFile",
    "Error :: NotSupported",
    "Error :: CommitConflict",
    "Error :: Internal",
    "Error :: PrerequisiteFailed",
    "Error :: Arrow",
    "Error :: Schema",
    "Error :: NotFound",
    "Error :: IO",
    "Error :: Index",
    "Error :: IndexNotFound",
    "Error :: InvalidTableLocation",
    "Error :: Stop",
    "Error :: Wrapped",
    "Error :: Cloned",
    "Error :: Execution",
    "Error :: InvalidRef",
    "Error :: RefConflict",
    "Error :: RefNotFound",
    "Error :: Cleanup",
    "Error :: VersionNotFound",
    "Error :: VersionConflict",
    "Error :: CommitOutcomeUnknown",
};

// What each variant holds beside its position: the name of its text field, the name of its
// boxed error, and whether it has a version or a pair of version numbers.
struct Fields {
  // Null when the variant has no text field; debug() then leaves the field out.
  const char* text;
  // Null when the variant holds no boxed error. Besides naming the field in debug(), this decides
  // whether to_string() prints the cause or the text.
  const char* held;
  bool version;
  bool version_pair;
};

// Same order as the enum. The entry for CorruptFile, for example, makes debug() write path, then
// source, then location.
constexpr std::array<Fields, kQuarnErrorKindCount> kFields = {{
    {nullptr, "source", false, false},      // InvalidInput
    {"uri", nullptr, false, false},         // DatasetAlreadyExists
    {"difference", nullptr, false, false},  // SchemaMismatch
    {"path", "source", false, false},       // DatasetNotFound
    {"path", "source", false, false},       // CorruptFile
    {nullptr, "source", false, false},      // NotSupported
    {nullptr, "source", true, false},       // CommitConflict
    {"message", nullptr, false, false},     // Internal
    {"message", nullptr, false, false},     // PrerequisiteFailed
    {"message", nullptr, false, false},     // Arrow
    {"message", nullptr, false, false},     // Schema
    {"uri", nullptr, false, false},         // NotFound
    {nullptr, "source", false, false},      // IO
    {"message", nullptr, false, false},     // Index
    {"identity", nullptr, false, false},    // IndexNotFound
    {"message", nullptr, false, false},     // InvalidTableLocation
    {nullptr, nullptr, false, false},       // Stop
    {nullptr, "error", false, false},       // Wrapped
    {"message", nullptr, false, false},     // Cloned
    {"message", nullptr, false, false},     // Execution
    {"message", nullptr, false, false},     // InvalidRef
    {"message", nullptr, false, false},     // RefConflict
    {"message", nullptr, false, false},     // RefNotFound
    {"message", nullptr, false, false},     // Cleanup
    {"message", nullptr, false, false},     // VersionNotFound
    {"message", nullptr, false, true},      // VersionConflict
    {nullptr, "source", true, false},       // CommitOutcomeUnknown
}};

// The prefix written before the variant's field; the field is its text, or its boxed
// error's display text.
constexpr std::array<std::string_view, kQuarnErrorKindCount> kPrefixes = {
    "Invalid user input: ",
    "Dataset already exists: ",
    "Append with different schema: ",
    "Dataset at path ",
    "Encountered corrupt file ",
    "Not supported: ",
    "Commit conflict for version ",
    "Encountered internal error. Please file a bug report at " QUARN_ISSUE_TRACKER_URL ". ",
    "A prerequisite task failed: ",
    "QuarnError(Arrow): ",
    "QuarnError(Schema): ",
    "Not found: ",
    "QuarnError(IO): ",
    "QuarnError(Index): ",
    "Quarn index not found: ",
    "Cannot infer storage location from: ",
    "Stream early stop",
    "Wrapped error: ",
    "Cloned error: ",
    "Query Execution error: ",
    "Ref is invalid: ",
    "Ref conflict error: ",
    "Ref not found error: ",
    "Cleanup error: ",
    "Version not found error: ",
    "Version conflict error: ",
    "Commit outcome unknown for version ",
};

}  // namespace

Location Location::from(const SourceLocation& where) {
  std::string_view file = where.file_name();
  std::string_view root = source_root();
  // A file outside the tree, such as a header from elsewhere, keeps its full path. With the root
  // "/work/", "/work/quarn-core/a.cc" becomes "quarn-core/a.cc".
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  // The file stays a view into the source location's static string, so copying a Location copies
  // no text.
  return Location{file, where.line(), where.column()};
}

std::string Location::to_string() const {
  return fmt::format("{}:{}:{}", file, line, column);
}

std::string Location::debug() const {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("Location {{ file: {:?}, line: {}, column: {} }}", file, line, column);
}

std::string ErrorCause::debug() const {
  return debug_quoted(display());
}

// The text is composed once here, so display() needs no further lookup. The context "open /a/b"
// with a missing file gives "open /a/b: No such file or directory" on a POSIX system.
IoError::IoError(std::error_code code, std::string_view context)
    : code_(code),
      text_(context.empty() ? code.message() : fmt::format("{}: {}", context, code.message())) {}

// Fills a default-built error directly, since the public constructor would write the system text
// itself. The code is kept beside the text for callers that test it.
IoError IoError::with_text(std::error_code code, std::string text) {
  IoError error;
  error.code_ = code;
  error.text_ = std::move(text);
  return error;
}

// Writes only the number of the code, not its category, so equal numbers from two categories look
// the same here.
std::string IoError::debug() const {
  return fmt::format("IoError {{ code: {}, text: {:?} }}", code_.value(), text_);
}

std::string DecodeError::display() const {
  return fmt::format("failed to decode Protobuf message: {}: {}", message_type_, detail_);
}

// There is no range check: the kind must be one of the enumerators, or the index runs past the
// table.
std::string_view quarn_error_kind_name(QuarnErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

// Repeats the parameter without its default, because C++ allows a default argument only once and
// the header's declarations already give it.
#define QUARN_INTERNAL_HERE SourceLocation where
namespace {
using Kind = QuarnErrorKind;
}  // namespace

// The factories share one pattern: unused text is empty, an unused cause is null, and the position
// is shortened on the way into the private constructor.
QuarnError QuarnError::invalid_input(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::InvalidInput, {}, std::move(source), Location::from(where));
}
QuarnError QuarnError::dataset_already_exists(std::string uri, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::DatasetAlreadyExists, std::move(uri), nullptr, Location::from(where));
}
QuarnError QuarnError::schema_mismatch(std::string difference, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::SchemaMismatch, std::move(difference), nullptr, Location::from(where));
}
QuarnError QuarnError::dataset_not_found(std::string path, BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::DatasetNotFound, std::move(path), std::move(source),
                    Location::from(where));
}
QuarnError QuarnError::corrupt_file(std::string path, BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::CorruptFile, std::move(path), std::move(source), Location::from(where));
}
QuarnError QuarnError::not_supported(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::NotSupported, {}, std::move(source), Location::from(where));
}
QuarnError QuarnError::commit_conflict(uint64_t version, BoxedError source, QUARN_INTERNAL_HERE) {
  // The private constructor takes no version, so the number is set on the finished object before
  // it is returned.
  QuarnError error(Kind::CommitConflict, {}, std::move(source), Location::from(where));
  error.version_ = version;
  return error;
}
QuarnError QuarnError::internal(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Internal, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::prerequisite_failed(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::PrerequisiteFailed, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::arrow(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Arrow, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::schema(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Schema, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::not_found(std::string uri, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::NotFound, std::move(uri), nullptr, Location::from(where));
}
QuarnError QuarnError::io(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::IO, {}, std::move(source), Location::from(where));
}
QuarnError QuarnError::index(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Index, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::index_not_found(std::string identity, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::IndexNotFound, std::move(identity), nullptr, Location::from(where));
}
QuarnError QuarnError::invalid_table_location(std::string message) {
  // The factories that take no position store nullopt, and to_string() then ends after the
  // message.
  return QuarnError(Kind::InvalidTableLocation, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::stop() {
  return QuarnError(Kind::Stop, {}, nullptr, std::nullopt);
}
// The error is held like a source, but cause() does not report it; held_error() does.
QuarnError QuarnError::wrapped(BoxedError error, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Wrapped, {}, std::move(error), Location::from(where));
}
QuarnError QuarnError::cloned(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Cloned, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::execution(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(Kind::Execution, std::move(message), nullptr, Location::from(where));
}
QuarnError QuarnError::invalid_ref(std::string message) {
  return QuarnError(Kind::InvalidRef, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::ref_conflict(std::string message) {
  return QuarnError(Kind::RefConflict, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::ref_not_found(std::string message) {
  return QuarnError(Kind::RefNotFound, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::cleanup(std::string message) {
  return QuarnError(Kind::Cleanup, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::version_not_found(std::string message) {
  return QuarnError(Kind::VersionNotFound, std::move(message), nullptr, std::nullopt);
}
QuarnError QuarnError::version_conflict(std::string message, uint16_t major_version,
                                        uint16_t minor_version, QUARN_INTERNAL_HERE) {
  // The two numbers are reachable through the accessors and debug(), since the display text omits
  // them.
  QuarnError error(Kind::VersionConflict, std::move(message), nullptr, Location::from(where));
  error.major_version_ = major_version;
  error.minor_version_ = minor_version;
  return error;
}

QuarnError QuarnError::commit_outcome_unknown(uint64_t version, BoxedError source,
                                              QUARN_INTERNAL_HERE) {
  QuarnError error(Kind::CommitOutcomeUnknown, {}, std::move(source), Location::from(where));
  error.version_ = version;
  return error;
}

// The converting constructors delegate to the named conversions and pass their own position on.
// Leaving out that argument would record this line instead of the caller's.
QuarnError::QuarnError(std::error_code code, QUARN_INTERNAL_HERE)
    : QuarnError(io_error_to_quarn_error(code, {}, where)) {}
QuarnError::QuarnError(const std::filesystem::filesystem_error& error, QUARN_INTERNAL_HERE)
    : QuarnError(io_error_to_quarn_error(error, where)) {}
QuarnError::QuarnError(DecodeError error, QUARN_INTERNAL_HERE)
    : QuarnError(decode_error_to_quarn_error(std::move(error), where)) {}
QuarnError::QuarnError(base::Error error, QUARN_INTERNAL_HERE)
    : QuarnError(base_error_to_quarn_error(std::move(error), where)) {}
QuarnError::QuarnError(const columnar::Error& error, QUARN_INTERNAL_HERE)
    : QuarnError(arrow_error_to_quarn_error(error, where)) {}
#undef QUARN_INTERNAL_HERE

std::string QuarnError::to_string() const {
  const auto index = static_cast<size_t>(kind_);
  std::string_view prefix = kPrefixes[index];
  // For variants with a boxed error this is the cause's text, otherwise their own. DatasetNotFound
  // and CorruptFile have both, so their cases below print text_ as the path and this as the
  // reason.
  std::string field = kFields[index].held ? cause_text(held_) : text_;
  switch (kind_) {
    case Kind::Stop:
      return std::string(prefix);
    case Kind::SchemaMismatch:
      // Dereferencing the position without a test relies on the factory for this kind setting one,
      // as do the other cases that do so.
      return fmt::format("{}{}, location: {}", prefix, field, *location_);
    case Kind::DatasetNotFound:
      return fmt::format("{}{} was not found: {}, {}", prefix, text_, field, *location_);
    case Kind::CorruptFile:
      return fmt::format("{}{}: {}, {}", prefix, text_, field, *location_);
    case Kind::CommitConflict:
    case Kind::CommitOutcomeUnknown:
      // Version 7 with the cause "lost" at a.cc:3:5 reads "Commit conflict for version 7: lost,
      // a.cc:3:5".
      return fmt::format("{}{}: {}, {}", prefix, version_, field, *location_);
    case Kind::VersionConflict:
      // The version numbers and the position are not written.
      return fmt::format("{}{}", prefix, text_);
    default:
      // Reached by kinds with and without a position. NotFound for "x" gives "Not found: x,
      // a.cc:3:5", while InvalidRef for "x" gives "Ref is invalid: x".
      if (!location_) return fmt::format("{}{}", prefix, field);
      return fmt::format("{}{}, {}", prefix, field, *location_);
  }
}

std::string QuarnError::debug() const {
  const Fields& fields = kFields[static_cast<size_t>(kind_)];
  std::string_view name = quarn_error_kind_name(kind_);
  // Stop has no fields, so it is written as a bare name without braces.
  if (kind_ == Kind::Stop) return std::string(name);
  std::string text;
  // Puts a comma before each field except the first, which it recognises by the output still being
  // empty.
  auto add = [&](std::string_view field, std::string_view value) {
    fmt::format_to(std::back_inserter(text), "{}{}: {}", text.empty() ? "" : ", ", field, value);
  };
  // The order of these steps fixes the printed field order: text, version, cause, number pair,
  // position. It matches the stored order documented for the variants.
  if (fields.text) add(fields.text, debug_quoted(text_));
  if (fields.version) add("version", std::to_string(version_));
  if (fields.held) add(fields.held, cause_debug(held_));
  if (fields.version_pair) {
    add("major_version", std::to_string(major_version_));
    add("minor_version", std::to_string(minor_version_));
  }
  if (location_) add("location", location_->debug());
  // A NotFound error reads like NotFound { uri: "x", location: Location { ... } }.
  return fmt::format("{} {{ {} }}", name, text);
}

const ErrorCause* QuarnError::cause() const {
  // Wrapped holds an error too, but reports it as its content, not as its cause.
  return kind_ == Kind::Wrapped ? nullptr : held_.get();
}

std::string_view quarn_error_description(const QuarnError& error) {
  return kDescriptions[static_cast<size_t>(error.kind())];
}

// Only text survives: the clone has no cause and its kind is Cloned. Both positions appear when it
// is displayed, as in "Cloned error: Not found: x, a.cc:3:5, b.cc:8:1".
QuarnError clone_error(const QuarnError& error, SourceLocation where) {
  return QuarnError::cloned(error.to_string(), where);
}

QuarnError invalid_input_error(std::string_view message, SourceLocation where) {
  // MessageError owns its string, so the viewed text is copied and the caller's buffer may go
  // away.
  return QuarnError::invalid_input(std::make_unique<MessageError>(std::string(message)), where);
}

QuarnError invalid_input_error_owned(std::string message, SourceLocation where) {
  // Takes over the caller's string instead of copying it.
  return QuarnError::invalid_input(std::make_unique<MessageError>(std::move(message)), where);
}

QuarnError io_error_from_message(std::string_view message, SourceLocation where) {
  return QuarnError::io(std::make_unique<MessageError>(std::string(message)), where);
}

// An empty context leaves the system text alone in the message.
QuarnError io_error_to_quarn_error(std::error_code code, std::string context,
                                   SourceLocation where) {
  return QuarnError::io(std::make_unique<IoError>(code, context), where);
}

QuarnError io_error_to_quarn_error(const std::filesystem::filesystem_error& error,
                                   SourceLocation where) {
  // The library's own text names the operation and the paths involved.
  return QuarnError::io(std::make_unique<IoError>(IoError::with_text(error.code(), error.what())),
                        where);
}

// Uses the number passed in and does not read errno, so the caller must save it before another
// call can change it. The generic category is the one that interprets errno values.
QuarnError errno_to_quarn_error(int error_number, std::string context, SourceLocation where) {
  return io_error_to_quarn_error(std::error_code(error_number, std::generic_category()),
                                 std::move(context), where);
}

// DecodeError is already an ErrorCause, so it is boxed directly and cause_as<DecodeError> finds
// it.
QuarnError decode_error_to_quarn_error(DecodeError error, SourceLocation where) {
  return QuarnError::io(std::make_unique<DecodeError>(std::move(error)), where);
}

QuarnError::QuarnError(objstore::Error error, SourceLocation where)
    : QuarnError(object_storage_error_to_quarn_error(std::move(error), where)) {}
QuarnError::QuarnError(objstore::PathError error, SourceLocation where)
    : QuarnError(path_error_to_quarn_error(std::move(error), where)) {}

// The error object moves into the cause, so cause_as<objstore::Error> can recover it after the
// conversion.
QuarnError object_storage_error_to_quarn_error(objstore::Error error, SourceLocation where) {
  return QuarnError::io(make_boxed_error(std::move(error)), where);
}

QuarnError path_error_to_quarn_error(objstore::PathError error, SourceLocation where) {
  return QuarnError::io(make_boxed_error(std::move(error)), where);
}

QuarnError join_error_to_quarn_error(runtime::JoinError error, SourceLocation where) {
  // Classified as IO whatever the reason for the failed join; a caller that needs the reason must
  // look at the held error.
  return QuarnError::io(make_boxed_error(std::move(error)), where);
}

// Keeps only the text; the columnar error itself is not stored, so cause() is null afterwards.
QuarnError arrow_error_to_quarn_error(const columnar::Error& error, SourceLocation where) {
  return QuarnError::arrow(error.to_string(), where);
}

// Quotes the base error's to_string(), whereas display() returns just its message.
std::string BaseErrorCause::debug() const {
  return debug_quoted(error_.to_string());
}

QuarnError base_error_to_quarn_error(base::Error error, SourceLocation where) {
  // The kind is read before any branch moves the error away.
  switch (error.kind()) {
    case base::ErrorKind::InvalidInput:
      return QuarnError::invalid_input(std::make_unique<BaseErrorCause>(std::move(error)), where);
    case base::ErrorKind::NotFound:
      // The message lands in the field that debug() labels "uri".
      return QuarnError::not_found(error.message(), where);
    case base::ErrorKind::Internal:
      return QuarnError::internal(error.message(), where);
    case base::ErrorKind::Io:
      // Leaves the switch for the shared IO return below, which also takes any value that matches
      // no case.
      break;
  }
  return QuarnError::io(std::make_unique<BaseErrorCause>(std::move(error)), where);
}

// The box becomes the source as it is, with no second wrapper, so cause_as still sees the original
// type.
QuarnError boxed_error_to_quarn_error(BoxedError error, SourceLocation where) {
  return QuarnError::io(std::move(error), where);
}

QuarnError::QuarnError(query::QueryError error, SourceLocation where)
    : QuarnError(sql_error_to_quarn_error(std::move(error), where)) {}

QuarnError sql_error_to_quarn_error(query::QueryError error, SourceLocation where) {
  using query::ErrorKind;
  // There is no default label, so a compiler that checks switches over enums can report a newly
  // added kind. At run time an unlisted value would become IO.
  switch (error.kind()) {
    case ErrorKind::Arrow:
      // This and the next two kinds keep text only, so the query error cannot be recovered from
      // them with cause_as.
      return QuarnError::arrow(error.to_string(), where);
    case ErrorKind::Schema:
      return QuarnError::schema(error.to_string(), where);
    case ErrorKind::Execution:
      return QuarnError::execution(error.to_string(), where);
    case ErrorKind::SqlParser:
    case ErrorKind::Plan:
    case ErrorKind::Configuration:
      // Safe to move from here because the switch has already read the kind, and nothing uses the
      // error after the return.
      return QuarnError::invalid_input(make_boxed_error(std::move(error)), where);
    case ErrorKind::NotImplemented:
      return QuarnError::not_supported(make_boxed_error(std::move(error)), where);
    case ErrorKind::ObjectStore:
    case ErrorKind::IO:
    case ErrorKind::Internal:
    case ErrorKind::Join:
    case ErrorKind::ResourcesExhausted:
    case ErrorKind::External:
    case ErrorKind::Context:
    case ErrorKind::Substrait:
      // The kinds listed above share the IO return after the switch, with the query error kept as
      // its source.
      break;
  }
  return QuarnError::io(make_boxed_error(std::move(error)), where);
}

// Only the display text crosses over: the kind, the cause and the version numbers are not passed
// on separately. The text already contains the engine position where the error has one to show,
// while the argument records the place of conversion.
query::QueryError quarn_error_to_sql_error(const QuarnError& error, query::SourceLocation where) {
  return query::QueryError::execution(error.to_string(), where);
}

}  // namespace quarn_core
