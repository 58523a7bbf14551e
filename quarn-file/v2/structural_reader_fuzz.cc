// A valid 2.1 data file with damaged bytes, read through every read form: the read either
// fails with an error or yields batches, without a crash. The file is written once; it
// holds a column of each page kind the 2.1 writer makes (mini-block, dictionary, full-zip
// of fixed and variable values, all-null pages), lists, a struct with null rows, small
// fixed-size lists and Booleans, cut into several pages. Each input is a list of 5-byte
// edits (a u32 position, taken modulo the file's length, and a byte XORed there), so the
// mutations land in page buffers, chunk metadata, repetition indices, the page layouts and
// the tail alike.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-core/cache.h"
#include "quarn-file/fuzz_store.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_store.h"
#include "quarn-io/object_writer.h"

namespace {

using namespace quarn_file::v2;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;

constexpr int64_t kRows = 600;

ArrayRef with_validity(const ArrayRef& array, int null_every) {
  std::vector<uint8_t> bits(size_t(array->length() + 7) / 8, 0);
  for (int64_t i = 0; i < array->length(); ++i)
    if (i % null_every != 0) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  columnar::ArrayData parts = array->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(bits));
  parts.null_count = columnar::kUnknownNullCount;
  return columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
}

ArrayRef texts(int64_t n, int distinct, size_t length, int null_every) {
  std::vector<std::string> values;
  std::vector<std::optional<std::string_view>> views;
  for (int64_t i = 0; i < n; ++i)
    values.push_back(std::to_string(i % distinct) + std::string(length, char('a' + i % 26)));
  for (int64_t i = 0; i < n; ++i)
    views.push_back(null_every != 0 && i % null_every == 0
                        ? std::nullopt
                        : std::optional<std::string_view>(values[size_t(i)]));
  return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
}

columnar::RecordBatchRef sample() {
  std::vector<std::optional<int32_t>> ints, items;
  std::vector<int32_t> offsets = {0};
  std::vector<char> flags;
  std::vector<float> floats;
  for (int64_t i = 0; i < kRows; ++i) {
    ints.push_back(i % 5 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(i * 7)));
    for (int64_t k = 0; k < i % 4; ++k)
      items.push_back(k == 1 ? std::nullopt : std::optional<int32_t>(int32_t(i + k)));
    offsets.push_back(int32_t(items.size()));
    flags.push_back(i % 3 == 0);
    for (int k = 0; k < 4; ++k) floats.push_back(float(i) + float(k) / 4);
  }
  ArrayRef ints_array = columnar::Int32Array::from(ints);
  ArrayRef lists =
      columnar::ListArray::make(offsets, columnar::Int32Array::from(items), std::nullopt).value();
  lists = with_validity(lists, 9);
  ArrayRef bools = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()));
  ArrayRef vectors = with_validity(
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(floats), 4).value(), 6);
  std::vector<std::optional<int32_t>> none(static_cast<size_t>(kRows));
  ArrayRef all_null = columnar::Int32Array::from(none);
  columnar::Fields members = {Field::make("a", DataType::int32()),
                              Field::make("b", DataType::utf8())};
  ArrayRef people = with_validity(
      columnar::StructArray::make(members, {ints_array, texts(kRows, 50, 3, 7)}).value(), 8);
  columnar::Fields fields = {
      Field::make("ints", ints_array->type()),
      Field::make("words", DataType::utf8()),
      Field::make("dictionary", DataType::utf8()),
      Field::make("long", DataType::utf8()),
      Field::make("fixed_zip", DataType::int32(), true,
                  columnar::Metadata{{"quarn-encoding:structural-encoding", "fullzip"}}),
      Field::make("lists", lists->type()),
      Field::make("bools", bools->type(), false),
      Field::make("vectors", vectors->type()),
      Field::make("nothing", all_null->type()),
      Field::make("people", people->type())};
  return columnar::RecordBatch::make(
             std::make_shared<columnar::Schema>(fields),
             {ints_array, texts(kRows, 100000, 6, 11), texts(kRows, 5, 2, 0),
              texts(kRows, 100000, 300, 4), ints_array, lists, bools, vectors, all_null, people})
      .value();
}

struct Store : quarn_file::fuzzing::MemoryStore {
  Store() : MemoryStore(4096) {}
  std::shared_ptr<quarn_io::ScanScheduler> scan =
      quarn_io::ScanScheduler::create(settings, 16 << 20).value();
  std::string original = [this] {
    const auto path = objstore::Path::from("original.quarn");
    auto batch = sample();
    auto writer =
        FileWriter::create(
            quarn_io::ObjectWriter::create_with(*settings, path, quarn_io::UploadSettings{}),
            "original", std::nullopt,
            {.cache_budget_bytes = 10 * 2048, .file_version = QuarnFileVersion::V2_1})
            .value();
    for (int64_t start = 0; start < kRows; start += 200)
      if (!writer->write_batch(*batch->slice(start, 200).value())) return std::string();
    if (!writer->finish()) return std::string();
    return inner->get_opts(path, {}).value().bytes.to_string();
  }();
};

void drain(const FileReader& reader, const quarn_core::ReadBatchParams& params) {
  auto stream = reader.read_stream(params, 128, 2, "");
  if (!stream) return;
  while (auto item = stream->stream.next()) {
    if (!item->has_value()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  if (store.original.empty()) __builtin_trap();  // the template file failed to write
  std::string bytes = store.original;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    uint32_t position = 0;
    std::memcpy(&position, data + at, 4);
    bytes[position % bytes.size()] ^= char(data[at + 4]);
  }
  const auto path = objstore::Path::from("f.quarn");
  if (!store.inner->put_opts(path, objstore::Bytes(std::move(bytes)), {})) return 0;
  auto scheduler = store.scan->open_file(path, 0);
  if (!scheduler) return 0;
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(64),
                                      std::nullopt};
  auto reader = open_file_reader(*scheduler, std::nullopt, nullptr, cache, {});
  if (!reader || (*reader)->num_rows() > 4096) return 0;
  const uint32_t rows = uint32_t((*reader)->num_rows());
  // Twice in full, so that the second read starts from the cached column state.
  drain(**reader, quarn_core::ReadBatchParams::range_full());
  drain(**reader, quarn_core::ReadBatchParams::range_full());
  if (rows > 0) {
    drain(**reader, quarn_core::ReadBatchParams::range(rows / 3, rows));
    drain(**reader, quarn_core::ReadBatchParams::indices(
                        columnar::UInt32Array::from({rows - 1, 0, rows / 2, rows / 2})));
  }
  return 0;
}
