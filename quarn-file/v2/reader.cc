#include "quarn-file/v2/reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/protobuf.h"
#include "quarn-encoding/format.h"
#include "quarn-file/schema.h"
#include "quarn-file/v2/column_wire.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"

namespace quarn_file::v2 {

using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;
using quarn_core::Schema;
using quarn_encoding::LegacyBatchStream;
using quarn_encoding::RowSelection;
using quarn_encoding::U64Range;

namespace {

constexpr std::string_view kTarget = "quarn_file::v2::reader";

QuarnError corrupt(const quarn_io::FileScheduler& scheduler, std::string message,
                   quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return QuarnError::corrupt_file(scheduler.reader()->path().as_str(),
                                  quarn_core::make_boxed_error(quarn_core::MessageError(message)),
                                  where);
}

QuarnError corrupt_message(
    std::string message, quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return quarn_core::io_error_from_message(message, where);
}

std::string_view view_of(const std::string& bytes) {
  return bytes;
}

// Where in the column metadata a check looks, named only when it fails: every open checks
// every page, and a message made up front for each would cost more than the checks.
struct Place {
  size_t column = 0;
  std::optional<int> page;
};

std::string text(const Place& place) {
  return place.page ? fmt::format("page {} of column {}", *place.page, place.column)
                    : fmt::format("column {}", place.column);
}

// The encoding bytes of a `Direct` location; every other location is refused.
Result<std::string_view> direct_bytes(const pb::Encoding& encoding, const Place& what) {
  switch (encoding.location_case()) {
    case pb::Encoding::kDirect:
      return view_of(encoding.direct().encoding());
    case pb::Encoding::kIndirect:
      return std::unexpected(corrupt_message(
          fmt::format("{} has an indirect encoding, which this reader does not read", text(what))));
    case pb::Encoding::kNone:
      return std::unexpected(
          corrupt_message(fmt::format("{} has no encoding description", text(what))));
    case pb::Encoding::LOCATION_NOT_SET:
      break;
  }
  return std::unexpected(corrupt_message(fmt::format("{} is missing its encoding", text(what))));
}

// The descriptions of each kind this thread decoded last, by their bytes: a column's pages
// mostly have one description, file after file, and a copy of a decoded message costs a
// fraction of decoding it again. Failures are not kept.
constexpr size_t kDecodedKept = 8;
constexpr size_t kMostKeptBytes = 256;

template <class M>
struct DecodedKept {
  struct Entry {
    std::string bytes;
    M message;
  };
  std::array<Entry, kDecodedKept> entries;
  size_t used = 0;
  size_t next = 0;
};

// The value kept for `bytes`, else `make(decoded message)`, then kept when small.
template <class M, class Kept, class Make>
Result<Kept> kept_or_decoded(DecodedKept<Kept>& kept, std::string_view bytes, const Make& make) {
  for (size_t i = 0; i < kept.used; ++i)
    if (kept.entries[i].bytes == bytes) return kept.entries[i].message;
  QUARN_ASSIGN_OR_RETURN(M decoded,
                         quarn_encoding::decode_wrapped_encoding<M>(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  Kept value = make(std::move(decoded));
  if (bytes.size() <= kMostKeptBytes) {
    auto& entry = kept.entries[kept.next];
    kept.next = (kept.next + 1) % kDecodedKept;
    kept.used = std::max(kept.used, kept.next == 0 ? kDecodedKept : kept.next);
    entry.bytes.assign(bytes);
    entry.message = value;
  }
  return value;
}

template <class M>
Result<M> decode_any(std::string_view bytes) {
  thread_local DecodedKept<M> kept;
  return kept_or_decoded<M>(kept, bytes, [](M decoded) { return decoded; });
}

// A page description is immutable and shared, so the one kept is handed out, not copied.
template <class M>
Result<quarn_encoding::PageDescription> decode_page_description(std::string_view bytes) {
  thread_local DecodedKept<quarn_encoding::PageDescription> kept;
  return kept_or_decoded<M>(
      kept, bytes, [](M decoded) { return quarn_encoding::PageDescription(std::move(decoded)); });
}

std::span<const uint64_t> values(const google::protobuf::RepeatedField<uint64_t>& list) {
  return {list.data(), size_t(list.size())};
}

// (offset, size) pairs up to the shorter list, each ending within the file.
Result<std::shared_ptr<const std::vector<quarn_encoding::BufferSpan>>> buffer_pairs(
    std::span<const uint64_t> offsets, std::span<const uint64_t> sizes, uint64_t file_length,
    bool aligned, const Place& what) {
  const size_t n = std::min(offsets.size(), sizes.size());
  // Most columns of the 2.0 layout keep no buffers of their own.
  if (n == 0) return quarn_encoding::no_entries<quarn_encoding::BufferSpan>();
  auto out = std::make_shared<std::vector<quarn_encoding::BufferSpan>>();
  out->reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const uint64_t offset = offsets[k];
    const uint64_t size = sizes[k];
    if (offset > file_length || size > file_length - offset)
      return std::unexpected(corrupt_message(
          fmt::format("buffer {} of {} ({} bytes at {}) lies beyond the end of the file at {}", k,
                      text(what), size, offset, file_length)));
    if (aligned && offset % PAGE_BUFFER_ALIGNMENT != 0)
      return std::unexpected(
          corrupt_message(fmt::format("buffer {} of {} starts at {}, which is not a multiple of {}",
                                      k, text(what), offset, PAGE_BUFFER_ALIGNMENT)));
    out->emplace_back(offset, size);
  }
  return out;
}

Result<quarn_encoding::PageDescription> page_description(std::string_view bytes,
                                                         QuarnFileVersion version) {
  if (version == QuarnFileVersion::V2_1)
    return decode_page_description<quarn_encoding::pb::PageLayout>(bytes);
  return decode_page_description<quarn_encoding::pb::ArrayEncoding>(bytes);
}

void walk_pre_order(const std::vector<quarn_core::Field>& fields,
                    std::vector<const quarn_core::Field*>& out) {
  for (const auto& field : fields) {
    out.push_back(&field);
    walk_pre_order(field.children, out);
  }
}

}  // namespace

uint64_t CachedFileMetadata::deep_size() const {
  uint64_t size = sizeof(*this);
  if (file_schema) size += quarn_core::schema_deep_size(*file_schema);
  if (column_infos) {
    for (const auto& column : *column_infos) {
      size += sizeof(column) + column.encoding.SpaceUsedLong();
      size += column.buffer_offsets_and_sizes->size() * sizeof(quarn_encoding::BufferSpan);
      for (const auto& page : *column.page_infos)
        size += sizeof(page) +
                page.buffer_offsets_and_sizes->size() * sizeof(quarn_encoding::BufferSpan);
    }
  }
  size += file_buffers.size() * sizeof(BufferDescriptor);
  return size;
}

Result<QuarnFileVersion> file_version_from_footer(const CachedFileMetadata& metadata) {
  return file_version_from_numbers(metadata.major_version, metadata.minor_version);
}

Result<std::vector<BufferDescriptor>> read_global_buffer_offsets(std::string_view bytes,
                                                                 uint32_t count,
                                                                 QuarnFileVersion version) {
  QUARN_ASSIGN_OR_RETURN(auto buffers, read_buffer_descriptors(bytes, count));
  if (version.resolve() == QuarnFileVersion::V2_1) {
    for (size_t i = 0; i < buffers.size(); ++i)
      if (buffers[i].position % PAGE_BUFFER_ALIGNMENT != 0)
        return std::unexpected(corrupt_message(
            fmt::format("global buffer {} starts at {}, which is not a multiple of {}", i,
                        buffers[i].position, PAGE_BUFFER_ALIGNMENT)));
  }
  return buffers;
}

namespace {

// The schema bytes and row count of an encoded file descriptor, read off its two fields in
// place; nothing when the bytes hold anything else, or a field twice (the full decode then
// gives the answer, or its error).
struct DescriptorFields {
  std::span<const uint8_t> schema;
  uint64_t length = 0;
};

std::optional<DescriptorFields> descriptor_fields(std::span<const uint8_t> bytes) {
  constexpr uint64_t kSchemaTag = (1 << 3) | 2;
  constexpr uint64_t kLengthTag = (2 << 3) | 0;
  DescriptorFields fields;
  bool has_schema = false;
  bool has_length = false;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::optional<uint64_t> tag = quarn_encoding::read_wire_varint(bytes, at);
    if (tag == kSchemaTag && !has_schema) {
      const std::optional<uint64_t> size = quarn_encoding::read_wire_varint(bytes, at);
      if (!size || *size > bytes.size() - at) return std::nullopt;
      fields.schema = bytes.subspan(at, size_t(*size));
      at += size_t(*size);
      has_schema = true;
    } else if (tag == kLengthTag && !has_length) {
      const std::optional<uint64_t> length = quarn_encoding::read_wire_varint(bytes, at);
      if (!length) return std::nullopt;
      fields.length = *length;
      has_length = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_schema) return std::nullopt;
  return fields;
}

Result<std::shared_ptr<const Schema>> decode_schema(pb::FileDescriptor& descriptor) {
  if (!descriptor.has_schema())
    return std::unexpected(corrupt_message("the file descriptor holds no schema"));
  QUARN_ASSIGN_OR_RETURN(Schema schema, schema_from_pb(std::move(*descriptor.mutable_schema())));
  return std::make_shared<const Schema>(std::move(schema));
}

// The schema last decoded on this thread and its bytes: the data files of a table mostly
// hold one schema, and a scan opens them one after another, so an open whose descriptor
// holds the same schema bytes shares the decoded schema instead of parsing it again. Only
// small schemas are kept: an index file's may carry megabytes of tables in its metadata,
// which would cost a copy at each open and stay held by every thread.
constexpr size_t kMostSharedSchemaBytes = 64 << 10;

struct LastSchema {
  std::string bytes;
  std::shared_ptr<const Schema> schema;
};

}  // namespace

Result<std::pair<uint64_t, std::shared_ptr<const Schema>>> decode_file_descriptor(
    std::string_view bytes) {
  const std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::optional<DescriptorFields> fields = descriptor_fields(wire);
  thread_local LastSchema last;
  if (fields && last.schema &&
      std::string_view(reinterpret_cast<const char*>(fields->schema.data()),
                       fields->schema.size()) == last.bytes) {
    return std::pair(fields->length, last.schema);
  }
  QUARN_ASSIGN_OR_RETURN(auto descriptor, quarn_core::decode_protobuf<pb::FileDescriptor>(wire));
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const Schema> schema, decode_schema(descriptor));
  if (fields && fields->schema.size() <= kMostSharedSchemaBytes) {
    last.bytes.assign(reinterpret_cast<const char*>(fields->schema.data()), fields->schema.size());
    last.schema = schema;
  }
  return std::pair(uint64_t(descriptor.length()), std::move(schema));
}

namespace {

// At most the columns whose offsets the region can hold: a count read from a damaged footer
// reserves no more than that before the region is checked.
size_t stored_column_count_bound(std::string_view bytes, uint32_t num_columns) {
  return std::min<size_t>(num_columns, bytes.size() / kBufferDescriptorSize);
}

// Each column's metadata message, parsed into `make()`'s message (a new one per column).
template <class Make>
Result<void> parse_column_metadatas(std::string_view bytes, uint64_t column_metadata_start,
                                    uint32_t num_columns, Make make) {
  const uint64_t table_size = uint64_t(num_columns) * kBufferDescriptorSize;
  if (table_size > bytes.size())
    return std::unexpected(corrupt_message(
        fmt::format("the column metadata offsets table of {} columns needs {} bytes but the column "
                    "metadata region holds {}",
                    num_columns, table_size, bytes.size())));
  QUARN_ASSIGN_OR_RETURN(
      auto entries, read_buffer_descriptors(bytes.substr(bytes.size() - table_size), num_columns));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.position < column_metadata_start ||
        entry.position - column_metadata_start > bytes.size() ||
        entry.size > bytes.size() - (entry.position - column_metadata_start))
      return std::unexpected(corrupt_message(
          fmt::format("the metadata of column {} ({} bytes at {}) lies outside the column metadata "
                      "region",
                      i, entry.size, entry.position)));
    const std::string_view message =
        bytes.substr(entry.position - column_metadata_start, entry.size);
    pb::ColumnMetadata& column = make();
    // The errors of a plain decode of the message.
    if (message.size() > size_t(std::numeric_limits<int>::max()))
      return std::unexpected(quarn_core::decode_error_to_quarn_error(
          quarn_core::DecodeError(column.GetTypeName(), "message is larger than 2 GiB")));
    if (!column.ParseFromArray(message.data(), int(message.size())))
      return std::unexpected(quarn_core::decode_error_to_quarn_error(
          quarn_core::DecodeError(column.GetTypeName(), "invalid wire data")));
  }
  return {};
}

Result<ColumnInfo> column_info_from_metadata(const pb::ColumnMetadata& column, size_t i,
                                             QuarnFileVersion version, uint64_t file_length) {
  const bool aligned = version == QuarnFileVersion::V2_1;
  auto pages = std::make_shared<std::vector<PageInfo>>();
  pages->reserve(static_cast<size_t>(column.pages_size()));
  for (int p = 0; p < column.pages_size(); ++p) {
    const auto& page = column.pages(p);
    const Place what{i, p};
    PageInfo& info = pages->emplace_back();
    info.num_rows = page.length();
    info.priority = page.priority();
    QUARN_ASSIGN_OR_RETURN(std::string_view bytes, direct_bytes(page.encoding(), what));
    QUARN_ASSIGN_OR_RETURN(info.encoding, page_description(bytes, version));
    QUARN_ASSIGN_OR_RETURN(info.buffer_offsets_and_sizes,
                           buffer_pairs(values(page.buffer_offsets()), values(page.buffer_sizes()),
                                        file_length, aligned, what));
  }
  const Place what{i, std::nullopt};
  ColumnInfo info;
  info.index = static_cast<uint32_t>(i);
  info.page_infos = std::move(pages);
  QUARN_ASSIGN_OR_RETURN(info.buffer_offsets_and_sizes,
                         buffer_pairs(values(column.buffer_offsets()),
                                      values(column.buffer_sizes()), file_length, false, what));
  QUARN_ASSIGN_OR_RETURN(std::string_view bytes, direct_bytes(column.encoding(), what));
  QUARN_ASSIGN_OR_RETURN(info.encoding, decode_any<quarn_encoding::pb::ColumnEncoding>(bytes));
  return info;
}

// The scratch lists of one thread's wire reads, reused from open to open.
struct WireScratch {
  WireColumn column;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
};

// The buffer pairs of packed lists, checked as `buffer_pairs` checks them; none on any
// failure.
std::optional<std::shared_ptr<const std::vector<quarn_encoding::BufferSpan>>> wire_buffer_pairs(
    std::span<const uint8_t> offsets, std::span<const uint8_t> sizes, uint64_t file_length,
    bool aligned, WireScratch& scratch) {
  scratch.offsets.clear();
  scratch.sizes.clear();
  if (!read_packed_varints(offsets, scratch.offsets) || !read_packed_varints(sizes, scratch.sizes))
    return std::nullopt;
  auto pairs = buffer_pairs(scratch.offsets, scratch.sizes, file_length, aligned, Place{});
  if (!pairs) return std::nullopt;
  return std::move(*pairs);
}

// The column description made from a message in the shape `read_wire_column` reads, which
// is what the full decode and `column_info_from_metadata` make of it; none when the message
// has another shape or fails a check, so that the full path gives the outcome.
std::optional<ColumnInfo> wire_column_info(std::string_view message, size_t i,
                                           QuarnFileVersion version, uint64_t file_length,
                                           WireScratch& scratch) {
  const std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size());
  if (!read_wire_column(wire, scratch.column)) return std::nullopt;
  const bool aligned = version == QuarnFileVersion::V2_1;
  auto pages = std::make_shared<std::vector<PageInfo>>();
  pages->reserve(scratch.column.pages.size());
  for (const WirePage& page : scratch.column.pages) {
    PageInfo& info = pages->emplace_back();
    info.num_rows = page.length;
    info.priority = page.priority;
    auto description = page_description(page.encoding, version);
    if (!description) return std::nullopt;
    info.encoding = std::move(*description);
    auto buffers =
        wire_buffer_pairs(page.buffer_offsets, page.buffer_sizes, file_length, aligned, scratch);
    if (!buffers) return std::nullopt;
    info.buffer_offsets_and_sizes = std::move(*buffers);
  }
  ColumnInfo info;
  info.index = static_cast<uint32_t>(i);
  info.page_infos = std::move(pages);
  auto buffers = wire_buffer_pairs(scratch.column.buffer_offsets, scratch.column.buffer_sizes,
                                   file_length, false, scratch);
  if (!buffers) return std::nullopt;
  info.buffer_offsets_and_sizes = std::move(*buffers);
  auto encoding = decode_any<quarn_encoding::pb::ColumnEncoding>(scratch.column.encoding);
  if (!encoding) return std::nullopt;
  info.encoding = std::move(*encoding);
  return info;
}

}  // namespace

Result<std::vector<pb::ColumnMetadata>> read_column_metadatas(std::string_view bytes,
                                                              uint64_t column_metadata_start,
                                                              uint32_t num_columns) {
  std::vector<pb::ColumnMetadata> out;
  out.reserve(stored_column_count_bound(bytes, num_columns));
  QUARN_TRY(parse_column_metadatas(bytes, column_metadata_start, num_columns,
                                   [&out]() -> pb::ColumnMetadata& { return out.emplace_back(); }));
  return out;
}

Result<std::vector<ColumnInfo>> column_infos_from_metadata(
    const std::vector<pb::ColumnMetadata>& columns, QuarnFileVersion version,
    uint64_t file_length) {
  version = version.resolve();
  std::vector<ColumnInfo> out;
  out.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(auto info,
                           column_info_from_metadata(columns[i], i, version, file_length));
    out.push_back(std::move(info));
  }
  return out;
}

Result<objstore::Bytes> read_metadata_bytes(const objstore::Bytes& tail, uint64_t length,
                                            uint64_t start,
                                            const quarn_io::FileScheduler& scheduler) {
  if (start > length)
    return std::unexpected(corrupt_message(
        fmt::format("metadata at {} lies beyond the end of the file at {}", start, length)));
  const uint64_t n = length - start;
  if (tail.size() >= n) return tail.slice(tail.size() - n, n);
  // One read of the whole range, the tail again included: joining a read of the part before
  // the tail to the tail copies the whole range once more, and a file's metadata may hold
  // megabytes (an index's tables).
  quarn_io::FileScheduler io = scheduler;
  return io.read_single({start, length});
}

namespace {

// The first block of the arena the column messages of one open are parsed on: enough for
// the columns of a small file, which then cost no heap allocation of their own.
constexpr size_t kColumnArenaBlock = 8 << 10;

// The column descriptions read off the messages' wire form; none when any message or
// offsets entry is not as the writers make them or fails a check.
std::optional<std::vector<ColumnInfo>> wire_column_infos(std::string_view bytes,
                                                         uint64_t column_metadata_start,
                                                         uint32_t num_columns,
                                                         QuarnFileVersion version,
                                                         uint64_t file_length) {
  const uint64_t table_size = uint64_t(num_columns) * kBufferDescriptorSize;
  if (table_size > bytes.size()) return std::nullopt;
  auto entries = read_buffer_descriptors(bytes.substr(bytes.size() - table_size), num_columns);
  if (!entries) return std::nullopt;
  thread_local WireScratch scratch;
  std::vector<ColumnInfo> out;
  out.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const BufferDescriptor& entry = (*entries)[i];
    if (entry.position < column_metadata_start ||
        entry.position - column_metadata_start > bytes.size() ||
        entry.size > bytes.size() - (entry.position - column_metadata_start))
      return std::nullopt;
    auto info = wire_column_info(bytes.substr(entry.position - column_metadata_start, entry.size),
                                 i, version, file_length, scratch);
    if (!info) return std::nullopt;
    out.push_back(std::move(*info));
  }
  return out;
}

// The column descriptions of the column metadata region, read off the messages' wire form
// where they have the writers' shape. Otherwise only the descriptions outlive the open, so
// the messages they are made from are parsed on an arena that starts on the stack and are
// let go with it at once.
Result<std::vector<ColumnInfo>> column_infos_on_arena(std::string_view bytes,
                                                      uint64_t column_metadata_start,
                                                      uint32_t num_columns,
                                                      QuarnFileVersion version,
                                                      uint64_t file_length) {
  if (auto read =
          wire_column_infos(bytes, column_metadata_start, num_columns, version, file_length))
    return std::move(*read);
  alignas(std::max_align_t) char first_block[kColumnArenaBlock];
  google::protobuf::ArenaOptions options;
  options.initial_block = first_block;
  options.initial_block_size = sizeof(first_block);
  google::protobuf::Arena arena(options);
  std::vector<const pb::ColumnMetadata*> columns;
  columns.reserve(stored_column_count_bound(bytes, num_columns));
  QUARN_TRY(parse_column_metadatas(
      bytes, column_metadata_start, num_columns, [&]() -> pb::ColumnMetadata& {
        auto* column = google::protobuf::Arena::CreateMessage<pb::ColumnMetadata>(&arena);
        columns.push_back(column);
        return *column;
      }));
  std::vector<ColumnInfo> out;
  out.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(auto info,
                           column_info_from_metadata(*columns[i], i, version, file_length));
    out.push_back(std::move(info));
  }
  return out;
}

// Where the tail's read starts: a block before the end, or, for a caller that takes the
// bytes, at the start of a file small enough to read whole.
uint64_t tail_start(uint64_t length, uint64_t block_size, bool whole_wanted) {
  const uint64_t block = std::max<uint64_t>(block_size, kFooterSize);
  const uint64_t whole = std::min(kWholeFileReadBytes, block * kWholeFileReadBlocks);
  if (length < block || (whole_wanted && length <= whole)) return 0;
  return length - block;
}

Result<std::shared_ptr<const CachedFileMetadata>> read_metadata(
    const quarn_io::FileScheduler& scheduler, objstore::Bytes* file_bytes) {
  quarn_io::FileScheduler io = scheduler;
  auto size = io.reader()->size();
  if (!size)
    return std::unexpected(
        quarn_core::object_storage_error_to_quarn_error(std::move(size.error())));
  const uint64_t length = *size;
  const uint64_t start_of_tail =
      tail_start(length, io.reader()->block_size(), file_bytes != nullptr);
  objstore::Bytes tail;
  if (length > 0) {
    QUARN_ASSIGN_OR_RETURN(tail, io.read_single({start_of_tail, length}));
  }
  QUARN_ASSIGN_OR_RETURN(Footer footer, parse_v2_footer(tail.view()));
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version,
                         file_version_from_numbers(footer.major_version, footer.minor_version));

  // Positions the footer names must lie in order before it.
  const uint64_t footer_start = length - kFooterSize;
  const uint64_t global_table = uint64_t(footer.num_global_buffers) * kBufferDescriptorSize;
  if (footer.global_buffer_offsets_start > footer_start ||
      global_table > footer_start - footer.global_buffer_offsets_start)
    return std::unexpected(corrupt(
        scheduler,
        fmt::format("the global buffer offsets table ({} entries at {}) does not fit "
                    "before the footer at {}",
                    footer.num_global_buffers, footer.global_buffer_offsets_start, footer_start)));
  if (footer.column_metadata_start > footer.global_buffer_offsets_start)
    return std::unexpected(corrupt(
        scheduler,
        fmt::format("the column metadata starts at {}, after the global buffer offsets at {}",
                    footer.column_metadata_start, footer.global_buffer_offsets_start)));

  QUARN_ASSIGN_OR_RETURN(
      objstore::Bytes tables,
      read_metadata_bytes(tail, length, footer.global_buffer_offsets_start, scheduler));
  QUARN_ASSIGN_OR_RETURN(auto file_buffers, read_global_buffer_offsets(
                                                tables.view(), footer.num_global_buffers, version));
  if (file_buffers.empty())
    return std::unexpected(
        QuarnError::internal("File did not contain any global buffers, schema expected"));
  const uint64_t start = file_buffers[0].position;
  const uint64_t descriptor_size = file_buffers[0].size;
  if (start > footer.column_metadata_start ||
      descriptor_size > footer.column_metadata_start - start)
    return std::unexpected(corrupt(
        scheduler, fmt::format("the file descriptor ({} bytes at {}) does not end before the "
                               "column metadata at {}",
                               descriptor_size, start, footer.column_metadata_start)));
  for (size_t i = 1; i < file_buffers.size(); ++i) {
    const auto& b = file_buffers[i];
    if (b.position > length || b.size > length - b.position)
      return std::unexpected(corrupt(
          scheduler, fmt::format("global buffer {} ({} bytes at {}) lies beyond the end of the "
                                 "file at {}",
                                 i, b.size, b.position, length)));
  }

  QUARN_ASSIGN_OR_RETURN(objstore::Bytes region,
                         read_metadata_bytes(tail, length, start, scheduler));
  const std::string_view m = region.view();
  QUARN_ASSIGN_OR_RETURN(auto described, decode_file_descriptor(m.substr(0, descriptor_size)));
  const std::string_view columns_region =
      m.substr(footer.column_metadata_start - start,
               footer.global_buffer_offsets_start - footer.column_metadata_start);
  QUARN_ASSIGN_OR_RETURN(auto infos,
                         column_infos_on_arena(columns_region, footer.column_metadata_start,
                                               footer.num_columns, version.resolve(), length));
  // In the 2.0 layout the first column belongs to a top-level field and covers every row;
  // a row count past it would have readers schedule rows that no page holds.
  if (version == QuarnFileVersion::V2_0 && !infos.empty()) {
    uint64_t covered = 0;
    for (const auto& page : *infos[0].page_infos)
      covered = page.num_rows > UINT64_MAX - covered ? UINT64_MAX : covered + page.num_rows;
    if (described.first > covered)
      return std::unexpected(
          corrupt(scheduler, fmt::format("the file claims {} rows but its first column holds {}",
                                         described.first, covered)));
  }

  auto metadata = std::make_shared<CachedFileMetadata>();
  metadata->file_schema = std::move(described.second);
  metadata->column_infos = std::make_shared<const std::vector<ColumnInfo>>(std::move(infos));
  metadata->num_rows = described.first;
  metadata->file_buffers = std::move(file_buffers);
  for (const auto& b : metadata->file_buffers) metadata->num_global_buffer_bytes += b.size;
  // Written files hold the global buffers before the column metadata; a file that claims
  // more is reported as holding no data bytes rather than a wrapped-around count.
  metadata->num_data_bytes = footer.column_metadata_start >= metadata->num_global_buffer_bytes
                                 ? footer.column_metadata_start - metadata->num_global_buffer_bytes
                                 : 0;
  metadata->num_column_metadata_bytes =
      footer.global_buffer_offsets_start - footer.column_metadata_start;
  metadata->num_footer_bytes = length - start;
  metadata->major_version = footer.major_version;
  metadata->minor_version = footer.minor_version;
  // Only a tail that is the whole file is handed on: the reads of a reader start anywhere.
  if (file_bytes != nullptr && start_of_tail == 0) *file_bytes = std::move(tail);
  return std::shared_ptr<const CachedFileMetadata>(std::move(metadata));
}

}  // namespace

Result<std::shared_ptr<const CachedFileMetadata>> open_v2_reader_metadata(
    const quarn_io::FileScheduler& scheduler, objstore::Bytes* file_bytes) {
  return read_metadata(scheduler, file_bytes);
}

Result<std::shared_ptr<const CachedFileMetadata>> cached_v2_reader_metadata(
    const quarn_io::FileScheduler& scheduler, const quarn_core::FileMetadataCache& cache,
    objstore::Bytes* file_bytes) {
  const auto& path = scheduler.reader()->path();
  if (cache.cache) {
    auto record = cache.cache->get(quarn_core::MetadataCacheKey{
        quarn_io::metadata_cache_path(cache, path), typeid(CachedFileMetadata)});
    if (record) {
      if (auto metadata = record->get<CachedFileMetadata>()) return metadata;
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto metadata, open_v2_reader_metadata(scheduler, file_bytes));
  quarn_io::metadata_cache_insert(cache, path, metadata);
  return metadata;
}

Result<void> validate_read_projection(const ReaderProjection& projection, size_t num_columns) {
  if (!projection.schema || projection.schema->fields.empty())
    return std::unexpected(quarn_core::invalid_input_error(
        "Attempt to read zero columns from the file, at least one column must be specified"));
  // An index past the columns fails at its first sight, so only indices of columns are ever
  // seen twice.
  std::vector<bool> seen(num_columns);
  for (uint32_t index : projection.column_indices) {
    if (index < num_columns && seen[index])
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("The projection specified the column index {} more than once", index)));
    if (index < num_columns) seen[index] = true;
    if (index >= num_columns)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("The projection specified the column index {} but there are only {} "
                      "columns in the file",
                      index, num_columns)));
  }
  return {};
}

namespace {

// The column each field of `schema` owns, in pre-order: every field in a 2.0 file; in a
// 2.1 file only leaves and packed structs (whose children share the struct's column).
std::vector<std::pair<const quarn_core::Field*, uint32_t>> owned_columns(const Schema& schema,
                                                                         QuarnFileVersion version) {
  const bool structural = version.resolve() == QuarnFileVersion::V2_1;
  std::vector<const quarn_core::Field*> walk;
  walk_pre_order(schema.fields, walk);
  std::vector<std::pair<const quarn_core::Field*, uint32_t>> out;
  uint32_t column = 0;
  size_t skip = 0;
  for (const quarn_core::Field* field : walk) {
    if (skip > 0) {
      --skip;
    } else if (quarn_core::is_packed_struct(*field)) {
      out.emplace_back(field, column++);
      skip = field->children.size();
    } else if (!structural || field->children.empty()) {
      out.emplace_back(field, column++);
    }
  }
  return out;
}

}  // namespace

ReaderProjection default_reader_projection(std::shared_ptr<const Schema> schema,
                                           QuarnFileVersion version) {
  ReaderProjection out;
  for (const auto& [field, column] : owned_columns(*schema, version))
    out.column_indices.push_back(column);
  out.schema = std::move(schema);
  return out;
}

Result<ReaderProjection> reader_projection_from_names(const Schema& file_schema,
                                                      std::span<const std::string> names,
                                                      QuarnFileVersion version) {
  auto owned = owned_columns(file_schema, version);
  std::vector<std::pair<int32_t, uint32_t>> pairs;
  pairs.reserve(owned.size());
  for (const auto& [field, column] : owned) pairs.emplace_back(field->id, column);
  std::sort(pairs.begin(), pairs.end());
  // The first position of each id, as a map keeps its first insertion.
  std::map<int32_t, uint32_t> positions(pairs.begin(), pairs.end());
  QUARN_ASSIGN_OR_RETURN(Schema projected, quarn_core::project_schema_columns(file_schema, names));
  ReaderProjection out;
  std::vector<const quarn_core::Field*> chosen;
  walk_pre_order(projected.fields, chosen);
  for (const quarn_core::Field* field : chosen) {
    auto it = positions.find(field->id);
    if (it != positions.end()) out.column_indices.push_back(it->second);
  }
  out.schema = std::make_shared<const Schema>(std::move(projected));
  return out;
}

FileReader::FileReader(quarn_io::FileScheduler scheduler, ReaderProjection base_projection,
                       std::shared_ptr<const CachedFileMetadata> metadata,
                       std::shared_ptr<const DecoderPlugins> decoder_plugins,
                       quarn_core::FileMetadataCache cache, FileReaderOptions options,
                       QuarnFileVersion version)
    : scheduler_(std::move(scheduler)),
      base_projection_(std::move(base_projection)),
      default_base_(!base_projection_.schema),
      num_rows_(metadata->num_rows),
      metadata_(std::move(metadata)),
      decoder_plugins_(std::move(decoder_plugins)),
      cache_(std::move(cache)),
      options_(options),
      version_(version) {}

Result<std::shared_ptr<const FileReader>> FileReader::open_with_metadata(
    quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const DecoderPlugins> decoder_plugins,
    std::shared_ptr<const CachedFileMetadata> metadata, quarn_core::FileMetadataCache cache,
    FileReaderOptions options) {
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version, file_version_from_footer(*metadata));
  ReaderProjection projection;
  if (base_projection) {
    QUARN_TRY(validate_read_projection(*base_projection, metadata->column_infos->size()));
    projection = std::move(*base_projection);
  }
  if (!decoder_plugins) decoder_plugins = std::make_shared<const DecoderPlugins>();
  return std::shared_ptr<const FileReader>(
      new FileReader(std::move(scheduler), std::move(projection), std::move(metadata),
                     std::move(decoder_plugins), std::move(cache), options, version));
}

const ReaderProjection& FileReader::base_projection() const {
  if (default_base_) {
    std::call_once(default_base_made_, [this] {
      base_projection_ = default_reader_projection(metadata_->file_schema, version_);
    });
  }
  return base_projection_;
}

Result<std::shared_ptr<const FileReader>> open_file_reader_with_metadata(
    quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const DecoderPlugins> decoder_plugins,
    std::shared_ptr<const CachedFileMetadata> metadata, quarn_core::FileMetadataCache cache,
    FileReaderOptions options) {
  return FileReader::open_with_metadata(std::move(scheduler), std::move(base_projection),
                                        std::move(decoder_plugins), std::move(metadata),
                                        std::move(cache), options);
}

Result<std::shared_ptr<const FileReader>> open_file_reader(
    quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const DecoderPlugins> decoder_plugins, quarn_core::FileMetadataCache cache,
    FileReaderOptions options) {
  QUARN_ASSIGN_OR_RETURN(auto metadata, open_v2_reader_metadata(scheduler));
  return FileReader::open_with_metadata(std::move(scheduler), std::move(base_projection),
                                        std::move(decoder_plugins), std::move(metadata),
                                        std::move(cache), options);
}

Result<void> FileReader::check_row_bound(const ReadBatchParams& params, uint64_t row,
                                         bool inclusive) const {
  if (row > num_rows_ || (inclusive && row == num_rows_))
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("cannot read {} from file with {} rows",
                    quarn_core::debug_read_batch_params(params), num_rows_)));
  return {};
}

namespace {

// The Arrow form of a projection's schema as this thread made it last: the files of a scan
// are read under one shared projection. The schema is named by its address and owner, which
// no other schema can take while the weak reference is held.
columnar::SchemaRef arrow_schema_of(const std::shared_ptr<const Schema>& schema) {
  thread_local std::weak_ptr<const Schema> last;
  thread_local const Schema* last_address = nullptr;
  thread_local columnar::SchemaRef last_arrow;
  if (last_arrow && schema.get() == last_address && schema.use_count() > 0 &&
      !last.owner_before(schema) && !schema.owner_before(last))
    return last_arrow;
  columnar::SchemaRef arrow = quarn_core::schema_to_arrow(*schema);
  last = schema;
  last_address = schema.get();
  last_arrow = arrow;
  return arrow;
}

}  // namespace

Result<std::unique_ptr<LegacyBatchStream>> FileReader::schedule_and_decode(
    RowSelection rows, const ReaderProjection& projection, const std::string& filter,
    uint32_t batch_size) const {
  quarn_encoding::DecodeStreamConfig config;
  config.io = std::make_shared<FileSchedulerIo>(scheduler_, options_.file_bytes);
  config.batch_size = batch_size;
  config.should_validate = options_.validate_on_decode;
  config.path = scheduler_.reader()->path().as_str();
  // The 2.1 decoders keep each column's page state under the column's index; scoped to
  // this file, a cache shared by several files never hands one file's state to another.
  config.cache = cache_;
  if (cache_.cache)
    config.cache.base_path = quarn_io::metadata_cache_path(cache_, scheduler_.reader()->path());
  return quarn_encoding::open_decode_stream(metadata_->column_infos, std::move(rows), filter,
                                            projection.column_indices,
                                            arrow_schema_of(projection.schema), std::move(config));
}

namespace {

// What a take in the caller's order shares between its batch tasks: the distinct rows,
// decoded once in ascending order (the column decoders walk each column forwards), and for
// every requested index the position of its row among them.
class CallerOrderTake {
 public:
  CallerOrderTake(std::unique_ptr<LegacyBatchStream> ascending, columnar::SchemaRef schema,
                  std::vector<uint32_t> positions)
      : ascending_(std::move(ascending)),
        schema_(std::move(schema)),
        positions_(std::move(positions)) {}

  size_t size() const { return positions_.size(); }

  // Rows [start, start + n) of the caller's order.
  Result<columnar::RecordBatchRef> rows(size_t start, size_t n) {
    std::lock_guard lock(mu_);
    if (!decoded_) decoded_ = decode_all();
    if (!*decoded_) {
      // The first batch to ask gets the error itself, with its kind; any later one a clone.
      auto cloned = quarn_core::clone_error(decoded_->error());
      return std::unexpected(std::exchange(decoded_->error(), std::move(cloned)));
    }
    auto indices = columnar::UInt32Array::from(std::vector<uint32_t>(
        positions_.begin() + ptrdiff_t(start), positions_.begin() + ptrdiff_t(start + n)));
    auto taken = columnar::compute::take_record_batch(***decoded_, *indices);
    if (!taken) return std::unexpected(quarn_core::arrow_error_to_quarn_error(taken.error()));
    return std::move(*taken);
  }

 private:
  Result<columnar::RecordBatchRef> decode_all() {
    std::vector<columnar::RecordBatchRef> batches;
    while (auto task = ascending_->next()) {
      QUARN_ASSIGN_OR_RETURN(auto batch, task->task());
      batches.push_back(std::move(batch));
    }
    ascending_.reset();
    auto all = columnar::compute::concat_batches(schema_, batches);
    if (!all) return std::unexpected(quarn_core::arrow_error_to_quarn_error(all.error()));
    return std::move(*all);
  }

  std::mutex mu_;
  std::unique_ptr<LegacyBatchStream> ascending_;             // guarded by mu_
  std::optional<Result<columnar::RecordBatchRef>> decoded_;  // guarded by mu_
  columnar::SchemaRef schema_;
  std::vector<uint32_t> positions_;
};

class CallerOrderTakeStream final : public LegacyBatchStream {
 public:
  CallerOrderTakeStream(std::shared_ptr<CallerOrderTake> take, uint32_t batch_size)
      : take_(std::move(take)), batch_size_(batch_size) {}

  std::optional<quarn_encoding::BatchTask> next() override {
    if (emitted_ >= take_->size()) return std::nullopt;
    const size_t start = emitted_;
    const size_t n = std::min<size_t>(batch_size_, take_->size() - start);
    emitted_ += n;
    return quarn_encoding::BatchTask{
        [take = take_, start, n]() -> Result<columnar::RecordBatchRef> {
          return take->rows(start, n);
        },
        static_cast<uint32_t>(n)};
  }

 private:
  std::shared_ptr<CallerOrderTake> take_;
  uint32_t batch_size_;
  size_t emitted_ = 0;
};

bool strictly_ascending(const std::vector<uint64_t>& rows) {
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i] <= rows[i - 1]) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<LegacyBatchStream>> FileReader::take_in_caller_order(
    std::vector<uint64_t> rows, const ReaderProjection& projection, const std::string& filter,
    uint32_t batch_size) const {
  if (batch_size == 0)
    return std::unexpected(quarn_core::invalid_input_error("batch_size must be greater than 0"));
  if (strictly_ascending(rows)) {
    RowSelection selection;
    selection.by_indices = true;
    selection.indices = std::move(rows);
    return schedule_and_decode(std::move(selection), projection, filter, batch_size);
  }
  std::vector<uint64_t> distinct = rows;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<uint32_t> positions;
  positions.reserve(rows.size());
  for (uint64_t row : rows)
    positions.push_back(static_cast<uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), row) - distinct.begin()));
  RowSelection selection;
  selection.by_indices = true;
  selection.indices = std::move(distinct);
  QUARN_ASSIGN_OR_RETURN(auto ascending,
                         schedule_and_decode(std::move(selection), projection, filter,
                                             std::numeric_limits<uint32_t>::max()));
  auto take = std::make_shared<CallerOrderTake>(
      std::move(ascending), quarn_core::schema_to_arrow(*projection.schema), std::move(positions));
  return std::unique_ptr<LegacyBatchStream>(
      std::make_unique<CallerOrderTakeStream>(std::move(take), batch_size));
}

Result<std::unique_ptr<LegacyBatchStream>> FileReader::read_range_tasks(
    uint64_t start, uint64_t end, uint32_t batch_size, const ReaderProjection& projection,
    const std::string& filter) const {
  if (base::log_enabled(base::LogLevel::Debug, kTarget))
    base::log_debug(kTarget,
                    "Reading range {}..{} with batch_size {} from file with {} rows and {} "
                    "columns into schema with {} columns",
                    start, end, batch_size, num_rows_, metadata_->column_infos->size(),
                    projection.schema->fields.size());
  RowSelection rows;
  rows.ranges = {U64Range{start, end}};
  return schedule_and_decode(std::move(rows), projection, filter, batch_size);
}

Result<std::unique_ptr<LegacyBatchStream>> FileReader::read_tasks(
    const ReadBatchParams& params, uint32_t batch_size,
    const std::optional<ReaderProjection>& projection, const std::string& filter) const {
  const ReaderProjection& chosen = projection ? *projection : base_projection();
  QUARN_TRY(validate_read_projection(chosen, metadata_->column_infos->size()));
  switch (params.kind()) {
    case ReadBatchParams::Kind::Range:
      QUARN_TRY(check_row_bound(params, params.end(), false));
      // Only the end is bounded by the file; a start past it would ask the decoder for a
      // range that runs backwards.
      if (params.start() > params.end())
        return std::unexpected(quarn_core::invalid_input_error_owned(
            fmt::format("cannot read {}: the range starts after its end",
                        quarn_core::debug_read_batch_params(params))));
      return read_range_tasks(params.start(), params.end(), batch_size, chosen, filter);
    case ReadBatchParams::Kind::RangeFull:
      return read_range_tasks(0, num_rows_, batch_size, chosen, filter);
    case ReadBatchParams::Kind::RangeTo:
      QUARN_TRY(check_row_bound(params, params.end(), false));
      return read_range_tasks(0, params.end(), batch_size, chosen, filter);
    case ReadBatchParams::Kind::RangeFrom:
      QUARN_TRY(check_row_bound(params, params.start(), true));
      return read_range_tasks(params.start(), num_rows_, batch_size, chosen, filter);
    case ReadBatchParams::Kind::Indices:
      break;
  }
  const auto& indices = *params.indices();
  RowSelection rows;
  rows.by_indices = true;
  rows.indices.reserve(static_cast<size_t>(indices.length()));
  for (int64_t i = 0; i < indices.length(); ++i) {
    if (indices.is_null(i))
      return std::unexpected(quarn_core::invalid_input_error("Null value in indices array"));
    const uint64_t row = indices.value(i);
    QUARN_TRY(check_row_bound(params, row, true));
    rows.indices.push_back(row);
  }
  if (base::log_enabled(base::LogLevel::Debug, kTarget)) {
    if (rows.indices.empty())
      base::log_debug(kTarget, "Taking 0 rows with batch_size {} from columns {}", batch_size,
                      chosen.column_indices);
    else
      base::log_debug(kTarget,
                      "Taking {} rows spread across range {}..{} with batch_size {} from "
                      "columns {}",
                      rows.indices.size(), rows.indices.front(), rows.indices.back(), batch_size,
                      chosen.column_indices);
  }
  return take_in_caller_order(std::move(rows.indices), chosen, filter, batch_size);
}

namespace {

// Keeps up to `read_ahead` batch tasks pulled (so decoding) ahead of the consumer and
// yields their batches in task order.
class ReadAheadSource final : public runtime::StreamSource<columnar::RecordBatchRef, QuarnError> {
 public:
  ReadAheadSource(std::unique_ptr<LegacyBatchStream> tasks, uint32_t read_ahead)
      : tasks_(std::move(tasks)), read_ahead_(std::max<uint32_t>(read_ahead, 1)) {}

  runtime::StreamItem<columnar::RecordBatchRef, QuarnError> next() override {
    while (!ended_ && pending_.size() < read_ahead_) {
      auto task = tasks_->next();
      if (!task) {
        ended_ = true;
        break;
      }
      pending_.push_back(std::move(*task));
    }
    if (pending_.empty()) return std::nullopt;
    auto task = std::move(pending_.front());
    pending_.pop_front();
    return task.task();
  }

 private:
  std::unique_ptr<LegacyBatchStream> tasks_;
  uint32_t read_ahead_;
  std::deque<quarn_encoding::BatchTask> pending_;
  bool ended_ = false;
};

}  // namespace

Result<RecordBatchStreamWithSchema> FileReader::read_stream_projected(
    const ReadBatchParams& params, uint32_t batch_size, uint32_t read_ahead,
    const ReaderProjection& projection, const std::string& filter) const {
  auto schema = quarn_core::schema_to_arrow(*projection.schema);
  QUARN_ASSIGN_OR_RETURN(auto tasks, read_tasks(params, batch_size, projection, filter));
  return RecordBatchStreamWithSchema{
      std::move(schema), runtime::Stream<columnar::RecordBatchRef, QuarnError>(
                             std::make_unique<ReadAheadSource>(std::move(tasks), read_ahead))};
}

Result<RecordBatchStreamWithSchema> FileReader::read_stream(const ReadBatchParams& params,
                                                            uint32_t batch_size,
                                                            uint32_t read_ahead,
                                                            const std::string& filter) const {
  return read_stream_projected(params, batch_size, read_ahead, base_projection(), filter);
}

ReaderProjection FileReader::reader_projection_from_field_ids(
    std::shared_ptr<const Schema> schema,
    const std::vector<std::pair<int32_t, uint32_t>>& columns) const {
  // Each id's first column in the given order, as a map made from the pairs would keep it;
  // the caller usually hands them sorted, which the stable sort leaves as they are.
  const auto id_less = [](const std::pair<int32_t, uint32_t>& a,
                          const std::pair<int32_t, uint32_t>& b) { return a.first < b.first; };
  std::span<const std::pair<int32_t, uint32_t>> by_id = columns;
  std::vector<std::pair<int32_t, uint32_t>> sorted;
  if (!std::is_sorted(columns.begin(), columns.end(), id_less)) {
    sorted.assign(columns.begin(), columns.end());
    std::stable_sort(sorted.begin(), sorted.end(), id_less);
    by_id = sorted;
  }
  const bool structural = version_.resolve() == QuarnFileVersion::V2_1;
  std::vector<const quarn_core::Field*> walk;
  walk_pre_order(schema->fields, walk);
  ReaderProjection out;
  out.column_indices.reserve(walk.size());
  for (const quarn_core::Field* field : walk) {
    if (structural && !field->children.empty()) continue;
    auto it = std::lower_bound(by_id.begin(), by_id.end(), std::pair(field->id, 0u), id_less);
    if (it != by_id.end() && it->first == field->id) out.column_indices.push_back(it->second);
  }
  out.schema = std::move(schema);
  return out;
}

std::string FileSchedulerIo::debug() const {
  return fmt::format("FileSchedulerIo {{ {} }}", scheduler_.debug());
}

bool FileSchedulerIo::reads_on_requester() const {
  if (!file_bytes_.empty()) return true;
  const quarn_io::Reader& reader = *scheduler_.reader();
  return quarn_io::is_local_reader(reader) || quarn_io::is_memory_reader(reader);
}

quarn_encoding::Deferred<std::vector<objstore::Bytes>> FileSchedulerIo::request_ranges(
    std::vector<U64Range> ranges, uint64_t priority) {
  return request(std::move(ranges), nullptr, priority);
}

quarn_encoding::Deferred<std::vector<objstore::Bytes>> FileSchedulerIo::request_ranges_into(
    std::vector<U64Range> ranges, std::vector<quarn_io::ReadTarget> targets, uint64_t priority) {
  if (targets.size() != ranges.size()) return request(std::move(ranges), nullptr, priority);
  return request(std::move(ranges), &targets, priority);
}

std::optional<std::vector<objstore::Bytes>> FileSchedulerIo::held(
    const std::vector<U64Range>& ranges) const {
  if (file_bytes_.empty()) return std::nullopt;
  for (const U64Range& range : ranges)
    if (range.end > range.start && range.end > file_bytes_.size()) return std::nullopt;
  std::vector<objstore::Bytes> out;
  out.reserve(ranges.size());
  for (const U64Range& range : ranges) {
    if (range.end > range.start)
      out.push_back(file_bytes_.slice(size_t(range.start), size_t(range.end - range.start)));
    else
      out.emplace_back();
  }
  return out;
}

quarn_encoding::Deferred<std::vector<objstore::Bytes>> FileSchedulerIo::request(
    std::vector<U64Range> ranges, std::vector<quarn_io::ReadTarget>* targets, uint64_t priority) {
  // The bytes of a file read whole at its open are sliced, not read again; a caller of the
  // placing form does not count on the place of what comes back.
  if (auto slices = held(ranges)) {
    return [slices = std::move(*slices)]() mutable -> Result<std::vector<objstore::Bytes>> {
      return std::move(slices);
    };
  }
  // One range, as most page reads ask for, needs no order kept beside it.
  if (ranges.size() == 1) {
    std::optional<quarn_io::ReadFuture> pending;
    if (ranges[0].end > ranges[0].start) {
      std::vector<objstore::Range> range{{ranges[0].start, ranges[0].end}};
      if (targets != nullptr)
        pending.emplace(scheduler_.submit_into(std::move(range), std::move(*targets), priority));
      else
        pending.emplace(scheduler_.submit(std::move(range), priority));
    }
    return [pending = std::move(pending)]() mutable -> Result<std::vector<objstore::Bytes>> {
      if (!pending) return std::vector<objstore::Bytes>(1);
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending->get());
      if (buffers.size() != 1)
        return std::unexpected(QuarnError::internal(
            fmt::format("a read of {} ranges returned {} buffers", 1, buffers.size())));
      return buffers;
    };
  }
  // The scheduler takes ranges in ascending order; the caller gets them back in its own.
  std::vector<size_t> order;
  order.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].end > ranges[i].start) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<objstore::Range> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back({ranges[i].start, ranges[i].end});
  std::optional<quarn_io::ReadFuture> pending;
  if (!sorted.empty()) {
    if (targets != nullptr) {
      std::vector<quarn_io::ReadTarget> placed;
      placed.reserve(order.size());
      for (size_t i : order) placed.push_back(std::move((*targets)[i]));
      pending.emplace(scheduler_.submit_into(std::move(sorted), std::move(placed), priority));
    } else {
      pending.emplace(scheduler_.submit(std::move(sorted), priority));
    }
  }
  return [pending = std::move(pending), order = std::move(order),
          count = ranges.size()]() mutable -> Result<std::vector<objstore::Bytes>> {
    std::vector<objstore::Bytes> out(count);
    if (!pending) return out;
    QUARN_ASSIGN_OR_RETURN(auto buffers, pending->get());
    if (buffers.size() != order.size())
      return std::unexpected(QuarnError::internal(
          fmt::format("a read of {} ranges returned {} buffers", order.size(), buffers.size())));
    for (size_t k = 0; k < order.size(); ++k) out[order[k]] = std::move(buffers[k]);
    return out;
  };
}

}  // namespace quarn_file::v2
