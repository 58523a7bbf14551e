/*
 * Turns a legacy IVF_PQ index into its byte file through one page write per partition and one
 * closing call. The IVF model ties the steps together: each page write appends an offset and a row
 * count to it, and the closing call serialises the model inside the metadata. The pages must
 * therefore be recorded in that same model, in partition order, before the file is finished.
 * Errors go back to the caller as soon as they occur.
 */
#include "quarn/index/vector/ivf/legacy_file.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "quarn-index/vector/tensor.h"
#include "quarn-io/encodings/plain.h"
#include "quarn-io/framed.h"

namespace quarn {

using quarn_core::QuarnError;

Result<quarn::index::pb::Index> legacy_ivf_pq_metadata_to_pb(const LegacyIvfPqMetadata& metadata) {
  namespace pb = quarn::index::pb;
  pb::VectorIndex vector;
  vector.set_spec_version(kVectorIndexSpecVersion);
  vector.set_dimension(metadata.dimension);
  for (const pb::Transform& transform : metadata.transforms) {
    *vector.add_stages()->mutable_transform() = transform;
  }
  QUARN_ASSIGN_OR_RETURN(pb::Ivf ivf, quarn_index::ivf_model_to_pb(metadata.ivf));
  *vector.add_stages()->mutable_ivf() = std::move(ivf);
  pb::Pq& pq = *vector.add_stages()->mutable_pq();
  pq.set_num_bits(metadata.pq.num_bits);
  pq.set_num_sub_vectors(uint32_t(metadata.pq.num_sub_vectors));
  pq.set_dimension(uint32_t(metadata.pq.dimension));
  // A quantizer without a codebook still converts; its tensor field just stays unset.
  if (metadata.pq.codebook) {
    QUARN_ASSIGN_OR_RETURN(*pq.mutable_codebook_tensor(),
                           quarn_index::tensor_from_fixed_size_list(*metadata.pq.codebook));
  }
  // The metric is carried over by number, so the values of the two enums must agree, as with L2 at
  // 0 and Cosine at 1.
  vector.set_metric_type(pb::VectorMetricType(uint8_t(metadata.metric_type)));
  pb::Index index;
  index.set_name(metadata.name);
  index.add_columns(metadata.column);
  index.set_dataset_version(metadata.dataset_version);
  index.set_index_type(pb::VECTOR);
  *index.mutable_vector_index() = std::move(vector);
  return index;
}

Result<void> write_legacy_pq_page(quarn_io::ObjectWriter& writer, quarn_index::IvfModel& ivf,
                                  size_t num_sub_vectors, std::span<const uint64_t> row_ids,
                                  std::span<const uint8_t> codes) {
  // This runs before anything is written or recorded, so a rejected page leaves the writer and the
  // model as they were. For example, 3 rows with 4 sub-vectors need exactly 12 codes.
  if (codes.size() != row_ids.size() * num_sub_vectors ||
      row_ids.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        QuarnError::index(fmt::format("legacy PQ page of {} rows with {} codes for {} sub-vectors",
                                      row_ids.size(), codes.size(), num_sub_vectors)));
  }
  QUARN_ASSIGN_OR_RETURN(uint64_t offset, writer.tell());
  // An empty partition is recorded too, at the current position, which keeps entry p of both lists
  // tied to partition p. The next partition then gets the same offset.
  ivf.offsets.push_back(offset);
  ivf.lengths.push_back(uint32_t(row_ids.size()));
  if (row_ids.empty()) return {};
  const columnar::ArrayRef code_array =
      columnar::UInt8Array::from(std::vector<uint8_t>(codes.begin(), codes.end()));
  // Codes must precede ids, because a reader finds the ids at the page offset plus rows ×
  // sub-vectors.
  QUARN_TRY(quarn_io::write_plain_page(writer, std::span(&code_array, 1)));
  const columnar::ArrayRef id_array =
      columnar::UInt64Array::from(std::vector<uint64_t>(row_ids.begin(), row_ids.end()));
  QUARN_TRY(quarn_io::write_plain_page(writer, std::span(&id_array, 1)));
  return {};
}

Result<void> finish_legacy_ivf_pq_file(quarn_io::ObjectWriter& writer,
                                       const LegacyIvfPqMetadata& metadata) {
  QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Index message, legacy_ivf_pq_metadata_to_pb(metadata));
  QUARN_ASSIGN_OR_RETURN(uint64_t position, quarn_io::write_framed_message(writer, message));
  QUARN_TRY(quarn_io::write_file_trailer(writer, position, kLegacyIndexMajorVersion,
                                         kLegacyIndexMinorVersion));
  return writer.shutdown();
}

}  // namespace quarn
