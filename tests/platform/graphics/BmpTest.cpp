// The BMP reader: headers and sizes, the refused files, every pixel format, short pixel data,
// rows from any start and reading from disk. Fixtures are built in memory with BmpBuilder; the
// independent decoder of the tests is held to the same expectations.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/graphics/Bmp.h"
#include "platform/sys/Errors.h"
#include "platform/sys/InputFile.h"
#include "support/BmpBuilder.h"
#include "support/BmpOracle.h"
#include "support/ReaderPicture.h"

namespace {

using graphics::BmpInput;
using graphics::BmpReader;
using testsupport::BmpBuilder;
using testsupport::Rgb;
using Bytes = std::vector<std::uint8_t>;

// The picture through the reader; the oracle must see the same.
Bytes decodePicture(const Bytes& file) {
  // The reader's bytes are kept first and returned whatever the comparison says, so the caller can
  // still check them against its own expected picture.
  const Bytes rgb = testsupport::ReaderRgb(file);
  // A non-fatal EXPECT is needed here, because gtest's ASSERT macros return without a value and do
  // not compile in a function that returns one.
  EXPECT_EQ(testsupport::OracleDecodeBmp(file).rgb, rgb) << "the oracle disagrees";
  return rgb;
}

Bytes flatten(const std::vector<Rgb>& pixels) {
  // The result has three bytes per pixel in red, green, blue order with no padding between rows,
  // which is the form decodePicture gives back.
  Bytes out;
  for (const Rgb& p : pixels) out.insert(out.end(), {p.r, p.g, p.b});
  return out;
}

std::vector<Rgb> paletteOf(std::size_t n, const std::function<Rgb(std::size_t)>& entry) {
  std::vector<Rgb> out;
  // The callback runs once per index in rising order, and its result becomes the entry at that
  // same index.
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry(i));
  return out;
}

std::uint8_t u8(std::size_t v) {
  // Only the low 8 bits are kept. Several fixtures count on this wrap: 256 becomes 0, and 39 * 7 =
  // 273 becomes 17.
  return static_cast<std::uint8_t>(v);
}

// The palettes must stay above kFormats. That table copies entries out of these vectors while it
// is initialised at run time, and such variables in one source file are initialised in the order
// they are defined.
const std::vector<Rgb> kPalette1 = {{10, 20, 30}, {200, 150, 100}};
// Entry i is (16i, 255 - 16i, 3i), so entry 15 is (240, 15, 45). No two entries are equal, so a
// wrong index gives a wrong colour.
const std::vector<Rgb> kPalette4 = paletteOf(16, [](std::size_t i) {
  return Rgb{u8(i * 16), u8(255 - i * 16), u8(i * 3)};
});
// Each of the 256 entries is different, for example entry 200 is (200, 55, 100), so an 8-bit index
// that is off by one shows up in the decoded picture.
const std::vector<Rgb> kPalette8 = paletteOf(256, [](std::size_t i) {
  return Rgb{u8(i), u8(255 - i), u8(i / 2)};
});
// One entry more than an 8-bit index can reach. The last one wraps to the same grey as entry 0,
// which does not matter because files with this table are expected to be refused before a pixel is
// decoded.
const std::vector<Rgb> kPalette257 = paletteOf(257, [](std::size_t i) {
  return Rgb{u8(i), u8(i), u8(i)};
});

// The low byte is written first whatever the host's byte order, so 0x7C00 becomes 00 7C, as BMP
// files store it.
Bytes le16s(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (std::uint16_t v : values) out.insert(out.end(), {u8(v & 0xFF), u8(v >> 8)});
  return out;
}
// As le16s, with four bytes for each value: 0x3FF00000 becomes 00 00 F0 3F.
Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(u8((v >> shift) & 0xFF));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Every pixel format, under every header that can carry it, in both row orders. Each picture is
// 3 x 2: three pixels leave padding at the end of every row, two rows show the order.

struct FormatCase {
  const char* name;
  std::uint16_t bits;
  // The biCompression value: 0 is plain pixels, 3 is bit fields. Run-length pictures have tests of
  // their own further down.
  std::uint32_t compression;
  // Empty when the format brings no masks, in which case the test does not call the builder's
  // masks().
  std::optional<std::array<std::uint32_t, 3>> masks;
  std::vector<Rgb> palette;
  std::vector<Bytes> storedTopFirst;  // unpadded stored rows, top row of the picture first
  std::vector<Rgb> expected;          // the picture, top row first
};

// Palette indices are packed with the leftmost pixel in the highest bits: 0xA0 is 1010 0000, so
// its first three pixels are 1, 0, 1, and 0x12 0xF0 gives 1, 2, 15. In the 5-6-5 case, 0x8410
// holds red 16, green 32 and blue 16. Five bits widen 16 to 128 | 4 = 132, six bits widen 32 to
// 128 | 2 = 130. In the 10-bit case, 0x200 loses its two low bits and becomes 0x80, and 0x004
// becomes 1.
const FormatCase kFormats[] = {
    {"pal1",
     1,
     0,
     {},
     kPalette1,
     {{0xA0}, {0x60}},
     {kPalette1[1], kPalette1[0], kPalette1[1], kPalette1[0], kPalette1[1], kPalette1[1]}},
    {"pal4",
     4,
     0,
     {},
     kPalette4,
     {{0x12, 0xF0}, {0x30, 0x40}},
     {kPalette4[1], kPalette4[2], kPalette4[15], kPalette4[3], kPalette4[0], kPalette4[4]}},
    {"pal8",
     8,
     0,
     {},
     kPalette8,
     {{0, 1, 200}, {255, 7, 128}},
     {kPalette8[0], kPalette8[1], kPalette8[200], kPalette8[255], kPalette8[7], kPalette8[128]}},
    // 5-5-5 with bit 15 ignored; 5-bit v widens to (v << 3) | (v >> 2).
    {"rgb16_555",
     16,
     0,
     {},
     {},
     {le16s({0x7C00, 0x03E0, 0x001F}), le16s({0xC210, 0x0421, 0xFFFF})},
     {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {132, 132, 132}, {8, 8, 8}, {255, 255, 255}}},
    {"fields16_565",
     16,
     3,
     std::array<std::uint32_t, 3>{0xF800, 0x07E0, 0x001F},
     {},
     {le16s({0xF800, 0x0020, 0x0001}), le16s({0x0400, 0x8410, 0xFFFF})},
     {{255, 0, 0}, {0, 4, 0}, {0, 0, 8}, {0, 130, 0}, {132, 130, 132}, {255, 255, 255}}},
    {"bgr24",
     24,
     0,
     {},
     {},
     {{3, 2, 1, 6, 5, 4, 9, 8, 7}, {30, 20, 10, 60, 50, 40, 90, 80, 70}},
     {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 20, 30}, {40, 50, 60}, {70, 80, 90}}},
    {"bgrx32",
     32,
     0,
     {},
     {},
     {{3, 2, 1, 0xAA, 6, 5, 4, 0xBB, 9, 8, 7, 0xCC}, {30, 20, 10, 1, 60, 50, 40, 2, 90, 80, 70, 3}},
     {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 20, 30}, {40, 50, 60}, {70, 80, 90}}},
    // Red in the low byte: the masks, not the byte order, say which channel is which.
    {"fields32_rgbx",
     32,
     3,
     std::array<std::uint32_t, 3>{0x000000FF, 0x0000FF00, 0x00FF0000},
     {},
     {{1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9}, {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0}},
     {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 20, 30}, {40, 50, 60}, {70, 80, 90}}},
    // 10-bit channels keep their top 8 bits.
    {"fields32_10bit",
     32,
     3,
     std::array<std::uint32_t, 3>{0x3FF00000, 0x000FFC00, 0x000003FF},
     {},
     {le32s({0x3FF00000, (0x200u << 20) | (0x1FFu << 10) | 0x3, (0x3FFu << 10) | 0x3FC}),
      le32s({0, 0x004u << 20, 0x3FF})},
     {{255, 0, 0}, {0x80, 0x7F, 0}, {0, 255, 255}, {0, 0, 0}, {1, 0, 0}, {0, 0, 255}}},
};

using FormatParam = std::tuple<FormatCase, std::uint32_t, bool>;

// The fixture holds no state. The parameter is a format, a header size and whether the rows are
// stored top-down.
class BmpFormats : public ::testing::TestWithParam<FormatParam> {};

TEST_P(BmpFormats, DecodeToTheExpectedPicture) {
  const auto& [format, headerSize, topDown] = GetParam();
  std::vector<Bytes> stored = format.storedTopFirst;
  // The builder stores rows in the order it is given them, so a bottom-up file needs the list
  // turned round. The expected picture stays top row first in both cases.
  if (!topDown) std::reverse(stored.begin(), stored.end());
  BmpBuilder builder;
  builder.headerSize(headerSize)
      .width(3)
      .height(topDown ? -2 : 2)
      .bits(format.bits)
      .compression(format.compression)
      .palette(format.palette)
      .rows(stored);
  // The same call serves each header size. After a 40-byte header the masks are 12 extra bytes, in
  // the 108 and 124-byte headers they are fields of the header itself.
  if (format.masks) builder.masks((*format.masks)[0], (*format.masks)[1], (*format.masks)[2]);

  const Bytes file = builder.build();
  const BmpReader reader{BmpInput(file)};
  // Wrong dimensions end the test here, as a pixel comparison on a picture of another size would
  // only add noise.
  ASSERT_EQ(reader.width(), 3u);
  ASSERT_EQ(reader.height(), 2u);
  // The height was given as -2 or 2, yet the reader must report 2 for both. The sign survives only
  // in this flag.
  EXPECT_EQ(reader.layout().topDown, topDown);
  EXPECT_EQ(decodePicture(file), flatten(format.expected));
}

// A core header carries neither bit fields nor a top-down height: those pairs do not exist.
std::vector<FormatParam> formatParams() {
  // Nine formats under three larger headers in two row orders give 54 cases. The core header adds
  // the six uncompressed formats, bottom-up only, for 60 in all.
  std::vector<FormatParam> out;
  for (const FormatCase& format : kFormats) {
    for (std::uint32_t headerSize : {12u, 40u, 108u, 124u}) {
      for (bool topDown : {false, true}) {
        if (headerSize == 12 && (format.compression != 0 || topDown)) continue;
        out.emplace_back(format, headerSize, topDown);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllHeaders, BmpFormats, ::testing::ValuesIn(formatParams()),
                         [](const ::testing::TestParamInfo<FormatParam>& info) {
                           // gtest requires parameter names that are unique and made of letters,
                           // digits and underscores. Format, header size and row order together
                           // are unique, for example pal4_header40_topdown.
                           return std::string(std::get<0>(info.param).name) + "_header" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_topdown" : "_bottomup");
                         });

TEST(Bmp, TopDownAndBottomUpGiveTheSameRows) {
  Bytes picture;
  // Multiplying by the odd number 7 keeps all 60 bytes different modulo 256, so a swapped row,
  // pixel or channel cannot go unnoticed. Five pixels take 15 bytes, so each stored row also has
  // one byte of padding to skip.
  for (int i = 0; i < 5 * 4 * 3; ++i) picture.push_back(u8(i * 7 + 1));
  const Bytes bottomUp = BmpBuilder::rgb24(5, 4, picture, false).build();
  const Bytes topDown = BmpBuilder::rgb24(5, 4, picture, true).build();
  // Without this check, a builder that ignored the row order would make the two expectations below
  // test the same file twice.
  ASSERT_NE(bottomUp, topDown);
  EXPECT_EQ(decodePicture(bottomUp), picture);
  EXPECT_EQ(decodePicture(topDown), picture);
}

// Channels narrower than 8 bits are widened by repeating their bits, so the largest value of
// every width is 255 and the steps are even.
TEST(Bmp, NarrowChannelsWidenByBitReplication) {
  struct Case {
    unsigned width;
    std::uint16_t value;
    std::uint8_t expected;
  };
  // The bits are written again and again from the top until 8 are filled. Width 3, value 5 is 101,
  // which gives 10110110 = 0xB6. Width 6, value 32 is 100000, which gives 10000010 = 130. Width 8
  // passes through unchanged.
  const Case cases[] = {{1, 0, 0},    {1, 1, 255},  {2, 2, 0xAA},  {3, 5, 0xB6},   {4, 9, 0x99},
                        {5, 1, 8},    {5, 16, 132}, {5, 31, 255},  {6, 1, 4},      {6, 32, 130},
                        {6, 63, 255}, {7, 1, 2},    {7, 127, 255}, {8, 0x5A, 0x5A}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " value " + std::to_string(c.value));
    // The channel under test is red, in the lowest bits. Green and blue get one bit each at the
    // top, clear of even the 8-bit red mask, and read 0. The second 16-bit value is the padding
    // that brings the single pixel's row to 4 bytes.
    const Bytes file = BmpBuilder()
                           .bits(16)
                           .compression(3)
                           .masks((1u << c.width) - 1, 0x8000, 0x4000)
                           .pixels(le16s({c.value, 0}))
                           .build();
    EXPECT_EQ(decodePicture(file), (Bytes{c.expected, 0, 0}));
  }
}

// An index past the colour table reads as black, not as whatever memory follows the table.
TEST(Bmp, ColourIndexBeyondTheTableIsBlack) {
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::vector<Rgb> palette;
    Bytes row;
    std::vector<Rgb> expected;
  };
  // Each row pairs the last index the table holds with one beyond it. 0x40 starts with bits 0 and
  // 1 over a one-entry table, and 0x2F is indices 2 and 15 over three entries. No table contains
  // black, so a black pixel cannot have come from an entry.
  const Case cases[] = {
      {"pal1_one_entry", 1, {{9, 9, 9}}, {0x40}, {{9, 9, 9}, {0, 0, 0}}},
      {"pal4_three_entries", 4, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {0x2F}, {{7, 8, 9}, {0, 0, 0}}},
      {"pal8_two_entries", 8, {{1, 2, 3}, {4, 5, 6}}, {1, 255}, {{4, 5, 6}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = BmpBuilder().width(2).bits(c.bits).palette(c.palette).rows({c.row}).build();
    EXPECT_EQ(decodePicture(file), flatten(c.expected));
  }
}

// ---------------------------------------------------------------------------------------------
// Header sizes and where the pixel data starts.

struct LayoutCase {
  const char* name;
  Bytes file;
  // The offset counts from the start of the file. rowBytes is the stored length of one row with
  // its padding, and pixelBytes is how much pixel data there is to read, which may be less than
  // the full picture.
  std::uint64_t pixelOffset, rowBytes, pixelBytes;
  // Counted in entries, not bytes. An entry takes 4 bytes, or 3 under a core header.
  std::uint32_t paletteSize;
};

TEST(Bmp, LayoutSizes) {
  const std::vector<Rgb> three = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  // The pixels start after the 14-byte file header, the info header, any masks that follow it and
  // the table, whatever bfOffBits says: 14 + 40 + 2 * 4 = 62 for two colours. Rows round up to 4
  // bytes, so 33 one-bit pixels need 5 bytes and take 8. For plain pixels, pixelBytes is the least
  // of the rows' total, a non-zero biSizeImage and what the file still holds: 24, 5 and 10 in the
  // 2 x 3 cases. Run-length data is not limited by the rows' total, hence 40.
  const LayoutCase cases[] = {
      {"rgb24_1x1", BmpBuilder().build(), 54, 4, 4, 0},
      {"rows_pad_to_4_bytes_1bit",
       BmpBuilder().width(33).bits(1).palette(kPalette1).pixels(Bytes(8)).build(), 62, 8, 8, 2},
      {"rows_pad_to_4_bytes_4bit",
       BmpBuilder().width(9).bits(4).palette(kPalette4).pixels(Bytes(8)).build(), 118, 8, 8, 16},
      {"rows_pad_to_4_bytes_16bit", BmpBuilder().width(5).bits(16).pixels(Bytes(12)).build(), 54,
       12, 12, 0},
      {"masks_after_header40",
       BmpBuilder().bits(16).compression(3).masks(0xF800, 0x7E0, 0x1F).build(), 66, 4, 4, 0},
      {"masks_inside_header52",
       BmpBuilder().headerSize(52).bits(32).compression(3).masks(0xFF, 0xFF00, 0xFF0000).build(),
       66, 4, 4, 0},
      {"masks_inside_header56",
       BmpBuilder().headerSize(56).bits(32).compression(3).masks(0xFF, 0xFF00, 0xFF0000).build(),
       70, 4, 4, 0},
      {"masks_inside_header108",
       BmpBuilder().headerSize(108).bits(16).compression(3).masks(0xF800, 0x7E0, 0x1F).build(), 122,
       4, 4, 0},
      {"masks_inside_header124",
       BmpBuilder().headerSize(124).bits(16).compression(3).masks(0xF800, 0x7E0, 0x1F).build(), 138,
       4, 4, 0},
      {"core_table_3_byte_entries", BmpBuilder().headerSize(12).bits(8).palette(kPalette8).build(),
       14 + 12 + 768, 4, 4, 256},
      {"table_of_24bit_image_skipped", BmpBuilder().palette(three).build(), 54 + 12, 4, 4, 3},
      {"clr_used_shortens_table", BmpBuilder().bits(8).palette(three).build(), 54 + 12, 4, 4, 3},
      {"wrong_bfOffBits_ignored", BmpBuilder().bits(8).palette(three).offBits(0).build(), 66, 4, 4,
       3},
      {"wrong_bfOffBits_past_end_ignored", BmpBuilder().offBits(0xFFFFFFFF).build(), 54, 4, 4, 0},
      {"wrong_bfSize_ignored", BmpBuilder().fileSizeField(3).build(), 54, 4, 4, 0},
      {"size_image_0_computed",
       BmpBuilder().width(2).height(3).sizeImage(0).pixels(Bytes(24)).build(), 54, 8, 24, 0},
      {"size_image_short_reads_less",
       BmpBuilder().width(2).height(3).sizeImage(5).pixels(Bytes(24)).build(), 54, 8, 5, 0},
      {"size_image_too_big_clamped_to_rows",
       BmpBuilder().width(2).height(3).sizeImage(100).pixels(Bytes(100)).build(), 54, 8, 24, 0},
      {"file_shorter_than_pixels",
       BmpBuilder().width(2).height(3).pixels(Bytes(24)).truncate(54 + 10).build(), 54, 8, 10, 0},
      {"file_ends_after_table", BmpBuilder().bits(8).palette(three).truncate(66).build(), 66, 4, 0,
       3},
      {"rle_size_image_not_clamped",
       BmpBuilder().bits(8).compression(1).palette(three).pixels(Bytes(40)).build(), 66, 4, 40, 3},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout is read from the leading bytes alone. The min matters because span::first must
    // not be asked for more bytes than a short file has.
    const auto head = std::span(c.file).first(std::min(c.file.size(), graphics::kBmpHeadBytes));
    // The full size goes in separately, since the head cannot tell how much pixel data follows it.
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(head, c.file.size());
    EXPECT_EQ(layout.pixelOffset, c.pixelOffset);
    EXPECT_EQ(layout.rowBytes, c.rowBytes);
    EXPECT_EQ(layout.pixelBytes, c.pixelBytes);
    EXPECT_EQ(layout.paletteSize, c.paletteSize);
  }
}

// A version 5 header's colour space, profile offset (from the header's start) and size.
BmpBuilder withProfile(std::uint32_t space, std::uint32_t offset, std::uint32_t size,
                       std::vector<std::uint8_t> trailer, std::uint32_t headerSize = 124) {
  BmpBuilder b;
  // The three positions count from the start of the header. Fields 112 and 116 exist only in the
  // 124-byte header, as a 108-byte one ends before them.
  b.headerSize(headerSize).headerField(56, space).headerField(112, offset).headerField(116, size);
  // The trailer goes behind the pixel rows, which is where the profile of most cases below begins.
  b.trailer(std::move(trailer));
  return b;
}

TEST(Bmp, AnEmbeddedProfileIsReadOnlyWhereTheFileHoldsAllOfIt) {
  constexpr std::uint32_t kEmbedded = 0x4D424544, kLinked = 0x4C494E4B;
  Bytes profile(40);
  // The bytes are all different and only the first is zero, so the profile cannot be confused with
  // the zero pixels in front of it.
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7);
  // Measured from the header, so the profile begins at file offset 14 + 128 = 142. With its 40
  // bytes the file is 182 long, and a claimed size of 41 ends one byte beyond it.
  const std::uint32_t after = 124 + 4;  // the header and the one row of pixels
  Bytes name{'p', 'r', 'o', 'f', 'i', 'l', 'e', '.', 'i', 'c', 'c', 0};
  // An empty expected profile means nothing usable is embedded, which is not an error. The offset
  // 0xFFFFFFF0 with size 16 is the sharpest range case: added in 32 bits the sum wraps to 0 and
  // would look as if it lay inside the file.
  const struct {
    const char* name;
    Bytes file;
    Bytes profile;
  } cases[] = {
      {"embedded_after_the_pixels", withProfile(kEmbedded, after, 40, profile).build(), profile},
      {"embedded_within_the_pixels", withProfile(kEmbedded, 124, 4, profile).build(), Bytes(4, 0)},
      {"linked_is_a_name_never_opened", withProfile(kLinked, after, 12, name).build(), {}},
      {"other_colour_space", withProfile(0x73524742, after, 40, profile).build(), {}},
      {"size_zero", withProfile(kEmbedded, after, 0, profile).build(), {}},
      {"one_byte_past_the_end", withProfile(kEmbedded, after, 41, profile).build(), {}},
      {"offset_past_the_end", withProfile(kEmbedded, 0xFFFFFFF0, 16, profile).build(), {}},
      {"offset_and_size_overflow_32_bits",
       withProfile(kEmbedded, 0xFFFFFFFF, 0xFFFFFFFF, profile).build(),
       {}},
      {"version_4_header_has_no_profile",
       withProfile(kEmbedded, after, 40, profile, 108).build(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BmpInput input(c.file);
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(input);
    EXPECT_EQ(graphics::ReadBmpIccProfile(layout, input), c.profile);
    // A file cut since its layout was read no longer holds the profile at its end.
    if (c.profile == profile) {
      // The layout still describes the longer file, so the profile's range has to be checked
      // against the input it is read from. With the last byte gone the result is empty, not the 39
      // bytes that are left.
      const BmpInput cut(std::span(c.file).first(c.file.size() - 1));
      EXPECT_TRUE(graphics::ReadBmpIccProfile(layout, cut).empty());
    }
  }
}

TEST(Bmp, TheResolutionIsTheInfoHeadersAndNoneAfterACoreHeader) {
  const struct {
    BmpBuilder file;
    // Signed, as the header stores them: the -1 case must come back as -1 and not as a large
    // positive number.
    std::int32_t x, y;
  } cases[] = {
      {BmpBuilder(), 2835, 2835},
      {BmpBuilder().pelsPerMeter(11811, 3937), 11811, 3937},
      {BmpBuilder().headerSize(124).pelsPerMeter(-1, 0), -1, 0},
      {BmpBuilder().headerSize(12), 0, 0},
  };
  for (const auto& c : cases) {
    // The built bytes are a temporary that lives until the end of this statement. That is long
    // enough for the read, and only the layout, held by value, is used afterwards.
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(BmpInput(c.file.build()));
    EXPECT_EQ(layout.xPelsPerMeter, c.x);
    EXPECT_EQ(layout.yPelsPerMeter, c.y);
  }
}

TEST(Bmp, SixteenBitRgbGetsTheFiveFiveFiveMasks) {
  // With compression 0 the file carries no masks, so the layout has to supply them: red in bits 10
  // to 14, green in 5 to 9, blue in 0 to 4.
  const graphics::BmpLayout layout =
      graphics::ReadBmpLayout(BmpInput(BmpBuilder().bits(16).build()));
  EXPECT_EQ(layout.masks, (std::array<std::uint32_t, 3>{0x7C00, 0x03E0, 0x001F}));
}

TEST(Bmp, EmptyFileIsAnEmptyImage) {
  // Zero bytes is the one length below a full file header that is not an error. Lengths 1 to 13
  // are refused in a test further down.
  const BmpReader reader{BmpInput(std::span<const std::uint8_t>())};
  EXPECT_TRUE(reader.empty());
  EXPECT_EQ(reader.width(), 0u);
  EXPECT_EQ(reader.height(), 0u);
  // Asking an empty image for a row is allowed and ends at once with a null pointer, so a loop
  // over rows needs no special case.
  EXPECT_EQ(reader.rows(0, 1).next(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Files the reader refuses, with the exact error each gives.

struct ErrorCase {
  const char* name;
  Bytes file;
  // Matched against what className() returns, so the two kinds of refusal are told apart by more
  // than their text.
  const char* className;
  const char* message;
};

// A read error means the file ended before a part that was needed. An invalid bitmap means the
// bytes were there and made no acceptable picture.
constexpr const char* kRead = "StreamReadError";
constexpr const char* kReadText = "Stream read error";
constexpr const char* kInvalid = "InvalidBitmapError";
constexpr const char* kInvalidText = "Bitmap image is not valid";

void expectError(const Bytes& file, const char* className, const char* message) {
  // The oracle reports its error as text, so only the message is compared here. The class name is
  // checked on the reader alone.
  EXPECT_EQ(testsupport::OracleDecodeBmp(file).error, message) << "the oracle disagrees";
  try {
    const BmpReader reader{BmpInput(file)};
    // Reached only when the constructor returned normally. An exception of a type other than
    // sys::Error is not caught below and makes gtest fail the test.
    ADD_FAILURE() << "no error";
  } catch (const sys::Error& e) {
    EXPECT_STREQ(e.className(), className);
    EXPECT_STREQ(e.what(), message);
  }
}

BmpBuilder withHeaderSize(std::uint32_t size) {
  return BmpBuilder().headerSize(size);
}

TEST(Bmp, RefusedFiles) {
  // These 22 bytes are more than a file header, so the file is refused for its first two bytes and
  // not for being short.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F',  0,
                      1,    1,    0,    0,    1, 0,    1,   0,   0,   0xFF, 0xD9};
  const std::string text = "This is a text file, not a picture.\n";
  const std::vector<Rgb> two = {{1, 1, 1}, {2, 2, 2}};
  // Several cases pin the order of the checks. A wrong type in a 14-byte file is invalid although
  // no header follows. Header size 64 is invalid although its bytes are cut off. Two planes are
  // invalid although 200 claimed entries have only two behind them. In contrast, a huge biClrUsed
  // is a read error, since the file ends before such a table does. With biClrUsed 0 a 4-bit
  // picture needs 16 entries, so two are too few.
  const ErrorCase cases[] = {
      {"ten_byte_file", BmpBuilder().truncate(10).build(), kRead, kReadText},
      {"jpeg_named_bmp", jpeg, kInvalid, kInvalidText},
      {"text_named_bmp", Bytes(text.begin(), text.end()), kInvalid, kInvalidText},
      {"bfType_MB", BmpBuilder().type('M', 'B').build(), kInvalid, kInvalidText},
      {"bfType_checked_before_header_size", BmpBuilder().type('B', 'A').truncate(14).build(),
       kInvalid, kInvalidText},
      {"header_size_missing", BmpBuilder().truncate(16).build(), kRead, kReadText},
      {"cut_inside_info_header", BmpBuilder().truncate(40).build(), kRead, kReadText},
      {"cut_inside_core_header", BmpBuilder().headerSize(12).truncate(22).build(), kRead,
       kReadText},
      {"cut_inside_header124", BmpBuilder().headerSize(124).truncate(100).build(), kRead,
       kReadText},
      {"header_size_0", withHeaderSize(0).build(), kInvalid, kInvalidText},
      {"header_size_16", withHeaderSize(16).build(), kInvalid, kInvalidText},
      {"header_size_39", withHeaderSize(39).build(), kInvalid, kInvalidText},
      {"header_size_41", withHeaderSize(41).build(), kInvalid, kInvalidText},
      {"header_size_64", withHeaderSize(64).build(), kInvalid, kInvalidText},
      {"header_size_125", withHeaderSize(125).build(), kInvalid, kInvalidText},
      {"header_size_huge", withHeaderSize(0xFFFFFFFF).build(), kInvalid, kInvalidText},
      {"bad_header_size_refused_before_its_bytes", withHeaderSize(64).truncate(18).build(),
       kInvalid, kInvalidText},
      {"planes_2", BmpBuilder().planes(2).build(), kInvalid, kInvalidText},
      {"planes_0_core", BmpBuilder().headerSize(12).planes(0).build(), kInvalid, kInvalidText},
      {"planes_checked_before_table",
       BmpBuilder().bits(8).planes(2).palette(two).clrUsed(200).build(), kInvalid, kInvalidText},
      {"width_0", BmpBuilder().width(0).build(), kInvalid, kInvalidText},
      {"width_negative", BmpBuilder().width(-3).build(), kInvalid, kInvalidText},
      {"core_width_0", BmpBuilder().headerSize(12).width(0).build(), kInvalid, kInvalidText},
      {"height_0", BmpBuilder().height(0).build(), kInvalid, kInvalidText},
      {"core_height_0", BmpBuilder().headerSize(12).height(0).build(), kInvalid, kInvalidText},
      {"height_int32_min", BmpBuilder().height(std::numeric_limits<std::int32_t>::min()).build(),
       kInvalid, kInvalidText},
      {"bits_0", BmpBuilder().bits(0).build(), kInvalid, kInvalidText},
      {"bits_2", BmpBuilder().bits(2).build(), kInvalid, kInvalidText},
      {"bits_15", BmpBuilder().bits(15).build(), kInvalid, kInvalidText},
      {"bits_64", BmpBuilder().bits(64).build(), kInvalid, kInvalidText},
      {"core_bits_7", BmpBuilder().headerSize(12).bits(7).build(), kInvalid, kInvalidText},
      {"bitfields_24bit",
       BmpBuilder().bits(24).compression(3).masks(0xFF0000, 0xFF00, 0xFF).build(), kInvalid,
       kInvalidText},
      {"bitfields_8bit",
       BmpBuilder().bits(8).compression(3).masks(0xE0, 0x1C, 0x3).palette(kPalette8).build(),
       kInvalid, kInvalidText},
      {"rle8_4bit", BmpBuilder().bits(4).compression(1).palette(kPalette4).build(), kInvalid,
       kInvalidText},
      {"rle8_24bit", BmpBuilder().bits(24).compression(1).build(), kInvalid, kInvalidText},
      {"rle4_8bit", BmpBuilder().bits(8).compression(2).palette(kPalette8).build(), kInvalid,
       kInvalidText},
      {"rle8_top_down", BmpBuilder().bits(8).height(-1).compression(1).palette(kPalette8).build(),
       kInvalid, kInvalidText},
      {"rle4_top_down", BmpBuilder().bits(4).height(-1).compression(2).palette(kPalette4).build(),
       kInvalid, kInvalidText},
      {"compression_jpeg", BmpBuilder().compression(4).build(), kInvalid, kInvalidText},
      {"compression_png", BmpBuilder().compression(5).build(), kInvalid, kInvalidText},
      {"compression_huge", BmpBuilder().compression(0xFFFFFFFF).build(), kInvalid, kInvalidText},
      // A table of more entries than a table holds is there in full, and refused after it.
      {"clr_used_257", BmpBuilder().bits(8).palette(kPalette257).build(), kInvalid, kInvalidText},
      {"clr_used_257_at_24bit", BmpBuilder().bits(24).palette(kPalette257).build(), kInvalid,
       kInvalidText},
      {"clr_used_huge", BmpBuilder().bits(8).clrUsed(0xFFFFFFFF).build(), kRead, kReadText},
      {"mask_zero", BmpBuilder().bits(16).compression(3).masks(0xF800, 0, 0x1F).build(), kInvalid,
       kInvalidText},
      {"mask_with_gap", BmpBuilder().bits(32).compression(3).masks(0xFF0000, 0xF00F, 0xFF).build(),
       kInvalid, kInvalidText},
      {"mask_zero_in_header108",
       BmpBuilder().headerSize(108).bits(32).compression(3).masks(0, 0xFF00, 0xFF).build(),
       kInvalid, kInvalidText},
      {"bitfields_without_masks_in_header124",
       BmpBuilder().headerSize(124).bits(32).compression(3).build(), kInvalid, kInvalidText},
      {"cut_inside_masks",
       BmpBuilder().bits(16).compression(3).masks(0xF800, 0x7E0, 0x1F).truncate(54 + 6).build(),
       kRead, kReadText},
      {"masks_missing", BmpBuilder().bits(32).compression(3).truncate(54).build(), kRead,
       kReadText},
      {"cut_inside_colour_table",
       BmpBuilder().bits(8).palette(kPalette8).truncate(54 + 500).build(), kRead, kReadText},
      {"colour_table_shorter_than_default",
       BmpBuilder().bits(4).palette(two).clrUsed(0).pixels({}).build(), kRead, kReadText},
      {"cut_inside_core_colour_table",
       BmpBuilder().headerSize(12).bits(1).palette(kPalette1).truncate(26 + 4).build(), kRead,
       kReadText},
      {"table_of_24bit_image_cut", BmpBuilder().clrUsed(4).pixels({}).build(), kRead, kReadText},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.file, c.className, c.message);
  }
}

// The head is read in file order, and only then is an image made from it: a header that no
// image can be made from, over a colour table cut short, is a read error like any other cut,
// and the same header over a whole table is refused as not a bitmap.
TEST(Bmp, HeaderIsJudgedOnlyAfterTheColourTable) {
  struct Case {
    const char* name;
    BmpBuilder header;    // biClrUsed set: 0 asks for the bit count's usual table
    // For a zero biClrUsed this is 2 to the power of the bit count, so 256 or 16, and otherwise it
    // equals biClrUsed.
    std::size_t entries;  // the table's length
  };
  const Case cases[] = {
      {"compression_7", BmpBuilder().bits(8).compression(7).clrUsed(0), 256},
      {"bit_count_7", BmpBuilder().bits(7).clrUsed(4), 4},
      {"width_0", BmpBuilder().width(0).bits(8).clrUsed(0), 256},
      {"rle8_negative_height", BmpBuilder().height(-2).bits(8).compression(1).clrUsed(0), 256},
      {"rle4_negative_height", BmpBuilder().height(-2).bits(4).compression(2).clrUsed(0), 16},
      {"bitfields_at_24bit", BmpBuilder().bits(24).compression(3).clrUsed(4), 4},
      {"clr_used_257", BmpBuilder().bits(8).clrUsed(257), 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared case is copied before it is changed. Empty pixels make the last byte of the table
    // the last byte of the file, so the shorter file below loses exactly one byte of the table.
    const Bytes whole =
        BmpBuilder(c.header).palette(std::vector<Rgb>(c.entries, Rgb{1, 2, 3})).pixels({}).build();
    expectError(whole, kInvalid, kInvalidText);
    // The faulty header is the same as in the line above. Only the missing byte changes the
    // answer, which shows that the table is read before the header is judged.
    expectError(Bytes(whole.begin(), whole.end() - 1), kRead, kReadText);
  }
}

// A file of 1 to 13 bytes cannot hold the file header, whatever the bytes are.
TEST(Bmp, FileHeaderCutAnywhereIsAStreamReadError) {
  const Bytes file = BmpBuilder().build();
  // The loop starts at 1 because an empty file is an empty image, and stops before 14, where the
  // file header is complete.
  for (std::size_t size = 1; size < 14; ++size) {
    SCOPED_TRACE(size);
    expectError(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)), kRead,
                kReadText);
  }
}

// Every cut before the pixel data of a good file ends inside the header, the masks or the
// colour table; a cut right at the pixel data is a picture whose pixels are all missing.
TEST(Bmp, HeadCutAnywhereIsAStreamReadError) {
  struct Case {
    const char* name;
    BmpBuilder builder;
  };
  // Between them the cases have a table of 3-byte entries, one of 4-byte entries, masks behind the
  // header, masks inside it, and run-length pixels.
  const Case cases[] = {
      {"core_pal8", BmpBuilder().headerSize(12).bits(8).palette(kPalette8)},
      {"info40_pal4", BmpBuilder().bits(4).palette(kPalette4)},
      {"info40_fields16", BmpBuilder().bits(16).compression(3).masks(0xF800, 0x7E0, 0x1F)},
      {"info108_fields32",
       BmpBuilder().headerSize(108).bits(32).compression(3).masks(0xFF, 0xFF00, 0xFF0000)},
      {"info124_pal8_rle", BmpBuilder().headerSize(124).bits(8).compression(1).palette(kPalette8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.builder.build();
    const std::size_t head = c.builder.headBytes();
    // Starting at 14 leaves the file header whole, so the first few cuts fall inside the header
    // size field itself.
    for (std::size_t size = 14; size < head; ++size) {
      SCOPED_TRACE(size);
      expectError(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)), kRead,
                  kReadText);
    }
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head));
    // No exception is expected at this length, one byte more than the last failing cut.
    const BmpReader reader{BmpInput(cut)};
    EXPECT_EQ(reader.layout().pixelBytes, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Short pixel data: no error, the missing bytes are zero.

TEST(Bmp, TruncatedPixelsLeaveZeroRowsAtTheTopOfABottomUpFile) {
  // Stored bottom row first: A (bottom), B, C (top). The file ends one pixel into B.
  const Bytes a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9, 10, 11, 12}, c = {13, 14, 15, 16, 17, 18};
  // A row is 6 bytes of pixels and 2 of padding, so 8 bytes keep A whole and 3 more keep the first
  // pixel of B.
  const Bytes file = BmpBuilder().width(2).height(3).rows({a, b, c}).truncate(54 + 8 + 3).build();
  const Bytes expected = {0, 0, 0, 0, 0, 0,   // top: C missing
                          9, 8, 7, 0, 0, 0,   // B: its first pixel only
                          3, 2, 1, 6, 5, 4};  // bottom: A whole
  EXPECT_EQ(decodePicture(file), expected);
}

TEST(Bmp, TruncatedPixelsLeaveZeroRowsAtTheBottomOfATopDownFile) {
  const Bytes a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9, 10, 11, 12}, c = {13, 14, 15, 16, 17, 18};
  // The stored bytes are cut at the same place as in the bottom-up test. The negative height makes
  // A the top row, so the gap moves to the bottom of the picture.
  const Bytes file = BmpBuilder().width(2).height(-3).rows({a, b, c}).truncate(54 + 8 + 3).build();
  const Bytes expected = {3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decodePicture(file), expected);
}

// Missing palette indices are index 0, which is the table's first colour, not black.
TEST(Bmp, TruncatedPaletteImageShowsColourZero) {
  const std::vector<Rgb> palette = {{50, 60, 70}, {1, 2, 3}};
  // The pixels begin at 54 + 2 * 4 = 62, and each row is two indices and two padding bytes.
  // Keeping 4 bytes leaves the bottom row with index 1 and drops the top row.
  const Bytes file = BmpBuilder()
                         .width(2)
                         .height(2)
                         .bits(8)
                         .palette(palette)
                         .rows({{1, 1}, {1, 1}})
                         .truncate(62 + 4)
                         .build();
  // The top row comes first and is all table entry 0. A reader that filled in missing pixels after
  // the colour lookup would give black here.
  EXPECT_EQ(decodePicture(file), (Bytes{50, 60, 70, 50, 60, 70, 1, 2, 3, 1, 2, 3}));
}

TEST(Bmp, SizeImageSmallerThanRowsReadsOnlyThatMany) {
  const Bytes file =
      BmpBuilder().width(1).height(-2).sizeImage(2).rows({{1, 2, 3}, {4, 5, 6}}).build();
  // Only the bytes 1 and 2 count, although the file holds more. They are the blue and green of the
  // first pixel, so it reads red 0, green 2, blue 1, and the second row is all zero.
  EXPECT_EQ(decodePicture(file), (Bytes{0, 2, 1, 0, 0, 0}));
}

// A header claiming a picture of 16 GiB over a file of 100 bytes: only the rows asked for are
// made, so this returns at once with a small footprint.
TEST(Bmp, HugeClaimedPictureOverATinyFile) {
  // The 46 bytes of pixel data follow 54 bytes of headers. A full row would be 65500 * 4 = 262000
  // bytes, so the claimed rows end far beyond what a 32-bit offset can hold.
  Bytes file = BmpBuilder().width(65500).height(65500).bits(32).pixels(Bytes(46, 0xFF)).build();
  ASSERT_EQ(file.size(), 100u);
  const BmpReader reader{BmpInput(file)};
  EXPECT_EQ(reader.layout().pixelBytes, 46u);
  // The file is bottom-up, so its few bytes belong to row 65499 and all the rows listed here lie
  // past the end of the data.
  for (std::uint32_t y : {0u, 1u, 32767u, 65498u}) {
    const Bytes rgb = testsupport::ReaderRgb(reader, y, 1, {0, 65500});
    // Each of the three channels of each pixel has to be zero.
    EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0), 65500 * 3) << "row " << y;
  }
  // The bottom row holds the 46 bytes that are there.
  const Bytes rgb = testsupport::ReaderRgb(reader, 65499, 1, {0, 65500});
  // 46 bytes are 11 whole pixels and 2 bytes over, so the first 33 channel values are 0xFF. The
  // twelfth pixel has blue and green but no red, which is why the next check skips to index 36,
  // the first value of the pixel after it.
  EXPECT_EQ(std::count(rgb.begin(), rgb.begin() + 33, 0xFF), 33);
  EXPECT_EQ(rgb[36], 0);
}

TEST(Bmp, RowConverterStoredRowBytes) {
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t expected;
  };
  // Packed rows are padded to 4 bytes: nine 1-bit pixels need 2 bytes and take 4, five 24-bit
  // pixels need 15 and take 16. For run-length pictures the converter works on expanded rows of
  // one byte per pixel without padding, even at 4 bits.
  const Case cases[] = {
      {"pal1_width9", BmpBuilder().width(9).bits(1).palette(kPalette1).build(), 4},
      {"rgb24_width5", BmpBuilder().width(5).build(), 16},
      {"rle8_one_index_per_pixel",
       BmpBuilder().width(5).bits(8).compression(1).palette(kPalette1).build(), 5},
      {"rle4_one_index_per_pixel",
       BmpBuilder().width(5).bits(4).compression(2).palette(kPalette1).build(), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = graphics::ReadBmpLayout(c.file, c.file.size());
    EXPECT_EQ(graphics::BmpRowConverter(layout).storedRowBytes(), c.expected);
  }
}

// The four-byte rows the encoder takes from palette and 16-bit files are the three-byte rows
// with 255 after each pixel, at every width: wide rows go many pixels at a time where the
// processor has vector instructions, and the rest one by one. Every index of a full table is
// used, and 16-bit channels of many widths.
TEST(Bmp, RowConverterFourByteRowsAreTheThreeByteRowsWithOpaqueBytes) {
  std::vector<Rgb> palette;
  // A fixed seed gives the same palette and pixels on every run, so a failure can be repeated.
  std::uint32_t seed = 7;
  auto next = [&seed] {
    // Unsigned arithmetic wraps at 32 bits, which is what this kind of generator relies on. The
    // top byte is taken because the low bits repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  // Values in a braced list are evaluated from left to right, so each entry's colours are the same
  // with every compiler.
  for (int i = 0; i < 256; ++i) palette.push_back({next(), next(), next()});
  struct StoredLayout {
    const char* name;
    std::uint16_t bits;
    std::uint32_t compression;
    // All zero for kinds without bit fields, where the test does not hand them to the builder.
    std::array<std::uint32_t, 3> masks;
  };
  // 16-bit fields of every width: 1 to 5 bits, 10 bits (the top 8 kept), 8 bits.
  const StoredLayout kinds[] = {{"pal1", 1, 0, {}},
                                {"pal4", 4, 0, {}},
                                {"pal8", 8, 0, {}},
                                {"rle8", 8, 1, {}},
                                {"rle4", 4, 2, {}},
                                {"rgb16_555", 16, 0, {}},
                                {"rgb16_565", 16, 3, {0xF800, 0x7E0, 0x1F}},
                                {"rgb16_444", 16, 3, {0xF00, 0xF0, 0xF}},
                                {"rgb16_1_10_5", 16, 3, {0x8000, 0x7FE0, 0x1F}},
                                {"rgb16_2_3_8", 16, 3, {0xC000, 0x3800, 0xFF}}};
  for (const StoredLayout& k : kinds) {
    // The widths sit just below, at and just above 8, 16, 64 and 128, where a loop that takes many
    // pixels at a time hands over to the one that finishes the row.
    for (std::int32_t width : {1, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 200, 1000}) {
      SCOPED_TRACE(testing::Message() << k.name << ", width " << width);
      BmpBuilder builder;
      builder.width(width).bits(k.bits).compression(k.compression);
      // The table has 2, 16 or 256 entries, so each index the bit count allows has a colour of its
      // own to look up.
      if (k.bits <= 8)
        builder.palette(std::vector<Rgb>(palette.begin(), palette.begin() + (1 << k.bits)));
      if (k.compression == 3) builder.masks(k.masks[0], k.masks[1], k.masks[2]);
      const Bytes file = builder.build();
      const auto layout = graphics::ReadBmpLayout(file, file.size());
      const graphics::BmpRowConverter converter(layout);
      // The four-byte conversion below is only worth comparing for layouts that ask for it, so
      // another format stops the test.
      ASSERT_EQ(converter.format(), graphics::RowFormat::Rgbx);
      Bytes stored(static_cast<std::size_t>(converter.storedRowBytes()));
      for (std::size_t i = 0; i < stored.size(); ++i) {
        // Run-length rows hold one index per byte and must stay below the table size, hence the
        // modulo. As 7 is odd, 16 pixels in a row already use all 16 indices at 4 bits. In the
        // packed formats any byte is valid pixel data.
        stored[i] = static_cast<std::uint8_t>(
            k.compression == 1 || k.compression == 2 ? (i * 7 + 3) % (1u << k.bits) : next());
      }
      // The four-byte buffer has 64 spare bytes filled with 0xCD, so that a wide write running
      // over the end of the row leaves a trace.
      Bytes rgb(static_cast<std::size_t>(width) * 3),
          rgbx(static_cast<std::size_t>(width) * 4 + 64, 0xCD);
      // Both conversions start from the same stored row. The three-byte result serves as the
      // reference for the four-byte one.
      converter.toRgb(stored.data(), rgb.data());
      converter.toRgbx(stored.data(), rgbx.data());
      Bytes expected;
      for (std::int32_t x = 0; x < width; ++x) {
        expected.insert(expected.end(), rgb.begin() + 3 * x, rgb.begin() + 3 * x + 3);
        expected.push_back(0xFF);
      }
      EXPECT_EQ(Bytes(rgbx.begin(), rgbx.begin() + 4 * width), expected);
      // The last 64 bytes are exactly the spare ones, and each must still hold its fill value.
      EXPECT_EQ(std::count(rgbx.end() - 64, rgbx.end(), 0xCD), 64);  // nothing past the row
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading from disk.

class BmpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a string that
    // can be written to and is read back afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "bmptest-XXXXXX").string();
    // A fatal failure in SetUp makes gtest skip the test body. TearDown still runs, with dir_ left
    // empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so trouble while clearing up does not fail a
    // test that has passed.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Takes a full path, as path() returns it, not a bare name. Binary mode keeps newline bytes as
  // they are on each platform, and the stream closes on return, so the data is written out before
  // a test opens the file.
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(BmpFile, LoadsLikeTheBytesDecode) {
  const std::vector<Rgb> palette = {{9, 8, 7}, {1, 2, 3}};
  // The cut picture keeps its 4-byte bottom row and one index of the top row. The run-length data
  // is three pixels of index 1, an end of line, two pixels of index 1 and the end of the picture,
  // so the top row stops one pixel early.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"rgb24", BmpBuilder::rgb24(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).build()},
      {"pal8_truncated", BmpBuilder()
                             .width(3)
                             .height(2)
                             .bits(8)
                             .palette(palette)
                             .rows({{1, 0, 1}, {0, 1, 0}})
                             .truncate(62 + 5)
                             .build()},
      {"rle8", BmpBuilder()
                   .width(3)
                   .height(2)
                   .bits(8)
                   .compression(1)
                   .palette(palette)
                   .pixels({3, 1, 0, 0, 2, 1, 0, 1})
                   .build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path(c.name), c.file);
    const sys::InputFile source(path(c.name));
    // The same constructor is given an open file here and a block of memory elsewhere. The two
    // inputs must lead to the same picture.
    const BmpReader loaded{BmpInput(source)};
    // How many pixel bytes there are depends on the input's size, so this compares the size found
    // on disk with the length of the bytes in memory.
    EXPECT_EQ(loaded.layout().pixelBytes, graphics::ReadBmpLayout(BmpInput(c.file)).pixelBytes);
    // decodePicture also runs the oracle, so the picture loaded from disk is indirectly held to
    // that decoder too.
    EXPECT_EQ(testsupport::ReaderRgb(loaded), decodePicture(c.file));
  }
}

TEST_F(BmpFile, EmptyFileLoadsAsEmptyImage) {
  write(path("empty.bmp"), {});
  const sys::InputFile source(path("empty.bmp"));
  // A file of no bytes opens without an error, and the reader treats it as it does an empty span.
  EXPECT_TRUE(BmpReader(BmpInput(source)).empty());
}

TEST_F(BmpFile, ShortFileIsAStreamReadError) {
  write(path("short.bmp"), BmpBuilder().truncate(10).build());
  // Opening and decoding share one try block. The message tells which failed, as a file that
  // cannot be opened gives another text.
  try {
    const sys::InputFile source(path("short.bmp"));
    const BmpReader reader{BmpInput(source)};
    ADD_FAILURE() << "no error";
  } catch (const sys::Error& e) {
    EXPECT_STREQ(e.what(), kReadText);
  }
}

// A missing file, a folder and a FIFO cannot be opened; the FIFO must not block the reader.
TEST_F(BmpFile, NotARegularFileCannotBeOpened) {
  // Opening a FIFO to read normally waits for a writer, and there is none here, so an ordinary
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path("pipe.bmp").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.bmp"));
  for (const char* name : {"missing.bmp", "pipe.bmp", "folder.bmp"}) {
    SCOPED_TRACE(name);
    try {
      const sys::InputFile source(path(name));
      ADD_FAILURE() << "no error";
    } catch (const sys::FileOpenError& e) {
      // The message must contain the full path that was passed in, not just the file's name. Other
      // exception types are not caught here and fail the test.
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path(name));
    }
  }
}

}  // namespace
