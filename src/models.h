#pragma once

// The records that cross the boundary to the page and to the vectorising service, their
// strict JSON decoders and the JSON form of search results.
//
// A record is read from a JSON object by member name (other members are ignored, a
// missing required member is "missing field `f`") or from an array of exactly its field
// values in field order. Decoding from text also refuses a member given twice
// ("duplicate field `f`"), which a parsed JSON value can no longer show. Decoder
// messages are plain texts meant for the page.
//
// Plain values; the functions are stateless and thread-safe.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_client {

using Json = nlohmann::json;
template <class T>
using Decoded = std::expected<T, std::string>;

// The arguments of `search`.
struct SearchModel {
  std::string keyword;
  uint64_t top = 0;
  bool operator==(const SearchModel&) const = default;
};

// The arguments of `rename`.
struct RenameModel {
  std::string old_path;  // member "old"
  std::string new_path;  // member "new"
  bool operator==(const RenameModel&) const = default;
};

// One item of the service's image-index answer.
struct ImageIndexResp {
  std::vector<float> vec;
  std::string desc;
  std::optional<std::string> name;  // missing and null both mean none
  bool operator==(const ImageIndexResp&) const = default;
};

// One search or listing result sent to the page.
struct ZelvoResult {
  std::string id;
  std::string name;
  std::string path;
  std::string root;
  std::string thumbnail;
  bool idxed = false;
  std::optional<std::string> desc;
  std::optional<float> score;  // the distance of a search hit; none in listings
};

// Decoders of one JSON value.
Decoded<std::string> decode_string(const Json& value);
Decoded<bool> decode_bool(const Json& value);
Decoded<std::vector<std::string>> decode_strings(const Json& value);
Decoded<SearchModel> decode_search_model(const Json& value);
Decoded<RenameModel> decode_rename_model(const Json& value);
Decoded<ImageIndexResp> decode_image_index_resp(const Json& value);

// Decoders of JSON text, refusing repeated members.
Decoded<SearchModel> search_model_from_json(std::string_view text);
Decoded<RenameModel> rename_model_from_json(std::string_view text);
Decoded<ImageIndexResp> image_index_resp_from_json(std::string_view text);
// A JSON array of items; the first item that fails fails the whole answer.
Decoded<std::vector<ImageIndexResp>> image_index_resps_from_json(std::string_view text);

// Parses JSON text into a value, refusing an object that names a member twice.
Decoded<Json> parse_strict_json(std::string_view text);

// Compact JSON array of objects with the eight members in record order; `desc` null when
// absent, `score` null when absent or not finite, else the shortest text that reads back
// as the same 32-bit float. Written straight into one buffer. Texts are expected to be
// UTF-8 (they come from Utf8 columns) and are copied with the standard escapes only.
std::string search_results_json(const std::vector<ZelvoResult>& results);

}  // namespace zelvo_client
