/*
 * Sends blocking HTTP requests with libcurl and resends those that fail in a way that allows it. A
 * send borrows a handle from the pool, sets it up from the request and the client's options, and
 * lets the callbacks fill the response's body and headers while file parts are read from disk.
 * Handles go back to the pool after a completed transfer and are destroyed after a failed one. The
 * retry loop builds a fresh request per attempt, judges the result by its status or by the error's
 * unsent and body_failed marks, and sleeps between attempts.
 */
#include "platform/cloud/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/log.h"
#include "platform/cloud/curl_setup.h"
#include "platform/cloud/encoding.h"

namespace cloud {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}


size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Collects the headers of the answer and notes when the head of its final answer (not
// an interim 1xx) is complete, so that a failure after it can be told from one before.
struct HeadSink {
  HttpResponse* response;
  int status = 0;
  bool complete = false;
};

// libcurl calls this once per header line, line end included. Each branch returns the full length,
// even for lines it ignores, because a shorter count would fail the transfer.
size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeadSink*>(user);
  HttpResponse* response = sink->response;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new status line (after 100 Continue or a redirect)
    sink->status = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), sink->status);
    }
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after a 100 Continue leaves complete false; the one after a 200 or a 503 sets
    // it.
    if (sink->status >= 200) sink->complete = true;
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // HttpResponse::header compares names exactly, so they have to be stored in lower case here.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  response->headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

// The read position of one file part while its request is sent. libcurl may rewind a
// body (to resend it on a reused connection that turned out closed), so it can seek.
struct PartReader {
  const FormFile* file;
  uint64_t offset = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<PartReader*>(user);
  size_t wanted = size * count;
  // With a known length, reading stops there even if the file has grown: length 10 and offset 8
  // leave 2 bytes, whatever room the buffer has. Without one, pread's 0 at the end of the file
  // ends the part.
  const std::optional<uint64_t> length = reader->file->size();
  if (length) {
    const uint64_t left = *length > reader->offset ? *length - reader->offset : 0;
    wanted = size_t(std::min<uint64_t>(wanted, left));
  }
  if (wanted == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(reader->file->fd(), buffer, wanted, off_t(reader->offset));
  } while (got < 0 && errno == EINTR);
  // A file that shrank since it was opened would leave the declared length unmet.
  if (got < 0 || (got == 0 && length)) return CURL_READFUNC_ABORT;
  reader->offset += uint64_t(got);
  return size_t(got);
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  reader->offset = uint64_t(offset);
  return CURL_SEEKFUNC_OK;
}

// Builds the form of `request` on `curl`; `readers` keeps the file positions alive
// until the transfer is over. The caller frees the form after the transfer.
curl_mime* build_form(CURL* curl, const HttpRequest& request,
                      std::vector<std::unique_ptr<PartReader>>& readers) {
  curl_mime* mime = curl_mime_init(curl);
  for (const FormPart& part : request.form) {
    curl_mimepart* added = curl_mime_addpart(mime);
    curl_mime_name(added, part.name.c_str());
    if (!part.file) {
      curl_mime_data(added, part.text.data(), part.text.size());
      continue;
    }
    // libcurl keeps the raw address of the reader, so each is allocated on its own: growth of the
    // vector moves the pointers, not the readers.
    readers.push_back(std::make_unique<PartReader>(PartReader{part.file.get()}));
    const std::optional<uint64_t> length = part.file->size();
    curl_mime_data_cb(added, length ? curl_off_t(*length) : curl_off_t(-1), read_part, seek_part,
                      nullptr, readers.back().get());
    curl_mime_filename(added, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(added, part.content_type.c_str());
  }
  return mime;
}

std::string shown_url(std::string_view url) { return url_without_query(url); }

}  // namespace

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    keep_crypto_for_process();  // before the TLS library starts it with the exit clean-up
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

void HttpRequest::set_header(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::expected<std::shared_ptr<const FormFile>, std::error_code> FormFile::open(
    const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat info;
  std::optional<uint64_t> size;
  if (::fstat(fd, &info) == 0) {
    // Opening a directory with O_RDONLY succeeds but its bytes can't be read, so it is refused
    // here rather than in the middle of a request.
    if (S_ISDIR(info.st_mode)) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (S_ISREG(info.st_mode)) size = uint64_t(info.st_size);
  }
  return std::shared_ptr<const FormFile>(new FormFile(fd, size));
}

FormFile::~FormFile() {
  ::close(fd_);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Expects lower_name to be in lower case already, since no folding is done. With repeated headers
// the first one wins.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers) {
    if (n == lower_name) return v;
  }
  return std::nullopt;
}

// Holds only idle handles; one in use belongs to the send that took it, so no two threads share a
// handle. The limit of 16 caps what is kept, not how many sends may run: a twentieth concurrent
// send makes its own handle, and surplus ones are destroyed when returned.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* handle) {
    std::lock_guard lock(mu);
    if (idle.size() < 16) {
      idle.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
};

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  curl_global_init_once();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // Refused before a handle is taken, and as a configuration error, which send_tracked doesn't
  // retry.
  if (request.url.starts_with("http://") && !options_.allow_http) {
    return std::unexpected(Error::configuration(
        "plain http is not allowed (set allow_http to use " + shown_url(request.url) + ")"));
  }
  CURL* curl = pool_->take();
  if (!curl) return std::unexpected(Error::transport("could not create an HTTP handle"));
  // Clears the previous request's options, such as NOBODY after a HEAD, but keeps the handle's
  // open connections, without which the pool would gain little.
  curl_easy_reset(curl);
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Set even when proxy_url is empty, because libcurl also takes proxies from environment
  // variables.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (options_.proxy_url) curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy_url->c_str());
  if (options_.allow_invalid_certificates) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  HeadSink head{&response};
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);

  // HEAD needs NOBODY and not just the method name, or libcurl would wait for a body that
  // Content-Length announces but that doesn't come. In the HEAD and GET branches request.body
  // isn't sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes only the method word; POSTFIELDS makes libcurl send a body. The bytes
    // aren't copied, so request has to outlive the transfer, and the explicit size lets them
    // include zero bytes.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.form.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
  }
  std::vector<std::unique_ptr<PartReader>> readers;
  curl_mime* form = request.form.empty() ? nullptr : build_form(curl, request, readers);
  if (form) curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);

  curl_slist* resolve = nullptr;
  for (const auto& entry : options_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
    // form for sending one with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Headers libcurl would add on its own change what a signature covers; leave them out.
  headers = curl_slist_append(headers, "Expect:");
  // A form's Content-Type (with its boundary) is libcurl's own.
  if (!has_content_type && !form) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl only refers to the lists and the form, so they can be freed only once the transfer is
  // over.
  curl_slist_free_all(headers);
  if (resolve) curl_slist_free_all(resolve);
  if (form) {
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(form);
  }
  if (code != CURLE_OK) {
    curl_easy_cleanup(curl);  // a failed connection is not reused
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    Error error =
        Error::transport(fmt::format("{} {}: {}", request.method, shown_url(request.url), detail));
    // These codes mean no connection was made, so the request can't have taken effect. A timeout
    // isn't among them, as it can also strike after sending.
    error.unsent = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                   code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_UNSUPPORTED_PROTOCOL;
    // A 200 whose connection drops in the body sets this; a drop within the headers or in a 503's
    // body doesn't.
    error.body_failed = head.complete && head.status >= 200 && head.status < 300;
    return std::unexpected(std::move(error));
  }
  pool_->give_back(curl);
  response.status = int(status);
  return response;
}

// With 100 ms initial, base 2 and 15000 ms maximum, attempt 0 draws from 100 to 200 ms, attempt 6
// from 100 to 12800, and attempt 7 would reach 25600 but is capped at 15000. The generator is per
// thread, so it needs no lock.
std::chrono::milliseconds backoff_delay(const RetryConfig& config, size_t attempt) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  double low = double(config.initial_backoff.count());
  double high = std::min(double(config.max_backoff.count()),
                         low * std::pow(config.base, double(attempt + 1)));
  if (high <= low) return config.initial_backoff;
  std::uniform_real_distribution<double> pick(low, high);
  return std::chrono::milliseconds(int64_t(pick(random)));
}

bool is_retryable_status(int status) {
  return status == 408 || status == 429 || status >= 500;
}

// A refused connection, a 429 or a configuration error gives false; a timeout, a success whose
// body broke off or a 503 gives true.
bool outcome_unknown(const Result<HttpResponse>& response) {
  if (!response) return response.error().kind == ErrorKind::Transport && !response.error().unsent;
  return response->status >= 500;
}

SentResponse send_tracked(const HttpClient& client, const RetryConfig& config,
                          const std::function<Result<HttpRequest>()>& make_request,
                          const SendOptions& options) {
  auto start = std::chrono::steady_clock::now();
  SentResponse out;
  for (size_t attempt = 0;; ++attempt) {
    auto request = make_request();
    if (!request) {
      out.response = std::unexpected(request.error());
      return out;
    }
    auto response = client.send(*request);
    bool retry = false;
    if (!response) {
      retry = response.error().kind == ErrorKind::Transport &&
              (options.resend == Resend::Always || response.error().unsent) &&
              (options.resend_body_failures || !response.error().body_failed);
    } else if (options.resend == Resend::Always) {
      retry = is_retryable_status(response->status) ||
              (options.retryable && options.retryable(*response));
    } else {
      // 408 and 5xx alone aren't repeated here, since the service may have acted on the request;
      // options.retryable can still ask for it.
      retry = response->status == 429 || (options.retryable && options.retryable(*response));
    }
    // attempt counts from 0, so a max_retries of 10 allows 11 sends; the last result is returned
    // even if it is a failure.
    if (!retry || attempt >= config.max_retries ||
        std::chrono::steady_clock::now() - start > config.retry_timeout) {
      out.response = std::move(response);
      return out;
    }
    // Recorded only when another attempt follows, and never cleared: under Resend::Always a 503,
    // then a 429, then a 412 returns the 412 with the flag true.
    if (outcome_unknown(response)) out.earlier_attempt_unknown = true;
    auto wait = backoff_delay(config, attempt);
    base::log_debug(
        "cloud::http", "retrying {} {} after {} ms ({})", request->method, shown_url(request->url),
        wait.count(),
        response ? fmt::format("status {}", response->status) : response.error().to_string());
    std::this_thread::sleep_for(wait);
  }
}

Result<HttpResponse> send_with_retry(const HttpClient& client, const RetryConfig& config,
                                     const std::function<Result<HttpRequest>()>& make_request) {
  return send_tracked(client, config, make_request).response;
}

}  // namespace cloud
