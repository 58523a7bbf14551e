#pragma once

// `ServerClient`: the client of the remote vectorising service. Every request carries
// "Authorization: Bearer " + the API key; the key appears in no log record, error text or
// debug text. Each client has its own connection cache, which its requests reuse.
//
// Requests have a connect and a transfer time-out, so that a service that never answers
// cannot hold the caller (and the lock it holds on the client) for ever; an expired
// request is `Network` with its URL.
//
// A `ServerClient` is immutable and safe to share between threads; requests may run on
// one client from many threads at once.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/http.h"
#include "src/error.h"
#include "src/settings_store.h"

namespace zelvo_client {

inline constexpr std::string_view kTextVectorizePath = "/api/text_vectorize/v1";
inline constexpr std::string_view kImageIndexesPath = "/api/image_indexes/v1";
// The page's key check; the native side only asks whether the service answers.
inline constexpr std::string_view kCheckApikeyPath = "/api/check_apikey/v1";

struct ServerOptions {
  std::string base_url;  // an origin without a trailing slash (see base_url.h)
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds transfer_timeout{std::chrono::minutes(5)};
};

// The process's base URL and the default time-outs.
ServerOptions default_server_options();

class ServerClient {
 public:
  ServerClient(std::string apikey, ServerOptions options);
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  const std::string& apikey() const { return apikey_; }
  const std::string& base_url() const { return options_.base_url; }
  const ServerOptions& options() const { return options_; }

  // Sends `request` (its URL complete) with the Authorization header. A request that got
  // no answer is `Network` with `request.url`; a success answer whose body broke off is
  // `Internal` with the client's text; a refused URL is `Internal`. Any status is an answer.
  Result<cloud::HttpResponse> send(cloud::HttpRequest request) const;

  // ServerClient { apikey: "<hidden>", base_url: "…" }
  std::string debug_string() const;

 private:
  const std::string apikey_;
  const ServerOptions options_;
  cloud::HttpClient client_;
};

using ServerClientRef = std::shared_ptr<const ServerClient>;

// The stored `apikey` value, of any JSON type, copied under the store's lock.
std::optional<nlohmann::json> read_apikey(const SettingsStore& store);

// A client when `apikey` holds a JSON string; nothing otherwise. Never fails. Writes a
// Debug record (target zelvo_client::server) saying whether a key was found.
ServerClientRef init_server(const SettingsStore& store,
                            const ServerOptions& options = default_server_options());

// Every byte but A–Z a–z 0–9 - . _ ~ as %XX (upper-case hexadecimal).
std::string percent_encode_query_value(std::string_view text);

// The longest text `text_vectorize` sends, in UTF-8 bytes. The text travels in the URL,
// percent-encoded (up to three characters a byte), and servers refuse URLs of more than
// about 8 KB; the page's search box holds 500 characters, at most 2,000 bytes.
inline constexpr size_t kMaxVectorizeTextBytes = 2000;

// The embedding of `text`, from "/api/text_vectorize/v1?text=…". A longer text than
// kMaxVectorizeTextBytes, or one the service refuses as too long (414), is `Internal`
// "description too long"; nothing is sent for the first.
Result<std::vector<float>> text_vectorize(const ServerClient& client, std::string_view text);

// A success body as one JSON array of numbers, each as a 32-bit float; otherwise
// `Internal` "error decoding response body: <why>".
Result<std::vector<float>> decode_vector_answer(std::string_view body);

// The AppError of an answer whose status is not a success: 401 `Auth` "apikey has been
// invalid" and 412 `RightsLimit` "image_index count not enough" without reading the
// body; otherwise `Internal` "unknown error, status: <code> <reason>, message: <body>".
AppError map_error_response(const cloud::HttpResponse& response);

// A body as UTF-8 text: the charset parameter of `content_type` (else UTF-8), overridden
// by a byte-order mark at the start (UTF-8, UTF-16LE, UTF-16BE, which is dropped); bytes
// that do not decode become U+FFFD. An unknown charset reads as UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// "Internal Server Error" for 500, and so on; "" for an unknown status.
std::string_view reason_phrase(int status);

}  // namespace zelvo_client
