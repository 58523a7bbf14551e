// Sorting: in-memory sort and top-k, external sort over spill files, and the merge of
// sorted streams that both the external sort and the sort-preserving merge use.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/base/result.h"
#include "platform/columnar/compute/order.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/query/operator_base.h"
#include "platform/query/operators.h"

namespace query {
namespace {
using internal::Node;
using internal::props_of;
namespace cc = columnar::compute;
using columnar::ArrayRef;

std::string keys_text(const std::vector<PhysicalSortExpr>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k.to_string();
  return out;
}

Result<std::vector<ArrayRef>> eval_keys(const std::vector<PhysicalSortExpr>& keys,
                                        const columnar::RecordBatch& b) {
  std::vector<ArrayRef> out;
  for (const auto& k : keys) {
    QUARN_ASSIGN_OR_RETURN(ArrayRef a, k.expr->evaluate(b));
    out.push_back(std::move(a));
  }
  return out;
}

// The order of one batch's rows by the keys: each key column is ranked in its own order,
// and rows are ordered by their tuple of ranks (stable, so equal rows keep their input
// order). With a fetch only the first rows are kept.
Result<ArrayRef> sort_indices(const std::vector<PhysicalSortExpr>& keys,
                              const columnar::RecordBatch& b, std::optional<int64_t> fetch) {
  const size_t n = static_cast<size_t>(b.num_rows());
  QUARN_ASSIGN_OR_RETURN(auto cols, eval_keys(keys, b));
  if (keys.size() == 1) {
    // One key: the kernel's own (stable) sort, with its top-k selection for a fetch.
    cc::SortOptions o{keys[0].descending, keys[0].nulls_first};
    QUARN_ASSIGN_OR_RETURN(auto indices, lift(cc::sort_to_indices(*cols[0], o, fetch)));
    return ArrayRef(std::move(indices));
  }
  std::vector<std::shared_ptr<const columnar::UInt32Array>> ranks;
  for (size_t k = 0; k < keys.size(); ++k) {
    cc::SortOptions o{keys[k].descending, keys[k].nulls_first};
    QUARN_ASSIGN_OR_RETURN(auto r, lift(cc::rank(*cols[k], o)));
    ranks.push_back(std::move(r));
  }
  cols.clear();
  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  auto less = [&](uint32_t x, uint32_t y) {
    for (const auto& r : ranks) {
      uint32_t a = r->value(x), c = r->value(y);
      if (a != c) return a < c;
    }
    return x < y;
  };
  size_t keep = fetch ? std::min(n, static_cast<size_t>(std::max<int64_t>(0, *fetch))) : n;
  if (keep < n) {
    std::partial_sort(idx.begin(), idx.begin() + static_cast<ptrdiff_t>(keep), idx.end(), less);
    idx.resize(keep);
  } else {
    std::sort(idx.begin(), idx.end(), less);
  }
  return ArrayRef(columnar::UInt32Array::from(std::move(idx)));
}

// A batch's rows in the order of `indices`, as batches of at most `batch_size` rows made
// one at a time when pulled: the sorted copy never exists whole beside its input.
class SortedChunks {
 public:
  SortedChunks(RecordBatchRef batch, ArrayRef indices, int64_t batch_size)
      : batch_(std::move(batch)), indices_(std::move(indices)), batch_size_(batch_size) {}
  int64_t rows() const { return indices_ ? indices_->length() : 0; }
  RecordBatchItem next() {
    if (!indices_ || at_ >= indices_->length()) {
      batch_ = nullptr;
      indices_ = nullptr;
      return std::nullopt;
    }
    int64_t n = std::min(batch_size_, indices_->length() - at_);
    auto out = lift(cc::take_record_batch(*batch_, *indices_->slice(at_, n)));
    at_ += n;
    if (!out) return std::unexpected(out.error());
    return std::move(*out);
  }

 private:
  RecordBatchRef batch_;
  ArrayRef indices_;
  int64_t batch_size_;
  int64_t at_ = 0;
};

// Floats in the engine's total order: NaN equal to NaN and greatest, -0.0 equal to 0.0.
template <class T>
int compare_float(T x, T y) {
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Two valid values of one key, typed for the common types, through scalars otherwise.
int compare_values(const ArrayRef& a, int64_t i, const ArrayRef& b, int64_t j) {
  using columnar::TypeId;
  if (a->type().id() == b->type().id()) {
    switch (a->type().id()) {
#define QUARN_COMPARE(ID)                                          \
  case TypeId::ID: {                                               \
    auto x = static_cast<const columnar::ID##Array&>(*a).value(i); \
    auto y = static_cast<const columnar::ID##Array&>(*b).value(j); \
    return x < y ? -1 : x > y ? 1 : 0;                             \
  }
      QUARN_COMPARE(Int8)
      QUARN_COMPARE(Int16)
      QUARN_COMPARE(Int32)
      QUARN_COMPARE(Int64)
      QUARN_COMPARE(UInt8)
      QUARN_COMPARE(UInt16)
      QUARN_COMPARE(UInt32)
      QUARN_COMPARE(UInt64)
#undef QUARN_COMPARE
      case TypeId::Utf8: {
        int c = static_cast<const columnar::StringArray&>(*a).value(i).compare(
            static_cast<const columnar::StringArray&>(*b).value(j));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      case TypeId::Float32:
        return compare_float(static_cast<const columnar::Float32Array&>(*a).value(i),
                             static_cast<const columnar::Float32Array&>(*b).value(j));
      case TypeId::Float64:
        return compare_float(static_cast<const columnar::Float64Array&>(*a).value(i),
                             static_cast<const columnar::Float64Array&>(*b).value(j));
      default:
        break;
    }
  }
  auto x = ScalarValue::from_array(a, i);
  auto y = ScalarValue::from_array(b, j);
  if (!x || !y) return 0;
  auto c = x->sort_compare(*y);
  if (!c || *c == 0) return 0;
  return *c < 0 ? -1 : 1;
}

// Compares row i of `a` with row j of `b` by the keys (key columns already evaluated).
int compare_rows(const std::vector<PhysicalSortExpr>& keys, const std::vector<ArrayRef>& a,
                 int64_t i, const std::vector<ArrayRef>& b, int64_t j) {
  for (size_t k = 0; k < keys.size(); ++k) {
    bool an = a[k]->is_null(i), bn = b[k]->is_null(j);
    if (an || bn) {
      if (an && bn) continue;
      return (an == keys[k].nulls_first) ? -1 : 1;
    }
    int r = compare_values(a[k], i, b[k], j);
    if (r == 0) continue;
    return keys[k].descending ? -r : r;
  }
  return 0;
}

// Sort keys as normalised words: each row's keys become a few 64-bit words that compare
// as unsigned integers, lexicographically, exactly as `compare_rows` orders the rows. A key
// of a plain numeric type is one word (`order_key`, complemented when descending); a key
// that may be null is first given a word that places its nulls (equal among themselves,
// first or last, whatever the direction), its value word being 0 for a null row.
class KeyWords {
 public:
  // The word layout of `keys` over `schema`; none when a key has a type without words.
  static std::optional<KeyWords> plan(const std::vector<PhysicalSortExpr>& keys,
                                      const columnar::Schema& schema) {
    KeyWords w;
    for (const auto& k : keys) {
      auto type = k.expr->data_type(schema);
      auto nullable = k.expr->nullable(schema);
      if (!type || !nullable || !has_words(type->id())) return std::nullopt;
      w.columns_.push_back({type->id(), *nullable, k.descending, k.nulls_first});
      w.width_ += *nullable ? 2 : 1;
    }
    return w;
  }
  size_t width() const { return width_; }

  // The words of every row of `cols` (the keys evaluated over one batch), row after row;
  // false when a column does not fit the layout (a null in a key planned as not null, or
  // another type), and the rows must be compared in general.
  bool encode(const std::vector<ArrayRef>& cols, std::vector<uint64_t>& out) const {
    const size_t rows = cols.empty() ? 0 : static_cast<size_t>(cols[0]->length());
    out.assign(rows * width_, 0);
    size_t at = 0;
    for (size_t k = 0; k < columns_.size(); ++k) {
      const Column& c = columns_[k];
      const columnar::Array& a = *cols[k];
      if (a.type().id() != c.type) return false;
      const bool nulls = a.null_count() > 0;
      if (nulls && !c.nullable) return false;
      uint64_t* dst = out.data() + at;
      if (c.nullable) {
        // Valid rows' null word: after the nulls when nulls come first, before otherwise.
        const uint64_t valid_word = c.nulls_first ? 1 : 0;
        for (size_t r = 0; r < rows; ++r) {
          bool null = nulls && a.is_null(static_cast<int64_t>(r));
          dst[r * width_] = null ? 1 - valid_word : valid_word;
        }
        ++dst;
      }
      const uint64_t flip = c.descending ? ~uint64_t{0} : 0;
      cc::internal::dispatch_order_key(c.type, [&]<class T>() {
        const uint8_t* base = a.data().buffers[0].data() + a.offset() * int64_t{sizeof(T)};
        for (size_t r = 0; r < rows; ++r) {
          T v;
          std::memcpy(&v, base + r * sizeof(T), sizeof(T));
          dst[r * width_] = cc::internal::order_key(v) ^ flip;
        }
        if (nulls)
          for (size_t r = 0; r < rows; ++r)
            if (a.is_null(static_cast<int64_t>(r))) dst[r * width_] = 0;
      });
      at += c.nullable ? 2 : 1;
    }
    return true;
  }

  // Calls f(word_of) when `cols` are one key without nulls whose words are one a row, with
  // word_of(r, out) writing row r's word straight from the column (no pass over the batch
  // to encode it first); false otherwise.
  template <class F>
  bool with_one_word(const std::vector<ArrayRef>& cols, F&& f) const {
    if (width_ != 1 || cols.size() != 1) return false;
    const columnar::Array& a = *cols[0];
    const Column& c = columns_[0];
    if (a.type().id() != c.type || a.null_count() > 0) return false;
    const uint64_t flip = c.descending ? ~uint64_t{0} : 0;
    return cc::internal::dispatch_order_key(c.type, [&]<class T>() {
      const uint8_t* base = a.data().buffers[0].data() + a.offset() * int64_t{sizeof(T)};
      f([base, flip](size_t r, uint64_t* out) {
        T v;
        std::memcpy(&v, base + r * sizeof(T), sizeof(T));
        *out = cc::internal::order_key(v) ^ flip;
      });
    });
  }

 private:
  struct Column {
    columnar::TypeId type;
    bool nullable, descending, nulls_first;
  };
  // The types `compare_values` compares as plain numbers.
  static bool has_words(columnar::TypeId id) {
    return cc::internal::dispatch_order_key(id, []<class>() {});
  }

  std::vector<Column> columns_;
  size_t width_ = 0;
};

// A top-k's best `k` rows so far, by normalised key words and then arrival, in a max-heap
// that lives across the input's batches: once it is full, a batch's rows need only beat
// its worst, which few do. Its memory is the caller's to account (`memory_bytes`).
class TopKHeap {
 public:
  TopKHeap(KeyWords words, size_t k) : words_(std::move(words)), width_(words_.width()), k_(k) {
    keys_.reserve(k_ * width_);
    seqs_.reserve(k_);
    heap_.reserve(k_);
  }
  static size_t memory_bytes(const KeyWords& words, size_t k) {
    return (k + 1) * words.width() * sizeof(uint64_t) + k * (sizeof(uint64_t) + sizeof(uint32_t));
  }
  const KeyWords& words() const { return words_; }

  // The heap's order: the worse of two slots (a greater key, or an equal one that came
  // later) is the greater, so the worst is on top.
  struct Worse {
    const TopKHeap* h;
    bool operator()(uint32_t a, uint32_t b) const {
      const uint64_t* x = h->keys_.data() + a * h->width_;
      const uint64_t* y = h->keys_.data() + b * h->width_;
      for (size_t i = 0; i < h->width_; ++i)
        if (x[i] != y[i]) return x[i] < y[i];
      return h->seqs_[a] < h->seqs_[b];
    }
  };

  // Offers a batch's rows, `word_of(r, out)` writing row r's words to `out`; gives the
  // rows of this batch that are among the best k after it, in row order. Equal keys keep
  // the earlier row, as a stable sort would.
  template <class WordOf>
  std::vector<uint32_t> offer(size_t rows, WordOf word_of) {
    const uint64_t base = next_seq_;
    next_seq_ += rows;
    scratch_.resize(width_);
    size_t r = 0;
    for (; r < rows && heap_.size() < k_; ++r) {
      const uint32_t slot = static_cast<uint32_t>(heap_.size());
      keys_.resize(keys_.size() + width_);
      word_of(r, keys_.data() + slot * width_);
      seqs_.push_back(base + r);
      heap_.push_back(slot);
      std::push_heap(heap_.begin(), heap_.end(), Worse{this});
    }
    auto offer_row = [&](size_t row) {
      uint64_t* key = scratch_.data();
      word_of(row, key);
      const uint32_t top = heap_.front();
      if (!std::lexicographical_compare(key, key + width_, keys_.data() + top * width_,
                                        keys_.data() + (top + 1) * width_))
        return;
      std::pop_heap(heap_.begin(), heap_.end(), Worse{this});
      std::copy(key, key + width_, keys_.begin() + top * width_);
      seqs_[top] = base + row;
      std::push_heap(heap_.begin(), heap_.end(), Worse{this});
    };
    if (k_ > 0 && width_ == 1) {
      // One word a row: blocks of rows are tested against the worst word without a branch,
      // and only a block holding a better row is offered row by row.
      constexpr size_t kBlock = 16;
      for (; r + kBlock <= rows; r += kBlock) {
        const uint64_t worst = keys_[heap_.front()];
        bool any = false;
        for (size_t j = r; j < r + kBlock; ++j) {
          uint64_t k;
          word_of(j, &k);
          any |= k < worst;
        }
        if (!any) continue;
        for (size_t j = r; j < r + kBlock; ++j) offer_row(j);
      }
    }
    if (k_ > 0)
      for (; r < rows; ++r) offer_row(r);
    std::vector<uint32_t> kept;
    for (uint32_t slot : heap_)
      if (seqs_[slot] >= base) kept.push_back(static_cast<uint32_t>(seqs_[slot] - base));
    std::sort(kept.begin(), kept.end());
    return kept;
  }

 private:
  KeyWords words_;
  size_t width_;
  size_t k_;
  std::vector<uint64_t> keys_;     // each slot's words
  std::vector<uint64_t> seqs_;     // each slot's arrival number
  std::vector<uint32_t> heap_;     // slots
  std::vector<uint64_t> scratch_;  // the words of the row being offered
  uint64_t next_seq_ = 0;
};

// K-way merge of sorted streams into batches of `batch_size` rows; ties go to the lower
// input index, so the merge is stable.
class MergeSource {
 public:
  MergeSource(std::vector<PhysicalSortExpr> keys, std::vector<RecordBatchStream> inputs,
              SchemaRef schema, int64_t batch_size, std::optional<int64_t> fetch)
      : keys_(std::move(keys)),
        inputs_(std::move(inputs)),
        schema_(std::move(schema)),
        batch_size_(batch_size),
        fetch_(fetch),
        heads_(inputs_.size()),
        front_(inputs_.size(), 0),
        done_(inputs_.size(), 1),
        words_(KeyWords::plan(keys_, *schema_)) {}

  RecordBatchItem next() {
    if (fetch_ && *fetch_ <= 0) return std::nullopt;
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < inputs_.size(); ++i)
        if (auto st = advance(i); !st) return std::unexpected(st.error());
      if (heads_.empty()) return std::nullopt;
      // A loser tree: tree_[0] is the input whose row comes next, and each inner node keeps
      // the loser of the match played there, so that taking a row replays one path of
      // log2(inputs) matches.
      tree_.assign(heads_.size(), kEmpty);
      for (size_t i = 0; i < heads_.size(); ++i) {
        if (words_)
          replay<Layout::Words>(i);
        else
          replay<Layout::Rows>(i);
      }
    }
    std::vector<RecordBatchRef> batches;
    std::vector<cc::InterleaveIndex> picks;
    int64_t limit = fetch_ ? std::min(batch_size_, *fetch_) : batch_size_;
    picks.reserve(static_cast<size_t>(limit));
    // The loop is compiled once per key layout, so that a merge on one numeric key
    // compares a word per match.
    Result<void> st;
    if (!words_)
      st = take<Layout::Rows>(limit, batches, picks);
    else if (words_->width() == 1)
      st = take<Layout::OneWord>(limit, batches, picks);
    else
      st = take<Layout::Words>(limit, batches, picks);
    if (!st) return std::unexpected(st.error());
    for (auto& h : heads_) h.slot = -1;
    if (picks.empty()) return std::nullopt;
    if (fetch_) *fetch_ -= static_cast<int64_t>(picks.size());
    auto out = lift(cc::interleave_record_batch(batches, picks));
    if (!out) return std::unexpected(out.error());
    return std::move(*out);
  }

 private:
  enum class Layout { Rows, OneWord, Words };

  // Takes up to `limit` rows in order into `picks`, their batches into `batches`. The
  // layout may turn to Rows on the way (a batch without words): the rest of this call
  // compares rows in general.
  template <Layout kLayout>
  Result<void> take(int64_t limit, std::vector<RecordBatchRef>& batches,
                    std::vector<cc::InterleaveIndex>& picks) {
    while (static_cast<int64_t>(picks.size()) < limit) {
      const size_t best = tree_[0];
      Head& h = heads_[best];
      if (!h.batch) break;
      if (h.slot < 0) {
        h.slot = static_cast<int64_t>(batches.size());
        batches.push_back(h.batch);
      }
      picks.push_back({static_cast<size_t>(h.slot), static_cast<size_t>(h.row)});
      h.cur += kLayout == Layout::OneWord ? 1 : kLayout == Layout::Words ? words_->width() : 0;
      if (++h.row == h.rows) {
        QUARN_TRY(advance(best));
        if (kLayout != Layout::Rows && !words_) {
          replay<Layout::Rows>(best);
          return take<Layout::Rows>(limit, batches, picks);
        }
      } else if constexpr (kLayout == Layout::OneWord) {
        front_[best] = *h.cur;
      }
      if constexpr (kLayout == Layout::OneWord)
        replay_one_word(best);
      else
        replay<kLayout>(best);
    }
    return {};
  }

  struct Head {
    RecordBatchRef batch;
    std::vector<ArrayRef> keys;
    std::vector<uint64_t> words;    // the batch's normalised keys, while `words_` holds
    const uint64_t* cur = nullptr;  // the words of row `row`
    int64_t row = 0;
    int64_t rows = 0;
    int64_t slot = -1;
  };

  static constexpr size_t kEmpty = static_cast<size_t>(-1);

  // Whether input a's row goes before input b's: exhausted inputs go last, ties to the
  // lower input.
  template <Layout kLayout>
  bool beats(size_t a, size_t b) const {
    const Head& x = heads_[a];
    const Head& y = heads_[b];
    if (!x.batch || !y.batch) return x.batch && !y.batch;
    if constexpr (kLayout == Layout::OneWord) {
      if (*x.cur != *y.cur) return *x.cur < *y.cur;
    } else if constexpr (kLayout == Layout::Words) {
      for (size_t i = 0, w = words_->width(); i < w; ++i)
        if (x.cur[i] != y.cur[i]) return x.cur[i] < y.cur[i];
    } else {
      int c = compare_rows(keys_, x.keys, x.row, y.keys, y.row);
      if (c != 0) return c < 0;
    }
    return a < b;
  }
  // The steady state of `replay` on one word a row (the tree is built): the matches read
  // two flat arrays and choose without branches, since which input wins is a coin toss in
  // a merge of similar inputs.
  void replay_one_word(size_t leaf) {
    size_t winner = leaf;
    for (size_t n = (leaf + heads_.size()) / 2; n > 0; n /= 2) {
      const size_t t = tree_[n];
      const bool dt = done_[t], dw = done_[winner];
      const uint64_t kt = front_[t], kw = front_[winner];
      const bool b = (dt < dw) | ((dt == dw) & ((kt < kw) | ((kt == kw) & (t < winner))));
      tree_[n] = b ? winner : t;
      winner = b ? t : winner;
    }
    tree_[0] = winner;
  }
  // Plays input `leaf` up to the root. While the tree is being built, the first input to
  // reach an empty node waits there.
  template <Layout kLayout>
  void replay(size_t leaf) {
    size_t winner = leaf;
    for (size_t n = (leaf + heads_.size()) / 2; n > 0; n /= 2) {
      if (tree_[n] == kEmpty) {
        tree_[n] = winner;
        return;
      }
      if (beats<kLayout>(tree_[n], winner)) std::swap(tree_[n], winner);
    }
    tree_[0] = winner;
  }

  Result<void> advance(size_t i) {
    Head& h = heads_[i];
    h.batch = nullptr;
    h.row = 0;
    h.rows = 0;
    h.cur = nullptr;
    h.slot = -1;
    done_[i] = true;
    for (;;) {
      RecordBatchItem item = inputs_[i].next();
      if (!item) return {};
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      if ((**item)->num_rows() == 0) continue;
      h.batch = std::move(**item);
      h.rows = h.batch->num_rows();
      QUARN_ASSIGN_OR_RETURN(h.keys, eval_keys(keys_, *h.batch));
      // A batch whose keys do not fit the words (a null where the schema promised none)
      // sends the whole merge back to the general comparison: words and rows never meet.
      if (words_ && !words_->encode(h.keys, h.words)) {
        words_.reset();
        for (auto& other : heads_) {
          other.words.clear();
          other.cur = nullptr;
        }
      }
      if (words_) h.cur = h.words.data();
      front_[i] = words_ ? *h.cur : 0;
      done_[i] = false;
      return {};
    }
  }

  std::vector<PhysicalSortExpr> keys_;
  std::vector<RecordBatchStream> inputs_;
  SchemaRef schema_;
  int64_t batch_size_;
  std::optional<int64_t> fetch_;
  std::vector<Head> heads_;
  std::vector<size_t> tree_;
  // With words, each input's first word of its current row, and whether it is exhausted.
  std::vector<uint64_t> front_;
  std::vector<uint8_t> done_;
  std::optional<KeyWords> words_;
  bool started_ = false;
};

RecordBatchStream merge_sorted(std::vector<PhysicalSortExpr> keys,
                               std::vector<RecordBatchStream> inputs, SchemaRef schema,
                               int64_t batch_size, std::optional<int64_t> fetch) {
  auto src = std::make_shared<MergeSource>(std::move(keys), std::move(inputs), std::move(schema),
                                           batch_size, fetch);
  return RecordBatchStream::from_fn([src]() { return src->next(); });
}

// Buffers batches under a spilling reservation; sorted runs go to disk when the pool
// refuses more.
class ExternalSorter {
 public:
  ExternalSorter(std::vector<PhysicalSortExpr> keys, SchemaRef schema, std::optional<int64_t> fetch,
                 std::shared_ptr<TaskContext> ctx, std::shared_ptr<Metrics> metrics, int partition)
      : keys_(std::move(keys)),
        schema_(std::move(schema)),
        fetch_(fetch),
        ctx_(std::move(ctx)),
        metrics_(std::move(metrics)),
        partition_(partition),
        reservation_(MemoryConsumer(fmt::format("ExternalSorter[{}]", partition), true)
                         .register_with(ctx_->memory_pool())) {}

  Result<void> insert(RecordBatchRef b) {
    if (b->num_rows() == 0) return {};
    if (fetch_ && !heap_tried_) {
      heap_tried_ = true;
      start_heap();
    }
    if (heap_) {
      QUARN_ASSIGN_OR_RETURN(auto cols, eval_keys(keys_, *b));
      const size_t n = static_cast<size_t>(b->num_rows());
      std::vector<uint32_t> kept;
      bool offered = heap_->words().with_one_word(
          cols, [&](auto word_of) { kept = heap_->offer(n, word_of); });
      if (!offered && heap_->words().encode(cols, words_buffer_)) {
        const size_t w = heap_->words().width();
        kept = heap_->offer(
            n, [&](size_t r, uint64_t* out) { std::copy_n(words_buffer_.data() + r * w, w, out); });
        offered = true;
      }
      if (offered) {
        if (kept.empty()) return {};
        if (static_cast<int64_t>(kept.size()) < b->num_rows()) {
          auto idx = columnar::UInt32Array::from(std::move(kept));
          QUARN_ASSIGN_OR_RETURN(b, lift(cc::take_record_batch(*b, *idx)));
        }
      } else {
        // Keys past the words (a null the schema did not promise): the rows buffered so far
        // hold the best of what came before, and the batches from here on are cut down one
        // at a time instead.
        drop_heap();
      }
    }
    if (!heap_ && fetch_ && b->num_rows() > *fetch_) {
      // A top-k needs at most its best rows of each batch; the stable selection keeps the
      // earliest of equal rows, as a sort of everything would.
      QUARN_ASSIGN_OR_RETURN(ArrayRef best, sort_indices(keys_, *b, fetch_));
      QUARN_ASSIGN_OR_RETURN(b, lift(cc::take_record_batch(*b, *best)));
    }
    // Sorting more than one batch copies them into one, and that copy is held beside them
    // for a moment: from the second batch on, each is reserved twice.
    const size_t size = static_cast<size_t>(b->array_memory_size());
    auto needed = [&] {
      if (buffered_.empty()) return size;
      size_t first =
          buffered_.size() == 1 ? static_cast<size_t>(buffered_[0]->array_memory_size()) : 0;
      return 2 * size + first;
    };
    if (!reservation_.try_grow(needed())) {
      if (!ctx_->config().spill_enabled) {
        QUARN_TRY(reservation_.try_grow(needed()));
      } else {
        if (!buffered_.empty()) QUARN_TRY(spill());
        if (!reservation_.try_grow(needed())) {
          // A batch larger than the whole pool is already in memory upstream: it becomes a
          // run of its own on disk, so a small pool slows the sort instead of failing it.
          buffered_.push_back(std::move(b));
          return spill();
        }
      }
    }
    buffered_.push_back(std::move(b));
    // A top-k keeps only its best rows: sort down whenever the buffer grows past them.
    if (fetch_ && rows_buffered() > 2 * std::max<int64_t>(*fetch_, ctx_->config().batch_size))
      QUARN_TRY(compact());
    return {};
  }

  Result<RecordBatchStream> finish() {
    drop_heap();
    QUARN_ASSIGN_OR_RETURN(auto sorted, sort_buffer());
    int64_t bs = ctx_->config().batch_size;
    // What stays in memory until the output is pulled is still held: account for it.
    reservation_.grow(held_);
    std::vector<RecordBatchStream> runs;
    for (const auto& file : spills_) {
      // One batch per run in memory: each run is read as it is merged.
      QUARN_ASSIGN_OR_RETURN(SpillReader reader, SpillReader::open(file, schema_));
      auto r = std::make_shared<SpillReader>(std::move(reader));
      runs.push_back(RecordBatchStream::from_fn([r]() -> RecordBatchItem {
        auto b = r->next();
        if (!b) return std::unexpected(b.error());
        if (!*b) return std::nullopt;
        return std::move(**b);
      }));
    }
    spills_.clear();
    auto chunks = std::make_shared<SortedChunks>(std::move(sorted));
    auto reservation = std::make_shared<MemoryReservation>(std::move(reservation_));
    RecordBatchStream in_memory = RecordBatchStream::from_fn([chunks, reservation]() {
      RecordBatchItem item = chunks->next();
      if (!item) reservation->free();
      return item;
    });
    if (runs.empty()) return in_memory;
    if (chunks->rows() > 0) runs.push_back(std::move(in_memory));
    return merge_sorted(keys_, std::move(runs), schema_, bs, fetch_);
  }

 private:
  // A small top-k over keys with normalised words keeps one heap across its input, under
  // the reservation; when the pool refuses it, each batch is cut down on its own.
  void start_heap() {
    if (*fetch_ <= 0 || *fetch_ > ctx_->config().batch_size) return;
    auto words = KeyWords::plan(keys_, *schema_);
    if (!words) return;
    const size_t k = static_cast<size_t>(*fetch_);
    heap_reservation_.emplace(MemoryConsumer(fmt::format("ExternalSorterTopK[{}]", partition_))
                                  .register_with(ctx_->memory_pool()));
    if (!heap_reservation_->try_grow(TopKHeap::memory_bytes(*words, k))) {
      heap_reservation_.reset();
      return;
    }
    heap_.emplace(std::move(*words), k);
  }
  void drop_heap() {
    heap_.reset();
    words_buffer_ = {};
    heap_reservation_.reset();
  }
  int64_t rows_buffered() const {
    int64_t n = 0;
    for (const auto& b : buffered_) n += b->num_rows();
    return n;
  }
  // The buffered rows in order, to be taken chunk by chunk. The buffer is released as
  // soon as it is concatenated, and the reservation with it; `held_` is what remains.
  Result<SortedChunks> sort_buffer() {
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef all, internal::concat_all(schema_, buffered_));
    buffered_.clear();
    reservation_.free();
    held_ = static_cast<size_t>(all->array_memory_size());
    QUARN_ASSIGN_OR_RETURN(ArrayRef indices, sort_indices(keys_, *all, fetch_));
    return SortedChunks(std::move(all), std::move(indices), ctx_->config().batch_size);
  }
  Result<void> compact() {
    QUARN_ASSIGN_OR_RETURN(SortedChunks sorted, sort_buffer());
    for (;;) {
      RecordBatchItem item = sorted.next();
      if (!item) break;
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      // The sorted copy is fresh memory: account for it again.
      reservation_.grow(static_cast<size_t>((**item)->array_memory_size()));
      buffered_.push_back(std::move(**item));
    }
    return {};
  }
  Result<void> spill() {
    QUARN_ASSIGN_OR_RETURN(SortedChunks sorted, sort_buffer());
    QUARN_ASSIGN_OR_RETURN(auto file, ctx_->disk_manager()->create_tmp_file("Sorting"));
    int64_t bytes = 0;
    for (;;) {
      RecordBatchItem item = sorted.next();
      if (!item) break;
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      QUARN_ASSIGN_OR_RETURN(int64_t n, append_spill(*file, **item));
      bytes += n;
    }
    metrics_->add_spill(1, bytes);
    spills_.push_back(std::move(file));
    return {};
  }

  std::vector<PhysicalSortExpr> keys_;
  SchemaRef schema_;
  std::optional<int64_t> fetch_;
  std::shared_ptr<TaskContext> ctx_;
  std::shared_ptr<Metrics> metrics_;
  int partition_;
  MemoryReservation reservation_;
  std::vector<RecordBatchRef> buffered_;
  std::vector<std::shared_ptr<TempFile>> spills_;
  size_t held_ = 0;
  bool heap_tried_ = false;
  std::optional<TopKHeap> heap_;
  std::vector<uint64_t> words_buffer_;
  std::optional<MemoryReservation> heap_reservation_;
};

RecordBatchStream error_stream(QueryError e) {
  return RecordBatchStream::from_items({std::unexpected(std::move(e))});
}

class SortExec final : public Node {
 public:
  SortExec(std::vector<PhysicalSortExpr> keys, PlanRef input, std::optional<int64_t> fetch,
           bool preserve)
      : Node(input->schema(),
             props_of(preserve ? input->output_partitions() : 1, EmissionType::Final)),
        keys_(std::move(keys)),
        input_(std::move(input)),
        fetch_(fetch),
        preserve_(preserve) {
    for (const auto& k : keys_) props_.ordering.push_back(k.to_string());
  }
  std::string name() const override { return "SortExec"; }
  std::vector<PlanRef> children() const override { return {input_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return sort_exec(keys_, c[0], fetch_, preserve_);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    std::vector<int> parts;
    if (preserve_)
      parts.push_back(p);
    else
      for (int i = 0; i < input_->output_partitions(); ++i) parts.push_back(i);
    // Sorting starts on the first pull, so that building a plan's streams costs nothing.
    auto self = std::static_pointer_cast<const SortExec>(shared_from_this());
    auto started = std::make_shared<std::optional<RecordBatchStream>>();
    auto stream = RecordBatchStream::from_fn([self, parts, ctx, p, started]() -> RecordBatchItem {
      if (!*started) {
        auto s = self->run(parts, ctx, p);
        *started = s ? std::move(*s) : error_stream(s.error());
      }
      return (*started)->next();
    });
    return meter(std::move(stream), ctx);
  }
  std::string display() const override {
    if (fetch_)
      return fmt::format("SortExec: TopK(fetch={}), expr=[{}]", *fetch_, keys_text(keys_));
    return fmt::format("SortExec: expr=[{}]", keys_text(keys_));
  }

 private:
  Result<RecordBatchStream> run(const std::vector<int>& parts,
                                const std::shared_ptr<TaskContext>& ctx, int p) const {
    ExternalSorter sorter(keys_, schema_, fetch_, ctx, metrics_, p);
    for (int i : parts) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, input_->execute(i, ctx));
      while (RecordBatchItem item = in.next()) {
        if (!item->has_value()) return std::unexpected(std::move(*item).error());
        QUARN_TRY(sorter.insert(std::move(**item)));
      }
    }
    return sorter.finish();
  }

  std::vector<PhysicalSortExpr> keys_;
  PlanRef input_;
  std::optional<int64_t> fetch_;
  bool preserve_;
};

class SortPreservingMergeExec final : public Node {
 public:
  SortPreservingMergeExec(std::vector<PhysicalSortExpr> keys, PlanRef input,
                          std::optional<int64_t> fetch)
      : Node(input->schema(), props_of(1)),
        keys_(std::move(keys)),
        input_(std::move(input)),
        fetch_(fetch) {
    for (const auto& k : keys_) props_.ordering.push_back(k.to_string());
  }
  std::string name() const override { return "SortPreservingMergeExec"; }
  std::vector<PlanRef> children() const override { return {input_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    QUARN_TRY(check_children(*this, c, 1));
    return sort_preserving_merge_exec(keys_, c[0], fetch_);
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    QUARN_TRY(check_partition(*this, p));
    std::vector<RecordBatchStream> inputs;
    for (int i = 0; i < input_->output_partitions(); ++i) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, input_->execute(i, ctx));
      inputs.push_back(std::move(s));
    }
    return meter(merge_sorted(keys_, std::move(inputs), schema_, ctx->config().batch_size, fetch_),
                 ctx);
  }
  std::string display() const override {
    std::string s = fmt::format("SortPreservingMergeExec: [{}]", keys_text(keys_));
    if (fetch_) s += fmt::format(", fetch={}", *fetch_);
    return s;
  }

 private:
  std::vector<PhysicalSortExpr> keys_;
  PlanRef input_;
  std::optional<int64_t> fetch_;
};

Result<void> check_keys(const std::vector<PhysicalSortExpr>& keys, const PlanRef& input) {
  if (keys.empty()) return std::unexpected(QueryError::plan("a sort needs at least one key"));
  for (const auto& k : keys) QUARN_TRY(k.expr->data_type(*input->schema()));
  return {};
}

}  // namespace

Result<PlanRef> sort_exec(std::vector<PhysicalSortExpr> keys, PlanRef input,
                          std::optional<int64_t> fetch, bool preserve_partitioning) {
  QUARN_TRY(check_keys(keys, input));
  return std::make_shared<SortExec>(std::move(keys), std::move(input), fetch,
                                    preserve_partitioning);
}

Result<PlanRef> sort_preserving_merge_exec(std::vector<PhysicalSortExpr> keys, PlanRef input,
                                           std::optional<int64_t> fetch) {
  QUARN_TRY(check_keys(keys, input));
  return std::make_shared<SortPreservingMergeExec>(std::move(keys), std::move(input), fetch);
}

}  // namespace query
