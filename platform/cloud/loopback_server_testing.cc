#include "platform/cloud/loopback_server_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "platform/cloud/encoding.h"

namespace cloud::testing {

LoopbackServer::LoopbackServer(std::function<void(int client)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port lets the system choose a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 50 ms limit makes the loop look at stopping_ again even when nobody connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, client] { serve_(client); });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  accept_thread_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string header_value(std::string_view head, std::string_view lower_name) {
  std::string lowered = ascii_lower(head);
  // The leading line break keeps "content-length" from matching inside "x-content-length", and
  // leaves the request line out of the search.
  std::string key = "\r\n" + std::string(lower_name) + ":";
  size_t at = lowered.find(key);
  if (at == std::string::npos) return {};
  size_t value = at + key.size();
  while (value < head.size() && head[value] == ' ') ++value;
  size_t end = head.find("\r\n", value);
  return std::string(head.substr(value, end == std::string_view::npos ? end : end - value));
}

bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buffer[65536];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, size_t(n));
  }
  // Keeps the CRLF that ends the last header; the body starts after all four bytes.
  head = data.substr(0, head_end + 2);
  body = data.substr(head_end + 4);
  size_t length = 0;
  std::string text = header_value(head, "content-length");
  // Without a Content-Length, length stays 0 and body is just what arrived along with the head.
  std::from_chars(text.data(), text.data() + text.size(), length);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    body.append(buffer, size_t(n));
  }
  return true;
}

}  // namespace cloud::testing
