/*
 * Turns a list of thumbnail paths into one multipart POST and the service's reply into records.
 * The opened files become form parts, the flag part is added after them, and a successful reply
 * goes to a decoder that can also be called alone. A failure ends the call at the step that meets
 * it: opening, sending, the status, then the body.
 */
#include "src/image_index_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/base/result.h"
#include "src/pending_paths.h"

namespace zelvo_client {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Opens every thumbnail before the request is built, so that a missing one sends nothing.
Result<std::vector<cloud::FormPart>> thumbnail_parts(
    const std::vector<std::filesystem::path>& thumbnails) {
  std::vector<cloud::FormPart> parts;
  // One slot more than there are files, for the "rename" part that `index_thumbnails` appends:
  // five thumbnails reserve six.
  parts.reserve(thumbnails.size() + 1);
  for (size_t k = 0; k < thumbnails.size(); ++k) {
    const std::filesystem::path& path = thumbnails[k];
    auto file = cloud::FormFile::open(path.native());
    if (!file) {
      // The open error is wrapped together with the path, so that the resulting message can name
      // the file.
      return std::unexpected(app_error_from_filesystem(
          std::filesystem::filesystem_error("cannot open thumbnail", path, file.error())));
    }
    cloud::FormPart part;
    part.name = fmt::format("thumbnail_{}", k);
    part.file = std::move(*file);
    part.filename = path.filename().native();
    part.content_type = std::string(thumbnail_content_type(part.filename));
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace

std::string_view thumbnail_content_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tiff", "image/tiff"},
      {"ico", "image/x-icon"},
      {"tga", "image/x-tga"},
      {"pbm", "image/x-portable-bitmap"},
      {"hdr", "image/vnd.radiance"},
      {"avif", "image/avif"},
  }};
  // The last dot counts: "x.tar.gz" gives "gz", which is not in the table, and "x." gives an empty
  // extension. A name without a dot, such as "png", returns before the table is looked at.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (ascii_iequals(extension, known)) return type;
  }
  return kOctetStream;
}

Result<std::vector<ImageIndexResp>> decode_image_index_answer(std::string_view body) {
  constexpr std::string_view kPrefix = "error decoding response body: ";
  // The same text as the other answers of the service for a body that is no JSON at all
  // (an empty 204 body among them); the record decoder's own text otherwise.
  if (!nlohmann::json::accept(body)) {
    return std::unexpected(AppError::internal(std::string(kPrefix) + "not valid JSON"));
  }
  auto answers = image_index_resps_from_json(body);
  if (!answers) return std::unexpected(AppError::internal(std::string(kPrefix) + answers.error()));
  return std::move(*answers);
}

Result<std::vector<ImageIndexResp>> index_thumbnails(
    const ServerClient& client, const std::vector<std::filesystem::path>& thumbnails, bool rename) {
  // An empty list is no error: it gives no file parts, and the request still goes out with
  // "rename" alone.
  QUARN_ASSIGN_OR_RETURN(std::vector<cloud::FormPart> parts, thumbnail_parts(thumbnails));
  cloud::FormPart rename_part;
  rename_part.name = "rename";
  rename_part.text = rename ? "true" : "false";
  parts.push_back(std::move(rename_part));

  cloud::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url() + std::string(kImageIndexesPath);
  request.form = std::move(parts);
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  // The status is checked before decoding, so the body of a failing status is left to
  // `map_error_response`.
  if (!response->ok()) return std::unexpected(map_error_response(*response));
  return decode_image_index_answer(response->body);
}

}  // namespace zelvo_client
