// Scalar-index maintenance and the bitmap index, in memory (index files in an in-memory
// object store, so only the index code is measured):
// - BM_Bitmap<Equals|Range>: one search of a loaded bitmap index over 10^6 rows holding 100
//   distinct Int32 values (row i holds i % 100), `Equals`(42) or the range [10, 20) (10 %
//   of the rows), answered as a row-id set. Peer BM_Scan<Equals|Range>: the same filter over
//   the whole column held in memory, evaluated with the compare kernels and the matching
//   rows collected into a row-id set, as a scan without an index must.
// - BM_BTreeUpdate: `btree_update` of a B-tree of 10^6 rows with 10^4 new rows interleaved
//   with the old values. Peer BM_BTreeFresh: `btree_train` of the same 1,010,000 rows from
//   one sorted batch.
// Ratios are printed at the end: ours is the index (or the update), the peer the scan (or
// the fresh training).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/peer_report.h"
#include "platform/columnar/compute/compare.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/btree.h"

namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_index::Bound;
using quarn_index::SargableQuery;
using query::ScalarValue;

// Compares index work with the work it replaces, using two fixtures that are built once, on first
// use, and then only read. The bitmap fixture keeps the raw batch beside the index built from it,
// so search and scan answer from the same rows, and both stop the program if the row count is
// wrong. The B-tree fixture holds an index over the old rows, the new rows alone, and the merged
// rows for training afresh. Errors from the index code go through must, which ends the run, so no
// ratio is printed from a broken run.
constexpr int64_t kRows = 1'000'000;
constexpr int64_t kNewRows = 10'000;

// Being noreturn, it lets callers use a result straight after the check without another branch.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bitmap bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(quarn_core::Result<T> result) {
  if (!result) fail(result.error().to_string());
  return std::move(*result);
}
// For Result<void> the template would match too, but overload resolution prefers this plain
// function, which has no value to unwrap.
void must(quarn_core::Result<void> result) {
  if (!result) fail(result.error().to_string());
}

// Each call creates a separate, empty store, so the fixed path "idx" cannot clash between indexes.
std::shared_ptr<const quarn_index::QuarnIndexStore> memory_store() {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = objstore::new_memory_store();
  store->scheme = "memory";
  return must(quarn_index::QuarnIndexStore::create(store, objstore::Path::from("idx")));
}

// Both vectors must have the same length. The column order matters as well: scan reads the values
// from column 0 and the row ids from column 1.
RecordBatchRef rows(std::vector<int32_t> values, std::vector<uint64_t> ids) {
  auto schema = columnar::Schema::make({columnar::Field::make("value", DataType::int32()),
                                        columnar::Field::make("row_id", DataType::uint64())});
  auto batch = columnar::RecordBatch::make(
      schema, {columnar::Int32Array::from(std::move(values)),
               columnar::UInt64Array::from(std::move(ids))});
  if (!batch) fail(batch.error().to_string());
  return *batch;
}

// The last chunk takes what is left: 10,000 rows cut by 4096 give chunks of 4096, 4096 and 1808.
// An empty batch gives no chunks, and size must be positive or the loop would not advance.
quarn_index::BatchStream chunks_of(const RecordBatchRef& batch, int64_t size) {
  std::vector<RecordBatchRef> chunks;
  for (int64_t at = 0; at < batch->num_rows(); at += size) {
    chunks.push_back(*batch->slice(at, std::min(size, batch->num_rows() - at)));
  }
  return quarn_index::BatchStream::from_values(std::move(chunks));
}

// Serves a batch held in memory in its stored order for both kinds of request. It does no sorting,
// so ordered_chunks is in value order only when the batch already is, as the batches given to
// btree_train are.
class OneBatch final : public quarn_index::TrainingData {
 public:
  explicit OneBatch(RecordBatchRef batch) : batch_(std::move(batch)) {}
  quarn_core::Result<quarn_index::BatchStream> ordered_chunks(uint32_t size) override {
    return chunks_of(batch_, size);
  }
  quarn_core::Result<quarn_index::BatchStream> unordered_chunks(uint32_t size) override {
    return chunks_of(batch_, size);
  }

 private:
  RecordBatchRef batch_;
};

struct BitmapInput {
  RecordBatchRef batch;
  std::shared_ptr<const quarn_index::BitmapIndex> index;
};

// The first benchmark to call this pays for building the index, before its timed loop starts;
// later callers get the same object.
const BitmapInput& bitmap_input() {
  static const BitmapInput& input = *[] {
    std::vector<int32_t> values(kRows);
    std::vector<uint64_t> ids(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      // Spreads every value evenly over the table: 42 sits in rows 42, 142, 242 and so on, 10,000
      // rows in all.
      values[i] = int32_t(i % 100);
      ids[i] = uint64_t(i);
    }
    auto* made = new BitmapInput{rows(std::move(values), std::move(ids)), nullptr};
    auto store = memory_store();
    OneBatch source(made->batch);
    must(quarn_index::build_bitmap_index(source, DataType::int32(), *store));
    made->index = must(quarn_index::bitmap_load(store));
    return made;
  }();
  return input;
}

ScalarValue i32(int32_t v) { return ScalarValue::int32(v); }

// The expected count is checked on every iteration, as scan does too, so the check costs both
// sides alike and a wrong answer cannot pass as a fast one.
void search(benchmark::State& state, const SargableQuery& query, uint64_t expected) {
  const auto& input = bitmap_input();
  for (auto _ : state) {
    auto found = must(input.index->search(query));
    if (found.row_ids.len() != expected) fail("the index found another number of rows");
    benchmark::DoNotOptimize(found);
  }
}

// The column's matching rows as a row-id set, from a kernel mask.
void scan(benchmark::State& state, int32_t lo, int32_t hi, uint64_t expected) {
  const auto& input = bitmap_input();
  const columnar::Array& values = *input.batch->column(0);
  auto ids = columnar::downcast<columnar::UInt64Array>(input.batch->column(1));
  for (auto _ : state) {
    columnar::compute::BooleanArrayRef mask;
    // A range holding a single integer, such as 42 to 43, needs one equality kernel. Others, such
    // as 10 to 20, need two comparisons and an AND, with lo included and hi excluded.
    if (lo + 1 == hi) {
      mask = *columnar::compute::compare(values, columnar::Scalar::primitive<columnar::Int32Type>(lo),
                                         columnar::compute::CompareOp::Eq);
    } else {
      auto low = *columnar::compute::compare(values, columnar::Scalar::primitive<columnar::Int32Type>(lo),
                                             columnar::compute::CompareOp::GtEq);
      auto high = *columnar::compute::compare(values, columnar::Scalar::primitive<columnar::Int32Type>(hi),
                                              columnar::compute::CompareOp::Lt);
      mask = *columnar::compute::and_(*low, *high);
    }
    quarn_core::RowIdTreeMap found;
    for (int64_t r = 0; r < mask->length(); ++r) {
      // A null slot in the mask has no meaningful value, so validity is tested first. The id comes
      // from the row_id column, not from the position r.
      if (mask->is_valid(r) && mask->value(r)) found.insert(ids->value(r));
    }
    if (found.len() != expected) fail("the scan found another number of rows");
    benchmark::DoNotOptimize(found);
  }
}

void BM_BitmapEquals(benchmark::State& state) {
  search(state, SargableQuery::equals(i32(42)), kRows / 100);
}
void BM_ScanEquals(benchmark::State& state) { scan(state, 42, 43, kRows / 100); }
void BM_BitmapRange(benchmark::State& state) {
  // Ten of the 100 distinct values match, 10 to 19, with 10,000 rows each, hence kRows / 10 =
  // 100,000.
  search(state, SargableQuery::range(Bound::included(i32(10)), Bound::excluded(i32(20))),
         kRows / 10);
}
void BM_ScanRange(benchmark::State& state) { scan(state, 10, 20, kRows / 10); }

// Old rows hold 0, 100, 200, ...; new rows the odd values between them.
struct UpdateInput {
  // Trained on the old rows only; the update benchmark adds new_rows to it.
  std::shared_ptr<const quarn_index::BTreeIndex> index;
  RecordBatchRef new_rows;
  // Old and new rows in one value-sorted batch, so that the fresh training covers exactly the rows
  // the update ends up with.
  RecordBatchRef all_rows;
};

const UpdateInput& update_input() {
  static const UpdateInput& input = *[] {
    std::vector<int32_t> old_values(kRows), new_values(kNewRows), all_values;
    std::vector<uint64_t> old_ids(kRows), new_ids(kNewRows), all_ids;
    for (int64_t i = 0; i < kRows; ++i) {
      // The largest value is 999,999 * 100 = 99,999,900, which still fits in an int32_t.
      old_values[i] = int32_t(i * 100);
      old_ids[i] = uint64_t(i);
    }
    for (int64_t i = 0; i < kNewRows; ++i) {
      // Gives 1, 10,001, 20,001 and so on up to 99,990,001. None is a multiple of 100, so no new
      // value equals an old one, and the new rows spread over the whole key range instead of
      // gathering at one end.
      new_values[i] = int32_t(i * 10'000 + 1);
      // New ids continue after the last old id, so they start at 1,000,000 and no row id occurs
      // twice.
      new_ids[i] = uint64_t(kRows + i);
    }
    // Merged by hand for the fresh training.
    int64_t a = 0, b = 0;
    while (a < kRows || b < kNewRows) {
      // Testing b first keeps new_values[b] from being read past its end once the new rows run
      // out; the loop condition then guarantees that an old row is left. The merge begins 0 (old),
      // 1 (new), 100 (old).
      if (b == kNewRows || (a < kRows && old_values[a] <= new_values[b])) {
        all_values.push_back(old_values[a]);
        all_ids.push_back(old_ids[a++]);
      } else {
        all_values.push_back(new_values[b]);
        all_ids.push_back(new_ids[b++]);
      }
    }
    auto store = memory_store();
    // The vectors are moved from here on, so this has to come after the merge, which still reads
    // them.
    OneBatch old_rows(rows(std::move(old_values), std::move(old_ids)));
    must(quarn_index::btree_train(old_rows, quarn_index::FlatIndexMetadata(DataType::int32()),
                                  *store));
    return new UpdateInput{must(quarn_index::btree_load(store)),
                           rows(std::move(new_values), std::move(new_ids)),
                           rows(std::move(all_values), std::move(all_ids))};
  }();
  return input;
}

void BM_BTreeUpdate(benchmark::State& state) {
  const auto& input = update_input();
  for (auto _ : state) {
    // A new destination per iteration keeps one run's output files out of the next; the fresh
    // training does the same, so both sides pay for the store.
    auto dest = memory_store();
    // Only the new rows are passed in; the old ones come from the loaded index.
    must(input.index->update(chunks_of(input.new_rows, 4096), *dest));
  }
  // Counts all 1,010,000 rows, not just the 10,000 added, so the items per second compare directly
  // with the fresh training.
  state.SetItemsProcessed(int64_t(state.iterations()) * (kRows + kNewRows));
}

void BM_BTreeFresh(benchmark::State& state) {
  const auto& input = update_input();
  for (auto _ : state) {
    auto dest = memory_store();
    OneBatch source(input.all_rows);
    must(quarn_index::btree_train(source, quarn_index::FlatIndexMetadata(DataType::int32()),
                                  *dest));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (kRows + kNewRows));
}

BENCHMARK(BM_BitmapEquals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanEquals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BitmapRange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanRange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BTreeUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BTreeFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so whatever is left is a mistyped or
  // unknown argument, and the run stops before any fixture is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(milliseconds; ours = the bitmap index, peer = a full scan with the same filter)\n");
  bench::ratio_line(reporter, "Equals (10^6 rows)", "BM_BitmapEquals", "BM_ScanEquals", 1e3);
  bench::ratio_line(reporter, "Range 10 % (10^6 rows)", "BM_BitmapRange", "BM_ScanRange", 1e3);
  fmt::print("(milliseconds; ours = btree_update, peer = a fresh btree_train of the same rows)\n");
  bench::ratio_line(reporter, "10^6 + 10^4 rows", "BM_BTreeUpdate", "BM_BTreeFresh", 1e3);
  benchmark::Shutdown();
  return 0;
}
