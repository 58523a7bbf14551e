#pragma once

// `share_stream`: one stream of engine results read by two consumers (a plan node that
// replays its input to a second reader, the blob write that sends one input to two files).
// Each half yields every item of the source in source order; whichever half finds nothing
// waiting for it pulls the next item itself and leaves a copy for the other. A batch is
// shared (its buffers are not copied); an error reaches the other half as `Cloned` with the
// error's display text.
//
// `Bounded` n: the half that runs ahead waits once n items wait for the other half.
// `Unbounded`: nothing waits; items for a slow half accumulate.
//
// A dropped half is never waited for: its waiting items are released, nothing more is kept
// for it, and the other half reads on alone. (Waiting on a half that will never read again
// would leave the other half blocked for good.)
//
// Thread safety: the halves may be read from different threads at once; each half has one
// consumer at a time. The source is pulled without the shared lock held.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/columnar/record_batch.h"
#include "platform/runtime/stream.h"
#include "quarn-core/error.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::Result;

using BatchResultStream = runtime::Stream<columnar::RecordBatchRef, QuarnError>;
using SharedStream = BatchResultStream;

struct Capacity {
  // None: unbounded.
  std::optional<uint32_t> bound;

  static Capacity bounded(uint32_t n) { return Capacity{n}; }
  static Capacity unbounded() { return Capacity{std::nullopt}; }
};

// The first and the second half.
std::pair<SharedStream, SharedStream> share_stream(BatchResultStream source, Capacity capacity);

// The next item of one half: a batch, an error, or the end (none). Blocks while the other
// half pulls the source or while the bound holds this half back.
runtime::StreamItem<columnar::RecordBatchRef, QuarnError> poll_shared_stream_half(
    SharedStream& half);

}  // namespace quarn
