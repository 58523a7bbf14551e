/*
 * Resolves a tag name to a table version by reading a small JSON file from the object store.
 * `Tags::tag_version` runs the steps in order: check the name, build the path, test that the file
 * exists, fetch it, parse it. The name check has to come before the path is built, because a name
 * that passes contains no '/' and so cannot add path segments. Nothing is remembered between
 * calls, so each lookup goes to the store again.
 */
#include "quarn/tags.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/base/utf8.h"
#include "quarn-core/json_error.h"
#include "quarn-io/store_ops.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

bool is_ref_char(UChar32 c) {
  if (c == '.' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  // Numbers are accepted beyond plain digits: a superscript two (U+00B2) passes as
  // `U_OTHER_NUMBER`.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool all_ref_chars(std::string_view name) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  while (i < length) {
    UChar32 c;
    // `U8_NEXT` moves `i` past one code point and sets `c` negative for an ill-formed sequence.
    // For "a\xFF" the first round passes and the second returns false.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_ref_char(c)) return false;
  }
  return true;
}

Result<uint64_t> member_u64(const nlohmann::json& value, std::string_view name) {
  // The parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5" are
  // refused. An integer too large for 64 bits is parsed as a floating-point number and is refused
  // as well.
  if (!value.is_number_unsigned()) {
    return std::unexpected(QuarnError::arrow(
        fmt::format("invalid type: {} `{}`, expected u64 for field `{}` of struct TagContents",
                    value.type_name(), value.dump(), name)));
  }
  return value.get<uint64_t>();
}

}  // namespace

Result<void> validate_ref_name(std::string_view name) {
  const char* broken = nullptr;
  // The empty case must stay first, since `front()` and `back()` are undefined on an empty view.
  // The later order decides the message: "a..lock" is reported for its ending, not for its two
  // dots.
  if (name.empty()) {
    broken = "Ref cannot be empty";
  } else if (!all_ref_chars(name)) {
    broken = "Ref characters must be either alphanumeric, '.', '-' or '_'";
  } else if (name.front() == '.') {
    broken = "Ref cannot begin with a dot";
  } else if (name.back() == '.') {
    broken = "Ref cannot end with a dot";
  } else if (name.ends_with(".lock")) {
    broken = "Ref cannot end with .lock";
  } else if (name.find("..") != std::string_view::npos) {
    broken = "Ref cannot have two consecutive dots";
  }
  if (broken) return std::unexpected(QuarnError::invalid_ref(broken));
  return {};
}

quarn_io::Path tags_folder_path(const quarn_io::Path& base) {
  return base.child(kRefsDir).child(kTagsDir);
}

quarn_io::Path tag_file_path(const quarn_io::Path& base, std::string_view tag) {
  return tags_folder_path(base).child(fmt::format("{}.json", tag));
}

Result<TagContents> parse_tag_contents(std::string_view text) {
  // Checked before parsing so that bad bytes give `InvalidInput` and not the JSON reader's `Arrow`
  // error.
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(quarn_core::invalid_input_error("tag file is not valid UTF-8"));
  }
  // Members of the top object, to refuse one given twice (the parsed object keeps only the
  // last).
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(
        text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          // Keys of the top object arrive at depth 1; those of a nested value, such as "a" in
          // {"note": {"a": 1}}, come deeper and are not recorded. Returning true keeps every
          // parsed value.
          if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
              !seen.insert(value.get<std::string>()).second && !repeated) {
            repeated = value.get<std::string>();
          }
          return true;
        });
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
  // The array form goes by position: [5, 1024] is version 5 and manifest size 1024.
  if (parsed.is_array()) {
    if (parsed.size() < 2) {
      return std::unexpected(QuarnError::arrow(fmt::format(
          "invalid length {}, expected struct TagContents with 2 elements", parsed.size())));
    }
    if (parsed.size() > 2) {
      return std::unexpected(QuarnError::arrow(
          fmt::format("invalid length {}, expected fewer elements in array", parsed.size())));
    }
    QUARN_ASSIGN_OR_RETURN(uint64_t version, member_u64(parsed[0], "version"));
    QUARN_ASSIGN_OR_RETURN(uint64_t size, member_u64(parsed[1], "manifestSize"));
    return TagContents{version, size};
  }
  if (!parsed.is_object()) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "invalid type: {} `{}`, expected struct TagContents", parsed.type_name(), parsed.dump())));
  }
  if (repeated && (*repeated == "version" || *repeated == "manifestSize")) {
    return std::unexpected(QuarnError::arrow(fmt::format("duplicate field `{}`", *repeated)));
  }
  TagContents contents;
  for (auto [name, target] : {std::pair<const char*, uint64_t*>{"version", &contents.version},
                              {"manifestSize", &contents.manifest_size}}) {
    auto it = parsed.find(name);
    if (it == parsed.end()) {
      return std::unexpected(QuarnError::arrow(fmt::format("missing field `{}`", name)));
    }
    QUARN_ASSIGN_OR_RETURN(*target, member_u64(*it, name));
  }
  return contents;
}

Result<TagContents> read_tag_contents(const quarn_io::ObjectStore& store,
                                      const quarn_io::Path& path) {
  QUARN_ASSIGN_OR_RETURN(quarn_io::Bytes bytes, quarn_io::read_one_all(store, path));
  return parse_tag_contents(bytes.view());
}

std::vector<std::string> tag_names_from_listing(const std::vector<quarn_io::Path>& listed) {
  std::vector<std::string> names;
  for (const quarn_io::Path& path : listed) {
    std::string_view name = path.filename();
    // Drops the 5 characters of ".json", so "alpha.json" gives "alpha". The names keep the
    // listing's order.
    if (name.ends_with(".json")) names.emplace_back(name.substr(0, name.size() - 5));
  }
  return names;
}

Result<uint64_t> Tags::tag_version(std::string_view tag) const {
  QUARN_TRY(validate_ref_name(tag));
  quarn_io::Path path = tag_file_path(base, tag);
  QUARN_ASSIGN_OR_RETURN(bool exists, quarn_io::exists(*object_store, path));
  if (!exists) {
    return std::unexpected(QuarnError::ref_not_found(fmt::format("tag {} does not exist", tag)));
  }
  QUARN_ASSIGN_OR_RETURN(TagContents contents, read_tag_contents(*object_store, path));
  return contents.version;
}

std::string path_debug(const quarn_io::Path& path) {
  return fmt::format("Path {{ raw: \"{}\" }}", path.as_str());
}

std::string Tags::debug() const {
  // `object_store` must be set, since it is dereferenced unchecked; a null `commit_handler` prints
  // as None.
  return fmt::format(
      "Tags {{ object_store: {}, commit_handler: {}, base: {} }}", object_store->debug(),
      commit_handler ? commit_handler->name() : std::string("None"), path_debug(base));
}

}  // namespace quarn
