#include "platform/cloud/dropping_proxy_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cloud::testing {

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The head with every Connection header replaced by "Connection: close".
std::string with_close(std::string_view head) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    if (!first && lower(line).starts_with("connection:")) continue;
    out.append(line).append("\r\n");
    if (first) out += "Connection: close\r\n";
    first = false;
  }
  return out + "\r\n";
}

// Reads one request: its head (up to the blank line) and a body of Content-Length bytes.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buffer[65536];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, size_t(n));
  }
  head = data.substr(0, head_end + 2);
  body = data.substr(head_end + 4);
  size_t length = 0;
  std::string lowered = lower(head);
  if (size_t at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t value = at + 17;
    while (value < lowered.size() && lowered[value] == ' ') ++value;
    std::from_chars(lowered.data() + value, lowered.data() + lowered.size(), length);
  }
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    body.append(buffer, size_t(n));
  }
  return true;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DroppingProxy::DroppingProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  });
}

DroppingProxy::~DroppingProxy() {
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

void DroppingProxy::drop_answers(std::function<bool(std::string_view)> picks, int count) {
  std::lock_guard lock(mu_);
  picks_ = std::move(picks);
  remaining_ = count;
}

bool DroppingProxy::should_drop(std::string_view head) {
  std::lock_guard lock(mu_);
  if (remaining_ <= 0 || !picks_ || !picks_(head)) return false;
  --remaining_;
  return true;
}

void DroppingProxy::serve(int client) {
  std::string head, body;
  if (read_request(client, head, body)) {
    int upstream = connect_loopback(upstream_port_);
    std::string answer;
    if (upstream >= 0 && send_all(upstream, with_close(head) + body)) {
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    }
    if (upstream >= 0) ::close(upstream);
    if (should_drop(head)) {
      ++dropped_;
    } else if (size_t end = answer.find("\r\n\r\n"); end != std::string::npos) {
      send_all(client,
               with_close(std::string_view(answer).substr(0, end + 2)) + answer.substr(end + 4));
    }
  }
  ::close(client);
}

}  // namespace cloud::testing
