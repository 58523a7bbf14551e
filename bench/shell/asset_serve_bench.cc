// The asset handler answers every request by decompressing the file anew. Measured here
// for the largest script, beside the bound of handing out its decompressed bytes without
// decompression (one allocation and copy). Two tables: the embedded one, and a script of
// 426,599 bytes of generated minified-style code (the size of the largest script of a full
// export), so the figure does not depend on which export the build embedded.

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <cstring>
#include <random>
#include <string>

#include "bench/peer_report.h"
#include "platform/shell/asset_handler.h"
#include "platform/shell/context.h"

namespace {

constexpr std::size_t kFullScriptSize = 426'599;

std::string generated_script(std::size_t size) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 25), word(0, 7);
  const char* shapes[] = {"function ", "return ", "var ", "if(", "){", "}", ".push(", "=>"};
  std::string out;
  while (out.size() < size) {
    out += shapes[word(random)];
    for (int i = 0, n = 1 + pick(random) % 3; i < n; ++i) out += char('a' + pick(random));
    out += std::to_string(pick(random) * 37);
    out += pick(random) < 5 ? ";\"use strict\";" : ",";
  }
  out.resize(size);
  return out;
}

struct Generated {
  std::vector<std::uint8_t> packed;
  shell::AssetEntry entry;
  shell::AssetTable table;
};

const shell::AssetTable& generated_table() {
  static const Generated& generated = *[] {
    auto* g = new Generated{};
    const std::string script = generated_script(kFullScriptSize);
    std::size_t size = BrotliEncoderMaxCompressedSize(script.size());
    g->packed.resize(size);
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          script.size(), reinterpret_cast<const std::uint8_t*>(script.data()),
                          &size, g->packed.data());
    g->packed.resize(size);
    g->entry = {"/_next/static/chunks/generated.js", g->packed, kFullScriptSize};
    g->table = {{&g->entry, 1}, {}, {}};
    return g;
  }();
  return generated.table;
}

// The largest script of a table, by its decompressed size.
const shell::AssetEntry& largest_script(const shell::AssetTable& table) {
  const shell::AssetEntry* best = nullptr;
  for (const shell::AssetEntry& entry : table.entries) {
    if (entry.key.ends_with(".js") && (best == nullptr || entry.size > best->size)) best = &entry;
  }
  return best != nullptr ? *best : table.entries.front();
}

const shell::AssetTable& table_for(const benchmark::State& state) {
  return state.range(0) == 0 ? shell::embedded_assets() : generated_table();
}

void BM_ServeLargestScript(benchmark::State& state) {
  const shell::AssetTable& table = table_for(state);
  const shell::AssetEntry& script = largest_script(table);
  const shell::Context context = shell::build_context();
  for (auto _ : state) {
    auto response = shell::serve_asset(table, context.security, script.key);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size));
  state.SetLabel(std::to_string(script.size) + " bytes, " + std::to_string(script.brotli.size()) +
                 " packed");
}
BENCHMARK(BM_ServeLargestScript)->Arg(0)->Arg(1)->Repetitions(5);

void BM_CopyDecompressed(benchmark::State& state) {
  const shell::AssetTable& table = table_for(state);
  const shell::AssetEntry& script = largest_script(table);
  const std::string bytes = shell::brotli_decompress(script.brotli, script.size).value();
  for (auto _ : state) {
    std::string copy(bytes.size(), '\0');
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size));
}
BENCHMARK(BM_CopyDecompressed)->Arg(0)->Arg(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nsummary (microseconds per request of the largest script):\n");
  bench::ratio_line(reporter, "embedded table", "BM_ServeLargestScript/0/repeats:5",
                    "BM_CopyDecompressed/0/repeats:5", 1e6);
  bench::ratio_line(reporter, "426,599-byte script", "BM_ServeLargestScript/1/repeats:5",
                    "BM_CopyDecompressed/1/repeats:5", 1e6);
  benchmark::Shutdown();
  return 0;
}
