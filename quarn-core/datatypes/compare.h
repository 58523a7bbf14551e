#pragma once

// Relating two schemas: whether data fits a table (compatibility, with the exact texts that
// explain a mismatch), their common part (intersection), and a schema cut to the shape of
// a requested one (projection). In a compatibility check the value the operation is
// called on is the actual one (the data) and the argument the expected one (the table).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-core/datatypes/field.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"

namespace quarn_core {

enum class NullabilityRule : uint8_t {
  Strict,  // the flags must be equal
  OneWay,  // a mismatch only when the expected field is non-nullable and the actual nullable
  Ignore,
};

struct CompatibilityOptions {
  bool compare_metadata = false;
  bool compare_dictionary = false;
  bool compare_field_ids = false;
  bool allow_missing_if_nullable = false;
  bool ignore_field_order = false;
  NullabilityRule nullability = NullabilityRule::Strict;
};

// The list kinds (fixed-size, large and view forms included), Struct, Union and Map, and
// a Dictionary of one of those: the types no scalar index and no exclusion by field takes.
bool is_nested_for_exclusion(const columnar::DataType& type);

bool field_compatible(const Field& actual, const Field& expected,
                      const CompatibilityOptions& options);
bool fields_compatible(const std::vector<Field>& actual, const std::vector<Field>& expected,
                       const CompatibilityOptions& options);
bool schema_compatible(const Schema& actual, const Schema& expected,
                       const CompatibilityOptions& options);
std::vector<std::string> explain_field_differences(
    const std::vector<Field>& actual, const std::vector<Field>& expected,
    const CompatibilityOptions& options, std::optional<std::string_view> path = std::nullopt);
// SchemaMismatch ("Append with different schema: <difference>") when not compatible.
Result<void> check_schema_compatible(const Schema& actual, const Schema& expected,
                                     const CompatibilityOptions& options);

Result<Field> intersect_field(const Field& first, const Field& second, bool ignore_types);
Result<Schema> intersect_schema(const Schema& first, const Schema& second);
Result<Schema> intersect_schema_ignore_types(const Schema& first, const Schema& second);

Result<Field> project_field_by_field(const Field& field, const Field& requested,
                                     bool error_on_type_mismatch);
Result<Schema> project_schema_by_schema(const Schema& schema, const columnar::Schema& requested,
                                        bool ignore_missing, bool error_on_type_mismatch);

// The part of `field` that `other` (a field of the same name) does not cover, or none.
std::optional<Field> field_exclude(const Field& field, const Field& other);

}  // namespace quarn_core
