#pragma once

// What the benchmarks that write image-table rows share: the rows themselves, and the raw
// bound of writing as many bytes to a local file.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"

namespace bench {

inline columnar::ArrayRef strings(const std::vector<std::string>& values, bool with_nulls) {
  std::vector<std::optional<std::string_view>> views;
  views.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    views.push_back(with_nulls && values[i].empty() ? std::nullopt
                                                    : std::optional<std::string_view>(values[i]));
  return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
}

// `rows` rows of the image table's stored columns in batches of 1,024 rows: hexadecimal ids,
// picture paths and names, every third row indexed, a quarter without a description, and
// one missing vector per batch.
inline std::vector<columnar::RecordBatchRef> image_table_batches(int64_t rows) {
  constexpr int32_t kDim = 768;
  constexpr int64_t kBatchRows = 1024;
  static const char* const kWords[] = {"beach", "sunset", "dog",  "mountain", "city",
                                       "night", "family", "snow", "forest",   "river"};
  std::vector<columnar::RecordBatchRef> out;
  for (int64_t start = 0; start < rows; start += kBatchRows) {
    const int64_t n = std::min(kBatchRows, rows - start);
    std::vector<std::string> ids, paths, names, descs;
    std::vector<char> flags(static_cast<size_t>(n));
    std::vector<float> items(static_cast<size_t>(n) * kDim);
    std::vector<uint8_t> valid(static_cast<size_t>((n + 7) / 8), 0xff);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t row = start + i;
      ids.push_back(fmt::format("{:016x}", uint64_t(row) * 0x9e3779b97f4a7c15ull));
      names.push_back(fmt::format("IMG_{:05}.jpg", row));
      paths.push_back(fmt::format("/home/user/Pictures/{}/{:02}/{}", 2015 + row % 10, row % 12 + 1,
                                  names.back()));
      // A quarter of the rows have no description yet.
      if (row % 4 != 0)
        descs.push_back(fmt::format("a {} {} by the {}", kWords[row % 10], kWords[(row / 10) % 10],
                                    kWords[(row / 100) % 10]));
      else
        descs.emplace_back();
      flags[size_t(i)] = row % 3 == 0;
    }
    for (size_t i = 0; i < items.size(); ++i) items[i] = float((start * kDim + i) % 1000) / 7;
    valid[0] = 0xfe;  // one vector missing per batch
    auto idxed = columnar::BooleanArray::from(
        std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()));
    auto list =
        columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
    columnar::ArrayData parts = list->data();
    parts.nulls = columnar::Buffer::from_vector(std::move(valid));
    parts.null_count = columnar::kUnknownNullCount;
    auto embedding = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
    auto schema = std::make_shared<columnar::Schema>(
        columnar::Fields{columnar::Field::make("id", columnar::DataType::utf8(), false),
                         columnar::Field::make("path", columnar::DataType::utf8(), false),
                         columnar::Field::make("name", columnar::DataType::utf8(), false),
                         columnar::Field::make("idxed", idxed->type(), false),
                         columnar::Field::make("desc", columnar::DataType::utf8(), true),
                         columnar::Field::make("embedding", embedding->type(), true)});
    out.push_back(columnar::RecordBatch::make(
                      schema, {strings(ids, false), strings(paths, false), strings(names, false),
                               idxed, strings(descs, true), embedding})
                      .value());
  }
  return out;
}

// One pass of `bytes` bytes written with pwrite(2) in 1 MiB requests, then a close without
// fsync; the seconds it took.
inline double raw_write_seconds(const std::string& path, size_t bytes) {
  std::vector<char> block(1 << 20, 7);
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; done < bytes;) {
    const size_t n = std::min(block.size(), bytes - done);
    if (::pwrite(fd, block.data(), n, off_t(done)) != ssize_t(n)) break;
    done += n;
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
