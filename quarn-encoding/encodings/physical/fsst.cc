/*
 * Compresses string and binary values with FSST and restores them, for array pages, mini-block
 * chunks and per-value pages. On the write side a block's values become codes plus a symbol table;
 * the codes go on to an inner encoder as ordinary variable-width data, and the table is stored in
 * the description wrapped around the inner one. On the read side the inner decoder returns the
 * codes, and the table turns them back into values. Both directions first pass the offsets through
 * one check that also makes them start at zero. Mini-block chunks can also be decoded straight
 * into a caller's memory, ends first and bytes second.
 */
#include "quarn-encoding/encodings/physical/fsst.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/base/utf8.h"
#include "quarn-encoding/fsst/fsst.h"
#include "quarn-encoding/internal/structural_common.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {
namespace {

using internal::damaged;
using quarn_core::QuarnError;

// The codec's error, kept whole as the cause of an `IO` error.
class FsstErrorCause final : public quarn_core::ErrorCause {
 public:
  explicit FsstErrorCause(fsst::FsstError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.message(); }
  const fsst::FsstError& get() const { return error_; }

 private:
  fsst::FsstError error_;
};

QuarnError codec_error(fsst::FsstError error) {
  return QuarnError::io(std::make_unique<FsstErrorCause>(std::move(error)));
}

// A view only: the string must outlive the span.
std::span<const uint8_t> table_bytes(const std::string& table) {
  return {reinterpret_cast<const uint8_t*>(table.data()), table.size()};
}

// The bytes the values span and their offsets counted from the first value. Offsets come
// from files on the read side, so they are checked here: the codec copies a stored
// (uncompressed) table's offsets through unchecked.
struct RebasedValues {
  // Points into the block's own buffer, so the block must stay alive and unchanged while this is
  // used. The offsets are a copy.
  std::span<const uint8_t> bytes;
  std::vector<int32_t> offsets;
};

// Stored offsets 7, 10, 10, 15 become 0, 3, 3, 8 over bytes 7 to 15 of the block. Equal neighbours
// are empty values and are allowed.
Result<RebasedValues> rebased(const VariableWidthBlock& block) {
  const uint64_t n = block.num_values;
  // n values need n + 1 offsets, so even an empty block must have one. A longer offsets buffer is
  // accepted and its tail ignored.
  if (block.bits_per_offset != 32 || block.offsets.size() / 4 < n + 1)
    return std::unexpected(damaged(
        fmt::format("FSST values need {} offsets of 32 bits, found {} bytes of {}-bit offsets",
                    n + 1, block.offsets.size(), block.bits_per_offset)));
  RebasedValues out;
  out.offsets.resize(n + 1);
  std::memcpy(out.offsets.data(), block.offsets.data(), 4 * (n + 1));
  const int32_t first = out.offsets.front();
  int32_t previous = first;
  for (int32_t& offset : out.offsets) {
    // Both tests use the offset as stored. A negative one turns into a huge unsigned number and so
    // fails the size test as well.
    if (offset < previous || uint64_t(offset) > block.data.size())
      return std::unexpected(damaged(fmt::format(
          "FSST value offsets decrease or pass the {} bytes of the values (offset {} after {})",
          block.data.size(), offset, previous)));
    // Must come before the subtraction, since the next round compares stored offsets with each
    // other. After the loop it holds the last stored offset, the end of the values' bytes.
    previous = offset;
    offset -= first;
  }
  if (first < 0)
    return std::unexpected(damaged(fmt::format("FSST value offsets start at {}", first)));
  out.bytes = block.data.bytes().subspan(size_t(first), size_t(previous - first));
  return out;
}

VariableWidthBlock variable_block(std::vector<uint8_t> bytes, std::vector<int32_t> offsets,
                                  uint64_t num_values) {
  VariableWidthBlock out;
  out.data = QuarnBuffer::owned(std::move(bytes));
  out.offsets = QuarnBuffer::buffer_from_vec(std::move(offsets));
  out.bits_per_offset = 32;
  out.num_values = num_values;
  return out;
}

// The table travels inside the description and not in a page buffer, so adding FSST uses up no
// buffer index.
pb::ArrayEncoding fsst_description(pb::ArrayEncoding binary, std::string symbol_table) {
  pb::ArrayEncoding out;
  *out.mutable_fsst()->mutable_binary() = std::move(binary);
  out.mutable_fsst()->set_symbol_table(std::move(symbol_table));
  return out;
}

// Done when a scheduler or decompressor is made, so a description with a table of the wrong size
// fails before any data is decoded.
Result<void> check_table_size(const std::string& table) {
  if (table.size() == fsst::FSST_SYMBOL_TABLE_SIZE) return {};
  return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
      "the symbol table buffer for FSST decoder must have size {}", fsst::FSST_SYMBOL_TABLE_SIZE)));
}

// True when every value is well-formed UTF-8, checked in one pass over their bytes: the
// whole run is well-formed and no value starts inside a multi-byte sequence, so each value
// is whole sequences. False says only that some value may be ill-formed.
bool values_are_utf8(const VariableWidthBlock& block) {
  const auto* offsets = reinterpret_cast<const int32_t*>(block.offsets.data());
  const uint64_t n = block.num_values;
  const auto first = uint64_t(offsets[0]), last = uint64_t(offsets[n]);
  const auto* bytes = block.data.data();
  if (!base::is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(bytes) + first, last - first)))
    return false;
  // Value 0 needs no test, as the run check already covers its start. For later ones, "é" split as
  // C3 in one value and A9 in the next passes as a run, yet the second value starts on a
  // continuation byte, so the answer is false.
  for (uint64_t i = 1; i < n; ++i) {
    const auto start = uint64_t(offsets[i]);
    // Empty values at the end start at `last`, where there is no byte of the values left to look
    // at.
    if (start < last && base::is_utf8_continuation(bytes[start])) return false;
  }
  return true;
}

// The quick pass settles the usual case; only when it fails is each value checked alone, to find
// the row to name. `first_row` is added to the position in the block, so with a first row of 100
// the fourth value is reported as row 103.
Result<void> check_utf8(const VariableWidthBlock& block, uint64_t first_row) {
  if (values_are_utf8(block)) return {};
  const auto* offsets = reinterpret_cast<const int32_t*>(block.offsets.data());
  const char* base = reinterpret_cast<const char*>(block.data.data());
  for (uint64_t i = 0; i < block.num_values; ++i) {
    if (!base::is_valid_utf8(
            std::string_view(base + offsets[i], size_t(offsets[i + 1] - offsets[i]))))
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("row {} of a string page is not valid UTF-8", first_row + i)));
  }
  return {};
}

// Wraps an inner array encoder: the values are replaced by their codes, and the inner encoder
// stores these in place of the text.
class FsstArrayEncoder final : public ArrayEncoder {
 public:
  explicit FsstArrayEncoder(std::unique_ptr<ArrayEncoder> inner) : inner_(std::move(inner)) {}

  std::string debug() const override {
    return fmt::format("FsstArrayEncoder {{ inner_encoder: {} }}", inner_->debug());
  }

  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    // There are no values to build a table from, so the block goes to the inner encoder as it is
    // and its description gets no FSST layer.
    if (data.get_if<AllNullDataBlock>())
      return inner_->encode(std::move(data), data_type, buffer_index);
    std::string table;
    if (auto* nullable = data.get_if<NullableDataBlock>()) {
      if (!nullable->data->get_if<VariableWidthBlock>())
        return std::unexpected(QuarnError::internal("Expected variable width data block"));
      QUARN_ASSIGN_OR_RETURN(auto compressed, fsst_compress_block(std::move(*nullable->data)));
      // Only the values inside the nullable block are swapped for codes. The validity stays as it
      // was, which works because compression keeps the number of values.
      table = std::move(compressed.symbol_table);
      *nullable->data = DataBlock(std::move(compressed.codes));
    } else if (data.get_if<VariableWidthBlock>()) {
      QUARN_ASSIGN_OR_RETURN(auto compressed, fsst_compress_block(std::move(data)));
      table = std::move(compressed.symbol_table);
      data = DataBlock(std::move(compressed.codes));
    } else {
      return std::unexpected(QuarnError::internal("Expected variable width data block"));
    }
    QUARN_ASSIGN_OR_RETURN(auto inner, inner_->encode(std::move(data), data_type, buffer_index));
    // The inner description is complete by now and becomes the `binary` part of the FSST one; a
    // reader undoes the two layers from the outside in.
    inner.encoding = fsst_description(std::move(inner.encoding), std::move(table));
    return inner;
  }

 private:
  std::unique_ptr<ArrayEncoder> inner_;
};

// Decodes `codes` with a table read once: one pass over the codes gives every value's
// decoded offsets and so the exact size of the output, which is then written whole (never
// zero-filled) by a second pass.
Result<VariableWidthBlock> decompress_with_table(const fsst::DecodeTable& table,
                                                 const VariableWidthBlock& codes) {
  // `input` views the bytes of `codes`, which therefore have to stay in place until both passes
  // are done.
  QUARN_ASSIGN_OR_RETURN(auto input, rebased(codes));
  // Left uninitialised; the first pass fills one decoded offset for each input offset.
  auto offsets = columnar::MutableBuffer::for_overwrite(int64_t(4 * input.offsets.size()));
  const std::span<int32_t> decoded_offsets(offsets.typed_data<int32_t>(), input.offsets.size());
  auto size = fsst::fsst_decoded_offsets(table, input.bytes, input.offsets, decoded_offsets);
  if (!size) return std::unexpected(codec_error(std::move(size.error())));
  // Offsets are signed 32-bit, so a block can decode to at most 2,147,483,647 bytes. Testing this
  // before the output is allocated also keeps short codes that expand a lot from asking for a
  // larger buffer.
  if (*size > uint64_t(std::numeric_limits<int32_t>::max()))
    return std::unexpected(
        damaged(fmt::format("FSST values that decode to {} bytes, past 32-bit offsets", *size)));
  auto output = columnar::MutableBuffer::for_overwrite(int64_t(*size));
  // Must get the same table and input as the first pass, because the output has exactly the size
  // that pass counted.
  auto done = fsst::fsst_decode_values(table, input.bytes, input.offsets,
                                       std::span<uint8_t>(output.data(), *size));
  if (!done) return std::unexpected(codec_error(std::move(done.error())));
  VariableWidthBlock out;
  out.data = QuarnBuffer::borrowed(output.freeze());
  out.offsets = QuarnBuffer::borrowed(offsets.freeze());
  out.bits_per_offset = 32;
  out.num_values = codes.num_values;
  return out;
}

// Turns the codes from the inner decoder into values, with or without a validity layer around
// them. The table is parsed again on each `decode` call.
class FsstPageDecoder final : public PageValueDecoder {
 public:
  FsstPageDecoder(std::unique_ptr<PageValueDecoder> inner,
                  std::shared_ptr<const std::string> symbol_table, bool validate_utf8)
      : inner_(std::move(inner)), table_(std::move(symbol_table)), validate_utf8_(validate_utf8) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    QUARN_ASSIGN_OR_RETURN(DataBlock codes, inner_->decode(rows_to_skip, num_rows));
    auto* nullable = codes.get_if<NullableDataBlock>();
    // Points into `codes`, so assigning through it replaces the codes in place and leaves the
    // validity around them untouched.
    DataBlock* values = nullable ? nullable->data.get() : &codes;
    auto* variable = values->get_if<VariableWidthBlock>();
    if (!variable)
      return std::unexpected(damaged(fmt::format(
          "Received non-variable width data from inner decoder: {}", data_block_name(*values))));
    QUARN_ASSIGN_OR_RETURN(auto decoded, fsst_decompress_block(table_bytes(*table_), *variable));
    // Rows are named by their position among the scheduled rows, hence the skipped ones are added.
    if (validate_utf8_) QUARN_TRY(check_utf8(decoded, rows_to_skip));
    *values = DataBlock(std::move(decoded));
    return codes;
  }

 private:
  std::unique_ptr<PageValueDecoder> inner_;
  // Shared with the scheduler, so a decoder can outlive it without each one copying the table.
  std::shared_ptr<const std::string> table_;
  bool validate_utf8_;
};

class FsstPageScheduler final : public PageScheduler {
 public:
  FsstPageScheduler(std::shared_ptr<const PageScheduler> inner, std::string symbol_table,
                    bool validate_utf8)
      : inner_(std::move(inner)),
        table_(std::make_shared<const std::string>(std::move(symbol_table))),
        validate_utf8_(validate_utf8) {}

  std::string debug() const override {
    return fmt::format("FsstPageScheduler {{ inner_scheduler: {}, symbol_table: {} bytes }}",
                       inner_->debug(), table_->size());
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    // The inner ranges are scheduled at once, and only building the decoder waits for the call.
    // FSST codes are still one value per row, so the ranges need no conversion. The table and the
    // flag are captured instead of `this`, so this layer's part of the function does not depend on
    // the scheduler's lifetime.
    return [inner = inner_->schedule_ranges(ranges, io, priority), table = table_,
            utf8 = validate_utf8_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto decoder, inner());
      return std::make_unique<FsstPageDecoder>(std::move(decoder), table, utf8);
    };
  }

 private:
  std::shared_ptr<const PageScheduler> inner_;
  std::shared_ptr<const std::string> table_;
  bool validate_utf8_;
};

class FsstMiniBlockEncoder final : public MiniBlockEncoder {
 public:
  std::string debug() const override { return "FsstMiniBlockEncoder"; }
  // The whole block is compressed before it is cut into chunks, so a single table in the
  // description serves all of its chunks.
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    QUARN_ASSIGN_OR_RETURN(auto compressed, fsst_compress_block(std::move(block)));
    QUARN_ASSIGN_OR_RETURN(auto chunks,
                           compress_binary_mini_block(DataBlock(std::move(compressed.codes))));
    chunks.second = fsst_description(std::move(chunks.second), std::move(compressed.symbol_table));
    return chunks;
  }
};

class FsstPerValueEncoder final : public PerValueEncoder {
 public:
  FsstPerValueEncoder() : inner_(variable_per_value_encoder()) {}
  std::string debug() const override {
    return fmt::format("FsstPerValueEncoder {{ inner: {} }}", inner_->debug());
  }
  // The inner encoder sees the codes as plain variable-width values; its description is then
  // wrapped together with the table.
  Result<std::pair<PerValueOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    QUARN_ASSIGN_OR_RETURN(auto compressed, fsst_compress_block(std::move(block)));
    QUARN_ASSIGN_OR_RETURN(auto values, inner_->compress(DataBlock(std::move(compressed.codes))));
    values.second = fsst_description(std::move(values.second), std::move(compressed.symbol_table));
    return values;
  }

 private:
  std::unique_ptr<PerValueEncoder> inner_;
};

// Describes the codes as the inner layer stores them. The width is 32 bits because compression
// writes 32-bit offsets and the read side refuses other widths.
pb::ArrayEncoding variable_description() {
  pb::ArrayEncoding out;
  out.mutable_variable()->set_bits_per_offset(32);
  return out;
}

// Decodes a chunk in one of two ways. `decompress` returns a new block for the whole chunk. The
// other way writes part of a chunk into memory the caller owns: `variable_ends_into` gives the
// ends and the decoded size, then `variable_values_into` fills that many bytes for the same
// `first` and `count`.
class FsstMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  FsstMiniBlockDecompressor(std::string symbol_table, std::unique_ptr<MiniBlockDecompressor> binary)
      : table_(std::move(symbol_table)),
        decode_table_(fsst::read_decode_table(table_bytes(table_))),
        binary_(std::move(binary)) {}
  std::string debug() const override {
    return fmt::format("FsstMiniBlockDecompressor {{ symbol_table: {} bytes }}", table_.size());
  }
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    QUARN_ASSIGN_OR_RETURN(DataBlock codes, binary_->decompress(std::move(bytes), num_values));
    auto* variable = codes.get_if<VariableWidthBlock>();
    if (!variable)
      return std::unexpected(
          damaged("BinaryMiniBlockDecompressor should output VariableWidth DataBlock"));
    // A constructor cannot return an error, so one met while reading the table is kept and
    // reported by each call that needs the table.
    if (!decode_table_) return std::unexpected(codec_error(decode_table_.error()));
    QUARN_ASSIGN_OR_RETURN(auto decoded, decompress_with_table(*decode_table_, *variable));
    return DataBlock(std::move(decoded));
  }

  bool variable_into() const override { return true; }

  // Writes `count` ends, without a leading start, shifted by `base` so that chunks can follow one
  // another in one output. Values that decode to 3, 0 and 5 bytes with a base of 100 give 103, 103
  // and 108, and the result is 8, the size without the base.
  Result<uint64_t> variable_ends_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                      uint64_t first, uint64_t count, uint32_t* ends,
                                      uint64_t base) const override {
    // This also reports a table that could not be read, so the table can be used below without
    // another test.
    QUARN_ASSIGN_OR_RETURN(TakenCodes codes, taken_codes(bytes, num_values, first, count));
    std::vector<int32_t> decoded(count + 1);
    auto size = fsst::fsst_decoded_offsets(*decode_table_, codes.bytes, codes.offsets, decoded);
    if (!size) return std::unexpected(codec_error(std::move(size.error())));
    // The ends are unsigned, so the limit here is 4,294,967,295 and covers everything up to this
    // chunk's last value, not just the chunk.
    if (base + *size > uint64_t(std::numeric_limits<uint32_t>::max()))
      return std::unexpected(damaged(
          fmt::format("FSST values that decode to {} bytes, past 32-bit offsets", base + *size)));
    const int32_t start = decoded.front();
    for (uint64_t i = 0; i < count; ++i)
      ends[i] = uint32_t(base + uint64_t(decoded[i + 1] - start));
    return uint64_t(*size);
  }

  // `out` must have room for `size` bytes, the number `variable_ends_into` returned for the same
  // values. The range test subtracts instead of adding, because `first + count` could wrap around
  // and look small.
  Result<void> variable_values_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                    uint64_t first, uint64_t count, uint8_t* out,
                                    uint64_t size) const override {
    if (!decode_table_) return std::unexpected(codec_error(decode_table_.error()));
    // The ends pass has walked and checked every offset of these values and decoded their
    // codes value by value; the bytes need only where the codes start and end, decoded as
    // one run.
    if (first > num_values || count > num_values - first)
      return std::unexpected(damaged(
          fmt::format("values {}..+{} asked of a chunk of {} values", first, count, num_values)));
    // Asking for zero values from a position yields the single offset found there, so two short
    // reads replace `count + 1` offsets.
    uint32_t start = 0, end = 0;
    QUARN_TRY(binary_chunk_offsets(bytes, num_values, first, 0, std::span(&start, 1)));
    QUARN_TRY(binary_chunk_offsets(bytes, num_values, first + count, 0, std::span(&end, 1)));
    // The order is tested first, since the unsigned difference would wrap if the end came before
    // the start. The length must then fit the signed offsets of `run`.
    if (end < start || end - start > uint32_t(std::numeric_limits<int32_t>::max()))
      return std::unexpected(
          damaged(fmt::format("binary chunk: codes {}..{} of {} bytes", start, end, bytes.size())));
    // Two offsets present all the codes as one value. Each value's codes are complete in
    // themselves, so decoding them joined gives the same bytes as decoding them one by one.
    const int32_t run[2] = {0, int32_t(end - start)};
    auto done = fsst::fsst_decode_values(*decode_table_, bytes.subspan(start, end - start), run,
                                         std::span<uint8_t>(out, size));
    if (!done) return std::unexpected(codec_error(std::move(done.error())));
    return {};
  }

 private:
  // The codes of values [first, first + count) of a chunk, with offsets counted from the
  // first one's.
  struct TakenCodes {
    // Views the chunk passed in, so it is valid only as long as the caller's bytes are.
    std::span<const uint8_t> bytes;
    std::vector<int32_t> offsets;
  };
  Result<TakenCodes> taken_codes(std::span<const uint8_t> bytes, uint64_t num_values,
                                 uint64_t first, uint64_t count) const {
    if (!decode_table_) return std::unexpected(codec_error(decode_table_.error()));
    TakenCodes out;
    out.offsets.resize(count + 1);
    // The stored offsets land in the vector that keeps them relative: a signed and an
    // unsigned 32-bit integer may name the same storage.
    std::span<uint32_t> stored(reinterpret_cast<uint32_t*>(out.offsets.data()), count + 1);
    QUARN_TRY(binary_chunk_offsets(bytes, num_values, first, count, stored));
    // Offsets count from the start of the chunk: stored 40, 43, 43, 51 become 0, 3, 3, 11 over
    // chunk bytes 40 to 51. `start` has to be a copy, as the loop sets the first element to zero
    // before it reaches the others.
    const uint32_t start = stored[0], end = stored[count];
    for (uint32_t& o : stored) o -= start;
    out.bytes = bytes.subspan(start, end - start);
    return out;
  }

  // Must stay declared before `decode_table_`: members are initialised in the order of
  // declaration, and the decode table is read from this string.
  std::string table_;
  // Read once: a page's chunks are many and small, and each would read it again.
  fsst::Result<fsst::DecodeTable> decode_table_;
  std::unique_ptr<MiniBlockDecompressor> binary_;
};

// Undoes the two layers in turn: the inner decompressor returns the codes with their offsets, then
// the table expands them. The table is parsed on each call.
class FsstPerValueDecompressor final : public PerValueDecompressor {
 public:
  FsstPerValueDecompressor(std::string symbol_table, std::unique_ptr<PerValueDecompressor> inner)
      : table_(std::move(symbol_table)), inner_(std::move(inner)) {}
  std::string debug() const override {
    return fmt::format(
        "FsstPerValueDecompressor {{ symbol_table: {} bytes, inner_decompressor: {} }}",
        table_.size(), inner_->debug());
  }
  Result<DataBlock> decompress(VariableWidthBlock block) const override {
    QUARN_ASSIGN_OR_RETURN(DataBlock codes, inner_->decompress(std::move(block)));
    auto* variable = codes.get_if<VariableWidthBlock>();
    if (!variable)
      return std::unexpected(damaged("the values of an FSST page are not variable-width"));
    QUARN_ASSIGN_OR_RETURN(auto decoded, fsst_decompress_block(table_bytes(table_), *variable));
    return DataBlock(std::move(decoded));
  }

 private:
  std::string table_;
  std::unique_ptr<PerValueDecompressor> inner_;
};

}  // namespace

// The table and the codes belong together: codes can only be read back with the table made in the
// same call. Blocks that are not variable-width, nullable ones included, are refused, so callers
// take the validity off first.
Result<FsstCompressedBlock> fsst_compress_block(DataBlock block) {
  auto* values = block.get_if<VariableWidthBlock>();
  if (!values)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Cannot compress a data block of type {} with FsstEncoder", data_block_name(block))));
  QUARN_ASSIGN_OR_RETURN(auto input, rebased(*values));
  std::string table(fsst::FSST_SYMBOL_TABLE_SIZE, '\0');
  // Twice the input is the worst case for FSST, where no symbol matches and each byte is written
  // as an escape code plus itself: 10 bytes can become 20.
  std::vector<uint8_t> output(2 * input.bytes.size());
  std::vector<int32_t> output_offsets(2 * input.offsets.size());
  auto done = fsst::fsst_compress(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(table.data()), table.size()), input.bytes,
      input.offsets, output, output_offsets);
  if (!done) return std::unexpected(codec_error(std::move(done.error())));
  FsstCompressedBlock out;
  out.codes = variable_block(std::move(output), std::move(output_offsets), values->num_values);
  out.symbol_table = std::move(table);
  return out;
}

// Parses the table on each call. Code that decodes many small pieces with one table should keep
// the parsed table instead, as the mini-block decompressor does.
Result<VariableWidthBlock> fsst_decompress_block(std::span<const uint8_t> symbol_table,
                                                 const VariableWidthBlock& codes) {
  auto table = fsst::read_decode_table(symbol_table);
  if (!table) return std::unexpected(codec_error(std::move(table.error())));
  return decompress_with_table(*table, codes);
}

std::unique_ptr<ArrayEncoder> make_fsst_array_encoder(std::unique_ptr<ArrayEncoder> inner) {
  return std::make_unique<FsstArrayEncoder>(std::move(inner));
}

// A table of the wrong size is refused here, so the scheduler and its decoders hold only tables of
// the size the codec expects. `validate_utf8` is for pages read as strings; with it off, the
// decoded bytes are returned unchecked.
Result<std::unique_ptr<PageScheduler>> make_fsst_page_scheduler(
    std::shared_ptr<const PageScheduler> inner, std::string symbol_table, bool validate_utf8) {
  QUARN_TRY(check_table_size(symbol_table));
  return std::make_unique<FsstPageScheduler>(std::move(inner), std::move(symbol_table),
                                             validate_utf8);
}

std::unique_ptr<MiniBlockEncoder> fsst_mini_block_encoder() {
  return std::make_unique<FsstMiniBlockEncoder>();
}

std::unique_ptr<PerValueEncoder> fsst_per_value_encoder() {
  return std::make_unique<FsstPerValueEncoder>();
}

Result<std::unique_ptr<MiniBlockDecompressor>> fsst_mini_block_decompressor(
    const pb::Fsst& description) {
  QUARN_TRY(check_table_size(description.symbol_table()));
  // The inner decompressor is chosen from a fixed description of 32-bit variable-width data, not
  // from the `binary` part of the one passed in.
  QUARN_ASSIGN_OR_RETURN(auto binary,
                         CoreDecompressorStrategy().for_mini_block(variable_description()));
  return std::make_unique<FsstMiniBlockDecompressor>(description.symbol_table(), std::move(binary));
}

Result<std::unique_ptr<PerValueDecompressor>> fsst_per_value_decompressor(
    const pb::Fsst& description) {
  QUARN_TRY(check_table_size(description.symbol_table()));
  QUARN_ASSIGN_OR_RETURN(
      auto inner, CoreDecompressorStrategy().for_variable_width_values(variable_description()));
  // The table is copied out of the description, so the decompressor does not need the description
  // to stay alive.
  return std::make_unique<FsstPerValueDecompressor>(description.symbol_table(), std::move(inner));
}

}  // namespace quarn_encoding
