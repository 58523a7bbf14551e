#pragma once

// What the benchmarks of the growing library share: a batch of rows as the indexing
// routine writes them (random 768-float embeddings), and its upsert keyed on `path`.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-sql/exec.h"
#include "quarndb/query_builder.h"
#include "src/image_table.h"
#include "src/index_images.h"
#include "src/path_utils.h"

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// An image table in a temporary home of its own (`HOME` is set to it), removed at the end.
struct LibraryHome {
  explicit LibraryHome(std::string_view name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) die("no temporary folder");
    path = pattern;
    setenv("HOME", pattern.c_str(), 1);
    auto opened = zelvo_client::open_db();
    if (!opened) die(zelvo_client::app_error_display(opened.error()));
    db = std::make_shared<zelvo_client::ImageDb>(std::move(*opened));
  }
  ~LibraryHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  LibraryHome(const LibraryHome&) = delete;
  LibraryHome& operator=(const LibraryHome&) = delete;
  std::filesystem::path db_folder() const { return path / ".zelvo" / "db"; }

  std::filesystem::path path;
  std::shared_ptr<zelvo_client::ImageDb> db;
};

// Rows `first` to `first + count - 1` of one picture folder.
inline std::vector<zelvo_client::ImgIdxRow> library_rows(size_t first, size_t count,
                                                         std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<zelvo_client::ImgIdxRow> rows;
  for (size_t n = first; n < first + count; ++n) {
    zelvo_client::ImgIdxRow row;
    row.id = zelvo_client::new_hex_id();
    row.name = fmt::format("{}.jpg", n);
    row.path = fmt::format("/home/u/pictures/{:07}.jpg", n);
    row.root = "/home/u/pictures";
    row.sign = fmt::format("{:064}", n);
    row.thumbnail = "/home/u/.zelvo/thumbnails/f/" + row.id + ".jpg";
    row.desc = "a picture";
    row.embedding.emplace(zelvo_client::kEmbeddingDimension);
    for (float& x : *row.embedding) x = normal(random);
    row.idxed = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The merge insert of `upsert_rows`, without its upkeep.
inline void upsert_library_rows(const zelvo_client::ImageDb& db,
                                const std::vector<zelvo_client::ImgIdxRow>& rows) {
  auto batch = zelvo_client::img_idx_batch(rows);
  if (!batch) die(zelvo_client::app_error_display(batch.error()));
  quarndb::MergeInsertBuilder merge = quarndb::new_merge_insert_builder(db.table, "path");
  merge.update_when_matched().insert_when_not_matched();
  auto merged = merge.execute(quarn_sql::one_batch_reader(std::move(*batch)));
  if (!merged) die(merged.error().to_string());
}

}  // namespace bench
