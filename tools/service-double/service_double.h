#pragma once

// A local double of the remote vectorising service: a small HTTP server on 127.0.0.1,
// in process for the native tests or standalone (service-double) for page and desktop
// tests. It answers the three endpoints:
//   GET  /api/text_vectorize/v1?text=…  the text's vector, from its words
//   POST /api/image_indexes/v1          one {vec, desc, name} per "thumbnail_k" part; a
//                                       thumbnail's vector comes from the label registered
//                                       for the SHA-256 of its bytes, so a test knows that
//                                       "red car" finds the picture labelled "red car"
//   GET  /api/check_apikey/v1           the user record {token, name} of a registered key
// Vectors are deterministic: each word (lower-cased, split at anything but letters and
// digits) gives a fixed pseudo-random vector, a text the normalised sum of its words'.
//
// A switch makes the following answers fail in one way (401, 412, 500, 204, too few
// answers, a short `vec`, bad JSON, a Latin-1 body, a hang until released or stopped, a
// body cut short, a chunked body in pieces), a delay holds every answer back, and one
// answer can be a redirection. Every request is recorded.
//
// Thread-safe.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace service_double {

enum class Fault {
  None,
  Unauthorized,   // 401 with a body
  RightsLimit,    // 412 with a body
  ServerError,    // 500 with the error body ("oops" unless set)
  NoContent,      // 204 without a body
  TooFewAnswers,  // image indexes: one answer fewer than parts
  ShortVec,       // vectors one value short
  BadJson,        // 200 with a body that is not JSON
  Latin1,         // 500 with a Latin-1 body ("caf\xe9 cr\xe8me"), charset=ISO-8859-1
  Hang,           // never answers until `release` or the double stops
  Cut,            // 200 whose body breaks off after a few bytes
  Pieces,         // 200 with the error body, chunked, in pieces of 1000 bytes
  UriTooLong,     // 414 without a body, as a server whose URL limit is shorter says
};

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  size_t size = 0;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;               // path and query as sent
  std::optional<std::string> text;  // the decoded `text` query member
  std::string authorization;        // empty when absent
  std::vector<RecordedPart> parts;  // the form's parts but "rename", in the order sent
  std::optional<std::string> rename;
  std::vector<std::string> part_names;  // every part's name in the order sent
};

class ServiceDouble {
 public:
  explicit ServiceDouble(int dimension = 768);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // Listens on 127.0.0.1 (`port` 0: a free port) and waits until it is up.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A key the check accepts and the token it answers. Once any key is registered, the
  // other endpoints accept only registered tokens (401 otherwise); before, any key.
  void add_key(std::string key, std::string token);
  // The label of a thumbnail by the lower-case hexadecimal SHA-256 of its bytes; an
  // unregistered thumbnail is labelled "unknown".
  void register_label(std::string sha256_hex, std::string label);
  // Applies to every later answer until changed.
  void set_fault(Fault fault);
  void set_error_body(std::string body);
  void set_delay(std::chrono::milliseconds delay);
  // The next answer only is a 302 to `location`.
  void redirect_once(std::string location);
  // Ends every hanging answer (they then answer 500 "released").
  void release();

  std::vector<RecordedRequest> requests() const;
  // How many answers the handlers have finished (written just after).
  size_t answered() const;
  void clear_requests();
  // Waits until at least `count` requests have arrived (or `timeout` passes).
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

  // The vector of a text or label.
  std::vector<float> vector_of(std::string_view text) const;
  static std::string sha256_hex(std::string_view bytes);

 private:
  bool authorised(const httplib::Request& request, std::string* token_out);
  // Applies the delay and the hang; false when the answer was written by a fault.
  bool common_fault(httplib::Response& response, bool body_answer);
  void record(const httplib::Request& request, const httplib::MultipartFormDataItems& form = {});
  void count_answer();
  void text_vectorize(const httplib::Request& request, httplib::Response& response);
  void image_indexes(const httplib::Request& request, const httplib::MultipartFormDataItems& form,
                     httplib::Response& response);
  void check_apikey(const httplib::Request& request, httplib::Response& response);

  const int dimension_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> tokens_by_key_;  // guarded by mu_
  std::map<std::string, std::string> labels_;         // guarded by mu_
  Fault fault_ = Fault::None;                         // guarded by mu_
  std::string error_body_ = "oops";                   // guarded by mu_
  std::chrono::milliseconds delay_{0};                // guarded by mu_
  uint64_t release_epoch_ = 0;                        // guarded by mu_
  std::optional<std::string> redirect_;               // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::vector<RecordedRequest> requests_;             // guarded by mu_
  size_t answered_ = 0;                               // guarded by mu_
};

}  // namespace service_double
