#pragma once

// A blocking HTTP client over libcurl, shared by the cloud clients and the object stores.
// Thread-safe: each call takes an idle connection handle from a small pool (so that
// connections are reused) or makes a new one. Loopback addresses never go through a
// proxy.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/error.h"

namespace cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Replaces any header of that name (compared without case).
  void set_header(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

struct HttpOptions {
  bool allow_http = false;  // plain http:// URLs are refused unless set
  bool allow_invalid_certificates = false;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};
  std::string user_agent = "quarn";
  std::optional<std::string> proxy_url;
  // Fixed name resolutions, "host:port:address" (tests point made-up host names at
  // 127.0.0.1).
  std::vector<std::string> resolve;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole answer. Any status is a response; only a
  // request that got no whole answer (or a refused URL) is an error. A success answer
  // whose body broke off after its head is a Transport error marked `body_failed`.
  Result<HttpResponse> send(const HttpRequest& request) const;

  const HttpOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Exponential back-off: the n-th retry waits a random time between the initial back-off
// and min(max, initial * base^n).
struct RetryConfig {
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  double base = 2.0;
  size_t max_retries = 10;
  std::chrono::seconds retry_timeout{180};  // no retry starts after this much time
};

// The wait before retry number `attempt` (0 for the first retry).
std::chrono::milliseconds backoff_delay(const RetryConfig& config, size_t attempt);

// True for answers worth sending again: 408, 429 and 5xx.
bool is_retryable_status(int status);

// How far a request may be sent again after an attempt without a usable answer.
enum class Resend {
  // Idempotent requests, and conditional writes whose caller finds out afterwards whether
  // an earlier attempt landed: every transport failure and retryable status.
  Always,
  // Requests that must not take effect twice: only when the failed attempt surely did not
  // take effect (no connection was made, or the service throttled it with 429).
  OnlyUnapplied,
};

struct SendOptions {
  Resend resend = Resend::Always;
  // Answers beyond `is_retryable_status` worth sending again (a service's throttling
  // answer in a 400, say).
  std::function<bool(const HttpResponse&)> retryable;
  // Whether a success answer whose body broke off (`Error::body_failed`) is sent again. The
  // gets of object bytes leave that to their callers, whose downloads retry on their own
  // terms and say so.
  bool resend_body_failures = true;
};

struct SentResponse {
  Result<HttpResponse> response;  // the last answer (of any status) or transport error
  // True when an attempt before the last one got no answer or a 5xx answer, so it may
  // have taken effect: a conflict in the last answer may be the earlier attempt's own.
  bool earlier_attempt_unknown = false;
};

// True when `response` leaves open whether the request took effect: no answer (unless
// nothing was sent) or a 5xx answer.
bool outcome_unknown(const Result<HttpResponse>& response);

// Sends `request`, retrying transport failures and retryable statuses as `config` and
// `options` allow. `make_request` is called before every attempt so that signatures and
// dates are fresh.
SentResponse send_tracked(const HttpClient& client, const RetryConfig& config,
                          const std::function<Result<HttpRequest>()>& make_request,
                          const SendOptions& options = {});
// The last answer of `send_tracked` with default options.
Result<HttpResponse> send_with_retry(const HttpClient& client, const RetryConfig& config,
                                     const std::function<Result<HttpRequest>()>& make_request);

}  // namespace cloud
