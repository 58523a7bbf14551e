#include "quarn-encoding/encodings/physical/physical.h"

#include <fmt/format.h>

#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/bitmap.h"
#include "quarn-encoding/encodings/physical/bitpack.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/value.h"

namespace quarn_encoding {
namespace {

quarn_core::QuarnError malformed(std::string what) {
  return quarn_core::invalid_input_error_owned("malformed page description: " + std::move(what));
}

// Stored descriptions nest; a bound keeps a hostile page from exhausting the stack.
constexpr int kMaxDepth = 64;

Result<std::unique_ptr<PageScheduler>> choose(const pb::ArrayEncoding& encoding,
                                              const BufferLocations& buffers,
                                              const columnar::DataType& data_type, int depth);

Result<std::unique_ptr<PageScheduler>> choose_present(bool present, const pb::ArrayEncoding& inner,
                                                      const char* name,
                                                      const BufferLocations& buffers,
                                                      const columnar::DataType& data_type,
                                                      int depth) {
  if (!present)
    return std::unexpected(malformed(fmt::format("the {} description is absent", name)));
  return choose(inner, buffers, data_type, depth + 1);
}

Result<std::unique_ptr<PageScheduler>> choose_flat(const pb::Flat& flat,
                                                   const BufferLocations& buffers) {
  if (!flat.has_buffer()) return std::unexpected(malformed("the buffer of a Flat is absent"));
  QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(flat.buffer()));
  if (flat.has_compression() && flat.compression().scheme() != "none" && flat.bits_per_value() != 1)
    return std::unexpected(
        quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
            fmt::format("compressed value pages (scheme {}) are not readable yet",
                        flat.compression().scheme())))));
  if (flat.bits_per_value() == 1) return make_dense_bitmap_scheduler(span.first);
  if (flat.bits_per_value() == 0 || flat.bits_per_value() % 8 != 0)
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("not yet implemented: bits_per_value ({}) that is not a multiple of 8",
                    flat.bits_per_value())));
  return make_value_page_scheduler(flat.bits_per_value() / 8, span.first, span.second);
}

Result<std::unique_ptr<PageScheduler>> choose(const pb::ArrayEncoding& encoding,
                                              const BufferLocations& buffers,
                                              const columnar::DataType& data_type, int depth) {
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
        case pb::Nullable::kSomeNulls: {
          const auto& some = nullable.some_nulls();
          QUARN_ASSIGN_OR_RETURN(auto validity,
                                 choose_present(some.has_validity(), some.validity(), "validity",
                                                buffers, data_type, depth));
          QUARN_ASSIGN_OR_RETURN(auto values, choose_present(some.has_values(), some.values(),
                                                             "values", buffers, data_type, depth));
          return make_basic_some_null_scheduler(std::move(validity), std::move(values));
        }
        case pb::Nullable::kAllNulls:
          return make_basic_all_null_scheduler();
        default:
          return std::unexpected(malformed("a Nullable without nullability"));
      }
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      const auto& fsl = encoding.fixed_size_list();
      if (fsl.dimension() == 0) return std::unexpected(malformed("a FixedSizeList of dimension 0"));
      columnar::DataType item = data_type.id() == columnar::TypeId::FixedSizeList
                                    ? data_type.value_field()->type()
                                    : data_type;
      QUARN_ASSIGN_OR_RETURN(
          auto items, choose_present(fsl.has_items(), fsl.items(), "items", buffers, item, depth));
      return make_fixed_list_scheduler(std::move(items), fsl.dimension());
    }
    case pb::ArrayEncoding::kList: {
      const auto& list = encoding.list();
      return choose_present(list.has_offsets(), list.offsets(), "offsets", buffers, data_type,
                            depth);
    }
    case pb::ArrayEncoding::kBitpackedForNonNeg: {
      const auto& packed = encoding.bitpacked_for_non_neg();
      if (!packed.has_buffer())
        return std::unexpected(malformed("the buffer of a BitpackedForNonNeg is absent"));
      QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(packed.buffer()));
      return make_bitpacked_for_non_neg_scheduler(packed.compressed_bits_per_value(),
                                                  packed.uncompressed_bits_per_value(), span.first);
    }
    case pb::ArrayEncoding::kBitpacked: {
      const auto& packed = encoding.bitpacked();
      if (!packed.has_buffer())
        return std::unexpected(malformed("the buffer of a Bitpacked is absent"));
      QUARN_ASSIGN_OR_RETURN(auto span, buffers.resolve(packed.buffer()));
      return make_legacy_bitpacked_scheduler(packed.compressed_bits_per_value(),
                                             packed.uncompressed_bits_per_value(), span.first,
                                             packed.signed_());
    }
    case pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET:
      return std::unexpected(malformed("no encoding is set"));
    default:
      return std::unexpected(quarn_core::QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "the 2.0 page encoding {} is not readable here", encoding.ShortDebugString())))));
  }
}

}  // namespace

Result<std::unique_ptr<PageScheduler>> decoder_from_array_encoding(
    const pb::ArrayEncoding& encoding, const BufferLocations& buffers,
    const columnar::DataType& data_type) {
  return choose(encoding, buffers, data_type, 0);
}

}  // namespace quarn_encoding
