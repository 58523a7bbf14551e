/*
 * Implements ObjectStore on the S3 REST interface. A method builds an HttpRequest on an address
 * from url and passes it to send or send_tracked, which retry and sign a fresh copy for each
 * attempt; the answer is then parsed by shared helpers or turned into an Error. Conditional writes
 * take one more step: when a refusal may stem from an earlier attempt that landed, the stored
 * object is looked at to settle it. The store's own members are const, and the factories at the
 * end check the settings before building one.
 */
#include "platform/objstore/s3_store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <mutex>

#include "platform/base/log.h"
#include "platform/base/result.h"
#include "platform/cloud/encoding.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"
#include "platform/objstore/internal/http_store.h"
#include "platform/objstore/internal/listing.h"
#include "platform/objstore/internal/xml_multipart.h"

namespace objstore {

namespace {

constexpr const char* kStoreName = "S3";
constexpr size_t kDeleteBatch = 1000;
// Metadata written with conditional puts (see internal::new_write_token).
constexpr const char* kWriteTokenHeader = "x-amz-meta-write-token";

// The service's error code and message from an error answer, when it has one.
std::string service_detail(const cloud::Result<cloud::HttpResponse>& response) {
  // Gives an empty string when no answer came, when it has no body, as with HEAD, or when the body
  // is not an Error document, so callers can use the result without testing it.
  if (!response || response->body.empty()) return {};
  auto doc = cloud::parse_xml(response->body);
  if (!doc || doc->name != "Error") return {};
  return fmt::format("{} {}", doc->child_text("Code").value_or(""),
                     doc->child_text("Message").value_or(""));
}

// Has to be owned by a shared_ptr, as new_s3_store creates it: streams and multipart uploads keep
// the store alive through shared_from_this, which throws otherwise.
class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  S3Store(S3Options options, cloud::Url endpoint)
      : options_(std::move(options)), endpoint_(std::move(endpoint)), http_(options_.http) {}

  std::string to_string() const override { return fmt::format("AmazonS3({})", options_.bucket); }

  // The URL of a key ("" for the bucket) with an optional query.
  std::string url(const std::string& key, std::string_view query = {}) const {
    // A Path's own text may hold percent signs, and these are encoded once more: key "z%25q"
    // travels as "z%2525q", so the service's single decoding gives back the key's text.
    std::string path = cloud::percent_encode(key, true);
    std::string out;
    // For bucket b, host h and key k this gives "b.h/k", and the other branch "h/b/k". With the
    // empty key the address ends in a slash.
    if (options_.virtual_hosted_style) {
      cloud::Url host = endpoint_;
      host.host = options_.bucket + "." + host.host;
      out = host.origin() + "/" + path;
    } else {
      out = endpoint_.origin() + endpoint_.path + "/" + options_.bucket + "/" + path;
    }
    if (!query.empty()) out += "?" + std::string(query);
    return out;
  }

  // Sends `request` (signed afresh on each attempt), with retries.
  cloud::Result<cloud::HttpResponse> send(cloud::HttpRequest request,
                                          const cloud::SendOptions& send_options = {}) const {
    return send_tracked(std::move(request), send_options).response;
  }

  cloud::SentResponse send_tracked(cloud::HttpRequest request,
                                   const cloud::SendOptions& send_options = {}) const {
    return cloud::send_tracked(
        http_, options_.retry,
        [&]() -> cloud::Result<cloud::HttpRequest> {
          // Runs once per attempt. Working on a copy leaves the captured request unsigned, so a
          // retry does not start from the headers of an earlier signature, and asking the provider
          // here lets a retry pick up a renewed credential.
          cloud::HttpRequest signed_request = request;
          if (options_.skip_signature) return signed_request;
          auto credential = options_.credentials->credential();
          if (!credential) return std::unexpected(credential.error());
          // The time is taken per attempt, since S3 refuses a signature whose date is too far from
          // its own clock.
          cloud::SigningOptions signing{options_.region, "s3", std::chrono::system_clock::now(),
                                        true, options_.unsigned_payload};
          auto signed_ok = cloud::sign_request(signed_request, *credential, signing);
          if (!signed_ok) return std::unexpected(signed_ok.error());
          return signed_request;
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
    if (options.content_type) request.set_header("Content-Type", *options.content_type);
    // Refused before anything is sent; ignoring the mode would turn a conditional write into a
    // plain overwrite.
    if (options.mode != PutMode::Overwrite && !options_.conditional_put) {
      return std::unexpected(Error::not_supported("conditional put is disabled for this S3 store"));
    }
    QUARN_ASSIGN_OR_RETURN(std::string token, internal::set_put_conditions(
                                                  kStoreName, request, options, kWriteTokenHeader));
    auto sent = send_tracked(std::move(request));
    const auto& response = sent.response;
    if (response && response->ok()) {
      return PutResult{response->header("etag"), response->header("x-amz-version-id")};
    }
    // An overwrite has no condition to settle: a 409 is reported as a precondition failure and
    // other failures as a put error.
    if (options.mode == PutMode::Overwrite) {
      if (response && response->status == 409) {
        return std::unexpected(Error::precondition(
            location.as_str(), "conflicting write: " + service_detail(response)));
      }
      return std::unexpected(error("put", location, response));
    }
    // An update of a missing object fails its condition, as on every other store.
    auto conflict =
        internal::write_conflict(options.mode, location, response, service_detail(response));
    // Suppose the first attempt stores the object but its answer is lost, and the retry is refused
    // with 412 because the object now exists. written_by then finds this call's token on the
    // object, which shows that the write it collided with was its own.
    return internal::settle_conditional_write(
        location, sent, std::move(conflict), error("put", location, response),
        [&]() -> Result<std::optional<PutResult>> { return written_by(location, token); });
  }

  // The stored object's PutResult when it carries `token`, std::nullopt otherwise.
  Result<std::optional<PutResult>> written_by(const Path& location,
                                              const std::string& token) const {
    // A 404 means there is no object to carry the token. Other failures are returned as errors and
    // not as std::nullopt, because they leave open whose object is there.
    auto response = send({"HEAD", url(location.as_str()), {}, {}});
    if (response && response->status == 404) return std::nullopt;
    if (!response || !response->ok()) return std::unexpected(error("head", location, response));
    if (response->header(kWriteTokenHeader) != token) return std::nullopt;
    return PutResult{response->header("etag"), response->header("x-amz-version-id")};
  }

  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override;

  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override {
    cloud::HttpRequest request{options.head ? "HEAD" : "GET", url(location.as_str()), {}, {}};
    if (options.version) request.url += "?versionId=" + cloud::percent_encode(*options.version);
    // A HEAD has no body to cut. A range over the whole object is left out, since an empty object
    // has no byte that could satisfy it and S3 would answer 416.
    if (options.range && !options.head && !internal::is_whole_object(*options.range))
      request.set_header("Range", internal::range_header(*options.range));
    internal::set_condition_headers(request, options);
    auto response = send(std::move(request), internal::object_body_send_options());
    // The object is looked up with a HEAD so that refused_range can judge the range against it.
    // The copied options keep version and conditions but have no range, so the nested call cannot
    // come back into this branch.
    if (response && response->status == 416 && options.range) {
      GetOptions head = options;
      head.head = true;
      head.range.reset();
      return internal::refused_range(*options.range, get_opts(location, head),
                                     error("get", location, response));
    }
    if (!response || !response->ok()) return std::unexpected(error("get", location, response));
    return internal::get_result_from_response(kStoreName, location, *response, options,
                                              "x-amz-version-id");
  }

  // S3 answers 204 for a key that does not exist, so deleting a missing object succeeds.
  Result<void> delete_object(const Path& location) override {
    auto response = send({"DELETE", url(location.as_str()), {}, {}});
    if (response && response->ok()) return {};
    return std::unexpected(error("delete", location, response));
  }

  // One DeleteObjects request for up to 1000 keys; the result per key in input order.
  std::vector<Result<Path>> delete_batch(const std::vector<Path>& batch) const {
    // Quiet makes the answer list failures alone, which is why a key absent from failed below
    // counts as deleted. batch must not be empty, since the failure path names its first entry.
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (const Path& path : batch)
      body += "<Object><Key>" + cloud::xml_escape(path.as_str()) + "</Key></Object>";
    body += "</Delete>";
    cloud::keep_crypto_for_process();
    // Content-MD5 is the base64 of the raw digest bytes, not of their hex form; S3 checks the
    // received key list against it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(body.data(), body.size(), digest, &digest_size, EVP_md5(), nullptr);
    cloud::HttpRequest request{"POST", url("", "delete="), {}, body};
    request.set_header("Content-Type", "application/xml");
    request.set_header("Content-MD5", internal::base64_encode(std::string_view(
                                          reinterpret_cast<char*>(digest), digest_size)));
    auto response = send(std::move(request));
    std::vector<Result<Path>> out;
    if (!response || !response->ok()) {
      // A failed request says nothing about single keys, so the same error is repeated to keep one
      // result per input path.
      Error failure = error("delete", batch.front(), response);
      for (size_t i = 0; i < batch.size(); ++i) out.push_back(std::unexpected(failure));
      return out;
    }
    std::map<std::string, std::string> failed;
    auto doc = cloud::parse_xml(response->body);
    if (!doc) {
      // Which keys went is unknown: none is reported deleted.
      Error failure =
          Error::generic(kStoreName, "unreadable DeleteObjects answer: " + doc.error().to_string());
      for (size_t i = 0; i < batch.size(); ++i) out.push_back(std::unexpected(failure));
      return out;
    }
    // Failures are looked up by key, so the order of the answer does not matter: for a, b, c with
    // an Error for b the result is a, failure, c.
    for (const auto* item : doc->find_all("Error")) {
      failed[item->child_text("Key").value_or("")] =
          item->child_text("Code").value_or("") + " " + item->child_text("Message").value_or("");
    }
    for (const Path& path : batch) {
      auto it = failed.find(path.as_str());
      if (it == failed.end()) {
        out.push_back(path);
      } else {
        out.push_back(std::unexpected(
            Error::generic(kStoreName, "delete " + path.as_str() + ": " + it->second)));
      }
    }
    return out;
  }

  // Nothing is deleted until the stream is pulled. The state owns the input and holds the store,
  // so the stream may outlive the caller's handles. 2500 paths go out as requests of 1000, 1000
  // and 500 keys, with results in input order.
  StreamPtr<Path> delete_stream(StreamPtr<Path> locations) override {
    struct State {
      std::shared_ptr<const S3Store> store;
      StreamPtr<Path> input;
      std::vector<Result<Path>> ready;
      size_t next = 0;
      bool input_done = false;
    };
    auto state =
        std::make_shared<State>(State{shared_from_this(), std::move(locations), {}, 0, false});
    return function_stream<Path>([state]() -> std::optional<Result<Path>> {
      // A loop, because a refill can come back empty: when the input ends right after a full
      // batch, the next round reads no path, sets input_done and leaves through std::nullopt.
      while (state->next >= state->ready.size()) {
        if (state->input_done) return std::nullopt;
        state->ready.clear();
        state->next = 0;
        std::vector<Path> batch;
        while (batch.size() < kDeleteBatch) {
          auto item = state->input->next();
          if (!item) {
            state->input_done = true;
            break;
          }
          if (!item->has_value()) {
            // Flush what came before the error, then report it.
            if (!batch.empty()) {
              auto done = state->store->delete_batch(batch);
              state->ready.insert(state->ready.end(), done.begin(), done.end());
              // Keeps the check after the loop from sending the same batch again. input_done stays
              // false, so later pulls go on reading behind the error.
              batch.clear();
            }
            state->ready.push_back(std::unexpected(item->error()));
            break;
          }
          batch.push_back(std::move(**item));
        }
        if (!batch.empty()) {
          auto done = state->store->delete_batch(batch);
          state->ready.insert(state->ready.end(), done.begin(), done.end());
        }
      }
      return std::move(state->ready[state->next++]);
    });
  }

  using Page = internal::ListPage;

  Result<Page> list_page(const std::optional<Path>& prefix, bool delimiter,
                         const std::string& token,
                         const std::optional<std::string>& start_after) const {
    std::string query = "list-type=2";
    if (!token.empty()) query += "&continuation-token=" + cloud::percent_encode(token);
    if (delimiter) query += "&delimiter=%2F";
    // The slash makes the prefix match whole segments: "t" lists "t/x" but not "tab/x". The root
    // sends no prefix, as keys made from a Path do not begin with a slash.
    if (prefix && !prefix->is_root())
      query += "&prefix=" + cloud::percent_encode(prefix->as_str() + "/");
    if (start_after) query += "&start-after=" + cloud::percent_encode(*start_after);
    Path shown = prefix.value_or(Path());
    auto response = send({"GET", url("", query), {}, {}});
    if (!response || !response->ok()) return std::unexpected(error("list", shown, response));
    return internal::parse_s3_list_page(response->body);
  }

  StreamPtr<ObjectMeta> paged_list(const std::optional<Path>& prefix,
                                   std::optional<std::string> start_after) {
    // The closure owns the store and copies of the arguments, since pages may be fetched after
    // this method has returned. start_after goes out with each page, next to the token.
    return internal::paged_listing(
        [store = shared_from_this(), prefix, start_after](const std::string& token) {
          return store->list_page(prefix, false, token, start_after);
        });
  }

  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    return paged_list(prefix, {});
  }

  // start-after is exclusive, so the offset's own key is not listed.
  StreamPtr<ObjectMeta> list_with_offset(const std::optional<Path>& prefix,
                                         const Path& offset) override {
    return paged_list(prefix, offset.as_str());
  }

  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    // References are enough here: the result is a complete ListResult, so the pages are fetched
    // before this returns.
    return internal::all_pages([this, &prefix](const std::string& token) {
      return list_page(prefix, true, token, std::nullopt);
    });
  }

  // A server-side copy; create-only with If-None-Match.
  Result<void> copy_object(const Path& from, const Path& to, bool create_only) {
    cloud::HttpRequest request{"PUT", url(to.as_str()), {}, {}};
    // The source travels in a header, with its key percent-encoded as in a URL. Both keys lie in
    // this store's bucket.
    request.set_header("x-amz-copy-source",
                       "/" + options_.bucket + "/" + cloud::percent_encode(from.as_str(), true));
    if (create_only) request.set_header("If-None-Match", "*");
    auto sent = send_tracked(std::move(request));
    const auto& response = sent.response;
    if (response && response->ok()) {
      // S3 can begin a 200 answer before the copy is done and then report a failure in the body,
      // so the status alone does not prove success.
      if (auto embedded = internal::embedded_error(*response)) {
        return std::unexpected(
            Error::generic(kStoreName, "copy " + from.as_str() + ": " + *embedded));
      }
      return {};
    }
    // Without a condition a retried copy just writes the target again, so there is nothing to
    // settle.
    if (!create_only) return std::unexpected(error("copy", from, response));
    auto conflict =
        internal::write_conflict(PutMode::Create, to, response, service_detail(response));
    // A copy of a single-part object keeps its entity tag: the same tag on both sides is
    // this copy's landed earlier attempt.
    auto settled = internal::settle_conditional_write(
        to, sent, std::move(conflict), error("copy", from, response),
        [&]() -> Result<std::optional<PutResult>> {
          // The write token of put_opts is no help here, as a copy keeps the source's metadata by
          // default; entity tags are compared instead. A missing target or a source without a tag
          // settles as not written by this copy, while other failures of either lookup are
          // returned as errors.
          QUARN_ASSIGN_OR_RETURN(ObjectMeta source, head(from));
          auto target = head(to);
          if (!target && target.error().kind() == ErrorKind::NotFound) return std::nullopt;
          if (!target) return std::unexpected(target.error());
          if (!source.e_tag || source.e_tag != target->e_tag) return std::nullopt;
          return PutResult{target->e_tag, target->version};
        });
    if (!settled) return std::unexpected(settled.error());
    return {};
  }

  Result<void> copy(const Path& from, const Path& to) override {
    return copy_object(from, to, false);
  }

  // Refused up front, since without If-None-Match the copy would replace an existing target.
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    if (!options_.conditional_put) {
      return std::unexpected(
          Error::not_supported("copy_if_not_exists needs conditional puts on S3"));
    }
    return copy_object(from, to, true);
  }

  // Must stay declared before http_, which the constructor builds from options_.http: members are
  // initialised in declaration order, and the parameter has been moved from by then.
  const S3Options options_;
  const cloud::Url endpoint_;
  const cloud::HttpClient http_;
};

Result<std::unique_ptr<MultipartUpload>> S3Store::put_multipart_opts(
    const Path& location, const PutMultipartOptions& options) {
  // The upload outlives this call, so its callbacks hold the store through self and own copies of
  // the key and location. They lend the helper this class's signing, addressing and error text.
  auto self = shared_from_this();
  internal::XmlMultipartTarget target{
      kStoreName,
      location.as_str(),
      [self](cloud::HttpRequest request, const cloud::SendOptions& send_options) {
        return self->send_tracked(std::move(request), send_options);
      },
      [self, key = location.as_str()](std::string_view query) { return self->url(key, query); },
      [self, location](std::string_view operation,
                       const cloud::Result<cloud::HttpResponse>& response) {
        return self->error(operation, location, response);
      },
      "x-amz-version-id",
      true};
  return internal::start_xml_multipart(std::move(target), options.content_type, "uploads=");
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> new_s3_store(S3Options options) {
  if (options.bucket.empty()) return std::unexpected(Error::generic(kStoreName, "no bucket given"));
  // A null provider is accepted only together with skip_signature, because send_tracked otherwise
  // dereferences it without a test.
  if (!options.skip_signature && !options.credentials) {
    return std::unexpected(Error::generic(kStoreName, "no credential provider given"));
  }
  std::string endpoint =
      options.endpoint.value_or(fmt::format("https://s3.{}.amazonaws.com", options.region));
  while (endpoint.ends_with("/")) endpoint.pop_back();
  auto parsed = cloud::parse_url(endpoint);
  if (!parsed) return std::unexpected(Error::generic(kStoreName, parsed.error().to_string()));
  if (parsed->scheme == "http" && !options.http.allow_http) {
    return std::unexpected(
        Error::generic(kStoreName, "endpoint " + endpoint + " is plain http; set allow_http"));
  }
  return std::make_shared<S3Store>(std::move(options), std::move(*parsed));
}

// Settings come in layers: the bucket from url, then the entries of config, which win over it,
// then credentials. The result still passes the checks of new_s3_store, so an empty url is
// accepted as long as aws_bucket names the bucket.
Result<std::shared_ptr<ObjectStore>> new_s3_store_from_config(
    std::string_view url, const StoreConfig& config, cloud::CredentialProviderPtr credentials,
    cloud::RetryConfig retry) {
  S3Options options;
  options.retry = retry;
  if (url.starts_with("s3://") || url.starts_with("s3a://")) {
    std::string_view rest = url.substr(url.find("://") + 3);
    options.bucket = std::string(rest.substr(0, rest.find('/')));
  } else if (!url.empty()) {
    return std::unexpected(Error::generic(kStoreName, "not an S3 URL: " + std::string(url)));
  }
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  // A missing key means false, but text that is not a boolean is an error, so a typing mistake
  // does not pass for false.
  auto flag = [&](const char* key) -> Result<bool> {
    auto text = value(key);
    if (!text) return false;
    auto parsed = parse_bool(*text);
    if (!parsed)
      return std::unexpected(
          Error::generic(kStoreName, fmt::format("invalid value \"{}\" for {}", *text, key)));
    return *parsed;
  };
  if (auto bucket = value("aws_bucket")) options.bucket = *bucket;
  options.region = value("aws_region").value_or(value("aws_default_region").value_or("us-east-1"));
  options.endpoint = value("aws_endpoint");
  QUARN_ASSIGN_OR_RETURN(options.virtual_hosted_style, flag("aws_virtual_hosted_style_request"));
  QUARN_ASSIGN_OR_RETURN(options.skip_signature, flag("aws_skip_signature"));
  QUARN_ASSIGN_OR_RETURN(options.unsigned_payload, flag("aws_unsigned_payload"));
  QUARN_ASSIGN_OR_RETURN(bool imdsv1_fallback, flag("aws_imdsv1_fallback"));
  // When the key is absent, conditional_put keeps the default of S3Options.
  if (auto put = value("aws_conditional_put")) {
    std::string mode = cloud::ascii_lower(*put);
    if (mode == "etag") {
      options.conditional_put = true;
    } else if (mode == "disabled" || mode == "none") {
      options.conditional_put = false;
    } else {
      return std::unexpected(
          Error::generic(kStoreName, "unknown aws_conditional_put \"" + *put + "\""));
    }
  }
  QUARN_ASSIGN_OR_RETURN(options.http, http_options_from_config(config));
  // An explicit provider wins, then a complete pair of static keys; with one half missing, the
  // default chain is used. With skip_signature and neither of the first two, credentials stays
  // null, which new_s3_store accepts.
  if (credentials) {
    options.credentials = std::move(credentials);
  } else if (auto key_id = value("aws_access_key_id"), secret = value("aws_secret_access_key");
             key_id && secret) {
    options.credentials =
        cloud::static_credentials({*key_id, *secret, value("aws_session_token"), std::nullopt});
  } else if (!options.skip_signature) {
    cloud::ChainEndpoints endpoints;
    endpoints.instance_metadata = value("aws_metadata_endpoint");
    endpoints.imdsv1_fallback = imdsv1_fallback;
    auto env = cloud::process_env();
    if (auto relative = value("aws_container_credentials_relative_uri")) {
      // Answers one variable from config and passes other names on to the previous lookup. inner
      // is a copy taken before env is reassigned; capturing env by reference would make the
      // closure call itself.
      env = [inner = env,
             relative = *relative](std::string_view name) -> std::optional<std::string> {
        if (name == "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") return relative;
        return inner(name);
      };
    }
    // A separate copy, so that plain http and the short timeout apply to the metadata client and
    // not to the store's. Away from a cloud machine the metadata address may not answer, and the
    // timeout bounds that wait.
    cloud::HttpOptions metadata_http = options.http;
    metadata_http.allow_http = true;  // the metadata endpoints are plain http by design
    metadata_http.connect_timeout = std::chrono::seconds(1);
    options.credentials = cloud::default_credential_chain(
        env, std::make_shared<cloud::HttpClient>(metadata_http), endpoints, options.region);
  }
  return new_s3_store(std::move(options));
}

// Sends one unsigned HEAD straight through the client, so it needs no credentials and does not use
// the store's retries.
Result<std::string> s3_bucket_region(std::string_view bucket, const cloud::HttpOptions& http,
                                     std::optional<std::string> endpoint) {
  cloud::HttpClient client(http);
  std::string url = endpoint ? *endpoint + "/" + std::string(bucket)
                             : fmt::format("https://{}.s3.amazonaws.com", bucket);
  auto response = client.send({"HEAD", url, {}, {}});
  Path shown = Path::from(bucket);
  if (!response)
    return std::unexpected(internal::http_error(kStoreName, "bucket region", shown, response));
  // Read before the status is judged: S3 names the region on refusals such as 403 and on redirects
  // too, so a bucket the caller may not read still gives its region.
  if (auto region = response->header("x-amz-bucket-region")) return *region;
  if (response->status == 404) {
    return std::unexpected(Error::not_found(std::string(bucket), "bucket not found"));
  }
  return std::unexpected(internal::http_error(kStoreName, "bucket region", shown, response));
}

}  // namespace objstore
