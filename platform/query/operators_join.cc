// Hash join over byte-encoded row keys.

#include <fmt/format.h>

#include <algorithm>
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
// Build rows spill into this many files by key hash, and each probe partition's rows
// into as many, so that each pair joins on its own with a 1/kParts share of the build.
constexpr size_t kParts = 32;
// A part that still does not fit the pool is split again, into kSplitParts pieces by
// another hash of its keys, at most kMaxSplits times over (8^6 times finer than the first
// split). A part is seldom far past the pool, so a small fan-out spares files.
constexpr size_t kSplitParts = 8;
constexpr int kMaxSplits = 6;
// A piece being loaded joins its spilled batches into one every this many batches.
constexpr size_t kCompactEvery = 8;

size_t fan_out(int depth) {
  return depth == 0 ? kParts : kSplitParts;
}

// The part that a key's hash falls in after `depth` splits. The first split takes high
// bits of the hash (the table inside a part indexes by the low ones); each later one
// mixes the hash with a seed of its own, so keys that shared a part spread.
size_t part_of(uint64_t hash, int depth) {
  if (depth == 0) return (hash >> 40) % kParts;
  uint64_t x = hash ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(depth));
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x >> 32) % kSplitParts;
}

// A piece of a spilled join: build rows and the probe rows whose keys hash alike. The
// first split's pieces read the build side's files; a piece split again owns its own.
struct Piece {
  std::shared_ptr<TempFile> build;
  std::shared_ptr<TempFile> probe;
  size_t probe_rows = 0;
  size_t top = 0;  // the build side's part it came from
  int depth = 0;
  // Left and Full joins, below the first split: each build row's number in its top part.
  std::vector<uint32_t> top_rows;
};

// One build side's rows and their index: the rows of each distinct key, in row order,
// are head[key] and then next[row] until kNoRow.
struct JoinTable {
  RecordBatchRef batch;
  KeyTable table;
  std::vector<uint32_t> head;
  std::vector<uint32_t> next;
  std::vector<std::atomic<bool>> matched;

  size_t memory_bytes() const {
    return static_cast<size_t>(batch->array_memory_size()) + table.memory_bytes() +
           (head.capacity() + next.capacity()) * sizeof(uint32_t) + matched.size();
  }
};

// What every probe of a run shares: the build rows in memory, or spilled in parts.
struct BuildSide {
  JoinTable mem;
  bool spilled = false;
  std::vector<std::shared_ptr<TempFile>> parts;
  std::vector<size_t> part_rows;
  // Spilled Left and Full joins: per part, which build rows some probe matched.
  std::vector<std::vector<std::atomic<bool>>> part_matched;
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

RecordBatchStream spill_stream(std::shared_ptr<TempFile> file, SchemaRef schema) {
  auto reader = SpillReader::open(std::move(file), std::move(schema));
  if (!reader) return RecordBatchStream::from_items({std::unexpected(reader.error())});
  auto r = std::make_shared<SpillReader>(std::move(*reader));
  return RecordBatchStream::from_fn([r]() -> RecordBatchItem {
    auto b = r->next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::nullopt;
    return std::move(**b);
  });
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
    auto run = std::make_shared<Run>(
        MemoryConsumer(fmt::format("HashJoinProbe[{}]", p)).register_with(ctx->memory_pool()));
    run->state = ctx->run_state<RunBuild>(shared_from_this());
    auto stream = RecordBatchStream::from_fn([self, ctx, p, run]() -> RecordBatchItem {
      if (run->finished) return std::nullopt;
      auto out = self->next(*run, ctx, p);
      if (!out || !*out) {
        run->finished = true;
        self->release(*run);
      }
      if (!out) return std::unexpected(out.error());
      if (!*out) return std::nullopt;
      return std::move(**out);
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

  // One partition's probe: the part being joined (the only one when the build is in
  // memory), the right batch being probed and where in it the output stopped, so that a
  // batch with many matches comes out in batches of the session's size.
  struct Run {
    explicit Run(MemoryReservation r) : reservation(std::move(r)) {}
    std::shared_ptr<RunBuild> state;
    std::shared_ptr<BuildSide> build;
    MemoryReservation reservation;  // a spilled part's table loaded by this probe
    std::optional<MemoryReservation> rows_reservation;  // pieces' top_rows
    std::vector<Piece> pieces;                          // still to join, the next last
    Piece piece;                                        // the one being joined
    JoinTable* table = nullptr;
    std::unique_ptr<JoinTable> loaded;
    std::optional<RecordBatchStream> probe;
    RecordBatchRef right;
    EncodedKeys enc;
    int64_t row = 0;        // the right row being probed
    bool in_chain = false;  // its matches are being given; `at` is the next
    uint32_t at = kNoRow;
    // The last probe's unmatched left rows, part by part and batch by batch.
    bool tail = false;
    size_t tail_part = 0;
    std::optional<SpillReader> tail_reader;
    RecordBatchRef tail_batch;
    size_t tail_base = 0;  // the part's row number of tail_batch's first row
    std::vector<uint32_t> unmatched;
    size_t tail_at = 0;
    bool last = false;  // the last probe of the run to finish
    bool finished = false;
  };

  Result<std::optional<RecordBatchRef>> next(Run& run, const std::shared_ptr<TaskContext>& ctx,
                                             int p) const {
    const int64_t batch_size = ctx->config().batch_size;
    if (!run.build) {
      QUARN_ASSIGN_OR_RETURN(run.build, build_side(*run.state, ctx));
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, right_->execute(p, ctx));
      if (run.build->spilled) {
        QUARN_TRY(partition_probe(run, std::move(s), ctx));
        QUARN_TRY(open_piece(run, ctx));
      } else {
        run.table = &run.build->mem;
        run.probe = std::move(s);
      }
    }
    for (;;) {
      if (run.tail) {
        QUARN_ASSIGN_OR_RETURN(auto out, unmatched_left(run, batch_size));
        if (out) return out;
        if (!run.build->spilled || ++run.tail_part >= kParts) return std::nullopt;
        QUARN_TRY(open_tail(run));
        continue;
      }
      if (run.right) {
        QUARN_ASSIGN_OR_RETURN(RecordBatchRef out, probe(*run.table, run, batch_size));
        if (out->num_rows() > 0) return std::optional<RecordBatchRef>(std::move(out));
        continue;
      }
      RecordBatchItem item = run.probe->next();
      if (item && !item->has_value()) return std::unexpected(std::move(*item).error());
      if (item) {
        QUARN_TRY(start_probe(run, **item));
        continue;
      }
      if (run.build->spilled) {
        close_piece(run);
        QUARN_ASSIGN_OR_RETURN(bool more, open_piece(run, ctx));
        if (more) continue;
      }
      if (!finish_probe(run)) return std::nullopt;
      run.tail = true;
      run.tail_part = 0;
      QUARN_TRY(open_tail(run));
    }
  }

  // Joins the build side's rows of `batch` from the keys up.
  Result<void> index(JoinTable& t, RecordBatchRef batch) const {
    t.batch = std::move(batch);
    QUARN_ASSIGN_OR_RETURN(auto cols, keys_of(*t.batch, true));
    QUARN_ASSIGN_OR_RETURN(EncodedKeys enc, internal::encode_keys(cols, t.batch->num_rows()));
    const size_t rows = static_cast<size_t>(t.batch->num_rows());
    t.next.assign(rows, kNoRow);
    // Backwards, so that each key's chain lists its rows in order.
    for (size_t r = rows; r-- > 0;) {
      if (!null_eq_ && enc.has_null[r]) continue;
      auto [id, fresh] = t.table.insert(enc.key(r), enc.hashes[r]);
      if (fresh) t.head.push_back(kNoRow);
      t.next[r] = t.head[id];
      t.head[id] = static_cast<uint32_t>(r);
    }
    t.matched = std::vector<std::atomic<bool>>(rows);
    return {};
  }

  // The build side of this run: made by the first partition that needs it, and replaced
  // once every probe of the previous run with the same context is done. When the pool
  // refuses to hold it and spilling is possible, its rows go to disk by key hash.
  Result<std::shared_ptr<BuildSide>> build_side(RunBuild& state,
                                                const std::shared_ptr<TaskContext>& ctx) const {
    std::lock_guard lock(state.mu);
    if (state.build && state.build->probes_done.load() < output_partitions()) return state.build;
    auto side = std::make_shared<BuildSide>(
        MemoryConsumer("HashJoinInput", true).register_with(ctx->memory_pool()));
    const bool can_spill = ctx->config().spill_enabled && ctx->disk_manager()->enabled();
    std::vector<RecordBatchRef> held;
    for (int part = 0; part < left_->output_partitions(); ++part) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchStream in, left_->execute(part, ctx));
      while (RecordBatchItem item = in.next()) {
        if (!item->has_value()) return std::unexpected(std::move(*item).error());
        RecordBatchRef b = std::move(**item);
        if (!side->spilled) {
          auto grown = side->reservation.try_grow(static_cast<size_t>(b->array_memory_size()));
          if (grown) {
            held.push_back(std::move(b));
            continue;
          }
          if (!can_spill) return std::unexpected(grown.error());
          QUARN_TRY(start_spill(*side, held, ctx));
        }
        QUARN_TRY(write_parts(side->parts, *b, true, &side->part_rows));
      }
    }
    if (!side->spilled) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef all, internal::concat_all(left_->schema(), held));
      held.clear();
      QUARN_TRY(index(side->mem, all));
      side->reservation.free();
      auto fits = side->reservation.try_grow(side->mem.memory_bytes());
      if (!fits) {
        if (!can_spill) return std::unexpected(fits.error());
        side->mem = JoinTable{};
        QUARN_TRY(start_spill(*side, {all}, ctx));
      }
    }
    if (side->spilled && type_ != JoinType::Inner) {
      for (size_t rows : side->part_rows) {
        side->reservation.grow(rows);
        side->part_matched.emplace_back(rows);
      }
    }
    state.build = side;
    return side;
  }

  Result<void> start_spill(BuildSide& side, const std::vector<RecordBatchRef>& held,
                           const std::shared_ptr<TaskContext>& ctx) const {
    side.spilled = true;
    for (size_t k = 0; k < kParts; ++k) {
      QUARN_ASSIGN_OR_RETURN(auto file, ctx->disk_manager()->create_tmp_file("HashJoinBuild"));
      side.parts.push_back(std::move(file));
    }
    side.part_rows.assign(kParts, 0);
    for (const auto& b : held) QUARN_TRY(write_parts(side.parts, *b, true, &side.part_rows));
    side.reservation.free();
    return {};
  }

  // Appends the rows of `b` to the file of their key's part after `depth` splits,
  // counting them in `counts`. With `split`, also gives each build row's number in its top
  // part to the piece it goes to (`b`'s rows from `first` on in the piece being split).
  // A missing file is made on `disk` when the first row goes to it.
  Result<void> write_parts(std::vector<std::shared_ptr<TempFile>>& files,
                           const columnar::RecordBatch& b, bool left,
                           std::vector<size_t>* counts = nullptr, int depth = 0,
                           const Piece* split = nullptr, size_t first = 0,
                           std::vector<Piece>* pieces = nullptr,
                           DiskManager* disk = nullptr) const {
    if (b.num_rows() == 0) return {};
    QUARN_ASSIGN_OR_RETURN(auto cols, keys_of(b, left));
    QUARN_ASSIGN_OR_RETURN(EncodedKeys enc, internal::encode_keys(cols, b.num_rows()));
    std::vector<std::vector<uint32_t>> rows(fan_out(depth));
    // A split leaves out build rows whose keys hold a null where nulls match nothing: no
    // probe can match them, and all of them would share one piece however often it split.
    // The top part still has them for the unmatched rows of a Left or Full join.
    const bool drop_null_keys = left && depth > 0 && !null_eq_;
    for (size_t r = 0; r < enc.rows(); ++r) {
      if (drop_null_keys && enc.has_null[r]) continue;
      rows[part_of(enc.hashes[r], depth)].push_back(static_cast<uint32_t>(r));
    }
    int64_t bytes = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
      if (rows[k].empty()) continue;
      if (!files[k]) {
        QUARN_ASSIGN_OR_RETURN(files[k],
                               disk->create_tmp_file(left ? "HashJoinBuild" : "HashJoinProbe"));
      }
      if (counts) (*counts)[k] += rows[k].size();
      if (pieces) {
        auto& to = (*pieces)[k].top_rows;
        for (uint32_t r : rows[k])
          to.push_back(split->top_rows.empty() ? static_cast<uint32_t>(first + r)
                                               : split->top_rows[first + r]);
      }
      auto idx = columnar::UInt32Array::from(std::move(rows[k]));
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef piece, lift(cc::take_record_batch(b, *idx)));
      QUARN_ASSIGN_OR_RETURN(int64_t n, append_spill(*files[k], piece));
      bytes += n;
    }
    metrics_->add_spill(1, bytes);
    return {};
  }

  // Splits this partition's probe rows as the build side was split; each part becomes a
  // piece to join, the first to be joined last in the list.
  Result<void> partition_probe(Run& run, RecordBatchStream in,
                               const std::shared_ptr<TaskContext>& ctx) const {
    std::vector<std::shared_ptr<TempFile>> files;
    for (size_t k = 0; k < kParts; ++k) {
      QUARN_ASSIGN_OR_RETURN(auto file, ctx->disk_manager()->create_tmp_file("HashJoinProbe"));
      files.push_back(std::move(file));
    }
    std::vector<size_t> counts(kParts, 0);
    while (RecordBatchItem item = in.next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      QUARN_TRY(ctx->check_cancelled());
      QUARN_TRY(write_parts(files, ***item, false, &counts));
    }
    for (size_t k = kParts; k-- > 0;) {
      Piece piece;
      piece.build = run.build->parts[k];
      piece.probe = std::move(files[k]);
      piece.probe_rows = counts[k];
      piece.top = k;
      run.pieces.push_back(std::move(piece));
    }
    return {};
  }

  // Loads the next piece that has probe rows and starts on them; false when none is left.
  // A piece whose build rows the pool refuses to hold is split again into pieces.
  Result<bool> open_piece(Run& run, const std::shared_ptr<TaskContext>& ctx) const {
    while (!run.pieces.empty()) {
      Piece piece = std::move(run.pieces.back());
      run.pieces.pop_back();
      release_rows(run, piece);
      // Without probe rows a piece has no output; its build rows stay unmatched.
      if (piece.probe_rows == 0) continue;
      QUARN_ASSIGN_OR_RETURN(bool loaded, load_piece(run, piece));
      if (!loaded) {
        QUARN_TRY(split_piece(run, std::move(piece), ctx));
        continue;
      }
      run.probe = spill_stream(piece.probe, right_->schema());
      run.piece = std::move(piece);
      return true;
    }
    return false;
  }

  // Reads a piece's build rows and indexes them under the probe's reservation; false
  // (holding nothing) when the pool refuses them. Small batches are joined into one as
  // they come, so that what is held is near the rows' own size.
  Result<bool> load_piece(Run& run, const Piece& piece) const {
    std::vector<RecordBatchRef> rows;
    auto refused = [&run] {
      run.reservation.free();
      return false;
    };
    std::optional<SpillReader> reader;
    if (piece.build) {
      QUARN_ASSIGN_OR_RETURN(SpillReader r, SpillReader::open(piece.build, left_->schema()));
      reader.emplace(std::move(r));
    }
    while (reader) {
      QUARN_ASSIGN_OR_RETURN(auto b, reader->next());
      if (!b) break;
      if (!run.reservation.try_grow(static_cast<size_t>((*b)->array_memory_size())))
        return refused();
      rows.push_back(std::move(*b));
      if (rows.size() >= kCompactEvery) {
        QUARN_ASSIGN_OR_RETURN(RecordBatchRef one, internal::concat_all(left_->schema(), rows));
        rows.assign(1, std::move(one));
        if (!run.reservation.try_resize(static_cast<size_t>(rows[0]->array_memory_size())))
          return refused();
      }
    }
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef all, internal::concat_all(left_->schema(), rows));
    rows.clear();
    auto loaded = std::make_unique<JoinTable>();
    QUARN_TRY(index(*loaded, std::move(all)));
    if (!run.reservation.try_resize(loaded->memory_bytes())) return refused();
    run.loaded = std::move(loaded);
    run.table = run.loaded.get();
    return true;
  }

  // Calls `f(batch, first)` for a spill file's rows in batches of about `rows` rows (the
  // file's own batches joined), `first` the number of the batch's first row in the file.
  template <class F>
  Result<void> for_each_spilled(const std::shared_ptr<TempFile>& file, const SchemaRef& schema,
                                int64_t rows, const std::shared_ptr<TaskContext>& ctx,
                                F&& f) const {
    if (!file) return {};
    QUARN_ASSIGN_OR_RETURN(SpillReader reader, SpillReader::open(file, schema));
    std::vector<RecordBatchRef> held;
    int64_t held_rows = 0;
    size_t first = 0;
    auto flush = [&]() -> Result<void> {
      if (held.empty()) return {};
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef one, internal::concat_all(schema, held));
      held.clear();
      held_rows = 0;
      QUARN_TRY(f(*one, first));
      first += static_cast<size_t>(one->num_rows());
      return {};
    };
    for (;;) {
      QUARN_ASSIGN_OR_RETURN(auto b, reader.next());
      if (!b) break;
      QUARN_TRY(ctx->check_cancelled());
      held_rows += (*b)->num_rows();
      held.push_back(std::move(*b));
      if (held_rows >= rows) QUARN_TRY(flush());
    }
    return flush();
  }

  // Splits a piece the pool refused into kSplitParts pieces by another hash of the keys, its
  // build rows and its probe rows alike. Past kMaxSplits the keys are taken to be too
  // alike to split (many rows of one key), and the pool's refusal is the error.
  Result<void> split_piece(Run& run, Piece piece, const std::shared_ptr<TaskContext>& ctx) const {
    const int depth = piece.depth + 1;
    if (depth > kMaxSplits)
      return std::unexpected(QueryError::resources_exhausted(fmt::format(
          "HashJoin: a spilled part of the build side does not fit in the memory pool ({} "
          "bytes) even split {} times by key hash",
          ctx->memory_pool()->limit().value_or(0), kMaxSplits)));
    // Files are made as rows reach them: most pieces of a small part have none.
    std::vector<Piece> subs(kSplitParts);
    std::vector<std::shared_ptr<TempFile>> build_files(kSplitParts), probe_files(kSplitParts);
    DiskManager* disk = ctx->disk_manager().get();
    const bool marks = type_ != JoinType::Inner;
    std::vector<size_t> build_counts(kSplitParts, 0), probe_counts(kSplitParts, 0);
    // The pieces' files get batches of the session's size, not a 32nd of the parent's.
    const int64_t rows = ctx->config().batch_size;
    QUARN_TRY(for_each_spilled(
        piece.build, left_->schema(), rows, ctx, [&](const columnar::RecordBatch& b, size_t first) {
          return write_parts(build_files, b, true, &build_counts, depth, marks ? &piece : nullptr,
                             first, marks ? &subs : nullptr, disk);
        }));
    QUARN_TRY(for_each_spilled(piece.probe, right_->schema(), rows, ctx,
                               [&](const columnar::RecordBatch& b, size_t) {
                                 return write_parts(probe_files, b, false, &probe_counts, depth,
                                                    nullptr, 0, nullptr, disk);
                               }));
    release_rows(run, piece);
    for (size_t k = kSplitParts; k-- > 0;) {
      subs[k].build = std::move(build_files[k]);
      subs[k].probe = std::move(probe_files[k]);
      subs[k].top = piece.top;
      subs[k].depth = depth;
      subs[k].probe_rows = probe_counts[k];
      hold_rows(run, subs[k], ctx);
      run.pieces.push_back(std::move(subs[k]));
    }
    return {};
  }

  // The top_rows of pending pieces are held under a reservation of their own.
  void hold_rows(Run& run, const Piece& piece, const std::shared_ptr<TaskContext>& ctx) const {
    if (piece.top_rows.empty()) return;
    if (!run.rows_reservation)
      run.rows_reservation.emplace(
          MemoryConsumer("HashJoinProbeRows").register_with(ctx->memory_pool()));
    run.rows_reservation->grow(piece.top_rows.capacity() * sizeof(uint32_t));
  }
  void release_rows(Run& run, const Piece& piece) const {
    if (piece.top_rows.empty() || !run.rows_reservation) return;
    run.rows_reservation->shrink(
        std::min(run.rows_reservation->size(), piece.top_rows.capacity() * sizeof(uint32_t)));
  }

  // Gives the piece's matches to the shared marks of its top part and lets go of its
  // table and files.
  void close_piece(Run& run) const {
    if (type_ != JoinType::Inner && run.loaded) {
      auto& shared = run.build->part_matched[run.piece.top];
      const auto& top_rows = run.piece.top_rows;
      for (size_t l = 0; l < run.loaded->matched.size(); ++l)
        if (run.loaded->matched[l].load(std::memory_order_relaxed))
          shared[top_rows.empty() ? l : top_rows[l]].store(true, std::memory_order_relaxed);
    }
    run.loaded.reset();
    run.table = nullptr;
    run.reservation.free();
    run.probe.reset();
    run.piece = Piece{};
  }

  // Starts on the unmatched rows of the current tail part: the in-memory build's batch,
  // or a spilled part read a batch at a time.
  Result<void> open_tail(Run& run) const {
    run.unmatched.clear();
    run.tail_at = 0;
    run.tail_base = 0;
    run.tail_batch = nullptr;
    run.tail_reader.reset();
    if (!run.build->spilled) {
      run.tail_batch = run.build->mem.batch;
      mark_unmatched(run, run.build->mem.matched);
      return {};
    }
    QUARN_ASSIGN_OR_RETURN(SpillReader reader,
                           SpillReader::open(run.build->parts[run.tail_part], left_->schema()));
    run.tail_reader.emplace(std::move(reader));
    return {};
  }

  // The rows of tail_batch whose marks (from tail_base on) no probe set.
  void mark_unmatched(Run& run, const std::vector<std::atomic<bool>>& marks) const {
    run.unmatched.clear();
    run.tail_at = 0;
    const size_t n = run.tail_batch ? static_cast<size_t>(run.tail_batch->num_rows()) : 0;
    for (size_t l = 0; l < n; ++l)
      if (!marks[run.tail_base + l].load(std::memory_order_relaxed))
        run.unmatched.push_back(static_cast<uint32_t>(l));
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

  // The output rows: left row numbers (kNoRow for none: a Full join's unmatched right row)
  // beside right row numbers.
  Result<RecordBatchRef> assemble(const columnar::RecordBatch& left,
                                  const columnar::RecordBatch& right, std::vector<uint32_t> li,
                                  std::vector<uint32_t> ri) const {
    const int64_t rows = static_cast<int64_t>(li.size());
    std::shared_ptr<const columnar::UInt32Array> l_idx;
    if (std::find(li.begin(), li.end(), kNoRow) != li.end()) {
      std::vector<std::optional<uint32_t>> with_nulls(li.size());
      for (size_t i = 0; i < li.size(); ++i)
        if (li[i] != kNoRow) with_nulls[i] = li[i];
      l_idx = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(with_nulls));
    } else {
      l_idx = columnar::UInt32Array::from(std::move(li));
    }
    // A probe batch whose rows each come out once and in order (a Full join against a small
    // build side, or keys that are unique on both sides) shares its columns instead of
    // copying them: a run of consecutive right rows is a slice.
    const bool right_run =
        !ri.empty() && static_cast<int64_t>(ri.front()) + rows <= right.num_rows() &&
        std::adjacent_find(ri.begin(), ri.end(),
                           [](uint32_t a, uint32_t b) { return b != a + 1; }) == ri.end();
    const int64_t right_first = ri.empty() ? 0 : static_cast<int64_t>(ri.front());
    auto r_idx = columnar::UInt32Array::from(std::move(ri));
    // Right rows without a partner alone: the left side is nulls, made without a take.
    const bool left_nulls = rows > 0 && l_idx->null_count() == rows;
    std::vector<ArrayRef> cols;
    for (const auto& c : left.columns()) {
      if (left_nulls) {
        cols.push_back(columnar::new_null_array(c->type(), rows));
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, lift(cc::take(*c, *l_idx)));
      cols.push_back(std::move(a));
    }
    for (const auto& c : right.columns()) {
      if (right_run) {
        cols.push_back(c->slice(right_first, rows));
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(ArrayRef a, lift(cc::take(*c, *r_idx)));
      cols.push_back(std::move(a));
    }
    return lift(columnar::RecordBatch::make(schema_, std::move(cols), rows));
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
  Result<RecordBatchRef> probe(JoinTable& build, Run& run, int64_t limit) const {
    const RecordBatchRef right = run.right;
    std::vector<uint32_t> li, ri;
    const size_t cap = static_cast<size_t>(limit);
    li.reserve(std::min<size_t>(cap, static_cast<size_t>(right->num_rows())));
    ri.reserve(li.capacity());
    // Only Left and Full joins read the marks, after the last probe.
    const bool mark = type_ != JoinType::Inner;
    while (run.row < right->num_rows() && li.size() < cap) {
      size_t r = static_cast<size_t>(run.row);
      if (!run.in_chain) {
        run.at = kNoRow;
        if (null_eq_ || !run.enc.has_null[r]) {
          uint32_t id = build.table.find_id(run.enc.key(r), run.enc.hashes[r]);
          if (id != KeyTable::kAbsent) run.at = build.head[id];
        }
        if (run.at == kNoRow) {
          if (type_ == JoinType::Full) {
            li.push_back(kNoRow);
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
        if (mark) build.matched[run.at].store(true, std::memory_order_relaxed);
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
    return assemble(*build.batch, *right, std::move(li), std::move(ri));
  }

  // Counts a finished probe; true for the last one of a Left or Full join, which gives
  // the unmatched left rows. The counter's acq_rel ordering makes every probe's `matched`
  // marks visible.
  bool finish_probe(Run& run) const {
    int done = run.build->probes_done.fetch_add(1, std::memory_order_acq_rel) + 1;
    run.last = done == output_partitions();
    return run.last && type_ != JoinType::Inner;
  }

  // A finished probe lets go of the build side; the last one drops the run's, so that
  // its memory returns to the pool when the output ends.
  void release(Run& run) const {
    run.loaded.reset();
    run.table = nullptr;
    run.tail_batch = nullptr;
    run.tail_reader.reset();
    run.probe.reset();
    run.pieces.clear();
    run.piece = Piece{};
    run.rows_reservation.reset();
    run.reservation.free();
    if (run.last && run.build) {
      std::lock_guard lock(run.state->mu);
      if (run.state->build == run.build) run.state->build = nullptr;
      run.build->reservation.free();
    }
    run.build = nullptr;
  }

  // The next at most `limit` unmatched left rows of the tail part with nulls on the
  // right; none once the part is done.
  Result<std::optional<RecordBatchRef>> unmatched_left(Run& run, int64_t limit) const {
    const std::vector<uint32_t>& rows = run.unmatched;
    size_t& at = run.tail_at;
    while (at >= rows.size()) {
      if (!run.tail_reader) return std::nullopt;
      QUARN_ASSIGN_OR_RETURN(auto b, run.tail_reader->next());
      if (!b) {
        run.tail_reader.reset();
        run.tail_batch = nullptr;
        return std::nullopt;
      }
      if (run.tail_batch) run.tail_base += static_cast<size_t>(run.tail_batch->num_rows());
      run.tail_batch = std::move(*b);
      mark_unmatched(run, run.build->part_matched[run.tail_part]);
    }
    size_t n = std::min(rows.size() - at, static_cast<size_t>(limit));
    std::vector<uint32_t> li(rows.begin() + static_cast<ptrdiff_t>(at),
                             rows.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    std::vector<ArrayRef> cols;
    // The right side has no rows to take from: its columns are all null.
    auto l_idx = columnar::UInt32Array::from(std::move(li));
    for (const auto& c : run.tail_batch->columns()) {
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
