/*
 * Converts a columnar schema to and from its flatbuffer form and splits a byte buffer into framed
 * messages. Encoding walks each field depth first and takes dictionary ids from a flat list, so
 * that walk and the one collecting the dictionaries must visit them in the same order. Decoding
 * goes the other way: children are decoded first, then the type built from them, then the field,
 * and the first malformed part ends the work with an error. Framing verifies the metadata bytes
 * before anything reads them, then cuts the body out directly behind.
 */
#include "platform/columnar/ipc/metadata.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <set>

namespace columnar::ipc::internal {

namespace fbs = flatbuffers;

namespace {

// Casts by number, so both enums must give each unit the same value. decode_unit relies on the
// same match in the other direction.
fb::TimeUnit to_fb(TimeUnit unit) {
  return static_cast<fb::TimeUnit>(static_cast<int>(unit));
}

// A flatbuffer union is stored as a tag plus an untyped offset. Keeping the two together stops a
// tag from being paired with another type's table.
struct TypeOffset {
  fb::Type tag;
  fbs::Offset<void> value;
};

fbs::Offset<fb::Field> encode_field(fbs::FlatBufferBuilder& b, const Field& field,
                                    const std::vector<int64_t>& ids, size_t* next_id);

// Writes one table per pair, each after its two strings. Empty metadata gives a null offset, which
// leaves the vector out of the parent table; decode_metadata reads that absence back as empty.
fbs::Offset<fbs::Vector<fbs::Offset<fb::KeyValue>>> encode_metadata(fbs::FlatBufferBuilder& b,
                                                                    const Metadata& metadata) {
  if (metadata.empty()) return 0;
  std::vector<fbs::Offset<fb::KeyValue>> entries;
  for (const auto& [key, value] : metadata) {
    auto k = b.CreateString(key);
    auto v = b.CreateString(value);
    entries.push_back(fb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(entries);
}

// Turns the byte width into bits: a uint16 has width 2, so it is written as 16 and unsigned. The
// width is dereferenced unchecked, so the caller must pass a type that has one; dictionary keys
// come through here too.
fbs::Offset<fb::Int> encode_int(fbs::FlatBufferBuilder& b, const DataType& type) {
  return fb::CreateInt(b, *type.primitive_width() * 8, type.is_signed_integer());
}

// Writes just the type's own parameters. Child fields of lists, structs, maps and unions are not
// touched here, because encode_field stores them in the field's children vector. Types without
// parameters still get an empty table, so the union has a value to go with its tag.
TypeOffset encode_type(fbs::FlatBufferBuilder& b, const DataType& type) {
  using T = fb::Type;
  switch (type.id()) {
    case TypeId::Null:
      return {T::Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean:
      return {T::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {T::Int, encode_int(b, type).Union()};
    case TypeId::Float16:
      return {T::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::HALF).Union()};
    case TypeId::Float32:
      return {T::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
    case TypeId::Float64:
      return {T::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return {T::Decimal, fb::CreateDecimal(b, type.precision(), type.scale(),
                                            type.id() == TypeId::Decimal128 ? 128 : 256)
                              .Union()};
    case TypeId::Date32:
      return {T::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
    case TypeId::Date64:
      return {T::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32:
      return {T::Time, fb::CreateTime(b, to_fb(type.time_unit()), 32).Union()};
    case TypeId::Time64:
      return {T::Time, fb::CreateTime(b, to_fb(type.time_unit()), 64).Union()};
    case TypeId::Timestamp: {
      // Without a timezone the offset stays null, which keeps "no timezone" distinct from a
      // timezone that is an empty string. decode_type makes the same distinction.
      fbs::Offset<fbs::String> tz = 0;
      if (type.timezone()) tz = b.CreateString(*type.timezone());
      return {T::Timestamp, fb::CreateTimestamp(b, to_fb(type.time_unit()), tz).Union()};
    }
    case TypeId::Duration:
      return {T::Duration, fb::CreateDuration(b, to_fb(type.time_unit())).Union()};
    case TypeId::Interval:
      return {T::Interval, fb::CreateInterval(b, static_cast<fb::IntervalUnit>(
                                                     static_cast<int>(type.interval_unit())))
                               .Union()};
    case TypeId::Binary:
      return {T::Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary:
      return {T::LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::FixedSizeBinary:
      return {T::FixedSizeBinary, fb::CreateFixedSizeBinary(b, type.byte_width_param()).Union()};
    case TypeId::Utf8:
      return {T::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8:
      return {T::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    case TypeId::BinaryView:
      return {T::BinaryView, fb::CreateBinaryView(b).Union()};
    case TypeId::Utf8View:
      return {T::Utf8View, fb::CreateUtf8View(b).Union()};
    case TypeId::List:
      return {T::List, fb::CreateList(b).Union()};
    case TypeId::LargeList:
      return {T::LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::ListView:
      return {T::ListView, fb::CreateListView(b).Union()};
    case TypeId::LargeListView:
      return {T::LargeListView, fb::CreateLargeListView(b).Union()};
    case TypeId::FixedSizeList:
      return {T::FixedSizeList, fb::CreateFixedSizeList(b, type.list_size()).Union()};
    case TypeId::Struct:
      return {T::Struct_, fb::CreateStruct_(b).Union()};
    case TypeId::Map:
      return {T::Map, fb::CreateMap(b, type.map_keys_sorted()).Union()};
    case TypeId::RunEndEncoded:
      return {T::RunEndEncoded, fb::CreateRunEndEncoded(b).Union()};
    case TypeId::Union: {
      // The ids are widened to 32 bits for the flatbuffer vector; decode_type checks their range
      // before narrowing them again.
      std::vector<int32_t> codes(type.union_type_ids().begin(), type.union_type_ids().end());
      auto ids = b.CreateVector(codes);
      auto mode =
          type.union_mode() == UnionMode::Sparse ? fb::UnionMode::Sparse : fb::UnionMode::Dense;
      return {T::Union, fb::CreateUnion(b, mode, ids).Union()};
    }
    case TypeId::Dictionary:
      break;  // handled by the field
  }
  // Reached for a dictionary type. encode_field removes one dictionary layer before calling, so
  // that means a dictionary directly inside another's values, which assign_dictionary_ids refuses.
  // decode_type rejects the NONE tag.
  return {T::NONE, 0};
}

// Writes a field and, by recursion, everything below it. The next_id counter is shared by the
// whole walk and counts the dictionaries met so far, not the fields.
fbs::Offset<fb::Field> encode_field(fbs::FlatBufferBuilder& b, const Field& field,
                                    const std::vector<int64_t>& ids, size_t* next_id) {
  const DataType* type = &field.type();
  fbs::Offset<fb::DictionaryEncoding> dictionary = 0;
  if (type->is_dictionary()) {
    // The id is taken before the children are visited, so a parent's dictionary precedes those
    // beneath it, as in collect_dictionaries. If the list is too short, the id falls back to 0.
    int64_t id = *next_id < ids.size() ? ids[*next_id] : 0;
    ++*next_id;
    auto index = encode_int(b, type->dictionary_key());
    dictionary = fb::CreateDictionaryEncoding(b, id, index, field.dict_is_ordered());
    // A dictionary field is written with the type of its values; the key type lives in the
    // encoding table. From here on, the children and the type tag therefore come from the value
    // type.
    type = &type->dictionary_value();
  }
  std::vector<fbs::Offset<fb::Field>> children;
  for (const auto& child : type->fields())
    children.push_back(encode_field(b, *child, ids, next_id));
  // Strings, vectors and nested tables must be finished before CreateField starts its own table,
  // since a flatbuffer builder can't build one object inside another. That is why the children are
  // encoded first and all offsets gathered here.
  auto name = b.CreateString(field.name());
  TypeOffset encoded = encode_type(b, *type);
  auto kids = b.CreateVector(children);
  auto metadata = encode_metadata(b, field.metadata());
  return fb::CreateField(b, name, field.nullable(), encoded.tag, encoded.value, dictionary, kids,
                         metadata);
}

// Appends dictionaries parent first, then children left to right, matching the order in which
// encode_field consumes ids. Changing one walk without the other would attach ids to the wrong
// fields. A null field yields id 0.
void collect_dictionaries(const DataType& type, std::vector<DictionaryField>* out,
                          const Field* field) {
  const DataType* inner = &type;
  if (type.is_dictionary()) {
    out->push_back({field ? field->dict_id() : 0, type.dictionary_value()});
    inner = &type.dictionary_value();
  }
  // For a dictionary this descends into the fields of its value type, so dictionaries nested in
  // the values are listed as well.
  for (const auto& child : inner->fields()) collect_dictionaries(child->type(), out, child.get());
}

// Searches the type itself and everything below it, stopping at the first hit. Called on a value
// type, it also finds a dictionary buried deeper, such as in a struct member.
bool contains_dictionary(const DataType& type) {
  if (type.is_dictionary()) return true;
  for (const auto& child : type.fields()) {
    if (contains_dictionary(child->type())) return true;
  }
  return false;
}

}  // namespace

// Expects ids to hold one entry per dictionary in depth-first order. For a dictionary column, a
// struct with a dictionary member, an integer column and another dictionary column, the entries
// used are ids[0], ids[1] and ids[2]; the integer uses none. The returned offset has meaning only
// within the same builder.
fbs::Offset<fb::Schema> encode_schema(fbs::FlatBufferBuilder& b, const Schema& schema,
                                      const std::vector<int64_t>& ids) {
  size_t next_id = 0;
  std::vector<fbs::Offset<fb::Field>> fields;
  for (const auto& field : schema.fields())
    fields.push_back(encode_field(b, *field, ids, &next_id));
  auto vec = b.CreateVector(fields);
  auto metadata = encode_metadata(b, schema.metadata());
  return fb::CreateSchema(b, fb::Endianness::Little, vec, metadata);
}

// Gives every dictionary in the schema a distinct id, keeping the existing one where it is still
// free. The schema itself is not changed, so the ids must be passed on to encode_schema in the
// order returned.
Result<std::vector<DictionaryField>> assign_dictionary_ids(const Schema& schema) {
  std::vector<DictionaryField> found;
  for (const auto& field : schema.fields())
    collect_dictionaries(field->type(), &found, field.get());
  std::set<int64_t> taken;
  // Never needs to move back, because ids are only added to the taken set and a number once
  // skipped stays taken.
  int64_t next = 0;
  for (auto& d : found) {
    if (contains_dictionary(d.value_type)) {
      return not_implemented("Dictionaries whose values are dictionary-encoded");
    }
    // The first holder keeps its id and a later duplicate gets the lowest free number. Ids 0, 0, 1
    // become 0, 1, 2: the second moves to 1, so the third finds its own id taken and moves to 2.
    if (taken.contains(d.id)) {
      while (taken.contains(next)) ++next;
      d.id = next;
    }
    taken.insert(d.id);
  }
  return found;
}

// Lists the same dictionaries in the same order as assign_dictionary_ids, but with the ids stored
// in the fields: duplicates are not resolved and nested dictionaries are not refused.
std::vector<DictionaryField> dictionary_fields(const Schema& schema) {
  std::vector<DictionaryField> found;
  for (const auto& field : schema.fields())
    collect_dictionaries(field->type(), &found, field.get());
  return found;
}

// ---- decoding ----

namespace {

// The number comes from the input, so it is checked against 0 to 3 before the cast; otherwise an
// unknown value would become a TimeUnit that matches no enumerator.
Result<TimeUnit> decode_unit(fb::TimeUnit unit) {
  auto v = static_cast<int>(unit);
  if (v < 0 || v > 3) return ipc_error(fmt::format("Unknown time unit {}", v));
  return static_cast<TimeUnit>(v);
}

// A null table means int32, the default for a dictionary whose index type is left out. A plain
// integer field must not get that default, so decode_type checks for null before calling.
Result<DataType> decode_int(const fb::Int* i) {
  if (i == nullptr) return DataType::int32();
  bool s = i->is_signed();
  switch (i->bit_width()) {
    case 8:
      return s ? DataType::int8() : DataType::uint8();
    case 16:
      return s ? DataType::int16() : DataType::uint16();
    case 32:
      return s ? DataType::int32() : DataType::uint32();
    case 64:
      return s ? DataType::int64() : DataType::uint64();
    default:
      return ipc_error(fmt::format("Unsupported integer bit width {}", i->bit_width()));
  }
}

// An absent vector gives empty metadata, and an absent key or value is read as an empty string.
// When a key occurs twice, the later value replaces the earlier one.
Result<Metadata> decode_metadata(const fbs::Vector<fbs::Offset<fb::KeyValue>>* entries) {
  Metadata out;
  if (entries == nullptr) return out;
  for (const auto* kv : *entries) {
    if (kv == nullptr) return ipc_error("Null key-value entry in metadata");
    std::string key = kv->key() ? kv->key()->str() : std::string();
    std::string value = kv->value() ? kv->value()->str() : std::string();
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// Declared ahead because decode_children and decode_field call each other.
Result<FieldRef> decode_field(const fb::Field* field, bool inside_dictionary);

Result<Fields> decode_children(const fb::Field* field, bool inside_dictionary) {
  Fields out;
  if (field->children() == nullptr) return out;
  for (const auto* child : *field->children()) {
    if (child == nullptr) return ipc_error("Null child field");
    QUARN_ASSIGN_OR_RETURN(auto decoded, decode_field(child, inside_dictionary));
    out.push_back(std::move(decoded));
  }
  return out;
}

// Must run before the callers index into children, since the count comes from the input and
// children[0] or children[1] may not exist.
Status expect_children(const Fields& children, size_t n, std::string_view what) {
  if (children.size() != n) {
    return ipc_error(
        fmt::format("{} field must have {} children, found {}", what, n, children.size()));
  }
  return {};
}

// Needs the children already decoded, because nested types are built around them. For a dictionary
// field the result is the type of the values; decode_field wraps it afterwards.
Result<DataType> decode_type(const fb::Field* field, const Fields& children) {
  using T = fb::Type;
  // The tag and the table are stored separately, so a tag can arrive without its table. Each case
  // that reads parameters checks for that first; cases that read none skip the check.
  auto missing = [&]() { return ipc_error("Field type is missing"); };
  switch (field->type_type()) {
    case T::Null:
      return DataType::null();
    case T::Bool:
      return DataType::boolean();
    case T::Int:
      if (!field->type_as_Int()) return missing();
      return decode_int(field->type_as_Int());
    case T::FloatingPoint: {
      const auto* f = field->type_as_FloatingPoint();
      if (!f) return missing();
      switch (f->precision()) {
        case fb::Precision::HALF:
          return DataType::float16();
        case fb::Precision::SINGLE:
          return DataType::float32();
        case fb::Precision::DOUBLE:
          return DataType::float64();
      }
      // An enum read from the buffer can hold a number outside the listed values, in which case
      // the switch falls through to here.
      return ipc_error("Unknown floating point precision");
    }
    case T::Decimal: {
      const auto* d = field->type_as_Decimal();
      if (!d) return missing();
      // Checked before narrowing to 8 bits, where a precision of 300 would silently turn into 44
      // and a scale of 200 into -56.
      if (d->precision() < 0 || d->precision() > 255 || d->scale() < -128 || d->scale() > 127) {
        return ipc_error(fmt::format("Decimal precision {} or scale {} out of range",
                                     d->precision(), d->scale()));
      }
      auto p = static_cast<uint8_t>(d->precision());
      auto s = static_cast<int8_t>(d->scale());
      if (d->bit_width() == 128) return DataType::decimal128(p, s);
      if (d->bit_width() == 256) return DataType::decimal256(p, s);
      return ipc_error(fmt::format("Unsupported decimal bit width {}", d->bit_width()));
    }
    case T::Date: {
      const auto* d = field->type_as_Date();
      if (!d) return missing();
      if (d->unit() == fb::DateUnit::DAY) return DataType::date32();
      if (d->unit() == fb::DateUnit::MILLISECOND) return DataType::date64();
      return ipc_error("Unknown date unit");
    }
    case T::Time: {
      const auto* t = field->type_as_Time();
      if (!t) return missing();
      QUARN_ASSIGN_OR_RETURN(auto unit, decode_unit(t->unit()));
      if (t->bit_width() == 32) return DataType::time32(unit);
      if (t->bit_width() == 64) return DataType::time64(unit);
      return ipc_error(fmt::format("Unsupported time bit width {}", t->bit_width()));
    }
    case T::Timestamp: {
      const auto* t = field->type_as_Timestamp();
      if (!t) return missing();
      QUARN_ASSIGN_OR_RETURN(auto unit, decode_unit(t->unit()));
      std::optional<std::string> tz;
      if (t->timezone()) tz = t->timezone()->str();
      return DataType::timestamp(unit, std::move(tz));
    }
    case T::Duration: {
      const auto* d = field->type_as_Duration();
      if (!d) return missing();
      QUARN_ASSIGN_OR_RETURN(auto unit, decode_unit(d->unit()));
      return DataType::duration(unit);
    }
    case T::Interval: {
      const auto* i = field->type_as_Interval();
      if (!i) return missing();
      auto v = static_cast<int>(i->unit());
      if (v < 0 || v > 2) return ipc_error(fmt::format("Unknown interval unit {}", v));
      return DataType::interval(static_cast<IntervalUnit>(v));
    }
    case T::Binary:
      return DataType::binary();
    case T::LargeBinary:
      return DataType::large_binary();
    case T::Utf8:
      return DataType::utf8();
    case T::LargeUtf8:
      return DataType::large_utf8();
    case T::BinaryView:
      return DataType::binary_view();
    case T::Utf8View:
      return DataType::utf8_view();
    case T::FixedSizeBinary: {
      const auto* f = field->type_as_FixedSizeBinary();
      if (!f) return missing();
      return DataType::fixed_size_binary(f->byte_width());
    }
    case T::List:
      QUARN_TRY(expect_children(children, 1, "List"));
      return DataType::list(children[0]);
    case T::LargeList:
      QUARN_TRY(expect_children(children, 1, "LargeList"));
      return DataType::large_list(children[0]);
    case T::ListView:
      QUARN_TRY(expect_children(children, 1, "ListView"));
      return DataType::list_view(children[0]);
    case T::LargeListView:
      QUARN_TRY(expect_children(children, 1, "LargeListView"));
      return DataType::large_list_view(children[0]);
    case T::FixedSizeList: {
      const auto* f = field->type_as_FixedSizeList();
      if (!f) return missing();
      QUARN_TRY(expect_children(children, 1, "FixedSizeList"));
      return DataType::fixed_size_list(children[0], f->list_size());
    }
    case T::Struct_:
      return DataType::struct_(children);
    case T::Map: {
      const auto* m = field->type_as_Map();
      if (!m) return missing();
      QUARN_TRY(expect_children(children, 1, "Map"));
      return DataType::map(children[0], m->keys_sorted());
    }
    case T::RunEndEncoded:
      // Position matters here: the two children are passed on in the order in which they were
      // stored.
      QUARN_TRY(expect_children(children, 2, "RunEndEncoded"));
      return DataType::run_end_encoded(children[0], children[1]);
    case T::Union: {
      const auto* u = field->type_as_Union();
      if (!u) return missing();
      std::vector<int8_t> codes;
      if (u->type_ids()) {
        for (int32_t code : *u->type_ids()) {
          if (code < 0 || code > 127)
            return ipc_error(fmt::format("Union type id {} out of range", code));
          codes.push_back(static_cast<int8_t>(code));
        }
      } else {
        // Without explicit ids, each child's position serves as its id. The limit of 128 keeps the
        // ids within int8_t; with 129 children only 128 ids are made, so the count check below
        // reports an error.
        for (size_t i = 0; i < children.size() && i < 128; ++i)
          codes.push_back(static_cast<int8_t>(i));
      }
      if (codes.size() != children.size())
        return ipc_error("Union type ids do not match its children");
      auto mode = u->mode() == fb::UnionMode::Dense ? UnionMode::Dense : UnionMode::Sparse;
      return DataType::union_(std::move(codes), children, mode);
    }
    case T::NONE:
      break;
  }
  return ipc_error(fmt::format("Unknown field type tag {}", static_cast<int>(field->type_type())));
}

// The inside_dictionary flag is true for everything below a dictionary field, so a second
// dictionary at any depth beneath it is refused.
Result<FieldRef> decode_field(const fb::Field* field, bool inside_dictionary) {
  bool is_dictionary = field->dictionary() != nullptr;
  if (is_dictionary && inside_dictionary) {
    return not_implemented("Dictionaries whose values are dictionary-encoded");
  }
  QUARN_ASSIGN_OR_RETURN(auto children, decode_children(field, inside_dictionary || is_dictionary));
  QUARN_ASSIGN_OR_RETURN(auto type, decode_type(field, children));
  // Catches types that decoded without error but whose parameters or children don't fit together,
  // and reports them as IPC errors with the original message attached.
  auto status = validate_type(type);
  if (!status)
    return ipc_error(fmt::format("Invalid type in schema: {}", status.error().message()));
  QUARN_ASSIGN_OR_RETURN(auto metadata, decode_metadata(field->custom_metadata()));
  std::string name = field->name() ? field->name()->str() : std::string();
  if (!is_dictionary)
    return Field::make(std::move(name), std::move(type), field->nullable(), std::move(metadata));
  const auto* encoding = field->dictionary();
  QUARN_ASSIGN_OR_RETURN(auto key, decode_int(encoding->index_type()));
  auto made = Field::make(std::move(name), DataType::dictionary(key, std::move(type)),
                          field->nullable(), std::move(metadata));
  return made->with_dictionary(encoding->id(), encoding->is_ordered());
}

}  // namespace

// Reads through the pointer without verifying offsets, so the schema must lie in a buffer that has
// passed a flatbuffer verifier, as read_message ensures. An absent field list gives a schema
// without fields.
Result<SchemaRef> decode_schema(const fb::Schema* schema) {
  if (schema == nullptr) return ipc_error("Schema is missing");
  if (schema->endianness() != fb::Endianness::Little) {
    return not_implemented("Big-endian IPC data");
  }
  Fields fields;
  if (schema->fields()) {
    for (const auto* field : *schema->fields()) {
      if (field == nullptr) return ipc_error("Null field in schema");
      QUARN_ASSIGN_OR_RETURN(auto decoded, decode_field(field, false));
      fields.push_back(std::move(decoded));
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto metadata, decode_metadata(schema->custom_metadata()));
  return Schema::make(std::move(fields), std::move(metadata));
}

// ---- message framing ----

namespace {

// Copies the bytes because a length prefix can start at any address, and reading through a cast
// pointer would require alignment.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Reads the message at *position, which must not be negative. Nothing is returned both at the end
// of the bytes, where the position stays put, and at a zero length, where it moves past the
// marker. On an error the position is unchanged. With a continuation marker at 0, 16 metadata
// bytes and 64 body bytes, the metadata spans 8 to 24, the body 24 to 88, and the position becomes
// 88.
Result<std::optional<Message>> read_message(const Buffer& bytes, int64_t* position) {
  int64_t pos = *position;
  int64_t remaining = bytes.size() - pos;
  if (remaining == 0) return std::nullopt;
  if (remaining < 4) return ipc_error("Truncated message: missing its length");
  uint32_t first = load_u32(bytes.data() + pos);
  pos += 4;
  int64_t length;
  if (first == kContinuation) {
    if (bytes.size() - pos < 4) return ipc_error("Truncated message: missing its length");
    // Read as signed, so a length of 0x80000000 or more turns negative and is refused below
    // instead of passing as a huge size.
    length = static_cast<int32_t>(load_u32(bytes.data() + pos));
    pos += 4;
  } else {
    // Streams of older writers have no continuation marker.
    length = static_cast<int32_t>(first);
  }
  if (length == 0) {
    *position = pos;
    return std::nullopt;
  }
  if (length < 0) return ipc_error(fmt::format("Negative message metadata length {}", length));
  // Compares with the bytes left rather than adding to pos, so a large length can't overflow the
  // sum. The body check further down works the same way.
  if (length > bytes.size() - pos) {
    return ipc_error(fmt::format("Message metadata length {} exceeds the {} remaining bytes",
                                 length, bytes.size() - pos));
  }
  Message out;
  // Flatbuffer fields are read in place and can be 8 bytes wide, while the slice may start at any
  // offset in the input, hence the alignment.
  out.metadata = bytes.slice(pos, length).aligned(8);
  // Must come before any access to the message, because flatbuffer accessors follow offsets
  // without bounds checks. The depth and table limits also bound the work spent on deeply nested
  // input.
  fbs::Verifier verifier(out.metadata.data(), static_cast<size_t>(length), kMaxVerifierDepth,
                         kMaxVerifierTables);
  if (!fb::VerifyMessageBuffer(verifier))
    return ipc_error("Message metadata is not a valid flatbuffer");
  // Points into out.metadata rather than owning anything, so the message is usable only as long as
  // that buffer lives.
  out.message = fb::GetMessage(out.metadata.data());
  pos += length;
  auto version = out.message->version();
  if (version < fb::MetadataVersion::V4 || version > fb::MetadataVersion::V5) {
    return ipc_error(fmt::format("Unsupported metadata version {}", static_cast<int>(version)));
  }
  int64_t body_length = out.message->body_length();
  if (body_length < 0 || body_length > bytes.size() - pos) {
    return ipc_error(fmt::format("Message body length {} exceeds the {} remaining bytes",
                                 body_length, bytes.size() - pos));
  }
  // The body starts right after the metadata, so any padding between them must already be counted
  // in the metadata length.
  out.body = bytes.slice(pos, body_length);
  *position = pos + body_length;
  return out;
}

}  // namespace columnar::ipc::internal
