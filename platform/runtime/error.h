#pragma once

// The runtime layer's own error: what can go wrong when a pool is built. Failures of tasks
// are `JoinError`s (join_error.h); channel and semaphore operations report their small
// outcome enums.

#include <string>

namespace runtime {

enum class ErrorKind {
  InvalidConfig,  // a pool setting that cannot work (zero threads)
  ThreadStart,    // the operating system refused to start a thread
};

struct Error {
  ErrorKind kind;
  std::string message;
};

}  // namespace runtime
