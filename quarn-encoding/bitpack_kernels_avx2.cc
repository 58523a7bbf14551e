// The bit-packing bodies compiled for AVX2; the build gives this object its target flags.

#include "quarn-encoding/bitpack_bodies.h"

#if !defined(__AVX2__) || defined(__AVX512F__)
#error "the AVX2 bit-packing bodies must be built with -mavx2 and without AVX-512"
#endif

namespace quarn_encoding::internal {

const KernelTable& avx2_kernel_table() {
  return kKernelTable;
}

}  // namespace quarn_encoding::internal
