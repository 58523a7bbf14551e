#pragma once

// The page table of a data file of the legacy layout: where each field's page of each
// batch starts and how many values it holds. On disk it is a dense field-major array of
// (position, length) pairs, signed 64-bit little-endian, for field ids from the writer's
// field id offset up to the largest id with an entry and batches 0 … N − 1; a pair without
// an entry (a struct field, an unused id) is two zeros. Nothing precedes or follows it: the
// reader needs the offset, the largest field id and the batch count from elsewhere.
//
// `PageTable` is a plain value (thread-compatible); once read it is shared read-only.

#include <cstdint>
#include <map>
#include <optional>

#include "quarn-core/datatypes/field.h"
#include "quarn-io/traits.h"

namespace quarn_file {

using quarn_core::Result;

struct PageEntry {
  // Where the page's reader starts: the page's first byte, or for binary pages the start
  // of its positions table.
  uint64_t position = 0;
  // The number of values (rows of a leaf, rows + 1 for list positions), not bytes.
  uint64_t length = 0;
  bool operator==(const PageEntry&) const = default;
};

class PageTable {
 public:
  void set(int32_t field_id, int32_t batch_id, PageEntry entry);
  std::optional<PageEntry> get(int32_t field_id, int32_t batch_id) const;
  bool empty() const { return pages_.empty(); }
  size_t num_entries() const;
  const std::map<int32_t, std::map<int32_t, PageEntry>>& pages() const { return pages_; }
  uint64_t deep_size() const { return sizeof(*this) + num_entries() * (sizeof(PageEntry) + 48); }

 private:
  std::map<int32_t, std::map<int32_t, PageEntry>> pages_;
};

// `IO` "No page info found for field: <name>, field_id=<id> batch=<batch>" when absent.
Result<PageEntry> page_entry_or_error(const PageTable& table, const quarn_core::Field& field,
                                      int32_t batch_id);

// Writes the table at the writer's position and returns that position. An empty table is
// `InvalidInput` "empty page table"; an entry below `field_id_offset` is `InvalidInput`
// "field_id_offset <F> is greater than the minimum field_id <min>".
Result<uint64_t> write_page_table(const PageTable& table, quarn_io::Writer& writer,
                                  int32_t field_id_offset);

// Every pair of the table at `position`, the zero pairs included. `max_field_id` below
// `field_id_offset` is `Internal`; a negative batch count, or a table whose byte size
// does not fit in 64 bits, is `IO`, as is a table that runs past the object.
Result<PageTable> read_page_table(const quarn_io::ReaderPtr& reader, uint64_t position,
                                  int32_t field_id_offset, int32_t max_field_id,
                                  int32_t num_batches);

}  // namespace quarn_file
