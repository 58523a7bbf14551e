#include "quarn-encoding/decode_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/columnar/array.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/blob.h"
#include "quarn-encoding/encodings/logical/binary.h"
#include "quarn-encoding/encodings/logical/blob.h"
#include "quarn-encoding/encodings/logical/list.h"
#include "quarn-encoding/encodings/logical/primitive.h"
#include "quarn-encoding/encodings/logical/struct.h"
#include "quarn-encoding/internal/batch_group.h"
#include "quarn-encoding/internal/spawn.h"
#include "quarn-encoding/structural_decode_stream.h"
#include "quarn-io/encodings/page_util.h"

namespace quarn_encoding {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

namespace {

// Rows of one header page: the page row count is a u32 in the stored layout.
constexpr uint64_t kHeaderPageRows = 4294967295ull;

QuarnError not_supported(std::string message) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

// The primitive decoders take every fixed-stride type, nulls and intervals, and
// fixed-size lists of primitives.
bool is_primitive(const DataType& type) {
  switch (type.id()) {
    case TypeId::Null:
    case TypeId::Interval:
      return true;
    case TypeId::FixedSizeList:
      return is_primitive(type.value_field()->type());
    default:
      return quarn_io::is_fixed_stride_type(type);
  }
}

Result<void> check_values_encoding(const ColumnInfo& column, const std::string& field_name) {
  if (!column.has_encoding ||
      column.encoding.column_encoding_case() == pb::ColumnEncoding::COLUMN_ENCODING_NOT_SET)
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("the column at index {} was missing a ColumnEncoding", column.index)));
  if (column.encoding.column_encoding_case() != pb::ColumnEncoding::kValues)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "the column at index {} mapping to the input field {} has column encoding {} and no "
        "decoder is registered to handle it",
        column.index, field_name, column.encoding.ShortDebugString())));
  return {};
}

// The column as its blob descriptions: the same pages under the blob's inner encoding.
ColumnInfo blob_inner_column(const ColumnInfo& column) {
  ColumnInfo inner = column;
  inner.encoding = column.encoding.blob().inner();
  inner.has_encoding = column.encoding.blob().has_inner();
  return inner;
}

Result<std::shared_ptr<const FieldScheduler>> primitive_scheduler(
    const columnar::Field& field, const ColumnInfo& column,
    const std::vector<BufferSpan>& file_buffers) {
  QUARN_TRY(check_values_encoding(column, field.name()));
  QUARN_ASSIGN_OR_RETURN(
      auto scheduler,
      PrimitiveFieldScheduler::create(column.index, field.type(), *column.page_infos, file_buffers,
                                      *column.buffer_offsets_and_sizes, false));
  return std::shared_ptr<const FieldScheduler>(std::move(scheduler));
}

Result<std::shared_ptr<const FieldScheduler>> struct_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::vector<BufferSpan>& file_buffers) {
  QUARN_ASSIGN_OR_RETURN(const ColumnInfo* column, cursor.take_next());
  // A blob column read as a struct gives its descriptions.
  if (column->has_encoding && column->encoding.has_blob())
    return primitive_scheduler(field, blob_inner_column(*column), file_buffers);
  const auto& pages = *column->page_infos;
  // A packed struct is one column of whole rows, read like any primitive column.
  const auto* first =
      pages.empty() ? nullptr : std::get_if<pb::ArrayEncoding>(&pages[0].encoding.value());
  if (first != nullptr && first->array_encoding_case() == pb::ArrayEncoding::kPackedStruct)
    return primitive_scheduler(field, *column, file_buffers);
  QUARN_TRY(check_values_encoding(*column, field.name()));
  if (pages.size() != 1)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Due to schema we expected a struct column but we received a column with {} pages and "
        "right now we only support struct columns with 1 page",
        pages.size())));
  const auto* legacy = std::get_if<pb::ArrayEncoding>(&pages[0].encoding.value());
  if (legacy == nullptr || legacy->array_encoding_case() != pb::ArrayEncoding::kStruct)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Expected a struct encoding because we have a struct field in the schema but got the "
        "encoding {}",
        pages[0].encoding.debug())));
  std::vector<std::shared_ptr<const FieldScheduler>> children;
  for (const auto& child : field.type().fields()) {
    cursor.advance_top_level();
    QUARN_ASSIGN_OR_RETURN(auto scheduler, create_legacy_scheduler(*child, cursor, file_buffers));
    children.push_back(std::move(scheduler));
  }
  uint64_t rows = 0;
  for (const auto& page : pages) rows += page.num_rows;
  return std::make_shared<SimpleStructScheduler>(std::move(children), field.type().fields(), rows);
}

Result<std::shared_ptr<const FieldScheduler>> list_scheduler(
    const DataType& list_type, const ColumnInfo& offsets, ColumnCursor& cursor,
    const std::vector<BufferSpan>& file_buffers, const std::string& field_name,
    bool item_is_projected) {
  QUARN_TRY(check_values_encoding(offsets, field_name));
  // A projected item field has a position of its own; the items of a list of bytes read as
  // binary have none and are simply the next column.
  if (item_is_projected) cursor.advance_top_level();
  QUARN_ASSIGN_OR_RETURN(auto items,
                         create_legacy_scheduler(*list_type.value_field(), cursor, file_buffers));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, ListFieldScheduler::create(offsets, std::move(items),
                                                                    list_type, file_buffers));
  return std::shared_ptr<const FieldScheduler>(std::move(scheduler));
}

// Binary-like columns are binary pages, or (in some files) lists of bytes: an offsets
// column whose first page is a list page, then a UInt8 items column.
Result<std::shared_ptr<const FieldScheduler>> binary_like_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::vector<BufferSpan>& file_buffers) {
  QUARN_ASSIGN_OR_RETURN(const ColumnInfo* column, cursor.take_next());
  if (column->has_encoding && column->encoding.has_blob()) {
    const auto arrow = quarn_core::blob_description_arrow_field();
    QUARN_ASSIGN_OR_RETURN(auto descriptions,
                           primitive_scheduler(*arrow, blob_inner_column(*column), file_buffers));
    return make_blob_field_scheduler(std::move(descriptions));
  }
  const auto& pages = *column->page_infos;
  const auto* first =
      pages.empty() ? nullptr : std::get_if<pb::ArrayEncoding>(&pages[0].encoding.value());
  if (first == nullptr || first->array_encoding_case() != pb::ArrayEncoding::kList)
    return primitive_scheduler(field, *column, file_buffers);
  QUARN_ASSIGN_OR_RETURN(auto list, list_scheduler(bytes_list_type(field.type()), *column, cursor,
                                                   file_buffers, field.name(), false));
  return std::make_shared<BinaryFieldScheduler>(std::move(list), field.type());
}

// The root struct's header column: pages of at most u32::MAX rows covering `num_rows`. A
// thread keeps the one it made last, since a read of many files of one size (or a take of a
// few rows from each) makes the same one for every file.
std::shared_ptr<const ColumnInfo> header_column(uint64_t num_rows) {
  thread_local std::shared_ptr<const ColumnInfo> last;
  if (last && last->page_infos->size() == 1 && (*last->page_infos)[0].num_rows == num_rows)
    return last;
  auto header = std::make_shared<ColumnInfo>();
  header->index = kHeaderColumnIndex;
  header->encoding.mutable_values();
  auto pages = std::make_shared<std::vector<PageInfo>>();
  for (uint64_t left = num_rows; left > 0;) {
    PageInfo page;
    page.num_rows = std::min(left, kHeaderPageRows);
    pb::ArrayEncoding encoding;
    encoding.mutable_struct_();
    page.encoding = std::move(encoding);
    pages->push_back(std::move(page));
    left -= pages->back().num_rows;
  }
  header->page_infos = std::move(pages);
  last = header;
  return header;
}

bool send(const SchedulerSink& sink, SchedulerItem item) {
  return sink.send(std::move(item)).has_value();
}

}  // namespace

ColumnCursor::ColumnCursor(std::span<const ColumnInfo> columns, std::vector<uint32_t> top_level,
                           const ColumnInfo* header)
    : columns_(columns), header_(header), top_level_(std::move(top_level)) {
  position_ = top_level_.empty() ? size() : top_level_[0];
}

Result<const ColumnInfo*> ColumnCursor::take_next() {
  if (position_ >= size())
    return std::unexpected(quarn_core::invalid_input_error(
        "there were more fields in the schema than provided column indices / infos"));
  const size_t at = position_++;
  if (header_ == nullptr) return &columns_[at];
  return at == 0 ? header_ : &columns_[at - 1];
}

void ColumnCursor::advance_top_level() {
  ++entry_;
  position_ = entry_ < top_level_.size() ? top_level_[entry_] : size();
}

uint64_t RowSelection::num_rows() const {
  if (by_indices) return indices.size();
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.end > r.start ? r.size() : 0;
  return total;
}

Result<std::shared_ptr<const FieldScheduler>> create_legacy_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::vector<BufferSpan>& file_buffers) {
  const DataType& type = field.type();
  if (is_primitive(type)) {
    QUARN_ASSIGN_OR_RETURN(const ColumnInfo* column, cursor.take_next());
    return primitive_scheduler(field, *column, file_buffers);
  }
  if (type.is_binary_like()) return binary_like_scheduler(field, cursor, file_buffers);
  switch (type.id()) {
    case TypeId::Struct:
      return struct_scheduler(field, cursor, file_buffers);
    case TypeId::List:
    case TypeId::LargeList: {
      QUARN_ASSIGN_OR_RETURN(const ColumnInfo* offsets, cursor.take_next());
      return list_scheduler(type, *offsets, cursor, file_buffers, field.name(), true);
    }
    case TypeId::Dictionary: {
      if (!is_primitive(type.dictionary_value()) && !type.dictionary_value().is_binary_like())
        return std::unexpected(
            not_supported(fmt::format("No way to decode into a dictionary field of type {}",
                                      type.dictionary_value().to_string())));
      QUARN_ASSIGN_OR_RETURN(const ColumnInfo* column, cursor.take_next());
      return primitive_scheduler(field, *column, file_buffers);
    }
    default:
      break;
  }
  return std::unexpected(not_supported(
      fmt::format("reading the field {} of type {} from the 2.0 layout is not supported yet",
                  field.name(), type.to_string())));
}

Result<DecodeScheduler> DecodeScheduler::create(const columnar::Fields& fields,
                                                const std::vector<uint32_t>& top_level_positions,
                                                const std::vector<ColumnInfo>& columns,
                                                uint64_t num_rows, std::shared_ptr<EncodingsIo> io,
                                                const std::string& filter) {
  if (num_rows == 0)
    return std::unexpected(QuarnError::internal("a decode scheduler needs at least one row"));
  if (columns.empty())
    return std::unexpected(quarn_core::invalid_input_error("a read projects no column"));
  const auto& first_pages = *columns[0].page_infos;
  if (!first_pages.empty() && !first_pages[0].encoding.is_legacy())
    return std::unexpected(not_supported("this decode path reads the 2.0 layout only"));

  const std::shared_ptr<const ColumnInfo> header = header_column(num_rows);
  // The header goes before the columns, which are borrowed rather than copied.
  std::vector<uint32_t> positions = {0};
  for (uint32_t p : top_level_positions) positions.push_back(p == kHeaderColumnIndex ? p : p + 1);

  columnar::Field root("root", DataType::struct_(fields), false);
  ColumnCursor cursor(columns, std::move(positions), header.get());
  QUARN_ASSIGN_OR_RETURN(auto scheduler, create_legacy_scheduler(root, cursor, {}));
  SchedulingContext context(io);
  QUARN_TRY(const_cast<FieldScheduler&>(*scheduler).initialize(filter, context));
  DecodeScheduler out;
  out.root_ = std::move(scheduler);
  out.io_ = std::move(io);
  return out;
}

void DecodeScheduler::schedule_ranges(const std::vector<U64Range>& ranges,
                                      const std::string& filter, const SchedulerSink& sink) {
  SchedulingContext context(io_);
  if (batch_rows_) context.set_batch_rows(*batch_rows_);
  auto job = root_->schedule_ranges(ranges, filter);
  if (!job) {
    send(sink, std::unexpected(std::move(job.error())));
    return;
  }
  uint64_t remaining = (*job)->num_rows();
  SimplePriorityRange priority(0);
  uint64_t sent = 0;
  while (remaining > 0) {
    auto line = (*job)->next_scan_line(context, priority);
    if (!line) {
      send(sink, std::unexpected(std::move(line.error())));
      return;
    }
    if (line->rows_scheduled == 0 || line->rows_scheduled > remaining) {
      send(sink, std::unexpected(QuarnError::internal(
                     fmt::format("a scan line scheduled {} rows with {} remaining",
                                 line->rows_scheduled, remaining))));
      return;
    }
    priority.advance(line->rows_scheduled);
    remaining -= line->rows_scheduled;
    sent += line->rows_scheduled;
    // A failed send means the decode stream is gone: stop quietly.
    if (!send(sink, SchedulerMessage{std::move(line->items), sent})) return;
  }
}

void DecodeScheduler::schedule_indices(const std::vector<uint64_t>& indices,
                                       const std::string& filter, const SchedulerSink& sink) {
  if (indices.empty()) return;
  // Neighbouring rows go as one range: each range costs requests and decoders of its own.
  std::vector<U64Range> ranges;
  for (uint64_t i : indices) {
    if (!ranges.empty() && ranges.back().end == i) {
      ++ranges.back().end;
    } else {
      ranges.push_back({i, i + 1});
    }
  }
  schedule_ranges(ranges, filter, sink);
}

namespace {

// Invoked once, like every deferred: the error goes out as it is, with its kind.
Deferred<columnar::RecordBatchRef> failed(QuarnError error) {
  return [error = std::move(error)]() mutable -> Result<columnar::RecordBatchRef> {
    return std::unexpected(std::move(error));
  };
}

class LegacyBatchStreamImpl final : public LegacyBatchStream {
 public:
  LegacyBatchStreamImpl(runtime::Receiver<SchedulerItem> receiver, columnar::SchemaRef schema,
                        uint64_t rows, uint32_t batch_size, std::string path)
      : receiver_(std::move(receiver)),
        schema_(std::move(schema)),
        path_(std::move(path)),
        root_(make_simple_struct_decoder(schema_->fields(), rows)),
        rows_remaining_(rows),
        rows_requested_(rows),
        rows_per_batch_(batch_size),
        group_(batch_size, internal::fixed_row_bits(schema_->fields())) {}

  ~LegacyBatchStreamImpl() override {
    receiver_.close();
    // A message that counts every requested row is the job's last send.
    if (rows_scheduled_ >= rows_requested_)
      scheduling_.release();
    else
      scheduling_.finish();
  }

  void start(internal::SchedulingJob scheduling) { scheduling_ = std::move(scheduling); }

  std::optional<BatchTask> next() override {
    if (auto queued = grouped_.pop()) return queued;
    if (rows_remaining_ == 0) return std::nullopt;
    auto drained = next_drained_task();
    if (!drained) {
      // The decoders may hold part of the failed batch; rows after it could not be told
      // apart from it, so the error item is the last.
      rows_remaining_ = 0;
      return BatchTask{failed(internal::preparation_failure(path_, std::move(drained.error()))), 0};
    }
    if (!*drained) return std::nullopt;
    const uint64_t rows = (*drained)->num_rows;
    auto task = std::shared_ptr<DecodeArrayTask>(std::move((*drained)->task));
    const bool light = task->is_light();
    group_.learn_light(light);
    auto decode = [task, schema = schema_, rows,
                   path = path_]() -> Result<columnar::RecordBatchRef> {
      auto columns = std::move(*task).decode_fields();
      if (!columns) return std::unexpected(internal::decode_failure(path, columns.error()));
      return internal::checked_batch(path, schema, std::move(*columns), int64_t(rows));
    };
    return internal::batches_of_task(std::move(decode), light, rows, rows_per_batch_, grouped_);
  }

 private:
  // The drained task of the next batch, or of a group of batches that starts with it.
  Result<std::optional<DrainedTask>> next_drained_task() {
    const uint64_t first = std::min<uint64_t>(rows_remaining_, rows_per_batch_);
    if (rows_drained_ + first > rows_scheduled_) {
      const uint64_t desired = rows_drained_ + first;
      QUARN_ASSIGN_OR_RETURN(uint64_t actual, await_scheduled(desired));
      if (actual < desired) {
        // Scheduling ended short of the request: report it rather than hand out a batch
        // that silently lacks rows.
        rows_remaining_ = 0;
        return std::unexpected(QuarnError::internal(fmt::format(
            "scheduling ended after {} of the {} rows requested", actual, rows_requested_)));
      }
    }
    QUARN_TRY(root_->wait_for_rows(rows_drained_ + first - 1));
    // Only rows already scheduled and loaded join the group: waiting for more would
    // delay this batch.
    const uint64_t ready = std::min(rows_scheduled_, root_->rows_loaded());
    const uint64_t to_take = group_.group_rows(
        first, ready > rows_drained_ ? ready - rows_drained_ : 0, rows_remaining_);
    rows_remaining_ -= to_take;
    QUARN_ASSIGN_OR_RETURN(auto drained, root_->drain(to_take));
    rows_drained_ += to_take;
    return std::optional<DrainedTask>(std::move(drained));
  }

  Result<uint64_t> await_scheduled(uint64_t desired) {
    scheduling_.run_here_if_unstarted();
    while (!scheduling_finished_ && rows_scheduled_ < desired) {
      auto item = receiver_.recv();
      if (!item) {
        scheduling_finished_ = true;
        break;
      }
      if (!item->has_value()) return std::unexpected(std::move(item->error()));
      auto& message = **item;
      rows_scheduled_ = message.total_rows_scheduled;
      for (auto& ready : message.items) {
        if (ready.path.empty()) continue;  // the root's own decoder: the stream holds one
        QUARN_TRY(root_->receive_child(std::move(ready)));
      }
    }
    return std::min(rows_scheduled_, desired);
  }

  runtime::Receiver<SchedulerItem> receiver_;
  columnar::SchemaRef schema_;
  std::string path_;
  std::unique_ptr<LegacyFieldDecoder> root_;
  uint64_t rows_remaining_;
  uint64_t rows_requested_;
  uint32_t rows_per_batch_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  bool scheduling_finished_ = false;
  internal::GroupSizer group_;
  internal::GroupBatches grouped_;  // the batches of the last group not yet handed out
  internal::SchedulingJob scheduling_;
};

class EmptyBatchStream final : public LegacyBatchStream {
 public:
  std::optional<BatchTask> next() override { return std::nullopt; }
};

}  // namespace

Result<std::unique_ptr<LegacyBatchStream>> open_decode_stream(
    std::vector<ColumnInfo> columns, RowSelection selection, std::string filter,
    std::vector<uint32_t> top_level_positions, columnar::SchemaRef target_schema,
    DecodeStreamConfig config) {
  return open_decode_stream(std::make_shared<const std::vector<ColumnInfo>>(std::move(columns)),
                            std::move(selection), std::move(filter), std::move(top_level_positions),
                            std::move(target_schema), std::move(config));
}

Result<std::unique_ptr<LegacyBatchStream>> open_decode_stream(
    std::shared_ptr<const std::vector<ColumnInfo>> columns, RowSelection selection,
    std::string filter, std::vector<uint32_t> top_level_positions,
    columnar::SchemaRef target_schema, DecodeStreamConfig config) {
  if (config.batch_size == 0)
    return std::unexpected(quarn_core::invalid_input_error("batch_size must be greater than 0"));
  const uint64_t rows = selection.num_rows();
  if (rows == 0) return std::make_unique<EmptyBatchStream>();
  if (!columns->empty() && !(*columns)[0].page_infos->empty() &&
      !(*(*columns)[0].page_infos)[0].encoding.is_legacy())
    return open_structural_decode_stream(*columns, std::move(selection), std::move(filter),
                                         std::move(top_level_positions), std::move(target_schema),
                                         std::move(config));
  const bool io_here = config.io && config.io->reads_on_requester();
  auto [sender, receiver] = runtime::unbounded_channel<SchedulerItem>();
  auto stream = std::make_unique<LegacyBatchStreamImpl>(std::move(receiver), target_schema, rows,
                                                        config.batch_size, config.path);
  // Scheduling never waits for the decode side (the channel is unbounded), so the job
  // ends on its own once every row is scheduled or the stream is gone.
  auto job = [sender = std::move(sender), columns = std::move(columns),
              selection = std::move(selection), filter = std::move(filter),
              positions = std::move(top_level_positions), schema = std::move(target_schema),
              io = config.io, rows, batch_size = config.batch_size]() mutable {
    auto scheduler =
        DecodeScheduler::create(schema->fields(), positions, *columns, rows, io, filter);
    if (!scheduler) {
      send(sender, std::unexpected(std::move(scheduler.error())));
      return;
    }
    scheduler->set_batch_rows(batch_size);
    if (selection.by_indices)
      scheduler->schedule_indices(selection.indices, filter, sender);
    else
      scheduler->schedule_ranges(selection.ranges, filter, sender);
  };
  // A read of one batch (a small file, a take of a few rows) is scheduled here: its only
  // batch waits for every row it schedules. So is a read whose bytes come on the requesting
  // thread: the reader would claim the job at its first wait for rows and do the same
  // work, and the hand-off would only wake a pool thread for nothing.
  const bool here = rows <= config.batch_size || io_here;
  stream->start(here ? internal::SchedulingJob::run_here(std::move(job))
                     : internal::SchedulingJob(std::move(job)));
  return std::unique_ptr<LegacyBatchStream>(std::move(stream));
}

namespace internal {

QuarnError decode_failure(const std::string& path, const QuarnError& error) {
  // The failure's own words: the kind of an error raised inside a decoder says nothing
  // more than that the bytes did not decode.
  const std::string reason = error.cause()          ? error.cause()->display()
                             : error.text().empty() ? error.to_string()
                                                    : error.text();
  return QuarnError::corrupt_file(path, quarn_core::make_boxed_error(quarn_core::MessageError(
                                            fmt::format("Error decoding batch: {}", reason))));
}

QuarnError preparation_failure(const std::string& path, QuarnError error) {
  const auto kind = error.kind();
  if (kind != quarn_core::QuarnErrorKind::InvalidInput &&
      kind != quarn_core::QuarnErrorKind::Internal)
    return error;
  return decode_failure(path, error);
}

Result<columnar::RecordBatchRef> checked_batch(const std::string& path,
                                               const columnar::SchemaRef& schema,
                                               std::vector<columnar::ArrayRef> columns,
                                               int64_t rows) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (auto checked = columns[i]->data().validate_structure(); !checked) {
      const std::string name =
          i < size_t(schema->num_fields()) ? schema->field(int(i))->name() : std::to_string(i);
      return std::unexpected(decode_failure(
          path, QuarnError::internal(fmt::format("column {} decoded to a damaged array: {}", name,
                                                 checked.error().to_string()))));
    }
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns), rows);
  if (!batch)
    return std::unexpected(
        decode_failure(path, quarn_core::arrow_error_to_quarn_error(batch.error())));
  return std::move(*batch);
}

}  // namespace internal

}  // namespace quarn_encoding
