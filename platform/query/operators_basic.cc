/*
 * Builds the plan nodes that source, filter, project, limit, union, re-batch and repartition
 * record batches. The factory functions near the end check their arguments, work out the output
 * schema and construct a node; with_new_children goes back through the same construction for a new
 * input. A node's execute(p, ctx) gets its input's stream and wraps it in a closure, so rows are
 * mostly worked on only as the consumer pulls. A pulled item is empty at the end of the stream,
 * and otherwise holds a batch or an error, which the closures pass on. Nodes stay unchanged while
 * running, except that OneShotExec gives up its stream once; RepartitionExec keeps what its
 * outputs share in the task context instead.
 */
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "platform/base/result.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/operator_base.h"
#include "platform/query/operators.h"
#include "platform/runtime/merge.h"

namespace query {
namespace internal {

Result<std::vector<RecordBatchRef>> collect_all(const PlanRef& plan,
                                                const std::shared_ptr<TaskContext>& ctx) {
  return collect(plan, ctx);
}

Result<RecordBatchRef> concat_all(const SchemaRef& schema,
                                  const std::vector<RecordBatchRef>& batches) {
  // No batches still gives a batch, with the schema and no rows, so callers need no null case.
  if (batches.empty()) return columnar::RecordBatch::make_empty(schema);
  // A single batch is handed back as it is, without a copy and without applying `schema` to it.
  if (batches.size() == 1) return batches[0];
  return lift(columnar::compute::concat_batches(schema, batches));
}

}  // namespace internal

namespace {
using internal::Node;
using internal::props_of;
namespace cc = columnar::compute;

std::string join_names(const std::vector<std::string>& parts) {
  std::string out;
  // The separator depends on what is already in `out`, so "2" and "1" give "2, 1" with nothing
  // before the first.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// A leaf over batches already in memory, one inner vector per output partition. Running it does
// not use the batches up, so the same partition can be executed again.
class MemoryExec final : public Node {
 public:
  // The base is initialised before parts_, so parts.size() is read while `parts` is still whole;
  // moving it any earlier would give a partition count of zero.
  MemoryExec(SchemaRef schema, std::vector<std::vector<RecordBatchRef>> parts)
      : Node(schema, props_of(static_cast<int>(parts.size()))), parts_(std::move(parts)) {}
  std::string name() const override { return "MemoryExec"; }
  std::vector<PlanRef> children() const override { return {}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 0));
    return shared_from_this();
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    // This check has to come first, because the index into parts_ below is not bounds-checked.
    QUARN_TRY(check_partition(*this, p));
    return meter(stream_of(parts_[static_cast<size_t>(p)]), ctx);
  }
  Result<Statistics> statistics() const override {
    // The statistics cover the whole node, so the batches of all partitions are put in one list
    // first.
    std::vector<RecordBatchRef> all;
    for (const auto& p : parts_) all.insert(all.end(), p.begin(), p.end());
    return statistics_of_batches(*schema_, all);
  }
  std::string display() const override {
    std::vector<std::string> sizes;
    // These sizes count batches, not rows: two partitions holding 2 and 1 batches print as
    // partitions=2, partition_sizes=[2, 1].
    for (const auto& p : parts_) sizes.push_back(std::to_string(p.size()));
    return fmt::format("MemoryExec: partitions={}, partition_sizes=[{}]", parts_.size(),
                       join_names(sizes));
  }

 private:
  std::vector<std::vector<RecordBatchRef>> parts_;
};

// A leaf around a stream that can be read only once. The first execute takes the stream out of the
// slot, and a later one gets an error instead of an empty result that could pass for real data.
class OneShotExec final : public Node {
 public:
  OneShotExec(SchemaRef schema, RecordBatchStream s)
      : Node(schema, props_of(1)), stream_(std::make_shared<Slot>()) {
    stream_->stream = std::move(s);
  }
  std::string name() const override { return "OneShotExec"; }
  std::vector<PlanRef> children() const override { return {}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 0));
    return shared_from_this();
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    // Held over both the test and the move, so that of two threads executing at once just one gets
    // the stream.
    std::lock_guard lock(stream_->mu);
    if (!stream_->stream)
      return std::unexpected(QueryError::execution("OneShotExec has already been executed"));
    RecordBatchStream s = std::move(*stream_->stream);
    // Moving out of an optional leaves it engaged, so it must be reset for the test above and for
    // display to see that the stream is gone.
    stream_->stream.reset();
    return meter(std::move(s), ctx);
  }
  // Counting the rows would use up the stream, so nothing is claimed about them.
  Result<Statistics> statistics() const override { return Statistics::unknown(*schema_); }
  std::string display() const override {
    std::string names;
    for (const auto& f : schema_->fields()) names += (names.empty() ? "" : ",") + f->name();
    // Another thread may be taking the stream in execute while the plan is printed.
    std::lock_guard lock(stream_->mu);
    return fmt::format("OneShotStream: {}columns=[{}]", stream_->stream ? "" : "EXHAUSTED", names);
  }

 private:
  // Kept behind a pointer so that the const methods can lock the mutex and empty the stream.
  struct Slot {
    std::mutex mu;
    std::optional<RecordBatchStream> stream;
  };
  std::shared_ptr<Slot> stream_;
};

// A leaf with one partition that ends at once. Its row count is known, so its statistics come from
// an empty list of batches and not from Statistics::unknown.
class EmptyExec final : public Node {
 public:
  explicit EmptyExec(SchemaRef schema) : Node(schema, props_of(1)) {}
  std::string name() const override { return "EmptyExec"; }
  std::vector<PlanRef> children() const override { return {}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 0));
    return shared_from_this();
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    return meter(stream_of({}), ctx);
  }
  Result<Statistics> statistics() const override { return statistics_of_batches(*schema_, {}); }
  std::string display() const override { return "EmptyExec"; }
};

// A node over one input whose partitions it maps one to one.
class UnaryNode : public Node {
 public:
  // `props` decides the number of output partitions. Subclasses that keep the input's partitions
  // pass its properties on; those that merge or deal them out pass their own.
  UnaryNode(SchemaRef schema, PlanRef input, PlanProperties props)
      : Node(std::move(schema), std::move(props)), input_(std::move(input)) {}
  std::vector<PlanRef> children() const override { return {input_}; }

 protected:
  PlanRef input_;
};

class FilterExec final : public UnaryNode {
 public:
  // `input` is copied to the base, not moved, since the other arguments read it too and C++ does
  // not fix the order in which arguments are evaluated.
  FilterExec(PhysicalExprRef pred, PlanRef input)
      : UnaryNode(input->schema(), input, input->properties()), pred_(std::move(pred)) {}
  std::string name() const override { return "FilterExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    // Going through the factory checks the predicate's type again, this time against the new
    // child's schema.
    return filter_exec(pred_, c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(p, ctx));
    // The closure holds its own reference to the predicate and does not capture `this`.
    auto pred = pred_;
    auto out = RecordBatchStream::from_fn([in = std::move(in), pred]() mutable -> RecordBatchItem {
      // Loops until a batch keeps at least one row, so one pull here may take many from the input.
      // The end of the input and its errors go straight through.
      for (;;) {
        RecordBatchItem item = in.next();
        if (!item || !item->has_value()) return item;
        const RecordBatchRef& b = **item;
        auto mask = pred->evaluate(*b);
        if (!mask) return std::unexpected(mask.error());
        // The cast below is unchecked, so the array's actual type is tested for each batch, even
        // though filter_exec has already checked the type the predicate declares.
        if ((*mask)->type().id() != columnar::TypeId::Boolean)
          return std::unexpected(QueryError::internal("filter predicate is not boolean"));
        const auto& keep = static_cast<const columnar::BooleanArray&>(**mask);
        // A batch whose every row passes goes on as it is, without copying its columns
        // (a not-null check over a top-k's rows passes them all).
        if (b->num_rows() > 0 && keep.length() == b->num_rows() && keep.null_count() == 0 &&
            keep.true_count() == b->num_rows())
          return item;
        auto out = lift(cc::filter_record_batch(*b, keep));
        if (!out) return std::unexpected(out.error());
        // A batch that loses all its rows is dropped here, and so is an input batch that had none,
        // so consumers get only batches with rows.
        if ((*out)->num_rows() == 0) continue;
        return std::move(*out);
      }
    });
    return meter(std::move(out), ctx);
  }
  Result<Statistics> statistics() const override {
    QUARN_ASSIGN_OR_RETURN(Statistics s, input_->statistics());
    // How many rows will pass is not known before running, so the input's figures can no longer be
    // called exact.
    return s.to_inexact();
  }
  std::string display() const override { return "FilterExec: " + pred_->to_string(); }

 private:
  PhysicalExprRef pred_;
};

// Computes one output column per expression. The schema comes from projection_exec, whose fields
// are in the order of exprs_, so the column at index i belongs to field i.
class ProjectionExec final : public UnaryNode {
 public:
  ProjectionExec(SchemaRef schema, std::vector<std::pair<PhysicalExprRef, std::string>> exprs,
                 PlanRef input)
      : UnaryNode(std::move(schema), input, input->properties()), exprs_(std::move(exprs)) {}
  std::string name() const override { return "ProjectionExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    // Rebuilt through the factory because the types and nullability of the output columns depend
    // on the new child's schema.
    return projection_exec(exprs_, c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(p, ctx));
    auto stream = std::move(in).and_then(
        [exprs = exprs_, schema = schema_](RecordBatchRef b) -> Result<RecordBatchRef> {
          std::vector<columnar::ArrayRef> cols;
          for (const auto& [e, n] : exprs) {
            // The macro returns from the lambda, so a failing expression becomes the error item
            // for this batch.
            QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef a, e->evaluate(*b));
            cols.push_back(std::move(a));
          }
          // The row count is passed explicitly because it cannot be read off the columns when
          // there are no expressions: 10 rows in must still be 10 rows out.
          return lift(columnar::RecordBatch::make(schema, std::move(cols), b->num_rows()));
        });
    return meter(std::move(stream), ctx);
  }
  std::string display() const override {
    std::vector<std::string> parts;
    for (const auto& [e, n] : exprs_) parts.push_back(e->to_string() + " as " + n);
    return "ProjectionExec: expr=[" + join_names(parts) + "]";
  }
  const std::vector<std::pair<PhysicalExprRef, std::string>>& exprs() const { return exprs_; }

 private:
  std::vector<std::pair<PhysicalExprRef, std::string>> exprs_;
};

}  // namespace

// Lets code outside this unit look into a projection, whose class is local to it. The pointer
// leads into the node itself, so it is valid only while `plan` lives; it is null for other kinds
// of node.
const std::vector<std::pair<PhysicalExprRef, std::string>>* projection_exprs(
    const ExecutionPlan& plan) {
  const auto* node = plan.as<ProjectionExec>();
  return node ? &node->exprs() : nullptr;
}

namespace {

// Skips and fetches over a stream.
RecordBatchStream limit_stream(RecordBatchStream in, int64_t skip, std::optional<int64_t> fetch) {
  return RecordBatchStream::from_fn([in = std::move(in), skip, fetch]() mutable -> RecordBatchItem {
    for (;;) {
      // Tested before pulling, so a limit that has been met does not touch its input again, and a
      // fetch of 0 never reads it at all.
      if (fetch && *fetch <= 0) return std::nullopt;
      RecordBatchItem item = in.next();
      if (!item || !item->has_value()) return item;
      RecordBatchRef b = std::move(**item);
      // With skip 5, fetch 4 and batches of 3, 4 and 4 rows: the first is skipped whole, leaving
      // skip 2; the second gives its last 2 rows, leaving fetch 2; the third gives its first 2,
      // and the next pull ends the stream.
      int64_t start = std::min(skip, b->num_rows());
      skip -= start;
      int64_t len = b->num_rows() - start;
      if (fetch) len = std::min(len, *fetch);
      // Either the batch was empty or the skip covered it all. The fetch cannot be the cause, as
      // it is above zero here.
      if (len == 0) continue;
      if (fetch) *fetch -= len;
      // A batch that is neither skipped into nor cut short goes on whole, without a slice.
      if (start == 0 && len == b->num_rows()) return b;
      auto s = lift(b->slice(start, len));
      if (!s) return std::unexpected(s.error());
      return std::move(*s);
    }
  });
}

// The partitions of `plan` one after another.
RecordBatchStream chain_partitions(PlanRef plan, std::shared_ptr<TaskContext> ctx) {
  // A partition is executed only when the one before it has ended, so a limit on top that is met
  // early leaves the later partitions unstarted. The closure holds `plan` and `ctx` because it
  // needs both for as long as it is pulled.
  return RecordBatchStream::from_fn(
      [plan, ctx, next = 0, cur = std::optional<RecordBatchStream>()]() mutable -> RecordBatchItem {
        for (;;) {
          if (!cur) {
            if (next >= plan->output_partitions()) return std::nullopt;
            auto s = plan->execute(next++, ctx);
            if (!s) return std::unexpected(s.error());
            cur = std::move(*s);
          }
          // The test is whether there is an item, not whether it is a batch, so errors are
          // returned here too; only the end of a partition moves on to the next.
          if (RecordBatchItem item = cur->next()) return item;
          cur.reset();
        }
      });
}

// One class for both limits. The global one reads its input's partitions as a single sequence and
// has one output; the local one caps each partition separately and ignores skip_.
class LimitExec final : public UnaryNode {
 public:
  LimitExec(PlanRef input, bool global, int64_t skip, std::optional<int64_t> fetch)
      : UnaryNode(input->schema(), input, global ? props_of(1) : input->properties()),
        global_(global),
        skip_(skip),
        fetch_(fetch) {}
  std::string name() const override { return global_ ? "GlobalLimitExec" : "LocalLimitExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return std::make_shared<LimitExec>(c[0], global_, skip_, fetch_);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    if (global_) return meter(limit_stream(chain_partitions(input_, ctx), skip_, fetch_), ctx);
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(p, ctx));
    return meter(limit_stream(std::move(in), 0, fetch_), ctx);
  }
  Result<Statistics> statistics() const override {
    QUARN_ASSIGN_OR_RETURN(Statistics s, input_->statistics());
    // Count and precision are saved before to_inexact, because a limit over an exactly known
    // number of rows is itself exactly known.
    auto rows = s.num_rows.get();
    Precision precision = s.num_rows.precision;
    s = s.to_inexact();
    if (rows) {
      // With 100 input rows, skip 95 and fetch 10, 5 rows are left and the fetch does not lower
      // that. Skipping more rows than there are gives 0, not a negative count.
      int64_t n = std::max<int64_t>(0, *rows - (global_ ? skip_ : 0));
      if (fetch_) n = std::min(n, *fetch_);
      // A local limit caps each partition, so only its bound over one partition is exact.
      if (!global_ && output_partitions() > 1) precision = Precision::Inexact;
      s.num_rows = Estimate<int64_t>{precision, n};
    }
    return s;
  }
  std::string display() const override {
    std::string f = fetch_ ? std::to_string(*fetch_) : "None";
    if (global_) return fmt::format("GlobalLimitExec: skip={}, fetch={}", skip_, f);
    return "LocalLimitExec: fetch=" + f;
  }

 private:
  bool global_;
  int64_t skip_;
  std::optional<int64_t> fetch_;
};

// Lays the partitions of its inputs end to end without merging them, so its partition count is the
// sum of theirs. The constructor reads inputs[0] and so needs at least one input, which union_exec
// makes sure of.
class UnionExec final : public Node {
 public:
  UnionExec(std::vector<PlanRef> inputs, int parts)
      : Node(inputs[0]->schema(), props_of(parts)), inputs_(std::move(inputs)) {}
  std::string name() const override { return "UnionExec"; }
  std::vector<PlanRef> children() const override { return inputs_; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, inputs_.size()));
    return union_exec(std::move(c));
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    for (const auto& in : inputs_) {
      // Turns the union's partition number into an input and a partition of it. With inputs of 2
      // and 3 partitions, p = 3 passes the first input, becomes 1 and runs partition 1 of the
      // second.
      if (p < in->output_partitions()) {
        QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, in->execute(p, ctx));
        return meter(std::move(s), ctx);
      }
      p -= in->output_partitions();
    }
    return std::unexpected(QueryError::internal("UnionExec partition"));
  }
  std::string display() const override { return "UnionExec"; }

 private:
  std::vector<PlanRef> inputs_;
};

// Joins small batches until they hold at least target_ rows. Batches are not cut, so the target is
// a lower bound for the output except at the end of the input, where whatever is left goes out.
class CoalesceBatchesExec final : public UnaryNode {
 public:
  CoalesceBatchesExec(PlanRef input, int64_t target)
      : UnaryNode(input->schema(), input, input->properties()),
        target_(std::max<int64_t>(1, target)) {}
  std::string name() const override { return "CoalesceBatchesExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return coalesce_batches_exec(c[0], target_);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(p, ctx));
    auto stream =
        RecordBatchStream::from_fn([in = std::move(in), target = target_, schema = schema_,
                                    buf = std::vector<RecordBatchRef>(), rows = int64_t{0},
                                    done = false]() mutable -> RecordBatchItem {
          // With a target of 100 and batches of 60, 30 and 50 rows, it stops at 140 and gives them
          // as one batch. `done` keeps an input that has ended from being pulled again.
          while (!done && rows < target) {
            RecordBatchItem item = in.next();
            if (!item) {
              done = true;
              break;
            }
            // An error goes out ahead of the rows already buffered, which stay in `buf` for the
            // next pull.
            if (!item->has_value()) return item;
            if ((**item)->num_rows() == 0) continue;
            rows += (**item)->num_rows();
            buf.push_back(std::move(**item));
          }
          if (buf.empty()) return std::nullopt;
          auto out = internal::concat_all(schema, buf);
          // Cleared before the result is tested, so that a failed concatenation is not tried again
          // with the same batches on the next pull.
          buf.clear();
          rows = 0;
          if (!out) return std::unexpected(out.error());
          return std::move(*out);
        });
    return meter(std::move(stream), ctx);
  }
  std::string display() const override {
    return fmt::format("CoalesceBatchesExec: target_batch_size={}", target_);
  }

 private:
  int64_t target_;
};

// Pulls every input partition on the runtime's threads into one stream.
Result<RecordBatchStream> merge_partitions(const PlanRef& input,
                                           const std::shared_ptr<TaskContext>& ctx) {
  // A single partition needs no merging and is read directly on the caller's thread.
  if (input->output_partitions() == 1) return input->execute(0, ctx);
  // Without a pool there are no threads to pull on, so the partitions are read in turn as the
  // consumer asks. A partition that fails to start then shows up as an error in the stream, not as
  // a failed call.
  if (!ctx->runtime()->pool) return chain_partitions(input, ctx);
  std::vector<RecordBatchStream> streams;
  for (int i = 0; i < input->output_partitions(); ++i) {
    // Every partition is executed before merging begins, so a failure here is returned from the
    // call itself.
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, input->execute(i, ctx));
    streams.push_back(std::move(s));
  }
  return runtime::merge(std::move(streams), ctx->runtime()->executor(),
                        [](runtime::JoinError e) { return QueryError::join(e.to_string()); });
}

// Brings the input down to one partition through merge_partitions. The rows stay the same, which
// is why the input's statistics are passed on untouched.
class CoalescePartitionsExec final : public UnaryNode {
 public:
  explicit CoalescePartitionsExec(PlanRef input) : UnaryNode(input->schema(), input, props_of(1)) {}
  std::string name() const override { return "CoalescePartitionsExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return coalesce_partitions_exec(c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, merge_partitions(input_, ctx));
    return meter(std::move(s), ctx);
  }
  Result<Statistics> statistics() const override { return input_->statistics(); }
  std::string display() const override { return "CoalescePartitionsExec"; }
};

// Every input partition into one stream, in partition order. All partitions start at once,
// so that a later one reads ahead while an earlier one drains; their batches leave in turn.
class ConcatPartitionsExec final : public UnaryNode {
 public:
  explicit ConcatPartitionsExec(PlanRef input) : UnaryNode(input->schema(), input, props_of(1)) {}
  std::string name() const override { return "ConcatPartitionsExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return concat_partitions_exec(c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    auto streams = std::make_shared<std::vector<RecordBatchStream>>();
    for (int i = 0; i < input_->output_partitions(); ++i) {
      // If one partition fails to start, the call fails and the streams opened so far are dropped
      // with the vector.
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, input_->execute(i, ctx));
      streams->push_back(std::move(s));
    }
    RecordBatchStream chained =
        RecordBatchStream::from_fn([streams, at = size_t{0}]() mutable -> RecordBatchItem {
          // `at` moves on only when a stream ends. Once it has passed the last one, further pulls
          // keep giving the end.
          for (; at < streams->size(); ++at) {
            if (RecordBatchItem item = (*streams)[at].next()) return item;
          }
          return std::nullopt;
        });
    return meter(std::move(chained), ctx);
  }
  Result<Statistics> statistics() const override { return input_->statistics(); }
  std::string display() const override { return "ConcatPartitionsExec"; }
};

// Round-robin: every input partition merged into one stream, batch k going to output
// k mod n. With several outputs they share the merged input of one run: an output that
// pulls takes batches from the input, keeping the ones dealt to the others until they
// pull (so a slow output holds its share in memory).
class RepartitionExec final : public UnaryNode {
 public:
  RepartitionExec(PlanRef input, int n)
      : UnaryNode(input->schema(), input, props_of(std::max(1, n))), n_(std::max(1, n)) {
    // props_of knows only the number of outputs, so the way rows are spread over them is set
    // afterwards.
    props_.partitioning = Partitioning::round_robin(n_);
  }
  std::string name() const override { return "RepartitionExec"; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return round_robin_repartition_exec(c[0], n_);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    // One output gets every batch, so it needs no dealer, no queue and no shared state.
    if (n_ == 1) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, merge_partitions(input_, ctx));
      return meter(std::move(s), ctx);
    }
    // The outputs of one run share its dealer, kept in the run's context: runs in other
    // contexts, at the same time or later, deal their own input.
    auto run = ctx->run_state<SharedRun>(shared_from_this());
    std::shared_ptr<Dealer> dealer;
    {
      // Held while the input is started, so that outputs beginning at the same time share one
      // dealer. If starting fails, run->dealer stays null and the next output to come tries again.
      std::lock_guard lock(run->mu);
      // The context runs the plan again once every output of its last run has started.
      // Then the outputs alone own the dealer: the dealer's input holds the context, so the
      // context lets go of it.
      if (!run->dealer) {
        QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, merge_partitions(input_, ctx));
        run->dealer = std::make_shared<Dealer>(std::move(s), n_);
        run->started = 0;
      }
      dealer = run->dealer;
      // With n_ = 3 the third call lets go of the dealer and a fourth would start a new run. Calls
      // are counted, not which output made them, so each output has to be executed exactly once
      // per run.
      if (++run->started == n_) run->dealer.reset();
    }
    return meter(RecordBatchStream::from_fn([dealer, p]() { return dealer->next(p); }), ctx);
  }
  std::string display() const override {
    return fmt::format("RepartitionExec: partitioning=RoundRobinBatch({}), input_partitions={}", n_,
                       input_->output_partitions());
  }

 private:
  class Dealer {
   public:
    Dealer(RecordBatchStream input, int n)
        : input_(std::move(input)), queues_(static_cast<size_t>(n)) {}
    RecordBatchItem next(int p) {
      // Held even while the input is pulled, so one output at a time reads it and the others wait.
      // This keeps the dealing order the same as the input's.
      std::lock_guard lock(mu_);
      auto& q = queues_[static_cast<size_t>(p)];
      // With three outputs, if output 1 pulls first, batch 0 is put in queue 0 for later, batch 1
      // goes to queue 1, and the loop stops and returns it.
      while (q.empty() && !done_) {
        RecordBatchItem item = input_.next();
        if (!item) {
          // Remembered for all outputs: the ended input is not pulled again, while batches still
          // queued are given out until each queue is empty.
          done_ = true;
          break;
        }
        // Errors go to every output, so that each one stops.
        if (!item->has_value()) {
          for (auto& other : queues_) other.push_back(*item);
          continue;
        }
        // Only batches advance next_, so an error in between does not shift the turns of those
        // that follow.
        queues_[static_cast<size_t>(next_++ % static_cast<int64_t>(queues_.size()))].push_back(
            std::move(*item));
      }
      if (q.empty()) return std::nullopt;
      RecordBatchItem out = std::move(q.front());
      q.pop_front();
      return out;
    }

   private:
    std::mutex mu_;
    RecordBatchStream input_;
    std::vector<std::deque<std::expected<RecordBatchRef, QueryError>>> queues_;
    int64_t next_ = 0;
    bool done_ = false;
  };
  // Lives in the task context, one for each node and context. `mu` guards the two fields below it;
  // the dealer has its own lock for the pulling.
  struct SharedRun {
    std::mutex mu;
    std::shared_ptr<Dealer> dealer;
    int started = 0;
  };

  int n_;
};

}  // namespace

Result<PlanRef> memory_exec(SchemaRef schema, std::vector<std::vector<RecordBatchRef>> partitions,
                            std::optional<std::vector<int>> projection) {
  // An empty list becomes one partition without batches, so the node has a partition to execute.
  if (partitions.empty()) partitions.emplace_back();
  if (projection) {
    columnar::Fields fields;
    for (int i : *projection) {
      // Checked up front, before an index is used on the schema or on any batch.
      if (i < 0 || i >= schema->num_fields())
        return std::unexpected(
            QueryError::plan(fmt::format("projection index {} out of range", i)));
      // The fields follow the order of the projection: [2, 0] puts column 2 first.
      fields.push_back(schema->field(i));
    }
    auto projected = columnar::Schema::make(fields, schema->metadata());
    for (auto& part : partitions)
      for (auto& b : part) {
        QUARN_ASSIGN_OR_RETURN(b, lift(b->project(*projection)));
        // Gives each batch the very schema the node reports, including the metadata taken over
        // from the original one.
        QUARN_ASSIGN_OR_RETURN(b, lift(b->with_schema(projected)));
      }
    schema = projected;
  }
  return std::make_shared<MemoryExec>(std::move(schema), std::move(partitions));
}

PlanRef one_shot_exec(SchemaRef schema, RecordBatchStream stream) {
  return std::make_shared<OneShotExec>(std::move(schema), std::move(stream));
}
PlanRef empty_exec(SchemaRef schema) {
  return std::make_shared<EmptyExec>(std::move(schema));
}

// Rejects a predicate that is not boolean when the plan is built, before any data is read.
Result<PlanRef> filter_exec(PhysicalExprRef predicate, PlanRef input) {
  QUARN_ASSIGN_OR_RETURN(columnar::DataType t, predicate->data_type(*input->schema()));
  if (t.id() != columnar::TypeId::Boolean)
    return std::unexpected(QueryError::plan(
        fmt::format("Filter predicate must return BOOLEAN values, got {}", t.to_string())));
  return std::make_shared<FilterExec>(std::move(predicate), std::move(input));
}

Result<PlanRef> projection_exec(std::vector<std::pair<PhysicalExprRef, std::string>> exprs,
                                PlanRef input) {
  columnar::Fields fields;
  for (const auto& [e, n] : exprs) {
    QUARN_ASSIGN_OR_RETURN(columnar::DataType t, e->data_type(*input->schema()));
    // Nullability is worked out from the expression as well as the type, so the declared schema
    // matches what evaluation can give.
    QUARN_ASSIGN_OR_RETURN(bool nullable, e->nullable(*input->schema()));
    fields.push_back(columnar::Field::make(n, t, nullable));
  }
  return std::make_shared<ProjectionExec>(columnar::Schema::make(fields), std::move(exprs),
                                          std::move(input));
}

PlanRef global_limit_exec(PlanRef input, int64_t skip, std::optional<int64_t> fetch) {
  // A negative skip counts as 0; limit_stream would otherwise take it as a start before the first
  // row of the batch.
  return std::make_shared<LimitExec>(std::move(input), true, std::max<int64_t>(0, skip), fetch);
}
PlanRef local_limit_exec(PlanRef input, int64_t fetch) {
  return std::make_shared<LimitExec>(std::move(input), false, 0, fetch);
}

// Only the number and types of the columns have to match. Names are not compared, and the union
// reports the first input's schema.
Result<PlanRef> union_exec(std::vector<PlanRef> inputs) {
  if (inputs.empty())
    return std::unexpected(QueryError::plan("UnionExec needs at least one input"));
  int parts = 0;
  // The schemas are held: `schema()` returns a new reference, gone after the statement.
  const SchemaRef first = inputs[0]->schema();
  for (const auto& in : inputs) {
    const SchemaRef other = in->schema();
    const auto& a = *first;
    const auto& b = *other;
    bool same = a.num_fields() == b.num_fields();
    // `same` is already false when the column counts differ, which keeps field(i) within both
    // schemas.
    for (int i = 0; same && i < a.num_fields(); ++i)
      same = a.field(i)->type() == b.field(i)->type();
    if (!same) return std::unexpected(QueryError::plan("UnionExec inputs have different schemas"));
    parts += in->output_partitions();
  }
  return std::make_shared<UnionExec>(std::move(inputs), parts);
}

PlanRef coalesce_batches_exec(PlanRef input, int64_t target_rows) {
  return std::make_shared<CoalesceBatchesExec>(std::move(input), target_rows);
}
// Lets other code recognise this node without seeing its class, which is local to this unit.
bool is_coalesce_batches(const ExecutionPlan& plan) {
  return plan.as<CoalesceBatchesExec>() != nullptr;
}
PlanRef coalesce_partitions_exec(PlanRef input) {
  return std::make_shared<CoalescePartitionsExec>(std::move(input));
}
PlanRef concat_partitions_exec(PlanRef input) {
  return std::make_shared<ConcatPartitionsExec>(std::move(input));
}

// The constructor raises an n below 1 to 1, and the node then simply merges its input's
// partitions.
PlanRef round_robin_repartition_exec(PlanRef input, int n) {
  return std::make_shared<RepartitionExec>(std::move(input), n);
}

}  // namespace query
