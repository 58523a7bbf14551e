#pragma once

// A small HTTP server on 127.0.0.1 for test doubles of services that have no emulator.
// Register handlers on `server()`, then `start()`; the destructor stops it.

#include <httplib.h>

#include <string>
#include <thread>

namespace cloud::testing {

class HttpDouble {
 public:
  HttpDouble() = default;
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  httplib::Server& server() { return server_; }
  // Listens on a free port of 127.0.0.1 and waits until the server is up.
  void start();
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace cloud::testing
