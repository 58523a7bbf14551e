#pragma once

// Column operations on Arrow schemas that keep the schema's metadata and fail with the
// engine's texts. Errors are columnar Schema errors; callers turn them into `Arrow`
// engine errors (`arrow_error_to_quarn_error` in quarn-core/error.h).

#include <string_view>

#include "platform/columnar/type.h"

namespace quarn_arrow {

// "Can not append column <field> on schema: <schema>" for a name already present.
columnar::Result<columnar::SchemaRef> schema_with_appended_column(const columnar::Schema& schema,
                                                                  columnar::FieldRef field);
// "Failed to modify schema: Inserting column <field> would create a duplicate column in
// schema: <schema>" for a name already present.
columnar::Result<columnar::SchemaRef> schema_with_prepended_column(const columnar::Schema& schema,
                                                                   columnar::FieldRef field);
// Every field whose name differs from `name`.
columnar::SchemaRef schema_without_column(const columnar::Schema& schema, std::string_view name);

}  // namespace quarn_arrow
