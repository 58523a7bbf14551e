// Hash aggregation and hash join over byte-encoded row keys.

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/base/result.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/function_registry.h"
#include "platform/query/operator_base.h"
#include "platform/query/operators.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace {
using internal::Node;
using internal::props_of;
namespace cc = columnar::compute;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;

using Key = std::vector<ScalarValue>;

Result<Key> key_at(const std::vector<ArrayRef>& cols, int64_t row) {
  Key k;
  k.reserve(cols.size());
  for (const auto& c : cols) {
    QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(c, row));
    k.push_back(std::move(v));
  }
  return k;
}

// Row keys as bytes, so that grouping and probing hash and compare plain strings: per
// column a validity byte, then the value (fixed-width bytes, one byte for a Boolean, a
// length and the bytes for strings and binaries, the display text for anything else).
// Equal keys encode equally; a null key column marks the row in `has_null`.
struct EncodedKeys {
  std::vector<std::string> keys;
  std::vector<bool> has_null;
};

template <class A>
void append_bytes(const columnar::Array& a, int64_t r, std::string& out) {
  std::string_view v = static_cast<const A&>(a).value(r);
  uint64_t n = v.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(v);
}

bool is_float(TypeId id) {
  return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64;
}

// A float key in the bytes of one representative: -0.0 as 0.0 and every NaN as one NaN,
// so that keys the engine's `=` calls equal group and join together.
void append_float(const columnar::Array& a, int64_t r, std::string& out) {
  auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  const uint8_t* base = a.data().buffers[0].data();
  int64_t at = a.offset() + r;
  switch (a.type().id()) {
    case TypeId::Float16: {
      uint16_t bits;
      std::memcpy(&bits, base + at * 2, 2);
      if ((bits & 0x7fff) == 0) bits = 0;
      if ((bits & 0x7c00) == 0x7c00 && (bits & 0x03ff) != 0) bits = 0x7e00;
      return put(bits);
    }
    case TypeId::Float32: {
      float v;
      std::memcpy(&v, base + at * 4, 4);
      return put(std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v == 0 ? 0.0f : v);
    }
    default: {
      double v;
      std::memcpy(&v, base + at * 8, 8);
      return put(std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v == 0 ? 0.0 : v);
    }
  }
}

Result<EncodedKeys> encode_keys(const std::vector<ArrayRef>& cols, int64_t rows) {
  EncodedKeys e;
  e.keys.resize(static_cast<size_t>(rows));
  e.has_null.assign(static_cast<size_t>(rows), false);
  for (const auto& col : cols) {
    const columnar::Array& a = *col;
    const DataType& t = a.type();
    auto width = t.primitive_width();
    for (int64_t r = 0; r < rows; ++r) {
      std::string& out = e.keys[static_cast<size_t>(r)];
      if (a.is_null(r)) {
        out.push_back('\0');
        e.has_null[static_cast<size_t>(r)] = true;
        continue;
      }
      out.push_back('\1');
      if (is_float(t.id())) {
        append_float(a, r, out);
      } else if (width && t.id() != TypeId::FixedSizeBinary && !t.is_nested()) {
        const uint8_t* base = a.data().buffers[0].data();
        out.append(reinterpret_cast<const char*>(base + (a.offset() + r) * *width),
                   static_cast<size_t>(*width));
      } else if (t.id() == TypeId::Boolean) {
        out.push_back(static_cast<const columnar::BooleanArray&>(a).value(r) ? '\1' : '\0');
      } else if (t.id() == TypeId::Utf8) {
        append_bytes<columnar::StringArray>(a, r, out);
      } else if (t.id() == TypeId::LargeUtf8) {
        append_bytes<columnar::LargeStringArray>(a, r, out);
      } else if (t.id() == TypeId::Binary) {
        append_bytes<columnar::BinaryArray>(a, r, out);
      } else if (t.id() == TypeId::LargeBinary) {
        append_bytes<columnar::LargeBinaryArray>(a, r, out);
      } else {
        QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, r));
        std::string text = v.to_string();
        uint64_t n = text.size();
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out.append(text);
      }
    }
  }
  return e;
}

Result<ArrayRef> array_of(const std::vector<ScalarValue>& values, const DataType& type) {
  if (values.empty()) return columnar::new_empty_array(type);
  std::vector<ArrayRef> parts;
  parts.reserve(values.size());
  for (const auto& v : values) parts.push_back(v.to_array());
  return lift(cc::concat(parts));
}

// The registry's entry of an aggregate: its name and result-type rule are the operator's.
AggregateUDFRef udaf_of(AggregateFunction f) {
  switch (f) {
    case AggregateFunction::Count:
      return count_udaf();
    case AggregateFunction::Sum:
      return sum_udaf();
    case AggregateFunction::Min:
      return min_udaf();
    case AggregateFunction::Max:
      return max_udaf();
  }
  return count_udaf();
}

struct Accumulator {
  int64_t count = 0;
  int64_t isum = 0;
  uint64_t usum = 0;
  double fsum = 0;
  std::optional<ScalarValue> best;
};

class AggregateExec final : public Node {
 public:
  AggregateExec(SchemaRef schema, std::vector<std::pair<PhysicalExprRef, std::string>> gby,
                std::vector<AggregateExpr> aggr, std::vector<DataType> arg_types, PlanRef input)
      : Node(std::move(schema), props_of(1, EmissionType::Final)),
        gby_(std::move(gby)),
        aggr_(std::move(aggr)),
        arg_types_(std::move(arg_types)),
        input_(std::move(input)) {}
  std::string name() const override { return "AggregateExec"; }
  std::vector<PlanRef> children() const override { return {input_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return aggregate_exec(gby_, aggr_, c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    auto self = std::static_pointer_cast<const AggregateExec>(shared_from_this());
    auto out = RecordBatchStream::from_fn([self, ctx, done = false]() mutable -> RecordBatchItem {
      if (done) return std::nullopt;
      done = true;
      auto out = self->run(ctx);
      if (!out) return std::unexpected(out.error());
      return std::move(*out);
    });
    return meter(std::move(out), ctx);
  }
  std::string display() const override {
    std::string g, a;
    for (const auto& [e, n] : gby_) g += (g.empty() ? "" : ", ") + e->to_string() + " as " + n;
    for (const auto& x : aggr_) a += (a.empty() ? "" : ", ") + x.name;
    return fmt::format("AggregateExec: gby=[{}], aggr=[{}]", g, a);
  }

 private:
  Result<RecordBatchRef> run(const std::shared_ptr<TaskContext>& ctx) const {
    MemoryReservation reservation =
        MemoryConsumer("GroupedHashAggregateStream").register_with(ctx->memory_pool());
    std::unordered_map<std::string, size_t> groups;
    std::vector<Key> keys;
    std::vector<std::vector<Accumulator>> accs;
    if (gby_.empty()) {
      keys.emplace_back();
      accs.emplace_back(aggr_.size());
    }
    for (int part = 0; part < input_->output_partitions(); ++part) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(part, ctx));
      while (RecordBatchItem item = in.next()) {
        if (!item->has_value()) return std::unexpected(std::move(*item).error());
        const RecordBatchRef& b = **item;
        std::vector<ArrayRef> gcols, acols;
        for (const auto& [e, n] : gby_) {
          QUARN_ASSIGN_OR_RETURN(ArrayRef a, e->evaluate(*b));
          gcols.push_back(std::move(a));
        }
        for (const auto& x : aggr_) {
          QUARN_ASSIGN_OR_RETURN(ArrayRef a, x.arg->evaluate(*b));
          acols.push_back(std::move(a));
        }
        EncodedKeys encoded;
        if (!gby_.empty()) {
          QUARN_ASSIGN_OR_RETURN(encoded, encode_keys(gcols, b->num_rows()));
        }
        for (int64_t r = 0; r < b->num_rows(); ++r) {
          size_t g = 0;
          if (!gby_.empty()) {
            auto [it, fresh] =
                groups.try_emplace(std::move(encoded.keys[static_cast<size_t>(r)]), keys.size());
            if (fresh) {
              QUARN_ASSIGN_OR_RETURN(Key k, key_at(gcols, r));
              QUARN_TRY(reservation.try_grow(64 * (k.size() + aggr_.size()) + it->first.size()));
              keys.push_back(std::move(k));
              accs.emplace_back(aggr_.size());
            }
            g = it->second;
          }
          for (size_t a = 0; a < aggr_.size(); ++a) QUARN_TRY(update(a, accs[g][a], acols[a], r));
        }
      }
    }
    return build(keys, accs);
  }

  Result<void> update(size_t a, Accumulator& acc, const ArrayRef& col, int64_t r) const {
    if (col->is_null(r)) return {};
    ++acc.count;
    switch (aggr_[a].function) {
      case AggregateFunction::Count:
        return {};
      case AggregateFunction::Sum: {
        // The common widths read directly; the rest go through a scalar.
        if (col->type().id() == TypeId::Float64) {
          acc.fsum += static_cast<const columnar::Float64Array&>(*col).value(r);
          return {};
        }
        if (col->type().id() == TypeId::Int64) {
          if (__builtin_add_overflow(
                  acc.isum, static_cast<const columnar::Int64Array&>(*col).value(r), &acc.isum))
            return std::unexpected(QueryError::arrow("Arithmetic overflow: sum overflows Int64"));
          return {};
        }
        QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, r));
        if (is_float(col->type().id())) {
          acc.fsum += v.scalar().as_double().value_or(0);
        } else if (col->type().is_unsigned_integer()) {
          // UInt64 reads directly: its values above Int64's range are not widened.
          uint64_t x = col->type().id() == TypeId::UInt64
                           ? static_cast<const columnar::UInt64Array&>(*col).value(r)
                           : static_cast<uint64_t>(v.scalar().as_int64().value_or(0));
          if (__builtin_add_overflow(acc.usum, x, &acc.usum))
            return std::unexpected(QueryError::arrow("Arithmetic overflow: sum overflows UInt64"));
        } else {
          int64_t x = v.scalar().as_int64().value_or(0);
          if (__builtin_add_overflow(acc.isum, x, &acc.isum))
            return std::unexpected(QueryError::arrow("Arithmetic overflow: sum overflows Int64"));
        }
        return {};
      }
      default: {
        QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, r));
        if (!acc.best) {
          acc.best = std::move(v);
          return {};
        }
        auto c = v.sort_compare(*acc.best);
        bool better = aggr_[a].function == AggregateFunction::Min ? c && *c < 0 : c && *c > 0;
        if (better) acc.best = std::move(v);
        return {};
      }
    }
  }

  Result<RecordBatchRef> build(const std::vector<Key>& keys,
                               const std::vector<std::vector<Accumulator>>& accs) const {
    std::vector<ArrayRef> cols;
    for (size_t k = 0; k < gby_.size(); ++k) {
      std::vector<ScalarValue> vals;
      for (const auto& key : keys) vals.push_back(key[k]);
      QUARN_ASSIGN_OR_RETURN(ArrayRef a,
                             array_of(vals, schema_->field(static_cast<int>(k))->type()));
      cols.push_back(std::move(a));
    }
    for (size_t a = 0; a < aggr_.size(); ++a) {
      const DataType& out_type = schema_->field(static_cast<int>(gby_.size() + a))->type();
      std::vector<ScalarValue> vals;
      for (const auto& row : accs) {
        const Accumulator& acc = row[a];
        switch (aggr_[a].function) {
          case AggregateFunction::Count:
            vals.push_back(ScalarValue::int64(acc.count));
            break;
          case AggregateFunction::Sum:
            if (acc.count == 0)
              vals.push_back(ScalarValue::null(out_type));
            else if (out_type.id() == TypeId::Float64)
              vals.push_back(ScalarValue::float64(acc.fsum));
            else if (out_type.id() == TypeId::UInt64)
              vals.push_back(ScalarValue::uint64(acc.usum));
            else
              vals.push_back(ScalarValue::int64(acc.isum));
            break;
          default:
            vals.push_back(acc.best ? *acc.best : ScalarValue::null(out_type));
        }
      }
      QUARN_ASSIGN_OR_RETURN(ArrayRef col, array_of(vals, out_type));
      if (col->type() != out_type) {
        QUARN_ASSIGN_OR_RETURN(col, lift(cc::cast(*col, out_type)));
      }
      cols.push_back(std::move(col));
    }
    return lift(
        columnar::RecordBatch::make(schema_, std::move(cols), static_cast<int64_t>(keys.size())));
  }

  std::vector<std::pair<PhysicalExprRef, std::string>> gby_;
  std::vector<AggregateExpr> aggr_;
  std::vector<DataType> arg_types_;
  PlanRef input_;
};

// ---- hash join ------------------------------------------------------------------------

struct BuildSide {
  RecordBatchRef batch;  // every left row
  std::unordered_map<std::string, std::vector<uint32_t>> table;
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
    int64_t row = 0;    // the right row being probed
    size_t within = 0;  // matches of that row already given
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
    QUARN_ASSIGN_OR_RETURN(EncodedKeys enc, encode_keys(cols, side->batch->num_rows()));
    for (int64_t r = 0; r < side->batch->num_rows(); ++r) {
      if (!null_eq_ && enc.has_null[static_cast<size_t>(r)]) continue;
      side->table[std::move(enc.keys[static_cast<size_t>(r)])].push_back(static_cast<uint32_t>(r));
    }
    QUARN_TRY(side->reservation.try_grow(side->table.size() * 64));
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
    QUARN_ASSIGN_OR_RETURN(run.enc, encode_keys(cols, right->num_rows()));
    run.right = right;
    run.row = 0;
    run.within = 0;
    return {};
  }

  // Up to `limit` rows of the current right batch's output; drops the batch once done.
  Result<RecordBatchRef> probe(BuildSide& build, Run& run, int64_t limit) const {
    const RecordBatchRef right = run.right;
    std::vector<std::optional<uint32_t>> li, ri;
    const size_t cap = static_cast<size_t>(limit);
    while (run.row < right->num_rows() && li.size() < cap) {
      size_t r = static_cast<size_t>(run.row);
      const std::vector<uint32_t>* rows = nullptr;
      if (null_eq_ || !run.enc.has_null[r]) {
        auto it = build.table.find(run.enc.keys[r]);
        if (it != build.table.end()) rows = &it->second;
      }
      if (rows) {
        size_t take = std::min(rows->size() - run.within, cap - li.size());
        for (size_t j = run.within; j < run.within + take; ++j) {
          uint32_t l = (*rows)[j];
          li.push_back(l);
          ri.push_back(static_cast<uint32_t>(r));
          build.matched[l].store(true, std::memory_order_relaxed);
        }
        run.within += take;
        if (run.within < rows->size()) break;
      } else if (type_ == JoinType::Full) {
        li.push_back(std::nullopt);
        ri.push_back(static_cast<uint32_t>(r));
      }
      ++run.row;
      run.within = 0;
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

Result<PlanRef> aggregate_exec(std::vector<std::pair<PhysicalExprRef, std::string>> group_by,
                               std::vector<AggregateExpr> aggregates, PlanRef input) {
  const auto& in = *input->schema();
  columnar::Fields fields;
  for (const auto& [e, n] : group_by) {
    QUARN_ASSIGN_OR_RETURN(DataType t, e->data_type(in));
    fields.push_back(columnar::Field::make(n, t, true));
  }
  std::vector<DataType> arg_types;
  for (const auto& a : aggregates) {
    QUARN_ASSIGN_OR_RETURN(DataType t, a.arg->data_type(in));
    arg_types.push_back(t);
    AggregateUDFRef udaf = udaf_of(a.function);
    QUARN_ASSIGN_OR_RETURN(DataType out, udaf->return_type(std::span<const DataType>(&t, 1)));
    // Sums accumulate in 64-bit integers or doubles; decimal sums need their own.
    if (a.function == AggregateFunction::Sum && out.is_decimal())
      return std::unexpected(QueryError::not_implemented(
          fmt::format("{} of {} is not supported yet", udaf->name(), t.to_string())));
    fields.push_back(columnar::Field::make(a.name, std::move(out), udaf->nullable()));
  }
  return std::make_shared<AggregateExec>(columnar::Schema::make(fields), std::move(group_by),
                                         std::move(aggregates), std::move(arg_types),
                                         std::move(input));
}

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
