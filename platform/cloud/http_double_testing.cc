/*
 * Runs the httplib server on a thread of its own; the destructor stops the server before joining,
 * since the thread returns only then.
 */
#include "platform/cloud/http_double_testing.h"

#include <chrono>

namespace cloud::testing {

void HttpDouble::start() {
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpDouble::~HttpDouble() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cloud::testing
