/*
 * Translates between store requests and HTTP messages. For a get, conditions and range become
 * headers, and the answer is checked against its own lengths before its bytes are cut to the range
 * asked for. For a conditional put, a token goes out with the request; afterwards the answer is
 * sorted into conflict or plain failure, and that verdict together with the send history settles
 * the outcome. Listings are driven by a fetcher that maps a token to a page, either lazily or all
 * at once.
 */
#include "platform/objstore/internal/http_store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <random>

#include "platform/base/result.h"

namespace objstore::internal {

Error http_error(std::string_view store, std::string_view operation, const Path& location,
                 const cloud::Result<cloud::HttpResponse>& response,
                 std::string_view service_detail) {
  if (!response) {
    Error error = Error::generic(
        std::string(store),
        fmt::format("{} {}: {}", operation, location.as_str(), response.error().to_string()));
    if (response.error().body_failed) return std::move(error).with_body_failed();
    return error;
  }
  std::string detail =
      fmt::format("{} {}: HTTP status {}{}{}", operation, location.as_str(), response->status,
                  service_detail.empty() ? "" : ": ", service_detail);
  switch (response->status) {
    case 404:
      return Error::not_found(location.as_str(), detail);
    case 412:
      return Error::precondition(location.as_str(), detail);
    case 304:
      return Error::not_modified(location.as_str(), detail);
    default:
      return Error::generic(std::string(store), detail);
  }
}

void set_condition_headers(cloud::HttpRequest& request, const GetOptions& options) {
  if (options.if_match) request.set_header("If-Match", *options.if_match);
  if (options.if_none_match) request.set_header("If-None-Match", *options.if_none_match);
  if (options.if_modified_since) {
    request.set_header("If-Modified-Since", format_http_date(*options.if_modified_since));
  }
  if (options.if_unmodified_since) {
    request.set_header("If-Unmodified-Since", format_http_date(*options.if_unmodified_since));
  }
}

std::string range_header(const GetRange& range) {
  switch (range.kind) {
    case GetRange::Kind::Bounded:
      return fmt::format("bytes={}-{}", range.first, range.second - 1);
    case GetRange::Kind::Offset:
      return fmt::format("bytes={}-", range.first);
    case GetRange::Kind::Suffix:
      return fmt::format("bytes=-{}", range.first);
  }
  return {};
}

std::optional<std::pair<Range, uint64_t>> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  uint64_t first = 0, last = 0, total = 0;
  auto dash = text.find('-'), slash = text.find('/');
  // A slash before the dash would make the length of the middle piece wrap around, so that order
  // is refused before any cutting.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto number = [](std::string_view s, uint64_t& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // "12x" parses as 12 and is turned away only because the pointer stops short of the end; a
    // total of "*" fails as no number at all.
    return ec == std::errc() && ptr == s.data() + s.size();
  };
  // For "bytes 10-9/10" last + 1 is 10, neither below first nor above the total, so the result is
  // the range [10, 10); "bytes 10-8/10" fails.
  if (!number(text.substr(0, dash), first) ||
      !number(text.substr(dash + 1, slash - dash - 1), last) ||
      !number(text.substr(slash + 1), total) || last + 1 < first || last + 1 > total) {
    return std::nullopt;
  }
  return std::pair{Range{first, last + 1}, total};
}

Result<GetResult> refused_range(const GetRange& range, Result<GetResult> head, Error refused) {
  if (!head) return std::unexpected(head.error());
  QUARN_ASSIGN_OR_RETURN(Range resolved, range.resolve(head->meta.size));
  // A range that covers bytes at this size has no empty answer to give, so the service's own
  // refusal is handed back.
  if (resolved.size() != 0) return std::unexpected(std::move(refused));
  head->range = resolved;
  head->bytes = Bytes();
  return head;
}

Result<GetResult> get_result_from_response(std::string_view store, const Path& location,
                                           const cloud::HttpResponse& response,
                                           const GetOptions& options,
                                           std::string_view version_header) {
  GetResult result;
  result.meta.location = location;
  if (auto tag = response.header("etag")) result.meta.e_tag = *tag;
  if (auto modified = response.header("last-modified")) {
    if (auto parsed = parse_http_date(*modified)) result.meta.last_modified = *parsed;
  }
  if (!version_header.empty()) {
    if (auto version = response.header(version_header)) result.meta.version = *version;
  }
  uint64_t length = 0;
  if (auto text = response.header("content-length")) {
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc()) {
      return std::unexpected(Error::generic(std::string(store), "bad Content-Length " + *text));
    }
  } else if (!options.head) {
    length = response.body.size();
  }
  // A partial answer's Content-Length counts only the part sent, so the object's size has to come
  // from Content-Range; any other status is taken as the whole object.
  if (response.status == 206) {
    auto range = response.header("content-range");
    auto parsed = range ? parse_content_range(*range) : std::nullopt;
    if (!parsed) {
      return std::unexpected(
          Error::generic(std::string(store), "ranged answer without a valid Content-Range"));
    }
    result.range = parsed->first;
    result.meta.size = parsed->second;
  } else {
    result.meta.size = length;
    result.range = Range{0, length};
  }
  if (!options.head) {
    std::string body = response.body;
    // The length is compared before cutting, since substr below would quietly return fewer bytes
    // for a body that is too short.
    if (body.size() != result.range.size()) {
      return std::unexpected(
          Error::generic(std::string(store), fmt::format("answer held {} bytes, expected {}",
                                                         body.size(), result.range.size()))
              .with_body_failed());
    }
    if (options.range) {
      // Services may answer with more than was asked (the whole object, or a range that
      // covers the one asked for): keep exactly the bytes asked for.
      QUARN_ASSIGN_OR_RETURN(Range wanted, options.range->resolve(result.meta.size));
      // An answer that holds less of the object than it has is a short body.
      if (wanted.start < result.range.start || wanted.end > result.range.end) {
        return std::unexpected(
            Error::generic(std::string(store),
                           fmt::format("asked for bytes {}..{} but got {}..{}", wanted.start,
                                       wanted.end, result.range.start, result.range.end))
                .with_body_failed());
      }
      // Asked for [5, 10) of an answer holding [0, 100), this takes 5 bytes from offset 5; for an
      // answer starting at 3 the offset is 2. The check above keeps the subtraction from going
      // below zero.
      body = body.substr(wanted.start - result.range.start, wanted.size());
      result.range = wanted;
    }
    result.bytes = Bytes(std::move(body));
  }
  return result;
}

std::string new_write_token() {
  // One generator per thread needs no lock, and its seed is drawn once, when the thread first
  // comes here.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

Result<std::string> set_put_conditions(std::string_view store, cloud::HttpRequest& request,
                                       const PutOptions& options, std::string_view token_header) {
  // An overwrite has no conflict to settle later, as write_conflict never reports one for it, so
  // it gets no token.
  if (options.mode == PutMode::Overwrite) return std::string();
  if (options.mode == PutMode::Create) request.set_header("If-None-Match", "*");
  if (options.mode == PutMode::Update) {
    // Without a tag the request would go out with no condition and replace whatever is there, so
    // the update stops before sending.
    if (!options.update.e_tag) {
      return std::unexpected(Error::generic(std::string(store), "update requires an entity tag"));
    }
    request.set_header("If-Match", *options.update.e_tag);
  }
  std::string token = new_write_token();
  request.set_header(token_header, token);
  return token;
}

std::optional<Error> write_conflict(PutMode mode, const Path& location,
                                    const cloud::Result<cloud::HttpResponse>& response,
                                    std::string_view service_detail) {
  if (!response || mode == PutMode::Overwrite) return std::nullopt;
  int status = response->status;
  if (mode == PutMode::Create && (status == 412 || status == 409)) {
    return Error::already_exists(location.as_str(),
                                 fmt::format("object exists: {}", service_detail));
  }
  // A 404 counts only for an update, whose object must exist; for a create it stays an ordinary
  // failure.
  if (mode == PutMode::Update && (status == 412 || status == 409 || status == 404)) {
    return Error::precondition(location.as_str(),
                               fmt::format("condition failed: {}", service_detail));
  }
  return std::nullopt;
}

Result<PutResult> settle_conditional_write(const Path& location, const cloud::SentResponse& sent,
                                           std::optional<Error> conflict, Error failure,
                                           const OwnershipCheck& is_ours) {
  if (!conflict) {
    if (cloud::outcome_unknown(sent.response)) {
      return std::unexpected(Error::outcome_unknown(
          location.as_str(),
          "the conditional write got no answer and may have landed: " + failure.to_string()));
    }
    return std::unexpected(std::move(failure));
  }
  // With no unanswered attempt before it, this write cannot have put the object there itself, so
  // the conflict stands and no read back is spent.
  if (!sent.earlier_attempt_unknown) return std::unexpected(std::move(*conflict));
  auto ours = is_ours();
  if (!ours) {
    return std::unexpected(Error::outcome_unknown(
        location.as_str(),
        "an earlier attempt got no answer and the object could not be read back: " +
            ours.error().to_string()));
  }
  // Here an earlier attempt landed and the repeat met its own object: the caller gets the stored
  // object's result, not the conflict.
  if (*ours) return std::move(**ours);
  return std::unexpected(std::move(*conflict));
}

StreamPtr<ObjectMeta> paged_listing(PageFetcher fetch) {
  struct State {
    PageFetcher fetch;
    std::string token;
    std::vector<ObjectMeta> page;
    size_t next = 0;
    bool done = false;
  };
  auto state = std::make_shared<State>(State{std::move(fetch), {}, {}, 0, false});
  return function_stream<ObjectMeta>([state]() -> std::optional<Result<ObjectMeta>> {
    // A loop, not a single check, since a page may hold no objects and still name a next one:
    // pages of 2, 0 and 1 objects yield all 3 without ending early.
    while (state->next >= state->page.size()) {
      if (state->done) return std::nullopt;
      auto page = state->fetch(state->token);
      if (!page) {
        // After a failed fetch the stream gives the error once and then ends: the page is used up
        // and done is set, so the fetcher is not called again.
        state->done = true;
        return std::unexpected(page.error());
      }
      state->page = std::move(page->objects);
      state->next = 0;
      state->token = std::move(page->next);
      state->done = state->token.empty();
    }
    return std::move(state->page[state->next++]);
  });
}

Result<ListResult> all_pages(const PageFetcher& fetch) {
  ListResult out;
  std::string token;
  // The empty token asks for the first page and also marks the end, so the test has to come after
  // the fetch. A failure on any page drops what was gathered.
  do {
    QUARN_ASSIGN_OR_RETURN(ListPage page, fetch(token));
    for (auto& meta : page.objects) out.objects.push_back(std::move(meta));
    for (auto& common : page.prefixes) out.common_prefixes.push_back(std::move(common));
    token = std::move(page.next);
  } while (!token.empty());
  return out;
}

}  // namespace objstore::internal
