#pragma once

// The HTTP plugin: the page's requests to the vectorising service, outside the page's
// security policy but inside the plugin's `HttpScope`. A request goes through four calls:
// `fetch` checks the request and keeps it under a request id; `fetch_send` sends it and
// waits for the head of the final answer (status, status text, final URL, headers) and
// names the answer by a response id; `fetch_read_body` streams the body to a channel,
// one message per piece with the flag byte 0 appended, then the single byte 1; and
// `fetch_cancel` ends a request at any point.
//
// Every URL the plugin reaches is admitted by the scope first and requested in the form
// the scope wrote it, redirection targets included, so a host outside the scope is never
// contacted. Header values (the API key travels in one) are never logged, and URLs in
// messages lose their query.
//
// Thread-safe. Each sent request runs on a thread of its own; destroying the plugin
// cancels every request and waits for those threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/scopes.h"

namespace shell {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A proxy for the page's request. Only loopback proxies are accepted: any other would
// carry the request, and its key, to a host outside the scope.
struct HttpProxy {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> no_proxy;  // curl's list of hosts that bypass the proxy
};

struct FetchConfig {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> data;
  // Redirections followed before the answer is given as it is; unset: kMaxRedirections.
  std::optional<std::uint32_t> max_redirections;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<HttpProxy> proxy;
};

inline constexpr std::uint32_t kMaxRedirections = 10;

struct FetchResponse {
  int status = 0;
  std::string status_text;
  std::string url;      // after redirections
  HttpHeaders headers;  // names as the server wrote them, in order
  std::uint32_t rid = 0;
};

// One message of a body stream: the bytes of a piece and the flag 0, or the single byte
// 1 that ends the body.
using BodyChannel = std::function<void(std::string message)>;

// True for statuses whose answers carry no body: 101, 103, 204, 205 and 304.
bool status_without_body(int status);

// The page's `clientConfig` object (method, url, headers as [name, value] pairs, data as
// a text or an array of bytes, maxRedirections, connectTimeout in milliseconds, proxy as
// a URL text or {url, basicAuth: {username, password}, noProxy}, or under the keys
// all/http/https). InvalidInput with the offending member otherwise.
base::Result<FetchConfig> parse_fetch_config(const nlohmann::json& config);

class HttpPlugin {
 public:
  explicit HttpPlugin(HttpScope scope);
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // The request id. InvalidInput when the URL is outside the scope, the method or a
  // header is malformed, or the proxy is not a loopback one; nothing is sent.
  base::Result<std::uint32_t> fetch(FetchConfig config);
  // Sends the request of `rid` and waits for the head of its final answer. Any status is
  // an answer; a transport failure, a redirection out of the scope or a cancellation is
  // an Io error. A request id is sent at most once.
  base::Result<FetchResponse> fetch_send(std::uint32_t rid);
  // Streams the body of the answer `rid` to `channel` and returns when it has ended
  // (after the byte 1) or failed. A body that breaks off is an Io error after the pieces
  // that arrived; no byte 1 is sent then.
  base::Result<void> fetch_read_body(std::uint32_t rid, const BodyChannel& channel);
  // Ends the request or answer `rid` (either id); waiting sends and reads return an Io
  // error "request cancelled". Cancelling an unknown or finished id does nothing.
  void fetch_cancel(std::uint32_t rid);

  // The plugin's commands by name with the page's arguments: fetch {clientConfig},
  // fetch_send {rid}, fetch_read_body {rid} (to `channel`), fetch_cancel {rid}.
  base::Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args,
                                    const BodyChannel& channel = {});

  struct Transfer;

 private:
  std::shared_ptr<Transfer> find(std::uint32_t rid);
  void forget(std::uint32_t rid);

  const HttpScope scope_;
  std::mutex mu_;
  std::condition_variable workers_done_;
  std::map<std::uint32_t, std::shared_ptr<Transfer>> transfers_;  // guarded by mu_
  std::uint32_t next_rid_ = 1;                                    // guarded by mu_
  size_t workers_ = 0;                                            // guarded by mu_
};

}  // namespace shell
