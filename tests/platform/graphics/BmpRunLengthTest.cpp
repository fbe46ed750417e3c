// Run-length BMP data: runs, escapes, clipping, and data that ends anywhere. Each case is named
// after the fault it would show. The data buffer is exactly as large as the data, so a read past
// it trips the address sanitizer; a guard after the image catches a write past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/Bmp.h"
#include "support/BmpBuilder.h"
#include "support/BmpOracle.h"
#include "support/ReaderPicture.h"

namespace {

using testsupport::BmpBuilder;
using testsupport::Rgb;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRle8 = 1, kRle4 = 2;

struct RunLengthCase {
  const char* name;
  std::uint32_t compression;
  std::int32_t width, height;
  Bytes data;
  Bytes expected;  // one index per pixel, rows in file order (bottom row of the picture first)
};

// clang-format off
const RunLengthCase kCases[] = {
    {"rle8_encoded_runs", kRle8, 4, 3, {2, 5, 2, 6, 0, 0, 4, 7, 0, 1}, {5, 5, 6, 6, 7, 7, 7, 7, 0, 0, 0, 0}},
    {"rle8_absolute_run_odd_is_padded", kRle8, 4, 2, {0, 3, 1, 2, 3, 0xEE, 1, 9, 0, 1}, {1, 2, 3, 9, 0, 0, 0, 0}},
    {"rle8_absolute_run_even_has_no_pad", kRle8, 4, 2, {0, 4, 1, 2, 3, 4, 0, 0, 1, 8, 0, 1}, {1, 2, 3, 4, 8, 0, 0, 0}},
    {"rle8_run_overflows_row", kRle8, 4, 3, {6, 5, 0, 0, 1, 7, 0, 1}, {5, 5, 5, 5, 7, 0, 0, 0, 0, 0, 0, 0}},
    {"rle8_run_after_row_end_dropped", kRle8, 4, 2, {6, 5, 2, 9, 0, 0, 1, 7, 0, 1}, {5, 5, 5, 5, 7, 0, 0, 0}},
    {"rle8_absolute_run_overflows_row", kRle8, 4, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 7, 0, 1}, {1, 2, 3, 4, 7, 0, 0, 0}},
    {"rle8_row_does_not_wrap_without_end_of_line", kRle8, 4, 2, {4, 1, 2, 2, 0, 0, 1, 3, 0, 1}, {1, 1, 1, 1, 3, 0, 0, 0}},
    {"rle8_delta_moves_right_and_up", kRle8, 4, 2, {1, 1, 0, 2, 1, 1, 1, 2, 0, 1}, {1, 0, 0, 0, 0, 0, 2, 0}},
    // Unclipped, the delta would carry the run into the row after next.
    {"rle8_delta_past_row_end_clipped", kRle8, 4, 4, {0, 2, 10, 0, 1, 3, 0, 0, 1, 4, 0, 1},
     {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"rle8_delta_past_image_ends_decoding", kRle8, 4, 2, {1, 1, 0, 2, 0, 5, 1, 9}, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"rle8_end_of_line_past_last_row", kRle8, 2, 3, {1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 4}, {1, 0, 2, 0, 3, 0}},
    {"rle_end_of_bitmap_early", kRle8, 2, 2, {1, 1, 0, 1, 1, 2, 0, 0, 2, 3}, {1, 0, 0, 0}},
    {"rle_data_ends_after_count", kRle8, 3, 1, {2, 5, 3}, {5, 5, 0}},
    {"rle_data_ends_after_escape", kRle8, 3, 1, {2, 5, 0}, {5, 5, 0}},
    {"rle_delta_truncated", kRle8, 3, 2, {2, 5, 0, 2, 1}, {5, 5, 0, 0, 0, 0}},
    {"rle_absolute_run_truncated", kRle8, 4, 1, {0, 6, 1, 2}, {1, 2, 0, 0}},
    {"rle_no_data", kRle8, 2, 1, {}, {0, 0}},
    {"rle4_run_alternates_nibbles", kRle4, 6, 1, {5, 0x12, 0, 1}, {1, 2, 1, 2, 1, 0}},
    {"rle4_run_restarts_on_high_nibble", kRle4, 6, 1, {3, 0x12, 3, 0x34}, {1, 2, 1, 3, 4, 3}},
    {"rle4_absolute_run_odd_bytes_padded", kRle4, 6, 1, {0, 5, 0x12, 0x34, 0x50, 0xEE, 1, 0x77, 0, 1}, {1, 2, 3, 4, 5, 7}},
    {"rle4_absolute_run_even_bytes_unpadded", kRle4, 6, 1, {0, 3, 0x12, 0x30, 2, 0x45, 0, 1}, {1, 2, 3, 4, 5, 0}},
    {"rle4_run_overflows_row", kRle4, 4, 2, {9, 0xAB, 0, 0, 1, 0xC0, 0, 1}, {0xA, 0xB, 0xA, 0xB, 0xC, 0, 0, 0}},
    {"rle4_absolute_run_overflows_row", kRle4, 3, 2, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 1, 0x60}, {1, 2, 3, 6, 0, 0}},
    {"rle4_delta_past_image", kRle4, 3, 3, {2, 0x11, 0, 2, 1, 4, 2, 0x22}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
    {"rle4_absolute_run_truncated", kRle4, 4, 1, {0, 4, 0x12}, {1, 2, 0, 0}},
};
// clang-format on

// How rows are decoded: exactly into the row, or with the scratch bytes past it that the
// faster decoding of whole rows writes in blocks.
enum class Decode { Exact, WithSlack };

// Decodes every row through BmpRunLengthIndex, reading `data` through windows of the given
// size (one to index, another to decode), top row of the picture first (as the encoder asks)
// or the file's order. Rows are returned in the file's order, with a guard after each one (and
// after its scratch bytes) that must stay as it was.
Bytes decodeByRows(const graphics::BmpLayout& layout, const Bytes& data, bool topFirst,
                   std::size_t windowBytes, Decode how = Decode::Exact, unsigned chunks = 1,
                   std::size_t* guessesUsed = nullptr) {
  Bytes scan(windowBytes), decode(windowBytes);
  graphics::BmpRunLengthIndex::Window scanning(scan), decoding(decode);
  const graphics::BmpRunLengthIndex rows(
      layout,
      [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) -> std::size_t {
        // A guess on a helper thread reads through a window of its own, of 64 KiB.
        EXPECT_LE(count, chunks > 1 ? std::max<std::size_t>(windowBytes, 64 * 1024) : windowBytes);
        if (offset >= data.size()) return 0;
        const std::size_t n = std::min<std::size_t>(count, data.size() - offset);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
        return n;
      },
      scanning, chunks);
  if (guessesUsed != nullptr) *guessesUsed = rows.guessesUsed();
  const auto width = static_cast<std::size_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  Bytes out(width * height);
  constexpr std::size_t kGuard = 64;
  const std::size_t slack = how == Decode::WithSlack ? graphics::BmpRunLengthIndex::kRowSlack : 0;
  Bytes row(width + slack + kGuard);
  for (std::uint32_t i = 0; i < height; ++i) {
    const std::uint32_t y = topFirst ? height - 1 - i : i;
    std::fill(row.begin(), row.end(), 0xCD);
    if (how == Decode::WithSlack) {
      rows.decodeWholeRow(y, row.data(), decoding);
    } else {
      rows.decodeRow(y, row.data(), decoding);
    }
    std::copy_n(row.begin(), width, out.begin() + static_cast<std::ptrdiff_t>(y * width));
    EXPECT_EQ(std::count(row.end() - kGuard, row.end(), 0xCD), static_cast<long>(kGuard));
  }
  return out;
}

class BmpRunLength : public ::testing::TestWithParam<RunLengthCase> {};

TEST_P(BmpRunLength, DecodesToIndices) {
  const RunLengthCase& c = GetParam();
  const Bytes file = BmpBuilder()
                         .width(c.width)
                         .height(c.height)
                         .bits(c.compression == kRle8 ? 8 : 4)
                         .compression(c.compression)
                         .palette({{1, 1, 1}})
                         .pixels(c.data)
                         .build();
  const graphics::BmpLayout layout = graphics::ReadBmpLayout(file, file.size());
  ASSERT_EQ(layout.pixelBytes, c.data.size());
  const Bytes data(c.data);  // exactly the data's size
  // The row reader, asked for the picture's top row first, gives the rows expected.
  for (Decode how : {Decode::Exact, Decode::WithSlack}) {
    EXPECT_EQ(decodeByRows(layout, data, true, graphics::BmpRunLengthIndex::kMinWindowBytes, how),
              c.expected);
  }
  // The oracle's picture has the table's one colour where the indices are 0, black elsewhere.
  const testsupport::OraclePicture picture = testsupport::OracleDecodeBmp(file);
  Bytes zero;
  for (std::size_t i = 0; i < picture.rgb.size(); i += 3)
    zero.push_back(picture.rgb[i] == 1 ? 0 : 1);
  Bytes expectedZero;
  for (std::int32_t y = c.height; y-- > 0;) {
    for (std::int32_t x = 0; x < c.width; ++x) {
      expectedZero.push_back(c.expected[static_cast<std::size_t>(y * c.width + x)] == 0 ? 0 : 1);
    }
  }
  EXPECT_EQ(zero, expectedZero) << "the oracle disagrees";
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpRunLength, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunLengthCase>& info) {
                           return std::string(info.param.name);
                         });

// Long streams of every kind of code, runs longer than the row and deltas across rows among
// them, cut at several places: the row reader must agree with the oracle for every window
// size, whichever order the rows are asked for in. Some rows' codes are longer
// than the smallest window (many no-op deltas), so a row is also read across window loads.
TEST(BmpRunLengthIndex, AgreesWithTheOracle) {
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<Rgb> greys;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    greys.push_back({v, v, v});
  }
  // Narrow rows, which most runs overflow, and wide ones of many codes each; with deltas to
  // later rows, and without (where the index's guesses on other threads are taken).
  struct Stream {
    std::uint32_t compression;
    std::int32_t width;
    bool rowDeltas;
  };
  for (const Stream& stream :
       {Stream{kRle8, 37, true}, Stream{kRle4, 37, true}, Stream{kRle8, 300, true},
        Stream{kRle8, 300, false}, Stream{kRle4, 300, false}}) {
    const std::uint32_t compression = stream.compression;
    const std::int32_t width = stream.width, height = 60;
    Bytes data;
    while (data.size() < 6000) {
      switch (next(8)) {
        case 0:
        case 1:
        case 2:
          data.insert(data.end(), {static_cast<std::uint8_t>(1 + next(40)),
                                   static_cast<std::uint8_t>(next(256))});
          break;
        case 3:
        case 4: {
          const auto count = static_cast<std::uint8_t>(3 + next(compression == kRle8 ? 60 : 90));
          data.insert(data.end(), {0, count});
          const unsigned bytes = compression == kRle8 ? count : (count + 1u) / 2;
          for (unsigned i = 0; i < bytes + (bytes & 1); ++i) {
            data.push_back(static_cast<std::uint8_t>(next(256)));
          }
          break;
        }
        case 5:
          data.insert(data.end(), {0, 0});
          break;
        case 6:
          data.insert(data.end(),
                      {0, 2, static_cast<std::uint8_t>(next(20)),
                       static_cast<std::uint8_t>(stream.rowDeltas && next(8) == 0 ? 1 : 0)});
          break;
        default:
          if (next(30) == 0) {  // a row of nothing but no-op deltas, longer than a window
            for (int i = 0; i < 300; ++i) data.insert(data.end(), {0, 2, 0, 0});
          }
          break;
      }
    }
    for (std::size_t cut : {data.size(), std::size_t{4999}, std::size_t{3001}, std::size_t{777}}) {
      const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes file = BmpBuilder()
                             .width(width)
                             .height(height)
                             .bits(compression == kRle8 ? 8 : 4)
                             .compression(compression)
                             .palette(greys)
                             .pixels(part)
                             .build();
      const graphics::BmpLayout layout = graphics::ReadBmpLayout(file, file.size());
      // The palette maps index i to grey i, so the oracle's picture gives the indices back.
      const testsupport::OraclePicture picture = testsupport::OracleDecodeBmp(file);
      Bytes whole(static_cast<std::size_t>(width * height));
      for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
          whole[static_cast<std::size_t>(y * width + x)] =
              picture.rgb[static_cast<std::size_t>(((height - 1 - y) * width + x) * 3)];
        }
      }
      for (std::size_t window : {std::size_t{512}, std::size_t{1000}, std::size_t{1} << 16}) {
        for (bool topFirst : {true, false}) {
          for (Decode how : {Decode::Exact, Decode::WithSlack}) {
            for (unsigned chunks : {1u, 2u, 3u, 7u}) {
              SCOPED_TRACE(testing::Message()
                           << "compression " << compression << ", width " << width
                           << ", row deltas " << stream.rowDeltas << ", cut " << cut << ", window "
                           << window << ", top first " << topFirst << ", with slack "
                           << (how == Decode::WithSlack) << ", chunks " << chunks);
              EXPECT_EQ(decodeByRows(layout, part, topFirst, window, how, chunks), whole);
            }
          }
        }
      }
    }
  }
}

// Rows of plain runs, each ended by an end of line, and no delta: every stretch after the first
// takes its rows from its guess, which the true walk meets at once (codes are words), and the
// rows are those one walk finds.
TEST(BmpRunLengthIndex, TakesTheGuessOfEveryStretchOfCodesWithoutDeltas) {
  constexpr std::int32_t kWidth = 64, kHeight = 400;
  Bytes data;
  for (int y = 0; y < kHeight; ++y) {
    for (int run = 0; run < 4; ++run) {
      data.insert(data.end(), {16, static_cast<std::uint8_t>(y * 7 + run * 31)});
    }
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 1});
  const Bytes file = BmpBuilder()
                         .width(kWidth)
                         .height(kHeight)
                         .bits(8)
                         .compression(kRle8)
                         .palette(std::vector<Rgb>(256, {1, 2, 3}))
                         .pixels(data)
                         .build();
  const graphics::BmpLayout layout = graphics::ReadBmpLayout(file, file.size());
  std::size_t used = 0;
  const Bytes oneWalk = decodeByRows(layout, data, false, 1 << 16, Decode::Exact, 1, &used);
  EXPECT_EQ(used, 0u);
  for (unsigned chunks : {2u, 4u, 7u}) {
    EXPECT_EQ(decodeByRows(layout, data, false, 1 << 16, Decode::Exact, chunks, &used), oneWalk)
        << chunks << " stretches";
    EXPECT_EQ(used, chunks - 1) << chunks << " stretches";
  }
}

Bytes pictureOf(const Bytes& file) {
  return testsupport::ReaderRgb(file);
}

const std::vector<Rgb> kPalette = {{10, 10, 10}, {20, 21, 22}, {30, 31, 32}};

// The first decoded row is the bottom row of the picture; indices take the table's colours.
TEST(BmpRunLengthImage, FirstRowIsTheBottomOfThePicture) {
  const Bytes file = BmpBuilder()
                         .width(2)
                         .height(2)
                         .bits(8)
                         .compression(kRle8)
                         .palette(kPalette)
                         .pixels({2, 1, 0, 0, 1, 2, 0, 1})
                         .build();
  EXPECT_EQ(pictureOf(file), (Bytes{30, 31, 32, 10, 10, 10, 20, 21, 22, 20, 21, 22}));
}

// The data read is S bytes: biSizeImage, or when it is 0 the uncompressed size of the rows
// (here 4 bytes per row, 8 in all). Two no-op deltas fill those 8 bytes; the run after them is
// read only when S reaches it.
TEST(BmpRunLengthImage, SizeImageLimitsTheData) {
  const Bytes data = {0, 2, 0, 0, 0, 2, 0, 0, 2, 1};
  struct Case {
    const char* name;
    std::uint32_t sizeImage;
    Bytes expectedBottomRow;
  };
  const Case cases[] = {
      {"size_image_0_reads_rows_size", 0, {10, 10, 10, 10, 10, 10}},
      {"size_image_covers_run", 10, {20, 21, 22, 20, 21, 22}},
      {"size_image_cuts_inside_data", 3, {10, 10, 10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = BmpBuilder()
                           .width(2)
                           .height(2)
                           .bits(8)
                           .compression(kRle8)
                           .palette(kPalette)
                           .sizeImage(c.sizeImage)
                           .pixels(data)
                           .build();
    const Bytes picture = pictureOf(file);
    EXPECT_EQ(Bytes(picture.begin() + 6, picture.end()), c.expectedBottomRow);
  }
}

// A header claiming 65500 x 65500 over a few bytes of runs: only the rows asked for are made,
// and only the runs there are written.
TEST(BmpRunLengthImage, HugeClaimedPictureOverATinyFile) {
  const Bytes file = BmpBuilder()
                         .width(65500)
                         .height(65500)
                         .bits(8)
                         .compression(kRle8)
                         .palette(kPalette)
                         .pixels({3, 2, 0, 1})
                         .build();
  const graphics::BmpReader reader{graphics::BmpInput(file)};
  Bytes rgb = testsupport::ReaderRgb(reader, 65499, 1, {0, 65500});
  EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 12),
            (Bytes{30, 31, 32, 30, 31, 32, 30, 31, 32, 10, 10, 10}));
  rgb = testsupport::ReaderRgb(reader, 0, 1, {0, 65500});
  EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 10), 65500 * 3);
}

}  // namespace
