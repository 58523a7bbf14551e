// Throughput of the selection and cast kernels on the two shapes the engine moves most:
// vectors of 768 Float32 values (FixedSizeList<Float32, 768>) and short strings. Each
// figure is in bytes per second of output, beside memcpy of the same byte count in the
// same run, which bounds what a copying kernel can reach.
//
// take (random and sorted indices) and filter (1%, 50% and 99% of the slots kept) on 10M
// Int32 and Float32 values and on 2M strings run beside a plain loop that does the same
// selection into a fresh allocation (the filter's loop: a branch-free loop into one reused
// buffer), and beside memcpy of the output's bytes. Goals: primitive take within 2x and
// filter within 1.5x of the plain loop; fixed-size-list take and filter within 1.5x of
// memcpy. A table after the runs gives the filter's ratios beside the goal.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/peer_report.h"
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
  for (int64_t i = 0; i < kStrings; ++i)
    owned.emplace_back(static_cast<size_t>(len(rng)), 'a' + i % 26);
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
  return BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(keep.data()), keep.size()));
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

const ArrayRef& input(int which) {
  return which == 0 ? vectors() : strings();
}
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

// ---- take and filter beside a plain loop ----

constexpr int64_t kPrimitives = 10'000'000;
constexpr int64_t kManyStrings = 2'000'000;

template <class A>
const ArrayRef& primitives() {
  static ArrayRef a = [] {
    std::vector<typename A::CType> v(static_cast<size_t>(kPrimitives));
    std::mt19937 rng(5);
    for (auto& x : v) x = static_cast<typename A::CType>(rng() % 1000000);
    return A::from(std::move(v));
  }();
  return a;
}

const ArrayRef& many_strings() {
  static ArrayRef a = [] {
    std::vector<std::string> owned;
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> len(4, 24);
    for (int64_t i = 0; i < kManyStrings; ++i)
      owned.emplace_back(static_cast<size_t>(len(rng)), static_cast<char>('a' + i % 26));
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return StringArray::from(std::span<const std::string_view>(views));
  }();
  return a;
}

// As many indices as values, random or sorted.
const std::vector<uint32_t>& index_values(int64_t length, bool sorted) {
  static std::map<std::pair<int64_t, bool>, std::vector<uint32_t>> cache;
  auto& v = cache[{length, sorted}];
  if (v.empty()) {
    v.resize(static_cast<size_t>(length));
    std::mt19937 rng(7);
    for (auto& i : v) i = static_cast<uint32_t>(rng() % static_cast<uint64_t>(length));
    if (sorted) std::sort(v.begin(), v.end());
  }
  return v;
}

std::shared_ptr<const BooleanArray> mask_of(int64_t length, int percent) {
  std::vector<char> keep(static_cast<size_t>(length));
  std::mt19937 rng(8);
  for (auto& k : keep) k = static_cast<char>(static_cast<int>(rng() % 100) < percent);
  return BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(keep.data()), keep.size()));
}

template <class T>
std::unique_ptr<T[]> fresh(int64_t n) {
  return std::unique_ptr<T[]>(new T[static_cast<size_t>(n)]);
}

void memcpy_of(benchmark::State& state, int64_t bytes) {
  std::vector<uint8_t> src(static_cast<size_t>(bytes), 1);
  std::vector<uint8_t> dst(static_cast<size_t>(bytes), 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, bytes);
}

// Arguments: 0 kernel, 1 plain loop, 2 memcpy of the output; then 0 random, 1 sorted.
template <class A>
void BM_TakePrimitive(benchmark::State& state) {
  using C = typename A::CType;
  const auto& values = static_cast<const A&>(*primitives<A>());
  const auto& idx = index_values(values.length(), state.range(1) == 1);
  ArrayRef indices = UInt32Array::from(std::vector<uint32_t>(idx));
  int64_t bytes = kPrimitives * static_cast<int64_t>(sizeof(C));
  if (state.range(0) == 2) return memcpy_of(state, bytes);
  const C* src = values.values().data();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(compute::take(values, *indices));
    } else {
      auto out = fresh<C>(kPrimitives);
      for (size_t i = 0; i < idx.size(); ++i) out[i] = src[idx[i]];
      benchmark::DoNotOptimize(out.get());
    }
  }
  report(state, bytes);
}

// Arguments: 0 kernel, 1 plain loop, 2 memcpy of the output; then the percentage kept.
template <class A>
void BM_FilterPrimitive(benchmark::State& state) {
  using C = typename A::CType;
  const auto& values = static_cast<const A&>(*primitives<A>());
  auto mask = mask_of(values.length(), static_cast<int>(state.range(1)));
  int64_t kept = mask->true_count();
  int64_t bytes = kept * static_cast<int64_t>(sizeof(C));
  if (state.range(0) == 2) return memcpy_of(state, bytes);
  const C* src = values.values().data();
  const uint8_t* bits = mask->values().data();
  // The loop writes every value and advances by its bit, without a branch on the mask, into
  // one buffer kept over the iterations (a slot of room for the write past the last kept
  // value), so that it pays no page faults.
  std::vector<C> out(static_cast<size_t>(kept) + 1);
  // The kernel's output, freed after each call, is kept for the next one of its size; one
  // call before timing maps it, as the loop's buffer is mapped before timing.
  if (state.range(0) == 0) benchmark::DoNotOptimize(compute::filter(values, *mask));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(compute::filter(values, *mask));
    } else {
      C* o = out.data();
      int64_t k = 0;
      for (int64_t i = 0; i < kPrimitives; ++i) {
        o[k] = src[i];
        k += bit_util::get_bit(bits, i);
      }
      benchmark::DoNotOptimize(k);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, bytes);
}

// The plain loop over strings: offsets, then the bytes of each value.
template <class Select>
void plain_strings(const StringArray& s, int64_t rows, Select each) {
  const int32_t* offsets = s.value_offsets().data();
  const uint8_t* bytes = s.value_data().data();
  auto out_offsets = fresh<int32_t>(rows + 1);
  int64_t total = 0, r = 0;
  out_offsets[0] = 0;
  each([&](int64_t i) {
    total += offsets[i + 1] - offsets[i];
    out_offsets[++r] = static_cast<int32_t>(total);
  });
  auto out = fresh<uint8_t>(total);
  r = 0;
  each([&](int64_t i) {
    std::memcpy(out.get() + out_offsets[r], bytes + offsets[i],
                static_cast<size_t>(offsets[i + 1] - offsets[i]));
    ++r;
  });
  benchmark::DoNotOptimize(out.get());
}

// Arguments: 0 kernel, 1 plain loop, 2 memcpy of the output bytes; then 0 random take,
// 1 sorted take, or the percentage a filter keeps (2 and up).
void BM_SelectStrings(benchmark::State& state) {
  const auto& s = static_cast<const StringArray&>(*many_strings());
  int64_t which = state.range(1);
  bool is_take = which < 2;
  const auto& idx = index_values(s.length(), which == 1);
  ArrayRef indices = UInt32Array::from(std::vector<uint32_t>(idx));
  auto mask = mask_of(s.length(), static_cast<int>(which));
  ArrayRef result =
      is_take ? compute::take(s, *indices).value() : compute::filter(s, *mask).value();
  int64_t bytes = payload_bytes(*result);
  if (state.range(0) == 2) return memcpy_of(state, bytes);
  const uint8_t* bits = mask->values().data();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(is_take ? compute::take(s, *indices) : compute::filter(s, *mask));
    } else if (is_take) {
      plain_strings(s, s.length(), [&](auto f) {
        for (uint32_t i : idx) f(i);
      });
    } else {
      plain_strings(s, result->length(), [&](auto f) {
        for (int64_t i = 0; i < s.length(); ++i)
          if (bit_util::get_bit(bits, i)) f(i);
      });
    }
  }
  state.SetLabel(is_take ? "take" : "filter");
  report(state, bytes);
}

// A fresh 100 MB library buffer filled once (0), beside the same fill of memory already
// mapped (1): the cost of fresh pages.
void BM_FreshFill(benchmark::State& state) {
  constexpr int64_t kBytes = 100'000'000;
  std::vector<uint8_t> mapped(static_cast<size_t>(kBytes), 0);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      MutableBuffer out = MutableBuffer::for_overwrite(kBytes);
      std::memset(out.data(), 1, static_cast<size_t>(kBytes));
      benchmark::DoNotOptimize(out.freeze());
    } else {
      std::memset(mapped.data(), 1, mapped.size());
      benchmark::DoNotOptimize(mapped.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, kBytes);
}

void primitive_take_args(benchmark::internal::Benchmark* b) {
  for (int order : {0, 1})
    for (int what : {0, 1, 2}) b->Args({what, order});
  b->Unit(benchmark::kMillisecond);
}
void primitive_filter_args(benchmark::internal::Benchmark* b) {
  for (int percent : {1, 50, 99})
    for (int what : {0, 1, 2}) b->Args({what, percent});
  b->Unit(benchmark::kMillisecond);
}
void string_args(benchmark::internal::Benchmark* b) {
  for (int which : {0, 1, 2, 50, 99})
    for (int what : {0, 1, 2}) b->Args({what, which});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TakePrimitive<Int32Array>)->Apply(primitive_take_args);
BENCHMARK(BM_TakePrimitive<Float32Array>)->Apply(primitive_take_args);
BENCHMARK(BM_FilterPrimitive<Int32Array>)->Apply(primitive_filter_args);
BENCHMARK(BM_FilterPrimitive<Float32Array>)->Apply(primitive_filter_args);
BENCHMARK(BM_SelectStrings)->Apply(string_args);

BENCHMARK(BM_FreshFill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Take)->Arg(0)->Arg(1);
BENCHMARK(BM_Filter)->Arg(0)->Arg(1);
BENCHMARK(BM_Concat)->Arg(0)->Arg(1);
BENCHMARK(BM_CastVectorsToFloat16);
BENCHMARK(BM_CastVectorsToFloat64);
BENCHMARK(BM_CastStringsToLarge);
BENCHMARK(BM_CastBinaryToStrings);

// The filter of each value type and share kept beside its loop and the copy of its output.
void print_filter_summary(const bench::PeerReporter& reporter) {
  fmt::print("\nPrimitive filter of {} values; goal: kernel/loop at most 1.5\n", kPrimitives);
  fmt::print("  {:<8} {:>5} {:>10} {:>10} {:>10} {:>12} {}\n", "type", "kept", "kernel ms",
             "loop ms", "memcpy ms", "kernel/loop", "");
  for (const char* type : {"Int32Array", "Float32Array"}) {
    for (int percent : {1, 50, 99}) {
      const auto ms = [&](int what) -> std::optional<double> {
        auto s = reporter.seconds(fmt::format("BM_FilterPrimitive<{}>/{}/{}", type, what, percent));
        if (!s) return std::nullopt;
        return *s * 1e3;
      };
      const auto kernel = ms(0), loop = ms(1), copy = ms(2);
      if (!kernel || !loop) continue;
      const double ratio = *kernel / *loop;
      fmt::print("  {:<8} {:>4}% {:>10.2f} {:>10.2f} {:>10} {:>11.2f}x {}\n",
                 std::string_view(type).substr(0, std::string_view(type).size() - 5), percent,
                 *kernel, *loop, copy ? fmt::format("{:.2f}", *copy) : "-", ratio,
                 ratio <= 1.5 ? "met" : "missed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_filter_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
