#pragma once

// `IVFIndex`: an IVF vector index of the current layout, opened from the two data files of
// its folder: `index.idx` (the IVF model and the per-partition sub-index rows, with one
// sub-index metadata text per partition) and `auxiliary.idx` (the per-partition quantized
// vectors, read through `IvfQuantizationStorage`). One object serves five (sub-index,
// quantizer) pairs: flat over flat float, flat binary or product-quantized storages, and
// HNSW over scalar- or product-quantized storages.
//
// Partitions load lazily: the first use reads the partition's rows of both files, rebuilds
// the sub-index and the storage and shares the result, a `PartitionEntry`, through the
// session's partition cache under "<uuid>-ivf-<partition>". Loads of one partition are
// serialised by that partition's lock and the cache is probed again under it, so
// concurrent searches read a partition once; loads of different partitions run in
// parallel. The session is held weakly.
//
// Index files are input: opening refuses (`Index`, naming the file) lists that do not
// cover every partition and partition rows that lie past a file's rows, so a load never
// reads outside its lists. The object never changes after construction and is shared by
// concurrent queries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-file/v2/reader.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/storage.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-io/object_store.h"
#include "quarn/index/vector/index_cache.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/session.h"

namespace quarn_index {
struct ProductQuantizationMetadata;
}  // namespace quarn_index

namespace quarn {

using IvfFileReaderPtr = std::shared_ptr<const quarn_file::v2::FileReader>;

// The five (sub-index, quantizer) pairs.
enum class IvfPair : std::uint8_t { FlatFlat, FlatFlatBin, FlatPq, HnswSq, HnswPq };

// "(FlatIndex, FlatQuantizer)" and so on.
std::string_view to_string(IvfPair pair);

// The storage kinds of `auxiliary.idx`.
enum class IvfStorageKind : std::uint8_t { FlatFloat, FlatBin, Product, Scalar };
IvfStorageKind storage_kind_of(IvfPair pair);
bool has_hnsw_sub_index(IvfPair pair);

// The quantized vectors of `auxiliary.idx`.
struct IvfQuantizationStorage {
  IvfFileReaderPtr reader;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  // The "storage_metadata" texts; the first is the quantizer's metadata JSON.
  std::vector<std::string> metadata;
  // No centroids; per partition the rows of `auxiliary.idx`.
  quarn_index::IvfModel ivf;
  // A product quantizer's metadata with its codebook, decoded once when the index is made:
  // every partition's storage shares that codebook instead of decoding the first metadata
  // text again. Null for the other storages.
  std::shared_ptr<const quarn_index::ProductQuantizationMetadata> product;

  // IvfQuantizationStorage { reader: .., distance_type: l2, metadata: [...], ivf: IvfModel
  // { .. } }
  std::string text() const;
};

// The partition's storage of `kind`, rebuilt from its rows (read with 16 batches ahead)
// with "storage_metadata" attached. Requires a partition the storage's model lists.
quarn_core::Result<quarn_index::PartitionStoragePtr> storage_load_partition(
    const IvfQuantizationStorage& storage, IvfStorageKind kind, std::uint64_t partition);

// A storage of the same kind without the rows mapped to no new id and with the other
// mapped ids replaced; rows the mapping does not name stay as they are.
quarn_core::Result<quarn_index::PartitionStoragePtr> vector_store_remap(
    const quarn_index::PartitionStorage& storage, IvfStorageKind kind,
    const quarn_index::RowIdMapping& mapping);

// One loaded partition. Each pair has its own type, so an entry loaded by another kind of
// index never downcasts.
template <IvfPair P>
class PartitionEntry final : public VectorIndexCacheEntry {
 public:
  PartitionEntry(quarn_index::HnswPtr index, quarn_index::PartitionStoragePtr storage)
      : index_(std::move(index)), storage_(std::move(storage)) {}
  // Null for the flat sub-index, which holds nothing.
  const quarn_index::HnswPtr& index() const { return index_; }
  const quarn_index::PartitionStoragePtr& storage() const { return storage_; }

  std::string text() const override;
  uint64_t deep_size_of() const override {
    quarn_index::DeepSizeContext context;
    return sizeof(*this) + deep_size_of_children(context);
  }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext& context) const override;
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }

 private:
  quarn_index::HnswPtr index_;
  quarn_index::PartitionStoragePtr storage_;
};

// The entry as the `PartitionEntry` of `P`; `Internal` "failed to downcast partition
// entry" otherwise.
template <IvfPair P>
quarn_core::Result<const PartitionEntry<P>*> ivf_partition_entry_type_check(
    const VectorIndexCacheEntry& entry) {
  const auto* typed = entry.as_any().template as<PartitionEntry<P>>();
  if (!typed) {
    return std::unexpected(quarn_core::QuarnError::internal("failed to downcast partition entry"));
  }
  return typed;
}

class IVFIndex : public quarn_index::VectorIndexOps {
 public:
  virtual IvfPair pair() const = 0;
  virtual const std::string& uuid() const = 0;
  virtual const quarn_index::IvfModel& ivf() const = 0;
  virtual const std::vector<std::string>& sub_index_metadata() const = 0;
  virtual const IvfQuantizationStorage& storage() const = 0;
  // Centroid rows, else offsets.
  virtual std::size_t num_partitions() const = 0;

  // The loaded partition: from the session's cache, else read under the partition's lock
  // and, with `write_cache`, inserted. `Internal` "attempt to use index after dataset was
  // destroyed" once the session is gone; `Index` "partition id N is out of range of M
  // partitions" after one counted probe.
  virtual quarn_core::Result<VectorIndexCacheEntryPtr> ivf_load_partition(
      std::uint64_t partition, bool write_cache) const = 0;
};

// Builds the index of `pair`: the checks of the lists against each other and against the
// files' rows (`Index` errors naming `index.idx` or `auxiliary.idx`), then the object.
quarn_core::Result<std::shared_ptr<const IVFIndex>> ivf_index_new(
    IvfPair pair, std::string uuid, quarn_index::IvfModel ivf, IvfFileReaderPtr reader,
    std::vector<std::string> sub_index_metadata, IvfQuantizationStorage storage,
    quarn_linalg::DistanceType distance_type, std::weak_ptr<Session> session);

// Opens the index of `pair` from the folder: `index.idx`, its "quarn:index", "quarn:ivf"
// and sub-index key ("quarn:flat" or "quarn:hnsw"), then `auxiliary.idx`. Reads no rows.
quarn_core::Result<std::shared_ptr<const IVFIndex>> ivf_index_open(
    IvfPair pair, const quarn_io::ObjectStorePtr& store, const objstore::Path& index_dir,
    std::string_view uuid, std::weak_ptr<Session> session);

// The storage of an opened `auxiliary.idx`: "distance_type", "quarn:ivf" ("Failed to decode
// IVF metadata: ...") and "storage_metadata". Reads the `Ivf` buffer only.
quarn_core::Result<IvfQuantizationStorage> ivf_storage_open(IvfFileReaderPtr reader);

// `IO` "request for global buffer at index I but there were only N global buffers in the
// file" past the table (the file descriptor is entry 0).
quarn_core::Result<objstore::Bytes> read_global_buffer(const quarn_file::v2::FileReader& reader,
                                                       std::uint32_t index);

// Rows [range) of the file as one batch with the file's schema (read with `read_ahead`
// batches ahead, concatenated), or an empty batch of that schema.
quarn_core::Result<columnar::RecordBatchRef> read_partition_rows(
    const quarn_file::v2::FileReader& reader, quarn_index::RowRange range,
    std::uint32_t read_ahead);

// A reader of the data file at `path` through `scheduler`: no base projection, the default
// decoder plug-ins.
quarn_core::Result<IvfFileReaderPtr> open_index_file(
    const std::shared_ptr<quarn_io::ScanScheduler>& scheduler, const objstore::Path& path,
    const quarn_core::FileMetadataCache& cache);

// A scan scheduler over `store` with the store's default I/O buffer budget.
quarn_core::Result<std::shared_ptr<quarn_io::ScanScheduler>> new_scan_scheduler(
    const quarn_io::ObjectStorePtr& store);

// Layout 0.3 of `open_vector_index`: "Index Metadata not found", "Column c does not exist
// in the schema", `check_vector_column`'s errors, "Unsupported index type: name".
quarn_core::Result<quarn_index::VectorIndexPtr> open_current_vector_index(const Dataset& dataset,
                                                                          std::string_view column,
                                                                          std::string_view uuid);

}  // namespace quarn
