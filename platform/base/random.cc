/*
 * Implements a seedable generator and the process-wide draws, which use the operating system's
 * source unless a seed is in force. Setting a seed changes state shared under a mutex, while each
 * thread draws from a thread-local generator that it rebuilds or drops at its next draw. Between
 * such changes a draw takes no lock here.
 */
#include "platform/base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/immortal.h"

namespace base {
namespace {

// Advances x in place, so repeated calls walk one sequence. The mixing maps distinct inputs to
// distinct outputs, so the four words of a seeded state differ and cannot all be zero.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must lie in 1..63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

// The seed in force and a generation that changes with every `set_random_seed`, so that
// each thread notices a new seed at its next draw.
struct SeedState {
  std::mutex mu;
  std::optional<std::uint64_t> seed;
  std::uint64_t next_stream = 0;
  std::atomic<std::uint64_t> generation{0};
};

SeedState& seed_state() {
  static Immortal<SeedState> state;
  return *state;
}

struct ThreadStream {
  std::uint64_t generation = 0;  // 0: never set up
  std::optional<Random> random;  // empty: the operating system's source
};

ThreadStream& thread_stream() {
  thread_local ThreadStream stream;
  auto& state = seed_state();
  // Both counters start at 0, so a thread takes the lock only once a seed has been set or cleared.
  std::uint64_t generation = state.generation.load(std::memory_order_acquire);
  if (stream.generation != generation) {
    std::lock_guard lock(state.mu);
    // Read again under the lock, so that the generation recorded belongs to the seed used below
    // even if another change came in between.
    stream.generation = state.generation.load(std::memory_order_relaxed);
    if (state.seed) {
      stream.random.emplace(*state.seed + state.next_stream++);
    } else {
      stream.random.reset();
    }
  }
  return stream;
}

}  // namespace

Random::Random(std::uint64_t seed) {
  for (auto& word : state_) word = splitmix64(seed);
}

Random Random::from_os() {
  std::uint64_t seed;
  os_random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof(seed)});
  return Random(seed);
}

Random Random::from_state(std::span<const std::uint8_t, 32> state) {
  Random random(0);
  std::uint64_t any = 0;
  std::uint64_t words[4];
  for (int w = 0; w < 4; ++w) {
    words[w] = 0;
    for (int b = 0; b < 8; ++b) words[w] |= std::uint64_t(state[8 * w + b]) << (8 * b);
    any |= words[w];
  }
  if (any != 0) std::copy(std::begin(words), std::end(words), random.state_);
  return random;
}

std::uint64_t Random::next_u64() {
  std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t Random::below(std::uint64_t bound) {
  // Rejection keeps the draw unbiased for bounds that do not divide 2^64.
  std::uint64_t limit = -bound % bound;
  // For a bound of 10 the limit is 2^64 mod 10 = 6: draws 0 to 5 are rejected, and the rest hold
  // each remainder equally often.
  while (true) {
    std::uint64_t x = next_u64();
    if (x >= limit) return x % bound;
  }
}

double Random::next_double() {
  // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and rounding never
  // reaches 1.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

// Each call starts with a fresh word and drops what is left of its last one: 12 bytes take two
// words, and two fills of 4 bytes differ from one of 8.
void Random::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t word = next_u64();
    std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &word, n);
    i += n;
  }
}

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier could be trusted to be unique.
      std::fprintf(stderr, "the operating system's random source failed: %s\n",
                   std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void random_bytes(std::span<std::uint8_t> out) {
  auto& stream = thread_stream();
  if (stream.random) {
    stream.random->fill(out);
  } else {
    os_random_bytes(out);
  }
}

std::uint64_t random_u64() {
  std::uint64_t value;
  random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof(value)});
  return value;
}

void set_random_seed(std::optional<std::uint64_t> seed) {
  auto& state = seed_state();
  std::lock_guard lock(state.mu);
  state.seed = seed;
  state.next_stream = 0;
  // Raised even when the seed is the same as before, which restarts the streams.
  state.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace base
