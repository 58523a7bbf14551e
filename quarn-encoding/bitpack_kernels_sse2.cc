// The bit-packing bodies for the x86-64 baseline, which every processor runs.

#include "quarn-encoding/bitpack_bodies.h"

#if defined(__AVX__)
#error "the baseline bit-packing bodies must be built without AVX"
#endif

namespace quarn_encoding::internal {

const KernelTable& sse2_kernel_table() {
  return kKernelTable;
}

}  // namespace quarn_encoding::internal
