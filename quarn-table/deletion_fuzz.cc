/*
 * Feeds arbitrary bytes to the deletion file decoder in either form and, when they decode, also
 * sorts the offsets, so a crash in either step surfaces.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarn-table/deletion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reading data[0] and forming size - 1 below need at least one byte.
  if (size == 0) return 0;
  // The first byte picks the form; the rest is the file.
  const auto type = (data[0] & 1) ? quarn_table::DeletionFileType::RoaringBitmap
                                  : quarn_table::DeletionFileType::ArrowArray;
  auto vector = quarn_table::deletion_vector_from_bytes(quarn_io::Path::from("fuzz"), type,
                                                        std::span(data + 1, size - 1));
  // A decoding error is an ordinary outcome here and ends the run.
  if (vector) (void)vector->sorted_offsets();
  return 0;
}
