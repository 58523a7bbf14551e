/*
 * Gives the default bodies of the storage and scorer interfaces: batch scoring makes one virtual
 * distance call per row, and scoring a whole partition builds a query scorer and asks it for len()
 * rows. A metadata lookup and a cache prefetch helper stand beside them.
 */
#include "quarn-index/vector/storage.h"

namespace quarn_index {

std::vector<float> DistanceScorer::distance_all(std::size_t rows) const {
  std::vector<float> distances(rows);
  for (std::size_t i = 0; i < rows; ++i) distances[i] = distance(i);
  return distances;
}

void DistanceScorer::distances(std::span<const std::uint32_t> ids, std::span<float> out) const {
  // Two rows ahead: far enough for a row's lines to arrive while the one before is scored.
  constexpr std::size_t kAhead = 2;
  // With five ids, steps 0, 1 and 2 prefetch entries 2, 3 and 4, and the last two steps have
  // nothing left to prefetch.
  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (j + kAhead < ids.size()) prefetch(ids[j + kAhead]);
    out[j] = distance(ids[j]);
  }
}

quarn_core::Result<DistanceScorerPtr> PartitionStorage::row_scorer(std::size_t) const {
  return std::unexpected(quarn_core::QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError("this storage has no row scorer"))));
}

quarn_core::Result<void> PartitionStorage::distances_into(const columnar::Array& query,
                                                          std::vector<float>& out) const {
  // An error returns here, before out is assigned, so the caller's old contents survive it.
  QUARN_ASSIGN_OR_RETURN(DistanceScorerPtr scorer, query_scorer(query));
  out = scorer->distance_all(len());
  return {};
}

const std::string* metadata_value(const columnar::Metadata& metadata, std::string_view key) {
  // The result points into the map's own entry, so it must not outlive metadata.
  const auto found = metadata.find(std::string(key));
  return found == metadata.end() ? nullptr : &found->second;
}

void prefetch_lines(const void* data, std::size_t bytes) {
  const auto* first = static_cast<const char*>(data);
  // 130 bytes give prefetches at offsets 0, 64 and 128; zero bytes give none.
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(first + at);
}

}  // namespace quarn_index
