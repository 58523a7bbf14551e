/*
 * Splits incoming list arrays into two streams: offsets and validity are queued until a page is
 * cut, while the items the lists span go straight to the item field's encoder. A cut page becomes
 * a task that turns its queued pairs into one u64 per list, encodes them and attaches the
 * adjustment and item count needed to read them back. Offsets stay as received while queued,
 * because the adjustment depends on the item total of the whole page. Flush has to come before
 * finish, which does not drain the offsets queue.
 */
#include "quarn-encoding/encodings/logical/list_encoder.h"

#include <fmt/format.h>

#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

template <class Offset>
std::vector<int64_t> widened(std::span<const Offset> offsets) {
  return std::vector<int64_t>(offsets.begin(), offsets.end());
}

// Both offset widths come out as int64, so the caller needs one code path. Any type other than the
// two list types is a broken contract, not an error result.
std::vector<int64_t> list_offsets(const columnar::Array& array) {
  if (array.type().id() == TypeId::List)
    return widened(static_cast<const columnar::ListArray&>(array).value_offsets());
  if (array.type().id() == TypeId::LargeList)
    return widened(static_cast<const columnar::LargeListArray&>(array).value_offsets());
  internal::contract_stop(
      fmt::format("Invalid list offsets data type {}", array.type().to_string()));
}

// The closure owns the pairs and shares the encoder, so it holds no reference to the column
// encoder that started it. Errors from computing or encoding the values surface as the task's
// result.
PageEncodeTask spawn_offsets_page(std::vector<columnar::ArrayRef> pairs,
                                  std::shared_ptr<const ArrayEncoder> encoder,
                                  uint32_t column_index) {
  return start_page_encode([pairs = std::move(pairs), encoder = std::move(encoder),
                            column_index]() -> Result<PageOutput> {
    QUARN_ASSIGN_OR_RETURN(auto page, offsets_page_values(pairs));
    // Taken before the values are moved into the block below. It counts lists, not offsets: an
    // array with n + 1 offsets adds n values, and this same number becomes the page's row count.
    const uint64_t lists = page.values.size();
    FixedWidthDataBlock block;
    block.bits_per_value = 64;
    block.num_values = lists;
    block.data = QuarnBuffer::buffer_from_vec(std::move(page.values));
    uint32_t buffer_index = 0;
    QUARN_ASSIGN_OR_RETURN(auto encoded, encoder->encode(DataBlock(std::move(block)),
                                                         DataType::uint64(), buffer_index));
    pb::ArrayEncoding description;
    auto* list = description.mutable_list();
    *list->mutable_offsets() = std::move(encoded.encoding);
    list->set_null_offset_adjustment(page.null_offset_adjustment);
    list->set_num_items(page.num_items);
    PageOutput out;
    out.buffers = std::move(encoded.data).buffer_list();
    out.description = std::move(description);
    out.num_rows = lists;
    out.column_index = column_index;
    return out;
  });
}

// Between calls the queue holds whole pairs, an offsets array followed by its validity, which is
// what lets flush hand its arrays over unchanged.
class ListColumnEncoder final : public ColumnEncoder {
 public:
  ListColumnEncoder(const EncoderSettings& options, std::shared_ptr<const ArrayEncoder> offsets,
                    uint32_t column_index, std::unique_ptr<ColumnEncoder> items)
      : offsets_queue_(options.accumulation_bytes, options.keep_input_arrays, column_index),
        offsets_encoder_(std::move(offsets)),
        column_index_(column_index),
        items_(std::move(items)) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers& external_buffers,
                                                   LevelBuilder repdef, uint64_t row_number,
                                                   uint64_t num_rows) override {
    const std::vector<int64_t> offsets = list_offsets(*array);
    // Needs at least one offset. A sliced array may start above 0: offsets 10, 13 select the 3
    // items from position 10, and the offsets themselves are rebased later, when the page is
    // built.
    const int64_t first = offsets.front();
    const int64_t last = offsets.back();
    const columnar::ArrayRef& values =
        array->type().id() == TypeId::List
            ? static_cast<const columnar::ListArray&>(*array).values()
            : static_cast<const columnar::LargeListArray&>(*array).values();
    columnar::ArrayRef items = values->slice(first, last - first);

    // The offsets as a standalone array without nulls, the validity beside it: the queue
    // holds the two in alternation and never splits them over two pages.
    columnar::ArrayRef offsets_array =
        array->type().id() == TypeId::List
            ? columnar::ArrayRef(
                  columnar::Int32Array::from(std::vector<int32_t>(offsets.begin(), offsets.end())))
            : columnar::ArrayRef(columnar::Int64Array::from(offsets));
    columnar::ArrayRef validity = validity_array(*array);
    std::optional<PageEncodeTask> offsets_task;
    QUARN_ASSIGN_OR_RETURN(auto page,
                           offsets_queue_.add(offsets_array, 0, uint64_t(offsets_array->length())));
    // If adding the offsets already cuts the page, the validity has not been queued yet and is
    // appended directly. Queuing it instead would leave the page without its last validity and
    // start the next one with a stray validity array, shifting the pairs after it.
    if (page) {
      page->arrays.push_back(validity);
      offsets_task = spawn_offsets_page(std::move(page->arrays), offsets_encoder_, column_index_);
    } else {
      QUARN_ASSIGN_OR_RETURN(page, offsets_queue_.add(validity, 0, uint64_t(validity->length())));
      if (page)
        offsets_task = spawn_offsets_page(std::move(page->arrays), offsets_encoder_, column_index_);
    }
    // Row number and row count are passed on as received, so they are not recounted in items.
    QUARN_ASSIGN_OR_RETURN(
        auto item_tasks,
        items_->accept_array(items, external_buffers, std::move(repdef), row_number, num_rows));
    if (offsets_task && item_tasks.empty()) {
      QUARN_ASSIGN_OR_RETURN(item_tasks, items_->flush(external_buffers));
    }
    std::vector<PageEncodeTask> tasks;
    // The offsets task goes ahead of the item tasks, the same order as in flush.
    if (offsets_task) tasks.push_back(std::move(*offsets_task));
    for (auto& task : item_tasks) tasks.push_back(std::move(task));
    return tasks;
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) override {
    std::vector<PageEncodeTask> tasks;
    if (auto page = offsets_queue_.flush())
      tasks.push_back(spawn_offsets_page(std::move(page->arrays), offsets_encoder_, column_index_));
    QUARN_ASSIGN_OR_RETURN(auto item_tasks, items_->flush(external_buffers));
    for (auto& task : item_tasks) tasks.push_back(std::move(task));
    return tasks;
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) override {
    std::vector<ColumnOutput> out(1);
    // Touching the field is enough to mark the column as `Values`, the column encoding the list
    // reader expects of an offsets column.
    out[0].encoding.mutable_values();
    QUARN_ASSIGN_OR_RETURN(auto columns, items_->finish(external_buffers));
    for (auto& column : columns) out.push_back(std::move(column));
    return out;
  }

  uint32_t num_columns() const override { return items_->num_columns() + 1; }

 private:
  // Without a null bitmap the result is a Boolean array of length 0, which offsets_page_values
  // reads as all valid. Otherwise the bits are copied into a fresh bitmap starting at bit 0,
  // lowest bit first; 10 lists take 2 bytes.
  static columnar::ArrayRef validity_array(const columnar::Array& array) {
    columnar::ArrayData parts;
    parts.type = DataType::boolean();
    auto nulls = array.data().null_bitmap();
    if (!nulls) {
      parts.buffers.push_back(columnar::Buffer::from_vector(std::vector<uint8_t>{}));
      return columnar::make_array(columnar::ArrayData::make_unchecked(std::move(parts)));
    }
    const int64_t n = array.length();
    std::vector<uint8_t> bits(size_t((n + 7) / 8), 0);
    for (int64_t i = 0; i < n; ++i)
      if (nulls->get(i)) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    parts.length = n;
    parts.buffers.push_back(columnar::Buffer::from_vector(std::move(bits)));
    return columnar::make_array(columnar::ArrayData::make_unchecked(std::move(parts)));
  }

  PageAccumulator offsets_queue_;
  std::shared_ptr<const ArrayEncoder> offsets_encoder_;
  // Index of the offsets column alone; the item encoder is not given it here.
  uint32_t column_index_;
  std::unique_ptr<ColumnEncoder> items_;
};

}  // namespace

// Works in two passes, since the adjustment needs the item total of all pairs before the first
// value can be written. Example: offsets 0, 2, 5 with the second list null, then 10, 13 all valid,
// span 5 + 3 = 8 items, so the adjustment is 9 and the values are 2, 14, 8.
Result<OffsetsPage> offsets_page_values(std::span<const columnar::ArrayRef> pairs) {
  OffsetsPage page;
  std::vector<std::vector<int64_t>> offsets;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const auto& array = *pairs[i];
    if (array.type().id() == TypeId::Int32) {
      auto values = static_cast<const columnar::Int32Array&>(array).values();
      offsets.emplace_back(values.begin(), values.end());
    } else if (array.type().id() == TypeId::Int64) {
      auto values = static_cast<const columnar::Int64Array&>(array).values();
      offsets.emplace_back(values.begin(), values.end());
    } else {
      internal::contract_stop(
          fmt::format("Invalid list offsets data type {}", array.type().to_string()));
    }
    if (!offsets.back().empty())
      page.num_items += uint64_t(offsets.back().back() - offsets.back().front());
  }
  // One more than the largest possible end, so valid lists stay below it and null lists reach or
  // exceed it. It is 1 even when the page spans no items, which keeps a null list (1) distinct
  // from an empty one (0).
  const uint64_t adjustment = page.num_items + 1;
  page.null_offset_adjustment = adjustment;
  for (size_t k = 0; k < offsets.size(); ++k) {
    const auto& o = offsets[k];
    const columnar::Array* validity = 2 * k + 1 < pairs.size() ? pairs[2 * k + 1].get() : nullptr;
    // A missing validity counts as all valid too, and the cast pointer below is then not
    // dereferenced.
    const bool all_valid = validity == nullptr || validity->length() == 0;
    const auto* bools = static_cast<const columnar::BooleanArray*>(validity);
    // A trailing null list of the previous array must not shift this array's base.
    const uint64_t base = page.values.empty() ? 0 : page.values.back() % adjustment;
    // Starts at 1 because entry i is the end of list i - 1, hence the shifted validity index.
    // Subtracting o[0] removes a slice's starting offset. A null list keeps the items it spans,
    // matching the items passed to the item encoder.
    for (size_t i = 1; i < o.size(); ++i) {
      uint64_t value = uint64_t(o[i] - o[0]) + base;
      if (!all_valid && !bools->value(int64_t(i - 1))) value += adjustment;
      page.values.push_back(value);
    }
  }
  return page;
}

std::unique_ptr<ColumnEncoder> make_list_column_encoder(
    const EncoderSettings& options, std::shared_ptr<const ArrayEncoder> offsets_encoder,
    uint32_t column_index, std::unique_ptr<ColumnEncoder> items_encoder) {
  return std::make_unique<ListColumnEncoder>(options, std::move(offsets_encoder), column_index,
                                             std::move(items_encoder));
}

}  // namespace quarn_encoding
