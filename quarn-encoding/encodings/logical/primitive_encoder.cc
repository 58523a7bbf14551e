/*
 * Turns one column's arrays into page encode tasks. Arrays enter through accept_array, which hands
 * them to the accumulator; once that gives back a page's worth, or when flush empties it,
 * encode_pages cuts the arrays to the page size limit, picks an encoder for each page and spawns
 * the tasks. The accumulator's contents are the state carried from one call to the next, so flush
 * has to come after the last array or the rows still held there never reach a page.
 */
#include "quarn-encoding/encodings/logical/primitive_encoder.h"

#include <utility>
#include <vector>

namespace quarn_encoding {
namespace {

class PrimitiveColumnEncoder final : public ColumnEncoder {
 public:
  PrimitiveColumnEncoder(const EncoderSettings& options,
                         std::shared_ptr<const ArrayEncodingStrategy> strategy,
                         uint32_t column_index, quarn_core::Field field)
      : accumulator_(options.accumulation_bytes, options.keep_input_arrays, column_index),
        strategy_(std::move(strategy)),
        column_index_(column_index),
        field_(std::move(field)),
        data_type_(quarn_core::field_arrow_data_type(field_)),
        max_page_bytes_(options.max_page_bytes) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers&, LevelBuilder,
                                                   uint64_t row_number,
                                                   uint64_t num_rows) override {
    // An empty result means the accumulator keeps the array for a later page, so the caller gets
    // no tasks yet.
    QUARN_ASSIGN_OR_RETURN(auto page, accumulator_.add(array, row_number, num_rows));
    if (!page) return std::vector<PageEncodeTask>{};
    return encode_pages(std::move(page->arrays));
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers&) override {
    auto page = accumulator_.flush();
    if (!page) return std::vector<PageEncodeTask>{};
    return encode_pages(std::move(page->arrays));
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers&) override {
    std::vector<ColumnOutput> out(1);
    // Nothing is written into the values message: calling the mutable accessor is what marks it as
    // set.
    out[0].encoding.mutable_values();
    return out;
  }

  uint32_t num_columns() const override { return 1; }

 private:
  // The encoders are all chosen before any task starts, so a refused page leaves no task of
  // this flush running.
  Result<std::vector<PageEncodeTask>> encode_pages(std::vector<columnar::ArrayRef> arrays) {
    QUARN_ASSIGN_OR_RETURN(auto pages, cut_pages(std::move(arrays), max_page_bytes_));
    std::vector<std::shared_ptr<const ArrayEncoder>> encoders;
    encoders.reserve(pages.size());
    for (const auto& page : pages) {
      QUARN_ASSIGN_OR_RETURN(auto encoder, strategy_->pick_array_encoder(page, field_));
      encoders.push_back(std::move(encoder));
    }
    std::vector<PageEncodeTask> tasks;
    tasks.reserve(pages.size());
    // Pages and encoders pair up by index, and both are moved into the task, so neither vector may
    // be read after this loop.
    for (size_t i = 0; i < pages.size(); ++i)
      tasks.push_back(spawn_page_encode(std::move(pages[i]), std::move(encoders[i]), data_type_,
                                        column_index_));
    return tasks;
  }

  PageAccumulator accumulator_;
  std::shared_ptr<const ArrayEncodingStrategy> strategy_;
  uint32_t column_index_;
  quarn_core::Field field_;
  // Computed from field_ and not from the moved-from constructor argument, so it must stay
  // declared after field_.
  columnar::DataType data_type_;
  uint64_t max_page_bytes_;
};

}  // namespace

Result<std::unique_ptr<ColumnEncoder>> make_primitive_column_encoder(
    const EncoderSettings& options, std::shared_ptr<const ArrayEncodingStrategy> strategy,
    uint32_t column_index, quarn_core::Field field) {
  // The constructor cannot report an error, so the limit is checked here before an encoder exists.
  if (options.max_page_bytes == 0)
    return std::unexpected(quarn_core::invalid_input_error("max_page_bytes must be at least 1"));
  return std::make_unique<PrimitiveColumnEncoder>(options, std::move(strategy), column_index,
                                                  std::move(field));
}

}  // namespace quarn_encoding
