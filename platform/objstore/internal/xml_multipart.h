#pragma once

// The XML multipart-upload protocol shared by the S3 and Google Cloud Storage stores:
// initiate (POST ?uploads), parts numbered from 1 (PUT ?partNumber&uploadId, answered
// with an entity tag), complete with the parts' tags in order (POST ?uploadId) and abort
// (DELETE ?uploadId). Completing twice, or after an abort, is an error; a completion whose
// answer was lost and whose repeat finds the upload gone is OutcomeUnknown.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/http.h"
#include "platform/objstore/object_store.h"

namespace objstore::internal {

struct XmlMultipartTarget {
  std::string store_name;
  std::string location;  // the object's path, for errors
  // Sends a request to the store (signing and retries are the store's). It keeps the
  // store alive as long as the upload exists.
  std::function<cloud::SentResponse(cloud::HttpRequest, const cloud::SendOptions&)> send;
  // The object's URL with a query.
  std::function<std::string(std::string_view query)> url;
  // The store's error for a failed answer.
  std::function<Error(std::string_view operation, const cloud::Result<cloud::HttpResponse>&)> error;
  std::string version_header;         // the answer header that names the completed object's version
  bool empty_part_when_none = false;  // the service refuses to complete an upload of no parts
};

Result<std::unique_ptr<MultipartUpload>> start_xml_multipart(
    XmlMultipartTarget target, const std::optional<std::string>& content_type,
    std::string_view initiate_query);

// The code and message of an error document in a 200 answer (CopyObject and
// CompleteMultipartUpload may answer so), when there is one.
std::optional<std::string> embedded_error(const cloud::HttpResponse& response);

}  // namespace objstore::internal
