/*
 * Turns one page of a cloud listing, XML from S3 and Azure or JSON from Google Cloud Storage, into
 * the ListPage that paged_listing and all_pages consume. Each parser reads the entries in turn,
 * lets listed_path decide whether a key is kept, and checks the remaining fields through shared
 * helpers. The first malformed field ends the page with an error and drops the entries read so
 * far. The next token needs the most care: an empty one tells the consumers to stop, so it must
 * stand for the last page and nothing else.
 */
#include "platform/objstore/internal/listing.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/base/result.h"
#include "platform/cloud/xml.h"

namespace objstore::internal {

namespace {

using json = nlohmann::json;

constexpr const char* kS3 = "S3";
constexpr const char* kAzure = "MicrosoftAzure";
constexpr const char* kGcs = "GCS";

Error parse_error(std::string_view store, std::string_view what) {
  return Error::generic(std::string(store), fmt::format("unreadable listing: {}", what));
}

}  // namespace

std::optional<Path> listed_path(std::string_view store, std::string_view key) {
  auto path = Path::parse(key);
  if (path) return std::move(*path);
  base::log_warn("objstore", "{}: skipping listed key \"{}\", which is no object path: {}", store,
                 key, path.error().to_string());
  return std::nullopt;
}

Result<uint64_t> parse_byte_count(std::string_view store, std::string_view field,
                                  std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" is turned away because parsing stops short of the end, "-1" because the type is
  // unsigned, and a number too large for 64 bits by the range error. Empty text, which the XML
  // parsers pass for a missing field, fails too.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(
        parse_error(store, fmt::format("{} \"{}\" is not a byte count", field, text)));
  }
  return value;
}

Result<ListPage> parse_s3_list_page(std::string_view body) {
  auto doc = cloud::parse_xml(body);
  if (!doc) return std::unexpected(parse_error(kS3, doc.error().to_string()));
  ListPage page;
  for (const auto* contents : doc->find_all("Contents")) {
    auto key = contents->child_text("Key");
    if (!key) return std::unexpected(parse_error(kS3, "<Contents> without <Key>"));
    auto location = listed_path(kS3, *key);
    // The skip comes before the other fields are read, so a foreign key cannot fail the page
    // through its size or date either.
    if (!location) continue;
    ObjectMeta meta;
    meta.location = std::move(*location);
    // The size is required: a missing element becomes "" and fails as no byte count, instead of
    // passing as an object of 0 bytes. The date may be missing.
    QUARN_ASSIGN_OR_RETURN(
        meta.size, parse_byte_count(kS3, "<Size>", contents->child_text("Size").value_or("")));
    if (auto modified = contents->child_text("LastModified")) {
      auto parsed = cloud::parse_iso8601(*modified);
      if (!parsed) {
        return std::unexpected(
            parse_error(kS3, fmt::format("<LastModified> \"{}\" is not a date", *modified)));
      }
      meta.last_modified = *parsed;
    }
    meta.e_tag = contents->child_text("ETag");
    page.objects.push_back(std::move(meta));
  }
  for (const auto* common : doc->find_all("CommonPrefixes")) {
    auto text = common->child_text("Prefix");
    if (!text) return std::unexpected(parse_error(kS3, "<CommonPrefixes> without <Prefix>"));
    if (auto location = listed_path(kS3, *text)) page.prefixes.push_back(std::move(*location));
  }
  // A missing element counts as the last page; any spelling other than these two is an error,
  // since taking it for false could cut the listing short.
  std::string truncated = doc->child_text("IsTruncated").value_or("false");
  if (truncated != "true" && truncated != "false") {
    return std::unexpected(
        parse_error(kS3, fmt::format("<IsTruncated> \"{}\" is not true or false", truncated)));
  }
  if (truncated == "true") {
    page.next = doc->child_text("NextContinuationToken").value_or("");
    // An empty next would be taken for the last page by the consumers, so the objects after this
    // page would vanish without an error.
    if (page.next.empty()) {
      return std::unexpected(parse_error(kS3, "truncated listing without <NextContinuationToken>"));
    }
  }
  return page;
}

Result<ListPage> parse_azure_list_page(std::string_view body) {
  auto doc = cloud::parse_xml(body);
  if (!doc) return std::unexpected(parse_error(kAzure, doc.error().to_string()));
  ListPage page;
  // A missing and an empty marker both mean the last page. It is read before the early return
  // below, so a page without blobs still leads on to the next.
  page.next = doc->child_text("NextMarker").value_or("");
  const cloud::XmlElement* blobs = doc->find("Blobs");
  if (!blobs) return page;
  for (const auto* blob : blobs->find_all("Blob")) {
    auto name = blob->child_text("Name");
    if (!name) return std::unexpected(parse_error(kAzure, "<Blob> without <Name>"));
    auto location = listed_path(kAzure, *name);
    if (!location) continue;
    ObjectMeta meta;
    meta.location = std::move(*location);
    // An entry without this element is kept, with size, date and tag left at their defaults; once
    // the element is there, its length is required.
    if (const auto* properties = blob->find("Properties")) {
      QUARN_ASSIGN_OR_RETURN(
          meta.size, parse_byte_count(kAzure, "<Content-Length>",
                                      properties->child_text("Content-Length").value_or("")));
      if (auto modified = properties->child_text("Last-Modified")) {
        auto parsed = parse_http_date(*modified);
        if (!parsed) {
          return std::unexpected(
              parse_error(kAzure, fmt::format("<Last-Modified> \"{}\" is not a date", *modified)));
        }
        meta.last_modified = *parsed;
      }
      meta.e_tag = properties->child_text("Etag");
    }
    meta.version = blob->child_text("VersionId");
    page.objects.push_back(std::move(meta));
  }
  for (const auto* common : blobs->find_all("BlobPrefix")) {
    auto name = common->child_text("Name");
    if (!name) return std::unexpected(parse_error(kAzure, "<BlobPrefix> without <Name>"));
    if (auto location = listed_path(kAzure, *name)) page.prefixes.push_back(std::move(*location));
  }
  return page;
}

Result<std::optional<std::string>> json_string(std::string_view store, const json& object,
                                               const char* name) {
  // A value that is no object gives no string rather than an error, which leaves the complaint to
  // the caller: parse_gcs_list_page passes such an item on to gcs_meta_from_json, which refuses
  // it.
  if (!object.is_object()) return std::optional<std::string>();
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return std::unexpected(Error::generic(
        std::string(store), fmt::format("unreadable answer: {} is not a string", name)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<ObjectMeta> gcs_meta_from_json(const json& object) {
  if (!object.is_object())
    return std::unexpected(Error::generic(kGcs, "object metadata is not a JSON object"));
  QUARN_ASSIGN_OR_RETURN(auto name, json_string(kGcs, object, "name"));
  if (!name) return std::unexpected(Error::generic(kGcs, "unreadable answer: no name"));
  auto location = Path::parse(*name);
  // A bad name is an error here, since the metadata of a single object has nothing to skip to.
  // parse_gcs_list_page therefore filters names before it calls this.
  if (!location) return std::unexpected(Error::invalid_path(location.error()));
  ObjectMeta meta;
  meta.location = std::move(*location);
  // The JSON API writes 64-bit numbers as strings.
  QUARN_ASSIGN_OR_RETURN(auto size, json_string(kGcs, object, "size"));
  if (size) {
    QUARN_ASSIGN_OR_RETURN(meta.size, parse_byte_count(kGcs, "size", *size));
  }
  QUARN_ASSIGN_OR_RETURN(auto updated, json_string(kGcs, object, "updated"));
  if (updated) {
    auto parsed = cloud::parse_iso8601(*updated);
    if (!parsed) {
      return std::unexpected(Error::generic(
          kGcs, fmt::format("unreadable answer: updated \"{}\" is not a date", *updated)));
    }
    meta.last_modified = *parsed;
  }
  QUARN_ASSIGN_OR_RETURN(meta.e_tag, json_string(kGcs, object, "etag"));
  QUARN_ASSIGN_OR_RETURN(meta.version, json_string(kGcs, object, "generation"));
  return meta;
}

Result<ListPage> parse_gcs_list_page(std::string_view body) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which is no object
  // either, so one test catches both.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object())
    return std::unexpected(parse_error(kGcs, "the answer is not a JSON object"));
  ListPage page;
  if (auto items = doc.find("items"); items != doc.end() && !items->is_null()) {
    if (!items->is_array()) return std::unexpected(parse_error(kGcs, "items is not a list"));
    for (const auto& item : *items) {
      // A name that is no object path is skipped; every other fault is an error.
      QUARN_ASSIGN_OR_RETURN(auto name, json_string(kGcs, item, "name"));
      if (name && !listed_path(kGcs, *name)) continue;
      QUARN_ASSIGN_OR_RETURN(ObjectMeta meta, gcs_meta_from_json(item));
      page.objects.push_back(std::move(meta));
    }
  }
  if (auto prefixes = doc.find("prefixes"); prefixes != doc.end() && !prefixes->is_null()) {
    if (!prefixes->is_array()) return std::unexpected(parse_error(kGcs, "prefixes is not a list"));
    for (const auto& text : *prefixes) {
      // Checked first because get<std::string>() throws on any other type.
      if (!text.is_string())
        return std::unexpected(parse_error(kGcs, "an entry of prefixes is not a string"));
      if (auto location = listed_path(kGcs, text.get<std::string>()))
        page.prefixes.push_back(std::move(*location));
    }
  }
  // An absent token becomes the empty next of the last page, while one of another type is an error
  // and not an early end.
  QUARN_ASSIGN_OR_RETURN(auto next, json_string(kGcs, doc, "nextPageToken"));
  page.next = next.value_or("");
  return page;
}

}  // namespace objstore::internal
