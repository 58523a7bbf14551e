#pragma once

// Changing existing columns in place: a new name, a new nullability and a new data type,
// freely combined per column, as one new version.
//
// Names and nullability live only in the schema: without a type change the call commits a
// `Project` of the new schema, writes no data and keeps every field id, so indices keep
// serving. A type change reads the changed columns, casts them strictly (a value the new
// type cannot hold fails the call) and writes one new data file per fragment
// (new_columns.h); the changed fields get new ids, so the indices on them are dropped by the
// next manifest, and a data file that stored nothing but changed columns leaves its
// fragment. That change is one `Merge` commit.
//
// Until the commit the table is untouched; a failure leaves at most unreferenced data files.
// Runs on the calling thread; callers serialise changes of one table (the database layer's
// write lock), other writers are met by the commit loop's conflict checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn/dataset.h"

namespace quarn {

inline constexpr uint32_t kAlterColumnsCommitRetries = 20;

struct ColumnChange {
  // Path in the schema before the call: a top-level name or dotted names into a struct. A
  // change after a rename in the same call still names the column by its old path.
  std::string column;
  std::optional<std::string> new_name;
  std::optional<bool> nullable;
  std::optional<columnar::DataType> data_type;
};

// The groups of types between which a column's type may change; a change stays inside one.
enum class TypeFamily : uint8_t {
  Integer,   // Int8 ... Int64, UInt8 ... UInt64
  Float,     // Float16, Float32, Float64
  Temporal,  // Timestamp, Date32, Date64, Time32, Time64, Duration, Interval
  Binary,    // Binary, LargeBinary
  String,    // Utf8, LargeUtf8
  List,      // List, FixedSizeList, LargeList, whose element types must in turn be allowed
  Decimal,   // Decimal128, Decimal256
  Boolean,
};

// None for the types no change may start from or lead to (Null, FixedSizeBinary, the view
// types, Struct, Union, Dictionary, Map, RunEndEncoded).
std::optional<TypeFamily> type_family(const columnar::DataType& type);

// Whether a column of type `from` may be rewritten as `to`: fixed-size lists keep their
// sizes all the way down, the cast library supports the pair, and both types sit in one
// family (lists compared again on their element types, as deep as they nest).
bool can_change_type(const columnar::DataType& from, const columnar::DataType& to);

// Changes are checked in order and the first failing one ends the call, before anything is
// written:
//   `InvalidInput` "Column \"c\" does not exist in the dataset"
//   `NotSupported` "Column \"c\" is not a default storage column and cannot yet be altered"
//   `InvalidInput` "Column \"c\" is already nullable and thus cannot be made non-nullable"
//   `InvalidInput` "Cannot cast column \"c\" from Int32 to Float32" (types in debug text)
//   `NotSupported` for a type change of a field inside another field, and for a change of a
//                  column whose type an earlier change of the same call changed
// New fields take ids from one above every id the version knows, in change order and
// pre-order, and carry no metadata. Errors of validation, writing, casting (`Arrow`) and
// committing are returned unchanged.
Result<void> alter_columns(Dataset& dataset, const std::vector<ColumnChange>& changes);

}  // namespace quarn
