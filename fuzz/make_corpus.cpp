// Writes the fuzzers' seed corpus: BMP files of every bit count, header size, compression and
// row order (those the reader refuses included), cut-short copies of the readable ones, a few
// files at the edges of the limits, and JPEG files of the kinds the preview meets.
//
//   fuzz_make_corpus <folder>    writes <folder>/fuzz_bmp_reader, fuzz_convert, fuzz_jpeg_decode,
//                                fuzz_jpeg_stripes
//
// The output depends on nothing but this program, so running it again gives the same files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "support/BmpBuilder.h"
#include "support/LibjpegFile.h"

namespace {

using testsupport::BmpBuilder;
using testsupport::Rgb;
using Bytes = std::vector<std::uint8_t>;

namespace fs = std::filesystem;

void write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

constexpr std::int32_t kWidth = 5;  // odd: rows need padding, 4-bit rows end on half a byte
constexpr std::int32_t kHeight = 3;

std::vector<Rgb> palette(std::size_t entries) {
  std::vector<Rgb> out;
  for (std::size_t i = 0; i < entries; ++i)
    out.push_back({static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i),
                   static_cast<std::uint8_t>(i * 53)});
  return out;
}

// Uncompressed rows with a pattern that differs in every byte.
Bytes storedRows(int bits) {
  Bytes out;
  const std::size_t rowBytes = BmpBuilder::rowBytes(kWidth, bits);
  for (std::int32_t y = 0; y < kHeight; ++y)
    for (std::size_t i = 0; i < rowBytes; ++i)
      out.push_back(static_cast<std::uint8_t>(i * 37 + static_cast<std::size_t>(y) * 91 + 11));
  return out;
}

// Run-length data with every escape: runs, an absolute run with its pad byte, a delta, end of
// line and end of bitmap. RLE4 values hold two indices each.
Bytes runLength(bool nibbles) {
  const std::uint8_t a = nibbles ? 0x12 : 1, b = nibbles ? 0x34 : 2, c = nibbles ? 0x56 : 3;
  return {
      3, a, 0, 3, a, b, c, 0,  // row 0: a run of 3, an absolute run of 3 (+ pad)
      0, 0,                    // end of line
      0, 2, 2, 0, 2, b,        // row 1: a delta of 2 to the right, a run of 2
      0, 0,                    // end of line
      9, c,                    // row 2: a run longer than the row, clipped
      0, 1,                    // end of bitmap
  };
}

struct Kind {
  int bits;
  std::uint32_t compression;
};

const char* compressionName(std::uint32_t c) {
  switch (c) {
    case 0:
      return "rgb";
    case 1:
      return "rle8";
    case 2:
      return "rle4";
    default:
      return "bitfields";
  }
}

bool readable(int bits, std::uint32_t header, std::uint32_t compression, bool topDown) {
  if (header == 12) return compression == 0 && !topDown;
  switch (compression) {
    case 0:
      return true;
    case 1:
      return bits == 8 && !topDown;
    case 2:
      return bits == 4 && !topDown;
    default:
      return bits == 16 || bits == 32;
  }
}

BmpBuilder bmp(int bits, std::uint32_t header, std::uint32_t compression, bool topDown) {
  BmpBuilder b;
  b.width(kWidth).height(topDown ? -kHeight : kHeight).bits(static_cast<std::uint16_t>(bits));
  b.headerSize(header).compression(compression);
  if (bits <= 8) b.palette(palette(std::size_t{1} << bits));
  if (compression == 1 || compression == 2) {
    b.pixels(runLength(compression == 2));
  } else {
    b.pixels(storedRows(bits));
  }
  if (compression == 3) {
    if (bits == 16)
      b.masks(0xF800, 0x07E0, 0x001F);
    else
      b.masks(0x00FF0000, 0x0000FF00, 0x000000FF);
  }
  return b;
}

void writeBmps(const std::vector<fs::path>& folders) {
  auto put = [&](const std::string& name, const Bytes& bytes) {
    for (const auto& f : folders) write(f, name, bytes);
  };
  const int bitCounts[] = {1, 4, 8, 16, 24, 32};
  const std::uint32_t headers[] = {12, 40, 52, 56, 108, 124};
  for (int bits : bitCounts) {
    for (std::uint32_t header : headers) {
      for (std::uint32_t compression = 0; compression < 4; ++compression) {
        for (bool topDown : {false, true}) {
          if (header == 12 && (compression != 0 || topDown)) continue;  // no such core header
          const BmpBuilder b = bmp(bits, header, compression, topDown);
          const std::string name = "bits" + std::to_string(bits) + "-hdr" + std::to_string(header) +
                                   "-" + compressionName(compression) +
                                   (topDown ? "-topdown" : "-bottomup");
          const Bytes whole = b.build();
          put(name + ".bmp", whole);
          if (!readable(bits, header, compression, topDown)) continue;
          // Cut inside the info header, right after it (inside the masks or the colour table
          // when there are any), and halfway through the pixel data.
          const std::size_t head = b.headBytes();
          put(name + "-cut-header.bmp", Bytes(whole.begin(), whole.begin() + 14 + header / 2));
          put(name + "-cut-table.bmp",
              Bytes(whole.begin(),
                    whole.begin() +
                        static_cast<std::ptrdiff_t>(std::min<std::size_t>(head, 14 + header + 6))));
          put(name + "-cut-pixels.bmp",
              Bytes(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(head + (whole.size() - head) / 2)));
        }
      }
    }
  }

  // Masks that are not the usual ones, and masks wider than 8 bits.
  put("bits32-hdr40-bitfields-10bit.bmp",
      bmp(32, 40, 3, false).masks(0x3FF00000, 0x000FFC00, 0x000003FF).build());
  put("bits16-hdr56-bitfields-444.bmp",
      bmp(16, 56, 3, false).masks(0x0F00, 0x00F0, 0x000F).build());
  // Fields the reader is meant to ignore, or to take with care.
  put("bits24-wrong-bfsize-offbits.bmp", bmp(24, 40, 0, false).fileSizeField(7).offBits(9).build());
  put("bits24-sizeimage-zero.bmp", bmp(24, 40, 0, false).sizeImage(0).build());
  put("bits24-sizeimage-huge.bmp", bmp(24, 40, 0, false).sizeImage(0xFFFFFFF0u).build());
  put("bits8-clrused-3.bmp", bmp(8, 40, 0, false).palette(palette(3)).build());
  put("bits8-clrused-300.bmp", bmp(8, 40, 0, false).clrUsed(300).build());
  put("bits8-rle8-sizeimage-huge.bmp", bmp(8, 40, 1, false).sizeImage(0x7FFFFFFFu).build());
  put("planes-2.bmp", bmp(24, 40, 0, false).planes(2).build());
  put("not-bm.bmp", bmp(24, 40, 0, false).type('B', 'A').build());
  put("header-size-64.bmp", bmp(24, 64, 0, false).build());
  put("empty.bmp", {});
  put("ten-bytes.bmp", Bytes(10, 'B'));
  // The limits of the encoder: a header alone claims the picture, the file has nothing more.
  put("width-65500-height-1.bmp", BmpBuilder().width(65500).height(1).bits(24).pixels({}).build());
  put("width-65501-height-1.bmp", BmpBuilder().width(65501).height(1).bits(24).pixels({}).build());
  put("rle8-width-2000-height-2000.bmp",
      bmp(8, 40, 1, false).width(2000).height(2000).pixels({255, 7, 0, 2, 255, 255, 0, 1}).build());
  put("width-65500-height-65500.bmp",
      BmpBuilder().width(65500).height(65500).bits(32).pixels(Bytes(46, 1)).build());
}

// A picture with edges and gradients, so the coefficients are not all zero.
Bytes picture(int width, int height, int components) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        out.push_back(
            static_cast<std::uint8_t>(((x / 4 + y / 3) % 2) * 128 + x * 5 + y * 3 + c * 60));
  return out;
}

struct JpegKind {
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  bool progressive = false;
  bool optimize = false;
  unsigned restart = 0;
  int quality = 70;
};

Bytes jpeg(const JpegKind& kind, int width, int height) {
  const Bytes pixels = picture(width, height, kind.components);
  const std::size_t rowBytes =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(kind.components);
  return testsupport::LibjpegFile(
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), kind.components,
      kind.space,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_quality(&cinfo, kind.quality, TRUE);
        if (kind.progressive) jpeg_simple_progression(&cinfo);
        cinfo.optimize_coding = kind.optimize ? TRUE : FALSE;
        cinfo.restart_interval = kind.restart;
      },
      [&](std::uint32_t y, std::uint8_t* row) {
        std::memcpy(row, pixels.data() + std::size_t{y} * rowBytes, rowBytes);
      });
}

void writeJpegs(const fs::path& folder) {
  const int w = 19, h = 13;  // neither a multiple of the 16 x 16 block
  const Bytes baseline = jpeg({}, w, h);
  const Bytes progressive = jpeg({.progressive = true}, w, h);
  const Bytes grey = jpeg({.space = JCS_GRAYSCALE, .components = 1}, w, h);
  write(folder, "baseline.jpg", baseline);
  write(folder, "progressive.jpg", progressive);
  write(folder, "greyscale.jpg", grey);
  write(folder, "greyscale-progressive.jpg",
        jpeg({.space = JCS_GRAYSCALE, .components = 1, .progressive = true}, w, h));
  write(folder, "optimized-restarts.jpg", jpeg({.optimize = true, .restart = 1}, w, h));
  write(folder, "cmyk.jpg", jpeg({.space = JCS_CMYK, .components = 4}, 8, 8));
  write(folder, "one-pixel.jpg", jpeg({}, 1, 1));
  for (const auto& [name, bytes] :
       {std::pair{"baseline", &baseline}, std::pair{"progressive", &progressive},
        std::pair{"greyscale", &grey}}) {
    // Cut inside the tables and inside the scan data.
    write(folder, std::string(name) + "-cut-tables.jpg",
          Bytes(bytes->begin(), bytes->begin() + 100));
    write(
        folder, std::string(name) + "-cut-scan.jpg",
        Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(bytes->size() * 3 / 4)));
  }
  write(folder, "empty.jpg", {});
  write(folder, "soi-only.jpg", {0xFF, 0xD8});
  // One scan more than the decoder takes.
  write(folder, "too-many-scans.jpg", testsupport::RepeatedScanJpeg(8, 8, 501));
}

// Pictures for the stripes: sizes at and around MCU rows and columns, each row format, stripe
// and thread counts up to 16, noisy and flat content, and each option (see
// fuzz_jpeg_stripes.cpp for the bytes).
void writeStripePictures(const fs::path& folder) {
  struct Seed {
    std::uint32_t width, height, format, stripes, threads, grain, options;
  };
  // Options: 1 optimal tables, 2 progressive, 4 4:2:2, 8 4:4:4, 16 greyscale, 32 metadata.
  const Seed seeds[] = {
      {1, 1, 0, 1, 1, 0, 0},      {1, 17, 1, 2, 2, 0, 0},       {16, 32, 2, 2, 1, 1, 0},
      {17, 33, 3, 3, 3, 2, 0},    {40, 40, 0, 3, 2, 3, 0},      {333, 257, 1, 16, 16, 0, 0},
      {1023, 255, 2, 5, 4, 1, 0}, {8, 1023, 3, 16, 7, 3, 0},    {640, 400, 0, 7, 16, 2, 0},
      {97, 161, 1, 11, 3, 0, 0},  {1024, 256, 2, 16, 16, 0, 0}, {255, 17, 3, 2, 2, 1, 0},
      {333, 257, 0, 9, 4, 0, 1},  {8, 64, 1, 8, 8, 0, 17},      {1, 24, 2, 3, 3, 0, 16},
      {17, 9, 3, 2, 2, 2, 4},     {250, 130, 0, 16, 5, 1, 5},   {33, 41, 1, 5, 3, 0, 8},
      {511, 77, 2, 10, 10, 3, 9}, {97, 161, 3, 4, 4, 0, 33},    {200, 120, 0, 4, 4, 0, 2},
      {64, 64, 1, 3, 3, 1, 19},   {9, 300, 2, 16, 16, 0, 25},
  };
  std::uint32_t state = 12345;
  for (const Seed& seed : seeds) {
    Bytes bytes = {static_cast<std::uint8_t>((seed.width - 1) & 0xFF),
                   static_cast<std::uint8_t>((seed.width - 1) >> 8),
                   static_cast<std::uint8_t>((seed.height - 1) & 0xFF),
                   static_cast<std::uint8_t>((seed.height - 1) >> 8),
                   static_cast<std::uint8_t>(seed.format | (seed.stripes - 1) << 2),
                   static_cast<std::uint8_t>((seed.threads - 1) | seed.grain << 4),
                   static_cast<std::uint8_t>(seed.options)};
    for (int i = 0; i < 997; ++i) {
      state = state * 1664525u + 1013904223u;
      bytes.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    write(folder,
          std::to_string(seed.width) + "x" + std::to_string(seed.height) + "-format" +
              std::to_string(seed.format) + "-stripes" + std::to_string(seed.stripes) + "-threads" +
              std::to_string(seed.threads) + "-grain" + std::to_string(seed.grain) +
              (seed.options != 0 ? "-options" + std::to_string(seed.options) : ""),
          bytes);
  }
  // Flat: every sample the same, so every DC difference inside a stripe is zero.
  write(folder, "flat-300x300-stripes16", {0x2B, 0x01, 0x2B, 0x01, 15 << 2, 15, 0, 0x80});
  write(folder, "flat-300x300-stripes16-optimal-greyscale",
        {0x2B, 0x01, 0x2B, 0x01, 15 << 2, 15, 17, 0x80});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path bmpReader = root / "fuzz_bmp_reader", convert = root / "fuzz_convert",
                 jpegDecode = root / "fuzz_jpeg_decode", stripes = root / "fuzz_jpeg_stripes";
  for (const auto& f : {bmpReader, convert, jpegDecode, stripes}) fs::create_directories(f);
  writeBmps({bmpReader, convert});
  writeJpegs(jpegDecode);
  writeStripePictures(stripes);
  return 0;
}
