#pragma once

// Damaged data files for the fuzz targets and the damaged-read loop: a file of each layout
// (2.0, 2.1 and legacy) written once from one batch of nested lists, lists of structs,
// structs with null rows, strings of several lengths and fixed-size lists, then damaged
// (flipped bits, set bytes, zeroed runs, a quarter of them in the file's last 2 KiB, where
// the column metadata and the tail lie) and read in every read form: whole, a range and a take
// in the caller's order. A read must end in batches or an error; these helpers only drive
// it, and what checks the outcome (the sanitizers, the loop's child processes) is the
// caller's. Header-only, so that the fuzz targets can use it without the test libraries.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/cache.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/fuzz_store.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-file/writer.h"
#include "quarn-io/object_store.h"
#include "quarn-io/object_writer.h"

namespace quarn_file::damaged {

enum class Layout { V2_0, V2_1, Legacy };

inline std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::V2_0:
      return "2.0";
    case Layout::V2_1:
      return "2.1";
    case Layout::Legacy:
      return "legacy";
  }
  return "";
}

inline constexpr int64_t kRows = 600;
inline constexpr int64_t kRowsPerWrite = 200;
// Where the damage of the tail lands: the column metadata and the tail.
inline constexpr uint64_t kTailBytes = 2048;

namespace detail {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;

inline ArrayRef with_validity(const ArrayRef& array, int null_every) {
  std::vector<uint8_t> bits(size_t(array->length() + 7) / 8, 0);
  for (int64_t i = 0; i < array->length(); ++i)
    if (i % null_every != 0) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  columnar::ArrayData parts = array->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(bits));
  parts.null_count = columnar::kUnknownNullCount;
  return columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
}

inline ArrayRef texts(int64_t n, int distinct, size_t length, int null_every) {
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

// The items of `n` lists of 0 to 3 items.
inline int64_t list_items(int64_t n = kRows) {
  int64_t items = 0;
  for (int64_t i = 0; i < n; ++i) items += i % 4;
  return items;
}

// `n` lists of 0 to 3 items of `items` (which holds `list_items(n)`), every
// `null_every`-th list null.
inline ArrayRef lists_of(const ArrayRef& items, int null_every, int64_t n = kRows) {
  std::vector<int32_t> offsets = {0};
  for (int64_t i = 0; i < n; ++i) offsets.push_back(offsets.back() + int32_t(i % 4));
  auto lists =
      columnar::ListArray::make(offsets, items->slice(0, offsets.back()), std::nullopt).value();
  return with_validity(lists, null_every);
}

inline ArrayRef ints(int64_t n, int null_every) {
  std::vector<std::optional<int32_t>> values;
  for (int64_t i = 0; i < n; ++i)
    values.push_back(i % null_every == 0 ? std::nullopt : std::optional<int32_t>(int32_t(i * 7)));
  return columnar::Int32Array::from(values);
}

// Structs of an integer and a string; `null_every` 0 gives no null rows.
inline ArrayRef people(int64_t n, int null_every) {
  columnar::Fields members = {Field::make("a", DataType::int32()),
                              Field::make("b", DataType::utf8())};
  ArrayRef structs = columnar::StructArray::make(members, {ints(n, 5), texts(n, 50, 3, 7)}).value();
  return null_every == 0 ? structs : with_validity(structs, null_every);
}

}  // namespace detail

// The batch every template file holds. Only 2.1 stores null struct rows; the legacy
// layout leaves out lists of structs and of lists.
inline columnar::RecordBatchRef sample_batch(Layout layout) {
  using namespace detail;
  const int64_t items = list_items();
  std::vector<float> floats;
  for (int64_t i = 0; i < kRows * 4; ++i) floats.push_back(float(i) / 4);
  ArrayRef vectors = with_validity(
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(floats), 4).value(), 6);
  std::vector<char> flags;
  for (int64_t i = 0; i < kRows; ++i) flags.push_back(i % 3 == 0);
  ArrayRef bools = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()));
  std::vector<std::pair<std::string, ArrayRef>> columns = {
      {"ints", ints(kRows, 5)},
      {"words", texts(kRows, 100000, 6, 11)},
      {"dictionary", texts(kRows, 5, 2, 0)},
      {"long", texts(kRows, 100000, 300, 4)},
      {"int_lists", lists_of(ints(items, 3), 9)},
      {"text_lists", lists_of(texts(items, 1000, 4, 5), 7)},
      {"bools", bools},
      {"vectors", vectors},
      {"people", people(kRows, layout == Layout::V2_1 ? 8 : 0)},
  };
  if (layout != Layout::Legacy) {
    columns.push_back(
        {"people_lists", lists_of(people(items, layout == Layout::V2_1 ? 6 : 0), 10)});
    columns.push_back(
        {"nested_lists", lists_of(lists_of(ints(list_items(items), 4), 5, items), 8)});
  }
  columnar::Fields fields;
  std::vector<ArrayRef> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(Field::make(name, array->type()));
    arrays.push_back(array);
  }
  return columnar::RecordBatch::make(std::make_shared<columnar::Schema>(fields), arrays).value();
}

// The store the files are written to and read from, with its settings.
struct Store : fuzzing::MemoryStore {
  Store() : MemoryStore(4096) {}
  std::shared_ptr<quarn_io::ScanScheduler> scan =
      quarn_io::ScanScheduler::create(settings, 16 << 20).value();
};

inline quarn_core::Schema sample_schema(Layout layout) {
  return quarn_core::schema_from_arrow(*sample_batch(layout)->schema()).value();
}

// The template file's bytes, or why the writer failed (a broken fixture).
inline std::expected<std::string, std::string> write_template(Store& store, Layout layout) {
  const auto path = objstore::Path::from(fmt::format("template-{}.quarn", layout_name(layout)));
  auto batch = sample_batch(layout);
  auto failed = [](const quarn_core::QuarnError& error) {
    return std::unexpected(error.to_string());
  };
  if (layout == Layout::Legacy) {
    auto writer = quarn_file::FileWriter::create(*store.settings, path, sample_schema(layout));
    if (!writer) return failed(writer.error());
    for (int64_t start = 0; start < kRows; start += kRowsPerWrite) {
      std::vector<columnar::RecordBatchRef> part = {batch->slice(start, kRowsPerWrite).value()};
      if (auto written = (*writer)->write(part); !written) return failed(written.error());
    }
    if (auto finished = (*writer)->finish(); !finished) return failed(finished.error());
  } else {
    auto writer = v2::FileWriter::create(
        quarn_io::ObjectWriter::create_with(*store.settings, path, quarn_io::UploadSettings{}),
        std::string(path.as_str()), std::nullopt,
        {.cache_budget_bytes = 10 * 2048,
         .file_version =
             layout == Layout::V2_1 ? v2::QuarnFileVersion::V2_1 : v2::QuarnFileVersion::V2_0});
    if (!writer) return failed(writer.error());
    for (int64_t start = 0; start < kRows; start += kRowsPerWrite)
      if (auto written = (*writer)->write_batch(*batch->slice(start, kRowsPerWrite).value());
          !written)
        return failed(written.error());
    if (auto finished = (*writer)->finish(); !finished) return failed(finished.error());
  }
  auto got = store.inner->get_opts(path, {});
  if (!got) return std::unexpected(got.error().to_string());
  return got->bytes.to_string();
}

// Fuzz input as damage: 5-byte edits, a u32 position (its top bit set: counted back from
// the end, within the last kTailBytes) and a byte XORed there.
inline void apply_edits(std::string& bytes, const uint8_t* data, size_t size) {
  if (bytes.empty()) return;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    uint32_t position = 0;
    std::memcpy(&position, data + at, 4);
    const uint64_t n = bytes.size();
    const uint64_t where =
        (position & 0x80000000u)
            ? n - 1 - (position & 0x7fffffffu) % std::min<uint64_t>(n, kTailBytes)
            : position % n;
    bytes[where] ^= char(data[at + 4]);
  }
}

// A seeded case of damage: 1 to 4 edits, each a flipped bit, a set byte or a zeroed run of
// up to 64 bytes, a quarter of them in the last kTailBytes (a damaged tail mostly stops the
// open, and the reads behind it need cases too).
inline void damage(std::string& bytes, uint64_t seed) {
  if (bytes.empty()) return;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const uint64_t n = bytes.size();
  const uint64_t edits = 1 + next() % 4;
  for (uint64_t e = 0; e < edits; ++e) {
    const uint64_t r = next();
    const uint64_t where =
        (r & 3) == 0 ? n - 1 - (r >> 8) % std::min<uint64_t>(n, kTailBytes) : (r >> 8) % n;
    switch (next() % 4) {
      case 0:
      case 1:
        bytes[where] ^= char(1u << (next() % 8));
        break;
      case 2:
        bytes[where] = char(next());
        break;
      default: {
        const uint64_t run = std::min<uint64_t>(1 + next() % 64, n - where);
        std::memset(bytes.data() + where, 0, run);
      }
    }
  }
}

// What the reads of one damaged file came to: whether it opened, and the kinds of the
// errors its reads ended in (a read that yielded all its batches adds none).
struct Outcome {
  bool opened = false;
  int reads = 0;
  std::vector<quarn_core::QuarnErrorKind> errors;
  std::vector<std::string> texts;  // beside `errors`

  template <class T>
  void add(const Result<T>& read) {
    ++reads;
    if (read) return;
    errors.push_back(read.error().kind());
    texts.push_back(read.error().to_string());
  }
};

namespace detail {

inline Result<void> drain(const v2::FileReader& reader, const quarn_core::ReadBatchParams& params) {
  QUARN_ASSIGN_OR_RETURN(auto stream, reader.read_stream(params, 128, 2, ""));
  while (auto item = stream.stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
  }
  return {};
}

}  // namespace detail

// Reads `bytes` as a file of `layout` in every read form (none when it does not open).
inline Outcome read_every_form(Store& store, Layout layout, std::string bytes) {
  Outcome out;
  const auto path = objstore::Path::from("damaged.quarn");
  if (!store.inner->put_opts(path, objstore::Bytes(std::move(bytes)), {})) return out;
  if (layout == Layout::Legacy) {
    static const quarn_core::Schema schema = sample_schema(Layout::Legacy);
    auto reader =
        quarn_file::FileReader::open(*store.settings, path, schema, 0, 0,
                                     quarn_core::schema_max_field_id(schema.fields).value_or(0));
    if (!reader) return out;
    out.opened = true;
    const auto& r = **reader;
    if (r.len() < 0 || r.len() > 4096) return out;
    const uint32_t rows = uint32_t(r.len());
    out.add(r.read_range(0, rows, schema));
    out.add(r.read_range(rows / 3, rows, schema));
    for (int32_t b = 0; b < r.num_batches() && b < 16; ++b)
      out.add(r.read_batch(b, quarn_core::ReadBatchParams::range_full(), schema));
    if (rows > 0) {
      const std::vector<uint32_t> indices = {0, rows / 2, rows / 2, rows - 1};
      out.add(r.take(indices, schema));
    }
    return out;
  }
  auto scheduler = store.scan->open_file(path, 0);
  if (!scheduler) return out;
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(64),
                                      std::nullopt};
  auto reader = v2::open_file_reader(*scheduler, std::nullopt, nullptr, cache, {});
  if (!reader) return out;
  out.opened = true;
  if ((*reader)->num_rows() > 4096) return out;
  const uint32_t rows = uint32_t((*reader)->num_rows());
  // Twice in full, so that the second read starts from the cached column state.
  out.add(detail::drain(**reader, quarn_core::ReadBatchParams::range_full()));
  out.add(detail::drain(**reader, quarn_core::ReadBatchParams::range_full()));
  if (rows > 0) {
    out.add(detail::drain(**reader, quarn_core::ReadBatchParams::range(rows / 3, rows)));
    out.add(detail::drain(**reader,
                          quarn_core::ReadBatchParams::indices(
                              columnar::UInt32Array::from({rows - 1, 0, rows / 2, rows / 2}))));
  }
  return out;
}

// One fuzz input: the template of `layout` (written once a process) damaged by the input's
// edits and read in every form. A template that fails to write stops the run.
inline int fuzz_one(Layout layout, const uint8_t* data, size_t size) {
  static Store store;
  static std::optional<std::string> templates[3];
  auto& original = templates[static_cast<int>(layout)];
  if (!original) {
    auto written = write_template(store, layout);
    if (!written) __builtin_trap();
    original = std::move(*written);
  }
  std::string bytes = *original;
  apply_edits(bytes, data, size);
  (void)read_every_form(store, layout, std::move(bytes));
  return 0;
}

}  // namespace quarn_file::damaged
