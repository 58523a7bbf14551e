#pragma once

// Insert and append: one stream of record batches written into a table as its next
// version. The table is created when it does not exist yet (an append or overwrite of a
// URI with no table creates it, with a warning), appended to, or replaced. The request is
// checked against the table before a row is written; a failure before the commit leaves
// the table as it was (data files already written stay unreferenced until cleanup).
//
// Runs on the calling thread; the commit arbitrates between concurrent writers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarn-core/datatypes/schema.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/write.h"
#include "quarn/dataset/write/write_settings.h"

namespace quarn {

inline constexpr std::string_view kInsertLogTarget = "quarn::dataset::write::insert";

struct InsertBuilder {
  // An opened table, or the URI of a table that may not exist yet.
  std::variant<DatasetPtr, std::string> destination;
  // Absent: `write_settings_default`. Never changed by the write.
  const WriteSettings* parameters = nullptr;
};

// Writes the stream (batches of `schema`) and commits it with 20 attempts; returns the
// table at its new version. Refused, in this order: `Create` on an existing table
// (`DatasetAlreadyExists`), an append whose schema does not fit the table
// (`SchemaMismatch`), a table whose writer feature flags this build does not know
// (`NotSupported`).
Result<Dataset> insert_builder_execute(const InsertBuilder& builder,
                                       const quarn_core::Schema& schema, WriteStream stream);

}  // namespace quarn
