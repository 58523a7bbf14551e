/*
 * Checks each call to pack or unpack a chunk and hands it to a body chosen by instruction set,
 * value type and bit width. A public function goes to the `pack` or `unpack` template for its
 * type, which runs `check` and, only if that passes, calls entry width - 1 of the selected table.
 * The set and the table of each type are found on first use and kept in function-local statics, so
 * callers need no setup call. After that, calls share only data that no longer changes.
 */
#include "quarn-encoding/bitpack_kernels.h"

#include <fmt/format.h>

#include "quarn-encoding/bitpack_kernel_sets.h"

namespace quarn_encoding {
namespace internal {

bool kernel_set_supported(KernelSet set) {
  // The builtins ask CPUID and, for the wider registers, whether the operating system saves
  // them (XGETBV).
  __builtin_cpu_init();
  switch (set) {
    case KernelSet::kSse2:
      return true;
    case KernelSet::kAvx2:
      return __builtin_cpu_supports("avx2");
    case KernelSet::kAvx512:
      // Both features are required because the AVX-512 object is compiled with both enabled.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  // Reached only for a value that is not one of the enumerators, which counts as unsupported.
  return false;
}

KernelSet selected_kernel_set() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for the result.
  static const KernelSet selected = [] {
    KernelSet widest = KernelSet::kSse2;
    // Relies on `kKernelSets` being ordered narrowest first: the last supported entry wins, so a
    // processor with AVX2 but not AVX-512 ends with kAvx2.
    for (KernelSet set : kKernelSets) {
      if (kernel_set_supported(set)) widest = set;
    }
    return widest;
  }();
  return selected;
}

// Does not test for support: running bodies from a set the processor lacks would hit an illegal
// instruction. Values other than the two wider sets get the baseline table.
const KernelTable& kernel_table(KernelSet set) {
  switch (set) {
    case KernelSet::kAvx2:
      return avx2_kernel_table();
    case KernelSet::kAvx512:
      return avx512_kernel_table();
    case KernelSet::kSse2:
      break;
  }
  return sse2_kernel_table();
}

const char* kernel_set_name(KernelSet set) {
  switch (set) {
    case KernelSet::kAvx2:
      return "avx2";
    case KernelSet::kAvx512:
      return "avx512";
    case KernelSet::kSse2:
      break;
  }
  return "sse2";
}

}  // namespace internal

namespace {

using internal::BodyTable;

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);

// The bodies of the selected set, looked up once per process.
template <class T>
const BodyTable<T>& selected_bodies() {
  // One static for each value type. It can stay a reference because the tables are constants that
  // live as long as the process.
  static const BodyTable<T>& table =
      internal::bodies<T>(internal::kernel_table(internal::selected_kernel_set()));
  return table;
}

// Checks a call before anything is read or written: the width, then the input, then the
// output.
template <class T>
BitpackResult check(std::uint64_t width, std::size_t input_needed, std::size_t input_size,
                    std::size_t output_needed, std::size_t output_size) {
  // Compared at the full 64 bits, so a huge width is refused rather than truncated to a valid one.
  // Refusing 0 also keeps the index width - 1 from wrapping around.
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
  // `packed_words` runs on the width before it is checked; a product that wraps is never used,
  // because `check` refuses such a width first. For 32-bit values at width 7 the output needs 7 *
  // 32 = 224 words.
  auto checked =
      check<T>(width, ELEMS_PER_CHUNK, input.size(), packed_words<T>(width), output.size());
  // Width 7 selects entry 6. The body gets bare pointers and checks no length itself.
  if (checked) selected_bodies<T>().pack[width - 1](input.data(), output.data());
  return checked;
}

template <class T>
BitpackResult unpack(std::uint64_t width, std::span<const T> input, std::span<T> output) {
  // The lengths swap roles: 16-bit values at width 3 need 3 * 64 = 192 input words and room for
  // 1024 values.
  auto checked =
      check<T>(width, packed_words<T>(width), input.size(), ELEMS_PER_CHUNK, output.size());
  if (checked) selected_bodies<T>().unpack[width - 1](input.data(), output.data());
  return checked;
}

}  // namespace

std::string BitpackError::message() const {
  if (kind == BitpackErrorKind::kUnsupportedWidth) {
    return fmt::format("internal error: entered unreachable code: Unsupported width: {}", width);
  }
  // Both length errors share this text, so only `kind` tells input from output. Packing 1000
  // values reports end index 1024 for a slice of length 1000.
  return fmt::format("range end index {} out of range for slice of length {}", required, actual);
}

// The public functions are plain, not templates, so the templates and the table lookup stay
// private to this source; the `pack_chunk` overloads forward here.
BitpackResult fastlanes_pack_u8(std::uint64_t width, std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output) {
  return pack<std::uint8_t>(width, input, output);
}
BitpackResult fastlanes_pack_u16(std::uint64_t width, std::span<const std::uint16_t> input,
                                 std::span<std::uint16_t> output) {
  return pack<std::uint16_t>(width, input, output);
}
BitpackResult fastlanes_pack_u32(std::uint64_t width, std::span<const std::uint32_t> input,
                                 std::span<std::uint32_t> output) {
  return pack<std::uint32_t>(width, input, output);
}
BitpackResult fastlanes_pack_u64(std::uint64_t width, std::span<const std::uint64_t> input,
                                 std::span<std::uint64_t> output) {
  return pack<std::uint64_t>(width, input, output);
}

BitpackResult fastlanes_unpack_u8(std::uint64_t width, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) {
  return unpack<std::uint8_t>(width, input, output);
}
BitpackResult fastlanes_unpack_u16(std::uint64_t width, std::span<const std::uint16_t> input,
                                   std::span<std::uint16_t> output) {
  return unpack<std::uint16_t>(width, input, output);
}
BitpackResult fastlanes_unpack_u32(std::uint64_t width, std::span<const std::uint32_t> input,
                                   std::span<std::uint32_t> output) {
  return unpack<std::uint32_t>(width, input, output);
}
BitpackResult fastlanes_unpack_u64(std::uint64_t width, std::span<const std::uint64_t> input,
                                   std::span<std::uint64_t> output) {
  return unpack<std::uint64_t>(width, input, output);
}

}  // namespace quarn_encoding
