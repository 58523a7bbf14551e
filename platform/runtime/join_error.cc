/*
 * Copies, frees and prints the heap string behind a task's error, treating a null pointer as
 * cancellation.
 */
#include "platform/runtime/join_error.h"

#include "platform/base/immortal.h"

namespace runtime {

JoinError JoinError::failed(std::string message) {
  return JoinError(new const std::string(std::move(message)));
}

JoinError::JoinError(const JoinError& other)
    : message_(other.message_ ? new const std::string(*other.message_) : nullptr) {}

JoinError& JoinError::operator=(const JoinError& other) {
  // Move assignment swaps with this temporary, which then deletes the old message; if copying
  // throws, the target is unchanged.
  if (this != &other) *this = JoinError(other);
  return *this;
}

JoinError::~JoinError() {
  delete message_;
}

const std::string& JoinError::message() const {
  static const base::Immortal<std::string> kNone;
  return message_ ? *message_ : *kNone;
}

std::string JoinError::to_string() const {
  if (is_cancelled()) return "task was cancelled";
  // Not cancelled means the pointer is non-null here.
  return "task failed: " + *message_;
}

}  // namespace runtime
