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

// How the gets of object bytes are sent: a body that breaks off is not sent again here but
// left to the reader above, whose download retries say so.
inline cloud::SendOptions object_body_send_options() {
  cloud::SendOptions options;
  options.resend_body_failures = false;
  return options;
}

// If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since of a get.
void set_condition_headers(cloud::HttpRequest& request, const GetOptions& options);

// True for a range that is the whole object ("from byte 0"), which is asked without a
// Range header: some peers answer "bytes=0-" of an empty object with a broken answer.
inline bool is_whole_object(const GetRange& range) {
  return range.kind == GetRange::Kind::Offset && range.first == 0;
}

// "bytes=0-9" for [0, 10), "bytes=5-" and "bytes=-3".
std::string range_header(const GetRange& range);

// Reads "bytes 0-9/100" into the range and the whole size; "bytes 10-9/10", which some
// peers send for a range at the very end, is the empty range there.
std::optional<std::pair<Range, uint64_t>> parse_content_range(std::string_view text);

// The answer to a get whose range the service refused (416): where the range starts at
// the end of the object (or the object is empty) no bytes, as on every store; otherwise
// the range error. `head` is the object's metadata, read after the refusal.
Result<GetResult> refused_range(const GetRange& range, Result<GetResult> head, Error refused);

// The metadata and bytes of a successful get or head answer. A body with fewer bytes than
// the answer's head or the range asked for is an error marked `body_failed`.
Result<GetResult> get_result_from_response(std::string_view store, const Path& location,
                                           const cloud::HttpResponse& response,
                                           const GetOptions& options,
                                           std::string_view version_header);

// A random token written with a conditional write (as object metadata), so that a repeat
// of the write can tell its own landed attempt from another writer's object.
std::string new_write_token();

// If-None-Match (Create) or If-Match (Update) of a conditional put, and a new write token
// in the metadata header `token_header`; returns the token ("" for Overwrite).
Result<std::string> set_put_conditions(std::string_view store, cloud::HttpRequest& request,
                                       const PutOptions& options, std::string_view token_header);

// The conflict the answer of a conditional write means: AlreadyExists for a create-only
// write that met an object (412 or 409), Precondition for an update whose object changed
// or is gone (412, 409 or 404); std::nullopt for any other answer.
std::optional<Error> write_conflict(PutMode mode, const Path& location,
                                    const cloud::Result<cloud::HttpResponse>& response,
                                    std::string_view service_detail);

// Reads the stored object back: its PutResult when it is this write's, std::nullopt when
// it is not (or there is none), an error when that cannot be told.
using OwnershipCheck = std::function<Result<std::optional<PutResult>>()>;

// The end of a conditional write whose last answer was not a success. `conflict` is the
// error that answer means when it was a conflict (AlreadyExists or Precondition),
// `failure` the error otherwise. A conflict after an earlier attempt that got no answer
// may be that attempt's own object: `is_ours` decides, and the write succeeded when it
// is. A last attempt without an answer, or a check that cannot tell, is OutcomeUnknown.
Result<PutResult> settle_conditional_write(const Path& location, const cloud::SentResponse& sent,
                                           std::optional<Error> conflict, Error failure,
                                           const OwnershipCheck& is_ours);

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
