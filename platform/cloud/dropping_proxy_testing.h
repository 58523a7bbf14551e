#pragma once

// A forwarding HTTP proxy on 127.0.0.1 that loses answers on purpose: it passes each
// request to the peer, waits for the whole answer (so the request has taken effect), and
// for the requests its rule picks closes the connection instead of answering. Tests use
// it to show what a client does when a write lands but its answer never arrives.
//
// Each connection carries one request ("Connection: close" both ways), so the raw bytes
// of requests and answers pass unchanged apart from that header.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/cloud/loopback_server_testing.h"

namespace cloud::testing {

class DroppingProxy {
 public:
  explicit DroppingProxy(int upstream_port);
  DroppingProxy(const DroppingProxy&) = delete;
  DroppingProxy& operator=(const DroppingProxy&) = delete;

  int port() const { return server_.port(); }
  std::string endpoint() const { return server_.endpoint(); }

  // The next `count` requests whose head (request line and headers) `picks` lose their
  // answer.
  void drop_answers(std::function<bool(std::string_view head)> picks, int count = 1);
  // How many answers were lost so far.
  int dropped() const { return dropped_; }

 private:
  void serve(int client);
  bool should_drop(std::string_view head);

  int upstream_port_;
  std::atomic<int> dropped_{0};
  std::mutex mu_;
  std::function<bool(std::string_view)> picks_;  // guarded by mu_
  int remaining_ = 0;                            // guarded by mu_
  // Last, so that it stops serving before the rest goes.
  LoopbackServer server_;
};

}  // namespace cloud::testing
