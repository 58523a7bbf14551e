#include "quarn-core/error.h"

#include <array>
#include <cstring>

#ifndef QUARN_ISSUE_TRACKER_URL
#define QUARN_ISSUE_TRACKER_URL "https://issues.zelvo.dev/quarn"
#endif

namespace quarn_core {

namespace {

// Positions name files relative to the source tree: this file is quarn-core/error.cc, so
// everything in front of that in its own path is the tree's root.
std::string_view source_root() {
  static const std::string_view root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "quarn-core/error.cc";
    if (self.ends_with(kSelf)) return self.substr(0, self.size() - kSelf.size());
    return std::string_view{};
  }();
  return root;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string cause_text(const BoxedError& cause) { return cause ? cause->display() : ""; }
std::string cause_debug(const BoxedError& cause) { return cause ? cause->debug() : "None"; }
std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

constexpr std::array<std::string_view, kQuarnErrorKindCount> kKindNames = {
    "InvalidInput",   "DatasetAlreadyExists", "SchemaMismatch",
    "DatasetNotFound", "CorruptFile",         "NotSupported",
    "CommitConflict", "Internal",             "PrerequisiteFailed",
    "Arrow",          "Schema",               "NotFound",
    "IO",             "Index",                "IndexNotFound",
    "InvalidTableLocation", "Stop",           "Wrapped",
    "Cloned",         "Execution",            "InvalidRef",
    "RefConflict",    "RefNotFound",          "Cleanup",
    "VersionNotFound", "VersionConflict",
};

constexpr std::array<std::string_view, kQuarnErrorKindCount> kDescriptions = {
    "Error :: InvalidInput",   "Error :: DatasetAlreadyExists", "Error :: SchemaMismatch",
    "Error :: DatasetNotFound", "Error :: CorruptFile",         "Error :: NotSupported",
    "Error :: CommitConflict", "Error :: Internal",             "Error :: PrerequisiteFailed",
    "Error :: Arrow",          "Error :: Schema",               "Error :: NotFound",
    "Error :: IO",             "Error :: Index",                "Error :: IndexNotFound",
    "Error :: InvalidTableLocation", "Error :: Stop",           "Error :: Wrapped",
    "Error :: Cloned",         "Error :: Execution",            "Error :: InvalidRef",
    "Error :: RefConflict",    "Error :: RefNotFound",          "Error :: Cleanup",
    "Error :: VersionNotFound", "Error :: VersionConflict",
};

// "<prefix><field>, <location>", the shape of most variants.
std::string with_location(std::string_view prefix, std::string_view field, const Location& at) {
  return fmt::format("{}{}, {}", prefix, field, at);
}

std::string display(const QuarnError::Variant& value) {
  using namespace errors;
  return std::visit(
      Overloaded{
          [](const InvalidInput& e) {
            return with_location("Invalid user input: ", cause_text(e.source), e.location);
          },
          [](const DatasetAlreadyExists& e) {
            return with_location("Dataset already exists: ", e.uri, e.location);
          },
          [](const SchemaMismatch& e) {
            return fmt::format("Append with different schema: {}, location: {}", e.difference,
                               e.location);
          },
          [](const DatasetNotFound& e) {
            return fmt::format("Dataset at path {} was not found: {}, {}", e.path,
                               cause_text(e.source), e.location);
          },
          [](const CorruptFile& e) {
            return fmt::format("Encountered corrupt file {}: {}, {}", e.path, cause_text(e.source),
                               e.location);
          },
          [](const NotSupported& e) {
            return with_location("Not supported: ", cause_text(e.source), e.location);
          },
          [](const CommitConflict& e) {
            return fmt::format("Commit conflict for version {}: {}, {}", e.version,
                               cause_text(e.source), e.location);
          },
          [](const Internal& e) {
            return fmt::format(
                "Encountered internal error. Please file a bug report at {}. {}, {}",
                QUARN_ISSUE_TRACKER_URL, e.message, e.location);
          },
          [](const PrerequisiteFailed& e) {
            return with_location("A prerequisite task failed: ", e.message, e.location);
          },
          [](const Arrow& e) { return with_location("QuarnError(Arrow): ", e.message, e.location); },
          [](const Schema& e) {
            return with_location("QuarnError(Schema): ", e.message, e.location);
          },
          [](const NotFound& e) { return with_location("Not found: ", e.uri, e.location); },
          [](const IO& e) {
            return with_location("QuarnError(IO): ", cause_text(e.source), e.location);
          },
          [](const Index& e) { return with_location("QuarnError(Index): ", e.message, e.location); },
          [](const IndexNotFound& e) {
            return with_location("Quarn index not found: ", e.identity, e.location);
          },
          [](const InvalidTableLocation& e) {
            return "Cannot infer storage location from: " + e.message;
          },
          [](const Stop&) { return std::string("Stream early stop"); },
          [](const Wrapped& e) {
            return with_location("Wrapped error: ", cause_text(e.error), e.location);
          },
          [](const Cloned& e) { return with_location("Cloned error: ", e.message, e.location); },
          [](const Execution& e) {
            return with_location("Query Execution error: ", e.message, e.location);
          },
          [](const InvalidRef& e) { return "Ref is invalid: " + e.message; },
          [](const RefConflict& e) { return "Ref conflict error: " + e.message; },
          [](const RefNotFound& e) { return "Ref not found error: " + e.message; },
          [](const Cleanup& e) { return "Cleanup error: " + e.message; },
          [](const VersionNotFound& e) { return "Version not found error: " + e.message; },
          [](const VersionConflict& e) { return "Version conflict error: " + e.message; },
      },
      value);
}

// Debug fields, in the order of the payload.
std::string debug_fields(const QuarnError::Variant& value) {
  using namespace errors;
  auto loc = [](const Location& at) { return at.debug(); };
  return std::visit(
      Overloaded{
          [&](const InvalidInput& e) {
            return fmt::format("source: {}, location: {}", cause_debug(e.source), loc(e.location));
          },
          [&](const DatasetAlreadyExists& e) {
            return fmt::format("uri: {}, location: {}", debug_quoted(e.uri), loc(e.location));
          },
          [&](const SchemaMismatch& e) {
            return fmt::format("difference: {}, location: {}", debug_quoted(e.difference),
                               loc(e.location));
          },
          [&](const DatasetNotFound& e) {
            return fmt::format("path: {}, source: {}, location: {}", debug_quoted(e.path),
                               cause_debug(e.source), loc(e.location));
          },
          [&](const CorruptFile& e) {
            return fmt::format("path: {}, source: {}, location: {}", debug_quoted(e.path),
                               cause_debug(e.source), loc(e.location));
          },
          [&](const NotSupported& e) {
            return fmt::format("source: {}, location: {}", cause_debug(e.source), loc(e.location));
          },
          [&](const CommitConflict& e) {
            return fmt::format("version: {}, source: {}, location: {}", e.version,
                               cause_debug(e.source), loc(e.location));
          },
          [&](const NotFound& e) {
            return fmt::format("uri: {}, location: {}", debug_quoted(e.uri), loc(e.location));
          },
          [&](const IO& e) {
            return fmt::format("source: {}, location: {}", cause_debug(e.source), loc(e.location));
          },
          [&](const IndexNotFound& e) {
            return fmt::format("identity: {}, location: {}", debug_quoted(e.identity), loc(e.location));
          },
          [&](const Stop&) { return std::string(); },
          [&](const Wrapped& e) {
            return fmt::format("error: {}, location: {}", cause_debug(e.error), loc(e.location));
          },
          [&](const VersionConflict& e) {
            return fmt::format("message: {}, major_version: {}, minor_version: {}, location: {}",
                               debug_quoted(e.message), e.major_version, e.minor_version,
                               loc(e.location));
          },
          // Every remaining variant is a message, with or without a position.
          [&](const auto& e) {
            if constexpr (requires { e.location; }) {
              return fmt::format("message: {}, location: {}", debug_quoted(e.message), loc(e.location));
            } else {
              return fmt::format("message: {}", debug_quoted(e.message));
            }
          },
      },
      value);
}

}  // namespace

Location Location::from(const std::source_location& where) {
  std::string_view file = where.file_name();
  std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return Location{file, where.line(), where.column()};
}

std::string Location::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

std::string Location::debug() const {
  return fmt::format("Location {{ file: {:?}, line: {}, column: {} }}", file, line, column);
}

std::string ErrorCause::debug() const { return debug_quoted(display()); }

IoError::IoError(std::error_code code, std::string_view context)
    : code_(code),
      text_(context.empty() ? code.message() : fmt::format("{}: {}", context, code.message())) {}

IoError IoError::with_text(std::error_code code, std::string text) {
  IoError error;
  error.code_ = code;
  error.text_ = std::move(text);
  return error;
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ code: {}, text: {:?} }}", code_.value(), text_);
}

std::string DecodeError::display() const {
  return fmt::format("failed to decode Protobuf message: {}: {}", message_type_, detail_);
}

std::string_view quarn_error_kind_name(QuarnErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

#define QUARN_INTERNAL_HERE std::source_location where
QuarnError QuarnError::invalid_input(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::InvalidInput{std::move(source), Location::from(where)});
}
QuarnError QuarnError::dataset_already_exists(std::string uri, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::DatasetAlreadyExists{std::move(uri), Location::from(where)});
}
QuarnError QuarnError::schema_mismatch(std::string difference, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::SchemaMismatch{std::move(difference), Location::from(where)});
}
QuarnError QuarnError::dataset_not_found(std::string path, BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(
      errors::DatasetNotFound{std::move(path), std::move(source), Location::from(where)});
}
QuarnError QuarnError::corrupt_file(std::string path, BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::CorruptFile{std::move(path), std::move(source), Location::from(where)});
}
QuarnError QuarnError::not_supported(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::NotSupported{std::move(source), Location::from(where)});
}
QuarnError QuarnError::commit_conflict(uint64_t version, BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::CommitConflict{version, std::move(source), Location::from(where)});
}
QuarnError QuarnError::internal(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Internal{std::move(message), Location::from(where)});
}
QuarnError QuarnError::prerequisite_failed(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::PrerequisiteFailed{std::move(message), Location::from(where)});
}
QuarnError QuarnError::arrow(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Arrow{std::move(message), Location::from(where)});
}
QuarnError QuarnError::schema(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Schema{std::move(message), Location::from(where)});
}
QuarnError QuarnError::not_found(std::string uri, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::NotFound{std::move(uri), Location::from(where)});
}
QuarnError QuarnError::io(BoxedError source, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::IO{std::move(source), Location::from(where)});
}
QuarnError QuarnError::index(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Index{std::move(message), Location::from(where)});
}
QuarnError QuarnError::index_not_found(std::string identity, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::IndexNotFound{std::move(identity), Location::from(where)});
}
QuarnError QuarnError::invalid_table_location(std::string message) {
  return QuarnError(errors::InvalidTableLocation{std::move(message)});
}
QuarnError QuarnError::stop() { return QuarnError(errors::Stop{}); }
QuarnError QuarnError::wrapped(BoxedError error, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Wrapped{std::move(error), Location::from(where)});
}
QuarnError QuarnError::cloned(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Cloned{std::move(message), Location::from(where)});
}
QuarnError QuarnError::execution(std::string message, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::Execution{std::move(message), Location::from(where)});
}
QuarnError QuarnError::invalid_ref(std::string message) {
  return QuarnError(errors::InvalidRef{std::move(message)});
}
QuarnError QuarnError::ref_conflict(std::string message) {
  return QuarnError(errors::RefConflict{std::move(message)});
}
QuarnError QuarnError::ref_not_found(std::string message) {
  return QuarnError(errors::RefNotFound{std::move(message)});
}
QuarnError QuarnError::cleanup(std::string message) {
  return QuarnError(errors::Cleanup{std::move(message)});
}
QuarnError QuarnError::version_not_found(std::string message) {
  return QuarnError(errors::VersionNotFound{std::move(message)});
}
QuarnError QuarnError::version_conflict(std::string message, uint16_t major_version,
                                        uint16_t minor_version, QUARN_INTERNAL_HERE) {
  return QuarnError(errors::VersionConflict{std::move(message), major_version, minor_version,
                                            Location::from(where)});
}

QuarnError::QuarnError(std::error_code code, QUARN_INTERNAL_HERE)
    : QuarnError(io_error_to_quarn_error(code, {}, where)) {}
QuarnError::QuarnError(const std::filesystem::filesystem_error& error, QUARN_INTERNAL_HERE)
    : QuarnError(io_error_to_quarn_error(error, where)) {}
QuarnError::QuarnError(DecodeError error, QUARN_INTERNAL_HERE)
    : QuarnError(decode_error_to_quarn_error(std::move(error), where)) {}
#undef QUARN_INTERNAL_HERE

std::string QuarnError::to_string() const { return display(value_); }

std::string QuarnError::debug() const {
  std::string_view name = quarn_error_kind_name(kind());
  if (kind() == QuarnErrorKind::Stop) return std::string(name);
  return fmt::format("{} {{ {} }}", name, debug_fields(value_));
}

const ErrorCause* QuarnError::cause() const {
  using namespace errors;
  return std::visit(
      [](const auto& e) -> const ErrorCause* {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InvalidInput> || std::is_same_v<T, DatasetNotFound> ||
                      std::is_same_v<T, CorruptFile> || std::is_same_v<T, NotSupported> ||
                      std::is_same_v<T, CommitConflict> || std::is_same_v<T, IO>) {
          return e.source.get();
        } else {
          return nullptr;
        }
      },
      value_);
}

const Location* QuarnError::location() const {
  return std::visit(
      [](const auto& e) -> const Location* {
        if constexpr (requires { e.location; }) {
          return &e.location;
        } else {
          return nullptr;
        }
      },
      value_);
}

std::string_view quarn_error_description(const QuarnError& error) {
  return kDescriptions[static_cast<size_t>(error.kind())];
}

QuarnError clone_error(const QuarnError& error, std::source_location where) {
  return QuarnError::cloned(error.to_string(), where);
}

QuarnError invalid_input_error(std::string_view message, std::source_location where) {
  return QuarnError::invalid_input(std::make_unique<MessageError>(std::string(message)), where);
}

QuarnError invalid_input_error_owned(std::string message, std::source_location where) {
  return QuarnError::invalid_input(std::make_unique<MessageError>(std::move(message)), where);
}

QuarnError io_error_from_message(std::string_view message, std::source_location where) {
  return QuarnError::io(std::make_unique<MessageError>(std::string(message)), where);
}

QuarnError io_error_to_quarn_error(std::error_code code, std::string context,
                                   std::source_location where) {
  return QuarnError::io(std::make_unique<IoError>(code, context), where);
}

QuarnError io_error_to_quarn_error(const std::filesystem::filesystem_error& error,
                                   std::source_location where) {
  // The library's own text names the operation and the paths involved.
  return QuarnError::io(
      std::make_unique<IoError>(IoError::with_text(error.code(), error.what())), where);
}

QuarnError errno_to_quarn_error(int error_number, std::string context,
                                std::source_location where) {
  return io_error_to_quarn_error(std::error_code(error_number, std::generic_category()),
                                 std::move(context), where);
}

QuarnError decode_error_to_quarn_error(DecodeError error, std::source_location where) {
  return QuarnError::io(std::make_unique<DecodeError>(std::move(error)), where);
}

QuarnError boxed_error_to_quarn_error(BoxedError error, std::source_location where) {
  return QuarnError::io(std::move(error), where);
}

}  // namespace quarn_core
