// Opens arbitrary bytes as a layout-0.1 `index.idx` and searches whatever opens: the whole
// index, its first partitions and their rows. An input whose first byte is odd is instead a
// list of (u16 position, byte) patches applied to a small valid IVF-PQ file, so that the
// fuzzer reaches partition loads with damaged offsets, lengths, codebooks and codes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-io/object_store.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"

namespace {

void search_all(const quarn_index::VectorIndexOps& index) {
  const quarn_index::IvfModel ivf = index.ivf_model();
  std::size_t dim = 4;
  if (ivf.centroids) dim = static_cast<std::size_t>(ivf.centroids->list_size());
  if (dim == 0 || dim > 4096) return;
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::vector<float>(dim, 0.25f));
  query.k = 5;
  query.nprobes = 8;
  (void)index.search(query, nullptr);
  query.lower_bound = 0.1f;
  query.upper_bound = 10.0f;
  for (std::uint64_t p = 0; p < 8 && p <= ivf.offsets.size(); ++p) {
    (void)index.search_in_partition(p, query, nullptr);
    if (auto rows = index.partition_reader(p, true)) {
      while (auto batch = rows->next()) {
      }
    }
  }
  (void)index.calculate_included_frags();
  (void)index.statistics();
}

// A valid file: two partitions of 3 and 2 rows, 4 dimensions, 2 sub-vectors.
const std::string& valid_file() {
  static const std::string bytes = [] {
    quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
    std::vector<float> codebook(256 * 4);
    for (std::size_t i = 0; i < codebook.size(); ++i) codebook[i] = float(i % 13) * 0.1f;
    quarn_index::ProductQuantizer pq{2, 8, 4,
                                     quarn_index::fixed_size_list_from_values(
                                         columnar::Float32Array::from(std::move(codebook)), 4)
                                         .value(),
                                     quarn_linalg::DistanceType::L2};
    auto centroids = quarn_index::fixed_size_list_from_values(
                         columnar::Float32Array::from({0, 0, 0, 0, 1, 1, 1, 1}), 4)
                         .value();
    const quarn::testing::LegacyPartition partitions[] = {{{1, 2, 3, 4, 5, 6}, {0, 1, 2}},
                                                          {{7, 8, 9, 10}, {1ull << 32, 3}}};
    (void)quarn::testing::write_ivf_pq_index(dataset, "u", centroids, pq,
                                             quarn_linalg::DistanceType::L2, partitions, 5);
    auto got = dataset.object_store->inner->get(quarn_index::vector_index_file(dataset.base, "u"));
    return got ? std::string(got->bytes.view()) : std::string();
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::Dataset dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
  const auto path = quarn_index::vector_index_file(dataset.base, "u");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1) != 0 && !valid_file().empty()) {
    bytes = valid_file();
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      const std::size_t at = (std::size_t(data[i]) | std::size_t(data[i + 1]) << 8) % bytes.size();
      bytes[at] = static_cast<char>(data[i + 2]);
    }
  }
  if (!dataset.object_store->inner->put(path, objstore::Bytes::copy_from(bytes)).has_value()) {
    return 0;
  }
  if (auto index = quarn::open_vector_index(dataset, "v", "u")) search_all(**index);
  return 0;
}
