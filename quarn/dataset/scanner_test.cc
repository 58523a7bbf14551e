/*
 * Checks the scanner's own state: its defaults, what each setter accepts or refuses, and how batch
 * and buffer sizes are chosen. Most tests build a scanner over the fixture's dataset, at times
 * with extra schema fields, and look at its members without running a scan. A recurring rule is
 * that a refused call leaves the scanner as it was. The settings tests depend on environment
 * variables, some of which are read once per process, so they skip themselves unless the process
 * was started with the values they need.
 */
#include "quarn/dataset/scanner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn-core/compute_pool.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

// The fixture's table (a, b, c, d) with extra top-level fields appended.
DatasetPtr dataset_with_fields(testing::FragmentFixture& fixture,
                               std::vector<quarn_core::Field> extra) {
  Dataset dataset = fixture.dataset({});
  // The manifest is copied before it is changed, so the dataset's original one keeps its schema.
  // Only the schema grows; no data is written for the new fields.
  auto manifest = std::make_shared<quarn_table::Manifest>(*dataset.manifest);
  int32_t id = 4;
  for (quarn_core::Field& field : extra) {
    field.id = id++;
    manifest->schema.fields.push_back(std::move(field));
  }
  dataset.manifest = manifest;
  return std::make_shared<const Dataset>(std::move(dataset));
}

quarn_core::Field plain_field(std::string name,
                              columnar::DataType type = columnar::DataType::int32()) {
  return *quarn_core::field_from_arrow(*columnar::Field::make(std::move(name), std::move(type)));
}

// The storage class is what marks the column as a blob; its type alone is plain large binary.
quarn_core::Field blob_field(std::string name) {
  quarn_core::Field field = plain_field(std::move(name), columnar::DataType::large_binary());
  field.storage_class = quarn_core::StorageClass::Blob;
  return field;
}

// Lists the top-level fields the projection reads from storage. A nested column shows up under the
// name of its outermost struct.
std::vector<std::string> physical_names(const Scanner& scanner) {
  std::vector<std::string> names;
  for (const auto& field : scanner.projection->physical_schema->fields) names.push_back(field.name);
  return names;
}

// Needs a projection set by the test: a new scanner has no output expressions, and dereferencing
// them here would be undefined.
std::vector<std::string> output_names(const Scanner& scanner) {
  std::vector<std::string> names;
  for (const auto& [expr, name] : *scanner.projection->output_exprs) names.push_back(name);
  return names;
}

class ScannerTest : public ::testing::Test {
 protected:
  // A null dataset stands for the fixture's own table.
  Scanner scanner(DatasetPtr dataset = nullptr) {
    if (!dataset) dataset = std::make_shared<const Dataset>(fixture_.dataset({}));
    auto made = new_dataset_scanner(std::move(dataset));
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }
  testing::FragmentFixture fixture_;
};

TEST_F(ScannerTest, NewScannerHasTheDefaults) {
  Scanner s = scanner();
  EXPECT_EQ(physical_names(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(s.projection->output_exprs.has_value());
  EXPECT_FALSE(s.projection->sibling_schema.has_value());
  EXPECT_FALSE(s.filter || s.limit || s.offset || s.nearest || s.full_text_query);
  EXPECT_FALSE(s.batch_size || s.fragment_readahead || s.io_buffer_size || s.order_by ||
               s.fragments);
  EXPECT_EQ(s.batch_readahead, quarn_core::compute_thread_count().value());
  EXPECT_FALSE(s.with_row_id || s.with_row_address || s.prefilter || s.index_only_search);
  EXPECT_TRUE(s.index_filtering && s.use_page_stats && s.keep_order);
  EXPECT_EQ(s.late_columns.kind, LateMaterialization::Kind::ByWidth);
  EXPECT_TRUE(scan_ordered_output(s));
  s.set_order_by(std::vector<ColumnOrder>{ColumnOrder::desc_nulls_last("a")});
  // keep_order still has its default here; asking for a sort is enough to switch ordered output
  // off.
  EXPECT_FALSE(scan_ordered_output(s));
}

// When both values are negative, the error names the limit.
TEST_F(ScannerTest, LimitIsTestedBeforeOffset) {
  struct Case {
    std::optional<int64_t> limit, offset;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {-1, -1, "Limit must be non-negative"}, {std::nullopt, -5, "Offset must be non-negative"},
      {-1, 3, "Limit must be non-negative"},  {0, 0, std::nullopt},
      {10, std::nullopt, std::nullopt},       {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Scanner s = scanner();
    // No case passes 7 or 8, so values left alone can be told from values overwritten.
    s.limit = 7;
    s.offset = 8;
    auto result = scanner_limit(s, c.limit, c.offset);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), QuarnErrorKind::InvalidInput);
      EXPECT_TRUE(result.error().to_string().starts_with("Invalid user input: " + *c.error + ", "))
          << result.error();
      // A refused call changes nothing.
      EXPECT_EQ(s.limit, 7);
      EXPECT_EQ(s.offset, 8);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // An accepted call replaces both values. Limit 10 without an offset therefore clears the 8
      // set above.
      EXPECT_EQ(s.limit, c.limit);
      EXPECT_EQ(s.offset, c.offset);
    }
  }
}

TEST_F(ScannerTest, BlobColumnsAreLeftOutAndRefusedWithoutReplacingTheProjection) {
  Scanner s = scanner(dataset_with_fields(fixture_, {blob_field("image")}));
  EXPECT_EQ(physical_names(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The blob column is not lost from a new scanner: it is kept apart in the sibling schema.
  ASSERT_TRUE(s.projection->sibling_schema.has_value());
  EXPECT_EQ((*s.projection->sibling_schema)->fields.at(0).name, "image");

  ASSERT_TRUE(project_expressions(s, {{"x", "a + b"}}).has_value());
  // Holding the old projection makes the pointer comparisons below meaningful, since its address
  // cannot be reused while it is held.
  const OutputProjectionPtr before = s.projection;
  // One blob column refuses the whole call, even though a on its own would be fine.
  auto refused = project_expressions(s, {{"a", "a"}, {"image", "image"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "Not supported: Scanning columns with non-default storage class is not yet supported, "))
      << refused.error();
  // The scanner keeps the projection it had.
  EXPECT_EQ(s.projection, before);
  EXPECT_EQ(output_names(s), (std::vector<std::string>{"x"}));

  // Builder errors leave it too.
  EXPECT_FALSE(project_expressions(s, {{"y", "nope + 1"}}).has_value());
  EXPECT_EQ(s.projection, before);
}

TEST_F(ScannerTest, ExpressionsSeeTheSpecialColumnsTheScannerAsksFor) {
  Scanner s = scanner();
  // `_rowid` is always there to be named; `_rowaddr` only when asked for.
  ASSERT_TRUE(project_expressions(s, {{"id", "_rowid"}, {"a", "a"}}).has_value());
  EXPECT_EQ(output_names(s), (std::vector<std::string>{"id", "a"}));
  EXPECT_FALSE(project_expressions(s, {{"addr", "_rowaddr"}}).has_value());
  // Has to come before the projection, because names are resolved when project_expressions is
  // called.
  s.set_with_row_address();
  EXPECT_TRUE(project_expressions(s, {{"addr", "_rowaddr"}}).has_value());
  EXPECT_FALSE(project_expressions(s, {{"s", "_score"}}).has_value());
  // Set directly on the member, which skips the column check of set_full_text_query. Its presence
  // alone makes _score a known name.
  s.full_text_query = quarn_index::FullTextSearchQuery{{}, "cat", std::nullopt, std::nullopt};
  EXPECT_TRUE(project_expressions(s, {{"s", "_score"}}).has_value());
}

TEST_F(ScannerTest, ColumnNamesAreQuotedSoNoNameBreaksOut) {
  columnar::Fields children{columnar::Field::make("in`ner", columnar::DataType::int32())};
  Scanner s = scanner(
      dataset_with_fields(fixture_, {plain_field("we`ird"), plain_field("a` + `b"),
                                     plain_field("s", columnar::DataType::struct_(children))}));
  // Covers a backtick inside a name, a name that would read as an expression if pasted in
  // unquoted, and a backtick in a nested field.
  ASSERT_TRUE(project_by_column_names(s, {"we`ird", "a` + `b", "s.in`ner", "c"}).has_value());
  EXPECT_EQ(output_names(s), (std::vector<std::string>{"we`ird", "a` + `b", "s.in`ner", "c"}));
  // Each name reads exactly its own column: "a` + `b" is one column, not a sum of a and b.
  EXPECT_EQ(physical_names(s), (std::vector<std::string>{"we`ird", "a` + `b", "s", "c"}));

  auto missing = project_by_column_names(s, {"zz"});
  EXPECT_FALSE(missing.has_value());
}

TEST_F(ScannerTest, FullTextColumnsMustExist) {
  columnar::Fields children{columnar::Field::make("text", columnar::DataType::utf8())};
  Scanner s = scanner(
      dataset_with_fields(fixture_, {plain_field("doc", columnar::DataType::struct_(children))}));
  // doc.text is found through its struct, while body is missing. One missing column is enough to
  // refuse the query.
  quarn_index::FullTextSearchQuery query{{"doc.text", "body"}, "cat", std::nullopt, std::nullopt};
  auto refused = set_full_text_query(s, query);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().to_string().starts_with("Invalid user input: Column body not found, "))
      << refused.error();
  EXPECT_FALSE(s.full_text_query.has_value());
  query.columns = {"doc.text"};
  ASSERT_TRUE(set_full_text_query(s, query).has_value());
  EXPECT_EQ(s.full_text_query, query);
}

TEST_F(ScannerTest, FilterTextIsStoredUncheckedAndReplaced) {
  Scanner s = scanner();
  // An incomplete expression, which the setter stores as it is.
  scanner_set_filter_text(s, "a >");
  ASSERT_TRUE(s.filter && s.filter->is_text());
  EXPECT_EQ(std::get<std::string>(s.filter->value), "a >");
  // A second filter replaces the first; the two are not combined.
  scanner_set_filter_text(s, "b = 1");
  EXPECT_EQ(std::get<std::string>(s.filter->value), "b = 1");
}

// The largest value of each width is accepted and the next one gives no value, with no wrapping:
// 4294967295 fits 32 bits, 4294967296 does not. Spaces, a minus, a second plus and hex are refused
// as well.
TEST(ScanSettings, ParseTakesAPlusAndDigitsWithinTheWidth) {
  struct Case {
    std::string text;
    int bits;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"4096", 64, 4096},
      {"+4096", 64, 4096},
      {"0", 64, 0},
      {"18446744073709551615", 64, UINT64_MAX},
      {"18446744073709551616", 64, std::nullopt},
      {"4294967295", 32, 4294967295u},
      {"4294967296", 32, std::nullopt},
      {"", 64, std::nullopt},
      {"+", 64, std::nullopt},
      {"++1", 64, std::nullopt},
      {"-1", 64, std::nullopt},
      {" 1", 64, std::nullopt},
      {"1 ", 64, std::nullopt},
      {"0x10", 64, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scan_setting(c.text, c.bits), c.value) << c.text;
}

// The defaults, in a process where none of the settings is set.
TEST_F(ScannerTest, DefaultSettings) {
  for (const char* name : {"QUARN_DEFAULT_BATCH_SIZE", "QUARN_DEFAULT_IO_BUFFER_SIZE",
                           "QUARN_XTR_OVERFETCH", "QUARN_DEFAULT_FRAGMENT_READAHEAD"}) {
    // A variable that is set would replace the default under test, so the test is skipped, not
    // failed.
    if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " is set";
  }
  // 2147483648 bytes is 2 GiB.
  EXPECT_EQ(default_io_buffer_size_setting().value(), 2147483648u);
  EXPECT_EQ(xtr_overfetch_setting().value(), 10u);
  EXPECT_EQ(default_fragment_readahead_setting().value(), std::nullopt);

  // A local store (4096-byte blocks) reads 8192 rows a batch; a store of 64 KiB blocks, as
  // a memory store named as "s3" gets, 16384.
  Scanner s = scanner();
  auto local = std::make_shared<quarn_io::ObjectStore>(*quarn_io::local_store());
  // Datasets are shared as const, so a copy gets the other store and then takes the old one's
  // place in the scanner.
  Dataset on_local = *s.dataset;
  on_local.object_store = local;
  s.dataset = std::make_shared<const Dataset>(on_local);
  EXPECT_EQ(scan_batch_size(s).value(), 8192u);

  quarn_io::ObjectStoreParams params;
  // The memory store is supplied under an s3 address, so the s3 block size applies without any
  // network access.
  params.store =
      quarn_io::SuppliedStore{quarn_io::new_memory_store(), *base::Url::parse("s3://bucket/table")};
  auto s3 = quarn_io::store_from_uri(quarn_io::ObjectStoreRegistry{}, "s3://bucket/table", params);
  ASSERT_TRUE(s3.has_value()) << s3.error();
  Dataset on_s3 = *s.dataset;
  on_s3.object_store = s3->store;
  s.dataset = std::make_shared<const Dataset>(on_s3);
  EXPECT_EQ(scan_batch_size(s).value(), 16384u);
  // An explicit option wins over the default derived from the store.
  s.set_batch_size(5000);
  EXPECT_EQ(scan_batch_size(s).value(), 5000u);

  EXPECT_EQ(scan_io_buffer_size(s).value(), 2147483648u);
  s.set_io_buffer_size(1024);
  EXPECT_EQ(scan_io_buffer_size(s).value(), 1024u);
}

// Own process: QUARN_DEFAULT_BATCH_SIZE=100.
TEST_F(ScannerTest, BatchSizeFromTheEnvironmentBeatsTheOption) {
  const char* set = std::getenv("QUARN_DEFAULT_BATCH_SIZE");
  // The null test comes first, since building a string_view from a null pointer is undefined.
  if (set == nullptr || std::string_view(set) != "100") GTEST_SKIP() << "needs its own process";
  Scanner s = scanner();
  s.set_batch_size(5000);
  // The environment wins over the 5000 set on the scanner.
  EXPECT_EQ(scan_batch_size(s).value(), 100u);
  // Read at every use.
  ASSERT_EQ(setenv("QUARN_DEFAULT_BATCH_SIZE", "+300", 1), 0);
  EXPECT_EQ(scan_batch_size(s).value(), 300u);
  ASSERT_EQ(setenv("QUARN_DEFAULT_BATCH_SIZE", "1e3", 1), 0);
  // A malformed value is an error; the scanner does not fall back to its option of 5000.
  auto malformed = scan_batch_size(s);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), QuarnErrorKind::InvalidInput);
  // The environment belongs to the whole process, so the starting value is put back for tests that
  // run later.
  ASSERT_EQ(setenv("QUARN_DEFAULT_BATCH_SIZE", "100", 1), 0);
}

// Own process: QUARN_DEFAULT_IO_BUFFER_SIZE=+4096, QUARN_DEFAULT_FRAGMENT_READAHEAD=3,
// QUARN_XTR_OVERFETCH=4294967296.
TEST_F(ScannerTest, OnceReadSettingsKeepTheirFirstValue) {
  const char* set = std::getenv("QUARN_DEFAULT_IO_BUFFER_SIZE");
  if (set == nullptr || std::string_view(set) != "+4096") GTEST_SKIP() << "needs its own process";
  // These first reads fix the values for the rest of the process, so they must come before the
  // setenv calls below.
  EXPECT_EQ(default_io_buffer_size_setting().value(), 4096u);
  EXPECT_EQ(default_fragment_readahead_setting().value(), 3u);
  // 4294967296 is one more than 32 bits can hold, so this setting is refused.
  auto overfetch = xtr_overfetch_setting();
  ASSERT_FALSE(overfetch.has_value());
  EXPECT_EQ(overfetch.error().kind(), QuarnErrorKind::InvalidInput);

  ASSERT_EQ(setenv("QUARN_DEFAULT_IO_BUFFER_SIZE", "1", 1), 0);
  ASSERT_EQ(setenv("QUARN_DEFAULT_FRAGMENT_READAHEAD", "9", 1), 0);
  ASSERT_EQ(setenv("QUARN_XTR_OVERFETCH", "5", 1), 0);
  EXPECT_EQ(default_io_buffer_size_setting().value(), 4096u);
  EXPECT_EQ(default_fragment_readahead_setting().value(), 3u);
  // The failure is kept like a value: the valid 5 set since then does not clear it.
  EXPECT_FALSE(xtr_overfetch_setting().has_value());
  Scanner s = scanner();
  // With no option set on the scanner, its buffer size is the value the process read first, not
  // the 1 now in the environment.
  EXPECT_EQ(scan_io_buffer_size(s).value(), 4096u);
  // Put back for the other tests of this process.
  ASSERT_EQ(setenv("QUARN_DEFAULT_IO_BUFFER_SIZE", "+4096", 1), 0);
  ASSERT_EQ(setenv("QUARN_DEFAULT_FRAGMENT_READAHEAD", "3", 1), 0);
  ASSERT_EQ(setenv("QUARN_XTR_OVERFETCH", "4294967296", 1), 0);
}

}  // namespace
}  // namespace quarn
