/*
 * Runs a small HTTP server that answers like Google Cloud Storage. A client trades a signed
 * assertion for the bearer token at `/token`, and the other routes refuse requests without that
 * token. Simple uploads, rewrites and finished multipart uploads write into one map of objects and
 * take generations from one counter; the listing and read routes serve that map. The bucket in the
 * URL is matched but does not tell objects apart. Handlers run on the server's threads, so they
 * use the maps and counters under `mu_`.
 */
#include "platform/objstore/gcs_double_test.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "platform/cloud/xml.h"
#include "platform/objstore/internal/http_store.h"

namespace objstore::testing {

namespace {

using json = nlohmann::json;

// Turns the URL alphabet back into plain base64 and restores the padding that tokens leave off:
// ten characters get two "=" to reach twelve.
std::optional<std::string> base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4) text.push_back('=');
  return internal::base64_decode(text);
}

bool verify_rs256(const std::string& pem, const std::string& data, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // OpenSSL returns 1 for success, but failures can be 0 or negative, so the results are compared
  // with 1 rather than used as truth values.
  bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

void json_error(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(json{{"error", {{"code", status}, {"message", message}}}}.dump(),
                       "application/json");
}

// UTC in whole seconds with fixed zero milliseconds. Two writes within a second can get the same
// text, so it is the generation that tells them apart.
std::string now_text() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buffer;
}

// ifGenerationMatch: 0 means "must not exist", n means "must be generation n".
bool generation_matches(const httplib::Request& request,
                        const std::map<std::string, std::string>::size_type, bool exists,
                        int64_t generation) {
  if (!request.has_param("ifGenerationMatch")) return true;
  int64_t wanted = std::stoll(request.get_param_value("ifGenerationMatch"));
  // With an object at generation 7, a wanted 7 passes while 0 and 6 fail. With no object, 0 passes
  // and other numbers fail, whatever generation the caller handed in.
  return wanted == 0 ? !exists : exists && generation == wanted;
}

}  // namespace

GcsDouble::GcsDouble(std::string token, std::optional<std::string> public_key_pem)
    : token_(std::move(token)), public_key_pem_(std::move(public_key_pem)) {
  // The routes are registered before the server starts taking requests. Their handlers capture
  // `this`, so the double has to stay at one address while it serves.
  install();
  double_.start();
}

int GcsDouble::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::string GcsDouble::last_assertion_claims() const {
  std::lock_guard lock(mu_);
  return last_claims_;
}

// Size and generation are written as strings, as the JSON API does with 64-bit numbers. The etag
// follows from the generation, so generation 5 gives "CG5=" and an overwrite changes it. Takes no
// lock itself; the handlers call it while holding `mu_`.
std::string GcsDouble::meta_json(const std::string& name, const Object& object) const {
  return json{{"kind", "storage#object"},
              {"name", name},
              {"size", std::to_string(object.data.size())},
              {"updated", object.updated},
              {"etag", fmt::format("CG{}=", object.generation)},
              {"generation", std::to_string(object.generation)}}
      .dump();
}

void GcsDouble::install() {
  auto& server = double_.server();
  // Writes the 401 answer itself, so a handler just returns on false. The handlers that use this
  // lambda capture it by copy, because the local is gone once `install` returns.
  auto authorised = [this](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") == "Bearer " + token_) return true;
    json_error(response, 401, "Invalid Credentials");
    return false;
  };

  server.Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
    std::string assertion = request.get_param_value("assertion");
    if (request.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      json_error(response, 400, "unsupported_grant_type");
      return;
    }
    // An assertion has the form header.claims.signature. No dot gives npos and a single dot makes
    // both positions equal; both are refused. For "h.c.s" the dots are at 1 and 3, so the claims
    // are "c" and the signature "s".
    size_t first = assertion.find('.'), second = assertion.rfind('.');
    if (first == std::string::npos || first == second) {
      json_error(response, 400, "invalid_grant");
      return;
    }
    auto claims = base64url_decode(assertion.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(assertion.substr(second + 1));
    // The signature covers the encoded text before the last dot, not the decoded claims, hence the
    // substring. Without a public key the signature just has to decode.
    if (!claims || !signature ||
        (public_key_pem_ &&
         !verify_rs256(*public_key_pem_, assertion.substr(0, second), *signature))) {
      json_error(response, 400, "invalid_grant: bad signature");
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++token_requests_;
      last_claims_ = *claims;
    }
    response.set_content(
        json{{"access_token", token_}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump(),
        "application/json");
  });

  server.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [=, this](const httplib::Request& request,
                                                             httplib::Response& response) {
    if (!authorised(request, response)) return;
    std::string name = request.get_param_value("name");
    // Held from the lookup to the write, so when two create-only uploads of one new name race, one
    // stores and the other gets 412.
    std::lock_guard lock(mu_);
    auto it = objects_.find(name);
    if (!generation_matches(request, 0, it != objects_.end(),
                            it != objects_.end() ? it->second.generation : 0)) {
      json_error(response, 412, "At least one of the pre-conditions you specified did not hold.");
      return;
    }
    // Indexing creates a missing entry, so it must come after the precondition; otherwise a
    // refused upload could leave an empty object behind.
    Object& object = objects_[name];
    object = Object{request.body, next_generation_++, now_text()};
    response.set_content(meta_json(name, object), "application/json");
  });

  server.Post(R"(/storage/v1/b/([^/]+)/o/(.+)/rewriteTo/b/([^/]+)/o/(.+))",
              [=, this](const httplib::Request& request, httplib::Response& response) {
                if (!authorised(request, response)) return;
                std::string from = request.matches[2], to = request.matches[4];
                std::lock_guard lock(mu_);
                auto source = objects_.find(from);
                if (source == objects_.end()) {
                  json_error(response, 404, "No such object: " + from);
                  return;
                }
                auto target = objects_.find(to);
                if (!generation_matches(request, 0, target != objects_.end(),
                                        target != objects_.end() ? target->second.generation : 0)) {
                  json_error(response, 412,
                             "At least one of the pre-conditions you specified did not hold.");
                  return;
                }
                // Copies the data before touching the target, so rewriting an object onto itself
                // keeps its data and gets a new generation. The "done" in the answer tells the
                // client that no further rewrite calls are needed.
                Object copy{source->second.data, next_generation_++, now_text()};
                objects_[to] = copy;
                response.set_content(json{{"kind", "storage#rewriteResponse"},
                                          {"done", true},
                                          {"resource", json::parse(meta_json(to, copy))}}
                                         .dump(),
                                     "application/json");
              });

  server.Get(R"(/storage/v1/b/([^/]+)/o)", [=, this](const httplib::Request& request,
                                                     httplib::Response& response) {
    if (!authorised(request, response)) return;
    std::string prefix = request.get_param_value("prefix");
    std::string delimiter = request.get_param_value("delimiter");
    std::string after = request.get_param_value("pageToken");
    std::lock_guard lock(mu_);
    json items = json::array(), prefixes = json::array();
    std::string last_emitted, next;
    size_t returned = 0;
    // The page token is the last entry of the page before, and the search starts strictly after
    // it. Sorted order puts names with a shared prefix side by side, so comparing with
    // `last_emitted` is enough to drop repeats.
    for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
      const std::string& name = it->first;
      if (!name.starts_with(prefix)) continue;
      // A page that ended on a common prefix resumes after everything below it.
      if (!delimiter.empty() && after.ends_with(delimiter) && name.starts_with(after)) continue;
      // Searching after the prefix finds the next level down: with prefix "p/" and delimiter "/",
      // "p/q/r" becomes the common prefix "p/q/", while "p/q" has no cut and is listed as an item.
      size_t cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
      std::string entry = cut == std::string::npos ? name : name.substr(0, cut + delimiter.size());
      if (entry == last_emitted) continue;
      // A page holds two entries, and the token is set on meeting a third. With delimiter "/", the
      // names "a/1", "a/2", "b", "c" give "a/" and "b" with token "b"; without "c" there is no
      // token.
      if (returned == 2) {
        next = last_emitted;
        break;
      }
      if (cut != std::string::npos) {
        prefixes.push_back(entry);
      } else {
        items.push_back(json::parse(meta_json(name, it->second)));
      }
      last_emitted = entry;
      ++returned;
    }
    json doc{{"kind", "storage#objects"}, {"items", items}, {"prefixes", prefixes}};
    if (!next.empty()) doc["nextPageToken"] = next;
    response.set_content(doc.dump(), "application/json");
  });

  server.Get(R"(/storage/v1/b/([^/]+)/o/(.+))",
             [=, this](const httplib::Request& request, httplib::Response& response) {
               if (!authorised(request, response)) return;
               std::string name = request.matches[2];
               std::lock_guard lock(mu_);
               auto it = objects_.find(name);
               // A read pinned to a generation gets 404 once the object has been overwritten, as
               // older data is not kept.
               if (it == objects_.end() ||
                   (request.has_param("generation") && request.get_param_value("generation") !=
                                                           std::to_string(it->second.generation))) {
                 json_error(response, 404, "No such object: " + name);
                 return;
               }
               if (request.get_param_value("alt") != "media") {
                 response.set_content(meta_json(name, it->second), "application/json");
                 return;
               }
               const std::string& data = it->second.data;
               response.set_header("x-goog-generation", std::to_string(it->second.generation));
               // The server library answers Range headers itself (206 with Content-Range, or 416).
               response.set_content(data, "application/octet-stream");
             });

  server.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))",
                [=, this](const httplib::Request& request, httplib::Response& response) {
                  if (!authorised(request, response)) return;
                  std::lock_guard lock(mu_);
                  if (objects_.erase(request.matches[2]) == 0) {
                    json_error(response, 404, "No such object");
                    return;
                  }
                  response.status = 204;
                });

  // The XML API's multipart upload.
  server.Post(R"(/([^/]+)/(.+))", [=, this](const httplib::Request& request,
                                            httplib::Response& response) {
    // This pattern also fits the JSON upload and rewrite paths, and the server takes the first
    // matching route in order of registration, so this one must come after them. The same holds
    // for the DELETE below.
    if (!authorised(request, response)) return;
    std::string name = request.matches[2];
    std::lock_guard lock(mu_);
    if (request.has_param("uploads")) {
      std::string id = fmt::format("upload-{}", next_upload_++);
      uploads_[id] = Upload{name, {}};
      response.set_content("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>" +
                               cloud::xml_escape(name) + "</Key><UploadId>" + id +
                               "</UploadId></InitiateMultipartUploadResult>",
                           "application/xml");
      return;
    }
    auto upload = uploads_.find(request.get_param_value("uploadId"));
    if (upload == uploads_.end()) {
      response.status = 404;
      return;
    }
    auto doc = cloud::parse_xml(request.body);
    std::string joined;
    int expected = 1;
    for (const auto* part : doc ? doc->find_all("Part") : std::vector<const cloud::XmlElement*>{}) {
      int number = std::stoi(part->child_text("PartNumber").value_or("0"));
      auto stored = upload->second.parts.find(number);
      // Parts must be listed as 1, 2, 3 without gaps, be stored already, and carry the ETag their
      // PUT returned. A list of 1 and 3 fails at its second part, where 2 was expected. A refusal
      // leaves the upload in place.
      if (number != expected++ || stored == upload->second.parts.end() ||
          part->child_text("ETag") != fmt::format("\"p{}\"", number)) {
        response.status = 400;
        response.set_content("<Error><Code>InvalidPart</Code></Error>", "application/xml");
        return;
      }
      joined += stored->second;
    }
    Object& object = objects_[upload->second.name];
    object = Object{joined, next_generation_++, now_text()};
    response.set_header("x-goog-generation", std::to_string(object.generation));
    response.set_content(
        fmt::format(
            "<CompleteMultipartUploadResult><ETag>\"m{}\"</ETag></CompleteMultipartUploadResult>",
            object.generation),
        "application/xml");
    // Erasing invalidates `upload`, so it waits until the name and parts have been read.
    // Completing the same id again then gets 404.
    uploads_.erase(upload);
  });
  server.Put(R"(/([^/]+)/(.+))",
             [=, this](const httplib::Request& request, httplib::Response& response) {
               if (!authorised(request, response)) return;
               std::lock_guard lock(mu_);
               auto upload = uploads_.find(request.get_param_value("uploadId"));
               if (upload == uploads_.end()) {
                 response.status = 404;
                 return;
               }
               int number = std::stoi(request.get_param_value("partNumber"));
               // Sending a number again replaces the earlier data. Parts may arrive in any order,
               // since completion looks them up by number.
               upload->second.parts[number] = request.body;
               response.set_header("ETag", fmt::format("\"p{}\"", number));
             });
  server.Delete(R"(/([^/]+)/(.+))",
                [=, this](const httplib::Request& request, httplib::Response& response) {
                  if (!authorised(request, response)) return;
                  std::lock_guard lock(mu_);
                  // Aborting an unknown or finished upload erases nothing and still answers 204.
                  uploads_.erase(request.get_param_value("uploadId"));
                  response.status = 204;
                });
}

}  // namespace objstore::testing
