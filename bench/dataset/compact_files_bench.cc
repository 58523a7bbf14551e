// A whole compaction beside writing the same rows once.
//
//   bench_compact_files [fragments=200] [rows per fragment=5000] [dimension=64]
//                       [partitions=64]
//
// The table: `fragments` appends of `rows` rows each of "a" (int32, numbering the rows) and
// "vec" (FixedSizeList of `dimension` float32, random), with a B-tree on "a" and a legacy
// IVF_PQ index on "vec" (`partitions` lists, dimension / 8 sub-vectors of 8 bits, L2),
// every tenth row deleted. `compact_files` with the default settings rewrites all fragments
// into one and remaps both indices; its phases are
//   plan     `plan_compaction` alone, timed apart (the compaction plans once more);
//   rewrite  from the start of `compact_files` to the start of the remapping, less plan;
//   remap    both indices through the default remapper;
//   commit   the `Rewrite` commit after the remapping.
// The peer: appending the same (undeleted) rows once, in one insert, to a new table, i.e.
// what rewriting the rows costs without reading them, capturing ids or remapping indices.
// A second bound: scanning the same rows with their row ids once (what a rewrite reads);
// rewrite ≈ scan + append is what the streaming costs at least.
// Each figure is one run (a compaction cannot be repeated on one table).

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/optimize/commit.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "compact_files bench: {}\n", what);
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

columnar::RecordBatchRef rows_of(const columnar::SchemaRef& schema, uint32_t first, uint32_t n,
                                 int32_t dim, base::Random& random) {
  std::vector<int32_t> a(n);
  std::vector<float> values(size_t(n) * size_t(dim));
  for (uint32_t i = 0; i < n; ++i) a[i] = int32_t(first + i);
  for (float& v : values) v = float(random.next_double());
  auto vec = must(columnar::FixedSizeListArray::make(
                      columnar::Float32Array::from(std::move(values)), dim),
                  "vectors");
  return must(columnar::RecordBatch::make(schema, {columnar::Int32Array::from(std::move(a)), vec},
                                          n),
              "batch");
}

// Times the default remapper's work and when it ends.
struct RemapClock {
  Clock::time_point started, ended;
};

class TimedRemapper final : public quarn::IndexRemapper {
 public:
  TimedRemapper(std::unique_ptr<quarn::IndexRemapper> inner, RemapClock* clock)
      : inner_(std::move(inner)), clock_(clock) {}
  quarn::Result<std::vector<std::pair<quarn::IndexId, quarn::IndexId>>> remap_indices(
      const quarn::RowAddressMap& map, std::span<const uint64_t> affected) override {
    clock_->started = Clock::now();
    auto pairs = inner_->remap_indices(map, affected);
    clock_->ended = Clock::now();
    return pairs;
  }

 private:
  std::unique_ptr<quarn::IndexRemapper> inner_;
  RemapClock* clock_;
};

class TimedFactory final : public quarn::IndexRemapperFactory {
 public:
  explicit TimedFactory(RemapClock* clock) : clock_(clock) {}
  quarn::Result<std::unique_ptr<quarn::IndexRemapper>> create_remapper(
      const quarn::Dataset& dataset) const override {
    auto inner = quarn::DefaultIndexRemapperFactory().create_remapper(dataset);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::make_unique<TimedRemapper>(std::move(*inner), clock_);
  }

 private:
  RemapClock* clock_;
};

uint64_t arg(int argc, char** argv, int i, uint64_t fallback) {
  return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t fragments = uint32_t(arg(argc, argv, 1, 200));
  const uint32_t rows = uint32_t(arg(argc, argv, 2, 5000));
  const int32_t dim = int32_t(arg(argc, argv, 3, 64));
  const uint64_t partitions = arg(argc, argv, 4, 64);
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("quarn-bench-compact-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(root);
  const std::string table_uri = (root / "table").string(), peer_uri = (root / "peer").string();

  auto arrow = columnar::Schema::make(
      {columnar::Field::make("a", columnar::DataType::int32(), false),
       columnar::Field::make("vec", columnar::DataType::fixed_size_list(
                                        columnar::Field::make("item", columnar::DataType::float32()),
                                        dim))});
  quarn_core::Schema schema = must(quarn_core::schema_from_arrow(*arrow), "schema");
  quarn_core::schema_assign_field_ids(schema);

  // The same rows for the table and the peer.
  base::Random random(5);
  std::vector<columnar::RecordBatchRef> batches;
  for (uint32_t f = 0; f < fragments; ++f)
    batches.push_back(rows_of(arrow, f * rows, rows, dim, random));

  const auto setup = Clock::now();
  quarn::Dataset dataset;
  for (uint32_t f = 0; f < fragments; ++f) {
    quarn::WriteSettings s;
    s.mode = f == 0 ? quarn::TableWriteMode::Create : quarn::TableWriteMode::Append;
    quarn::InsertBuilder builder{table_uri, &s};
    dataset = must(quarn::insert_builder_execute(
                       builder, schema, {arrow, quarn_sql::BatchStream::from_values({batches[f]})}),
                   "append");
  }
  const std::string a = "a", vec = "vec";
  must(quarn::create_index(dataset, std::span(&a, 1), quarn_index::EngineIndexType::BTree,
                           std::nullopt, quarn::ScalarIndexParams(), false),
       "btree");
  quarn_index::IvfBuildParams ivf;
  ivf.num_partitions = partitions;
  ivf.max_iters = 20;
  quarn_index::PQBuildParams pq;
  pq.num_sub_vectors = size_t(dim / 8);
  pq.num_bits = 8;
  pq.max_iters = 20;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  must(quarn::create_index(dataset, std::span(&vec, 1), quarn_index::EngineIndexType::Vector,
                           std::nullopt,
                           quarn::VectorIndexParams({ivf, pq}, quarn_linalg::DistanceType::L2,
                                                    quarn::IndexFormatVersion::Legacy),
                           false),
       "ivf_pq");
  must(quarn::delete_rows_by_predicate(dataset, "a % 10 = 0"), "delete");
  fmt::print("setup ({} fragments x {} rows, dim {}, {} partitions): {:.1f} s\n", fragments, rows,
             dim, partitions, seconds_since(setup));

  const auto scan_start = Clock::now();
  {
    quarn::Scanner scanner =
        must(quarn::new_dataset_scanner(std::make_shared<const quarn::Dataset>(dataset)), "scanner");
    scanner.set_with_row_id();
    quarn_sql::SqlSchemaStream stream = must(quarn::scanner_stream(scanner), "scan");
    while (auto item = stream.batches.next()) {
      if (!item->has_value()) fail("scan failed");
    }
  }
  const double scan_s = seconds_since(scan_start);

  const auto plan_start = Clock::now();
  const quarn::CompactionPlan plan =
      must(quarn::plan_compaction(dataset, quarn::CompactionSettings{}), "plan");
  const double plan_s = seconds_since(plan_start);

  RemapClock clock;
  auto factory = std::make_shared<const TimedFactory>(&clock);
  const auto start = Clock::now();
  const quarn::CompactionMetrics metrics =
      must(quarn::compact_files(dataset, quarn::CompactionSettings{}, factory), "compact");
  const auto end = Clock::now();
  auto secs = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  const double total_s = secs(start, end);
  const double rewrite_s = secs(start, clock.started) - plan_s;
  const double remap_s = secs(clock.started, clock.ended);
  const double commit_s = secs(clock.ended, end);

  const auto peer_start = Clock::now();
  {
    quarn::WriteSettings s;
    s.mode = quarn::TableWriteMode::Create;
    quarn::InsertBuilder builder{peer_uri, &s};
    must(quarn::insert_builder_execute(builder, schema,
                                       {arrow, quarn_sql::BatchStream::from_values(batches)}),
         "peer append");
  }
  const double append_s = seconds_since(peer_start);

  fmt::print("tasks {}, fragments removed {}, added {}\n", plan.tasks.size(),
             metrics.fragments_removed, metrics.fragments_added);
  fmt::print("{:<28}{:>10}\n", "phase", "seconds");
  fmt::print("{:<28}{:>10.3f}\n", "plan", plan_s);
  fmt::print("{:<28}{:>10.3f}\n", "rewrite", rewrite_s);
  fmt::print("{:<28}{:>10.3f}\n", "remap (B-tree + IVF_PQ)", remap_s);
  fmt::print("{:<28}{:>10.3f}\n", "commit", commit_s);
  fmt::print("{:<28}{:>10.3f}\n", "compact_files total", total_s);
  fmt::print("{:<28}{:>10.3f}\n", "append the rows once", append_s);
  fmt::print("{:<28}{:>10.3f}\n", "scan the rows once", scan_s);
  fmt::print("compaction / append: {:.2f}\n", total_s / append_s);
  std::filesystem::remove_all(root);
  return 0;
}
