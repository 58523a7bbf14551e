/*
 * Renders an Error as one line of display text, with a prefix chosen by its kind.
 */
#include "platform/cloud/error.h"

#include <fmt/format.h>

namespace cloud {

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::Transport:
      return (body_failed ? "error reading response body: " : "error sending request: ") + message;
    // Empty fields drop out with their separators; a full text looks like "HTTP status 404
    // NoSuchKey: not found (request id 7)".
    case ErrorKind::Status: {
      std::string out = fmt::format("HTTP status {}", status);
      if (!code.empty()) out += " " + code;
      if (!message.empty()) out += ": " + message;
      if (!request_id.empty()) out += " (request id " + request_id + ")";
      return out;
    }
    case ErrorKind::Credentials:
      return "credentials: " + message;
    case ErrorKind::Configuration:
      return "configuration: " + message;
    case ErrorKind::Parse:
      return "unreadable answer: " + message;
    case ErrorKind::OutcomeUnknown:
      return "outcome unknown: " + message;
  }
  // Reached only if kind holds none of the enumerators, since each case returns.
  return message;
}

}  // namespace cloud
