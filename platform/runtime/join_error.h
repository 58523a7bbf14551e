#pragma once

// Why a task gave no value: it was cancelled before it ran (or its pool shut down first),
// or it failed by throwing. Project code throws nothing; third-party code called from a
// task may, and the pool catches it so that it reaches whoever joins the task.
//
// One pointer wide: every future's result has room for one, and a wide error would make
// every task's state wider, though hardly any task fails.

#include <string>
#include <utility>

namespace runtime {

class JoinError {
 public:
  enum class Kind { Cancelled, Failed };

  static JoinError cancelled() { return JoinError(nullptr); }
  static JoinError failed(std::string message);

  JoinError(const JoinError& other);
  JoinError(JoinError&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  JoinError& operator=(const JoinError& other);
  JoinError& operator=(JoinError&& other) noexcept {
    std::swap(message_, other.message_);
    return *this;
  }
  // Out of line: most results hold no error, and the compiler then sees no delete to
  // reason about beside the value that shares the error's place.
  ~JoinError();

  Kind kind() const { return message_ ? Kind::Failed : Kind::Cancelled; }
  bool is_cancelled() const { return message_ == nullptr; }
  bool is_failed() const { return message_ != nullptr; }
  // The exception's text for a failed task; empty for a cancelled one.
  const std::string& message() const;
  // "task was cancelled" or "task failed: <message>".
  std::string to_string() const;

  bool operator==(const JoinError& other) const {
    return kind() == other.kind() && message() == other.message();
  }

 private:
  explicit JoinError(const std::string* message) : message_(message) {}

  // Owned; null for a cancelled task.
  const std::string* message_;
};

}  // namespace runtime
