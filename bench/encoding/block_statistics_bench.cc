// Block statistics over one million values: 32- and 64-bit integers (bit widths per 1024-value
// chunk and sizes), strings (cardinality estimate and longest length over the offsets) and
// 128-bit values (cardinality), and the whole conversion of an Arrow array into a block with
// its statistics. Each reports bytes per second and `vs_memcpy`: its byte rate divided by the
// rate at which memcpy moves the same bytes (best of 20 copies), the physical bound of a pass
// that has to read every byte once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/encoding/memcpy_bound.h"
#include "platform/columnar/array.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/statistics.h"

namespace {

using namespace quarn_encoding;

constexpr size_t kValues = 1'000'000;

using bench_encoding::memcpy_bytes_per_second;

// Times `work` with its own clock around each call, so `vs_memcpy` leaves out the cost of the
// benchmark loop itself. `bytes` has to be the size of the input one call reads, because it sets
// both the reported byte rate and the size of the memcpy bound.
template <class Work>
void measure(benchmark::State& state, size_t bytes, Work work) {
  const double bound = memcpy_bytes_per_second(bytes);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // Makes the compiler treat memory as read and written here, so stores made by `work` are not
    // dropped or moved past the second clock reading.
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double total = double(state.iterations()) * double(bytes);
  state.SetBytesProcessed(int64_t(total));
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  // With 4,000,000 bytes a call and 1 ms a call the rate is 4 GB/s; against a memcpy bound of 10
  // GB/s the counter shows 0.4.
  state.counters["vs_memcpy"] = total / seconds / bound;
}

template <class T>
std::vector<T> random_integers(int bits) {
  std::mt19937_64 random(42);
  std::vector<T> values(kValues);
  // Shifting a 64-bit value by 64 is undefined, so 64 bits take the all-ones mask. For 20 bits the
  // mask is 0xfffff, giving values from 0 to 1,048,575.
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  for (T& value : values) value = T(random() & mask);
  return values;
}

// Words have 4 to 15 letters. `distinct` must be above zero, since it is a modulus, and it is an
// upper limit: the pool may hold repeats, and a pool word may never be drawn.
std::vector<std::string> random_words(size_t distinct) {
  std::mt19937_64 random(7);
  std::vector<std::string> pool(distinct);
  for (auto& word : pool) {
    word.resize(4 + random() % 12);
    for (char& c : word) c = char('a' + random() % 26);
  }
  std::vector<std::string> words(kValues);
  for (auto& word : words) word = pool[random() % distinct];
  return words;
}

template <class T>
void BM_fixed_width_stats(benchmark::State& state) {
  const auto values = random_integers<T>(int(state.range(0)));
  auto buffer = QuarnBuffer::buffer_from_vec(std::vector<T>(values));
  measure(state, kValues * sizeof(T), [&] {
    // The block and its info are new in each iteration, so no statistic carries over from the one
    // before. The clone and the construction fall inside the timed part.
    FixedWidthDataBlock block{*buffer.try_clone(), 8 * sizeof(T), kValues, new_block_info()};
    compute_stat(block);
    benchmark::DoNotOptimize(block.block_info.get(Stat::BitWidth));
  });
}

void BM_u128_cardinality(benchmark::State& state) {
  auto values = random_integers<uint64_t>(int(state.range(0)));
  // Two 64-bit halves form one 128-bit value, so the length has to be even: 1,000,000 halves are
  // 8,000,000 bytes, or 500,000 values.
  values.resize(2 * (kValues / 2));
  auto buffer = QuarnBuffer::buffer_from_vec(std::move(values));
  const size_t count = buffer.size() / 16;
  measure(state, buffer.size(), [&] {
    FixedWidthDataBlock block{*buffer.try_clone(), 128, count, new_block_info()};
    compute_stat(block);
    benchmark::DoNotOptimize(block.block_info.get(Stat::Cardinality));
  });
}

void BM_string_stats(benchmark::State& state) {
  const auto words = random_words(size_t(state.range(0)));
  std::vector<uint8_t> bytes;
  // The leading 0 makes kValues + 1 offsets, so word i lies between offsets i and i + 1.
  std::vector<uint32_t> offsets = {0};
  for (const auto& word : words) {
    bytes.insert(bytes.end(), word.begin(), word.end());
    offsets.push_back(uint32_t(bytes.size()));
  }
  // Summed before both vectors are moved into buffers, after which their sizes can no longer be
  // relied on.
  const size_t total = bytes.size() + offsets.size() * sizeof(uint32_t);
  auto data = QuarnBuffer::buffer_from_vec(std::move(bytes));
  auto offset_buffer = QuarnBuffer::buffer_from_vec(std::move(offsets));
  measure(state, total, [&] {
    VariableWidthBlock block{*data.try_clone(), *offset_buffer.try_clone(), 32, kValues,
                             new_block_info()};
    compute_stat(block);
    benchmark::DoNotOptimize(block.block_info.get(Stat::Cardinality));
  });
}

void BM_block_from_int32_array(benchmark::State& state) {
  auto array = columnar::Int32Array::from(random_integers<int32_t>(20));
  measure(state, kValues * sizeof(int32_t), [&] {
    auto block = block_from_array(array);
    benchmark::DoNotOptimize(block);
  });
}

void BM_block_from_string_array(benchmark::State& state) {
  const auto words = random_words(size_t(state.range(0)));
  std::vector<std::string_view> views(words.begin(), words.end());
  auto array = columnar::StringArray::from(views);
  const auto& data = array->data();
  const size_t total = size_t(data.buffers[0].size() + data.buffers[1].size());
  measure(state, total, [&] {
    auto block = block_from_array(array);
    benchmark::DoNotOptimize(block);
  });
}

BENCHMARK_TEMPLATE(BM_fixed_width_stats, uint32_t)->ArgName("bits")->Arg(20)->Arg(32);
BENCHMARK_TEMPLATE(BM_fixed_width_stats, uint64_t)->ArgName("bits")->Arg(40)->Arg(64);
BENCHMARK(BM_u128_cardinality)->ArgName("bits")->Arg(64);
// With 100 distinct words each comes up about 10,000 times; with 100,000 each comes up about ten
// times.
BENCHMARK(BM_string_stats)->ArgName("distinct")->Arg(100)->Arg(100'000);
BENCHMARK(BM_block_from_int32_array);
BENCHMARK(BM_block_from_string_array)->ArgName("distinct")->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
