#include "platform/runtime/join_error.h"

namespace runtime {

std::string JoinError::to_string() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  return "task failed: " + message_;
}

}  // namespace runtime
