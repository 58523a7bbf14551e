/*
 * Adapts columnar arrays to the span-based distance, multivector and normalisation functions, and
 * wraps their output in new arrays. A switch on the runtime element type picks a template
 * instance; that instance views the array buffers as typed spans, runs the span function and
 * builds the result. The pairwise functions share one path, float_batch then typed_batch then
 * finish, and differ in their error texts and the callable they pass; Hamming enters at
 * typed_batch, having one element type. Expected failures, from type checks, span functions or
 * array construction, come back as error results. The functions keep no state between calls.
 */
#include "quarn-linalg/distance_arrow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quarn-linalg/distance_batch.h"

namespace quarn_linalg {
namespace {

using columnar::Array;
using columnar::DataType;
using columnar::FixedSizeListArray;
using columnar::TypeId;

// Building a result array fails only on a broken internal rule; its error is passed on.
template <class T>
Result<T> from_columnar(columnar::Result<T> result) {
  if (!result) return std::unexpected(linalg_error(result.error()));
  return std::move(*result);
}

// Float16 slots are binary16 bit patterns, which `Half` wraps one to one.
template <class T, class C>
std::span<const T> element_span(std::span<const C> values) {
  // The cast below reinterprets the buffer in place, so the element count carries over only while
  // both types have the same size.
  static_assert(sizeof(T) == sizeof(C));
  return {reinterpret_cast<const T*>(values.data()), values.size()};
}

// Maps an array class to the element type the kernels take: Half for Float16Array, whose slots are
// raw bit patterns, and the array's own CType for the rest.
template <class A>
using ElementOf =
    std::conditional_t<std::is_same_v<A, columnar::Float16Array>, Half, typename A::CType>;

// The elements of the column's own rows (the child array may hold more, before and after a
// slice), cut to whole vectors.
template <class A>
std::optional<std::span<const ElementOf<A>>> row_values(const FixedSizeListArray& batch) {
  // A null result means the child holds another element type; callers turn the empty optional into
  // their own error.
  const A* child = columnar::as<A>(*batch.values());
  if (child == nullptr) return std::nullopt;
  const auto all = element_span<ElementOf<A>>(child->values());
  const auto size = static_cast<std::size_t>(batch.list_size());
  // With offset 2, length 2 and list size 3, the span starts at element 6 and holds 6 elements.
  // Clamping start to the child's size first keeps the subtraction on the next line from wrapping;
  // a child of 10 elements would give a count of 4.
  const auto start = std::min(static_cast<std::size_t>(batch.offset()) * size, all.size());
  const auto count = std::min(static_cast<std::size_t>(batch.length()) * size, all.size() - start);
  return all.subspan(start, count);
}

// The distances as a Float32 array under the column's validity.
Result<Float32ArrayRef> finish(std::vector<float> distances, const FixedSizeListArray& batch) {
  std::optional<columnar::Bitmap> nulls = batch.nulls();
  const auto n = static_cast<std::int64_t>(distances.size());
  // The bitmap must be as long as the array it covers, so it is cut when there are fewer distances
  // than rows.
  if (nulls && nulls->length() != n) nulls = nulls->slice(0, n);
  return from_columnar(
      columnar::Float32Array::make(DataType::float32(), std::move(distances), std::move(nulls)));
}

// The messages that each float batch function gives for a query of a non-float type and
// for vectors of another element type than the query's.
struct BatchErrors {
  // Plain function pointers are enough because the lambdas below capture nothing; a text is
  // formatted only once a check has failed.
  ErrorKind kind;
  std::string (*bad_query)(const DataType& query);
  std::string (*bad_values)(const DataType& query, const DataType& values);
};

// The default branch stands for Float64: the one caller is the L2 mismatch text, reached only
// after float_batch has narrowed the query to the three float types.
std::string_view float_kind(TypeId id) {
  switch (id) {
    case TypeId::Float16:
      return "float16";
    case TypeId::Float32:
      return "float32";
    default:
      return "float64";
  }
}

// Needs A to match both arrays. The query is tested first, so when both types are wrong the error
// names the query.
template <class A, class Run>
Result<Float32ArrayRef> typed_batch(const Array& query, const FixedSizeListArray& batch,
                                    const BatchErrors& errors, Run run) {
  const A* typed_query = columnar::as<A>(query);
  const std::optional<std::span<const ElementOf<A>>> values = row_values<A>(batch);
  if (typed_query == nullptr) {
    return make_error(errors.kind, errors.bad_query(query.type()));
  }
  if (!values) {
    return make_error(errors.kind, errors.bad_values(query.type(), batch.values()->type()));
  }
  // Query length and list size are not compared here: run receives both and its error is passed on
  // unchanged.
  Result<std::vector<float>> distances = run(element_span<ElementOf<A>>(typed_query->values()),
                                             *values, static_cast<std::size_t>(batch.list_size()));
  if (!distances) return std::unexpected(std::move(distances).error());
  return finish(std::move(*distances), batch);
}

// Run must be callable for each float element type, as the switch instantiates typed_batch for all
// three; hence the generic lambdas at the call sites. The query's type alone picks the instance,
// and the vectors are then held to it.
template <class Run>
Result<Float32ArrayRef> float_batch(const Array& query, const FixedSizeListArray& batch,
                                    const BatchErrors& errors, Run run) {
  switch (query.type().id()) {
    case TypeId::Float16:
      return typed_batch<columnar::Float16Array>(query, batch, errors, run);
    case TypeId::Float32:
      return typed_batch<columnar::Float32Array>(query, batch, errors, run);
    case TypeId::Float64:
      return typed_batch<columnar::Float64Array>(query, batch, errors, run);
    default:
      return make_error(errors.kind, errors.bad_query(query.type()));
  }
}

// L2 refusals are of kind Compute, while the other distances use InvalidArgument, so callers that
// test the kind see a difference.
const BatchErrors kL2Errors = {
    ErrorKind::Compute,
    [](const DataType& q) { return fmt::format("Unsupported data type: {}", q.to_string()); },
    [](const DataType& q, const DataType& v) {
      // A Float32 query puts "float32" on the left, while the right side is the vectors' full type
      // text.
      return fmt::format("Cannot downcast to the same type: {} != {}", float_kind(q.id()),
                         v.to_string());
    },
};

const BatchErrors kCosineErrors = {
    ErrorKind::InvalidArgument,
    [](const DataType& q) { return fmt::format("Unsupported data type {}", q.to_string()); },
    [](const DataType&, const DataType& v) {
      return fmt::format("Unsupported data type {}", v.to_string());
    },
};

const BatchErrors kDotErrors = {
    ErrorKind::InvalidArgument,
    [](const DataType& q) { return fmt::format("Unsupported data type: {}", q.to_string()); },
    [](const DataType& q, const DataType& v) {
      return fmt::format("Invalid type: expect {} got {}", q.to_string(), v.to_string());
    },
};

// Hamming reads the same texts as dot.
const BatchErrors& kHammingErrors = kDotErrors;

// ---- Multivector --------------------------------------------------------------------------

template <class ListA, class A>
Result<Float32ArrayRef> typed_multivec(const Array& query, const ListA& documents,
                                       DistanceType type) {
  using T = ElementOf<A>;
  // The row_values call below already applies the vector array's own offset, so document offsets
  // are counted from the first vector of that slice.
  const auto* vectors = columnar::as<FixedSizeListArray>(*documents.values());
  const std::optional<std::span<const T>> values = vectors ? row_values<A>(*vectors) : std::nullopt;
  if (!values) {
    // Reading value_field() of the child is sound because multivec_distance has already required a
    // fixed-size-list child.
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("document vectors are {} but the query is {}",
                                  documents.values()->type().value_field()->type().to_string(),
                                  query.type().to_string()));
  }
  // vectors cannot be null here, since a null pointer leaves values empty and has returned above.
  const auto dimension = static_cast<std::size_t>(vectors->list_size());
  std::vector<DocumentRow<T>> rows;
  rows.reserve(static_cast<std::size_t>(documents.length()));
  for (std::int64_t i = 0; i < documents.length(); ++i) {
    // A null document keeps its place as an empty optional, so scores stay aligned with rows. A
    // valid document without vectors becomes an empty span instead.
    if (documents.is_null(i)) {
      rows.emplace_back(std::nullopt);
      continue;
    }
    // Offsets and lengths count vectors, and the spans count elements: at dimension 4, offset 2
    // and length 3 give first 8 and count 12, which needs at least 20 values.
    const auto first = static_cast<std::size_t>(documents.value_offset(i)) * dimension;
    const auto count = static_cast<std::size_t>(documents.value_length(i)) * dimension;
    // Testing first before subtracting keeps the right-hand side from wrapping, and avoids the sum
    // first + count, which could overflow.
    if (first > values->size() || count > values->size() - first) {
      return make_error(ErrorKind::InvalidArgument, "document offsets exceed the vectors");
    }
    rows.emplace_back(values->subspan(first, count));
  }
  // The unchecked cast relies on multivec_of having chosen A from the query's type id.
  const A& typed_query = static_cast<const A&>(query);
  Result<std::vector<float>> scores =
      multivec_distance(element_span<T>(typed_query.values()),
                        std::span<const DocumentRow<T>>(rows), dimension, type);
  if (!scores) return std::unexpected(std::move(scores).error());
  // Unlike finish, this passes no validity bitmap, so a null document is not marked null in the
  // result.
  return from_columnar(columnar::Float32Array::make(DataType::float32(), std::move(*scores)));
}

// ListA fixes the offset width and the query's type fixes A, giving one instance per pair. UInt8
// is accepted here beside the floats, and the distance type goes through unchanged.
template <class ListA>
Result<Float32ArrayRef> multivec_of(const Array& query, const ListA& documents, DistanceType type) {
  switch (query.type().id()) {
    case TypeId::UInt8:
      return typed_multivec<ListA, columnar::UInt8Array>(query, documents, type);
    case TypeId::Float16:
      return typed_multivec<ListA, columnar::Float16Array>(query, documents, type);
    case TypeId::Float32:
      return typed_multivec<ListA, columnar::Float32Array>(query, documents, type);
    case TypeId::Float64:
      return typed_multivec<ListA, columnar::Float64Array>(query, documents, type);
    default:
      return make_error(ErrorKind::InvalidArgument, "query must be a float array or binary array");
  }
}

// ---- Normalisation ------------------------------------------------------------------------

template <class A>
Result<std::shared_ptr<const FixedSizeListArray>> typed_normalize(
    const FixedSizeListArray& vectors) {
  using T = ElementOf<A>;
  const std::optional<std::span<const T>> values = row_values<A>(vectors);
  // normalize_fsl picks A from the child's own type, so the fallback to an empty span is not
  // expected to be taken.
  Result<std::vector<T>> normalized = normalize_vectors(
      values.value_or(std::span<const T>()), static_cast<std::size_t>(vectors.list_size()));
  if (!normalized) return std::unexpected(std::move(normalized).error());
  // The result is copied bytewise into the array's storage type, which for Float16 turns Half
  // values back into bit patterns without conversion. The byte count assumes T and CType are
  // equally large.
  std::vector<typename A::CType> cells(normalized->size());
  std::memcpy(cells.data(), normalized->data(), cells.size() * sizeof(T));
  auto child = A::from(std::move(cells));
  // The new child holds only the rows of the input's slice, so the result starts at offset 0
  // whatever the input's offset.
  return from_columnar(FixedSizeListArray::make(std::move(child), vectors.list_size()));
}

}  // namespace

// The lambda's three-argument call resolves to the span overload of the same name, so this does
// not recurse. The cosine, dot and Hamming functions below work alike.
Result<Float32ArrayRef> l2_distance_batch(const Array& query, const FixedSizeListArray& batch) {
  return float_batch(query, batch, kL2Errors,
                     [](auto q, auto v, std::size_t d) { return l2_distance_batch(q, v, d); });
}

Result<Float32ArrayRef> cosine_distance_batch(const Array& query, const FixedSizeListArray& batch) {
  return float_batch(query, batch, kCosineErrors,
                     [](auto q, auto v, std::size_t d) { return cosine_distance_batch(q, v, d); });
}

Result<Float32ArrayRef> dot_distance_batch(const Array& query, const FixedSizeListArray& batch) {
  return float_batch(query, batch, kDotErrors,
                     [](auto q, auto v, std::size_t d) { return dot_distance_batch(q, v, d); });
}

Result<Float32ArrayRef> hamming_distance_batch(const Array& query,
                                               const FixedSizeListArray& batch) {
  // Hamming skips float_batch, so the query's type is tested here; the vectors' type is still
  // tested in typed_batch.
  if (query.type().id() != TypeId::UInt8) {
    return make_error(ErrorKind::InvalidArgument, kHammingErrors.bad_query(query.type()));
  }
  return typed_batch<columnar::UInt8Array>(
      query, batch, kHammingErrors,
      [](auto q, auto v, std::size_t d) { return hamming_distance_batch(q, v, d); });
}

// A value outside the enumeration (cast from a corrupt byte) cannot index past the table.
ArrowBatchFn arrow_batch_func(DistanceType type) {
  // Entries must follow the ordinals of DistanceType, as a reordering would compile and silently
  // pick another distance. The element type ArrowBatchFn selects the columnar overload of each
  // name.
  static constexpr std::array<ArrowBatchFn, 4> kTable = {
      &l2_distance_batch, &cosine_distance_batch, &dot_distance_batch, &hamming_distance_batch};
  // The mask works because the table has exactly four entries: ordinals 0 to 3 are unchanged, and
  // a stray 5 becomes 1, the cosine entry.
  return kTable[static_cast<std::size_t>(type) & 3];
}

Result<Float32ArrayRef> multivec_distance(const Array& query, const Array& documents,
                                          DistanceType type) {
  const DataType& list_type = documents.type();
  const bool is_list = list_type.id() == TypeId::List || list_type.id() == TypeId::LargeList;
  // is_list is tested first so that value_field() is read only on a list type.
  if (!is_list || list_type.value_field()->type().id() != TypeId::FixedSizeList) {
    return make_error(ErrorKind::InvalidArgument, "vectors must be a list of fixed size list");
  }
  if (const auto* list = columnar::as<columnar::ListArray>(documents)) {
    return multivec_of(query, *list, type);
  }
  // The type check above leaves LargeList as the only remaining case, which makes this cast sound.
  return multivec_of(query, static_cast<const columnar::LargeListArray&>(documents), type);
}

Result<std::shared_ptr<const FixedSizeListArray>> normalize_fsl(const FixedSizeListArray& vectors) {
  // The switch is on the child's element type, as there is no query here to choose the instance.
  const DataType& element = vectors.values()->type();
  switch (element.id()) {
    case TypeId::Float16:
      return typed_normalize<columnar::Float16Array>(vectors);
    case TypeId::Float32:
      return typed_normalize<columnar::Float32Array>(vectors);
    case TypeId::Float64:
      return typed_normalize<columnar::Float64Array>(vectors);
    default:
      return make_error(
          ErrorKind::Schema,
          fmt::format("Normalize only supports float array, got: {}", element.to_string()));
  }
}

}  // namespace quarn_linalg
