/*
 * Prepares record batches of vectors for an IVF index by running them through a list of steps. A
 * step takes a batch, finds its columns by name and returns the same batch or a new one, so order
 * matters: flattening leaves one vector per row, cosine data is normalized next, and then rows get
 * the partition id that the filter and the residual step are given. The functions at the end
 * assemble that list for a distance type and quantizer, and IvfTransformer::transform runs it
 * until a step fails.
 */
#include "quarn-index/vector/transform.h"

#include <fmt/format.h>

#include <utility>

#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/pq/transform.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_arrow.h"
#include "quarn-linalg/kmeans.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::FixedSizeListArray;
using columnar::RecordBatchRef;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;

std::string quote_text(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

std::string centroids_debug(const CentroidsRef& centroids) {
  if (!centroids) return "None";
  return fmt::format("FixedSizeListArray[{} x {}]", centroids->length(),
                     centroids->type().to_string());
}

// ---- flatten ----

const columnar::FieldRef& row_id_field() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const auto* field = new columnar::FieldRef(
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), DataType::uint64(), false));
  return *field;
}

// The vectors of the valid rows and their row ids, rows in order.
template <class List>
Result<RecordBatchRef> flatten_list(const List& list, const columnar::UInt64Array& row_ids,
                                    const std::string& column) {
  // Entries row and row + 1 bound a row's vectors in the child array. Offsets [0, 2, 2, 5] with
  // row ids 7, 8, 9 give ids 7, 7, 9, 9, 9 and positions 0 to 4; the empty row 8 leaves no output.
  const auto offsets = list.value_offsets();
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> positions;
  // Holds while the kept positions form one unbroken run starting at offsets[0], so that the
  // vectors can be taken as a single slice instead of being gathered one by one.
  bool contiguous = true;
  for (std::int64_t row = 0; row < list.length(); ++row) {
    const auto start = static_cast<std::uint64_t>(offsets[row]);
    const auto end = static_cast<std::uint64_t>(offsets[row + 1]);
    if (list.is_null(row)) {
      // A null row may still cover child vectors. With offsets [0, 2, 3, 5] and row 1 null, the
      // positions are 0, 1, 3, 4; a slice of four would bring in vector 2 and lose vector 4, so
      // such a list has to go through take.
      contiguous = contiguous && start == end;
      continue;
    }
    for (std::uint64_t v = start; v < end; ++v) {
      ids.push_back(row_ids.value(row));
      positions.push_back(v);
    }
  }
  ArrayRef vectors;
  if (contiguous) {
    // The first offset need not be 0, as in a sliced list. With no rows the offsets are not read
    // at all.
    const std::int64_t first = list.length() == 0 ? 0 : offsets[0];
    vectors = list.values()->slice(first, static_cast<std::int64_t>(positions.size()));
  } else {
    QUARN_ASSIGN_OR_RETURN(
        vectors, columnar::compute::take(*list.values(),
                                         *columnar::UInt64Array::from(std::move(positions))));
  }
  // Only the row id and the vectors go on. Other columns of the batch are dropped, as their rows
  // no longer match the flattened ones.
  auto schema = columnar::Schema::make(
      {row_id_field(), columnar::Field::make(column, vectors->type(), true)});
  QUARN_ASSIGN_OR_RETURN(
      auto out, columnar::RecordBatch::make(
                    std::move(schema), {columnar::UInt64Array::from(std::move(ids)), vectors}));
  return out;
}

// ---- partitions ----

template <class T>
quarn_linalg::Result<quarn_linalg::MembershipAndLoss> membership(
    const FixedSizeListArray& centroids, const FixedSizeListArray& vectors, DistanceType type) {
  // Both value arrays are passed flat, so the list size of the vectors is what divides centroids
  // as well as vectors into rows.
  return quarn_linalg::compute_membership_and_loss(
      vector_values<T>(centroids), vector_values<T>(vectors),
      static_cast<std::size_t>(vectors.list_size()), type);
}

Result<std::shared_ptr<const columnar::UInt32Array>> partition_ids(
    const FixedSizeListArray& centroids, const FixedSizeListArray& vectors, DistanceType type) {
  // The centroids' element type selects the C++ type for both arrays, so the caller must have
  // checked that they agree. UInt8 is handled apart from the float dispatch, whose last argument
  // answers for types it does not cover.
  const DataType& element = centroids.value_field()->type();
  quarn_linalg::Result<quarn_linalg::MembershipAndLoss> assigned =
      element.id() == TypeId::UInt8
          ? membership<std::uint8_t>(centroids, vectors, type)
          : dispatch_float_type(
                element.id(), [&]<class T>() { return membership<T>(centroids, vectors, type); },
                []() -> quarn_linalg::Result<quarn_linalg::MembershipAndLoss> {
                  return quarn_linalg::make_error(quarn_linalg::ErrorKind::InvalidArgument,
                                                  "failed to compute partitions");
                });
  if (!assigned) return std::unexpected(linalg_error_to_quarn_error(assigned.error()));
  // An entry without a value becomes a null partition id in the resulting column.
  std::vector<std::optional<std::uint32_t>> ids(std::move(assigned->membership));
  // A null row's values are unspecified, so it has no partition whatever they are nearest.
  for (std::size_t row = 0; row < ids.size(); ++row) {
    if (vectors.is_null(static_cast<std::int64_t>(row))) ids[row].reset();
  }
  return columnar::UInt32Array::from(std::span<const std::optional<std::uint32_t>>(ids));
}

bool vector_element_supported(const DataType& element) {
  return element.id() == TypeId::UInt8 || is_float_element(element);
}

}  // namespace

// ---- Flatten ----

std::string Flatten::debug() const {
  // Doubled braces are fmt's escape for a literal brace: a column named vec prints as Flatten {
  // column: "vec" }.
  return fmt::format("Flatten {{ column: {} }}", quote_text(column_));
}

Result<RecordBatchRef> Flatten::transform(const RecordBatchRef& batch) const {
  const ArrayRef column = batch->column_by_name(column_);
  if (!column)
    return index_error(fmt::format("Flatten: column {} not found in RecordBatch", column_));
  const DataType& type = column->type();
  // One vector per row already: the batch passes through with all its columns and needs no row id
  // column.
  if (type.id() == TypeId::FixedSizeList) return batch;
  const bool multivector = (type.id() == TypeId::List || type.id() == TypeId::LargeList) &&
                           type.value_field()->type().id() == TypeId::FixedSizeList;
  if (!multivector) {
    return index_error(
        fmt::format("Flatten: column {} is not a vector: {}", column_, type.to_string()));
  }
  // Once a row spreads over several output rows, its id is the only link back to it, so the column
  // is required here.
  const auto row_ids =
      columnar::downcast<columnar::UInt64Array>(batch->column_by_name(quarn_core::kRowIdColumn));
  if (!row_ids) {
    return index_error(fmt::format(
        "Flatten: column {} holds several vectors per row, which needs a UInt64 {} column", column_,
        quarn_core::kRowIdColumn));
  }
  if (const auto* list = columnar::as<columnar::ListArray>(*column)) {
    return flatten_list(*list, *row_ids, column_);
  }
  // The multivector test let through only List and LargeList, so a column that is not the first
  // must be the second and this cast cannot give null.
  return flatten_list(*columnar::as<columnar::LargeListArray>(*column), *row_ids, column_);
}

// ---- NormalizeTransformer ----

std::string NormalizeTransformer::debug() const {
  return fmt::format(
      "NormalizeTransformer {{ input_column: {}, output_column: {} }}", quote_text(input_column_),
      output_column_ ? fmt::format("Some({})", quote_text(*output_column_)) : "None");
}

Result<RecordBatchRef> NormalizeTransformer::transform(const RecordBatchRef& batch) const {
  const ArrayRef column = batch->column_by_name(input_column_);
  if (!column) {
    return index_error(
        fmt::format("Normalize Transform: column {} not found in RecordBatch", input_column_));
  }
  const auto* vectors = columnar::as<FixedSizeListArray>(*column);
  if (vectors == nullptr) {
    return index_error(fmt::format("Normalize Transform: column {} is not a vector: {}",
                                   input_column_, column->type().to_string()));
  }
  auto normalized = quarn_linalg::normalize_fsl(*vectors);
  if (!normalized) return std::unexpected(linalg_error_to_quarn_error(normalized.error()));
  // The input's validity is put on the normalized values, so a null vector stays null.
  // PartitionTransformer relies on that to leave such a row without an id.
  QUARN_ASSIGN_OR_RETURN(ArrayRef result, columnar::with_nulls(*normalized, vectors->nulls()));
  // Without an output column the result takes the place of the input under the same name, so later
  // steps that look up that name read normalized vectors. Otherwise it is appended and the input
  // column stays as it was.
  if (!output_column_) {
    QUARN_ASSIGN_OR_RETURN(auto out, batch->replace_column_by_name(input_column_, result));
    return out;
  }
  QUARN_ASSIGN_OR_RETURN(
      auto out, quarn_arrow::batch_with_appended_column(
                    *batch, columnar::Field::make(*output_column_, result->type(), true), result));
  return out;
}

// ---- PartitionTransformer ----

std::string PartitionTransformer::debug() const {
  return fmt::format(
      "PartitionTransformer {{ centroids: {}, distance_type: {}, input_column: {}, "
      "output_column: {} }}",
      centroids_debug(centroids_), quarn_linalg::debug_name(distance_type_),
      quote_text(input_column_), quote_text(output_column_));
}

Result<RecordBatchRef> PartitionTransformer::transform(const RecordBatchRef& batch) const {
  // Ids that are already there are kept rather than computed again. This comes before the other
  // checks, so such a batch does not even need the vector column.
  if (batch->column_by_name(output_column_)) return batch;
  const ArrayRef column = batch->column_by_name(input_column_);
  if (!column) {
    return index_error(
        fmt::format("IvfTransformer: column {} not found in the RecordBatch", input_column_));
  }
  const auto* vectors = columnar::as<FixedSizeListArray>(*column);
  if (vectors == nullptr) {
    return index_error(fmt::format("IvfTransformer: column {} is not a FixedSizeListArray: {}",
                                   input_column_, column->type().to_string()));
  }
  // partition_ids passes on only the vectors' width. Centroids of another width would be cut into
  // rows at the wrong places, so the two must be equal before it is called.
  if (vectors->list_size() != centroids_->list_size()) {
    return invalid_argument(fmt::format("Centroids and vectors have different dimensions: {} != {}",
                                        centroids_->list_size(), vectors->list_size()));
  }
  const DataType& element = centroids_->value_field()->type();
  const DataType& vector_element = vectors->value_field()->type();
  // Compares the declared element types and also the types of the child arrays behind them.
  // partition_ids chooses the C++ type from the declared one and reads the children with it, so
  // all four have to be the same supported type.
  if (!vector_element_supported(element) || element != vector_element ||
      centroids_->values()->type() != element || vectors->values()->type() != vector_element) {
    return invalid_argument(fmt::format("Centroids and vectors have different types: {} != {}",
                                        element.to_string(), vector_element.to_string()));
  }
  QUARN_ASSIGN_OR_RETURN(auto ids, partition_ids(*centroids_, *vectors, distance_type_));
  QUARN_ASSIGN_OR_RETURN(
      auto out,
      quarn_arrow::batch_with_appended_column(
          *batch, columnar::Field::make(output_column_, DataType::uint32(), true), std::move(ids)));
  return out;
}

// ---- PartitionFilter ----

std::string PartitionFilter::debug() const {
  return fmt::format("PartitionFilter {{ column: {}, partition_range: {}..{} }}",
                     quote_text(column_), partition_range_.start, partition_range_.end);
}

Result<RecordBatchRef> PartitionFilter::transform(const RecordBatchRef& batch) const {
  const ArrayRef column = batch->column_by_name(column_);
  if (!column) {
    return index_error(
        fmt::format("PartitionFilter: column {} not found in the RecordBatch", column_));
  }
  const auto* ids = columnar::as<columnar::UInt32Array>(*column);
  if (ids == nullptr) {
    return index_error(fmt::format("PartitionFilter: column {} is not UInt32: {}", column_,
                                   column->type().to_string()));
  }
  // Rows are visited in order, so the kept ones stay in their original order.
  std::vector<std::uint32_t> positions;
  for (std::int64_t row = 0; row < ids->length(); ++row) {
    const std::uint32_t id = ids->value(row);
    // The range is half-open and a null id never passes, whatever value lies beneath it. For 2..4,
    // the ids 1, 2, null, 3, 4 keep rows 1 and 3.
    if (ids->is_valid(row) && partition_range_.start <= id && id < partition_range_.end) {
      positions.push_back(static_cast<std::uint32_t>(row));
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto out, quarn_arrow::batch_take_rows(
                                       *batch, *columnar::UInt32Array::from(std::move(positions))));
  return out;
}

// ---- IvfTransformer ----

Result<RecordBatchRef> IvfTransformer::transform(const RecordBatchRef& batch) const {
  // A separate handle, so the caller's batch stays in place while current moves from one step's
  // output to the next. With no steps the input itself is returned.
  RecordBatchRef current = batch;
  for (const auto& step : transforms) {
    QUARN_ASSIGN_OR_RETURN(current, step->transform(current));
  }
  return current;
}

namespace {

IvfTransformer partition_steps(CentroidsRef centroids, DistanceType distance_type,
                               std::string_view vector_column,
                               std::optional<PartitionRange> range) {
  IvfTransformer pipeline;
  // Copied rather than moved, because the same handle is moved into the PartitionTransformer
  // below.
  pipeline.centroids = centroids;
  pipeline.distance_type = distance_type;
  const std::string column(vector_column);
  // Goes first because the normalize and partition steps accept only a fixed-size-list column.
  pipeline.transforms.push_back(std::make_shared<Flatten>(column));
  if (distance_type == DistanceType::Cosine) {
    // With no output column the vectors are normalized in place, so the steps after this one,
    // which get the same column name, work on unit vectors.
    pipeline.transforms.push_back(std::make_shared<NormalizeTransformer>(column, std::nullopt));
  }
  // For unit vectors and unit centroids the squared L2 distance is 2 − 2·cos, so both measures
  // rank centroids alike: a cosine of 0.9 gives 0.2 and one of 0.5 gives 1. Only the partition
  // step gets the replaced type; pipeline.distance_type stays Cosine.
  const DistanceType partition_type =
      distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  pipeline.transforms.push_back(std::make_shared<PartitionTransformer>(
      std::move(centroids), partition_type, column, std::string(kPartIdColumn)));
  // Must follow the partition step, which writes the ids it reads. Steps added after it, such as
  // residuals and codes, then run on the kept rows only.
  if (range) {
    pipeline.transforms.push_back(
        std::make_shared<PartitionFilter>(std::string(kPartIdColumn), *range));
  }
  return pipeline;
}

}  // namespace

IvfTransformer ivf_transformer_for_quantizer(CentroidsRef centroids, DistanceType distance_type,
                                             std::string_view vector_column,
                                             const QuantizerKind& quantizer,
                                             std::optional<PartitionRange> range) {
  // Only a product quantizer adds to the shared steps here. It is called with with_codes false, so
  // the batch comes out with residuals where the distance type has them, but without a code
  // column.
  if (const auto* pq = std::get_if<ProductQuantizer>(&quantizer)) {
    return ivf_transformer_with_pq(std::move(centroids), distance_type, vector_column, *pq, range,
                                   false);
  }
  return partition_steps(std::move(centroids), distance_type, vector_column, range);
}

IvfTransformer ivf_transformer_with_pq(CentroidsRef centroids, DistanceType distance_type,
                                       std::string_view vector_column,
                                       const ProductQuantizer& quantizer,
                                       std::optional<PartitionRange> range, bool with_codes) {
  // The centroids are copied here because the residual step below still needs the handle.
  IvfTransformer pipeline = partition_steps(centroids, distance_type, vector_column, range);
  const std::string column(vector_column);
  // Subtracting one centroid from both query and vector leaves their difference, and so their L2
  // distance, unchanged: with centroid 3, (5 − 3) − (4 − 3) equals 5 − 4. Cosine qualifies because
  // its vectors were normalized and partitioned by L2. A dot product does change under such a
  // shift, so other types keep whole vectors.
  if (distance_type == DistanceType::L2 || distance_type == DistanceType::Cosine) {
    pipeline.transforms.push_back(std::make_shared<ResidualTransform>(
        std::move(centroids), std::string(kPartIdColumn), column));
  }
  // Comes last because the codes are made from the vector column as the earlier steps leave it.
  // Placed before the residual step, it would encode the whole vectors instead.
  if (with_codes) {
    pipeline.transforms.push_back(
        std::make_shared<PQTransformer>(quantizer, column, std::string(kPqCodeColumn)));
  }
  return pipeline;
}

}  // namespace quarn_index
