#include "quarn/dataset/shared_stream.h"

#include <algorithm>

#include "platform/runtime/split.h"

namespace quarn {

namespace {

struct CloneForOtherHalf {
  QuarnError operator()(const QuarnError& error) const { return quarn_core::clone_error(error); }
};

}  // namespace

std::pair<SharedStream, SharedStream> share_stream(BatchResultStream source, Capacity capacity) {
  std::optional<std::size_t> bound;
  // A bound of 0 would hold both halves back for good; one item is the least that moves.
  if (capacity.bound) bound = std::max<uint32_t>(*capacity.bound, 1);
  return runtime::split(std::move(source), bound, CloneForOtherHalf{});
}

runtime::StreamItem<columnar::RecordBatchRef, QuarnError> poll_shared_stream_half(
    SharedStream& half) {
  return half.next();
}

}  // namespace quarn
