// Arbitrary metadata, tensors and code columns handed to the partition storage loaders:
// refusals are fine, crashes and reads past a buffer are not. A storage that loads is
// scored in full, as a search would, with a query of its own dimension.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/storage.h"

namespace {

using quarn_linalg::DistanceType;

// Upper limit on a dimension that comes from the metadata, applied before a query of that length
// is allocated.
constexpr std::size_t kMaxDimension = 1024;

// Builds the two-column batch given to the loaders, with the metadata text stored under a schema
// key. A batch that cannot be formed comes back as null, and the callers then drop the input.
columnar::RecordBatchRef batch_of(std::vector<std::uint64_t> ids, const char* name,
                                  columnar::ArrayRef column, std::string metadata) {
  auto schema =
      columnar::Schema::make({columnar::Field::make("_rowid", columnar::DataType::uint64(), false),
                              columnar::Field::make(name, column->type(), true)},
                             {{"storage_metadata", std::move(metadata)}});
  auto batch =
      columnar::RecordBatch::make(schema, {columnar::UInt64Array::from(std::move(ids)), column});
  return batch ? *batch : nullptr;
}

// Makes a constant query: 0 for Float16, 0.25 for the other types. Anything but Float16 and
// Float64 falls back to Float32.
columnar::ArrayRef zeros(const columnar::DataType& type, std::size_t length) {
  switch (type.id()) {
    case columnar::TypeId::Float16:
      return columnar::Float16Array::from(std::vector<std::uint16_t>(length, 0));
    case columnar::TypeId::Float64:
      return columnar::Float64Array::from(std::vector<double>(length, 0.25));
    default:
      return columnar::Float32Array::from(std::vector<float>(length, 0.25f));
  }
}

// Drives the bulk and the per-row paths over every row of the storage. The results are discarded,
// since only crashes and bad reads matter here.
void score_all(const quarn_index::PartitionStorage& storage, const columnar::Array& query) {
  auto scorer = storage.query_scorer(query);
  // Refusing the query is an acceptable outcome, so it ends the run quietly.
  if (!scorer) return;
  (void)(*scorer)->distance_all(storage.len());
  for (std::size_t i = 0; i < storage.len(); ++i) {
    (void)(*scorer)->distance(i);
    (*scorer)->prefetch(i);
    (void)storage.row_id(i);
  }
}

// One consumed bool chooses between free text of up to 512 bytes, which exercises the parser, and
// well-formed JSON with the expected keys, which gets past it to the checks on the values.
std::string metadata_text(FuzzedDataProvider& input, bool pq) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(512);
  nlohmann::ordered_json json;
  if (pq) {
    json["codebook_position"] = 0;
    // The ranges include values that do not fit together, such as zero sub-vectors, or dimension
    // 10 with 16 sub-vectors.
    json["num_bits"] = input.ConsumeIntegralInRange<std::uint32_t>(0, 9);
    json["num_sub_vectors"] = input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    json["dimension"] = input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    // Becomes a JSON array of numbers. The bytes are arbitrary, so their count need not agree with
    // the other fields.
    json["codebook_tensor"] =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 4096));
    json["transposed"] = input.ConsumeBool();
  } else {
    json["dim"] = input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    json["num_bits"] = 8;
    // The two ends are drawn independently, so start may be greater than end.
    json["bounds"] = {{"start", input.ConsumeFloatingPoint<double>()},
                      {"end", input.ConsumeFloatingPoint<double>()}};
  }
  return json.dump();
}

}  // namespace

// Kind 0 loads product codes, 1 scalar codes and 2 flat vectors. The order in which values are
// consumed decides what an input means, so reordering these calls changes the meaning of every
// saved corpus entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int kind = input.ConsumeIntegralInRange(0, 2);
  const auto distance = input.PickValueInArray(
      {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot, DistanceType::Hamming});
  const auto width = input.ConsumeIntegralInRange<std::int32_t>(1, 64);
  const std::string metadata = metadata_text(input, kind == 0);
  auto bytes = input.ConsumeRemainingBytes<std::uint8_t>();
  // Keeps whole rows only, at one byte per code or four per float. With 100 bytes and width 8 that
  // is 12 code rows or 3 float rows, and the resize below cuts both to 96 bytes.
  const std::size_t rows = bytes.size() / std::size_t(width) / (kind == 2 ? 4 : 1);
  bytes.resize(rows * std::size_t(width) * (kind == 2 ? 4 : 1));
  std::vector<std::uint64_t> ids(rows);
  // Multiples of 7 make a row's id differ from its position, except for row 0.
  for (std::size_t r = 0; r < rows; ++r) ids[r] = r * 7;

  if (kind == 2) {
    std::vector<float> values(rows * std::size_t(width));
    // Both buffers hold rows * width * 4 bytes after the trim above. The bits are arbitrary, so
    // NaN and infinities occur among the values.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    auto vectors = quarn_index::fixed_size_list_from_values(
        columnar::Float32Array::from(std::move(values)), width);
    if (!vectors) return 0;
    auto batch = batch_of(std::move(ids), "flat", *vectors, metadata);
    if (!batch) return 0;
    auto storage = quarn_index::flat_storage_from_batch(batch, distance);
    if (storage) score_all(**storage, *zeros(columnar::DataType::float32(), std::size_t(width)));
    return 0;
  }
  auto codes =
      quarn_index::fixed_size_list_from_values(columnar::UInt8Array::from(std::move(bytes)), width);
  if (!codes) return 0;
  auto batch = batch_of(std::move(ids), kind == 0 ? "__pq_code" : "__sq_code", *codes, metadata);
  if (!batch) return 0;
  if (kind == 0) {
    auto storage = quarn_index::pq_storage_from_metadata(batch, distance);
    if (!storage) return 0;
    const auto& parts = (*storage)->parts();
    // For product codes, the width of the column counts codes, not vector elements, so the query
    // length has to come from the loaded storage and be limited first.
    if (parts.dimension > kMaxDimension) return 0;
    score_all(**storage, *zeros(parts.codebook->values()->type(), parts.dimension));
    (void)quarn_index::pq_storage_write_metadata(**storage);
  } else {
    auto storage = quarn_index::sq_storage_from_metadata(batch, distance);
    if (!storage) return 0;
    // A scalar code stands for one element, so the column width is also the query dimension.
    score_all(**storage, *zeros(columnar::DataType::float32(), std::size_t(width)));
  }
  return 0;
}
