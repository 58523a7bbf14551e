#include "quarn-encoding/encoder.h"

#include <algorithm>

namespace quarn_encoding {

Result<std::vector<std::vector<columnar::ArrayRef>>> cut_pages(
    std::vector<columnar::ArrayRef> arrays, uint64_t max_page_bytes) {
  if (max_page_bytes == 0)
    return std::unexpected(quarn_core::invalid_input_error("max_page_bytes must be at least 1"));
  std::vector<std::vector<columnar::ArrayRef>> pages;
  if (arrays.size() != 1) {
    if (!arrays.empty()) pages.push_back(std::move(arrays));
    return pages;
  }
  const auto& array = arrays[0];
  const uint64_t length = static_cast<uint64_t>(array->length());
  const uint64_t size = static_cast<uint64_t>(array->buffer_memory_size());
  const uint64_t parts = std::min((size + max_page_bytes - 1) / max_page_bytes, length);
  if (parts <= 1) {
    pages.push_back(std::move(arrays));
    return pages;
  }
  const uint64_t part_rows = (length + parts - 1) / parts;
  for (uint64_t offset = 0; offset < length; offset += part_rows)
    pages.push_back({array->slice(int64_t(offset), int64_t(std::min(part_rows, length - offset)))});
  return pages;
}

}  // namespace quarn_encoding
