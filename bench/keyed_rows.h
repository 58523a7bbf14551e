#pragma once

// The rows of the benchmarks that race SQLite on keyed lookups and upserts: `id` (a
// 32-digit hexadecimal text, the key), `caption` (Utf8) and `size` (Int64), held as plain
// vectors so that both sides receive the same values.

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sqlite_peer.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"

namespace bench {

inline columnar::SchemaRef keyed_rows_schema() {
  return columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::utf8(), /*nullable=*/false),
       columnar::Field::make("caption", columnar::DataType::utf8()),
       columnar::Field::make("size", columnar::DataType::int64())});
}

struct KeyedRows {
  std::vector<std::string> ids, captions;
  std::vector<int64_t> sizes;

  void add(std::string id, std::string caption, int64_t size) {
    ids.push_back(std::move(id));
    captions.push_back(std::move(caption));
    sizes.push_back(size);
  }
  int64_t size() const { return int64_t(ids.size()); }

  // Rows [start, start + n) as one batch of `keyed_rows_schema`.
  columnar::RecordBatchRef batch(int64_t start, int64_t n) const {
    std::vector<std::string_view> id(ids.begin() + start, ids.begin() + start + n);
    std::vector<std::string_view> caption(captions.begin() + start, captions.begin() + start + n);
    std::vector<int64_t> size(sizes.begin() + start, sizes.begin() + start + n);
    auto made = columnar::RecordBatch::make(
        keyed_rows_schema(), {columnar::StringArray::from(id), columnar::StringArray::from(caption),
                              columnar::Int64Array::from(std::move(size))});
    if (!made) {
      fmt::print(stderr, "keyed rows: {}\n", made.error().to_string());
      std::abort();
    }
    return std::move(*made);
  }

  // Table `t` of the same columns in `db`, holding every row, written in one transaction.
  void write_sqlite_table(SqliteDb& db) const {
    db.exec("CREATE TABLE t (id TEXT NOT NULL, caption TEXT, size INTEGER)");
    db.exec("BEGIN");
    {
      SqliteStatement insert(db.get(), "INSERT INTO t VALUES (?, ?, ?)");
      for (size_t i = 0; i < ids.size(); ++i) {
        insert.bind(1, ids[i]);
        insert.bind(2, captions[i]);
        insert.bind(3, sizes[i]);
        insert.run();
      }
    }
    db.exec("COMMIT");
  }
};

}  // namespace bench
