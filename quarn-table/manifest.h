#pragma once

// The manifest file of a table version and the records it carries: fragments with their
// data files, deletion files and row-id metadata, the index section, feature flags and the
// data storage format.
//
// Stored layout (little-endian; positions absolute):
//   [dictionary values] [u32 n, IndexSection] u32 n, Manifest   footer (16 bytes):
//   i64 position of the Manifest's length prefix, u16 major 0, u16 minor 1, "QVRX".
// The Manifest message runs from its prefix straight to the footer.
//
// Records are plain values; a built manifest is shared read-only (`ManifestPtr`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"
#include "quarn-encoding/version.h"
#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"
#include "quarn/table/table.pb.h"

namespace quarn_table {

using quarn_core::Result;
using quarn_encoding::QuarnFileVersion;

inline constexpr uint16_t kManifestMajorVersion = 0;  // stored
inline constexpr uint16_t kManifestMinorVersion = 1;  // stored
// Bytes read from the end of a manifest in the first request.
inline constexpr uint64_t kManifestPrefetchSize = 65536;

// Feature flags (stored bits of `reader_feature_flags` and `writer_feature_flags`).
inline constexpr uint64_t kFlagDeletionFiles = 1;
inline constexpr uint64_t kFlagStableRowIds = 2;
// Read only: a manifest without a data format and without data files is "2.0" with it.
inline constexpr uint64_t kFlagUseV2FormatDeprecated = 4;
inline constexpr uint64_t kFlagTableConfig = 8;
// Flag words of this value or more name features this build does not know.
inline constexpr uint64_t kFlagUnknown = 16;

struct DataFile {
  std::string path;
  std::vector<int32_t> fields;
  std::vector<int32_t> column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  // Major 0 with a minor below 3.
  bool is_legacy_file() const;
  friend bool operator==(const DataFile&, const DataFile&) = default;
};

enum class DeletionFileType : int32_t { ArrowArray = 0, RoaringBitmap = 1 };  // stored

struct DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::ArrowArray;
  std::optional<uint64_t> num_deleted_rows;  // stored 0 reads as absent
  friend bool operator==(const DeletionFile&, const DeletionFile&) = default;
};

// A row-id sequence kept elsewhere: `size` bytes from `offset` of the file at `path`.
struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const ExternalFile&, const ExternalFile&) = default;
};
// The encoded sequence inline, or where it lies.
using RowIdMeta = std::variant<std::string, ExternalFile>;

struct Fragment {
  uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  std::optional<RowIdMeta> row_id_meta;
  std::optional<uint64_t> physical_rows;  // stored 0 reads as absent
  friend bool operator==(const Fragment&, const Fragment&) = default;
};
using FragmentList = std::shared_ptr<const std::vector<Fragment>>;

struct WriterVersion {
  std::string library;
  std::string version;
  friend bool operator==(const WriterVersion&, const WriterVersion&) = default;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;
  friend bool operator==(const DataStorageFormat&, const DataStorageFormat&) = default;
};

// One index of the index section, converted to its message as written.
struct IndexMetadata {
  std::array<uint8_t, 16> uuid{};
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  // The portable roaring serialisation of the fragment ids; absent writes nothing.
  std::optional<std::string> fragment_bitmap;
  struct Details {
    std::string type_url;
    std::string value;
  };
  std::optional<Details> index_details;
};

struct Manifest {
  quarn_core::Schema schema;
  quarn_core::Schema local_schema;  // fields of the default storage class
  uint64_t version = 0;
  std::optional<WriterVersion> writer_version;
  FragmentList fragments = std::make_shared<const std::vector<Fragment>>();
  uint64_t version_aux_data = 0;
  std::optional<uint64_t> index_section;
  // Nanoseconds since the Unix epoch; 0 = unset.
  unsigned __int128 timestamp_nanos = 0;
  std::optional<std::string> tag;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  uint32_t max_fragment_id = 0;
  std::optional<std::string> transaction_file;
  std::vector<uint64_t> fragment_offsets{0};
  uint64_t next_row_id = 0;
  DataStorageFormat data_storage_format;
  std::map<std::string, std::string> config;
  std::optional<uint64_t> blob_dataset_version;
};
using ManifestPtr = std::shared_ptr<const Manifest>;

using PbManifest = ::quarn::table::Manifest;
using PbDataFragment = ::quarn::table::DataFragment;

// Writes the manifest file at `path` and returns its byte count. Sets the dictionary
// positions of the schema and, when `indices` is given (even empty), `index_section`.
Result<uint64_t> store_manifest_file(const quarn_io::ObjectStore& store, Manifest& manifest,
                                     const std::vector<IndexMetadata>* indices,
                                     const quarn_io::Path& path);
// One tail read of up to 64 KiB, a second only for the part before it. A `known_size`
// that no longer ends at the magic is retried once without it.
Result<Manifest> read_manifest(const quarn_io::ObjectStore& store, const quarn_io::Path& path,
                               std::optional<uint64_t> known_size = std::nullopt);
// The manifest of the bytes of a whole manifest file.
Result<Manifest> manifest_from_file_bytes(std::string_view bytes);

Result<Manifest> manifest_from_pb(const PbManifest& message);
PbManifest manifest_to_pb(const Manifest& manifest);
Result<Fragment> fragment_from_pb(const PbDataFragment& message);
PbDataFragment fragment_to_pb(const Fragment& fragment);
Result<std::vector<Fragment>> fragments_from_pb(
    const google::protobuf::RepeatedPtrField<PbDataFragment>& messages);
::quarn::table::IndexMetadata encode_index_metadata(const IndexMetadata& index);

Manifest new_manifest(quarn_core::Schema schema, FragmentList fragments,
                      DataStorageFormat data_storage_format,
                      std::optional<uint64_t> blob_dataset_version = std::nullopt);
std::vector<uint64_t> compute_fragment_offsets(const std::vector<Fragment>& fragments);
int32_t manifest_max_field_id(const Manifest& manifest);
// Raises `max_fragment_id` to the largest fragment id, never lowers it. A fragment id that
// does not fit the stored 32 bits is `InvalidInput`.
Result<void> update_max_fragment_id(Manifest& manifest);
Result<std::optional<QuarnFileVersion>> fragments_file_version(
    const std::vector<Fragment>& fragments);
DataStorageFormat data_storage_format_new(QuarnFileVersion version);
WriterVersion default_writer_version();
bool fragment_has_legacy_files(const Fragment& fragment);
Result<std::array<uint8_t, 16>> uuid_from_pb(std::string_view bytes);
Result<void> set_manifest_feature_flags(Manifest& manifest, bool stable_row_ids_requested);
// "This dataset cannot be read/written by this version of Quarn. ..." for flag words of
// `kFlagUnknown` or more.
Result<void> check_reader_feature_flags(const Manifest& manifest);
Result<void> check_writer_feature_flags(const Manifest& manifest);

// The schema-only manifest of legacy data files, framed at the writer's position, with no
// footer; returns that position.
Result<uint64_t> write_manifest_schema(quarn_io::Writer& writer, quarn_core::Schema& schema);

}  // namespace quarn_table
