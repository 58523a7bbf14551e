// The n-gram index: training on 10^6 short texts with 1, 4 and 8 workers, and a `contains`
// search (the index's candidate rows, then the recheck of each) beside a scan that applies
// the same filter to every text. `rows` (equal in the pair) shows both find the same rows.
// Texts are words of a 26-letter alphabet drawn from a fixed seed, 3 to 8 words of 3 to 9
// letters each, so they resemble short file names and captions.

#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/ngram.h"
#include "quarn-index/scalar/ngram_builder.h"

namespace {

// Builds one corpus on first use and keeps it for the whole process, so all three benchmarks read
// the same texts. The corpus holds them twice: as strings, for the scan and the recheck, and as
// record batches, for training. Row ids in the batches are positions in the string vector, so an
// id found by the index is used directly as a subscript. The searched index is trained from those
// batches, written to an in-memory store and loaded back from it before timing starts.
constexpr size_t kTexts = 1'000'000;
constexpr size_t kBatchRows = quarn_index::kNGramTrainingChunkSize;
constexpr const char* kNeedle = "quick";

struct Corpus {
  std::vector<std::string> texts;
  std::vector<columnar::RecordBatchRef> batches;
};

// The corpus is allocated once and never deleted, so references to it stay valid until the process
// ends.
const Corpus& corpus() {
  static const Corpus* built = [] {
    auto* c = new Corpus;
    // Every choice below draws from this one generator, so adding, dropping or moving a call to
    // random() changes all the text after it.
    std::mt19937_64 random(7);
    c->texts.reserve(kTexts);
    for (size_t i = 0; i < kTexts; ++i) {
      std::string text;
      const size_t words = 3 + random() % 6;
      for (size_t w = 0; w < words; ++w) {
        if (w) text += ' ';
        // About one word in 500 is the planted one. It takes the place of a random word, so the
        // word count drawn above still holds.
        if (random() % 500 == 0) {
          text += "Quick";
          continue;
        }
        const size_t letters = 3 + random() % 7;
        for (size_t l = 0; l < letters; ++l) text += char('a' + random() % 26);
      }
      c->texts.push_back(std::move(text));
    }
    auto schema =
        columnar::Schema::make({columnar::Field::make("text", columnar::DataType::utf8()),
                                columnar::Field::make("row_id", columnar::DataType::uint64())});
    for (size_t start = 0; start < kTexts; start += kBatchRows) {
      const size_t end = std::min(kTexts, start + kBatchRows);
      // The views point into c->texts, which is complete by now; growing it while they are in use
      // could move the strings.
      std::vector<std::string_view> views(c->texts.begin() + start, c->texts.begin() + end);
      std::vector<uint64_t> ids;
      for (size_t r = start; r < end; ++r) ids.push_back(r);
      c->batches.push_back(
          columnar::RecordBatch::make(schema, {columnar::StringArray::from(std::span(views)),
                                               columnar::UInt64Array::from(std::move(ids))})
              .value());
    }
    return c;
  }();
  return *built;
}

std::shared_ptr<const quarn_index::QuarnIndexStore> memory_store(const char* dir) {
  auto s = std::make_shared<quarn_io::ObjectStore>();
  s->inner = objstore::new_memory_store();
  s->scheme = "memory";
  return quarn_index::QuarnIndexStore::create(s, objstore::Path::from(dir)).value();
}

void BM_NGramTrain(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // A new builder per iteration makes each one train from nothing.
    quarn_index::NGramBuilder builder;
    auto trained = builder.train_with_workers(quarn_index::BatchStream::from_values(c.batches),
                                              uint64_t(state.range(0)));
    if (!trained) state.SkipWithError(trained.error().to_string().c_str());
    benchmark::DoNotOptimize(builder.tokens().size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTexts));
}
// Wall time is measured because CPU time of the main thread would miss the work done by other
// workers.
BENCHMARK(BM_NGramTrain)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

const quarn_index::NGramIndex& loaded_index() {
  static const std::shared_ptr<const quarn_index::NGramIndex>& index =
      *new std::shared_ptr<const quarn_index::NGramIndex>([] {
        // The same store must serve the write and the load, since each memory_store call makes a
        // separate one.
        auto store = memory_store("idx");
        quarn_index::NGramBuilder builder;
        (void)builder.train_with_workers(quarn_index::BatchStream::from_values(corpus().batches),
                                         8);
        (void)std::move(builder).write_postings(*store);
        return quarn_index::ngram_load(store).value();
      }());
  return *index;
}

void BM_NGramContains(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto& index = loaded_index();
  size_t rows = 0;
  for (auto _ : state) {
    auto found = index.search(quarn_index::TextQuery::string_contains(kNeedle));
    // Reset per iteration, so the counter reports the rows of one search and not a sum over
    // iterations.
    rows = 0;
    // Held by name: a loop over the temporary's value would outlive it.
    const std::optional<std::vector<uint64_t>> ids = found->row_ids.row_ids();
    for (uint64_t row : ids.value()) {
      // The recheck is the same case-sensitive find as in the scan, which keeps the two counts
      // comparable.
      rows += c.texts[row].find(kNeedle) != std::string::npos;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_NGramContains)->Unit(benchmark::kMicrosecond);

void BM_ScanContains(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const std::string& text : c.texts) rows += text.find(kNeedle) != std::string::npos;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ScanContains)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
