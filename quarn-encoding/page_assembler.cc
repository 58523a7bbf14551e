#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {

PageInfo PageAssembler::add_page(EncodedBlock page) {
  PageInfo info;
  info.num_rows = page.data.num_values();
  info.encoding.value = std::move(page.encoding);
  auto spans = std::make_shared<std::vector<BufferSpan>>();
  for (auto& buffer : std::move(page.data).buffer_list()) {
    bytes_.resize((bytes_.size() + 63) / 64 * 64, '\0');
    spans->push_back({bytes_.size(), buffer.size()});
    bytes_.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  }
  info.buffer_offsets_and_sizes = std::move(spans);
  return info;
}

Deferred<std::vector<objstore::Bytes>> MemoryEncodingsIo::request_ranges(
    std::vector<U64Range> ranges, uint64_t priority) {
  std::vector<objstore::Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges)
    out.push_back(r.end <= r.start ? objstore::Bytes() : bytes_.slice(r.start, r.end - r.start));
  {
    std::lock_guard lock(mu_);
    requests_.push_back({std::move(ranges), priority});
  }
  return [out = std::move(out)]() mutable -> Result<std::vector<objstore::Bytes>> {
    return std::move(out);
  };
}

std::vector<MemoryEncodingsIo::Request> MemoryEncodingsIo::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MemoryEncodingsIo::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace quarn_encoding
