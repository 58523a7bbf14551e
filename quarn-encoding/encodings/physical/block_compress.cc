/*
 * Turns compression settings into working compressors and runs zstd over whole buffers. A stored
 * page description goes through compression_config_from, which parses the scheme text, and the
 * resulting config goes to get_compressor, which picks the implementation. Compressors append to
 * the caller's vector and hold no state besides the level, since each zstd call creates and frees
 * its own context. Errors come back as values; only a scheme without a compressor stops the
 * program.
 */
#include "quarn-encoding/encodings/physical/block_compress.h"

#include <fmt/format.h>
#include <zstd.h>

#include <charconv>

#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

// zstd returns sizes and errors in the same size_t, so pass only a code for which ZSTD_isError was
// true.
quarn_core::QuarnError zstd_error(std::string_view what, size_t code) {
  return quarn_core::io_error_from_message(
      fmt::format("zstd {} failed: {}", what, ZSTD_getErrorName(code)));
}

class NoopBufferCompressor final : public BufferCompressor {
 public:
  std::string debug() const override { return "NoopBufferCompressor"; }
  Result<void> compress(std::span<const uint8_t> input,
                        std::vector<uint8_t>& output) const override {
    // Appends after existing content. The input must not point into output, because the insert may
    // reallocate it.
    output.insert(output.end(), input.begin(), input.end());
    return {};
  }
  Result<void> decompress(std::span<const uint8_t> input,
                          std::vector<uint8_t>& output) const override {
    // A plain copy is its own inverse.
    return compress(input, output);
  }
};

class ZstdBufferCompressor final : public BufferCompressor {
 public:
  explicit ZstdBufferCompressor(int32_t level) : level_(level) {}
  std::string debug() const override {
    return fmt::format("ZstdBufferCompressor {{ compression_level: {} }}", level_);
  }

  Result<void> compress(std::span<const uint8_t> input,
                        std::vector<uint8_t>& output) const override {
    // The deleter frees the context on every return path, errors included.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context) return std::unexpected(quarn_core::io_error_from_message("zstd: out of memory"));
    size_t code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level_);
    if (ZSTD_isError(code)) return std::unexpected(zstd_error("level", code));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::vector<uint8_t> chunk(ZSTD_CStreamOutSize());
    // One pass with the end directive: it feeds all of the input, then writes the frame's end.
    for (;;) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      code = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
      if (ZSTD_isError(code)) return std::unexpected(zstd_error("compression", code));
      // Only the first out.pos bytes of the chunk were written by this call.
      output.insert(output.end(), chunk.data(), chunk.data() + out.pos);
      // Zero means the frame is complete and flushed. Any other non-error code means output is
      // still waiting, so the loop goes round with an emptied chunk while `in` keeps its position.
      if (code == 0) return {};
    }
  }

  Result<void> decompress(std::span<const uint8_t> input,
                          std::vector<uint8_t>& output) const override {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) return std::unexpected(quarn_core::io_error_from_message("zstd: out of memory"));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
    size_t pending = 0;  // non-zero while a frame is unfinished
    // Empty input skips the loop and succeeds with nothing appended. Pending output keeps the loop
    // going after the input runs out, and input left after a finished frame is decoded as a
    // further frame.
    while (in.pos < in.size || pending != 0) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      // Lets the truncation check see whether this call consumed input. A completely filled chunk
      // is not taken as truncation, because the decoder may hold more output.
      const size_t before = in.pos;
      pending = ZSTD_decompressStream(context.get(), &out, &in);
      if (ZSTD_isError(pending)) return std::unexpected(zstd_error("decompression", pending));
      output.insert(output.end(), chunk.data(), chunk.data() + out.pos);
      // All input consumed, the frame unfinished and nothing more coming out: truncated.
      if (in.pos == in.size && pending != 0 && out.pos < out.size && in.pos == before)
        return std::unexpected(
            quarn_core::io_error_from_message("zstd decompression failed: truncated frame"));
    }
    return {};
  }

 private:
  int32_t level_;
};

}  // namespace

std::string_view compression_scheme_text(CompressionScheme scheme) {
  switch (scheme) {
    case CompressionScheme::None:
      return "none";
    case CompressionScheme::Fsst:
      return "fsst";
    case CompressionScheme::Zstd:
      return "zstd";
  }
  // Reached only by a value outside the enum.
  return "none";
}

Result<CompressionScheme> parse_compression_scheme(std::string_view text) {
  if (text == "none") return CompressionScheme::None;
  if (text == "zstd") return CompressionScheme::Zstd;
  return std::unexpected(
      quarn_core::invalid_input_error_owned(fmt::format("Unknown compression scheme: {}", text)));
}

std::optional<int32_t> parse_compression_level(std::string_view text) {
  // from_chars reads a "-" but not a "+"; digits alone must follow either sign.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // The minus stays in `text` for from_chars, so "-2147483648" parses directly instead of
  // overflowing as a positive number first. After a plus no second sign is stripped: "+-5" leaves
  // "-5" as the digits and is refused.
  const std::string_view digits =
      !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Catches values that do not fit, such as "2147483648".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string CompressionConfig::debug() const {
  return fmt::format("CompressionConfig {{ scheme: {}, level: {} }}",
                     compression_scheme_text(scheme),
                     level ? fmt::format("Some({})", *level) : std::string("None"));
}

Result<CompressionConfig> compression_config_from(const pb::Flat& flat) {
  CompressionConfig config;
  if (!flat.has_compression()) return config;
  // Returns the parse error to the caller at once, so an unknown scheme never yields a config.
  QUARN_ASSIGN_OR_RETURN(config.scheme, parse_compression_scheme(flat.compression().scheme()));
  // Copied only when present, which keeps a stored level of 0 distinct from no level.
  if (flat.compression().has_level()) config.level = flat.compression().level();
  return config;
}

std::unique_ptr<BufferCompressor> get_compressor(const CompressionConfig& config) {
  switch (config.scheme) {
    case CompressionScheme::None:
      return std::make_unique<NoopBufferCompressor>();
    case CompressionScheme::Zstd:
      // zstd takes level 0 to mean its default level.
      return std::make_unique<ZstdBufferCompressor>(config.level.value_or(0));
    case CompressionScheme::Fsst:
      // Leaves the switch for the contract stop below.
      break;
  }
  internal::contract_stop("not implemented");
}

}  // namespace quarn_encoding
