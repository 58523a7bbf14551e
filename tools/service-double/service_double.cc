/*
 * Builds vectors from words and serves them over HTTP on a background thread, with settings that
 * make the answers fail on demand. A complete request is recorded first, then passes common_fault,
 * which may write the answer itself; only after that does the endpoint check the credentials and
 * compute its result. Test threads and handler threads share the settings, the recorded requests
 * and the counters under mu_, and changed_ wakes whoever waits for a new request, a release or the
 * stop. Keys, labels and faults can be changed while the server runs, because handlers read them
 * anew for each request.
 */
#include "tools/service-double/service_double.h"

#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

namespace service_double {

namespace {

// Moves the state on by a fixed step and returns a scrambled copy of it, so repeated calls on one
// variable give a repeatable sequence that depends only on the starting value.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// "Red car-2" gives "red", "car" and "2"; text without letters or digits gives an empty list.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character does not split its
    // word. The unsigned type keeps such bytes in the range isalnum accepts.
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(char(std::tolower(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word starts.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The prefix match is exact, including case and the single space. A missing header or another
// scheme gives an empty token.
std::string bearer_token(const httplib::Request& request) {
  std::string value = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.starts_with(kBearer)) return value.substr(kBearer.size());
  return {};
}

nlohmann::json floats(const std::vector<float>& values) {
  // Starting from an explicit array makes an empty vector print as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (float v : values) out.push_back(v);
  return out;
}

}  // namespace

ServiceDouble::ServiceDouble(int dimension) : dimension_(dimension) {
  server_.Get("/api/text_vectorize/v1",
              [this](const httplib::Request& req, httplib::Response& res) {
                text_vectorize(req, res);
                count_answer();
              });
  // Read through a content reader, which keeps the parts in the order they were sent.
  server_.Post("/api/image_indexes/v1", [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    httplib::MultipartFormDataItems form;
    bool whole;
    if (req.is_multipart_form_data()) {
      // The first callback opens a part and the second appends to the last one opened, since a
      // part's content may come in several chunks.
      whole = reader(
          [&](const httplib::MultipartFormData& part) {
            form.push_back(part);
            return true;
          },
          [&](const char* data, size_t length) {
            form.back().content.append(data, length);
            return true;
          });
    } else {
      // A body that is not multipart is read and dropped; the request then goes on with an empty
      // form, which without a fault or a refusal is answered with [].
      whole = reader([](const char*, size_t) { return true; });
    }
    if (whole) {
      image_indexes(req, form, res);
    } else {
      res.status = 400;  // a body that broke off is not recorded
    }
    count_answer();
  });
  server_.Get("/api/check_apikey/v1", [this](const httplib::Request& req, httplib::Response& res) {
    check_apikey(req, res);
    count_answer();
  });
}

ServiceDouble::~ServiceDouble() {
  stop();
}

void ServiceDouble::start(int port) {
  server_.set_tcp_nodelay(true);
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // The port is bound before this thread exists, so port_ is already set when the server begins to
  // accept connections.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under mu_ so that a handler between testing its condition and going to sleep
// cannot miss the wake-up. The joinable test lets the destructor call this again after an explicit
// stop.
void ServiceDouble::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();  // hanging and delayed answers end before the server joins them
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void ServiceDouble::add_key(std::string key, std::string token) {
  std::lock_guard lock(mu_);
  tokens_by_key_.insert_or_assign(std::move(key), std::move(token));
}

void ServiceDouble::register_label(std::string sha256_hex, std::string label) {
  std::lock_guard lock(mu_);
  labels_.insert_or_assign(std::move(sha256_hex), std::move(label));
}

void ServiceDouble::set_fault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

void ServiceDouble::set_error_body(std::string body) {
  std::lock_guard lock(mu_);
  error_body_ = std::move(body);
}

void ServiceDouble::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void ServiceDouble::redirect_once(std::string location) {
  std::lock_guard lock(mu_);
  redirect_ = std::move(location);
}

// Counting up, where a flag would stay set, frees just the answers hanging now; a request that
// arrives later under the same fault hangs again.
void ServiceDouble::release() {
  {
    std::lock_guard lock(mu_);
    ++release_epoch_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> ServiceDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ServiceDouble::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void ServiceDouble::count_answer() {
  std::lock_guard lock(mu_);
  ++answered_;
}

void ServiceDouble::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// The lock is given up while waiting, so handlers can go on recording. The count is of requests
// held at present, so clear_requests starts it again from zero.
bool ServiceDouble::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Word order has no effect beyond float rounding, and a repeated word weighs more. Text without
// words gives a vector of zeros.
std::vector<float> ServiceDouble::vector_of(std::string_view text) const {
  std::vector<float> sum(size_t(dimension_), 0.0f);
  for (const std::string& word : words_of(text)) {
    uint64_t state = 1469598103934665603ull;
    // Multiplying after each byte makes the seed depend on the order of the letters, so "ab" and
    // "ba" start different sequences.
    for (unsigned char c : word) state = (state ^ c) * 1099511628211ull;
    // The shift keeps 53 bits, which a double holds exactly; dividing by 2^53 gives 0 up to 1, and
    // the scaling turns that into -1 up to 1. A middle value of 0.75 becomes 0.5.
    for (float& v : sum) v += float(double(splitmix(state) >> 11) / double(1ull << 53) * 2.0 - 1.0);
  }
  double norm = 0;
  for (float v : sum) norm += double(v) * v;
  // Skipping a zero norm avoids a division by zero that would fill the vector with NaN.
  if (norm > 0) {
    for (float& v : sum) v = float(v / std::sqrt(norm));
  }
  return sum;
}

std::string ServiceDouble::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, two digits a byte: 0x0a becomes "0a", and the 32-byte digest 64 characters.
    // Labels are looked up by this exact spelling.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Runs before any delay or fault, so a test can wait for a request whose answer is still hanging.
// Only the sizes of the parts are kept, not their bytes.
void ServiceDouble::record(const httplib::Request& request,
                           const httplib::MultipartFormDataItems& form) {
  RecordedRequest entry;
  entry.method = request.method;
  entry.path = request.path;
  entry.target = request.target;
  // Testing for the parameter first keeps an absent text (no value) apart from an empty one.
  if (request.has_param("text")) entry.text = request.get_param_value("text");
  entry.authorization = request.get_header_value("Authorization");
  for (const auto& part : form) {
    entry.part_names.push_back(part.name);
    if (part.name == "rename") {
      entry.rename = part.content;
      continue;
    }
    entry.parts.push_back({part.name, part.filename, part.content_type, part.content.size()});
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

// Compares with the tokens that check_apikey hands out, not with the keys, hence the walk over the
// map's values. It locks mu_ itself, so the caller must not hold it.
bool ServiceDouble::authorised(const httplib::Request& request, std::string* token_out) {
  std::string token = bearer_token(request);
  if (token_out) *token_out = token;
  std::lock_guard lock(mu_);
  if (tokens_by_key_.empty()) return true;
  for (const auto& [key, known] : tokens_by_key_) {
    if (known == token) return true;
  }
  return false;
}

// The order decides which setting wins: delay, then hang, then redirection, then the other faults.
// True means the endpoint must still write its answer; this is also the result for TooFewAnswers
// and ShortVec, which the endpoints apply to their own data.
bool ServiceDouble::common_fault(httplib::Response& response, bool body_answer) {
  std::unique_lock lock(mu_);
  if (delay_.count() > 0) changed_.wait_for(lock, delay_, [&] { return stopping_; });
  // Read after the delay, so a fault set while a request is held back still applies to it.
  const Fault fault = fault_;
  if (fault == Fault::Hang) {
    const uint64_t epoch = release_epoch_;
    changed_.wait(lock, [&] { return stopping_ || release_epoch_ != epoch; });
    response.status = 500;
    response.set_content("released", "text/plain");
    return false;
  }
  // Copied under the lock, because the switch below runs without it.
  const std::string body = error_body_;
  if (redirect_) {
    response.status = 302;
    response.set_header("Location", *redirect_);
    // Cleared under the same lock that read it, so two requests at once cannot both be redirected.
    // A hanging request returns earlier and leaves the redirection for a later one.
    redirect_.reset();
    return false;
  }
  lock.unlock();
  switch (fault) {
    case Fault::Unauthorized:
      response.status = 401;
      response.set_content("{\"msg\":\"unauthorised\"}", "application/json");
      return false;
    case Fault::RightsLimit:
      response.status = 412;
      response.set_content("{\"msg\":\"no allowance left\"}", "application/json");
      return false;
    case Fault::ServerError:
      response.status = 500;
      response.set_content(body, "text/plain");
      return false;
    case Fault::NoContent:
      response.status = 204;
      return false;
    case Fault::UriTooLong:
      response.status = 414;
      return false;
    case Fault::BadJson:
      response.status = 200;
      response.set_content("[0.5, oops", "application/json");
      return false;
    case Fault::Latin1:
      response.status = 500;
      response.set_content("caf\xe9 cr\xe8me", "text/plain; charset=ISO-8859-1");
      return false;
    case Fault::Cut:
      response.status = 200;
      response.set_content_provider(
          1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("[0.5, 1", 7);
            return false;  // closes the connection with the body unfinished
          });
      return false;
    case Fault::Pieces:
      response.status = 200;
      response.set_chunked_content_provider(
          "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
              sink.done();
            } else {
              sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
            }
            return true;
          });
      return false;
    default:
      break;
  }
  (void)body_answer;
  return true;
}

void ServiceDouble::text_vectorize(const httplib::Request& request, httplib::Response& response) {
  record(request);
  if (!common_fault(response, true)) return;
  if (!authorised(request, nullptr)) {
    response.status = 401;
    response.set_content("invalid apikey", "text/plain");
    return;
  }
  std::vector<float> vec = vector_of(request.get_param_value("text"));
  bool short_vec;
  {
    std::lock_guard lock(mu_);
    short_vec = fault_ == Fault::ShortVec;
  }
  if (short_vec && !vec.empty()) vec.pop_back();
  response.set_content(floats(vec).dump(), "application/json");
}

void ServiceDouble::image_indexes(const httplib::Request& request,
                                  const httplib::MultipartFormDataItems& form,
                                  httplib::Response& response) {
  record(request, form);
  if (!common_fault(response, true)) return;
  if (!authorised(request, nullptr)) {
    response.status = 401;
    response.set_content("invalid apikey", "text/plain");
    return;
  }
  // Searches by name, so the order of the parts does not matter; of two parts with the same name
  // the first is used.
  auto find = [&](std::string_view name) -> const httplib::MultipartFormData* {
    for (const auto& part : form) {
      if (part.name == name) return &part;
    }
    return nullptr;
  };
  const httplib::MultipartFormData* rename_part = find("rename");
  const bool rename = rename_part && rename_part->content == "true";
  nlohmann::json answers = nlohmann::json::array();
  Fault fault;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
  }
  for (size_t k = 0;; ++k) {
    const std::string name = "thumbnail_" + std::to_string(k);
    const httplib::MultipartFormData* found = find(name);
    // The first missing number ends the list: with thumbnail_0 and thumbnail_2 only the first is
    // answered.
    if (!found) break;
    const httplib::MultipartFormData& part = *found;
    std::string label = "unknown";
    {
      std::lock_guard lock(mu_);
      if (auto found = labels_.find(sha256_hex(part.content)); found != labels_.end()) {
        label = found->second;
      }
    }
    std::vector<float> vec = vector_of(label);
    if (fault == Fault::ShortVec && !vec.empty()) vec.pop_back();
    nlohmann::json answer = {{"vec", floats(vec)}, {"desc", "a picture of " + label}};
    if (rename) {
      std::string suggested = label;
      // A label "red car" is suggested as the name "red_car".
      for (char& c : suggested) {
        if (c == ' ') c = '_';
      }
      answer["name"] = suggested;
    } else {
      answer["name"] = nullptr;
    }
    answers.push_back(std::move(answer));
  }
  if (fault == Fault::TooFewAnswers && !answers.empty()) answers.erase(answers.size() - 1);
  response.set_content(answers.dump(), "application/json");
}

// Looks up the key itself and, unlike authorised, refuses everything while no key is registered.
// The lock is held to the end because the entry found lives in the shared map.
void ServiceDouble::check_apikey(const httplib::Request& request, httplib::Response& response) {
  record(request);
  if (!common_fault(response, true)) return;
  const std::string key = bearer_token(request);
  std::lock_guard lock(mu_);
  auto found = tokens_by_key_.find(key);
  if (found == tokens_by_key_.end()) {
    response.status = 401;
    response.set_content("invalid apikey", "text/plain");
    return;
  }
  nlohmann::json user = {{"token", found->second}, {"name", "test user"}};
  response.set_content(user.dump(), "application/json");
}

}  // namespace service_double
