#pragma once

// What the raw HTTP doubles of the tests share: a listener on a free port of 127.0.0.1
// whose connections are each served by a thread of their own, and reading and writing the
// bytes of one HTTP exchange. Doubles that must fail at a chosen byte of an answer use
// these instead of a full server.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cloud::testing {

class LoopbackServer {
 public:
  // `serve` gets each accepted connection and owns it (it closes the socket).
  explicit LoopbackServer(std::function<void(int client)> serve);
  // Stops accepting and waits for every connection's thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
};

// Sends all of `data`; false when the peer has gone.
bool send_all(int fd, std::string_view data);

// Reads one request: its head (up to and with the CRLF before the blank line) and a body
// of Content-Length bytes. False when the connection ends first.
bool read_request(int fd, std::string& head, std::string& body);

// The value of header `lower_name` in `head` (names compared in lower case), or "".
std::string header_value(std::string_view head, std::string_view lower_name);

}  // namespace cloud::testing
