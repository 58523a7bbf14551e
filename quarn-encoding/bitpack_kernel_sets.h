#pragma once

// The bit-packing kernels are built once per instruction set from one source
// (bitpack_bodies.h), each set in its own object compiled for that set only. This header is
// the library's inside view of them: the tables of bodies, which sets the processor can run,
// and the set the public kernels use. Tests use it to run every set the machine has.
//
// The per-set objects use no inline function of the standard library, so that no copy
// compiled for a wider set can be merged by the linker into code that runs everywhere.

#include <cstddef>
#include <cstdint>

namespace quarn_encoding::internal {

// Narrowest first; a wider set is chosen over a narrower one when the processor has it.
enum class KernelSet : std::uint8_t {
  kSse2,    // the x86-64 baseline
  kAvx2,    // AVX2
  kAvx512,  // AVX-512 F and BW
};

inline constexpr KernelSet kKernelSets[] = {KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kAvx512};

// Packs or unpacks one whole chunk; the caller has checked the width and both lengths.
template <class T>
using Body = void (*)(const T* __restrict in, T* __restrict out);

// The bodies of one value width, indexed by bit width - 1.
template <class T>
struct BodyTable {
  Body<T> pack[8 * sizeof(T)];
  Body<T> unpack[8 * sizeof(T)];
};

struct KernelTable {
  BodyTable<std::uint8_t> u8;
  BodyTable<std::uint16_t> u16;
  BodyTable<std::uint32_t> u32;
  BodyTable<std::uint64_t> u64;
};

// The tables, one object each.
const KernelTable& sse2_kernel_table();
const KernelTable& avx2_kernel_table();
const KernelTable& avx512_kernel_table();

// Whether the processor (and the operating system, for the wider registers) runs the set.
bool kernel_set_supported(KernelSet set);

// The widest supported set, found once per process.
KernelSet selected_kernel_set();

// The table of a set; the caller makes sure the set is supported.
const KernelTable& kernel_table(KernelSet set);

// "sse2", "avx2", "avx512".
const char* kernel_set_name(KernelSet set);

template <class T>
const BodyTable<T>& bodies(const KernelTable& table) {
  if constexpr (sizeof(T) == 1) {
    return table.u8;
  } else if constexpr (sizeof(T) == 2) {
    return table.u16;
  } else if constexpr (sizeof(T) == 4) {
    return table.u32;
  } else {
    return table.u64;
  }
}

}  // namespace quarn_encoding::internal
