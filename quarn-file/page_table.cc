/*
 * Keeps page entries in a map by field and batch, and converts that sparse map to and from the
 * dense array stored in a data file. Writing derives the array's dimensions from the largest field
 * and batch ids present, while reading must be told both, since the array carries no header. Both
 * directions must walk fields in the outer loop and batches in the inner one, or entries would be
 * attached to other pages. A table that has been read is no longer sparse: ids unused at writing
 * come back as entries of two zeros.
 */
#include "quarn-file/page_table.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "quarn-io/encodings/plain.h"

namespace quarn_file {

// Creates the field's inner map on first use and replaces an earlier entry for the same pair.
void PageTable::set(int32_t field_id, int32_t batch_id, PageEntry entry) {
  pages_[field_id][batch_id] = entry;
}

std::optional<PageEntry> PageTable::get(int32_t field_id, int32_t batch_id) const {
  auto field = pages_.find(field_id);
  if (field == pages_.end()) return std::nullopt;
  auto batch = field->second.find(batch_id);
  if (batch == field->second.end()) return std::nullopt;
  return batch->second;
}

size_t PageTable::num_entries() const {
  size_t n = 0;
  for (const auto& [_, batches] : pages_) n += batches.size();
  return n;
}

// Fails only when the pair is absent from the map. A zero pair loaded by `read_page_table` counts
// as present and is returned as position 0, length 0.
Result<PageEntry> page_entry_or_error(const PageTable& table, const quarn_core::Field& field,
                                      int32_t batch_id) {
  if (auto entry = table.get(field.id, batch_id)) return *entry;
  return std::unexpected(quarn_core::io_error_from_message(fmt::format(
      "No page info found for field: {}, field_id={} batch={}", field.name, field.id, batch_id)));
}

Result<uint64_t> write_page_table(const PageTable& table, quarn_io::Writer& writer,
                                  int32_t field_id_offset) {
  if (table.empty()) return std::unexpected(quarn_core::invalid_input_error("empty page table"));
  // The map is ordered by field id, so its first and last keys are the bounds; taking them relies
  // on the empty check above.
  const int32_t min_id = table.pages().begin()->first;
  if (min_id < field_id_offset)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "field_id_offset {} is greater than the minimum field_id {}", field_id_offset, min_id)));
  const int32_t max_id = table.pages().rbegin()->first;
  QUARN_ASSIGN_OR_RETURN(uint64_t position, writer.tell());
  int32_t max_batch = -1;
  for (const auto& [_, batches] : table.pages())
    if (!batches.empty()) max_batch = std::max(max_batch, batches.rbegin()->first);
  // Batch ids count from 0, so the width is the largest id plus one even where lower ids have no
  // entry. Field ids 0 to 2 with a largest batch of 1 give 3 × 2 pairs, 12 values, 96 bytes.
  const int64_t num_batches = int64_t(max_batch) + 1;
  std::vector<int64_t> values;
  values.reserve(size_t(int64_t(max_id) - field_id_offset + 1) * size_t(num_batches) * 2);
  // The 64-bit counter lets the loop end even when `max_id` is the largest int32.
  for (int64_t f = field_id_offset; f <= max_id; ++f) {
    for (int64_t b = 0; b < num_batches; ++b) {
      auto entry = table.get(int32_t(f), int32_t(b));
      values.push_back(entry ? int64_t(entry->position) : 0);
      values.push_back(entry ? int64_t(entry->length) : 0);
    }
  }
  // Stored little-endian; every supported host is.
  QUARN_TRY(quarn_io::write_all(
      writer, std::span(reinterpret_cast<const char*>(values.data()), values.size() * 8)));
  return position;
}

Result<PageTable> read_page_table(const quarn_io::ReaderPtr& reader, uint64_t position,
                                  int32_t field_id_offset, int32_t max_field_id,
                                  int32_t num_batches) {
  if (max_field_id < field_id_offset)
    return std::unexpected(quarn_core::QuarnError::internal(fmt::format(
        "max_field_id {} is less than min_field_id {}", max_field_id, field_id_offset)));
  if (num_batches < 0)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("page table with a negative batch count {}", num_batches)));
  const uint64_t num_fields = uint64_t(int64_t(max_field_id) - field_id_offset + 1);
  // A pair takes 16 bytes. Dividing the limit instead of multiplying the counts keeps the test
  // itself from overflowing, and the check for zero batches keeps the divisor nonzero.
  if (num_batches > 0 &&
      num_fields > std::numeric_limits<uint64_t>::max() / 16 / uint64_t(num_batches))
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "page table of {} fields and {} batches is too large", num_fields, num_batches)));
  const uint64_t num_values = num_fields * uint64_t(num_batches) * 2;
  PageTable table;
  if (num_values == 0) return table;
  // The decoder checks the range against the object before allocating, so a stored count
  // far beyond the file fails there rather than exhausting memory.
  quarn_io::LegacyPlainDecoder decoder(reader, columnar::DataType::int64(), position, num_values);
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef array, decoder.decode());
  auto values = columnar::downcast<columnar::Int64Array>(array);
  if (!values || uint64_t(values->length()) != num_values)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("page table at {} holds fewer than {} values", position, num_values)));
  for (uint64_t i = 0; i < num_fields; ++i) {
    for (int32_t b = 0; b < num_batches; ++b) {
      // With 2 batches, the second field's batch 1 is pair 1 × 2 + 1 = 3, so its position is value
      // 6 and its length value 7.
      const uint64_t at = (i * uint64_t(num_batches) + uint64_t(b)) * 2;
      table.set(int32_t(int64_t(field_id_offset) + int64_t(i)), b,
                PageEntry{uint64_t(values->value(int64_t(at))),
                          uint64_t(values->value(int64_t(at + 1)))});
    }
  }
  return table;
}

}  // namespace quarn_file
