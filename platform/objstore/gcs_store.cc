/*
 * Serves object store calls for one Google Cloud Storage bucket over HTTP. Operations build a URL
 * from the base URL and bucket, go through send_tracked, which adds the bearer token, and then
 * either parse the answer or turn it into an error carrying the service's own message. Conditional
 * puts and create-only copies rest on object generations, while multipart uploads lend callbacks
 * to the shared XML multipart code. The store holds only const options and an HTTP client, and
 * must be owned by a shared pointer, since listings and uploads keep it alive. The factories at
 * the end check the options before building it.
 */
#include "platform/objstore/gcs_store.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/result.h"
#include "platform/cloud/credentials.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"
#include "platform/objstore/internal/http_store.h"
#include "platform/objstore/internal/listing.h"
#include "platform/objstore/internal/xml_multipart.h"

namespace objstore {

namespace {

using json = nlohmann::json;
constexpr const char* kStoreName = "GCS";

// Finds the service's explanation in a failed answer, trying the JSON API's error object first and
// the XML API's Error element second, since both APIs are used here. A body of
// {"error":{"message":"Not Found"}} yields "Not Found"; a transport failure, an empty body or an
// unknown shape yields an empty string.
std::string service_detail(const cloud::Result<cloud::HttpResponse>& response) {
  if (!response || response->body.empty()) return {};
  // The false argument turns exceptions off: text that is not JSON gives a discarded value, which
  // fails is_object and falls through to the XML attempt.
  json doc = json::parse(response->body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    auto message = internal::json_string(kStoreName, doc["error"], "message");
    return message ? message->value_or("") : "(error message is not a string)";
  }
  if (auto xml = cloud::parse_xml(response->body); xml && xml->name == "Error") {
    return xml->child_text("Code").value_or("") + " " + xml->child_text("Message").value_or("");
  }
  return {};
}

Result<ObjectMeta> meta_from_json(const json& object) {
  return internal::gcs_meta_from_json(object);
}

// Shared ownership is a precondition: list and put_multipart_opts call shared_from_this, which
// throws when no shared_ptr owns the object.
class GcsStore final : public ObjectStore, public std::enable_shared_from_this<GcsStore> {
 public:
  GcsStore(GcsOptions options) : options_(std::move(options)), http_(options_.http) {}

  std::string to_string() const override {
    return fmt::format("GoogleCloudStorage({})", options_.bucket);
  }

  // The JSON API takes the object name as one path segment, so the name is percent-encoded. The
  // query comes without its question mark, which is added only when there is something to follow
  // it.
  std::string object_url(const Path& location, std::string_view query = {}) const {
    std::string out = fmt::format("{}/storage/v1/b/{}/o/{}", options_.base_url,
                                  cloud::percent_encode(options_.bucket),
                                  cloud::percent_encode(location.as_str()));
    if (!query.empty()) out += "?" + std::string(query);
    return out;
  }
  std::string xml_url(const Path& location, std::string_view query) const {
    return fmt::format("{}/{}/{}?{}", options_.base_url, cloud::percent_encode(options_.bucket),
                       cloud::percent_encode(location.as_str(), true), query);
  }

  cloud::Result<cloud::HttpResponse> send(cloud::HttpRequest request,
                                          const cloud::SendOptions& send_options = {}) const {
    return send_tracked(std::move(request), send_options).response;
  }

  // Sends with the configured retry settings and returns the tracked result, which put_opts needs
  // to settle a conditional write; send keeps only the response. The request is handed over as a
  // builder that captures by reference, so it relies on running before this function returns.
  cloud::SentResponse send_tracked(cloud::HttpRequest request,
                                   const cloud::SendOptions& send_options = {}) const {
    return cloud::send_tracked(
        http_, options_.retry,
        [&]() -> cloud::Result<cloud::HttpRequest> {
          // The header goes on a copy and the token is asked for at each build, so a rebuilt
          // request starts from the untouched original and carries whatever token the provider
          // gives at that moment.
          cloud::HttpRequest authorised = request;
          if (options_.token) {
            auto token = options_.token->token();
            // A token failure becomes the builder's error, so no request goes out without the
            // authorisation it was configured to have.
            if (!token) return std::unexpected(token.error());
            authorised.set_header("Authorization", "Bearer " + token->token);
          }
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
    std::string query = "uploadType=media&name=" + cloud::percent_encode(location.as_str());
    // Generation 0 matches only when no live object has this name, which makes the put
    // create-only.
    if (options.mode == PutMode::Create) query += "&ifGenerationMatch=0";
    if (options.mode == PutMode::Update) {
      // Refused before anything is sent: an entity tag cannot be expressed as ifGenerationMatch,
      // and dropping the condition would turn the update into an overwrite. With version 7 the
      // query ends in ifGenerationMatch=7.
      if (!options.update.version) {
        return std::unexpected(Error::generic(
            kStoreName, "conditional updates need the object's generation (version)"));
      }
      query += "&ifGenerationMatch=" + cloud::percent_encode(*options.update.version);
    }
    cloud::HttpRequest request{"POST",
                               fmt::format("{}/upload/storage/v1/b/{}/o?{}", options_.base_url,
                                           cloud::percent_encode(options_.bucket), query),
                               {},
                               payload.to_string()};
    request.set_header("Content-Type", options.content_type.value_or("application/octet-stream"));
    auto sent = send_tracked(std::move(request));
    const auto& response = sent.response;
    if (response && response->ok()) {
      json doc = json::parse(response->body, nullptr, false);
      auto meta = meta_from_json(doc);
      if (!meta) return std::unexpected(meta.error());
      // The new generation goes back as the version, ready to be passed as the condition of a
      // later update.
      return PutResult{meta->e_tag, meta->version};
    }
    // An overwrite sends no precondition, so its failure cannot mean a lost race and is reported
    // directly.
    if (options.mode == PutMode::Overwrite)
      return std::unexpected(error("put", location, response));
    // A conditional put may have landed although its answer was lost, in which case a retry meets
    // its own object and is refused. The conflict is therefore only a candidate, and the callback
    // below reads the object back to help decide.
    auto conflict =
        internal::write_conflict(options.mode, location, response, service_detail(response));
    // Media uploads carry no metadata of ours: the stored bytes tell the writer's own
    // landed attempt.
    return internal::settle_conditional_write(
        location, sent, std::move(conflict), error("put", location, response),
        [&]() -> Result<std::optional<PutResult>> {
          auto stored = get(location);
          // Absence and differing bytes both give nullopt, meaning no landed write of ours was
          // found, while any other read failure is passed on as an error. Equal bytes give a put
          // result with the stored tag and generation.
          if (!stored && stored.error().kind() == ErrorKind::NotFound) return std::nullopt;
          if (!stored) return std::unexpected(stored.error());
          if (stored->bytes.view() != payload.view()) return std::nullopt;
          return PutResult{stored->meta.e_tag, stored->meta.version};
        });
  }

  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const Path& location, const PutMultipartOptions& options) override;

  // Works in two requests: metadata first, against which the conditions and range are checked
  // here, then the bytes. A failed condition, a head request or an empty range ends after the
  // first.
  Result<GetResult> get_opts(const Path& location, const GetOptions& options) override {
    // Built with a leading ampersand that substr(1) strips again, because it is the first
    // parameter of the metadata URL: version 7 is sent as generation=7.
    std::string generation =
        options.version ? "&generation=" + cloud::percent_encode(*options.version) : "";
    // Metadata first: it answers head requests and carries the size and generation.
    auto meta_response =
        send({"GET", object_url(location, generation.empty() ? "" : generation.substr(1)), {}, {}});
    if (!meta_response || !meta_response->ok())
      return std::unexpected(error("get", location, meta_response));
    json doc = json::parse(meta_response->body, nullptr, false);
    QUARN_ASSIGN_OR_RETURN(ObjectMeta meta, meta_from_json(doc));
    GetResult result{meta, Range{0, meta.size}, {}};
    const std::string tag = meta.e_tag.value_or("");
    // A star asks only that the object exists, which the successful metadata answer has already
    // shown; for the same reason a star in if_none_match below fails.
    if (options.if_match && *options.if_match != "*" && *options.if_match != tag) {
      return std::unexpected(Error::precondition(location.as_str(), "entity tag " + tag));
    }
    if (options.if_none_match && (*options.if_none_match == "*" || *options.if_none_match == tag)) {
      return std::unexpected(Error::not_modified(location.as_str(), "entity tag " + tag));
    }
    // Equal times count as unmodified in both date checks: this one passes, and the
    // if_modified_since check below reports not modified.
    if (options.if_unmodified_since && meta.last_modified > *options.if_unmodified_since) {
      return std::unexpected(Error::precondition(location.as_str(), "modified since"));
    }
    if (options.if_modified_since && meta.last_modified <= *options.if_modified_since) {
      return std::unexpected(Error::not_modified(location.as_str(), "not modified since"));
    }
    if (options.range) {
      // Resolving against the size from the metadata turns the requested range into absolute
      // bounds, or returns the error if that fails.
      QUARN_ASSIGN_OR_RETURN(result.range, options.range->resolve(meta.size));
    }
    // Placed after the conditions and the range, so a head request is judged by the same rules as
    // a full read and differs only in leaving the bytes empty.
    if (options.head) return result;
    // HTTP byte ranges name an inclusive last byte and cannot express zero bytes, so an empty
    // object, with range 0 to 0, is answered without a second request.
    if (result.range.size() == 0) return result;
    // The bytes of exactly the generation whose metadata was read.
    cloud::HttpRequest request{
        "GET", object_url(location, "alt=media&generation=" + meta.version.value_or("")), {}, {}};
    // Without a generation in the metadata the parameter is left out altogether, as the URL built
    // above would end in an empty generation value.
    if (!meta.version) request.url = object_url(location, "alt=media");
    request.set_header(
        "Range", internal::range_header(GetRange::bounded(result.range.start, result.range.end)));
    auto response = send(std::move(request), internal::object_body_send_options());
    if (!response || !response->ok()) return std::unexpected(error("get", location, response));
    GetOptions bounded;
    bounded.range = GetRange::bounded(result.range.start, result.range.end);
    // Only the bytes are taken from this answer; the metadata and range in the result stay those
    // of the first one.
    QUARN_ASSIGN_OR_RETURN(GetResult body, internal::get_result_from_response(
                                               kStoreName, location, *response, bounded, ""));
    result.bytes = std::move(body.bytes);
    return result;
  }

  // Costs one metadata request, as get_opts returns before fetching bytes when the head flag is
  // set.
  Result<ObjectMeta> head(const Path& location) override {
    GetOptions options;
    options.head = true;
    QUARN_ASSIGN_OR_RETURN(GetResult result, get_opts(location, options));
    return std::move(result.meta);
  }

  Result<void> delete_object(const Path& location) override {
    auto response = send({"DELETE", object_url(location), {}, {}});
    if (response && response->ok()) return {};
    return std::unexpected(error("delete", location, response));
  }

  using Page = internal::ListPage;

  Result<Page> list_page(const std::optional<Path>& prefix, bool delimiter,
                         const std::string& token) const {
    std::string query = "maxResults=1000";
    // The added slash makes the prefix match whole path segments: prefix a is sent as a/, which
    // finds a/b.txt but not ab.txt. A root prefix is left out and lists the whole bucket.
    if (prefix && !prefix->is_root())
      query += "&prefix=" + cloud::percent_encode(prefix->as_str() + "/");
    if (delimiter) query += "&delimiter=%2F";
    // An empty token stands for the first page.
    if (!token.empty()) query += "&pageToken=" + cloud::percent_encode(token);
    auto response = send({"GET",
                          fmt::format("{}/storage/v1/b/{}/o?{}", options_.base_url,
                                      cloud::percent_encode(options_.bucket), query),
                          {},
                          {}});
    Path shown = prefix.value_or(Path());
    if (!response || !response->ok()) return std::unexpected(error("list", shown, response));
    return internal::parse_gcs_list_page(response->body);
  }

  StreamPtr<ObjectMeta> list(const std::optional<Path>& prefix) override {
    // The stream can be read after this call returns, so the callback owns a reference to the
    // store and a copy of the prefix.
    return internal::paged_listing([store = shared_from_this(), prefix](const std::string& token) {
      return store->list_page(prefix, false, token);
    });
  }

  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override {
    return internal::all_pages(
        [this, &prefix](const std::string& token) { return list_page(prefix, true, token); });
  }

  // Copies within the bucket by repeating the service's rewrite call, which may finish only part
  // of a large object and then returns a token to continue with. With create_only the first query
  // is ifGenerationMatch=0, and the next one ifGenerationMatch=0&rewriteToken= plus the token.
  Result<void> rewrite(const Path& from, const Path& to, bool create_only) {
    std::string query = create_only ? "ifGenerationMatch=0" : "";
    std::string token;
    for (int round = 0; round < 1000; ++round) {
      std::string full = query;
      if (!token.empty())
        full +=
            (full.empty() ? "" : "&") + std::string("rewriteToken=") + cloud::percent_encode(token);
      std::string url =
          fmt::format("{}/rewriteTo/b/{}/o/{}", object_url(from),
                      cloud::percent_encode(options_.bucket), cloud::percent_encode(to.as_str()));
      if (!full.empty()) url += "?" + full;
      auto response = send({"POST", url, {{"Content-Type", "application/json"}}, "{}"});
      // Status 412 means the destination exists only if this call set the condition, so it is
      // translated only for create_only.
      if (response && response->status == 412 && create_only) {
        return std::unexpected(Error::already_exists(to.as_str(), service_detail(response)));
      }
      if (!response || !response->ok()) return std::unexpected(error("copy", from, response));
      json doc = json::parse(response->body, nullptr, false);
      if (!doc.is_object())
        return std::unexpected(Error::generic(kStoreName, "rewrite answer is not a JSON object"));
      auto done = doc.find("done");
      if (done != doc.end() && !done->is_boolean())
        return std::unexpected(
            Error::generic(kStoreName, "unreadable rewrite answer: done is not true or false"));
      if (done != doc.end() && done->get<bool>()) return {};
      QUARN_ASSIGN_OR_RETURN(auto next_token,
                             internal::json_string(kStoreName, doc, "rewriteToken"));
      token = next_token.value_or("");
      // Going on with an empty token would start the rewrite afresh in every round, so it is an
      // error.
      if (token.empty())
        return std::unexpected(Error::generic(kStoreName, "unfinished rewrite without a token"));
    }
    return std::unexpected(Error::generic(kStoreName, "rewrite did not finish"));
  }

  Result<void> copy(const Path& from, const Path& to) override { return rewrite(from, to, false); }
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override {
    return rewrite(from, to, true);
  }

  // Must be declared before http_, whose initialiser reads options_.http; members are initialised
  // in declaration order.
  const GcsOptions options_;
  const cloud::HttpClient http_;
};

Result<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart_opts(
    const Path& location, const PutMultipartOptions& options) {
  // The callbacks below each hold this reference, so an upload can outlive the caller's own
  // pointer to the store.
  auto self = shared_from_this();
  internal::XmlMultipartTarget target{
      kStoreName,
      location.as_str(),
      [self](cloud::HttpRequest request, const cloud::SendOptions& send_options) {
        return self->send_tracked(std::move(request), send_options);
      },
      [self, location](std::string_view query) { return self->xml_url(location, query); },
      [self, location](std::string_view operation,
                       const cloud::Result<cloud::HttpResponse>& response) {
        return self->error(operation, location, response);
      },
      "x-goog-generation",
      false};
  return internal::start_xml_multipart(
      std::move(target), options.content_type.value_or("application/octet-stream"), "uploads");
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> new_gcs_store(GcsOptions options) {
  if (options.bucket.empty()) return std::unexpected(Error::generic(kStoreName, "no bucket given"));
  while (options.base_url.ends_with("/")) options.base_url.pop_back();
  auto parsed = cloud::parse_url(options.base_url);
  if (!parsed) return std::unexpected(Error::generic(kStoreName, parsed.error().to_string()));
  // Plain http would carry the bearer token unencrypted, so it takes an explicit opt-in.
  if (parsed->scheme == "http" && !options.http.allow_http) {
    return std::unexpected(Error::generic(
        kStoreName, "base URL " + options.base_url + " is plain http; set allow_http"));
  }
  return std::make_shared<GcsStore>(std::move(options));
}

// Settings have an order of precedence: google_bucket beats the bucket in the URL, an inline key
// beats a key file, and a static token beats both. With none of the credentials the token stays
// unset and requests go out unauthenticated.
Result<std::shared_ptr<ObjectStore>> new_gcs_store_from_config(std::string_view url,
                                                               const StoreConfig& config,
                                                               cloud::RetryConfig retry) {
  GcsOptions options;
  options.retry = retry;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  if (url.starts_with("gs://")) {
    std::string_view rest = url.substr(5);
    options.bucket = std::string(rest.substr(0, rest.find('/')));
  } else if (!url.empty()) {
    return std::unexpected(
        Error::generic(kStoreName, "not a Google Cloud Storage URL: " + std::string(url)));
  }
  if (auto bucket = value("google_bucket")) options.bucket = *bucket;
  if (auto base = value("google_base_url")) options.base_url = *base;
  QUARN_ASSIGN_OR_RETURN(options.http, http_options_from_config(config));
  std::optional<std::string> key_json = value("google_service_account_key");
  if (!key_json) {
    auto path = value("google_service_account");
    if (!path) path = value("google_application_credentials");
    if (path) {
      // The file is read before the static token is looked at, so an unreadable path fails even
      // when a token is configured too.
      std::ifstream in(*path);
      if (!in)
        return std::unexpected(
            Error::generic(kStoreName, "cannot read the service account key " + *path));
      std::stringstream text;
      text << in.rdbuf();
      key_json = text.str();
    }
  }
  if (auto token = value("google_storage_token")) {
    options.token = cloud::static_token(*token);
  } else if (key_json) {
    // The token exchange gets its own client with the same HTTP options as the store, so
    // allow_http covers the token endpoint as well.
    auto provider =
        cloud::service_account_token(*key_json, std::make_shared<cloud::HttpClient>(options.http));
    if (!provider) return std::unexpected(Error::generic(kStoreName, provider.error().to_string()));
    options.token = *provider;
  }
  return new_gcs_store(std::move(options));
}

}  // namespace objstore
