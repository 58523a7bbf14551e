/*
 * Resolves a requested byte range against an object's real size, and gives the default behaviour
 * of a store in terms of the operations that each store must supply itself. Reads and `head` go
 * through `get_opts`, and renames are a copy followed by `delete_object`. The stream functions
 * wrap an input stream and do their work inside each pull, so nothing happens until the caller
 * asks for an item, and errors from the input are handed on to the caller.
 */
#include "platform/objstore/object_store.h"

#include <fmt/format.h>

#include "platform/base/result.h"

namespace objstore {

Result<Range> GetRange::resolve(uint64_t size) const {
  switch (kind) {
    case Kind::Bounded: {
      // An empty or reversed range is settled before the size is looked at, so 7..7 on a 5-byte
      // object succeeds with no bytes.
      if (first >= second) return Range{first, first};
      if (first >= size) {
        return std::unexpected(Error::not_supported(fmt::format(
            "Range started at {} and ended at {} but object was {} bytes", first, second, size)));
      }
      // For a 10-byte object, 5..20 becomes 5..10.
      return Range{first, std::min(second, size)};
    }
    case Kind::Offset:
      // Unlike a bounded start, an offset equal to the size is accepted and gives an empty range.
      if (first > size) {
        return std::unexpected(Error::not_supported(
            fmt::format("Wanted range starting at {}, but object was only {} bytes", first, size)));
      }
      return Range{first, size};
    case Kind::Suffix:
      // The `min` keeps the unsigned subtraction from wrapping: the last 25 bytes of a 10-byte
      // object are 0..10.
      return Range{size - std::min(first, size), size};
  }
  return Range{};
}

Result<Bytes> ObjectStore::get_range(const Path& location, Range range) {
  if (range.end <= range.start) return Bytes();
  GetOptions options;
  options.range = GetRange::bounded(range.start, range.end);
  QUARN_ASSIGN_OR_RETURN(GetResult result, get_opts(location, options));
  // A range that is cut at the object's end, as `resolve` does, comes back short. Asking for 5..20
  // of 10 bytes gives 5 where 15 are expected, which must be an error here.
  if (result.bytes.size() != range.size()) {
    return std::unexpected(Error::generic(
        "ObjectStore", fmt::format("failed to fill whole buffer. Expected {} bytes, got {}",
                                   range.size(), result.bytes.size())));
  }
  return std::move(result.bytes);
}

Result<std::vector<Bytes>> ObjectStore::get_ranges(const Path& location,
                                                   std::span<const Range> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  // One read per range, in order. Empty ranges add an empty entry too, so `out[i]` belongs to
  // `ranges[i]`; the first failure discards what was already read.
  for (const Range& range : ranges) {
    QUARN_ASSIGN_OR_RETURN(Bytes bytes, get_range(location, range));
    out.push_back(std::move(bytes));
  }
  return out;
}

Result<ObjectMeta> ObjectStore::head(const Path& location) {
  GetOptions options;
  options.head = true;
  QUARN_ASSIGN_OR_RETURN(GetResult result, get_opts(location, options));
  return std::move(result.meta);
}

StreamPtr<Path> ObjectStore::delete_stream(StreamPtr<Path> locations) {
  // `std::function` needs a copyable closure, which a captured `unique_ptr` would prevent, so the
  // input is held by a shared pointer.
  std::shared_ptr<Stream<Path>> input = std::move(locations);
  return function_stream<Path>([this, input]() -> std::optional<Result<Path>> {
    auto item = input->next();
    if (!item) return std::nullopt;
    if (!item->has_value()) return std::move(*item);
    Path location = std::move(**item);
    auto deleted = delete_object(location);
    if (!deleted.has_value()) return std::unexpected(std::move(deleted.error()));
    return location;
  });
}

StreamPtr<ObjectMeta> ObjectStore::list_with_offset(const std::optional<Path>& prefix,
                                                    const Path& offset) {
  std::shared_ptr<Stream<ObjectMeta>> inner = list(prefix);
  return function_stream<ObjectMeta>([inner, offset]() -> std::optional<Result<ObjectMeta>> {
    while (auto item = inner->next()) {
      // Errors pass the filter, otherwise a failed listing would look like a shorter one. The
      // comparison is strict, so the object at `offset` itself is left out.
      if (!item->has_value() || (*item)->location.as_str() > offset.as_str()) return item;
    }
    return std::nullopt;
  });
}

StreamPtr<Path> locations_of(StreamPtr<ObjectMeta> listing) {
  std::shared_ptr<Stream<ObjectMeta>> input = std::move(listing);
  return function_stream<Path>([input]() -> std::optional<Result<Path>> {
    auto item = input->next();
    if (!item) return std::nullopt;
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    return std::move((*item)->location);
  });
}

Result<void> ObjectStore::rename(const Path& from, const Path& to) {
  // The copy must succeed before the source is deleted; when it fails, the source is untouched.
  QUARN_TRY(copy(from, to));
  return delete_object(from);
}

Result<void> ObjectStore::rename_if_not_exists(const Path& from, const Path& to) {
  QUARN_TRY(copy_if_not_exists(from, to));
  return delete_object(from);
}

Result<uint64_t> ObjectStore::remove_abandoned_writes(const std::optional<Path>&, Timestamp) {
  return uint64_t{0};
}

Result<size_t> ObjectStore::remove_empty_folders(const Path&, const Path&) {
  return size_t{0};
}

}  // namespace objstore
