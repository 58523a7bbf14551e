#pragma once

// Preconditions that the layer's own callers guarantee. Breaking one is a fault in engine
// code, never a property of stored bytes or outside input, so it stops the process with
// the message rather than returning an error.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quarn_encoding::internal {

[[noreturn]] inline void contract_stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn_encoding::internal
