/*
 * Turns a partition's batch, or bare vectors, into a flat storage, and turns a query or a stored
 * row into a scorer over that storage's vectors. Construction goes through one path that finds the
 * row id and vector columns and checks their types and value count, so the scorers slice the value
 * buffer without further checks. A scorer request picks the element type at run time, copies the
 * query into that type, checks its length where it came from the caller, and binds it to a
 * distance kernel. Scorers share ownership of the vector array, so they may outlive the storage
 * that made them.
 */
#include "quarn-index/vector/flat/storage.h"

#include <fmt/format.h>

#include <numeric>
#include <type_traits>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;

// The storage's own element type T (Half, float or double) read in place; the query is held
// in T, as the flat search over the table's column holds it.
template <class T>
class FloatScorer final : public DistanceScorer {
 public:
  // The value span is taken from the member `vectors_`, because the parameter of nearly the same
  // name has already been moved from by then.
  FloatScorer(std::shared_ptr<const FixedSizeListArray> vectors, std::vector<T> query,
              quarn_linalg::DistanceFn<T> kernel, bool l2)
      : vectors_(std::move(vectors)),
        values_(vector_values<T>(*vectors_)),
        query_(std::move(query)),
        kernel_(kernel),
        l2_(l2) {}

  float distance(std::size_t i) const override {
    // The query's length doubles as the row width, so it must equal the storage's dimension. With
    // length 4, row 3 is values 12 to 15.
    return kernel_(query_, values_.subspan(i * query_.size(), query_.size()));
  }
  std::vector<float> distance_all(std::size_t rows) const override {
    // The many-vector L2 loop gives the bits of one `l2_distance` per row except at the
    // widths 8 and 16, where it takes the register forms.
    const std::size_t d = query_.size();
    if constexpr (!std::is_same_v<T, float>) {
      return DistanceScorer::distance_all(rows);
    } else {
      // The bulk loop is used only for L2 on float rows. Testing `d == 0` first keeps the division
      // defined, and dividing instead of multiplying avoids overflow in `rows * d`. With 12 values
      // and d = 4, asking for 4 rows gives 3 < 4 and takes the base class's path.
      if (!l2_ || d == 8 || d == 16 || d == 0 || values_.size() / d < rows) {
        return DistanceScorer::distance_all(rows);
      }
      std::vector<float> distances(rows);
      quarn_linalg::l2_distance_many(query_, values_.first(rows * d), distances);
      return distances;
    }
  }
  void prefetch(std::size_t i) const override {
    // The pointer advances in elements of T while the length is in bytes: 8 doubles make 64 bytes.
    prefetch_lines(values_.data() + i * query_.size(), query_.size() * sizeof(T));
  }

 private:
  // Must stay declared before `values_`: members are initialised in declaration order, and the
  // span is built from this array, which also keeps its buffer alive.
  std::shared_ptr<const FixedSizeListArray> vectors_;
  std::span<const T> values_;
  std::vector<T> query_;
  quarn_linalg::DistanceFn<T> kernel_;
  // Tells `distance_all` whether the kernel is L2, since a kernel pointer alone does not say which
  // distance it computes.
  bool l2_;
};

class BinScorer final : public DistanceScorer {
 public:
  BinScorer(std::shared_ptr<const FixedSizeListArray> vectors, std::vector<std::uint8_t> query)
      : vectors_(std::move(vectors)),
        values_(vector_values<std::uint8_t>(*vectors_)),
        query_(std::move(query)) {}

  float distance(std::size_t i) const override {
    return quarn_linalg::hamming_distance(query_,
                                          values_.subspan(i * query_.size(), query_.size()));
  }
  void prefetch(std::size_t i) const override {
    prefetch_lines(values_.data() + i * query_.size(), query_.size());
  }

 private:
  std::shared_ptr<const FixedSizeListArray> vectors_;
  std::span<const std::uint8_t> values_;
  std::vector<std::uint8_t> query_;
};

// Guards the scorers' slicing: a longer or shorter query would shift each row's start, not just
// its end.
Result<void> check_query_length(std::size_t length, std::size_t dim) {
  if (length != dim) {
    return invalid_input(
        fmt::format("query of length {} for a storage of dimension {}", length, dim));
  }
  return {};
}

template <class T>
Result<DistanceScorerPtr> float_scorer(const std::shared_ptr<const FixedSizeListArray>& vectors,
                                       DistanceType distance_type, std::vector<T> query) {
  // Not every distance type has a kernel for T, so an absent one becomes an `Index` error here,
  // before a scorer exists.
  auto kernel = quarn_linalg::distance_func<T>(distance_type);
  if (!kernel) {
    return index_error(fmt::format("flat storage cannot score distance type {}", distance_type));
  }
  return std::make_unique<const FloatScorer<T>>(vectors, std::move(query), *kernel,
                                                distance_type == DistanceType::L2);
}

// One value of a float query in the storage's element type T.
template <class T, class Q>
T element_of(Q v) {
  if constexpr (std::is_same_v<T, Q>) {
    return v;
  } else if constexpr (std::is_same_v<Q, quarn_linalg::Half>) {
    // Half widens to float first; the second call then returns it as is for float or widens it
    // again for double.
    return element_of<T>(v.to_float());
  } else if constexpr (std::is_same_v<T, quarn_linalg::Half>) {
    // A double is converted to Half in one step, since going through float could round it twice.
    if constexpr (std::is_same_v<Q, double>) {
      return quarn_linalg::Half::from_double(v);
    } else {
      return quarn_linalg::Half::from_float(v);
    }
  } else {
    return static_cast<T>(v);
  }
}

// The `flat` column, checked to hold rows × dim values whose element type `accepts`.
template <class Accepts>
Result<std::shared_ptr<const FixedSizeListArray>> flat_vectors(const columnar::ArrayRef& column,
                                                               Accepts accepts,
                                                               std::string_view expected) {
  auto vectors = columnar::downcast<FixedSizeListArray>(column);
  // The null test comes first because the element type can be read only once the downcast has
  // succeeded.
  if (!vectors || !accepts(vectors->values()->type())) {
    return index_error(fmt::format("flat column of type {}, expected FixedSizeList<{}>",
                                   column->type().to_string(), expected));
  }
  const std::size_t rows = static_cast<std::size_t>(vectors->length());
  const std::size_t dim = static_cast<std::size_t>(vectors->list_size());
  const std::size_t held = static_cast<std::size_t>(vectors->values()->length());
  // The child values are not cut to a sliced list's window, so the rows start `offset * dim`
  // values in. At offset 2, dimension 4 and 3 rows, the child must hold at least 8 + 12 = 20
  // values.
  const std::size_t first = static_cast<std::size_t>(vectors->offset()) * dim;
  // `held < first` is tested before the subtraction, which is unsigned and would otherwise wrap to
  // a huge count and pass.
  if (held < first || held - first < rows * dim) {
    return index_error(
        fmt::format("flat column holds {} values for {} rows of dimension {}", held, rows, dim));
  }
  return vectors;
}

// Shared by the float and binary storages: S is the class to build, `accepts` decides which
// element types it may hold, and `expected` only words the error. The row id column is checked
// first, so a batch lacking both columns reports that one.
template <class S, class Accepts>
Result<std::shared_ptr<const S>> storage_from_batch(const columnar::RecordBatchRef& batch,
                                                    DistanceType distance_type, Accepts accepts,
                                                    std::string_view expected) {
  const auto row_id_column = batch->column_by_name(quarn_core::kRowIdColumn);
  if (!row_id_column) {
    return std::unexpected(
        QuarnError::schema(fmt::format("column {} not found", quarn_core::kRowIdColumn)));
  }
  auto row_ids = columnar::downcast<columnar::UInt64Array>(row_id_column);
  if (!row_ids) {
    return index_error(fmt::format("column {} of type {}, expected UInt64",
                                   quarn_core::kRowIdColumn, row_id_column->type().to_string()));
  }
  const auto flat_column = batch->column_by_name(kFlatColumn);
  if (!flat_column) return std::unexpected(QuarnError::schema("column flat not found"));
  QUARN_ASSIGN_OR_RETURN(auto vectors, flat_vectors(flat_column, accepts, expected));
  return std::make_shared<const S>(batch, distance_type, std::move(row_ids), std::move(vectors));
}

bool is_float32(const columnar::DataType& type) {
  return type.id() == columnar::TypeId::Float32;
}
bool is_uint8(const columnar::DataType& type) {
  return type.id() == columnar::TypeId::UInt8;
}

}  // namespace

nlohmann::json flat_metadata_to_json(const FlatQuantizer& quantizer) {
  return nlohmann::json{{"dim", quantizer.dim}};
}
nlohmann::json flat_metadata_to_json(const FlatBinQuantizer& quantizer) {
  return nlohmann::json{{"dim", quantizer.dim}};
}

Result<FlatQuantizer> expect_flat_quantizer(const QuantizerKind& quantizer) {
  if (const auto* flat = std::get_if<FlatQuantizer>(&quantizer)) return *flat;
  return invalid_input("quantizer is not FlatQuantizer");
}

Result<DistanceScorerPtr> FlatFloatStorage::query_scorer(const columnar::Array& query) const {
  // Two nested dispatches: the outer one fixes T from the stored vectors, the inner one Q from the
  // query, so a Float64 query can score Float16 rows and the reverse.
  return dispatch_float_type(
      vectors_->values()->type().id(),
      [&]<class T>() -> Result<DistanceScorerPtr> {
        std::vector<T> values;
        // The inner dispatch only fills `values` and reports whether the query's type was a float
        // one; the error is made outside it.
        const bool known = dispatch_float_type(
            query.type().id(),
            [&]<class Q>() {
              for (const Q v : primitive_values<Q>(query)) values.push_back(element_of<T>(v));
              return true;
            },
            [] { return false; });
        if (!known) {
          return index_error(fmt::format("flat storage cannot score a query of type {}",
                                         query.type().to_string()));
        }
        QUARN_TRY(check_query_length(values.size(), dim()));
        return float_scorer(vectors_, distance_type_, std::move(values));
      },
      [&]() -> Result<DistanceScorerPtr> {
        return index_error(
            fmt::format("flat storage of type {} cannot score", vectors_->type().to_string()));
      });
}

Result<DistanceScorerPtr> FlatFloatStorage::row_scorer(std::size_t i) const {
  return dispatch_float_type(
      vectors_->values()->type().id(),
      [&]<class T>() -> Result<DistanceScorerPtr> {
        // The row is copied out and used as the query, so no length check is needed. The caller
        // must keep `i` below `len()`.
        const auto row = vector_values<T>(*vectors_).subspan(i * dim(), dim());
        return float_scorer(vectors_, distance_type_, std::vector<T>(row.begin(), row.end()));
      },
      [&]() -> Result<DistanceScorerPtr> {
        return index_error(
            fmt::format("flat storage of type {} cannot score", vectors_->type().to_string()));
      });
}

Result<DistanceScorerPtr> FlatBinStorage::query_scorer(const columnar::Array& query) const {
  // Checked before the values are read as bytes below; unlike float queries, nothing is converted.
  if (query.type().id() != columnar::TypeId::UInt8) {
    return index_error(fmt::format("binary flat storage cannot score a query of type {}",
                                   query.type().to_string()));
  }
  const auto bytes = primitive_values<std::uint8_t>(query);
  QUARN_TRY(check_query_length(bytes.size(), dim()));
  return std::make_unique<const BinScorer>(vectors_,
                                           std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<std::shared_ptr<const FlatFloatStorage>> flat_storage_new(
    std::shared_ptr<const FixedSizeListArray> vectors, DistanceType distance_type) {
  std::vector<std::uint64_t> ids(static_cast<std::size_t>(vectors->length()));
  // Row ids equal positions: three vectors get 0, 1 and 2.
  std::iota(ids.begin(), ids.end(), std::uint64_t{0});
  auto schema = columnar::Schema::make(
      {columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64(),
                             false),
       columnar::Field::make(std::string(kFlatColumn), vectors->type(), true)});
  auto batch = columnar::RecordBatch::make(std::move(schema),
                                           {columnar::UInt64Array::from(std::move(ids)), vectors});
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  // Goes through the same column checks as a stored partition, but with the narrower `is_float32`,
  // so Float16 and Float64 vectors are refused here although `flat_storage_from_batch` takes them.
  return storage_from_batch<FlatFloatStorage>(*batch, distance_type, is_float32, "float");
}

Result<std::shared_ptr<const FlatFloatStorage>> flat_storage_from_batch(
    const columnar::RecordBatchRef& batch, DistanceType distance_type) {
  return storage_from_batch<FlatFloatStorage>(batch, distance_type, is_float_element, "float");
}

Result<std::shared_ptr<const FlatBinStorage>> flat_bin_storage_from_batch(
    const columnar::RecordBatchRef& batch, DistanceType distance_type) {
  return storage_from_batch<FlatBinStorage>(batch, distance_type, is_uint8, "u8");
}

}  // namespace quarn_index
