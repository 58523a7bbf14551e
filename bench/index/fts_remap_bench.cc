// Following compaction and scoring unindexed rows, over 10^5 paragraphs of the installed
// package documentation under /usr/share/doc (gzip files decompressed, read in path order).
//
// - Remapping an index of the 10^5 paragraphs after every tenth row was deleted and the
//   others moved, beside its peer: building the index afresh over the remaining rows (the
//   same analyzer, the same in-memory store, the same output).
// - Flat scoring of the 10^5 paragraphs against a three-term query with the index's
//   statistics (the scoring of rows the index does not hold), in batches of 1024 rows,
//   beside the peer bound of tokenising the same texts with the same analyzer (the part of
//   the work that any scoring of raw text must do).
//
// The summary gives each figure and its ratio to the peer measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "bench/index/doc_texts.h"
#include "bench/peer_report.h"
#include "quarn-index/scalar/inverted/flat_score.h"
#include "quarn-index/scalar/inverted/fts_remap.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/inverted/search_testing.h"

namespace {

constexpr size_t kDocuments = 100'000;
constexpr size_t kBatchRows = 1024;

struct Corpus {
  std::vector<std::string> texts;
  quarn_index::testing::TestStore store;
  quarn_index::InvertedIndexPtr index;
  quarn_index::RowIdMapping mapping;  // every tenth row deleted, the others moved
  std::string error;
};

quarn_index::BatchStream stream_of(const std::vector<std::string>& texts,
                                   const quarn_index::RowIdMapping* mapping) {
  std::vector<columnar::RecordBatchRef> batches;
  quarn_index::testing::Texts chunk;
  std::vector<uint64_t> rows;
  auto flush = [&] {
    if (!chunk.empty()) batches.push_back(quarn_index::testing::text_batch(chunk, rows));
    chunk.clear();
    rows.clear();
  };
  for (uint64_t row = 0; row < texts.size(); ++row) {
    std::optional<uint64_t> id =
        mapping ? quarn_index::remapped_row_id(*mapping, row) : std::optional<uint64_t>(row);
    if (!id) continue;
    chunk.push_back(texts[row]);
    rows.push_back(*id);
    if (chunk.size() == kBatchRows) flush();
  }
  flush();
  return quarn_index::BatchStream::from_values(std::move(batches));
}

Corpus& corpus() {
  static Corpus& corpus = *[] {
    auto* c = new Corpus;
    bench::for_each_doc_paragraph([&](std::string_view paragraph) {
      c->texts.emplace_back(paragraph);
      return c->texts.size() < kDocuments;
    });
    quarn_index::InvertedIndexBuilder builder = quarn_index::inverted_index_builder_new({});
    auto built =
        quarn_index::build_inverted_index(builder, stream_of(c->texts, nullptr), *c->store.index);
    if (!built) {
      c->error = built.error().to_string();
      return c;
    }
    auto loaded = quarn_index::inverted_index_load(c->store.index);
    if (!loaded) {
      c->error = loaded.error().to_string();
      return c;
    }
    c->index = *loaded;
    for (uint64_t row = 0; row < c->texts.size(); ++row) {
      if (row % 10 == 0) {
        c->mapping[row] = std::nullopt;
      } else {
        c->mapping[row] = (uint64_t(1) << 32) | (row - row / 10 - 1);
      }
    }
    return c;
  }();
  return corpus;
}

bool ready(benchmark::State& state) {
  if (!corpus().error.empty()) state.SkipWithError(corpus().error.c_str());
  return corpus().error.empty();
}

void BM_Remap(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    quarn_index::testing::TestStore dest;
    auto remapped =
        quarn_index::inverted_index_remap(*corpus().index, corpus().mapping, *dest.index);
    if (!remapped) state.SkipWithError(remapped.error().to_string().c_str());
  }
  state.counters["docs"] = double(corpus().texts.size());
}
BENCHMARK(BM_Remap)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FreshBuildOfTheRemainingRows(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    quarn_index::testing::TestStore dest;
    quarn_index::BatchStream input = stream_of(corpus().texts, &corpus().mapping);
    state.ResumeTiming();
    quarn_index::InvertedIndexBuilder builder = quarn_index::inverted_index_builder_new({});
    auto built = quarn_index::build_inverted_index(builder, std::move(input), *dest.index);
    if (!built) state.SkipWithError(built.error().to_string().c_str());
  }
}
BENCHMARK(BM_FreshBuildOfTheRemainingRows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FlatScore(benchmark::State& state) {
  if (!ready(state)) return;
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    quarn_index::BatchStream input = stream_of(corpus().texts, nullptr);
    auto context = quarn_index::flat_fts_context(*corpus().index, "text", "package license debian");
    state.ResumeTiming();
    quarn_index::BatchStream scored =
        quarn_index::flat_fts_score(std::move(*context), std::move(input));
    kept = 0;
    while (auto item = scored.next()) {
      if (!item->has_value()) {
        state.SkipWithError(item->error().to_string().c_str());
        break;
      }
      kept += size_t((**item)->num_rows());
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(corpus().texts.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rows_kept"] = double(kept);
}
BENCHMARK(BM_FlatScore)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TokeniseOnly(benchmark::State& state) {
  if (!ready(state)) return;
  auto analyzer = std::move(*corpus().index->tokenizer->clone());
  for (auto _ : state) {
    size_t tokens = 0;
    for (const std::string& text : corpus().texts) {
      analyzer.tokenize(text, [&](std::string_view, uint32_t) { ++tokens; });
    }
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_TokeniseOnly)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n{} paragraphs; time beside the peer:\n", corpus().texts.size());
  bench::ratio_line(reporter, "remap after deleting 10 %", "BM_Remap/iterations:3",
                    "BM_FreshBuildOfTheRemainingRows/iterations:3", 1.0);
  bench::ratio_line(reporter, "flat scoring", "BM_FlatScore/iterations:3",
                    "BM_TokeniseOnly/iterations:3", 1.0);
  benchmark::Shutdown();
  return 0;
}
