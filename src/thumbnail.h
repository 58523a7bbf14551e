#pragma once

// Thumbnails: a copy of a picture at most 512 pixels wide, in the picture's own format
// where there is an encoder for it, made in memory. Writing it out is `write_thumbnail`.
//
// The format comes from the leading bytes alone (a GIF named photo.png is a GIF). The
// decoded size is checked from the header before any pixel is decoded, and every pixel
// is then decoded with decoders that fail on truncated data, so that a damaged picture is
// refused rather than kept. A picture of 512 or more is never held whole: it streams from
// the decoder through the resize (JPEG and WebP shrinking by a power of two as they
// decode), so one call needs little more memory than the thumbnail.
//
// Thread-safe: the image library is initialised once per process and never shut down,
// so that threads still working at process exit find it alive.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/error.h"
#include "src/path_utils.h"

namespace zelvo_client {

inline constexpr uint32_t kThumbnailWidth = 512;
// The most the decoded pixels of one picture may occupy: 512 MiB.
inline constexpr uint64_t kDecodedSizeLimit = 536'870'912;

struct Thumbnail {
  // The format the bytes are in: the picture's own, or PNG for a picture 512 wide or
  // more in a format without an encoder here (GIF, TIFF, BMP, ...).
  ImageFormat format;
  std::vector<uint8_t> bytes;
};

// The format named by the leading bytes, if any signature matches.
std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> bytes);

// Pictures narrower than 512 keep their exact bytes (after a full decode); wider ones
// are resized with Lanczos3 to 512 × (height × 512 ÷ width), computed in 32-bit
// unsigned arithmetic, a height of 0 becoming 1.
// Errors: `Internal` with "The image format could not be determined", "Memory limit
// exceeded" or the image library's text; `ImgFormat` "pixel_type is none" for a picture
// 512 wide or more whose channels are not 8- or 16-bit integers.
Result<Thumbnail> make_thumbnail(std::span<const uint8_t> bytes);

}  // namespace zelvo_client
