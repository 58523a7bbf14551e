/*
 * Gives bodies to the read side's shared types: page descriptions, buffer lookup, single-range
 * requests and the bookkeeping that routes decoders. While a schema is scheduled, `enter_child`
 * and `leave_child` keep the current child path in a `SchedulingContext`, and `place_decoder` puts
 * a copy of it beside each new decoder so that parents can hand the decoder down. Failures come
 * back as `Result` errors for the caller to pass on.
 */
#include "quarn-encoding/decoder.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn_encoding {

using quarn_core::QuarnError;

namespace {

// The pointer is built with an empty owner, so it has no control block: copies touch no shared
// counter and nothing is freed. That works only because the target is a static. A default variant
// holds its first alternative, hence the legacy kind.
std::shared_ptr<const PageDescription::Value> empty_description() {
  static const base::Immortal<PageDescription::Value> empty;
  return std::shared_ptr<const PageDescription::Value>(std::shared_ptr<void>(), &*empty);
}

}  // namespace

PageDescription::PageDescription() : value_(empty_description()) {}

PageDescription::PageDescription(pb::ArrayEncoding encoding)
    : value_(std::make_shared<const Value>(std::in_place_index<0>, std::move(encoding))) {}

PageDescription::PageDescription(pb::PageLayout layout)
    : value_(std::make_shared<const Value>(std::in_place_index<1>, std::move(layout))) {}

// Null turns into the shared empty description, because the accessors dereference `value_` without
// a check.
PageDescription::PageDescription(std::shared_ptr<const Value> value)
    : value_(value ? std::move(value) : empty_description()) {}

// The pointer is borrowed from the shared value, so some copy of the description must outlive its
// use.
Result<const pb::ArrayEncoding*> PageDescription::as_legacy() const {
  if (const auto* legacy = std::get_if<pb::ArrayEncoding>(&*value_)) return legacy;
  return std::unexpected(quarn_core::invalid_input_error("Expected a legacy encoding"));
}

Result<const pb::PageLayout*> PageDescription::as_structural() const {
  if (const auto* layout = std::get_if<pb::PageLayout>(&*value_)) return layout;
  return std::unexpected(quarn_core::invalid_input_error("Expected a structural encoding"));
}

std::string PageDescription::debug() const {
  if (const auto* legacy = std::get_if<pb::ArrayEncoding>(&*value_))
    return "Legacy(" + legacy->ShortDebugString() + ")";
  return "Structural(" + std::get<pb::PageLayout>(*value_).ShortDebugString() + ")";
}

Result<std::vector<columnar::ArrayRef>> DecodeArrayTask::decode_fields() && {
  QUARN_ASSIGN_OR_RETURN(auto data, std::move(*this).decode());
  auto structs = columnar::downcast<columnar::StructArray>(columnar::make_array(std::move(data)));
  // The downcast is null when the task decoded something other than a struct. Only the children
  // are returned, so a validity of the struct itself does not reach the caller.
  if (!structs) return std::unexpected(QuarnError::internal("a decode task gave no struct"));
  return structs->columns();
}

Deferred<objstore::Bytes> EncodingsIo::request_range(U64Range range, uint64_t priority) {
  auto pending = request_ranges({range}, priority);
  return [pending = std::move(pending)]() mutable -> Result<objstore::Bytes> {
    QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
    // Checked before indexing, since an adapter's reply with no buffer would make `buffers[0]`
    // invalid.
    if (buffers.size() != 1)
      return std::unexpected(QuarnError::internal(
          fmt::format("a one-range request returned {} buffers", buffers.size())));
    return std::move(buffers[0]);
  };
}

Result<BufferSpan> BufferLocations::resolve(const pb::Buffer& buffer) const {
  const std::vector<BufferSpan>* list = nullptr;
  // Switching on the integer lets a number outside the three known kinds reach `default` and
  // become an error, so `list` is never null below.
  switch (static_cast<int>(buffer.buffer_type())) {
    case pb::Buffer::Page:
      list = &page_buffers;
      break;
    case pb::Buffer::Column:
      list = &column_buffers;
      break;
    case pb::Buffer::File:
      list = &file_buffers;
      break;
    default:
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("buffer type {} is not a page, column or file buffer",
                      static_cast<int>(buffer.buffer_type()))));
  }
  // With 3 buffers, indices 0 to 2 pass and 3 is refused.
  if (buffer.buffer_index() >= list->size())
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("buffer index {} is beyond the {} buffers of its list", buffer.buffer_index(),
                    list->size())));
  return (*list)[buffer.buffer_index()];
}

std::string SimplePriorityRange::debug() const {
  return fmt::format("SimplePriorityRange {{ priority: {} }}", priority_);
}

Result<void> LegacyFieldDecoder::receive_child(DecoderReady child) {
  (void)child;
  return std::unexpected(QuarnError::internal(
      fmt::format("The decoder {} does not expect children but received a child", debug())));
}

Result<void> FieldScheduler::initialize(const std::string&, SchedulingContext&) {
  return {};
}

void SchedulingContext::enter_child(std::string name, uint32_t index) {
  path_.push_back(index);
  path_names_.push_back(std::move(name));
}

// Testing `path_` alone is enough, because both vectors grow and shrink together. Without an open
// child the call does nothing.
void SchedulingContext::leave_child() {
  if (path_.empty()) return;
  path_.pop_back();
  path_names_.pop_back();
}

DecoderReady SchedulingContext::place_decoder(std::unique_ptr<LegacyFieldDecoder> decoder) const {
  DecoderReady ready;
  // A copy, so later `enter_child` and `leave_child` calls do not change where this decoder goes.
  ready.path = DecoderPath(path_);
  ready.decoder = std::move(decoder);
  return ready;
}

DecoderPath::DecoderPath(std::span<const uint32_t> positions)
    : size_(static_cast<uint32_t>(positions.size())) {
  // Six positions still fit in `held_`; seven go to `heap_`. Only one of the two may be filled,
  // because `data()` chooses by whether `heap_` is empty.
  if (positions.size() <= kInline)
    std::copy(positions.begin(), positions.end(), held_.begin());
  else
    heap_.assign(positions.begin(), positions.end());
}

std::string debug_ranges(const std::vector<U64Range>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i)
    out += fmt::format("{}{}..{}", i ? ", " : "", ranges[i].start, ranges[i].end);
  return out + "]";
}

}  // namespace quarn_encoding
