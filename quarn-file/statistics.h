#pragma once

// Page statistics of legacy data files: for every page the legacy writer writes (one
// column of one `write` call), the null count and a lower and an upper bound of the
// values, for the columns of the supported types (booleans, integers, dates, Decimal128,
// Float32/64, binary and text). The writer stores them at finish as one record batch:
// one non-null struct column per field, named by the field id in decimal digits, with the
// children "null_count" (Int64), "min_value" and "max_value" (the column's type), one row
// per page.
//
// Bounds: NaN is never a bound; a zero min is -0.0 and a zero max +0.0; a page without
// values gets the type's extremes (infinities for floats, false/true for booleans) and no
// bounds (nulls) for binary and text. Binary and text bounds are cut to 64 bytes (text at
// a character boundary), and when any value of the page was cut the max is the successor
// of the greatest cut value, or no bound when it has none.
//
// Binary and text bounds can be null even for a non-nullable field, and legacy binary
// pages cannot tell a null from an empty value, so those two children are always
// nullable; the others follow the field's nullability, as stored files expect.
//
// Thread-compatible: a collector belongs to its writer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"

namespace quarn_file {

using quarn_core::Result;

// Stored: bounds of binary and text columns are cut to this many bytes.
inline constexpr size_t kStatisticsPrefixLength = 64;

// The statistics of one column in one page. The bounds are one-slot arrays of the
// column's type; a null slot means no bound.
struct StatisticsRow {
  int64_t null_count = 0;
  columnar::ArrayRef min_value;
  columnar::ArrayRef max_value;
};

bool supports_page_statistics(const columnar::DataType& type);

// `arrays`: at least one, all of one supported type (an internal error otherwise).
Result<StatisticsRow> collect_page_statistics(std::span<const columnar::ArrayRef> arrays);

// The least byte string of the same length above `bytes`, none when every byte is 0xFF.
std::optional<std::string> increment_binary_bound(std::string bytes);
// The least valid UTF-8 string of the same length above `text` reached by raising one
// byte (the last one possible), none when there is none.
std::optional<std::string> increment_utf8_bound(std::string text);

struct StatisticsBuilder {
  int32_t field_id = 0;
  quarn_core::Field field;
  columnar::DataType type;
  std::vector<int64_t> null_counts;
  std::vector<columnar::ArrayRef> min_values;
  std::vector<columnar::ArrayRef> max_values;

  void append(StatisticsRow row);
};

class StatisticsCollector {
 public:
  // `field_ids` absent: every field of the schema; empty: none. The chosen fields (a
  // struct stands for its children) of a supported type get a builder; none at all means
  // no collector.
  static std::optional<StatisticsCollector> create(
      const quarn_core::Schema& schema, const std::optional<std::vector<int32_t>>& field_ids);

  StatisticsBuilder* find_statistics_builder(int32_t field_id);
  // One row per builder whose field the walk of `schema` over `batches` reaches; each
  // top-level field takes the column of its name. Lists and their descendants are
  // skipped.
  Result<void> collect(const quarn_core::Schema& schema,
                       std::span<const columnar::RecordBatchRef> batches);
  // The statistics batch, columns in ascending field id. Rows of unequal count are
  // `Arrow` "all columns in a record batch must have the same length".
  Result<columnar::RecordBatchRef> finish() const;

  const std::map<int32_t, StatisticsBuilder>& builders() const { return builders_; }

 private:
  std::map<int32_t, StatisticsBuilder> builders_;
};

// Whether the "min_value" and "max_value" children of a column of `type` are nullable.
bool statistics_bound_nullable(const columnar::DataType& type, bool field_nullable);

// A stored statistics batch as the values a read of the legacy layout returns. Its pages
// keep no null of a fixed-width column (booleans, integers, dates, floats, decimals): such
// a null reads back as 0. Pages of those columns with nulls are therefore read with a null
// count of 0 and bounds widened to take in 0 (false; -0.0 and +0.0 for floats). Binary and
// text columns, whose pages keep their nulls, are unchanged.
Result<columnar::RecordBatchRef> statistics_as_read(const columnar::RecordBatchRef& stats);

}  // namespace quarn_file
