/*
 * Keeps the partition layout of an IVF index, moves it to and from its protobuf message, and picks
 * the partitions that a query probes. Loading goes from schema metadata to a byte position, then
 * to a framed message and finally to ivf_model_load, which checks that offsets, lengths and
 * centroids agree in count. Searching compares one vector with each centroid: find_partitions
 * ranks partition numbers by distance, while compute_partition returns just the closest one.
 * Partition numbers are shared positions, so entry i of the offsets, the lengths and the centroid
 * rows describes the same partition.
 */
#include "quarn-index/vector/ivf/storage.h"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/columnar/compute/sort.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/json_fields.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/storage.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/framed.h"
#include "quarn-linalg/distance_batch.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;

// Log target shared by the messages that tell which stored centroid form was loaded.
constexpr std::string_view kStorageTarget = "quarn_index::vector::ivf::storage";

// The values of the centroids' own rows and the query's values, reinterpreted as T.
template <class A, class T>
std::span<const T> typed_values(const columnar::Array& array) {
  const auto* typed = columnar::as<A>(array);
  const auto values = typed->values();
  // The element count is carried over unchanged, so T must be as wide as the stored element. The
  // cast matters for Float16Array, whose values are read here as Half.
  return {reinterpret_cast<const T*>(values.data()), values.size()};
}

// Cuts out the values that belong to this list's own rows, because a sliced list may share a
// longer child array. With offset 1, length 2 and list size 3 over 9 values, start is 3 and count
// is 6. Both are clamped to the child's size, so subspan stays within its bounds.
template <class A, class T>
std::span<const T> centroid_values(const FixedSizeListArray& centroids) {
  const auto all = typed_values<A, T>(*centroids.values());
  const auto size = static_cast<std::size_t>(centroids.list_size());
  const auto start = std::min(static_cast<std::size_t>(centroids.offset()) * size, all.size());
  const auto count =
      std::min(static_cast<std::size_t>(centroids.length()) * size, all.size() - start);
  return all.subspan(start, count);
}

// Picks the distance kernel at compile time for bytes and at run time for floats. The type
// argument is ignored for bytes, and whatever is not Dot becomes L2, so find_partitions has to
// refuse unsuitable types before it calls this.
template <class A, class T>
quarn_linalg::Result<quarn_linalg::DistanceStreamPtr> centroid_distances(
    const FixedSizeListArray& centroids, const columnar::Array& query, DistanceType type) {
  const auto q = typed_values<A, T>(query);
  const auto c = centroid_values<A, T>(centroids);
  const auto dimension = static_cast<std::size_t>(centroids.list_size());
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return quarn_linalg::hamming_distance_iter_new(q, c, dimension);
  } else if (type == DistanceType::Dot) {
    return quarn_linalg::dot_distance_iter_new(q, c, dimension);
  } else {
    return quarn_linalg::l2_distance_iter_new(q, c, dimension);
  }
}

// Linear scan that keeps the smallest distance seen so far. The strict comparison lets the first
// of several equal centroids win. It is also false for NaN and for infinity, so a vector with no
// finite distance leaves the result empty.
template <class T>
std::optional<std::uint32_t> nearest(std::span<const T> centroids, std::span<const T> vector,
                                     DistanceType type) {
  // The vector's length is the divisor in the loop bound below, so an empty vector must leave
  // before it.
  if (vector.empty()) return std::nullopt;
  const std::size_t dimension = vector.size();
  float best = std::numeric_limits<float>::infinity();
  std::optional<std::uint32_t> found;
  for (std::size_t j = 0; j < centroids.size() / dimension; ++j) {
    const auto c = centroids.subspan(j * dimension, dimension);
    const float d = type == DistanceType::Dot ? quarn_linalg::dot_distance(vector, c)
                                              : quarn_linalg::l2_distance(vector, c);
    if (d < best) {
      best = d;
      found = static_cast<std::uint32_t>(j);
    }
  }
  return found;
}

}  // namespace

// The assert is the sole bounds check and disappears when NDEBUG is defined, so callers must pass
// an index below the partition count.
std::uint32_t ivf_partition_size(const IvfModel& model, std::size_t partition) {
  assert(partition < model.lengths.size());
  return model.lengths[partition];
}

RowRange ivf_partition_range(const IvfModel& model, std::size_t partition) {
  assert(partition < model.offsets.size() && partition < model.lengths.size());
  const std::uint64_t start = model.offsets[partition];
  // The sum is done in 64 bits because start is 64 bits wide. An empty partition yields start
  // equal to end.
  return {start, start + model.lengths[partition]};
}

// Offsets and lengths must grow together, since the next offset is the last offset plus the last
// length. Adding 4 rows and then 5 gives offsets 0 and 4, and a third partition would start at 9.
void ivf_model_add_partition(IvfModel& model, std::uint32_t rows) {
  const std::uint64_t offset =
      model.offsets.empty() ? 0 : model.offsets.back() + model.lengths.back();
  model.offsets.push_back(offset);
  model.lengths.push_back(rows);
}

std::optional<columnar::ArrayRef> ivf_model_centroid(const IvfModel& model, std::size_t partition) {
  // The limit is the centroid count rather than the length list, so this also works for a model
  // that has centroids but no partitions added yet.
  if (!model.centroids || partition >= static_cast<std::size_t>(model.centroids->length())) {
    return std::nullopt;
  }
  return model.centroids->value(static_cast<std::int64_t>(partition));
}

std::size_t ivf_model_memory_size(const IvfModel& model) {
  const std::size_t centroids =
      model.centroids ? static_cast<std::size_t>(model.centroids->array_memory_size()) : 0;
  // Capacity is used instead of size so that reserved but unfilled room is counted as well. The
  // factors 8 and 4 are the byte widths of the 64-bit offsets and the 32-bit lengths.
  return centroids + 8 * model.offsets.capacity() + 4 * model.lengths.capacity();
}

// The tensor field is set only when the model has centroids. ivf_model_load tests for its
// presence, so a model without centroids comes back without them.
Result<quarn::index::pb::Ivf> ivf_model_to_pb(const IvfModel& model) {
  quarn::index::pb::Ivf message;
  message.mutable_offsets()->Add(model.offsets.begin(), model.offsets.end());
  message.mutable_lengths()->Add(model.lengths.begin(), model.lengths.end());
  if (model.centroids) {
    QUARN_ASSIGN_OR_RETURN(*message.mutable_centroids_tensor(),
                           tensor_from_fixed_size_list(*model.centroids));
  }
  return message;
}

Result<IvfModel> ivf_model_load(const quarn::index::pb::Ivf& message) {
  IvfModel model;
  model.lengths.assign(message.lengths().begin(), message.lengths().end());
  // The lengths define the partition count; the centroid width, the offsets and the centroid rows
  // are all measured against it.
  const std::size_t partitions = model.lengths.size();
  // The tensor is tried first, so a message that carries both forms uses the tensor and its legacy
  // floats are not read.
  if (message.has_centroids_tensor()) {
    base::log_debug(kStorageTarget, "Ivf: loading IVF centroids from index format v2");
    QUARN_ASSIGN_OR_RETURN(model.centroids, tensor_to_fixed_size_list(message.centroids_tensor()));
  } else if (!message.centroids().empty()) {
    base::log_debug(kStorageTarget, "Ivf: loading IVF centroids from index format v1");
    const std::size_t values = static_cast<std::size_t>(message.centroids().size());
    // The width is the value count over the partition count: with no partitions, or fewer
    // values than partitions, there is none.
    const std::size_t width = partitions == 0 ? 0 : values / partitions;
    // The width is later narrowed to the 32-bit list size, so larger values are refused here.
    // Twelve values over 3 partitions give width 4, while 4 values over 5 partitions give 0 and
    // fail.
    if (width == 0 || width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return index_error(fmt::format(
          "Ivf: {} legacy centroid values do not form a centroid for each of {} partitions", values,
          partitions));
    }
    // The division above rounds down, and a remainder can surface here: 13 values over 3
    // partitions give width 4, and 13 values cannot be cut into rows of 4.
    auto list = FixedSizeListArray::make(
        columnar::Float32Array::from(std::span<const float>(message.centroids().data(), values)),
        static_cast<std::int32_t>(width));
    if (!list) return std::unexpected(quarn_core::arrow_error_to_quarn_error(list.error()));
    model.centroids = std::move(*list);
  }
  // Stored offsets are taken as written. Without them a running sum rebuilds the list, so lengths
  // 3, 5 and 2 give offsets 0, 3 and 8.
  if (!message.offsets().empty()) {
    model.offsets.assign(message.offsets().begin(), message.offsets().end());
  } else {
    // The sum is 64 bits wide because many 32-bit lengths can add up to more than 32 bits hold.
    std::uint64_t offset = 0;
    for (const std::uint32_t length : model.lengths) {
      model.offsets.push_back(offset);
      offset += length;
    }
  }
  if (model.offsets.size() != partitions) {
    return index_error(
        fmt::format("Ivf: {} offsets and {} lengths", model.offsets.size(), partitions));
  }
  // Searches take a centroid for every partition they probe.
  if (model.centroids && partitions != 0 &&
      static_cast<std::size_t>(model.centroids->length()) != partitions) {
    // This also catches legacy values that divide evenly into the wrong number of rows: 8 values
    // over 3 partitions give width 2 and therefore 4 centroids.
    return index_error(
        fmt::format("Ivf: {} centroids for {} partitions", model.centroids->length(), partitions));
  }
  return model;
}

// Accepts the position either by name in an object or as the sole element of an array. Each branch
// copies the number out before the parsed document goes out of scope.
Result<IvfMetadata> parse_ivf_metadata(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(const nlohmann::json json, parse_json_unique_keys(text));
  if (json.is_object()) {
    QUARN_ASSIGN_OR_RETURN(const nlohmann::json* position, json_member(json, "pb_position"));
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t value, json_unsigned(*position, "pb_position"));
    return IvfMetadata{value};
  }
  if (json.is_array()) {
    // An empty array is refused here too, which makes reading element 0 below valid.
    if (json.size() != 1) {
      return std::unexpected(QuarnError::arrow(fmt::format(
          "invalid length {}, expected struct IvfMetadata with 1 element", json.size())));
    }
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t value, json_unsigned(json[0], "pb_position"));
    return IvfMetadata{value};
  }
  // Strings, numbers, booleans and null end up here.
  return std::unexpected(QuarnError::arrow(
      fmt::format("invalid type: {}, expected struct IvfMetadata", json.type_name())));
}

// Follows the chain from metadata key to position to framed message, and stops at the first step
// that fails.
Result<IvfModel> load_legacy_ivf_model(const quarn_file::FileReader& reader) {
  const std::string* text = metadata_value(reader.schema().metadata, kIvfMetadataKey);
  if (text == nullptr)
    return index_error(fmt::format("{} not found during search", kIvfMetadataKey));
  auto metadata = parse_ivf_metadata(*text);
  // The error is rewrapped by hand instead of being passed on, so that it becomes an index error
  // whose text says that the metadata was at fault.
  if (!metadata) {
    return index_error(fmt::format("Failed to parse IVF metadata: {}", metadata.error().text()));
  }
  QUARN_ASSIGN_OR_RETURN(const auto message, quarn_io::read_framed_message<quarn::index::pb::Ivf>(
                                                 *reader.object_reader(), metadata->pb_position));
  return ivf_model_load(message);
}

namespace {

// Half is a class with its own conversion, whereas the other element types use an ordinary numeric
// cast.
template <class T>
float to_f32(T value) {
  if constexpr (std::is_same_v<T, Half>) {
    return value.to_float();
  } else {
    return static_cast<float>(value);
  }
}

// Row i is read at i times the list size, so the span must begin at the list's own first row. A
// null centroid ends the conversion and discards the rows gathered so far.
template <class T>
Result<std::vector<std::vector<float>>> float_lists_of(const FixedSizeListArray& centroids) {
  const auto size = static_cast<std::size_t>(centroids.list_size());
  const std::span<const T> all = vector_values<T>(centroids);
  std::vector<std::vector<float>> out;
  out.reserve(static_cast<std::size_t>(centroids.length()));
  for (std::int64_t i = 0; i < centroids.length(); ++i) {
    if (centroids.is_null(i)) return index_error("Invalid centroid");
    const auto row = all.subspan(static_cast<std::size_t>(i) * size, size);
    std::vector<float>& values = out.emplace_back();
    values.reserve(size);
    for (const T& value : row) values.push_back(to_f32(value));
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<float>>> centroids_as_float_lists(
    const FixedSizeListArray& centroids) {
  const columnar::DataType& element = centroids.values()->type();
  // Bytes are handled before the dispatch, whose fallback reports an unsupported element type.
  if (element.id() == TypeId::UInt8) return float_lists_of<std::uint8_t>(centroids);
  return dispatch_float_type(
      element.id(), [&]<class T>() { return float_lists_of<T>(centroids); },
      [&]() -> Result<std::vector<std::vector<float>>> {
        return index_error("IVF centroids must be FixedSizeList of floating number, got: " +
                           element.debug());
      });
}

// Checks everything first, then computes one distance per centroid and sorts the positions. The
// order of the checks decides which error a query with several mismatches receives.
Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(const IvfModel& model,
                                                                     const columnar::Array& query,
                                                                     std::uint32_t nprobes,
                                                                     DistanceType distance_type) {
  if (!model.centroids) return index_error("Ivf: find_partitions on a model without centroids");
  const FixedSizeListArray& centroids = *model.centroids;
  if (centroids.list_size() != query.length()) {
    return invalid_argument(fmt::format("Centroids and vectors have different dimensions: {} != {}",
                                        centroids.list_size(), query.length()));
  }
  const auto& element = centroids.value_field()->type();
  const TypeId id = element.id();
  const bool supported = id == TypeId::UInt8 || id == TypeId::Float16 || id == TypeId::Float32 ||
                         id == TypeId::Float64;
  // The declared field type, the query's type and the child array's actual type must all match,
  // because the switch below picks a cast for both arrays from this one type.
  if (!supported || element != query.type() || centroids.values()->type() != element) {
    return invalid_argument(fmt::format("Centroids and vectors have different types: {} != {}",
                                        element.to_string(), query.type().to_string()));
  }
  // Bytes go with Hamming, and floats with L2 or Dot. centroid_distances relies on this pairing
  // and does not check it again.
  const bool fits = id == TypeId::UInt8
                        ? distance_type == DistanceType::Hamming
                        : distance_type == DistanceType::L2 || distance_type == DistanceType::Dot;
  if (!fits) {
    return index_error(fmt::format("KMeans::find_partitions: {} is not supported",
                                   quarn_linalg::debug_name(distance_type)));
  }
  quarn_linalg::Result<quarn_linalg::DistanceStreamPtr> stream;
  switch (id) {
    case TypeId::UInt8:
      stream =
          centroid_distances<columnar::UInt8Array, std::uint8_t>(centroids, query, distance_type);
      break;
    case TypeId::Float16:
      stream = centroid_distances<columnar::Float16Array, Half>(centroids, query, distance_type);
      break;
    case TypeId::Float32:
      stream = centroid_distances<columnar::Float32Array, float>(centroids, query, distance_type);
      break;
    // Float64 is the only type left here, since the supported check has turned away the rest.
    default:
      stream = centroid_distances<columnar::Float64Array, double>(centroids, query, distance_type);
      break;
  }
  if (!stream) return std::unexpected(linalg_error_to_quarn_error(stream.error()));
  // Distances are collected in centroid order, so position j in this array is partition j and the
  // sorted indices need no mapping.
  const auto distances = columnar::Float32Array::from(quarn_linalg::collect(**stream));
  // The probe count acts as the sort's limit. Widening it from 32 to 64 bits keeps it from turning
  // negative.
  auto indices = columnar::compute::sort_to_indices(*distances, {}, std::int64_t{nprobes});
  if (!indices) return std::unexpected(quarn_core::arrow_error_to_quarn_error(indices.error()));
  return std::move(*indices);
}

// These overloads are plain functions so that callers can pass containers that convert to spans,
// which template deduction on nearest would not allow. Unlike find_partitions, they refuse no
// distance type: anything but Dot is measured as L2.
std::optional<std::uint32_t> compute_partition(std::span<const Half> centroids,
                                               std::span<const Half> vector,
                                               DistanceType distance_type) {
  return nearest(centroids, vector, distance_type);
}
std::optional<std::uint32_t> compute_partition(std::span<const float> centroids,
                                               std::span<const float> vector,
                                               DistanceType distance_type) {
  return nearest(centroids, vector, distance_type);
}
std::optional<std::uint32_t> compute_partition(std::span<const double> centroids,
                                               std::span<const double> vector,
                                               DistanceType distance_type) {
  return nearest(centroids, vector, distance_type);
}

const columnar::SchemaRef& partition_result_schema() {
  // The schema is allocated once and never freed, so the returned reference stays valid even while
  // other static objects are being destroyed. Initialization of a function-local static is
  // thread-safe.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(std::make_shared<const columnar::Schema>(columnar::Fields{
          columnar::Field::make("_distance", columnar::DataType::float32(), false),
          columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64(),
                                true),
      }));
  return schema;
}

}  // namespace quarn_index
