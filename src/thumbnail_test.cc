/*
 * Tests `make_thumbnail` and `detect_image_format` with GoogleTest, using libvips both to make the
 * input pictures and to judge the results. The usual path is `pattern` to draw a picture, `save`
 * to encode it in memory, `make_thumbnail` to shrink it and `decode` to read back the size, layout
 * and pixels for comparison. Damaged inputs are made either by cutting encoded bytes short or by
 * patching the size fields in a real PNG or JPEG header. libvips is initialised once for the
 * process; `pattern` and `decode` see to that themselves, while a test that calls libvips directly
 * runs `init_library` first.
 */
#include "src/thumbnail.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo_client {
namespace {

using Bytes = std::vector<uint8_t>;

// Pictures are made here with the image library, so that no fixture file is needed.
struct Image {
  // The one reference this object owns, or null. Calls that create an image are given `&p` to
  // fill, so they need an object whose `p` is still null; otherwise the earlier reference would be
  // lost.
  VipsImage* p = nullptr;
  Image() = default;
  explicit Image(VipsImage* image) : p(image) {}
  Image(const Image&) = delete;
  // Leaves the source null so that the reference is released once only. Being `noexcept`, it is
  // also what a growing vector of `Image` uses to relocate its elements; they cannot be copied.
  Image(Image&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~Image() {
    if (p != nullptr) g_object_unref(p);
  }
};

// The local static runs the initialisation on the first call only, even when calls overlap. It
// returns void because `ASSERT_TRUE` needs that, and a failure leaves this helper only, not the
// test that called it.
void init_library() {
  static const bool ready = VIPS_INIT("thumbnail_test") == 0;
  ASSERT_TRUE(ready);
}

// A smooth pattern of `bands` channels: band i is (x·(i+1) + y·(3-i)) mod 256, scaled
// to the full range of 16-bit channels when `format` is 16-bit.
Image pattern(int width, int height, int bands, VipsBandFormat format) {
  // Band 0 of the `vips_xyz` image holds each pixel's x and band 1 its y. For i = 2 at x = 100, y
  // = 50 the sum is 300 + 50 = 350, which wraps to 94; a 16-bit picture then stores 94 × 257 =
  // 24158.
  init_library();
  Image xy, x, y;
  EXPECT_EQ(vips_xyz(&xy.p, width, height, NULL), 0);
  EXPECT_EQ(vips_extract_band(xy.p, &x.p, 0, NULL), 0);
  EXPECT_EQ(vips_extract_band(xy.p, &y.p, 1, NULL), 0);
  std::vector<VipsImage*> planes;
  std::vector<Image> keep;
  for (int i = 0; i < bands; ++i) {
    Image a, b, sum, wrapped;
    EXPECT_EQ(vips_linear1(x.p, &a.p, double(i + 1), 0.0, NULL), 0);
    EXPECT_EQ(vips_linear1(y.p, &b.p, double(3 - i), 0.0, NULL), 0);
    EXPECT_EQ(vips_add(a.p, b.p, &sum.p, NULL), 0);
    EXPECT_EQ(vips_remainder_const1(sum.p, &wrapped.p, 256.0, NULL), 0);
    // The raw pointer must be taken before the move, which sets `wrapped.p` to null. `keep` then
    // holds the references, so the pointers in `planes` stay valid until the bands are joined.
    planes.push_back(wrapped.p);
    keep.push_back(std::move(wrapped));
  }
  Image joined, scaled, out;
  EXPECT_EQ(vips_bandjoin(planes.data(), &joined.p, bands, NULL), 0);
  // 255 × 257 is 65535, so the factor stretches the 8-bit range exactly over 16 bits. Other
  // formats, float included, keep values from 0 up to 255.
  EXPECT_EQ(
      vips_linear1(joined.p, &scaled.p, format == VIPS_FORMAT_USHORT ? 257.0 : 1.0, 0.0, NULL), 0);
  EXPECT_EQ(vips_cast(scaled.p, &out.p, format, NULL), 0);
  // libvips operations hold references to their inputs, so the intermediate images may be released
  // here although the pixels are computed only when something reads `out`.
  return out;
}

// Only the label saying what the channels mean is changed; no pixel value is converted. The copy
// keeps its source alive after `in` is released.
Image with_interpretation(Image in, VipsInterpretation interpretation) {
  Image out;
  EXPECT_EQ(vips_copy(in.p, &out.p, "interpretation", interpretation, NULL), 0);
  return out;
}

// `suffix` names the saver and its options: ".png[bitdepth=16]".
Bytes save(const Image& image, const char* suffix) {
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image.p, suffix, &buffer, &length, NULL), 0)
      << vips_error_buffer();
  // The buffer comes from GLib's allocator, so it is copied into the vector and then released with
  // `g_free`.
  Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return out;
}

// What `decode` found in an encoded picture. `pixels` is row after row with the channels
// interleaved and no padding, one byte per channel for 8-bit pictures and two for 16-bit ones.
struct Decoded {
  std::string loader;
  int width = 0, height = 0, bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
  VipsInterpretation interpretation = VIPS_INTERPRETATION_ERROR;
  Bytes pixels;
};

Decoded decode(const Bytes& bytes) {
  init_library();
  // libvips reads from `bytes` in place instead of copying them, so they must outlive `image`.
  // They do: the pixels are written out to separate memory before this function returns.
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", NULL));
  Decoded d;
  if (image.p == nullptr) {
    // Records the failure without stopping the test; the caller gets an empty result with zero
    // sizes, so its own comparisons fail as well.
    ADD_FAILURE() << "not a picture: " << vips_error_buffer();
    return d;
  }
  const char* loader = nullptr;
  if (vips_image_get_string(image.p, "vips-loader", &loader) == 0) d.loader = loader;
  d.width = vips_image_get_width(image.p);
  d.height = vips_image_get_height(image.p);
  d.bands = vips_image_get_bands(image.p);
  d.format = vips_image_get_format(image.p);
  d.interpretation = vips_image_guess_interpretation(image.p);
  size_t size = 0;
  void* memory = vips_image_write_to_memory(image.p, &size);
  d.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  return d;
}

// The checksum PNG chunks carry, computed bit by bit. `0u - (crc & 1u)` is all ones when the low
// bit is set and zero otherwise, so the constant is mixed in only for a set bit, without a branch.
uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores its numbers: 20000 is 0x4e20 and becomes 00 00 4e 20.
// The caller must have four writable bytes at `at`.
void put_be32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 24), at[1] = uint8_t(v >> 16), at[2] = uint8_t(v >> 8), at[3] = uint8_t(v);
}

// A small real PNG whose header claims `width` × `height` (with a valid checksum).
Bytes png_claiming(uint32_t width, uint32_t height, int bands = 3) {
  Bytes png = save(pattern(16, 16, bands, VIPS_FORMAT_UCHAR), ".png");
  // The offsets are fixed by the PNG layout: 8 signature bytes, a 4-byte length and the 4-byte
  // name IHDR put the width at 16 and the height at 20.
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  // The checksum covers the chunk name and its 13 data bytes, 17 in all from offset 12. It has to
  // be computed after both sizes are patched, or a decoder could refuse the header for its
  // checksum instead of its size.
  put_be32(&png[29], crc32(&png[12], 17));
  return png;
}

// A small real JPEG whose frame header claims `width` × `height`.
Bytes jpeg_claiming(uint16_t width, uint16_t height) {
  Bytes jpeg = save(pattern(16, 16, 3, VIPS_FORMAT_UCHAR), ".jpg");
  // Starts after the two-byte start marker and stops at the first baseline (c0) or progressive
  // (c2) frame header. Marker, length and sample precision take five bytes, so the height lies at
  // `i + 5` and the width, after it, at `i + 7`. The bound keeps `i + 8`, the last byte written,
  // inside the buffer.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// One input and what its thumbnail must look like once decoded. `make` is a function so that the
// picture is built when the test runs, not when the cases are registered. `width`, `height` and
// `bands` describe the thumbnail, not the input.
struct ResizeCase {
  const char* name;
  std::function<Bytes()> make;
  ImageFormat format;
  const char* loader;
  int width, height, bands;
  VipsBandFormat band_format;
};

class Resized : public testing::TestWithParam<ResizeCase> {};

TEST_P(Resized, GivesThatFormatAndSize) {
  const ResizeCase& c = GetParam();
  const Bytes input = c.make();
  auto thumb = make_thumbnail(input);
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  EXPECT_EQ(thumb->format, c.format);
  // Even a picture already 512 wide has to be encoded anew; only narrower ones come back byte for
  // byte.
  EXPECT_NE(thumb->bytes, input);
  const Decoded d = decode(thumb->bytes);
  EXPECT_EQ(d.loader, c.loader);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.bands, c.bands);
  EXPECT_EQ(d.format, c.band_format);
}

Image image_of(int w, int h, int bands) {
  return pattern(w, h, bands, VIPS_FORMAT_UCHAR);
}

// Expected heights are rounded down: 70 × 512 ÷ 700 is 51.2 and gives 51, and 100 × 512 ÷ 513 is
// 99.8 and gives 99. The function at the end turns each `name` into part of a test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Thumbnail, Resized,
    testing::Values(
        ResizeCase{"Jpeg4032x3024", [] { return save(image_of(4032, 3024, 3), ".jpg"); },
                   ImageFormat::Jpeg, "jpegload_buffer", 512, 384, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"Jpeg1000x3000", [] { return save(image_of(1000, 3000, 3), ".jpg"); },
                   ImageFormat::Jpeg, "jpegload_buffer", 512, 1536, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"GrayJpeg", [] { return save(image_of(700, 70, 1), ".jpg"); }, ImageFormat::Jpeg,
                   "jpegload_buffer", 512, 51, 1, VIPS_FORMAT_UCHAR},
        ResizeCase{"Png513x100", [] { return save(image_of(513, 100, 3), ".png"); },
                   ImageFormat::Png, "pngload_buffer", 512, 99, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"Png512x512", [] { return save(image_of(512, 512, 4), ".png[compression=9]"); },
                   ImageFormat::Png, "pngload_buffer", 512, 512, 4, VIPS_FORMAT_UCHAR},
        ResizeCase{"GrayAlphaPng", [] { return save(image_of(800, 80, 2), ".png"); },
                   ImageFormat::Png, "pngload_buffer", 512, 51, 2, VIPS_FORMAT_UCHAR},
        ResizeCase{"Png16BitRgba1024",
                   [] {
                     return save(with_interpretation(pattern(1024, 200, 4, VIPS_FORMAT_USHORT),
                                                     VIPS_INTERPRETATION_RGB16),
                                 ".png[bitdepth=16]");
                   },
                   ImageFormat::Png, "pngload_buffer", 512, 100, 4, VIPS_FORMAT_USHORT},
        ResizeCase{"WebPLossless", [] { return save(image_of(1024, 100, 4), ".webp"); },
                   ImageFormat::WebP, "webpload_buffer", 512, 50, 4, VIPS_FORMAT_UCHAR},
        // Formats without an encoder here become PNG rather than an empty thumbnail.
        ResizeCase{"Gif600", [] { return save(image_of(600, 100, 3), ".gif"); }, ImageFormat::Png,
                   "pngload_buffer", 512, 85, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"Tiff600", [] { return save(image_of(600, 60, 3), ".tif"); }, ImageFormat::Png,
                   "pngload_buffer", 512, 51, 3, VIPS_FORMAT_UCHAR},
        // Shrunk while decoded, by 8, 2 and 4: the thumbnail still has the exact size.
        ResizeCase{"Jpeg4100x100", [] { return save(image_of(4100, 100, 3), ".jpg"); },
                   ImageFormat::Jpeg, "jpegload_buffer", 512, 12, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"Jpeg1024x1024", [] { return save(image_of(1024, 1024, 3), ".jpg"); },
                   ImageFormat::Jpeg, "jpegload_buffer", 512, 512, 3, VIPS_FORMAT_UCHAR},
        ResizeCase{"WebPLossy2048x301", [] { return save(image_of(2048, 301, 3), ".webp[Q=80]"); },
                   ImageFormat::WebP, "webpload_buffer", 512, 75, 3, VIPS_FORMAT_UCHAR},
        // 3 × 512 ÷ 2000 is 0: one row rather than none.
        ResizeCase{"Png2000x3", [] { return save(image_of(2000, 3, 3), ".png"); }, ImageFormat::Png,
                   "pngload_buffer", 512, 1, 3, VIPS_FORMAT_UCHAR}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST(Thumbnail, SixteenBitPngIsWrittenSixteenBitRgba) {
  const Bytes input =
      save(with_interpretation(pattern(1024, 64, 4, VIPS_FORMAT_USHORT), VIPS_INTERPRETATION_RGB16),
           ".png[bitdepth=16]");
  auto thumb = make_thumbnail(input);
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  // Guards the two reads below. In a PNG the bit depth follows the 8 bytes of width and height at
  // offset 24, and the colour type is at 25.
  ASSERT_GT(thumb->bytes.size(), 26u);
  EXPECT_EQ(thumb->bytes[24], 16) << "bit depth";
  EXPECT_EQ(thumb->bytes[25], 6) << "colour type RGBA";
}

TEST(Thumbnail, LosslessWebPStaysLossless) {
  auto thumb = make_thumbnail(save(image_of(600, 60, 3), ".webp[Q=50]"));
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  const std::string bytes(thumb->bytes.begin(), thumb->bytes.end());
  // A WebP file names its chunks: "VP8L" holds a lossless stream and "VP8 " a lossy one, the space
  // being part of the name. The source is saved with only Q=50 set, so this pins the encoding of
  // the thumbnail, not one taken over from the input.
  EXPECT_NE(bytes.find("VP8L"), std::string::npos);
  EXPECT_EQ(bytes.find("VP8 "), std::string::npos);
}

TEST(Thumbnail, ExactlyFiveHundredTwelveKeepsItsPixels) {
  const Bytes input = save(image_of(512, 40, 3), ".png");
  auto thumb = make_thumbnail(input);
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  // The scale is 1 and PNG is lossless, so the resize must change no pixel. Pixels are compared
  // instead of bytes because the file itself is encoded again and may differ.
  EXPECT_EQ(decode(thumb->bytes).pixels, decode(input).pixels);
}

// Narrower pictures keep their exact bytes, whatever their layout; the format is still
// the one the bytes name, not a file name (a PNG saved as scan.jpg is a PNG).
TEST(Thumbnail, NarrowPicturesKeepTheirBytes) {
  const struct {
    const char* name;
    Bytes bytes;
    ImageFormat format;
  } cases[] = {
      {"jpeg 400x300", save(image_of(400, 300, 3), ".jpg"), ImageFormat::Jpeg},
      {"png 511 wide", save(image_of(511, 20, 3), ".png"), ImageFormat::Png},
      {"float tiff 300 wide", save(pattern(300, 30, 3, VIPS_FORMAT_FLOAT), ".tif"),
       ImageFormat::Tiff},
      {"gif 100 wide", save(image_of(100, 10, 3), ".gif"), ImageFormat::Gif},
  };
  // The float TIFF passes here because a narrow picture is decoded but never resized; the same
  // layout at 600 wide is refused in `Failures`.
  for (const auto& c : cases) {
    auto thumb = make_thumbnail(c.bytes);
    ASSERT_TRUE(thumb.has_value()) << c.name << ": " << app_error_display(thumb.error());
    EXPECT_EQ(thumb->format, c.format) << c.name;
    EXPECT_EQ(thumb->bytes, c.bytes) << c.name;
  }
}

TEST(Thumbnail, Failures) {
  // At 300 wide this picture would be returned unchanged if intact, so only the full decode can
  // notice the missing 40% of its bytes.
  Bytes truncated = save(pattern(300, 200, 3, VIPS_FORMAT_UCHAR), ".jpg[Q=95]");
  truncated.resize(truncated.size() * 6 / 10);
  const std::string text = "twenty bytes of text";
  // The claimed 20000 × 20000 pixels of 3 bytes come to 1,200,000,000 bytes, well over the limit
  // of 536,870,912.
  const struct {
    const char* name;
    Bytes bytes;
    AppErrorKind kind;
    std::string text;  // empty: any text
  } cases[] = {
      {"text", Bytes(text.begin(), text.end()), AppErrorKind::Internal,
       "The image format could not be determined"},
      {"empty", {}, AppErrorKind::Internal, "The image format could not be determined"},
      {"float tiff 600 wide", save(pattern(600, 30, 3, VIPS_FORMAT_FLOAT), ".tif"),
       AppErrorKind::ImgFormat, "pixel_type is none"},
      // The bodies hold 16 × 16 pixels: decoding them would fail otherwise.
      {"png claiming 20000x20000", png_claiming(20000, 20000), AppErrorKind::Internal,
       "Memory limit exceeded"},
      {"jpeg claiming 20000x20000", jpeg_claiming(20000, 20000), AppErrorKind::Internal,
       "Memory limit exceeded"},
      {"truncated narrow jpeg", truncated, AppErrorKind::Internal, ""},
      {"png signature alone", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
       AppErrorKind::Internal, ""},
  };
  for (const auto& c : cases) {
    auto thumb = make_thumbnail(c.bytes);
    ASSERT_FALSE(thumb.has_value()) << c.name;
    EXPECT_EQ(thumb.error().kind(), c.kind) << c.name << ": " << app_error_display(thumb.error());
    if (!c.text.empty()) {
      EXPECT_EQ(thumb.error().text(), c.text) << c.name;
    } else {
      EXPECT_FALSE(thumb.error().text().empty()) << c.name;
      // Rows without a fixed text must still fail for the right reason: some message from the
      // decoder, not the size check.
      EXPECT_NE(thumb.error().text(), "Memory limit exceeded") << c.name;
    }
  }
}

// The decoder's own truncation check depends on the timing of its worker threads; a cut
// file must be refused every time, also one that lacks only its end marker.
TEST(Thumbnail, CutJpegIsRefusedEveryTime) {
  const Bytes whole = save(pattern(300, 200, 3, VIPS_FORMAT_UCHAR), ".jpg[Q=95]");
  // Shows that the intact picture is accepted, so the refusals below can come only from the
  // missing bytes.
  ASSERT_TRUE(make_thumbnail(whole).has_value());
  // The last two bytes of a JPEG are its end marker, so here all the picture data is still
  // present.
  const Bytes no_end(whole.begin(), whole.end() - 2);
  const Bytes cut(whole.begin(), whole.begin() + long(whole.size() * 6 / 10));
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(make_thumbnail(no_end).has_value()) << "run " << i;
    ASSERT_FALSE(make_thumbnail(cut).has_value()) << "run " << i;
  }
}

// A wide picture streams through the resize without being held whole; every row still
// passes the decoder, so a cut one is refused as a narrow one is.
TEST(Thumbnail, CutWidePicturesAreRefused) {
  // At 2400 wide the reduction is about 4.7 times, so the JPEG and WebP cases also go through
  // shrinking while decoding.
  const auto rgb = [] { return pattern(2400, 1600, 3, VIPS_FORMAT_UCHAR); };
  const auto rgb16 = [] {
    return with_interpretation(pattern(2400, 1600, 3, VIPS_FORMAT_USHORT),
                               VIPS_INTERPRETATION_RGB16);
  };
  const std::vector<std::pair<Bytes, const char*>> wholes = {
      {save(rgb(), ".jpg[Q=95]"), "JPEG"},
      {save(rgb(), ".png"), "PNG"},
      {save(rgb(), ".webp[Q=90]"), "WebP"},
      {save(rgb16(), ".png[bitdepth=16]"), "16-bit PNG"}};
  for (const auto& [whole, kind] : wholes) {
    ASSERT_TRUE(make_thumbnail(whole).has_value()) << kind;
    // The header survives the cut and claims a size within the limit, so the refusal has to come
    // from decoding the rows.
    const Bytes cut(whole.begin(), whole.begin() + long(whole.size() * 6 / 10));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(make_thumbnail(cut).has_value()) << kind;
  }
}

TEST(Thumbnail, DecodedSizeLimitIsInclusive) {
  // 16384 × 32768 gray pixels are exactly 512 MiB: the check lets them through to the
  // decoder, which then finds only 16 × 16 pixels of data.
  auto at_limit = make_thumbnail(png_claiming(16384, 32768, 1));
  // Both calls fail, so only the error text shows which side of the limit each picture fell on.
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_NE(at_limit.error().text(), "Memory limit exceeded");
  // One more row adds 16,384 bytes, making 536,887,296, and the header check must refuse it.
  auto over = make_thumbnail(png_claiming(16384, 32769, 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Memory limit exceeded");
}

// A white opaque half beside a transparent black half: filtering colours without
// weighting them by alpha would darken the edge.
TEST(Thumbnail, HalfTransparentEdgeHasNoDarkFringe) {
  init_library();
  Image xy, x, mask, rgba;
  ASSERT_EQ(vips_xyz(&xy.p, 1024, 64, NULL), 0);
  ASSERT_EQ(vips_extract_band(xy.p, &x.p, 0, NULL), 0);
  // The comparison yields 255 where x is below 512 and 0 elsewhere. Used for all four channels,
  // the mask gives opaque white on the left and transparent black on the right.
  ASSERT_EQ(vips_less_const1(x.p, &mask.p, 512.0, NULL), 0);
  VipsImage* four[] = {mask.p, mask.p, mask.p, mask.p};
  ASSERT_EQ(vips_bandjoin(four, &rgba.p, 4, NULL), 0);
  auto thumb =
      make_thumbnail(save(with_interpretation(std::move(rgba), VIPS_INTERPRETATION_sRGB), ".png"));
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  const Decoded d = decode(thumb->bytes);
  ASSERT_EQ(d.bands, 4);
  ASSERT_EQ(d.pixels.size(), size_t(512 * 32 * 4));
  int partly_transparent = 0;
  for (size_t i = 0; i < d.pixels.size(); i += 4) {
    const uint8_t alpha = d.pixels[i + 3];
    // With almost no alpha, the colour is recovered by dividing by a tiny number, so rounding
    // alone could push it far from white.
    if (alpha < 8) continue;
    if (alpha < 250) ++partly_transparent;
    const uint8_t darkest = std::min({d.pixels[i], d.pixels[i + 1], d.pixels[i + 2]});
    // An edge pixel mixing both halves equally would have colour 128 if filtered unweighted;
    // weighted by alpha it stays near 255 and only its alpha drops.
    ASSERT_GE(darkest, 245) << "pixel " << i / 4 << " alpha " << int(alpha);
  }
  // Without this, a resize that merely picked pixels would pass, since each alpha would be 0 or
  // 255 and no colour would be mixed.
  EXPECT_GT(partly_transparent, 0) << "the edge was not filtered";
}

// Steps from pixel to pixel, so band 1 of 3 reads offsets 1, 4, 7 and so on. It takes each byte as
// one channel, which holds for 8-bit pictures only, and needs `bands` and `pixels` to be
// non-empty.
double band_mean(const Decoded& d, int band) {
  double sum = 0;
  for (size_t i = size_t(band); i < d.pixels.size(); i += size_t(d.bands)) sum += d.pixels[i];
  return sum / double(d.pixels.size() / size_t(d.bands));
}

TEST(Thumbnail, CmykJpegBecomesSrgb) {
  init_library();
  // Pure cyan ink.
  Image black, cyan;
  ASSERT_EQ(vips_black(&black.p, 600, 60, "bands", 4, NULL), 0);
  double a[] = {1, 1, 1, 1}, b[] = {255, 0, 0, 0};
  // The source is all zeros, so the multipliers in `a` have no effect and `b` sets the ink: full
  // cyan, nothing else. The "uchar" option keeps the result 8-bit instead of float.
  ASSERT_EQ(vips_linear(black.p, &cyan.p, a, b, 4, "uchar", TRUE, NULL), 0);
  const Bytes input = save(with_interpretation(std::move(cyan), VIPS_INTERPRETATION_CMYK), ".jpg");
  // Makes sure that the JPEG really stores four channels; had the saver converted it to RGB, the
  // test would prove nothing.
  ASSERT_EQ(decode(input).bands, 4);
  auto thumb = make_thumbnail(input);
  ASSERT_TRUE(thumb.has_value()) << app_error_display(thumb.error());
  EXPECT_EQ(thumb->format, ImageFormat::Jpeg);
  const Decoded d = decode(thumb->bytes);
  ASSERT_EQ(d.bands, 3);
  // Cyan ink absorbs red, so red must be low and green and blue high. The bounds are loose because
  // the exact values depend on the colour conversion.
  EXPECT_LT(band_mean(d, 0), 100);
  EXPECT_GT(band_mean(d, 1), 120);
  EXPECT_GT(band_mean(d, 2), 180);
}

TEST(Thumbnail, ConcurrentCallsAgree) {
  const Bytes jpeg = save(image_of(1200, 900, 3), ".jpg");
  const Bytes png = save(image_of(900, 300, 4), ".png");
  // The reference results are made before any thread starts, so the concurrent results are
  // compared with those of undisturbed calls.
  auto want_jpeg = make_thumbnail(jpeg);
  auto want_png = make_thumbnail(png);
  ASSERT_TRUE(want_jpeg.has_value() && want_png.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads are starting; the rest is
    // shared by reference and outlives the threads, which are joined below. Odd threads take the
    // JPEG and even ones the PNG, so both formats are in work at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto got = make_thumbnail(t % 2 ? jpeg : png);
        const auto& want = t % 2 ? want_jpeg : want_png;
        if (!got.has_value() || got->bytes != want->bytes) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Signatures, ByLeadingBytesOnly) {
  using namespace std::string_literals;
  // Signatures containing zero bytes need the `s` suffix or an explicit length, since a plain
  // literal would end at the first zero: "II*\0" would shrink to three bytes. The rows without a
  // format cover near misses: a RIFF container that is not WebP, an unknown digit after P, and a
  // PNG signature cut short.
  const struct {
    std::string bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n....", ImageFormat::Png},
      {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
      {"GIF89a..", ImageFormat::Gif},
      {"RIFF\x10\0\0\0WEBPVP8L"s, ImageFormat::WebP},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {std::string("II*\0", 4), ImageFormat::Tiff},
      {std::string("MM\0*", 4), ImageFormat::Tiff},
      {"BM....", ImageFormat::Bmp},
      {std::string("\0\0\1\0\1\0", 6), ImageFormat::Ico},
      {"DDS |", ImageFormat::Dds},
      {"#?RADIANCE\n", ImageFormat::Hdr},
      {"v/1\x01", ImageFormat::OpenExr},
      {"qoif....", ImageFormat::Qoi},
      {"farbfeld", ImageFormat::Farbfeld},
      {std::string("\0\0\0\x1c", 4) + "ftypavif", ImageFormat::Avif},
      {"P6\n3 2\n255\n", ImageFormat::Pnm},
      {"P9\n", std::nullopt},
      {std::string("\x0a\x05\x01\x08", 4), ImageFormat::Pcx},
      {"\x89PN", std::nullopt},
      {"hello, world", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(detect_image_format(bytes), c.format) << c.bytes;
  }
}

}  // namespace
}  // namespace zelvo_client
