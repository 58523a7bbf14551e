// Arbitrary bytes decoded as a stored `Ivf` message and loaded as a model: refusals are
// fine, crashes are not. A loaded model with centroids is probed once, as a search would.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn-index/vector/ivf/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::index::pb::Ivf message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto model = quarn_index::ivf_model_load(message);
  if (!model || !model->centroids) return 0;
  for (std::size_t i = 0; i < model->lengths.size(); ++i) {
    (void)quarn_index::ivf_model_centroid(*model, i);
    (void)quarn_index::ivf_partition_range(*model, i);
  }
  const auto& centroids = *model->centroids;
  if (centroids.value_field()->type() == columnar::DataType::float32() &&
      centroids.list_size() > 0 && centroids.list_size() <= 4096) {
    const auto query = columnar::Float32Array::from(
        std::vector<float>(static_cast<std::size_t>(centroids.list_size()), 0.5f));
    (void)quarn_index::find_partitions(*model, *query, 4, quarn_linalg::DistanceType::L2);
  }
  return 0;
}
