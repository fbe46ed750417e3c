// The JPEG options of a conversion (optimal tables, the progression, the sampling, greyscale,
// the picture's profile and resolution), on one thread and on several, against cjpeg.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/EncodeBmp.h"
#include "platform/graphics/Jpeg.h"
#include "support/BmpBuilder.h"
#include "support/PpmOracle.h"

namespace {

using conversion::EncodeOptions;
using conversion::EncodePath;
using testsupport::BmpBuilder;

// Colour space values of a version 5 header. With the first, the profile's bytes are inside the
// bitmap; with the second, the bitmap holds only the name of a profile file.
constexpr std::uint32_t kEmbedded = 0x4D424544;  // "MBED"
constexpr std::uint32_t kLinked = 0x4C494E4B;    // "LINK"

// Soft gradients under a little noise: long runs and short ones, like a photograph's blocks.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // Widening before the multiplication keeps the size from wrapping at 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const std::size_t at = (std::size_t{y} * w + x) * 3;
      // The shifts leave noise of 0 to 7, 0 to 3 and 0 to 15. The sums wrap at 256, so the first
      // channel has a sharp edge about every 256 columns and the second every 128 rows.
      rgb[at] = static_cast<std::uint8_t>(x + (seed >> 29));
      rgb[at + 1] = static_cast<std::uint8_t>(y * 2 + (seed >> 30));
      rgb[at + 2] = static_cast<std::uint8_t>((x ^ y) + (seed >> 28));
    }
  return rgb;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& bmp, const EncodeOptions& options,
                                 unsigned threads, EncodePath& path) {
  graphics::JpegBuffer out;
  path = conversion::EncodeBmp(bmp, out, options, threads);
  // Copies the stream out, because the buffer it lies in ends with this function.
  return {out.data(), out.data() + out.size()};
}

// A picture large enough for stripes, top-down and bottom-up, through every combination of the
// options: cjpeg's file at any thread count.
TEST(EncodeOptions, EveryCombinationOnAnyThreadsIsCjpegsFile) {
  QUILLON_REQUIRE_CJPEG();
  constexpr std::uint32_t kWidth = 701, kHeight = 333;
  const auto rgb = picture(kWidth, kHeight, 5);
  const std::vector<std::vector<std::uint8_t>> files = {
      BmpBuilder::rgb24(kWidth, kHeight, rgb).build(),
      BmpBuilder::rgb24(kWidth, kHeight, rgb, true).headerSize(124).build()};
  for (const graphics::JpegOptions& jpeg : testsupport::EveryJpegOptions({70, 85})) {
    const auto theirs = testsupport::CjpegWith(kWidth, kHeight, rgb, jpeg.quality,
                                               testsupport::CjpegSwitchesOf(jpeg));
    ASSERT_FALSE(theirs.empty());
    for (const unsigned threads : {1u, 4u}) {
      const EncodeOptions options{.jpeg = jpeg, .keepMetadata = false};
      EncodePath path{};
      EXPECT_TRUE(encode(files[threads % 2], options, threads, path) == theirs)
          << testsupport::DescribeJpegOptions(jpeg) << " on " << threads << " threads";
      // Every option is encoded as stripes where there are threads, a progressive file and one
      // with optimal tables on one thread too.
      EXPECT_EQ(path, threads > 1 || jpeg.progressive || jpeg.optimize ? EncodePath::Stripes
                                                                       : EncodePath::OneThread)
          << testsupport::DescribeJpegOptions(jpeg) << " on " << threads << " threads";
    }
  }
}

// cjpeg's file with the JFIF density set to `x` by `y` dots per inch.
std::vector<std::uint8_t> withDensity(std::vector<std::uint8_t> file, std::uint16_t x,
                                      std::uint16_t y) {
  // SOI, then APP0: marker, length, "JFIF\0", version, and the unit at byte 13.
  EXPECT_GE(file.size(), 20u);
  // The expectation above records a failure but does not stop, and the asserting form cannot be
  // used in a function that returns a value. This check keeps the writes below within the file.
  if (file.size() < 20) return file;
  // Unit 1 means dots per inch. The densities follow with the high byte first: 300 is stored as 1,
  // 44.
  file[13] = 1;
  file[14] = static_cast<std::uint8_t>(x >> 8);
  file[15] = static_cast<std::uint8_t>(x);
  file[16] = static_cast<std::uint8_t>(y >> 8);
  file[17] = static_cast<std::uint8_t>(y);
  return file;
}

// A version 5 file whose profile follows its pixels.
BmpBuilder profiled(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb,
                    std::uint32_t space, const std::vector<std::uint8_t>& profile) {
  BmpBuilder b = BmpBuilder::rgb24(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), rgb);
  const auto pixels = static_cast<std::uint32_t>(BmpBuilder::rowBytes(w, 24) * h);
  // Bytes 56, 112 and 116 of the header hold the colour space, the profile's offset and its size.
  // The offset counts from the start of this header, not of the file, so the 14 bytes before it
  // are left out: 640 by 320 pixels give 124 + 614400 = 614524.
  b.headerSize(124)
      .headerField(56, space)
      .headerField(112, 124 + pixels)
      .headerField(116, static_cast<std::uint32_t>(profile.size()))
      .trailer(profile);
  return b;
}

TEST(EncodeOptions, KeepingMetadataWritesTheProfileAndTheDensityAsCjpegWould) {
  QUILLON_REQUIRE_CJPEG();
  constexpr std::uint32_t kWidth = 640, kHeight = 320;
  const auto rgb = picture(kWidth, kHeight, 9);
  std::vector<std::uint8_t> profile(70000);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i % 253);
  const std::vector<std::uint8_t> name{'s', 'R', 'G', 'B', '.', 'i', 'c', 'c', 0, 0, 0, 0};
  const struct {
    const char* name;
    BmpBuilder file;
    bool profileKept;
    std::uint16_t x, y;  // the density written; 0: none
  } cases[] = {
      {"embedded_300_by_100_dpi",
       profiled(kWidth, kHeight, rgb, kEmbedded, profile).pelsPerMeter(11811, 3937), true, 300,
       100},
      {"embedded_no_resolution",
       profiled(kWidth, kHeight, rgb, kEmbedded, profile).pelsPerMeter(0, 0), true, 0, 0},
      {"embedded_one_resolution_missing",
       profiled(kWidth, kHeight, rgb, kEmbedded, profile).pelsPerMeter(11811, 0), true, 0, 0},
      {"linked_never_opened",
       profiled(kWidth, kHeight, rgb, kLinked, name).pelsPerMeter(2835, 2835), false, 72, 72},
      {"embedded_cut_short",
       profiled(kWidth, kHeight, rgb, kEmbedded, profile).truncate(14 + 124 + 1920 * 320 + 100),
       false, 72, 72},
      {"info_header_resolution_only", BmpBuilder::rgb24(kWidth, kHeight, rgb).pelsPerMeter(-3, 5),
       false, 0, 0},
  };
  const graphics::JpegOptions kinds[] = {
      {}, {.quality = 90, .progressive = true}, {.optimize = true, .grayscale = true}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> file = c.file.build();
    for (const graphics::JpegOptions& jpeg : kinds) {
      const auto switches = testsupport::CjpegSwitchesOf(jpeg);
      auto kept = testsupport::CjpegWith(kWidth, kHeight, rgb, jpeg.quality, switches,
                                         c.profileKept ? profile : std::vector<std::uint8_t>{});
      if (c.x != 0) kept = withDensity(kept, c.x, c.y);
      const auto plain = testsupport::CjpegWith(kWidth, kHeight, rgb, jpeg.quality, switches);
      for (const unsigned threads : {1u, 3u}) {
        EncodePath path{};
        EXPECT_TRUE(encode(file, {.jpeg = jpeg, .keepMetadata = true}, threads, path) == kept)
            << c.name << ", " << testsupport::DescribeJpegOptions(jpeg) << ", " << threads;
        EXPECT_EQ(path, threads > 1 || jpeg.progressive || jpeg.optimize ? EncodePath::Stripes
                                                                         : EncodePath::OneThread);
        // Without the option the file is the picture's alone.
        EXPECT_TRUE(encode(file, {.jpeg = jpeg, .keepMetadata = false}, threads, path) == plain)
            << c.name << ", " << testsupport::DescribeJpegOptions(jpeg) << ", " << threads;
      }
    }
  }
}

TEST(EncodeOptions, DotsPerInchAreRoundedAndOnlyWhatSixteenBitsHold) {
  // The factor is 0.0254: 20 gives 0.508 and rounds to 1, while 19 gives 0.4826 and rounds to 0.
  // At the top, 2580137 gives 65535.48 and still fits, but 2580138 rounds to 65536 and becomes 0
  // rather than being clamped or wrapped. Negative values also give 0, which callers read as no
  // density.
  const struct {
    std::int32_t pelsPerMeter;
    std::uint16_t dpi;
  } cases[] = {
      {11811, 300}, {2835, 72},  {3937, 100},      {39370, 1000}, {20, 1},         {19, 0},
      {0, 0},       {-11811, 0}, {2580137, 65535}, {2580138, 0},  {2147483647, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversion::DotsPerInch(c.pelsPerMeter), c.dpi) << c.pelsPerMeter;
}

}  // namespace
