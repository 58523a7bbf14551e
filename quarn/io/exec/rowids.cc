/*
 * Implements two plan nodes. The first adds a row address column to each batch by looking up its
 * row ids in an index, which is loaded once per node and shared by its streams, or by taking the
 * ids as addresses when there is no index. The second runs its input once and serves the result to
 * two consumers, keeping the second half of the shared stream until the next execute call. Both
 * nodes are const to callers and guard their changing state with a mutex.
 */
#include "quarn/io/exec/rowids.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/table_provider.h"

namespace quarn {

using columnar::RecordBatchRef;
using query::Estimate;
using query::Precision;

namespace {

query::QueryError arrow_error(const columnar::Error& error) {
  return query::QueryError::arrow(error.to_string());
}

// The addresses of one batch's row ids: the ids themselves without a map.
query::Result<columnar::ArrayRef> row_addresses(const columnar::ArrayRef& ids,
                                                const RowIdIndexPtr& index) {
  // The type is checked before the shortcut for a missing index, so a column of another type is
  // refused in both cases.
  const auto* row_ids = dynamic_cast<const columnar::UInt64Array*>(ids.get());
  if (!row_ids) {
    return std::unexpected(
        query::QueryError::internal("AddRowAddrExec: rowid column is not a UInt64Array"));
  }
  if (!index) return ids;
  // An id that the index lacks fails the batch; it is not turned into a null address.
  auto lookup = [&](int64_t i) -> query::Result<uint64_t> {
    const uint64_t id = row_ids->value(i);
    std::optional<uint64_t> address = quarn_table::row_id_index_get(*index, id);
    if (!address) {
      return std::unexpected(query::QueryError::internal(
          fmt::format("AddRowAddrExec: rowid not found in index: {}", id)));
    }
    return *address;
  };
  // Null ids are skipped and stay null in the output, so ids [7, null] give [address of 7, null].
  // The slots start empty, which is why skipping is enough.
  if (row_ids->null_count() > 0) {
    std::vector<std::optional<uint64_t>> out(size_t(row_ids->length()));
    for (int64_t i = 0; i < row_ids->length(); ++i) {
      if (row_ids->is_null(i)) continue;
      auto address = lookup(i);
      if (!address) return std::unexpected(std::move(address.error()));
      out[size_t(i)] = *address;
    }
    return columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(out));
  }
  std::vector<uint64_t> out;
  out.reserve(size_t(row_ids->length()));
  for (int64_t i = 0; i < row_ids->length(); ++i) {
    auto address = lookup(i);
    if (!address) return std::unexpected(std::move(address.error()));
    out.push_back(*address);
  }
  return columnar::UInt64Array::from(std::move(out));
}

// Exact + exact is exact; anything with inexact is inexact; anything with absent is absent.
Estimate<int64_t> add_estimates(const Estimate<int64_t>& a, const Estimate<int64_t>& b) {
  // For example, exact 100 plus inexact 20 gives inexact 120.
  if (a.precision == Precision::Absent || b.precision == Precision::Absent) return {};
  const int64_t sum = a.value + b.value;
  return a.is_exact() && b.is_exact() ? Estimate<int64_t>::exact(sum)
                                      : Estimate<int64_t>::inexact(sum);
}

}  // namespace

// Finds the row id column by name and fails without one. An empty `loader` selects the default
// index loader.
quarn_core::Result<std::shared_ptr<const AddRowAddrExec>> AddRowAddrExec::make(
    query::PlanRef input, DatasetPtr dataset, size_t rowaddr_pos, RowIdIndexLoader loader) {
  // Keeps the schema alive for the reference below, which would otherwise point into a temporary.
  const columnar::SchemaRef input_schema = input->schema();
  const columnar::Schema& in = *input_schema;
  std::optional<size_t> rowid_pos;
  for (int i = 0; i < in.num_fields(); ++i) {
    if (in.fields()[size_t(i)]->name() == quarn_core::kRowIdColumn) {
      rowid_pos = size_t(i);
      break;
    }
  }
  if (!rowid_pos) {
    return std::unexpected(
        quarn_core::QuarnError::internal("rowid field not found in input schema"));
  }
  std::shared_ptr<AddRowAddrExec> node(new AddRowAddrExec());
  columnar::Fields fields = in.fields();
  // A position past the end means append: with 3 fields, 10 becomes 3. Inserting beyond the end
  // would be undefined.
  rowaddr_pos = std::min(rowaddr_pos, fields.size());
  fields.insert(fields.begin() + ptrdiff_t(rowaddr_pos), quarn_table::row_addr_field());
  node->output_schema_ = columnar::Schema::make(std::move(fields), in.metadata());
  node->properties_ = input->properties();
  // Orderings and equal columns are named, so they stay true with one more column.
  node->input_ = std::move(input);
  node->dataset_ = std::move(dataset);
  // This position refers to the input's columns. With input [_rowid, a] and the address at 0, the
  // output is [_rowaddr, _rowid, a], yet the value stays 0.
  node->rowid_pos_ = *rowid_pos;
  node->rowaddr_pos_ = rowaddr_pos;
  node->metrics_ = std::make_shared<query::Metrics>();
  node->loader_ = loader ? std::move(loader) : RowIdIndexLoader(load_row_id_index);
  return node;
}

// The new node starts with its own metrics and no loaded index, so it loads again when executed.
query::Result<query::PlanRef> AddRowAddrExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(
        query::QueryError::internal("AddRowAddrExec: invalid number of children"));
  }
  auto made = make(std::move(children[0]), dataset_, rowaddr_pos_, loader_);
  if (!made) return std::unexpected(quarn_core::quarn_error_to_sql_error(made.error()));
  return query::PlanRef(std::move(*made));
}

// Gives null until the first execute; asking does not start the load.
SharedPrerequisitePtr<RowIdIndexPtr> AddRowAddrExec::row_id_index() const {
  std::lock_guard lock(mu_);
  return row_id_index_;
}

// The check and the spawn happen under one lock, so concurrent executes share a single load. The
// task captures the dataset and loader by value and does not depend on the node's lifetime.
SharedPrerequisitePtr<RowIdIndexPtr> AddRowAddrExec::load_row_id_index_once() const {
  std::lock_guard lock(mu_);
  if (!row_id_index_) {
    row_id_index_ = SharedPrerequisite<RowIdIndexPtr>::spawn(
        [dataset = dataset_, loader = loader_]() { return loader(*dataset); });
  }
  return row_id_index_;
}

query::Result<query::RecordBatchStream> AddRowAddrExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  // The load is started before the input is opened, and the wait for it is left to the first
  // batch.
  SharedPrerequisitePtr<RowIdIndexPtr> index = load_row_id_index_once();
  auto input = input_->execute(partition, std::move(context));
  if (!input) return std::unexpected(std::move(input.error()));
  // Captures copies, not the node, so the stream can outlive it.
  auto add = [index, rowid_pos = rowid_pos_, rowaddr_pos = rowaddr_pos_,
              schema = output_schema_](RecordBatchRef batch) -> query::Result<RecordBatchRef> {
    // A failed load surfaces here as an error of the batch, not as a failure of execute.
    auto ready = index->wait_ready();
    if (!ready) return std::unexpected(quarn_error_to_external(std::move(ready.error())));
    // The id column must be taken from the input batch before the address is inserted, since
    // insertion can shift it.
    auto addresses = row_addresses(batch->column(int(rowid_pos)), index->ready_value());
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    std::vector<columnar::ArrayRef> columns = batch->columns();
    columns.insert(columns.begin() + ptrdiff_t(rowaddr_pos), std::move(*addresses));
    auto out = columnar::RecordBatch::make(schema, std::move(columns), batch->num_rows());
    if (!out) return std::unexpected(arrow_error(out.error()));
    return std::move(*out);
  };
  return query::metered(std::move(*input).and_then(std::move(add)), metrics_);
}

query::Result<query::Statistics> AddRowAddrExec::statistics() const {
  auto input = input_->statistics();
  if (!input) return input;
  query::Statistics stats = std::move(*input);
  if (rowid_pos_ >= stats.columns.size()) {
    return std::unexpected(
        query::QueryError::internal("RowAddrExec: rowid column stats not found"));
  }
  const query::ColumnStatistics& row_ids = stats.columns[rowid_pos_];
  const Estimate<int64_t>& n = stats.num_rows;
  // Stays absent when the row count is absent, which then makes the total absent too.
  Estimate<int64_t> bytes;
  if (n.precision != Precision::Absent) {
    // Eight bytes per row with a floor of 64, plus a fixed 96: 100 rows give 896, 5 rows give 160.
    int64_t size = std::max<int64_t>(8 * n.value, 64) + 96;
    if (row_ids.null_count.precision != Precision::Absent && row_ids.null_count.value != 0) {
      // One bit per row, rounded up to bytes, for the null bitmap, again at least 64: 1000 rows
      // add 125.
      size += std::max<int64_t>((n.value + 7) / 8, 64);
    }
    bytes = Estimate<int64_t>{n.precision, size};
  }
  stats.total_byte_size = add_estimates(stats.total_byte_size, bytes);
  // Nulls stay null through the lookup, so their count carries over. No bounds are taken from the
  // ids, as they do not describe addresses.
  query::ColumnStatistics address;
  address.null_count = row_ids.null_count;
  address.distinct_count = row_ids.distinct_count;
  // Inserted at the same position as in the schema, so that statistics and fields stay aligned.
  stats.columns.insert(stats.columns.begin() + ptrdiff_t(rowaddr_pos_), std::move(address));
  return stats;
}

std::string AddRowAddrExec::debug() const {
  return fmt::format(
      "AddRowAddrExec {{ input: {}, dataset: {}, rowid_pos: {}, rowaddr_pos: {}, output_schema: "
      "{}, properties: {{ output_partitions: {} }} }}",
      input_->display(), dataset_->debug(), rowid_pos_, rowaddr_pos_, output_schema_->debug(),
      properties_.output_partitions());
}

// ---- ReplayExec -------------------------------------------------------------------------

std::string capacity_debug(const Capacity& capacity) {
  return capacity.bound ? fmt::format("Bounded({})", *capacity.bound) : std::string("Unbounded");
}

std::shared_ptr<const ReplayExec> ReplayExec::make(Capacity capacity, query::PlanRef input) {
  std::shared_ptr<ReplayExec> node(new ReplayExec());
  node->capacity_ = capacity;
  node->input_ = std::move(input);
  return node;
}

// Refuses any list, even one with the present input. The two consumers have to reach the same
// node, because the saved half lives in it.
query::Result<query::PlanRef> ReplayExec::with_new_children(std::vector<query::PlanRef>) const {
  return std::unexpected(
      query::QueryError::internal("ReplayExec does not support rebuilding with new children"));
}

namespace {

// Turns one half of the shared stream back into a plan stream: an empty item ends it, and an error
// is converted to the plan's error type.
query::RecordBatchStream replay_stream(SharedStream half) {
  return query::RecordBatchStream::from_fn(
      [half = std::move(half)]() mutable -> query::RecordBatchItem {
        auto item = poll_shared_stream_half(half);
        if (!item) return std::nullopt;
        if (!*item) return std::unexpected(quarn_error_to_external(std::move(item->error())));
        return std::move(**item);
      });
}

}  // namespace

query::Result<query::RecordBatchStream> ReplayExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  // Held while the input is started, so two concurrent first calls cannot both run it.
  std::lock_guard lock(mu_);
  // The second call takes the saved half. Its partition and context go unused: it repeats whatever
  // the first call ran.
  if (state_.saved) {
    SharedStream second = std::move(*state_.saved);
    state_.saved.reset();
    state_.executed_twice = true;
    return replay_stream(std::move(second));
  }
  if (state_.executed_twice) {
    return std::unexpected(query::QueryError::internal("ReplayExec can only be executed twice"));
  }
  // If the input fails to start, the state is untouched and a later call counts as the first
  // again.
  auto input = input_->execute(partition, std::move(context));
  if (!input) return std::unexpected(std::move(input.error()));
  // The shared stream carries this library's error type, so input errors are converted here and
  // back in replay_stream.
  BatchResultStream source = BatchResultStream::from_fn(
      [in = std::move(*input)]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        auto item = in.next();
        if (!item) return std::nullopt;
        if (!*item) return std::unexpected(quarn_core::sql_error_to_quarn_error(item->error()));
        return std::move(**item);
      });
  auto [first, second] = share_stream(std::move(source), capacity_);
  state_.saved.emplace(std::move(second));
  return replay_stream(std::move(first));
}

std::string ReplayExec::display() const {
  return "Replay: capacity=" + capacity_debug(capacity_);
}

std::string ReplayExec::debug() const {
  // execute may change the state from another thread.
  std::lock_guard lock(mu_);
  return fmt::format(
      "ReplayExec {{ capacity: {}, input: {}, inner_state: {{ saved: {}, executed_twice: {} }} }}",
      capacity_debug(capacity_), input_->display(), state_.saved ? "Some(..)" : "None",
      state_.executed_twice);
}

}  // namespace quarn
