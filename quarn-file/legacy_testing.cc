/*
 * Generates a sample table whose values follow from the row number, writes it as a legacy file and
 * opens it again. Because a row looks the same whichever batch it was generated in, a test can
 * compare what it reads with a freshly generated batch of the same rows. Writing and opening both
 * build their schema through the same function, so field ids and dictionary values agree without
 * being read from the file first.
 */
#include "quarn-file/legacy_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarn-file/writer.h"

namespace quarn_file::testing {

using columnar::ArrayRef;
using columnar::DataType;

namespace {

columnar::FieldRef arrow_field(std::string name, DataType type, bool nullable = true) {
  return std::make_shared<const columnar::Field>(std::move(name), std::move(type), nullable);
}

// The dictionary of the schema and of each generated batch. Keys are r % 3, so there must be at
// least three values, and their order decides what a key means.
ArrayRef dictionary_values() {
  return columnar::StringArray::from({"red", "green", "blue"});
}

// The order of the fields is fixed: `legacy_sample_batch` lists its columns in the same order and
// finds the struct's fields at index 3.
columnar::SchemaRef sample_arrow_schema() {
  columnar::Fields s{arrow_field("x", DataType::float64()),
                     arrow_field("b", DataType::large_binary(), false)};
  return columnar::Schema::make({
      arrow_field("id", DataType::int32(), false),
      arrow_field("name", DataType::utf8()),
      arrow_field("nothing", DataType::null()),
      arrow_field("s", DataType::struct_(s)),
      arrow_field("l", DataType::list(DataType::int64())),
      arrow_field("ll", DataType::large_list(DataType::utf8())),
      arrow_field("d", DataType::dictionary(DataType::int8(), DataType::utf8())),
      arrow_field("v", DataType::fixed_size_list(DataType::float32(), 2)),
  });
}

}  // namespace

// Row 5, for example, has the name "name-5", x = 2.5, an empty b, l = [50, 51], ll = ["v5"], key 2
// (blue) and v = [5, -5]. `first` must not be negative, since the remainders serve as lengths and
// keys.
columnar::RecordBatchRef legacy_sample_batch(int64_t first, int64_t rows) {
  std::vector<int32_t> ids;
  std::vector<std::optional<std::string>> names;
  std::vector<double> xs;
  std::vector<std::string> bs;
  // Both start with 0 and gain one entry per row, so a batch without rows still has valid offsets.
  std::vector<int32_t> l_offsets{0}, ll_offsets{0};
  std::vector<int64_t> l_values;
  std::vector<std::string> ll_values;
  std::vector<int8_t> keys;
  std::vector<float> vs;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t r = first + i;
    ids.push_back(int32_t(r));
    names.push_back(r % 4 == 0 ? std::nullopt : std::optional(fmt::format("name-{}", r)));
    xs.push_back(double(r) / 2);
    bs.push_back(std::string(size_t(r % 5), char('a' + r % 26)));
    for (int64_t k = 0; k < r % 3; ++k) l_values.push_back(r * 10 + k);
    l_offsets.push_back(int32_t(l_values.size()));
    for (int64_t k = 0; k < r % 2; ++k) ll_values.push_back(fmt::format("v{}", r));
    ll_offsets.push_back(int32_t(ll_values.size()));
    keys.push_back(int8_t(r % 3));
    vs.push_back(float(r));
    vs.push_back(float(-r));
  }
  auto strings = [](const std::vector<std::optional<std::string>>& v) {
    std::vector<std::optional<std::string_view>> views(v.begin(), v.end());
    for (size_t i = 0; i < v.size(); ++i)
      views[i] = v[i] ? std::optional<std::string_view>(*v[i]) : std::nullopt;
    return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
  };
  auto views = [](const std::vector<std::string>& v) {
    return std::vector<std::string_view>(v.begin(), v.end());
  };
  // The views point into `bs` and `ll_values`, which must stay unchanged until the arrays are
  // built.
  auto b_views = views(bs);
  auto ll_views = views(ll_values);
  auto schema = sample_arrow_schema();
  auto s = columnar::StructArray::make(schema->field(3)->type().fields(),
                                       {columnar::Float64Array::from(std::move(xs)),
                                        columnar::GenericBinaryArray<int64_t, false>::from(
                                            std::span<const std::string_view>(b_views))})
               .value();
  auto l =
      columnar::ListArray::make(l_offsets, columnar::Int64Array::from(std::move(l_values))).value();
  // A large list takes 64-bit offsets, so the collected 32-bit ones are widened.
  std::vector<int64_t> ll64(ll_offsets.begin(), ll_offsets.end());
  auto ll = columnar::LargeListArray::make(
                ll64, columnar::StringArray::from(std::span<const std::string_view>(ll_views)))
                .value();
  auto d = columnar::DictionaryArray::make(columnar::Int8Array::from(std::move(keys)),
                                           dictionary_values())
               .value();
  auto v =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(vs)), 2).value();
  return columnar::RecordBatch::make(
             schema, {columnar::Int32Array::from(std::move(ids)), strings(names),
                      columnar::new_null_array(DataType::null(), rows), s, l, ll, d, v})
      .value();
}

quarn_core::Schema legacy_sample_schema() {
  auto schema = quarn_core::schema_from_arrow(*sample_arrow_schema()).value();
  // One row is enough to supply the dictionary, as a batch carries the three values whatever its
  // length.
  EXPECT_TRUE(quarn_core::schema_set_dictionary(schema, *legacy_sample_batch(0, 1)).has_value());
  return schema;
}

Result<uint64_t> write_legacy_sample(const v2::testing::MemoryFile& file,
                                     const std::vector<int64_t>& batch_rows) {
  QUARN_ASSIGN_OR_RETURN(auto writer,
                         FileWriter::create(*file.settings, file.path, legacy_sample_schema()));
  int64_t first = 0;
  // `first` runs on across batches, so with {100, 150} the second batch begins at row 100. An
  // entry of 0 writes a batch without rows, which the file still counts.
  for (int64_t rows : batch_rows) {
    std::vector<columnar::RecordBatchRef> batches{legacy_sample_batch(first, rows)};
    QUARN_TRY(writer->write(batches));
    first += rows;
  }
  return writer->finish();
}

Result<std::shared_ptr<const FileReader>> open_legacy_sample(
    const v2::testing::MemoryFile& file, const quarn_core::FileMetadataCache* cache) {
  auto schema = legacy_sample_schema();
  // Taken before `schema` is moved into the call below.
  const int32_t max_id = *quarn_core::schema_max_field_id(schema.fields);
  return FileReader::open(*file.settings, file.path, std::move(schema), 7, 0, max_id, cache);
}

}  // namespace quarn_file::testing
