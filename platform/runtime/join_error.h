#pragma once

// Why a task gave no value: it was cancelled before it ran (or its pool shut down first),
// or it failed by throwing. Project code throws nothing; third-party code called from a
// task may, and the pool catches it so that it reaches whoever joins the task.

#include <string>
#include <utility>

namespace runtime {

class JoinError {
 public:
  enum class Kind { Cancelled, Failed };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
  static JoinError failed(std::string message) {
    return JoinError(Kind::Failed, std::move(message));
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_failed() const { return kind_ == Kind::Failed; }
  // The exception's text for a failed task; empty for a cancelled one.
  const std::string& message() const { return message_; }
  // "task was cancelled" or "task failed: <message>".
  std::string to_string() const;

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace runtime
