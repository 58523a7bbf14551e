/*
 * Opens data files of the legacy layout and turns their pages into record batches. Opening loads
 * the footer metadata and then the data and statistics page tables, going through an optional
 * cache; the resulting reader holds these as shared, read-only state. Reads by batch, by row range
 * or by row index all reduce to one stored batch plus row parameters local to it, read column by
 * column. Nested columns recurse: lists turn row parameters into ranges of child values, and
 * structs pass them on unchanged. Dictionary values must be loaded into the schema before a
 * dictionary column is read.
 */
#include "quarn-file/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/columnar/compute/selection.h"
#include "quarn-file/schema.h"
#include "quarn-file/statistics.h"
#include "quarn-io/encodings/dictionary.h"
#include "quarn-io/encodings/page_reads.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/encodings/plain.h"
#include "quarn-io/framed.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"
#include "quarn/file/legacy.pb.h"

namespace quarn_file {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::Field;
using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;
using Kind = quarn_core::ReadBatchParams::Kind;

namespace {

// The key pairs the path with the C++ type, so metadata and page table of one file can sit side by
// side under the same path. Without a cache each lookup is a miss, and callers go on to read the
// file.
template <class T>
std::shared_ptr<const T> cache_get(const quarn_core::FileMetadataCache* cache,
                                   const objstore::Path& path) {
  if (!cache || !cache->cache) return nullptr;
  auto record = cache->cache->get(
      quarn_core::MetadataCacheKey{quarn_io::metadata_cache_path(*cache, path), typeid(T)});
  return record ? record->template get<T>() : nullptr;
}

template <class T>
void cache_put(const quarn_core::FileMetadataCache* cache, const objstore::Path& path,
               std::shared_ptr<const T> value) {
  if (cache) quarn_io::metadata_cache_insert(*cache, path, std::move(value));
}

// Gives the statistics table a cache path of its own below the file's path. An empty path yields
// plain `stats`, with no leading slash.
objstore::Path stats_path(const objstore::Path& path) {
  return objstore::Path::from(path.as_str().empty() ? std::string("stats")
                                                    : path.as_str() + "/stats");
}

Result<ArrayRef> read_null_column(const ReadBatchParams& params, uint64_t length) {
  auto null_array = [](uint64_t n) {
    return columnar::new_null_array(DataType::null(), int64_t(n));
  };
  if (params.kind() == Kind::Indices) {
    const auto& indices = params.indices();
    // Zero indices return before the maximum is taken, since a maximum of 0 would fail the bounds
    // check on a page of length 0.
    if (!indices || indices->length() == 0) return null_array(0);
    uint64_t m = 0;
    for (uint32_t i : indices->values()) m = std::max<uint64_t>(m, i);
    if (m >= length)
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("NullArray Reader: request([{}]) out of range: [0..{}]", m, length)));
    return null_array(uint64_t(indices->length()));
  }
  uint64_t s = 0, e = length;
  if (params.kind() == Kind::Range) s = params.start(), e = params.end();
  if (params.kind() == Kind::RangeTo) e = params.end();
  if (params.kind() == Kind::RangeFrom) s = params.start();
  if (e > length)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("NullArray Reader: request([{}..{}]) out of range: [0..{}]", s, e, length)));
  // A start at or past the end gives an empty array; without the comparison the unsigned
  // subtraction would wrap to a huge length.
  return null_array(e > s ? e - s : 0);
}

// Turns a request for rows into one for list positions: n rows are bounded by n + 1 positions, so
// rows 2..5 need positions 2..6. Requests that are open at the end already reach the last position
// and pass through unchanged.
ReadBatchParams widen_by_one(const ReadBatchParams& params) {
  switch (params.kind()) {
    case Kind::Range:
      return ReadBatchParams::range(params.start(), params.end() + 1);
    case Kind::RangeTo:
      return ReadBatchParams::range_to(params.end() + 1);
    case Kind::Indices: {
      // Indices become one contiguous range from the first row to the position after the last, so
      // they must be non-empty and ascending. Rows {3, 7} need positions 3 to 8, the range 3..9.
      // The sum is done in 64 bits, as the largest uint32 index would wrap.
      auto v = params.indices()->values();
      return ReadBatchParams::range(v.front(), uint64_t(v.back()) + 2);
    }
    default:
      return params;
  }
}

// The item field is the stored child's, nullability included: a struct over the list checks
// its children's types against the stored schema.
template <class Offset>
Result<ArrayRef> make_list(std::vector<Offset> offsets, ArrayRef values, const Field& child) {
  auto item = std::make_shared<const columnar::Field>(child.name, values->type(), child.nullable);
  QUARN_ASSIGN_OR_RETURN(
      auto list, columnar::GenericListArray<Offset>::make(std::move(offsets), std::move(values),
                                                          std::nullopt, std::move(item)));
  return ArrayRef(std::move(list));
}

template <class Offset>
Result<ArrayRef> read_list_column(const quarn_io::ReaderPtr& reader, const Field& field,
                                  int32_t batch_id, const PageTable& table,
                                  const ReadBatchParams& params) {
  // The code below works on `children[0]` alone, so another number of children is a schema error
  // before anything is read.
  if (field.children.size() != 1)
    return std::unexpected(QuarnError::schema(
        fmt::format("list field {} has {} children, not one", field.name, field.children.size())));
  const Field& child = field.children[0];
  const DataType offset_type = sizeof(Offset) == 4 ? DataType::int32() : DataType::int64();
  // Handled ahead of the position read because `widen_by_one` takes the first and last index. The
  // single offset 0 describes a list array of zero rows.
  if (params.kind() == Kind::Indices && params.indices()->length() == 0)
    return make_list<Offset>(
        {0}, columnar::new_empty_array(quarn_core::field_arrow_data_type(child)), child);
  QUARN_ASSIGN_OR_RETURN(PageEntry entry, page_entry_or_error(table, field, batch_id));
  // `entry.length` counts positions rather than rows here, which is why the widened request may
  // reach one past the last row.
  QUARN_ASSIGN_OR_RETURN(ArrayRef positions_array,
                         quarn_io::read_fixed_stride_values(reader, offset_type, entry.position,
                                                            entry.length, widen_by_one(params)));
  auto typed = columnar::downcast<columnar::PrimitiveArray<
      std::conditional_t<sizeof(Offset) == 4, columnar::Int32Type, columnar::Int64Type>>>(
      positions_array);
  if (!typed) return std::unexpected(QuarnError::internal("list positions of another type"));
  auto p = typed->values();
  if (p.empty())
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("list field {} of batch {} has no positions", field.name, batch_id)));
  // Positions come from the file and are signed. Checking them here keeps a negative or descending
  // pair from becoming a huge unsigned child range.
  auto checked_range = [&](int64_t a, int64_t b) -> Result<ReadBatchParams> {
    if (a < 0 || b < a)
      return std::unexpected(quarn_core::io_error_from_message(
          fmt::format("list field {} of batch {} holds positions {}..{} that run backwards",
                      field.name, batch_id, a, b)));
    return ReadBatchParams::range(uint64_t(a), uint64_t(b));
  };
  // Contiguous rows have contiguous child values, so one child read covers them all. With stored
  // positions {0, 2, 2, 5}, rows 1..3 load p = {2, 2, 5}, read child values 2..5 and produce
  // offsets {0, 0, 3}.
  if (params.kind() != Kind::Indices) {
    ReadBatchParams child_params = ReadBatchParams::range_full();
    switch (params.kind()) {
      case Kind::Range: {
        // `p` starts at the first requested row, so the end of the request is at index n, relative
        // to the start, and not at `params.end()`.
        const uint64_t n = params.end() > params.start() ? params.end() - params.start() : 0;
        if (n >= p.size())
          return std::unexpected(
              quarn_core::io_error_from_message("list positions shorter than the rows read"));
        QUARN_ASSIGN_OR_RETURN(child_params, checked_range(int64_t(p[0]), int64_t(p[n])));
        break;
      }
      case Kind::RangeFull: {
        QUARN_ASSIGN_OR_RETURN(child_params, checked_range(int64_t(p[0]), int64_t(p.back())));
        break;
      }
      case Kind::RangeTo: {
        // Here `p` starts at row 0, so the row number indexes it directly, and the bounds check
        // must come before that access.
        if (params.end() >= p.size())
          return std::unexpected(
              quarn_core::io_error_from_message("list positions shorter than the rows read"));
        QUARN_ASSIGN_OR_RETURN(child_params, checked_range(0, int64_t(p[params.end()])));
        child_params = ReadBatchParams::range_to(child_params.end());
        break;
      }
      default:
        // The remaining kind is an open-ended range: the child is read from the first position
        // through to the end of its page, so only that one position needs checking.
        if (p[0] < 0)
          return std::unexpected(quarn_core::io_error_from_message("negative list position"));
        child_params = ReadBatchParams::range_from(uint64_t(p[0]));
        break;
    }
    // An Arrow list's offsets must index into the child array just read, which begins at the first
    // position, so each one is shifted down by `p[0]`. The builtin also reports a difference that
    // does not fit in `Offset`.
    std::vector<Offset> offsets(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      if (__builtin_sub_overflow(p[i], p[0], &offsets[i]))
        return std::unexpected(QuarnError::arrow("Overflow happened on: list positions"));
    }
    // Recurses through the dispatcher, so the child may itself be a list, a struct or a dictionary
    // column.
    QUARN_ASSIGN_OR_RETURN(ArrayRef values,
                           read_v1_column(reader, child, batch_id, table, child_params));
    return make_list<Offset>(std::move(offsets), std::move(values), child);
  }
  // Scattered rows need separate child ranges, so each index costs one child read and the parts
  // are joined afterwards. With stored positions {0, 2, 2, 5}, indices {1, 2} load p = {2, 2, 5}
  // with base 1; the ranges are 2..2 and 2..5, and the offsets {0, 0, 3}.
  const auto indices = params.indices()->values();
  const uint64_t base = indices.front();
  std::vector<Offset> offsets{0};
  std::vector<ArrayRef> parts;
  for (uint32_t i : indices) {
    // `p` begins at the first index, so rows are looked up relative to it. An index below the base
    // would wrap in this unsigned subtraction, which the `i < base` test catches before `at` is
    // used as a subscript.
    const uint64_t at = uint64_t(i) - base;
    if (i < base || at + 1 >= p.size())
      return std::unexpected(quarn_core::io_error_from_message(
          "list indices are not ascending or past the positions"));
    QUARN_ASSIGN_OR_RETURN(auto range, checked_range(int64_t(p[at]), int64_t(p[at + 1])));
    QUARN_ASSIGN_OR_RETURN(ArrayRef part, read_v1_column(reader, child, batch_id, table, range));
    // Offsets accumulate the lengths of the parts in the order they will be concatenated, so
    // offsets and parts must be appended together.
    offsets.push_back(Offset(offsets.back() + Offset(range.end() - range.start())));
    parts.push_back(std::move(part));
  }
  QUARN_ASSIGN_OR_RETURN(ArrayRef values, columnar::compute::concat(parts));
  return make_list<Offset>(std::move(offsets), std::move(values), child);
}

// A struct has no page of its own, so its page table entry is never consulted. Each child is read
// with the same row parameters, which keeps the children equal in length and their rows aligned.
Result<ArrayRef> read_struct_column(const quarn_io::ReaderPtr& reader, const Field& field,
                                    int32_t batch_id, const PageTable& table,
                                    const ReadBatchParams& params) {
  columnar::Fields fields;
  std::vector<ArrayRef> children;
  for (const Field& child : field.children) {
    QUARN_ASSIGN_OR_RETURN(ArrayRef array, read_v1_column(reader, child, batch_id, table, params));
    fields.push_back(quarn_core::field_to_arrow(child));
    children.push_back(std::move(array));
  }
  QUARN_ASSIGN_OR_RETURN(auto array,
                         columnar::StructArray::make(std::move(fields), std::move(children)));
  return ArrayRef(std::move(array));
}

}  // namespace

// Picks the reading method by Arrow type and is the point where nested readers recurse. Row
// parameters are local to the batch. Structs and lists leave before the page lookup: a struct
// needs no entry, and a list looks up its own after handling empty indices.
Result<ArrayRef> read_v1_column(const quarn_io::ReaderPtr& reader, const Field& field,
                                int32_t batch_id, const PageTable& table,
                                const ReadBatchParams& params) {
  const DataType type = quarn_core::field_arrow_data_type(field);
  const TypeId id = type.id();
  if (id == TypeId::Struct) return read_struct_column(reader, field, batch_id, table, params);
  if (id == TypeId::List) return read_list_column<int32_t>(reader, field, batch_id, table, params);
  if (id == TypeId::LargeList)
    return read_list_column<int64_t>(reader, field, batch_id, table, params);
  // Unsupported types are refused before the page lookup, so the error names the type and not a
  // missing page.
  if (id != TypeId::Null && !quarn_io::is_fixed_stride_type(type) && !type.is_binary_like() &&
      !type.is_dictionary())
    return std::unexpected(QuarnError::not_supported(std::make_unique<quarn_core::MessageError>(
        fmt::format("No support for {} yet", type.to_string()))));
  // The page of a dictionary column holds only keys. The values must already be attached by
  // `load_field_dictionary`; this check also makes the dereference near the end of the function
  // valid.
  if (type.is_dictionary() && (!field.dictionary || !field.dictionary->values))
    return std::unexpected(QuarnError::schema(
        fmt::format("dictionary field {} has no loaded dictionary values", field.name)));
  QUARN_ASSIGN_OR_RETURN(PageEntry entry, page_entry_or_error(table, field, batch_id));
  if (id == TypeId::Null) return read_null_column(params, entry.length);
  if (quarn_io::is_fixed_stride_type(type))
    return quarn_io::read_fixed_stride_values(reader, type, entry.position, entry.length, params);
  if (type.is_binary_like())
    return quarn_io::read_binary_values(reader, type, field.nullable, entry.position, entry.length,
                                        params);
  quarn_io::LegacyDictionaryDecoder decoder(reader, type, field.dictionary->values, entry.position,
                                            entry.length);
  return decoder.get(params);
}

// Walks down to the dictionary fields of a column and attaches their values in place, so it needs
// a mutable schema and has to run before that schema is handed to a reader. Recursion stops at a
// dictionary field.
Result<void> load_field_dictionary(Field& field, const quarn_io::ReaderPtr& reader) {
  const DataType type = quarn_core::field_arrow_data_type(field);
  if (!type.is_dictionary()) {
    for (Field& child : field.children) QUARN_TRY(load_field_dictionary(child, reader));
    return {};
  }
  // The field must already carry the offset and length of its values, as nothing in the page table
  // describes them.
  if (!field.dictionary)
    return std::unexpected(QuarnError::schema(
        fmt::format("dictionary field {} has no dictionary position", field.name)));
  const DataType& value_type = type.dictionary_value();
  ArrayRef values;
  // Binary values are read as nullable and in full, since keys may refer to any of them. Apart
  // from binary values only integers are accepted, and those use the plain decoder.
  if (value_type.is_binary_like()) {
    QUARN_ASSIGN_OR_RETURN(values, quarn_io::read_binary_values(
                                       reader, value_type, true, field.dictionary->offset,
                                       field.dictionary->length, ReadBatchParams::range_full()));
  } else if (value_type.is_integer()) {
    quarn_io::LegacyPlainDecoder decoder(reader, value_type, field.dictionary->offset,
                                         field.dictionary->length);
    QUARN_ASSIGN_OR_RETURN(values, decoder.decode());
  } else {
    return std::unexpected(QuarnError::schema(
        fmt::format("Does not support {} as dictionary value type", value_type.to_string())));
  }
  // Assigned only after a successful read, so a failure leaves whatever values the field had.
  field.dictionary->values = std::move(values);
  return {};
}

// Stops at the first failing field; fields before it keep the values already loaded.
Result<void> populate_schema_dictionary(quarn_core::Schema& schema,
                                        const quarn_io::ReaderPtr& reader) {
  for (Field& field : schema.fields) QUARN_TRY(load_field_dictionary(field, reader));
  return {};
}

// Returns the cached metadata when there is some, and otherwise reads it from the file and stores
// it. With a null `cache` each call reads the file again.
Result<std::shared_ptr<const Metadata>> read_v1_metadata(
    const quarn_io::ReaderPtr& reader, const quarn_core::FileMetadataCache* cache) {
  if (auto hit = cache_get<Metadata>(cache, reader->path())) return hit;
  QUARN_ASSIGN_OR_RETURN(Metadata metadata, locate_and_read_metadata(*reader));
  auto shared = std::make_shared<const Metadata>(std::move(metadata));
  cache_put(cache, reader->path(), shared);
  return shared;
}

namespace {

Result<std::shared_ptr<const PageTable>> load_data_page_table(
    const quarn_io::ReaderPtr& reader, const Metadata& metadata, int32_t field_id_offset,
    int32_t max_field_id, const quarn_core::FileMetadataCache* cache) {
  // The cache key covers the path and the type but not the id range, so callers sharing a cache
  // must pass the same `field_id_offset` and `max_field_id` for one file.
  if (auto hit = cache_get<PageTable>(cache, reader->path())) return hit;
  QUARN_ASSIGN_OR_RETURN(PageTable table,
                         read_page_table(reader, metadata.page_table_position, field_id_offset,
                                         max_field_id, metadata.num_batches()));
  auto data = std::make_shared<const PageTable>(std::move(table));
  cache_put(cache, reader->path(), data);
  return data;
}

// Statistics without any field id have no page table to read: the file is taken as
// having no statistics.
bool has_stats_page_table(const Metadata& metadata) {
  return metadata.statistics && !metadata.statistics->fields.empty();
}

Result<std::shared_ptr<const StatsPageTable>> load_stats_page_table(
    const quarn_io::ReaderPtr& reader, const Metadata& metadata,
    const quarn_core::FileMetadataCache* cache) {
  const objstore::Path key = stats_path(reader->path());
  if (auto hit = cache_get<StatsPageTable>(cache, key)) return hit;
  // A file without usable statistics still gets an entry, one whose `table` is null. Caching that
  // result lets later opens skip the question, and `read_page_stats` takes the null table to mean
  // no statistics.
  StatsPageTable loaded;
  if (has_stats_page_table(metadata)) {
    const auto& s = *metadata.statistics;
    // `has_stats_page_table` guarantees a non-empty list, without which the dereferenced iterator
    // would be the end. The statistics table always starts at field id 0 and has a single batch.
    const int32_t max_id = *std::max_element(s.fields.begin(), s.fields.end());
    QUARN_ASSIGN_OR_RETURN(PageTable table,
                           read_page_table(reader, s.page_table_position, 0, max_id, 1));
    loaded.table = std::make_shared<const PageTable>(std::move(table));
  }
  auto stats = std::make_shared<const StatsPageTable>(std::move(loaded));
  cache_put(cache, key, stats);
  return stats;
}

}  // namespace

Result<std::pair<std::shared_ptr<const PageTable>, std::shared_ptr<const PageTable>>>
load_v1_page_tables(const quarn_io::ReaderPtr& reader, const Metadata& metadata,
                    int32_t field_id_offset, int32_t max_field_id,
                    const quarn_core::FileMetadataCache* cache) {
  // The two tables are read side by side when both need a read. The statistics read is
  // always waited for, so it may borrow the caller's arguments.
  std::optional<runtime::Future<Result<std::shared_ptr<const StatsPageTable>>>> stats_read;
  // The pool is used only when neither table is cached, as otherwise there is at most one read and
  // nothing to run beside it.
  if (has_stats_page_table(metadata) && !cache_get<PageTable>(cache, reader->path()) &&
      !cache_get<StatsPageTable>(cache, stats_path(reader->path())))
    stats_read = quarn_io::io_pool().spawn_blocking(
        [&] { return load_stats_page_table(reader, metadata, cache); });
  // Runs on the calling thread while the statistics read, if started, runs in the pool. Its error
  // is not returned yet, because the other task may still be using this frame's references.
  auto data = load_data_page_table(reader, metadata, field_id_offset, max_field_id, cache);
  Result<std::shared_ptr<const StatsPageTable>> stats = nullptr;
  // This join must stay ahead of every return once the task has started: the lambda captures by
  // reference, and leaving earlier would let it touch dead arguments.
  if (stats_read) {
    auto joined = stats_read->get();
    if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
    stats = std::move(*joined);
  }
  if (!data) return std::unexpected(std::move(data.error()));
  // Without a pool task the statistics are loaded here: from the cache, as the empty result, or by
  // a read when only the data table was cached.
  if (!stats_read) stats = load_stats_page_table(reader, metadata, cache);
  if (!stats) return std::unexpected(std::move(stats.error()));
  return std::pair{std::move(*data), (*stats)->table};
}

// The schema is taken as given and no dictionaries are loaded here, so a caller with dictionary
// columns has to populate it first or their reads fail with a schema error.
Result<std::shared_ptr<const FileReader>> FileReader::open(
    const quarn_io::ObjectStore& store, const objstore::Path& path, quarn_core::Schema schema,
    uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
    const quarn_core::FileMetadataCache* cache) {
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader, quarn_io::open_object_reader(store, path));
  QUARN_ASSIGN_OR_RETURN(auto metadata, read_v1_metadata(reader, cache));
  return from_object_reader(std::move(reader), std::move(metadata), std::move(schema), fragment_id,
                            field_id_offset, max_field_id, cache);
}

Result<std::shared_ptr<const FileReader>> FileReader::from_object_reader(
    quarn_io::ReaderPtr reader, std::shared_ptr<const Metadata> metadata, quarn_core::Schema schema,
    uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
    const quarn_core::FileMetadataCache* cache) {
  // Callers that already hold the metadata pass it in to save the lookup; a null pointer asks for
  // it to be read here.
  if (!metadata) {
    QUARN_ASSIGN_OR_RETURN(metadata, read_v1_metadata(reader, cache));
  }
  QUARN_ASSIGN_OR_RETURN(
      auto tables, load_v1_page_tables(reader, *metadata, field_id_offset, max_field_id, cache));
  return std::make_shared<const FileReader>(std::move(schema), std::move(reader),
                                            std::move(metadata), std::move(tables.first),
                                            std::move(tables.second), fragment_id);
}

std::string FileReader::debug() const {
  return fmt::format("FileReader {{ fragment: {}, path: \"{}\" }}", fragment_id_,
                     object_reader_->path().as_str());
}

namespace {

using SchemaPtr = std::shared_ptr<const quarn_core::Schema>;

// One column per top-level field, up to the reader's parallelism at once, in field order.
// The reads own what they touch, since a failure abandons those still running.
Result<columnar::RecordBatchRef> read_fields(const quarn_io::ReaderPtr& reader,
                                             std::shared_ptr<const PageTable> table,
                                             SchemaPtr projection, int32_t batch_id,
                                             const ReadBatchParams& params) {
  // Everything is captured by value: the shared pointers keep the reader, table and projection
  // alive for reads that outlast this call, and `params` is copied for the same reason.
  QUARN_ASSIGN_OR_RETURN(auto columns, quarn_io::read_in_order<ArrayRef>(
                                           projection->fields.size(), reader->io_parallelism(),
                                           [reader, table, projection, batch_id, params](size_t i) {
                                             return read_v1_column(reader, projection->fields[i],
                                                                   batch_id, *table, params);
                                           }));
  QUARN_ASSIGN_OR_RETURN(
      auto batch,
      columnar::RecordBatch::make(quarn_core::schema_to_arrow(*projection), std::move(columns)));
  return batch;
}

Result<columnar::RecordBatchRef> read_stored_batch(const quarn_io::ReaderPtr& reader,
                                                   std::shared_ptr<const PageTable> table,
                                                   SchemaPtr projection, int32_t batch_id,
                                                   const ReadBatchParams& params) {
  // `read_batch`, `read_range` and `take` reach this check for each stored batch they read.
  // `read_page_stats` goes around it, having its own answer for an empty projection.
  if (projection->fields.empty())
    return std::unexpected(quarn_core::invalid_input_error("no fields requested"));
  return read_fields(reader, std::move(table), std::move(projection), batch_id, params);
}

// Copying batches together runs on the blocking side, off the threads that issue reads.
Result<columnar::RecordBatchRef> concat_off_thread(columnar::SchemaRef schema,
                                                   std::vector<columnar::RecordBatchRef> batches) {
  // The caller still blocks on `get()`; only the copying moves to the pool. Two failures are kept
  // apart: `joined` reports a task that did not complete, while the inner result carries the error
  // of the concatenation.
  auto joined =
      quarn_io::io_pool()
          .spawn_blocking([schema = std::move(schema),
                           batches = std::move(batches)]() -> Result<columnar::RecordBatchRef> {
            QUARN_ASSIGN_OR_RETURN(auto merged, columnar::compute::concat_batches(schema, batches));
            return merged;
          })
          .get();
  if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

}  // namespace

// `params` counts rows within the batch, not within the file. The projection is copied into shared
// ownership because column reads may outlive the caller's reference.
Result<columnar::RecordBatchRef> FileReader::read_batch(
    int32_t batch_id, const ReadBatchParams& params, const quarn_core::Schema& projection) const {
  return read_stored_batch(object_reader_, page_table_,
                           std::make_shared<const quarn_core::Schema>(projection), batch_id,
                           params);
}

Result<columnar::RecordBatchRef> FileReader::read_range(
    uint64_t start, uint64_t end, const quarn_core::Schema& projection) const {
  // An empty or reversed range gives an empty batch with the projected schema and touches no
  // pages, even if the projection has no fields.
  if (start >= end)
    return columnar::RecordBatch::make_empty(quarn_core::schema_to_arrow(projection));
  // Splits a range of file rows into pieces of a batch id and a range local to that batch. With
  // batch offsets {0, 100, 250}, rows 90..120 become rows 90..100 of batch 0 and 0..20 of batch 1.
  QUARN_ASSIGN_OR_RETURN(auto pieces, v1_range_to_batches(metadata_->batch_offsets, start, end));
  auto shared = std::make_shared<const quarn_core::Schema>(projection);
  // The pieces are shared with the reading tasks, since after a failure some of these may still be
  // running when this function has returned.
  auto ranges = std::make_shared<const decltype(pieces)>(std::move(pieces));
  QUARN_ASSIGN_OR_RETURN(
      auto batches, quarn_io::read_in_order<columnar::RecordBatchRef>(
                        ranges->size(), object_reader_->io_parallelism(),
                        [reader = object_reader_, table = page_table_, shared, ranges](size_t i) {
                          const auto& [batch_id, range] = (*ranges)[i];
                          return read_stored_batch(
                              reader, table, shared, batch_id,
                              ReadBatchParams::range(range.first, range.second));
                        }));
  // A range inside one batch is returned as read, which saves a copy.
  if (batches.size() == 1) return batches[0];
  if (batches.empty())
    return columnar::RecordBatch::make_empty(quarn_core::schema_to_arrow(projection));
  auto schema = batches[0]->schema();
  return concat_off_thread(std::move(schema), std::move(batches));
}

// Rows come back in ascending index order, whatever the order of `indices`, and a repeated index
// yields a repeated row. Callers that need their own order have to rearrange the result.
Result<columnar::RecordBatchRef> FileReader::take(std::span<const uint32_t> indices,
                                                  const quarn_core::Schema& projection) const {
  // Sorting lets one forward pass assign rows to batches, and gives each batch the ascending
  // indices that the list reader insists on.
  std::vector<uint32_t> sorted(indices.begin(), indices.end());
  std::sort(sorted.begin(), sorted.end());
  const auto& offsets = metadata_->batch_offsets;
  const int32_t batches = num_batches();
  std::map<int32_t, std::vector<uint32_t>> groups;
  int32_t cursor = 0;
  // The cursor never moves back. With batch offsets {0, 100, 250}, indices {120, 5} sort to {5,
  // 120}: 5 goes to batch 0 as row 5, and 120 to batch 1 as row 20. An index of 250 or more leaves
  // the cursor at 2, the batch count.
  for (uint32_t i : sorted) {
    while (cursor < batches && int64_t(i) >= int64_t(offsets[size_t(cursor) + 1])) ++cursor;
    const int64_t first = cursor < batches ? offsets[size_t(cursor)] : 0;
    groups[cursor].push_back(uint32_t(int64_t(i) - first));
  }
  auto reads = std::make_shared<
      std::vector<std::pair<int32_t, std::shared_ptr<const columnar::UInt32Array>>>>();
  for (auto& [batch_id, rows] : groups) {
    // Rows past the end of the file were grouped under the batch count itself. They are refused
    // here, before any read starts.
    if (batch_id >= batches)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("batch_id: {} out of bounds", batch_id)));
    reads->emplace_back(batch_id, columnar::UInt32Array::from(std::move(rows)));
  }
  auto shared = std::make_shared<const quarn_core::Schema>(projection);
  QUARN_ASSIGN_OR_RETURN(
      auto parts, quarn_io::read_in_order<columnar::RecordBatchRef>(
                      reads->size(), object_reader_->io_parallelism(),
                      [reader = object_reader_, table = page_table_, shared, reads](size_t i) {
                        const auto& [batch_id, rows] = (*reads)[i];
                        return read_stored_batch(reader, table, shared, batch_id,
                                                 ReadBatchParams::indices(rows));
                      }));
  // The schema comes from the projection and not from the first part, as there are no parts when
  // `indices` is empty.
  return concat_off_thread(quarn_core::schema_to_arrow(projection), std::move(parts));
}

Result<std::optional<columnar::RecordBatchRef>> FileReader::read_page_stats(
    std::span<const int32_t> field_ids) const {
  // No statistics is an ordinary outcome, reported as an empty optional and not as an error.
  if (!stats_page_table_ || !metadata_->statistics) return std::nullopt;
  // A column of the statistics is named by its data field's id; the statistics schema's
  // own field ids count its columns and their children, and name other fields.
  std::set<std::string> names;
  // Ids are compared as decimal text, so field id 7 selects the column named "7". The set drops
  // duplicates, and ids without statistics are ignored. The result follows the column order of the
  // statistics schema, not that of `field_ids`.
  for (int32_t id : field_ids) names.insert(std::to_string(id));
  quarn_core::Schema projection;
  for (const Field& column : metadata_->statistics->schema.fields) {
    if (names.contains(column.name)) projection.fields.push_back(column);
  }
  if (projection.fields.empty()) return std::nullopt;
  // A binary bound stored as non-nullable may be a lost null (no bound) written as an
  // empty value; read as nullable it comes back as null, which no caller can mistake
  // for a bound.
  for (Field& column : projection.fields)
    for (Field& child : column.children)
      if (quarn_core::field_arrow_data_type(child).is_binary_like()) child.nullable = true;
  // Statistics are stored as a single batch, numbered 0, and are read through the same column code
  // as data, only with the statistics page table.
  QUARN_ASSIGN_OR_RETURN(
      auto batch, read_fields(object_reader_, stats_page_table_,
                              std::make_shared<const quarn_core::Schema>(std::move(projection)), 0,
                              ReadBatchParams::range_full()));
  QUARN_ASSIGN_OR_RETURN(batch, statistics_as_read(batch));
  return std::optional<columnar::RecordBatchRef>(std::move(batch));
}

Result<std::shared_ptr<const FileReader>> open_self_described_legacy_file(
    const quarn_io::ObjectStore& store, const objstore::Path& path,
    const quarn_core::FileMetadataCache* cache) {
  QUARN_ASSIGN_OR_RETURN(auto reader, quarn_io::open_object_reader(store, path));
  return open_self_described_legacy_reader(std::move(reader), cache);
}

// For files that carry their own schema: it is decoded from the manifest, so the caller supplies
// neither fields nor ids. The order matters, as the metadata gives the manifest's position, the
// schema gives the dictionary positions, and the values must be in place before the schema is
// moved into the reader.
Result<std::shared_ptr<const FileReader>> open_self_described_legacy_reader(
    quarn_io::ReaderPtr reader, const quarn_core::FileMetadataCache* cache) {
  QUARN_ASSIGN_OR_RETURN(auto metadata, read_v1_metadata(reader, cache));
  // The position is optional in the metadata, so it is tested before the dereference below.
  if (!metadata->manifest_position) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("legacy index file {} has no schema position", reader->path().as_str())));
  }
  QUARN_ASSIGN_OR_RETURN(auto manifest,
                         quarn_io::read_framed_message<::quarn::file::SchemaManifest>(
                             *reader, *metadata->manifest_position));
  QUARN_ASSIGN_OR_RETURN(auto schema, schema_from_pb(manifest.fields(), manifest.metadata()));
  QUARN_TRY(populate_schema_dictionary(schema, reader));
  // Sets how many fields the page table is read for, with ids starting at 0. A schema without
  // fields gives -1, which `read_page_table` rejects as lying below that start.
  const int32_t max_field_id = quarn_core::schema_max_field_id(schema.fields).value_or(-1);
  return FileReader::from_object_reader(std::move(reader), std::move(metadata), std::move(schema),
                                        0, 0, max_field_id, cache);
}

}  // namespace quarn_file
