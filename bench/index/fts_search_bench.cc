// Full-text search latency over an index of real text: paragraphs of the installed package
// documentation under /usr/share/doc (gzip files decompressed, read in path order, files
// with NUL bytes or bytes that are not UTF-8 left out), analysed with the default analyzer
// and written in the stored layout into an in-memory store.
//
// Per query set (100 queries of one to five terms drawn from tokens of middling document
// frequency, and 100 phrases of two or three words taken from the paragraphs), top-10 and
// top-100 latency of:
// - `inverted_search` with wand factor 1.0 (exact) and 2.0;
// - exhaustive BM25 over the same posting lists (every posting scored, then the top k);
// - the peer library's BM25 search of the same tokens (a database in a temporary folder,
//   fed our analyzer's tokens and positions, so both sides see the same documents), with
//   k1 1.2, b 0.75 and no floor under the normalised document length, as ours scores.
// Each side runs its query set once before timing, so the figures are those of warm caches
// (ours: the posting and position caches; the peer's: the operating system's page cache).
//
// The cold case opens both indices afresh for every query of a set (ours: a new store
// without a file-metadata cache and a new index load; the peer's: a new database handle)
// and times the open and the first query, top 10. Before each open both sides' files are
// dropped from the page cache with posix_fadvise(POSIX_FADV_DONTNEED), as far as the kernel
// honours that for a process without privileges; otherwise "cold" is fresh process-level
// state over a warm page cache. Besides the query sets above, the cold case takes the ten
// most frequent tokens alone ("frequent"), whose whole lists are long.
//
// Both indices live in one temporary folder on the local disk.
// The summary gives the latency per query and, per query set, how many of our top 10 the
// peer's top 10 share: as they stand, and counting a row the peer ranks lower but scores
// as its tenth (within a relative 1e-6) as shared, since of rows that tie at the cut-off
// each side may keep different ones.
//
// Built without the peer (libxapian-dev), the program says so and fails after printing its
// own figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/index/doc_texts.h"
#include "bench/peer_report.h"
#include "platform/objstore/local_store.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/inverted/search_testing.h"
#include "quarn-index/scalar/inverted/wand.h"
#include "quarn-index/scalar/text_folding.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <xapian.h>
#endif

namespace {

using quarn_index::FullTextSearchQuery;

constexpr size_t kCorpusBytes = 30'000'000;
constexpr size_t kQueriesPerSet = 100;

// Paragraphs (runs of lines between blank lines) of the documentation, row id = place.
std::vector<std::pair<uint64_t, std::string>> paragraphs() {
  std::vector<std::pair<uint64_t, std::string>> out;
  size_t bytes = 0;
  bench::for_each_doc_paragraph([&](std::string_view paragraph) {
    out.emplace_back(out.size(), std::string(paragraph));
    bytes += paragraph.size();
    return bytes < kCorpusBytes;
  });
  return out;
}

struct QuerySet {
  std::string name;
  std::vector<std::vector<std::string>> tokens;  // the analyzer's tokens of each query
  std::vector<FullTextSearchQuery> queries;
  bool phrase = false;
};

struct Fixture {
  // Ours under `folder / "ours"`, the peer's under `folder / "peer"`.
  std::filesystem::path folder;
  quarn_io::ObjectStorePtr object_store;
  std::shared_ptr<const quarn_index::QuarnIndexStore> store;
  quarn_index::InvertedIndexPtr index;
  std::vector<QuerySet> sets;  // 1 to 5 terms, then phrases
  QuerySet frequent;           // cold case only
  size_t documents = 0;
  std::string error;
#ifdef QUARN_BENCH_WITH_PEER
  std::filesystem::path peer_folder;
  std::unique_ptr<Xapian::Database> peer;
#endif
};

std::vector<QuerySet> make_queries(const quarn_index::testing::TestIndexParts& parts,
                                   const std::vector<std::pair<uint64_t, std::string>>& docs) {
  std::vector<std::string> middling;
  std::vector<std::string> by_id(parts.tokens.tokens.size());
  for (const auto& [text, id] : parts.tokens.tokens) by_id[id] = text;
  const size_t n = docs.size();
  for (uint32_t id = 0; id < by_id.size(); ++id) {
    const size_t df = parts.postings[id].row_ids.size();
    if (df >= 50 && df <= n / 20) middling.push_back(by_id[id]);
  }
  std::sort(middling.begin(), middling.end());
  std::mt19937_64 random(94);
  std::vector<QuerySet> sets;
  for (size_t terms = 1; terms <= 5; ++terms) {
    QuerySet set{fmt::format("{} term{}", terms, terms == 1 ? "" : "s"), {}, {}, false};
    for (size_t q = 0; q < kQueriesPerSet && !middling.empty(); ++q) {
      std::vector<std::string> words;
      for (size_t t = 0; t < terms; ++t) words.push_back(middling[random() % middling.size()]);
      set.queries.push_back(FullTextSearchQuery{
          {"text"}, fmt::format("{}", fmt::join(words, " ")), std::nullopt, std::nullopt});
      set.tokens.push_back(std::move(words));
    }
    sets.push_back(std::move(set));
  }
  QuerySet phrases{"phrases", {}, {}, true};
  auto analyzer = quarn_index::build_tokenizer(parts.config).value();
  while (phrases.queries.size() < kQueriesPerSet) {
    const auto tokens = analyzer.tokenize(docs[random() % docs.size()].second);
    const size_t length = 2 + random() % 2;
    if (tokens.size() < length + 1) continue;
    const size_t start = random() % (tokens.size() - length);
    std::vector<std::string> words;
    for (size_t i = start; i < start + length; ++i) words.push_back(tokens[i].text);
    if (tokens[start + length - 1].position - tokens[start].position != length - 1) continue;
    phrases.queries.push_back(FullTextSearchQuery{
        {"text"}, fmt::format("\"{}\"", fmt::join(words, " ")), std::nullopt, std::nullopt});
    phrases.tokens.push_back(std::move(words));
  }
  sets.push_back(std::move(phrases));
  return sets;
}

QuerySet frequent_tokens(const quarn_index::testing::TestIndexParts& parts) {
  std::vector<std::pair<size_t, std::string>> by_df;
  for (const auto& [text, id] : parts.tokens.tokens)
    by_df.emplace_back(parts.postings[id].row_ids.size(), text);
  std::sort(by_df.begin(), by_df.end(), std::greater<>());
  QuerySet set{"frequent", {}, {}, false};
  for (size_t i = 0; i < std::min<size_t>(10, by_df.size()); ++i) {
    set.queries.push_back(
        FullTextSearchQuery{{"text"}, by_df[i].second, std::nullopt, std::nullopt});
    set.tokens.push_back({by_df[i].second});
  }
  return set;
}

// Drops every file under `folder` from the page cache.
void drop_cached_pages(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

quarn_index::Result<std::shared_ptr<const quarn_index::QuarnIndexStore>> open_our_store(
    const quarn_io::ObjectStorePtr& object_store, const std::filesystem::path& folder) {
  // A local store's object paths are absolute file paths.
  return quarn_index::QuarnIndexStore::create(object_store,
                                              objstore::Path::from((folder / "ours").string()));
}

#ifdef QUARN_BENCH_WITH_PEER
void build_peer(Fixture& f, const std::vector<std::pair<uint64_t, std::string>>& docs,
                const quarn_index::TokenizerConfig& config) {
  f.peer_folder = f.folder / "peer";
  auto analyzer = quarn_index::build_tokenizer(config).value();
  Xapian::WritableDatabase db(f.peer_folder.string(), Xapian::DB_CREATE_OR_OVERWRITE);
  for (const auto& [row, text] : docs) {
    Xapian::Document doc;
    for (const auto& token : analyzer.tokenize(text))
      doc.add_posting(token.text, token.position + 1);
    db.add_document(doc);  // docid = row + 1
  }
  db.commit();
  db.close();
  f.peer = std::make_unique<Xapian::Database>(f.peer_folder.string());
}

Xapian::MSet peer_mset(const Fixture& f, const std::vector<std::string>& tokens, bool phrase,
                       size_t k) {
  Xapian::Enquire enquire(*f.peer);
  // The last argument, a floor under the document's length over the average, is 0.5 by
  // default: every paragraph shorter than half the average would then score as one of half
  // the average, and the many short ones would tie where ours ranks the shortest first.
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
  enquire.set_query(
      phrase ? Xapian::Query(Xapian::Query::OP_PHRASE, tokens.begin(), tokens.end(), tokens.size())
             : Xapian::Query(Xapian::Query::OP_OR, tokens.begin(), tokens.end()));
  return enquire.get_mset(0, Xapian::doccount(k));
}

std::vector<uint64_t> peer_search(const Fixture& f, const std::vector<std::string>& tokens,
                                  bool phrase, size_t k) {
  const Xapian::MSet found = peer_mset(f, tokens, phrase, k);
  std::vector<uint64_t> rows;
  for (auto it = found.begin(); it != found.end(); ++it) rows.push_back(uint64_t(*it) - 1);
  return rows;
}
#endif

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    const auto docs = paragraphs();
    made->documents = docs.size();
    if (docs.size() < 10000) {
      made->error = "fewer than 10,000 paragraphs under /usr/share/doc";
      return made;
    }
    made->folder = std::filesystem::temp_directory_path() /
                   fmt::format("fts-search-bench-{}", std::random_device()());
    std::filesystem::create_directories(made->folder);
    auto object_store = std::make_shared<quarn_io::ObjectStore>();
    object_store->inner = objstore::new_local_store();
    object_store->scheme = "file";
    made->object_store = std::move(object_store);
    auto store = open_our_store(made->object_store, made->folder);
    if (!store) {
      made->error = store.error().to_string();
      return made;
    }
    made->store = std::move(*store);
    auto parts = quarn_index::testing::analyse_documents(
        docs, quarn_index::default_tokenizer_config(), true);
    made->sets = make_queries(parts, docs);
    made->frequent = frequent_tokens(parts);
    [[maybe_unused]] const auto config = parts.config;
    if (auto written = quarn_index::testing::write_test_index(*made->store, std::move(parts));
        !written) {
      made->error = written.error().to_string();
      return made;
    }
    auto index = quarn_index::inverted_index_load(made->store);
    if (!index) {
      made->error = index.error().to_string();
      return made;
    }
    made->index = std::move(*index);
#ifdef QUARN_BENCH_WITH_PEER
    build_peer(*made, docs, config);
#endif
    return made;
  }();
  return *f;
}

bool ready(benchmark::State& state) {
  if (fixture().error.empty()) return true;
  state.SkipWithError(fixture().error.c_str());
  return false;
}

void BM_Quarn(benchmark::State& state, size_t set, int64_t k, float factor) {
  if (!ready(state)) return;
  const Fixture& f = fixture();
  std::vector<FullTextSearchQuery> queries = f.sets[set].queries;
  for (auto& q : queries) {
    q.limit = k;
    q.wand_factor = factor;
  }
  // One pass first, so that the figures are those of warm posting and position caches.
  for (const auto& q : queries)
    (void)quarn_index::inverted_search(*f.index, q, *quarn_index::no_prefilter());
  for (auto _ : state) {
    for (const auto& q : queries) {
      auto hits = quarn_index::inverted_search(*f.index, q, *quarn_index::no_prefilter());
      if (!hits) return state.SkipWithError(hits.error().to_string().c_str());
      benchmark::DoNotOptimize(hits->data());
    }
  }
  state.counters["documents"] = double(f.documents);
}

// Every posting of the query's lists scored, then the top k: what WAND saves.
void BM_Exhaustive(benchmark::State& state, size_t set, int64_t k) {
  if (!ready(state)) return;
  const Fixture& f = fixture();
  const auto& index = *f.index;
  const float average = quarn_index::doc_set_average_length(index.docs);
  const uint64_t n = quarn_index::doc_set_len(index.docs);
  for (const auto& words : f.sets[set].tokens) {
    for (const auto& word : words) {
      (void)index.inverted_list->load_posting_list(*quarn_index::token_set_get(index.tokens, word),
                                                   false);
    }
  }
  std::unordered_map<uint64_t, float> scores;
  std::vector<std::pair<float, uint64_t>> ranked;
  for (auto _ : state) {
    for (const auto& words : f.sets[set].tokens) {
      scores.clear();
      std::vector<uint32_t> ids;
      for (const auto& word : words) ids.push_back(*quarn_index::token_set_get(index.tokens, word));
      for (uint32_t id : quarn_index::sorted_unique_token_ids(ids)) {
        auto list = index.inverted_list->load_posting_list(id, false);
        if (!list) return state.SkipWithError(list.error().to_string().c_str());
        const float weight = quarn_index::bm25_idf(list->size(), n) * 2.2f;
        const auto rows = list->row_ids();
        const auto frequencies = list->frequencies();
        for (size_t i = 0; i < rows.size(); ++i) {
          scores[rows[i]] += quarn_index::bm25_contribution(
              weight, frequencies[i], float(quarn_index::doc_set_num_tokens(index.docs, rows[i])),
              average);
        }
      }
      ranked.assign(scores.size(), {});
      size_t at = 0;
      for (const auto& [row, score] : scores) ranked[at++] = {score, row};
      const size_t keep = std::min<size_t>(size_t(k), ranked.size());
      std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      benchmark::DoNotOptimize(ranked.data());
    }
  }
}

void BM_Peer(benchmark::State& state, size_t set, int64_t k) {
  if (!ready(state)) return;
#ifdef QUARN_BENCH_WITH_PEER
  const Fixture& f = fixture();
  for (const auto& words : f.sets[set].tokens)
    (void)peer_search(f, words, f.sets[set].phrase, size_t(k));
  for (auto _ : state) {
    for (const auto& words : f.sets[set].tokens) {
      auto rows = peer_search(f, words, f.sets[set].phrase, size_t(k));
      benchmark::DoNotOptimize(rows.data());
    }
  }
#else
  (void)set;
  (void)k;
  state.SkipWithError("built without the peer library");
#endif
}

const QuerySet& cold_set(size_t set) {
  return set < fixture().sets.size() ? fixture().sets[set] : fixture().frequent;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a cold benchmark times of each query on an index opened afresh just before it.
enum class Timed { Open, Query, Both };

struct Cold {
  Timed timed = Timed::Both;
  bool drop = true;  // the page cache of both sides' files dropped before each open
};

// Per iteration, every query of the set on an index opened afresh just before it.
void BM_QuarnCold(benchmark::State& state, size_t set, Cold cold) {
  if (!ready(state)) return;
  const Fixture& f = fixture();
  std::vector<FullTextSearchQuery> queries = cold_set(set).queries;
  for (auto& q : queries) q.limit = 10;
  for (auto _ : state) {
    double seconds = 0;
    for (const auto& q : queries) {
      if (cold.drop) drop_cached_pages(f.folder);
      auto start = Clock::now();
      auto store = open_our_store(f.object_store, f.folder);
      if (!store) return state.SkipWithError(store.error().to_string().c_str());
      auto index = quarn_index::inverted_index_load(std::move(*store));
      if (!index) return state.SkipWithError(index.error().to_string().c_str());
      if (cold.timed == Timed::Query) start = Clock::now();
      if (cold.timed != Timed::Open) {
        auto hits = quarn_index::inverted_search(**index, q, *quarn_index::no_prefilter());
        if (!hits) return state.SkipWithError(hits.error().to_string().c_str());
        benchmark::DoNotOptimize(hits->data());
      }
      seconds += seconds_since(start);
    }
    state.SetIterationTime(seconds);
  }
}

void BM_PeerCold(benchmark::State& state, size_t set, Cold cold) {
  if (!ready(state)) return;
#ifdef QUARN_BENCH_WITH_PEER
  Fixture& f = fixture();
  const QuerySet& queries = cold_set(set);
  for (auto _ : state) {
    double seconds = 0;
    for (const auto& words : queries.tokens) {
      f.peer.reset();
      if (cold.drop) drop_cached_pages(f.folder);
      auto start = Clock::now();
      f.peer = std::make_unique<Xapian::Database>(f.peer_folder.string());
      if (cold.timed == Timed::Query) start = Clock::now();
      if (cold.timed != Timed::Open) {
        auto rows = peer_search(f, words, queries.phrase, 10);
        benchmark::DoNotOptimize(rows.data());
      }
      seconds += seconds_since(start);
    }
    state.SetIterationTime(seconds);
  }
#else
  (void)set;
  (void)cold;
  state.SkipWithError("built without the peer library");
#endif
}

constexpr size_t kColdSets = 7;

// The cases measured: open alone, the first query alone and both, over dropped pages, and
// both over a warm page cache.
constexpr Cold kColdCases[] = {
    {Timed::Open, true}, {Timed::Query, true}, {Timed::Both, true}, {Timed::Both, false}};

std::string cold_case(Cold cold) {
  const char* timed = cold.timed == Timed::Open    ? "open"
                      : cold.timed == Timed::Query ? "query"
                                                   : "open+query";
  return fmt::format("{}/{}", timed, cold.drop ? "dropped" : "cached");
}

std::string cold_name(bool ours, size_t set, Cold cold) {
  const std::string what = set == 6  ? "frequent"
                           : set < 5 ? fmt::format("terms{}", set + 1)
                                     : "phrase";
  return fmt::format("{}/{}/{}/manual_time", ours ? "BM_QuarnCold" : "BM_PeerCold", what,
                     cold_case(cold));
}

std::string name(const char* side, size_t set, int64_t k) {
  return fmt::format("{}/{}/top{}", side, set < 5 ? fmt::format("terms{}", set + 1) : "phrase", k);
}

void register_all() {
  for (const Cold cold : kColdCases) {
    // The open does not depend on the query.
    for (size_t set = cold.timed == Timed::Open ? 6 : 0; set < kColdSets; ++set) {
      for (const bool ours : {true, false}) {
        std::string full = cold_name(ours, set, cold);
        full.resize(full.size() - std::string_view("/manual_time").size());
        benchmark::RegisterBenchmark(full.c_str(), ours ? BM_QuarnCold : BM_PeerCold, set, cold)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
      }
    }
  }
  for (size_t set = 0; set < 6; ++set) {
    for (int64_t k : {10, 100}) {
      benchmark::RegisterBenchmark(name("BM_Quarn", set, k).c_str(), BM_Quarn, set, k, 1.0f)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(name("BM_QuarnWand2", set, k).c_str(), BM_Quarn, set, k, 2.0f)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      if (set < 5) {
        benchmark::RegisterBenchmark(name("BM_Exhaustive", set, k).c_str(), BM_Exhaustive, set, k)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(name("BM_Peer", set, k).c_str(), BM_Peer, set, k)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

#ifdef QUARN_BENCH_WITH_PEER
// The peer's scores of every row it ranks at or above its tenth score less a relative
// `tolerance`; empty when it finds fewer than 10 rows. The first 10 are its top 10.
std::vector<std::pair<uint64_t, double>> peer_scores_to_tenth(
    const Fixture& f, const std::vector<std::string>& tokens, bool phrase, double tolerance) {
  std::vector<std::pair<uint64_t, double>> out;
  for (size_t k = 32;; k *= 4) {
    const Xapian::MSet found = peer_mset(f, tokens, phrase, k);
    if (found.size() < 10) return {};
    const double floor = found[9].get_weight() * (1 - tolerance);
    out.clear();
    for (auto it = found.begin(); it != found.end() && it.get_weight() >= floor; ++it)
      out.emplace_back(uint64_t(*it) - 1, it.get_weight());
    if (out.size() < found.size() || found.size() < k) return out;
  }
}
#endif

// The mean share of our exact top 10 that the peer's top 10 holds, and the same share with
// rows that tie with the peer's tenth counted.
void print_overlap() {
#ifdef QUARN_BENCH_WITH_PEER
  constexpr double kTie = 1e-6;
  const Fixture& f = fixture();
  if (!f.error.empty()) return;
  fmt::print(
      "\ntop-10 overlap with the peer (mean share of our top 10 in the peer's; tie-aware: "
      "also rows the peer scores as its tenth within {:g}):\n",
      kTie);
  for (const QuerySet& set : f.sets) {
    double shared = 0;
    double tied = 0;
    size_t counted = 0;
    for (size_t q = 0; q < set.queries.size(); ++q) {
      FullTextSearchQuery query = set.queries[q];
      query.limit = 10;
      auto ours = quarn_index::inverted_search(*f.index, query, *quarn_index::no_prefilter());
      if (!ours || ours->empty()) continue;
      const auto theirs = peer_search(f, set.tokens[q], set.phrase, 10);
      const auto to_tenth = peer_scores_to_tenth(f, set.tokens[q], set.phrase, kTie);
      size_t both = 0;
      size_t both_or_tied = 0;
      for (const auto& hit : *ours) {
        const bool in_top = std::count(theirs.begin(), theirs.end(), hit.first) > 0;
        both += in_top;
        both_or_tied += in_top || std::any_of(to_tenth.begin(), to_tenth.end(),
                                              [&](const auto& p) { return p.first == hit.first; });
      }
      shared += double(both) / double(ours->size());
      tied += double(both_or_tied) / double(ours->size());
      ++counted;
    }
    const double share = counted ? shared / double(counted) : 0.0;
    const double tie_share = counted ? tied / double(counted) : 0.0;
    fmt::print("  {:<10} {:.3f}, tie-aware {:.3f}, over {} queries with results\n", set.name, share,
               tie_share, counted);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  (void)fixture();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double per_query_us = 1e6 / double(kQueriesPerSet);
  fmt::print("\n{} paragraphs; microseconds per query\n", fixture().documents);
  for (size_t set = 0; set < 6; ++set) {
    for (int64_t k : {10, 100}) {
      const std::string ours = name("BM_Quarn", set, k) + "/real_time";
      const std::string what = name("", set, k).substr(1);
      bench::ratio_line(reporter, (what + " vs peer").c_str(), ours.c_str(),
                        (name("BM_Peer", set, k) + "/real_time").c_str(), per_query_us);
      bench::ratio_line(reporter, (what + " factor 2 vs 1").c_str(),
                        (name("BM_QuarnWand2", set, k) + "/real_time").c_str(), ours.c_str(),
                        per_query_us);
      if (set < 5) {
        bench::ratio_line(reporter, (what + " vs exhaustive").c_str(), ours.c_str(),
                          (name("BM_Exhaustive", set, k) + "/real_time").c_str(), per_query_us);
      }
    }
  }
  fmt::print(
      "\ncold: index opened afresh before each query, top 10, page cache dropped or kept; "
      "microseconds per query\n");
  for (const Cold cold : kColdCases) {
    for (size_t set = cold.timed == Timed::Open ? 6 : 0; set < kColdSets; ++set) {
      const double scale = 1e6 / double(cold_set(set).queries.size());
      std::string what = cold_name(true, set, cold);
      what = what.substr(what.find('/') + 1);
      what.resize(what.size() - std::string_view("/manual_time").size());
      bench::ratio_line(reporter, what.c_str(), cold_name(true, set, cold).c_str(),
                        cold_name(false, set, cold).c_str(), scale);
    }
  }
  print_overlap();
#ifdef QUARN_BENCH_WITH_PEER
  fixture().peer.reset();
#endif
  if (!fixture().folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(fixture().folder, ignored);
  }
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libxapian-dev");
}
