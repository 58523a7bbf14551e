// The full-text index build over real prose: every paragraph (text between blank lines) of
// the installed package documentation under /usr/share/doc, gzip files decompressed, read in
// path order, up to 200,000 paragraphs (files with NUL bytes or bytes that are not UTF-8
// left out). Our build runs with 1, 4 and 8 shards beside the peer library's indexer on the
// same paragraphs (terms with positions, no stemming, one commit at the end). Each build
// runs in a process of its own, because the shard count is read once per process and so
// that each side's peak memory is its own: the figure is the peak resident size during the
// build less the resident size once the paragraphs were loaded.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench/index/doc_texts.h"
#include "bench/peer_report.h"
#include "platform/base/log.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/scalar/text_folding.h"
#include "quarn-io/object_store.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <xapian.h>
#endif

// Runs each build in a child process and gathers its figures in the parent. A benchmark calls
// `report`, which has `spawn_child` start this same program with `--child` and a side; `main` then
// goes straight to `run_child`, which loads the paragraphs, builds, and prints four numbers to a
// pipe. The parent parses them, hands the child's own time to the benchmark library and stores the
// peak in `peaks()`, which `main` reads for its summary after the run. The benchmark names tie
// these steps together, so the strings passed to `report` and those in `main` must agree with the
// registrations.
extern char** environ;

namespace {

// Upper limit on the paragraphs loaded. `report` rejects a run with fewer than the lower limit
// below, so a machine with little documentation gives an error and not a figure for a small
// corpus.
constexpr size_t kParagraphs = 200'000;
constexpr size_t kLeastParagraphs = 100'000;

std::vector<std::string> load_paragraphs() {
  std::vector<std::string> paragraphs;
  bench::for_each_doc_paragraph([&](std::string_view paragraph) {
    // The view points into the text of the file being read, which is gone once the walk moves on,
    // so the paragraph is copied. The walk stops when the callback returns false, right after the
    // 200,000th copy.
    paragraphs.emplace_back(paragraph);
    return paragraphs.size() < kParagraphs;
  });
  return paragraphs;
}

// Reads one KiB figure from the process's status. `key` must include the colon, since it is
// matched as a prefix and the number is parsed right after it: "VmRSS:   51200 kB" gives 51200, as
// strtoull skips the blanks and stops before the unit. A missing key gives 0.
uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

quarn_index::BatchStream paragraph_stream(const std::vector<std::string>& paragraphs) {
  std::vector<columnar::RecordBatchRef> batches;
  auto schema = columnar::Schema::make(
      {columnar::Field::make("text", columnar::DataType::utf8()),
       columnar::Field::make("_rowid", columnar::DataType::uint64(), false)});
  for (size_t at = 0; at < paragraphs.size(); at += quarn_index::kFullTextChunkSize) {
    // The last batch may be short. Row ids carry on across batches, so a paragraph's id is its
    // place in `paragraphs`.
    const size_t end = std::min(paragraphs.size(), at + quarn_index::kFullTextChunkSize);
    std::vector<std::string_view> texts(paragraphs.begin() + long(at),
                                        paragraphs.begin() + long(end));
    std::vector<uint64_t> ids(end - at);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = at + i;
    batches.push_back(
        columnar::RecordBatch::make(
            schema, {columnar::StringArray::from(std::span<const std::string_view>(texts)),
                     columnar::UInt64Array::from(std::move(ids))})
            .value());
  }
  return quarn_index::BatchStream::from_values(std::move(batches));
}

// One build in this process; prints "<documents> <seconds> <baseline KiB> <peak KiB>".
int run_child(std::string_view side) {
  // The paragraphs and the stream are made for either side before the baseline is read, so their
  // memory counts in the baseline and their time is not measured.
  const std::vector<std::string> paragraphs = load_paragraphs();
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("fts-build-bench-{}-{}", side, ::getpid());
  std::filesystem::create_directories(folder);
  quarn_index::BatchStream stream = paragraph_stream(paragraphs);
  const uint64_t baseline = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  if (side == "quarn") {
    auto dest = quarn_index::QuarnIndexStore::create(
                    quarn_io::local_store(), objstore::Path::from_absolute_path(folder).value())
                    .value();
    quarn_index::InvertedIndexBuilder builder = quarn_index::inverted_index_builder_new({});
    base::LogCapture logs(base::LevelFilter::Info);
    auto built = quarn_index::build_inverted_index(builder, std::move(stream), *dest);
    if (!built) {
      fmt::print(stderr, "build failed: {}\n", built.error());
      return 1;
    }
    // Log lines go to stderr because stdout is the pipe on which the parent expects the four
    // figures.
    for (const auto& record : logs.records()) {
      if (record.target == quarn_index::kBuilderLogTarget) fmt::print(stderr, "{}\n", record.line);
    }
  } else {
#ifdef QUARN_BENCH_WITH_PEER
    Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator terms;
    for (const std::string& paragraph : paragraphs) {
      Xapian::Document document;
      // A Xapian document is a handle to shared data, so the terms that the generator adds through
      // its copy appear in `document`. No stemmer is set, so the words are indexed unstemmed.
      terms.set_document(document);
      terms.index_text(paragraph);
      db.add_document(document);
    }
    // Committing here puts the final write to disk inside the timed span.
    db.commit();
#else
    return 1;
#endif
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(folder);
  // VmHWM is a high-water mark and does not fall when memory is freed, so it still shows the peak
  // after the build has ended. The order of the four values must match the parent's sscanf.
  fmt::print("{} {} {} {}\n", paragraphs.size(), seconds, baseline, status_kib("VmHWM:"));
  return 0;
}

// All four are doubles because they are parsed with %lf, in the order in which the child prints
// them.
struct ChildFigures {
  double documents = 0, seconds = 0, baseline_kib = 0, peak_kib = 0;
};

// Peak MiB per benchmark, for the summary.
std::map<std::string, double>& peaks() {
  static std::map<std::string, double> peak_mib;
  return peak_mib;
}

// Runs one child to its end and returns its figures, or nothing if the pipe, the spawn, the child
// or the parsing fails. An absent `shards` or `threshold_mib` leaves that variable unset in the
// child.
std::optional<ChildFigures> spawn_child(const char* side, std::optional<int> shards,
                                        std::optional<int> threshold_mib) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Values inherited from the caller's shell are dropped, so they can neither override nor
    // duplicate the settings added below. The lengths 21 and 26 include the "=", so a variable
    // whose longer name merely starts the same way is kept.
    if (std::strncmp(*e, "QUARN_FTS_NUM_SHARDS=", 21) != 0 &&
        std::strncmp(*e, "QUARN_FTS_FLUSH_THRESHOLD=", 26) != 0) {
      env_text.emplace_back(*e);
    }
  }
  if (shards) env_text.push_back(fmt::format("QUARN_FTS_NUM_SHARDS={}", *shards));
  if (threshold_mib) {
    env_text.push_back(fmt::format("QUARN_FTS_FLUSH_THRESHOLD={}", *threshold_mib));
  }
  std::vector<char*> env;
  // Pointers are taken only once `env_text` is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  // The link names the running program whatever the working directory or argv[0].
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = "--child";
  std::string which = side;
  char* argv[] = {self.data(), flag.data(), which.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end; its stderr stays the parent's, so build
  // messages still reach the terminal.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[256];
  // The read ends when no write end is open: the parent has closed its own copy, and the child's
  // go when it exits. Reading before waitpid also means that the child cannot block on a full pipe
  // while the parent waits for it.
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, for example when memory runs out, fails the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  ChildFigures figures;
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf", &figures.documents, &figures.seconds,
                  &figures.baseline_kib, &figures.peak_kib) != 4) {
    return std::nullopt;
  }
  return figures;
}

// `name`: the benchmark's full name, under which the summary finds its peak.
void report(benchmark::State& state, const std::string& name, const char* side,
            std::optional<int> shards, std::optional<int> threshold_mib = std::nullopt) {
  for (auto _ : state) {
    auto figures = spawn_child(side, shards, threshold_mib);
    if (!figures) {
      state.SkipWithError("the build's process failed");
      return;
    }
    if (figures->documents < kLeastParagraphs) {
      state.SkipWithError("fewer than 100,000 paragraphs under /usr/share/doc");
      return;
    }
    // The time is the child's own measurement, so starting the process and loading the paragraphs
    // are left out.
    state.SetIterationTime(figures->seconds);
    state.counters["docs"] = figures->documents;
    state.counters["docs_per_s"] = figures->documents / figures->seconds;
    // For example, a peak of 900000 KiB over a baseline of 400000 KiB gives 500000 / 1024 = 488.3
    // MiB.
    state.counters["peak_MiB"] = (figures->peak_kib - figures->baseline_kib) / 1024.0;
    peaks()[name] = (figures->peak_kib - figures->baseline_kib) / 1024.0;
  }
}

void BM_QuarnFtsBuild(benchmark::State& state) {
  // The name must equal the one the library forms from the registration below; changing the
  // iterations or the manual timing there means changing it here and in `main`.
  report(state, fmt::format("BM_QuarnFtsBuild/{}/iterations:1/manual_time", state.range(0)),
         "quarn", int(state.range(0)));
}
BENCHMARK(BM_QuarnFtsBuild)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same builds forced to spill: a flush threshold of 1 MiB per worker.
void BM_QuarnFtsBuildSpilling(benchmark::State& state) {
  report(state, fmt::format("BM_QuarnFtsBuildSpilling/{}/iterations:1/manual_time", state.range(0)),
         "quarn", int(state.range(0)), 1);
}
BENCHMARK(BM_QuarnFtsBuildSpilling)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PeerIndexer(benchmark::State& state) {
  // Checked before spawning, because a child built without the peer just exits with 1 and the
  // message would then blame the process.
  if (!bench::kBuiltWithPeer) {
    state.SkipWithError("built without the peer library");
    return;
  }
  report(state, "BM_PeerIndexer/iterations:1/manual_time", "peer", std::nullopt);
}
BENCHMARK(BM_PeerIndexer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, so a child does one build and starts
  // no benchmarks or children of its own.
  if (argc == 3 && std::string_view(argv[1]) == "--child") return run_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nbuild time, same paragraphs (seconds):\n");
  constexpr const char* kOurs[] = {"BM_QuarnFtsBuild/1/iterations:1/manual_time",
                                   "BM_QuarnFtsBuild/4/iterations:1/manual_time",
                                   "BM_QuarnFtsBuild/8/iterations:1/manual_time",
                                   "BM_QuarnFtsBuildSpilling/1/iterations:1/manual_time",
                                   "BM_QuarnFtsBuildSpilling/8/iterations:1/manual_time"};
  constexpr const char* kPeer = "BM_PeerIndexer/iterations:1/manual_time";
  // `ours + 3` skips the "BM_" prefix in the printed label.
  for (const char* ours : kOurs) bench::ratio_line(reporter, ours + 3, ours, kPeer, 1.0);
  fmt::print("\nbuild peak memory above the loaded paragraphs, same paragraphs (MiB):\n");
  // A benchmark that was filtered out or skipped has no entry, and the table then shows "-" for
  // its peak and for the ratio.
  const auto peak = [](const char* name) -> std::optional<double> {
    const auto found = peaks().find(name);
    if (found == peaks().end()) return std::nullopt;
    return found->second;
  };
  for (const char* ours : kOurs) {
    const auto a = peak(ours);
    const auto b = peak(kPeer);
    fmt::print("  {:<30} ours {:>10} peer {:>10} ours/peer {:>6}\n", ours + 3,
               a ? fmt::format("{:.1f}", *a) : "-", b ? fmt::format("{:.1f}", *b) : "-",
               a && b ? fmt::format("{:.2f}", *a / *b) : "-");
  }
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libxapian-dev");
}
