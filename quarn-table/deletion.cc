/*
 * Stores and loads the deleted row offsets of a fragment, one object per deletion. On a write, the
 * form the vector already has decides the encoding, and the bytes are then offered under random
 * names until one is free. On a read, the fragment's record supplies both the path and the type,
 * as the bytes are not probed for their format. Both directions build the path with the same
 * function, so the read version, id and type in the record must match those the file was written
 * with.
 */
#include "quarn-table/deletion.h"

#include <string>
#include <vector>

#include "platform/base/random.h"
#include "platform/columnar/ipc/ipc.h"
#include "quarn-io/store_ops.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

// Names drawn before a write gives up on finding a free one. Ids are random 64-bit values,
// so a taken name means another writer drew the same id: one more draw is plenty.
constexpr int kWriteAttempts = 3;

QuarnError corrupt(const quarn_io::Path& path, std::string message) {
  return QuarnError::corrupt_file(
      path.as_str(), quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

// Bytes that do not open as an IPC file give the Arrow error, while each later failure is reported
// as a corrupt file that names `path`. The offsets are copied into the set, so the result does not
// depend on `bytes` staying alive.
Result<DeletionVector> set_from_arrow(const quarn_io::Path& path, std::span<const uint8_t> bytes) {
  columnar::Buffer buffer = columnar::Buffer::wrap_static(bytes.data(), int64_t(bytes.size()));
  auto reader = columnar::ipc::FileReader::open(buffer);
  if (!reader) return std::unexpected(quarn_core::arrow_error_to_quarn_error(reader.error()));
  auto batches = (*reader)->read_all();
  if (!batches) return std::unexpected(corrupt(path, batches.error().to_string()));
  // A file without batches is refused as well, which is what makes taking element 0 below valid.
  if (batches->size() != 1) {
    return std::unexpected(corrupt(
        path, fmt::format("Expected exactly one batch in deletion file, got {}", batches->size())));
  }
  const columnar::RecordBatch& batch = *(*batches)[0];
  const columnar::SchemaRef& expected = deletion_file_arrow_schema();
  // Checked before the column is touched: a matching schema means that column 0 exists.
  if (!(*batch.schema() == *expected)) {
    return std::unexpected(
        corrupt(path, fmt::format("Expected schema {} in deletion file, got {}",
                                  expected->to_string(), batch.schema()->to_string())));
  }
  auto column = columnar::downcast<columnar::UInt32Array>(batch.column(0));
  if (!column) return std::unexpected(corrupt(path, "row_id column is not UInt32"));
  DeletionVector::Set set;
  set.reserve(size_t(column->length()));
  for (int64_t i = 0; i < column->length(); ++i) {
    // The schema says non-nullable, but the stored data could still mark a slot as null. The value
    // in such a slot means nothing and must not become a deleted row.
    if (column->is_null(i)) {
      return std::unexpected(corrupt(path, "Null values are not allowed in deletion files"));
    }
    // A repeated offset collapses here: stored values 3, 3, 5 give two deleted rows.
    set.insert(column->value(i));
  }
  return DeletionVector(std::move(set));
}

Result<std::string> arrow_bytes(const DeletionVector::Set& set) {
  // The values follow the iteration order of the set, so equal sets may be stored as different
  // bytes.
  std::vector<uint32_t> values(set.begin(), set.end());
  auto column = columnar::UInt32Array::from(std::move(values));
  auto batch = columnar::RecordBatch::make(deletion_file_arrow_schema(), {column});
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  columnar::ipc::WriteOptions options;
  options.alignment = 64;
  options.compression = columnar::ipc::Compression::Zstd;
  std::vector<columnar::RecordBatchRef> batches{*batch};
  auto file = columnar::ipc::write_file(deletion_file_arrow_schema(), batches, options);
  if (!file) return std::unexpected(quarn_core::arrow_error_to_quarn_error(file.error()));
  // Copies the bytes out, since `file` ends with this function and a view into it would dangle.
  return std::string(file->as_string_view());
}

std::string bitmap_bytes(const quarn_core::Bitmap32& bitmap) {
  // serialize_into gets a bare pointer and no length, so the string must have its full size
  // beforehand.
  std::string bytes(bitmap.serialized_size(), '\0');
  bitmap.serialize_into(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// Creates the object only where none exists. A store that cannot create conditionally
// gets a plain put: the name is still one that no manifest can name yet.
enum class Created { Yes, NameTaken };
Result<Created> create_object(const quarn_io::ObjectStore& store, const quarn_io::Path& path,
                              const std::string& bytes) {
  objstore::PutOptions options;
  options.mode = objstore::PutMode::Create;
  auto put = store.inner->put_opts(path, objstore::Bytes(bytes), options);
  if (put) return Created::Yes;
  switch (put.error().kind()) {
    case objstore::ErrorKind::AlreadyExists:
    // A failed create condition may be reported this way too, so both kinds mean that the name is
    // taken and the caller should draw another.
    case objstore::ErrorKind::Precondition:
      return Created::NameTaken;
    case objstore::ErrorKind::NotSupported:
    case objstore::ErrorKind::NotImplemented:
      // These two kinds say that the store refuses the mode, not the name, so another name would
      // not help. Other errors go to the caller without a second try.
      QUARN_TRY(quarn_io::put(store, path, bytes));
      return Created::Yes;
    default:
      return std::unexpected(quarn_core::object_storage_error_to_quarn_error(put.error()));
  }
}

}  // namespace

const columnar::SchemaRef& deletion_file_arrow_schema() {
  // Allocated once and deliberately not destroyed, so the returned reference stays valid even for
  // code that runs during program exit. The first call may come from several threads, as the
  // language guards the initialization.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make(
      {columnar::Field::make(std::string(kDeletionRowIdColumn), columnar::DataType::uint32(),
                             /*nullable=*/false)}));
  return schema;
}

quarn_io::Path deletion_file_path(const quarn_io::Path& base, uint64_t fragment_id,
                                  const DeletionFile& file) {
  // Fragment 7 with read version 3 and id 42 gives "7-3-42.arrow" for the array type and
  // "7-3-42.bin" otherwise.
  std::string_view extension = file.file_type == DeletionFileType::ArrowArray
                                   ? kDeletionArrowExtension
                                   : kDeletionBitmapExtension;
  return base.child(kDeletionsDir)
      .child(fmt::format("{}-{}-{}.{}", fragment_id, file.read_version, file.id, extension));
}

Result<DeletionVector> deletion_vector_from_bytes(const quarn_io::Path& path, DeletionFileType type,
                                                  std::span<const uint8_t> bytes) {
  if (type == DeletionFileType::ArrowArray) return set_from_arrow(path, bytes);
  auto bitmap = quarn_core::Bitmap32::deserialize(bytes);
  if (!bitmap) {
    // corrupt() wraps the text in an error of its own, so the inner cause's message is used where
    // there is one, and the full text otherwise.
    const quarn_core::ErrorCause* cause = bitmap.error().held_error();
    return std::unexpected(corrupt(path, cause ? cause->display() : bitmap.error().to_string()));
  }
  return DeletionVector(std::move(*bitmap));
}

Result<std::optional<DeletionVector>> read_deletion_file(const quarn_io::Path& base,
                                                         const Fragment& fragment,
                                                         const quarn_io::ObjectStore& store) {
  if (!fragment.deletion_file) return std::nullopt;
  quarn_io::Path path = deletion_file_path(base, fragment.id, *fragment.deletion_file);
  QUARN_ASSIGN_OR_RETURN(objstore::Bytes bytes, quarn_io::read_one_all(store, path));
  // The view points into `bytes`, which lives until the function returns, and decoding is done by
  // then.
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  QUARN_ASSIGN_OR_RETURN(DeletionVector vector,
                         deletion_vector_from_bytes(path, fragment.deletion_file->file_type, view));
  return vector;
}

Result<std::optional<DeletionFile>> write_deletion_file(const quarn_io::Path& base,
                                                        uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& vector,
                                                        const quarn_io::ObjectStore& store) {
  if (vector.len() == 0) return std::nullopt;
  DeletionFile file;
  file.read_version = read_version;
  file.num_deleted_rows = vector.len();
  std::string bytes;
  // set() is null when the vector has the bitmap form; the other branch relies on that when it
  // dereferences bitmap().
  if (const DeletionVector::Set* set = vector.set()) {
    file.file_type = DeletionFileType::ArrowArray;
    QUARN_ASSIGN_OR_RETURN(bytes, arrow_bytes(*set));
  } else {
    file.file_type = DeletionFileType::RoaringBitmap;
    bytes = bitmap_bytes(*vector.bitmap());
  }
  // The bytes are encoded once, and only the id changes between rounds. A store error leaves the
  // loop at once through the macro; only a taken name leads to another round.
  for (int attempt = 1;; ++attempt) {
    file.id = base::random_u64();
    quarn_io::Path path = deletion_file_path(base, fragment_id, file);
    QUARN_ASSIGN_OR_RETURN(Created created, create_object(store, path, bytes));
    if (created == Created::Yes) return file;
    // Tested after the create, so exactly three names are tried: the third taken name ends in this
    // error and no fourth is drawn.
    if (attempt == kWriteAttempts) {
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("no free deletion file name for fragment {} after {} attempts", fragment_id,
                      kWriteAttempts)));
    }
  }
}

}  // namespace quarn_table
