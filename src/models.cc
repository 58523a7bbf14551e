/*
 * Decodes JSON into typed records and writes search results back out as JSON text. Text first
 * becomes a Json tree through the strict parser; a decoder then walks that tree, and record
 * decoders get pointers to their members from one shared lookup before checking them in field
 * order. Each step returns either a value or a message, and the first failure is passed up
 * unchanged. The member pointers borrow from the tree, so it must outlive the decoding, while
 * finished records own their data. Output skips the tree and appends straight to a string.
 */
#include "src/models.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/strict_json.h"

namespace zelvo_client {

namespace {

// How a JSON value that a decoder did not expect is named in its message.
std::string unexpected(const Json& value) {
  // Scalars are shown with their value, containers by kind alone, so a message never carries a
  // whole array or object: 7 gives "integer `7`", [1,2] gives "sequence".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // dump adds the quotes and escapes. The replace handler matters: with the default one, a
      // string that is not valid UTF-8 would throw here while an error is being reported.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For `true` where a u64 is wanted this gives "invalid type: boolean `true`, expected u64".
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// The unsigned test has to come first, because is_number_integer also holds for unsigned values.
// Nothing is converted: 2.5 falls through to the last line and is refused as a floating point
// value.
Decoded<uint64_t> decode_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    // nlohmann keeps non-negative integers unsigned, so this one is negative.
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>()));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Integers are accepted as well as fractions, so 1 becomes 1.0f. The value is read as a double and
// then narrowed, which rounds away digits a float cannot hold.
Decoded<float> decode_f32(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

// The length is not checked, and an empty array gives an empty vector. A bad element fails the
// whole list without naming its position: [1,null] gives "invalid type: null, expected f32".
Decoded<std::vector<float>> decode_floats(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<float> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    auto f = decode_f32(item);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(*f);
  }
  return out;
}

// Takes a pointer so that a member missing from an object can be passed on as it is. Only missing
// and null mean none; another type, such as 5, is still an error.
Decoded<std::optional<std::string>> decode_optional_string(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = decode_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The members of a record, in field order: from an object by name (null when missing)
// or from an array of exactly that many values.
Decoded<std::vector<const Json*>> record_fields(const Json& value,
                                                std::initializer_list<const char*> names,
                                                std::string_view record) {
  std::vector<const Json*> fields;
  if (value.is_array()) {
    // For a record of two fields, ["a"] gives "invalid length 1, expected struct SearchModel with
    // 2 elements". An array that passes has no null pointers, so the callers' missing-field checks
    // only fire for objects.
    if (value.size() != names.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         value.size(), record, names.size()));
    }
    for (const Json& item : value) fields.push_back(&item);
    return fields;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, record));
  for (const char* name : names) {
    // A null pointer stands for an absent member only. A member that is present with the value
    // null gets a real pointer, and a required text then fails as "invalid type: null", not as a
    // missing field.
    auto it = value.find(name);
    fields.push_back(it == value.end() ? nullptr : &*it);
  }
  return fields;
}

std::string missing(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

// T is named by the caller, since it appears only in the return type; F is deduced. The tree lives
// until decode returns, so the result must not point into it.
template <class T, class F>
Decoded<T> from_text(std::string_view text, F decode) {
  auto value = parse_strict_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode(*value);
}

// The cast is needed where char is signed: bytes of multi-byte UTF-8 characters would be negative
// there, compare below 0x20 and be escaped one by one.
bool needs_escape(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Copies unescaped stretches in one go. For a"b, the quote at i = 1 flushes "a", writes the escape
// and sets run to 2; the append after the loop then adds "b".
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace

Decoded<std::string> decode_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> decode_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Decoded<std::vector<std::string>> decode_strings(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    auto text = decode_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The order of the names fixes what f[0] and f[1] mean. The keyword is checked completely before
// top is looked at, so an empty object reports only "keyword".
Decoded<SearchModel> decode_search_model(const Json& value) {
  auto fields = record_fields(value, {"keyword", "top"}, "struct SearchModel");
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  if (f[0] == nullptr) return std::unexpected(missing("keyword"));
  auto keyword = decode_string(*f[0]);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  if (f[1] == nullptr) return std::unexpected(missing("top"));
  auto top = decode_u64(*f[1]);
  if (!top) return std::unexpected(std::move(top.error()));
  return SearchModel{std::move(*keyword), *top};
}

// The positional form ["a","b"] puts "a" in old_path. Only the types are checked here; empty or
// equal paths pass.
Decoded<RenameModel> decode_rename_model(const Json& value) {
  auto fields = record_fields(value, {"old", "new"}, "struct RenameModel");
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  if (f[0] == nullptr) return std::unexpected(missing("old"));
  auto old_path = decode_string(*f[0]);
  if (!old_path) return std::unexpected(std::move(old_path.error()));
  if (f[1] == nullptr) return std::unexpected(missing("new"));
  auto new_path = decode_string(*f[1]);
  if (!new_path) return std::unexpected(std::move(new_path.error()));
  return RenameModel{std::move(*old_path), std::move(*new_path)};
}

Decoded<ImageIndexResp> decode_image_index_resp(const Json& value) {
  auto fields = record_fields(value, {"vec", "desc", "name"}, "struct ImageIndexResp");
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  if (f[0] == nullptr) return std::unexpected(missing("vec"));
  auto vec = decode_floats(*f[0]);
  if (!vec) return std::unexpected(std::move(vec.error()));
  if (f[1] == nullptr) return std::unexpected(missing("desc"));
  auto desc = decode_string(*f[1]);
  if (!desc) return std::unexpected(std::move(desc.error()));
  // No missing check, as the name is optional. The array form still needs all three values:
  // {"vec":[1],"desc":"d"} decodes without a name, while [[1],"d"] is refused for its length.
  auto name = decode_optional_string(f[2]);
  if (!name) return std::unexpected(std::move(name.error()));
  return ImageIndexResp{std::move(*vec), std::move(*desc), std::move(*name)};
}

Decoded<Json> parse_strict_json(std::string_view text) {
  base::StrictJsonReader reader;
  bool parsed = false;
  // Parsing can fail in two ways, by a false result with the text held in the reader or by an
  // exception; both become a message, so callers handle one kind of error.
  try {
    parsed = Json::sax_parse(text, &reader);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!parsed) return std::unexpected(reader.error());
  return reader.take();
}

Decoded<SearchModel> search_model_from_json(std::string_view text) {
  return from_text<SearchModel>(text, decode_search_model);
}

Decoded<RenameModel> rename_model_from_json(std::string_view text) {
  return from_text<RenameModel>(text, decode_rename_model);
}

Decoded<ImageIndexResp> image_index_resp_from_json(std::string_view text) {
  return from_text<ImageIndexResp>(text, decode_image_index_resp);
}

// The whole text is parsed before the first item is decoded, so a syntax error in the last item is
// reported ahead of a wrong type in the first. A single object in place of the array is refused;
// an empty array gives an empty list.
Decoded<std::vector<ImageIndexResp>> image_index_resps_from_json(std::string_view text) {
  return from_text<std::vector<ImageIndexResp>>(
      text, [](const Json& value) -> Decoded<std::vector<ImageIndexResp>> {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<ImageIndexResp> items;
        items.reserve(value.size());
        for (const Json& item : value) {
          auto decoded = decode_image_index_resp(item);
          if (!decoded) return std::unexpected(std::move(decoded.error()));
          items.push_back(std::move(*decoded));
        }
        return items;
      });
}

std::string search_results_json(const std::vector<ZelvoResult>& results) {
  std::string out;
  size_t estimate = 2;
  for (const ZelvoResult& r : results) {
    // Member names, quotes and punctuation of one result take at most 88 bytes, which the 96
    // covers; 4 is for a null desc and 16 for the score. Escapes are not counted, so the string
    // may still grow past the reservation.
    estimate += 96 + r.id.size() + r.name.size() + r.path.size() + r.root.size() +
                r.thumbnail.size() + (r.desc ? r.desc->size() : 4) + 16;
  }
  out.reserve(estimate);
  out.push_back('[');
  bool first = true;
  for (const ZelvoResult& r : results) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    append_string(out, r.id);
    out += ",\"name\":";
    append_string(out, r.name);
    out += ",\"path\":";
    append_string(out, r.path);
    out += ",\"root\":";
    append_string(out, r.root);
    out += ",\"thumbnail\":";
    append_string(out, r.thumbnail);
    out += r.idxed ? ",\"idxed\":true" : ",\"idxed\":false";
    out += ",\"desc\":";
    if (r.desc) {
      append_string(out, *r.desc);
    } else {
      out += "null";
    }
    out += ",\"score\":";
    // JSON has no NaN or infinity; writing one would make the whole array unreadable for the page.
    if (r.score && std::isfinite(*r.score)) {
      // fmt writes a float as the shortest text that reads back as the same float.
      fmt::format_to(std::back_inserter(out), "{}", *r.score);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace zelvo_client
