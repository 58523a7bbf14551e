// A sort, an aggregate with ten million groups and a join with a large build side, each
// over more data than a 32 MB pool, run in a child process of their own: each completes
// with the right result while the child's peak resident memory stays under the pool size
// plus a fixed allowance (the process itself, the batches in flight).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/query/exec_test_util.h"
#include "platform/query/operators.h"

namespace query {
namespace {
using namespace query::testing;

constexpr size_t kPool = 32u << 20;
constexpr int64_t kBatch = 8192;

// Peak resident memory of this process in KiB.
int64_t peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

SchemaRef two_columns(const char* k, const char* v) {
  return columnar::Schema::make({columnar::Field::make(k, columnar::DataType::int64(), false),
                                 columnar::Field::make(v, columnar::DataType::int64(), false)});
}

// `rows` rows of (key(i), value(i)), made a batch at a time as they are pulled.
template <class K, class V>
PlanRef generated(SchemaRef schema, int64_t rows, K key, V value) {
  auto at = std::make_shared<int64_t>(0);
  return one_shot_exec(
      schema, RecordBatchStream::from_fn([=]() -> RecordBatchItem {
        if (*at >= rows) return std::nullopt;
        int64_t n = std::min(kBatch, rows - *at);
        std::vector<int64_t> ks(static_cast<size_t>(n)), vs(ks.size());
        for (int64_t i = 0; i < n; ++i) {
          ks[static_cast<size_t>(i)] = key(*at + i);
          vs[static_cast<size_t>(i)] = value(*at + i);
        }
        *at += n;
        return columnar::RecordBatch::make_unchecked(
            schema,
            {columnar::Int64Array::from(std::move(ks)), columnar::Int64Array::from(std::move(vs))},
            n);
      }));
}

// A bijection of [0, 2^32): keys in no order, each once.
int64_t scatter(int64_t i) {
  return static_cast<int64_t>((uint64_t(i) * 2654435761u) & 0xffffffffu);
}

std::shared_ptr<TaskContext> bounded() {
  return std::make_shared<TaskContext>(
      SessionConfig{}, RuntimeEnv::make(make_fair_spill_pool(kPool), must(DiskManager::make())));
}

const columnar::Int64Array& i64col(const RecordBatchRef& b, int c) {
  return static_cast<const columnar::Int64Array&>(*b->column(c));
}

// Runs one case and prints "ok <peak KiB>" or what went wrong.
std::string run_case(const std::string& name) {
  auto ctx = bounded();
  int64_t rows = 0;
  if (name == "sort") {
    // 4M rows of two Int64 columns: 64 MB of data, sorted by a scattered key.
    const int64_t n = 4 << 20;
    auto input = generated(two_columns("k", "v"), n, scatter, [](int64_t i) { return i; });
    auto plan = must(sort_exec({{must(column("k", *input->schema())), false, false}}, input));
    auto out = must(plan->execute(0, ctx));
    int64_t last = -1, sum = 0;
    while (auto item = out.next()) {
      if (!item->has_value()) return item->error().to_string();
      const auto& b = **item;
      for (int64_t r = 0; r < b->num_rows(); ++r) {
        if (i64col(b, 0).value(r) < last) return "out of order";
        last = i64col(b, 0).value(r);
        sum += i64col(b, 1).value(r);
      }
      rows += b->num_rows();
    }
    if (rows != n || sum != n * (n - 1) / 2) return "wrong rows";
    if (plan->metrics()->spill_count() == 0) return "no spill";
  } else if (name == "aggregate") {
    // 10M groups of one row each; count and sum per group.
    const int64_t n = 10'000'000;
    auto input = generated(two_columns("k", "v"), n, scatter, [](int64_t i) { return i % 1000; });
    const auto& s = *input->schema();
    auto plan =
        must(aggregate_exec({{must(column("k", s)), "k"}},
                            {{AggregateFunction::Count, literal(ScalarValue::int64(1)), "count(1)"},
                             {AggregateFunction::Sum, must(column("v", s)), "sum(v)"}},
                            input));
    auto out = must(plan->execute(0, ctx));
    int64_t counts = 0, sum = 0;
    while (auto item = out.next()) {
      if (!item->has_value()) return item->error().to_string();
      const auto& b = **item;
      for (int64_t r = 0; r < b->num_rows(); ++r) {
        counts += i64col(b, 1).value(r);
        sum += i64col(b, 2).value(r);
      }
      rows += b->num_rows();
    }
    if (rows != n || counts != n || sum != (n / 1000) * (999 * 1000 / 2)) return "wrong groups";
    if (plan->metrics()->spill_count() == 0) return "no spill";
  } else if (name == "join") {
    // A 3M-row build side (48 MB of data before its index) joined with 3M probe rows,
    // each matching one build row.
    const int64_t n = 3 << 20;
    auto build = generated(two_columns("bk", "bv"), n, scatter, [](int64_t i) { return i; });
    auto probe = generated(
        two_columns("pk", "pv"), n, [](int64_t i) { return scatter(n - 1 - i); },
        [](int64_t) { return 1; });
    auto plan = must(hash_join_exec(
        build, probe,
        {{must(column("bk", *build->schema())), must(column("pk", *probe->schema()))}},
        JoinType::Inner));
    auto out = must(plan->execute(0, ctx));
    int64_t sum = 0;
    while (auto item = out.next()) {
      if (!item->has_value()) return item->error().to_string();
      const auto& b = **item;
      for (int64_t r = 0; r < b->num_rows(); ++r) {
        if (i64col(b, 0).value(r) != i64col(b, 2).value(r)) return "keys differ";
        sum += i64col(b, 1).value(r) + i64col(b, 3).value(r);
      }
      rows += b->num_rows();
    }
    if (rows != n || sum != n * (n - 1) / 2 + n) return "wrong pairs";
    if (plan->metrics()->spill_count() == 0) return "no spill";
  } else {
    return "no case " + name;
  }
  if (ctx->memory_pool()->reserved() != 0) return "memory left reserved";
  return "ok " + std::to_string(peak_kib());
}

// The child's side: runs the case its environment names.
TEST(MemoryBound, Child) {
  const char* name = std::getenv("QUARN_MEMORY_BOUND_CASE");
  if (!name) GTEST_SKIP() << "run by MemoryBound.UnderThePool in a child process";
  std::printf("\nRESULT %s\n", run_case(name).c_str());
}

// What the child printed after RESULT.
std::string run_child(const std::string& name) {
  std::string cmd = "QUARN_MEMORY_BOUND_CASE=" + name + " /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=MemoryBound.Child 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot start the child";
  std::string out, line;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    line = buf;
    if (line.rfind("RESULT ", 0) == 0) out = line.substr(7, line.size() - 8);
  }
  pclose(p);
  return out;
}

// GCC announces the address sanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_UNDER_ASAN 1
#endif
#endif

TEST(MemoryBound, UnderThePool) {
#if defined(ZELVO_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine dominate peak memory";
#endif
  // The process with its libraries, the batches in flight and the allocator's slack.
  const int64_t allowance_kib = 40 << 10;
  for (const char* name : {"sort", "aggregate", "join"}) {
    std::string got = run_child(name);
    ASSERT_EQ(got.rfind("ok ", 0), 0u) << name << ": " << got;
    int64_t peak = std::stoll(got.substr(3));
    EXPECT_LT(peak, static_cast<int64_t>(kPool >> 10) + allowance_kib) << name;
    std::printf("%s: peak %lld KiB under a %zu KiB pool\n", name, static_cast<long long>(peak),
                kPool >> 10);
  }
}

}  // namespace
}  // namespace query
