#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegProgressive.h"
#include "platform/graphics/JpegScanReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A quantised coefficient of the picture: component, its block row and column, and k in natural
// order.
using Coefficient = int (*)(int component, std::uint32_t row, std::uint32_t col, int k);

std::uint32_t roundUp(std::uint32_t n, std::uint32_t to) {
  return (n + to - 1) / to * to;
}

// The picture's blocks written by libjpeg straight from their coefficients, with the standard
// progression (and so its optimal tables).
Bytes progressiveFile(std::uint32_t width, std::uint32_t height, bool grey,
                      Coefficient coefficient) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 70, TRUE);
  jpeg_simple_progression(&cinfo);
  const std::uint32_t hMax = grey ? 1 : 2, vMax = grey ? 1 : 2;
  jvirt_barray_ptr arrays[3] = {};
  std::uint32_t across[3] = {}, down[3] = {};
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const auto h = static_cast<std::uint32_t>(comp.h_samp_factor);
    const auto v = static_cast<std::uint32_t>(comp.v_samp_factor);
    across[c] = roundUp((width * h + hMax * 8 - 1) / (hMax * 8), h);
    down[c] = roundUp((height * v + vMax * 8 - 1) / (vMax * 8), v);
    arrays[c] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                  JPOOL_IMAGE, FALSE, across[c], down[c], v);
  }
  jpeg_write_coefficients(&cinfo, arrays);
  for (int c = 0; c < cinfo.num_components; ++c) {
    for (std::uint32_t row = 0; row < down[c]; ++row) {
      JBLOCKARRAY blocks = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                            arrays[c], row, 1, TRUE);
      for (std::uint32_t col = 0; col < across[c]; ++col)
        for (int k = 0; k < 64; ++k)
          blocks[0][col][k] = static_cast<JCOEF>(coefficient(c, row, col, k));
    }
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

std::uint32_t hash(int component, std::uint32_t row, std::uint32_t col, int k) {
  std::uint32_t h = row * 0x9E3779B1u ^ col * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(component * 64 + k) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

// DC values that jump about, so that a DC difference coded against the wrong block shows.
int dcOf(int component, std::uint32_t row, std::uint32_t col) {
  return static_cast<int>(hash(component, row, col, 0) % 201) - 100;
}

// A few small coefficients, most of them low: every refinement has coefficients new in it.
int sparse(int component, std::uint32_t row, std::uint32_t col, int k) {
  if (k == 0) return dcOf(component, row, col);
  const std::uint32_t h = hash(component, row, col, k);
  if (h % (k < 10 ? 3 : 17) != 0) return 0;
  const int magnitude = static_cast<int>(h >> 8) % 4 + 1;
  return (h >> 4) % 2 == 0 ? magnitude : -magnitude;
}

// Every coefficient at least 5 in magnitude: in both refinements every block has a correction
// bit for each of its 63 coefficients and none new, so the blocks join the run carried in and
// the bits that wait pass the most libjpeg keeps every 15 blocks.
int large(int component, std::uint32_t row, std::uint32_t col, int k) {
  if (k == 0) return dcOf(component, row, col);
  const std::uint32_t h = hash(component, row, col, k);
  const int magnitude = 5 + static_cast<int>(h % 3);
  return (h >> 4) % 2 == 0 ? magnitude : -magnitude;
}

// The picture's MCU row of a block row of component c: 16 rows of pixels to an MCU in colour.
std::uint32_t mcuRowOf(int c, std::uint32_t row, bool grey) {
  return grey || c != 0 ? row : row / 2;
}

// MCU row `mcuRow`'s blocks as an encoder hands them on, MCU after MCU: each component's in
// turn, those past the component's own blocks as libjpeg makes them (no AC coefficients, the DC
// value of the block before).
void handOnMcuRow(graphics::JpegBlockSink& sink, std::uint32_t width, std::uint32_t height,
                  bool grey, std::uint32_t mcuRow, Coefficient coefficient) {
  const std::uint32_t hMax = grey ? 1 : 2, vMax = grey ? 1 : 2;
  const std::uint32_t mcusAcross = (width + hMax * 8 - 1) / (hMax * 8);
  for (std::uint32_t m = 0; m < mcusAcross; ++m) {
    std::vector<std::array<std::int16_t, 64>> blocks;
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      const std::uint32_t h = c == 0 ? hMax : 1, v = c == 0 ? vMax : 1;
      const std::uint32_t across = (width * h + hMax * 8 - 1) / (hMax * 8);
      const std::uint32_t down = (height * v + vMax * 8 - 1) / (vMax * 8);
      for (std::uint32_t dy = 0; dy < v; ++dy) {
        for (std::uint32_t dx = 0; dx < h; ++dx) {
          const std::uint32_t row = mcuRow * v + dy, col = m * h + dx;
          std::array<std::int16_t, 64> block{};
          if (row < down && col < across) {
            for (int k = 0; k < 64; ++k)
              block[static_cast<std::size_t>(k)] =
                  static_cast<std::int16_t>(coefficient(c, row, col, k));
          } else {
            block[0] = blocks.back()[0];
          }
          blocks.push_back(block);
        }
      }
    }
    std::vector<const std::int16_t*> pointers;
    for (const auto& block : blocks) pointers.push_back(block.data());
    sink.takeMcu(pointers.data(), static_cast<int>(pointers.size()));
  }
}

struct Case {
  const char* name;
  bool grey;
  std::uint32_t width, height;
  std::uint32_t stripeMcuRows;  // the last stripe takes what is left
  Coefficient coefficient;
};

// Stripes of two MCU rows in colour, of one in grey: the second is all large coefficients, the
// third sparse ones; the first has none.
template <bool kGrey>
int zeroLargeSparse(int c, std::uint32_t row, std::uint32_t col, int k) {
  const std::uint32_t stripe = mcuRowOf(c, row, kGrey) / (kGrey ? 1 : 2);
  if (stripe == 0) return k == 0 ? dcOf(c, row, col) : 0;
  return stripe == 1 ? large(c, row, col, k) : sparse(c, row, col, k);
}

// Each stripe starts with block rows of large coefficients, then sparse ones.
template <bool kGrey>
int largeThenSparse(int c, std::uint32_t row, std::uint32_t col, int k) {
  const std::uint32_t mcuRow = mcuRowOf(c, row, kGrey);
  return mcuRow % 3 == 0 ? large(c, row, col, k) : sparse(c, row, col, k);
}

// Sparse stripes between stripes whose blocks are all zero but their DC.
int zerosBetween(int c, std::uint32_t row, std::uint32_t col, int k) {
  if (mcuRowOf(c, row, false) % 3 != 2) return k == 0 ? dcOf(c, row, col) : 0;
  return sparse(c, row, col, k);
}

// The scans coded from each stripe's blocks, handed on as an encoder hands them, must be the
// scans of libjpeg's progressive file of the whole picture, from its first table to its end.
TEST(JpegProgressive, ScansCodedStripeByStripeAreLibjpegsOfTheWholePicture) {
  const Case cases[] = {
      {"correction bits alone through a whole stripe, carried into the next", false, 168, 96, 2,
       zeroLargeSparse<false>},
      {"correction bits alone through a whole stripe, carried into the next, grey", true, 168, 24,
       1, zeroLargeSparse<true>},
      {"correction bits alone at each stripe's start, past what may wait", false, 200, 150, 3,
       largeThenSparse<false>},
      {"correction bits alone at each stripe's start, past what may wait, grey", true, 200, 70, 3,
       largeThenSparse<true>},
      {"end-of-band runs through stripes with nothing to code", false, 97, 140, 1, zerosBetween},
      {"partial MCUs at the right and the bottom", false, 37, 53, 1, sparse},
  };
  for (const Case& c : cases) {
    const Bytes whole = progressiveFile(c.width, c.height, c.grey, c.coefficient);
    // libjpeg's scans: from the end of its frame header to its end marker.
    std::size_t at = 2;
    while (at + 3 < whole.size() && whole[at + 1] != 0xC2)
      at += 2 + (std::size_t{whole[at + 2]} << 8 | whole[at + 3]);
    ASSERT_LT(at + 3, whole.size()) << c.name;
    at += 2 + (std::size_t{whole[at + 2]} << 8 | whole[at + 3]);
    const Bytes expected(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end() - 2);

    const graphics::JpegOptions options{.progressive = true, .grayscale = c.grey};
    const graphics::join::ScanShape shape = graphics::join::ScanShapeOf(options);
    const std::uint32_t mcuRows = (c.height + shape.mcuHeight - 1) / shape.mcuHeight;
    const std::uint32_t stripes = (mcuRows + c.stripeMcuRows - 1) / c.stripeMcuRows;
    graphics::join::ProgressiveCoder coder(shape, c.width, c.height,
                                           graphics::join::StandardProgression(options), stripes);
    for (std::uint32_t j = 0; j < stripes; ++j) {
      const std::uint32_t first = j * c.stripeMcuRows;
      const std::uint32_t rows = std::min(c.stripeMcuRows, mcuRows - first);
      graphics::join::ProgressiveStripe blocks(coder, j, first, rows);
      for (std::uint32_t r = first; r < first + rows; ++r) {
        handOnMcuRow(blocks, c.width, c.height, c.grey, r, c.coefficient);
        ASSERT_TRUE(blocks.code(false)) << c.name << ", MCU row " << r;
      }
      ASSERT_TRUE(blocks.code(true)) << c.name << ", stripe " << j;
    }
    graphics::JpegBuffer scans;
    ASSERT_TRUE(coder.finish(3, scans)) << c.name;
    const Bytes ours(scans.data(), scans.data() + scans.size());
    const auto [a, b] = std::mismatch(ours.begin(), ours.end(), expected.begin(), expected.end());
    EXPECT_TRUE(a == ours.end() && b == expected.end())
        << c.name << ": byte " << a - ours.begin() << " of " << ours.size() << " differs ("
        << expected.size() << " in libjpeg's)";
  }
}

}  // namespace
