/*
 * Turns error kinds into text in two forms: a display message with a prefix for the kind, and the
 * bare name of the kind for debugging. Both are switches over the whole of `ErrorKind` without a
 * default case, so a new kind needs an entry in each, and compilers can warn when one is absent.
 */
#include "platform/columnar/error.h"

namespace columnar {

// Callers embed these texts, so changing a prefix changes their messages too. A Parse error with
// message "bad digit" gives "Parser error: bad digit".
std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::NotImplemented:
      return "Not yet implemented: " + message_;
    case ErrorKind::External:
      return "External error: " + message_;
    case ErrorKind::Cast:
      return "Cast error: " + message_;
    case ErrorKind::Memory:
      return "Memory error: " + message_;
    case ErrorKind::Parse:
      return "Parser error: " + message_;
    case ErrorKind::Schema:
      return "Schema error: " + message_;
    case ErrorKind::Compute:
      return "Compute error: " + message_;
    case ErrorKind::DivideByZero:
      // The text is fixed and `message_` is left out, as for the two overflow kinds at the end;
      // `message()` still returns it.
      return "Divide by zero error";
    case ErrorKind::ArithmeticOverflow:
      return "Arithmetic overflow: " + message_;
    case ErrorKind::Csv:
      return "Csv error: " + message_;
    case ErrorKind::Json:
      return "Json error: " + message_;
    case ErrorKind::Io:
      return "Io error: " + message_;
    case ErrorKind::Ipc:
      return "Ipc error: " + message_;
    case ErrorKind::InvalidArgument:
      return "Invalid argument error: " + message_;
    case ErrorKind::DictionaryKeyOverflow:
      return "Dictionary key bigger than the key type";
    case ErrorKind::RunEndIndexOverflow:
      return "Run end encoded array index overflow error";
  }
  // Reached only when `kind_` holds a value outside the enumerators, such as one cast from an
  // integer.
  return message_;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::External:
      return "External";
    case ErrorKind::Cast:
      return "Cast";
    case ErrorKind::Memory:
      return "Memory";
    case ErrorKind::Parse:
      return "Parse";
    case ErrorKind::Schema:
      return "Schema";
    case ErrorKind::Compute:
      return "Compute";
    case ErrorKind::DivideByZero:
      return "DivideByZero";
    case ErrorKind::ArithmeticOverflow:
      return "ArithmeticOverflow";
    case ErrorKind::Csv:
      return "Csv";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Ipc:
      return "Ipc";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::DictionaryKeyOverflow:
      return "DictionaryKeyOverflow";
    case ErrorKind::RunEndIndexOverflow:
      return "RunEndIndexOverflow";
  }
  return "Unknown";
}

}  // namespace columnar
