/*
 * Builds vector indices over small generated tables and checks both the results and the refusals,
 * from the checks on stage lists and the bytes of a legacy file up to recall through the scanner.
 * A table is written first, an index is then built by its uuid or committed through create_index,
 * and the tests that query it reopen it with open_vector_index and look for rows they know. The
 * fixtures share a fixed training seed and a TMPDIR of their own, set before a test body and
 * undone after it, so that leftovers of a build can be listed. The partition writer is tested one
 * level lower: hand-made chunk streams and small legacy indices go in, and the raw page bytes are
 * read back. Legacy files are decoded here by hand, which pins their layout independently of the
 * reader.
 */
#include "quarn/index/vector/build.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/half.h"
#include "platform/base/log.h"
#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"
#include "quarn/index/vector/pq_partitions.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::HnswBuildParams;
using quarn_index::PQBuildParams;
using quarn_index::SQBuildParams;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves the other settings at their defaults. The refusal texts below spell those out, for
// example `sample_rate: 256` and `use_residual: true`, so a changed default shows up as a failing
// text there.
IvfBuildParams ivf_stage(uint64_t partitions) {
  IvfBuildParams p;
  p.num_partitions = partitions;
  p.max_iters = 10;
  return p;
}

// Eight bits give 256 codes per sub-vector and one byte per code, so a row takes m code bytes in
// the pages checked below. Training such a quantizer is refused on fewer than 256 rows that are
// not null, which is why tables meant to build have at least that many.
PQBuildParams pq_stage(size_t m) {
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = 8;
  p.max_iters = 10;
  p.kmeans_redos = 1;
  p.sample_rate = 256;
  return p;
}

// `rows` random vectors of `dim` floats (row i null where `null_row(i)`), in column "vec".
struct Vectors {
  // Row-major and kept for null rows too, so row r is always values[r * dim] up to values[(r + 1)
  // * dim]. Tests cut their query keys out of it.
  std::vector<float> values;
  columnar::RecordBatchRef batch;
};
// Equal arguments give equal tables, since the generator starts from `seed`. The nulls are the
// first `null_rows` rows: with 10 of them, rows 0 to 9 are null and row 10 is the first valid one.
Vectors random_vectors(size_t rows, int32_t dim, size_t null_rows = 0,
                       std::string_view column = "vec", uint64_t seed = 3) {
  base::Random random(seed);
  Vectors out;
  out.values.resize(rows * size_t(dim));
  for (float& v : out.values) v = float(random.next_double() * 2 - 1);
  std::optional<columnar::Bitmap> nulls;
  if (null_rows > 0) {
    // A plain array of bool, because std::vector<bool> packs its elements and cannot be viewed as
    // a span of bool.
    std::unique_ptr<bool[]> valid(new bool[rows]);
    for (size_t i = 0; i < rows; ++i) valid[i] = i >= null_rows;
    nulls = columnar::Bitmap::from_bools(std::span<const bool>(valid.get(), rows));
  }
  // The array is given a copy of the values, so that out.values is still filled when the caller
  // reads it.
  auto list = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(out.values)), dim, nulls);
  auto schema = columnar::Schema::make({columnar::Field::make(std::string(column), list->type())});
  out.batch = *columnar::RecordBatch::make(schema, {list}, int64_t(rows));
  return out;
}

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string, just as an empty file does.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Copies the bytes out with memcpy because `at` need not be aligned for T: row ids follow a run of
// single-byte codes. The bytes are taken in the host's order, so this reads little-endian data on
// a little-endian host. The caller must keep at + sizeof(T) within the string.
template <class T>
T read_le(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The footer's fields and the index message of a layout-0.1 file.
struct LegacyFile {
  // Byte offset of the message's length prefix. The pages fill the file before it, so it is also
  // their total size.
  uint64_t position = 0;
  uint16_t major = 0, minor = 0;
  std::string magic;
  quarn::index::pb::Index message;
};
// Works from the end of the file: the last 16 bytes hold position (8), major (2), minor (2) and
// magic (4). At `position` stands a 4-byte length, followed by that many bytes of message. The
// input must have at least 16 bytes, as the subtraction is unsigned and would wrap. A message that
// does not parse fails the test, yet the function still returns what it has.
LegacyFile parse_legacy_file(const std::string& bytes) {
  LegacyFile file;
  const size_t footer = bytes.size() - 16;
  file.position = read_le<uint64_t>(bytes, footer);
  file.major = read_le<uint16_t>(bytes, footer + 8);
  file.minor = read_le<uint16_t>(bytes, footer + 10);
  file.magic = bytes.substr(footer + 12, 4);
  const auto length = read_le<uint32_t>(bytes, file.position);
  EXPECT_TRUE(file.message.ParseFromString(bytes.substr(file.position + 4, length)));
  return file;
}

// Temporary folders go to a folder of the test's own, so that what a build leaves behind
// can be seen.
class VectorBuildTest : public testing::IndexTable {
 protected:
  // The base set-up runs first because the temporary folder is named after its dir_. TMPDIR has to
  // be changed here, before a test body starts a build that could ask for a temporary folder.
  void SetUp() override {
    IndexTable::SetUp();
    // Makes training repeatable, so recall and partition sizes do not vary with the seed from run
    // to run. TearDown clears it again, so that the seed does not carry over into other tests of
    // the process.
    set_training_seed_for_testing(5);
    // The value is copied into a string at once, since the pointer from getenv may no longer hold
    // after the setenv below.
    if (const char* previous = std::getenv("TMPDIR")) previous_tmpdir_ = previous;
    // A sibling of dir_ and not a folder inside it, so a test may delete and recreate dir_ between
    // builds and still list what those builds left here.
    tmpdir_ = dir_.string() + "-tmp";
    std::filesystem::create_directories(tmpdir_);
    setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  // Restores the environment before deleting the folder, so that TMPDIR does not name a folder
  // that is gone. A variable that was not set before is unset again and not left as an empty
  // string.
  void TearDown() override {
    if (previous_tmpdir_) {
      setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(tmpdir_);
    set_training_seed_for_testing(std::nullopt);
    IndexTable::TearDown();
  }
  // What the builds left in the temporary folder, one name a line. The query engine's
  // spill folders ("quarn-spill-…") belong to the scans' task contexts, which may outlive
  // the call by a moment; they are not the build's.
  std::string temp_left() const {
    std::string left;
    // Lists the top level only, folders included, so a forgotten build folder shows up by its name
    // even when it is empty.
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("quarn-spill-")) left += name + "\n";
    }
    return left;
  }
  // A legacy build puts its pages, its message and its footer into this one file. Reading the raw
  // bytes lets parse_legacy_file check the layout.
  std::string index_file(std::string_view uuid) const {
    return file_bytes(dir_ / "_indices" / std::string(uuid) / "index.idx");
  }

  // Vector columns of every shape the entry tells apart, 8 values wide, 4 rows.
  DatasetPtr shapes_table() {
    using columnar::DataType;
    using columnar::Field;
    const auto floats = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::vector<float>(32, 1.0f)), 8);
    const auto bytes = *columnar::FixedSizeListArray::make(
        columnar::UInt8Array::from(std::vector<uint8_t>(32, 1)), 8);
    // The offsets 0 to 4 bound one vector per row: row i holds the elements from i up to i + 1.
    // Even with a single vector in each row the column counts as multivector, which is what the
    // metric check looks at.
    const auto multi = *columnar::ListArray::make({0, 1, 2, 3, 4}, floats, std::nullopt,
                                                  Field::make("item", floats->type()));
    const auto ids = columnar::StringArray::from(std::vector<std::string_view>{"a", "b", "c", "d"});
    auto schema = columnar::Schema::make({
        Field::make("vec", floats->type()),
        Field::make("bytes", bytes->type()),
        Field::make("multi", multi->type()),
        Field::make("id", DataType::utf8()),
    });
    return write(schema, {*columnar::RecordBatch::make(schema, {floats, bytes, multi, ids}, 4)});
  }

  std::filesystem::path tmpdir_;
  // Empty when TMPDIR was not set at all, which TearDown must tell apart from a variable that was
  // set to an empty string.
  std::optional<std::string> previous_tmpdir_;
};

// Every shape of stage list on every kind of column: the refusals in the order of the
// checks, and no temporary folder left on any path.
TEST_F(VectorBuildTest, StageListsAndColumnsBeforeAnyBuild) {
  DatasetPtr dataset = shapes_table();
  const BuildStage ivf = ivf_stage(2), pq = pq_stage(2), hnsw = HnswBuildParams{},
                   sq = SQBuildParams{};
  struct Case {
    std::vector<BuildStage> stages;
    std::string column;
    DistanceType metric;
    IndexFormatVersion version;
    QuarnErrorKind kind;
    std::string text;  // the start of the message
  };
  const std::string invalid = "Build Vector Index: invalid stages: [";
  // Several cases break more than one rule, and the expected text shows which check speaks first.
  // A lone PQ stage on the string column is reported as a bad stage list, while a lone IVF stage
  // on the same column is reported as not being a vector. So a list that does not start with IVF
  // is refused before the column's type matters. When adding a check, keep this order or adapt the
  // texts.
  const std::vector<Case> cases = {
      // Before the column is looked up, even a missing one.
      {{},
       "nope",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       "Build Vector Index: must have at least 1 stage"},
      {{pq},
       "id",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       invalid + "PQ(PQBuildParams { num_sub_vectors: 2, num_bits: 8, max_iters: 10, "
                 "kmeans_redos: 1, codebook: None, sample_rate: 256 })]"},
      {{ivf},
       "id",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       "Data type is not a vector"},
      {{ivf},
       "nope",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       "column nope does not exist in schema"},
      {{ivf},
       "multi",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       "Build Vector Index: multivector type supports only cosine distance"},
      {{ivf, sq},
       "vec",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       invalid + "Ivf(IvfBuildParams { num_partitions: 2, max_iters: 10, centroids: None, "
                 "sample_rate: 256, precomputed_partitions_file: None, "
                 "precomputed_shuffle_buffers: None, shuffle_partition_batches: 10240, "
                 "shuffle_partition_concurrency: 2, use_residual: true, storage_options: None "
                 "}), SQ(SQBuildParams { sample_rate: 256, num_bits: 8 })]"},
      // Nothing builds an HNSW sub-index without a quantizer: refused, not reported built.
      {{ivf, hnsw},
       "vec",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       invalid + "Ivf("},
      {{ivf, hnsw, ivf},
       "vec",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       invalid + "Ivf("},
      // The legacy build runs, and its training fails on 4 rows.
      {{ivf, pq},
       "vec",
       DistanceType::L2,
       IndexFormatVersion::Legacy,
       QuarnErrorKind::Index,
       "Not enough rows to train PQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(build_stages_debug(c.stages) + " on " + c.column);
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto built = build_vector_index(dataset, c.column, "idx", uuid,
                                    VectorIndexParams(c.stages, c.metric, c.version));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), c.kind) << built.error();
    // Looks for the text anywhere in the message, because to_string may put more in front of it
    // than the error's own text.
    EXPECT_THAT(built.error().to_string(), HasSubstr(c.text));
    // The last case gets as far as training before it fails, so here these two checks also cover
    // the cleaning up after a build that had started.
    EXPECT_EQ(temp_left(), "");
    EXPECT_TRUE(index_files().empty());
  }
}

// The application's shape: 256 rows of 768 floats, 16 partitions, 48 sub-vectors of 8 bits.
TEST_F(VectorBuildTest, TheApplicationsIndexIsOneLegacyFile) {
  Vectors data = random_vectors(256, 768);
  DatasetPtr dataset = write(data.batch->schema(), {data.batch});
  const std::string uuid = base::Uuid::new_v4().to_string();
  base::LogCapture logs(base::LevelFilter::Info);
  ASSERT_TRUE(build_vector_index(dataset, "vec", "vec_idx", uuid,
                                 VectorIndexParams({ivf_stage(16), pq_stage(48)}, DistanceType::L2,
                                                   IndexFormatVersion::Legacy))
                  .has_value());
  EXPECT_TRUE(logs.contains("Building vector index: IVF16,PQ48, metric=l2"));
  EXPECT_TRUE(logs.contains("Built IVF partitions: "));
  // Partition 15 is the last of 16. Partitions without rows are logged as well, so this line is
  // expected however the rows are spread.
  EXPECT_TRUE(logs.contains("Wrote partition 15 in "));
  EXPECT_EQ(index_files(), std::vector<std::string>{uuid + "/index.idx"});
  EXPECT_EQ(temp_left(), "");

  const std::string bytes = index_file(uuid);
  const LegacyFile file = parse_legacy_file(bytes);
  EXPECT_EQ(file.magic, "QVRX");
  EXPECT_EQ(file.major, 0);
  EXPECT_EQ(file.minor, 1);
  // The pages start at byte 0 and a row takes 48 code bytes plus an 8-byte row id, so 256 rows end
  // at 256 * 56 = 14336, where the message begins.
  EXPECT_EQ(file.position, 256u * (48 + 8));
  EXPECT_EQ(file.message.name(), "vec_idx");
  EXPECT_EQ(file.message.dataset_version(), dataset->version());
  const auto& vector = file.message.vector_index();
  EXPECT_EQ(vector.dimension(), 768u);
  EXPECT_EQ(vector.metric_type(), quarn::index::pb::L2);
  ASSERT_EQ(vector.stages_size(), 2);
  const auto& ivf = vector.stages(0).ivf();
  ASSERT_EQ(ivf.lengths_size(), 16);
  uint64_t rows = 0, expected_offset = 0;
  for (int p = 0; p < 16; ++p) {
    // Pages follow one another without a gap, in partition order. If partition 0 had 20 rows,
    // partition 1 would start at 20 * 56 = 1120. A partition without rows leaves the expected
    // offset unchanged, so it shares its offset with the next one.
    EXPECT_EQ(ivf.offsets(p), expected_offset);
    expected_offset += uint64_t(ivf.lengths(p)) * 56;
    rows += ivf.lengths(p);
  }
  EXPECT_EQ(rows, 256u);
  EXPECT_EQ(vector.stages(1).pq().num_sub_vectors(), 48u);
  EXPECT_EQ(vector.stages(1).pq().num_bits(), 8u);
  // Every row id once, across the pages.
  std::vector<uint64_t> ids;
  for (int p = 0; p < 16; ++p) {
    // Within a page the codes of its rows come first and the row ids after them, not row by row.
    // The ids of a 20-row page therefore start 20 * 48 = 960 bytes into it.
    const uint64_t ids_at = ivf.offsets(p) + uint64_t(ivf.lengths(p)) * 48;
    for (uint32_t r = 0; r < ivf.lengths(p); ++r)
      ids.push_back(read_le<uint64_t>(bytes, ids_at + r * 8));
  }
  // The file groups the ids by partition, so they are sorted before the comparison. A missing or
  // repeated id would then push some value off its own index.
  std::sort(ids.begin(), ids.end());
  for (uint64_t i = 0; i < 256; ++i) ASSERT_EQ(ids[i], i);
}

// The distance is recorded as asked, Cosine included (its quantizer is L2 underneath).
TEST_F(VectorBuildTest, DotAndCosineAreRecordedAsSuch) {
  Vectors data = random_vectors(256, 16);
  DatasetPtr dataset = write(data.batch->schema(), {data.batch});
  for (DistanceType metric : {DistanceType::Dot, DistanceType::Cosine}) {
    const std::string uuid = base::Uuid::new_v4().to_string();
    ASSERT_TRUE(
        legacy_ivf_pq_build(dataset, "vec", "vec_idx", uuid, metric, ivf_stage(4), pq_stage(2))
            .has_value());
    const LegacyFile file = parse_legacy_file(index_file(uuid));
    // Compares the plain numbers, so this also demands that the message's metric enum and
    // DistanceType give Dot and Cosine the same values.
    EXPECT_EQ(uint8_t(file.message.vector_index().metric_type()), uint8_t(metric));
    EXPECT_EQ(file.position, 256u * (2 + 8));
    // Opening the file again checks the other direction: the recorded number must come back from
    // the reader as the metric that was asked for.
    auto index = open_vector_index(*dataset, "vec", uuid);
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ((*index)->metric_type(), metric);
  }
}

// The precomputed settings are checked in order before anything is read; with centroids
// and a codebook the shuffle buffers pass them.
TEST_F(VectorBuildTest, PrecomputedSettingsInOrder) {
  Vectors data = random_vectors(8, 4);
  DatasetPtr dataset = write(data.batch->schema(), {data.batch});
  // Eight zeros in rows of 4 make two centroids, as many as ivf_stage(2) asks for, so the
  // centroids do not contradict the partition count.
  const auto centroids = quarn_index::fixed_size_list_from_values(
                             columnar::Float32Array::from(std::vector<float>(8, 0.f)), 4)
                             .value();
  // Points to a place this test does not create. The first four cases must be refused by the
  // checks on the settings, and the last one passes these checks but must still fail later on.
  const quarn_index::PrecomputedShuffleBuffers buffers{objstore::Path::from("nowhere"), {"a"}};
  struct Case {
    bool file, buffers, centroids, codebook;
    std::string text;  // empty: past the checks
  };
  // The first case sets both precomputed inputs without centroids and could be refused for three
  // reasons; the partitions file's need for centroids is the one reported. The third case supplies
  // centroids and a codebook, which leaves the clash between the two inputs as the only complaint.
  const std::vector<Case> cases = {
      {true, true, false, false, "precomputed_partitions_file requires centroids to be set"},
      {false, true, false, false, "precomputed_shuffle_buffers requires centroids to be set"},
      {true, true, true, true,
       "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {false, true, true, false, "precomputed_shuffle_buffers requires codebooks to be set"},
      {false, true, true, true, ""},
  };
  for (const Case& c : cases) {
    IvfBuildParams ivf = ivf_stage(2);
    if (c.file) ivf.precomputed_partitions_file = (dir_ / "nowhere").string();
    if (c.buffers) ivf.precomputed_shuffle_buffers = buffers;
    if (c.centroids) ivf.centroids = centroids;
    PQBuildParams pq = pq_stage(2);
    // 256 codes of 4 floats each, which is the full codebook for 2 sub-vectors of 2 dimensions at
    // 8 bits.
    if (c.codebook) pq.codebook = columnar::Float32Array::from(std::vector<float>(256 * 4, 0.f));
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto built = legacy_ivf_pq_build(dataset, "vec", "idx", uuid, DistanceType::L2, ivf, pq);
    ASSERT_FALSE(built.has_value());
    if (c.text.empty()) {
      // This case must fail, but for a reason other than the settings. Only the absence of the
      // checks' wording is tested, which leaves the actual error open.
      EXPECT_THAT(built.error().to_string(), ::testing::Not(HasSubstr("requires")));
      EXPECT_THAT(built.error().to_string(), ::testing::Not(HasSubstr("mutually exclusive")));
    } else {
      EXPECT_EQ(built.error().kind(), QuarnErrorKind::Index);
      EXPECT_EQ(built.error().text(), c.text);
      EXPECT_TRUE(index_files().empty());
    }
  }
}

// A partitions file: the later entry of a row id wins; a batch without either column or
// with another type is malformed.
TEST_F(VectorBuildTest, PrecomputedPartitionsFile) {
  using columnar::DataType;
  using columnar::Field;
  // Writes the columns as a dataset of its own at dir_/name and returns its uri, since a
  // partitions file is itself a dataset. At least one column is needed, and the columns must be
  // equally long, because the row count comes from the first one. That count is read before the
  // columns are moved into the batch.
  const auto table = [&](std::string name, std::vector<columnar::FieldRef> fields,
                         std::vector<columnar::ArrayRef> columns) {
    auto schema = columnar::Schema::make(std::move(fields));
    const int64_t rows = columns.front()->length();
    quarn_core::Schema engine = *quarn_core::schema_from_arrow(*schema);
    quarn_core::schema_assign_field_ids(engine);
    const std::string uri = (dir_ / name).string();
    InsertBuilder builder{uri, nullptr};
    auto written = insert_builder_execute(
        builder, engine,
        {schema, quarn_sql::BatchStream::from_values(
                     {*columnar::RecordBatch::make(schema, std::move(columns), rows)})});
    EXPECT_TRUE(written.has_value()) << written.error();
    return uri;
  };
  const auto ids = columnar::UInt64Array::from(std::vector<uint64_t>{7, 9, 7});
  const auto parts = columnar::UInt32Array::from(std::vector<uint32_t>{1, 2, 3});
  const std::string good = table(
      "good",
      {Field::make("row_id", DataType::uint64()), Field::make("partition", DataType::uint32())},
      {ids, parts});
  auto map = load_precomputed_partitions(good, std::nullopt);
  ASSERT_TRUE(map.has_value()) << map.error();
  // The rows are (7, 1), (9, 2) and (7, 3). Row 7 occurs twice and ends up in partition 3, so the
  // map has two entries for three rows.
  EXPECT_EQ(**map, (quarn_index::PartitionMap{{7, 3}, {9, 2}}));

  struct Case {
    std::string uri;
    std::string text;
  };
  // The values 1, 2 and 3 of the signed column would fit an unsigned id, yet the type alone is
  // enough for a refusal. Its expected text stops before the type's name, so the way types are
  // printed is not pinned.
  const std::vector<Case> cases = {
      {table("no_ids", {Field::make("partition", DataType::uint32())}, {parts}),
       "malformed partition file: missing row_id column"},
      {table("no_parts", {Field::make("row_id", DataType::uint64())}, {ids}),
       "malformed partition file: missing partition column"},
      {table(
           "signed",
           {Field::make("row_id", DataType::int64()), Field::make("partition", DataType::uint32())},
           {columnar::Int64Array::from(std::vector<int64_t>{1, 2, 3}), parts}),
       "malformed partition file: row_id column is"},
  };
  for (const Case& c : cases) {
    auto refused = load_precomputed_partitions(c.uri, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
    EXPECT_THAT(refused.error().text(), StartsWith(c.text));
  }
}

// ---- the partition writer ----

// One chunk stream: per partition in ascending order one batch of its rows, codes of m
// bytes each equal to the row id.
quarn_index::BatchStream chunk_stream(std::vector<std::pair<uint32_t, std::vector<uint64_t>>> parts,
                                      int32_t m) {
  using columnar::DataType;
  using columnar::Field;
  std::vector<columnar::RecordBatchRef> batches;
  // Each entry becomes one batch whose rows all carry the same partition id. Nothing is sorted
  // here, so the caller has to list the partitions in ascending order.
  for (auto& [partition, ids] : parts) {
    std::vector<uint8_t> codes;
    // Only the low byte of the id is kept, so test ids must stay below 256 if a code is to
    // identify its row. Row 10 with m = 2 gets the bytes 10, 10.
    for (uint64_t id : ids) codes.insert(codes.end(), size_t(m), uint8_t(id));
    auto code_list =
        quarn_index::fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), m)
            .value();
    auto schema = columnar::Schema::make({Field::make("__ivf_part_id", DataType::uint32()),
                                          Field::make("_rowid", DataType::uint64()),
                                          Field::make("__pq_code", code_list->type())});
    const int64_t rows = int64_t(ids.size());
    batches.push_back(*columnar::RecordBatch::make(
        schema,
        {columnar::UInt32Array::from(std::vector<uint32_t>(ids.size(), partition)),
         columnar::UInt64Array::from(std::vector<uint64_t>(ids)), code_list},
        rows));
  }
  return quarn_index::BatchStream::from_values(std::move(batches));
}

// Calls the writer directly with shapes small enough to work out a page by hand: with kM = 2 a row
// takes 2 code bytes and 8 id bytes, 10 in all. The four rows of the dataset are not what ends up
// in the pages. It supplies the object store, the base path and a vector column on which
// existing() can open its legacy indices.
class PqPartitionWriterTest : public VectorBuildTest {
 protected:
  static constexpr int32_t kM = 2;
  static constexpr int32_t kDim = 4;

  void SetUp() override {
    VectorBuildTest::SetUp();
    // The column name must match the one existing() passes to open_vector_index.
    Vectors data = random_vectors(4, kDim, 0, "embedding");
    dataset_ = write(data.batch->schema(), {data.batch});
  }
  // The number of centroids carries the number of partitions. They can all be zero because the
  // rows given to write_pq_partitions already name their partition. Offsets and lengths are left
  // for the writer to fill in.
  quarn_index::IvfModel model(size_t partitions) const {
    quarn_index::IvfModel ivf;
    ivf.centroids =
        quarn_index::fixed_size_list_from_values(
            columnar::Float32Array::from(std::vector<float>(partitions * kDim, 0.f)), kDim)
            .value();
    return ivf;
  }
  // A legacy index over the three partitions of `model(3)`, rows in the first two, codes
  // equal to their row ids.
  std::shared_ptr<const LegacyIVFIndex> existing(std::vector<uint64_t> p0,
                                                 std::vector<uint64_t> p1) {
    // The quantizer only has to have the right shape, 256 codes of kDim floats. The codes are
    // handed over ready-made, so nothing is trained or encoded with this zero codebook.
    quarn_index::ProductQuantizer pq;
    pq.num_sub_vectors = kM;
    pq.num_bits = 8;
    pq.dimension = kDim;
    pq.codebook = quarn_index::fixed_size_list_from_values(
                      columnar::Float32Array::from(std::vector<float>(256 * kDim, 0.f)), kDim)
                      .value();
    // Three entries, to match model(3); the last one stays empty because only p0 and p1 are filled
    // in.
    std::vector<testing::LegacyPartition> partitions(3);
    for (int p = 0; p < 2; ++p) {
      for (uint64_t id : p == 0 ? p0 : p1) {
        partitions[p].row_ids.push_back(id);
        // Distinct bytes per sub-vector, so a transposition error shows.
        partitions[p].codes.insert(partitions[p].codes.end(), {uint8_t(id), uint8_t(id + 100)});
      }
    }
    const std::string uuid = base::Uuid::new_v4().to_string();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(testing::write_ivf_pq_index(*dataset_, uuid, model(3).centroids, pq,
                                            DistanceType::L2, partitions)
                    .has_value());
    auto opened = open_vector_index(*dataset_, "embedding", uuid);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    // Gives a null pointer if the opened index is not of the legacy class, so callers check the
    // result before they use it.
    return std::dynamic_pointer_cast<const LegacyIVFIndex>(*opened);
  }
  // Writes to the object "pages" under the dataset's base. Call shutdown on the writer before
  // reading it back with pages(), so that the object is complete.
  std::unique_ptr<quarn_io::ObjectWriter> writer() {
    return quarn_io::ObjectWriter::create(*dataset_->object_store, dataset_->base.child("pages"))
        .value();
  }
  std::string pages() const { return file_bytes(dir_ / "pages"); }

  DatasetPtr dataset_;
};

// No rows at all: every partition gets length 0 at the writer's position, and is logged.
TEST_F(PqPartitionWriterTest, EmptyPartitionsWriteNothing) {
  auto out = writer();
  quarn_index::IvfModel ivf = model(3);
  base::LogCapture logs(base::LevelFilter::Info);
  // nullopt means that there are no shuffled rows, which is allowed. A chunk stream that is
  // present but has no batch is refused, as a later test shows.
  ASSERT_TRUE(write_pq_partitions(*out, ivf, std::nullopt, {}).has_value());
  EXPECT_EQ(ivf.offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{0, 0, 0}));
  for (int p = 0; p < 3; ++p) {
    EXPECT_TRUE(logs.contains(fmt::format("Wrote partition {} in ", p)));
  }
  ASSERT_TRUE(out->shutdown().has_value());
  EXPECT_EQ(pages(), "");
}

// Rows of index 1, then of index 2, then the shuffled ones, codes row-major, then row ids;
// n rows take n × (m + 8) bytes; a partition without rows has the next one's offset.
TEST_F(PqPartitionWriterTest, ExistingIndicesComeBeforeShuffledRows) {
  auto first = existing({1, 2}, {});
  auto second = existing({3}, {});
  ASSERT_TRUE(first && second);
  std::vector<quarn_index::BatchStream> streams;
  // Partition 0 occurs in both streams, so the merge has to join its rows across them. Partition 1
  // occurs in neither stream nor in the indices, which gives an empty partition between two filled
  // ones.
  streams.push_back(chunk_stream({{0, {10}}, {2, {11, 12}}}, kM));
  streams.push_back(chunk_stream({{0, {13}}}, kM));
  auto out = writer();
  quarn_index::IvfModel ivf = model(3);
  // The order of this array decides the order of the carried rows: those of `first`, then those of
  // `second`.
  const std::shared_ptr<const LegacyIVFIndex> indices[] = {first, second};
  auto written = write_pq_partitions(*out, ivf, std::move(streams), indices);
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(out->shutdown().has_value());

  // Partition 0 gets rows 1, 2 and 3 from the indices plus 10 and 13 from the streams, and
  // partition 2 gets 11 and 12. At 10 bytes a row the offsets are 0, 50 and 50, and the file ends
  // at 70.
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{5, 0, 2}));
  EXPECT_EQ(ivf.offsets, (std::vector<uint64_t>{0, 5 * (kM + 8), 5 * (kM + 8)}));
  const std::string bytes = pages();
  ASSERT_EQ(bytes.size(), size_t(7 * (kM + 8)));
  // Partition 0: codes of 1, 2, 3 (carried over), then of the shuffled rows (the merge's
  // order for one partition across streams), then the row ids in the same order.
  const std::vector<uint8_t> carried(bytes.begin(), bytes.begin() + 3 * kM);
  // Row-major codes keep the two bytes of a row together. Were the codes of the first index laid
  // out by sub-vector instead, the page would begin with 1, 2, 101, 102.
  EXPECT_EQ(carried, (std::vector<uint8_t>{1, 101, 2, 102, 3, 103}));
  std::vector<uint64_t> ids;
  // The ids of partition 0 start after the codes of its five rows, at byte 5 * 2 = 10.
  for (int r = 0; r < 5; ++r) ids.push_back(read_le<uint64_t>(bytes, 5 * kM + r * 8));
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.begin() + 3), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_THAT(std::vector<uint64_t>(ids.begin() + 3, ids.end()),
              ::testing::UnorderedElementsAre(10, 13));
  for (int r = 3; r < 5; ++r) {
    EXPECT_EQ(uint8_t(bytes[r * kM]), uint8_t(ids[r]));  // code follows its row
  }
  // Partition 2 starts at byte 50 and the codes of its two rows take 4 bytes, so its first row id
  // stands at byte 54.
  EXPECT_EQ(read_le<uint64_t>(bytes, ivf.offsets[2] + 2 * kM), 11u);
}

// A chunk stream without any batch is the merge's error.
TEST_F(PqPartitionWriterTest, AnEmptyChunkStreamIsRefused) {
  auto out = writer();
  quarn_index::IvfModel ivf = model(2);
  std::vector<quarn_index::BatchStream> empty;
  // One stream with no batch in it, as opposed to a list without streams.
  empty.push_back(quarn_index::BatchStream::from_values({}));
  auto refused = write_pq_partitions(*out, ivf, std::move(empty), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("failed to read batch: end of stream"));
}

// The stream must carry the column, then `_rowid`.
TEST_F(PqPartitionWriterTest, TheStreamMustCarryTheColumnAndRowIds) {
  using columnar::DataType;
  using columnar::Field;
  const auto vec =
      Field::make("vec", DataType::fixed_size_list(Field::make("item", DataType::float32()), kDim));
  const auto rowid = Field::make("_rowid", DataType::uint64());
  struct Case {
    std::vector<columnar::FieldRef> fields;
    std::string text;
  };
  // With neither column present it is the vector column that is reported, so it is looked up
  // before the row ids.
  const std::vector<Case> cases = {
      {{rowid}, "column vec does not exist in data stream"},
      {{}, "column vec does not exist in data stream"},
      {{vec}, "ROW ID is not set when building index partitions"},
  };
  for (const Case& c : cases) {
    auto out = writer();
    quarn_index::IvfModel ivf = model(2);
    IvfPqPartitionOptions options;
    // Covers both partitions of model(2), so the range gives no reason of its own for a refusal.
    options.partition_range = {0, 2};
    // An untrained quantizer and a stream without batches are enough here, because the schema has
    // to be refused before either of them matters.
    auto refused = build_ivf_pq_partitions(
        *out, columnar::Schema(c.fields), quarn_index::BatchStream::from_values({}), "vec", ivf,
        quarn_index::ProductQuantizer{}, DistanceType::L2, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Schema);
    EXPECT_EQ(refused.error().text(), c.text);
  }
}

// ---- through index creation ----

// 768-float rows, the first ten null, made as the database layer asks for them: one IVF
// stage of ⌊√rows⌋ partitions, 48 sub-vectors of 8 bits, L2, the legacy layout.
// Every current-layout pair through the entry: it builds, opens and finds planted rows, and
// leaves no part file behind.
TEST_F(VectorBuildTest, CurrentLayoutPairsBuildOpenAndFindPlantedRows) {
  // More than the 256 rows that training an 8-bit quantizer needs, so the PQ cases can build.
  constexpr size_t kRows = 400;
  constexpr int32_t kDim = 16;
  Vectors data = random_vectors(kRows, kDim);
  base::Random random(11);
  std::vector<uint8_t> bytes(kRows * kDim);
  for (uint8_t& b : bytes) b = uint8_t(random.next_u64());
  // The array takes a copy, since `bytes` is still needed for the query keys.
  const auto byte_list =
      *columnar::FixedSizeListArray::make(columnar::UInt8Array::from(std::vector(bytes)), kDim);
  auto schema = columnar::Schema::make({columnar::Field::make("vec", data.batch->column(0)->type()),
                                        columnar::Field::make("bytes", byte_list->type())});
  DatasetPtr dataset = write(
      schema, {*columnar::RecordBatch::make(schema, {data.batch->column(0), byte_list}, kRows)});
  HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 60;
  SQBuildParams sq;
  struct Case {
    std::vector<BuildStage> stages;
    std::string column;
    DistanceType metric;
    std::string type;
  };
  const std::vector<Case> cases = {
      {{ivf_stage(4)}, "vec", DistanceType::L2, "IVF_FLAT"},
      {{ivf_stage(4)}, "bytes", DistanceType::Hamming, "IVF_FLAT"},
      {{ivf_stage(4), pq_stage(4)}, "vec", DistanceType::L2, "IVF_PQ"},
      {{ivf_stage(4), hnsw, sq}, "vec", DistanceType::L2, "IVF_HNSW_SQ"},
      {{ivf_stage(4), hnsw, pq_stage(4)}, "vec", DistanceType::L2, "IVF_HNSW_PQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " on " + c.column);
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto built = build_vector_index(dataset, c.column, "idx", uuid,
                                    VectorIndexParams(c.stages, c.metric, IndexFormatVersion::V3));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(temp_left(), "");
    // The current layout keeps a second file beside index.idx, whereas a legacy build leaves
    // index.idx alone in the folder. Its presence shows that the requested version was the one
    // built.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "_indices" / uuid / "auxiliary.idx"));
    auto index = open_vector_index(*dataset, c.column, uuid);
    ASSERT_TRUE(index.has_value()) << index.error();
    const auto [sub_index, quantization] = (*index)->sub_index_type();
    EXPECT_EQ(quarn_index::ivf_index_type_name(sub_index, quantization), c.type);
    // One row near the start, one in the middle and the last of the 400, so a mistake at the end
    // of the row range shows as well.
    for (uint64_t planted : {7u, 200u, 399u}) {
      quarn_index::Query query;
      if (c.column == "bytes") {
        query.key = columnar::UInt8Array::from(std::vector<uint8_t>(
            bytes.begin() + planted * kDim, bytes.begin() + (planted + 1) * kDim));
      } else {
        query.key = columnar::Float32Array::from(std::vector<float>(
            data.values.begin() + planted * kDim, data.values.begin() + (planted + 1) * kDim));
      }
      // The codes of some kinds are lossy, so the planted row may rank behind others; it only has
      // to be among the ten returned. Four probes cover all four partitions, so a miss cannot come
      // from the choice of partitions.
      query.k = 10;
      query.nprobes = 4;
      query.ef = 100;
      auto found = (*index)->search(query, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error();
      // The cast gives null if the column has another type, which the check below turns into a
      // failure instead of a null access.
      auto ids = std::dynamic_pointer_cast<const columnar::UInt64Array>(
          (*found)->column_by_name("_rowid"));
      ASSERT_TRUE(ids);
      const auto values = ids->values();
      EXPECT_THAT(std::vector<uint64_t>(values.begin(), values.end()),
                  ::testing::Contains(planted));
    }
  }
}

// Scalar codes rank rows under Dot as well as under L2: the codes stand for values offset
// by the range's start, which the dot product of two rows does not cancel. Recall@10 of
// IVF_HNSW_SQ against the exact neighbours under each metric, on the same vectors and the
// same graph settings.
TEST_F(VectorBuildTest, ScalarCodesRankByDotAsWellAsByL2) {
  constexpr size_t kRows = 2000;
  constexpr int32_t kDim = 16;
  constexpr size_t kQueries = 40;
  constexpr size_t kK = 10;
  const Vectors data = random_vectors(kRows, kDim);
  DatasetPtr dataset = write(data.batch->schema(), {data.batch});
  HnswBuildParams hnsw;
  hnsw.m = 16;
  hnsw.ef_construction = 100;
  std::map<DistanceType, double> recall;
  for (DistanceType metric : {DistanceType::L2, DistanceType::Dot}) {
    SCOPED_TRACE(quarn_linalg::to_string(metric));
    const std::string uuid = base::Uuid::new_v4().to_string();
    // A single partition takes the choice of partitions out of the comparison, so that what recall
    // measures is the codes and the graph.
    auto built = build_vector_index(
        dataset, "vec", "idx", uuid,
        VectorIndexParams({ivf_stage(1), hnsw, SQBuildParams{}}, metric, IndexFormatVersion::V3));
    ASSERT_TRUE(built.has_value()) << built.error();
    auto index = open_vector_index(*dataset, "vec", uuid);
    ASSERT_TRUE(index.has_value()) << index.error();
    size_t hits = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      // The queries start from rows 0, 37, 74 and so on up to 39 * 37 = 1443, which stays below
      // kRows. The small shift below moves each key off the stored row.
      std::vector<float> key(data.values.begin() + (q * 37) * kDim,
                             data.values.begin() + (q * 37 + 1) * kDim);
      for (float& v : key) v += 0.01f;
      // The exact neighbours: smallest squared distance, or largest dot product.
      std::vector<std::pair<double, uint64_t>> scored;
      for (uint64_t row = 0; row < kRows; ++row) {
        double l2 = 0, dot = 0;
        for (int32_t d = 0; d < kDim; ++d) {
          const double v = data.values[row * kDim + size_t(d)];
          l2 += (v - key[size_t(d)]) * (v - key[size_t(d)]);
          dot += v * key[size_t(d)];
        }
        // The dot product is negated so that the smallest score is the best under both metrics and
        // one ascending sort serves both.
        scored.emplace_back(metric == DistanceType::L2 ? l2 : -dot, row);
      }
      std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
      std::set<uint64_t> exact;
      for (size_t i = 0; i < kK; ++i) exact.insert(scored[i].second);
      quarn_index::Query query;
      query.key = columnar::Float32Array::from(std::move(key));
      query.k = kK;
      query.ef = 100;
      query.metric_type = metric;
      auto found = (*index)->search(query, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error();
      auto ids = std::dynamic_pointer_cast<const columnar::UInt64Array>(
          (*found)->column_by_name("_rowid"));
      ASSERT_TRUE(ids);
      // Counts the returned ids that are among the ten exact ones. The divisor below stays at 40 *
      // 10 = 400, so a search that returns fewer than ten rows lowers the recall.
      for (uint64_t id : ids->values()) hits += exact.count(id);
    }
    recall[metric] = double(hits) / double(kQueries * kK);
  }
  // L2 is held to a fixed level first. Otherwise the two metrics could agree merely by both being
  // poor.
  EXPECT_GT(recall[DistanceType::L2], 0.9);
  EXPECT_NEAR(recall[DistanceType::Dot], recall[DistanceType::L2], 0.05)
      << "L2 " << recall[DistanceType::L2] << ", Dot " << recall[DistanceType::Dot];
}

// Every kind of vector index over a column of each float width: a kind that builds commits
// an index that answers, through the bare search and the scanner's nearest query alike, and
// finds the queried row first; a kind that does not take the width is refused with nothing
// committed. Each index's type is the one its statistics name. The values are those of half
// precision, so that every width holds the same vectors and a Float32 query is the stored row
// exactly.
TEST_F(VectorBuildTest, EveryKindOverEveryFloatWidthAnswersOrCommitsNothing) {
  constexpr size_t kRows = 600;
  constexpr int32_t kDim = 16;
  base::Random random(11);
  std::vector<float> values(kRows * kDim);
  for (float& v : values)
    v = base::half_bits_to_float(base::float_to_half_bits(float(random.next_double() * 2 - 1)));
  HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  using quarn_index::EngineIndexType;
  struct Kind {
    // Also the key into `refused` below and the start of the index name. The legacy kind therefore
    // needs a name of its own, though its type is IvfPq as well.
    std::string name;
    std::vector<BuildStage> stages;
    IndexFormatVersion version;
    EngineIndexType type;
  };
  const std::vector<Kind> kinds = {
      {"IVF_FLAT", {ivf_stage(4)}, IndexFormatVersion::V3, EngineIndexType::IvfFlat},
      {"IVF_PQ", {ivf_stage(4), pq_stage(4)}, IndexFormatVersion::V3, EngineIndexType::IvfPq},
      {"legacy IVF_PQ",
       {ivf_stage(4), pq_stage(4)},
       IndexFormatVersion::Legacy,
       EngineIndexType::IvfPq},
      {"IVF_SQ", {ivf_stage(4), SQBuildParams{}}, IndexFormatVersion::V3, EngineIndexType::IvfSq},
      {"IVF_HNSW_SQ",
       {ivf_stage(4), hnsw, SQBuildParams{}},
       IndexFormatVersion::V3,
       EngineIndexType::IvfHnswSq},
      {"IVF_HNSW_PQ",
       {ivf_stage(4), hnsw, pq_stage(4)},
       IndexFormatVersion::V3,
       EngineIndexType::IvfHnswPq},
  };
  // The refusals, by (width, kind); every other pair answers. IVF_SQ has no builder; the
  // graphs are built over single-precision vectors only.
  using columnar::TypeId;
  // Only the common start of the messages; the stage list that follows is not pinned here.
  const std::string no_sq = "Build Vector Index: invalid stages: ";
  const std::string no_graph = "Not supported: not implemented";
  // Seven of the 18 pairs of width and kind: IVF_SQ under all three widths, and the two graph
  // kinds under Float16 and Float64. A pair that is not listed must build, so a new kind or width
  // needs its refusals added here.
  const std::map<std::pair<TypeId, std::string>, std::string> refused = {
      {{TypeId::Float16, "IVF_SQ"}, no_sq},         {{TypeId::Float32, "IVF_SQ"}, no_sq},
      {{TypeId::Float64, "IVF_SQ"}, no_sq},         {{TypeId::Float16, "IVF_HNSW_SQ"}, no_graph},
      {{TypeId::Float64, "IVF_HNSW_SQ"}, no_graph}, {{TypeId::Float16, "IVF_HNSW_PQ"}, no_graph},
      {{TypeId::Float64, "IVF_HNSW_PQ"}, no_graph},
  };
  for (const columnar::TypeId width :
       {columnar::TypeId::Float16, columnar::TypeId::Float32, columnar::TypeId::Float64}) {
    columnar::ArrayRef flat;
    // The three widths are filled from the same values. The half column is given raw 16-bit
    // patterns, so each value is converted to its bits first.
    if (width == columnar::TypeId::Float16) {
      std::vector<uint16_t> bits;
      for (float v : values) bits.push_back(base::float_to_half_bits(v));
      flat = columnar::Float16Array::from(std::move(bits));
    } else if (width == columnar::TypeId::Float32) {
      flat = columnar::Float32Array::from(std::vector<float>(values));
    } else {
      flat = columnar::Float64Array::from(std::vector<double>(values.begin(), values.end()));
    }
    auto list = *columnar::FixedSizeListArray::make(flat, kDim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(kind.name + " over " + list->type().to_string());
      // A table of its own, so that the scanner finds this kind's index and no other.
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      // Held by value, because create_index commits into the object it is given, and its version
      // is compared afterwards.
      Dataset table =
          *write(schema, {*columnar::RecordBatch::make(schema, {list}, int64_t(kRows))});
      const uint64_t version = table.version();
      const std::string column = "vec";
      auto created = create_index(
          table, std::span(&column, 1), quarn_index::EngineIndexType::Vector, kind.name + "_idx",
          VectorIndexParams(kind.stages, DistanceType::L2, kind.version), false);
      const auto expected = refused.find({width, kind.name});
      // A refusal must leave nothing behind: the version stays the same, no index is listed and
      // the temporary folder is empty. There is nothing to query then, so the rest of the loop is
      // skipped.
      if (expected != refused.end()) {
        ASSERT_FALSE(created.has_value());
        EXPECT_THAT(created.error().to_string(), HasSubstr(expected->second));
        EXPECT_EQ(table.version(), version);
        EXPECT_TRUE((*load_indices(table))->empty());
        EXPECT_EQ(temp_left(), "");
        continue;
      }
      ASSERT_TRUE(created.has_value()) << created.error();
      // Moved only after the commit, so the shared dataset is the one that knows about the new
      // index.
      const auto shared = std::make_shared<const Dataset>(std::move(table));
      auto listed = load_indices(*shared);
      ASSERT_TRUE(listed.has_value() && (*listed)->size() == 1u);
      auto index =
          open_vector_index(*shared, column, base::Uuid((*listed)->front().uuid).to_string());
      ASSERT_TRUE(index.has_value()) << index.error();
      EXPECT_EQ((*index)->index_type(), kind.type);
      auto statistics = (*index)->statistics();
      ASSERT_TRUE(statistics.has_value()) << statistics.error();
      EXPECT_EQ((*statistics)["index_type"], quarn_index::to_string(kind.type));
      for (uint64_t planted : {7u, 300u, 599u}) {
        SCOPED_TRACE(::testing::Message() << "row " << planted);
        // The scanner is given this Float32 row whatever the column's width, while the bare search
        // takes a slice in the column's own type. The values were rounded to half precision
        // before, so both keys stand for the same vector.
        const std::vector<float> row(values.begin() + planted * kDim,
                                     values.begin() + (planted + 1) * kDim);
        quarn_index::Query query;
        query.key = flat->slice(int64_t(planted * kDim), kDim);
        query.k = 5;
        query.nprobes = 4;
        query.ef = 40;
        auto found = (*index)->search(query, nullptr);
        ASSERT_TRUE(found.has_value()) << found.error();
        auto ids = std::dynamic_pointer_cast<const columnar::UInt64Array>(
            (*found)->column_by_name("_rowid"));
        ASSERT_TRUE(ids && ids->length() > 0);
        EXPECT_THAT(std::vector<uint64_t>(ids->values().begin(), ids->values().end()),
                    ::testing::Contains(planted));

        auto scanner = new_dataset_scanner(shared);
        ASSERT_TRUE(scanner.has_value());
        // No stored column is projected; the row ids the check needs are requested separately on
        // the next line.
        ASSERT_TRUE(project_by_column_names(*scanner, {}).has_value());
        scanner->set_with_row_id();
        ASSERT_TRUE(
            scanner_nearest(*scanner, column, columnar::Float32Array::from(row), 5).has_value());
        // scanner->nearest describes the query that scanner_nearest has just set up, so these
        // settings have to come after that call.
        scanner->nearest->nprobes = 4;
        scanner->nearest->ef = 40;
        auto road = scanner_collect_batch(*scanner);
        ASSERT_TRUE(road.has_value()) << road.error();
        auto road_ids = std::dynamic_pointer_cast<const columnar::UInt64Array>(
            (*road)->column_by_name("_rowid"));
        ASSERT_TRUE(road_ids && road_ids->length() > 0);
        EXPECT_THAT(std::vector<uint64_t>(road_ids->values().begin(), road_ids->values().end()),
                    ::testing::Contains(planted));
      }
    }
  }
}

// The graph kinds under a prefilter that leaves a fifth or a half of the rows, every
// partition probed and refine 10, through the scanner: recall@10 against the exact nearest
// allowed rows under Dot stays within 0.02 of L2's and Cosine's on the same clustered
// vectors (queries near stored rows). A fifth of the rows walked through a graph built by
// dot distances found 0.92 of them, also with a candidate list as long as the partition.
TEST_F(VectorBuildTest, GraphKindsUnderAPrefilterRecallByDotAsByL2) {
  constexpr size_t kRows = 8000;
  // With one partition, nprobes = kPartitions searches the whole index, and a missed row is down
  // to the graph, the codes or the filter.
  constexpr uint64_t kPartitions = 1;
  constexpr int32_t kDim = 16;
  constexpr size_t kQueries = 30;
  constexpr size_t kK = 10;
  base::Random random(23);
  std::vector<float> values(kRows * kDim);
  // Points around 64 centres: rows of one cluster differ in norm, which is what a graph
  // built by dot distances links poorly.
  std::vector<float> centres(64 * kDim);
  for (float& v : centres) v = float(random.next_double() * 2 - 1);
  // Each row belongs to one randomly drawn centre and lies within 0.2 of it in every dimension.
  for (size_t i = 0; i < kRows; ++i) {
    const size_t c = size_t(random.next_u64() % 64);
    for (int32_t d = 0; d < kDim; ++d) {
      values[i * kDim + size_t(d)] =
          float(centres[c * kDim + size_t(d)] + 0.2 * (random.next_double() * 2 - 1));
    }
  }
  std::vector<int32_t> ids(kRows);
  for (size_t i = 0; i < kRows; ++i) ids[i] = int32_t(i);
  auto list = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(values)), kDim);
  auto schema =
      columnar::Schema::make({columnar::Field::make("id", columnar::DataType::int32(), false),
                              columnar::Field::make("vec", list->type())});
  DatasetPtr written = write(
      schema,
      {*columnar::RecordBatch::make(
          schema, {columnar::Int32Array::from(std::vector<int32_t>(ids)), list}, int64_t(kRows))});
  std::vector<std::vector<float>> queries(kQueries);
  // A query is a stored row shifted by 0.01 in each dimension. That row may well be one the filter
  // excludes, so the query itself need not have a close allowed neighbour.
  for (auto& query : queries) {
    const size_t row = size_t(random.next_u64() % kRows);
    for (int32_t d = 0; d < kDim; ++d) query.push_back(values[row * kDim + size_t(d)] + 0.01f);
  }
  HnswBuildParams hnsw;
  hnsw.m = 16;
  hnsw.ef_construction = 100;
  const std::vector<std::pair<std::string, std::vector<BuildStage>>> kinds = {
      {"IVF_HNSW_SQ", {ivf_stage(kPartitions), hnsw, SQBuildParams{}}},
      {"IVF_HNSW_PQ", {ivf_stage(kPartitions), hnsw, pq_stage(8)}},
  };
  // The number must agree with the text: it is the stride with which the exact scan walks the
  // allowed rows. As id equals the row number, `id % 5 = 0` allows rows 0, 5, 10 and so on, 1600
  // of 8000, and `id % 2 = 0` allows 4000.
  const std::vector<std::pair<std::string, int>> filters = {{"id % 5 = 0", 5}, {"id % 2 = 0", 2}};
  const std::vector<DistanceType> metrics = {DistanceType::L2, DistanceType::Cosine,
                                             DistanceType::Dot};
  for (const auto& [name, stages] : kinds) {
    // recall[filter][metric]
    std::vector<std::map<DistanceType, double>> recall(filters.size());
    for (DistanceType metric : metrics) {
      SCOPED_TRACE(name + " " + std::string(quarn_linalg::to_string(metric)));
      // A copy, because create_index changes the dataset it is given. `written` remains the common
      // starting point for the other metrics and kinds.
      Dataset table = *written;
      const std::string column = "vec";
      ASSERT_TRUE(create_index(table, std::span(&column, 1), quarn_index::EngineIndexType::Vector,
                               std::string("vec_idx"),
                               VectorIndexParams(stages, metric, IndexFormatVersion::V3), true)
                      .has_value());
      const auto shared = std::make_shared<const Dataset>(std::move(table));
      for (size_t f = 0; f < filters.size(); ++f) {
        const auto& [filter, every] = filters[f];
        size_t hits = 0;
        for (const std::vector<float>& key : queries) {
          std::vector<std::pair<double, uint64_t>> scored;
          for (size_t row = 0; row < kRows; row += size_t(every)) {
            double l2 = 0, dot = 0, norm = 0, key_norm = 0;
            for (int32_t d = 0; d < kDim; ++d) {
              const double v = values[row * kDim + size_t(d)];
              const double q = key[size_t(d)];
              l2 += (v - q) * (v - q);
              dot += v * q;
              norm += v * v;
              key_norm += q * q;
            }
            const double cosine = 1 - dot / std::sqrt(norm * key_norm);
            // Brings the three metrics to one direction, smaller being closer: the squared
            // distance, one minus the cosine, and the negated dot product. The row id in the pair
            // settles ties.
            scored.emplace_back(metric == DistanceType::L2       ? l2
                                : metric == DistanceType::Cosine ? cosine
                                                                 : -dot,
                                row);
          }
          std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
          std::set<uint64_t> exact;
          for (size_t i = 0; i < kK; ++i) exact.insert(scored[i].second);
          auto scanner = new_dataset_scanner(shared);
          ASSERT_TRUE(scanner.has_value());
          ASSERT_TRUE(project_by_column_names(*scanner, {"id"}).has_value());
          scanner->set_with_row_id();
          // The filter has to apply before the neighbours are picked. Applied to ten finished
          // neighbours, `id % 5 = 0` would leave only about two of them, and recall would measure
          // the filter instead of the graph.
          scanner->set_prefilter(true);
          scanner_set_filter_text(*scanner, filter);
          ASSERT_TRUE(
              scanner_nearest(*scanner, column, columnar::Float32Array::from(key), kK).has_value());
          scanner->nearest->nprobes = kPartitions;
          scanner->nearest->refine_factor = 10;
          scanner->nearest->metric_type = metric;
          auto found = scanner_collect_batch(*scanner);
          ASSERT_TRUE(found.has_value()) << found.error();
          auto rows = std::dynamic_pointer_cast<const columnar::UInt64Array>(
              (*found)->column_by_name("_rowid"));
          ASSERT_TRUE(rows);
          for (uint64_t id : rows->values()) hits += exact.count(id);
        }
        // The divisor is 30 * 10 = 300, so one missed neighbour costs about 0.0033 and the margin
        // of 0.02 below stands for six of them.
        recall[f][metric] = double(hits) / double(kQueries * kK);
      }
    }
    // Runs after the loop over the metrics, because the bounds for Dot and Cosine are relative to
    // the recall of L2 for the same kind and filter.
    for (size_t f = 0; f < filters.size(); ++f) {
      const std::string what = name + " " + filters[f].first;
      SCOPED_TRACE(what);
      auto& r = recall[f];
      // Puts the measured recalls into the test report even when the bounds hold, so a slow
      // decline can be seen before it fails.
      RecordProperty(what, fmt::format("l2 {} cosine {} dot {}", r[DistanceType::L2],
                                       r[DistanceType::Cosine], r[DistanceType::Dot]));
      EXPECT_GT(r[DistanceType::L2], 0.95);
      // The bound is one-sided: Dot may do better than L2, but not worse by more than the margin.
      EXPECT_GE(r[DistanceType::Dot], r[DistanceType::L2] - 0.02)
          << "L2 " << r[DistanceType::L2] << ", Cosine " << r[DistanceType::Cosine] << ", Dot "
          << r[DistanceType::Dot];
      EXPECT_GE(r[DistanceType::Cosine], r[DistanceType::L2] - 0.02);
    }
  }
}

class CreateVectorIndexTest : public VectorBuildTest {
 protected:
  // The conversion cuts the root down to a whole number: 300 rows give 17 partitions and 256 rows
  // give 16. The 48 sub-vectors split the 768 dimensions into pieces of 16. Both stages get 50
  // iterations in place of the helpers' 10.
  VectorIndexParams application_params(uint64_t rows) const {
    IvfBuildParams ivf = ivf_stage(uint64_t(std::sqrt(double(rows))));
    ivf.max_iters = 50;
    PQBuildParams pq = pq_stage(48);
    pq.max_iters = 50;
    return VectorIndexParams({ivf, pq}, DistanceType::L2, IndexFormatVersion::Legacy);
  }
};

TEST_F(CreateVectorIndexTest, ThreeHundredRowsGetAnIndexThatFindsThem) {
  Vectors data = random_vectors(300, 768, /*null_rows=*/10, "embedding");
  Dataset dataset = *write(data.batch->schema(), {data.batch});
  const uint64_t version = dataset.version();
  const std::string column = "embedding";
  // No index name is passed, so one is derived from the column: "embedding" becomes
  // "embedding_idx", as checked below.
  ASSERT_TRUE(create_index(dataset, std::span(&column, 1), quarn_index::EngineIndexType::Vector,
                           std::nullopt, application_params(300), false)
                  .has_value());
  EXPECT_EQ(dataset.version(), version + 1);
  auto list = load_indices(dataset);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ((*list)->size(), 1u);
  const IndexMetadata& entry = (**list)[0];
  EXPECT_EQ(entry.name, "embedding_idx");
  const std::string uuid = base::Uuid(entry.uuid).to_string();
  const LegacyFile file = parse_legacy_file(index_file(uuid));
  // 300 rows less 10 nulls leave 290, and 290 * (48 + 8) = 16240 bytes of pages.
  EXPECT_EQ(file.position, 290u * 56);  // null rows are not indexed
  EXPECT_EQ(temp_left(), "");

  auto index = open_vector_index(dataset, "embedding", uuid);
  ASSERT_TRUE(index.has_value()) << index.error();
  // Row 10 is the first row that is not null and row 299 the last row of the table. Finding them
  // shows that the row ids still count the null rows before them.
  for (uint64_t planted : {10u, 123u, 299u}) {
    quarn_index::Query query;
    query.key = columnar::Float32Array::from(std::vector<float>(
        data.values.begin() + planted * 768, data.values.begin() + (planted + 1) * 768));
    query.k = 10;
    // More than the 17 partitions of this index, so all of them are searched.
    query.nprobes = 20;
    auto found = (*index)->search(query, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error();
    auto ids =
        std::dynamic_pointer_cast<const columnar::UInt64Array>((*found)->column_by_name("_rowid"));
    ASSERT_TRUE(ids);
    const auto values = ids->values();
    EXPECT_THAT(std::vector<uint64_t>(values.begin(), values.end()), ::testing::Contains(planted));
  }
}

// The table has 256 rows, but the 10 nulls leave 246 to train on, and the quantizer needs 256. The
// count that matters is therefore the one without nulls. The failure comes during the build, so
// the version, the index list and the temporary folder must look as they did before the call.
TEST_F(CreateVectorIndexTest, TwoHundredFiftySixRowsWithNullsCommitNothing) {
  Vectors data = random_vectors(256, 768, /*null_rows=*/10, "embedding");
  Dataset dataset = *write(data.batch->schema(), {data.batch});
  const uint64_t version = dataset.version();
  const std::string column = "embedding";
  auto refused = create_index(dataset, std::span(&column, 1), quarn_index::EngineIndexType::Vector,
                              std::nullopt, application_params(256), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("Not enough rows to train PQ. Requires 256 rows but only 246 available"));
  EXPECT_EQ(dataset.version(), version);
  EXPECT_TRUE((*load_indices(dataset))->empty());
  EXPECT_EQ(temp_left(), "");
}

}  // namespace
}  // namespace quarn
