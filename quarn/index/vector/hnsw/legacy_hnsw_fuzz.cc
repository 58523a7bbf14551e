// Opens arbitrary byte pairs as a layout-0.2 `index.idx` and `auxiliary.idx` and loads and
// searches every partition of whatever opens. An input whose first byte is even is the two
// files themselves (a u32 LE length of `index.idx`, its bytes, then `auxiliary.idx`); an odd
// first byte makes the rest a list of (u16 position, byte) patches applied to a small valid
// pair, so that the fuzzer reaches partition loads with damaged graphs, models and codes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "quarn-io/object_store.h"
#include "quarn/index/vector/hnsw/legacy_hnsw_testing.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/index/vector/open.h"

namespace {

// A failed read gives an empty string instead of an error, and the fuzz entry point tests for that
// before it patches the pair.
std::string read_file(const quarn::Dataset& dataset, const objstore::Path& path) {
  auto got = dataset.object_store->inner->get(path);
  return got ? std::string(got->bytes.view()) : std::string();
}

// Three partitions (one empty) of 4-dimensional rows, 2 sub-vectors.
const std::pair<std::string, std::string>& valid_pair() {
  // Training runs once, on the first call, and each later input reuses the pair. The object is
  // never deleted, so the returned reference stays valid until the process ends.
  static const auto& pair = *new std::pair<std::string, std::string>([] {
    quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
    std::vector<float> values;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < 40; ++i) {
      // Each value is a multiple of 0.1 from 0 to 1.0: row 1 is (0.7, 1.0, 0.2, 0.5). The pattern
      // repeats every 11 rows, so the 40 rows hold many duplicates.
      for (std::size_t j = 0; j < 4; ++j) values.push_back(float((i * 7 + j * 3) % 11) * 0.1f);
      ids.push_back(i);
    }
    quarn_index::HnswBuildParams params;
    params.ef_construction = 10;
    params.max_level = 3;
    auto built = quarn::testing::train_layout02_pq_index(values, ids, 4, 2, 2,
                                                         quarn_linalg::DistanceType::L2, params);
    // The added partition has no rows and a null graph, which sends the writer through its branch
    // for empty partitions.
    built.index.partitions.emplace_back();
    std::vector<float> centroids(quarn_index::vector_values<float>(*built.index.centroids).begin(),
                                 quarn_index::vector_values<float>(*built.index.centroids).end());
    // The model needs one centroid per partition, so the 8 trained floats grow to 12. At 9.0 in
    // every dimension the new centroid lies far from the rows, which stay between 0 and 1.0.
    centroids.insert(centroids.end(), 4, 9.0f);
    built.index.centroids = quarn_index::fixed_size_list_from_values(
                                columnar::Float32Array::from(std::move(centroids)), 4)
                                .value();
    (void)quarn::testing::write_layout02_index(dataset, "u", built.index);
    return std::pair{read_file(dataset, quarn_index::vector_index_file(dataset.base, "u")),
                     read_file(dataset, quarn_index::vector_auxiliary_file(dataset.base, "u"))};
  }());
  return pair;
}

void load_all(const quarn::LegacyIVFIndex& index) {
  quarn_index::Query query;
  // The key has 4 floats to match the dimension of the valid pair. Files taken straight from the
  // input may claim another dimension, and that mismatch is exercised too.
  query.key = columnar::Float32Array::from(std::vector<float>(4, 0.25f));
  query.k = 5;
  query.nprobes = 4;
  // The partition count comes from the input, so the cap of 8 bounds the work done for one input.
  for (std::uint64_t p = 0; p < 8 && p < index.num_partitions(); ++p) {
    if (auto loaded = quarn::legacy_ivf_load_partition(index, p, false)) {
      (void)(*loaded)->search(query, nullptr);
      (void)(*loaded)->row_ids();
      // Batches are read and dropped, whether they hold rows or an error; only the end of the
      // stream stops the loop.
      if (auto rows = (*loaded)->to_batch_stream(true)) {
        while (auto batch = rows->next()) {
        }
      }
    }
  }
  (void)index.search(query, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
  std::string index_bytes;
  std::string auxiliary_bytes;
  // An empty input has no selector byte and falls to the other branch, which returns at its size
  // check.
  if (size > 0 && (data[0] & 1) != 0) {
    const auto& [index, auxiliary] = valid_pair();
    if (index.empty() || auxiliary.empty()) return 0;
    std::string both = index + auxiliary;
    // Patches are three bytes each, and one or two bytes left at the end are ignored. If two
    // patches hit the same position, the later one wins.
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      // The low byte comes first: 0x34, 0x12 is position 0x1234, or 4660. The modulo makes every
      // patch land inside the joined files.
      const std::size_t at = (std::size_t(data[i]) | std::size_t(data[i + 1]) << 8) % both.size();
      both[at] = static_cast<char>(data[i + 2]);
    }
    // Patches overwrite bytes but never change the total length, so the original size of the index
    // file still marks the split.
    index_bytes = both.substr(0, index.size());
    auxiliary_bytes = both.substr(index.size());
  } else {
    if (size < 5) return 0;
    std::uint32_t length = 0;
    // The length starts at an odd offset, so it is copied rather than read through a cast pointer.
    std::memcpy(&length, data + 1, 4);
    const std::size_t rest = size - 5;
    // A length beyond the input is cut to what is left. With 15 bytes of input, 10 remain: a
    // length of 4 gives files of 4 and 10 - 4 = 6 bytes, and a length of 1000 gives 10 and 0.
    length = static_cast<std::uint32_t>(std::min<std::size_t>(length, rest));
    index_bytes.assign(reinterpret_cast<const char*>(data + 5), length);
    auxiliary_bytes.assign(reinterpret_cast<const char*>(data + 5 + length), rest - length);
  }
  auto& store = *dataset.object_store->inner;
  if (!store
           .put(quarn_index::vector_index_file(dataset.base, "u"),
                objstore::Bytes::copy_from(index_bytes))
           .has_value() ||
      !store
           .put(quarn_index::vector_auxiliary_file(dataset.base, "u"),
                objstore::Bytes::copy_from(auxiliary_bytes))
           .has_value()) {
    return 0;
  }
  // The uuid must be the "u" under which both files were just stored.
  auto opened = quarn::open_vector_index(dataset, "v", "u");
  if (!opened) return 0;
  // The cast gives null when the input opened as another kind of index, and then nothing is
  // loaded.
  if (const auto* legacy = (*opened)->as_any().as<quarn::LegacyIVFIndex>()) load_all(*legacy);
  return 0;
}
