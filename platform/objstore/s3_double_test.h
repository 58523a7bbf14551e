#pragma once

// A double of S3 for tests, written from the service's public description, that checks
// the signature and the payload hash of every request the way the service does: the
// canonical request is rebuilt from what arrived on the wire (method, path, query, the
// signed headers' values, x-amz-content-sha256), so a wrong secret, a header changed
// after signing or a body that does not match its hash is refused with 403 or 400.
//
// It keeps objects in memory: put (If-None-Match "*", If-Match, x-amz-meta-* metadata),
// get and head (ranges, metadata), delete, server-side copy (create-only with
// If-None-Match), ListObjectsV2 (prefix, delimiter, start-after, continuation tokens,
// max-keys, 1000 by default), DeleteObjects and multipart uploads.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cloud/http_double_testing.h"

namespace objstore::testing {

class VerifyingS3Double {
 public:
  VerifyingS3Double(std::string key_id, std::string secret, std::string region);

  std::string endpoint() const { return double_.endpoint(); }
  int port() const { return double_.port(); }
  // Requests whose signature or payload hash checked out, and those refused for it.
  int verified() const { return verified_; }
  int refused() const { return refused_; }

 private:
  struct Object {
    std::string body;
    std::string e_tag;
    std::map<std::string, std::string> metadata;  // x-amz-meta-* headers
    std::chrono::system_clock::time_point modified;
  };
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };

  // Empty when the request's signature holds; otherwise the refusal already written.
  bool verify(const httplib::Request& request, httplib::Response& response);
  void handle(const httplib::Request& request, httplib::Response& response);
  void put(const httplib::Request& request, httplib::Response& response, const std::string& key);
  void get(const httplib::Request& request, httplib::Response& response, const std::string& key);
  void list(const httplib::Request& request, httplib::Response& response);
  void post(const httplib::Request& request, httplib::Response& response, const std::string& key);
  std::string store(const std::string& key, std::string body,
                    std::map<std::string, std::string> metadata);

  const std::string key_id_;
  const std::string secret_;
  const std::string region_;
  std::atomic<int> verified_{0};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_; by key within the one bucket
  std::map<std::string, Upload> uploads_;  // guarded by mu_
  int next_upload_ = 0;                    // guarded by mu_
  cloud::testing::HttpDouble double_;
};

}  // namespace objstore::testing
