/*
 * Compares engine schemas, explains their differences, and derives new fields by intersection,
 * projection and exclusion. check_schema_compatible runs the yes-or-no comparison first and builds
 * the texts when that fails, so both walks have to agree on what the options allow. Each walk goes
 * back and forth between a field and its list of children, which carries the same options to every
 * depth. Derived fields are copies with their children rebuilt; the inputs are left unchanged.
 */
#include "quarn-core/datatypes/compare.h"

#include <algorithm>

namespace quarn_core {

namespace {

using columnar::DataType;
using columnar::TypeId;

// Returns the first match, so a later field with the same name is not found through this lookup.
std::optional<size_t> position_of(const std::vector<Field>& fields, std::string_view name) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

bool nullability_ok(const Field& actual, const Field& expected, NullabilityRule rule) {
  switch (rule) {
    case NullabilityRule::Strict:
      return actual.nullable == expected.nullable;
    case NullabilityRule::OneWay:
      // Refuses only nulls that the expected side does not allow for; an actual field that is
      // stricter than expected passes.
      return !(actual.nullable && !expected.nullable);
    case NullabilityRule::Ignore:
      return true;
  }
  // Reached only when the rule holds a value outside the enumerators, which is then treated like
  // Ignore.
  return true;
}

bool dictionaries_equal(const std::optional<Dictionary>& a, const std::optional<Dictionary>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Gives "a.b" for name b under path a, and the bare name at the top level.
std::string qualified(std::optional<std::string_view> path, const std::string& name) {
  return path ? fmt::format("{}.{}", *path, name) : name;
}

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// The texts of one pair of same-named fields, joined into one entry.
std::optional<std::string> explain_pair(const Field& actual, const Field& expected,
                                        const CompatibilityOptions& options,
                                        std::optional<std::string_view> path) {
  std::string name = qualified(path, actual.name);
  std::string quoted = fmt::format("`{}`", name);
  std::vector<std::string> texts;
  if (options.compare_field_ids && actual.id != expected.id) {
    texts.push_back(
        fmt::format("{} should have id {} but id was {}", quoted, expected.id, actual.id));
  }
  if (actual.logical_type != expected.logical_type) {
    texts.push_back(fmt::format("{} should have type {} but type was {}", quoted,
                                expected.logical_type.text, actual.logical_type.text));
  }
  if (!nullability_ok(actual, expected, options.nullability)) {
    texts.push_back(fmt::format("{} should have nullable={} but nullable={}", quoted,
                                bool_text(expected.nullable), bool_text(actual.nullable)));
  }
  if (options.compare_dictionary && !dictionaries_equal(actual.dictionary, expected.dictionary)) {
    texts.push_back(fmt::format("dictionary for {} did not match expected dictionary", quoted));
  }
  if (options.compare_metadata && actual.metadata != expected.metadata) {
    texts.push_back(fmt::format("metadata for {} did not match expected metadata", quoted));
  }
  // The unquoted name becomes the path of the children, so a difference two levels down is
  // reported as "a.b". The call leads back here for each child found on both sides.
  auto children = explain_field_differences(actual.children, expected.children, options, name);
  if (!children.empty()) {
    texts.push_back(fmt::format("{} had mismatched children: {}", quoted, join(children, ", ")));
  }
  if (texts.empty()) return std::nullopt;
  return join(texts, ", ");
}

// Booleans and binary-like types are absent because project_field_by_field has separate tests for
// them.
bool is_primitive_for_projection(const DataType& type) {
  return type.is_integer() || type.is_floating() || type.is_decimal() || type.is_temporal();
}

Result<Schema> intersect_schemas(const Schema& first, const Schema& second, bool ignore_types) {
  Schema result;
  // Walking the second schema gives the result its order, while the metadata comes from the first.
  // [a, b] with [c, b, a] yields [b, a]: a name found on one side only drops out, but a top-level
  // pair that cannot be intersected fails the whole call.
  for (const auto& theirs : second.fields) {
    const Field* mine = field_by_path(first, theirs.name);
    if (mine == nullptr) continue;
    QUARN_ASSIGN_OR_RETURN(auto field, intersect_field(*mine, theirs, ignore_types));
    result.fields.push_back(std::move(field));
  }
  result.metadata = first.metadata;
  return result;
}

}  // namespace

bool is_nested_for_exclusion(const DataType& type) {
  switch (type.id()) {
    case TypeId::List:
    case TypeId::ListView:
    case TypeId::FixedSizeList:
    case TypeId::LargeList:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map:
      return true;
    case TypeId::Dictionary:
      // A dictionary is as nested as the values it encodes, so the answer comes from the value
      // type.
      return is_nested_for_exclusion(type.dictionary_value());
    default:
      return false;
  }
}

bool field_compatible(const Field& actual, const Field& expected,
                      const CompatibilityOptions& options) {
  // The tests stop at the first failure, so the walk into the children is reached only when name,
  // type and nullability already agree.
  return actual.name == expected.name && actual.logical_type == expected.logical_type &&
         nullability_ok(actual, expected, options.nullability) &&
         fields_compatible(actual.children, expected.children, options) &&
         (!options.compare_field_ids || actual.id == expected.id) &&
         (!options.compare_dictionary ||
          dictionaries_equal(actual.dictionary, expected.dictionary)) &&
         (!options.compare_metadata || actual.metadata == expected.metadata);
}

bool fields_compatible(const std::vector<Field>& actual, const std::vector<Field>& expected,
                       const CompatibilityOptions& options) {
  // With neither relaxation, fields are paired by index, so count and order must match exactly.
  // With either one, they are paired by name below.
  if (!options.allow_missing_if_nullable && !options.ignore_field_order) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (!field_compatible(actual[i], expected[i], options)) return false;
    }
    return true;
  }
  // An extra actual field is refused in the relaxed modes too; the allowance for missing fields
  // works in one direction only.
  for (const auto& field : actual) {
    if (!position_of(expected, field.name)) return false;
  }
  std::optional<size_t> previous;
  for (const auto& wanted : expected) {
    auto at = position_of(actual, wanted.name);
    if (!at) {
      if (options.allow_missing_if_nullable && wanted.nullable) continue;
      return false;
    }
    if (!field_compatible(actual[*at], wanted, options)) return false;
    // Order is judged among the fields that are present, since a skipped one leaves previous
    // alone. With expected [a, b, c] and b allowed to be missing, actual [a, c] gives positions 0,
    // 1 and passes, while [c, a] gives 1, 0 and fails.
    if (!options.ignore_field_order && previous && *at < *previous) return false;
    previous = at;
  }
  return true;
}

bool schema_compatible(const Schema& actual, const Schema& expected,
                       const CompatibilityOptions& options) {
  return fields_compatible(actual.fields, expected.fields, options) &&
         (!options.compare_metadata || actual.metadata == expected.metadata);
}

// Reports missing and unexpected names first, then a difference in order, then one entry for each
// pair of same-named fields that differ. Fields are paired by name here even when the comparison
// paired them by index.
std::vector<std::string> explain_field_differences(const std::vector<Field>& actual,
                                                   const std::vector<Field>& expected,
                                                   const CompatibilityOptions& options,
                                                   std::optional<std::string_view> path) {
  std::vector<std::string> out;
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  for (const auto& wanted : expected) {
    if (position_of(actual, wanted.name)) continue;
    // Mirrors the allowance in fields_compatible, so that a permitted absence is not blamed for a
    // failure.
    if (options.allow_missing_if_nullable && wanted.nullable) continue;
    missing.push_back(qualified(path, wanted.name));
  }
  for (const auto& field : actual) {
    if (!position_of(expected, field.name)) unexpected.push_back(qualified(path, field.name));
  }
  if (!missing.empty() || !unexpected.empty()) {
    out.push_back(fmt::format("fields did not match, missing=[{}], unexpected=[{}]",
                              join(missing, ", "), join(unexpected, ", ")));
  }
  if (!options.ignore_field_order) {
    std::optional<size_t> previous;
    bool out_of_order = false;
    for (const auto& field : actual) {
      auto at = position_of(expected, field.name);
      // Already listed as unexpected, and it has no expected position to compare.
      if (!at) continue;
      // Positions are those in expected, taken in the actual order. Expected [a, b, c] and actual
      // [a, c, b] give 0, 2, 1, and the step from 2 down to 1 marks the order as wrong.
      if (previous && *at < *previous) out_of_order = true;
      previous = at;
    }
    if (out_of_order) {
      std::vector<std::string> expected_names;
      std::vector<std::string> actual_names;
      for (const auto& f : expected) expected_names.push_back(f.name);
      for (const auto& f : actual) actual_names.push_back(f.name);
      out.push_back(fmt::format("fields in different order, expected: [{}], actual: [{}]",
                                join(expected_names, ", "), join(actual_names, ", ")));
    }
  }
  for (const auto& field : actual) {
    auto at = position_of(expected, field.name);
    if (!at) continue;
    if (auto text = explain_pair(field, expected[*at], options, path))
      out.push_back(std::move(*text));
  }
  return out;
}

Result<void> check_schema_compatible(const Schema& actual, const Schema& expected,
                                     const CompatibilityOptions& options) {
  // Returning here keeps the cost of building texts to the failing case.
  if (schema_compatible(actual, expected, options)) return {};
  auto texts = explain_field_differences(actual.fields, expected.fields, options);
  // The walk above covers fields only, so a difference in the schemas' own metadata has to be
  // added here.
  if (options.compare_metadata && actual.metadata != expected.metadata) {
    texts.push_back(fmt::format("metadata did not match, expected: {}, actual: {}",
                                columnar::metadata_debug(expected.metadata),
                                columnar::metadata_debug(actual.metadata)));
  }
  // The comparison can fail with no text to show for it: actual [a] against expected [a, a]
  // differs in count, yet each name is found on the other side.
  return std::unexpected(
      QuarnError::schema_mismatch(texts.empty() ? "unknown reason" : join(texts, ", ")));
}

Result<Field> intersect_field(const Field& first, const Field& second, bool ignore_types) {
  if (first.name != second.name) {
    return std::unexpected(QuarnError::arrow(
        fmt::format("Attempt to intersect different fields: {} and {}", first.name, second.name)));
  }
  // Two structs keep the children they share by name, in the first one's order; any other pair
  // yields one of the two inputs whole.
  if (first.logical_type.is_struct() && second.logical_type.is_struct()) {
    Field result = first;
    result.children.clear();
    // A non-negative id in first wins; a negative one gives way to whatever second has.
    if (first.id < 0) result.id = second.id;
    for (const auto& child : first.children) {
      const Field* partner = second.child(child.name);
      if (partner == nullptr) continue;
      // A child pair that cannot be intersected is left out instead of failing the struct. Types
      // count for children even when the caller passed ignore_types as true: {x: int32, y: int32}
      // with {x: int64, y: int32} keeps only y.
      if (auto both = intersect_field(child, *partner, false))
        result.children.push_back(std::move(*both));
    }
    return result;
  }
  // Types are compared only when they count: a scan intersects every file's schema with
  // its projection, and working out a field's type costs more than the rest.
  if (ignore_types) return first.id >= 0 ? first : second;
  DataType first_type = field_arrow_data_type(first);
  DataType second_type = field_arrow_data_type(second);
  if (first_type == second_type) return first.id >= 0 ? first : second;
  return std::unexpected(QuarnError::arrow(
      fmt::format("Attempt to intersect different fields: ({}, {}) and ({}, {})", first.name,
                  first_type.to_string(), second.name, second_type.to_string())));
}

Result<Schema> intersect_schema(const Schema& first, const Schema& second) {
  return intersect_schemas(first, second, false);
}

Result<Schema> intersect_schema_ignore_types(const Schema& first, const Schema& second) {
  return intersect_schemas(first, second, true);
}

// Narrows field to the parts that requested asks for. What comes back is a copy of field, with its
// own id and metadata; requested decides only which children remain and in what order.
Result<Field> project_field_by_field(const Field& field, const Field& requested,
                                     bool error_on_type_mismatch) {
  if (field.name != requested.name) {
    return std::unexpected(QuarnError::schema(fmt::format(
        "Attempt to project field by different names: {} and {}", field.name, requested.name)));
  }
  DataType mine = field_arrow_data_type(field);
  DataType wanted = field_arrow_data_type(requested);
  auto both = [&](TypeId id) { return mine.id() == id && wanted.id() == id; };
  if (both(TypeId::Boolean) || both(TypeId::Null)) return field;
  // Within one of these families, unequal types are an error whatever error_on_type_mismatch says.
  // Thus int32 against int64 fails here, while int32 against a struct matches no branch and is
  // left to the flag at the end.
  if ((is_primitive_for_projection(mine) && is_primitive_for_projection(wanted)) ||
      (mine.is_binary_like() && wanted.is_binary_like())) {
    if (mine == wanted) return field;
    return std::unexpected(
        QuarnError::schema(fmt::format("Attempt to project field by different types: {} and {}",
                                       mine.to_string(), wanted.to_string())));
  }
  if (both(TypeId::FixedSizeBinary) && mine.byte_width_param() == wanted.byte_width_param())
    return field;
  // Lists recurse into their item, so a list of structs can be narrowed inside its elements. If
  // either side has no child field, the pair goes on to the later tests.
  if ((both(TypeId::List) || both(TypeId::LargeList)) && !field.children.empty() &&
      !requested.children.empty()) {
    QUARN_ASSIGN_OR_RETURN(
        auto item,
        project_field_by_field(field.children[0], requested.children[0], error_on_type_mismatch));
    Field result = field;
    result.children = {std::move(item)};
    return result;
  }
  // A fixed-size list is taken whole: its value fields must be equal, and nothing inside it is
  // narrowed.
  if (both(TypeId::FixedSizeList) && mine.list_size() == wanted.list_size() &&
      *mine.value_field() == *wanted.value_field()) {
    return field;
  }
  if (both(TypeId::Struct)) {
    Field result = field;
    result.children.clear();
    // Walking the request puts the result in the requested order. A child that field lacks is an
    // error here, since ignore_missing in project_schema_by_schema covers top-level fields only.
    for (const auto& wanted_child : requested.children) {
      const Field* child = field.child(wanted_child.name);
      if (child == nullptr) {
        return std::unexpected(
            QuarnError::schema(fmt::format("Attempt to project non-existed field: {} on {}",
                                           wanted_child.name, field.to_string())));
      }
      QUARN_ASSIGN_OR_RETURN(auto projected,
                             project_field_by_field(*child, wanted_child, error_on_type_mismatch));
      result.children.push_back(std::move(projected));
    }
    return result;
  }
  if (both(TypeId::Dictionary) && mine.dictionary_key() == wanted.dictionary_key() &&
      mine.dictionary_value() == wanted.dictionary_value()) {
    return field;
  }
  // Reached by pairs that no branch above settled, such as an integer against a struct. With the
  // flag off, field comes back whole, as if it had been requested as it is.
  if (error_on_type_mismatch) {
    return std::unexpected(
        QuarnError::schema(fmt::format("Attempt to project incompatible fields: {} and {}",
                                       field.to_string(), requested.to_string())));
  }
  return field;
}

Result<Schema> project_schema_by_schema(const Schema& schema, const columnar::Schema& requested,
                                        bool ignore_missing, bool error_on_type_mismatch) {
  // Converted first, so that both sides are engine fields and can be walked together.
  QUARN_ASSIGN_OR_RETURN(auto wanted, schema_from_arrow(requested));
  Schema result;
  for (const auto& wanted_field : wanted.fields) {
    const Field* field = field_by_path(schema, wanted_field.name);
    if (field == nullptr) {
      if (ignore_missing) continue;
      return std::unexpected(
          QuarnError::schema(fmt::format("Field {} not found", wanted_field.name)));
    }
    QUARN_ASSIGN_OR_RETURN(auto projected,
                           project_field_by_field(*field, wanted_field, error_on_type_mismatch));
    result.fields.push_back(std::move(projected));
  }
  // The request's own metadata is dropped; the result keeps that of the schema being projected.
  result.metadata = schema.metadata;
  return result;
}

// Returns what is left of field once the parts named in other are removed, or nothing when no part
// is left. The names of the two fields themselves are not compared, so the caller has to pair
// them.
std::optional<Field> field_exclude(const Field& field, const Field& other) {
  if (!is_nested_for_exclusion(field_arrow_data_type(field))) return std::nullopt;
  Field result = field;
  result.children.clear();
  // Children are matched by name alone, so a leaf counts as covered even if its type differs. {a,
  // b: {x, y}} less {b: {x}} leaves {a, b: {y}}.
  for (const auto& child : field.children) {
    const Field* covered = other.child(child.name);
    if (covered == nullptr) {
      result.children.push_back(child);
    } else if (auto rest = field_exclude(child, *covered)) {
      result.children.push_back(std::move(*rest));
    }
  }
  // A nested field left without children counts as fully covered, so the level above drops it
  // instead of keeping an empty shell.
  if (result.children.empty()) return std::nullopt;
  return result;
}

}  // namespace quarn_core
