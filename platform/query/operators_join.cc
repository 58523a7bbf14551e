// Hash join over byte-encoded row keys.

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/base/result.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/function_registry.h"
#include "platform/query/operator_base.h"
#include "platform/query/operators.h"
#include "platform/query/row_keys.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace {
using internal::Node;
using internal::props_of;
namespace cc = columnar::compute;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using internal::EncodedKeys;
using internal::KeyTable;

// ---- hash join ------------------------------------------------------------------------

constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

struct BuildSide {
  RecordBatchRef batch;  // every left row
  // The rows of each distinct key, in row order: head[key] then next[row] to kNoRow.
  KeyTable table;
  std::vector<uint32_t> head;
  std::vector<uint32_t> next;
  std::vector<std::atomic<bool>> matched;
  std::atomic<int> probes_done{0};
  MemoryReservation reservation;
  explicit BuildSide(MemoryReservation r) : reservation(std::move(r)) {}
};

const char* join_type_name(JoinType t) {
  switch (t) {
    case JoinType::Inner:
      return "Inner";
    case JoinType::Left:
      return "Left";
    case JoinType::Full:
      return "Full";
  }
  return "";
}

class HashJoinExec final : public Node {
 public:
  HashJoinExec(SchemaRef schema, PlanRef left, PlanRef right,
               std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> on,
               std::vector<DataType> key_types, JoinType type, bool null_eq)
      : Node(std::move(schema), props_of(right->output_partitions())),
        left_(std::move(left)),
        right_(std::move(right)),
        on_(std::move(on)),
        key_types_(std::move(key_types)),
        type_(type),
        null_eq_(null_eq) {}
  std::string name() const override { return "HashJoinExec"; }
  std::vector<PlanRef> children() const override { return {left_, right_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 2));
    return hash_join_exec(c[0], c[1], on_, type_, null_eq_);
  }
  std::string display() const override {
    std::string on;
    for (const auto& [l, r] : on_)
      on += fmt::format("{}({}, {})", on.empty() ? "" : ", ", l->to_string(), r->to_string());
    return fmt::format("HashJoinExec: mode=CollectLeft, join_type={}, on=[{}]",
                       join_type_name(type_), on);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    auto self = std::static_pointer_cast<const HashJoinExec>(shared_from_this());
    auto run = std::make_shared<Run>();
    run->state = ctx->run_state<RunBuild>(shared_from_this());
    const int64_t batch_size = ctx->config().batch_size;
    auto stream = RecordBatchStream::from_fn([self, ctx, p, run, batch_size]() -> RecordBatchItem {
      if (run->finished) return std::nullopt;
      if (!run->build) {
        auto b = self->build_side(*run->state, ctx);
        if (!b) {
          run->finished = true;
          return std::unexpected(b.error());
        }
        run->build = *b;
        auto s = self->right_->execute(p, ctx);
        if (!s) {
          run->finished = true;
          return std::unexpected(s.error());
        }
        run->probe = std::move(*s);
      }
      for (;;) {
        if (run->unmatched) {
          // The unmatched left rows, a batch at a time.
          auto out = self->unmatched_left(*run->build, *run->unmatched, run->tail_at, batch_size);
          if (!out || !*out) run->finished = true;
          if (!out) return std::unexpected(out.error());
          if (!*out) return std::nullopt;
          return std::move(**out);
        }
        if (run->right) {
          auto out = self->probe(*run->build, *run, batch_size);
          if (!out) {
            run->finished = true;
            return std::unexpected(out.error());
          }
          if ((*out)->num_rows() > 0) return std::move(*out);
          continue;
        }
        RecordBatchItem item = run->probe->next();
        if (!item) {
          run->unmatched = self->finish_probe(*run->build);
          if (!run->unmatched) {
            run->finished = true;
            return std::nullopt;
          }
          continue;
        }
        if (!item->has_value()) return item;
        auto st = self->start_probe(*run, **item);
        if (!st) {
          run->finished = true;
          return std::unexpected(st.error());
        }
      }
    });
    return meter(std::move(stream), ctx);
  }

 private:
  // The build side belongs to a run (the task context), never to the node, so that runs
  // on other threads at the same time build their own.
  struct RunBuild {
    std::mutex mu;
    std::shared_ptr<BuildSide> build;
  };

  // One partition's probe: the right batch being probed and where in it the output
  // stopped, so that a batch with many matches comes out in batches of the session's size.
  struct Run {
    std::shared_ptr<RunBuild> state;
    std::shared_ptr<BuildSide> build;
    std::optional<RecordBatchStream> probe;
    RecordBatchRef right;
    EncodedKeys enc;
    int64_t row = 0;        // the right row being probed
    bool in_chain = false;  // its matches are being given; `at` is the next
    uint32_t at = kNoRow;
    std::optional<std::vector<uint32_t>> unmatched;
    size_t tail_at = 0;
    bool finished = false;
  };

  // The build side of this run: made by the first partition that needs it, and replaced
  // once every probe of the previous run with the same context is done.
  Result<std::shared_ptr<BuildSide>> build_side(RunBuild& state,
                                                const std::shared_ptr<TaskContext>& ctx) const {
    std::lock_guard lock(state.mu);
    if (state.build && state.build->probes_done.load() < output_partitions()) return state.build;
    auto side = std::make_shared<BuildSide>(
        MemoryConsumer("HashJoinInput").register_with(ctx->memory_pool()));
    QUARN_ASSIGN_OR_RETURN(auto batches, collect(left_, ctx));
    for (const auto& b : batches)
      QUARN_TRY(side->reservation.try_grow(static_cast<size_t>(b->array_memory_size())));
    QUARN_ASSIGN_OR_RETURN(side->batch, internal::concat_all(left_->schema(), batches));
    QUARN_ASSIGN_OR_RETURN(auto cols, keys_of(*side->batch, true));
    QUARN_ASSIGN_OR_RETURN(EncodedKeys enc, internal::encode_keys(cols, side->batch->num_rows()));
    const size_t rows = static_cast<size_t>(side->batch->num_rows());
    side->next.assign(rows, kNoRow);
    // Backwards, so that each key's chain lists its rows in order.
    for (size_t r = rows; r-- > 0;) {
      if (!null_eq_ && enc.has_null[r]) continue;
      auto [id, fresh] = side->table.insert(enc.key(r), enc.hashes[r]);
      if (fresh) side->head.push_back(kNoRow);
      side->next[r] = side->head[id];
      side->head[id] = static_cast<uint32_t>(r);
    }
    QUARN_TRY(side->reservation.try_grow(side->table.memory_bytes() +
                                         (side->head.capacity() + rows) * sizeof(uint32_t)));
    side->matched = std::vector<std::atomic<bool>>(static_cast<size_t>(side->batch->num_rows()));
    state.build = side;
    return side;
  }

  Result<std::vector<ArrayRef>> keys_of(const columnar::RecordBatch& b, bool left) const {
    std::vector<ArrayRef> cols;
    for (size_t i = 0; i < on_.size(); ++i) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, (left ? on_[i].first : on_[i].second)->evaluate(b));
      if (a->type() != key_types_[i]) {
        QUARN_ASSIGN_OR_RETURN(a, lift(cc::cast(*a, key_types_[i])));
      }
      cols.push_back(std::move(a));
    }
    return cols;
  }

  Result<RecordBatchRef> assemble(const columnar::RecordBatch& left,
                                  const columnar::RecordBatch& right,
                                  const std::vector<std::optional<uint32_t>>& li,
                                  const std::vector<std::optional<uint32_t>>& ri) const {
    auto l_idx = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(li));
    auto r_idx = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(ri));
    std::vector<ArrayRef> cols;
    for (const auto& c : left.columns()) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, lift(cc::take(*c, *l_idx)));
      cols.push_back(std::move(a));
    }
    for (const auto& c : right.columns()) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, lift(cc::take(*c, *r_idx)));
      cols.push_back(std::move(a));
    }
    return lift(
        columnar::RecordBatch::make(schema_, std::move(cols), static_cast<int64_t>(li.size())));
  }

  Result<void> start_probe(Run& run, const RecordBatchRef& right) const {
    if (right->num_rows() == 0) return {};
    QUARN_ASSIGN_OR_RETURN(auto cols, keys_of(*right, false));
    QUARN_ASSIGN_OR_RETURN(run.enc, internal::encode_keys(cols, right->num_rows()));
    run.right = right;
    run.row = 0;
    run.in_chain = false;
    return {};
  }

  // Up to `limit` rows of the current right batch's output; drops the batch once done.
  Result<RecordBatchRef> probe(BuildSide& build, Run& run, int64_t limit) const {
    const RecordBatchRef right = run.right;
    std::vector<std::optional<uint32_t>> li, ri;
    const size_t cap = static_cast<size_t>(limit);
    while (run.row < right->num_rows() && li.size() < cap) {
      size_t r = static_cast<size_t>(run.row);
      if (!run.in_chain) {
        run.at = kNoRow;
        if (null_eq_ || !run.enc.has_null[r]) {
          if (auto id = build.table.find(run.enc.key(r), run.enc.hashes[r]))
            run.at = build.head[*id];
        }
        if (run.at == kNoRow) {
          if (type_ == JoinType::Full) {
            li.push_back(std::nullopt);
            ri.push_back(static_cast<uint32_t>(r));
          }
          ++run.row;
          continue;
        }
        run.in_chain = true;
      }
      while (run.at != kNoRow && li.size() < cap) {
        li.push_back(run.at);
        ri.push_back(static_cast<uint32_t>(r));
        build.matched[run.at].store(true, std::memory_order_relaxed);
        run.at = build.next[run.at];
      }
      if (run.at != kNoRow) break;
      ++run.row;
      run.in_chain = false;
    }
    if (run.row >= right->num_rows()) {
      run.right = nullptr;
      run.enc = {};
    }
    return assemble(*build.batch, *right, li, ri);
  }

  // Counts a finished probe; the last one gives the unmatched left rows of Left and Full
  // joins. The counter's acq_rel ordering makes every probe's `matched` marks visible.
  std::optional<std::vector<uint32_t>> finish_probe(BuildSide& build) const {
    int done = build.probes_done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (done != output_partitions() || type_ == JoinType::Inner) return std::nullopt;
    std::vector<uint32_t> rows;
    for (size_t l = 0; l < build.matched.size(); ++l)
      if (!build.matched[l].load(std::memory_order_relaxed))
        rows.push_back(static_cast<uint32_t>(l));
    return rows;
  }

  // The next at most `limit` unmatched left rows with nulls on the right; none at the end.
  Result<std::optional<RecordBatchRef>> unmatched_left(const BuildSide& build,
                                                       const std::vector<uint32_t>& rows,
                                                       size_t& at, int64_t limit) const {
    if (at >= rows.size()) return std::nullopt;
    size_t n = std::min(rows.size() - at, static_cast<size_t>(limit));
    std::vector<uint32_t> li(rows.begin() + static_cast<ptrdiff_t>(at),
                             rows.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    std::vector<ArrayRef> cols;
    // The right side has no rows to take from: its columns are all null.
    auto l_idx = columnar::UInt32Array::from(std::move(li));
    for (const auto& c : build.batch->columns()) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, lift(cc::take(*c, *l_idx)));
      cols.push_back(std::move(a));
    }
    for (const auto& f : right_->schema()->fields())
      cols.push_back(columnar::new_null_array(f->type(), static_cast<int64_t>(n)));
    QUARN_ASSIGN_OR_RETURN(
        RecordBatchRef out,
        lift(columnar::RecordBatch::make(schema_, std::move(cols), static_cast<int64_t>(n))));
    return std::optional<RecordBatchRef>(std::move(out));
  }

  PlanRef left_, right_;
  std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> on_;
  std::vector<DataType> key_types_;
  JoinType type_;
  bool null_eq_;
};

}  // namespace

Result<PlanRef> hash_join_exec(PlanRef left, PlanRef right,
                               std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> on,
                               JoinType type, bool null_equals_null) {
  if (on.empty())
    return std::unexpected(QueryError::plan("a hash join needs at least one key pair"));
  std::vector<DataType> key_types;
  for (const auto& [l, r] : on) {
    QUARN_ASSIGN_OR_RETURN(DataType lt, l->data_type(*left->schema()));
    QUARN_ASSIGN_OR_RETURN(DataType rt, r->data_type(*right->schema()));
    // Keys meet in the type a comparison of them would; a key that does not convert to it
    // (text beside a number) becomes a null key.
    auto t = comparison_coercion(lt, rt);
    if (!t || !cc::can_cast_types(lt, *t) || !cc::can_cast_types(rt, *t))
      return std::unexpected(QueryError::plan(fmt::format(
          "join keys {} and {} have incompatible types", lt.to_string(), rt.to_string())));
    key_types.push_back(*t);
  }
  columnar::Fields fields;
  for (const auto& f : left->schema()->fields())
    fields.push_back(type == JoinType::Full ? columnar::Field::make(f->name(), f->type(), true)
                                            : f);
  for (const auto& f : right->schema()->fields())
    fields.push_back(type == JoinType::Inner ? f
                                             : columnar::Field::make(f->name(), f->type(), true));
  return std::make_shared<HashJoinExec>(columnar::Schema::make(fields), std::move(left),
                                        std::move(right), std::move(on), std::move(key_types), type,
                                        null_equals_null);
}

}  // namespace query
