// A valid 2.0 data file with damaged bytes, read through every read form: the read either
// fails with an error or yields batches, without a crash. The file is written once, in
// pages of the 2.0 layout (values, dictionaries, binary pages, list offsets and items,
// struct children, fixed-size lists, Booleans), several pages a column. Each input is a
// list of 5-byte edits (see `apply_edits`): page bytes, the column metadata and the tail.

#include <cstddef>
#include <cstdint>

#include "quarn-file/damaged_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quarn_file::damaged::fuzz_one(quarn_file::damaged::Layout::V2_0, data, size);
}
