/*
 * Turns an index uuid into one opened, searchable object. A cache hit ends the work before any
 * read; otherwise the last block of the index file yields a version, the version yields a layout,
 * and the layout picks one of three openers. For the protobuf layout the stage list is folded from
 * its end, so that the quantizer exists before the IVF index that wraps it. Each failing step
 * returns its error at once, which keeps the cache insertion at the end for complete objects.
 */
#include "quarn/index/vector/open.h"

#include <fmt/format.h>

#include <string>

#include "platform/base/log.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-io/object_reader.h"
#include "quarn/index/vector/hnsw/legacy_hnsw.h"
#include "quarn/index/vector/index_cache.h"
#include "quarn/index/vector/ivf/v2.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using quarn::index::pb::VectorIndexStage;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_linalg::DistanceType;

// The tensor form wins when both are present. The plain form is a flat run of floats cut into rows
// of the vector dimension: with dimension 4, 1024 floats become 256 rows.
Result<std::shared_ptr<const columnar::FixedSizeListArray>> pq_codebook(
    const quarn::index::pb::Pq& pq) {
  if (pq.has_codebook_tensor()) return quarn_index::tensor_to_fixed_size_list(pq.codebook_tensor());
  std::vector<float> values(pq.codebook().begin(), pq.codebook().end());
  return quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(std::move(values)),
                                                  static_cast<std::int32_t>(pq.dimension()));
}

// Builds the innermost object of a legacy index, a quantizer without rows of its own; an IVF stage
// met later in the walk wraps it.
Result<quarn_index::VectorIndexPtr> pq_template(const quarn::index::pb::Pq& stage,
                                                DistanceType metric_type) {
  QUARN_ASSIGN_OR_RETURN(auto codebook, pq_codebook(stage));
  quarn_index::ProductQuantizer pq;
  pq.num_bits = stage.num_bits();
  pq.num_sub_vectors = stage.num_sub_vectors();
  pq.dimension = stage.dimension();
  pq.codebook = std::move(codebook);
  // Between vectors of length 1 the squared L2 distance is 2 - 2cos, so it ranks them as cosine
  // does: cos 1 gives 0 and cos 0.5 gives 1. The index object still receives the original metric.
  pq.distance_type = metric_type == DistanceType::Cosine ? DistanceType::L2 : metric_type;
  // Every later read of codes and the codebook relies on this layout.
  QUARN_TRY(quarn_index::check_pq_layout(pq));
  return std::make_shared<const PQIndex>(std::move(pq), metric_type);
}

}  // namespace

std::string stage_list_debug(const quarn::index::pb::VectorIndex& message) {
  std::string out = "[";
  for (int i = 0; i < message.stages_size(); ++i) {
    if (i > 0) out += ", ";
    switch (message.stages(i).stage_case()) {
      case VectorIndexStage::kFlat:
        out += "Flat";
        break;
      case VectorIndexStage::kIvf:
        out += "Ivf";
        break;
      case VectorIndexStage::kPq:
        out += "Pq";
        break;
      case VectorIndexStage::kTransform:
        out += "Transform";
        break;
      case VectorIndexStage::kDiskAnn:
        out += "DiskAnn";
        break;
      case VectorIndexStage::STAGE_NOT_SET:
        out += "None";
        break;
    }
  }
  // A message without stages skips the loop and prints as "[]".
  return out + "]";
}

// The variable held carries the object built so far, and null means that no stage has built one
// yet. For [Ivf, Pq] the walk starts at Pq, which fills held, and then Ivf replaces it with an
// index around it. For [Pq, Ivf] the walk starts at Ivf, finds held null and fails.
Result<quarn_index::VectorIndexPtr> open_legacy_vector_index(
    const Dataset& dataset, std::string_view uuid, const quarn::index::pb::VectorIndex& message,
    quarn_io::ReaderPtr reader) {
  const int code = static_cast<int>(message.metric_type());
  // The range is checked before the cast, so that only 0 to 3 become a DistanceType. The cast goes
  // by number, so the message's metric enum and DistanceType must keep the same numbering.
  if (code < 0 || code >= 4) {
    return std::unexpected(
        quarn_core::io_error_from_message(fmt::format("unknown enumeration value {}", code)));
  }
  const auto metric_type = static_cast<DistanceType>(code);
  auto invalid_order = [&] {
    return index_error("Invalid vector index stages: " + stage_list_debug(message));
  };
  quarn_index::VectorIndexPtr held;
  for (int i = message.stages_size() - 1; i >= 0; --i) {
    const VectorIndexStage& stage = message.stages(i);
    switch (stage.stage_case()) {
      // These stages build nothing and are accepted at any position. A list of them alone leaves
      // held null and fails after the loop.
      case VectorIndexStage::STAGE_NOT_SET:
      case VectorIndexStage::kFlat:
        break;
      case VectorIndexStage::kPq: {
        // A quantizer has to be the first object built, so a Pq stage with another Pq or an Ivf
        // behind it in the list is refused.
        if (held) return invalid_order();
        QUARN_ASSIGN_OR_RETURN(held, pq_template(stage.pq(), metric_type));
        break;
      }
      case VectorIndexStage::kIvf: {
        if (!held) return invalid_order();
        QUARN_ASSIGN_OR_RETURN(quarn_index::IvfModel ivf, quarn_index::ivf_model_load(stage.ivf()));
        // The current held goes in as the inner index and the result takes its place. The reader
        // goes along because partition rows are read after opening.
        QUARN_ASSIGN_OR_RETURN(held, legacy_ivf_new(dataset.session, std::string(uuid),
                                                    std::move(ivf), reader, held, metric_type));
        break;
      }
      case VectorIndexStage::kTransform:
        // A transform adds no object but must stand before a stage that built one: [Transform,
        // Ivf, Pq] opens, while [Ivf, Pq, Transform] fails on its last stage, the first one
        // visited.
        if (!held) return invalid_order();
        break;
      case VectorIndexStage::kDiskAnn:
        return index_error("DiskANN support is removed from Quarn.");
    }
  }
  if (!held) return index_error("Invalid index stages: " + stage_list_debug(message));
  return held;
}

Result<quarn_index::VectorIndexPtr> open_vector_index(const Dataset& dataset,
                                                      std::string_view column,
                                                      std::string_view uuid) {
  if (quarn_index::VectorIndexPtr hit = cached_vector_index(*dataset.session, uuid)) {
    base::log_debug("quarn::index", "Found vector index in cache uuid: {}", uuid);
    return hit;
  }
  const quarn_io::Path path = quarn_index::vector_index_file(dataset.base, uuid);
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader,
                         quarn_io::open_object_reader(*dataset.object_store, path));
  // The version has to be known before anything else in the file can be interpreted, and it is
  // found from the last block alone.
  QUARN_ASSIGN_OR_RETURN(objstore::Bytes block, quarn_index::read_last_block(*reader));
  QUARN_ASSIGN_OR_RETURN(quarn_index::IndexVersion version,
                         quarn_index::read_index_version(block.view()));
  QUARN_ASSIGN_OR_RETURN(quarn_index::IndexLayout layout, quarn_index::index_layout_of(version));
  quarn_index::VectorIndexPtr index;
  switch (layout) {
    case quarn_index::IndexLayout::Protobuf: {
      QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Index message,
                             quarn_index::read_index_message(*reader));
      if (!message.has_vector_index()) {
        return std::unexpected(
            QuarnError::internal("Index proto was missing implementation field"));
      }
      // The message has been read by now, so the reader can be handed over to the object that will
      // load partitions through it.
      QUARN_ASSIGN_OR_RETURN(index, open_legacy_vector_index(dataset, uuid, message.vector_index(),
                                                             std::move(reader)));
      break;
    }
    case quarn_index::IndexLayout::Current: {
      // This opener takes the dataset, column and uuid rather than the reader, which served only
      // to find the version and is released on return.
      QUARN_ASSIGN_OR_RETURN(index, open_current_vector_index(dataset, column, uuid));
      break;
    }
    case quarn_index::IndexLayout::Legacy: {
      QUARN_ASSIGN_OR_RETURN(LegacyFileReaderPtr file,
                             quarn_file::open_self_described_legacy_reader(
                                 std::move(reader), &dataset.session->file_metadata_cache()));
      QUARN_ASSIGN_OR_RETURN(index, open_hnsw_vector_index(dataset, column, uuid, std::move(file)));
      break;
    }
  }
  cache_vector_index(*dataset.session, uuid, index);
  return index;
}

}  // namespace quarn
