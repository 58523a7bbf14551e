/*
 * Converts table manifests between their in-memory form, their protobuf messages and the bytes of
 * a manifest file. Writing puts dictionary values first, then the optional index section, then the
 * manifest message, which records where those parts lie, and last the footer, which records where
 * the message lies. Reading starts from the footer, decodes the message it points to and rebuilds
 * derived data such as the fragment offsets and the local schema, which are not stored. Feature
 * flags are set and checked by separate functions that neither the store nor the read path calls,
 * so that is left to the caller.
 */
#include "quarn-table/manifest.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <cstring>

#include "quarn-core/protobuf.h"
#include "quarn-file/schema.h"
#include "quarn-io/encodings/binary.h"
#include "quarn-io/encodings/plain.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_writer.h"

namespace quarn_table {

namespace pb = ::quarn::table;
using quarn_core::QuarnError;

namespace {

// The engine's own version, written into every manifest.
constexpr std::string_view kEngineVersion = "0.24.1";

QuarnError io_text(std::string text) {
  return QuarnError::io(quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// Assembles a little-endian number from its highest byte down, independent of the host's byte
// order and of alignment. The cast to `uint8_t` keeps a negative `char` from spreading its sign
// bits. The caller guarantees eight readable bytes.
uint64_t load_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
// Same method for four bytes: 01 02 00 00 gives 0x0201, which is 513.
uint32_t load_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Every field of the tree in pre-order, mutable.
void collect_fields(std::vector<quarn_core::Field>& fields, std::vector<quarn_core::Field*>& out) {
  // The collected pointers point into the schema's own vectors, so no field may be added or
  // removed while they are in use.
  for (quarn_core::Field& f : fields) {
    out.push_back(&f);
    collect_fields(f.children, out);
  }
}

// Writes the values of the dictionary fields at the writer's current position and records offset
// and length in `schema`. It has to run before the schema is turned into its message, or the
// stored manifest would lack these positions. An error midway leaves earlier fields already
// written and updated.
Result<void> write_dictionary_values(quarn_io::Writer& writer, quarn_core::Schema& schema) {
  std::vector<quarn_core::Field*> fields;
  collect_fields(schema.fields, fields);
  // Field ids decide the order of the values in the file. The stable sort keeps fields with equal
  // ids in pre-order, so the layout depends on the schema alone.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  for (quarn_core::Field* field : fields) {
    // The field's own type: a struct holding a dictionary child has no values of its own.
    if (field->id < 0 || !quarn_core::field_arrow_data_type(*field).is_dictionary()) continue;
    if (!field->dictionary) {
      return std::unexpected(
          io_text(fmt::format("Quarn field {} misses dictionary info", field->name)));
    }
    const columnar::ArrayRef& values = field->dictionary->values;
    if (!values) {
      return std::unexpected(io_text(
          fmt::format("Quarn field {} is dictionary type, but misses the dictionary value array",
                      field->name)));
    }
    const columnar::DataType& type = values->type();
    std::vector<columnar::ArrayRef> arrays{values};
    uint64_t position = 0;
    if (type.is_numeric()) {
      quarn_io::LegacyPlainEncoder encoder(writer, type);
      QUARN_ASSIGN_OR_RETURN(position, encoder.encode(arrays));
    } else if (type.is_binary_like()) {
      quarn_io::LegacyBinaryEncoder encoder(writer);
      QUARN_ASSIGN_OR_RETURN(position, encoder.encode(arrays));
    } else {
      return std::unexpected(
          io_text(fmt::format("Does not support {} as dictionary value type", type.to_string())));
    }
    // The offset is the position the encoder returned; the length counts array entries, not bytes.
    field->dictionary->offset = position;
    field->dictionary->length = static_cast<uint64_t>(values->length());
  }
  return {};
}

// Comparing the whole word is enough, because the known bits 1, 2, 4 and 8 add up to 15 and any
// higher bit makes the word at least 16. For example 9 passes, while 17 (16 + 1) is refused
// although bit 1 is known.
Result<void> check_flags(uint64_t flags, std::string_view verb, std::string_view verb2) {
  if (flags < kFlagUnknown) return {};
  return std::unexpected(quarn_core::invalid_input_error(fmt::format(
      "This dataset cannot be {} by this version of Quarn. Please upgrade Quarn to {} this "
      "dataset.\n Flags: {}",
      verb, verb2, flags)));
}

}  // namespace

bool DataFile::is_legacy_file() const {
  return file_major_version == 0 && file_minor_version < 3;
}

// Looks at the first file only and so relies on the files of a fragment sharing one version, the
// rule `fragments_file_version` enforces where it is called. A fragment without files is not
// legacy.
bool fragment_has_legacy_files(const Fragment& fragment) {
  return !fragment.files.empty() && fragment.files.front().is_legacy_file();
}

Result<Fragment> fragment_from_pb(const PbDataFragment& message) {
  Fragment fragment;
  fragment.id = message.id();
  for (const pb::DataFile& f : message.files()) {
    fragment.files.push_back(DataFile{f.path(),
                                      {f.fields().begin(), f.fields().end()},
                                      {f.column_indices().begin(), f.column_indices().end()},
                                      f.file_major_version(),
                                      f.file_minor_version()});
  }
  // Zero stands for an unknown row count, and `compute_fragment_offsets` then counts no rows for
  // the fragment.
  if (message.physical_rows() != 0) fragment.physical_rows = message.physical_rows();
  if (message.has_deletion_file()) {
    const pb::DeletionFile& d = message.deletion_file();
    // The raw number is tested before the cast, so `DeletionFileType` never receives a value
    // outside its two enumerators.
    int type = static_cast<int>(d.file_type());
    if (type != 0 && type != 1) {
      return std::unexpected(QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError("Unknown deletion file type"))));
    }
    DeletionFile deletion{d.read_version(), d.id(), static_cast<DeletionFileType>(type), {}};
    // An absent count means the number of deletions is unknown, not that there are none.
    if (d.num_deleted_rows() != 0) deletion.num_deleted_rows = d.num_deleted_rows();
    fragment.deletion_file = deletion;
  }
  // A fragment with neither form keeps `row_id_meta` unset, which `manifest_from_pb` accepts only
  // when the stable row id flag is clear.
  if (message.has_inline_row_ids()) {
    fragment.row_id_meta = RowIdMeta{message.inline_row_ids()};
  } else if (message.has_external_row_ids()) {
    const pb::ExternalFile& e = message.external_row_ids();
    fragment.row_id_meta = RowIdMeta{ExternalFile{e.path(), e.offset(), e.size()}};
  }
  return fragment;
}

// The inverse of `fragment_from_pb`. Absent counts are written as 0, which reads back as absent,
// so a count explicitly set to 0 also comes back as absent.
PbDataFragment fragment_to_pb(const Fragment& fragment) {
  PbDataFragment out;
  out.set_id(fragment.id);
  for (const DataFile& f : fragment.files) {
    pb::DataFile* m = out.add_files();
    m->set_path(f.path);
    m->mutable_fields()->Add(f.fields.begin(), f.fields.end());
    m->mutable_column_indices()->Add(f.column_indices.begin(), f.column_indices.end());
    m->set_file_major_version(f.file_major_version);
    m->set_file_minor_version(f.file_minor_version);
  }
  if (fragment.deletion_file) {
    pb::DeletionFile* d = out.mutable_deletion_file();
    d->set_file_type(
        static_cast<pb::DeletionFile::DeletionFileType>(fragment.deletion_file->file_type));
    d->set_read_version(fragment.deletion_file->read_version);
    d->set_id(fragment.deletion_file->id);
    d->set_num_deleted_rows(fragment.deletion_file->num_deleted_rows.value_or(0));
  }
  out.set_physical_rows(fragment.physical_rows.value_or(0));
  if (fragment.row_id_meta) {
    if (const auto* bytes = std::get_if<std::string>(&*fragment.row_id_meta)) {
      out.set_inline_row_ids(*bytes);
    } else {
      // The variant has two alternatives, so what is not an inline string is an `ExternalFile`.
      const auto& e = std::get<ExternalFile>(*fragment.row_id_meta);
      pb::ExternalFile* m = out.mutable_external_row_ids();
      m->set_path(e.path);
      m->set_offset(e.offset);
      m->set_size(e.size);
    }
  }
  return out;
}

Result<std::vector<Fragment>> fragments_from_pb(
    const google::protobuf::RepeatedPtrField<PbDataFragment>& messages) {
  std::vector<Fragment> out;
  out.reserve(messages.size());
  for (const PbDataFragment& m : messages) {
    QUARN_ASSIGN_OR_RETURN(Fragment f, fragment_from_pb(m));
    out.push_back(std::move(f));
  }
  return out;
}

// Returns running row totals that begin with 0, so there is one entry more than there are
// fragments, and fragment i covers the range from entry i up to entry i + 1. Fragments of 10 rows,
// of 8 rows with 3 deleted, and of 5 rows with an unknown number deleted give 0, 10, 15, 15.
std::vector<uint64_t> compute_fragment_offsets(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> offsets{0};
  offsets.reserve(fragments.size() + 1);
  for (const Fragment& f : fragments) {
    uint64_t rows = 0;
    if (f.physical_rows) {
      if (!f.deletion_file) {
        rows = *f.physical_rows;
      } else if (f.deletion_file->num_deleted_rows) {
        // A count larger than the rows would wrap; such a fragment holds no rows.
        rows = *f.physical_rows - std::min(*f.physical_rows, *f.deletion_file->num_deleted_rows);
      }
    }
    offsets.push_back(offsets.back() + rows);
  }
  return offsets;
}

// Takes the version of the first data file found and compares the data files of all fragments
// against it. Fragments without files are skipped, and if none has a file the result is an empty
// optional, not an error.
Result<std::optional<QuarnFileVersion>> fragments_file_version(
    const std::vector<Fragment>& fragments) {
  auto first = std::find_if(fragments.begin(), fragments.end(),
                            [](const Fragment& f) { return !f.files.empty(); });
  if (first == fragments.end()) return std::optional<QuarnFileVersion>{};
  const DataFile& head = first->files.front();
  QUARN_ASSIGN_OR_RETURN(
      QuarnFileVersion version,
      QuarnFileVersion::from_major_minor(head.file_major_version, head.file_minor_version));
  for (const Fragment& f : fragments) {
    for (const DataFile& file : f.files) {
      QUARN_ASSIGN_OR_RETURN(
          QuarnFileVersion other,
          QuarnFileVersion::from_major_minor(file.file_major_version, file.file_minor_version));
      if (other != version) {
        return std::unexpected(quarn_core::invalid_input_error(
            fmt::format("All data files must have the same version.  Detected both {} and {}",
                        version.display(), other.display())));
      }
    }
  }
  return std::optional<QuarnFileVersion>{version};
}

DataStorageFormat data_storage_format_new(QuarnFileVersion version) {
  return DataStorageFormat{"quarn", std::string(version.resolve().display())};
}

WriterVersion default_writer_version() {
  return WriterVersion{"quarn", std::string(kEngineVersion)};
}

Result<std::array<uint8_t, 16>> uuid_from_pb(std::string_view bytes) {
  // The copy below takes exactly 16 bytes, so the length has to be settled first.
  if (bytes.size() != 16) return std::unexpected(io_text("Protobuf UUID is malformed"));
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), bytes.data(), 16);
  return out;
}

Result<Manifest> manifest_from_pb(const PbManifest& message) {
  Manifest m;
  if (message.has_timestamp()) {
    // The product is formed in 128 bits because 64 signed bits overflow beyond about 9.2 billion
    // seconds. As an example, 2 seconds and 5 nanos become 2'000'000'005.
    __int128 nanos = static_cast<__int128>(message.timestamp().seconds()) * 1'000'000'000 +
                     static_cast<__int128>(message.timestamp().nanos());
    m.timestamp_nanos = static_cast<unsigned __int128>(nanos);
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<Fragment> fragments, fragments_from_pb(message.fragments()));
  // Computed while `fragments` is still a local list; it is moved into the shared read-only one
  // further down and must not be used after that.
  m.fragment_offsets = compute_fragment_offsets(fragments);
  // Only the reader word is consulted. The error is of the internal kind, which `read_manifest`
  // turns into a corrupt-file error carrying the path.
  if ((message.reader_feature_flags() & kFlagStableRowIds) != 0) {
    for (const Fragment& f : fragments) {
      if (!f.row_id_meta)
        return std::unexpected(QuarnError::internal("All fragments must have row ids"));
    }
  }
  if (message.has_data_format()) {
    m.data_storage_format = {message.data_format().file_format(), message.data_format().version()};
  } else {
    // Without a stored format the version is inferred from the data files, so files of mixed
    // versions make the load fail here; with a stored format they are not compared. If there are
    // no files the deprecated writer flag decides: a word of 4 gives V2_0, a word of 0 gives
    // Legacy.
    QUARN_ASSIGN_OR_RETURN(std::optional<QuarnFileVersion> version,
                           fragments_file_version(fragments));
    if (!version) {
      version = (message.writer_feature_flags() & kFlagUseV2FormatDeprecated) != 0
                    ? QuarnFileVersion::V2_0
                    : QuarnFileVersion::Legacy;
    }
    m.data_storage_format = data_storage_format_new(*version);
  }
  QUARN_ASSIGN_OR_RETURN(m.schema,
                         quarn_file::schema_from_pb(message.fields(), message.metadata()));
  // Not part of the message, so it is derived again on each load and has to follow the schema.
  m.local_schema =
      quarn_core::schema_retain_storage_class(m.schema, quarn_core::StorageClass::Default);
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  m.version = message.version();
  if (message.has_writer_version()) {
    m.writer_version =
        WriterVersion{message.writer_version().library(), message.writer_version().version()};
  }
  m.version_aux_data = message.version_aux_data();
  // This field has its own presence, so position 0 stays distinct from no section. For `tag`,
  // `transaction_file` and `blob_dataset_version` below, the empty or zero value itself means
  // absent.
  if (message.has_index_section()) m.index_section = message.index_section();
  if (!message.tag().empty()) m.tag = message.tag();
  m.reader_feature_flags = message.reader_feature_flags();
  m.writer_feature_flags = message.writer_feature_flags();
  m.max_fragment_id = message.max_fragment_id();
  if (!message.transaction_file().empty()) m.transaction_file = message.transaction_file();
  m.next_row_id = message.next_row_id();
  m.config = {message.config().begin(), message.config().end()};
  if (message.blob_dataset_version() != 0) m.blob_dataset_version = message.blob_dataset_version();
  return m;
}

// Leaves out `local_schema` and `fragment_offsets`, which `manifest_from_pb` recomputes.
// Dictionary and index positions are copied as they stand, so those parts must already be written.
PbManifest manifest_to_pb(const Manifest& m) {
  PbManifest out;
  quarn_file::PbSchema schema = quarn_file::schema_to_pb(m.schema);
  *out.mutable_fields() = schema.fields();
  *out.mutable_metadata() = schema.metadata();
  // `fragments` must not be null; `new_manifest` and the member's default both supply an empty
  // list.
  for (const Fragment& f : *m.fragments) *out.add_fragments() = fragment_to_pb(f);
  out.set_version(m.version);
  out.set_version_aux_data(m.version_aux_data);
  if (m.index_section) out.set_index_section(*m.index_section);
  // An unset time writes no timestamp message and so reads back as 0. Otherwise 2'000'000'005
  // splits into 2 seconds and 5 nanos.
  if (m.timestamp_nanos != 0) {
    out.mutable_timestamp()->set_seconds(static_cast<int64_t>(m.timestamp_nanos / 1'000'000'000));
    out.mutable_timestamp()->set_nanos(static_cast<int32_t>(m.timestamp_nanos % 1'000'000'000));
  }
  out.set_tag(m.tag.value_or(""));
  out.set_reader_feature_flags(m.reader_feature_flags);
  out.set_writer_feature_flags(m.writer_feature_flags);
  out.set_max_fragment_id(m.max_fragment_id);
  out.set_transaction_file(m.transaction_file.value_or(""));
  if (m.writer_version) {
    out.mutable_writer_version()->set_library(m.writer_version->library);
    out.mutable_writer_version()->set_version(m.writer_version->version);
  }
  out.set_next_row_id(m.next_row_id);
  // Written without condition, so a manifest stored from here does not need its version inferred
  // on reading.
  out.mutable_data_format()->set_file_format(m.data_storage_format.file_format);
  out.mutable_data_format()->set_version(m.data_storage_format.version);
  out.mutable_config()->insert(m.config.begin(), m.config.end());
  out.set_blob_dataset_version(m.blob_dataset_version.value_or(0));
  return out;
}

::quarn::table::IndexMetadata encode_index_metadata(const IndexMetadata& index) {
  pb::IndexMetadata out;
  // The 16 raw bytes, not a text form, which is the length `uuid_from_pb` insists on.
  out.mutable_uuid()->set_uuid(std::string(index.uuid.begin(), index.uuid.end()));
  out.mutable_fields()->Add(index.fields.begin(), index.fields.end());
  out.set_name(index.name);
  out.set_dataset_version(index.dataset_version);
  if (index.fragment_bitmap) out.set_fragment_bitmap(*index.fragment_bitmap);
  if (index.index_details) {
    out.mutable_index_details()->set_type_url(index.index_details->type_url);
    out.mutable_index_details()->set_value(index.index_details->value);
  }
  return out;
}

Manifest new_manifest(quarn_core::Schema schema, FragmentList fragments,
                      DataStorageFormat data_storage_format,
                      std::optional<uint64_t> blob_dataset_version) {
  Manifest m;
  // Has to come before `schema` is moved into the manifest, as it would otherwise filter a
  // moved-from schema.
  m.local_schema =
      quarn_core::schema_retain_storage_class(schema, quarn_core::StorageClass::Default);
  m.schema = std::move(schema);
  m.version = 1;
  m.writer_version = default_writer_version();
  // A null list becomes an empty one, because other functions here dereference `fragments` without
  // a test.
  m.fragments = fragments ? std::move(fragments) : std::make_shared<const std::vector<Fragment>>();
  m.fragment_offsets = compute_fragment_offsets(*m.fragments);
  m.data_storage_format = std::move(data_storage_format);
  m.blob_dataset_version = blob_dataset_version;
  return m;
}

// Data files can list field ids the schema no longer has, so both are searched and any number
// above the result is unused by either. With a schema maximum of 4 and a file that lists field 7
// the result is 7; with no ids at all it is -1.
int32_t manifest_max_field_id(const Manifest& manifest) {
  int32_t max = quarn_core::schema_max_field_id(manifest.schema.fields).value_or(-1);
  for (const Fragment& f : *manifest.fragments) {
    for (const DataFile& file : f.files) {
      for (int32_t id : file.fields) max = std::max(max, id);
    }
  }
  return max;
}

Result<void> update_max_fragment_id(Manifest& manifest) {
  // With no fragments the recorded maximum stays as it is.
  if (manifest.fragments->empty()) return {};
  uint64_t max = 0;
  for (const Fragment& f : *manifest.fragments) max = std::max(max, f.id);
  // Checked before the narrowing cast, where 4294967296 would turn into 0. On this error the
  // manifest is unchanged.
  if (max > UINT32_MAX) {
    return std::unexpected(quarn_core::invalid_input_error(
        fmt::format("fragment id {} does not fit in 32 bits", max)));
  }
  manifest.max_fragment_id = std::max(manifest.max_fragment_id, static_cast<uint32_t>(max));
  return {};
}

// Rebuilds both flag words from the manifest's content, so bits set earlier are dropped, the
// deprecated format bit included. A manifest with deletion files and a config but no row ids ends
// with reader word 1 and writer word 9 (1 + 8). If the row id check fails, the words are left
// partly built.
Result<void> set_manifest_feature_flags(Manifest& manifest, bool stable_row_ids_requested) {
  manifest.reader_feature_flags = 0;
  manifest.writer_feature_flags = 0;
  const auto& fragments = *manifest.fragments;
  if (std::any_of(fragments.begin(), fragments.end(),
                  [](const Fragment& f) { return f.deletion_file.has_value(); })) {
    manifest.reader_feature_flags |= kFlagDeletionFiles;
    manifest.writer_feature_flags |= kFlagDeletionFiles;
  }
  bool any_row_ids = std::any_of(fragments.begin(), fragments.end(),
                                 [](const Fragment& f) { return f.row_id_meta.has_value(); });
  // Row ids are all or nothing: one fragment that has them, or the request alone, obliges every
  // fragment to have them. An empty fragment list meets the request, and the flag is set.
  if (any_row_ids || stable_row_ids_requested) {
    if (!std::all_of(fragments.begin(), fragments.end(),
                     [](const Fragment& f) { return f.row_id_meta.has_value(); })) {
      return std::unexpected(quarn_core::invalid_input_error("All fragments must have row ids"));
    }
    manifest.reader_feature_flags |= kFlagStableRowIds;
    manifest.writer_feature_flags |= kFlagStableRowIds;
  }
  // Set in the writer word alone, so a config places no demand on readers.
  if (!manifest.config.empty()) manifest.writer_feature_flags |= kFlagTableConfig;
  return {};
}

Result<void> check_reader_feature_flags(const Manifest& manifest) {
  return check_flags(manifest.reader_feature_flags, "read", "read");
}
Result<void> check_writer_feature_flags(const Manifest& manifest) {
  return check_flags(manifest.writer_feature_flags, "written", "write to");
}

Result<uint64_t> store_manifest_file(const quarn_io::ObjectStore& store, Manifest& manifest,
                                     const std::vector<IndexMetadata>* indices,
                                     const quarn_io::Path& path) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<quarn_io::ObjectWriter> writer,
                         quarn_io::ObjectWriter::create(store, path));
  // First, because it records offsets in `manifest.schema` that `manifest_to_pb` reads further
  // down.
  QUARN_TRY(write_dictionary_values(*writer, manifest.schema));
  // With null `indices` no section is written, and `index_section` keeps its previous value, which
  // still goes into the message. An empty list does write a section, without entries.
  if (indices) {
    pb::IndexSection section;
    for (const IndexMetadata& index : *indices)
      *section.add_indices() = encode_index_metadata(index);
    QUARN_ASSIGN_OR_RETURN(uint64_t position, quarn_io::write_framed_message(*writer, section));
    // Must be set before the manifest message is built below. It stays set even if a later write
    // fails.
    manifest.index_section = position;
  }
  QUARN_ASSIGN_OR_RETURN(uint64_t position,
                         quarn_io::write_framed_message(*writer, manifest_to_pb(manifest)));
  // The footer points at the manifest's length prefix, not at the index section; the inner
  // `position` above went out of scope with its block.
  QUARN_TRY(quarn_io::write_file_trailer(*writer, position, kManifestMajorVersion,
                                         kManifestMinorVersion));
  QUARN_TRY(writer->shutdown());
  return writer->tell();
}

namespace {

// `buffer` holds the file from its Manifest length prefix to its end.
Result<Manifest> decode_manifest_buffer(std::string_view buffer) {
  // Needs at least a prefix and a footer in `buffer`, which `manifest_position` has ensured for
  // both callers.
  uint32_t length = load_u32(buffer.data());
  size_t body = buffer.size() - 4 - quarn_io::kTrailerSize;
  // The message has to fill the space between prefix and footer exactly. A prefix of 100 requires
  // a buffer of 120 bytes: 4 + 100 + 16.
  if (body != length) {
    return std::unexpected(io_text(fmt::format(
        "Invalid format: manifest length does not match. Expected {}, got {}", length, body)));
  }
  QUARN_ASSIGN_OR_RETURN(PbManifest message,
                         quarn_core::decode_protobuf<PbManifest>(
                             {reinterpret_cast<const uint8_t*>(buffer.data()) + 4, body}));
  return manifest_from_pb(message);
}

Result<void> check_tail(std::string_view tail) {
  // Comes before the magic test and before `manifest_position`, since both index backwards from
  // the end of the tail.
  if (tail.size() < quarn_io::kTrailerSize) {
    return std::unexpected(io_text("Invalid format: file size is smaller than 16 bytes"));
  }
  if (tail.substr(tail.size() - 4) != quarn_io::kTrailerMagic) {
    return std::unexpected(io_text("Invalid format: magic number does not match"));
  }
  return {};
}

// The footer's position, which must leave room for a length prefix and the footer.
Result<uint64_t> manifest_position(std::string_view tail, uint64_t size) {
  // The stored number is signed but read as unsigned, so a negative one becomes huge and fails the
  // bound below.
  uint64_t position = load_u64(tail.data() + tail.size() - quarn_io::kTrailerSize);
  // The size is tested first so that the subtraction cannot wrap. In a file of 100 bytes the
  // highest accepted position is 80.
  if (size < 4 + quarn_io::kTrailerSize || position > size - 4 - quarn_io::kTrailerSize) {
    return std::unexpected(io_text(fmt::format(
        "Invalid format: manifest position {} lies outside the file of {} bytes", position, size)));
  }
  return position;
}

}  // namespace

Result<Manifest> manifest_from_file_bytes(std::string_view bytes) {
  // The whole file serves as its own tail, so the position can be used directly as an index into
  // `bytes`.
  QUARN_TRY(check_tail(bytes));
  QUARN_ASSIGN_OR_RETURN(uint64_t position, manifest_position(bytes, bytes.size()));
  return decode_manifest_buffer(bytes.substr(position));
}

namespace {

// A stored manifest that decodes but breaks a rule of its own (row ids missing where its
// flags require them) is a damaged file, not a fault of the engine.
Result<Manifest> stored_manifest(Result<Manifest> decoded, const quarn_io::Path& path) {
  // Successes and errors of other kinds pass through unchanged; an internal error is rebuilt with
  // its text kept and the path added.
  if (decoded || decoded.error().kind() != quarn_core::QuarnErrorKind::Internal) return decoded;
  return std::unexpected(QuarnError::corrupt_file(
      std::string(path.as_str()),
      quarn_core::make_boxed_error(quarn_core::MessageError(decoded.error().text()))));
}

}  // namespace

Result<Manifest> read_manifest(const quarn_io::ObjectStore& store, const quarn_io::Path& path,
                               std::optional<uint64_t> known_size) {
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader,
                         quarn_io::open_object_reader(store, path, known_size));
  auto size_result = reader->size();
  if (!size_result) return std::unexpected(QuarnError(std::move(size_result.error())));
  uint64_t size = *size_result;
  // A file of 100'000 bytes is read from 34'464 on; one that fits the prefetch size is read from
  // 0.
  uint64_t tail_start = size > kManifestPrefetchSize ? size - kManifestPrefetchSize : 0;
  auto tail_result = reader->get_range({tail_start, size});
  if (!tail_result) {
    // The given size may be out of date, and one that is too large can make the range fail. The
    // retry passes no size, so it cannot recurse a second time.
    if (known_size) return read_manifest(store, path, std::nullopt);
    return std::unexpected(QuarnError(std::move(tail_result.error())));
  }
  std::string_view tail = tail_result->view();
  if (auto checked = check_tail(tail); !checked) {
    if (known_size) return read_manifest(store, path, std::nullopt);
    return std::unexpected(std::move(checked.error()));
  }
  // Once the magic has matched, a bad position is returned as an error without a retry.
  QUARN_ASSIGN_OR_RETURN(uint64_t position, manifest_position(tail, size));
  // The bytes from the length prefix to the end of the file. With 100'000 bytes, position 90'000
  // needs 10'000 and is served from the tail; position 20'000 needs 80'000 and takes the second
  // read.
  uint64_t with_footer = size - position;
  if (with_footer <= tail.size())
    return stored_manifest(decode_manifest_buffer(tail.substr(tail.size() - with_footer)), path);
  // Stops where the tail begins, so nothing is read twice: 14'464 bytes in front of 65'536 make up
  // the 80'000. They are joined because the decoder needs one contiguous buffer.
  auto front = reader->get_range({position, tail_start});
  if (!front) return std::unexpected(QuarnError(std::move(front.error())));
  std::string buffer = quarn_io::concat_two_buffers(front->view(), tail);
  return stored_manifest(decode_manifest_buffer(buffer), path);
}

Result<uint64_t> write_manifest_schema(quarn_io::Writer& writer, quarn_core::Schema& schema) {
  // Works on a copy of `schema`; the null fragment list becomes an empty one.
  Manifest manifest =
      new_manifest(schema, nullptr, data_storage_format_new(QuarnFileVersion::Legacy));
  QUARN_TRY(write_dictionary_values(writer, manifest.schema));
  QUARN_ASSIGN_OR_RETURN(uint64_t position,
                         quarn_io::write_framed_message(writer, manifest_to_pb(manifest)));
  // Hands the schema back with its dictionary offsets filled in, once both writes have succeeded.
  schema = std::move(manifest.schema);
  return position;
}

}  // namespace quarn_table
