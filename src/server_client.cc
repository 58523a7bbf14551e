/*
 * Sends a text to the service under the stored key and returns the vector it answers with.
 * `init_server` builds a client from the settings; `text_vectorize` puts the text into a GET
 * request, sends it through `ServerClient::send`, and passes a good answer to
 * `decode_vector_answer` and most failures to `map_error_response`. Error bodies go through
 * `decode_body_text`, which picks the charset from a byte-order mark first and the header second.
 * Failures travel as `AppError` values in the result.
 */
#include "src/server_client.h"

#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "src/base_url.h"

namespace zelvo_client {

namespace {

constexpr std::string_view kTarget = "zelvo_client::server";
// U+FFFD in UTF-8: three bytes, which `convert` makes room for before writing it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because `std::tolower` is undefined for negative values,
  // which bytes from 0x80 up are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::string_view rest = content_type.substr(start + 1);
    size_t end = rest.find(';');
    std::string_view param = trim(rest.substr(0, end));
    if (size_t eq = param.find('='); eq != std::string_view::npos) {
      if (lower(trim(param.substr(0, eq))) == "charset") {
        std::string_view value = trim(param.substr(eq + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return lower(value);
      }
    }
    // `end` counts from the start of `rest`, so it is shifted back to a place in `content_type`.
    // In "a;b=c;charset=x" the first semicolon is at 1 and `end` is 3, which gives 1 + 1 + 3 = 5,
    // the second semicolon.
    start = end == std::string_view::npos ? end : start + 1 + end;
  }
  return std::nullopt;
}

// The iconv name of a charset label; nothing for UTF-8. Latin-1 and ASCII labels read
// as windows-1252, as browsers read them, so that 0x80–0x9F give the printable letters
// that servers labelled that way actually send.
std::optional<std::string> iconv_name(std::string_view label) {
  static constexpr std::string_view kUtf8[] = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::string_view kWindows1252[] = {
      "iso-8859-1",   "iso8859-1", "latin1",   "l1",    "iso_8859-1", "us-ascii",  "ascii",
      "windows-1252", "cp1252",    "x-cp1252", "cp819", "ibm819",     "iso-ir-100"};
  for (auto name : kUtf8) {
    if (label == name) return std::nullopt;
  }
  for (auto name : kWindows1252) {
    if (label == name) return std::string("WINDOWS-1252");
  }
  // Without a stated byte order UTF-16 is read as little-endian; `decode_body_text` has dealt with
  // a byte-order mark before it asks here.
  if (label == "utf-16" || label == "utf-16le") return std::string("UTF-16LE");
  if (label == "utf-16be") return std::string("UTF-16BE");
  // Other labels go to iconv as they are; `convert` returns nothing for those it does not know.
  return std::string(label);
}

// `bytes` in the iconv charset `from` as UTF-8; each sequence that does not decode (one
// code unit) and an incomplete tail become U+FFFD. Nothing when iconv does not know `from`.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == iconv_t(-1)) return std::nullopt;
  // How far to step over a bad sequence. UTF-16 has to move by two bytes, or all later code units
  // would be read from their middle.
  const size_t unit = from.starts_with("UTF-16") ? 2 : 1;
  std::string out;
  // A first guess at the room needed, 36 bytes for an input of 10; the loop doubles it when that
  // is too little.
  out.resize(bytes.size() * 2 + 16);
  size_t used = 0;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    // Worked out anew in each round, since a resize may have moved the buffer.
    char* out_ptr = out.data() + used;
    size_t out_left = out.size() - used;
    size_t r = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    // iconv moves its pointers even when it fails, so whatever it converted before the stop is
    // counted here.
    used = out.size() - out_left;
    if (r != size_t(-1)) break;
    // Only the output was full: `in` already stands at the first unconverted character, so the
    // next round carries on there.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2);
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    if (errno == EILSEQ) {
      // In UTF-16LE the bytes 00 DC 41 00 start with an unpaired surrogate: two bytes are skipped,
      // and the output is U+FFFD followed by "A". The minimum keeps `in_left` from wrapping below
      // zero.
      const size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
      // Puts the converter back into its initial shift state, so that a stateful charset does not
      // carry the state of the bad sequence onward.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

std::unexpected<AppError> decoding_error(std::string why) {
  return std::unexpected(AppError::internal("error decoding response body: " + why));
}

}  // namespace

ServerOptions default_server_options() {
  ServerOptions options;
  options.base_url = service_base_url();
  return options;
}

namespace {

cloud::HttpOptions http_options(const ServerOptions& options) {
  cloud::HttpOptions http;
  // Only the local double is reached over plain http (the base URL refuses it elsewhere).
  http.allow_http = options.base_url.starts_with("http://127.0.0.1");
  http.connect_timeout = options.connect_timeout;
  http.timeout = options.transfer_timeout;
  http.user_agent = "zelvo";
  return http;
}

}  // namespace

// `client_` is built from the member `options_`, as the parameter has been moved from by then.
// This needs `options_` to be declared before `client_` in the class.
ServerClient::ServerClient(std::string apikey, ServerOptions options)
    : apikey_(std::move(apikey)), options_(std::move(options)), client_(http_options(options_)) {}

Result<cloud::HttpResponse> ServerClient::send(cloud::HttpRequest request) const {
  // The header never reaches a log: the HTTP client logs no headers and its error texts
  // hold only the method and the URL without its query.
  request.set_header("Authorization", "Bearer " + apikey_);
  auto response = client_.send(request);
  if (response) return std::move(*response);
  const cloud::Error& error = response.error();
  // Only a transport error from outside the body read passes the URL on; other failures are
  // reported without one.
  if (error.kind == cloud::ErrorKind::Transport && !error.body_failed) {
    return std::unexpected(app_error_from_http(request.url, error.message));
  }
  return std::unexpected(app_error_from_http(std::nullopt, error.message));
}

// A fixed text stands in for the key, so not even its length shows. The doubled braces are fmt's
// escape for single ones.
std::string ServerClient::debug_string() const {
  return fmt::format("ServerClient {{ apikey: \"<hidden>\", base_url: \"{}\" }}",
                     options_.base_url);
}

std::optional<nlohmann::json> read_apikey(const SettingsStore& store) {
  return store.get("apikey");
}

ServerClientRef init_server(const SettingsStore& store, const ServerOptions& options) {
  std::optional<nlohmann::json> key = read_apikey(store);
  // Logs whether a key was found, not the key itself.
  base::log_debug(kTarget, "init server, apikey found: {}", key.has_value());
  // A stored value that is not a string, such as 42 or null, counts like a missing key: the caller
  // gets a null client.
  if (!key || !key->is_string()) return nullptr;
  return std::make_shared<const ServerClient>(key->get<std::string>(), options);
}

// Keeps the unreserved characters of RFC 3986 and writes each other byte as % and two hex digits.
// "red car" becomes "red%20car", and an é, the bytes C3 A9, becomes "%C3%A9".
std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that `c >> 4` stays within 0 to 15 as an index into `kHex`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Reads one flat JSON array of numbers straight into floats, without building a tree:
// the answer is hundreds of numbers per search. Stops at the first value of another type.
class VectorReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<float> values;
  std::string why;  // set when a value had the wrong type

  bool null() override { return wrong("null"); }
  bool boolean(bool) override { return wrong("boolean"); }
  // JSON may write a whole number without a fraction, so integers are taken as well: [1, 0.5]
  // gives two floats.
  bool number_integer(number_integer_t v) override { return number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return wrong("string"); }
  bool binary(binary_t&) override { return wrong("binary"); }
  bool start_object(std::size_t) override { return wrong("object"); }
  // Not reached, as `start_object` has already stopped the parse; the interface demands an
  // override all the same.
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    // An array inside the array is refused, so the vector stays flat and the first `end_array` is
    // also the last.
    if (in_array_) return wrong("array");
    in_array_ = true;
    return true;
  }
  bool end_array() override { return true; }
  // Leaves `why` empty, by which `decode_vector_answer` tells broken JSON from a value of the
  // wrong type.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool number(double v) {
    if (!in_array_) return wrong("number");
    values.push_back(static_cast<float>(v));
    return true;
  }
  // Returning false stops the parser. The place decides the wording: {} gives "invalid type:
  // object, expected a sequence", while [1, "a"] gives "invalid type: string, expected f32".
  bool wrong(const char* type) {
    why = fmt::format("invalid type: {}, expected {}", type, in_array_ ? "f32" : "a sequence");
    return false;
  }
  bool in_array_ = false;
};

}  // namespace

Result<std::vector<float>> decode_vector_answer(std::string_view body) {
  VectorReader reader;
  const bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  // Tested before `ok`, because a wrong type makes the parse fail too and its more precise reason
  // would be lost.
  if (!reader.why.empty()) return decoding_error(std::move(reader.why));
  if (!ok) return decoding_error("not valid JSON");
  // `values` is a member, which a plain return would copy.
  return std::move(reader.values);
}

Result<std::vector<float>> text_vectorize(const ServerClient& client, std::string_view text) {
  const AppError too_long = AppError::internal("description too long");
  // Counts the raw bytes; percent-encoding can make the text up to three times as long in the URL.
  if (text.size() > kMaxVectorizeTextBytes) return std::unexpected(too_long);
  cloud::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}{}?text={}", client.base_url(), kTextVectorizePath,
                            percent_encode_query_value(text));
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(response.error());
  // Handled before the general mapping, so a refusal of the URL's length by the service reads the
  // same as the local limit.
  if (response->status == 414) return std::unexpected(too_long);
  if (!response->ok()) return std::unexpected(map_error_response(*response));
  return decode_vector_answer(response->body);
}

// 401 and 412 have fixed texts and their bodies are not read. Otherwise a 500 with the body "oops"
// gives "unknown error, status: 500 Internal Server Error, message: oops"; a status without a
// known phrase shows its number alone.
AppError map_error_response(const cloud::HttpResponse& response) {
  if (response.status == 401) return AppError::auth("apikey has been invalid");
  if (response.status == 412) return AppError::rights_limit("image_index count not enough");
  std::string body = decode_body_text(response.body, response.header("content-type").value_or(""));
  std::string status = std::to_string(response.status);
  if (auto reason = reason_phrase(response.status); !reason.empty()) {
    status += " ";
    status += reason;
  }
  return AppError::internal(fmt::format("unknown error, status: {}, message: {}", status, body));
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark decides over the header.
  if (body.starts_with("\xEF\xBB\xBF")) return base::repair_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) {
    return convert(body.substr(2), "UTF-16LE").value_or(std::string());
  }
  if (body.starts_with("\xFE\xFF")) {
    return convert(body.substr(2), "UTF-16BE").value_or(std::string());
  }
  std::optional<std::string> name;
  // `name` stays empty both without a charset parameter and for UTF-8; either way the bytes go
  // straight to the repair at the end.
  if (auto label = charset_of(content_type)) name = iconv_name(*label);
  if (name) {
    // When iconv does not know the charset, control falls through and the body is read as UTF-8
    // with repairs.
    if (auto text = convert(body, *name)) return base::repair_utf8(*text);
  }
  return base::repair_utf8(body);
}

// An empty result means that no phrase is known, and `map_error_response` then adds nothing after
// the number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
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
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 406:
      return "Not Acceptable";
    case 411:
      return "Length Required";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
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

}  // namespace zelvo_client
