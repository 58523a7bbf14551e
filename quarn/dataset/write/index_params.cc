/*
 * Maps a scalar index kind to the engine's code and renders the stages of a vector index build as
 * text. The rendering goes from `build_stages_debug` through one `stage_debug` overload per stage
 * type, with `optional_debug` supplying the Some/None form for optional fields. Large arrays are
 * shown by shape or length, not by their values.
 */
#include "quarn/dataset/write/index_params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn {

quarn_index::EngineIndexType ScalarIndexParams::index_type() const {
  using quarn_index::EngineIndexType;
  // Tested first because the switch dereferences the optional, which must hold a value.
  if (!kind_) return EngineIndexType::BTree;
  switch (*kind_) {
    case ScalarIndexKind::Bitmap:
      return EngineIndexType::Bitmap;
    case ScalarIndexKind::LabelList:
      return EngineIndexType::LabelList;
    case ScalarIndexKind::NGram:
      return EngineIndexType::NGram;
    case ScalarIndexKind::Inverted:
      return EngineIndexType::Inverted;
    case ScalarIndexKind::BTree:
      // Leaves the switch for the shared return below. With no default case, a compiler that warns
      // about unhandled enumerators can point out a kind added later.
      break;
  }
  return EngineIndexType::BTree;
}

}  // namespace quarn

namespace quarn {
namespace {

// `render` runs only when there is a value, so it may use its argument freely. A prefetch distance
// of 2 gives "Some(2)", an unset one "None".
template <class T>
std::string optional_debug(const std::optional<T>& value, auto&& render) {
  return value ? fmt::format("Some({})", render(*value)) : std::string("None");
}

std::string stage_debug(const IvfBuildParams& p) {
  // Prints the dimension and the row count: 16 centroids of 128 values each give
  // "Some(FixedSizeListArray<128>[16 rows])".
  const std::string centroids = p.centroids
                                    ? fmt::format("Some(FixedSizeListArray<{}>[{} rows])",
                                                  p.centroids->list_size(), p.centroids->length())
                                    : std::string("None");
  const std::string file =
      optional_debug(p.precomputed_partitions_file,
                     [](const std::string& uri) { return fmt::format("\"{}\"", uri); });
  const std::string buffers = optional_debug(
      p.precomputed_shuffle_buffers, [](const quarn_index::PrecomputedShuffleBuffers& b) {
        // The join separator closes one quote and opens the next, while the outer pair is in the
        // format string: folder "tmp" with files a and b gives ("tmp", ["a", "b"]).
        return fmt::format("(\"{}\", [\"{}\"])", b.folder.as_str(), fmt::join(b.files, "\", \""));
      });
  const std::string options =
      optional_debug(p.storage_options, [](const quarn_io::StorageOptionsMap& map) {
        std::vector<std::string> entries;
        for (const auto& [key, value] : map)
          entries.push_back(fmt::format("\"{}\": \"{}\"", key, value));
        return fmt::format("{{{}}}", fmt::join(entries, ", "));
      });
  // Doubled braces print as single ones. The arguments are matched by position, so a new field
  // needs its placeholder and its argument at the same place in both lists.
  return fmt::format(
      "Ivf(IvfBuildParams {{ num_partitions: {}, max_iters: {}, centroids: {}, sample_rate: {}, "
      "precomputed_partitions_file: {}, precomputed_shuffle_buffers: {}, "
      "shuffle_partition_batches: {}, shuffle_partition_concurrency: {}, use_residual: {}, "
      "storage_options: {} }})",
      p.num_partitions, p.max_iters, centroids, p.sample_rate, file, buffers,
      p.shuffle_partition_batches, p.shuffle_partition_concurrency, p.use_residual, options);
}

std::string stage_debug(const quarn_index::HnswBuildParams& p) {
  return fmt::format(
      "Hnsw(HnswBuildParams {{ max_level: {}, m: {}, ef_construction: {}, prefetch_distance: {} "
      "}})",
      p.max_level, p.m, p.ef_construction,
      optional_debug(p.prefetch_distance, [](uint64_t d) { return std::to_string(d); }));
}

std::string stage_debug(const quarn_index::PQBuildParams& p) {
  return fmt::format(
      "PQ(PQBuildParams {{ num_sub_vectors: {}, num_bits: {}, max_iters: {}, kmeans_redos: {}, "
      "codebook: {}, sample_rate: {} }})",
      p.num_sub_vectors, p.num_bits, p.max_iters, p.kmeans_redos,
      optional_debug(p.codebook,
                     [](const columnar::ArrayRef& values) {
                       // Type and length stand in for the codebook, whose values would swamp the
                       // line.
                       return fmt::format("{}[{} values]", values->type().to_string(),
                                          values->length());
                     }),
      p.sample_rate);
}

std::string stage_debug(const quarn_index::SQBuildParams& p) {
  return fmt::format("SQ(SQBuildParams {{ sample_rate: {}, num_bits: {} }})", p.sample_rate,
                     p.num_bits);
}

}  // namespace

std::string build_stages_debug(const std::vector<BuildStage>& stages) {
  std::vector<std::string> parts;
  for (const BuildStage& stage : stages) {
    // Overload resolution picks the renderer for the type the variant holds, so a stage type
    // without a matching `stage_debug` fails to compile. No stages at all give "[]".
    parts.push_back(std::visit([](const auto& p) { return stage_debug(p); }, stage));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace quarn
