#pragma once

// What the HTTP stores share: turning failed answers into store errors and reading
// the dates the services write.

#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/http.h"
#include "platform/objstore/object_store.h"

namespace objstore::internal {

// A transport failure or a failing status as an Error of `store`: 404 is NotFound, 412
// Precondition, 304 NotModified, everything else Generic with the operation, the path and
// the service's code and message.
Error http_error(std::string_view store, std::string_view operation, const Path& location,
                 const cloud::Result<cloud::HttpResponse>& response,
                 std::string_view service_detail = {});

// "Wed, 12 Oct 2009 17:50:00 GMT"
std::optional<Timestamp> parse_http_date(std::string_view text);
std::string format_http_date(Timestamp time);

// "bytes=0-9" for [0, 10), "bytes=5-" and "bytes=-3".
std::string range_header(const GetRange& range);

// Reads "bytes 0-9/100" into the range and the whole size.
std::optional<std::pair<Range, uint64_t>> parse_content_range(std::string_view text);

// The metadata and bytes of a successful get or head answer.
Result<GetResult> get_result_from_response(std::string_view store, const Path& location,
                                           const cloud::HttpResponse& response,
                                           const GetOptions& options,
                                           std::string_view version_header);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace objstore::internal
