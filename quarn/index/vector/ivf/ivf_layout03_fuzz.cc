// Opens arbitrary layout-0.3 file pairs as each kind of current-layout IVF index and loads,
// searches and reads every partition of whatever opens. The first byte picks the kind; when
// its bit 3 is set the rest is a list of (file bit + u15 position, byte) patches applied to a
// small valid pair of that kind, so that the fuzzer reaches partition loads with damaged
// models, lists and rows; otherwise a u16 length cuts the rest into `index.idx` and
// `auxiliary.idx`.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-io/object_store.h"
#include "quarn/index/vector/ivf/v2.h"
#include "quarn/index/vector/ivf/v2_testing.h"
#include "quarn/index/vector/legacy_index_testing.h"

namespace {

using quarn::IvfPair;

// The order is part of the input format. A kind number indexes both this table and the list built
// by `valid_pair`, so reordering changes what a saved input exercises, and the modulus in the
// entry point must equal the number of entries here.
constexpr IvfPair kPairs[] = {IvfPair::FlatFlat, IvfPair::FlatFlatBin, IvfPair::FlatPq,
                              IvfPair::HnswSq, IvfPair::HnswPq};

struct FilePair {
  std::string index;
  std::string auxiliary;
};

// Two partitions of 4 and 2 rows of 4 dimensions.
FilePair valid_files(IvfPair pair) {
  quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
  const bool bytes = pair == IvfPair::FlatFlatBin;
  std::shared_ptr<const columnar::FixedSizeListArray> vectors;
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  if (bytes) {
    std::vector<std::uint8_t> values(24);
    // The cast wraps modulo 256, so i = 9 gives 261, which is stored as 5.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i * 29);
    vectors =
        quarn_index::fixed_size_list_from_values(columnar::UInt8Array::from(std::move(values)), 4)
            .value();
    centroids = quarn_index::fixed_size_list_from_values(
                    columnar::UInt8Array::from(std::vector<std::uint8_t>(8, 0)), 4)
                    .value();
  } else {
    std::vector<float> values(24);
    // The values cycle through seven steps from -0.5 to 0.7.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 7) * 0.2f - 0.5f;
    vectors =
        quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(std::move(values)), 4)
            .value();
    centroids = quarn_index::fixed_size_list_from_values(
                    columnar::Float32Array::from({0, 0, 0, 0, 1, 1, 1, 1}), 4)
                    .value();
  }
  // A codebook of 256 entries of 4 floats is passed for every kind, not only for the PQ ones.
  std::vector<float> book(256 * 4);
  for (std::size_t i = 0; i < book.size(); ++i) book[i] = float(i % 11) * 0.1f - 0.5f;
  // The first list assigns rows to partitions: rows 2 and 4 go to partition 1 and the other four
  // to partition 0.
  auto files = quarn::testing::layout03_files(
      pair,
      quarn::testing::partition_vectors(centroids, *vectors, {0, 0, 1, 0, 1, 0},
                                        {0, 1, 2, 3, 4, 5}),
      bytes ? quarn_linalg::DistanceType::Hamming : quarn_linalg::DistanceType::L2,
      columnar::ArrayRef(columnar::Float32Array::from(std::move(book))));
  // A failure here gives two empty strings. The entry point tests for them before patching, since
  // it takes positions modulo the file size.
  if (!files || !quarn::testing::write_layout03(dataset, "u", *files)) return {};
  auto read = [&](const objstore::Path& path) {
    auto got = dataset.object_store->inner->get(path);
    return got ? std::string(got->bytes.view()) : std::string();
  };
  return {read(quarn_index::vector_index_file(dataset.base, "u")),
          read(quarn_index::vector_auxiliary_file(dataset.base, "u"))};
}

const FilePair& valid_pair(std::size_t kind) {
  // The samples of all kinds are built on the first call and kept for the life of the process. The
  // vector is deliberately not freed, so no destructor runs at exit.
  static const auto& pairs = *new std::vector<FilePair>([] {
    std::vector<FilePair> out;
    for (IvfPair pair : kPairs) out.push_back(valid_files(pair));
    return out;
  }());
  return pairs[kind];
}

void exercise(const quarn::IVFIndex& index) {
  const quarn_index::IvfModel& ivf = index.ivf();
  // Without centroids the query falls back to 4, the dimension of the sample pairs.
  std::size_t dim = ivf.centroids ? static_cast<std::size_t>(ivf.centroids->list_size()) : 4;
  // The dimension comes from the opened files, so the bound keeps the query allocation small: at
  // most 4096 floats, or 16 KiB.
  if (dim == 0 || dim > 4096) return;
  quarn_index::Query query;
  // The key's element type follows the kind: bytes for `FlatFlatBin`, floats for the others.
  if (index.pair() == IvfPair::FlatFlatBin) {
    query.key = columnar::UInt8Array::from(std::vector<std::uint8_t>(dim, 7));
  } else {
    query.key = columnar::Float32Array::from(std::vector<float>(dim, 0.25f));
  }
  query.k = 3;
  query.nprobes = 4;
  (void)index.search(query, nullptr);
  // The partition count also depends on the input, and the cap of 16 limits the time spent on one
  // run.
  for (std::uint64_t p = 0; p < index.num_partitions() && p < 16; ++p) {
    (void)index.ivf_load_partition(p, false);
    (void)index.search_in_partition(p, query, nullptr);
    if (auto rows = index.partition_reader(p, true)) {
      while (auto batch = rows->next()) {
      }
    }
  }
  (void)index.statistics();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The whole byte takes part in the modulus, bit 3 included. Thus 8 picks entry 3 with patches
  // and 10 picks entry 0 with patches, so every kind can be reached in both modes.
  const std::size_t kind = data[0] % 5;
  FilePair files;
  if ((data[0] & 8) != 0) {
    // This copies the shared sample, so the patches of one input don't leak into the next.
    files = valid_pair(kind);
    if (files.index.empty() || files.auxiliary.empty()) return 0;
    // Each patch takes three bytes and an incomplete one at the end is ignored: with size 6, the
    // patch at 1 is applied and the last two bytes are dropped.
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      // The word is little-endian. Bytes 05 80 make 0x8005: the top bit picks the auxiliary file
      // and the rest is position 5. The modulus wraps positions beyond a shorter file, and the
      // file's size never changes.
      const std::size_t word = std::size_t(data[i]) | std::size_t(data[i + 1]) << 8;
      std::string& target = (word & 0x8000) != 0 ? files.auxiliary : files.index;
      target[(word & 0x7fff) % target.size()] = static_cast<char>(data[i + 2]);
    }
  } else {
    const std::size_t cut = size >= 3 ? (std::size_t(data[1]) | std::size_t(data[2]) << 8) : 0;
    // Clamping to `size` keeps both the pointer and the length in range: a 2-byte input skips 2
    // bytes and leaves an empty string.
    const std::string rest(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 3),
                           size - std::min<std::size_t>(size, 3));
    // A cut beyond the data puts everything in the index file and leaves the auxiliary file empty,
    // so a cut of 500 with 10 bytes left becomes 10.
    const std::size_t at = std::min(cut, rest.size());
    files = {rest.substr(0, at), rest.substr(at)};
  }
  // Each input gets a new memory store, so no files carry over from an earlier run.
  quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
  auto& store = *dataset.object_store->inner;
  if (!store.put(quarn_index::vector_index_file(dataset.base, "u"),
                 objstore::Bytes::copy_from(files.index)) ||
      !store.put(quarn_index::vector_auxiliary_file(dataset.base, "u"),
                 objstore::Bytes::copy_from(files.auxiliary))) {
    return 0;
  }
  auto index = quarn::ivf_index_open(kPairs[kind], dataset.object_store,
                                     quarn_index::vector_index_folder(dataset.base, "u"), "u",
                                     dataset.session);
  // Failing to open is an ordinary outcome for arbitrary bytes; only an index that opened is
  // exercised.
  if (index) exercise(**index);
  return 0;
}
