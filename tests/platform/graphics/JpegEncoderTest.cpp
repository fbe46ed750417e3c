/*
 * Tests the JPEG encoder against cjpeg's output for the same pixels, and by reading back the
 * markers it writes. A picture is rendered to packed RGB, rearranged into one of the encoder's row
 * formats, and fed through a JpegEncoder into a JpegBuffer, whose bytes are copied out for
 * comparison. The encoder is driven in a fixed order: construct, write one row for each line of
 * the picture, then finish. The tests that compare with cjpeg start with QUILLON_REQUIRE_CJPEG;
 * the others check markers, error codes and buffer behaviour without it. Several tests pick
 * entries of kPictures by index, so its order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "support/PpmOracle.h"

namespace {

using graphics::JpegBuffer;
using graphics::JpegEncoder;
using graphics::JpegRowFormat;

struct Picture {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores, or GoogleTest rejects it.
  const char* name;
  std::uint32_t width, height;
  // Writes the three bytes of the pixel at (x, y), in the order red, green, blue.
  std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* rgb)> pixel;
};

// Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 3. In a
// picture 17 wide, pixel (2, 1) starts at (17 + 2) * 3 = 57.
std::vector<std::uint8_t> rgbOf(const Picture& p) {
  std::vector<std::uint8_t> rgb(std::size_t{p.width} * p.height * 3);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x)
      p.pixel(x, y, &rgb[(std::size_t{y} * p.width + x) * 3]);
  return rgb;
}

// Lays the same pixels out as the encoder's row format; the padding byte of Bgrx is junk on
// purpose, the encoder must not look at it.
std::vector<std::uint8_t> rowsAs(const std::vector<std::uint8_t>& rgb, JpegRowFormat format) {
  if (format == JpegRowFormat::Rgb) return rgb;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    out.insert(out.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
    // i moves in threes, so the junk differs from pixel to pixel: 0xA5 for the first, 0xA5 ^ 3 =
    // 0xA6 for the second. An encoder that read it would give another file than the one made from
    // Rgb.
    if (format == JpegRowFormat::Bgrx) out.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
  }
  return out;
}

// The height must not be zero, since it divides the size of the rows. The result is a copy, so a
// caller may encode into the same buffer again and still compare the earlier file.
std::vector<std::uint8_t> encode(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                 const std::vector<std::uint8_t>& rows, JpegBuffer& buffer) {
  JpegEncoder encoder(width, height, format, buffer);
  // The row length follows from the data, whatever the format: 17 x 9 in Bgrx is 612 bytes, and
  // 612 / 9 gives 68, which is 17 * 4.
  const std::size_t stride = rows.size() / height;
  for (std::uint32_t y = 0; y < height; ++y) encoder.writeRow(rows.data() + y * stride);
  encoder.finish();
  return {buffer.data(), buffer.data() + buffer.size()};
}

// Gives no options or metadata, so the file shows the encoder's defaults.
std::vector<std::uint8_t> encodeRgb(const Picture& p) {
  JpegBuffer buffer;
  return encode(p.width, p.height, JpegRowFormat::Rgb, rgbOf(p), buffer);
}

// A hash of the position instead of a random generator: the same pixel has the same value in every
// run, and neighbours differ enough to compress badly. The arithmetic is unsigned, so the
// overflowing products wrap in a defined way. The right shifts bring high bits down into the low
// byte, which is all that is returned.
std::uint8_t noise(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ channel * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<std::uint8_t>(h);
}

// The factors of the ramps keep their values within a byte, so none wraps: OneRow's red ends at 36
// * 7 = 252, and the blue of Gradient64x48 goes down to 255 - (63 + 47) * 2 = 35. Tests refer to
// entries 0, 3 and 7 and to the last one by position, so an insertion or a new order changes what
// they cover.
const Picture kPictures[] = {
    {"OnePixel", 1, 1, [](auto, auto, std::uint8_t* p) { p[0] = 200, p[1] = 30, p[2] = 90; }},
    {"OneRow", 37, 1,
     [](auto x, auto, std::uint8_t* p) { p[0] = x * 7, p[1] = 255 - x * 5, p[2] = x * 3; }},
    {"OneColumn", 1, 23,
     [](auto, auto y, std::uint8_t* p) { p[0] = y * 11, p[1] = y * 3, p[2] = 250 - y * 9; }},
    {"OddSizes17x9", 17, 9,
     [](auto x, auto y, std::uint8_t* p) {
       p[0] = noise(x, y, 0), p[1] = noise(x, y, 1), p[2] = noise(x, y, 2);
     }},
    {"ExactMcu16x16", 16, 16,
     [](auto x, auto y, std::uint8_t* p) { p[0] = x * 16, p[1] = y * 16, p[2] = (x ^ y) * 16; }},
    {"Gradient64x48", 64, 48,
     [](auto x, auto y, std::uint8_t* p) { p[0] = x * 4, p[1] = y * 5, p[2] = 255 - (x + y) * 2; }},
    {"SaturatedColours", 24, 8,
     [](auto x, auto, std::uint8_t* p) {
       // The three low bits of x switch the channels fully on or off, which gives the eight
       // corners of the RGB cube in turn, three times over the 24 columns. Column 5 is binary 101:
       // red and blue on, green off.
       p[0] = (x & 1) ? 255 : 0, p[1] = (x & 2) ? 255 : 0, p[2] = (x & 4) ? 255 : 0;
     }},
    // Large enough that the stream outgrows the first region of the buffer many times over.
    {"NoiseBeyondOneRegion", 640, 400,
     [](auto x, auto y, std::uint8_t* p) {
       p[0] = noise(x, y, 0), p[1] = noise(x, y, 1), p[2] = noise(x, y, 2);
     }},
};

// GoogleTest finds this by the argument's type; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const Picture& p, std::ostream* os) {
  *os << p.name;
}

class EncoderPictures : public ::testing::TestWithParam<Picture> {};

TEST_P(EncoderPictures, MatchCjpegByteForByte) {
  QUILLON_REQUIRE_CJPEG();
  const Picture& p = GetParam();
  std::vector<std::uint8_t> ours = encodeRgb(p);
  std::vector<std::uint8_t> theirs = testsupport::CjpegOf(p.width, p.height, rgbOf(p));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs);
}

TEST_P(EncoderPictures, AllRowFormatsGiveTheSameFile) {
  const Picture& p = GetParam();
  const std::vector<std::uint8_t> rgb = rgbOf(p);
  // One buffer serves all three encodings, so this also covers a buffer that already holds a file.
  JpegBuffer buffer;
  const auto fromRgb = encode(p.width, p.height, JpegRowFormat::Rgb, rgb, buffer);
  for (JpegRowFormat format : {JpegRowFormat::Bgr, JpegRowFormat::Bgrx}) {
    EXPECT_TRUE(fromRgb == encode(p.width, p.height, format, rowsAs(rgb, format), buffer))
        << "row format " << static_cast<int>(format);
  }
}

INSTANTIATE_TEST_SUITE_P(Jpeg, EncoderPictures, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

// The payloads (after the two length bytes) of the segments with `marker`, in file order, up
// to the start of the scan.
std::vector<std::vector<std::uint8_t>> segments(const std::vector<std::uint8_t>& file,
                                                std::uint8_t marker) {
  std::vector<std::vector<std::uint8_t>> found;
  // Skips the two bytes of the start-of-image marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    // Big-endian, and it counts its own two bytes but not the marker. A length field of 0x0010
    // means 14 bytes of payload, and the next marker lies 18 bytes after this one.
    std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    // A length below 2 would put the payload's end before its start, and one past the end of the
    // file would read beyond it; either ends the walk with what was found so far.
    if (length < 2 || at + 2 + length > file.size()) break;
    if (file[at + 1] == marker)
      found.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    // Entropy-coded data follows the scan header without any length, so stepping on from here
    // would not land on a marker.
    if (file[at + 1] == 0xDA) break;
    at += 2 + length;
  }
  return found;
}

// The first such segment, or an empty vector if there is none, so callers check the size before
// they index into it.
std::vector<std::uint8_t> segment(const std::vector<std::uint8_t>& file, std::uint8_t marker) {
  auto all = segments(file, marker);
  return all.empty() ? std::vector<std::uint8_t>{} : all.front();
}

std::vector<std::uint8_t> encodeWith(const Picture& p, JpegRowFormat format,
                                     const graphics::JpegOptions& options,
                                     const graphics::JpegMetadata& metadata = {}) {
  const std::vector<std::uint8_t> rows = rowsAs(rgbOf(p), format);
  JpegBuffer buffer;
  JpegEncoder encoder(p.width, p.height, format, buffer, options, metadata);
  const std::size_t stride = rows.size() / p.height;
  for (std::uint32_t y = 0; y < p.height; ++y) encoder.writeRow(rows.data() + y * stride);
  encoder.finish();
  return {buffer.data(), buffer.data() + buffer.size()};
}

// Optimal tables, the progression, each sampling and greyscale, alone and together, from
// every row format: what cjpeg writes with the matching switches.
TEST(JpegEncoder, EveryCombinationOfOptionsIsCjpegsFile) {
  QUILLON_REQUIRE_CJPEG();
  const JpegRowFormat formats[] = {JpegRowFormat::Rgb, JpegRowFormat::Bgr, JpegRowFormat::Bgrx};
  // Runs on across pictures and options, so successive encodings take the next row format in turn
  // instead of multiplying the number of runs by three.
  std::size_t k = 0;
  for (const Picture* p : {&kPictures[0], &kPictures[3], &kPictures[7]}) {
    const std::vector<std::uint8_t> rgb = rgbOf(*p);
    for (const graphics::JpegOptions& options : testsupport::EveryJpegOptions({70, 95})) {
      const JpegRowFormat format = formats[k++ % std::size(formats)];
      const auto theirs = testsupport::CjpegWith(p->width, p->height, rgb, options.quality,
                                                 testsupport::CjpegSwitchesOf(options));
      ASSERT_FALSE(theirs.empty());
      EXPECT_TRUE(encodeWith(*p, format, options) == theirs)
          << p->name << ", " << testsupport::DescribeJpegOptions(options);
    }
  }
}

// A profile of `size` bytes, none of them alike in a row.
std::vector<std::uint8_t> profileOf(std::size_t size) {
  std::vector<std::uint8_t> profile(size);
  // The product alone repeats every 256 bytes; adding i / 251 shifts the pattern, so that pieces
  // of the profile written in the wrong order would show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) profile[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return profile;
}

// The profile goes into ICC_PROFILE markers of at most 65,519 bytes each, as cjpeg -icc writes
// them; a profile more markers than a byte can number would make a file no reader takes back.
TEST(JpegEncoder, AProfileIsWrittenAsCjpegWritesIt) {
  QUILLON_REQUIRE_CJPEG();
  const Picture& p = kPictures[3];
  const std::vector<std::uint8_t> rgb = rgbOf(p);
  const struct {
    std::size_t size;
    // Each marker has room for 65,533 bytes after its length, of which the ICC signature takes 12
    // and the sequence number and count 2, leaving 65,519. One byte more needs a second marker,
    // and 3 * 65519 + 7 bytes need a fourth for the last 7.
    std::size_t markers;
  } cases[] = {{1, 1}, {65519, 1}, {65520, 2}, {3 * 65519 + 7, 4}};
  for (const auto& c : cases) {
    const auto profile = profileOf(c.size);
    // Neither set of options names a quality, while cjpeg is told 70 below, so the files agree
    // only as long as 70 is the default in JpegOptions.
    for (const graphics::JpegOptions& options :
         {graphics::JpegOptions{}, graphics::JpegOptions{.progressive = true, .grayscale = true}}) {
      const auto ours = encodeWith(p, JpegRowFormat::Bgr, options, {.iccProfile = profile});
      EXPECT_TRUE(ours == testsupport::CjpegWith(p.width, p.height, rgb, 70,
                                                 testsupport::CjpegSwitchesOf(options), profile))
          << c.size << " bytes, " << testsupport::DescribeJpegOptions(options);
      EXPECT_EQ(segments(ours, 0xE2).size(), c.markers);
    }
  }
  // One byte over the limit drops the profile as a whole: the picture is still encoded, but
  // without a single ICC marker.
  const auto tooLarge = profileOf(graphics::kJpegMaxIccProfileBytes + 1);
  EXPECT_TRUE(
      segments(encodeWith(p, JpegRowFormat::Rgb, {}, {.iccProfile = tooLarge}), 0xE2).empty());
  const auto largest = profileOf(graphics::kJpegMaxIccProfileBytes);
  const auto markers =
      segments(encodeWith(p, JpegRowFormat::Rgb, {}, {.iccProfile = largest}), 0xE2);
  ASSERT_EQ(markers.size(), 255u);
  EXPECT_EQ(markers.back()[12], 255);  // its sequence number
  EXPECT_EQ(markers.back()[13], 255);  // of 255
}

// A density with both values is written in dots per inch; else the window's 1:1 stays.
TEST(JpegEncoder, ADensityIsWrittenOnlyWithBothValues) {
  const struct {
    std::uint16_t x, y;
    std::vector<std::uint8_t> app0Tail;  // unit, X and Y density, thumbnail size
  } cases[] = {
      {300, 300, {1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}},
      {72, 600, {1, 0x00, 0x48, 0x02, 0x58, 0, 0}},
      {0, 300, {0, 0, 1, 0, 1, 0, 0}},
      {300, 0, {0, 0, 1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    graphics::JpegMetadata metadata;
    metadata.xDensity = c.x;
    metadata.yDensity = c.y;
    // The payload starts with "JFIF", a zero byte and two version bytes, so the unit is at offset
    // 7. Densities are big-endian: 300 is 0x012C and 600 is 0x0258.
    const auto app0 = segment(encodeWith(kPictures[0], JpegRowFormat::Rgb, {}, metadata), 0xE0);
    ASSERT_EQ(app0.size(), 14u);
    EXPECT_EQ(std::vector<std::uint8_t>(app0.begin() + 7, app0.end()), c.app0Tail)
        << c.x << " x " << c.y;
  }
}

TEST(JpegEncoder, WritesTheBaselineJfifLayout) {
  const auto file = encodeRgb(kPictures[0]);
  const std::vector<std::uint8_t> start{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                        0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  ASSERT_GT(file.size(), start.size() + 2);
  EXPECT_TRUE(std::equal(start.begin(), start.end(), file.begin()));
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file[file.size() - 1], 0xD9);

  const auto dqt = segments(file, 0xDB);
  ASSERT_EQ(dqt.size(), 2u);
  for (std::size_t table = 0; table < 2; ++table) {
    // One byte for precision and table number, then 64 entries in zigzag order, the DC entry
    // first.
    ASSERT_EQ(dqt[table].size(), 65u);
    EXPECT_EQ(dqt[table][0], table);  // 8-bit entries, table number
    EXPECT_EQ(dqt[table][1], 10);     // the DC entry of both
  }
  // At quality 70 libjpeg scales its base tables by 200 - 2 * 70 = 60 percent, rounded. The
  // largest chroma entry, 99, becomes (99 * 60 + 50) / 100 = 59, and the DC entries 16 and 17 both
  // become 10.
  EXPECT_EQ(*std::max_element(dqt[1].begin() + 1, dqt[1].end()), 59);

  const auto sof = segment(file, 0xC0);
  // 8-bit samples, height 1, width 1 and three components. The first is sampled 2 x 2 (0x22) with
  // quantization table 0, the other two 1 x 1 (0x11) with table 1.
  const std::vector<std::uint8_t> frame{8,    0x00, 0x01, 0x00, 0x01, 3,    0x01, 0x22,
                                        0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  EXPECT_EQ(sof, frame);
  // No extended sequential frame, no progressive frame and no Adobe marker.
  for (std::uint8_t other : {0xC1, 0xC2, 0xEE}) EXPECT_TRUE(segment(file, other).empty());
}

struct SizeCase {
  const char* name;
  std::uint32_t width, height;
  int error;  // 0: encodes
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class EncoderSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EncoderSizes, RefusesWhatTheLibraryRefusesBeforeAnyRow) {
  const SizeCase& c = GetParam();
  JpegBuffer buffer;
  if (c.error != 0) {
    try {
      // Only the constructor stands in the try block, so the error has to come from there, before
      // a row is asked for.
      JpegEncoder encoder(c.width, c.height, JpegRowFormat::Rgb, buffer);
      FAIL() << "no error";
    } catch (const sys::JpegError& e) {
      EXPECT_EQ(e.code(), c.error);
      EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(c.error));
    }
    // Leaving here also keeps the WidthHuge case from building the row below, which would take
    // 4294967295 * 3 bytes, about 12 GiB.
    return;
  }
  const std::vector<std::uint8_t> row(std::size_t{c.width} * 3, 0x80);
  JpegEncoder encoder(c.width, c.height, JpegRowFormat::Rgb, buffer);
  for (std::uint32_t y = 0; y < c.height; ++y) encoder.writeRow(row.data());
  encoder.finish();
  const auto sof = segment({buffer.data(), buffer.data() + buffer.size()}, 0xC0);
  ASSERT_GE(sof.size(), 5u);
  // The frame header gives the height before the width, each in two big-endian bytes after the
  // precision: 65500 is stored as 0xFF 0xDC, and 255 * 256 + 220 gives it back.
  EXPECT_EQ(sof[1] << 8 | sof[2], static_cast<int>(c.height));
  EXPECT_EQ(sof[3] << 8 | sof[4], static_cast<int>(c.width));
}

INSTANTIATE_TEST_SUITE_P(Jpeg, EncoderSizes,
                         ::testing::Values(SizeCase{"Width65500", 65500, 1, 0},
                                           SizeCase{"Height65500", 1, 65500, 0},
                                           SizeCase{"Width65501", 65501, 1, JERR_IMAGE_TOO_BIG},
                                           SizeCase{"Height65501", 1, 65501, JERR_IMAGE_TOO_BIG},
                                           SizeCase{"WidthHuge",
                                                    std::numeric_limits<std::uint32_t>::max(), 1,
                                                    JERR_IMAGE_TOO_BIG},
                                           SizeCase{"WidthZero", 0, 5, JERR_EMPTY_IMAGE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegEncoder, FinishingEarlyIsTheLibrarysErrorAndStaysAnError) {
  JpegBuffer buffer;
  const std::vector<std::uint8_t> row(8 * 3, 0x10);
  JpegEncoder encoder(8, 4, JpegRowFormat::Rgb, buffer);
  // One row of the four announced, so finishing now leaves the library short of data.
  encoder.writeRow(row.data());
  try {
    encoder.finish();
    FAIL() << "no error";
  } catch (const sys::JpegError& e) {
    EXPECT_EQ(e.code(), JERR_TOO_LITTLE_DATA);
  }
  // The compressor is in no state to go on: later calls report the same failure.
  EXPECT_THROW(encoder.writeRow(row.data()), sys::JpegError);
  EXPECT_THROW(encoder.finish(), sys::JpegError);
}

TEST(JpegEncoder, ReusedBufferHoldsOnlyTheLatestFile) {
  JpegBuffer buffer;
  // The last entry, the 640 x 400 noise, whose long stream makes the buffer grow well beyond what
  // one pixel needs.
  const Picture& big = kPictures[std::size(kPictures) - 1];
  const Picture& small = kPictures[0];
  encode(big.width, big.height, JpegRowFormat::Rgb, rgbOf(big), buffer);
  const std::size_t capacity = buffer.capacity();
  const auto second = encode(small.width, small.height, JpegRowFormat::Rgb, rgbOf(small), buffer);
  // Compared with the same picture encoded into a fresh buffer: leftovers of the large file, or a
  // size not reset, would make the two differ.
  EXPECT_TRUE(second == encodeRgb(small));
  EXPECT_EQ(buffer.capacity(), capacity);  // no new allocation for the smaller file
}

TEST(JpegBuffer, KeepsItsBytesWhenGrowingAndRefusesOverflow) {
  JpegBuffer buffer;
  ASSERT_TRUE(buffer.reserveMore(10));
  // Reserving makes room without changing the size: the bytes are written at end(), and grow()
  // then counts them as content.
  for (int i = 0; i < 10; ++i) buffer.end()[i] = static_cast<std::uint8_t>(i * 3);
  buffer.grow(10);
  ASSERT_TRUE(buffer.reserveMore(std::size_t{1} << 20));
  EXPECT_GE(buffer.capacity() - buffer.size(), std::size_t{1} << 20);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer.data()[i], i * 3);
  // With 10 bytes held, the sum 10 + (max - 5) would wrap round to 4 and look like a small
  // request. The call must return false and leave the size at 10.
  EXPECT_FALSE(buffer.reserveMore(std::numeric_limits<std::size_t>::max() - 5));
  EXPECT_EQ(buffer.size(), 10u);
}

}  // namespace
