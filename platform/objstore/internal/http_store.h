#pragma once

// What the HTTP stores share: turning failed answers into store errors and reading
// the dates the services write.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/encoding.h"
#include "platform/cloud/http.h"
#include "platform/objstore/object_store.h"

namespace objstore::internal {

// A transport failure or a failing status as an Error of `store`: 404 is NotFound, 412
// Precondition, 304 NotModified, everything else Generic with the operation, the path and
// the service's code and message.
Error http_error(std::string_view store, std::string_view operation, const Path& location,
                 const cloud::Result<cloud::HttpResponse>& response,
                 std::string_view service_detail = {});

using cloud::format_http_date;
using cloud::parse_http_date;

// If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since of a get.
void set_condition_headers(cloud::HttpRequest& request, const GetOptions& options);

// "bytes=0-9" for [0, 10), "bytes=5-" and "bytes=-3".
std::string range_header(const GetRange& range);

// Reads "bytes 0-9/100" into the range and the whole size.
std::optional<std::pair<Range, uint64_t>> parse_content_range(std::string_view text);

// The metadata and bytes of a successful get or head answer.
Result<GetResult> get_result_from_response(std::string_view store, const Path& location,
                                           const cloud::HttpResponse& response,
                                           const GetOptions& options,
                                           std::string_view version_header);

using cloud::base64_decode;
using cloud::base64_encode;

// One page of a listing; `next` is the token of the following page, empty on the last.
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<Path> prefixes;
  std::string next;
};
using PageFetcher = std::function<Result<ListPage>(const std::string& token)>;

// The objects of every page, fetched as the stream is pulled.
StreamPtr<ObjectMeta> paged_listing(PageFetcher fetch);
// Every page at once, for listings with a delimiter.
Result<ListResult> all_pages(const PageFetcher& fetch);

}  // namespace objstore::internal
