/*
 * Keeps nullability apart from the values, so that the encoders and schedulers it wraps deal with
 * values only. On write, the kind of block decides which of three forms goes into the page's
 * encoding, and the inner encoder handles what remains. On read, the factories at the end express
 * the form by which child schedulers they pass. The scheduler requests both children for the same
 * row ranges and returns a wait, which builds a decoder that pairs each validity bit with its
 * value again.
 */
#include "quarn-encoding/encodings/physical/basic.h"

#include <fmt/format.h>

namespace quarn_encoding {
namespace {

// The form follows the block's type alone and no bits are counted, so a nullable block whose rows
// all happen to be valid is still written with its bitmap.
class BasicEncoder final : public ArrayEncoder {
 public:
  explicit BasicEncoder(std::unique_ptr<ArrayEncoder> values) : values_(std::move(values)) {}
  std::string debug() const override {
    return fmt::format("BasicEncoder {{ values_encoder: {} }}", values_->debug());
  }

  // `buffer_index` is the next free buffer number of the page and is shared with the inner
  // encoder, so a number is taken exactly when a buffer is added.
  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    EncodedBlock out;
    // The inner encoder is not called and no buffer number is taken, so the page's numbering goes
    // on as if this block were absent.
    if (const auto* all_null = data.get_if<AllNullDataBlock>()) {
      (void)all_null;
      out.encoding.mutable_nullable()->mutable_all_nulls();
      out.data = std::move(data);
      return out;
    }
    if (auto* nullable = data.get_if<NullableDataBlock>()) {
      // Taken before the inner encoder runs, which fixes the order of the buffers: starting from
      // 3, the bitmap is buffer 3 and the values begin at 4.
      const uint32_t validity_index = buffer_index++;
      QUARN_ASSIGN_OR_RETURN(auto values,
                             values_->encode(std::move(*nullable->data), data_type, buffer_index));
      auto* some = out.encoding.mutable_nullable()->mutable_some_nulls();
      *some->mutable_validity() = flat_encoding_with_compression(1, validity_index, std::nullopt);
      *some->mutable_values() = std::move(values.encoding);
      NullableDataBlock block;
      block.data = std::make_unique<DataBlock>(std::move(values.data));
      block.nulls = std::move(nullable->nulls);
      out.data = DataBlock(std::move(block));
      return out;
    }
    QUARN_ASSIGN_OR_RETURN(auto values, values_->encode(std::move(data), data_type, buffer_index));
    *out.encoding.mutable_nullable()->mutable_no_nulls()->mutable_values() =
        std::move(values.encoding);
    out.data = std::move(values.data);
    return out;
  }

 private:
  std::unique_ptr<ArrayEncoder> values_;
};

using SharedDecoder = std::unique_ptr<PageValueDecoder>;

// `values_` may be null only when `all_null_` is set, and a null `validity_` means that no row is
// null.
class BasicPageDecoder final : public PageValueDecoder {
 public:
  BasicPageDecoder(SharedDecoder validity, SharedDecoder values, bool all_null)
      : validity_(std::move(validity)), values_(std::move(values)), all_null_(all_null) {}

  // Both children get the same skip and count, so bit i of the result's bitmap belongs to value i.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    if (all_null_) return DataBlock(AllNullDataBlock{num_rows});
    if (!validity_) return values_->decode(rows_to_skip, num_rows);
    QUARN_ASSIGN_OR_RETURN(auto validity, validity_->decode(rows_to_skip, num_rows));
    auto* bits = validity.get_if<FixedWidthDataBlock>();
    if (bits == nullptr)
      return std::unexpected(
          quarn_core::QuarnError::internal("a validity decoder returned a non fixed-width block"));
    QUARN_ASSIGN_OR_RETURN(auto values, values_->decode(rows_to_skip, num_rows));
    NullableDataBlock block;
    block.data = std::make_unique<DataBlock>(std::move(values));
    block.nulls = std::move(bits->data);
    return DataBlock(std::move(block));
  }
  // Decoding runs both children, so it is light only if both are. The all-null test comes first
  // because there is no `values_` to ask in that case.
  bool is_light(uint64_t rows_to_skip, uint64_t num_rows) const override {
    return all_null_ || (values_->is_light(rows_to_skip, num_rows) &&
                         (!validity_ || validity_->is_light(rows_to_skip, num_rows)));
  }
  // A validity bitmap holds nothing to check beyond its size.
  bool checks_values() const override { return all_null_ || values_->checks_values(); }

 private:
  SharedDecoder validity_;
  SharedDecoder values_;
  bool all_null_;
};

// Holds no mode field: missing values mean all null, and missing validity means no nulls. The
// methods test `values_` first for that reason.
class BasicPageScheduler final : public PageScheduler {
 public:
  BasicPageScheduler(std::unique_ptr<PageScheduler> validity, std::unique_ptr<PageScheduler> values)
      : validity_(std::move(validity)), values_(std::move(values)) {}

  std::string debug() const override {
    if (!values_) return "BasicPageScheduler { mode: All }";
    if (!validity_) return fmt::format("BasicPageScheduler {{ mode: None({}) }}", values_->debug());
    return fmt::format(
        "BasicPageScheduler {{ mode: Some(DataSchedulers {{ validity: {}, values: {} }}) }}",
        validity_->debug(), values_->debug());
  }

  // The validity is a request of its own, of a bit a row: only the values' request has the
  // values' shape.
  std::optional<uint64_t> plain_bytes_per_row() const override {
    if (!values_) return std::nullopt;
    return values_->plain_bytes_per_row();
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    // Nothing is requested from `io`; the wait succeeds at once.
    if (!values_)
      return []() -> Result<std::unique_ptr<PageValueDecoder>> {
        return std::make_unique<BasicPageDecoder>(nullptr, nullptr, true);
      };
    // Validity is requested first so its bytes are read before the values'.
    std::optional<Deferred<std::unique_ptr<PageValueDecoder>>> validity;
    if (validity_) validity = validity_->schedule_ranges(ranges, io, priority);
    auto values = values_->schedule_ranges(ranges, io, priority);
    // The waits run in the opposite order to the requests, which is harmless as both requests were
    // issued above. A failure of either is returned, and without a validity scheduler the decoder
    // gets a null pointer, its sign that all rows are valid.
    return [validity = std::move(validity),
            values = std::move(values)]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto values_decoder, values());
      std::unique_ptr<PageValueDecoder> validity_decoder;
      if (validity) {
        QUARN_ASSIGN_OR_RETURN(validity_decoder, (*validity)());
      }
      return std::make_unique<BasicPageDecoder>(std::move(validity_decoder),
                                                std::move(values_decoder), false);
    };
  }

 private:
  std::unique_ptr<PageScheduler> validity_;
  std::unique_ptr<PageScheduler> values_;
};

}  // namespace

std::unique_ptr<ArrayEncoder> make_basic_encoder(std::unique_ptr<ArrayEncoder> values_encoder) {
  return std::make_unique<BasicEncoder>(std::move(values_encoder));
}

// Two null children are what the scheduler reads as all null.
std::unique_ptr<PageScheduler> make_basic_all_null_scheduler() {
  return std::make_unique<BasicPageScheduler>(nullptr, nullptr);
}

std::unique_ptr<PageScheduler> make_basic_no_null_scheduler(std::unique_ptr<PageScheduler> values) {
  return std::make_unique<BasicPageScheduler>(nullptr, std::move(values));
}

// Both must be non-null: a null `validity` would turn this into the form without nulls, and null
// `values` into the all-null one.
std::unique_ptr<PageScheduler> make_basic_some_null_scheduler(
    std::unique_ptr<PageScheduler> validity, std::unique_ptr<PageScheduler> values) {
  return std::make_unique<BasicPageScheduler>(std::move(validity), std::move(values));
}

}  // namespace quarn_encoding
