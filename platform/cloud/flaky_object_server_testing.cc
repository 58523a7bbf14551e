/*
 * Answers a connection's single request with an in-memory object, whole or a byte range, and
 * spoils the answers for which a fault is queued. The loopback server passes each client socket to
 * serve, which reads the request, takes the next fault and sends as much as that fault allows. One
 * mutex guards the queue and the request count; the object is const and read without it.
 */
#include "platform/cloud/flaky_object_server_testing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace cloud::testing {

namespace {

// The range of "bytes=a-b" (b inclusive, clipped to the object), or the whole object.
std::pair<size_t, size_t> asked_range(const std::string& header, size_t size) {
  if (!header.starts_with("bytes=")) return {0, size};
  size_t dash = header.find('-');
  size_t first = 0, last = 0;
  std::from_chars(header.data() + 6, header.data() + dash, first);
  std::from_chars(header.data() + dash + 1, header.data() + header.size(), last);
  // The returned end is exclusive, hence last + 1: for 10 bytes, "bytes=2-5" gives {2, 6} and
  // "bytes=8-99" gives {8, 10}.
  return {std::min(first, size), std::min(last + 1, size)};
}

std::string head_of(int status, size_t first, size_t end, size_t length, size_t size) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n",
                                 status, status == 206 ? "Partial Content" : "OK", length);
  if (status == 206) head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, end - 1, size);
  return head + "\r\n";
}

}  // namespace

// Members are built in declaration order, so the object, mutex and queue exist before server_ can
// call serve.
FlakyObjectServer::FlakyObjectServer(std::string object)
    : object_(std::move(object)), server_([this](int client) { serve(client); }) {}

void FlakyObjectServer::fail_next(std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  // Replaces the queue, so faults left from an earlier call are dropped.
  faults_.assign(faults.begin(), faults.end());
}

int FlakyObjectServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

FlakyObjectServer::Fault FlakyObjectServer::next_fault() {
  std::lock_guard lock(mu_);
  ++requests_;
  if (faults_.empty()) return Fault::None;
  Fault fault = faults_.front();
  faults_.pop_front();
  return fault;
}

void FlakyObjectServer::serve(int client) {
  std::string head, body;
  if (read_request(client, head, body)) {
    Fault fault = next_fault();
    std::string range_header = header_value(head, "range");
    auto [first, end] = asked_range(range_header, object_.size());
    int status = range_header.empty() ? 200 : 206;
    size_t half = (end - first) / 2;
    std::string_view bytes(object_.data() + first, end - first);
    switch (fault) {
      case Fault::None:
        send_all(client, head_of(status, first, end, bytes.size(), object_.size()));
        send_all(client, bytes);
        break;
      case Fault::BeforeHead:
        break;
      // For a 10-byte range the head announces 10 bytes and 5 follow, so the client can detect the
      // loss by length.
      case Fault::MidBody:
        send_all(client, head_of(status, first, end, bytes.size(), object_.size()));
        send_all(client, bytes.substr(0, half));
        break;
      case Fault::ShortBody:
        send_all(client, head_of(206, first, first + half, half, object_.size()));
        send_all(client, bytes.substr(0, half));
        break;
    }
  }
  ::close(client);
}

}  // namespace cloud::testing
