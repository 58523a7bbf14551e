#pragma once

// The image table `img_idx`: everything the program knows about pictures, one row per
// picture file, in the database of the data folder's `db` folder.
//
// `img_idx_schema()` is immutable and built once, safely against concurrent first callers.
// An `ImageDb` is a shared handle; the table behind it is safe for concurrent use.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/type.h"
#include "quarndb/column_definitions.h"
#include "quarndb/table.h"
#include "src/error.h"

namespace zelvo_client {

inline constexpr std::string_view kImageTableName = "img_idx";
inline constexpr int32_t kEmbeddingDimension = 768;

// The nine fields of `img_idx`: id, name, path, root, sign, thumbnail (Utf8), idxed
// (Boolean), desc (nullable Utf8) and embedding (nullable FixedSizeList of 768 nullable
// Float32 items named "item"); no metadata.
const columnar::SchemaRef& img_idx_schema();
#define IMG_IDX_SCHEMA (::zelvo_client::img_idx_schema())

// One row as it is built before it is written. `embedding`, when present, holds 768
// values, and `idxed` is true exactly when it is present.
struct ImgIdxRow {
  std::string id;
  std::string name;
  std::string path;
  std::string root;
  std::string sign;
  std::string thumbnail;
  std::optional<std::string> desc;
  std::optional<std::vector<float>> embedding;
  bool idxed = false;
};

// The open image table and the (always empty) embedding registry it is used with.
struct ImageDb {
  quarndb::TableRef table;
  std::shared_ptr<quarndb::EmbeddingRegistry> embedding_registry;
};

// Opens `img_idx` in `$HOME/.zelvo/db`, or creates it empty with a B-tree index on `id`.
// Only the name decides: an existing table is opened unchanged. A failure to build the
// index leaves the created table behind, and the next call opens it without the index.
Result<ImageDb> open_db();

}  // namespace zelvo_client
