#pragma once

// A blocking HTTP client over libcurl, shared by the cloud clients and the object stores.
// Thread-safe: each call takes an idle connection handle from a small pool (so that
// connections are reused) or makes a new one. Loopback addresses never go through a
// proxy.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cloud/error.h"

namespace cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file opened for reading whose bytes a form part streams when the request is sent, so
// that an upload never holds the file in memory. Opening is separate from sending so that
// a caller can open every file of a request before any byte leaves. Owns its descriptor;
// reads are positioned (pread), so one file may back requests on several threads.
class FormFile {
 public:
  // The file's length is read from its metadata here, once.
  static std::expected<std::shared_ptr<const FormFile>, std::error_code> open(
      const std::string& path);
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  int fd() const { return fd_; }
  // Nothing when the metadata could not be read: the part is then sent without a length.
  std::optional<uint64_t> size() const { return size_; }

 private:
  FormFile(int fd, std::optional<uint64_t> size) : fd_(fd), size_(size) {}
  const int fd_;
  const std::optional<uint64_t> size_;
};

// One part of a multipart/form-data body: a text part (`text`), or a file part streamed
// from `file` with its file name and content type. A file part sends exactly the length
// its file had when opened; a file that has become shorter fails the request (Transport)
// rather than sending a body that disagrees with its declared length.
struct FormPart {
  std::string name;
  std::string text;
  std::shared_ptr<const FormFile> file;
  std::string filename;
  std::string content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When not empty, the body is this form instead of `body`, and the client sets the
  // Content-Type with its own random boundary (and the length when every part has one).
  std::vector<FormPart> form = {};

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
