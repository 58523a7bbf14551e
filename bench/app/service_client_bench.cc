// 1,000 `text_vectorize` calls against the local double of the service (768-value
// answers over 127.0.0.1), beside the same GETs with the same header through a bare
// libcurl handle that only collects the body, each on one reused client and on a new
// client per call. The double's own time is in both sides.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench/peer_report.h"
#include "src/server_client.h"
#include "tools/service-double/service_double.h"

namespace {

// Measures what a typed service client adds to plain HTTP, in two pairs: connection kept between
// calls, and connection made anew for each one. Every benchmark takes its base URL from one local
// service, started on first use, and asks for the same text. One benchmark iteration is a full
// batch of kCalls requests, so its milliseconds are the cost of a batch. main prepares libcurl,
// runs the four benchmarks through one reporter and then prints a ratio for each pair.
constexpr int kCalls = 1000;
constexpr const char* kKey = "bench-key";
constexpr const char* kText = "a red car by the sea";

// The static is initialised once, by the first caller, and refers to a heap object that is not
// deleted here, so no destructor stops the service while the process exits.
service_double::ServiceDouble& service() {
  static auto& double_ = *[] {
    auto* s = new service_double::ServiceDouble(768);
    s->start();
    return s;
  }();
  return double_;
}

zelvo_client::ServerOptions options() {
  zelvo_client::ServerOptions o;
  o.base_url = service().base_url();
  return o;
}

// Built from the client's own path constant and encoder, so both sides ask for the same resource;
// the spaces in kText need the encoding.
std::string url() {
  return service().base_url() + std::string(zelvo_client::kTextVectorizePath) +
         "?text=" + zelvo_client::percent_encode_query_value(kText);
}

// libcurl may deliver one response in several pieces, hence the append. Returning anything other
// than size * count would make it fail the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void bare_get(CURL* curl, const std::string& target, curl_slist* headers, std::string& body) {
  // collect only appends, so without this the previous response would stay in front of the new
  // one.
  body.clear();
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // libcurl keeps only the pointer to the header list, as it does for &body, so both must outlive
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
}

void BM_TextVectorizeOneClient(benchmark::State& state) {
  zelvo_client::ServerClient client(kKey, options());
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto vec = zelvo_client::text_vectorize(client, kText);
      if (!vec || vec->size() != 768) state.SkipWithError("request failed");
      benchmark::DoNotOptimize(vec);
    }
  }
}
BENCHMARK(BM_TextVectorizeOneClient)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

void BM_BareCurlOneHandle(benchmark::State& state) {
  const std::string target = url();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  // The handle keeps its connection open between transfers, so later calls can skip the TCP
  // connect, the counterpart of the reused client.
  CURL* curl = curl_easy_init();
  std::string body;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      bare_get(curl, target, headers, body);
      benchmark::DoNotOptimize(body);
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlOneHandle)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

void BM_TextVectorizeNewClient(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // Built inside the loop so that setting up and tearing down the client count in the time, as
      // curl_easy_init and cleanup do for the peer.
      zelvo_client::ServerClient client(kKey, options());
      auto vec = zelvo_client::text_vectorize(client, kText);
      if (!vec || vec->size() != 768) state.SkipWithError("request failed");
      benchmark::DoNotOptimize(vec);
    }
  }
}
BENCHMARK(BM_TextVectorizeNewClient)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

void BM_BareCurlNewHandle(benchmark::State& state) {
  const std::string target = url();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  std::string body;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      CURL* curl = curl_easy_init();
      bare_get(curl, target, headers, body);
      curl_easy_cleanup(curl);
      benchmark::DoNotOptimize(body);
    }
  }
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlNewHandle)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Done before any handle exists or benchmark runs, because global initialisation must not race
  // with other libcurl use.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nsummary (ms per 1,000 requests):\n");
  bench::ratio_line(reporter, "one client", "BM_TextVectorizeOneClient", "BM_BareCurlOneHandle",
                    1e3);
  bench::ratio_line(reporter, "new client each call", "BM_TextVectorizeNewClient",
                    "BM_BareCurlNewHandle", 1e3);
  benchmark::Shutdown();
  return 0;
}
