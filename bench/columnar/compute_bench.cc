// Throughput of the selection and cast kernels on the two shapes the engine moves most:
// vectors of 768 Float32 values (FixedSizeList<Float32, 768>) and short strings. Each
// figure is in bytes per second of output, beside memcpy of the same byte count in the
// same run, which bounds what a copying kernel can reach.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"

namespace {

using namespace columnar;

constexpr int32_t kDim = 768;
constexpr int64_t kVectors = 8192;
constexpr int64_t kStrings = 200000;

ArrayRef make_vectors() {
  std::vector<float> items(static_cast<size_t>(kVectors * kDim));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& f : items) f = dist(rng);
  return *FixedSizeListArray::make(Float32Array::from(std::move(items)), kDim);
}

ArrayRef make_strings() {
  std::vector<std::string> owned;
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> len(8, 56);
  for (int64_t i = 0; i < kStrings; ++i) owned.emplace_back(static_cast<size_t>(len(rng)), 'a' + i % 26);
  std::vector<std::string_view> views(owned.begin(), owned.end());
  return StringArray::from(std::span<const std::string_view>(views));
}

const ArrayRef& vectors() {
  static ArrayRef a = make_vectors();
  return a;
}
const ArrayRef& strings() {
  static ArrayRef a = make_strings();
  return a;
}

// Random indices over half the input, so reads are scattered as in a top-k gather.
ArrayRef half_indices(int64_t length) {
  std::vector<uint32_t> idx(static_cast<size_t>(length / 2));
  std::mt19937 rng(3);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(length - 1));
  for (auto& i : idx) i = pick(rng);
  return UInt32Array::from(std::move(idx));
}

std::shared_ptr<const BooleanArray> half_mask(int64_t length) {
  std::vector<char> keep(static_cast<size_t>(length));
  std::mt19937 rng(4);
  for (auto& k : keep) k = static_cast<char>(rng() & 1);
  return BooleanArray::from(std::span<const bool>(reinterpret_cast<const bool*>(keep.data()), keep.size()));
}

// Bytes of values an array holds (item bytes and string bytes, not offsets or validity).
int64_t payload_bytes(const Array& a) {
  if (a.type().id() == TypeId::FixedSizeList) return a.length() * kDim * 4;
  const auto& s = static_cast<const StringArray&>(a);
  return s.value_offset(s.length()) - s.value_offset(0);
}

void report(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

const ArrayRef& input(int which) { return which == 0 ? vectors() : strings(); }
const char* kShape[] = {"fsl768", "utf8"};

void BM_Memcpy(benchmark::State& state) {
  // The same byte count as a take of half the vectors.
  int64_t bytes = kVectors / 2 * kDim * 4;
  std::vector<uint8_t> src(static_cast<size_t>(bytes), 1);
  std::vector<uint8_t> dst(static_cast<size_t>(bytes));
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, bytes);
}

void BM_Take(benchmark::State& state) {
  const ArrayRef& values = input(static_cast<int>(state.range(0)));
  ArrayRef idx = half_indices(values->length());
  int64_t bytes = payload_bytes(*compute::take(*values, *idx).value());
  for (auto _ : state) benchmark::DoNotOptimize(compute::take(*values, *idx));
  state.SetLabel(kShape[state.range(0)]);
  report(state, bytes);
}

void BM_Filter(benchmark::State& state) {
  const ArrayRef& values = input(static_cast<int>(state.range(0)));
  auto mask = half_mask(values->length());
  int64_t bytes = payload_bytes(*compute::filter(*values, *mask).value());
  for (auto _ : state) benchmark::DoNotOptimize(compute::filter(*values, *mask));
  state.SetLabel(kShape[state.range(0)]);
  report(state, bytes);
}

void BM_Concat(benchmark::State& state) {
  const ArrayRef& values = input(static_cast<int>(state.range(0)));
  int64_t quarter = values->length() / 4;
  std::vector<ArrayRef> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(values->slice(i * quarter, quarter));
  int64_t bytes = payload_bytes(*compute::concat(parts).value());
  for (auto _ : state) benchmark::DoNotOptimize(compute::concat(parts));
  state.SetLabel(kShape[state.range(0)]);
  report(state, bytes);
}

void BM_CastVectorsToFloat16(benchmark::State& state) {
  DataType to = DataType::fixed_size_list(DataType::float16(), kDim);
  for (auto _ : state) benchmark::DoNotOptimize(compute::cast(*vectors(), to));
  report(state, payload_bytes(*vectors()));  // bytes read
}

void BM_CastVectorsToFloat64(benchmark::State& state) {
  DataType to = DataType::fixed_size_list(DataType::float64(), kDim);
  for (auto _ : state) benchmark::DoNotOptimize(compute::cast(*vectors(), to));
  report(state, payload_bytes(*vectors()));
}

void BM_CastStringsToLarge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(compute::cast(*strings(), DataType::large_utf8()));
  report(state, payload_bytes(*strings()));
}

void BM_CastBinaryToStrings(benchmark::State& state) {
  // Binary to Utf8 validates every value.
  ArrayRef binary = compute::cast(*strings(), DataType::binary()).value();
  for (auto _ : state) benchmark::DoNotOptimize(compute::cast(*binary, DataType::utf8()));
  report(state, payload_bytes(*strings()));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Take)->Arg(0)->Arg(1);
BENCHMARK(BM_Filter)->Arg(0)->Arg(1);
BENCHMARK(BM_Concat)->Arg(0)->Arg(1);
BENCHMARK(BM_CastVectorsToFloat16);
BENCHMARK(BM_CastVectorsToFloat64);
BENCHMARK(BM_CastStringsToLarge);
BENCHMARK(BM_CastBinaryToStrings);

}  // namespace

BENCHMARK_MAIN();
