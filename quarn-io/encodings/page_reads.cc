/*
 * Builds a short-lived decoder over one legacy page and runs a single read through it. Fixed-width
 * types go to the plain decoder, text and binary types to the binary decoder; both paths hand on
 * the caller's row selection unchanged and return the decoder's array or error as it stands.
 */
#include "quarn-io/encodings/page_reads.h"

#include <fmt/format.h>

#include "platform/base/result.h"
#include "quarn-io/encodings/binary.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/encodings/plain.h"

namespace quarn_io {

Result<columnar::ArrayRef> read_fixed_stride_values(const ReaderPtr& reader,
                                                    const columnar::DataType& type,
                                                    uint64_t position, uint64_t length,
                                                    const quarn_core::ReadBatchParams& params) {
  // The plain decoder's constructor checks nothing, so an unfit type has to be stopped here,
  // before any read.
  if (!is_fixed_stride_type(type))
    return std::unexpected(
        QuarnError::schema(fmt::format("{} is not a fixed stride type", type.to_string())));
  LegacyPlainDecoder decoder(reader, type, position, length);
  return decoder.get(params);
}

Result<columnar::ArrayRef> read_binary_values(const ReaderPtr& reader,
                                              const columnar::DataType& type, bool nullable,
                                              uint64_t position, uint64_t length,
                                              const quarn_core::ReadBatchParams& params) {
  QUARN_ASSIGN_OR_RETURN(LegacyBinaryDecoder decoder,
                         LegacyBinaryDecoder::create(reader, type, position, length, nullable));
  return decoder.get(params);
}

}  // namespace quarn_io
