#include "quarn-encoding/bitpack_kernels.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quarn_encoding {
namespace {

// Stored layout constant: the order in which the row groups of a lane take their elements.
constexpr std::array<unsigned, 8> kRowOrder = {0, 4, 2, 6, 1, 5, 3, 7};

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);

template <class T>
constexpr unsigned kLanes = ELEMS_PER_CHUNK / kBits<T>;

// Element of the chunk that row `row` of lane 0 holds; lane l holds the element l further on.
constexpr unsigned element(unsigned row) {
  return 128 * (row % 8) + 16 * kRowOrder[row / 8];
}

template <class T, unsigned W>
constexpr T kMask = W == kBits<T> ? T(~T{0}) : T((T{1} << W) - 1);

// Each body below is one loop over the lanes whose pass is the rows of one lane unrolled, so
// that every shift, mask and index is a constant and consecutive lanes touch consecutive
// words: the compiler turns the lane loop into vector code.

// Row R of one lane: ORs the value into the word being built and stores each word once it is
// complete, carrying the high bits of a value that straddles two words into the next one.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void pack_row(const T* __restrict in, T* __restrict out, T& word) {
  constexpr unsigned kShift = R * W % kBits<T>;
  constexpr unsigned kWord = R * W / kBits<T>;
  const T value = in[element(R)] & kMask<T, W>;
  word |= T(value << kShift);
  if constexpr (kShift + W >= kBits<T>) {
    out[kWord * kLanes<T>] = word;
    if constexpr (kShift + W > kBits<T>) {
      word = T(value >> (kBits<T> - kShift));
    } else {
      word = 0;
    }
  }
}

// Row R of one lane: `word` holds the packed word the row starts in; each packed word is
// loaded once, when the first row that starts in it or straddles into it needs it.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void unpack_row(const T* __restrict in, T* __restrict out, T& word) {
  constexpr unsigned kShift = R * W % kBits<T>;
  constexpr unsigned kWord = R * W / kBits<T>;
  if constexpr (kShift == 0) word = in[kWord * kLanes<T>];
  T value = T(word >> kShift);
  if constexpr (kShift + W > kBits<T>) {
    word = in[(kWord + 1) * kLanes<T>];
    value |= T(word << (kBits<T> - kShift));
  }
  out[element(R)] = value & kMask<T, W>;
}

template <class T, unsigned W>
void pack_body(const T* __restrict in, T* __restrict out) {
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    [&]<unsigned... R>(std::integer_sequence<unsigned, R...>) {
      T word = 0;
      (pack_row<T, W, R>(in + lane, out + lane, word), ...);
    }
    (std::make_integer_sequence<unsigned, kBits<T>>{});
  }
}

template <class T, unsigned W>
void unpack_body(const T* __restrict in, T* __restrict out) {
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    [&]<unsigned... R>(std::integer_sequence<unsigned, R...>) {
      T word = 0;
      (unpack_row<T, W, R>(in + lane, out + lane, word), ...);
    }
    (std::make_integer_sequence<unsigned, kBits<T>>{});
  }
}

template <class T>
using Body = void (*)(const T*, T*);

// The bodies for W = 1 to T, indexed by W - 1: the one jump per chunk on the width.
template <class T, unsigned... V>
constexpr std::array<Body<T>, sizeof...(V)> pack_bodies(std::integer_sequence<unsigned, V...>) {
  return {&pack_body<T, V + 1>...};
}
template <class T, unsigned... V>
constexpr std::array<Body<T>, sizeof...(V)> unpack_bodies(std::integer_sequence<unsigned, V...>) {
  return {&unpack_body<T, V + 1>...};
}

template <class T>
constexpr auto kPackBodies = pack_bodies<T>(std::make_integer_sequence<unsigned, kBits<T>>{});
template <class T>
constexpr auto kUnpackBodies = unpack_bodies<T>(std::make_integer_sequence<unsigned, kBits<T>>{});

// Checks a call before anything is read or written: the width, then the input, then the
// output.
template <class T>
BitpackResult check(std::uint64_t width, std::size_t input_needed, std::size_t input_size,
                    std::size_t output_needed, std::size_t output_size) {
  if (width < 1 || width > kBits<T>) {
    return std::unexpected(BitpackError{BitpackErrorKind::kUnsupportedWidth, width});
  }
  if (input_size < input_needed) {
    return std::unexpected(
        BitpackError{BitpackErrorKind::kInputTooShort, width, input_needed, input_size});
  }
  if (output_size < output_needed) {
    return std::unexpected(
        BitpackError{BitpackErrorKind::kOutputTooShort, width, output_needed, output_size});
  }
  return {};
}

template <class T>
BitpackResult pack(std::uint64_t width, std::span<const T> input, std::span<T> output) {
  auto checked =
      check<T>(width, ELEMS_PER_CHUNK, input.size(), packed_words<T>(width), output.size());
  if (checked) kPackBodies<T>[width - 1](input.data(), output.data());
  return checked;
}

template <class T>
BitpackResult unpack(std::uint64_t width, std::span<const T> input, std::span<T> output) {
  auto checked =
      check<T>(width, packed_words<T>(width), input.size(), ELEMS_PER_CHUNK, output.size());
  if (checked) kUnpackBodies<T>[width - 1](input.data(), output.data());
  return checked;
}

}  // namespace

std::string BitpackError::message() const {
  if (kind == BitpackErrorKind::kUnsupportedWidth) {
    return fmt::format("internal error: entered unreachable code: Unsupported width: {}", width);
  }
  return fmt::format("range end index {} out of range for slice of length {}", required, actual);
}

BitpackResult pack_chunk(std::uint64_t width, std::span<const std::uint8_t> input,
                         std::span<std::uint8_t> output) {
  return pack<std::uint8_t>(width, input, output);
}
BitpackResult pack_chunk(std::uint64_t width, std::span<const std::uint16_t> input,
                         std::span<std::uint16_t> output) {
  return pack<std::uint16_t>(width, input, output);
}
BitpackResult pack_chunk(std::uint64_t width, std::span<const std::uint32_t> input,
                         std::span<std::uint32_t> output) {
  return pack<std::uint32_t>(width, input, output);
}
BitpackResult pack_chunk(std::uint64_t width, std::span<const std::uint64_t> input,
                         std::span<std::uint64_t> output) {
  return pack<std::uint64_t>(width, input, output);
}

BitpackResult unpack_chunk(std::uint64_t width, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output) {
  return unpack<std::uint8_t>(width, input, output);
}
BitpackResult unpack_chunk(std::uint64_t width, std::span<const std::uint16_t> input,
                           std::span<std::uint16_t> output) {
  return unpack<std::uint16_t>(width, input, output);
}
BitpackResult unpack_chunk(std::uint64_t width, std::span<const std::uint32_t> input,
                           std::span<std::uint32_t> output) {
  return unpack<std::uint32_t>(width, input, output);
}
BitpackResult unpack_chunk(std::uint64_t width, std::span<const std::uint64_t> input,
                           std::span<std::uint64_t> output) {
  return unpack<std::uint64_t>(width, input, output);
}

}  // namespace quarn_encoding
