#pragma once

// Waiting helpers for this library's tests. A test that needs another thread to reach a
// point waits for something it can observe, never for a guessed time, so a loaded machine
// can only make it slower.

#include <chrono>
#include <thread>

namespace runtime::testing {

// Polls `done` until it holds (true) or `limit` has passed (false). The limit only keeps a
// broken build from hanging; a correct one returns as soon as the condition holds.
template <class Pred>
bool eventually(Pred&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace runtime::testing
