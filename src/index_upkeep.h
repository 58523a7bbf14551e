#pragma once

// Upkeep of the image table's vector index: once `img_idx` holds 256 rows, an IVF-PQ index
// on `embedding` (L2, training sample rate 256, at most 50 k-means iterations) is built,
// once; rows written afterwards are searched beside it by a flat scan.
//
// Runs are independent of one another and keep no state; several may run at once.

#include <memory>

#include "src/image_table.h"

namespace zelvo_client {

inline constexpr std::string_view kImageIdxLogTarget = "zelvo_client::image_idx";
inline constexpr uint64_t kVectorIndexMinRows = 256;
inline constexpr std::string_view kVectorIndexName = "embedding_idx";

// Counts the rows; below 256 stops; stops when the index exists; otherwise builds it and
// waits for the build. Yields nothing: a failure is one Error line under
// `zelvo_client::image_idx`, "check_or_build_idx error: " and the error's display text.
void check_or_build_idx(std::shared_ptr<ImageDb> db);

// Runs `check_or_build_idx` as a detached task on the caller's pool, or on a process-wide
// pool when the caller runs on none; returns at once.
void spawn_index_upkeep(std::shared_ptr<ImageDb> db);

}  // namespace zelvo_client
