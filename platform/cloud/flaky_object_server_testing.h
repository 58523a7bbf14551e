#pragma once

// An HTTP server on 127.0.0.1 that serves the bytes of one object, at any path, to GET
// requests (a "Range: bytes=a-b" header is answered with 206 and Content-Range), and fails
// chosen requests at a chosen point of the answer. Each connection carries one request and
// is closed after it, so every request the client makes is one the server counts.
// Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cloud/loopback_server_testing.h"

namespace cloud::testing {

class FlakyObjectServer {
 public:
  enum class Fault {
    None,
    // The connection closes once the request is read, before any byte of the answer.
    BeforeHead,
    // The head promises the whole range; half of its bytes follow and the connection
    // closes.
    MidBody,
    // A well-formed answer whose Content-Range and Content-Length cover only the first
    // half of the range asked for (206 also for a request without a range).
    ShortBody,
  };

  explicit FlakyObjectServer(std::string object);

  // The next requests, in order, meet these faults; later ones are answered in full.
  void fail_next(std::vector<Fault> faults);
  // Requests served so far.
  int requests() const;
  std::string endpoint() const { return server_.endpoint(); }

 private:
  void serve(int client);
  Fault next_fault();

  const std::string object_;
  mutable std::mutex mu_;
  std::deque<Fault> faults_;  // guarded by mu_
  int requests_ = 0;          // guarded by mu_
  // Last, so that it stops serving before the rest goes.
  LoopbackServer server_;
};

}  // namespace cloud::testing
