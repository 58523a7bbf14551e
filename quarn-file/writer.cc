/*
 * Writes record batches as a columnar file: pages first, then the structures that locate them.
 * Each accepted write merges its batches column by column, descends through nested fields, and
 * enters every page's position and length in a page table under field id and batch id. The
 * writer's schema, page table, metadata and batch counter grow across writes and are serialised by
 * finish. Its steps run in dependency order, because the manifest holds dictionary positions, the
 * metadata holds positions of what precedes it, and the trailer holds the position of the
 * metadata. No batch is accepted after finish has begun writing.
 */
#include "quarn-file/writer.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "quarn-core/datatypes/compare.h"
#include "quarn-file/schema.h"
#include "quarn-io/encodings/binary.h"
#include "quarn-io/encodings/dictionary.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/encodings/plain.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_writer.h"

namespace quarn_file {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::Field;
using quarn_core::QuarnError;

namespace {

// Shared by the schema check and the page writer, so both refuse a type with the same message.
QuarnError unsupported_type(const DataType& type) {
  return QuarnError::schema(
      fmt::format("FileWriter::write: unsupported data type: {}", type.to_string()));
}

// Every field the writer will meet must be storable, so a write never fails half-way for a
// reason the schema already shows.
Result<void> check_storable(const Field& field) {
  const DataType type = quarn_core::field_arrow_data_type(field);
  const TypeId id = type.id();
  // Each of these kinds has its own branch in write_field_pages. The two lists must stay in step:
  // a type added only there is still refused here, and one added only here fails in the middle of
  // a write.
  if (id == TypeId::Null || quarn_io::is_fixed_stride_type(type) || type.is_binary_like() ||
      type.is_dictionary())
    return {};
  if (id == TypeId::List || id == TypeId::LargeList) {
    // write_list_pages hands the items to children[0], so exactly one child must exist.
    if (field.children.size() != 1)
      return std::unexpected(
          QuarnError::schema(fmt::format("FileWriter: list field {} has {} children, not one",
                                         field.name, field.children.size())));
    return check_storable(field.children[0]);
  }
  if (id == TypeId::Struct) {
    // The first child that cannot be stored ends the check. A struct without children passes, as
    // the loop has nothing to refuse.
    for (const Field& child : field.children) QUARN_TRY(check_storable(child));
    return {};
  }
  return std::unexpected(unsupported_type(type));
}

// Walks the field and the array down together and returns the first violation met. It judges
// actual null counts, not the nullability the batch declares.
Result<void> check_nulls(const Field& field, const ArrayRef& array) {
  if (!field.nullable && array->null_count() > 0)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the "
        "schema",
        field.name)));
  switch (array->type().id()) {
    case TypeId::Struct: {
      auto s = columnar::downcast<columnar::StructArray>(array);
      // A child column absent from the array is passed over here; the struct branch of
      // write_field_pages returns a schema error for it.
      for (const Field& child : field.children)
        if (auto column = s->field_by_name(child.name)) QUARN_TRY(check_nulls(child, column));
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      // Without exactly one child field there is nothing to hold the items against, so they are
      // not checked.
      if (field.children.size() != 1) return {};
      ArrayRef values;
      // A sliced list array can still share the whole values array, so only the items its offsets
      // span are checked. Offsets 3, 5, 9 give slice(3, 6), and a null among items 0 to 2 does not
      // count.
      if (auto l = columnar::downcast<columnar::ListArray>(array))
        values = l->values()->slice(l->value_offsets().front(),
                                    l->value_offsets().back() - l->value_offsets().front());
      else if (auto ll = columnar::downcast<columnar::LargeListArray>(array))
        values = ll->values()->slice(ll->value_offsets().front(),
                                     ll->value_offsets().back() - ll->value_offsets().front());
      else if (auto f = columnar::downcast<columnar::FixedSizeListArray>(array))
        values = f->values()->slice(f->value_offset(0), f->length() * f->list_size());
      if (values && array->length() > 0) return check_nulls(field.children[0], values);
      return {};
    }
    default:
      return {};
  }
}

// Adds up rows over all arrays, since they are encoded as one page and the table entry needs their
// joint length.
uint64_t total_length(std::span<const ArrayRef> arrays) {
  uint64_t n = 0;
  for (const auto& a : arrays) n += uint64_t(a->length());
  return n;
}

// Joins the offsets of all arrays into one run starting at 0, writes it as the list's own page,
// then writes the matching item ranges as pages of the child field. Offsets 2, 5, 6 followed by 0,
// 4 become 0, 3, 4, 8, with item slices (2, 4) and (0, 4).
template <class Offset>
Result<void> write_list_pages(quarn_io::Writer& writer, const Field& field,
                              std::span<const ArrayRef> arrays, int32_t batch_id,
                              PageTable& table) {
  using ListT = columnar::GenericListArray<Offset>;
  std::vector<Offset> offsets;
  // Each list adds one offset, its end, on top of the leading 0.
  offsets.reserve(total_length(arrays) + 1);
  offsets.push_back(0);
  std::vector<ArrayRef> slices;
  for (const ArrayRef& array : arrays) {
    auto list = columnar::downcast<ListT>(array);
    if (!list) return std::unexpected(QuarnError::internal("list page of another array type"));
    auto o = list->value_offsets();
    if (o.empty()) continue;
    // The last offset is read before the loop below appends to the vector; it is the number of
    // items already taken from earlier arrays and shifts this array's offsets.
    const Offset start = o.front(), end = o.back(), last = offsets.back();
    slices.push_back(list->values()->slice(start, end - start));
    // Starts at 1 because this array's first offset, once shifted, equals the one already at the
    // back.
    for (size_t i = 1; i < o.size(); ++i) offsets.push_back(Offset(o[i] - start + last));
  }
  ArrayRef offsets_array;
  // The offsets page keeps the width of the list type: 32 bits for List, 64 bits for LargeList.
  if constexpr (sizeof(Offset) == 4)
    offsets_array = columnar::Int32Array::from(std::move(offsets));
  else
    offsets_array = columnar::Int64Array::from(std::move(offsets));
  quarn_io::LegacyPlainEncoder encoder(writer, offsets_array->type());
  QUARN_ASSIGN_OR_RETURN(uint64_t position, encoder.encode(std::span(&offsets_array, 1)));
  // The length recorded is the number of offsets, one more than the number of lists: 3 lists give
  // 4. Other kinds of page record the row count.
  table.set(field.id, batch_id, PageEntry{position, uint64_t(offsets_array->length())});
  // This happens when every array had an empty offsets buffer. write_field_pages refuses an empty
  // span, so an empty array of the item type takes its place and the child field still gets its
  // table entries.
  if (slices.empty())
    slices.push_back(
        columnar::new_empty_array(columnar::downcast<ListT>(arrays[0])->values()->type()));
  return write_field_pages(writer, field.children[0], slices, batch_id, table);
}

// Pages of this layout keep no validity, so a null reads back as the bytes of its slot:
// those are written as zeros, and every null of a fixed-width column (fixed-size lists'
// items included) reads back as 0, as the page statistics read them. Booleans are packed
// with nulls as false already; a fixed-size list's own nulls leave its items as they are.
columnar::ArrayData with_zeroed_nulls(const columnar::ArrayData& data) {
  // Fixed-size lists have no bytes of their own, so the zeroing is done on the items, recursing
  // for lists within lists.
  if (data.type.id() == TypeId::FixedSizeList && data.children.size() == 1) {
    const int64_t n = data.type.list_size();
    columnar::ArrayData copy = data;
    // The list's offset and length count lists while the child counts items, so both are scaled.
    // With lists of 4, offset 2 and length 3 select slice(8, 12).
    copy.children[0] = with_zeroed_nulls(data.children[0].slice(data.offset * n, data.length * n));
    // The child is already cut to the range, so a remaining offset would be applied twice.
    copy.offset = 0;
    copy.nulls = std::nullopt;
    copy.null_count = 0;
    return copy;
  }
  const auto width = data.type.primitive_width();
  const auto nulls = data.null_bitmap();
  // Nothing needs zeroing in these cases, so the input is returned with its buffers and offset as
  // they are, sparing a copy.
  if (!width || data.type.id() == TypeId::Boolean || !nulls || nulls->null_count() == 0 ||
      data.buffers.empty())
    return data;
  const size_t w = size_t(*width);
  // The offset counts values and the buffer counts bytes: offset 3 at width 8 starts at byte 24.
  const uint8_t* first = data.buffers[0].data() + size_t(data.offset) * w;
  // Works on a copy, because the buffer can be shared with the caller's batch and must not change
  // under it.
  std::vector<uint8_t> bytes(first, first + size_t(data.length) * w);
  for (int64_t i = 0; i < data.length; ++i)
    if (nulls->is_null(i)) std::memset(bytes.data() + size_t(i) * w, 0, w);
  columnar::ArrayData copy = data;
  copy.buffers[0] = columnar::Buffer::from_vector(std::move(bytes));
  // The new buffer begins at the first value of the slice, so the old offset no longer applies.
  copy.offset = 0;
  copy.nulls = std::nullopt;
  copy.null_count = 0;
  return copy;
}

// A binary page keeps no validity either: a null reads back as the bytes of its range,
// so nulls are written with empty ranges and read back as nulls (in a nullable column).
template <class Offset>
columnar::ArrayData with_empty_nulls(const columnar::ArrayData& data) {
  // Without nulls the ranges are already right, and the array goes on unchanged, offset included.
  const auto nulls = data.null_bitmap();
  if (!nulls || nulls->null_count() == 0) return data;
  // Only the offsets are moved to the start of the slice. Their values still count from the start
  // of the byte buffer, so the bytes pointer is left unshifted.
  const auto offsets = data.buffers[0].typed<Offset>().subspan(size_t(data.offset));
  const uint8_t* bytes = data.buffers[1].data();
  std::vector<Offset> out_offsets{0};
  std::vector<uint8_t> out_bytes;
  for (int64_t i = 0; i < data.length; ++i) {
    // A null adds no bytes and the offset below repeats the previous one. The values "ab", null,
    // "c" give offsets 0, 2, 2, 3 and bytes "abc".
    if (!nulls->is_null(i))
      out_bytes.insert(out_bytes.end(), bytes + offsets[size_t(i)], bytes + offsets[size_t(i) + 1]);
    out_offsets.push_back(Offset(out_bytes.size()));
  }
  columnar::ArrayData copy = data;
  copy.buffers = {columnar::Buffer::from_vector(std::move(out_offsets)),
                  columnar::Buffer::from_vector(std::move(out_bytes))};
  copy.offset = 0;
  copy.nulls = std::nullopt;
  copy.null_count = 0;
  return copy;
}

std::vector<ArrayRef> with_empty_nulls(std::span<const ArrayRef> arrays) {
  std::vector<ArrayRef> out;
  out.reserve(arrays.size());
  for (const ArrayRef& array : arrays) {
    const columnar::ArrayData& data = array->data();
    // The offset width must match the type, or the offsets buffer would be read with the wrong
    // stride.
    const bool large = data.type.id() == TypeId::LargeBinary || data.type.id() == TypeId::LargeUtf8;
    out.push_back(columnar::make_array(large ? with_empty_nulls<int64_t>(data)
                                             : with_empty_nulls<int32_t>(data)));
  }
  return out;
}

std::vector<ArrayRef> with_zeroed_nulls(std::span<const ArrayRef> arrays) {
  std::vector<ArrayRef> out;
  out.reserve(arrays.size());
  for (const ArrayRef& array : arrays)
    out.push_back(columnar::make_array(with_zeroed_nulls(array->data())));
  return out;
}

}  // namespace

// Writes the pages of one field and its descendants under one batch id. All arrays are encoded
// together in the order given, so batches passed to one write become a single batch in the file.
Result<void> write_field_pages(quarn_io::Writer& writer, const Field& field,
                               std::span<const ArrayRef> arrays, int32_t batch_id,
                               PageTable& table) {
  // The type is taken from arrays[0], so the span must not be empty.
  if (arrays.empty()) return std::unexpected(QuarnError::internal("no arrays to write"));
  const DataType& type = arrays[0]->type();
  // One encoder, chosen from the first type, handles every array, so a differing one has to be
  // refused before encoding.
  for (const ArrayRef& a : arrays)
    if (a->type() != type)
      return std::unexpected(QuarnError::internal(
          fmt::format("FileWriter: arrays of field {} differ in type: {} and {}", field.name,
                      type.to_string(), a->type().to_string())));
  const uint64_t length = total_length(arrays);
  const TypeId id = type.id();
  if (id == TypeId::Null) {
    // A null column writes no bytes. Its entry holds the current position and the row count, which
    // is all there is to record.
    QUARN_ASSIGN_OR_RETURN(uint64_t position, writer.tell());
    table.set(field.id, batch_id, PageEntry{position, length});
    return {};
  }
  if (quarn_io::is_fixed_stride_type(type)) {
    quarn_io::LegacyPlainEncoder encoder(writer, type);
    const std::vector<ArrayRef> zeroed = with_zeroed_nulls(arrays);
    QUARN_ASSIGN_OR_RETURN(uint64_t position, encoder.encode(zeroed));
    table.set(field.id, batch_id, PageEntry{position, length});
    return {};
  }
  if (type.is_binary_like()) {
    quarn_io::LegacyBinaryEncoder encoder(writer);
    const std::vector<ArrayRef> emptied = with_empty_nulls(arrays);
    QUARN_ASSIGN_OR_RETURN(uint64_t position, encoder.encode(emptied));
    table.set(field.id, batch_id, PageEntry{position, length});
    return {};
  }
  if (type.is_dictionary()) {
    // The encoder is given the key type only. The values are written by write_dictionaries, from
    // the dictionary attached to the schema field.
    quarn_io::LegacyDictionaryEncoder encoder(writer, type.dictionary_key());
    QUARN_ASSIGN_OR_RETURN(uint64_t position, encoder.encode(arrays));
    table.set(field.id, batch_id, PageEntry{position, length});
    return {};
  }
  if (id == TypeId::List || id == TypeId::LargeList) {
    if (field.children.size() != 1)
      return std::unexpected(
          QuarnError::schema(fmt::format("FileWriter: list field {} has {} children, not one",
                                         field.name, field.children.size())));
    if (id == TypeId::List)
      return write_list_pages<int32_t>(writer, field, arrays, batch_id, table);
    return write_list_pages<int64_t>(writer, field, arrays, batch_id, table);
  }
  if (id == TypeId::Struct) {
    // A struct gets no page and no table entry of its own; only its children do. Columns are found
    // by name, so their order in the array may differ from the schema's.
    for (const Field& child : field.children) {
      std::vector<ArrayRef> columns;
      for (const ArrayRef& a : arrays) {
        auto column = columnar::downcast<columnar::StructArray>(a)->field_by_name(child.name);
        if (!column)
          return std::unexpected(QuarnError::schema(
              fmt::format("FileWriter: schema mismatch: column {} does not exist in array: {}",
                          child.name, a->type().debug())));
        columns.push_back(std::move(column));
      }
      QUARN_TRY(write_field_pages(writer, child, columns, batch_id, table));
    }
    return {};
  }
  return std::unexpected(unsupported_type(type));
}

Result<std::unique_ptr<FileWriter>> FileWriter::create(const quarn_io::ObjectStore& store,
                                                       const objstore::Path& path,
                                                       quarn_core::Schema schema,
                                                       FileWriterOptions options) {
  // Checked before the object writer is created, so an unstorable schema never opens the target.
  for (const Field& field : schema.fields) QUARN_TRY(check_storable(field));
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::ObjectWriter::create(store, path));
  return from_writer(std::move(sink), std::move(schema), std::move(options));
}

Result<std::unique_ptr<FileWriter>> FileWriter::from_writer(std::unique_ptr<quarn_io::Writer> sink,
                                                            quarn_core::Schema schema,
                                                            FileWriterOptions options) {
  // Repeated here because this function takes a ready sink and does not rely on create having
  // checked the schema.
  for (const Field& field : schema.fields) QUARN_TRY(check_storable(field));
  // The collector must be built before the next statement moves the schema away.
  auto statistics = StatisticsCollector::create(schema, options.collect_stats_for_fields);
  return std::unique_ptr<FileWriter>(
      new FileWriter(std::move(sink), std::move(schema), std::move(statistics)));
}

// Gate for the calls that append to the file. The finished test comes first, so after a finish
// that failed part-way callers get the "already finished" error.
Result<void> FileWriter::usable() const {
  if (finished_)
    return std::unexpected(
        quarn_core::io_error_from_message("FileWriter: the file is already finished"));
  if (failed_)
    return std::unexpected(quarn_core::io_error_from_message(
        "FileWriter: an earlier write failed; the file's state is unknown"));
  return {};
}

Result<void> FileWriter::check_batch(const columnar::RecordBatch& batch) const {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema batch_schema,
                         quarn_core::schema_from_arrow(*batch.schema()));
  // Nullability is judged by the values below: a batch that declares a column nullable
  // but holds no nulls in it fits a non-nullable field.
  quarn_core::CompatibilityOptions options{.nullability = quarn_core::NullabilityRule::Ignore};
  QUARN_TRY(quarn_core::check_schema_compatible(batch_schema, schema_, options));
  // Goes through the writer's fields rather than the batch's columns, so each top-level field is
  // known to have a column once this loop ends.
  for (const Field& field : schema_.fields) {
    auto index = batch.schema()->index_of(field.name);
    if (!index)
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("FileWriter::write: Field '{}' not found", field.name)));
    QUARN_TRY(check_nulls(field, batch.column(*index)));
  }
  return {};
}

// All batches are checked before the first page is written, so a bad last batch cannot leave pages
// of the earlier ones behind. Together they form one batch of the file, with their rows added up.
Result<void> FileWriter::write(std::span<const columnar::RecordBatchRef> batches) {
  QUARN_TRY(usable());
  // An empty span uses up no batch id and adds no batch length.
  if (batches.empty()) return {};
  int64_t rows = 0;
  for (const auto& batch : batches) {
    QUARN_TRY(check_batch(*batch));
    rows += batch->num_rows();
  }
  // Refused here, before any page, rather than after the pages are in the object.
  Metadata probe;
  // The row count is tried on a scratch copy of the offsets, so metadata_ stays as it was whether
  // or not the count is refused.
  probe.batch_offsets = metadata_.batch_offsets;
  QUARN_TRY(probe.push_batch_length(rows));
  if (statistics_) QUARN_TRY(statistics_->collect(schema_, batches));
  return sink_result(write_accepted(batches, rows));
}

// Does the writing for batches that passed check_batch; it repeats none of those checks.
Result<void> FileWriter::write_accepted(std::span<const columnar::RecordBatchRef> batches,
                                        int64_t rows) {
  for (const Field& field : schema_.fields) {
    // The index_of result below is dereferenced untested, which holds because check_batch has
    // found every top-level field in each batch.
    std::vector<ArrayRef> arrays;
    for (const auto& batch : batches)
      arrays.push_back(batch->column(*batch->schema()->index_of(field.name)));
    QUARN_TRY(write_field_pages(*sink_, field, arrays, batch_id_, page_table_));
  }
  // The batch length is entered only after the pages of all fields are written, using the count
  // already tried on the probe.
  QUARN_TRY(metadata_.push_batch_length(rows));
  QUARN_TRY(sink_->flush());
  // Advanced last, so every page of this call shares one id and the next call gets a fresh one.
  ++batch_id_;
  return {};
}

Result<uint64_t> FileWriter::write_index_batch(const columnar::RecordBatchRef& batch) {
  QUARN_TRY(usable());
  // Taken before the write, since the caller wants where the batch begins and the write moves the
  // sink on.
  QUARN_ASSIGN_OR_RETURN(uint64_t position, tell());
  QUARN_TRY(write(std::span(&batch, 1)));
  return position;
}

Result<uint64_t> FileWriter::tell() const {
  return sink_->tell();
}

// An existing key is overwritten. The schema is serialised during finish, so an entry must be
// added before then to reach the file.
void FileWriter::add_schema_metadata_entry(std::string key, std::string value) {
  schema_.metadata[std::move(key)] = std::move(value);
}

// Places a message among the pages at the current position. It is entered in neither the page
// table nor the metadata, so the caller has to keep the returned position.
Result<uint64_t> FileWriter::write_framed_message(const google::protobuf::MessageLite& message) {
  QUARN_TRY(usable());
  return sink_result(quarn_io::write_framed_message(*sink_, message));
}

Result<void> FileWriter::write_statistics() {
  if (!statistics_) return {};
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, statistics_->finish());
  // With no statistics rows, metadata_.statistics stays unset and nothing is written.
  if (batch->num_rows() == 0) return {};
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema,
                         quarn_core::schema_from_arrow(*batch->schema()));
  // Statistics get a page table of their own, because their field ids come from a separate schema
  // and could collide with those of the data fields. They form a single batch, with id 0.
  PageTable table;
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const ArrayRef& column = batch->column(int(i));
    QUARN_TRY(write_field_pages(*sink_, schema.fields[i], std::span(&column, 1), 0, table));
  }
  QUARN_ASSIGN_OR_RETURN(uint64_t position, write_page_table(table, *sink_, 0));
  // The ids are gathered before the schema is moved into the metadata on the next line.
  std::vector<int32_t> ids = quarn_core::field_ids_pre_order(schema.fields);
  metadata_.statistics = StatisticsMetadata{std::move(schema), std::move(ids), position};
  return {};
}

Result<void> FileWriter::write_dictionaries() {
  const auto max_id = quarn_core::schema_max_field_id(schema_.fields);
  if (!max_id) return {};
  // The ordered map makes dictionaries go out in ascending field id, whatever order the stack
  // visits the fields in. It holds pointers into schema_ because positions are stored back into
  // the fields below.
  std::map<int32_t, Field*> by_id;
  std::vector<Field*> stack;
  for (Field& f : schema_.fields) stack.push_back(&f);
  while (!stack.empty()) {
    Field* f = stack.back();
    stack.pop_back();
    by_id.emplace(f->id, f);
    for (Field& c : f->children) stack.push_back(&c);
  }
  for (auto& [id, field] : by_id) {
    const DataType type = quarn_core::field_arrow_data_type(*field);
    if (!type.is_dictionary()) continue;
    // A dictionary field needs both its dictionary info and a value array by now; lacking either
    // is an error, as the file could not decode its keys.
    if (!field->dictionary)
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("Quarn field {} misses dictionary info", field->name)));
    const ArrayRef& values = field->dictionary->values;
    if (!values)
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("Quarn field {} is dictionary type, but misses the dictionary value array",
                      field->name)));
    const DataType& value_type = values->type();
    uint64_t position = 0;
    if (value_type.is_integer() || value_type.is_floating() || value_type.is_decimal()) {
      quarn_io::LegacyPlainEncoder encoder(*sink_, value_type);
      QUARN_ASSIGN_OR_RETURN(position, encoder.encode(std::span(&values, 1)));
    } else if (value_type.is_binary_like()) {
      quarn_io::LegacyBinaryEncoder encoder(*sink_);
      QUARN_ASSIGN_OR_RETURN(position, encoder.encode(std::span(&values, 1)));
    } else {
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("Does not support {} as dictionary value type", value_type.to_string())));
    }
    // Stored in schema_ itself, which is why this function must run before write_schema: the
    // manifest is built from these fields.
    field->dictionary->offset = position;
    field->dictionary->length = uint64_t(values->length());
  }
  return {};
}

// Serialises schema_ as it stands, including dictionary positions and added metadata entries, and
// returns the position that finish stores in the metadata.
Result<uint64_t> FileWriter::write_schema() {
  ::quarn::file::SchemaManifest manifest;
  PbSchema pb = schema_to_pb(schema_);
  *manifest.mutable_fields() = std::move(*pb.mutable_fields());
  *manifest.mutable_metadata() = std::move(*pb.mutable_metadata());
  manifest.set_version(1);
  manifest.mutable_writer_version()->set_library(std::string(kWriterLibrary));
  manifest.mutable_writer_version()->set_version(std::string(kWriterVersion));
  manifest.mutable_data_format()->set_file_format("quarn");
  manifest.mutable_data_format()->set_version("0.1");
  return quarn_io::write_framed_message(*sink_, manifest);
}

Result<uint64_t> FileWriter::finish() {
  QUARN_TRY(usable());
  const std::vector<int32_t> ids = quarn_core::field_ids_pre_order(schema_.fields);
  if (ids.empty())
    return std::unexpected(quarn_core::invalid_input_error("FileWriter: the schema has no fields"));
  // The ids are in tree order, which need not be ascending, so the smallest is searched for. The
  // check above ensures there is one.
  const int32_t min_id = *std::min_element(ids.begin(), ids.end());
  // The page table's own errors (an empty table) leave the object unchanged and unfinished.
  if (page_table_.empty())
    return std::unexpected(quarn_core::invalid_input_error("empty page table"));
  // Set before the first byte is written, so a finish that fails part-way cannot be run again over
  // a half-written tail. The checks above return earlier and leave the writer open for more
  // batches.
  finished_ = true;
  // The lambda confines the early returns of the macros, so a failure in any step still reaches
  // the failed_ assignment after it.
  auto finished = [&]() -> Result<uint64_t> {
    QUARN_ASSIGN_OR_RETURN(metadata_.page_table_position,
                           write_page_table(page_table_, *sink_, min_id));
    // Fills metadata_.statistics, so it has to precede write_metadata.
    QUARN_TRY(write_statistics());
    QUARN_TRY(write_dictionaries());
    QUARN_ASSIGN_OR_RETURN(uint64_t manifest_position, write_schema());
    metadata_.manifest_position = manifest_position;
    // Written once the page table, statistics and manifest positions are all known; the trailer
    // then records where the metadata itself starts.
    QUARN_ASSIGN_OR_RETURN(uint64_t position, write_metadata(*sink_, metadata_));
    QUARN_TRY(
        quarn_io::write_file_trailer(*sink_, position, kLegacyMajorVersion, kLegacyMinorVersion));
    // A failed shutdown counts as a failed finish, even though every byte has been handed to the
    // sink.
    QUARN_TRY(sink_->shutdown());
    return uint64_t(metadata_.len());
  }();
  if (!finished) failed_ = true;
  return finished;
}

}  // namespace quarn_file
