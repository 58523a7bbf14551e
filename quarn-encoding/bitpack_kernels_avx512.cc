// The bit-packing bodies compiled for AVX-512 F and BW with 512-bit vectors; the build gives
// this object its target flags.

#include "quarn-encoding/bitpack_bodies.h"

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "the AVX-512 bit-packing bodies must be built with -mavx512f -mavx512bw"
#endif

namespace quarn_encoding::internal {

const KernelTable& avx512_kernel_table() {
  return kKernelTable;
}

}  // namespace quarn_encoding::internal
