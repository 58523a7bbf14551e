#pragma once

// The operations on an `ObjectStore` once it is built: readers, whole reads, writes,
// listings, copies, deletes and directory removal, with the local fast path where the
// scheme is "file" and every failure as a `QuarnError`. Thread-safe; any number may run
// at once on one store.

#include <optional>
#include <string>
#include <vector>

#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"
#include "quarn-io/object_writer.h"

namespace quarn_io {

// A reader that knows the size already: local for "file", cloud for every other scheme.
Result<ReaderPtr> open_with_size(const ObjectStore& store, const Path& path, uint64_t size);
Result<Bytes> read_one_all(const ObjectStore& store, const Path& path);
Result<std::unique_ptr<ObjectWriter>> create_object_writer(const ObjectStore& store,
                                                           const Path& path);
// Writes every byte (however many parts that takes) and completes the object.
Result<void> put(const ObjectStore& store, const Path& path, std::string_view bytes);
Result<void> delete_object(const ObjectStore& store, const Path& path);
Result<void> copy(const ObjectStore& store, const Path& from, const Path& to);
// The names of the direct children: sub-directories first, then objects.
Result<std::vector<std::string>> read_dir(const ObjectStore& store, std::string_view dir);
// Every object below `dir`, only those modified strictly before `before` when given.
Result<std::vector<objstore::ObjectMeta>> read_dir_all(
    const ObjectStore& store, const Path& dir,
    std::optional<objstore::Timestamp> before = std::nullopt);
// False for a missing object; other failures are errors.
Result<bool> exists(const ObjectStore& store, const Path& path);
Result<uint64_t> size(const ObjectStore& store, const Path& path);
// Local ("file"): the folder at the path's absolute local name is removed (`NotFound`
// when missing). Other schemes: every object below the path is deleted.
Result<void> remove_dir_all(const ObjectStore& store, const Path& dir);

}  // namespace quarn_io
