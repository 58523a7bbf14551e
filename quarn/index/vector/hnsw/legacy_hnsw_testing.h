/*
 * Trains a small index in memory and writes it out as a pair of files. Training yields a
 * Layout02Index that tests may alter before they pass it to the writing function. That function
 * walks the partitions twice in the same order, once for the graphs and once for ids and codes, so
 * that a partition number means the same rows in both files. Each file is built from batches and
 * metadata entries, then the framed IVF model, then the finishing step. A failed batch write is
 * returned as an error, while most other results are unwrapped on the spot with value().
 */
#pragma once

// Layout-0.2 IVF-HNSW index files for tests: `index.idx` (the graph rows of every partition,
// "quarn:index", "quarn:ivf" and optionally "quarn:ivf:partition") and `auxiliary.idx`
// (row ids and row-major codes, "quarn:index", "quarn:ivf", "quarn:pq" with its framed
// codebook or "quarn:sq"), written as self-describing legacy-layout files under
// `_indices/<uuid>/` of a dataset; and such an index trained over given float vectors.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/random.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/writer.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/kmeans.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/dataset.h"

namespace quarn::testing {

// Ids, codes and graph describe the same rows in the same order. `codes` holds the number of row
// ids times the code width: 75 rows with 4 sub-vectors take 300 bytes.
struct Layout02Partition {
  std::vector<std::uint64_t> row_ids;
  std::vector<std::uint8_t> codes;  // row-major, the code width per row
  columnar::RecordBatchRef graph;   // `hnsw_to_batch`; null for a partition without rows
};

// The centroids need one row per partition, and the quantizer must be the one that produced the
// codes. Nothing here checks either, nor whether `type` suits the quantizer, so tests can write
// mismatched files on purpose.
struct Layout02Index {
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  quarn_index::QuantizerKind quantizer;  // product or scalar
  quarn_linalg::DistanceType distance = quarn_linalg::DistanceType::L2;
  std::string type = "IVF_HNSW_PQ";
  // When false, the "quarn:ivf:partition" entry is left out and everything else is written as
  // usual.
  bool with_partition_metadata = true;
  std::vector<Layout02Partition> partitions;
};

inline std::unique_ptr<quarn_file::FileWriter> layout02_writer(const Dataset& dataset,
                                                               const objstore::Path& path,
                                                               const columnar::SchemaRef& schema) {
  quarn_core::Schema engine = quarn_core::schema_from_arrow(*schema).value();
  // Field ids are assigned after the conversion and before the writer takes the schema over.
  quarn_core::schema_assign_field_ids(engine);
  return quarn_file::FileWriter::create(*dataset.object_store, path, std::move(engine)).value();
}

// The model goes into the file body, and the metadata records only where it starts: a message at
// 4096 gives {"pb_position":4096}. Call this once all partitions are added to the model and before
// the file is finished.
inline void layout02_frame_model(quarn_file::FileWriter& writer, const quarn_index::IvfModel& ivf) {
  const std::uint64_t at =
      writer.write_framed_message(quarn_index::ivf_model_to_pb(ivf).value()).value();
  writer.add_schema_metadata_entry("quarn:ivf", "{\"pb_position\":" + std::to_string(at) + "}");
}

inline void layout02_finish(quarn_file::FileWriter& writer, const columnar::SchemaRef& schema) {
  // A file that received no rows, as when every partition is empty, gets one batch of zero rows
  // before it is closed.
  if (writer.metadata().len() == 0) {
    const columnar::RecordBatchRef empty = columnar::RecordBatch::make_empty(schema);
    writer.write(std::span(&empty, 1)).value();
  }
  writer.finish().value();
}

inline quarn_core::Result<void> write_layout02_index(const Dataset& dataset, std::string_view uuid,
                                                     const Layout02Index& index) {
  // Exactly one of these pointers is expected to be set. Below, a null `pq` is taken to mean a
  // scalar quantizer, so the index must hold one of the two.
  const auto* pq = std::get_if<quarn_index::ProductQuantizer>(&index.quantizer);
  const auto* sq = std::get_if<quarn_index::ScalarQuantizer>(&index.quantizer);
  const std::string distance(quarn_linalg::to_string(index.distance));

  // index.idx
  const columnar::SchemaRef graph_schema = quarn_index::hnsw_graph_schema();
  auto graphs =
      layout02_writer(dataset, quarn_index::vector_index_file(dataset.base, uuid), graph_schema);
  quarn_index::IvfModel ivf;
  ivf.centroids = index.centroids;
  nlohmann::json metadata = nlohmann::json::array();
  for (const Layout02Partition& partition : index.partitions) {
    // An empty partition writes no batch but still adds a length of 0 and a metadata entry. Both
    // lists are indexed by partition number, so skipping it would shift each partition that
    // follows.
    if (!partition.graph || partition.graph->num_rows() == 0) {
      quarn_index::ivf_model_add_partition(ivf, 0);
      quarn_index::HnswMetadata empty;
      empty.level_offsets.assign(7, 0);
      metadata.push_back(nlohmann::json::parse(quarn_index::hnsw_metadata_to_json(empty).value()));
      continue;
    }
    // The batch carries its own "quarn:hnsw" metadata. It is stripped so that the batch matches
    // the file's plain schema, and the value is collected in the JSON array below.
    const auto stripped = partition.graph->with_metadata({});
    QUARN_TRY(graphs->write(std::span(&stripped, 1)));
    // Lengths in this model count graph rows, whereas the auxiliary file's model counts vectors.
    // The two numbers come from different places and shouldn't be swapped.
    quarn_index::ivf_model_add_partition(ivf,
                                         static_cast<std::uint32_t>(partition.graph->num_rows()));
    metadata.push_back(nlohmann::json::parse(
        *quarn_index::metadata_value(partition.graph->schema()->metadata(), "quarn:hnsw")));
  }
  graphs->add_schema_metadata_entry(
      "quarn:index", nlohmann::json{{"type", index.type}, {"distance_type", distance}}.dump());
  if (index.with_partition_metadata)
    graphs->add_schema_metadata_entry("quarn:ivf:partition", metadata.dump());
  layout02_frame_model(*graphs, ivf);
  layout02_finish(*graphs, graph_schema);

  // auxiliary.idx
  const std::size_t width = pq ? pq->num_sub_vectors : sq->dim;
  const auto item = columnar::Field::make("item", columnar::DataType::uint8(), true);
  const columnar::SchemaRef schema = columnar::Schema::make(
      {columnar::Field::make("_rowid", columnar::DataType::uint64(), true),
       columnar::Field::make(
           pq ? "__pq_code" : "__sq_code",
           columnar::DataType::fixed_size_list(item, static_cast<std::int32_t>(width)), false)});
  auto stored =
      layout02_writer(dataset, quarn_index::vector_auxiliary_file(dataset.base, uuid), schema);
  stored->add_schema_metadata_entry(
      "quarn:index",
      nlohmann::json{{"type", pq ? "PQ" : "SQ"}, {"distance_type", distance}}.dump());
  if (pq) {
    // The codebook is written first, because the "quarn:pq" entry has to name the position at
    // which it landed.
    const std::uint64_t at =
        stored
            ->write_framed_message(quarn_index::tensor_from_fixed_size_list(*pq->codebook).value())
            .value();
    stored->add_schema_metadata_entry(
        "quarn:pq",
        quarn_index::pq_metadata_to_json(*pq, quarn_index::PQMetadataArgs{at, false})->dump());
  } else {
    stored->add_schema_metadata_entry("quarn:sq", quarn_index::sq_metadata_to_json(*sq).dump());
  }
  // This model gets no centroids; it only records how many rows each partition has in the
  // auxiliary file.
  quarn_index::IvfModel stored_ivf;
  for (const Layout02Partition& partition : index.partitions) {
    // The length is added before the empty check, so that an empty partition keeps its number here
    // as it does in the index file.
    quarn_index::ivf_model_add_partition(stored_ivf,
                                         static_cast<std::uint32_t>(partition.row_ids.size()));
    if (partition.row_ids.empty()) continue;
    // The arrays take over the vectors they are given, so codes and ids are copied to leave the
    // caller's index unchanged.
    auto codes = quarn_index::fixed_size_list_from_values(
                     columnar::UInt8Array::from(std::vector<std::uint8_t>(partition.codes)),
                     static_cast<std::int32_t>(width))
                     .value();
    auto batch =
        columnar::RecordBatch::make(
            schema,
            {columnar::UInt64Array::from(std::vector<std::uint64_t>(partition.row_ids)), codes},
            static_cast<std::int64_t>(partition.row_ids.size()))
            .value();
    QUARN_TRY(stored->write(std::span(&batch, 1)));
  }
  layout02_frame_model(*stored, stored_ivf);
  layout02_finish(*stored, schema);
  return {};
}

// An IVF_HNSW_PQ index over `vectors` (rows of `dim` floats, row i with id `row_ids[i]`):
// trained centroids, an m-sub-vector 8-bit quantizer of the residuals (of the normalised
// vectors for cosine), one graph per partition over its raw (normalised) vectors.
struct Layout02Built {
  Layout02Index index;
  std::vector<std::uint32_t> assigned;  // the partition of every row
};
// `vectors` should hold whole rows, and `row_ids` at least one id per row. A partition that
// attracts no rows stays in the result with empty lists and a null graph.
inline Layout02Built train_layout02_pq_index(std::span<const float> vectors,
                                             std::span<const std::uint64_t> row_ids,
                                             std::size_t dim, std::size_t num_partitions,
                                             std::size_t m, quarn_linalg::DistanceType metric,
                                             quarn_index::HnswBuildParams params = {},
                                             std::uint64_t seed = 7) {
  using quarn_linalg::DistanceType;
  const std::size_t rows = vectors.size() / dim;
  std::vector<float> data(vectors.begin(), vectors.end());
  if (metric == DistanceType::Cosine) {
    // For unit vectors the squared L2 distance is 2 - 2cos, so a cosine of 0.5 gives 1.0 and both
    // measures rank alike. Cosine can therefore be handled as L2 from here on.
    data = quarn_linalg::normalize_vectors(std::span<const float>(data), dim).value();
  }
  const DistanceType coarse = metric == DistanceType::Cosine ? DistanceType::L2 : metric;
  // A fixed seed makes the centroid training draw the same random sequence on every run.
  base::Random random(seed);
  auto centroid_values =
      quarn_index::train_kmeans_sampled(std::span<const float>(data), dim, num_partitions, 20, 1,
                                        random, coarse, 256)
          .value();
  const auto centroids =
      quarn_index::fixed_size_list_from_values(centroid_values, static_cast<std::int32_t>(dim))
          .value();
  // A view into the centroid array, not a copy, so it depends on `centroids` staying alive.
  const auto c = quarn_index::vector_values<float>(*centroids);
  Layout02Built built;
  built.assigned.resize(rows);
  std::vector<float> residuals(data.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row(data.data() + r * dim, dim);
    // A row for which no partition can be computed goes to partition 0, which keeps every
    // assignment a valid index.
    built.assigned[r] = quarn_index::compute_partition(c, row, coarse).value_or(0);
    for (std::size_t j = 0; j < dim; ++j) {
      // The quantizer learns what is left after the centroid is subtracted: 0.7 against a centroid
      // value of 0.5 leaves 0.2. For dot product the row is kept whole.
      residuals[r * dim + j] =
          metric == DistanceType::Dot ? row[j] : row[j] - c[built.assigned[r] * dim + j];
    }
  }
  const auto residual_list = quarn_index::fixed_size_list_from_values(
                                 columnar::Float32Array::from(std::vector<float>(residuals)),
                                 static_cast<std::int32_t>(dim))
                                 .value();
  quarn_index::PQBuildParams pq_params;
  pq_params.num_sub_vectors = m;
  // With 8 bits each sub-vector code fills one byte. The slicing by `m` below and the code width
  // in the writer both rely on this.
  pq_params.num_bits = 8;
  pq_params.max_iters = 20;
  pq_params.kmeans_redos = 1;
  pq_params.sample_rate = 64;
  quarn_index::ProductQuantizer pq = quarn_index::pq_build(*residual_list, pq_params).value();
  // The quantizer works with the replaced metric, L2 for cosine, while the index keeps the
  // requested one, which is what the files name.
  pq.distance_type = coarse;
  const auto codes = quarn_index::pq_quantize(pq, *residual_list).value();
  const auto code_bytes = quarn_index::vector_values<std::uint8_t>(*codes);
  built.index.centroids = centroids;
  built.index.quantizer = pq;
  built.index.distance = metric;
  built.index.partitions.resize(num_partitions);
  std::vector<std::vector<float>> raw(num_partitions);
  for (std::size_t r = 0; r < rows; ++r) {
    Layout02Partition& partition = built.index.partitions[built.assigned[r]];
    // Row r owns the bytes from r * m: with 4 sub-vectors row 10 has bytes 40 to 43. Codes, id and
    // raw vector are appended in the same pass, which keeps their order equal within the
    // partition.
    partition.codes.insert(partition.codes.end(), code_bytes.begin() + r * m,
                           code_bytes.begin() + (r + 1) * m);
    partition.row_ids.push_back(row_ids[r]);
    raw[built.assigned[r]].insert(raw[built.assigned[r]].end(), data.begin() + r * dim,
                                  data.begin() + (r + 1) * dim);
  }
  for (std::size_t p = 0; p < num_partitions; ++p) {
    // The graph stays null here, which the writer treats as a partition without rows.
    if (raw[p].empty()) continue;
    auto list = quarn_index::fixed_size_list_from_values(
                    columnar::Float32Array::from(std::move(raw[p])), static_cast<std::int32_t>(dim))
                    .value();
    // The graph is built over full vectors rather than codes, so its links don't depend on the
    // quantizer.
    auto graph = quarn_index::hnsw_build(params, list, coarse).value();
    built.index.partitions[p].graph = quarn_index::hnsw_to_batch(*graph).value();
  }
  return built;
}

}  // namespace quarn::testing
