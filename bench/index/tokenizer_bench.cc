// Text analysis throughput on 100 MB of real prose and code: the installed package
// documentation under /usr/share/doc, gzip files decompressed, read in path order, one
// document per file (files with NUL bytes or bytes that are not UTF-8 left out). Each
// analyzer runs beside a plain byte scan that counts ASCII letter-and-digit runs over the
// same bytes: the bound that no tokenizer reading every byte can beat.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/index/doc_texts.h"
#include "quarn-index/scalar/inverted/tokenizer.h"
#include "quarn-index/scalar/text_folding.h"

namespace {

constexpr size_t kCorpusBytes = 100'000'000;
constexpr size_t kLeastBytes = 10'000'000;

struct Corpus {
  std::vector<std::string> documents;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus c;
    bench::for_each_doc_text([&](std::string text) {
      if (c.bytes >= kCorpusBytes) return false;
      text.resize(std::min(text.size(), kCorpusBytes - c.bytes));
      c.bytes += text.size();
      c.documents.push_back(quarn_index::repair_utf8(text));
      return true;
    });
    return c;
  }();
  return loaded;
}

bool have_corpus(benchmark::State& state) {
  if (corpus().bytes >= kLeastBytes) return true;
  state.SkipWithError("less than 10 MB of text under /usr/share/doc");
  return false;
}

void report(benchmark::State& state, size_t tokens) {
  state.SetBytesProcessed(int64_t(state.iterations() * corpus().bytes));
  state.counters["corpus_MB"] = double(corpus().bytes) / 1e6;
  state.counters["tokens"] = double(tokens);
}

void BM_Analyzer(benchmark::State& state, quarn_index::TokenizerConfig config) {
  if (!have_corpus(state)) return;
  auto analyzer = quarn_index::build_tokenizer(config);
  if (!analyzer) return state.SkipWithError(analyzer.error().to_string().c_str());
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::string& document : corpus().documents) {
      analyzer->tokenize(document, [&](std::string_view token, uint32_t) {
        benchmark::DoNotOptimize(token.data());
        ++tokens;
      });
    }
  }
  report(state, tokens);
}

void BM_ByteScanBound(benchmark::State& state) {
  if (!have_corpus(state)) return;
  size_t words = 0;
  for (auto _ : state) {
    words = 0;
    for (const std::string& document : corpus().documents) {
      bool inside = false;
      for (unsigned char b : document) {
        const bool alnum = unsigned((b | 0x20) - 'a') < 26u || unsigned(b - '0') < 10u;
        words += alnum && !inside;
        inside = alnum;
      }
    }
    benchmark::DoNotOptimize(words);
  }
  report(state, words);
}

quarn_index::TokenizerConfig stemming_and_stop_words() {
  quarn_index::TokenizerConfig config;
  config.stem = true;
  config.remove_stop_words = true;
  return config;
}

BENCHMARK_CAPTURE(BM_Analyzer, default, quarn_index::default_tokenizer_config())
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);
BENCHMARK_CAPTURE(BM_Analyzer, stem_stop_words, stemming_and_stop_words())
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);
BENCHMARK(BM_ByteScanBound)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
