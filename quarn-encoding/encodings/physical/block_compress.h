#pragma once

// Whole-buffer compression of the 2.0 layout: the scheme and level a field asks for, their
// stored text forms, and the compressors. A compressed buffer is exactly one zstd frame
// (no framing of our own around it), so it can only be read whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

using quarn_core::Result;

// Stored as text in `Compression.scheme`; the order is fixed.
enum class CompressionScheme : uint8_t { None, Fsst, Zstd };

// "none", "fsst", "zstd".
std::string_view compression_scheme_text(CompressionScheme scheme);
// "none" and "zstd" only (exact case); anything else, "fsst" included, is `InvalidInput`
// "Unknown compression scheme: <text>".
Result<CompressionScheme> parse_compression_scheme(std::string_view text);
// A signed 32-bit decimal with an optional leading "+" or "-"; nothing when it does not
// parse or does not fit.
std::optional<int32_t> parse_compression_level(std::string_view text);

struct CompressionConfig {
  CompressionScheme scheme = CompressionScheme::None;
  std::optional<int32_t> level;

  CompressionConfigText to_text() const {
    return {std::string(compression_scheme_text(scheme)), level};
  }
  std::string debug() const;
};

// The config of a stored `Compression` (an absent one reads as scheme none).
Result<CompressionConfig> compression_config_from(const pb::Flat& flat);

// Stateless; every call makes its own context, so one compressor serves any thread.
class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;
  virtual std::string debug() const = 0;
  // Appends the compressed form of all of `input` to `output`. zstd failures are `IO`.
  virtual Result<void> compress(std::span<const uint8_t> input,
                                std::vector<uint8_t>& output) const = 0;
  // Appends the decompressed bytes to `output`; a corrupt or truncated frame is `IO`, and
  // whatever was appended before it stays (the caller discards the vector).
  virtual Result<void> decompress(std::span<const uint8_t> input,
                                  std::vector<uint8_t>& output) const = 0;
};

// None: a no-op compressor; Zstd: zstd at the config's level (0 when it has none). Fsst has
// no buffer compressor and no configuration of this system holds it: a contract stop.
std::unique_ptr<BufferCompressor> get_compressor(const CompressionConfig& config);

}  // namespace quarn_encoding
