/*
 * Encodes and decodes fixed-size lists by handing their items, as one long sequence, to an inner
 * encoder or scheduler. The list layer stores no buffer of its own: it records the dimension in
 * the description and converts row positions to item positions by multiplying with it. On the read
 * side the scheduler converts the row ranges, and the decoder it yields converts the rows asked of
 * it and wraps the decoded items as lists again.
 */
#include "quarn-encoding/encodings/physical/fixed_size_list.h"

#include <fmt/format.h>

namespace quarn_encoding {
namespace {

// Lists reach this encoder without a validity layer: a nullable wrapper is not a
// `FixedSizeListBlock` and is refused like other kinds of block.
class FslEncoder final : public ArrayEncoder {
 public:
  FslEncoder(std::unique_ptr<ArrayEncoder> items, uint32_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}
  std::string debug() const override {
    return fmt::format("FslEncoder {{ items_encoder: {}, dimension: {} }}", items_->debug(),
                       dimension_);
  }

  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    if (data_type.id() != columnar::TypeId::FixedSizeList)
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("Expected fixed size list data type and got {}", data_type.to_string())));
    auto* list = data.get_if<FixedSizeListBlock>();
    if (list == nullptr)
      return std::unexpected(quarn_core::QuarnError::internal(fmt::format(
          "FslEncoder expects a fixed-size list block, got {}", data_block_name(data))));
    // The recorded dimension is the block's own, so it agrees with the number of items in the
    // child.
    const uint64_t dimension = list->dimension;
    // The items are encoded with the list's value type, and `buffer_index` goes straight through,
    // so the items' buffers are numbered as if no list were around them.
    QUARN_ASSIGN_OR_RETURN(
        auto items,
        items_->encode(std::move(*list->child), data_type.value_field()->type(), buffer_index));
    EncodedBlock out;
    auto* fsl = out.encoding.mutable_fixed_size_list();
    fsl->set_dimension(static_cast<uint32_t>(dimension));
    *fsl->mutable_items() = std::move(items.encoding);
    FixedSizeListBlock block;
    block.child = std::make_unique<DataBlock>(std::move(items.data));
    block.dimension = dimension;
    out.data = DataBlock(std::move(block));
    return out;
  }

 private:
  std::unique_ptr<ArrayEncoder> items_;
  uint32_t dimension_;
};

// With a dimension of 3, skipping 2 rows and decoding 4 becomes skipping 6 items and decoding 12.
class FixedListDecoder final : public PageValueDecoder {
 public:
  FixedListDecoder(std::unique_ptr<PageValueDecoder> items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    QUARN_ASSIGN_OR_RETURN(auto child,
                           items_->decode(rows_to_skip * dimension_, num_rows * dimension_));
    FixedSizeListBlock block;
    block.child = std::make_unique<DataBlock>(std::move(child));
    block.dimension = dimension_;
    return DataBlock(std::move(block));
  }
  bool is_light(uint64_t rows_to_skip, uint64_t num_rows) const override {
    return items_->is_light(rows_to_skip * dimension_, num_rows * dimension_);
  }

 private:
  std::unique_ptr<PageValueDecoder> items_;
  uint64_t dimension_;
};

class FixedListScheduler final : public PageScheduler {
 public:
  FixedListScheduler(std::unique_ptr<PageScheduler> items, uint32_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}
  std::string debug() const override {
    return fmt::format("FixedListScheduler {{ items_scheduler: {}, dimension: {} }}",
                       items_->debug(), dimension_);
  }
  // Four-byte items in lists of 3 make 12 bytes per row. If the items have no plain width, the
  // lists have none either.
  std::optional<uint64_t> plain_bytes_per_row() const override {
    auto item = items_->plain_bytes_per_row();
    if (!item) return std::nullopt;
    return *item * dimension_;
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    std::vector<U64Range> items;
    items.reserve(ranges.size());
    // Ranges keep their order and number, so rows and items stay in step: with a dimension of 3,
    // rows {2, 5} become items {6, 15}.
    for (const auto& r : ranges) items.push_back({r.start * dimension_, r.end * dimension_});
    // The items are scheduled now, with the caller's priority, and not when the returned function
    // is called.
    auto pending = items_->schedule_ranges(items, io, priority);
    // The dimension is captured by value instead of through `this`, so this layer's part of the
    // function does not need the scheduler to stay alive.
    return [pending = std::move(pending),
            d = uint64_t(dimension_)]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto items_decoder, pending());
      return std::make_unique<FixedListDecoder>(std::move(items_decoder), d);
    };
  }

 private:
  std::unique_ptr<PageScheduler> items_;
  uint32_t dimension_;
};

}  // namespace

std::unique_ptr<ArrayEncoder> make_fsl_encoder(std::unique_ptr<ArrayEncoder> items_encoder,
                                               uint32_t dimension) {
  return std::make_unique<FslEncoder>(std::move(items_encoder), dimension);
}

std::unique_ptr<PageScheduler> make_fixed_list_scheduler(std::unique_ptr<PageScheduler> items,
                                                         uint32_t dimension) {
  return std::make_unique<FixedListScheduler>(std::move(items), dimension);
}

}  // namespace quarn_encoding
