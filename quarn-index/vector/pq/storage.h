#pragma once

// `ProductQuantizationStorage`: the rows of one IVF-PQ partition as product-quantizer
// codes, and `PQDistCalculator`, its scorer: per query a distance table (the distance of
// each query sub-vector to every centroid of that sub-vector), and the distance of a row is
// the sum of the m table entries its codes pick.
//
// Code layout (stored): column-major ("transposed"). With n rows and w code bytes per row
// (w = m for 8 bits, m / 2 for 4 bits), byte j of row r is at j·n + r of `pq_code`. The
// `__pq_code` column keeps its fixed-size-list type of list size w over these bytes, so its
// list rows no longer correspond to table rows.
//
// Distance table layout: entry i·2^b + c is the distance from query sub-vector i to
// centroid c of sub-vector i.
//
// Metadata (stored): one JSON object with the keys, in this order, "codebook_position",
// "num_bits", "num_sub_vectors", "dimension", "codebook_tensor" (the encoded `Tensor`, one
// array element per byte) and "transposed". A partition batch carries it under
// "storage_metadata"; an index file of the older layout under `quarn:pq`, its codebook then
// framed at byte `codebook_position` of the file.
//
// Stored partitions and quantizers are input: a layout that `check_pq_layout` refuses, a
// code column other than FixedSizeList<UInt8> of list size w, and code bytes other than
// rows × w are `Index` errors wherever they arrive; a query of another length than the
// dimension is `InvalidInput`. Storages are immutable; a calculator shares the codes with
// its storage and owns its table.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/roaring_bitmap.h"
#include "quarn-file/reader.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-index/vector/storage.h"

namespace quarn_index {

inline constexpr std::string_view kPqMetadataKey = "quarn:pq";  // stored

// A single-precision codebook laid out for building distance tables: value t of centroid c
// of sub-vector i at (i·s + t)·2^b + c, so that one register holds dimension t of eight
// centroids and a table is built without reordering values. Derived once when an index
// opens and shared by its partitions; never stored. A table built through it has the bits
// of `build_distance_table_l2` and `build_distance_table_dot` over the codebook.
struct PqCodebookLanes {
  std::size_t num_sub_vectors = 0;
  std::size_t sub_dimension = 0;
  std::size_t centroids = 0;
  std::vector<float> values;
};
using PqCodebookLanesPtr = std::shared_ptr<const PqCodebookLanes>;

// The lanes of a quantizer's codebook; null for a codebook that is not single precision or
// a quantizer that `check_pq_layout` refuses (its tables are then built from the codebook).
PqCodebookLanesPtr pq_codebook_lanes(const ProductQuantizer& quantizer);

// The distance table of `query` through `lanes`, with L2 for every sub-vector width and Dot
// for widths 8 and 16; nullopt for Dot at other widths and for a query of another length
// than the codebook's dimension.
std::optional<std::vector<float>> pq_lanes_table(const PqCodebookLanes& lanes,
                                                 std::span<const float> query,
                                                 quarn_linalg::DistanceType distance_type);
// The same table written into `table` (m × 2^b values, e.g. a buffer reused from one
// partition to the next); false, with `table` untouched, where `pq_lanes_table` gives
// nullopt or `table` is of another size.
bool pq_lanes_table_into(const PqCodebookLanes& lanes, std::span<const float> query,
                         quarn_linalg::DistanceType distance_type, std::span<float> table);

struct ProductQuantizationMetadata {
  std::uint64_t codebook_position = 0;
  std::uint32_t num_bits = 0;
  std::size_t num_sub_vectors = 0;
  std::size_t dimension = 0;
  std::vector<std::uint8_t> codebook_tensor;
  bool transposed = false;
  // Filled when loaded from an index file; never serialised.
  std::shared_ptr<const columnar::FixedSizeListArray> codebook;
  // Filled where an index opens, for its partitions' tables; never serialised.
  PqCodebookLanesPtr lanes;
};

struct PQMetadataArgs {
  std::optional<std::uint64_t> codebook_position;
  bool transposed = false;
};

// The JSON of the quantizer's metadata: position 0 and transposed false without `args`;
// `args` without a position is `Index` "codebook_position not found".
quarn_core::Result<nlohmann::ordered_json> pq_metadata_to_json(
    const ProductQuantizer& quantizer, const std::optional<PQMetadataArgs>& args = std::nullopt);
// All six keys required (`Arrow` "missing field `transposed`"), others skipped, a key given
// twice refused.
quarn_core::Result<ProductQuantizationMetadata> pq_metadata_from_json(std::string_view text);
// The product quantizer of the metadata: its loaded codebook, else the decoded tensor's.
quarn_core::Result<QuantizerKind> pq_from_metadata(const ProductQuantizationMetadata& metadata,
                                                   quarn_linalg::DistanceType distance_type);

class PQDistCalculator;

class ProductQuantizationStorage final : public PartitionStorage {
 public:
  struct Parts {
    std::shared_ptr<const columnar::FixedSizeListArray> codebook;
    columnar::RecordBatchRef batch;
    std::uint32_t num_bits = 8;
    std::size_t num_sub_vectors = 0;
    std::size_t dimension = 0;
    quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
    std::shared_ptr<const columnar::UInt8Array> pq_code;
    std::shared_ptr<const columnar::UInt64Array> row_ids;
    // The codebook's lanes, shared with the index; null: tables from the codebook.
    PqCodebookLanesPtr lanes;
  };
  explicit ProductQuantizationStorage(Parts parts) : parts_(std::move(parts)) {}

  std::size_t len() const override { return static_cast<std::size_t>(parts_.row_ids->length()); }
  std::uint64_t row_id(std::size_t i) const override {
    return parts_.row_ids->value(static_cast<std::int64_t>(i));
  }
  quarn_linalg::DistanceType distance_type() const override { return parts_.distance_type; }
  quarn_core::Result<std::vector<columnar::RecordBatchRef>> to_batches() const override {
    return std::vector<columnar::RecordBatchRef>{parts_.batch};
  }
  // `pq_storage_size_bytes`.
  std::uint64_t memory_size() const override;
  // `pq_dist_calculator`.
  quarn_core::Result<DistanceScorerPtr> query_scorer(const columnar::Array& query) const override;
  // `distance_all` of the query's calculator, with the table in a buffer reused on this
  // thread where the codebook's lanes serve (8-bit codes, L2 or Dot).
  quarn_core::Result<void> distances_into(const columnar::Array& query,
                                          std::vector<float>& out) const override;

  const Parts& parts() const { return parts_; }
  // Code bytes per row.
  std::size_t code_width() const {
    return parts_.num_bits == 4 ? parts_.num_sub_vectors / 2 : parts_.num_sub_vectors;
  }

 private:
  Parts parts_;
};

using PQStoragePtr = std::shared_ptr<const ProductQuantizationStorage>;

// The storage of a partition batch with `_rowid` and `__pq_code`; row-major codes are
// transposed first. Cosine is recorded as L2. `Index` "Row ID column not found from PQ
// storage", "Row ID column is not of type UInt64", and the stored-data checks. `lanes`, when
// given, must be those of `codebook`.
quarn_core::Result<PQStoragePtr> pq_storage_from_batch(
    std::shared_ptr<const columnar::FixedSizeListArray> codebook, columnar::RecordBatchRef batch,
    std::uint32_t num_bits, std::size_t num_sub_vectors, std::size_t dimension,
    quarn_linalg::DistanceType distance_type, bool transposed, PqCodebookLanesPtr lanes = nullptr);
// A partition batch carrying its metadata under "storage_metadata": `Index` "Metadata not
// found in schema" without it.
quarn_core::Result<PQStoragePtr> pq_storage_from_metadata(const columnar::RecordBatchRef& batch,
                                                          quarn_linalg::DistanceType distance_type);
// Turns a partition batch that still holds raw vectors into its product-quantized storage:
// the vector column `column` is replaced by its codes, appended as the nullable column
// `__pq_code` after the other columns (which keep their order), and the quantizer's
// metadata is added under "storage_metadata" before the storage is built from the batch.
// `Schema` "column <name> not found" for a batch without the column; quantization,
// metadata and build errors are returned as they come. Immutable.
struct PQStorageBuilder {
  std::string column;
  ProductQuantizer quantizer;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;

  quarn_core::Result<PQStoragePtr> build(const columnar::RecordBatchRef& batch) const;
};

// The partition form: the storage's batch with "storage_metadata" as its only schema
// metadata (transposed true, codebook position 0).
quarn_core::Result<std::vector<columnar::RecordBatchRef>> pq_storage_write_metadata(
    const ProductQuantizationStorage& storage);
std::uint64_t pq_storage_size_bytes(const ProductQuantizationStorage& storage);

// The metadata of an index file of the older layout, with its codebook read from the file.
// `Index` "Reading PQ storage: metadata key quarn:pq not found" and "Failed to parse PQ
// metadata: <text>".
quarn_core::Result<ProductQuantizationMetadata> pq_metadata_load(
    const quarn_file::FileReader& reader);
// Rows [range.start, range.end) of such a file. `Index` "Codebook not found in PQ metadata"
// when the metadata was not loaded from a file.
quarn_core::Result<PQStoragePtr> pq_storage_load(const quarn_file::FileReader& reader,
                                                 RowRange range,
                                                 quarn_linalg::DistanceType distance_type,
                                                 const ProductQuantizationMetadata& metadata);

// Distance tables: m × 2^b values. `Index` for b other than 4 or 8 ("Unsupported number of
// bits: 6"), m not dividing the query length, or a codebook of another size than 2^b × d.
template <class T>
quarn_core::Result<std::vector<float>> build_distance_table_l2(std::span<const T> codebook,
                                                               std::uint32_t num_bits,
                                                               std::size_t num_sub_vectors,
                                                               std::span<const T> query);
template <class T>
quarn_core::Result<std::vector<float>> build_distance_table_dot(std::span<const T> codebook,
                                                                std::uint32_t num_bits,
                                                                std::size_t num_sub_vectors,
                                                                std::span<const T> query);

// One distance per row of column-major codes (codes.size() / w rows; a trailing partial
// block is ignored). 8 bits: the table entries added in sub-vector order. 4 bits: through a
// byte-quantized table, rows in blocks of 16 and the remainder one by one with the same
// arithmetic, restored as sum × (qmax − qmin) / 255 + m × qmin. `Index` for a table of
// another size than m × 2^b.
quarn_core::Result<std::vector<float>> compute_pq_distance(std::span<const float> table,
                                                           std::uint32_t num_bits,
                                                           std::size_t num_sub_vectors,
                                                           std::span<const std::uint8_t> codes);

// out[r] for the out.size() rows of column-major codes of one byte per sub-vector: the
// entries of a table of m × `centroids` values that row r's codes pick, added in sub-vector
// order from 0. Codes must be below `centroids`.
void sum_code_tables(std::span<const float> table, std::size_t centroids, std::size_t m,
                     std::span<const std::uint8_t> codes, std::span<float> out);

class PQDistCalculator final : public DistanceScorer {
 public:
  PQDistCalculator(std::vector<float> table, std::shared_ptr<const columnar::UInt8Array> pq_code,
                   std::size_t num_sub_vectors, std::uint32_t num_bits,
                   quarn_linalg::DistanceType distance_type)
      : table_(std::move(table)),
        pq_code_(std::move(pq_code)),
        num_sub_vectors_(num_sub_vectors),
        num_bits_(num_bits),
        distance_type_(distance_type) {}

  // Exact: the table entries of row i summed in byte order.
  float distance(std::size_t i) const override;
  void prefetch(std::size_t i) const override;
  std::vector<float> distance_all(std::size_t rows) const override;
  // Every row's distance, in row order.
  std::vector<float> distance_all() const;

  const std::vector<float>& table() const { return table_; }
  quarn_linalg::DistanceType distance_type() const { return distance_type_; }

 private:
  std::size_t width() const { return num_bits_ == 4 ? num_sub_vectors_ / 2 : num_sub_vectors_; }

  std::vector<float> table_;
  std::shared_ptr<const columnar::UInt8Array> pq_code_;
  std::size_t num_sub_vectors_;
  std::uint32_t num_bits_;
  quarn_linalg::DistanceType distance_type_;
};

// `query_scorer` with its concrete type. Queries of the codebook's element type; `Index`
// for another type and for a Hamming storage.
quarn_core::Result<std::unique_ptr<const PQDistCalculator>> pq_dist_calculator(
    const ProductQuantizationStorage& storage, const columnar::Array& query);

// The legacy PQ index's search: the L2 distances of column-major `codes` to `query`
// (Float16, Float32 or Float64, else `Index` "unsupported data type: <type>").
quarn_core::Result<std::shared_ptr<const columnar::Float32Array>> pq_l2_distances(
    const ProductQuantizer& quantizer, const columnar::Array& query,
    std::span<const std::uint8_t> codes);

// The fragments whose rows a loaded partition of the legacy PQ index holds: the upper 32
// bits of every row id. `Index` "PQIndex::calculate_included_frags: PQ is not initialized"
// when no partition was loaded (null row ids).
quarn_core::Result<quarn_core::Bitmap32> included_fragments(
    const std::shared_ptr<const columnar::UInt64Array>& row_ids);

// The column-major codes of `num_rows` rows narrowed to the rows at `kept_positions` (in
// their order), still column-major: per code byte, the kept rows' bytes. Row ids are
// narrowed with the same positions, so codes and ids stay aligned. Codes that are no whole
// number of runs of `num_rows` and a position at or past `num_rows` are `Index` errors.
quarn_core::Result<std::shared_ptr<const columnar::UInt8Array>> filter_transposed_codes(
    std::span<const std::uint8_t> codes, std::size_t num_rows,
    std::span<const std::uint64_t> kept_positions);

}  // namespace quarn_index
