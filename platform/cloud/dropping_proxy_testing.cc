/*
 * Relays one request per connection to a loopback peer and returns the answer, or closes without
 * one when the rule picks the request. `serve` reads the peer's whole answer before asking
 * `should_drop`, so a dropped answer belongs to a request already handled.
 */
#include "platform/cloud/dropping_proxy_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/cloud/encoding.h"

namespace cloud::testing {

namespace {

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
    // Blank lines are skipped because the return adds the single one that ends the head.
    if (line.empty()) continue;
    if (!first && ascii_lower(line).starts_with("connection:")) continue;
    out.append(line).append("\r\n");
    if (first) out += "Connection: close\r\n";
    first = false;
  }
  return out + "\r\n";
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

DroppingProxy::DroppingProxy(int upstream_port)
    : upstream_port_(upstream_port), server_([this](int client) { serve(client); }) {}

void DroppingProxy::drop_answers(std::function<bool(std::string_view)> picks, int count) {
  std::lock_guard lock(mu_);
  picks_ = std::move(picks);
  remaining_ = count;
}

// Test and decrement share one lock, so concurrent connections cannot both use the last drop. The
// rule runs under that lock and must not call `drop_answers`.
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
      // Reads until the peer closes, which the "Connection: close" sent to it asks for.
      ssize_t n;
      while ((n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    }
    if (upstream >= 0) ::close(upstream);
    if (should_drop(head)) {
      ++dropped_;
    } else if (size_t end = answer.find("\r\n\r\n"); end != std::string::npos) {
      // With the blank line's "\r\n\r\n" found at 21, the head is the first 23 bytes and the body
      // starts at 25.
      send_all(client,
               with_close(std::string_view(answer).substr(0, end + 2)) + answer.substr(end + 4));
    }
  }
  ::close(client);
}

}  // namespace cloud::testing
