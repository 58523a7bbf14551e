/*
 * Adds dataset columns to the batches of an input plan by looking their rows up through _rowid.
 * new_take_exec() strips from the wanted projection what the input already carries, derives the
 * output schema from the rest, and gives back a null node when nothing is left to fetch. execute()
 * then runs in one of two ways: a background task keeps several takes in flight and sends the
 * results in input order through a bounded channel, or, with in_turn_ set, a batch is taken when
 * the consumer asks for it. Both ways go through take_one(), which fetches the rows and joins them
 * to the input batch by column name.
 */
#include "quarn/io/exec/take.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/quoted.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/channel.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/take.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
using quarn_core::Field;
using quarn_core::Projection;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_core::Schema;
using SchemaRefQ = std::shared_ptr<const Schema>;

namespace {

using BatchStream = runtime::Stream<RecordBatchRef, query::QueryError>;

// Drops a field and everything below it. An id that is not in the projection is simply passed
// over, so the caller need not know which parts were wanted.
void erase_subtree(const Field& field, Projection& projection) {
  projection.field_ids.erase(field.id);
  for (const Field& child : field.children) erase_subtree(child, projection);
}

// Removes the ids of the dataset fields that `input` carries, walking its children by
// name, so that a struct present in part stays wanted for its missing children. A list
// carries its item (which has a field id of its own), and any other column carries
// everything under it: leaving those ids behind would plan a take of a column the input
// already has.
void subtract_carried(const columnar::Field& input, const Field& dataset_field,
                      Projection& projection) {
  // The field's own id goes even if the input has just part of a struct. With a dataset struct of
  // id 1 holding x (2) and y (3), and an input struct holding x alone, ids 1 and 2 are erased and
  // 3 stays, which is what keeps y in the take.
  projection.field_ids.erase(dataset_field.id);
  const columnar::TypeId type = input.type().id();
  if (type == columnar::TypeId::Struct) {
    for (const columnar::FieldRef& child : input.type().fields()) {
      // A child the dataset does not have cannot be in the projection, so there is nothing to
      // remove for it.
      if (const Field* known = dataset_field.child(child->name())) {
        subtract_carried(*child, *known, projection);
      }
    }
  } else if (type == columnar::TypeId::List || type == columnar::TypeId::LargeList) {
    // Both sides must have an item before either is touched, since the next line takes the first
    // child of each.
    if (!dataset_field.children.empty() && !input.type().fields().empty()) {
      subtract_carried(*input.type().value_field(), dataset_field.children[0], projection);
    }
  } else {
    for (const Field& child : dataset_field.children) erase_subtree(child, projection);
  }
}

// Needs projection.base to be set, because input columns are matched by name against the base
// schema; new_take_exec() fills it in beforehand. The two row columns are not dataset fields, so
// they clear flags instead of ids. An input column the dataset does not know, such as a computed
// one, changes nothing.
Projection subtract_input(Projection projection, const columnar::Schema& input) {
  const Schema& base = projection.base->schema();
  for (const columnar::FieldRef& column : input.fields()) {
    if (column->name() == quarn_core::kRowIdColumn) {
      projection.with_row_id = false;
    } else if (column->name() == quarn_core::kRowAddrColumn) {
      projection.with_row_addr = false;
    } else if (const Field* known = base.field(column->name())) {
      subtract_carried(*column, *known, projection);
    }
  }
  return projection;
}

bool has_column(const columnar::Schema& schema, std::string_view name) {
  return schema.index_of(name).has_value();
}

// The rows of `a` (the input, whose attributes win) and `b` joined column by column in
// the order of `fields`; structs present in both are joined the same way.
Result<ArrayRef> merge_struct(const columnar::FieldRef& field, const ArrayRef& a,
                              const ArrayRef& b);

// Builds one array per entry of fields, in that order, whatever order the two sides have. The
// lookups return null for a name their side lacks, and in_a is preferred, so a taken column never
// replaces one from the input. A name found on neither side means the output schema and the take
// disagree, which is reported as an internal error.
Result<std::vector<ArrayRef>> merge_columns(const columnar::Fields& fields,
                                            const std::function<ArrayRef(std::string_view)>& in_a,
                                            const std::function<ArrayRef(std::string_view)>& in_b) {
  std::vector<ArrayRef> columns;
  columns.reserve(fields.size());
  for (const columnar::FieldRef& field : fields) {
    ArrayRef a = in_a(field->name());
    ArrayRef b = in_b(field->name());
    // A struct on both sides is the case where neither array is complete: the input may hold s.x
    // and the take s.y, and the output needs both under s. It is joined child by child, to any
    // depth, since merge_struct() calls back into this function.
    if (a && b && field->type().id() == columnar::TypeId::Struct) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef merged, merge_struct(field, a, b));
      columns.push_back(std::move(merged));
    } else if (a) {
      columns.push_back(std::move(a));
    } else if (b) {
      columns.push_back(std::move(b));
    } else {
      return std::unexpected(QuarnError::internal(
          fmt::format("TakeExec: column {} is in neither the input nor the take", field->name())));
    }
  }
  return columns;
}

Result<ArrayRef> merge_struct(const columnar::FieldRef& field, const ArrayRef& a,
                              const ArrayRef& b) {
  // The casts are unchecked, so both arrays must really be structs; the caller has looked at the
  // type of the output field alone.
  const auto& left = static_cast<const columnar::StructArray&>(*a);
  const auto& right = static_cast<const columnar::StructArray&>(*b);
  QUARN_ASSIGN_OR_RETURN(
      std::vector<ArrayRef> children,
      merge_columns(
          field->type().fields(), [&](std::string_view n) { return left.field_by_name(n); },
          [&](std::string_view n) { return right.field_by_name(n); }));
  // Length and null mask come from the input's array, so a struct is null in the result exactly
  // where it was null in the input, whatever the taken side says. The children must have that same
  // length, which the row count check in merge_batches_by_schema() has settled beforehand.
  auto made = columnar::StructArray::make(field->type().fields(), std::move(children), a->nulls(),
                                          a->length());
  if (!made) return std::unexpected(quarn_core::arrow_error_to_quarn_error(made.error()));
  return ArrayRef(std::move(*made));
}

Result<RecordBatchRef> merge_batches_by_schema(const RecordBatchRef& input,
                                               const RecordBatchRef& taken,
                                               const columnar::SchemaRef& schema) {
  // Row ids naming rows the dataset lacks (a damaged or stale index) take fewer rows: an
  // error of the data, not of the engine.
  if (input->num_rows() != taken->num_rows()) {
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(
        columnar::invalid_argument(
            fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                        input->num_rows(), taken->num_rows()))
            .error()));
  }
  QUARN_ASSIGN_OR_RETURN(
      std::vector<ArrayRef> columns,
      merge_columns(
          schema->fields(), [&](std::string_view n) { return input->column_by_name(n); },
          [&](std::string_view n) { return taken->column_by_name(n); }));
  // Columns are paired by position, with no look at row ids: row i of the take has to belong to
  // row i of the input. The equal counts checked above are the one sign of this that can be tested
  // here.
  auto batch = columnar::RecordBatch::make(schema, std::move(columns), input->num_rows());
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::move(*batch);
}

// One input batch with the missing columns appended.
Result<RecordBatchRef> take_one(const Dataset& dataset, const Schema& to_take,
                                const columnar::SchemaRef& output, const RecordBatchRef& batch) {
  ArrayRef ids = batch->column_by_name(quarn_core::kRowIdColumn);
  // The type is checked here because the cast to UInt64Array further down is unchecked; a missing
  // column is caught by the same test.
  if (!ids || ids->type().id() != columnar::TypeId::UInt64) {
    return std::unexpected(QuarnError::internal("TakeExec: the input's _rowid is not UInt64"));
  }
  // A null row id names no row; passing its stored value on would fetch an arbitrary one.
  if (ids->null_count() > 0) {
    return std::unexpected(QuarnError::internal("TakeExec: the input holds a null _rowid"));
  }
  if (to_take.fields.empty()) return batch;
  const auto& values = static_cast<const columnar::UInt64Array&>(*ids);
  // The ids go in as they stand in the batch, neither sorted nor made unique, because the merge
  // needs the fetched rows in the input's order and one for each id.
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef taken, take_rows(dataset, values.values(),
                                                         ProjectionRequest::from_schema(to_take)));
  return merge_batches_by_schema(batch, taken, output);
}

// The node's task for one partition: takes in flight, results in input order into `tx`.
void take_exec_task(BatchStream input, DatasetPtr dataset, SchemaRefQ to_take,
                    columnar::SchemaRef output, uint64_t batch_readahead,
                    runtime::Sender<query::RecordBatchItem::value_type> tx) {
  // Input errors reach the consumer the way take errors do: as execution errors with the
  // engine error's text, after every batch before them.
  BatchStream converted = BatchStream::from_fn([input = std::move(input)]() mutable {
    // An error is rewritten and handed on in its place in the stream; batches and the end of the
    // input pass through untouched.
    query::RecordBatchItem item = input.next();
    if (item && !item->has_value()) {
      return query::RecordBatchItem(std::unexpected(quarn_core::quarn_error_to_sql_error(
          quarn_core::sql_error_to_quarn_error(std::move(*item).error()))));
    }
    return item;
  });
  // The closure owns shared pointers to the dataset and both schemas, so a take still running on
  // the pool does not depend on the node staying alive.
  auto take = [dataset, to_take,
               output](RecordBatchRef batch) -> std::expected<RecordBatchRef, query::QueryError> {
    Result<RecordBatchRef> taken = take_one(*dataset, *to_take, output, batch);
    if (!taken) return std::unexpected(quarn_core::quarn_error_to_sql_error(taken.error()));
    return std::move(*taken);
  };
  // Up to batch_readahead takes run at once on the storage pool's blocking side, and their results
  // come back in input order. A read-ahead of 0 is raised to 1, since with no slot at all nothing
  // could ever start. A take that dies or is cancelled turns into an error item through the last
  // argument.
  BatchStream results = runtime::buffered(
      std::move(converted), size_t(std::max<uint64_t>(batch_readahead, 1)),
      quarn_io::io_pool().blocking(), std::move(take), [](runtime::JoinError error) {
        return quarn_core::quarn_error_to_sql_error(
            quarn_core::join_error_to_quarn_error(std::move(error)));
      });
  // Holds the reason the loop stopped early. After the first failure no further result is pulled,
  // so the consumer sees the good batches before it, then the error, then the end.
  std::optional<query::QueryError> failure;
  while (query::RecordBatchItem item = results.next()) {
    if (!item->has_value()) {
      failure = std::move(*item).error();
      break;
    }
    // A failed send means the consumer has dropped its end, for instance because a limit was
    // reached. It is recorded as a failure so that the loop stops and no more rows are fetched for
    // nobody.
    if (!tx.send(std::move(*item))) {
      failure = query::QueryError::internal("ExecNode(Take): channel closed");
      break;
    }
  }
  // On success nothing is sent: tx goes away on return, and the closed channel tells the reader
  // that the stream is over.
  if (!failure) return;
  // The text is copied first because the send below moves the error away, and it is still needed
  // for the test and the log line.
  const std::string text = failure->to_string();
  // A real error that can no longer be delivered is logged, as it would otherwise vanish. If the
  // failure is the closed channel itself, this send fails too, but a consumer that merely stopped
  // early is no cause for an error in the log, so the text is used to tell the two apart.
  if (!tx.send(std::unexpected(std::move(*failure))) &&
      text.find("channel closed") == std::string::npos) {
    base::log_error(kTakeLogTarget,
                    "channel was closed by receiver, but error occurred in background thread: {}",
                    text);
  }
}

// The in-turn execution: each input batch taken when the consumer asks for it, errors as
// the background task reports them; a take blocks, so a pool thread hands it to the
// storage pool's blocking side and waits.
query::RecordBatchStream take_in_turn_stream(query::RecordBatchStream input, DatasetPtr dataset,
                                             SchemaRefQ to_take, columnar::SchemaRef output,
                                             std::shared_ptr<query::Metrics> metrics) {
  return query::RecordBatchStream::from_fn(
      [input = std::move(input), dataset = std::move(dataset), to_take = std::move(to_take),
       output = std::move(output), metrics = std::move(metrics),
       done = false]() mutable -> query::RecordBatchItem {
        // After an error or the end the stream stays finished; the input is not asked again, even
        // if the consumer calls once more.
        if (done) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        // The exits below go through here, so time, row count and the done flag stay in step. The
        // clock started before input.next(), so the elapsed time includes the input's own work. An
        // error sets done but does not mark the end in the metrics.
        auto finish = [&](query::RecordBatchItem item) {
          metrics->add_elapsed(std::chrono::steady_clock::now() - start);
          if (!item || !item->has_value()) done = true;
          if (item && item->has_value()) metrics->add_output_rows((**item)->num_rows());
          if (!item) metrics->mark_end();
          return item;
        };
        query::RecordBatchItem item = input.next();
        if (!item) return finish(std::nullopt);
        if (!item->has_value()) {
          return finish(std::unexpected(quarn_core::quarn_error_to_sql_error(
              quarn_core::sql_error_to_quarn_error(std::move(*item).error()))));
        }
        RecordBatchRef batch = std::move(**item);
        // Captures by reference, which holds because the pool branch blocks on get() before this
        // frame can be left.
        auto take = [&]() { return take_one(*dataset, *to_take, output, batch); };
        // A placeholder to make the variable assignable; both branches below overwrite it or
        // return.
        Result<RecordBatchRef> taken = RecordBatchRef{};
        // This is set when the caller runs on a pool thread. There the take is handed over and
        // waited for; on an ordinary thread it can block right here, with no hop to another
        // thread.
        if (runtime::PoolHandle::current()) {
          auto joined = quarn_io::io_pool().spawn_blocking(take).get();
          if (!joined) {
            return finish(std::unexpected(quarn_core::quarn_error_to_sql_error(
                quarn_core::join_error_to_quarn_error(std::move(joined).error()))));
          }
          taken = std::move(*joined);
        } else {
          taken = take();
        }
        if (!taken)
          return finish(std::unexpected(quarn_core::quarn_error_to_sql_error(taken.error())));
        return finish(std::move(*taken));
      });
}

}  // namespace

Projection empty_projection(const Schema& schema) {
  return Projection{{}, quarn_core::schema_source(schema), false, false};
}

// Adds to the projection instead of replacing it. The walk visits nested fields too, so a struct
// with id 5 and child 6 adds both ids. Fields with a negative id are not stored dataset columns:
// the two row columns are known by name and set their flags, and others are ignored.
Projection projection_with_schema(Projection projection, const std::vector<Field>& fields) {
  for (const Field* field : quarn_core::fields_pre_order(fields)) {
    if (field->id >= 0) {
      projection.field_ids.insert(field->id);
    } else if (field->name == quarn_core::kRowIdColumn) {
      projection.with_row_id = true;
    } else if (field->name == quarn_core::kRowAddrColumn) {
      projection.with_row_addr = true;
    }
  }
  return projection;
}

// Input columns come first, in their order, then the columns that come from the dataset alone.
// Expects the projection after subtract_input(). With an input of _rowid and s{x}, and s.y and b
// still to take, the result is _rowid, s with both x and y, then b.
Result<Schema> take_output_schema(const Schema& dataset_schema, const columnar::Schema& input,
                                  const Projection& projection) {
  std::set<int32_t> seen;
  Schema output;
  output.fields.reserve(input.fields().size() + projection.field_ids.size());
  for (const columnar::FieldRef& column : input.fields()) {
    QUARN_ASSIGN_OR_RETURN(Field field, quarn_core::field_from_arrow(*column));
    const Field* known = quarn_core::field_by_path(dataset_schema, column->name());
    if (known != nullptr) {
      seen.insert(known->id);
      // The cut is the part of the dataset field that still has to be fetched. When there is none,
      // the field stays as the input describes it; otherwise the missing children are merged in,
      // with the full dataset field as the reference.
      if (std::optional<Field> cut =
              quarn_core::field_project_by_ids(*known, projection.field_ids)) {
        field = quarn_core::field_merge_with_reference(field, *cut, *known);
      }
    }
    output.fields.push_back(std::move(field));
  }
  for (Field& field : quarn_core::projection_to_schema(projection).fields) {
    // A struct completed above also shows up in the projection's schema because of its missing
    // children. Skipping ids already seen keeps it from being listed a second time.
    if (!seen.contains(field.id)) output.fields.push_back(std::move(field));
  }
  output.metadata = dataset_schema.metadata;
  return output;
}

// Has three outcomes: an error, a node, or a null pointer inside a successful result when the
// input already has all the wanted fields. Callers must test for the null and use the input as it
// is.
Result<std::shared_ptr<const TakeExec>> new_take_exec(DatasetPtr dataset, query::PlanRef input,
                                                      Projection projection,
                                                      uint64_t batch_readahead) {
  if (!projection.base) projection.base = quarn_core::schema_source(dataset->manifest->schema);
  // Has to be made before the subtraction below. with_new_children() starts again from this full
  // wish, because another input may carry more or fewer columns than this one.
  auto original = std::make_shared<const Schema>(quarn_core::projection_to_schema(projection));
  const columnar::SchemaRef input_schema = input->schema();
  projection = subtract_input(std::move(projection), *input_schema);
  // Comes before the check for _rowid, so an input without row ids is accepted as long as nothing
  // has to be fetched from the dataset.
  if (projection.field_ids.empty()) return nullptr;
  if (!has_column(*input_schema, quarn_core::kRowIdColumn)) {
    return std::unexpected(quarn_core::sql_error_to_quarn_error(query::QueryError::plan(
        "TakeExec requires the input plan to have a column named '_rowid'")));
  }
  // The input is known to have _rowid by now, and that cleared with_row_id in subtract_input().
  // What can still be set is with_row_addr: a row address was asked for that the input does not
  // supply, and a take fetches stored fields alone.
  if (projection.with_row_id || projection.with_row_addr) {
    return std::unexpected(quarn_core::sql_error_to_quarn_error(
        query::QueryError::plan("Take cannot insert row_id / row_addr: " + projection.debug())));
  }
  QUARN_ASSIGN_OR_RETURN(Schema output,
                         take_output_schema(dataset->manifest->schema, *input_schema, projection));

  std::shared_ptr<TakeExec> node(new TakeExec());
  node->dataset_ = std::move(dataset);
  node->original_projection_ = std::move(original);
  node->schema_to_take_ =
      std::make_shared<const Schema>(quarn_core::projection_to_schema(projection));
  node->output_schema_ = std::make_shared<const Schema>(std::move(output));
  node->arrow_schema_ = quarn_core::schema_to_arrow(*node->output_schema_);
  node->batch_readahead_ = batch_readahead;
  // The takes finish out of turn inside the node, but the output keeps the input's
  // partitioning; no ordering is claimed.
  node->properties_.partitioning = input->properties().partitioning;
  node->properties_.emission = input->properties().emission;
  node->properties_.boundedness = input->properties().boundedness;
  // Moved last, since the lines above still read the input's properties.
  node->input_ = std::move(input);
  node->metrics_ = std::make_shared<query::Metrics>();
  return std::shared_ptr<const TakeExec>(std::move(node));
}

columnar::SchemaRef TakeExec::schema() const {
  return arrow_schema_;
}

// Rebuilds the node from the original projection instead of reusing schema_to_take_. If the new
// child already carries column b and the old one did not, b is no longer fetched.
query::Result<query::PlanRef> TakeExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(query::QueryError::internal("TakeExec wrong number of children"));
  }
  Projection projection = projection_with_schema(empty_projection(dataset_->manifest->schema),
                                                 original_projection_->fields);
  Result<std::shared_ptr<const TakeExec>> rebuilt =
      new_take_exec(dataset_, children[0], std::move(projection), batch_readahead_);
  if (!rebuilt) return std::unexpected(quarn_core::quarn_error_to_sql_error(rebuilt.error()));
  // A null result means the new child has everything, so the take drops out of the plan and the
  // child stands in its place.
  if (!*rebuilt) return children[0];
  // new_take_exec() knows nothing of the in-turn mode, so it has to be set again or a rewritten
  // plan would fall back to the background task.
  if (in_turn_) return query::PlanRef((*rebuilt)->taking_in_turn());
  return query::PlanRef(std::move(*rebuilt));
}

// The copy shares the dataset, the input and the schemas, but gets metrics of its own so that rows
// from two runs are not added together.
std::shared_ptr<const TakeExec> TakeExec::taking_in_turn() const {
  std::shared_ptr<TakeExec> node(new TakeExec(*this));
  node->in_turn_ = true;
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

query::Result<query::RecordBatchStream> TakeExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  // The input is started on the caller's thread, so a failure to start is returned straight away,
  // before a channel or task exists.
  QUARN_ASSIGN_OR_RETURN(query::RecordBatchStream input, input_->execute(partition, context));
  if (in_turn_)
    return take_in_turn_stream(std::move(input), dataset_, schema_to_take_, schema(), metrics_);
  // The capacity limits how many finished batches can wait for a slow consumer, which in turn
  // holds back the takes and the reading of the input.
  auto [tx, rx] =
      runtime::bounded_channel<query::RecordBatchItem::value_type>(kTakeChannelCapacity);
  const columnar::SchemaRef output = schema();
  // The sender moves into the task and no copy stays here. If one did, the channel would remain
  // open after the task ended and the reader would wait for good.
  auto task = quarn_io::io_pool().spawn_blocking(
      [input = std::move(input), dataset = dataset_, to_take = schema_to_take_, output,
       readahead = batch_readahead_, tx = std::move(tx)]() mutable {
        take_exec_task(std::move(input), std::move(dataset), std::move(to_take), output, readahead,
                       std::move(tx));
      });
  auto stream =
      query::RecordBatchStream::from_fn([rx = std::move(rx), task = std::optional(std::move(task)),
                                         metrics = metrics_]() mutable -> query::RecordBatchItem {
        // Measures the time the consumer spends waiting in this call, not the work done by the
        // background task.
        const auto start = std::chrono::steady_clock::now();
        auto finish = [&](query::RecordBatchItem item) {
          metrics->add_elapsed(std::chrono::steady_clock::now() - start);
          if (item && item->has_value()) metrics->add_output_rows((**item)->num_rows());
          return item;
        };
        // A task that ended without finishing is reported in place of the batches it
        // would have sent.
        auto check_task = [&]() -> std::optional<query::QueryError> {
          // Does not block: a task still running counts as no failure. Once the outcome has been
          // fetched the handle is dropped, so a failure is reported a single time and get() is not
          // called twice.
          if (!task || !task->ready()) return std::nullopt;
          auto joined = task->get();
          task.reset();
          if (joined) return std::nullopt;
          return query::QueryError::execution("ExecNode(Take): thread panicked: " +
                                              joined.error().to_string());
        };
        if (auto failed = check_task()) return finish(std::unexpected(std::move(*failed)));
        std::optional<query::RecordBatchItem::value_type> item = rx.recv();
        if (item) return finish(std::move(*item));
        // The closed channel says that the sender is gone, not that the task ended well. Waiting
        // for it first makes the check below see a task that broke down, which would otherwise
        // pass for a normal end with rows missing.
        if (task) task->wait();
        if (auto failed = check_task()) return finish(std::unexpected(std::move(*failed)));
        metrics->mark_end();
        return finish(std::nullopt);
      });
  return stream;
}

// A take emits one row per input row, so the row count carries over with its precision. Nothing is
// claimed about the columns, as the fetched ones are not covered by the input's statistics.
query::Result<query::Statistics> TakeExec::statistics() const {
  QUARN_ASSIGN_OR_RETURN(query::Statistics input, input_->statistics());
  query::Statistics stats = query::Statistics::unknown(*schema());
  stats.num_rows = input.num_rows;
  return stats;
}

// Top-level columns that are fetched stand in parentheses: an input of _rowid and a with b taken
// prints as _rowid, a, (b). The comparison goes by name, so a struct from the input that gets
// missing children is put in parentheses as well.
std::string TakeExec::display() const {
  std::set<std::string> taken;
  for (const Field& field : schema_to_take_->fields) taken.insert(field.name);
  std::string columns;
  for (const Field& field : output_schema_->fields) {
    if (!columns.empty()) columns += ", ";
    columns += taken.contains(field.name) ? "(" + field.name + ")" : field.name;
  }
  return "Take: columns=" + base::debug_quoted(columns);
}

// The input appears by name alone, which keeps the text from growing with the depth of the plan.
std::string TakeExec::debug() const {
  return fmt::format(
      "TakeExec {{ dataset: {}, original_projection: {}, schema_to_take: {}, input: {}, "
      "output_schema: {}, batch_readahead: {}, properties: {{ output_partitions: {} }}, metrics: "
      "{{ output_rows: {} }} }}",
      dataset_->debug(), original_projection_->debug(), schema_to_take_->debug(), input_->name(),
      output_schema_->debug(), batch_readahead_, properties_.output_partitions(),
      metrics_->output_rows());
}

}  // namespace quarn
