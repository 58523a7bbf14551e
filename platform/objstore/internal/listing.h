#pragma once

// Reading the listing answers of the cloud stores. Every field of a peer's answer is
// checked: a malformed one is an error naming the field, never a crash. A listed key
// that is no valid object path (written by another tool, such as "p/a~b" or "p//x") is
// skipped with a warning naming it, so that one foreign key does not fail every listing
// of its prefix.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "platform/objstore/internal/http_store.h"

namespace objstore::internal {

// The path of a listed key or prefix, or std::nullopt (with a warning) when it is none.
std::optional<Path> listed_path(std::string_view store, std::string_view key);

// A decimal byte count of a field, or an error naming `field`.
Result<uint64_t> parse_byte_count(std::string_view store, std::string_view field,
                                  std::string_view text);

// One page of ListObjectsV2 (S3), of List Blobs (Azure) and of the JSON objects listing
// (Google Cloud Storage).
Result<ListPage> parse_s3_list_page(std::string_view body);
Result<ListPage> parse_azure_list_page(std::string_view body);
Result<ListPage> parse_gcs_list_page(std::string_view body);

// The metadata of one object resource of the Google Cloud Storage JSON API.
Result<ObjectMeta> gcs_meta_from_json(const nlohmann::json& object);

// A string member of a JSON object: std::nullopt when absent or null, an error naming it
// when it is not a string.
Result<std::optional<std::string>> json_string(std::string_view store, const nlohmann::json& object,
                                               const char* name);

}  // namespace objstore::internal
