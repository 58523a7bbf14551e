// Seeded random schemas and data through the file writer and back: primitives, strings,
// Booleans, dates, fixed-size lists, lists and large lists nested up to three deep, structs
// inside lists and lists inside structs, nulls at every level, empty and all-null columns,
// written in several batches under several page-size and accumulation limits, then read
// whole, by ranges and by takes. The 2.1 files are also read again with damaged page bytes,
// which may fail but must never stop the process or hang.
//
// CI runs a fixed set of seeds. Knobs for a longer search: QUARN_RANDOM_CASES=<n> runs n
// seeds from the first (1000, or QUARN_RANDOM_FIRST), QUARN_RANDOM_SEED=<s> one seed alone,
// QUARN_RANDOM_MODE=<0|1|2> one mode (2.0, 2.0 with the 2.1 choices, 2.1),
// QUARN_RANDOM_MAX_FAILURES the failing cases to go on to (20); QUARN_RANDOM_DUMP prints
// each case's columns. A failing case prints its seed, settings and schema; a crash or a
// hang prints them from the signal handler or the watchdog.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <variant>

#include "platform/columnar/compute/selection.h"
#include "platform/columnar/pretty.h"
#include "quarn-encoding/strategy.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/file_testing.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-file/writer.h"

namespace quarn_file::v2 {
namespace {

using columnar::ArrayData;
using columnar::ArrayRef;
using columnar::Buffer;
using columnar::DataType;
using columnar::Field;
using columnar::FieldRef;
using columnar::TypeId;
using quarn_core::ReadBatchParams;
using Rng = std::mt19937_64;

// The case being run, for the crash handler and the watchdog.
char g_case[4096];
std::atomic<int> g_case_length{0};

void set_current_case(const std::string& text) {
  const size_t n = std::min(text.size(), sizeof(g_case) - 1);
  std::memcpy(g_case, text.data(), n);
  g_case_length.store(int(n));
}

void print_case_and_reraise(int signal) {
  const char intro[] = "\nrandom round trip case that stopped the process:\n";
  [[maybe_unused]] auto a = ::write(2, intro, sizeof(intro) - 1);
  [[maybe_unused]] auto b = ::write(2, g_case, size_t(g_case_length.load()));
  [[maybe_unused]] auto c = ::write(2, "\n", 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Stops the process with the current case when one case runs longer than the limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    uint64_t seen = ticks_;
    while (!done_) {
      if (cv_.wait_for(lock, limit_, [&] { return done_ || ticks_ != seen; })) {
        seen = ticks_;
        continue;
      }
      const char intro[] = "\nrandom round trip case did not finish (hang)\n";
      [[maybe_unused]] auto a = ::write(2, intro, sizeof(intro) - 1);
      print_case_and_reraise(SIGABRT);
    }
  }
  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ticks_ = 0;
  bool done_ = false;
  std::thread thread_;
};

uint64_t pick(Rng& rng, uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}
bool chance(Rng& rng, double p) {
  return std::bernoulli_distribution(p)(rng);
}
template <class T>
T pick_of(Rng& rng, std::initializer_list<T> values) {
  return *(values.begin() + pick(rng, values.size()));
}

// ---- schemas ----

// `large_text`: LargeUtf8 may appear (the 2.1 layout refuses it).
DataType random_leaf(Rng& rng, bool large_text) {
  const DataType plain[] = {DataType::int8(),    DataType::int16(),   DataType::int32(),
                            DataType::int64(),   DataType::uint32(),  DataType::float32(),
                            DataType::float64(), DataType::boolean(), DataType::date32(),
                            DataType::utf8()};
  const uint64_t k = pick(rng, std::size(plain) + 2);
  if (k < std::size(plain)) return plain[k];
  if (k == std::size(plain)) return large_text ? DataType::large_utf8() : DataType::utf8();
  const auto item = pick_of(rng, {DataType::int32(), DataType::float32(), DataType::int8()});
  // The stored schema names a fixed-size list's item by its type alone: always a nullable
  // "item".
  return DataType::fixed_size_list(Field::make("item", item, true), int32_t(1 + pick(rng, 4)));
}

DataType random_type(Rng& rng, int depth, bool large_text) {
  if (depth >= 3 || chance(rng, 0.35)) return random_leaf(rng, large_text);
  switch (pick(rng, 3)) {
    case 0:
      return DataType::list(
          Field::make("item", random_type(rng, depth + 1, large_text), chance(rng, 0.7)));
    case 1:
      return DataType::large_list(
          Field::make("item", random_type(rng, depth + 1, large_text), chance(rng, 0.7)));
    default: {
      columnar::Fields fields;
      const uint64_t n = 1 + pick(rng, 3);
      for (uint64_t i = 0; i < n; ++i)
        fields.push_back(Field::make(fmt::format("f{}", i), random_type(rng, depth + 1, large_text),
                                     chance(rng, 0.7)));
      return DataType::struct_(std::move(fields));
    }
  }
}

columnar::SchemaRef random_schema(Rng& rng, bool large_text) {
  columnar::Fields fields;
  const uint64_t n = 1 + pick(rng, 3);
  for (uint64_t i = 0; i < n; ++i)
    fields.push_back(
        Field::make(fmt::format("c{}", i), random_type(rng, 0, large_text), chance(rng, 0.7)));
  return std::make_shared<columnar::Schema>(std::move(fields));
}

// ---- data ----

// How one column's values are drawn; fixed per top-level column so that a column may be
// all null, all empty, all alike (dictionaries, bit packing) or wide (full-zip pages).
struct Shape {
  double null_fraction = 0;   // of the rows of every nullable level
  uint64_t max_list = 3;      // items per list, at most
  double spanning_nulls = 0;  // null lists that still span items
  uint64_t distinct = 1000;
  uint64_t max_text = 8;
  bool same_length = false;  // every text max_text bytes long
};

Shape random_shape(Rng& rng) {
  Shape s;
  s.null_fraction = pick_of(rng, {0.0, 0.0, 0.1, 0.3, 0.7, 1.0});
  s.max_list = pick_of<uint64_t>(rng, {0, 1, 3, 3, 6});
  s.spanning_nulls = pick_of(rng, {0.0, 0.0, 0.5});
  s.distinct = pick_of<uint64_t>(rng, {1, 3, 200, 1u << 30});
  s.max_text = pick_of<uint64_t>(rng, {0, 4, 12, 300});
  s.same_length = chance(rng, 0.25);
  return s;
}

std::optional<Buffer> random_validity(Rng& rng, int64_t n, bool nullable, const Shape& shape,
                                      std::vector<bool>& valid) {
  valid.assign(size_t(n), true);
  if (!nullable || shape.null_fraction == 0) return std::nullopt;
  std::vector<uint8_t> bits(size_t(n + 7) / 8, 0);
  for (int64_t i = 0; i < n; ++i) {
    valid[size_t(i)] = !chance(rng, shape.null_fraction);
    if (valid[size_t(i)]) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  }
  return Buffer::from_vector(std::move(bits));
}

int64_t random_number(Rng& rng, const Shape& shape) {
  return int64_t(pick(rng, shape.distinct)) - int64_t(shape.distinct / 3);
}

ArrayData random_data(Rng& rng, const DataType& type, int64_t n, bool nullable, const Shape& shape);

template <class T>
Buffer numbers(Rng& rng, int64_t n, const Shape& shape) {
  std::vector<T> values(static_cast<size_t>(n));
  for (auto& v : values) v = T(random_number(rng, shape));
  return Buffer::from_vector(std::move(values));
}

template <class O>
void add_texts(Rng& rng, int64_t n, const Shape& shape, ArrayData& parts) {
  std::vector<O> offsets = {0};
  std::vector<uint8_t> bytes;
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t key = pick(rng, shape.distinct);
    const uint64_t length = shape.same_length     ? shape.max_text
                            : shape.max_text == 0 ? 0
                                                  : key % (shape.max_text + 1);
    for (uint64_t k = 0; k < length; ++k) bytes.push_back(uint8_t('a' + (key * 7 + k) % 26));
    offsets.push_back(O(bytes.size()));
  }
  parts.buffers.push_back(Buffer::from_vector(std::move(offsets)));
  parts.buffers.push_back(Buffer::from_vector(std::move(bytes)));
}

template <class O>
void add_list(Rng& rng, int64_t n, const std::vector<bool>& valid, const DataType& type,
              const Shape& shape, ArrayData& parts) {
  std::vector<O> offsets = {0};
  for (int64_t i = 0; i < n; ++i) {
    uint64_t length = pick(rng, shape.max_list + 1);
    if (!valid[size_t(i)] && !chance(rng, shape.spanning_nulls)) length = 0;
    offsets.push_back(O(offsets.back() + O(length)));
  }
  const auto& item = type.value_field();
  parts.children.push_back(
      random_data(rng, item->type(), int64_t(offsets.back()), item->nullable(), shape));
  parts.buffers.push_back(Buffer::from_vector(std::move(offsets)));
}

ArrayData random_data(Rng& rng, const DataType& type, int64_t n, bool nullable,
                      const Shape& shape) {
  ArrayData parts;
  parts.type = type;
  parts.length = n;
  std::vector<bool> valid;
  parts.nulls = random_validity(rng, n, nullable, shape, valid);
  switch (type.id()) {
    case TypeId::Int8:
      parts.buffers.push_back(numbers<int8_t>(rng, n, shape));
      break;
    case TypeId::Int16:
      parts.buffers.push_back(numbers<int16_t>(rng, n, shape));
      break;
    case TypeId::Int32:
    case TypeId::Date32:
      parts.buffers.push_back(numbers<int32_t>(rng, n, shape));
      break;
    case TypeId::UInt32:
      parts.buffers.push_back(numbers<uint32_t>(rng, n, shape));
      break;
    case TypeId::Int64:
      parts.buffers.push_back(numbers<int64_t>(rng, n, shape));
      break;
    case TypeId::Float32:
      parts.buffers.push_back(numbers<float>(rng, n, shape));
      break;
    case TypeId::Float64:
      parts.buffers.push_back(numbers<double>(rng, n, shape));
      break;
    case TypeId::Boolean: {
      std::vector<uint8_t> bits(size_t(n + 7) / 8, 0);
      for (int64_t i = 0; i < n; ++i)
        if (random_number(rng, shape) % 2 != 0) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
      parts.buffers.push_back(Buffer::from_vector(std::move(bits)));
      break;
    }
    case TypeId::Utf8:
      add_texts<int32_t>(rng, n, shape, parts);
      break;
    case TypeId::LargeUtf8:
      add_texts<int64_t>(rng, n, shape, parts);
      break;
    case TypeId::List:
      add_list<int32_t>(rng, n, valid, type, shape, parts);
      break;
    case TypeId::LargeList:
      add_list<int64_t>(rng, n, valid, type, shape, parts);
      break;
    case TypeId::FixedSizeList: {
      const auto& item = type.value_field();
      parts.children.push_back(
          random_data(rng, item->type(), n * type.list_size(), item->nullable(), shape));
      break;
    }
    case TypeId::Struct:
      for (const auto& child : type.fields())
        parts.children.push_back(random_data(rng, child->type(), n, child->nullable(), shape));
      break;
    default:
      ADD_FAILURE() << "no generator for " << type.to_string();
  }
  return ArrayData::make(std::move(parts)).value();
}

// ---- cases ----

// A short form of a type: "list<struct<f0: int32?, f1: utf8>?>", "?" marking nullable.
std::string short_type(const DataType& type);

std::string short_field(const Field& field) {
  return short_type(field.type()) + (field.nullable() ? "?" : "");
}

std::string short_type(const DataType& type) {
  switch (type.id()) {
    case TypeId::List:
      return "list<" + short_field(*type.value_field()) + ">";
    case TypeId::LargeList:
      return "large_list<" + short_field(*type.value_field()) + ">";
    case TypeId::FixedSizeList:
      return fmt::format("fsl<{}, {}>", short_field(*type.value_field()), type.list_size());
    case TypeId::Struct: {
      std::vector<std::string> parts;
      for (const auto& child : type.fields())
        parts.push_back(child->name() + ": " + short_field(*child));
      return fmt::format("struct<{}>", fmt::join(parts, ", "));
    }
    default:
      return type.to_string();
  }
}

std::string short_schema(const columnar::Schema& schema) {
  std::vector<std::string> parts;
  for (const auto& field : schema.fields())
    parts.push_back(field->name() + ": " + short_field(*field));
  return fmt::format("{}", fmt::join(parts, ", "));
}

enum class Mode { V2_0, V2_0WithNewerChoices, V2_1, Legacy };

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::V2_0:
      return "2.0";
    case Mode::V2_0WithNewerChoices:
      return "2.0 with 2.1 encoding choices";
    case Mode::V2_1:
      return "2.1";
    case Mode::Legacy:
      return "legacy";
  }
  return "";
}

struct Case {
  uint64_t seed = 0;
  Mode mode = Mode::V2_1;
  uint64_t page_bytes = 0;
  uint64_t cache_bytes = 0;
  std::vector<int64_t> cuts;  // batch boundaries, from 0 to the row count
  columnar::RecordBatchRef batch;

  std::string describe() const {
    return fmt::format(
        "seed {} ({}), max_page_bytes {}, accumulation {}, batches at {}, {} rows\n{}", seed,
        mode_name(mode), page_bytes, cache_bytes, fmt::join(cuts, ","), batch->num_rows(),
        short_schema(*batch->schema()));
  }
};

// A struct of fixed-width fields, for a packed column.
DataType random_packed_type(Rng& rng) {
  const DataType widths[] = {DataType::int8(),    DataType::int16(),  DataType::int32(),
                             DataType::int64(),   DataType::uint32(), DataType::float32(),
                             DataType::float64(), DataType::date32()};
  columnar::Fields fields;
  for (uint64_t i = 0, n = 1 + pick(rng, 3); i < n; ++i)
    fields.push_back(
        Field::make(fmt::format("f{}", i), widths[pick(rng, std::size(widths))], chance(rng, 0.8)));
  return DataType::struct_(std::move(fields));
}

// Rows of a packed struct, with null rows; a nullable field is null where its row is (its
// validity then says nothing a read shows) or, now and then, anywhere, which the writer
// refuses.
ArrayData random_packed_data(Rng& rng, const DataType& type, int64_t n, bool nullable) {
  Shape shape = random_shape(rng);
  shape.null_fraction = nullable ? pick_of(rng, {0.0, 0.3, 0.7}) : 0.0;
  ArrayData parts;
  parts.type = type;
  parts.length = n;
  std::vector<bool> valid;
  parts.nulls = random_validity(rng, n, nullable, shape, valid);
  const bool anywhere = chance(rng, 0.1);
  for (const auto& child : type.fields()) {
    ArrayData values = random_data(rng, child->type(), n, false, shape);
    if (child->nullable() && anywhere) {
      std::vector<bool> ignored;
      Shape some = shape;
      some.null_fraction = 0.3;
      values.nulls = random_validity(rng, n, true, some, ignored);
    } else if (child->nullable()) {
      values.nulls = parts.nulls;
    }
    values.null_count = columnar::kUnknownNullCount;
    parts.children.push_back(ArrayData::make(std::move(values)).value());
  }
  return ArrayData::make(std::move(parts)).value();
}

Case make_case(uint64_t seed) {
  Rng rng(seed);
  // Choices added later draw from their own stream, so that the cases of the first stream
  // stay as they were.
  Rng extra(seed ^ 0x5bd1e9955bd1e995ull);
  Case c;
  c.seed = seed;
  c.mode =
      pick_of(rng, {Mode::V2_0, Mode::V2_0WithNewerChoices, Mode::V2_1, Mode::V2_1, Mode::V2_1});
  if (chance(extra, 0.15)) c.mode = Mode::Legacy;
  if (const char* mode = std::getenv("QUARN_RANDOM_MODE")) c.mode = Mode(std::atoi(mode));
  c.page_bytes = pick_of<uint64_t>(rng, {1, 1000, 64 << 10, 32 << 20});
  c.cache_bytes = pick_of<uint64_t>(rng, {4 << 10, 64 << 10, 8 << 20});
  int64_t rows = pick_of<int64_t>(rng, {1, 2, 3, 7, 7, 20, 100, 600, 1, 2, 3, 7, 7, 20, 100, 1500});
  // Enough rows for mini-block chunks of Booleans whose levels crowd them.
  if (chance(extra, 0.02)) rows = 4100;
  auto schema = random_schema(rng, c.mode != Mode::V2_1 || chance(rng, 0.03));
  std::vector<ArrayRef> columns;
  for (const auto& field : schema->fields())
    columns.push_back(columnar::make_array(
        random_data(rng, field->type(), rows, field->nullable(), random_shape(rng))));
  if (c.mode == Mode::V2_1) {
    // Packed structs with null rows, values longer than a chunk, and layout requests.
    columnar::Fields fields = schema->fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      columnar::Metadata metadata;
      if (chance(extra, 0.15))
        metadata.emplace("quarn-encoding:structural-encoding",
                         pick_of<std::string>(extra, {"miniblock", "fullzip"}));
      if (rows <= 20 && chance(extra, 0.1)) {
        // Values longer than a mini-block chunk.
        Shape shape = random_shape(extra);
        shape.max_text = 20000 + pick(extra, 50000);
        columns[i] = columnar::make_array(
            random_data(extra, fields[i]->type(), rows, fields[i]->nullable(), shape));
      }
      if (chance(extra, 0.15)) {
        metadata.emplace("packed", "true");
        const DataType type = random_packed_type(extra);
        columns[i] =
            columnar::make_array(random_packed_data(extra, type, rows, fields[i]->nullable()));
        fields[i] = Field::make(fields[i]->name(), type, fields[i]->nullable(), metadata);
      } else if (!metadata.empty()) {
        fields[i] = fields[i]->with_metadata(metadata);
      }
    }
    schema = std::make_shared<columnar::Schema>(std::move(fields));
  }
  c.batch = columnar::RecordBatch::make(schema, columns).value();
  std::set<int64_t> cuts = {0, rows};
  const uint64_t batches = 1 + pick(rng, 4);
  for (uint64_t i = 1; i < batches; ++i) cuts.insert(int64_t(1 + pick(rng, uint64_t(rows))));
  c.cuts.assign(cuts.begin(), cuts.end());
  return c;
}

FileWriterConfig writer_config(const Case& c) {
  FileWriterConfig config{.cache_budget_bytes = c.cache_bytes,
                          .page_size_limit_bytes = c.page_bytes};
  switch (c.mode) {
    case Mode::V2_0:
      config.file_version = QuarnFileVersion::V2_0;
      break;
    case Mode::V2_1:
      config.file_version = QuarnFileVersion::V2_1;
      break;
    case Mode::V2_0WithNewerChoices:
      config.file_version = QuarnFileVersion::V2_0;
      config.field_strategy = std::make_shared<quarn_encoding::CoreFieldEncodingStrategy>(
          std::make_shared<quarn_encoding::CoreArrayEncodingStrategy>(QuarnFileVersion::V2_1),
          QuarnFileVersion::V2_0);
      break;
    case Mode::Legacy:
      break;
  }
  return config;
}

// The legacy layout: one `write` per batch.
Result<std::string> write_legacy_case(const Case& c) {
  testing::MemoryFile file;
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*c.batch->schema()));
  QUARN_ASSIGN_OR_RETURN(
      auto writer, quarn_file::FileWriter::create(*file.settings, file.path, std::move(schema)));
  for (size_t i = 0; i + 1 < c.cuts.size(); ++i) {
    auto slice = c.batch->slice(c.cuts[i], c.cuts[i + 1] - c.cuts[i]).value();
    QUARN_TRY(writer->write(std::vector<columnar::RecordBatchRef>{slice}));
  }
  QUARN_TRY(writer->finish());
  return file.bytes();
}

// The file's bytes; an error when the writer refused the data.
Result<std::string> write_case(const Case& c) {
  if (c.mode == Mode::Legacy) return write_legacy_case(c);
  testing::MemoryFile file;
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*c.batch->schema()));
  QUARN_ASSIGN_OR_RETURN(auto writer, FileWriter::create(file.writer(), file.path.as_str(),
                                                         std::move(schema), writer_config(c)));
  for (size_t i = 0; i + 1 < c.cuts.size(); ++i) {
    auto slice = c.batch->slice(c.cuts[i], c.cuts[i + 1] - c.cuts[i]).value();
    QUARN_TRY(writer->write_batch(*slice));
  }
  QUARN_TRY(writer->finish());
  return file.bytes();
}

struct Read {
  ReadBatchParams params;
  std::vector<uint32_t> rows;
  uint32_t batch_size = 0;
};

std::vector<Read> random_reads(Rng& rng, uint32_t rows) {
  std::vector<Read> reads;
  const auto batch_size = [&] { return uint32_t(pick_of<uint64_t>(rng, {1, 3, 64, 1024})); };
  reads.push_back({ReadBatchParams::range_full(), testing::iota(0, rows), batch_size()});
  for (int k = 0; k < 2; ++k) {
    const uint32_t start = uint32_t(pick(rng, rows));
    const uint32_t end = start + 1 + uint32_t(pick(rng, rows - start));
    reads.push_back({ReadBatchParams::range(start, end), testing::iota(start, end), batch_size()});
  }
  std::vector<uint32_t> take;
  for (uint64_t k = 0, n = 1 + pick(rng, 6); k < n; ++k) take.push_back(uint32_t(pick(rng, rows)));
  if (chance(rng, 0.5)) std::sort(take.begin(), take.end());
  reads.push_back(
      {ReadBatchParams::indices(columnar::UInt32Array::from(std::vector<uint32_t>(take))), take,
       batch_size()});
  return reads;
}

std::shared_ptr<const FileReader> open_bytes(const testing::MemoryFile& file, std::string bytes) {
  file.put(std::move(bytes));
  auto reader = open_file_reader(file.scheduler(), std::nullopt, nullptr, {}, {});
  if (!reader) return nullptr;
  return *reader;
}

// The rows `read` names, or the first error as text.
std::variant<columnar::RecordBatchRef, std::string> read_rows(const FileReader& reader,
                                                              const Read& read) {
  auto stream = reader.read_stream(read.params, read.batch_size, 2, "");
  if (!stream) return stream.error().to_string();
  std::vector<columnar::RecordBatchRef> batches;
  while (auto item = stream->stream.next()) {
    if (!item->has_value()) return item->error().to_string();
    batches.push_back(**item);
  }
  if (batches.empty()) return columnar::RecordBatch::make_empty(stream->schema);
  return columnar::compute::concat_batches(stream->schema, batches).value();
}

// `got` holds `rows` of `all`; small columns that differ are printed whole.
void expect_rows(const columnar::RecordBatch& got, const columnar::RecordBatch& all,
                 const std::vector<uint32_t>& rows) {
  ASSERT_EQ(got.num_rows(), int64_t(rows.size()));
  ASSERT_EQ(got.num_columns(), all.num_columns());
  auto indices = columnar::UInt32Array::from(std::vector<uint32_t>(rows));
  for (int i = 0; i < got.num_columns(); ++i) {
    auto want = columnar::compute::take(*all.column(i), *indices).value();
    if (columnar::array_equal(*got.column(i), *want)) continue;
    if (rows.size() <= 40)
      ADD_FAILURE() << "column " << i << " reads " << short_type(got.column(i)->type()) << "\n"
                    << columnar::array_debug(*got.column(i)) << "\nwhere it holds "
                    << short_type(want->type()) << "\n"
                    << columnar::array_debug(*want);
    else
      ADD_FAILURE() << "column " << i << " reads other values than it holds ("
                    << short_type(got.column(i)->type()) << " read, " << short_type(want->type())
                    << " written)";
  }
}

// Every read of the file gives the rows that were written.
void expect_reads_back(const Case& c, const std::string& bytes, Rng& rng) {
  testing::MemoryFile file;
  auto reader = open_bytes(file, bytes);
  ASSERT_NE(reader, nullptr);
  const uint32_t rows = uint32_t(c.batch->num_rows());
  ASSERT_EQ(reader->num_rows(), rows);
  for (const auto& read : random_reads(rng, rows)) {
    auto got = read_rows(*reader, read);
    SCOPED_TRACE(quarn_core::debug_read_batch_params(read.params) +
                 fmt::format(" in batches of {}", read.batch_size));
    ASSERT_TRUE(std::holds_alternative<columnar::RecordBatchRef>(got))
        << std::get<std::string>(got);
    expect_rows(*std::get<columnar::RecordBatchRef>(got), *c.batch, read.rows);
  }
}

// What a legacy file reads back for `data`: no struct, list or fixed-size-list validity,
// nulls of fixed-width values as 0 (Booleans false), and in nullable text an empty value as
// null.
ArrayData legacy_view(const ArrayData& data, bool nullable) {
  ArrayData out = data;
  out.nulls = std::nullopt;
  out.null_count = columnar::kUnknownNullCount;
  const auto nulls = data.null_bitmap();
  const int64_t slots = data.offset + data.length;
  auto is_null = [&](int64_t slot) { return nulls && nulls->is_null(slot - data.offset); };
  switch (data.type.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      out.children[0] = legacy_view(data.children[0], data.type.value_field()->nullable());
      break;
    case TypeId::Struct:
      for (size_t k = 0; k < out.children.size(); ++k)
        out.children[k] = legacy_view(data.children[k], data.type.fields()[k]->nullable());
      break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      if (!nullable) break;
      std::vector<uint8_t> bits(size_t(slots + 7) / 8, 0);
      for (int64_t slot = data.offset; slot < slots; ++slot) {
        const auto at = [&](int64_t i) {
          return data.type.id() == TypeId::Utf8
                     ? int64_t(data.buffers[0].typed<int32_t>()[size_t(i)])
                     : data.buffers[0].typed<int64_t>()[size_t(i)];
        };
        if (!is_null(slot) && at(slot + 1) > at(slot))
          bits[size_t(slot / 8)] |= uint8_t(1u << (slot % 8));
      }
      out.nulls = Buffer::from_vector(std::move(bits));
      break;
    }
    case TypeId::Boolean: {
      std::vector<uint8_t> bytes(data.buffers[0].data(),
                                 data.buffers[0].data() + data.buffers[0].size());
      for (int64_t slot = data.offset; slot < slots; ++slot)
        if (is_null(slot)) bytes[size_t(slot / 8)] &= uint8_t(~(1u << (slot % 8)));
      out.buffers[0] = Buffer::from_vector(std::move(bytes));
      break;
    }
    default: {
      const size_t w = size_t(*data.type.primitive_width());
      std::vector<uint8_t> bytes(data.buffers[0].data(),
                                 data.buffers[0].data() + data.buffers[0].size());
      for (int64_t slot = data.offset; slot < slots; ++slot)
        if (is_null(slot)) std::memset(bytes.data() + size_t(slot) * w, 0, w);
      out.buffers[0] = Buffer::from_vector(std::move(bytes));
      break;
    }
  }
  return ArrayData::make(std::move(out)).value();
}

void expect_legacy_reads_back(const Case& c, const std::string& bytes, Rng& rng) {
  testing::MemoryFile file;
  file.put(bytes);
  auto schema = quarn_core::schema_from_arrow(*c.batch->schema()).value();
  const int32_t max_id = *quarn_core::schema_max_field_id(schema.fields);
  auto reader = quarn_file::FileReader::open(*file.settings, file.path, schema, 0, 0, max_id);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  std::vector<ArrayRef> columns;
  for (int i = 0; i < c.batch->num_columns(); ++i)
    columns.push_back(columnar::make_array(
        legacy_view(c.batch->column(i)->data(), c.batch->schema()->field(i)->nullable())));
  auto all = columnar::RecordBatch::make(c.batch->schema(), columns).value();
  const uint32_t rows = uint32_t(c.batch->num_rows());
  ASSERT_EQ((*reader)->len(), int32_t(rows));
  for (const auto& read : random_reads(rng, rows)) {
    Result<columnar::RecordBatchRef> got = std::unexpected(quarn_core::QuarnError::internal(""));
    std::vector<uint32_t> want = read.rows;
    if (read.params.kind() == ReadBatchParams::Kind::Indices) {
      got = (*reader)->take(want, schema);
      std::sort(want.begin(), want.end());
    } else {
      got = (*reader)->read_range(want.front(), want.back() + 1, schema);
    }
    SCOPED_TRACE(quarn_core::debug_read_batch_params(read.params));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_rows(**got, *all, want);
  }
}

// The same reads over the file with a few bytes of one page flipped: errors or values,
// never a stop.
void read_damaged(const std::string& bytes, Rng& rng) {
  testing::MemoryFile original;
  auto reader = open_bytes(original, bytes);
  ASSERT_NE(reader, nullptr);
  std::vector<quarn_encoding::BufferSpan> buffers;
  for (const auto& column : *reader->metadata().column_infos)
    for (const auto& page : *column.page_infos)
      for (const auto& buffer : *page.buffer_offsets_and_sizes)
        if (buffer.second > 0) buffers.push_back(buffer);
  if (buffers.empty()) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string damaged = bytes;
    const auto& buffer = buffers[pick(rng, buffers.size())];
    for (uint64_t k = 0, n = 1 + pick(rng, 3); k < n; ++k)
      damaged[buffer.first + pick(rng, buffer.second)] ^= char(1 + pick(rng, 255));
    testing::MemoryFile file;
    auto opened = open_bytes(file, std::move(damaged));
    if (!opened) continue;
    for (const auto& read : random_reads(rng, uint32_t(opened->num_rows())))
      read_rows(*opened, read);
  }
}

// The refusals the layouts name for data they have no pages for. The 2.1 writer refuses
// LargeUtf8 and LargeBinary before its first page, packed structs whose fields are not
// fixed-width or are null in valid rows, fixed-size lists of text and fixed-size lists
// inside lists; 2.0 refuses struct
// rows that are null, which it has no place for.
bool refusal_named(Mode mode, const std::string& error) {
  const std::vector<std::string_view> v2_1 = {
      "in the 2.1 layout is not supported",
      "packed struct encoding currently only supports fixed-width fields.",
      "not yet implemented: Implement MiniBlockCompression for variable width FSL",
      "not yet implemented: List<...FSL<...>> not yet supported",
  };
  const std::vector<std::string_view> v2_0 = {
      "cannot be written in the 2.0 layout, which stores no struct validity",
  };
  for (std::string_view text : mode == Mode::V2_1 ? v2_1 : v2_0)
    if (error.find(text) != std::string::npos) return true;
  return false;
}

// The message of an error without its source location and row counts.
std::string refusal_reason(const std::string& error) {
  const size_t at = error.rfind(", quarn-");
  const std::string message = at == std::string::npos ? error : error.substr(0, at);
  return std::regex_replace(message, std::regex("\\([0-9]+ of [0-9]+\\)"), "(n of m)");
}

std::vector<uint64_t> seeds() {
  if (const char* one = std::getenv("QUARN_RANDOM_SEED")) return {std::stoull(one)};
  uint64_t n = 300;
  if (const char* count = std::getenv("QUARN_RANDOM_CASES")) n = std::stoull(count);
  uint64_t first = 1000;
  if (const char* from = std::getenv("QUARN_RANDOM_FIRST")) first = std::stoull(from);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

TEST(RandomRoundTrip, EveryWrittenFileReadsBackEqualAndDamagedPagesNeverStopTheProcess) {
  std::signal(SIGABRT, print_case_and_reraise);
  std::signal(SIGSEGV, print_case_and_reraise);
  Watchdog watchdog(std::chrono::seconds(60));
  int failures = 0;
  const char* limit = std::getenv("QUARN_RANDOM_MAX_FAILURES");
  const int max_failures = limit ? std::atoi(limit) : 20;
  int refused = 0;
  std::map<std::string, int> refusals;
  for (uint64_t seed : seeds()) {
    const Case c = make_case(seed);
    const std::string text = c.describe();
    set_current_case(text);
    watchdog.tick();
    SCOPED_TRACE(text);
    if (std::getenv("QUARN_RANDOM_DUMP"))
      for (int i = 0; i < c.batch->num_columns(); ++i)
        std::printf("column %d:\n%s\n", i, columnar::array_debug(*c.batch->column(i)).c_str());
    auto bytes = write_case(c);
    // A refusal is a clear answer, not lost data, where the layout has no pages for the
    // data; any other refusal fails.
    if (!bytes && bytes.error().kind() == quarn_core::QuarnErrorKind::NotSupported) {
      const std::string error = bytes.error().to_string();
      ++refused;
      ++refusals[std::string(mode_name(c.mode)) + ": " + refusal_reason(error)];
      if (std::getenv("QUARN_RANDOM_DUMP"))
        std::printf("refused: %s\n%s\n", error.c_str(), text.c_str());
      EXPECT_TRUE(refusal_named(c.mode, error)) << error;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    Rng rng(seed ^ 0x9e3779b97f4a7c15ull);
    const int before =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (c.mode == Mode::Legacy)
      expect_legacy_reads_back(c, *bytes, rng);
    else
      expect_reads_back(c, *bytes, rng);
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
            before &&
        ++failures >= max_failures)
      break;
    if (c.mode == Mode::V2_1) read_damaged(*bytes, rng);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::signal(SIGSEGV, SIG_DFL);
  std::printf("%d cases refused by the writer as not supported\n", refused);
  for (const auto& [reason, count] : refusals) std::printf("  %d: %s\n", count, reason.c_str());
}

// ---- the failing kinds the generator found, shrunk ----

std::optional<columnar::Bitmap> bits(std::initializer_list<bool> valid) {
  std::vector<char> flags(valid.begin(), valid.end());
  return columnar::Bitmap::from_bools({reinterpret_cast<const bool*>(flags.data()), flags.size()});
}

ArrayRef ints(std::vector<std::optional<int32_t>> values) {
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values));
}

ArrayRef list(std::vector<int32_t> offsets, ArrayRef items,
              std::optional<columnar::Bitmap> valid = std::nullopt, bool nullable_items = true) {
  auto item = Field::make("item", items->type(), nullable_items);
  return columnar::ListArray::make(std::move(offsets), std::move(items), std::move(valid), item)
      .value();
}

Case fixture(ArrayRef column, bool nullable, std::vector<int64_t> cuts,
             uint64_t accumulation = 4096) {
  Case c;
  c.page_bytes = 32 << 20;
  c.cache_bytes = accumulation;
  c.cuts = std::move(cuts);
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{Field::make("c0", column->type(), nullable)});
  c.batch = columnar::RecordBatch::make(schema, {column}).value();
  return c;
}

// Whole, row by row and backwards.
void expect_every_row_reads_back(const Case& c) {
  auto bytes = write_case(c);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  testing::MemoryFile file;
  auto reader = open_bytes(file, *bytes);
  ASSERT_NE(reader, nullptr);
  const uint32_t rows = uint32_t(c.batch->num_rows());
  std::vector<Read> reads = {{ReadBatchParams::range_full(), testing::iota(0, rows), 1024}};
  for (uint32_t r = 0; r < rows; ++r) reads.push_back({ReadBatchParams::range(r, r + 1), {r}, 1});
  std::vector<uint32_t> backwards = testing::iota(0, rows);
  std::reverse(backwards.begin(), backwards.end());
  reads.push_back(
      {ReadBatchParams::indices(columnar::UInt32Array::from(std::vector<uint32_t>(backwards))),
       backwards, 1});
  for (const auto& read : reads) {
    SCOPED_TRACE(quarn_core::debug_read_batch_params(read.params));
    auto got = read_rows(*reader, read);
    ASSERT_TRUE(std::holds_alternative<columnar::RecordBatchRef>(got))
        << std::get<std::string>(got);
    expect_rows(*std::get<columnar::RecordBatchRef>(got), *c.batch, read.rows);
  }
}

// Each case failed before: a page that holds levels only (every value null, or no value
// at all) took its special slots (empty and null lists) for items, and a fixed-size list
// whose items were all null stopped the writer.
TEST(RandomRoundTrip, ShrunkCasesReadBackEqual) {
  auto null_struct_over_list = [] {
    auto lists = list({0, 0}, ints({}), std::nullopt, false);
    columnar::Fields fields{Field::make("f0", lists->type(), false)};
    return columnar::StructArray::make(fields, {lists}, bits({false})).value();
  };
  auto null_items_of_one_vector = [] {
    return columnar::FixedSizeListArray::make(ints({{}, {}, {}, {}}), 4).value();
  };
  const std::vector<std::pair<std::string, Case>> cases = {
      // "list offsets that span 0 of 1 items"
      {"one empty list over nullable items", fixture(list({0, 0}, ints({})), false, {0, 1})},
      // "the pages hold 1 rows where 2 were expected"
      {"a null list beside a list of one null item",
       fixture(list({0, 0, 1}, ints({std::nullopt}), bits({false, true})), true, {0, 2})},
      // "list offsets that span 0 of 2 items"
      {"empty lists over non-nullable items",
       fixture(list({0, 0, 0}, ints({}), std::nullopt, false), false, {0, 2})},
      // "list offsets that span 1 of 2 items", across two pages
      {"a page of values, then a page of one empty list",
       fixture(list({0, 1, 1}, ints({7})), false, {0, 1, 2}, 1)},
      // "list offsets that span 0 of 1 items"
      {"a null struct over a list", fixture(null_struct_over_list(), true, {0, 1})},
      // "Cannot remove validity on all-null data" (the writer stopped)
      {"a fixed-size list of four null items", fixture(null_items_of_one_vector(), false, {0, 1})},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    expect_every_row_reads_back(c);
  }
}

Case fixture_v2_1(ArrayRef column, columnar::Metadata metadata, uint64_t accumulation = 8 << 20) {
  Case c;
  c.mode = Mode::V2_1;
  c.page_bytes = 32 << 20;
  c.cache_bytes = accumulation;
  c.cuts = {0, column->length()};
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{Field::make("c0", column->type(), true, std::move(metadata))});
  c.batch = columnar::RecordBatch::make(schema, {column}).value();
  return c;
}

ArrayRef packed_pairs(std::vector<std::optional<uint64_t>> a, std::vector<std::optional<uint8_t>> b,
                      std::optional<columnar::Bitmap> rows) {
  columnar::Fields fields{Field::make("a", DataType::uint64()),
                          Field::make("b", DataType::uint8())};
  return columnar::StructArray::make(
             fields,
             {columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(a)),
              columnar::UInt8Array::from(std::span<const std::optional<uint8_t>>(b))},
             std::move(rows))
      .value();
}

const columnar::Metadata kPacked = {{"packed", "true"}};

// A packed row has no room for the validity of its fields: a field null in a valid row is
// refused whether or not the struct has null rows of its own (with them the refusal was
// skipped and the null read back as 0), and fields null throughout no longer stop the writer.
TEST(RandomRoundTrip, PackedStructsRefuseFieldNullsInValidRowsWithOrWithoutNullRows) {
  const auto two_timestamps = [] {
    const auto ts = DataType::timestamp(columnar::TimeUnit::Microsecond);
    columnar::Fields fields{Field::make("f0", ts), Field::make("f1", DataType::int8()),
                            Field::make("f2", ts)};
    std::vector<std::optional<int64_t>> none = {std::nullopt, std::nullopt};
    std::vector<std::optional<int8_t>> small = {std::nullopt, 4};
    auto stamps = [&] {
      auto data = columnar::Int64Array::from(std::span<const std::optional<int64_t>>(none))->data();
      data.type = ts;
      return columnar::make_array(std::move(data));
    };
    return columnar::StructArray::make(
               fields,
               {stamps(), columnar::Int8Array::from(std::span<const std::optional<int8_t>>(small)),
                stamps()},
               bits({false, true}))
        .value();
  };
  const std::vector<std::pair<std::string, ArrayRef>> refused = {
      {"a null field, no null row", packed_pairs({1, 2, 3}, {7, std::nullopt, 9}, std::nullopt)},
      {"a null field beside a null row",
       packed_pairs({1, 2, 3, 0}, {7, std::nullopt, 9, 0}, bits({true, true, true, false}))},
      {"fields null throughout, one row null", two_timestamps()},
  };
  for (const auto& [name, column] : refused) {
    for (const char* layout : {"miniblock", "fullzip"}) {
      SCOPED_TRACE(name + " with " + layout);
      columnar::Metadata metadata = kPacked;
      metadata.emplace("quarn-encoding:structural-encoding", layout);
      auto bytes = write_case(fixture_v2_1(column, metadata));
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind(), quarn_core::QuarnErrorKind::NotSupported);
      EXPECT_NE(bytes.error().to_string().find(
                    "packed struct encoding currently only supports fixed-width fields."),
                std::string::npos)
          << bytes.error().to_string();
    }
  }
  // Nulls of fields under null rows only lose nothing a read shows; a full-zip request is
  // answered with mini-block chunks, the only packed form.
  for (const char* layout : {"miniblock", "fullzip", ""}) {
    SCOPED_TRACE(std::string("fields null under null rows only, layout ") + layout);
    columnar::Metadata metadata = kPacked;
    if (*layout) metadata.emplace("quarn-encoding:structural-encoding", layout);
    expect_every_row_reads_back(
        fixture_v2_1(packed_pairs({1, std::nullopt, 3, 4}, {7, std::nullopt, 9, std::nullopt},
                                  bits({true, false, true, false})),
                     metadata));
  }
}

// Layouts the writer chose itself and then refused: Booleans under lists whose chunks held
// more levels than a chunk has room for went to full-zip pages, which hold no bits; a value
// longer than a chunk, with mini-block asked for, fails the chunk.
TEST(RandomRoundTrip, TheWriterWritesTheLayoutsItChooses) {
  {
    SCOPED_TRACE("Booleans, every other list empty");
    const int64_t rows = 6000;
    std::vector<int32_t> offsets = {0};
    std::vector<std::optional<bool>> values;
    for (int64_t r = 0; r < rows; ++r) {
      if (r % 2 == 0) values.push_back(r % 3 == 0 ? std::nullopt : std::optional(r % 5 == 0));
      offsets.push_back(int32_t(values.size()));
    }
    auto items = columnar::BooleanArray::from(std::span<const std::optional<bool>>(values));
    for (const char* layout : {"", "fullzip", "miniblock"}) {
      columnar::Metadata metadata;
      if (*layout) metadata.emplace("quarn-encoding:structural-encoding", layout);
      expect_every_row_reads_back(fixture_v2_1(list(offsets, items), metadata));
    }
  }
  for (size_t length : {300, 20000, 70000}) {
    SCOPED_TRACE(fmt::format("a text of {} bytes among short ones", length));
    std::string long_text(length, 'x');
    for (size_t i = 0; i < length; ++i) long_text[i] = char('a' + (i * 7) % 26);
    std::vector<std::optional<std::string_view>> texts = {"a", long_text, std::nullopt, "bc"};
    auto column =
        columnar::StringArray::from(std::span<const std::optional<std::string_view>>(texts));
    for (const char* layout : {"", "miniblock", "fullzip"}) {
      columnar::Metadata metadata;
      if (*layout) metadata.emplace("quarn-encoding:structural-encoding", layout);
      expect_every_row_reads_back(fixture_v2_1(column, metadata));
    }
  }
}

// The 2.1 layout reads no LargeUtf8 or LargeBinary leaf: the writer refuses such a field
// before it writes a byte, where it used to write pages that no read could decode.
TEST(RandomRoundTrip, LargeTextIsRefusedBeforeAnyPageOfTheNewerLayout) {
  for (const DataType& type :
       {DataType::large_utf8(), DataType::large_binary(), DataType::list(DataType::large_utf8())}) {
    SCOPED_TRACE(type.to_string());
    auto schema =
        quarn_core::schema_from_arrow(columnar::Schema({Field::make("text", type)})).value();
    testing::MemoryFile file;
    auto writer = FileWriter::create(file.writer(), file.path.as_str(), std::move(schema),
                                     {.file_version = QuarnFileVersion::V2_1});
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), quarn_core::QuarnErrorKind::NotSupported);
    EXPECT_NE(writer.error().to_string().find(
                  fmt::format("writing the field {} of type {} in the 2.1 layout is not supported",
                              type.id() == TypeId::List ? "item" : "text",
                              type.id() == TypeId::List ? "LargeUtf8" : type.to_string())),
              std::string::npos)
        << writer.error().to_string();
  }
}

}  // namespace
}  // namespace quarn_file::v2
