#pragma once

// Random numbers. `Random` is a fast deterministic generator (xoshiro256**) for code that
// wants its own stream; thread-compatible. The process-wide functions below draw from the
// operating system's random source, or, once a test has called `set_random_seed`, from a
// deterministic per-thread stream derived from that seed; they are thread-safe.

#include <cstdint>
#include <optional>
#include <span>

namespace base {

class Random {
 public:
  explicit Random(std::uint64_t seed);
  // Seeded from the operating system's random source.
  static Random from_os();
  // The generator whose whole state is these 32 bytes (little-endian words); an all-zero
  // state, which would only ever give zeros, is replaced by the stream of seed 0.
  static Random from_state(std::span<const std::uint8_t, 32> state);

  std::uint64_t next_u64();
  // Uniform in [0, bound); bound must be positive.
  std::uint64_t below(std::uint64_t bound);
  // Uniform in [0, 1).
  double next_double();
  void fill(std::span<std::uint8_t> out);

 private:
  std::uint64_t state_[4];
};

// Bytes from the operating system (getrandom), or the seeded stream in tests.
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

// With a seed, every thread's later draws are deterministic: the n-th thread to draw after
// the call uses the stream of `seed + n`, the calling thread being first once it draws.
// `std::nullopt` returns to the operating system's source.
void set_random_seed(std::optional<std::uint64_t> seed);

// Fills `out` from the operating system's random source, retrying short reads.
void os_random_bytes(std::span<std::uint8_t> out);

}  // namespace base
