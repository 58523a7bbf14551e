/*
 * Carries out an XML multipart upload through the callbacks of an XmlMultipartTarget.
 * start_xml_multipart sends the initiating POST and hands the answered upload id to an
 * XmlMultipartUpload. From then on put_part files each part's entity tag under its zero-based
 * index, and complete turns those tags into the list the service joins the object from. The mutex
 * covers the state and the tags, and put_part, abort and the completing POST send their requests
 * without holding it.
 */
#include "platform/objstore/internal/xml_multipart.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/base/result.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"
#include "platform/objstore/internal/upload_state.h"

namespace objstore::internal {

namespace {

class XmlMultipartUpload final : public MultipartUpload {
 public:
  XmlMultipartUpload(XmlMultipartTarget target, std::string upload_id)
      : target_(std::move(target)), upload_id_(std::move(upload_id)) {}

  // Parts may arrive in any order, and a repeated index replaces the earlier tag. The tag is
  // stored only after the service has accepted the part, so a failed send leaves the index as it
  // was.
  Result<void> put_part(size_t part_index, Bytes data) override {
    {
      // The lock ends with this block, so that parts sent from several threads travel side by side
      // instead of queueing behind one request.
      std::lock_guard lock(mu_);
      QUARN_TRY(state_.check_open());
    }
    auto tag = send_part(part_index, data.to_string());
    if (!tag) return std::unexpected(tag.error());
    std::lock_guard lock(mu_);
    // Indexes skipped so far become empty entries. If part 2 finishes first the vector grows to 3,
    // and entries 0 and 1 stay empty until their own parts arrive.
    if (part_index >= tags_.size()) tags_.resize(part_index + 1);
    tags_[part_index] = *tag;
    return {};
  }

  // Until the service accepts the completion, error returns leave the state open, so the caller
  // can still send parts, complete again or abort.
  Result<PutResult> complete() override {
    std::string body = "<CompleteMultipartUpload>";
    {
      std::lock_guard lock(mu_);
      QUARN_TRY(state_.check_open());
      if (tags_.empty() && target_.empty_part_when_none) {
        // An empty object is one empty part.
        auto tag = send_part(0, {});
        if (!tag) return std::unexpected(tag.error());
        // Keeping the tag means a second complete after a failed one does not send the empty part
        // again.
        tags_.push_back(*tag);
      }
      // A gap stops the completion before any request is made. The error gives the zero-based
      // index, while the body numbers parts from 1: index 0 is PartNumber 1.
      for (size_t i = 0; i < tags_.size(); ++i) {
        if (!tags_[i]) {
          return std::unexpected(
              Error::generic(target_.store_name, fmt::format("missing part {} of the upload", i)));
        }
        body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                            cloud::xml_escape(*tags_[i]));
      }
    }
    body += "</CompleteMultipartUpload>";
    cloud::HttpRequest request{"POST", target_.url(upload_query()), {}, body};
    request.set_header("Content-Type", "application/xml");
    auto sent = target_.send(std::move(request), {});
    const auto& response = sent.response;
    // The 404 is ambiguous only when an earlier attempt went unanswered. Without one it falls
    // through to the ordinary error below.
    if (response && response->status == 404 && sent.earlier_attempt_unknown) {
      // The first attempt may have completed the upload, which the repeat no longer finds.
      return std::unexpected(
          Error::outcome_unknown(target_.location,
                                 "the completion got no answer and the upload "
                                 "is gone: " +
                                     target_.error("complete", response).to_string()));
    }
    if (!response || !response->ok()) {
      // A request that may have been applied must not be reported as a plain failure, since the
      // object may already exist.
      if (cloud::outcome_unknown(response)) {
        return std::unexpected(Error::outcome_unknown(
            target_.location,
            "the completion got no answer: " + target_.error("complete", response).to_string()));
      }
      return std::unexpected(target_.error("complete", response));
    }
    {
      std::lock_guard lock(mu_);
      state_.completed();
    }
    if (auto embedded = embedded_error(*response)) {
      return std::unexpected(Error::generic(target_.store_name, "complete: " + *embedded));
    }
    // The ETag element of the answer's body wins over the header. The header's value remains when
    // the body does not parse or has no such element.
    std::optional<std::string> tag = response->header("etag");
    if (auto doc = cloud::parse_xml(response->body)) {
      if (auto text = doc->child_text("ETag")) tag = *text;
    }
    return PutResult{tag, response->header(target_.version_header)};
  }

  Result<void> abort() override {
    {
      std::lock_guard lock(mu_);
      QUARN_ASSIGN_OR_RETURN(bool open, state_.check_abort());
      // An earlier abort already did the work, so no second DELETE is sent.
      if (!open) return {};
    }
    auto response = target_.send({"DELETE", target_.url(upload_query()), {}, {}}, {}).response;
    // A 404 counts as success because the upload is gone either way. After any other failure the
    // state stays open, and abort can be tried again.
    if (response && (response->ok() || response->status == 404)) {
      std::lock_guard lock(mu_);
      state_.aborted();
      return {};
    }
    return std::unexpected(target_.error("abort", response));
  }

 private:
  std::string upload_query() const { return "uploadId=" + cloud::percent_encode(upload_id_); }

  Result<std::string> send_part(size_t part_index, std::string data) const {
    std::string query = fmt::format("partNumber={}&{}", part_index + 1, upload_query());
    auto response = target_.send({"PUT", target_.url(query), {}, std::move(data)}, {}).response;
    if (!response || !response->ok()) return std::unexpected(target_.error("put part", response));
    auto tag = response->header("etag");
    // Without its tag the part could not be listed in the completion, so the part fails here
    // rather than later.
    if (!tag)
      return std::unexpected(
          Error::generic(target_.store_name, "part upload answered without an ETag"));
    return *tag;
  }

  const XmlMultipartTarget target_;
  const std::string upload_id_;
  std::mutex mu_;
  // Built from target_, which therefore has to be declared before it: members are initialised in
  // order of declaration.
  UploadState state_{target_.store_name};         // guarded by mu_
  std::vector<std::optional<std::string>> tags_;  // guarded by mu_
};

}  // namespace

std::optional<std::string> embedded_error(const cloud::HttpResponse& response) {
  // The text search spares ordinary answers a parse. The root element is still checked afterwards,
  // because the same text could sit deeper in another document.
  if (response.body.find("<Error>") == std::string::npos) return std::nullopt;
  auto doc = cloud::parse_xml(response.body);
  if (!doc || doc->name != "Error") return std::nullopt;
  return fmt::format("{} {}", doc->child_text("Code").value_or(""),
                     doc->child_text("Message").value_or(""));
}

Result<std::unique_ptr<MultipartUpload>> start_xml_multipart(
    XmlMultipartTarget target, const std::optional<std::string>& content_type,
    std::string_view initiate_query) {
  cloud::HttpRequest request{"POST", target.url(initiate_query), {}, {}};
  if (content_type) request.set_header("Content-Type", *content_type);
  // A repeated initiation would leave an upload behind: sent again only when unapplied.
  auto response = target.send(std::move(request), {cloud::Resend::OnlyUnapplied, {}}).response;
  if (!response || !response->ok())
    return std::unexpected(target.error("create multipart", response));
  auto doc = cloud::parse_xml(response->body);
  auto id = doc ? doc->child_text("UploadId") : std::nullopt;
  // Every later request names the upload by this id, so an empty one is refused like a missing
  // one.
  if (!id || id->empty()) {
    return std::unexpected(
        Error::generic(target.store_name, "multipart answer without an UploadId"));
  }
  return std::make_unique<XmlMultipartUpload>(std::move(target), *id);
}

}  // namespace objstore::internal
