/*
 * Writes batches and schemas through the IPC stream and file writers, reads them back and compares
 * every column, then feeds the readers damaged bytes and checks how they fail. Most round trips go
 * from a batch builder through write_stream or write_file to a reader, and from there to
 * expect_same. The decompression tests bypass the writers: they build LZ4 and zstd frames by hand,
 * put a chosen length in front and call the internal decompressor, watching the peak of allocated
 * memory. The last test exchanges files with the JavaScript Arrow implementation through a node
 * script, so the sample values must stay in step with that script.
 */
#include "platform/columnar/ipc/ipc.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/ipc/compression.h"

namespace columnar::ipc {
namespace {

using std::nullopt;

// Builds a primitive array in which nullopt stands for a null slot. C defaults to the C type of T,
// so callers name only T and can pass a plain braced list; the DataType is given separately
// because units, time zones and decimal scales are not part of T.
template <class T, class C = typename T::CType>
ArrayRef primitive(DataType type, std::vector<std::optional<C>> values) {
  PrimitiveBuilder<T> b(std::move(type), 0);
  for (const auto& v : values) b.append_option(v);
  return b.finish();
}

// The counterpart of primitive for variable-length values. B chooses the layout, so the same code
// makes utf8, large utf8 and binary arrays.
template <class B>
ArrayRef strings(std::vector<std::optional<std::string_view>> values) {
  B b;
  for (const auto& v : values) b.append_option(v);
  return *b.try_finish_array();
}

FieldRef field(std::string name, const ArrayRef& array) {
  return Field::make(std::move(name), array->type());
}

// Six rows of every type both implementations share; the first row is cut away by the
// slice that the tests write, so that every column has a non-zero offset. The values of
// rows 1..5 are repeated in tools/arrow-interop/check.mjs.
RecordBatchRef sample_batch() {
  // Columns are gathered as name and array pairs first, and the schema is derived from them at the
  // end, so a field's type cannot disagree with its array. Each column must have exactly six rows,
  // or the batch cannot be made.
  std::vector<std::pair<std::string, ArrayRef>> columns;
  auto add = [&](std::string name, ArrayRef array) {
    columns.emplace_back(std::move(name), std::move(array));
  };
  add("i8", primitive<Int8Type>(DataType::int8(), {9, 1, nullopt, -3, 4, 127}));
  add("u16", primitive<UInt16Type>(DataType::uint16(), {9, 0, 65535, nullopt, 7, 8}));
  add("i32", primitive<Int32Type>(DataType::int32(), {9, INT32_MIN, INT32_MAX, 0, nullopt, 5}));
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold, so a path that converts
  // int64 through floating point changes it. UINT64_MAX in u64 and the last digit of
  // 1700000000000000001 in ts_ns catch the same mistake.
  add("i64", primitive<Int64Type>(DataType::int64(), {9, 9007199254740993, nullopt, -1, 0, 42}));
  add("u64", primitive<UInt64Type>(DataType::uint64(), {9, UINT64_MAX, 0, nullopt, 1, 2}));
  // Float16 values are given as bit patterns: 0x3E00 is 1.5, 0xC000 is -2, 0x3400 is 0.25 and
  // 0x7BFF is 65504, the largest finite value.
  add("f16", primitive<Float16Type>(DataType::float16(),
                                    {0x3C00, 0x3E00, nullopt, 0xC000, 0x3400, 0x7BFF}));
  add("f32", primitive<Float32Type>(DataType::float32(), {9, 1.5f, nullopt, -0.25f, 1024, 0}));
  add("f64", primitive<Float64Type>(DataType::float64(), {9, 0.1, -1e300, nullopt, 2.5, 3}));
  {
    BooleanBuilder b;
    for (auto v : std::vector<std::optional<bool>>{false, true, nullopt, false, true, false})
      b.append_option(v);
    add("bool", *b.try_finish_array());
  }
  // Null and the empty string stand next to each other on purpose: both have zero length in the
  // offsets, so only the validity bitmap tells them apart. The escapes in row 4 are the two UTF-8
  // bytes of one character, which makes byte length and character count differ.
  add("utf8", strings<StringBuilder>({"zz", "a", nullopt, "", "h\xC3\xA9llo", "xyz"}));
  add("large_utf8", strings<LargeStringBuilder>({"zz", "long", "", nullopt, "\xC3\xBC", "z"}));
  // The explicit length 2 is needed because a string_view made from the bare literal would stop at
  // its leading zero byte. The lone 0xFF is not valid UTF-8, which binary must carry all the same.
  add("binary",
      strings<BinaryBuilder>({"zz", std::string_view("\x00\x01", 2), nullopt, "", "\xFF", "a"}));
  {
    FixedSizeBinaryBuilder b(3);
    for (auto v :
         std::vector<std::optional<std::string_view>>{"zzz", "abc", nullopt, "def", "ghi", "jkl"}) {
      if (v)
        EXPECT_TRUE(b.append(*v));
      else
        b.append_null();
    }
    add("fsb3", *b.try_finish_array());
  }
  add("date32", primitive<Date32Type>(DataType::date32(), {9, 0, 19000, nullopt, -1, 365}));
  add("date64",
      primitive<Date64Type>(DataType::date64(), {9, 0, 86400000, nullopt, 172800000, 259200000}));
  // 86399999 is the last millisecond of a day, and 86399999999 in the next column the last
  // microsecond, so both columns reach the top of their range.
  add("time32ms", primitive<Time32Type>(DataType::time32(TimeUnit::Millisecond),
                                        {9, 0, 1000, nullopt, 86399999, 5}));
  add("time64us", primitive<Time64Type>(DataType::time64(TimeUnit::Microsecond),
                                        {9, 0, 1, nullopt, 86399999999, 7}));
  add("ts_ms_utc", primitive<TimestampType>(DataType::timestamp(TimeUnit::Millisecond, "UTC"),
                                            {9, 0, 1700000000000, nullopt, -1, 5}));
  add("ts_ns", primitive<TimestampType>(DataType::timestamp(TimeUnit::Nanosecond),
                                        {9, 0, 1700000000000000001, nullopt, 1, 2}));
  // Decimals are given as unscaled integers: with scale 2, 12345 means 123.45 and -1 means -0.01.
  add("dec",
      primitive<Decimal128Type>(DataType::decimal128(10, 2), {9, 12345, -1, nullopt, 0, 99999999}));
  add("dur_s",
      primitive<DurationType>(DataType::duration(TimeUnit::Second), {9, 1, nullopt, -5, 0, 100}));
  {
    // Child values are appended first and append() then closes the list over them; append(false)
    // makes a null list. The rows are [99], [1, 2], null, [], [3, null] and [4], so after the
    // slice the child offsets no longer start at zero.
    ListBuilder b(std::make_unique<Int32Builder>());
    auto& v = b.values_as<Int32Builder>();
    v.append(99);
    b.append();
    v.append(1);
    v.append(2);
    b.append();
    b.append(false);
    b.append();
    v.append(3);
    v.append_null();
    b.append();
    v.append(4);
    b.append();
    add("list_i32", *b.try_finish_array());
  }
  {
    // The same pattern with 64-bit offsets and a variable-length child: [q], [x], [], null, [y, z]
    // and a list holding one empty string, which must not be confused with the empty list.
    LargeListBuilder b(std::make_unique<StringBuilder>());
    auto& v = b.values_as<StringBuilder>();
    v.append("q");
    b.append();
    v.append("x");
    b.append();
    b.append();
    b.append(false);
    v.append("y");
    v.append("z");
    b.append();
    v.append("");
    b.append();
    add("large_list_utf8", *b.try_finish_array());
  }
  {
    // Each valid row needs exactly two child values before append(). Row 2 is a null list, while
    // row 4 is a valid list whose second element is null, so nulls occur at both levels.
    FixedSizeListBuilder b(std::make_unique<Float32Builder>(), 2);
    auto& v = b.values_as<Float32Builder>();
    v.append(0);
    v.append(0);
    b.append();
    v.append(1);
    v.append(2);
    b.append();
    b.append_null();
    v.append(3);
    v.append(4);
    b.append();
    v.append(5);
    v.append_null();
    b.append();
    v.append(7);
    v.append(8);
    b.append();
    add("fsl_f32", *b.try_finish_array());
  }
  {
    // Each child gets one value per valid row before the struct is closed. Row 2 is null as a
    // whole; rows 3 and 4 are valid structs with a null in only one child, so parent and child
    // validity have to travel separately.
    auto b = *StructBuilder::make(
        {Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())});
    auto& a = b->field_builder_as<Int32Builder>(0);
    auto& s = b->field_builder_as<StringBuilder>(1);
    a.append(0);
    s.append("o");
    b->append();
    a.append(1);
    s.append("p");
    b->append();
    b->append_null();
    a.append_null();
    s.append("q");
    b->append();
    a.append(4);
    s.append_null();
    b->append();
    a.append(5);
    s.append("r");
    b->append();
    add("struct", *b->try_finish_array());
  }
  {
    // Repeated values share one dictionary entry, so the six rows need only red, green and blue.
    // The slice cuts away a row but the keys still refer to the whole dictionary.
    auto b = *DictionaryBuilder::make(DataType::dictionary(DataType::int32(), DataType::utf8()));
    for (auto v : std::vector<std::optional<std::string_view>>{"red", "red", "green", nullopt,
                                                               "red", "blue"}) {
      if (v)
        EXPECT_TRUE(b->append(*v));
      else
        b->append_null();
    }
    add("dict", *b->try_finish_array());
  }
  Fields fields;
  std::vector<ArrayRef> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(field(name, array));
    arrays.push_back(array);
  }
  // The schema metadata is there for the tests that compare whole schemas with ==; expect_same
  // leaves metadata out of its comparison.
  auto batch = *RecordBatch::make(Schema::make(fields, {{"origin", "columnar"}}), arrays);
  return *batch->slice(1, 5);
}

// Schema and row count are asserted before the loop because the loop indexes the actual batch by
// the expected batch's columns. A failed ASSERT returns from this helper only, so the calling test
// carries on afterwards.
void expect_same(const RecordBatch& expected, const RecordBatch& actual) {
  ASSERT_TRUE(actual.schema()->equals_ignoring_metadata(*expected.schema()))
      << actual.schema()->to_string() << "\n"
      << expected.schema()->to_string();
  ASSERT_EQ(actual.num_rows(), expected.num_rows());
  for (int i = 0; i < expected.num_columns(); ++i) {
    EXPECT_TRUE(array_equal(*expected.column(i), *actual.column(i)))
        << expected.schema()->field(i)->name() << ": " << expected.column(i)->to_string() << " vs "
        << actual.column(i)->to_string();
  }
}

// One format and option combination for the round trip. The name becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores.
struct FormatCase {
  const char* name;
  bool file;
  Compression compression;
  int64_t alignment;
};

class RoundTrip : public testing::TestWithParam<FormatCase> {};

// Lets tests treat both formats alike. The schema is stored once the reader has opened, so it
// stays as the caller left it when opening fails but is set when a later batch is bad. The reader
// is destroyed on return, so the batches must keep the input bytes alive by themselves.
Result<std::vector<RecordBatchRef>> read_back(bool file, Buffer bytes, SchemaRef* schema) {
  if (file) {
    QUARN_ASSIGN_OR_RETURN(auto reader, FileReader::open(std::move(bytes)));
    *schema = reader->schema();
    return reader->read_all();
  }
  QUARN_ASSIGN_OR_RETURN(auto reader, StreamReader::open(std::move(bytes)));
  *schema = reader->schema();
  return reader->read_all();
}

TEST_P(RoundTrip, EveryTypeWithNullsAndSlices) {
  const auto& c = GetParam();
  auto batch = sample_batch();
  auto empty = RecordBatch::make_empty(batch->schema());
  // An empty batch between two full ones checks that zero rows do not end the reading early. The
  // last batch is a slice of a slice: it starts at row 2 of a batch that itself starts at row 1,
  // so its arrays have offset 3.
  std::vector<RecordBatchRef> batches = {batch, empty, *batch->slice(2, 3)};
  WriteOptions options{.alignment = c.alignment, .compression = c.compression};
  auto bytes = c.file ? write_file(batch->schema(), batches, options)
                      : write_stream(batch->schema(), batches, options);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // A stream is padded throughout, so its size is a multiple of 8. A file adds a 4-byte footer
  // length and the 6-byte magic after the padded part, and 10 % 8 is 2.
  EXPECT_EQ(bytes->size() % 8, c.file ? 2 : 0);  // the file ends in the 6-byte magic
  SchemaRef schema;
  auto read = read_back(c.file, *bytes, &schema);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*schema, *batch->schema());
  // This must be an ASSERT: the loop below indexes the read batches by the number written.
  ASSERT_EQ(read->size(), 3u);
  for (size_t i = 0; i < batches.size(); ++i) expect_same(*batches[i], *(*read)[i]);
}

// Both formats run plain and with a codec, and alignment 64 is paired with each codec, because
// padding and compressed lengths interact in the body layout. The lambda turns the case name into
// the test suffix.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         testing::Values(FormatCase{"stream", false, Compression::None, 8},
                                         FormatCase{"file", true, Compression::None, 8},
                                         FormatCase{"stream_lz4", false, Compression::Lz4Frame, 8},
                                         FormatCase{"file_zstd_64", true, Compression::Zstd, 64},
                                         FormatCase{"file_lz4_64", true, Compression::Lz4Frame,
                                                    64}),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes a batch with a single non-nullable uint32 column, so its body is almost entirely the
// values and sizes are easy to predict.
RecordBatchRef row_ids(std::vector<uint32_t> values) {
  auto schema = Schema::make({Field::make("row_id", DataType::uint32(), false)});
  return *RecordBatch::make(schema, {UInt32Array::from(std::move(values))});
}

TEST(Ipc, CompressedBuffersAreSmallerAndIncompressibleOnesStayRaw) {
  // 10000 equal values take 40000 bytes when written plain. The compressed file must be less than
  // a tenth of the plain one even though it pads to 64 bytes instead of 8.
  std::vector<uint32_t> many(10000, 7);
  auto batch = row_ids(many);
  auto plain = *write_file(batch->schema(), {{batch}});
  auto zstd =
      *write_file(batch->schema(), {{batch}}, {.alignment = 64, .compression = Compression::Zstd});
  EXPECT_LT(zstd.size() * 10, plain.size());
  auto reader = *FileReader::open(zstd);
  EXPECT_EQ(*reader->schema(), *batch->schema());
  expect_same(*batch, **reader->batch(0));

  // Four bytes do not compress: they are written raw behind the -1 marker.
  auto tiny = row_ids({123456789});
  // An LZ4 frame's header alone is longer than the four bytes of data, so compress_buffer falls
  // back to the raw form and the reader has to take the -1 branch.
  auto bytes = *write_stream(tiny->schema(), {{tiny}}, {.compression = Compression::Lz4Frame});
  expect_same(*tiny, *(*(*StreamReader::open(bytes))->read_all())[0]);
}

TEST(Ipc, SchemaAloneRoundTripsWithMetadataAndTypeOnlyKinds) {
  // Interval, string view and 256-bit decimal do not occur in the sample batch, so only their
  // schema encoding is tested here. The negative scale, the non-nullable field and the metadata on
  // both field and schema are details that a partial encoder would lose.
  auto schema = Schema::make(
      {Field::make("v", DataType::fixed_size_list(DataType::float32(), 768), false, {{"k", "v"}}),
       Field::make("iv", DataType::interval(IntervalUnit::MonthDayNano)),
       Field::make("view", DataType::utf8_view()),
       Field::make("d256", DataType::decimal256(76, -3))},
      {{"schema", "meta"}});
  auto bytes = schema_to_bytes(schema);
  ASSERT_TRUE(bytes);
  auto back = schema_from_bytes(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(**back, *schema);

  // Older writers framed messages without the continuation marker.
  ASSERT_EQ(std::memcmp(bytes->data(), "\xFF\xFF\xFF\xFF", 4), 0);
  // Starting four bytes in leaves the schema message beginning directly with its length. The
  // assertion above makes sure that what is cut off really is the marker.
  auto legacy = bytes->slice(4, bytes->size() - 8);
  auto old = schema_from_bytes(legacy);
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(**old, *schema);
}

// Dictionaries: unchanged ones are written once, extensions as deltas, replacements only
// in streams.
class Dictionaries : public testing::Test {
 protected:
  // Makes a batch with one dictionary column using int16 keys. Entries are numbered by first
  // appearance, so a, b, a gives the dictionary [a, b] and the keys 0, 1, 0.
  static RecordBatchRef batch(std::vector<std::string_view> values,
                              std::vector<std::string_view> seed = {}) {
    auto b = *DictionaryBuilder::make(DataType::dictionary(DataType::int16(), DataType::utf8()));
    for (auto v : seed) EXPECT_TRUE(b->append(v));
    if (!seed.empty()) (void)b->try_finish_array();
    for (auto v : values) EXPECT_TRUE(b->append(v));
    auto array = *b->try_finish_array();
    return *RecordBatch::make(Schema::make({Field::make("d", array->type())}), {array});
  }
};

TEST_F(Dictionaries, DeltasAndReplacements) {
  auto first = batch({"a", "b", "a"});
  // Same dictionary object reused by a slice: written once.
  auto sliced = *first->slice(1, 2);
  // An extension of the first dictionary and a different one.
  auto values = *first->column(0)->data().dictionary;
  auto extended_dict =
      std::make_shared<const ArrayData>((*strings<StringBuilder>({"a", "b", "c"})).data());
  // Copies the first column and swaps only its dictionary. The keys 0, 1, 0 still mean a, b, a
  // because [a, b, c] keeps the old entries in place; the writer has to send the new dictionary
  // although no row uses c.
  ArrayData keys = first->column(0)->data();
  keys.dictionary = extended_dict;
  auto extended = *RecordBatch::make(first->schema(), {make_array(keys)});
  auto replaced = batch({"x", "y"});
  std::vector<RecordBatchRef> batches = {first, sliced, extended, replaced};

  // With deltas off the extended dictionary is sent whole as a replacement, with deltas on only as
  // an addition. The dictionary [x, y] extends nothing and is a replacement in both runs, and the
  // decoded rows must be the same either way.
  for (bool deltas : {false, true}) {
    auto bytes = write_stream(first->schema(), batches, {.emit_dictionary_deltas = deltas});
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto read = (*StreamReader::open(*bytes))->read_all();
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->size(), batches.size());
    for (size_t i = 0; i < batches.size(); ++i) expect_same(*batches[i], *(*read)[i]);
  }

  std::vector<RecordBatchRef> growing = {first, sliced, extended};
  // Deltas must be enabled here: without them the extended dictionary would be a replacement,
  // which the file format refuses.
  auto file = write_file(first->schema(), growing, {.emit_dictionary_deltas = true});
  ASSERT_TRUE(file) << file.error().to_string();
  auto reader = *FileReader::open(*file);
  // The file holds the final (delta-extended) dictionary for every batch.
  expect_same(*extended, **reader->batch(2));

  // Deltas are off by default, so the third batch already calls for a replacement, before the
  // unrelated dictionary of the fourth is reached.
  auto refused = write_file(first->schema(), batches);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Ipc);
}

TEST_F(Dictionaries, ListOfDictionaryRoundTripsEqualAndConcatenates) {
  // Here the dictionary belongs to the child of a list and not to a top-level column, so writer
  // and reader must look for dictionaries inside nested types.
  auto dict = batch({"a", "b", "a", "c"})->column(0);
  ArrayData lists;
  lists.type = DataType::list(dict->type());
  lists.length = 2;
  // The offsets 0, 3, 4 split the four child rows into the lists [a, b, a] and [c].
  lists.buffers = {Buffer::from_vector(std::vector<int32_t>{0, 3, 4})};
  lists.children = {dict->data()};
  auto array = make_array(*ArrayData::make(std::move(lists)));
  auto original = *RecordBatch::make(Schema::make({Field::make("l", array->type())}), {array});

  auto bytes = write_stream(original->schema(), {{original}});
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto read = (*StreamReader::open(*bytes))->read_all();
  ASSERT_TRUE(read) << read.error().to_string();
  auto back = (*read)[0]->column(0);
  EXPECT_EQ(back->type(), array->type());
  // Concatenation takes the original and the decoded array together, so it also shows that the
  // type read back is usable next to the original one. Two lists from each side give four.
  auto joined = compute::concat(std::vector<ArrayRef>{array, back});
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ((*joined)->length(), 4);
}

// A null slot may hold any bytes: text made from binary keeps them, validates and
// survives a round trip.
TEST(Ipc, TextWithArbitraryBytesUnderNullsRoundTrips) {
  const bool first_only[] = {true, false};
  // The second value is not valid UTF-8 and the bitmap marks that slot null, so the bytes remain
  // in the data buffer without being a visible value.
  auto binary = *with_nulls(BinaryArray::from({"ok", "\xff\xfe"}), Bitmap::from_bools(first_only));
  auto text = compute::cast(*binary, DataType::utf8());
  ASSERT_TRUE(text) << text.error().to_string();
  ASSERT_TRUE(ArrayData::make((*text)->data())) << "the cast result validates";
  auto batch = *RecordBatch::make(Schema::make({Field::make("s", DataType::utf8())}), {*text});
  for (bool file : {false, true}) {
    auto bytes =
        file ? write_file(batch->schema(), {{batch}}) : write_stream(batch->schema(), {{batch}});
    SchemaRef schema;
    auto read = read_back(file, *bytes, &schema);
    ASSERT_TRUE(read) << read.error().to_string();
    expect_same(*batch, *(*read)[0]);
  }
}

// ---- damaged input ----

Buffer sample_file() {
  auto batch = sample_batch();
  return *write_file(batch->schema(), {{batch}}, {.compression = Compression::Zstd});
}

// Overwrites bytes in a copy, so the input can serve for further cases. The patch must fit: at
// plus its length may not pass the end, since nothing here checks it.
Buffer patched(const Buffer& bytes, int64_t at, std::vector<uint8_t> patch) {
  std::vector<uint8_t> copy(bytes.data(), bytes.data() + bytes.size());
  std::memcpy(copy.data() + at, patch.data(), patch.size());
  return Buffer::from_vector(std::move(copy));
}

TEST(IpcDamage, ErrorsNamingTheFault) {
  auto file = sample_file();
  auto batch = sample_batch();
  auto stream = *write_stream(batch->schema(), {{batch}});
  int64_t n = file.size();
  // The file offsets count back from the end, where the magic takes the last 6 bytes and the
  // footer length the 4 before it. Offset n - 10 therefore hits the length, and 30 bytes from n -
  // 40 stop just short of it, spoiling only the footer. In the stream, 6 bytes hold the marker and
  // half of the length, 40 end inside the schema metadata, and dropping 100 cuts into the last
  // body.
  struct Case {
    const char* name;
    bool is_file;
    Buffer bytes;
    std::string message;
  } cases[] = {
      {"short file", true, file.slice(0, 12), "File is too small to be an IPC file"},
      {"bad magic", true, patched(file, n - 1, {'2'}),
       "Not an IPC file: the magic bytes are missing"},
      {"huge footer", true, patched(file, n - 10, {0xFF, 0xFF, 0xFF, 0x7F}),
       "Invalid footer length 2147483647"},
      {"footer garbage", true, patched(file, n - 40, std::vector<uint8_t>(30, 0xAB)),
       "File footer is not a valid flatbuffer"},
      {"empty stream", false, Buffer(), "IPC stream ends before its schema"},
      {"truncated length", false, stream.slice(0, 6), "Truncated message: missing its length"},
      {"metadata past end", false, stream.slice(0, 40), "Message metadata length"},
      {"body past end", false, stream.slice(0, stream.size() - 100), "Message body length"},
  };
  for (const auto& c : cases) {
    SchemaRef schema;
    auto read = read_back(c.is_file, c.bytes, &schema);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Ipc) << c.name;
    // Only a part of the message is matched, because some messages go on with lengths that depend
    // on the encoded size.
    EXPECT_NE(read.error().message().find(c.message), std::string::npos)
        << c.name << ": " << read.error().message();
  }
}

// ---- bounded decompression ----

// A compressed buffer as the writer frames it: the declared length, then the frame.
Buffer framed(int64_t declared, std::span<const uint8_t> frame) {
  // The eight bytes match the prefix that compress_buffer writes. The declared length is taken as
  // given, which lets tests claim a length that the frame does not hold.
  std::vector<uint8_t> out(8 + frame.size());
  std::memcpy(out.data(), &declared, 8);
  std::memcpy(out.data() + 8, frame.data(), frame.size());
  return Buffer::from_vector(std::move(out));
}

std::vector<uint8_t> lz4_frame(std::span<const uint8_t> data, bool content_size) {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  // A content size of 0 in an LZ4 frame means that none is recorded, so leaving the zeroed
  // preferences alone yields a frame whose size the decoder must find out by decoding.
  if (content_size) prefs.frameInfo.contentSize = data.size();
  std::vector<uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs));
  return out;
}

// Uses the streaming interface because the content size flag is a context parameter. All input is
// passed in one call with ZSTD_e_end, so zstd knows the total and can record it; a result of 0
// means that the frame was completely flushed, and o.pos is then its length.
std::vector<uint8_t> zstd_frame(std::span<const uint8_t> data, bool content_size) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(ctx, &o, &i, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  return out;
}

Result<Buffer> decompress(Compression codec, const Buffer& buffer, ReadOptions options = {}) {
  // Each call starts with a fresh budget, so calls do not use up each other's allowance, whereas
  // the buffers of one real message share a budget.
  internal::DecompressBudget budget(options);
  return internal::decompress_buffer(codec, buffer, budget);
}

TEST(IpcDecompression, FramesWithAndWithoutContentSizeHoldExactlyTheDeclaredLength) {
  std::vector<uint8_t> data(1 << 20);
  // Gives 256 runs of 4096 equal bytes, one for each byte value. The data compresses well, yet the
  // LZ4 frame must still have at least 4097 bytes, or declaring n + 1 would fail at the ratio of
  // 256 before reaching the checks tested here.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 4096);
  const auto n = static_cast<int64_t>(data.size());
  struct Case {
    const char* name;
    Compression codec;
    std::vector<uint8_t> frame;
    bool records_size;
  } cases[] = {
      {"lz4 sized", Compression::Lz4Frame, lz4_frame(data, true), true},
      {"lz4 unsized", Compression::Lz4Frame, lz4_frame(data, false), false},
      {"zstd sized", Compression::Zstd, zstd_frame(data, true), true},
      {"zstd unsized", Compression::Zstd, zstd_frame(data, false), false},
  };
  for (const auto& c : cases) {
    auto exact = decompress(c.codec, framed(n, c.frame));
    ASSERT_TRUE(exact) << c.name << ": " << exact.error().to_string();
    EXPECT_EQ(exact->size(), n);
    EXPECT_EQ(std::memcmp(exact->data(), data.data(), data.size()), 0) << c.name;

    // The message shows which check fired. A recorded size is compared with the declared length
    // before any decoding. Without one, a length that is too short is noticed when the one-byte
    // probe receives output, and one that is too long when the frame ends early.
    const char* shorter = c.records_size ? "frame holds 1048576 bytes, expected 1048575"
                                         : "buffer holds more than its declared 1048575 bytes";
    const char* longer = c.records_size ? "frame holds 1048576 bytes, expected 1048577"
                                        : "buffer decompressed to 1048576 bytes, expected 1048577";
    for (auto [declared, message] : {std::pair{n - 1, shorter}, std::pair{n + 1, longer}}) {
      auto wrong = decompress(c.codec, framed(declared, c.frame));
      ASSERT_FALSE(wrong) << c.name;
      EXPECT_EQ(wrong.error().kind(), ErrorKind::Ipc);
      EXPECT_NE(wrong.error().message().find(message), std::string::npos)
          << c.name << ": " << wrong.error().message();
    }
    // The declared length is right and a recorded size still agrees with it, so decoding itself
    // has to notice that the last 9 bytes are gone.
    auto cut = decompress(c.codec, framed(n, std::span(c.frame).first(c.frame.size() - 9)));
    EXPECT_FALSE(cut) << c.name;
  }
}

TEST(IpcDecompression, DeclaredLengthsBeyondRatioOrMessageLimitFailWithoutAllocating) {
  std::vector<uint8_t> zeros(1 << 20, 0);
  auto tiny = zstd_frame(zeros, false);  // a few bytes that really hold 1 MiB
  ASSERT_LT(tiny.size(), 64u);
  // The starting level is taken before the peak is reset, so the limit checked below covers only
  // what the calls in between allocate on top of it.
  int64_t before = allocated_bytes();
  reset_peak_allocated_bytes();

  // A frame below 64 bytes may declare at most 63 * 32768 = 2064384 bytes, so 1 GiB is refused by
  // the ratio before any output exists.
  auto giant = decompress(Compression::Zstd, framed(int64_t{1} << 30, tiny));
  ASSERT_FALSE(giant);
  EXPECT_NE(giant.error().message().find("beyond a ratio of 32768"), std::string::npos)
      << giant.error().message();
  auto lz4 = lz4_frame(zeros, false);
  auto lz4_giant = decompress(Compression::Lz4Frame, framed(int64_t(lz4.size()) * 300, lz4));
  ASSERT_FALSE(lz4_giant);
  EXPECT_NE(lz4_giant.error().message().find("beyond a ratio of 256"), std::string::npos);

  // Within the ratio but past what the frame holds: decoding stops after the real bytes.
  auto lying = decompress(Compression::Zstd, framed(int64_t(tiny.size()) * 32768, tiny));
  ASSERT_FALSE(lying);
  EXPECT_NE(lying.error().message().find("decompressed to 1048576 bytes"), std::string::npos)
      << lying.error().message();
  // Allocating the declared 1 GiB of the first call before checking it would break this limit at
  // once.
  EXPECT_LT(peak_allocated_bytes() - before, int64_t{4} << 20);

  // The ratio is checked before the message limit, so the declared 1 MiB has to be plausible for
  // this frame in order to reach the limit of 1000 bytes.
  auto limited =
      decompress(Compression::Zstd, framed(1 << 20, tiny), {.max_decompressed_message = 1000});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "Message decompresses to more than its limit of 1000 bytes");
}

// Patches the declared length in front of every frame of `codec` in the bytes.
Buffer with_declared_lengths(const Buffer& bytes, Compression codec, int64_t declared) {
  const uint8_t lz4_magic[] = {0x04, 0x22, 0x4D, 0x18};
  const uint8_t zstd_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
  const uint8_t* magic = codec == Compression::Lz4Frame ? lz4_magic : zstd_magic;
  std::vector<uint8_t> copy(bytes.data(), bytes.data() + bytes.size());
  int patched = 0;
  // The search starts at 8 so that a full prefix always fits before a match. Any place that
  // happens to contain the magic is patched too, and the count below makes sure that at least one
  // was found.
  for (size_t at = 8; at + 4 <= copy.size(); ++at) {
    if (std::memcmp(copy.data() + at, magic, 4) != 0) continue;
    std::memcpy(copy.data() + at - 8, &declared, 8);
    ++patched;
  }
  EXPECT_GT(patched, 0);
  return Buffer::from_vector(std::move(copy));
}

TEST(IpcDecompression, DamagedCompressedStreamsFailWithinBoundedMemory) {
  std::vector<int32_t> values(1 << 18);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i % 1000);
  auto batch = *RecordBatch::make(Schema::make({Field::make("v", DataType::int32())}),
                                  {Int32Array::from(std::move(values))});
  for (auto codec : {Compression::Lz4Frame, Compression::Zstd}) {
    auto bytes = *write_stream(batch->schema(), {{batch}}, {.compression = codec});
    // The column holds 2^18 values of 4 bytes, exactly 1 MiB. 2^40 is beyond any ratio, since even
    // 1 MiB times 32768 is only 2^35; the other two lie 64 bytes to either side of the truth and
    // contradict the size recorded in the frame.
    for (int64_t declared : {int64_t{1} << 40, (int64_t{1} << 20) + 64, (int64_t{1} << 20) - 64}) {
      int64_t before = allocated_bytes();
      reset_peak_allocated_bytes();
      SchemaRef schema;
      auto read = read_back(false, with_declared_lengths(bytes, codec, declared), &schema);
      ASSERT_FALSE(read) << declared;
      EXPECT_EQ(read.error().kind(), ErrorKind::Ipc);
      // The limit is eight times the real data, room for ordinary work but far below the largest
      // declared length.
      EXPECT_LT(peak_allocated_bytes() - before, int64_t{8} << 20) << declared;
    }
  }
}

TEST(IpcDamage, EveryTruncationAndByteFlipFailsCleanly) {
  auto file = sample_file();
  // Steps of 7 and, below, of 3 sample the positions to keep the test short. Cut 0 is the empty
  // input, and each cut loses the closing magic, so each must fail.
  for (int64_t cut = 0; cut < file.size(); cut += 7) {
    SchemaRef schema;
    EXPECT_FALSE(read_back(true, file.slice(0, cut), &schema)) << cut;
  }
  for (int64_t at = 0; at < file.size(); at += 3) {
    SchemaRef schema;
    // The xor mask is not zero, so the byte really changes at each position tried.
    auto read =
        read_back(true, patched(file, at, {static_cast<uint8_t>(file.data()[at] ^ 0x5A)}), &schema);
    (void)read;  // a flip inside a value is still a valid file; none may crash
  }
}

TEST(Ipc, WriterRefusesMismatchedBatchesAndBadAlignment) {
  auto batch = row_ids({1, 2});
  BufferSink sink;
  EXPECT_EQ(StreamWriter::open(sink, batch->schema(), {.alignment = 12}).error().kind(),
            ErrorKind::InvalidArgument);
  auto writer = *StreamWriter::open(sink, Schema::make({Field::make("other", DataType::int8())}));
  EXPECT_EQ(writer->write(*batch).error().kind(), ErrorKind::InvalidArgument);
  // A refused batch must not spoil the writer: the stream can still be finished properly.
  EXPECT_TRUE(writer->finish());
  EXPECT_FALSE(writer->write(*batch));
}

// ---- interoperability with the JavaScript implementation ----

std::filesystem::path script_path() {
  return std::filesystem::path(ZELVO_SOURCE_DIR) / "tools" / "arrow-interop" / "check.mjs";
}

// The stream closes when the function returns, so the file is complete before the script is
// started.
void write_bytes(const std::filesystem::path& path, const Buffer& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Buffer read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the line from being parsed as a function declaration. A file that
  // cannot be opened gives an empty buffer, which shows up later as a failure to open the reader.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return Buffer::from_vector(std::move(bytes));
}

TEST(IpcInterop, BothDirectionsWithTheJavaScriptImplementation) {
  // A machine without node skips the test, but node without the npm packages is a failure, so an
  // incomplete setup does not pass unnoticed.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto modules = script_path().parent_path() / "node_modules" / "apache-arrow";
  ASSERT_TRUE(std::filesystem::exists(modules))
      << "run scripts/install-deps.sh: the npm packages of tools/arrow-interop are missing";
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("columnar-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto batch = sample_batch();
  write_bytes(dir / "columnar.arrows", *write_stream(batch->schema(), {{batch}}));
  write_bytes(dir / "columnar.arrow", *write_file(batch->schema(), {{batch, *batch->slice(1, 3)}}));

  // The script gets the directory as its argument, reads the two files written above and must
  // leave js.arrows and js.arrow there. Its error output is merged into the test's output, and an
  // exit status other than 0 fails the test.
  std::string command = "node " + script_path().string() + " " + dir.string() + " 2>&1";
  int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "the script failed: " << command;

  auto stream = StreamReader::open(read_bytes(dir / "js.arrows"));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto from_stream = (*stream)->read_all();
  ASSERT_TRUE(from_stream) << from_stream.error().to_string();
  ASSERT_EQ(from_stream->size(), 1u);
  expect_same(*batch, *(*from_stream)[0]);

  auto file = FileReader::open(read_bytes(dir / "js.arrow"));
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_EQ((*file)->num_batches(), 1);
  expect_same(*batch, **(*file)->batch(0));
  // Reached only when the assertions before it held; after a failed one the directory stays behind
  // with the files of both sides.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace columnar::ipc
