/*
 * Runs HTTP requests for the page through libcurl in steps that share one `Transfer`. `fetch`
 * checks a request and registers it under a request id, `fetch_send` starts a detached worker and
 * waits for the final head, and `fetch_read_body` hands over the body under a second id. The
 * worker performs one libcurl transfer per redirection hop, while the callbacks publish head and
 * body pieces under the transfer's own mutex. The plugin's `mu_` guards the id map and the worker
 * count; it may be held while a transfer's mutex is taken, never the other way round.
 */
#include "platform/shell/http_plugin.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/url.h"
#include "platform/cloud/curl_setup.h"
#include "platform/cloud/encoding.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "shell::http";
// Body bytes held for a reader before the transfer waits for it.
constexpr size_t kMaxQueuedBytes = 1 << 20;

// URLs in messages lose their query, which may hold a token.
std::string shown_url(std::string_view url) { return cloud::url_without_query(url); }

// Accepts the characters HTTP allows in a token and refuses an empty text. `fetch` applies it to
// methods and header names, so a space, colon or line break cannot end up in either.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = std::isalnum(c) ||
                    std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after the
  // line feed. A line break in a value would start another header line, and a NUL would cut the
  // value short once it is passed as a C string.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_loopback_host(std::string_view host) {
  // Matches exact spellings only, with the IPv6 address both bare and in brackets. Other names or
  // addresses that lead to the local machine do not count.
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Fills in the status text when the answer carries none, as with HTTP/2, whose status line has no
// reason phrase. A status not listed here gives an empty text.
std::string_view canonical_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

base::Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return base::invalid_input(fmt::format("{} must be a text", name));
  }
  return it->get<std::string>();
}

// An optional non-negative integer member; null and absent are unset.
base::Result<std::optional<std::uint64_t>> count_member(const nlohmann::json& object,
                                                        const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  // The JSON library stores whole numbers as either signed or unsigned, so both forms are accepted
  // as long as the value is not negative. A floating-point value such as 3.0 is refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return base::invalid_input(fmt::format("{} must be a non-negative whole number", name));
  }
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

base::Result<std::optional<std::string>> parse_data(const nlohmann::json& config) {
  auto it = config.find("data");
  if (it == config.end() || it->is_null()) return std::optional<std::string>();
  // An empty text still counts as a body, unlike null or an absent member, so `fetch` refuses it
  // for GET and HEAD.
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (!it->is_array()) return base::invalid_input("data must be a text or an array of bytes");
  std::string bytes;
  bytes.reserve(it->size());
  for (const auto& b : *it) {
    // The type test comes first because `get` throws on a value that is not a number. An unsigned
    // value too large for int64 turns negative in the conversion and is refused as well.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      return base::invalid_input("data must be a text or an array of bytes");
    }
    bytes.push_back(char(b.get<int>()));
  }
  return std::optional<std::string>(std::move(bytes));
}

base::Result<HttpProxy> parse_proxy_entry(const nlohmann::json& entry) {
  HttpProxy proxy;
  // The short form carries a URL alone; credentials and exceptions need the object form.
  if (entry.is_string()) {
    proxy.url = entry.get<std::string>();
    return proxy;
  }
  if (!entry.is_object()) return base::invalid_input("proxy must be a URL or an object");
  QUARN_ASSIGN_OR_RETURN(proxy.url, string_member(entry, "url"));
  if (auto auth = entry.find("basicAuth"); auth != entry.end() && !auth->is_null()) {
    if (!auth->is_object()) return base::invalid_input("proxy.basicAuth must be an object");
    QUARN_ASSIGN_OR_RETURN(proxy.username, string_member(*auth, "username"));
    QUARN_ASSIGN_OR_RETURN(proxy.password, string_member(*auth, "password"));
  }
  if (auto no_proxy = entry.find("noProxy"); no_proxy != entry.end() && !no_proxy->is_null()) {
    if (!no_proxy->is_string()) return base::invalid_input("proxy.noProxy must be a text");
    proxy.no_proxy = no_proxy->get<std::string>();
  }
  return proxy;
}

// The proxy that applies to `url`: the scheme's own entry, else `all`.
base::Result<std::optional<HttpProxy>> parse_proxy(const nlohmann::json& config,
                                                   std::string_view url) {
  auto it = config.find("proxy");
  if (it == config.end() || it->is_null()) return std::optional<HttpProxy>();
  if (it->is_string()) {
    QUARN_ASSIGN_OR_RETURN(auto proxy, parse_proxy_entry(*it));
    return std::optional<HttpProxy>(std::move(proxy));
  }
  if (!it->is_object()) return base::invalid_input("proxy must be a URL or an object");
  const char* scheme_key = url.starts_with("https:") ? "https" : "http";
  // The order gives the scheme's own entry precedence. A null entry counts as absent, so {"https":
  // null, "all": "..."} falls through to `all`.
  for (const char* key : {scheme_key, "all"}) {
    if (auto entry = it->find(key); entry != it->end() && !entry->is_null()) {
      QUARN_ASSIGN_OR_RETURN(auto proxy, parse_proxy_entry(*entry));
      return std::optional<HttpProxy>(std::move(proxy));
    }
  }
  // An object with no matching entry may itself be a single proxy description, recognised by its
  // `url`. If it has no `url` either, as with only an `https` entry for an http request, no proxy
  // applies.
  if (it->contains("url")) {
    QUARN_ASSIGN_OR_RETURN(auto proxy, parse_proxy_entry(*it));
    return std::optional<HttpProxy>(std::move(proxy));
  }
  return std::optional<HttpProxy>();
}

base::Result<std::uint32_t> rid_argument(const nlohmann::json& args) {
  auto it = args.find("rid");
  // The range is tested on the 64-bit value before narrowing; otherwise 4294967296 would become id
  // 0.
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
    return base::invalid_input("rid must be a request or response id");
  }
  return it->get<std::uint32_t>();
}

base::Error cancelled_error() {
  return base::Error(base::ErrorKind::Io, "request cancelled");
}

}  // namespace

bool status_without_body(int status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

base::Result<FetchConfig> parse_fetch_config(const nlohmann::json& config) {
  if (!config.is_object()) return base::invalid_input("clientConfig must be an object");
  FetchConfig out;
  // A null or absent method keeps the default that `FetchConfig` starts with.
  if (auto it = config.find("method"); it != config.end() && !it->is_null()) {
    QUARN_ASSIGN_OR_RETURN(out.method, string_member(config, "method"));
  }
  QUARN_ASSIGN_OR_RETURN(out.url, string_member(config, "url"));
  if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
    if (!it->is_array()) return base::invalid_input("headers must be a list of name-value pairs");
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return base::invalid_input("headers must be a list of name-value pairs");
      }
      // Pairs are appended in the given order and repeated names are kept, as HTTP allows the same
      // header more than once.
      out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  QUARN_ASSIGN_OR_RETURN(out.data, parse_data(config));
  QUARN_ASSIGN_OR_RETURN(auto redirections, count_member(config, "maxRedirections"));
  // Clamps instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
  // 705032704.
  if (redirections)
    out.max_redirections = std::uint32_t(std::min<std::uint64_t>(*redirections, UINT32_MAX));
  QUARN_ASSIGN_OR_RETURN(auto timeout, count_member(config, "connectTimeout"));
  // The cap at INT32_MAX keeps the value within a `long` even where that has 32 bits, as
  // `configure` passes it to libcurl as one.
  if (timeout)
    out.connect_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*timeout, INT32_MAX));
  QUARN_ASSIGN_OR_RETURN(out.proxy, parse_proxy(config, out.url));
  if (auto it = config.find("danger"); it != config.end() && !it->is_null()) {
    const bool relaxed = it->is_object() && (it->value("acceptInvalidCerts", false) ||
                                             it->value("acceptInvalidHostnames", false));
    // Fails the request outright, so the page learns that its option is not honoured.
    if (relaxed) return base::invalid_input("relaxed certificate checks are not allowed");
  }
  return out;
}

// One request from `fetch` to the end of its body. Fields below `mu` are guarded by it;
// `config` is constant once the transfer is sent.
struct HttpPlugin::Transfer {
  std::uint32_t request_rid = 0;
  // Stays 0 until `fetch_send` has a head to return; `forget` reads 0 as "no second id yet".
  std::uint32_t response_rid = 0;  // guarded by the plugin's mu_
  FetchConfig config;
  // Atomic because libcurl's callbacks poll it without holding `mu`.
  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::condition_variable changed;
  // `sent` and `reading` are set once and never cleared, so a request is sent at most once and its
  // body has at most one reader.
  bool sent = false;
  bool reading = false;
  std::optional<FetchResponse> head;
  bool no_body = false;
  std::deque<std::string> pieces;
  // The sum of the sizes in `pieces`; both change together under `mu`.
  size_t queued = 0;
  bool finished = false;  // the whole body arrived
  std::optional<base::Error> failure;

  void fail(base::Error error) {
    std::lock_guard lock(mu);
    // The first failure wins, so a later one cannot hide the original cause.
    if (!failure) failure = std::move(error);
    changed.notify_all();
  }
  void cancel() {
    cancelled.store(true);
    // The lock is needed although the flag is atomic: a waiter that has just found its condition
    // false holds `mu` until it sleeps, so notifying under the lock cannot slip into that gap and
    // be missed.
    std::lock_guard lock(mu);
    changed.notify_all();
  }
};

namespace {

using Transfer = HttpPlugin::Transfer;

// The state of one attempt (one hop of a redirection chain) seen by libcurl's callbacks.
struct Attempt {
  Transfer* transfer = nullptr;
  std::string url;
  // False once the allowed redirections are used up. A redirect status is then delivered to the
  // page as the final response.
  bool may_follow = false;
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  bool has_location = false;
  bool redirecting = false;
  bool discard = false;
};

// libcurl calls this once per complete header line, including the status line and the blank line
// that ends a head. Any return value other than the full byte count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, for instance after an interim 100, so whatever the
    // previous head left behind is cleared.
    a->status = 0;
    a->reason.clear();
    a->headers.clear();
    a->has_location = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      // For "HTTP/1.1 404 Not Found", `rest` is "404 Not Found": from_chars stops at the space
      // with 404, and the text after that space becomes the reason.
      std::from_chars(rest.data(), rest.data() + rest.size(), a->status);
      if (const size_t reason = rest.find(' '); reason != std::string_view::npos) {
        a->reason = std::string(rest.substr(reason + 1));
      }
    }
    return size * count;
  }
  if (line.empty()) {
    // The end of a head: an interim 1xx head is followed by another one.
    if (a->status < 200 && a->status != 101) return size * count;
    // A redirect status without a Location header leads nowhere, so it is published below like any
    // other answer.
    if (a->may_follow && is_redirect(a->status) && a->has_location) {
      // This head is not published, so `fetch_send` keeps waiting while `run_transfer` goes on to
      // the next hop. The hop's body is discarded.
      a->redirecting = true;
      a->discard = true;
      return size * count;
    }
    FetchResponse head;
    head.status = a->status;
    head.status_text = a->reason.empty() ? std::string(canonical_reason(a->status)) : a->reason;
    head.url = a->url;
    head.headers = std::move(a->headers);
    Transfer* t = a->transfer;
    std::lock_guard lock(t->mu);
    t->no_body = status_without_body(a->status) || t->config.method == "HEAD";
    // Must be set before libcurl delivers body bytes; `on_body` then accepts and drops them,
    // leaving the queue empty.
    a->discard = t->no_body;
    t->head = std::move(head);
    t->changed.notify_all();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The length is checked because `name` is not NUL-terminated and the comparison covers only
  // eight characters, so a longer name starting with "location" would match too.
  if (name.size() == 8 && curl_strnequal(name.data(), "location", 8)) a->has_location = true;
  a->headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * count;
  Transfer* t = a->transfer;
  if (t->cancelled.load()) return 0;  // aborts the transfer
  // Reports the bytes as consumed, so an unwanted body does not turn the transfer into an error.
  if (a->discard || n == 0) return n;
  std::unique_lock lock(t->mu);
  // Blocks the worker, and with it the reading of the socket, until the reader catches up or the
  // request is cancelled. The limit is tested before adding, so the queue may exceed it by one
  // piece: 1048575 queued bytes plus a piece of 16384 give 1064959.
  t->changed.wait(lock, [&] { return t->queued < kMaxQueuedBytes || t->cancelled.load(); });
  if (t->cancelled.load()) return 0;
  t->pieces.emplace_back(data, n);
  t->queued += n;
  t->changed.notify_all();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl abort. It also calls this while no data is moving, so a cancel
  // takes effect during connecting or a silent stretch, when `on_body` is not called.
  return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

// libcurl copies the string options but keeps plain pointers to the body bytes, the header list,
// the attempt and the error buffer. The caller must keep all of these alive and unchanged until
// the transfer has been performed.
void configure(CURL* curl, const Transfer& t, const std::string& url, const std::string& method,
               const std::optional<std::string>& data, curl_slist* headers, Attempt* attempt,
               char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Transfers run on worker threads, where libcurl's use of signals for timeouts would disturb the
  // whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // each hop passes the scope here
  if (t.config.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(t.config.connect_timeout->count()));
  }
  if (t.config.proxy) {
    const HttpProxy& proxy = *t.config.proxy;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
    if (proxy.username) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.username->c_str());
    if (proxy.password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password->c_str());
  } else {
    // No proxy is set on this path, so libcurl may take one from the environment; requests to the
    // local machine still go direct.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, attempt);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
  // Progress reporting is off by default, and `on_progress` would never be called without this.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (method == "HEAD") {
    // A custom method word alone would leave libcurl waiting for the body that a Content-Length
    // announces, which a HEAD answer never sends.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !data) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes only the method word. Without data the request goes out with no body, whatever
    // the method; setting POSTFIELDS below is what makes libcurl send one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (data) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data->data());
      // The explicit size lets a body contain NUL bytes, where libcurl would otherwise measure it
      // as a C string.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data->size()));
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

curl_slist* header_list(const HttpHeaders& headers, bool has_body) {
  curl_slist* list = nullptr;
  bool content_type = false, expect = false;
  for (const auto& [name, value] : headers) {
    if (curl_strequal(name.c_str(), "content-type")) content_type = true;
    if (curl_strequal(name.c_str(), "expect")) expect = true;
    // libcurl reads "Name:" with nothing after it as an instruction to remove that header; "Name;"
    // is its form for sending one with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // The page's headers are the request's: nothing libcurl would add of its own.
  if (!expect) list = curl_slist_append(list, "Expect:");
  // With POSTFIELDS set, libcurl would label the body as a URL-encoded form; the bare name removes
  // that header.
  if (has_body && !content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

// Sends the request and its redirections, publishing the final head and the body pieces
// into the transfer.
void run_transfer(Transfer& t, const HttpScope& scope) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    t.fail(base::Error(base::ErrorKind::Io, "could not create an HTTP handle"));
    return;
  }
  std::string url = t.config.url;
  std::string method = t.config.method;
  std::optional<std::string> data = t.config.data;
  HttpHeaders headers = t.config.headers;
  std::uint32_t redirections_left = t.config.max_redirections.value_or(kMaxRedirections);
  for (;;) {
    // Clears the previous hop's options, such as its method and body, but keeps the handle's open
    // connections for reuse.
    curl_easy_reset(curl);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Attempt attempt;
    attempt.transfer = &t;
    attempt.url = url;
    attempt.may_follow = redirections_left > 0;
    curl_slist* list = header_list(headers, data.has_value());
    configure(curl, t, url, method, data, list, &attempt, error_buffer);
    const CURLcode code = curl_easy_perform(curl);
    char* next = nullptr;
    if (code == CURLE_OK && attempt.redirecting)
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    // `next` points into memory owned by the handle, so the address is copied before the handle is
    // reset or cleaned up. libcurl has already resolved a relative Location against the current
    // URL.
    const std::string next_url = next ? next : "";
    curl_slist_free_all(list);
    // Tested before `code`, because a cancel makes the callbacks abort and libcurl then returns an
    // error that would otherwise be reported as a transfer failure.
    if (t.cancelled.load()) {
      t.fail(cancelled_error());
      break;
    }
    if (code != CURLE_OK) {
      const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
      t.fail(base::Error(base::ErrorKind::Io,
                         fmt::format("{} {}: {}", method, shown_url(url), detail)));
      break;
    }
    if (!attempt.redirecting) {
      std::lock_guard lock(t.mu);
      // libcurl can succeed without a final head having been published; without a failure here
      // `fetch_send` would wait forever.
      if (!t.head && !t.failure) {
        t.failure = base::Error(base::ErrorKind::Io,
                                fmt::format("{} {}: no answer", method, shown_url(url)));
      }
      t.finished = true;
      t.changed.notify_all();
      break;
    }
    // Each hop must pass the scope like the first URL, or an allowed server could redirect the
    // request out of it.
    auto admitted = scope.admit(next_url);
    if (!admitted) {
      t.fail(base::Error(base::ErrorKind::Io,
                         fmt::format("redirection refused: {}", admitted.error().message())));
      break;
    }
    base::log_debug(kTarget, "{} {} redirected ({}) to {}", method, shown_url(url), attempt.status,
                    shown_url(*admitted));
    // As browsers do: a 303, and a 301 or 302 of a POST, continue as a GET without a body.
    if ((attempt.status == 303 && method != "HEAD") ||
        ((attempt.status == 301 || attempt.status == 302) && method == "POST")) {
      // A POST answered with 302 goes on as a GET, whereas 307 and 308 keep method and body. The
      // headers that described the dropped body go with it.
      method = "GET";
      data.reset();
      std::erase_if(headers, [](const auto& h) {
        return curl_strequal(h.first.c_str(), "content-type") ||
               curl_strequal(h.first.c_str(), "content-length");
      });
    }
    url = std::move(*admitted);
    // Cannot wrap below zero, since an attempt only redirects when `may_follow` found at least one
    // left. With a limit of 2, the third attempt delivers whatever it receives.
    --redirections_left;
  }
  curl_easy_cleanup(curl);
}

}  // namespace

HttpPlugin::HttpPlugin(HttpScope scope) : scope_(std::move(scope)) {
  cloud::curl_global_init_once();
}

HttpPlugin::~HttpPlugin() {
  std::unique_lock lock(mu_);
  for (auto& [rid, transfer] : transfers_) transfer->cancel();
  transfers_.clear();
  // The workers are detached and use `scope_` and `mu_`, so the plugin must not go away before the
  // last one is done. Cancelling first frees those blocked on a full queue; waiting releases `mu_`
  // so that they can count themselves out.
  workers_done_.wait(lock, [&] { return workers_ == 0; });
}

// Returns shared ownership, so a transfer stays valid for its caller even when another thread
// forgets it. Both ids lead to the same object, and callers that need a particular one compare it.
std::shared_ptr<HttpPlugin::Transfer> HttpPlugin::find(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(rid);
  return it == transfers_.end() ? nullptr : it->second;
}

void HttpPlugin::forget(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(rid);
  if (it == transfers_.end()) return;
  // Keeps the transfer alive while its entries are erased, as the map may hold the last other
  // reference. Either id removes both entries.
  std::shared_ptr<Transfer> t = it->second;
  transfers_.erase(t->request_rid);
  if (t->response_rid != 0) transfers_.erase(t->response_rid);
}

base::Result<std::uint32_t> HttpPlugin::fetch(FetchConfig config) {
  if (!is_token(config.method)) return base::invalid_input("the method is not a valid token");
  // Later comparisons with "GET", "HEAD" and "POST" rely on upper case, starting with the body
  // check just below.
  for (char& c : config.method) c = char(std::toupper(static_cast<unsigned char>(c)));
  if ((config.method == "GET" || config.method == "HEAD") && config.data) {
    return base::invalid_input(fmt::format("a {} request cannot have a body", config.method));
  }
  for (const auto& [name, value] : config.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return base::invalid_input("a header name or value is malformed");
    }
  }
  QUARN_ASSIGN_OR_RETURN(config.url, scope_.admit(config.url));
  if (config.proxy) {
    auto proxy = base::Url::parse(config.proxy->url);
    // A proxy sees the traffic and chooses where it goes, so only one on the local machine is
    // accepted; a URL without a host is refused too.
    if (!proxy || !proxy->host() || !is_loopback_host(*proxy->host())) {
      return base::invalid_input(
          fmt::format("proxy not allowed: {}", shown_url(config.proxy->url)));
    }
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->config = std::move(config);
  std::lock_guard lock(mu_);
  transfer->request_rid = next_rid_++;
  transfers_.emplace(transfer->request_rid, transfer);
  return transfer->request_rid;
}

base::Result<FetchResponse> HttpPlugin::fetch_send(std::uint32_t rid) {
  std::shared_ptr<Transfer> t = find(rid);
  if (!t || t->request_rid != rid) {
    return base::invalid_input(fmt::format("no request with id {}", rid));
  }
  {
    std::lock_guard lock(t->mu);
    // Test and set happen under one lock, so of two concurrent calls only one starts a worker.
    if (t->sent) return base::invalid_input(fmt::format("request {} was already sent", rid));
    t->sent = true;
  }
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts; otherwise the destructor could find zero workers while one
    // is about to run.
    ++workers_;
  }
  base::log_debug(kTarget, "{} {}", t->config.method, shown_url(t->config.url));
  std::thread([this, t] {
    run_transfer(*t, scope_);
    std::lock_guard lock(mu_);
    --workers_;
    workers_done_.notify_all();
  }).detach();

  FetchResponse head;
  {
    std::unique_lock lock(t->mu);
    t->changed.wait(lock, [&] { return t->head || t->failure || t->cancelled.load(); });
    // The transfer's lock is released before `forget` takes `mu_`, because the destructor takes
    // the two in the opposite order.
    if (t->cancelled.load()) {
      lock.unlock();
      forget(rid);
      return std::unexpected(cancelled_error());
    }
    // A head takes precedence over a failure: if the body breaks off later, the page still gets
    // the response and `fetch_read_body` reports the error.
    if (!t->head) {
      base::Error error = *t->failure;
      lock.unlock();
      forget(rid);
      return std::unexpected(std::move(error));
    }
    head = *t->head;
  }
  std::lock_guard lock(mu_);
  // Checked again under `mu_`, which `forget` also needs. A cancel that came earlier is seen here
  // and no response id is registered; a later one finds both ids and removes them, so no entry is
  // left behind.
  if (t->cancelled.load()) return std::unexpected(cancelled_error());
  t->response_rid = next_rid_++;
  transfers_.emplace(t->response_rid, t);
  head.rid = t->response_rid;
  return head;
}

base::Result<void> HttpPlugin::fetch_read_body(std::uint32_t rid, const BodyChannel& channel) {
  std::shared_ptr<Transfer> t = find(rid);
  // A request id finds the same transfer but is refused here; only the id returned by `fetch_send`
  // reads the body.
  if (!t || t->response_rid != rid) {
    return base::invalid_input(fmt::format("no response with id {}", rid));
  }
  std::unique_lock lock(t->mu);
  if (t->reading) return base::invalid_input(fmt::format("the body of {} is already read", rid));
  t->reading = true;
  for (;;) {
    t->changed.wait(lock, [&] {
      return !t->pieces.empty() || t->finished || t->failure || t->cancelled.load();
    });
    if (t->cancelled.load()) return std::unexpected(cancelled_error());
    // Queued pieces go out before a failure or the end is considered, so bytes that did arrive are
    // not lost.
    if (!t->pieces.empty()) {
      std::string piece = std::move(t->pieces.front());
      t->pieces.pop_front();
      // Subtracted before the marker byte is appended below; otherwise `queued` would drop by one
      // too many for each piece.
      t->queued -= piece.size();
      t->changed.notify_all();
      // The channel runs without the lock, so the worker can queue more pieces and a cancel is not
      // held up by a slow receiver.
      lock.unlock();
      // The last byte of each message tells its kind: 0 after body bytes, so "abc" travels as four
      // bytes, and a lone 1 for the end of the body. A failure sends no end message and is
      // returned as an error.
      piece.push_back('\0');
      channel(std::move(piece));
      lock.lock();
      continue;
    }
    if (t->failure) {
      base::Error error = *t->failure;
      lock.unlock();
      forget(rid);
      return std::unexpected(std::move(error));
    }
    lock.unlock();
    channel(std::string(1, '\1'));
    forget(rid);
    return {};
  }
}

void HttpPlugin::fetch_cancel(std::uint32_t rid) {
  std::shared_ptr<Transfer> t = find(rid);
  // An unknown id is not an error, since a cancel may arrive after the body was read to its end
  // and the ids were forgotten.
  if (!t) return;
  t->cancel();
  forget(rid);
}

base::Result<nlohmann::json> HttpPlugin::call(std::string_view command, const nlohmann::json& args,
                                              const BodyChannel& channel) {
  if (command == "fetch") {
    auto config = args.find("clientConfig");
    if (config == args.end()) return base::invalid_input("clientConfig is missing");
    QUARN_ASSIGN_OR_RETURN(auto parsed, parse_fetch_config(*config));
    QUARN_ASSIGN_OR_RETURN(auto rid, fetch(std::move(parsed)));
    return nlohmann::json(rid);
  }
  // The remaining commands need an id, so it is parsed before their names are compared; an unknown
  // command without a valid id gets the id error.
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t rid, rid_argument(args));
  if (command == "fetch_send") {
    QUARN_ASSIGN_OR_RETURN(auto response, fetch_send(rid));
    nlohmann::json headers = nlohmann::json::array();
    // Each header becomes a two-element array, which keeps order and repeated names where a JSON
    // object would merge them.
    for (auto& [name, value] : response.headers) headers.push_back({name, value});
    return nlohmann::json{{"status", response.status},
                          {"statusText", response.status_text},
                          {"url", response.url},
                          {"headers", std::move(headers)},
                          {"rid", response.rid}};
  }
  if (command == "fetch_read_body") {
    if (!channel) return base::invalid_input("fetch_read_body needs a channel");
    QUARN_TRY(fetch_read_body(rid, channel));
    return nlohmann::json(nullptr);
  }
  if (command == "fetch_cancel") {
    fetch_cancel(rid);
    return nlohmann::json(nullptr);
  }
  return base::invalid_input(fmt::format("the http plugin has no command {}", command));
}

}  // namespace shell
