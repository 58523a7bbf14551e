#pragma once

// What the benchmarks that read data files whole share: a full read of one file through the
// file reader, and the raw bound of reading the same file with pread(2).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn-file/v2/reader.h"
#include "quarn-io/scheduler.h"

namespace bench {

// Every row of the data file at `path`, read in batches of `batch_size`; the row count, or
// -1 when a batch fails to decode.
inline int64_t read_file_rows(quarn_io::ScanScheduler& scan, const quarn_io::Path& path,
                              uint32_t batch_size) {
  auto reader = quarn_file::v2::open_file_reader(scan.open_file(path, 0).value(), std::nullopt,
                                                 nullptr, {}, {})
                    .value();
  auto stream =
      reader->read_stream(quarn_core::ReadBatchParams::range_full(), batch_size, 16, "").value();
  int64_t rows = 0;
  while (auto item = stream.stream.next()) {
    if (!item->has_value()) return -1;
    rows += (**item)->num_rows();
  }
  return rows;
}

// Reads the local file at `path` to its end in pread(2) requests of `block`'s size (1 MiB
// where the benchmarks compare), into `block`.
inline void pread_whole_file(const std::string& path, std::vector<char>& block) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n <= 0) break;
    at += n;
  }
  ::close(fd);
  benchmark::DoNotOptimize(block.data());
}

}  // namespace bench
