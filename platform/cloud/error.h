#pragma once

// Errors of the cloud clients: a request that never got an answer (Transport), an answer
// with a failing status (Status: the HTTP status, the service's error code and message,
// the request id), missing or unusable credentials, bad configuration, and answers that
// could not be read (Parse), and writes that may or may not have taken effect because
// their answer was lost (OutcomeUnknown). Display texts never hold a secret.

#include <expected>
#include <string>

namespace cloud {

enum class ErrorKind { Transport, Status, Credentials, Configuration, Parse, OutcomeUnknown };

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
  int status = 0;          // HTTP status for Status
  std::string code;        // the service's error code, when it sent one
  std::string request_id;  // empty when unknown
  // For Transport: no byte of the request left (no connection could be made), so it
  // cannot have taken effect.
  bool unsent = false;
  // For Transport: the head of a success answer (its status and headers) had arrived and
  // its body then failed to arrive whole.
  bool body_failed = false;

  static Error make(ErrorKind kind, std::string message) {
    Error error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
  }
  static Error transport(std::string message) {
    return make(ErrorKind::Transport, std::move(message));
  }
  static Error credentials(std::string message) {
    return make(ErrorKind::Credentials, std::move(message));
  }
  static Error configuration(std::string message) {
    return make(ErrorKind::Configuration, std::move(message));
  }
  static Error parse(std::string message) { return make(ErrorKind::Parse, std::move(message)); }
  static Error outcome_unknown(std::string message) {
    return make(ErrorKind::OutcomeUnknown, std::move(message));
  }

  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace cloud
