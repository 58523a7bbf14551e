/*
 * Converts column definitions to and from JSON text and pairs embedding entries with the functions
 * that compute them. Reading goes down in layers: the text is parsed strictly, `definition_from`
 * unwraps each record, `kind_from` picks the variant and `embedding_from` reads its fields. The
 * inner layers return bare reasons, and `column_definitions_from_json` turns them into a
 * `DatabaseError` with a common prefix. The first bad entry ends the read, so a caller gets the
 * whole list or an error.
 */
#include "quarndb/column_definitions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/base/strict_json.h"

namespace quarndb {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using Parsed = std::expected<ColumnDefinition, std::string>;

// `name` serves the message alone. Null is not a string, so a required field set to null fails
// here.
std::expected<std::string, std::string> text_field(const Json& value, std::string_view name) {
  if (!value.is_string()) {
    return std::unexpected(
        fmt::format("invalid type for `{}`: {}, expected a string", name, value.type_name()));
  }
  return value.get<std::string>();
}

// Both accepted forms are first reduced to three pointers into `value`, then checked by the same
// code. A null pointer can remain for `dest` alone, since the other two are required.
std::expected<EmbeddingDefinition, std::string> embedding_from(const Json& value) {
  const Json* source = nullptr;
  const Json* dest = nullptr;
  const Json* name = nullptr;
  if (value.is_array()) {
    // Position decides the meaning here, so an absent destination still needs its place: ["text",
    // null, "words"].
    if (value.size() != 3) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct EmbeddingDefinition with 3 elements", value.size()));
    }
    source = &value[0];
    dest = &value[1];
    name = &value[2];
  } else if (value.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    source = find("source_column");
    dest = find("dest_column");
    name = find("embedding_name");
    if (source == nullptr) return std::unexpected("missing field `source_column`");
    if (name == nullptr) return std::unexpected("missing field `embedding_name`");
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct EmbeddingDefinition", value.type_name()));
  }
  EmbeddingDefinition definition;
  auto source_text = text_field(*source, "source_column");
  if (!source_text) return std::unexpected(source_text.error());
  definition.source_column = std::move(*source_text);
  // A missing key and an explicit null both leave `dest_column` empty, so `dest_name()` falls back
  // to the derived name.
  if (dest != nullptr && !dest->is_null()) {
    auto dest_text = text_field(*dest, "dest_column");
    if (!dest_text) return std::unexpected(dest_text.error());
    definition.dest_column = std::move(*dest_text);
  }
  auto name_text = text_field(*name, "embedding_name");
  if (!name_text) return std::unexpected(name_text.error());
  definition.embedding_name = std::move(*name_text);
  return definition;
}

constexpr std::string_view kVariants = "expected one of `Physical`, `Embedding`";

// A variant comes as a bare string or as an object with one key, the variant's name. "Embedding"
// has fields and is refused as a bare string.
Parsed kind_from(const Json& kind) {
  if (kind.is_string()) {
    const auto& name = kind.get_ref<const std::string&>();
    if (name == "Physical") return ColumnDefinition{ColumnDefinition::Physical{}};
    if (name == "Embedding") {
      return std::unexpected("invalid type: unit variant, expected struct variant");
    }
    return std::unexpected(fmt::format("unknown variant `{}`, {}", name, kVariants));
  }
  // With exactly one entry, `begin()` below is valid and its key is the variant. An empty object
  // or one with a second key is refused, whatever the keys are.
  if (!kind.is_object() || kind.size() != 1) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected enum column_kind", kind.type_name()));
  }
  const auto entry = kind.begin();
  const std::string& name = entry.key();
  const Json& value = entry.value();
  if (name == "Physical") {
    // {"Physical": null} means the same as "Physical"; any other payload is an error.
    if (!value.is_null()) return std::unexpected("invalid type: expected unit variant");
    return ColumnDefinition{ColumnDefinition::Physical{}};
  }
  if (name != "Embedding") {
    return std::unexpected(fmt::format("unknown variant `{}`, {}", name, kVariants));
  }
  auto definition = embedding_from(value);
  if (!definition) return std::unexpected(definition.error());
  return ColumnDefinition{std::move(*definition)};
}

Parsed definition_from(const Json& entry) {
  // A record written as an array holds just its `kind`, so [["Physical"]] is a list of one
  // physical column.
  if (entry.is_array()) {
    if (entry.size() != 1) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct ColumnDefinition with 1 element", entry.size()));
    }
    return kind_from(entry[0]);
  }
  if (!entry.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ColumnDefinition", entry.type_name()));
  }
  // Other keys of the record are not looked at, which is how unknown ones come to be ignored.
  auto it = entry.find("kind");
  if (it == entry.end()) return std::unexpected("missing field `kind`");
  return kind_from(*it);
}

DatabaseError deserialize_error(std::string_view reason) {
  return DatabaseError::runtime(
      fmt::format("Failed to deserialize column definitions: {}", reason));
}

}  // namespace

std::string EmbeddingDefinition::dest_name() const {
  // Tests presence, not content: source "text" without a destination gives "text_embedding", but a
  // destination set to an empty string is returned empty.
  return dest_column ? *dest_column : source_column + "_embedding";
}

std::string column_definitions_to_json(const std::vector<ColumnDefinition>& definitions) {
  // The ordered type keeps keys as inserted. Plain `Json` sorts them, which would put
  // "dest_column" before "source_column" and change the stored text.
  OrderedJson list = OrderedJson::array();
  for (const ColumnDefinition& definition : definitions) {
    OrderedJson entry = OrderedJson::object();
    if (definition.is_physical()) {
      entry["kind"] = "Physical";
    } else {
      const auto& embedding = std::get<EmbeddingDefinition>(definition.kind);
      OrderedJson fields = OrderedJson::object();
      fields["source_column"] = embedding.source_column;
      // The key is written even when there is no destination, as null, which the reader turns back
      // into an absent value.
      fields["dest_column"] =
          embedding.dest_column ? OrderedJson(*embedding.dest_column) : OrderedJson(nullptr);
      fields["embedding_name"] = embedding.embedding_name;
      entry["kind"] = OrderedJson::object({{"Embedding", std::move(fields)}});
    }
    list.push_back(std::move(entry));
  }
  // Column names that are not valid UTF-8 must not stop a write: such bytes are replaced.
  return list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::vector<ColumnDefinition>> column_definitions_from_json(std::string_view json) {
  // Repeated keys have to be caught during parsing: the finished `Json` object holds each key
  // once, so the later checks could not see them.
  base::StrictJsonReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json, &reader);
  } catch (const nlohmann::json::exception& error) {
    // Parsing can fail by exception or by returning false with the reason in the reader; both end
    // as the same kind of error.
    return std::unexpected(deserialize_error(error.what()));
  }
  if (!parsed) return std::unexpected(deserialize_error(reader.error()));
  const Json document = reader.take();
  if (!document.is_array()) {
    return std::unexpected(deserialize_error(
        fmt::format("invalid type: {}, expected a sequence", document.type_name())));
  }
  std::vector<ColumnDefinition> definitions;
  definitions.reserve(document.size());
  // Order is kept: entry i of the text becomes definition i.
  for (const Json& entry : document) {
    Parsed definition = definition_from(entry);
    if (!definition) return std::unexpected(deserialize_error(definition.error()));
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

Result<std::vector<ColumnDefinition>> column_definitions_of_schema(const columnar::Schema& schema) {
  auto it = schema.metadata().find(std::string(kColumnDefinitionsKey));
  // Stored definitions are returned as they stand, and text that fails to parse is an error, not a
  // reason to use the fallback.
  if (it != schema.metadata().end()) return column_definitions_from_json(it->second);
  // A schema of two fields without the key gives two `Physical` entries.
  return std::vector<ColumnDefinition>(schema.fields().size(),
                                       ColumnDefinition{ColumnDefinition::Physical{}});
}

Result<EmbeddingPairs> choose_embedding_wrapper(const std::vector<ColumnDefinition>& definitions,
                                                const EmbeddingRegistry* registry) {
  EmbeddingPairs pairs;
  // Checked before the entries, so with no registry even a table with embedding columns yields no
  // pairs and no error.
  if (registry == nullptr) return pairs;
  for (const ColumnDefinition& definition : definitions) {
    const auto* embedding = std::get_if<EmbeddingDefinition>(&definition.kind);
    if (embedding == nullptr) continue;
    EmbeddingFunctionPtr function = registry->registry_get(embedding->embedding_name);
    if (!function) {
      return std::unexpected(DatabaseError::embedding_function_not_found(
          embedding->embedding_name,
          fmt::format("Table was defined with an embedding column `{}` but no embedding function "
                      "was found with that name within the registry.",
                      embedding->embedding_name)));
    }
    // The pair holds its own copy of the definition and a shared reference to the function, so it
    // stays usable if the registry later replaces that name.
    pairs.emplace_back(*embedding, std::move(function));
  }
  return pairs;
}

}  // namespace quarndb
