/*
 * Computes exact vector distances batch by batch and combines the answers of several
 * nearest-neighbour searches into one score per row. KNNVectorDistanceExec checks the vector
 * column when it is built, then passes each input batch through compute_distance_batch, either
 * concurrently through completion_order_stream or one by one on the consumer's thread.
 * MultivectorScoringExec merges its inputs, feeds their batches to MultivectorScores and emits a
 * single batch once all of them have ended. The output schema built in make and the column order
 * produced by compute_distance_batch must agree, so change them together.
 */
#include "quarn/io/exec/knn.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/runtime/buffered.h"
#include "platform/runtime/merge.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/io_pool.h"
#include "quarn-linalg/distance_arrow.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_core::Result;

// ---- vector-column checks ---------------------------------------------------------------

namespace {

// Names the type that was examined, which for a List column is its child and not the column's own
// type.
QuarnError not_a_vector(const DataType& examined) {
  return QuarnError::index(fmt::format(
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but {}",
      examined.to_string()));
}

bool is_vector_element(TypeId id) {
  return id == TypeId::UInt8 || id == TypeId::Float16 || id == TypeId::Float32 ||
         id == TypeId::Float64;
}

// A List type's child type, once; any other type itself.
DataType vector_part(const DataType& type) {
  // List<FixedSizeList<Float32>> gives FixedSizeList<Float32>. Only one level is removed, so a
  // List of Lists still yields a List and is refused by the callers.
  return type.id() == TypeId::List ? type.value_field()->type() : type;
}

}  // namespace

Result<VectorColumnType> check_vector_column(const quarn_core::Schema& schema,
                                             std::string_view column) {
  const quarn_core::Field* field = quarn_core::field_by_path(schema, column);
  if (field == nullptr) {
    return std::unexpected(QuarnError::index(
        fmt::format("column {} does not exist in schema {}", column, schema.to_string())));
  }
  const DataType type = quarn_core::field_arrow_data_type(*field);
  const DataType examined = vector_part(type);
  if (examined.id() != TypeId::FixedSizeList) return std::unexpected(not_a_vector(examined));
  const DataType element = examined.value_field()->type();
  if (!is_vector_element(element.id())) {
    return std::unexpected(QuarnError::index(
        fmt::format("vector element is not expected type (Float16/Float32/Float64 or UInt8): {}",
                    element.to_string())));
  }
  // Holds the column's full type, not the examined part, so a caller can still tell a multivector
  // column (a List) from a plain one.
  return VectorColumnType{type, element};
}

// A list size of 128 gives 128, whether the type is the fixed-size list itself or a List of it.
// The element type is not checked here; check_vector_column does that.
Result<int64_t> get_vector_dim(const DataType& type) {
  const DataType examined = vector_part(type);
  if (examined.id() != TypeId::FixedSizeList) return std::unexpected(not_a_vector(examined));
  return int64_t(examined.list_size());
}

Result<int64_t> vector_column_dim(const quarn_core::Schema& schema, std::string_view column) {
  const quarn_core::Field* field = quarn_core::field_by_path(schema, column);
  if (field == nullptr) {
    return std::unexpected(QuarnError::index(
        fmt::format("Column {} does not exist in schema {}", column, schema.to_string())));
  }
  return get_vector_dim(quarn_core::field_arrow_data_type(*field));
}

// ---- flat distance node -------------------------------------------------------------------

namespace {

// Nullable, because a row with a null vector or a null row id gets a null distance.
columnar::FieldRef distance_field() {
  return columnar::Field::make(std::string(kDistanceColumn), DataType::float32(), true);
}

// Brings a columnar result into the engine's error type. `where` is a default argument so that the
// location is taken at the call and not inside this helper.
template <class T>
Result<T> from_arrow(columnar::Result<T> result,
                     quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  if (!result)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error(), where));
  return std::move(*result);
}

// Kernel refusals (an element type a kernel does not handle, a query of another length)
// are the columnar library's errors to the caller.
QuarnError kernel_error(const quarn_linalg::Error& error) {
  return QuarnError::arrow(quarn_linalg::to_string(error));
}

// The distances of a multivector column: null wherever the row is not valid. The kernel
// scores a null row NaN, which a not-null filter keeps; the deleted rows that a scan keeps
// as nulls would then come back as results.
Result<ArrayRef> multivector_distances(const columnar::Array& query, const ArrayRef& vectors,
                                       quarn_linalg::DistanceType distance_type) {
  auto scores = quarn_linalg::multivec_distance(query, *vectors, distance_type);
  if (!scores) return std::unexpected(kernel_error(scores.error()));
  // Without a null bitmap every row is valid, and the kernel's scores can be used as they are.
  if (!vectors->nulls()) return ArrayRef(*scores);
  return from_arrow(columnar::with_nulls(*scores, vectors->nulls()));
}

}  // namespace

Result<RecordBatchRef> compute_distance_batch(const RecordBatchRef& input,
                                              const std::string& column,
                                              const columnar::Array& query,
                                              quarn_linalg::DistanceType distance_type,
                                              const columnar::SchemaRef& output_schema) {
  RecordBatchRef batch = input;
  // An older distance column is dropped first; otherwise the batch would hold two columns of that
  // name and no longer fit the output schema.
  if (std::optional<int> old = batch->schema()->index_of(kDistanceColumn)) {
    QUARN_ASSIGN_OR_RETURN(batch, from_arrow(batch->remove_column(*old)));
  }
  ArrayRef vectors = batch->column_by_name(column);
  if (!vectors) {
    return std::unexpected(
        QuarnError::schema(fmt::format("column {} does not exist in dataset", column)));
  }
  std::optional<columnar::Bitmap> validity = vectors->nulls();
  // A row counts only if both its vector and its row id are present. With vector validity 1, 1, 0
  // and row id validity 1, 0, 1 the result is 1, 0, 0, so the middle row, deleted but still
  // carrying a vector, gets no distance.
  if (ArrayRef row_ids = batch->column_by_name(quarn_core::kRowIdColumn)) {
    validity = columnar::Bitmap::intersect(validity, row_ids->nulls());
  }
  // Replaces only the local array that goes to the kernel. The batch keeps its own vector column,
  // so the output shows the vectors with their original nulls.
  QUARN_ASSIGN_OR_RETURN(vectors, from_arrow(columnar::with_nulls(vectors, std::move(validity))));

  ArrayRef distances;
  // A fixed-size list holds one vector per row. Anything else goes to the multivector kernel,
  // which refuses types it does not handle.
  if (const auto* fsl = columnar::as<columnar::FixedSizeListArray>(*vectors)) {
    auto computed = quarn_linalg::arrow_batch_func(distance_type)(query, *fsl);
    if (!computed) return std::unexpected(kernel_error(computed.error()));
    distances = std::move(*computed);
  } else {
    QUARN_ASSIGN_OR_RETURN(distances, multivector_distances(query, vectors, distance_type));
  }

  std::vector<ArrayRef> columns = batch->columns();
  // Appended last, which is where KNNVectorDistanceExec::make puts the distance field in the
  // output schema.
  columns.push_back(std::move(distances));
  auto made = columnar::RecordBatch::make(output_schema, std::move(columns), batch->num_rows());
  if (!made) {
    return std::unexpected(QuarnError::execution(
        fmt::format("Failed to adding distance column: {}", made.error().to_string())));
  }
  return std::move(*made);
}

// Runs `compute` on up to `in_flight` batches at once and gives out each result as it finishes, so
// batches can leave in another order than they came. Callers that need the input order must not
// use this.
query::RecordBatchStream completion_order_stream(query::RecordBatchStream input, size_t in_flight,
                                                 runtime::Executor executor,
                                                 BatchComputation compute) {
  query::RecordBatchStream non_empty =
      query::RecordBatchStream::from_fn([input = std::move(input)]() mutable {
        for (;;) {
          query::RecordBatchItem item = input.next();
          // Empty batches are skipped here, before they can take up one of the in-flight places.
          // The end of the input and errors pass straight through.
          if (!item || !item->has_value() || (**item)->num_rows() > 0) return item;
        }
      });
  auto run = [compute = std::move(compute)](
                 RecordBatchRef batch) -> std::expected<RecordBatchRef, query::QueryError> {
    Result<RecordBatchRef> done = compute(std::move(batch));
    // Inside a task the error is still the engine's; it is converted here because the stream's
    // items carry query errors.
    if (!done) return std::unexpected(quarn_core::quarn_error_to_sql_error(done.error()));
    return std::move(*done);
  };
  return runtime::buffer_unordered(
      std::move(non_empty), in_flight, std::move(executor), std::move(run),
      [](runtime::JoinError error) {
        return query::QueryError::execution(
            "KNNVectorDistanceExec: distance computation was lost: " + error.to_string());
      });
}

Result<std::shared_ptr<const KNNVectorDistanceExec>> KNNVectorDistanceExec::make(
    query::PlanRef input, std::string column, columnar::ArrayRef query,
    quarn_linalg::DistanceType distance_type) {
  const columnar::SchemaRef input_schema = input->schema();
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, quarn_core::schema_from_arrow(*input_schema));
  // Checked while the plan is built, so a missing or non-vector column is reported before any data
  // is read.
  QUARN_TRY(check_vector_column(engine, column));
  columnar::Fields fields;
  for (const columnar::FieldRef& field : input_schema->fields()) {
    // Input fields vec, _distance, _rowid give the output vec, _rowid, _distance: the old distance
    // is left out and the new one goes to the end.
    if (field->name() != kDistanceColumn) fields.push_back(field);
  }
  fields.push_back(distance_field());

  std::shared_ptr<KNNVectorDistanceExec> node(new KNNVectorDistanceExec());
  node->output_schema_ = columnar::Schema::make(std::move(fields), input_schema->metadata());
  // Equivalences and orderings are made anew for the output: none is claimed.
  node->properties_.partitioning = input->properties().partitioning;
  // These three are copied from the input's properties before `input` is moved into the node
  // below.
  node->properties_.emission = input->properties().emission;
  node->properties_.boundedness = input->properties().boundedness;
  node->input_ = std::move(input);
  node->query_ = std::move(query);
  node->column_ = std::move(column);
  node->distance_type_ = distance_type;
  node->metrics_ = std::make_shared<query::Metrics>();
  return std::shared_ptr<const KNNVectorDistanceExec>(std::move(node));
}

query::Result<query::PlanRef> KNNVectorDistanceExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(
        query::QueryError::internal("KNNVectorDistanceExec node must have exactly one child"));
  }
  // Built through make, so the new child's schema is checked again and the output schema is
  // derived from it.
  auto rebuilt = make(std::move(children[0]), column_, query_, distance_type_);
  if (!rebuilt) {
    return std::unexpected(query::QueryError::execution(rebuilt.error().to_string()));
  }
  // make returns a node that computes concurrently, so the in-turn setting has to be put back or
  // it would be lost when a plan is rewritten.
  if (in_turn_) return query::PlanRef((*rebuilt)->computing_in_turn());
  return query::PlanRef(std::move(*rebuilt));
}

query::Result<query::RecordBatchStream> KNNVectorDistanceExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  QUARN_ASSIGN_OR_RETURN(query::RecordBatchStream input, input_->execute(partition, context));
  // Only the concurrent path uses the count, but a failure to get it ends execute for the in-turn
  // path as well.
  Result<size_t> threads = quarn_core::compute_thread_count();
  if (!threads) return std::unexpected(quarn_core::quarn_error_to_sql_error(threads.error()));
  // The closure owns copies of the column name and the type and shares the query and the schema,
  // so it can run after the node is gone. It captures no mutable state, which lets several tasks
  // call it at once.
  auto compute = [column = column_, query = query_, distance_type = distance_type_,
                  output = output_schema_](RecordBatchRef batch) {
    return compute_distance_batch(batch, column, *query, distance_type, output);
  };
  // In turn means that each batch is computed inside next(), on the thread that asks for it: no
  // task is started, one batch is worked on at a time and the input order is kept.
  if (in_turn_) {
    query::RecordBatchStream distances = query::RecordBatchStream::from_fn(
        [input = std::move(input),
         compute = std::move(compute)]() mutable -> query::RecordBatchItem {
          for (;;) {
            query::RecordBatchItem item = input.next();
            if (!item || !item->has_value()) return item;
            // Goes on to the next input batch, so that both paths give out no result for an empty
            // one.
            if ((**item)->num_rows() == 0) continue;
            Result<RecordBatchRef> done = compute(std::move(**item));
            if (!done) return std::unexpected(quarn_core::quarn_error_to_sql_error(done.error()));
            return std::move(*done);
          }
        });
    return query::metered(std::move(distances), metrics_, context);
  }
  query::RecordBatchStream distances = completion_order_stream(
      std::move(input), *threads, quarn_io::io_pool().blocking(), std::move(compute));
  return query::metered(std::move(distances), metrics_, context);
}

std::shared_ptr<const KNNVectorDistanceExec> KNNVectorDistanceExec::computing_in_turn() const {
  // A copy that shares the input plan and the query with this node, which itself stays unchanged
  // because others may hold it.
  std::shared_ptr<KNNVectorDistanceExec> node(new KNNVectorDistanceExec(*this));
  node->in_turn_ = true;
  // The copy constructor copied the pointer, so without this line both nodes would count their
  // rows into the same metrics.
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

query::Result<query::Statistics> KNNVectorDistanceExec::statistics() const {
  QUARN_ASSIGN_OR_RETURN(query::Statistics input, input_->statistics());
  const columnar::SchemaRef input_schema = input_->schema();
  query::Statistics stats;
  // Each input row gives one output row, so the input's row estimate carries over as it is.
  stats.num_rows = input.num_rows;
  query::ColumnStatistics distance;
  // The input may report fewer column statistics than it has fields; the loop stops at the shorter
  // of the two.
  const size_t known = std::min(input_schema->fields().size(), input.columns.size());
  for (size_t i = 0; i < known; ++i) {
    const std::string& name = input_schema->field(int(i))->name();
    // A null vector gives a null distance, so the vector column's null count is taken as the
    // distance column's estimate.
    if (name == column_) distance.null_count = input.columns[i].null_count;
    if (name != kDistanceColumn) stats.columns.push_back(input.columns[i]);
  }
  // Last, to match the position of the distance field in the output schema.
  stats.columns.push_back(std::move(distance));
  return stats;
}

std::string KNNVectorDistanceExec::display() const {
  return fmt::format("KNNVectorDistance: metric={}", distance_type_);
}

// output_rows is read when the text is made, so the result can differ before, during and after a
// run.
std::string KNNVectorDistanceExec::debug() const {
  return fmt::format(
      "KNNVectorDistanceExec {{ input: {}, query: {}, column: \"{}\", distance_type: {}, "
      "output_schema: {}, properties: {{ output_partitions: {} }}, metrics: {{ output_rows: {} }} "
      "}}",
      input_->name(), query_->to_string(), column_, quarn_linalg::debug_name(distance_type_),
      output_schema_->debug(), properties_.output_partitions(), metrics_->output_rows());
}

// ---- multivector scoring node -------------------------------------------------------------

columnar::SchemaRef distance_row_id_schema() {
  // Built once, on first use, and never destroyed, so it stays usable even while other static
  // objects are being torn down at exit.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make(
      {distance_field(),
       columnar::Field::make(std::string(quarn_core::kRowIdColumn), DataType::uint64(), true)}));
  return schema;
}

namespace {

// The summed similarities of the row ids seen so far, one batch at a time in arrival order.
class MultivectorScores {
 public:
  // The capacity only avoids rehashing; the map grows past it when more distinct row ids arrive.
  explicit MultivectorScores(size_t capacity) { sums_.reserve(capacity); }

  // Takes one batch as the whole answer for one query vector, sorted by ascending distance. Say
  // batch one has row 7 at 0.1 and row 8 at 0.4, and batch two has row 8 at 0.2 and row 9 at 0.5.
  // The floors are 0.6 and 0.5, so row 7 sums to 0.9 + 0.5 = 1.4, row 8 to 0.6 + 0.8 = 1.4 and row
  // 9 to 0.5 + 0.6 = 1.1. Swapping the batches gives the same sums, apart from float rounding.
  Result<void> add(const columnar::RecordBatch& batch) {
    const auto* distances =
        columnar::as<columnar::Float32Array>(*column_or_empty(batch, kDistanceColumn));
    const auto* row_ids =
        columnar::as<columnar::UInt64Array>(*column_or_empty(batch, quarn_core::kRowIdColumn));
    if (distances == nullptr || row_ids == nullptr) {
      return std::unexpected(QuarnError::execution(
          "MultivectorScoringExec: every input batch must hold _distance (Float32) and _rowid "
          "(UInt64)"));
    }
    const int64_t n = batch.num_rows();
    // The similarity of the last row, the farthest one in a sorted batch. A row absent from the
    // batch is credited with this much, as it can be no nearer than the last one listed. An empty
    // batch credits 0.
    const float floor = n == 0 ? 0.0f : 1.0f - distances->value(n - 1);
    // The first, nearest occurrence of a row id in the batch wins.
    std::unordered_map<uint64_t, float> similarity;
    similarity.reserve(size_t(n));
    std::vector<uint64_t> order;
    order.reserve(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
      // emplace does nothing when the key exists, so a repeated row id keeps its first similarity
      // and enters `order` once.
      if (similarity.emplace(row_ids->value(i), 1.0f - distances->value(i)).second) {
        order.push_back(row_ids->value(i));
      }
    }
    // Must run before the new rows are inserted, or they would be visited here too and have this
    // batch's similarity added twice.
    for (auto& [row_id, sum] : sums_) {
      const auto found = similarity.find(row_id);
      sum += found == similarity.end() ? floor : found->second;
    }
    for (uint64_t row_id : order) {
      // A row first seen now was absent from all earlier batches, so it starts with their floors
      // added up in missed_.
      if (!sums_.contains(row_id)) sums_.emplace(row_id, similarity[row_id] + missed_);
    }
    // Added only after the inserts: a new row already has its real similarity for this batch and
    // must not get the floor on top.
    missed_ += floor;
    return {};
  }

  // Turns each sum back into a distance: a sum of 1.4 over 2 inputs gives 2 - 1.4 = 0.6, the same
  // as adding up 1 - similarity per input. The rows come in the hash map's order, so they are not
  // sorted by distance.
  Result<RecordBatchRef> finish(size_t inputs) const {
    std::vector<float> distances;
    std::vector<uint64_t> row_ids;
    distances.reserve(sums_.size());
    row_ids.reserve(sums_.size());
    for (const auto& [row_id, sum] : sums_) {
      row_ids.push_back(row_id);
      distances.push_back(float(inputs) - sum);
    }
    return from_arrow(
        columnar::RecordBatch::make(distance_row_id_schema(),
                                    {columnar::Float32Array::from(std::move(distances)),
                                     columnar::UInt64Array::from(std::move(row_ids))},
                                    int64_t(row_ids.size())));
  }

 private:
  // A missing column becomes an empty array of null type, so there is always an object to cast.
  // The cast then gives nullptr, and one check in add covers both a missing column and one of the
  // wrong type.
  static ArrayRef column_or_empty(const columnar::RecordBatch& batch, std::string_view name) {
    ArrayRef column = batch.column_by_name(name);
    return column ? column : columnar::new_empty_array(DataType::null());
  }

  std::unordered_map<uint64_t, float> sums_;
  // The sum of the floors of all batches added so far, which is what a row absent from every one
  // of them would have scored.
  float missed_ = 0.0f;
};

uint64_t refine_or_one(const quarn_index::Query& query) {
  return query.refine_factor.value_or(1);
}

}  // namespace

std::shared_ptr<const MultivectorScoringExec> MultivectorScoringExec::make(
    std::vector<query::PlanRef> inputs, quarn_index::Query query) {
  std::shared_ptr<MultivectorScoringExec> node(new MultivectorScoringExec());
  node->inputs_ = std::move(inputs);
  node->query_ = std::move(query);
  node->schema_ = distance_row_id_schema();
  node->properties_.partitioning = query::Partitioning::round_robin(1);
  node->properties_.emission = query::EmissionType::Incremental;
  node->properties_.boundedness = query::Boundedness::Bounded;
  return node;
}

query::Result<query::PlanRef> MultivectorScoringExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  // Any number of children is accepted, and the count matters: it is the number from which the
  // summed similarities are subtracted.
  return query::PlanRef(make(std::move(children), query_));
}

query::Result<query::RecordBatchStream> MultivectorScoringExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  std::vector<query::RecordBatchStream> streams;
  streams.reserve(inputs_.size());
  for (const query::PlanRef& input : inputs_) {
    // Every input is asked for the same partition number. If one fails to start, the streams
    // opened so far are dropped and the error is returned.
    QUARN_ASSIGN_OR_RETURN(query::RecordBatchStream stream, input->execute(partition, context));
    streams.push_back(std::move(stream));
  }
  // Batches are taken from whichever input has one; the sums do not depend on the order.
  query::RecordBatchStream merged =
      runtime::merge(std::move(streams), quarn_io::io_pool().blocking(), [](runtime::JoinError e) {
        return query::QueryError::execution("MultivectorScoringExec: input was lost: " +
                                            e.to_string());
      });
  const size_t inputs = inputs_.size();
  // With k = 10 and a refine factor of 3 there is room for 30 row ids from the start. It is not a
  // limit: every distinct row id is returned.
  const size_t capacity = size_t(query_.k * refine_or_one(query_));
  // The first call to next() drains all inputs and returns the single result batch; nothing can be
  // given out earlier, because a later batch still changes every sum. Inputs without rows lead to
  // one batch of zero rows.
  return query::RecordBatchStream::from_fn([merged = std::move(merged), inputs, capacity,
                                            done = false]() mutable -> query::RecordBatchItem {
    if (done) return std::nullopt;
    // Set before the work begins, so that after an error the next call ends the stream instead of
    // reading the merged inputs again.
    done = true;
    MultivectorScores scores(capacity);
    while (query::RecordBatchItem item = merged.next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      if (Result<void> added = scores.add(***item); !added) {
        return std::unexpected(quarn_core::quarn_error_to_sql_error(added.error()));
      }
    }
    Result<RecordBatchRef> batch = scores.finish(inputs);
    if (!batch) return std::unexpected(quarn_core::quarn_error_to_sql_error(batch.error()));
    return std::move(*batch);
  });
}

query::Result<query::Statistics> MultivectorScoringExec::statistics() const {
  query::Statistics stats = query::Statistics::unknown(*schema_);
  // Marked inexact because the real count is the number of distinct row ids across the inputs,
  // which can be lower or higher than this product.
  stats.num_rows = query::Estimate<int64_t>::inexact(int64_t(query_.k * refine_or_one(query_)));
  return stats;
}

std::string MultivectorScoringExec::display() const {
  return fmt::format("MultivectorScoring: k={}", query_.k);
}

}  // namespace quarn
