/*
 * Builds QueryError values and turns them into text. Each factory fixes the kind and fills only
 * the members that kind uses: most have a message, while parser, external and context errors also
 * own or share a further object. to_string joins the kind's prefix and the message, and for a
 * context it walks down the chain of inner errors.
 */
#include "platform/query/error.h"

#include <utility>

namespace query {
namespace {

// The wording is irregular ("Error during planning: " for Plan, "SQL error: " for SqlParser), so
// it cannot be derived from error_kind_name. A new kind needs a case in both switches.
std::string_view prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Arrow:
      return "Arrow error: ";
    case ErrorKind::Schema:
      return "Schema error: ";
    case ErrorKind::Execution:
      return "Execution error: ";
    case ErrorKind::SqlParser:
      return "SQL error: ";
    case ErrorKind::Plan:
      return "Error during planning: ";
    case ErrorKind::Configuration:
      return "Invalid or Unsupported Configuration: ";
    case ErrorKind::NotImplemented:
      return "This feature is not implemented: ";
    case ErrorKind::ObjectStore:
      return "Object Store error: ";
    case ErrorKind::IO:
      return "IO error: ";
    case ErrorKind::Internal:
      return "Internal error: ";
    case ErrorKind::Join:
      return "Join Error: ";
    case ErrorKind::ResourcesExhausted:
      return "Resources exhausted: ";
    case ErrorKind::External:
      return "External error: ";
    case ErrorKind::Context:
      // to_string handles Context before it asks for a prefix.
      return "";
    case ErrorKind::Substrait:
      return "Substrait error: ";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about a kind left out above.
  return "";
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Arrow:
      return "Arrow";
    case ErrorKind::Schema:
      return "Schema";
    case ErrorKind::Execution:
      return "Execution";
    case ErrorKind::SqlParser:
      return "SqlParser";
    case ErrorKind::Plan:
      return "Plan";
    case ErrorKind::Configuration:
      return "Configuration";
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::ObjectStore:
      return "ObjectStore";
    case ErrorKind::IO:
      return "IO";
    case ErrorKind::Internal:
      return "Internal";
    case ErrorKind::Join:
      return "Join";
    case ErrorKind::ResourcesExhausted:
      return "ResourcesExhausted";
    case ErrorKind::External:
      return "External";
    case ErrorKind::Context:
      return "Context";
    case ErrorKind::Substrait:
      return "Substrait";
  }
  return "";
}

QueryError::QueryError(ErrorKind kind, std::string message, Location at)
    : kind_(kind), message_(std::move(message)), location_(at) {}

// The factories pass `at` through because its default is evaluated at the caller; taken in here,
// it would name this file instead.
QueryError QueryError::arrow(std::string m, Location at) {
  return QueryError(ErrorKind::Arrow, std::move(m), at);
}
QueryError QueryError::schema(std::string m, Location at) {
  return QueryError(ErrorKind::Schema, std::move(m), at);
}
QueryError QueryError::execution(std::string m, Location at) {
  return QueryError(ErrorKind::Execution, std::move(m), at);
}
QueryError QueryError::sql(ParserError error, Location at) {
  // The text is rendered before the next statement moves the error away.
  QueryError e(ErrorKind::SqlParser, error.to_string(), at);
  e.parser_error_ = std::make_shared<const ParserError>(std::move(error));
  return e;
}
QueryError QueryError::plan(std::string m, Location at) {
  return QueryError(ErrorKind::Plan, std::move(m), at);
}
QueryError QueryError::configuration(std::string m, Location at) {
  return QueryError(ErrorKind::Configuration, std::move(m), at);
}
QueryError QueryError::not_implemented(std::string m, Location at) {
  return QueryError(ErrorKind::NotImplemented, std::move(m), at);
}
QueryError QueryError::object_store(std::string m, Location at) {
  return QueryError(ErrorKind::ObjectStore, std::move(m), at);
}
QueryError QueryError::io(std::string m, Location at) {
  return QueryError(ErrorKind::IO, std::move(m), at);
}
QueryError QueryError::internal(std::string m, Location at) {
  return QueryError(ErrorKind::Internal, std::move(m), at);
}
QueryError QueryError::join(std::string m, Location at) {
  return QueryError(ErrorKind::Join, std::move(m), at);
}
QueryError QueryError::resources_exhausted(std::string m, Location at) {
  return QueryError(ErrorKind::ResourcesExhausted, std::move(m), at);
}
// The message stays empty; message() asks the payload for its text each time.
QueryError QueryError::external(std::shared_ptr<const ErrorPayload> payload, Location at) {
  QueryError e(ErrorKind::External, {}, at);
  e.payload_ = std::move(payload);
  return e;
}
QueryError QueryError::substrait(std::string m, Location at) {
  return QueryError(ErrorKind::Substrait, std::move(m), at);
}
// The inner error becomes shared and const, so copies of a context share one chain instead of
// cloning it.
QueryError QueryError::context(std::string description, QueryError inner, Location at) {
  QueryError e(ErrorKind::Context, std::move(description), at);
  e.inner_ = std::make_shared<const QueryError>(std::move(inner));
  return e;
}

std::string QueryError::message() const {
  // A null payload is allowed and gives empty text.
  if (kind_ == ErrorKind::External) return payload_ ? payload_->display() : std::string();
  return message_;
}

// Recurses through nested contexts. A context "reading run" around an IO error "spill file
// truncated" gives "reading run", "caused by" and "IO error: spill file truncated" on three lines.
// The inner pointer is used unchecked because context() is the only factory for that kind and sets
// it.
std::string QueryError::to_string() const {
  if (kind_ == ErrorKind::Context) return message_ + "\ncaused by\n" + inner_->to_string();
  return std::string(prefix(kind_)) + message();
}

// The reference points into the chain this error holds, so it must not be used after the error and
// its copies are gone.
const QueryError& QueryError::root() const {
  const QueryError* e = this;
  while (e->inner_) e = e->inner_.get();
  return *e;
}

}  // namespace query
