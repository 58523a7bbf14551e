#include "src/thumbnail.h"

#include <vips/vips.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/log.h"

namespace zelvo_client {
namespace {

// ---- Signatures ---------------------------------------------------------------------

bool starts_with(std::span<const uint8_t> bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

struct Signature {
  ImageFormat format;
  size_t offset;
  std::string_view magic;
};

using namespace std::string_view_literals;

// Fixed byte strings at fixed offsets; the few formats with a looser signature are
// checked after these in `detect_image_format`.
constexpr std::array kSignatures = {
    Signature{ImageFormat::Png, 0, "\x89PNG\r\n\x1a\n"sv},
    Signature{ImageFormat::Jpeg, 0, "\xff\xd8\xff"sv},
    Signature{ImageFormat::Gif, 0, "GIF87a"sv},
    Signature{ImageFormat::Gif, 0, "GIF89a"sv},
    Signature{ImageFormat::Tiff, 0, "II*\0"sv},
    Signature{ImageFormat::Tiff, 0, "MM\0*"sv},
    Signature{ImageFormat::Tiff, 0, "II+\0"sv},  // BigTIFF
    Signature{ImageFormat::Tiff, 0, "MM\0+"sv},
    Signature{ImageFormat::Bmp, 0, "BM"sv},
    Signature{ImageFormat::Ico, 0, "\0\0\1\0"sv},
    Signature{ImageFormat::Dds, 0, "DDS "sv},
    Signature{ImageFormat::Hdr, 0, "#?RADIANCE"sv},
    Signature{ImageFormat::Hdr, 0, "#?RGBE"sv},
    Signature{ImageFormat::OpenExr, 0, "v/1\x01"sv},
    Signature{ImageFormat::Qoi, 0, "qoif"sv},
    Signature{ImageFormat::Farbfeld, 0, "farbfeld"sv},
    Signature{ImageFormat::Avif, 4, "ftypavif"sv},
    Signature{ImageFormat::Avif, 4, "ftypavis"sv},
};

// ---- The image library ----------------------------------------------------------------

constexpr std::string_view kLogTarget = "zelvo_client::thumbnail";

// The decoders' warnings about one picture go to the log, not to standard error; the
// failures that matter come back as errors.
void forward_library_message(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message,
                             gpointer /*data*/) {
  const base::LogLevel ours = (level & G_LOG_LEVEL_ERROR) || (level & G_LOG_LEVEL_CRITICAL)
                                  ? base::LogLevel::Warn
                                  : base::LogLevel::Debug;
  base::log(ours, kLogTarget, message != nullptr ? message : "");
}

bool library_ready() {
  // Initialised once and never shut down: its worker threads and caches outlive `main`.
  static const bool ready = [] {
    if (VIPS_INIT("zelvo") != 0) return false;
    g_log_set_handler("VIPS",
                      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      forward_library_message, nullptr);
    // Buffer loaders are keyed by the address of the caller's bytes; a later picture at
    // the same address must never be answered from the cache.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    return true;
  }();
  return ready;
}

// Owns one reference of an image.
class ImageRef {
 public:
  ImageRef() = default;
  explicit ImageRef(VipsImage* image) : image_(image) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ImageRef(ImageRef&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  ImageRef& operator=(ImageRef&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }
  ~ImageRef() {
    if (image_ != nullptr) g_object_unref(image_);
  }
  VipsImage* get() const { return image_; }
  VipsImage** out() {
    if (image_ != nullptr) g_object_unref(image_);
    image_ = nullptr;
    return &image_;
  }

 private:
  VipsImage* image_ = nullptr;
};

// The library's error text, taken and cleared. The buffer is shared by every thread, so
// a failure running beside ours may add its own lines; the text is still ours first.
AppError library_error(std::string_view fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = fallback;
  return app_error_from_image(std::move(text));
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Pnm:
      return "PNM";
    case ImageFormat::Tiff:
      return "TIFF";
    case ImageFormat::Tga:
      return "TGA";
    case ImageFormat::Dds:
      return "DDS";
    case ImageFormat::Bmp:
      return "BMP";
    case ImageFormat::Ico:
      return "ICO";
    case ImageFormat::Hdr:
      return "Radiance HDR";
    case ImageFormat::OpenExr:
      return "OpenEXR";
    case ImageFormat::Farbfeld:
      return "farbfeld";
    case ImageFormat::Avif:
      return "AVIF";
    case ImageFormat::Qoi:
      return "QOI";
    case ImageFormat::Pcx:
      return "PCX";
  }
  return "unknown";
}

// Reads the header only: pixels are decoded on first use. Sequential access keeps the
// decode in memory (random access of a large picture would spill it to a temporary
// file); failing on truncation turns the decoders' warnings into errors.
Result<ImageRef> open_header(ImageFormat format, std::span<const uint8_t> bytes, int shrink = 1) {
  void* data = const_cast<uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  ImageRef image;
  int rc = -1;
#define ZELVO_LOAD_OPTIONS "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, NULL
  switch (format) {
    case ImageFormat::Png:
      rc = vips_pngload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Jpeg:
      rc = vips_jpegload_buffer(data, size, image.out(), "shrink", shrink, ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Gif:
      rc = vips_gifload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::WebP:
      rc = vips_webpload_buffer(data, size, image.out(), "scale", 1.0 / shrink, ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Tiff:
      rc = vips_tiffload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Hdr:
      rc = vips_radload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Avif:
      rc = vips_heifload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    case ImageFormat::Pnm: {
      VipsSource* source = vips_source_new_from_memory(data, size);
      if (source == nullptr) return std::unexpected(library_error("PNM source failed"));
      rc = vips_ppmload_source(source, image.out(), ZELVO_LOAD_OPTIONS);
      g_object_unref(source);
      break;
    }
    case ImageFormat::Bmp:
    case ImageFormat::Ico:
    case ImageFormat::Dds:
    case ImageFormat::Pcx:
    case ImageFormat::Farbfeld:
    case ImageFormat::Qoi:
    case ImageFormat::OpenExr:
      // The general decoder; only pictures whose signature named one of these reach it.
      rc = vips_magickload_buffer(data, size, image.out(), ZELVO_LOAD_OPTIONS);
      break;
    default:
      return std::unexpected(app_error_from_image(
          "The image format " + std::string(format_name(format)) + " is not supported"));
  }
#undef ZELVO_LOAD_OPTIONS
  if (rc != 0 || image.get() == nullptr) {
    return std::unexpected(library_error("The image could not be decoded"));
  }
  return image;
}

uint64_t decoded_size(VipsImage* image) {
  return uint64_t(vips_image_get_width(image)) * uint64_t(vips_image_get_height(image)) *
         uint64_t(vips_image_get_bands(image)) *
         uint64_t(vips_format_sizeof(vips_image_get_format(image)));
}

// CMYK pictures (YCCK JPEGs decode to CMYK too) become sRGB at their own depth.
Result<ImageRef> to_rgb(ImageRef image) {
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_CMYK) return image;
  const bool wide = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
  ImageRef rgb;
  if (vips_colourspace(image.get(), rgb.out(),
                       wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, NULL) != 0) {
    return std::unexpected(library_error("colour conversion failed"));
  }
  return rgb;
}

// Lanczos3 to exactly width × height; colours are multiplied by alpha before the
// filter and divided after it, so that transparent pixels lend no colour to an edge.
Result<ImageRef> resize(const ImageRef& image, uint32_t width, uint32_t height) {
  VipsImage* in = image.get();
  const VipsBandFormat format = vips_image_get_format(in);
  const bool alpha = vips_image_hasalpha(in) != 0;
  const double max_alpha = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  const double hshrink = double(vips_image_get_width(in)) / double(width);
  const double vshrink = double(vips_image_get_height(in)) / double(height);

  ImageRef premultiplied;
  if (alpha && vips_premultiply(in, premultiplied.out(), "max_alpha", max_alpha, NULL) != 0) {
    return std::unexpected(library_error("premultiply failed"));
  }
  ImageRef reduced;
  if (vips_reduce(alpha ? premultiplied.get() : in, reduced.out(), hshrink, vshrink, "kernel",
                  VIPS_KERNEL_LANCZOS3, NULL) != 0) {
    return std::unexpected(library_error("resize failed"));
  }
  ImageRef out;
  if (alpha) {
    ImageRef divided;
    if (vips_unpremultiply(reduced.get(), divided.out(), "max_alpha", max_alpha, NULL) != 0 ||
        vips_cast(divided.get(), out.out(), format, NULL) != 0) {
      return std::unexpected(library_error("unpremultiply failed"));
    }
  } else {
    out = std::move(reduced);
  }
  // Materialise here so that a failure is the resizer's, and so that the size checked
  // is the size of real pixels.
  ImageRef memory(vips_image_copy_memory(out.get()));
  if (memory.get() == nullptr) return std::unexpected(library_error("resize failed"));
  if (uint32_t(vips_image_get_width(memory.get())) != width ||
      uint32_t(vips_image_get_height(memory.get())) != height) {
    return std::unexpected(
        app_error_from_image("resize gave " + std::to_string(vips_image_get_width(memory.get())) +
                             " x " + std::to_string(vips_image_get_height(memory.get())) + " for " +
                             std::to_string(width) + " x " + std::to_string(height)));
  }
  return memory;
}

Result<std::vector<uint8_t>> encode(VipsImage* image, ImageFormat format) {
  void* buffer = nullptr;
  size_t length = 0;
  int rc = -1;
  switch (format) {
    case ImageFormat::Jpeg:
      // Quality 75 with the standard tables (table 0), no metadata.
      rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", 75, "quant_table", 0, "strip", TRUE,
                                NULL);
      break;
    case ImageFormat::WebP:
      rc = vips_webpsave_buffer(image, &buffer, &length, "lossless", TRUE, "strip", TRUE, NULL);
      break;
    default: {
      // Fast compression, the filter chosen per row; 16-bit channels stay 16-bit.
      const int depth = vips_image_get_format(image) == VIPS_FORMAT_USHORT ? 16 : 8;
      rc = vips_pngsave_buffer(image, &buffer, &length, "compression", 1, "filter",
                               VIPS_FOREIGN_PNG_FILTER_ALL, "bitdepth", depth, "strip", TRUE, NULL);
      break;
    }
  }
  if (rc != 0 || buffer == nullptr) {
    if (buffer != nullptr) g_free(buffer);
    return std::unexpected(library_error("encoding failed"));
  }
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer),
                             static_cast<const uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

// Whether an end-of-image marker follows the first start-of-scan. Entropy-coded data
// escapes every 0xff byte, so the marker cannot appear inside a scan by chance. The
// decoder's own truncation check runs on its worker threads and now and then lets a cut
// file through; this one does not depend on timing.
bool jpeg_has_end(std::span<const uint8_t> bytes) {
  // The segments before the first scan are skipped by their lengths, so that a
  // thumbnail embedded in the metadata cannot stand in for the picture's own end.
  size_t i = 2;
  while (i + 3 < bytes.size()) {
    if (bytes[i] != 0xff) return false;
    const uint8_t marker = bytes[i + 1];
    if (marker == 0xff) {
      ++i;
      continue;
    }
    if (marker == 0xd9) return false;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    const size_t length = (size_t(bytes[i + 2]) << 8) | bytes[i + 3];
    i += 2 + length;
    if (marker == 0xda) break;
  }
  for (; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xff && bytes[i + 1] == 0xd9) return true;
  }
  return false;
}

// The decoders that can shrink by a power of two while they decode. The factor is the
// largest that leaves the picture at least the thumbnail's size, so the resize still
// makes every pixel of the result, as the thumbnailer of the image library does.
bool shrinks_on_load(ImageFormat format) {
  return format == ImageFormat::Jpeg || format == ImageFormat::WebP;
}

Result<ImageRef> shrunk_on_load(ImageFormat format, std::span<const uint8_t> bytes, ImageRef full,
                                uint32_t width, uint32_t thumb_height) {
  if (!shrinks_on_load(format)) return full;
  int shrink = 8;
  while (shrink > 1 && uint64_t(width) < uint64_t(kThumbnailWidth) * uint64_t(shrink)) shrink /= 2;
  if (shrink == 1) return full;
  QUARN_ASSIGN_OR_RETURN(ImageRef small, open_header(format, bytes, shrink));
  // A decoder that rounds its shrunk size down below the thumbnail's gets the whole picture.
  if (uint32_t(vips_image_get_width(small.get())) < kThumbnailWidth ||
      uint32_t(vips_image_get_height(small.get())) < thumb_height) {
    return full;
  }
  return small;
}

bool has_encoder(ImageFormat format) {
  return format == ImageFormat::Jpeg || format == ImageFormat::Png || format == ImageFormat::WebP;
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> bytes) {
  for (const Signature& s : kSignatures) {
    if (starts_with(bytes, s.offset, s.magic)) return s.format;
  }
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return ImageFormat::WebP;
  // "P1" … "P7" and then white space.
  if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
      std::string_view(" \t\r\n").find(char(bytes[2])) != std::string_view::npos) {
    return ImageFormat::Pnm;
  }
  // Manufacturer 10, a known version, run-length encoding 0 or 1.
  if (bytes.size() >= 4 && bytes[0] == 0x0a &&
      std::string_view("\0\2\3\4\5"sv).find(char(bytes[1])) != std::string_view::npos &&
      bytes[2] <= 1) {
    return ImageFormat::Pcx;
  }
  return std::nullopt;
}

Result<Thumbnail> make_thumbnail(std::span<const uint8_t> bytes) {
  const std::optional<ImageFormat> format = detect_image_format(bytes);
  if (!format) {
    return std::unexpected(app_error_from_image("The image format could not be determined"));
  }
  if (!library_ready()) {
    return std::unexpected(app_error_from_image("the image library could not be initialised"));
  }

  QUARN_ASSIGN_OR_RETURN(ImageRef header, open_header(*format, bytes));
  if (decoded_size(header.get()) > kDecodedSizeLimit) {
    return std::unexpected(app_error_from_image("Memory limit exceeded"));
  }
  if (*format == ImageFormat::Jpeg && !jpeg_has_end(bytes)) {
    return std::unexpected(app_error_from_image("Premature end of JPEG file"));
  }
  const uint32_t width = uint32_t(vips_image_get_width(header.get()));
  const uint32_t height = uint32_t(vips_image_get_height(header.get()));
  if (width < kThumbnailWidth) {
    // The whole picture is decoded even though it is kept as it is: that is what finds a
    // damaged file. It is narrow, so its pixels are few.
    ImageRef decoded(vips_image_copy_memory(header.get()));
    if (decoded.get() == nullptr) {
      return std::unexpected(library_error("The image could not be decoded"));
    }
    return Thumbnail{*format, {bytes.begin(), bytes.end()}};
  }

  // 32-bit unsigned arithmetic: the product wraps, the division rounds down. A picture
  // more than 512 times as wide as high still gets one row.
  uint32_t thumb_height = uint32_t(height * kThumbnailWidth) / width;
  if (thumb_height == 0) thumb_height = 1;

  // A wide picture is never held whole: it streams from the decoder through the resize a
  // few rows at a time, and every row still passes the decoder, which finds a damaged
  // file as a full decode would. JPEG and WebP decoders also shrink while they decode.
  QUARN_ASSIGN_OR_RETURN(ImageRef decoded,
                         shrunk_on_load(*format, bytes, std::move(header), width, thumb_height));
  QUARN_ASSIGN_OR_RETURN(ImageRef rgb, to_rgb(std::move(decoded)));
  const VipsBandFormat band_format = vips_image_get_format(rgb.get());
  const int bands = vips_image_get_bands(rgb.get());
  if ((band_format != VIPS_FORMAT_UCHAR && band_format != VIPS_FORMAT_USHORT) || bands < 1 ||
      bands > 4) {
    return std::unexpected(AppError::img_format("pixel_type is none"));
  }

  QUARN_ASSIGN_OR_RETURN(ImageRef small, resize(rgb, kThumbnailWidth, thumb_height));
  const ImageFormat out_format = has_encoder(*format) ? *format : ImageFormat::Png;
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, encode(small.get(), out_format));
  return Thumbnail{out_format, std::move(encoded)};
}

}  // namespace zelvo_client
