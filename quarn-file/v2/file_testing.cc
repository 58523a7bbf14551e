/*
 * Builds small data files in memory and checks what is read back from them. A test makes a
 * MemoryFile, sizes a layout writer with v2_column_count, fills it from sample_batch through
 * lay_out_v2_batch, then opens the object through the scheduler. The resulting stream goes to
 * collect and expect_rows. The writer, the scheduler and the raw byte access work on one store and
 * one path, so each sees what the others stored. Column numbering is shared knowledge:
 * v2_column_count and lay_out_column must walk the schema in the same way.
 */
#include "quarn-file/v2/file_testing.h"

#include <gtest/gtest.h>

#include "platform/columnar/compute/selection.h"
#include "platform/objstore/memory_store.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/store_ops.h"

namespace quarn_file::v2::testing {

using columnar::ArrayRef;
using columnar::TypeId;

// The counting store is both kept in `store` and set as the inner store of `settings`, so requests
// made through either reach the same object and the same counters.
MemoryFile::MemoryFile()
    : store(std::make_shared<objstore::testing::CountingStore>(objstore::new_memory_store())) {
  auto s = std::make_shared<quarn_io::ObjectStore>();
  s->inner = store;
  s->scheme = "memory";
  settings = std::move(s);
}

std::unique_ptr<quarn_io::ObjectWriter> MemoryFile::writer() const {
  return quarn_io::ObjectWriter::create_with(*settings, path, quarn_io::UploadSettings{});
}

// `num_columns` has to cover the whole pre-order walk of the schema, structs included; an index at
// or past it is refused by the layout writer.
std::unique_ptr<FileLayoutWriter> MemoryFile::layout(uint32_t num_columns) const {
  return std::make_unique<FileLayoutWriter>(writer(), path.as_str(), num_columns);
}

quarn_io::FileScheduler MemoryFile::scheduler() const {
  auto scan = quarn_io::ScanScheduler::create(settings, 64 * 1024 * 1024);
  EXPECT_TRUE(scan.has_value());
  auto file = (*scan)->open_file(path, 0);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  return std::move(*file);
}

std::string MemoryFile::bytes() const {
  auto got = store->get_opts(path, {});
  EXPECT_TRUE(got.has_value());
  return got->bytes.to_string();
}

// Stores the string as the whole object, with no layout writer involved; with bytes() a test can
// read a file, alter it and store it again.
void MemoryFile::put(std::string bytes) const {
  auto written = store->put_opts(path, objstore::Bytes(std::move(bytes)), {});
  EXPECT_TRUE(written.has_value());
}

namespace {

// The list type is tested before nullability, so a fixed-size list gets the basic encoder around
// the list encoder whether or not the field is nullable. Other nullable fields get the basic
// encoder directly around the value encoder.
std::unique_ptr<quarn_encoding::ArrayEncoder> encoder_for(const columnar::Field& field) {
  using namespace quarn_encoding;
  if (field.type().id() == TypeId::FixedSizeList)
    return make_basic_encoder(
        make_fsl_encoder(make_value_encoder(), uint32_t(field.type().list_size())));
  if (field.nullable()) return make_basic_encoder(make_value_encoder());
  return make_value_encoder();
}

Result<void> lay_out_column(FileLayoutWriter& layout, const columnar::Field& field,
                            const columnar::ArrayRef& array, uint64_t page_rows, uint32_t& column) {
  // Takes its own index before going down into children, which gives pre-order numbers. For
  // sample_batch: id 0, score 1, s 2, x 3, flag 4, vec 5.
  const uint32_t index = column++;
  quarn_encoding::pb::ColumnEncoding values;
  values.mutable_values();
  const uint64_t rows = uint64_t(array->length());
  if (field.type().id() == TypeId::Struct) {
    // A struct's page carries no buffers, only the row count and the struct encoding, and it
    // covers all rows whatever `page_rows` is.
    PageToWrite page;
    quarn_encoding::pb::ArrayEncoding encoding;
    encoding.mutable_struct_();
    page.description = std::move(encoding);
    page.num_rows = rows;
    page.column_index = index;
    QUARN_TRY(layout.write_page(page));
    QUARN_TRY(layout.set_column_encoding(index, values));
    auto structs = columnar::downcast<columnar::StructArray>(array);
    for (size_t c = 0; c < field.type().fields().size(); ++c)
      QUARN_TRY(lay_out_column(layout, *field.type().fields()[c], structs->columns()[c], page_rows,
                               column));
    return {};
  }
  auto encoder = encoder_for(field);
  // Ten rows with `page_rows` 4 give pages starting at 0, 4 and 8 with 4, 4 and 2 rows.
  // `page_rows` must be above zero or the loop would not advance. An empty array writes no page,
  // but its column encoding is still set below.
  for (uint64_t start = 0; start < rows; start += page_rows) {
    const uint64_t n = std::min(page_rows, rows - start);
    QUARN_ASSIGN_OR_RETURN(
        auto block, quarn_encoding::block_from_array(array->slice(int64_t(start), int64_t(n))));
    uint32_t counter = 0;
    QUARN_ASSIGN_OR_RETURN(auto encoded, encoder->encode(std::move(block), field.type(), counter));
    // Held in a local until write_page returns, because the page entries are built from pointers
    // into these buffers.
    const auto buffers = std::move(encoded.data).buffer_list();
    PageToWrite page;
    for (const auto& b : buffers)
      page.buffers.emplace_back(reinterpret_cast<const char*>(b.data()), size_t(b.size()));
    page.description = std::move(encoded.encoding);
    page.num_rows = n;
    page.column_index = index;
    QUARN_TRY(layout.write_page(page));
  }
  return layout.set_column_encoding(index, values);
}

// One for the field itself plus, for a struct, its children at any depth; a fixed-size list counts
// as one. The schema of sample_batch gives 1 + 1 + 3 + 1 = 6.
uint32_t count_columns(const columnar::Field& field) {
  uint32_t n = 1;
  if (field.type().id() == TypeId::Struct)
    for (const auto& child : field.type().fields()) n += count_columns(*child);
  return n;
}

}  // namespace

uint32_t v2_column_count(const columnar::Schema& schema) {
  uint32_t n = 0;
  for (const auto& field : schema.fields()) n += count_columns(*field);
  return n;
}

// One counter runs through all top-level fields, so a struct's children push the following fields
// to higher indices. It also finishes the layout, after which the writer takes no more data.
Result<void> lay_out_v2_batch(FileLayoutWriter& layout, const columnar::RecordBatch& batch,
                              uint64_t page_rows) {
  uint32_t column = 0;
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i)
    QUARN_TRY(lay_out_column(layout, *fields[i], batch.column(int(i)), page_rows, column));
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*batch.schema()));
  return layout.finish(schema, uint64_t(batch.num_rows()), QuarnFileVersion::V2_0);
}

columnar::RecordBatchRef sample_batch(int64_t rows) {
  std::vector<int32_t> ids;
  std::vector<std::optional<double>> scores;
  std::vector<int64_t> xs;
  std::vector<bool> flags;
  std::vector<float> items;
  std::vector<uint8_t> valid((rows + 7) / 8, 0);
  // Row 7, for example, has id 21, a null score, x -7, flag true and vec 7.0, 7.25, 7.5, 7.75. In
  // row 0 both score and vec are null.
  for (int64_t i = 0; i < rows; ++i) {
    ids.push_back(int32_t(i * 3));
    scores.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(i * 0.5));
    xs.push_back(-i);
    flags.push_back(i % 3 == 1);
    for (int k = 0; k < 4; ++k) items.push_back(float(i) + k / 4.0f);
    // A set bit marks a valid row, lowest bit first: row 9 is bit 1 of byte 1. The four floats of
    // a null row are still stored, as the list has a fixed width.
    if (i % 5 != 0) valid[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  }
  ArrayRef id = columnar::Int32Array::from(std::move(ids));
  ArrayRef score = columnar::Float64Array::from(std::span<const std::optional<double>>(scores));
  ArrayRef x = columnar::Int64Array::from(std::move(xs));
  // std::vector<bool> packs its bits and has no array of bool to point at, so the flags are spread
  // to one byte each first.
  std::vector<char> flag_bytes(flags.begin(), flags.end());
  ArrayRef flag = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flag_bytes.data()), flag_bytes.size()));
  columnar::Fields struct_fields{columnar::Field::make("x", x->type(), false),
                                 columnar::Field::make("flag", flag->type(), false)};
  ArrayRef s = columnar::StructArray::make(struct_fields, {x, flag}).value();
  auto list = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), 4).value();
  columnar::ArrayData parts = list->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(valid));
  // The bitmap was filled without counting, so the null count is declared unknown.
  parts.null_count = columnar::kUnknownNullCount;
  ArrayRef vec = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
  auto schema = std::make_shared<columnar::Schema>(columnar::Fields{
      columnar::Field::make("id", id->type(), false), columnar::Field::make("score", score->type()),
      columnar::Field::make("s", s->type(), false), columnar::Field::make("vec", vec->type())});
  return columnar::RecordBatch::make(schema, {id, score, s, vec}).value();
}

columnar::RecordBatchRef collect(RecordBatchStreamWithSchema stream) {
  std::vector<columnar::RecordBatchRef> batches;
  while (auto item = stream.stream.next()) {
    EXPECT_TRUE(item->has_value()) << item->error().to_string();
    if (!item->has_value()) return nullptr;
    batches.push_back(**item);
  }
  // A stream without items still yields a batch with the stream's schema and zero rows, so null
  // stands for failure alone.
  if (batches.empty()) return columnar::RecordBatch::make_empty(stream.schema);
  return columnar::compute::concat_batches(stream.schema, batches).value();
}

void expect_rows(const columnar::RecordBatch& got, const columnar::RecordBatch& all,
                 const std::vector<uint32_t>& rows) {
  auto indices = columnar::UInt32Array::from(std::vector<uint32_t>(rows));
  ASSERT_EQ(got.num_rows(), int64_t(rows.size()));
  for (int c = 0; c < got.num_columns(); ++c) {
    // Matched by name, so `got` may hold a subset of the columns or have them in another order.
    // Row order does count: with rows {5, 2}, the first row of `got` must equal row 5 of `all`.
    auto want = all.column_by_name(got.schema()->fields()[size_t(c)]->name());
    ASSERT_NE(want, nullptr);
    auto taken = columnar::compute::take(*want, *indices).value();
    EXPECT_TRUE(columnar::array_equal(*got.column(c), *taken)) << "column " << c;
  }
}

// Half-open: iota(2, 5) gives 2, 3, 4, and a start at or past the end gives an empty list.
std::vector<uint32_t> iota(uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = start; i < end; ++i) out.push_back(i);
  return out;
}

}  // namespace quarn_file::v2::testing
