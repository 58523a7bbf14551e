/*
 * Answers a subset of the S3 REST interface from two in-memory maps. The server's handler passes a
 * request to handle, which runs verify first, then takes mu_ and dispatches on method and key.
 * Finished objects enter objects_ through store, while multipart parts wait in uploads_ until
 * their upload completes or is aborted. put, post, get, list and store rely on handle holding the
 * lock.
 */
#include "platform/objstore/s3_double_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/cloud/encoding.h"
#include "platform/cloud/sigv4.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"

namespace objstore::testing {

namespace {

void fail(httplib::Response& response, int status, std::string_view code) {
  response.status = status;
  response.set_content(
      fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, code),
      "application/xml");
}

// "k=v" pairs of a raw query, decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  // Splits the raw text and decodes afterwards, so an encoded "&" or "=" stays inside its value:
  // "a=1%262&b" gives ("a", "1&2") and ("b", "").
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(
          cloud::percent_decode(pair.substr(0, eq)),
          eq == std::string_view::npos ? "" : cloud::percent_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// Trimmed, inner runs of blanks as one space.
std::string folded(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The value after "name=" in an Authorization header, up to the next comma.
std::string auth_part(std::string_view header, std::string_view name) {
  // A missing name gives an empty string, which one of the later checks in verify refuses. The
  // last field has no comma after it and runs to the end.
  size_t at = header.find(std::string(name) + "=");
  if (at == std::string_view::npos) return {};
  at += name.size() + 1;
  size_t end = header.find(',', at);
  return std::string(header.substr(at, end == std::string_view::npos ? end : end - at));
}

}  // namespace

// The handler captures this, so the object must stay where it is. double_ is the last member: it
// is constructed after the maps and mutex its handlers use and destroyed before them. The routes
// are registered before start.
VerifyingS3Double::VerifyingS3Double(std::string key_id, std::string secret, std::string region)
    : key_id_(std::move(key_id)), secret_(std::move(secret)), region_(std::move(region)) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  auto& server = double_.server();
  // httplib sends HEAD requests to the Get handlers too, so get also serves HEAD.
  server.Get(".*", handler);
  server.Put(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  double_.start();
}

// Returns true when the signature holds and false once a refusal has been written, so the caller
// must stop on false. It runs before mu_ is taken, which works because the members it changes are
// the atomic counters.
bool VerifyingS3Double::verify(const httplib::Request& request, httplib::Response& response) {
  std::string authorization = request.get_header_value("Authorization");
  const std::string scheme = "AWS4-HMAC-SHA256 ";
  if (!authorization.starts_with(scheme)) {
    ++refused_;
    fail(response, 403, "AccessDenied");
    return false;
  }
  std::string credential = auth_part(authorization, "Credential");
  std::string signed_headers = auth_part(authorization, "SignedHeaders");
  std::string signature = auth_part(authorization, "Signature");
  std::vector<std::string> scope;
  // Splits "id/date/region/s3/aws4_request" into five fields. The <= lets a trailing slash yield a
  // last empty field, and start = size + 1 then ends the loop.
  for (size_t start = 0; start <= credential.size();) {
    size_t end = credential.find('/', start);
    if (end == std::string::npos) end = credential.size();
    scope.push_back(credential.substr(start, end - start));
    start = end + 1;
  }
  // Ties the body to the signature: this hash goes into the canonical request below, so comparing
  // it with the received body covers the body too. UNSIGNED-PAYLOAD skips the comparison.
  std::string payload_hash = request.get_header_value("x-amz-content-sha256");
  if (payload_hash != "UNSIGNED-PAYLOAD" && payload_hash != cloud::sha256_hex(request.body)) {
    ++refused_;
    fail(response, 400, "XAmzContentSHA256Mismatch");
    return false;
  }
  // The size test comes first so that the indexes after it are valid, including scope[1], the date
  // the key is derived from below.
  if (scope.size() != 5 || scope[0] != key_id_ || scope[2] != region_ || scope[3] != "s3" ||
      scope[4] != "aws4_request") {
    ++refused_;
    fail(response, 403, "InvalidAccessKeyId");
    return false;
  }
  std::string_view target = request.target;
  size_t question = target.find('?');
  std::string path(target.substr(0, question));
  std::vector<std::pair<std::string, std::string>> query;
  if (question != std::string_view::npos) {
    // Decoding and encoding again brings the query to one spelling: "delete" and "delete=" both
    // end up as "delete=".
    for (auto& [key, value] : query_pairs(target.substr(question + 1)))
      query.emplace_back(cloud::percent_encode(key), cloud::percent_encode(value));
  }
  // The canonical form orders parameters by encoded name, then value, which is how pairs compare:
  // "b=2&a=1" is signed as "a=1&b=2".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [key, value] : query)
    canonical_query += (canonical_query.empty() ? "" : "&") + key + "=" + value;
  std::string canonical_headers;
  // Takes the names in the order the client listed them and their values from the wire. A listed
  // header that did not arrive contributes an empty value, and one sent twice has its values
  // joined by a comma.
  for (size_t start = 0; start <= signed_headers.size();) {
    size_t end = signed_headers.find(';', start);
    if (end == std::string::npos) end = signed_headers.size();
    std::string name = signed_headers.substr(start, end - start);
    std::string value;
    size_t count = request.get_header_value_count(name.c_str());
    for (size_t i = 0; i < count; ++i)
      value += (i ? "," : "") + folded(request.get_header_value(name.c_str(), i));
    canonical_headers += name + ":" + value + "\n";
    start = end + 1;
  }
  // canonical_headers already ends in a newline, so the format's own one leaves the blank line
  // that must separate the headers from the list of their names.
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, canonical_query,
                  canonical_headers, signed_headers, payload_hash);
  std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/s3/aws4_request\n{}",
                                           request.get_header_value("x-amz-date"), scope[1],
                                           region_, cloud::sha256_hex(canonical_request));
  // The signing key is a chain of HMACs, the result of one step being the key of the next. Hex is
  // applied to the final signature alone.
  std::string key = cloud::hmac_sha256("AWS4" + secret_, scope[1]);
  key = cloud::hmac_sha256(key, region_);
  key = cloud::hmac_sha256(key, "s3");
  key = cloud::hmac_sha256(key, "aws4_request");
  if (cloud::hex_encode(cloud::hmac_sha256(key, string_to_sign)) != signature ||
      signed_headers.find("host") == std::string::npos) {
    ++refused_;
    fail(response, 403, "SignatureDoesNotMatch");
    return false;
  }
  ++verified_;
  return true;
}

void VerifyingS3Double::handle(const httplib::Request& request, httplib::Response& response) {
  if (!verify(request, response)) return;
  // Path style: "/bucket" or "/bucket/key", one bucket.
  std::string path = cloud::percent_decode(request.target.substr(0, request.target.find('?')));
  // Searching from 1 skips the leading slash: "/bucket/a/b" gives key "a/b", while "/bucket" and
  // "/bucket/" give the empty key that stands for the bucket.
  size_t slash = path.find('/', 1);
  std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
  // Held for the rest of the request, so a condition check in put and the store after it are one
  // step. The helpers must not lock mu_ again, as it is not recursive.
  std::lock_guard lock(mu_);
  if (request.method == "PUT") return put(request, response, key);
  if (request.method == "POST") return post(request, response, key);
  if (request.method == "DELETE") {
    if (request.has_param("uploadId")) {
      if (uploads_.erase(request.get_param_value("uploadId")) == 0)
        return fail(response, 404, "NoSuchUpload");
    } else {
      // Deleting a key that does not exist still answers 204, as S3 does; aborting an unknown
      // upload does not.
      objects_.erase(key);
    }
    response.status = 204;
    return;
  }
  if (key.empty()) return list(request, response);
  get(request, response, key);
}

std::string VerifyingS3Double::store(const std::string& key, std::string body,
                                     std::map<std::string, std::string> metadata) {
  // Computed before body is moved from. Equal bodies get equal tags, so a copy has its source's
  // tag, which S3Store's create-only copy compares.
  std::string tag = "\"" + cloud::sha256_hex(body).substr(0, 32) + "\"";
  objects_[key] =
      Object{std::move(body), tag, std::move(metadata), std::chrono::system_clock::now()};
  return tag;
}

// Serves a part of a multipart upload, a server-side copy or a plain put. The last two meet in the
// condition checks before store, so If-None-Match and If-Match apply to copies too.
void VerifyingS3Double::put(const httplib::Request& request, httplib::Response& response,
                            const std::string& key) {
  if (request.has_param("uploadId")) {
    auto upload = uploads_.find(request.get_param_value("uploadId"));
    if (upload == uploads_.end()) return fail(response, 404, "NoSuchUpload");
    int number = std::atoi(request.get_param_value("partNumber").c_str());
    upload->second.parts[number] = request.body;
    response.set_header("ETag", "\"" + cloud::sha256_hex(request.body).substr(0, 32) + "\"");
    return;
  }
  std::string body = request.body;
  std::map<std::string, std::string> metadata;
  if (request.has_header("x-amz-copy-source")) {
    std::string source = cloud::percent_decode(request.get_header_value("x-amz-copy-source"));
    size_t slash = source.find('/', 1);
    auto from = objects_.find(slash == std::string::npos ? "" : source.substr(slash + 1));
    if (from == objects_.end()) return fail(response, 404, "NoSuchKey");
    body = from->second.body;
    // The copy takes the source's metadata; x-amz-meta-* headers on a copy request are not read.
    metadata = from->second.metadata;
  } else {
    for (const auto& [name, value] : request.headers) {
      if (cloud::ascii_lower(name).starts_with("x-amz-meta-"))
        metadata[cloud::ascii_lower(name)] = value;
    }
  }
  auto it = objects_.find(key);
  if (request.get_header_value("If-None-Match") == "*" && it != objects_.end())
    return fail(response, 412, "PreconditionFailed");
  if (request.has_header("If-Match")) {
    if (it == objects_.end()) return fail(response, 404, "NoSuchKey");
    if (it->second.e_tag != request.get_header_value("If-Match"))
      return fail(response, 412, "PreconditionFailed");
  }
  std::string tag = store(key, std::move(body), std::move(metadata));
  response.set_header("ETag", tag);
  if (request.has_header("x-amz-copy-source")) {
    response.set_content(
        "<CopyObjectResult><ETag>" + cloud::xml_escape(tag) + "</ETag></CopyObjectResult>",
        "application/xml");
  }
}

void VerifyingS3Double::get(const httplib::Request& request, httplib::Response& response,
                            const std::string& key) {
  auto it = objects_.find(key);
  if (it == objects_.end()) return fail(response, 404, "NoSuchKey");
  const Object& object = it->second;
  response.set_header("ETag", object.e_tag);
  response.set_header("Last-Modified", cloud::format_http_date(object.modified));
  for (const auto& [name, value] : object.metadata) response.set_header(name, value);
  std::string range = request.get_header_value("Range");
  if (range.empty()) {
    response.set_content(object.body, "application/octet-stream");
    return;
  }
  // "bytes=a-b", "bytes=a-" or "bytes=-n".
  std::string_view spec = std::string_view(range).substr(6);
  size_t dash = spec.find('-');
  // With a 10-byte body, "2-5" gives 2 to 5, "7-" and "-3" both give 7 to 9, "-20" gives 0 to 9,
  // and "4-99" is cut to 4 to 9. The tests on size keep size - 1 from wrapping when the body is
  // empty.
  uint64_t size = object.body.size(), first = 0, last = size ? size - 1 : 0;
  auto number = [](std::string_view text, uint64_t& out) {
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  if (dash == 0) {
    uint64_t suffix = 0;
    number(spec.substr(1), suffix);
    first = suffix >= size ? 0 : size - suffix;
  } else {
    number(spec.substr(0, dash), first);
    if (dash + 1 < spec.size()) number(spec.substr(dash + 1), last);
    last = std::min(last, size ? size - 1 : 0);
  }
  // An empty body ends here whatever range is asked for, since even first = 0 is not below a size
  // of 0.
  if (first >= size) return fail(response, 416, "InvalidRange");
  // The server library cuts the range out of the whole body and writes Content-Range;
  // it takes the range as asked, so a range past the end is cut here first.
  const_cast<httplib::Request&>(request).ranges = {{int64_t(first), int64_t(last)}};
  response.status = 206;
  response.set_content(object.body, "application/octet-stream");
}

void VerifyingS3Double::list(const httplib::Request& request, httplib::Response& response) {
  std::string prefix = request.get_param_value("prefix");
  std::string delimiter = request.get_param_value("delimiter");
  std::string after = request.get_param_value("start-after");
  // S3Store's later pages repeat start-after next to the token, so the larger of the two decides
  // where this page begins.
  if (request.has_param("continuation-token"))
    after = std::max(after, request.get_param_value("continuation-token"));
  size_t max_keys = 1000;
  if (request.has_param("max-keys"))
    max_keys = size_t(std::atoi(request.get_param_value("max-keys").c_str()));
  std::string contents, prefixes, last;
  size_t count = 0;
  bool truncated = false;
  for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(prefix)) continue;
    std::string entry = key;
    bool common = false;
    if (!delimiter.empty()) {
      // The search starts behind the prefix: with prefix "a/" and delimiter "/", key "a/b/c" folds
      // into "a/b/".
      size_t at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        entry = key.substr(0, at + delimiter.size());
        common = true;
      }
    }
    if (common && entry == last) continue;
    // Tested before the entry is added, so a listing of exactly max_keys entries is not marked
    // truncated.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    ++count;
    last = entry;
    if (common) {
      prefixes +=
          "<CommonPrefixes><Prefix>" + cloud::xml_escape(entry) + "</Prefix></CommonPrefixes>";
      // The rest of this prefix lists no more.
      it = objects_.lower_bound(entry + "\xff");
      // At end() the loop must stop, since its ++it would step past the end. Otherwise the step
      // back cancels that ++it, which would skip the key just found.
      if (it == objects_.end()) break;
      --it;
    } else {
      contents += fmt::format(
          "<Contents><Key>{}</Key><LastModified>{}</LastModified>"
          "<ETag>{}</ETag><Size>{}</Size></Contents>",
          cloud::xml_escape(key), cloud::format_utc(it->second.modified, "%Y-%m-%dT%H:%M:%SZ"),
          cloud::xml_escape(it->second.e_tag), it->second.body.size());
    }
  }
  std::string next = truncated ? "<NextContinuationToken>" + cloud::xml_escape(last + "\xff") +
                                     "</NextContinuationToken>"
                               : "";
  response.set_content(fmt::format("<ListBucketResult><KeyCount>{}</KeyCount><IsTruncated>{}"
                                   "</IsTruncated>{}{}{}</ListBucketResult>",
                                   count, truncated ? "true" : "false", next, contents, prefixes),
                       "application/xml");
}

void VerifyingS3Double::post(const httplib::Request& request, httplib::Response& response,
                             const std::string& key) {
  if (request.has_param("uploads")) {
    std::string id = std::to_string(++next_upload_);
    // Nothing shows in objects_ until completion. The key is kept here because completion stores
    // under it, not under the key of its own request.
    uploads_[id] = Upload{key, {}};
    response.set_content("<InitiateMultipartUploadResult><UploadId>" + id +
                             "</UploadId></InitiateMultipartUploadResult>",
                         "application/xml");
    return;
  }
  if (request.has_param("uploadId")) {
    auto upload = uploads_.find(request.get_param_value("uploadId"));
    if (upload == uploads_.end()) return fail(response, 404, "NoSuchUpload");
    auto doc = cloud::parse_xml(request.body);
    if (!doc) return fail(response, 400, "MalformedXML");
    std::string joined;
    // Parts are joined in the order the request lists them, and uploaded parts it leaves out are
    // dropped. An unknown number returns before anything is stored or erased, so the upload stays
    // open.
    for (const auto* part : doc->find_all("Part")) {
      int number = std::atoi(part->child_text("PartNumber").value_or("0").c_str());
      auto it = upload->second.parts.find(number);
      if (it == upload->second.parts.end()) return fail(response, 400, "InvalidPart");
      joined += it->second;
    }
    std::string tag = store(upload->second.key, std::move(joined), {});
    uploads_.erase(upload);
    response.set_content("<CompleteMultipartUploadResult><ETag>" + cloud::xml_escape(tag) +
                             "</ETag></CompleteMultipartUploadResult>",
                         "application/xml");
    return;
  }
  if (request.has_param("delete")) {
    auto doc = cloud::parse_xml(request.body);
    if (!doc) return fail(response, 400, "MalformedXML");
    // Unknown keys are passed over, and the empty result below reports no failure, which S3Store
    // reads as every key deleted.
    for (const auto* object : doc->find_all("Object"))
      objects_.erase(object->child_text("Key").value_or(""));
    response.set_content("<DeleteResult></DeleteResult>", "application/xml");
    return;
  }
  fail(response, 400, "InvalidRequest");
}

}  // namespace objstore::testing
