/*
 * Pins down which encoder the strategy picks for an array by comparing the text of `describe()`
 * with a literal, then checks that the pick can be built and, for arrays below 1 MiB, that it
 * encodes. The helpers make string arrays whose row count, length and distinctness put them on one
 * side of a choice. ScopedThreshold changes the dictionary threshold for one scope through the
 * environment, which the whole process shares. The remaining tests cover the parsing of that
 * setting, a dictionary pick with too many values, and the column numbers of nested fields.
 */
#include "quarn-encoding/array_strategy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using Strings = std::vector<std::optional<std::string_view>>;

const std::string kValue = "BasicEncoder { ValueEncoder }";
// `None` is what a pick without a requested scheme prints; the case whose metadata asks for "none"
// expects the lower-case word instead.
const std::string kBinary = "BinaryEncoder { indices_encoder: " + kValue + ", compression: None }";

// With `one_empty`, `rows` must be at least 1, since row rows / 2 is cleared: row 25 of 50.
ArrayRef strings(size_t rows, size_t length, bool distinct, bool one_empty = false) {
  std::vector<std::string> texts(rows);
  for (size_t i = 0; i < rows; ++i) {
    // The padding is never a digit, so the numbers stay distinct as long as `length` does not cut
    // them: row 49 gives 388031, six digits, which fits in 16 bytes.
    std::string text = distinct ? std::to_string(i * 7919) : std::string("same");
    // Distinct strings of `length` 0 vary from 40 to 89 bytes.
    text.resize(length != 0 ? length : 40 + i % 50, 'x');
    texts[i] = std::move(text);
  }
  if (one_empty) texts[rows / 2].clear();
  // The views point into `texts`, so they are taken only after its last change.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return columnar::StringArray::from(views);
}

// Rebuilds the same values with the large string type, so that two cases differ in type alone.
// Slots are read without a null check, so the input must hold no nulls.
ArrayRef large(const ArrayRef& utf8) {
  std::vector<std::string_view> views;
  auto array = columnar::downcast<columnar::StringArray>(utf8);
  for (int64_t i = 0; i < array->length(); ++i) views.push_back(array->value(i));
  return columnar::LargeStringArray::from(views);
}

// Sets the threshold variable until the end of the scope, replacing any value it had. The
// destructor removes the variable rather than restoring it, so nested scopes would leave it unset
// once the inner one ends.
class ScopedThreshold {
 public:
  explicit ScopedThreshold(const char* value) { setenv("QUARN_DICT_ENCODING_THRESHOLD", value, 1); }
  ~ScopedThreshold() { unsetenv("QUARN_DICT_ENCODING_THRESHOLD"); }
};

TEST(ArrayStrategy, ChoicesByVersionTypeSizeAndMetadata) {
  const auto v20 = QuarnFileVersion::V2_0;
  const auto v21 = QuarnFileVersion::V2_1;
  // The largest value, 100, lies between 64 and 127 and so needs 7 bits, the width that the 2.1
  // integer case expects.
  const ArrayRef ints = columnar::Int32Array::from({3, 100, 5});
  // Lengths average 64.5 bytes, so 160000 rows hold 10,320,000 bytes of text, and the 80000 rows
  // below hold 5,160,000.
  const ArrayRef big_distinct = strings(160000, 0, true);  // 10 MiB
  const ArrayRef mid_distinct = strings(80000, 0, true);   // 5 MiB
  const ArrayRef fixed16 = strings(50, 16, true);
  const ArrayRef fixed_with_empty = strings(50, 16, true, true);
  // 100 rows meet the default threshold of 100 and 99 rows miss it; the text is the same, so the
  // row count alone decides between dictionary and plain binary.
  const ArrayRef same100 = strings(100, 8, false);
  const ArrayRef same99 = strings(99, 8, false);
  auto child = [](const char* name) { return columnar::Field::make(name, DataType::int32()); };
  // The children are the same integers that 2.1 bit-packs as a column of their own; inside the
  // packed struct they are expected to keep the plain value encoder.
  const ArrayRef packed =
      columnar::StructArray::make({child("x"), child("y")}, {ints, ints}, std::nullopt, 3).value();
  const ArrayRef dictionary =
      columnar::DictionaryArray::make(columnar::Int8Array::from({0, 1, 0}),
                                      columnar::StringArray::from({"p", "q"}))
          .value();
  const std::string fsst = "FsstArrayEncoder { " + kBinary + " }";
  const columnar::Metadata none;
  const columnar::Metadata zstd19 = {{"quarn-encoding:compression", "zstd"},
                                     {"quarn-encoding:compression-level", "19"}};
  const columnar::Metadata zstd = {{"quarn-encoding:compression", "zstd"}};
  const columnar::Metadata plain = {{"quarn-encoding:compression", "none"}};
  // Neither this name nor the capitalised one below is taken as a scheme, so their cases expect
  // the same pick as with empty metadata: FSST in 2.1, plain binary in 2.0.
  const columnar::Metadata unknown = {{"quarn-encoding:compression", "fsst"}};
  const columnar::Metadata capital = {{"quarn-encoding:compression", "Zstd"}};

  struct Case {
    const char* name;
    ArrayRef array;
    QuarnFileVersion version;
    // Points at one of the metadata maps above and is dereferenced for each case, so it must not
    // be null.
    const columnar::Metadata* meta;
    std::string choice;
  };
  const std::vector<Case> cases = {
      {"2.0 integers", ints, v20, &none, kValue},
      {"2.0 large distinct strings", big_distinct, v20, &none, kBinary},
      {"2.0 fixed-width strings", fixed16, v20, &none, kBinary},
      {"2.1 integers", ints, v21, &none,
       "BitpackedForNonNegArrayEncoder { compressed_bit_width: 7, original_data_type: Int32 }"},
      {"2.1 fixed-width strings", fixed16, v21, &none,
       "BasicEncoder { FixedSizeBinaryEncoder { bytes_encoder: " + kValue + ", byte_width: 16 } }"},
      {"2.1 one empty string", fixed_with_empty, v21, &none, kBinary},
      {"2.1 5 MiB strings", mid_distinct, v21, &none, fsst},
      {"2.1 5 MiB large strings", large(mid_distinct), v21, &none, kBinary},
      {"2.1 packed struct children", packed, v21, &none,
       "PackedStructEncoder { inner_encoders: [" + kValue + ", " + kValue + "] }"},
      {"2.1 dictionary keys", dictionary, v21, &none,
       "AlreadyDictionaryEncoder { indices_encoder: " + kValue + ", items_encoder: " + kBinary +
           " }"},
      {"100 equal strings", same100, v20, &none,
       "DictionaryEncoder { indices_encoder: " + kValue + ", items_encoder: " + kBinary + " }"},
      {"100 equal strings, 2.1", same100, v21, &none,
       "DictionaryEncoder { indices_encoder: BitpackedForNonNegArrayEncoder { "
       "compressed_bit_width: "
       "8, original_data_type: UInt8 }, items_encoder: BasicEncoder { FixedSizeBinaryEncoder { "
       "bytes_encoder: " +
           kValue + ", byte_width: 8 } } }"},
      {"99 equal strings", same99, v20, &none, kBinary},
      {"zstd at 19", big_distinct, v21, &zstd19,
       "BinaryEncoder { indices_encoder: " + kValue + ", compression: zstd(19) }"},
      {"zstd without level", big_distinct, v20, &zstd,
       "BinaryEncoder { indices_encoder: " + kValue + ", compression: zstd }"},
      {"none, no FSST", big_distinct, v21, &plain,
       "BinaryEncoder { indices_encoder: " + kValue + ", compression: none }"},
      {"an unknown scheme is ignored", big_distinct, v21, &unknown, fsst},
      {"scheme names are case-sensitive", big_distinct, v20, &capital, kBinary},
  };
  for (const auto& c : cases) {
    const ArrayRef arrays[] = {c.array};
    const ArrayEncoderChoice choice = pick_array_encoding(arrays, c.version, *c.meta);
    EXPECT_EQ(choice.describe(), c.choice) << c.name;
    // Whatever the strategy picks can be written.
    auto encoder = build_array_encoder(choice);
    // A failure here ends the whole test, because the encoder is dereferenced below. The message
    // is evaluated only on failure, so `error()` is not called on a result that holds a value.
    ASSERT_TRUE(encoder.has_value()) << c.name << ": " << encoder.error();
    // Encoding the multi-megabyte cases at high zstd levels takes seconds: building them is
    // the check there.
    if (c.array->buffer_memory_size() >= (1 << 20)) continue;
    uint32_t counter = 0;
    auto block = block_from_array(c.array);
    ASSERT_TRUE(block.has_value()) << c.name;
    auto encoded = (*encoder)->encode(std::move(*block), c.array->type(), counter);
    EXPECT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error();
  }
}

TEST(ArrayStrategy, DictionaryThresholdSetting) {
  // One distinct value beside a null, against nulls only. At threshold 0 the first must be refused
  // a dictionary and the second allowed one, so a null does not count as a value.
  const ArrayRef one = columnar::StringArray::from(Strings{std::nullopt, "v"});
  const ArrayRef nulls = columnar::StringArray::from(Strings{std::nullopt, std::nullopt});
  EXPECT_EQ(dict_encoding_threshold(), 100u);
  {
    ScopedThreshold zero("0");
    EXPECT_EQ(dict_encoding_threshold(), 0u);
    const ArrayRef a[] = {one}, b[] = {nulls};
    EXPECT_FALSE(use_dictionary_encoding(a, 0));
    EXPECT_TRUE(use_dictionary_encoding(b, 0));
  }
  // One leading plus sign is accepted.
  for (const char* text : {"+7", "7"}) {
    ScopedThreshold seven(text);
    EXPECT_EQ(dict_encoding_threshold(), 7u);
  }
  // Each of these must fall back to the default of 100. The long number is 2^64, one more than an
  // unsigned 64-bit integer can hold.
  for (const char* text : {"-1", "x", "", "18446744073709551616", "++3"}) {
    ScopedThreshold bad(text);
    EXPECT_EQ(dict_encoding_threshold(), 100u) << text;
  }
}

// A threshold past the 255 values a one-byte index holds may pick a dictionary for a page
// that cannot have one: the page is then written plainly, never with wrapped indices.
TEST(ArrayStrategy, DictionariesNeverWrap) {
  ScopedThreshold high("1000");
  std::vector<std::string> texts;
  // Gives 300 distinct values, ten rows each: below the threshold of 1000, but more than one-byte
  // indices can number.
  for (int i = 0; i < 3000; ++i) texts.push_back("v" + std::to_string(i % 300));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const ArrayRef arrays[] = {columnar::StringArray::from(views)};
  auto choice = pick_array_encoding(arrays, QuarnFileVersion::V2_0, {});
  // Without this check the test would also pass for a strategy that picked plain binary from the
  // start, and the fallback would go untested.
  ASSERT_EQ(choice.kind, ArrayEncoderChoice::Kind::Dictionary);
  auto encoder = build_array_encoder(choice);
  ASSERT_TRUE(encoder.has_value());
  uint32_t counter = 0;
  auto encoded =
      (*encoder)->encode(std::move(*block_from_array(arrays[0])), DataType::utf8(), counter);
  ASSERT_TRUE(encoded.has_value());
  // The page must come out as plain binary, although the encoder was built from a dictionary
  // choice.
  EXPECT_TRUE(encoded->encoding.has_binary());
}

TEST(FieldStrategy, ColumnNumbersOf2_0Fields) {
  auto item = columnar::Field::make("item", DataType::int32());
  auto schema = columnar::Schema(columnar::Fields{
      columnar::Field::make("a", DataType::list(item)),
      columnar::Field::make("b", DataType::struct_({columnar::Field::make("x", DataType::int32()),
                                                    columnar::Field::make("y", DataType::utf8())})),
      columnar::Field::make("c", DataType::utf8())});
  auto engine = quarn_core::schema_from_arrow(schema);
  ASSERT_TRUE(engine.has_value());
  // The ids must be in place before the encoder is created, since its column assignments are
  // compared with them below.
  quarn_core::schema_assign_field_ids(*engine);
  auto strategy = default_encoding_strategy(std::nullopt);
  auto encoder = RecordBatchEncoder::create(*engine, **strategy, {});
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  // Collected in stored order and not sorted, so the comparison checks the order of the
  // assignments as well as their numbers.
  std::vector<uint32_t> columns;
  for (const auto& [field, column] : encoder->column_assignments()) columns.push_back(column);
  // Six columns for six fields: the list and its item, the struct and its two children, then `c`.
  // The struct counts as a column of its own beside its children.
  EXPECT_EQ(columns, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(encoder->num_columns(), 6u);
  // a's offsets column comes before its items.
  EXPECT_EQ(encoder->column_assignments()[0].first, uint32_t(engine->fields[0].id));
  EXPECT_EQ(encoder->column_assignments()[1].first, uint32_t(engine->fields[0].children[0].id));
}

}  // namespace
}  // namespace quarn_encoding
