/*
 * Implements the object store interface on the REST API of Azure Blob Storage. A store is built
 * from options, or from a URL plus configuration, and turns operations into HTTP requests that
 * pass through one sending path, where every attempt is dated and authorised afresh. Shared key
 * signatures are computed over the finished headers and URL, so nothing may alter a request after
 * signing. Multipart uploads are block uploads: parts are sent under ids derived from their index
 * and become a blob only when the block list is committed. Store members stay constant after
 * construction, while an upload guards its own progress with a mutex.
 */
#include "platform/objstore/azure_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/result.h"
#include "platform/cloud/sigv4.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"
#include "platform/objstore/internal/http_store.h"
#include "platform/objstore/internal/listing.h"
#include "platform/objstore/internal/upload_state.h"

namespace objstore {

namespace {

constexpr const char* kStoreName = "MicrosoftAzure";
constexpr const char* kApiVersion = "2021-08-06";
constexpr const char* kEmulatorAccount = "devstoreaccount1";
// Metadata written with conditional puts (see internal::new_write_token); metadata names
// are identifiers here, without dashes.
constexpr const char* kWriteTokenHeader = "x-ms-meta-writetoken";
constexpr const char* kEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The cast to unsigned char in the lambda is needed because `std::tolower` is undefined for
// negative values, which bytes above 0x7f would be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Builds the service's own explanation for error messages. The header is preferred because replies
// to HEAD have no body; the XML `Code` only fills in when the header is absent. Only the first
// line of the message is kept, since the service puts request id and time on the lines after it.
// With no response at all the result is empty.
std::string service_detail(const cloud::Result<cloud::HttpResponse>& response) {
  if (!response) return {};
  std::string code = response->header("x-ms-error-code").value_or("");
  if (auto doc = cloud::parse_xml(response->body); doc && doc->name == "Error") {
    if (code.empty()) code = doc->child_text("Code").value_or("");
    auto message = doc->child_text("Message").value_or("");
    return code + " " + message.substr(0, message.find('\n'));
  }
  return code;
}

class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  // `http_` is built from `options_` and not from the parameter, which has been moved from by
  // then. This works because `options_` is declared before `http_`, and members are initialised in
  // order of declaration.
  AzureStore(AzureOptions options, std::string endpoint, std::string key)
      : options_(std::move(options)),
        endpoint_(std::move(endpoint)),
        key_(std::move(key)),
        http_(options_.http) {
    if (options_.sas_token) {
      sas_ = *options_.sas_token;
      // A SAS copied from a portal often starts with "?". `url()` adds its own separator, so the
      // mark is dropped here.
      if (sas_.starts_with("?")) sas_.erase(0, 1);
    }
  }

  std::string to_string() const override {
    return fmt::format("MicrosoftAzure {{ account: {}, container: {} }}", options_.account,
                       options_.container);
  }

  // An empty blob name addresses the container itself, as listing needs. The SAS goes last and is
  // joined with "&" if there is already a query: "comp=blocklist" becomes "?comp=blocklist&" plus
  // the SAS. `query` must arrive already percent-encoded, as it is inserted unchanged.
  std::string url(const std::string& blob, std::string_view query = {}) const {
    std::string out = endpoint_ + "/" + options_.container;
    if (!blob.empty()) out += "/" + cloud::percent_encode(blob, true);
    std::string full_query(query);
    if (!sas_.empty()) full_query += (full_query.empty() ? "" : "&") + sas_;
    if (!full_query.empty()) out += "?" + full_query;
    return out;
  }

  // Completes the request in place. The order matters: trimming, date, version and length all come
  // before the signature, which covers them. An account key takes precedence over a bearer token;
  // with neither, no Authorization header is added and access rests on the SAS in the URL, if
  // there is one.
  Result<void> authorise(cloud::HttpRequest& request) const {
    // The service reads header values without their outer blanks: sign and send them so.
    for (auto& [name, value] : request.headers) {
      // For " a " `first` is 1 and the last non-blank is also at 1, so the substring has length 1
      // and gives "a". A value of blanks only has no such position and becomes empty.
      size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos
                  ? std::string()
                  : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    }
    request.set_header("x-ms-date", internal::format_http_date(std::chrono::system_clock::now()));
    request.set_header("x-ms-version", kApiVersion);
    // GET and HEAD go out without a length. For the other methods it is set even when the body is
    // empty, as for a copy, where the header says 0 but the signature uses an empty field.
    if (request.method != "GET" && request.method != "HEAD") {
      request.set_header("Content-Length", std::to_string(request.body.size()));
    }
    if (!key_.empty()) {
      std::string signature = internal::base64_encode(
          cloud::hmac_sha256(key_, azure_string_to_sign(request, options_.account)));
      request.set_header("Authorization", "SharedKey " + options_.account + ":" + signature);
    } else if (options_.bearer_token) {
      request.set_header("Authorization", "Bearer " + *options_.bearer_token);
    }
    return {};
  }

  cloud::Result<cloud::HttpResponse> send(cloud::HttpRequest request,
                                          const cloud::SendOptions& send_options = {}) const {
    return send_tracked(std::move(request), send_options).response;
  }

  // Returns the response together with what the sender recorded about the attempts, which
  // `put_opts` needs to settle a doubtful conditional write. Other operations use `send`, which
  // keeps the response only.
  cloud::SentResponse send_tracked(cloud::HttpRequest request,
                                   const cloud::SendOptions& send_options = {}) const {
    return cloud::send_tracked(
        http_, options_.retry,
        [&]() -> cloud::Result<cloud::HttpRequest> {
          // The captured request stays unsigned, and each call works on a copy. A retry after a
          // long wait therefore carries a current `x-ms-date` and a matching signature instead of
          // stale ones.
          cloud::HttpRequest authorised = request;
          (void)authorise(authorised);
          return authorised;
        },
        send_options);
  }

  Error error(std::string_view operation, const Path& location,
              const cloud::Result<cloud::HttpResponse>& response) const {
    return internal::http_error(kStoreName, operation, location, response,
                                service_detail(response));
  }

  Result<PutResult> put_opts(const Path& location, Bytes payload,
                             const PutOptions& options) override {
    cloud::HttpRequest request{"PUT", url(location.as_str()), {}, payload.to_string()};
    request.set_header("x-ms-blob-type", "BlockBlob");
    if (options.content_type) request.set_header("Content-Type", *options.content_type);
    // Must run before the request is moved into the sender: it adds the condition headers and, for
    // conditional modes, the write token. The token is kept to compare with the stored metadata
    // below.
    QUARN_ASSIGN_OR_RETURN(std::string token, internal::set_put_conditions(
                                                  kStoreName, request, options, kWriteTokenHeader));
    auto sent = send_tracked(std::move(request));
    const auto& response = sent.response;
    if (response && response->ok())
      return PutResult{response->header("etag"), response->header("x-ms-version-id")};
    // An unconditional overwrite has no conflict to tell apart, so its failure is reported
    // directly.
    if (options.mode == PutMode::Overwrite)
      return std::unexpected(error("put", location, response));
    auto conflict =
        internal::write_conflict(options.mode, location, response, service_detail(response));
    // A conditional put whose reply was lost may have succeeded, and its retry then fails against
    // its own result. The callback looks at the blob: a stored token equal to ours means the write
    // did land and yields its result, while a 404 or a different token yields `nullopt`. If the
    // HEAD itself fails, that error is returned, as the outcome cannot be known.
    return internal::settle_conditional_write(
        location, sent, std::move(conflict), error("put", location, response),
        [&]() -> Result<std::optional<PutResult>> {
          auto head = send({"HEAD", url(location.as_str()), {}, {}});
          if (head && head->status == 404) return std::nullopt;
          if (!head || !head->ok()) return std::unexpected(error("head", location, head));
          if (head->header(kWriteTokenHeader) != token) return std::nullopt;
          return PutResult{head->header("etag"), head->header("x-ms-version-id")};
        });
  }

  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override;

  Result<GetResult> get_opts(const Path& location, const GetOptions& given) override {
    GetOptions options = given;
    if (options.range && options.range->kind == GetRange::Kind::Suffix && !options.head) {
      // The service takes no suffix ranges: find the size first.
      GetOptions head = options;
      // With `head` set the nested call skips this branch, so the recursion is one level deep. The
      // range is cleared because only the size and tag are wanted.
      head.head = true;
      head.range.reset();
      QUARN_ASSIGN_OR_RETURN(GetResult meta, get_opts(location, head));
      // Turns the suffix into absolute positions: the last 100 bytes of a blob of 1000 become 900
      // to 1000, end exclusive.
      QUARN_ASSIGN_OR_RETURN(Range range, options.range->resolve(meta.meta.size));
      // An empty range has no form as an HTTP byte range, so the answer is made from the metadata
      // without a second request.
      if (range.size() == 0) {
        meta.range = range;
        return meta;
      }
      options.range = GetRange::bounded(range.start, range.end);
      // Ties the GET to the blob version that was measured. If the blob is replaced between the
      // two requests, the condition fails instead of returning bytes at positions computed for
      // another size. A condition given by the caller is kept.
      if (meta.meta.e_tag && !options.if_match) options.if_match = meta.meta.e_tag;
    }
    std::string query;
    if (options.version) query = "versionid=" + cloud::percent_encode(*options.version);
    cloud::HttpRequest request{
        options.head ? "HEAD" : "GET", url(location.as_str(), query), {}, {}};
    // A range spanning the whole object is left out, making it a plain GET. The `x-ms-` form of
    // the header is covered by the signature through the canonical headers, not through the Range
    // field.
    if (options.range && !options.head && !internal::is_whole_object(*options.range))
      request.set_header("x-ms-range", internal::range_header(*options.range));
    internal::set_condition_headers(request, options);
    auto response = send(std::move(request), internal::object_body_send_options());
    // 416 means the range lies outside the blob. A HEAD with the same conditions fetches the real
    // size, and `refused_range` decides from it and the original error what the caller gets.
    if (response && response->status == 416 && options.range) {
      GetOptions head = options;
      head.head = true;
      head.range.reset();
      return internal::refused_range(*options.range, get_opts(location, head),
                                     error("get", location, response));
    }
    if (!response || !response->ok()) return std::unexpected(error("get", location, response));
    return internal::get_result_from_response(kStoreName, location, *response, options,
                                              "x-ms-version-id");
  }

  Result<void> delete_object(const Path& location) override {
    auto response = send({"DELETE", url(location.as_str()), {}, {}});
    if (response && response->ok()) return {};
    return std::unexpected(error("delete", location, response));
  }

  using Page = internal::ListPage;

  // Fetches one page; an empty marker asks for the first.
  Result<Page> list_page(const std::optional<Path>& prefix, bool delimiter,
                         const std::string& marker) const {
    std::string query = "restype=container&comp=list";
    // The added slash makes the prefix match whole path segments: "a" finds "a/x" but not "ab/x".
    // The root is sent as no prefix, since "/" would match no ordinary blob name.
    if (prefix && !prefix->is_root())
      query += "&prefix=" + cloud::percent_encode(prefix->as_str() + "/");
    if (delimiter) query += "&delimiter=%2F";
    if (!marker.empty()) query += "&marker=" + cloud::percent_encode(marker);
    auto response = send({"GET", url("", query), {}, {}});
    Path shown = prefix.value_or(Path());
    if (!response || !response->ok()) return std::unexpected(error("list", shown, response));
    return internal::parse_azure_list_page(response->body);
  }

  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    // The stream fetches pages after this method has returned, so the callback owns a reference to
    // the store and a copy of the prefix.
    return internal::paged_listing([store = shared_from_this(), prefix](const std::string& marker) {
      return store->list_page(prefix, false, marker);
    });
  }

  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    // All pages are collected before this call returns, so capturing `this` and the prefix by
    // reference is enough here.
    return internal::all_pages(
        [this, &prefix](const std::string& marker) { return list_page(prefix, true, marker); });
  }

  // Server-side copy: no blob data passes through this process. `create_only` asks the service to
  // refuse an existing target, and the resulting 409 is mapped to `already_exists`; without the
  // flag a 409 stays an ordinary error.
  Result<void> copy_blob(const Path& from, const Path& to, bool create_only) {
    cloud::HttpRequest request{"PUT", url(to.as_str()), {}, {}};
    // The source must be readable by the service: the SAS travels in its URL.
    request.set_header("x-ms-copy-source", url(from.as_str()));
    if (create_only) request.set_header("If-None-Match", "*");
    auto response = send(std::move(request));
    if (response && response->status == 409 && create_only) {
      return std::unexpected(Error::already_exists(to.as_str(), service_detail(response)));
    }
    if (!response || !response->ok()) return std::unexpected(error("copy", from, response));
    // Copies within an account usually finish at once; otherwise wait for the status.
    std::string status = response->header("x-ms-copy-status").value_or("success");
    // Waits at most 600 times 50 ms, about 30 seconds plus the time of the requests, and blocks
    // the calling thread meanwhile. The status is read from the target blob, and a missing header
    // counts as success. A copy still pending at the end falls through to the error below with
    // "pending" in its text.
    for (int attempt = 0; status == "pending" && attempt < 600; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto head = send({"HEAD", url(to.as_str()), {}, {}});
      if (!head || !head->ok()) return std::unexpected(error("copy", to, head));
      status = head->header("x-ms-copy-status").value_or("success");
    }
    if (status != "success")
      return std::unexpected(Error::generic(kStoreName, "copy ended with status " + status));
    return {};
  }

  Result<void> copy(const Path& from, const Path& to) override {
    return copy_blob(from, to, false);
  }
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    return copy_blob(from, to, true);
  }

  const AzureOptions options_;
  const std::string endpoint_;
  const std::string key_;  // decoded account key, empty without one
  std::string sas_;        // constant after construction
  const cloud::HttpClient http_;
};

// Collects the parts of one upload. It shares ownership of the store, so an upload remains usable
// after the caller has let go of the store itself.
class AzureUpload final : public MultipartUpload {
 public:
  AzureUpload(std::shared_ptr<const AzureStore> store, Path location,
              std::optional<std::string> content_type)
      : store_(std::move(store)),
        location_(std::move(location)),
        content_type_(std::move(content_type)) {
    // One generator per thread avoids a lock around the shared state. The random number becomes
    // part of the block ids, which keeps two uploads to the same blob from overwriting each
    // other's blocks.
    thread_local std::mt19937_64 random{std::random_device{}()};
    upload_ = random();
  }

  // Every block id of a blob must have the same length.
  std::string block_id(size_t index) const {
    // Zero padding gives 32 hex digits for every index, so the encoded length is constant. Index 1
    // ends in 0000000000000001 and index 255 in 00000000000000ff. Encoding the index also makes a
    // repeated part reuse its id and replace the earlier block.
    return internal::base64_encode(fmt::format("{:016x}{:016x}", upload_, index));
  }

  Result<void> put_part(size_t part_index, Bytes data) override {
    {
      // The lock covers the state check only and is released before the request, so several parts
      // can be sent at the same time.
      std::lock_guard lock(mu_);
      QUARN_TRY(state_.check_open());
    }
    // Base64 of 32 bytes ends in "=", and such characters have to be escaped inside a query value.
    std::string query = "comp=block&blockid=" + cloud::percent_encode(block_id(part_index));
    auto response =
        store_->send({"PUT", store_->url(location_.as_str(), query), {}, data.to_string()});
    if (!response || !response->ok())
      return std::unexpected(store_->error("put block", location_, response));
    std::lock_guard lock(mu_);
    // Parts may finish in any order. If part 2 is first, the vector becomes false, false, true,
    // and `complete` refuses until 0 and 1 have arrived too. A part is marked only after the
    // service has accepted it.
    if (part_index >= present_.size()) present_.resize(part_index + 1, false);
    present_[part_index] = true;
    return {};
  }

  Result<PutResult> complete() override {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    {
      std::lock_guard lock(mu_);
      QUARN_TRY(state_.check_open());
      // The ids are rebuilt from the indices, so the blob is assembled in index order no matter
      // when the parts were sent. `Latest` tells the service to take the uncommitted block of that
      // id before a committed one.
      for (size_t i = 0; i < present_.size(); ++i) {
        if (!present_[i])
          return std::unexpected(
              Error::generic(kStoreName, fmt::format("missing part {} of the upload", i)));
        body += "<Latest>" + block_id(i) + "</Latest>";
      }
    }
    body += "</BlockList>";
    cloud::HttpRequest request{"PUT", store_->url(location_.as_str(), "comp=blocklist"), {}, body};
    request.set_header("Content-Type", "application/xml");
    // The request's own Content-Type describes the XML body; the type to store with the blob
    // travels in this separate header.
    if (content_type_) request.set_header("x-ms-blob-content-type", *content_type_);
    auto response = store_->send(std::move(request));
    if (!response || !response->ok())
      return std::unexpected(store_->error("put block list", location_, response));
    std::lock_guard lock(mu_);
    // Reached only after a successful commit; a failed one returns earlier and leaves the state
    // untouched.
    state_.completed();
    return PutResult{response->header("etag"), response->header("x-ms-version-id")};
  }

  // Blocks never committed are dropped by the service after a week; what matters is that
  // this upload can no longer be completed.
  Result<void> abort() override {
    // Purely local: no request is sent. The state change makes later `check_open` calls refuse,
    // and clearing `present_` drops the record of the parts.
    std::lock_guard lock(mu_);
    QUARN_TRY(state_.check_abort());
    state_.aborted();
    present_.clear();
    return {};
  }

 private:
  std::shared_ptr<const AzureStore> store_;
  const Path location_;
  const std::optional<std::string> content_type_;
  uint64_t upload_ = 0;
  std::mutex mu_;
  std::vector<bool> present_;                // guarded by mu_
  internal::UploadState state_{kStoreName};  // guarded by mu_
};

// Defined after `AzureUpload` because it constructs one, while that class in turn calls members of
// the store. Starting an upload sends no request, so problems with the container or credentials
// first show when a part is sent.
Result<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart_opts(
    const Path& location, const PutMultipartOptions& options) {
  return std::make_unique<AzureUpload>(shared_from_this(), location, options.content_type);
}

}  // namespace

// Builds the text that the Shared Key scheme signs: the method, eleven standard headers one per
// line, the `x-ms-` headers and the resource. Absent headers still take up their empty line, so
// the order and number of fields in the format must not change. The service builds the same text
// from what it receives, and a single differing byte makes it reject the request.
std::string azure_string_to_sign(const cloud::HttpRequest& request, std::string_view account) {
  auto header = [&](std::string_view name) { return request.header(name).value_or(""); };
  std::string length = header("Content-Length");
  // The service expects an empty field for a zero length, although the header itself is sent as 0.
  if (length == "0") length.clear();
  // The map provides the required order by lower-case name. Each entry ends in a newline, which is
  // why the resource follows it in the format without a separator.
  std::map<std::string, std::string> ms_headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (key.starts_with("x-ms-")) ms_headers[key] = value;
  }
  std::string canonical_headers;
  for (const auto& [name, value] : ms_headers) canonical_headers += name + ":" + value + "\n";

  auto url = cloud::parse_url(request.url);
  // The account is put before the URL path even when the path already starts with it, as with the
  // emulator's endpoint; there the name appears twice, as the scheme demands.
  std::string resource = "/" + std::string(account) + (url ? url->path : "");
  std::map<std::string, std::vector<std::string>> query;
  if (url && !url->query.empty()) {
    size_t start = 0;
    // `end` is the next "&" or the end of the query, and stepping past the last pair makes `start`
    // exceed the size, which ends the loop. Empty pairs are skipped, and a name without "=" gets
    // an empty value.
    while (start <= url->query.size()) {
      size_t end = url->query.find('&', start);
      if (end == std::string::npos) end = url->query.size();
      std::string_view pair = std::string_view(url->query).substr(start, end - start);
      size_t eq = pair.find('=');
      if (!pair.empty()) {
        query[lower(cloud::percent_decode(pair.substr(0, eq)))].push_back(
            eq == std::string_view::npos ? "" : cloud::percent_decode(pair.substr(eq + 1)));
      }
      start = end + 1;
    }
  }
  // Parameters come out sorted by name with decoded values: "restype=container&comp=list" adds the
  // lines "comp:list" and "restype:container". Values of a repeated name are sorted and joined by
  // commas.
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    resource += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) resource += (i ? "," : "") + values[i];
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}{}", request.method,
                     header("Content-Encoding"), header("Content-Language"), length,
                     header("Content-MD5"), header("Content-Type"), header("Date"),
                     header("If-Modified-Since"), header("If-Match"), header("If-None-Match"),
                     header("If-Unmodified-Since"), header("Range"), canonical_headers, resource);
}

// Checks the options before anything is sent, so mistakes surface as errors here rather than at
// the first request. The result must be owned by a `shared_ptr`, because listing and multipart
// uploads call `shared_from_this`.
Result<std::shared_ptr<ObjectStore>> new_azure_store(AzureOptions options) {
  if (options.account.empty())
    return std::unexpected(Error::generic(kStoreName, "no account name given"));
  if (options.container.empty())
    return std::unexpected(Error::generic(kStoreName, "no container given"));
  std::string endpoint =
      options.endpoint.value_or(fmt::format("https://{}.blob.core.windows.net", options.account));
  while (endpoint.ends_with("/")) endpoint.pop_back();
  auto parsed = cloud::parse_url(endpoint);
  if (!parsed) return std::unexpected(Error::generic(kStoreName, parsed.error().to_string()));
  // Plain http has to be allowed explicitly, since a SAS or bearer token would otherwise cross the
  // network unencrypted.
  if (parsed->scheme == "http" && !options.http.allow_http) {
    return std::unexpected(
        Error::generic(kStoreName, "endpoint " + endpoint + " is plain http; set allow_http"));
  }
  std::string key;
  if (options.account_key) {
    // The signature uses the decoded bytes as HMAC key. An empty result is refused as well,
    // because an empty `key_` means that no key was given and would silently switch signing off.
    auto decoded = internal::base64_decode(*options.account_key);
    if (!decoded || decoded->empty())
      return std::unexpected(Error::generic(kStoreName, "the account key is not base64"));
    key = std::move(*decoded);
  }
  return std::make_shared<AzureStore>(std::move(options), std::move(endpoint), std::move(key));
}

// Fills the options from the URL first and the configuration second, then hands over to
// `new_azure_store` for the checks. A URL without "://" contributes nothing, and account and
// container then have to come from the configuration.
Result<std::shared_ptr<ObjectStore>> new_azure_store_from_config(std::string_view url,
                                                                 const StoreConfig& config,
                                                                 cloud::RetryConfig retry) {
  AzureOptions options;
  options.retry = retry;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = url.substr(0, scheme_end);
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (scheme == "abfs" || scheme == "abfss") {
      size_t at = authority.find('@');
      options.container = std::string(authority.substr(0, at));
      if (at != std::string_view::npos) {
        std::string_view host = authority.substr(at + 1);
        options.account = std::string(host.substr(0, host.find('.')));
      }
    } else if (scheme == "az" || scheme == "azure" || scheme == "adl") {
      options.container = std::string(authority);
    } else {
      return std::unexpected(Error::generic(kStoreName, "not an Azure URL: " + std::string(url)));
    }
  }
  // What the URL names wins over the configuration, which may come from unrelated
  // environment variables (a stray CONTAINER_NAME must not send writes elsewhere).
  if (auto container = value("azure_container_name"); container && options.container.empty())
    options.container = *container;
  if (auto account = value("azure_storage_account_name"); account && options.account.empty())
    options.account = *account;
  QUARN_ASSIGN_OR_RETURN(options.http, http_options_from_config(config));
  bool emulator = parse_bool(value("azure_storage_use_emulator").value_or("false")).value_or(false);
  if (emulator) {
    // The account must be settled before the default endpoint is built, since the emulator takes
    // the account name from the path and not from the host.
    if (options.account.empty()) options.account = kEmulatorAccount;
    options.endpoint =
        value("azure_storage_endpoint").value_or("http://127.0.0.1:10000/" + options.account);
    options.account_key = value("azure_storage_account_key").value_or(kEmulatorKey);
    // Set after `http_options_from_config`, so it overrides the configuration; the default
    // emulator endpoint is plain http and would be refused otherwise.
    options.http.allow_http = true;
  } else {
    options.endpoint = value("azure_storage_endpoint");
    options.account_key = value("azure_storage_account_key");
  }
  options.sas_token = value("azure_storage_sas_key");
  options.bearer_token = value("azure_storage_token");
  // Runs after all credentials have been read, so it also drops the emulator's default key.
  // Requests then go out anonymously, which suits publicly readable containers.
  if (parse_bool(value("azure_skip_signature").value_or("false")).value_or(false)) {
    options.account_key.reset();
    options.sas_token.reset();
    options.bearer_token.reset();
  }
  return new_azure_store(std::move(options));
}

}  // namespace objstore
