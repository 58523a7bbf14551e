/*
 * Builds the fixed fields that describe a blob's position and size, each on its first call, and
 * tests a field for the blob marker. The struct is made from the two child fields and the engine
 * field is converted from the struct, so a change to a child reaches both.
 */
#include "quarn-core/datatypes/blob.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/immortal.h"

namespace quarn_core {

const columnar::FieldRef& blob_position_field() {
  static const base::Immortal<columnar::FieldRef> field(
      columnar::Field::make("position", columnar::DataType::uint64(), false));
  return *field;
}

const columnar::FieldRef& blob_size_field() {
  static const base::Immortal<columnar::FieldRef> field(
      columnar::Field::make("size", columnar::DataType::uint64(), false));
  return *field;
}

const columnar::FieldRef& blob_description_arrow_field() {
  static const base::Immortal<columnar::FieldRef> field(columnar::Field::make(
      "description", columnar::DataType::struct_({blob_position_field(), blob_size_field()}),
      false));
  return *field;
}

const Field& blob_description_field() {
  // The static's initialiser runs once even when several threads make the first call together.
  static const base::Immortal<Field> field([] {
    Result<Field> converted = field_from_arrow(*blob_description_arrow_field());
    if (!converted) {
      // The input is a constant: a failure is a fault of this program, not of any data.
      std::fprintf(stderr, "blob description field does not convert: %s\n",
                   converted.error().to_string().c_str());
      std::abort();
    }
    return std::move(*converted);
  }());
  return *field;
}

bool is_blob_encoded(const Field& field) {
  // Looks at this field's own metadata only; a marker on a child does not count.
  return field.metadata.contains(std::string(kBlobEncodingKey));
}

}  // namespace quarn_core
