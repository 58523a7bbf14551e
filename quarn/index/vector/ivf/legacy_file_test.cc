/*
 * Checks the legacy IVF_PQ file byte by byte, the metric field of its message, and the rewrite of
 * one such file into another under a row id mapping. The fixture keeps its files in a memory
 * store, and its write helper runs the page writes and then the closing call. It returns the
 * metadata with the filled model, which the tests compare with expected offsets and also hand to
 * the rewrite as its source. Codes are derived from row ids, so a byte in a page shows which row
 * it came from.
 */
#include "quarn/index/vector/ivf/legacy_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn-index/vector/index_files.h"
#include "quarn-io/encodings/page_reads.h"
#include "quarn-io/object_reader.h"
#include "quarn/index/vector/ivf/remap.h"

namespace quarn {
namespace {

using quarn_linalg::DistanceType;
namespace pb = quarn::index::pb;

constexpr size_t kM = 4;  // sub-vectors, one code byte each

// A partition's rows: ids, and codes where row r's codes are r·10 + j for sub-vector j.
struct Partition {
  std::vector<uint64_t> ids;
};

// Codes follow the row's id, not its position: id 8 at sub-vector 1 gives 81. The cast wraps once
// the sum passes 255, so id 26 starts at 260, stored as 4.
std::vector<uint8_t> codes_of(const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> codes;
  for (uint64_t id : ids) {
    for (size_t j = 0; j < kM; ++j) codes.push_back(uint8_t(id * 10 + j));
  }
  return codes;
}

class LegacyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.inner = quarn_io::new_memory_store();
    store_.scheme = "memory";
    store_.io_parallelism = 2;
  }

  // The model starts with centroids but no offsets or lengths; these are added as pages are
  // written.
  LegacyIvfPqMetadata metadata(DistanceType distance) const {
    LegacyIvfPqMetadata m;
    m.name = "embedding_idx";
    m.column = "vec";
    m.dimension = 8;
    m.dataset_version = 3;
    m.metric_type = distance;
    m.ivf.centroids = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::vector<float>(3 * 8, 0.5f)), 8);
    m.pq.num_sub_vectors = kM;
    m.pq.num_bits = 8;
    m.pq.dimension = 8;
    // The codebook has 256 rows because an 8-bit code can name 2^8 entries.
    m.pq.codebook = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::vector<float>(256 * 8, 0.25f)), 8);
    return m;
  }

  // Writes the pages of `partitions` and ends the file; the metadata gets the model.
  LegacyIvfPqMetadata write(const quarn_io::Path& path, const std::vector<Partition>& partitions,
                            DistanceType distance = DistanceType::L2) {
    LegacyIvfPqMetadata m = metadata(distance);
    auto writer = quarn_io::ObjectWriter::create(store_, path);
    EXPECT_TRUE(writer.has_value());
    for (const Partition& p : partitions) {
      const auto codes = codes_of(p.ids);
      // The page write appends to `m.ivf` itself, so the closing call below serialises the offsets
      // collected in this loop.
      EXPECT_TRUE(write_legacy_pq_page(**writer, m.ivf, kM, p.ids, codes).has_value());
    }
    auto finished = finish_legacy_ivf_pq_file(**writer, m);
    EXPECT_TRUE(finished.has_value()) << finished.error();
    return m;
  }

  std::string bytes(const quarn_io::Path& path) const {
    auto reader = quarn_io::open_object_reader(store_, path);
    EXPECT_TRUE(reader.has_value());
    auto all = (*reader)->get_all();
    EXPECT_TRUE(all.has_value());
    // The bytes are copied into a string because `all` goes away on return.
    return std::string(all->view());
  }

  pb::Index message(const quarn_io::Path& path) const {
    auto reader = quarn_io::open_object_reader(store_, path);
    auto index = quarn_index::read_index_message(**reader);
    EXPECT_TRUE(index.has_value()) << index.error();
    return *index;
  }

  quarn_io::ObjectStore store_;
  // Separate source and target paths let a test compare the rewritten file with the untouched old
  // one.
  quarn_io::Path old_ = quarn_io::Path::from("t/_indices/old/index.idx");
  quarn_io::Path new_ = quarn_io::Path::from("t/_indices/new/index.idx");
};

template <class T>
T read_le(const std::string& bytes, size_t at) {
  // Copying through memcpy allows any offset, aligned or not. The value is taken in host byte
  // order, so the little-endian fields read correctly on a little-endian host. The caller must
  // keep `at + sizeof(T)` within the file.
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

TEST_F(LegacyFileTest, PagesThenMessageThenFooter) {
  const auto m = write(old_, {{{1, 2}}, {{}}, {{7, 8, 9}}});
  // A row takes 4 code bytes and 8 id bytes, 12 in all. Two rows end at 24, the empty partition is
  // recorded there without taking space, and so the third page starts at 24 as well.
  EXPECT_EQ(m.ivf.offsets, (std::vector<uint64_t>{0, 2 * (kM + 8), 2 * (kM + 8)}));
  EXPECT_EQ(m.ivf.lengths, (std::vector<uint32_t>{2, 0, 3}));
  const std::string file = bytes(old_);
  // Five rows of 12 bytes put the end of the pages at 60.
  const size_t pages_end = 5 * (kM + 8);
  // Page 2: row-major codes, then the ids.
  EXPECT_EQ(uint8_t(file[2 * (kM + 8) + kM + 1]), 81);  // row 8, sub-vector 1
  // This is byte 24 + 12 + 8 = 44: past the codes of all three rows and past the first id, 7, to
  // the second id, 8.
  EXPECT_EQ(read_le<uint64_t>(file, 2 * (kM + 8) + 3 * kM + 8), 8u);
  const size_t footer = file.size() - 16;
  // The message's length field starts right where the pages end, with no padding between.
  EXPECT_EQ(read_le<uint64_t>(file, footer), pages_end);
  EXPECT_EQ(read_le<uint16_t>(file, footer + 8), 0);
  EXPECT_EQ(read_le<uint16_t>(file, footer + 10), 1);
  EXPECT_EQ(file.substr(footer + 12), "QVRX");
  // The length counts the message alone, so both its own 4 bytes and the 16-byte footer are left
  // out.
  EXPECT_EQ(read_le<uint32_t>(file, pages_end), footer - pages_end - 4);

  const pb::Index index = message(old_);
  EXPECT_EQ(index.name(), "embedding_idx");
  ASSERT_EQ(index.columns_size(), 1);
  EXPECT_EQ(index.columns(0), "vec");
  EXPECT_EQ(index.dataset_version(), 3u);
  const pb::VectorIndex& vector = index.vector_index();
  EXPECT_EQ(vector.spec_version(), 1u);
  EXPECT_EQ(vector.dimension(), 8u);
  // The metadata has no transforms, so IVF is stage 0 and PQ is stage 1.
  ASSERT_EQ(vector.stages_size(), 2);
  EXPECT_TRUE(vector.stages(0).has_ivf());
  EXPECT_EQ(vector.stages(0).ivf().lengths_size(), 3);
  EXPECT_TRUE(vector.stages(0).ivf().has_centroids_tensor());
  EXPECT_EQ(vector.stages(1).pq().num_sub_vectors(), kM);
  EXPECT_TRUE(vector.stages(1).pq().has_codebook_tensor());
  // The codebook is stored only as a tensor; the plain list field stays empty.
  EXPECT_EQ(vector.stages(1).pq().codebook_size(), 0);
}

TEST_F(LegacyFileTest, MetricFieldOnlyWhenNotL2) {
  for (auto [distance, code] : {std::pair{DistanceType::L2, 0}, {DistanceType::Cosine, 1}}) {
    auto index = legacy_ivf_pq_metadata_to_pb(metadata(distance));
    ASSERT_TRUE(index.has_value());
    // Clearing the metric on a copy gives the bytes of a message without that field to compare
    // with.
    pb::VectorIndex without = index->vector_index();
    without.clear_metric_type();
    EXPECT_EQ(int(index->vector_index().metric_type()), code);
    // The field is absent from the bytes exactly when the metric is L2.
    EXPECT_EQ(index->vector_index().SerializeAsString() == without.SerializeAsString(), code == 0);
  }
}

// The page step of the rewrite done by hand: reads the plain page and applies the mapping.
LegacyPageRemap remapped_by(const quarn_index::RowIdMapping& mapping) {
  // The mapping is captured by reference, so it must outlive the returned function.
  return [&mapping](const quarn_io::ReaderPtr& reader, uint64_t offset,
                    uint32_t rows) -> Result<LegacyPqPage> {
    std::vector<uint64_t> ids;
    std::vector<uint8_t> codes;
    // A partition without rows has no page, so nothing is read and two empty arrays are returned.
    if (rows > 0) {
      const auto params = quarn_core::ReadBatchParams::range_full();
      QUARN_ASSIGN_OR_RETURN(auto code_array,
                             quarn_io::read_fixed_stride_values(reader, columnar::DataType::uint8(),
                                                                offset, rows * kM, params));
      QUARN_ASSIGN_OR_RETURN(
          auto id_array, quarn_io::read_fixed_stride_values(reader, columnar::DataType::uint64(),
                                                            offset + rows * kM, rows, params));
      const auto old_codes = columnar::as<columnar::UInt8Array>(*code_array)->values();
      const auto old_ids = columnar::as<columnar::UInt64Array>(*id_array)->values();
      for (uint32_t r = 0; r < rows; ++r) {
        uint64_t id = old_ids[r];
        // There are three cases: an id absent from the mapping is kept, one mapped to no value
        // drops its row, and one mapped to a value is renumbered.
        if (auto found = mapping.find(id); found != mapping.end()) {
          if (!found->second) continue;
          id = *found->second;
        }
        ids.push_back(id);
        // Codes are copied unchanged, so a renumbered row keeps the codes made from its old id.
        codes.insert(codes.end(), old_codes.begin() + r * kM, old_codes.begin() + (r + 1) * kM);
      }
    }
    return LegacyPqPage{columnar::UInt64Array::from(std::move(ids)),
                        columnar::UInt8Array::from(std::move(codes))};
  };
}

// The model passed on must already hold the offsets and lengths of the written file, since the
// rewrite uses them to find the old pages.
LegacyIvfPqSource source_of(const LegacyIvfPqMetadata& m) {
  return {m.name, m.column, m.dataset_version, m.metric_type, m.ivf, m.pq};
}

TEST_F(LegacyFileTest, RewriteThroughTheMapping) {
  const std::vector<Partition> partitions = {{{1, 2, 3}}, {{4, 5}}, {{}}, {{6, 7}}};
  // Partitions of 3, 2, 0 and 2 rows give offsets 0, 36, 60 and 60, with the pages ending at 84.
  const auto m = write(old_, partitions);
  struct Case {
    std::string name;
    quarn_index::RowIdMapping mapping;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> lengths;
  };
  const uint64_t page_row = kM + 8;
  // Expected offsets are running sums of the remaining rows times 12. For "removed", lengths 1, 2,
  // 0, 2 give 0, 12, 36, 36; for "emptied", lengths 3, 0, 0, 2 give 0, 36, 36, 36.
  const std::vector<Case> cases = {
      // Naming no stored row changes nothing.
      {"identity", {{100, 101}}, m.ivf.offsets, m.ivf.lengths},
      // Two rows out of partition 0 and row 6 renumbered: the page is 2 rows shorter.
      {"removed",
       {{1, std::nullopt}, {3, std::nullopt}, {6, 60}},
       {0, page_row, 3 * page_row, 3 * page_row},
       {1, 2, 0, 2}},
      // Partition 1 loses every row: it keeps its entry, at the next partition's offset.
      {"emptied",
       {{4, std::nullopt}, {5, std::nullopt}},
       {0, 3 * page_row, 3 * page_row, 3 * page_row},
       {3, 0, 0, 2}},
  };
  // Every case starts from the same old file and writes to the same new path, so its checks must
  // run before the next case.
  for (const Case& c : cases) {
    auto rewritten =
        rewrite_legacy_ivf_pq_file(store_, old_, new_, source_of(m), remapped_by(c.mapping));
    ASSERT_TRUE(rewritten.has_value()) << c.name << ": " << rewritten.error();
    const pb::Ivf ivf = message(new_).vector_index().stages(0).ivf();
    EXPECT_EQ(std::vector<uint64_t>(ivf.offsets().begin(), ivf.offsets().end()), c.offsets)
        << c.name;
    EXPECT_EQ(std::vector<uint32_t>(ivf.lengths().begin(), ivf.lengths().end()), c.lengths)
        << c.name;
    const std::string file = bytes(new_);
    const std::string old_file = bytes(old_);
    if (c.name == "identity") {
      // Equality of the whole file covers the message and the footer as well as the pages.
      EXPECT_EQ(file, old_file);
    }
    if (c.name == "removed") {
      // Partition 0 holds row 2 alone; partition 3's first row is now 60 with row 6's codes.
      EXPECT_EQ(file.substr(0, kM), std::string("\x14\x15\x16\x17", 4));
      // With one row left, its id follows directly after its four codes, at byte 4.
      EXPECT_EQ(read_le<uint64_t>(file, kM), 2u);
      // The two 60s differ in origin. This one is the first code of old row 6, 6 × 10 + 0, at byte
      // 36; the next is the new id, at byte 44 after the codes of two rows.
      EXPECT_EQ(uint8_t(file[3 * page_row]), 60);
      EXPECT_EQ(read_le<uint64_t>(file, 3 * page_row + 2 * kM), 60u);
      // The message keeps its size here, so the file shrinks by just the two dropped rows, 24
      // bytes.
      EXPECT_EQ(file.size(), old_file.size() - 2 * page_row);
    }
  }
}

TEST_F(LegacyFileTest, RewriteEndsAtThePageError) {
  const auto m = write(old_, {{{1}}, {{2}}});
  int calls = 0;
  auto failing = [&](const quarn_io::ReaderPtr&, uint64_t, uint32_t) -> Result<LegacyPqPage> {
    ++calls;
    return std::unexpected(
        quarn_core::QuarnError::index("Remapping HNSW in this way not supported"));
  };
  auto rewritten = rewrite_legacy_ivf_pq_file(store_, old_, new_, source_of(m), failing);
  ASSERT_FALSE(rewritten.has_value());
  // The text of the page step's error must reach the caller unchanged.
  EXPECT_EQ(rewritten.error().text(), "Remapping HNSW in this way not supported");
  // The page function passed for this source works, so the error has to come from the absent
  // quantizer.
  LegacyIvfPqSource no_pq = source_of(m);
  no_pq.pq.reset();
  quarn_index::RowIdMapping none;
  auto not_pq = rewrite_legacy_ivf_pq_file(store_, old_, new_, no_pq, remapped_by(none));
  ASSERT_FALSE(not_pq.has_value());
  EXPECT_EQ(not_pq.error().kind(), quarn_core::QuarnErrorKind::NotSupported);
  // The fatal check protects the dereference on the next line.
  ASSERT_NE(not_pq.error().held_error(), nullptr);
  EXPECT_EQ(not_pq.error().held_error()->display(), "Remapping a non-pq sub-index");
}

}  // namespace
}  // namespace quarn
