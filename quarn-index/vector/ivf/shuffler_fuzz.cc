// Arbitrary bytes as a precomputed shuffle buffer (first byte even) or as a sorted chunk
// file (odd): the chunk job, the read-back and the merge may refuse them, never crash.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "quarn-file/reader.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-io/object_store.h"

namespace {

// Partitions are asked for from 0 upwards, because the merge refuses a stream whose partitions
// fall behind the one asked for. A refusal at opening or at a partition just ends the run.
void drain_and_merge(quarn_index::BatchStream stream, std::uint32_t partitions) {
  std::vector<quarn_index::PeekableBatchStream> streams;
  streams.emplace_back(std::move(stream));
  auto heap = quarn_index::open_shuffled_partition_merge(streams);
  if (!heap) return;
  std::vector<columnar::ArrayRef> row_ids, codes;
  for (std::uint32_t p = 0; p < partitions; ++p) {
    if (!quarn_index::gather_shuffled_partition(*heap, streams, p, "__pq_code", row_ids, codes))
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created once per process and shared by later inputs, so each run truncates and rewrites the
  // file under its name.
  static const auto folder = quarn_index::TempFolder::create("ivf-shuffler-fuzz").value();
  // The first two bytes are read as a header below; an input of exactly two leaves an empty file.
  if (size < 2) return 0;
  const bool chunk_file = (data[0] & 1) != 0;
  // Gives 1 to 16, never zero: a byte of 16 yields 1, a byte of 255 yields 16.
  const std::uint32_t partitions = 1 + data[1] % 16;
  const std::string name = chunk_file ? "sorted_0.quarn" : "u.quarn";
  {
    // The inner scope closes the file, so its bytes are flushed before it is opened for reading.
    std::ofstream out(folder->path() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  const objstore::Path path = folder->store_path().child(name);
  if (chunk_file) {
    auto stream = quarn_index::open_shuffled_chunk_stream(path, nullptr);
    if (stream) drain_and_merge(std::move(*stream), partitions);
    return 0;
  }
  auto reader = quarn_file::open_self_described_legacy_file(*quarn_io::local_store(), path);
  // Stops here before a count of zero or less could be cast to unsigned.
  if (!reader || (*reader)->num_batches() <= 0) return 0;
  auto shuffler = quarn_index::new_ivf_shuffler(partitions, folder->store_path(), std::nullopt);
  if (!shuffler) return 0;
  shuffler->unsorted_buffers = {name};
  const auto batches = static_cast<std::uint64_t>((*reader)->num_batches());
  const std::uint64_t counts[] = {batches};
  auto written = quarn_index::write_sorted_shuffle_chunks(*shuffler, counts, 0, batches, batches);
  // Without a name there is no chunk file to read back, as when no row was left to write.
  if (!written || !*written) return 0;
  auto stream =
      quarn_index::open_shuffled_chunk_stream(folder->store_path().child(**written), nullptr);
  if (stream) drain_and_merge(std::move(*stream), partitions);
  return 0;
}
