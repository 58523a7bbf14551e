/*
 * Keeps the row bookkeeping of a legacy data file and converts its metadata record to and from the
 * stored protobuf message. Writing builds the message and hands it to the framed writer; reading
 * takes the message from the file tail and rebuilds the record. Offsets that come from a file are
 * copied as stored, without a check of their order or sign, so the range look-up makes its own
 * checks before it relies on them.
 */
#include "quarn-file/format/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quarn-file/schema.h"
#include "quarn-io/framed.h"

namespace quarn_file {

Result<void> Metadata::push_batch_length(int64_t rows) {
  const int64_t last = batch_offsets.empty() ? 0 : batch_offsets.back();
  if (rows < 0 || last + rows > std::numeric_limits<int32_t>::max())
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("a legacy data file holds at most {} rows: {} rows after {} do not fit",
                    std::numeric_limits<int32_t>::max(), rows, last)));
  // The leading 0 goes in only after the check has passed, so a refused first batch leaves the
  // offsets empty. Batches of 3 and then 4 rows give 0, 3, 7.
  if (batch_offsets.empty()) batch_offsets.push_back(0);
  batch_offsets.push_back(int32_t(last + rows));
  return {};
}

int32_t Metadata::num_batches() const {
  // Empty offsets need their own case, as size() - 1 is unsigned and would wrap.
  return batch_offsets.empty() ? 0 : int32_t(batch_offsets.size() - 1);
}

int32_t Metadata::len() const {
  return batch_offsets.empty() ? 0 : batch_offsets.back();
}

uint64_t Metadata::deep_size() const {
  uint64_t size = sizeof(*this) + 4 * batch_offsets.size();
  if (statistics)
    size += quarn_core::schema_deep_size(statistics->schema) + 4 * statistics->fields.size();
  return size;
}

int32_t v1_batch_length(const std::vector<int32_t>& batch_offsets, int32_t batch_id) {
  // Adding 1 to the id, not subtracting 1 from the size, keeps this test right for empty offsets.
  if (batch_id < 0 || size_t(batch_id) + 1 >= batch_offsets.size()) return 0;
  return batch_offsets[size_t(batch_id) + 1] - batch_offsets[size_t(batch_id)];
}

Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> v1_range_to_batches(
    const std::vector<int32_t>& offsets, uint64_t start, uint64_t end) {
  const int64_t last = offsets.empty() ? 0 : offsets.back();
  // A negative last offset must be refused before the cast, which would turn it into a huge bound
  // that lets nearly every end pass. Afterwards `end` is known to fit in 32 bits.
  if (offsets.empty() || last < 0 || uint64_t(last) < end)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("Range {}..{} is out of bounds {}", start, end, last)));
  // The last batch that starts at or before `start`: empty batches ending there are passed.
  auto it = std::upper_bound(offsets.begin(), offsets.end(), int64_t(start),
                             [](int64_t v, int32_t o) { return v < o; });
  // Steps back from the first offset above `start`. With offsets 0, 3, 3, 7 and start 3 that is
  // index 3, so b is 2 and the empty batch 1 is skipped.
  size_t b = it == offsets.begin() ? 0 : size_t(it - offsets.begin()) - 1;
  std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>> pieces;
  // Offsets 0, 3, 7 and range 2..5 give rows 2..3 of batch 0 and rows 0..2 of batch 1.
  for (; b + 1 < offsets.size() && int64_t(offsets[b]) < int64_t(end); ++b) {
    const int64_t first = offsets[b];
    const int64_t from = std::max<int64_t>(int64_t(start) - first, 0);
    const int64_t to = std::min<int64_t>(offsets[b + 1], int64_t(end)) - first;
    // Stored offsets that go backwards would give a piece that ends before it starts.
    if (to < from)
      return std::unexpected(
          quarn_core::io_error_from_message(fmt::format("batch offsets decrease at batch {}", b)));
    pieces.push_back({int32_t(b), {uint64_t(from), uint64_t(to)}});
  }
  return pieces;
}

Result<Metadata> v1_metadata_from_pb(const ::quarn::file::Metadata& message) {
  Metadata metadata;
  metadata.manifest_position = message.manifest_position();
  metadata.batch_offsets.assign(message.batch_offsets().begin(), message.batch_offsets().end());
  metadata.page_table_position = message.page_table_position();
  if (message.has_statistics()) {
    const auto& stats = message.statistics();
    QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema, fields_from_pb(stats.schema()));
    metadata.statistics = StatisticsMetadata{std::move(schema),
                                             {stats.fields().begin(), stats.fields().end()},
                                             stats.page_table_position()};
  }
  return metadata;
}

::quarn::file::Metadata metadata_to_pb(const Metadata& metadata) {
  ::quarn::file::Metadata message;
  // An absent position is stored as 0 and reads back as a present 0.
  message.set_manifest_position(metadata.manifest_position.value_or(0));
  for (int32_t offset : metadata.batch_offsets) message.add_batch_offsets(offset);
  message.set_page_table_position(metadata.page_table_position);
  if (metadata.statistics) {
    auto* stats = message.mutable_statistics();
    *stats->mutable_schema() = fields_to_pb(metadata.statistics->schema.fields);
    for (int32_t id : metadata.statistics->fields) stats->add_fields(id);
    stats->set_page_table_position(metadata.statistics->page_table_position);
  }
  return message;
}

Result<uint64_t> write_metadata(quarn_io::Writer& writer, const Metadata& metadata) {
  return quarn_io::write_framed_message(writer, metadata_to_pb(metadata));
}

Result<Metadata> locate_and_read_metadata(quarn_io::Reader& reader) {
  QUARN_ASSIGN_OR_RETURN(auto message,
                         quarn_io::read_tail_message<::quarn::file::Metadata>(reader));
  return v1_metadata_from_pb(message);
}

}  // namespace quarn_file
