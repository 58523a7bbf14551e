// Hash aggregation: groups numbered in an open-addressing table over encoded row keys,
// accumulators in one vector per aggregate. When the pool refuses more memory the groups
// are written to disk sorted by key, and the sorted runs merge at the end, equal keys
// combining, so that only one batch per run is in memory then.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <type_traits>

#include "platform/base/result.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/function_registry.h"
#include "platform/query/operator_base.h"
#include "platform/query/operators.h"
#include "platform/query/row_keys.h"

namespace query {
namespace {
using internal::EncodedKeys;
using internal::KeyTable;
using internal::Node;
using internal::props_of;
namespace cc = columnar::compute;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;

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

bool is_float(TypeId id) {
  return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64;
}

// Calls `f` with the values of a plain numeric array; false for other types.
template <class F>
bool with_values(const columnar::Array& a, F&& f) {
  switch (a.type().id()) {
#define QUARN_NUMERIC(ID)                                   \
  case TypeId::ID:                                          \
    f(static_cast<const columnar::ID##Array&>(a).values()); \
    return true;
    QUARN_NUMERIC(Int8)
    QUARN_NUMERIC(Int16)
    QUARN_NUMERIC(Int32)
    QUARN_NUMERIC(Int64)
    QUARN_NUMERIC(UInt8)
    QUARN_NUMERIC(UInt16)
    QUARN_NUMERIC(UInt32)
    QUARN_NUMERIC(UInt64)
    QUARN_NUMERIC(Float32)
    QUARN_NUMERIC(Float64)
#undef QUARN_NUMERIC
    default:
      return false;
  }
}

// The types `with_values` reads: the integers, Float32 and Float64.
bool is_plain_number(const DataType& t) {
  return t.is_integer() || t.id() == TypeId::Float32 || t.id() == TypeId::Float64;
}

// Calls `f.template operator()<W>()` for a width W of 1, 2, 4, 8 or 16 bytes; false for
// any other width.
template <class F>
bool with_width(size_t width, F&& f) {
  switch (width) {
    case 1:
      f.template operator()<1>();
      return true;
    case 2:
      f.template operator()<2>();
      return true;
    case 4:
      f.template operator()<4>();
      return true;
    case 8:
      f.template operator()<8>();
      return true;
    case 16:
      f.template operator()<16>();
      return true;
    default:
      return false;
  }
}

QueryError overflow(bool is_unsigned) {
  return QueryError::arrow(is_unsigned ? "Arithmetic overflow: sum overflows UInt64"
                                       : "Arithmetic overflow: sum overflows Int64");
}

// One aggregate's accumulators, one slot per group: the count of non-null inputs (the
// result of count, and what tells a sum or a best value of nothing), the running sum in the
// width its kind sums in, and the best value so far of min and max: in that same width
// for plain numbers, as a scalar for every other type.
struct AggState {
  std::vector<int64_t> count;
  std::vector<int64_t> isum;
  std::vector<uint64_t> usum;
  std::vector<double> fsum;
  std::vector<int64_t> ibest;
  std::vector<uint64_t> ubest;
  std::vector<double> fbest;
  std::vector<std::optional<ScalarValue>> best;
};

// The width a number is summed and compared in: Int64, UInt64 or Float64.
enum class SumKind { Int, UInt, Float };

template <class T>
using Widened = std::conditional_t<std::is_floating_point_v<T>, double,
                                   std::conditional_t<std::is_unsigned_v<T>, uint64_t, int64_t>>;

template <class W>
std::vector<W>& best_slots(AggState& s) {
  if constexpr (std::is_same_v<W, double>)
    return s.fbest;
  else if constexpr (std::is_same_v<W, uint64_t>)
    return s.ubest;
  else
    return s.ibest;
}

// Whether `v` replaces `best`: strictly smaller (min) or larger (max) in the order the
// engine sorts by, where every NaN is one value above all numbers. Ties keep the first.
template <bool kMin, class W>
bool better(W v, W best) {
  if constexpr (std::is_floating_point_v<W>) {
    if constexpr (kMin)
      return std::isnan(best) ? !std::isnan(v) : v < best;
    else
      return std::isnan(v) ? !std::isnan(best) : v > best;
  } else {
    return kMin ? v < best : v > best;
  }
}

// Values of `n` slots as an array of their widened type, null where `count` is 0; `slot(i)`
// names the i-th slot.
template <class W, class Slot>
ArrayRef widened_array(const std::vector<int64_t>& count, const std::vector<W>& values, size_t n,
                       Slot slot) {
  std::vector<std::optional<W>> v(n);
  for (size_t i = 0; i < n; ++i)
    if (count[slot(i)] > 0) v[i] = values[slot(i)];
  if constexpr (std::is_same_v<W, double>)
    return columnar::Float64Array::from(std::span<const std::optional<W>>(v));
  else if constexpr (std::is_same_v<W, uint64_t>)
    return columnar::UInt64Array::from(std::span<const std::optional<W>>(v));
  else
    return columnar::Int64Array::from(std::span<const std::optional<W>>(v));
}

// What the operator knows of one aggregate: its function, argument and result types.
struct AggSpec {
  AggregateFunction function;
  DataType arg;
  DataType out;
  SumKind sum = SumKind::Int;
  // Min or max of a plain number: kept in its widened width rather than as scalars.
  bool typed_best = false;

  bool is_best() const {
    return function == AggregateFunction::Min || function == AggregateFunction::Max;
  }
  size_t slot_bytes() const {
    size_t n = sizeof(int64_t);
    if (function == AggregateFunction::Sum || typed_best) n += sizeof(int64_t);
    if (is_best() && !typed_best) n += sizeof(std::optional<ScalarValue>);
    return n;
  }
  // Calls `f` with the accumulator vectors besides the count that this aggregate uses.
  template <class F>
  void each_vector(AggState& s, F&& f) const {
    if (function == AggregateFunction::Sum || typed_best) {
      bool is_sum = function == AggregateFunction::Sum;
      if (sum == SumKind::Int) f(is_sum ? s.isum : s.ibest);
      if (sum == SumKind::UInt) f(is_sum ? s.usum : s.ubest);
      if (sum == SumKind::Float) f(is_sum ? s.fsum : s.fbest);
    } else if (is_best()) {
      f(s.best);
    }
  }
  void resize(AggState& s, size_t n) const {
    s.count.resize(n, 0);
    each_vector(s, [n](auto& v) { v.resize(n); });
  }
  void reserve(AggState& s, size_t n) const {
    s.count.reserve(n);
    each_vector(s, [n](auto& v) { v.reserve(n); });
  }

  Result<void> add_sum(AggState& s, size_t g, int64_t i, uint64_t u, double f) const {
    switch (sum) {
      case SumKind::Float:
        s.fsum[g] += f;
        return {};
      case SumKind::UInt:
        if (__builtin_add_overflow(s.usum[g], u, &s.usum[g]))
          return std::unexpected(overflow(true));
        return {};
      case SumKind::Int:
        if (__builtin_add_overflow(s.isum[g], i, &s.isum[g]))
          return std::unexpected(overflow(false));
        return {};
    }
    return {};
  }
  void offer(AggState& s, size_t g, ScalarValue v) const {
    auto& best = s.best[g];
    if (!best) {
      best = std::move(v);
      return;
    }
    auto c = v.sort_compare(*best);
    bool better = function == AggregateFunction::Min ? c && *c < 0 : c && *c > 0;
    if (better) best = std::move(v);
  }
  // A plain number for slot `g`, which held no value before when `first`.
  template <class W>
  void offer_typed(AggState& s, size_t g, W v, bool first) const {
    W& best = best_slots<W>(s)[g];
    bool take = function == AggregateFunction::Min ? better<true>(v, best) : better<false>(v, best);
    if (first || take) best = v;
  }

  // Min or max of plain numbers: counts and best values in one pass over the rows.
  template <bool kMin, class T>
  static void fold_best(AggState& s, std::span<const T> values, const columnar::Array& a,
                        const std::vector<uint32_t>& gid) {
    using W = Widened<T>;
    std::vector<W>& best = best_slots<W>(s);
    int64_t* count = s.count.data();
    const bool nulls = a.null_count() > 0;
    for (size_t r = 0; r < gid.size(); ++r) {
      if (nulls && a.is_null(static_cast<int64_t>(r))) continue;
      const uint32_t g = gid[r];
      const W v = values[r];
      if (count[g]++ == 0 || better<kMin>(v, best[g])) best[g] = v;
    }
  }

  // Folds the rows of `col` into the groups `gid` names.
  Result<void> update(AggState& s, const ArrayRef& col, const std::vector<uint32_t>& gid) const {
    const columnar::Array& a = *col;
    if (typed_best) {
      bool min = function == AggregateFunction::Min;
      if (with_values(a, [&](auto values) {
            min ? fold_best<true>(s, values, a, gid) : fold_best<false>(s, values, a, gid);
          }))
        return {};
    }
    const size_t n = gid.size();
    const bool nulls = a.null_count() > 0;
    auto valid = [&](size_t r) { return !nulls || !a.is_null(static_cast<int64_t>(r)); };
    for (size_t r = 0; r < n; ++r) s.count[gid[r]] += valid(r);
    if (function == AggregateFunction::Count) return {};
    if (function == AggregateFunction::Sum) {
      Result<void> st;
      bool fast = with_values(a, [&](auto values) {
        using T = typename decltype(values)::value_type;
        for (size_t r = 0; r < n && st; ++r) {
          if (!valid(r)) continue;
          T v = values[r];
          if constexpr (std::is_floating_point_v<T>) {
            s.fsum[gid[r]] += v;
          } else if constexpr (std::is_unsigned_v<T>) {
            if (__builtin_add_overflow(s.usum[gid[r]], uint64_t{v}, &s.usum[gid[r]]))
              st = std::unexpected(overflow(true));
          } else {
            if (__builtin_add_overflow(s.isum[gid[r]], int64_t{v}, &s.isum[gid[r]]))
              st = std::unexpected(overflow(false));
          }
        }
      });
      if (fast) return st;
      for (size_t r = 0; r < n; ++r) {
        if (!valid(r)) continue;
        QUARN_ASSIGN_OR_RETURN(ScalarValue v,
                               ScalarValue::from_array(col, static_cast<int64_t>(r)));
        double f = v.scalar().as_double().value_or(0);
        int64_t i = v.scalar().as_int64().value_or(0);
        QUARN_TRY(add_sum(s, gid[r], i, static_cast<uint64_t>(i), f));
      }
      return {};
    }
    for (size_t r = 0; r < n; ++r) {
      if (!valid(r)) continue;
      QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, static_cast<int64_t>(r)));
      offer(s, gid[r], std::move(v));
    }
    return {};
  }

  // The results of slots [from, from + n).
  Result<ArrayRef> finish(const AggState& s, size_t from, size_t n) const {
    if (function == AggregateFunction::Count)
      return ArrayRef(
          columnar::Int64Array::from(std::span<const int64_t>(s.count).subspan(from, n)));
    auto slot = [from](size_t i) { return from + i; };
    if (function == AggregateFunction::Sum) {
      return sum == SumKind::Float  ? widened_array(s.count, s.fsum, n, slot)
             : sum == SumKind::UInt ? widened_array(s.count, s.usum, n, slot)
                                    : widened_array(s.count, s.isum, n, slot);
    }
    if (typed_best) return typed_best_column(s, n, slot, out);
    std::vector<ScalarValue> vals;
    vals.reserve(n);
    for (size_t i = 0; i < n; ++i)
      vals.push_back(s.best[from + i] ? *s.best[from + i] : ScalarValue::null(arg));
    QUARN_ASSIGN_OR_RETURN(ArrayRef col, array_of(vals, arg));
    if (col->type() != out) {
      QUARN_ASSIGN_OR_RETURN(col, lift(cc::cast(*col, out)));
    }
    return col;
  }

  // The best values of `n` slots in type `type`, which a plain number converts to exactly.
  template <class Slot>
  Result<ArrayRef> typed_best_column(const AggState& s, size_t n, Slot slot,
                                     const DataType& type) const {
    ArrayRef col = sum == SumKind::Float  ? widened_array(s.count, s.fbest, n, slot)
                   : sum == SumKind::UInt ? widened_array(s.count, s.ubest, n, slot)
                                          : widened_array(s.count, s.ibest, n, slot);
    if (col->type() == type) return col;
    return lift(cc::cast(*col, type));
  }
};

// The groups of one pass: the table of their keys, the key values as taken from the
// input (the rows that opened groups, one chunk per input batch) and the accumulators.
struct Groups {
  KeyTable table;
  std::vector<std::vector<ArrayRef>> key_chunks;  // per key column
  std::vector<uint32_t> chunk_start;              // the first group of each chunk
  std::vector<AggState> states;
  size_t capacity = 0;  // slots every accumulator vector has room for
  size_t chunk_bytes = 0;

  size_t size(bool grouped) const { return grouped ? table.size() : 1; }
  // Where a group's key values are: (chunk, row).
  cc::InterleaveIndex locate(uint32_t id) const {
    size_t c = static_cast<size_t>(std::upper_bound(chunk_start.begin(), chunk_start.end(), id) -
                                   chunk_start.begin()) -
               1;
    return {c, id - chunk_start[c]};
  }
};

size_t grown(size_t capacity, size_t needed) {
  return needed <= capacity ? capacity : std::max(needed, capacity * 2);
}

class AggregateExec;

// The output, pulled a batch at a time.
class AggregateOutput {
 public:
  virtual ~AggregateOutput() = default;
  virtual RecordBatchItem next() = 0;
};

class AggregateExec final : public Node {
 public:
  AggregateExec(SchemaRef schema, std::vector<std::pair<PhysicalExprRef, std::string>> gby,
                std::vector<AggregateExpr> aggr, std::vector<AggSpec> specs, PlanRef input)
      : Node(std::move(schema), props_of(1, EmissionType::Final)),
        gby_(std::move(gby)),
        aggr_(std::move(aggr)),
        specs_(std::move(specs)),
        input_(std::move(input)) {
    columnar::Fields f{columnar::Field::make("hash", DataType::uint64(), false),
                       columnar::Field::make("key", DataType::binary(), false)};
    for (size_t k = 0; k < gby_.size(); ++k) f.push_back(schema_->field(static_cast<int>(k)));
    for (size_t a = 0; a < specs_.size(); ++a) {
      const AggSpec& s = specs_[a];
      f.push_back(columnar::Field::make(fmt::format("count{}", a), DataType::int64(), false));
      if (s.function == AggregateFunction::Sum)
        f.push_back(columnar::Field::make(fmt::format("sum{}", a),
                                          s.sum == SumKind::Float  ? DataType::float64()
                                          : s.sum == SumKind::UInt ? DataType::uint64()
                                                                   : DataType::int64(),
                                          false));
      if (s.function == AggregateFunction::Min || s.function == AggregateFunction::Max)
        f.push_back(columnar::Field::make(fmt::format("best{}", a), s.arg, true));
    }
    spill_schema_ = columnar::Schema::make(std::move(f));
  }
  std::string name() const override { return "AggregateExec"; }
  std::vector<PlanRef> children() const override { return {input_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return aggregate_exec(gby_, aggr_, c[0]);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override;
  std::string display() const override {
    std::string g, a;
    for (const auto& [e, n] : gby_) g += (g.empty() ? "" : ", ") + e->to_string() + " as " + n;
    for (const auto& x : aggr_) a += (a.empty() ? "" : ", ") + x.name;
    return fmt::format("AggregateExec: gby=[{}], aggr=[{}]", g, a);
  }

  bool grouped() const { return !gby_.empty(); }
  const std::vector<AggSpec>& specs() const { return specs_; }
  const SchemaRef& spill_schema() const { return spill_schema_; }
  const std::shared_ptr<Metrics>& node_metrics() const { return metrics_; }

  // Output rows of `n` groups: key columns, then each aggregate's results of slots
  // [from, from + n) of `states`.
  Result<RecordBatchRef> final_batch(std::vector<ArrayRef> cols,
                                     const std::vector<AggState>& states, size_t from,
                                     size_t n) const {
    for (size_t a = 0; a < specs_.size(); ++a) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef col, specs_[a].finish(states[a], from, n));
      cols.push_back(std::move(col));
    }
    return lift(columnar::RecordBatch::make(schema_, std::move(cols), static_cast<int64_t>(n)));
  }

  Result<std::unique_ptr<AggregateOutput>> run(const std::shared_ptr<TaskContext>& ctx) const;

 private:
  std::vector<std::pair<PhysicalExprRef, std::string>> gby_;
  std::vector<AggregateExpr> aggr_;
  std::vector<AggSpec> specs_;
  PlanRef input_;
  SchemaRef spill_schema_;
  friend class Aggregation;
};

// Groups kept in memory, given in the order they were opened.
class InMemoryOutput final : public AggregateOutput {
 public:
  InMemoryOutput(const AggregateExec& node, Groups groups, MemoryReservation reservation,
                 int64_t batch_size)
      : node_(node),
        groups_(std::move(groups)),
        reservation_(std::move(reservation)),
        batch_size_(static_cast<size_t>(batch_size)) {}
  RecordBatchItem next() override {
    if (done_) return std::nullopt;
    const size_t total = groups_.size(node_.grouped());
    if (total == 0) {
      // No groups at all: one empty batch.
      auto out = node_.final_batch(empty_keys(), groups_.states, 0, 0);
      release();
      return out;
    }
    size_t n = std::min(batch_size_, total - at_);
    std::vector<ArrayRef> keys;
    if (node_.grouped()) {
      std::vector<cc::InterleaveIndex> picks(n);
      for (size_t i = 0; i < n; ++i) picks[i] = groups_.locate(static_cast<uint32_t>(at_ + i));
      for (const auto& chunks : groups_.key_chunks) {
        auto col = lift(cc::interleave(chunks, picks));
        if (!col) return std::unexpected(col.error());
        keys.push_back(std::move(*col));
      }
    }
    auto out = node_.final_batch(std::move(keys), groups_.states, at_, n);
    at_ += n;
    if (at_ >= total) release();
    return out;
  }

 private:
  std::vector<ArrayRef> empty_keys() const {
    std::vector<ArrayRef> keys;
    for (size_t k = 0; k < groups_.key_chunks.size(); ++k)
      keys.push_back(columnar::new_empty_array(node_.schema()->field(static_cast<int>(k))->type()));
    return keys;
  }
  void release() {
    done_ = true;
    groups_ = Groups{};
    reservation_.free();
  }

  const AggregateExec& node_;
  Groups groups_;
  MemoryReservation reservation_;
  size_t batch_size_;
  size_t at_ = 0;
  bool done_ = false;
};

// Spilled runs, each sorted by key hash and key, merged: equal keys of every run combine into one
// group. One batch per run is in memory.
class MergeOutput final : public AggregateOutput {
 public:
  MergeOutput(const AggregateExec& node, std::vector<SpillReader> runs, int64_t batch_size)
      : node_(node), batch_size_(static_cast<size_t>(batch_size)) {
    for (auto& r : runs) heads_.push_back(Head{std::move(r), nullptr, nullptr, nullptr, 0, -1});
  }

  RecordBatchItem next() override {
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < heads_.size(); ++i) {
        if (auto st = advance(i); !st) return std::unexpected(st.error());
        if (heads_[i].batch) heap_.push_back(i);
      }
      std::make_heap(heap_.begin(), heap_.end(), later());
    }
    if (heap_.empty()) return std::nullopt;
    const auto& specs = node_.specs();
    std::vector<AggState> states(specs.size());
    for (size_t a = 0; a < specs.size(); ++a) specs[a].resize(states[a], batch_size_);
    std::vector<RecordBatchRef> slots;
    std::vector<cc::InterleaveIndex> picks;
    std::string current;
    size_t n = 0;
    while (n < batch_size_ && !heap_.empty()) {
      Head& first = heads_[heap_.front()];
      current.assign(first.key->value(first.row));
      picks.push_back({slot_of(first, slots), static_cast<size_t>(first.row)});
      const uint64_t hash = hash_of(heap_.front());
      while (!heap_.empty() && hash_of(heap_.front()) == hash && key_of(heap_.front()) == current) {
        size_t i = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end(), later());
        heap_.pop_back();
        if (auto st = combine(heads_[i], states, n); !st) return std::unexpected(st.error());
        if (++heads_[i].row == heads_[i].batch->num_rows()) {
          if (auto st = advance(i); !st) return std::unexpected(st.error());
        }
        if (heads_[i].batch) {
          heap_.push_back(i);
          std::push_heap(heap_.begin(), heap_.end(), later());
        }
      }
      ++n;
    }
    for (auto& h : heads_) h.slot = -1;
    std::vector<ArrayRef> keys;
    for (size_t k = 0; k < node_.schema()->num_fields() - specs.size(); ++k) {
      std::vector<ArrayRef> cols;
      for (const auto& b : slots) cols.push_back(b->column(static_cast<int>(2 + k)));
      auto col = lift(cc::interleave(cols, picks));
      if (!col) return std::unexpected(col.error());
      keys.push_back(std::move(*col));
    }
    return node_.final_batch(std::move(keys), states, 0, n);
  }

 private:
  struct Head {
    SpillReader reader;
    RecordBatchRef batch;
    const columnar::UInt64Array* hash = nullptr;
    const columnar::BinaryArray* key = nullptr;
    int64_t row = 0;
    int64_t slot = -1;
  };

  std::string_view key_of(size_t i) const { return heads_[i].key->value(heads_[i].row); }
  uint64_t hash_of(size_t i) const { return heads_[i].hash->value(heads_[i].row); }
  // Heap order: the smallest (hash, key) on top, ties to the earlier run.
  struct Later {
    const MergeOutput* self;
    bool operator()(size_t x, size_t y) const {
      uint64_t hx = self->hash_of(x), hy = self->hash_of(y);
      if (hx != hy) return hx > hy;
      int c = self->key_of(x).compare(self->key_of(y));
      return c != 0 ? c > 0 : x > y;
    }
  };
  Later later() const { return Later{this}; }
  size_t slot_of(Head& h, std::vector<RecordBatchRef>& slots) {
    if (h.slot < 0) {
      h.slot = static_cast<int64_t>(slots.size());
      slots.push_back(h.batch);
    }
    return static_cast<size_t>(h.slot);
  }
  Result<void> advance(size_t i) {
    Head& h = heads_[i];
    h.batch = nullptr;
    h.hash = nullptr;
    h.key = nullptr;
    h.row = 0;
    h.slot = -1;
    for (;;) {
      QUARN_ASSIGN_OR_RETURN(auto b, h.reader.next());
      if (!b) return {};
      if ((*b)->num_rows() == 0) continue;
      h.batch = std::move(*b);
      h.hash = static_cast<const columnar::UInt64Array*>(h.batch->column(0).get());
      h.key = static_cast<const columnar::BinaryArray*>(h.batch->column(1).get());
      return {};
    }
  }
  // Adds a spilled group's accumulators to slot `g`.
  Result<void> combine(const Head& h, std::vector<AggState>& states, size_t g) const {
    const auto& specs = node_.specs();
    int c = 2 + static_cast<int>(node_.schema()->num_fields() - specs.size());
    const int64_t r = h.row;
    for (size_t a = 0; a < specs.size(); ++a) {
      const AggSpec& s = specs[a];
      const bool first = states[a].count[g] == 0;
      states[a].count[g] +=
          static_cast<const columnar::Int64Array&>(*h.batch->column(c++)).value(r);
      if (s.function == AggregateFunction::Sum) {
        const auto& col = *h.batch->column(c++);
        if (s.sum == SumKind::Float)
          states[a].fsum[g] += static_cast<const columnar::Float64Array&>(col).value(r);
        else if (s.sum == SumKind::UInt)
          QUARN_TRY(s.add_sum(states[a], g, 0,
                              static_cast<const columnar::UInt64Array&>(col).value(r), 0));
        else
          QUARN_TRY(s.add_sum(states[a], g, static_cast<const columnar::Int64Array&>(col).value(r),
                              0, 0));
      } else if (s.typed_best) {
        const columnar::Array& col = *h.batch->column(c++);
        if (!col.is_null(r))
          with_values(col, [&](auto values) {
            using W = Widened<typename decltype(values)::value_type>;
            s.offer_typed<W>(states[a], g, values[static_cast<size_t>(r)], first);
          });
      } else if (s.function != AggregateFunction::Count) {
        const ArrayRef& col = h.batch->column(c++);
        if (!col->is_null(r)) {
          QUARN_ASSIGN_OR_RETURN(ScalarValue v, ScalarValue::from_array(col, r));
          s.offer(states[a], g, std::move(v));
        }
      }
    }
    return {};
  }

  const AggregateExec& node_;
  size_t batch_size_;
  std::vector<Head> heads_;
  std::vector<size_t> heap_;
  bool started_ = false;
};

// One run of the aggregation: consumes the input, spilling sorted groups when the pool
// refuses to hold more.
class Aggregation {
 public:
  Aggregation(const AggregateExec& node, std::shared_ptr<TaskContext> ctx)
      : node_(node),
        ctx_(std::move(ctx)),
        reservation_(
            MemoryConsumer("GroupedHashAggregateStream", true).register_with(ctx_->memory_pool())) {
    groups_.key_chunks.resize(node_.gby_.size());
    start();
  }

  Result<void> insert(const columnar::RecordBatch& b) {
    const size_t n = static_cast<size_t>(b.num_rows());
    if (n == 0) return {};
    std::vector<ArrayRef> gcols, acols;
    size_t gbytes = 0;
    for (const auto& [e, name] : node_.gby_) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, e->evaluate(b));
      gbytes += static_cast<size_t>(a->array_memory_size());
      gcols.push_back(std::move(a));
    }
    for (const auto& x : node_.aggr_) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, x.arg->evaluate(b));
      acols.push_back(std::move(a));
    }
    std::vector<uint32_t> gid(n, 0);
    if (node_.grouped()) {
      std::vector<uint32_t> fresh;
      QUARN_ASSIGN_OR_RETURN(const uint32_t first, number_groups(gcols, n, gbytes, gid, fresh));
      if (!fresh.empty()) {
        auto rows = columnar::UInt32Array::from(std::move(fresh));
        for (size_t k = 0; k < gcols.size(); ++k) {
          QUARN_ASSIGN_OR_RETURN(ArrayRef taken, lift(cc::take(*gcols[k], *rows)));
          groups_.chunk_bytes += static_cast<size_t>(taken->array_memory_size());
          groups_.key_chunks[k].push_back(std::move(taken));
        }
        groups_.chunk_start.push_back(first);
        for (size_t a = 0; a < specs().size(); ++a)
          specs()[a].resize(groups_.states[a], groups_.table.size());
      }
    }
    for (size_t a = 0; a < specs().size(); ++a)
      QUARN_TRY(specs()[a].update(groups_.states[a], acols[a], gid));
    // What is held now; never more than `make_room` reserved.
    reservation_.resize(memory());
    return {};
  }

  Result<std::unique_ptr<AggregateOutput>> finish() {
    const int64_t bs = ctx_->config().batch_size;
    if (runs_.empty())
      return std::unique_ptr<AggregateOutput>(
          new InMemoryOutput(node_, std::move(groups_), std::move(reservation_), bs));
    if (groups_.table.size() > 0) QUARN_TRY(spill());
    reservation_.free();
    std::vector<SpillReader> readers;
    for (const auto& file : runs_) {
      QUARN_ASSIGN_OR_RETURN(SpillReader r, SpillReader::open(file, node_.spill_schema()));
      readers.push_back(std::move(r));
    }
    runs_.clear();
    return std::unique_ptr<AggregateOutput>(new MergeOutput(node_, std::move(readers), bs));
  }

 private:
  const std::vector<AggSpec>& specs() const { return node_.specs(); }

  // The group of each of the `n` rows into `gid`, opening groups for new keys (their rows
  // into `fresh`); the number of the first group this batch may open (room is made first,
  // which may spill the groups held).
  Result<uint32_t> number_groups(const std::vector<ArrayRef>& gcols, size_t n, size_t gbytes,
                                 std::vector<uint32_t>& gid, std::vector<uint32_t>& fresh) {
    if (gcols.size() == 1) {
      if (auto width = internal::plain_key_width(*gcols[0])) {
        const columnar::Array& a = *gcols[0];
        const uint8_t* values = a.data().buffers[0].data() + a.offset() * int64_t(*width);
        QUARN_TRY(make_room(n, n * (1 + *width), gbytes));
        const auto first = static_cast<uint32_t>(groups_.table.size());
        if (with_width(*width, [&]<size_t W>() { number_plain<W>(values, gid, fresh); }))
          return first;
      }
    }
    QUARN_ASSIGN_OR_RETURN(EncodedKeys enc, internal::encode_keys(gcols, static_cast<int64_t>(n)));
    QUARN_TRY(make_room(n, enc.bytes.size(), gbytes));
    const auto first = static_cast<uint32_t>(groups_.table.size());
    for (size_t r = 0; r < n; ++r) {
      auto [id, is_new] = groups_.table.insert(enc.key(r), enc.hashes[r]);
      if (is_new) fresh.push_back(static_cast<uint32_t>(r));
      gid[r] = id;
    }
    return first;
  }
  // One plain key column of W-byte values: the rows' keys are laid out back to back in a
  // buffer kept over batches, then hashed and numbered. (Written and read in one pass, each
  // key would be read while its two stores are still in flight, which stalls every row.)
  template <size_t W>
  void number_plain(const uint8_t* values, std::vector<uint32_t>& gid,
                    std::vector<uint32_t>& fresh) {
    constexpr size_t kKey = 1 + W;
    const size_t n = gid.size();
    plain_keys_.resize(n * kKey);
    char* keys = plain_keys_.data();
    for (size_t r = 0; r < n; ++r) internal::plain_key<W>(values, r, keys + r * kKey);
    for (size_t r = 0; r < n; ++r) {
      std::string_view k(keys + r * kKey, kKey);
      auto [id, is_new] = groups_.table.insert(k, internal::hash_key(k));
      if (is_new) [[unlikely]]
        fresh.push_back(static_cast<uint32_t>(r));
      gid[r] = id;
    }
  }

  size_t slot_bytes() const {
    size_t n = 0;
    for (const auto& s : specs()) n += s.slot_bytes();
    return n;
  }
  size_t memory() const {
    return groups_.table.memory_bytes() + groups_.capacity * slot_bytes() + groups_.chunk_bytes +
           groups_.chunk_start.capacity() * sizeof(uint32_t);
  }
  void start() {
    groups_.states.assign(specs().size(), AggState{});
    if (!node_.grouped())
      for (size_t a = 0; a < specs().size(); ++a) specs()[a].resize(groups_.states[a], 1);
  }

  // Reserves what `rows` more groups could take, spilling the groups held when the pool
  // refuses; the reservation error when nothing is left to spill.
  Result<void> make_room(size_t rows, size_t key_bytes, size_t key_column_bytes) {
    auto needed = [&] {
      size_t cap = grown(groups_.capacity, groups_.table.size() + rows);
      return groups_.table.memory_after(rows, key_bytes) + cap * slot_bytes() +
             groups_.chunk_bytes + key_column_bytes +
             (groups_.chunk_start.capacity() + 1) * 2 * sizeof(uint32_t);
    };
    if (!reservation_.try_resize(needed())) {
      if (!ctx_->config().spill_enabled || groups_.table.size() == 0) {
        QUARN_TRY(reservation_.try_resize(needed()));
      } else {
        QUARN_TRY(spill());
        QUARN_TRY(reservation_.try_resize(needed()));
      }
    }
    groups_.table.reserve(rows, key_bytes);
    size_t cap = grown(groups_.capacity, groups_.table.size() + rows);
    if (cap != groups_.capacity) {
      for (size_t a = 0; a < specs().size(); ++a) specs()[a].reserve(groups_.states[a], cap);
      groups_.capacity = cap;
    }
    return {};
  }

  // Writes the groups held, sorted by key, as one run, and starts afresh.
  Result<void> spill() {
    const size_t n = groups_.table.size();
    // Runs are ordered by key hash, then key bytes: comparing hashes keeps the sort in
    // cache, and any order that every run shares lets equal keys meet in the merge.
    std::vector<std::pair<uint64_t, uint32_t>> by_hash(n);
    for (uint32_t id = 0; id < n; ++id) by_hash[id] = {groups_.table.hash(id), id};
    std::sort(by_hash.begin(), by_hash.end(), [&](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first < y.first;
      return groups_.table.key(x.second) < groups_.table.key(y.second);
    });
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = by_hash[i].second;
    by_hash = {};
    QUARN_ASSIGN_OR_RETURN(auto file, ctx_->disk_manager()->create_tmp_file("Aggregation"));
    const size_t bs = static_cast<size_t>(ctx_->config().batch_size);
    int64_t bytes = 0;
    for (size_t at = 0; at < n; at += bs) {
      std::span<const uint32_t> ids(order.data() + at, std::min(bs, n - at));
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef b, state_batch(ids));
      QUARN_ASSIGN_OR_RETURN(int64_t written, append_spill(*file, b));
      bytes += written;
    }
    node_.node_metrics()->add_spill(1, bytes);
    runs_.push_back(std::move(file));
    groups_ = Groups{};
    groups_.key_chunks.resize(node_.gby_.size());
    start();
    reservation_.resize(memory());
    return {};
  }

  // The spilled form of the groups `ids`: key bytes, key values, accumulators.
  Result<RecordBatchRef> state_batch(std::span<const uint32_t> ids) const {
    std::vector<std::string_view> keys;
    std::vector<cc::InterleaveIndex> picks;
    keys.reserve(ids.size());
    picks.reserve(ids.size());
    for (uint32_t id : ids) {
      keys.push_back(groups_.table.key(id));
      picks.push_back(groups_.locate(id));
    }
    std::vector<uint64_t> hashes;
    hashes.reserve(ids.size());
    for (uint32_t id : ids) hashes.push_back(groups_.table.hash(id));
    std::vector<ArrayRef> cols{
        columnar::UInt64Array::from(std::move(hashes)),
        columnar::BinaryArray::from(std::span<const std::string_view>(keys))};
    for (const auto& chunks : groups_.key_chunks) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef c, lift(cc::interleave(chunks, picks)));
      cols.push_back(std::move(c));
    }
    auto gather = [&](const auto& v) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      std::vector<T> out;
      out.reserve(ids.size());
      for (uint32_t id : ids) out.push_back(v[id]);
      return out;
    };
    for (size_t a = 0; a < specs().size(); ++a) {
      const AggSpec& s = specs()[a];
      const AggState& st = groups_.states[a];
      cols.push_back(columnar::Int64Array::from(gather(st.count)));
      if (s.function == AggregateFunction::Sum) {
        if (s.sum == SumKind::Float)
          cols.push_back(columnar::Float64Array::from(gather(st.fsum)));
        else if (s.sum == SumKind::UInt)
          cols.push_back(columnar::UInt64Array::from(gather(st.usum)));
        else
          cols.push_back(columnar::Int64Array::from(gather(st.isum)));
      } else if (s.typed_best) {
        QUARN_ASSIGN_OR_RETURN(ArrayRef c,
                               s.typed_best_column(
                                   st, ids.size(), [&](size_t i) { return ids[i]; }, s.arg));
        cols.push_back(std::move(c));
      } else if (s.function != AggregateFunction::Count) {
        std::vector<ScalarValue> vals;
        vals.reserve(ids.size());
        for (uint32_t id : ids)
          vals.push_back(st.best[id] ? *st.best[id] : ScalarValue::null(s.arg));
        QUARN_ASSIGN_OR_RETURN(ArrayRef c, array_of(vals, s.arg));
        cols.push_back(std::move(c));
      }
    }
    return lift(columnar::RecordBatch::make(node_.spill_schema(), std::move(cols),
                                            static_cast<int64_t>(ids.size())));
  }

  const AggregateExec& node_;
  std::shared_ptr<TaskContext> ctx_;
  MemoryReservation reservation_;
  Groups groups_;
  std::vector<std::shared_ptr<TempFile>> runs_;
  std::string plain_keys_;  // number_plain's keys of the batch at hand
};

Result<std::unique_ptr<AggregateOutput>> AggregateExec::run(
    const std::shared_ptr<TaskContext>& ctx) const {
  Aggregation agg(*this, ctx);
  for (int part = 0; part < input_->output_partitions(); ++part) {
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(part, ctx));
    while (RecordBatchItem item = in.next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      QUARN_TRY(agg.insert(***item));
    }
  }
  return agg.finish();
}

Result<RecordBatchStream> AggregateExec::execute(int p, std::shared_ptr<TaskContext> ctx) const {
  QUARN_TRY(check_partition(*this, p));
  auto self = std::static_pointer_cast<const AggregateExec>(shared_from_this());
  std::shared_ptr<AggregateOutput> out;
  auto stream =
      RecordBatchStream::from_fn([self, ctx, out, failed = false]() mutable -> RecordBatchItem {
        if (failed) return std::nullopt;
        if (!out) {
          auto made = self->run(ctx);
          if (!made) {
            failed = true;
            return std::unexpected(made.error());
          }
          out = std::move(*made);
        }
        RecordBatchItem item = out->next();
        if (item && !item->has_value()) failed = true;
        return item;
      });
  return meter(std::move(stream), ctx);
}

}  // namespace

Result<PlanRef> aggregate_exec(std::vector<std::pair<PhysicalExprRef, std::string>> group_by,
                               std::vector<AggregateExpr> aggregates, PlanRef input) {
  const auto& in = *input->schema();
  columnar::Fields fields;
  for (const auto& [e, n] : group_by) {
    QUARN_ASSIGN_OR_RETURN(DataType t, e->data_type(in));
    fields.push_back(columnar::Field::make(n, t, true));
  }
  std::vector<AggSpec> specs;
  for (const auto& a : aggregates) {
    QUARN_ASSIGN_OR_RETURN(DataType t, a.arg->data_type(in));
    AggregateUDFRef udaf = udaf_of(a.function);
    QUARN_ASSIGN_OR_RETURN(DataType out, udaf->return_type(std::span<const DataType>(&t, 1)));
    // Sums accumulate in 64-bit integers or doubles; decimal sums need their own.
    if (a.function == AggregateFunction::Sum && out.is_decimal())
      return std::unexpected(QueryError::not_implemented(
          fmt::format("{} of {} is not supported yet", udaf->name(), t.to_string())));
    SumKind kind = is_float(t.id())          ? SumKind::Float
                   : t.is_unsigned_integer() ? SumKind::UInt
                                             : SumKind::Int;
    bool typed_best =
        (a.function == AggregateFunction::Min || a.function == AggregateFunction::Max) &&
        is_plain_number(t);
    specs.push_back(AggSpec{a.function, t, out, kind, typed_best});
    fields.push_back(columnar::Field::make(a.name, std::move(out), udaf->nullable()));
  }
  return std::make_shared<AggregateExec>(columnar::Schema::make(fields), std::move(group_by),
                                         std::move(aggregates), std::move(specs), std::move(input));
}

}  // namespace query
