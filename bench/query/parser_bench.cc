// Parse time of filter texts that grow in one direction: long IN lists, deep nesting and
// long AND chains. Each benchmark reports bytes per second and the time per element
// (`ns_per_item`); a constant ns_per_item across sizes shows that parsing is linear.
// Beside it, `vs_tokenize` is the parse rate (tokenize + parse) divided by the rate of
// tokenizing alone on the same text, and `vs_scan` the parse rate divided by the rate of a
// plain byte scan of the text (counting commas), the lower bound of any parser.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/query/parser.h"
#include "platform/query/test_dialect.h"

namespace {

const query::testing::BackquoteDialect kDialect;

std::string in_list(int64_t n) {
  std::string text = "id IN (";
  for (int64_t i = 0; i < n; ++i) text += (i ? ", " : "") + std::to_string(i * 7919);
  return text + ")";
}

std::string nested(int64_t n) {
  return std::string(n, '(') + "a = 1" + std::string(n, ')');
}

std::string and_chain(int64_t n) {
  std::string text = "a0 = 0";
  for (int64_t i = 1; i < n; ++i) text += " AND a" + std::to_string(i) + " = " + std::to_string(i);
  return text;
}

template <class F>
double best_seconds(F f) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void measure(benchmark::State& state, const std::string& text) {
  const std::string sql = "SELECT 1 FROM t WHERE " + text;
  for (auto _ : state) {
    auto statement = query::parse_first_statement(kDialect, sql);
    if (!statement) {
      state.SkipWithError(statement.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(statement);
  }
  const double parse = best_seconds([&] {
    auto s = query::parse_first_statement(kDialect, sql);
    benchmark::DoNotOptimize(s);
  });
  const double tokenize = best_seconds([&] {
    auto t = query::tokenize(kDialect, sql);
    benchmark::DoNotOptimize(t);
  });
  const double scan = best_seconds([&] {
    auto commas = std::count(sql.begin(), sql.end(), ',');
    benchmark::DoNotOptimize(commas);
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sql.size()));
  state.counters["ns_per_item"] = parse * 1e9 / double(state.range(0));
  state.counters["vs_tokenize"] = tokenize / parse;
  state.counters["vs_scan"] = scan / parse;
}

void BM_InList(benchmark::State& state) {
  measure(state, in_list(state.range(0)));
}
void BM_Nested(benchmark::State& state) {
  measure(state, nested(state.range(0)));
}
void BM_AndChain(benchmark::State& state) {
  measure(state, and_chain(state.range(0)));
}

BENCHMARK(BM_InList)->RangeMultiplier(10)->Range(100, 1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nested)->Arg(10)->Arg(50)->Arg(95)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AndChain)->Arg(10)->Arg(100)->Arg(450)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
