// A valid data file of the legacy layout with damaged bytes, read whole, by range, by
// batch and by take: the read either fails with an error or yields batches, without a
// crash. The file is written once, three batches of integers, strings, lists and structs.
// Each input is a list of 5-byte edits (see `apply_edits`): pages, the page table, the
// metadata and the tail.

#include <cstddef>
#include <cstdint>

#include "quarn-file/damaged_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quarn_file::damaged::fuzz_one(quarn_file::damaged::Layout::Legacy, data, size);
}
