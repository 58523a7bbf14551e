#pragma once

// The read side of the 2.1 layout: field schedulers (one tree per read, built from the
// projected schema), their scheduling jobs, and the field decoders that drain the loaded
// pages into Arrow arrays with the levels of the enclosing layers.
//
// Structs and lists own no column: their schedulers pass the work to their children and
// their decode tasks rebuild validity and offsets from the levels the leaves carry. Every
// leaf (primitive, string, binary, fixed-size list of primitives, packed struct) is one
// column read by a structural primitive scheduler (encodings/logical/structural_primitive.h).
//
// Schedulers are immutable after `initialize` and borrowed by the jobs they make; decoders
// are owned by their parent (the root by the decode stream) and used by one thread at a
// time; decode tasks own what they decode.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/repdef.h"
#include "quarn-encoding/structural_compression.h"
#include "quarn-encoding/structural_page.h"

namespace quarn_encoding {

// A page whose scheduled bytes have arrived. `path` leads from the decoder that receives
// it to the leaf's decoder (empty for leaves, which is every page of this layout).
struct LoadedPage {
  std::unique_ptr<StructuralPageDecoder> decoder;
  std::deque<uint32_t> path;
  uint64_t page_index = 0;
};

// Its I/O was submitted when it was made; calling it waits for the bytes, once.
using UnloadedPage = Deferred<LoadedPage>;

struct StructuralScanLine {
  std::vector<UnloadedPage> items;
  uint64_t rows_scheduled = 0;
};

class StructuralSchedulingJob {
 public:
  virtual ~StructuralSchedulingJob() = default;
  virtual std::string debug() const = 0;
  // Nothing once every requested row is scheduled.
  virtual Result<std::optional<StructuralScanLine>> next_scan_line(SchedulingContext& context) = 0;
};

class StructuralFieldScheduler {
 public:
  virtual ~StructuralFieldScheduler() = default;
  virtual std::string debug() const = 0;
  // Once per read, before any job exists. Starts the field's initialisation reads; the
  // wait completes it. Composite schedulers start every child before waiting on any, so
  // the reads of all columns of a read are in flight together. The wait borrows this
  // scheduler and the context.
  virtual Deferred<void> initialize(const std::string& filter, SchedulingContext& context) = 0;
  // The job borrows this scheduler, which must outlive it. `ranges` are rows of the field.
  virtual Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(
      const std::vector<U64Range>& ranges, const std::string& filter) const = 0;
};

struct StructuralDecodedArray {
  columnar::ArrayData array;
  CompositeLevelUnraveler repdef;
};

class StructuralDecodeTask {
 public:
  virtual ~StructuralDecodeTask() = default;
  virtual Result<StructuralDecodedArray> decode() && = 0;
  // The loaded bytes the decode reads, summed over its pages (`DecodePageTask::input_bytes`).
  virtual uint64_t input_bytes() const = 0;
  // Whether every page decode of the task only copies (`DecodePageTask::copies_only`).
  virtual bool copies_only() const { return false; }
};

class StructuralFieldDecoder {
 public:
  virtual ~StructuralFieldDecoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<void> add_loaded_page(LoadedPage page) = 0;
  // The next `num_rows` rows, which must have been scheduled and added.
  virtual Result<std::unique_ptr<StructuralDecodeTask>> drain(uint64_t num_rows) = 0;
  virtual columnar::DataType data_type() const = 0;
};

// A validity bitmap as a columnar null buffer whose slot 0 is bit `offset`.
columnar::Buffer validity_buffer(const LevelBitmap& validity, int64_t offset = 0);

// Whether a leaf of this type reads back from the layout: fixed-width values, Booleans,
// fixed-size lists of those, Binary and Utf8 (packed structs aside). The writer refuses
// every other leaf, whose pages could not be read.
bool is_structural_leaf_type(const columnar::DataType& type);

// The scheduler of `field` from the cursor's columns: one column per leaf, and one top-level
// position per leaf column. LargeBinary, LargeUtf8, dictionaries and the view, union, map
// and run-end types are `NotSupported`.
Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::shared_ptr<const DecompressorStrategy>& strategy);

// The decoder of a field of a 2.1 struct (and of the read's root with `is_root`).
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_child_decoder(
    const columnar::Field& field, bool should_validate);
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_struct_decoder(
    columnar::Fields fields, bool should_validate, bool is_root);

}  // namespace quarn_encoding
