// A valid 2.1 data file with damaged bytes, read through every read form: the read either
// fails with an error or yields batches, without a crash. The file is written once; it
// holds a column of each page kind the 2.1 writer makes (mini-block, dictionary, full-zip
// of fixed and variable values), lists of integers, of strings, of structs and of lists,
// a struct with null rows, small fixed-size lists and Booleans, cut into several pages.
// Each input is a list of 5-byte edits (see `apply_edits`), so the mutations land in page
// buffers, chunk metadata, repetition indices, the page layouts and, with the position's
// top bit, in the column metadata and the tail.

#include <cstddef>
#include <cstdint>

#include "quarn-file/damaged_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quarn_file::damaged::fuzz_one(quarn_file::damaged::Layout::V2_1, data, size);
}
