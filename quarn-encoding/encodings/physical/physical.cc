/*
 * Turns the stored description of a page into a tree of page schedulers. `choose` switches on the
 * kind of encoding, builds the schedulers of nested descriptions by calling itself, mostly through
 * `choose_present`, and hands them to the scheduler of the outer encoding. Encodings that read a
 * page buffer directly resolve it to a span and are wrapped so that their requests cannot leave
 * that span. Building the tree reads no data: requests are made later, when `schedule_ranges` is
 * called on the result. A missing, inconsistent or unsupported description is returned as an
 * error.
 */
#include "quarn-encoding/encodings/physical/physical.h"

#include <fmt/format.h>

#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/binary.h"
#include "quarn-encoding/encodings/physical/bitmap.h"
#include "quarn-encoding/encodings/physical/bitpack.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/encodings/physical/block_compress.h"
#include "quarn-encoding/encodings/physical/dictionary.h"
#include "quarn-encoding/encodings/physical/fixed_size_binary.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/fsst.h"
#include "quarn-encoding/encodings/physical/packed_struct.h"
#include "quarn-encoding/encodings/physical/value.h"

namespace quarn_encoding {
namespace {

// Gives these refusals a common prefix and the invalid input kind; an unset encoding reads
// "malformed page description: no encoding is set".
quarn_core::QuarnError malformed(std::string what) {
  return quarn_core::invalid_input_error_owned("malformed page description: " + std::move(what));
}

// Stored descriptions nest; a bound keeps a hostile page from exhausting the stack.
constexpr int kMaxDepth = 64;

// Passes on the requests of one encoding that reads one buffer, refusing any byte outside
// the buffer's declared span: a span smaller than the rows need would otherwise read the
// bytes that follow it in the file as rows.
class BufferBoundIo final : public EncodingsIo {
 public:
  // Keeps a reference to `inner`, so this object must not outlive the io it forwards to.
  BufferBoundIo(EncodingsIo& inner, BufferSpan buffer) : inner_(inner), buffer_(buffer) {}
  std::string debug() const override { return inner_.debug(); }
  // One range outside the span refuses the whole request, and nothing is passed on to `inner_`.
  // The refusal comes back as a deferred error, so the caller meets it when it waits for the
  // bytes, just like a failed read.
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override {
    // Ranges are half-open, so a range may end exactly at `end`. For a buffer of 10 bytes at 100,
    // 100..110 is allowed, while 100..111 and 99..105 are refused.
    const uint64_t end = buffer_.first + buffer_.second;
    for (const U64Range& range : ranges) {
      // The middle test catches a reversed range such as 108..104, which lies within the span at
      // both ends and would pass the other two.
      if (range.start < buffer_.first || range.end < range.start || range.end > end)
        return deferred_error<std::vector<objstore::Bytes>>(
            quarn_core::invalid_input_error_owned(fmt::format(
                "a page buffer of {} bytes at {} is smaller than its encoding needs: it reads "
                "bytes {}..{}",
                buffer_.second, buffer_.first, range.start, range.end)));
    }
    return inner_.request_ranges(std::move(ranges), priority);
  }

 private:
  EncodingsIo& inner_;
  BufferSpan buffer_;
};

// Looks like the scheduler it wraps, and changes only the io that scheduler gets to see. That way
// the individual schedulers need no bounds check of their own against the declared span.
class BufferBoundScheduler final : public PageScheduler {
 public:
  BufferBoundScheduler(std::unique_ptr<PageScheduler> inner, BufferSpan buffer)
      : inner_(std::move(inner)), buffer_(buffer) {}
  std::string debug() const override { return inner_->debug(); }
  // The bound passes on the requests it allows, placed or not.
  std::optional<uint64_t> plain_bytes_per_row() const override {
    return inner_->plain_bytes_per_row();
  }
  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    // The requests are all made before this returns.
    BufferBoundIo bounded(io, buffer_);
    // `bounded` is a local, gone once this returns, while the deferred result lives on. A
    // scheduler wrapped here must therefore make its requests inside `schedule_ranges` and must
    // not keep the io for use in the deferred part.
    return inner_->schedule_ranges(ranges, bounded, priority);
  }

 private:
  std::unique_ptr<PageScheduler> inner_;
  BufferSpan buffer_;
};

// Meant for schedulers that read one buffer themselves. Those built only from nested schedulers
// are not wrapped, because the buffers belong to their children, each bounded by its own span.
std::unique_ptr<PageScheduler> bounded(std::unique_ptr<PageScheduler> scheduler,
                                       BufferSpan buffer) {
  return std::make_unique<BufferBoundScheduler>(std::move(scheduler), buffer);
}

// Declared ahead because `choose` and `choose_present` call each other.
Result<std::unique_ptr<PageScheduler>> choose(const pb::ArrayEncoding& encoding,
                                              const BufferLocations& buffers,
                                              const columnar::DataType& data_type, int depth);

// Builds the scheduler of a nested description that has to be there. Protobuf returns an empty
// default message for an unset field, so without `present` the error would only say that no
// encoding is set, not which part is missing. The depth is raised here, so callers pass their own
// depth unchanged.
Result<std::unique_ptr<PageScheduler>> choose_present(bool present, const pb::ArrayEncoding& inner,
                                                      const char* name,
                                                      const BufferLocations& buffers,
                                                      const columnar::DataType& data_type,
                                                      int depth) {
  if (!present)
    return std::unexpected(malformed(fmt::format("the {} description is absent", name)));
  return choose(inner, buffers, data_type, depth + 1);
}

// A Flat ends the recursion: it names a buffer and nests nothing. The column's type is not needed,
// since the value width comes from the description.
Result<std::unique_ptr<PageScheduler>> choose_flat(const pb::Flat& flat,
                                                   const BufferLocations& buffers) {
  if (!flat.has_buffer()) return std::unexpected(malformed("the buffer of a Flat is absent"));
  QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(flat.buffer()));
  // A bitmap ignores its compression, but an unknown scheme still makes the page invalid.
  QUARN_ASSIGN_OR_RETURN(auto compression, compression_config_from(flat));
  // One bit per value has to be handled before the multiple-of-8 test, which would refuse it. The
  // bitmap scheduler is given only the start of the buffer, so the wrapper is what holds it to the
  // buffer's length.
  if (flat.bits_per_value() == 1) return bounded(make_dense_bitmap_scheduler(span.first), span);
  // Widths become whole bytes from here on: 32 bits give 4 bytes per value, while 12 is refused.
  // Zero needs its own test because 0 % 8 is 0 and would pass as a width of no bytes.
  if (flat.bits_per_value() == 0 || flat.bits_per_value() % 8 != 0)
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("not yet implemented: bits_per_value ({}) that is not a multiple of 8",
                    flat.bits_per_value())));
  return bounded(
      make_value_page_scheduler(flat.bits_per_value() / 8, span.first, span.second, compression),
      span);
}

Result<std::unique_ptr<PageScheduler>> choose(const pb::ArrayEncoding& encoding,
                                              const BufferLocations& buffers,
                                              const columnar::DataType& data_type, int depth) {
  // Tested on entry, before anything nested is looked at. The outermost description has depth 0,
  // so 64 levels may nest below it and the next one is refused.
  if (depth > kMaxDepth) return std::unexpected(malformed("descriptions nest too deeply"));
  switch (encoding.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat:
      return choose_flat(encoding.flat(), buffers);
    case pb::ArrayEncoding::kNullable: {
      const auto& nullable = encoding.nullable();
      switch (nullable.nullability_case()) {
        case pb::Nullable::kNoNulls: {
          QUARN_ASSIGN_OR_RETURN(auto values, choose_present(nullable.no_nulls().has_values(),
                                                             nullable.no_nulls().values(), "values",
                                                             buffers, data_type, depth));
          return make_basic_no_null_scheduler(std::move(values));
        }
        // Validity and values are two separate descriptions with buffers of their own; both have
        // to be present, and a failure in either refuses the page.
        case pb::Nullable::kSomeNulls: {
          const auto& some = nullable.some_nulls();
          QUARN_ASSIGN_OR_RETURN(auto validity,
                                 choose_present(some.has_validity(), some.validity(), "validity",
                                                buffers, data_type, depth));
          QUARN_ASSIGN_OR_RETURN(auto values, choose_present(some.has_values(), some.values(),
                                                             "values", buffers, data_type, depth));
          return make_basic_some_null_scheduler(std::move(validity), std::move(values));
        }
        // With every row null there is nothing to read, so no buffer is resolved and no nested
        // description is chosen.
        case pb::Nullable::kAllNulls:
          return make_basic_all_null_scheduler();
        default:
          return std::unexpected(malformed("a Nullable without nullability"));
      }
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      const auto& fsl = encoding.fixed_size_list();
      if (fsl.dimension() == 0) return std::unexpected(malformed("a FixedSizeList of dimension 0"));
      // Goes down one list level, so a list of Float32 chooses its items as Float32. Any other
      // type is passed on as it is. The item type matters to nested encodings that look at it,
      // such as a PackedStruct, which needs a struct.
      columnar::DataType item = data_type.id() == columnar::TypeId::FixedSizeList
                                    ? data_type.value_field()->type()
                                    : data_type;
      QUARN_ASSIGN_OR_RETURN(
          auto items, choose_present(fsl.has_items(), fsl.items(), "items", buffers, item, depth));
      return make_fixed_list_scheduler(std::move(items), fsl.dimension());
    }
    // A List adds no scheduler of its own: the result is the scheduler of its offsets, one nesting
    // level further down.
    case pb::ArrayEncoding::kList: {
      const auto& list = encoding.list();
      return choose_present(list.has_offsets(), list.offsets(), "offsets", buffers, data_type,
                            depth);
    }
    case pb::ArrayEncoding::kBitpackedForNonNeg: {
      const auto& packed = encoding.bitpacked_for_non_neg();
      if (!packed.has_buffer())
        return std::unexpected(malformed("the buffer of a BitpackedForNonNeg is absent"));
      // The scheduler gets both bit widths but only the start of the buffer, so a width too large
      // for the stored bytes shows up as a request past the span and is refused there.
      QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(packed.buffer()));
      return bounded(
          make_bitpacked_for_non_neg_scheduler(packed.compressed_bits_per_value(),
                                               packed.uncompressed_bits_per_value(), span.first),
          span);
    }
    // Built like the non-negative form above, except that the description also says whether the
    // values are signed, which the scheduler needs to widen them correctly.
    case pb::ArrayEncoding::kBitpacked: {
      const auto& packed = encoding.bitpacked();
      if (!packed.has_buffer())
        return std::unexpected(malformed("the buffer of a Bitpacked is absent"));
      QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(packed.buffer()));
      return bounded(make_legacy_bitpacked_scheduler(packed.compressed_bits_per_value(),
                                                     packed.uncompressed_bits_per_value(),
                                                     span.first, packed.signed_()),
                     span);
    }
    case pb::ArrayEncoding::kBinary: {
      const auto& binary = encoding.binary();
      QUARN_ASSIGN_OR_RETURN(auto indices, choose_present(binary.has_indices(), binary.indices(),
                                                          "indices", buffers, data_type, depth));
      QUARN_ASSIGN_OR_RETURN(auto bytes, choose_present(binary.has_bytes(), binary.bytes(), "bytes",
                                                        buffers, data_type, depth));
      // The column's type decides the offset width, not the description. Only the two Large types
      // give true, so the codes of an Fsst page, which are chosen as plain binary, get false.
      const bool large = data_type.id() == columnar::TypeId::LargeBinary ||
                         data_type.id() == columnar::TypeId::LargeUtf8;
      return make_binary_page_scheduler(std::move(indices), std::move(bytes), large,
                                        binary.null_adjustment(), data_type.is_string());
    }
    case pb::ArrayEncoding::kDictionary: {
      const auto& dictionary = encoding.dictionary();
      const bool is_dictionary = data_type.id() == columnar::TypeId::Dictionary;
      // A page can be dictionary encoded although its column is not of a dictionary type. A Utf8
      // column then uses Utf8 as `value_type` and passes true for `!is_dictionary`, while a
      // dictionary column uses its value type and passes false.
      const columnar::DataType value_type =
          is_dictionary ? data_type.dictionary_value() : data_type;
      QUARN_ASSIGN_OR_RETURN(
          auto indices, choose_present(dictionary.has_indices(), dictionary.indices(), "indices",
                                       buffers, data_type, depth));
      // The items are chosen by the value type and the indices by the column's type, because the
      // items hold the distinct values and may be strings with an encoding that depends on the
      // type.
      QUARN_ASSIGN_OR_RETURN(auto items, choose_present(dictionary.has_items(), dictionary.items(),
                                                        "items", buffers, value_type, depth));
      return make_dictionary_page_scheduler(std::move(indices), std::move(items),
                                            dictionary.num_dictionary_items(), !is_dictionary,
                                            value_type);
    }
    case pb::ArrayEncoding::kFixedSizeBinary: {
      const auto& fsb = encoding.fixed_size_binary();
      // Stored rows of one fixed width carry no offsets, so the width of the offsets to produce
      // has to come from the column's type. Other types are refused before the nested bytes are
      // looked at.
      uint32_t bytes_per_offset = 0;
      switch (data_type.id()) {
        case columnar::TypeId::Binary:
        case columnar::TypeId::Utf8:
          bytes_per_offset = 4;
          break;
        case columnar::TypeId::LargeBinary:
        case columnar::TypeId::LargeUtf8:
          bytes_per_offset = 8;
          break;
        default:
          return std::unexpected(quarn_core::invalid_input_error(
              "FixedSizeBinary only supports binary and utf8 types"));
      }
      if (fsb.byte_width() == 0)
        return std::unexpected(malformed("a FixedSizeBinary of byte width 0"));
      QUARN_ASSIGN_OR_RETURN(auto bytes, choose_present(fsb.has_bytes(), fsb.bytes(), "bytes",
                                                        buffers, data_type, depth));
      return make_fixed_size_binary_scheduler(std::move(bytes), fsb.byte_width(), bytes_per_offset);
    }
    case pb::ArrayEncoding::kFsst: {
      // The codes are binary rows of 32-bit offsets whatever the column's type, and they are
      // not UTF-8: the strings are checked once decompressed.
      const auto& fsst = encoding.fsst();
      // Offsets are 32-bit in this form, so the Large types are refused along with all non-binary
      // ones.
      if (data_type.id() != columnar::TypeId::Utf8 && data_type.id() != columnar::TypeId::Binary)
        return std::unexpected(
            malformed(fmt::format("an Fsst page of a {} column", data_type.to_string())));
      QUARN_ASSIGN_OR_RETURN(auto codes,
                             choose_present(fsst.has_binary(), fsst.binary(), "binary", buffers,
                                            columnar::DataType::binary(), depth));
      // The column's own type is asked here, not the binary type used for the codes, so that a
      // Utf8 column is still treated as strings after decompression.
      return make_fsst_page_scheduler(std::move(codes), fsst.symbol_table(), data_type.is_string());
    }
    case pb::ArrayEncoding::kPackedStruct: {
      const auto& packed = encoding.packed_struct();
      if (data_type.id() != columnar::TypeId::Struct)
        return std::unexpected(quarn_core::QuarnError::internal("Struct datatype expected"));
      if (!packed.has_buffer())
        return std::unexpected(malformed("the buffer of a PackedStruct is absent"));
      const auto& fields = data_type.fields();
      // Has to come before the loop, which indexes the inner descriptions by field number and
      // would run past their end if there were fewer of them than fields.
      if (size_t(packed.inner_size()) != fields.size())
        return std::unexpected(
            malformed(fmt::format("a PackedStruct of {} inner descriptions for {} fields",
                                  packed.inner_size(), fields.size())));
      // Each inner description numbered its buffers on its own, so they are resolved but
      // never read: the rows are all in the packed buffer.
      std::vector<std::unique_ptr<PageScheduler>> inner;
      inner.reserve(fields.size());
      for (size_t j = 0; j < fields.size(); ++j) {
        // Calls `choose` directly because an element of a repeated field is always present, so the
        // depth is raised by hand. An inner description that is refused still refuses the whole
        // page, although its buffer would not be read.
        QUARN_ASSIGN_OR_RETURN(auto scheduler,
                               choose(packed.inner(int(j)), buffers, fields[j]->type(), depth + 1));
        inner.push_back(std::move(scheduler));
      }
      QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(packed.buffer()));
      // The row width is worked out from the struct type, and the span then limits the reads. With
      // 13-byte rows and a declared span of 70 bytes, rows 0..2 at bytes 0..26 are still readable,
      // while row 5 at bytes 65..78 is refused.
      QUARN_ASSIGN_OR_RETURN(auto scheduler,
                             make_packed_struct_scheduler(std::move(inner), data_type, span.first));
      return bounded(std::move(scheduler), span);
    }
    case pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET:
      return std::unexpected(malformed("no encoding is set"));
    // The description may be well formed but of a kind with no case above, so the error is "not
    // supported" instead of "malformed", and carries the description's text.
    default:
      return std::unexpected(quarn_core::QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "the 2.0 page encoding {} is not readable here", encoding.ShortDebugString())))));
  }
}

}  // namespace

// Entry point, starting at depth 0. `data_type` must be the type of the column the page belongs
// to, since offset widths, struct fields and string handling are taken from it and not from the
// description.
Result<std::unique_ptr<PageScheduler>> decoder_from_array_encoding(
    const pb::ArrayEncoding& encoding, const BufferLocations& buffers,
    const columnar::DataType& data_type) {
  return choose(encoding, buffers, data_type, 0);
}

}  // namespace quarn_encoding
