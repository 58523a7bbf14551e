#pragma once

// `index_thumbnails`: one batch of thumbnail files sent to the vectorising service in one
// multipart request, answered with one `ImageIndexResp` per thumbnail in the order sent.
//
// The form holds the file parts "thumbnail_0", "thumbnail_1", … in the order given, each
// named by the last component of its path and typed by its extension, then the text part
// "rename" ("true" or "false"). The files are streamed from disk with the lengths their
// metadata gave when they were opened; all of them are opened before anything is sent,
// so a file that cannot be opened is `Internal` and no request is made.
//
// Stateless; as thread-safe as the `ServerClient` it uses.

#include <filesystem>
#include <string_view>
#include <vector>

#include "src/error.h"
#include "src/models.h"
#include "src/server_client.h"

namespace zelvo_client {

// The content type of a thumbnail by its file name's extension, compared without case;
// "application/octet-stream" for any extension not in the table.
std::string_view thumbnail_content_type(std::string_view file_name);

// The service's answers for `thumbnails`, element k for part "thumbnail_" k. Transport
// failures and failing statuses are converted as for every request of the client; a
// success body that is not a JSON array of `ImageIndexResp` is `Internal`
// "error decoding response body: <why>".
Result<std::vector<ImageIndexResp>> index_thumbnails(
    const ServerClient& client, const std::vector<std::filesystem::path>& thumbnails, bool rename);

// A success body of the upload as its answers.
Result<std::vector<ImageIndexResp>> decode_image_index_answer(std::string_view body);

}  // namespace zelvo_client
