// Writes the benchmark inputs: photo-like pictures (smooth gradients, texture and fine noise,
// the way a camera picture compresses, not random bytes) in each BMP kind, a PPM of the same
// picture for tjbench and cjpeg, a 16 x 16 picture, and a folder of many small different
// pictures.
//
//   bench_make_inputs OUTDIR [WIDTH HEIGHT] [SMALL_COUNT]

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/BmpBuilder.h"

namespace {

// Builds a synthetic picture in memory as packed RGB and stores it in several encodings, so that
// converters can be timed on the same content. makePicture supplies the pixels; the 24-, 32- and
// 16-bit writers pass a per-pixel packing function to rows, while the two 8-bit writers first go
// through indices and share cubePalette. Their bytes go through bmp for the header and end in
// save, which ends the program on a failed write. main also writes PPM files holding the colours
// left after the 16-bit and 8-bit reductions.
struct Picture {
  int w, h;
  std::vector<std::uint8_t> rgb;  // top row first
};

// The result depends on the arguments alone: unsigned arithmetic wraps, so a seed gives the same
// noise sequence on each run. The seed also sets the texture's wavelengths; seed 1 gives 41 pixels
// across and 56 rows down.
Picture makePicture(int w, int h, std::uint32_t seed) {
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::uint32_t state = seed * 2654435761u + 1;
  const double fx = 6.2831853 / (40.0 + seed % 17), fy = 6.2831853 / (55.0 + seed % 13);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      // Takes the generator's top eight bits, since the low bits of such a generator repeat with
      // short periods. The remainder runs from 0 to 16, so the noise is -8 to 8, and the three
      // channels of a pixel share it.
      const int noise = static_cast<int>((state >> 24) % 17) - 8;
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      const double texture =
          18.0 * std::sin(x * fx + 3.0 * std::sin(y * fy)) * std::cos(y * fy * 0.7);
      const double base[3] = {40 + 150 * u + 30 * v, 70 + 120 * v * (1 - u) + 40 * u,
                              120 + 90 * (1 - v) - 40 * u};
      for (int c = 0; c < 3; ++c) {
        int value = static_cast<int>(base[c] + texture * (c == 1 ? 1.0 : 0.6)) + noise;
        p.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<std::uint8_t>(value < 0     ? 0
                                      : value > 255 ? 255
                                                    : value);
      }
    }
  }
  return p;
}

void save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

std::size_t stride(int w, int bits) {
  return testsupport::BmpBuilder::rowBytes(w, bits);
}

// A 40-byte info header over the stored rows (or codes) given.
testsupport::BmpBuilder bmp(int w, int h, int bits, std::uint32_t compression,
                            std::vector<std::uint8_t> pixels) {
  testsupport::BmpBuilder b;
  b.width(w).height(h).bits(static_cast<std::uint16_t>(bits)).compression(compression);
  b.pixels(std::move(pixels));
  return b;
}

// Stored rows, bottom row first unless topDown.
template <typename Pixel>
std::vector<std::uint8_t> rows(const Picture& p, int bits, bool topDown, Pixel pixel) {
  const std::size_t rowBytes = stride(p.w, bits);
  // Zero-filled, so padding bytes after a row's last pixel stay 0; the pixel function writes only
  // the bytes of its own x.
  std::vector<std::uint8_t> out(rowBytes * p.h);
  for (int i = 0; i < p.h; ++i) {
    const int y = topDown ? i : p.h - 1 - i;
    std::uint8_t* row = out.data() + rowBytes * i;
    for (int x = 0; x < p.w; ++x)
      pixel(&p.rgb[(static_cast<std::size_t>(y) * p.w + x) * 3], x, row);
  }
  return out;
}

void write24(const Picture& p, const std::string& path, bool topDown) {
  auto px = rows(p, 24, topDown, [](const std::uint8_t* c, int x, std::uint8_t* row) {
    row[x * 3] = c[2];
    row[x * 3 + 1] = c[1];
    row[x * 3 + 2] = c[0];
  });
  // A negative height is how a BMP header marks rows stored from the top, so the sign must agree
  // with the order given to rows.
  save(path, bmp(p.w, topDown ? -p.h : p.h, 24, 0, std::move(px)).build());
}

void write32(const Picture& p, const std::string& path) {
  auto px = rows(p, 32, false, [](const std::uint8_t* c, int x, std::uint8_t* row) {
    row[x * 4] = c[2];
    row[x * 4 + 1] = c[1];
    row[x * 4 + 2] = c[0];
    row[x * 4 + 3] = 0xFF;
  });
  save(path, bmp(p.w, p.h, 32, 0, std::move(px)).build());
}

void write16(const Picture& p, const std::string& path) {
  auto px = rows(p, 16, false, [](const std::uint8_t* c, int x, std::uint8_t* row) {
    // Packs 5, 6 and 5 bits. Colour 200, 100, 50 becomes 25, 25, 6, which gives 0xCB26, stored low
    // byte first as 26 CB.
    const std::uint32_t v = ((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3);
    row[x * 2] = v & 0xFF;
    row[x * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
  });
  // Compression 3 means that masks describe the channels; these three must match the shifts above.
  save(path, bmp(p.w, p.h, 16, 3, std::move(px)).masks(0xF800, 0x07E0, 0x001F).build());
}

// 8-bit: a 6 x 7 x 6 colour cube, ordered-dithered.
std::uint8_t cubeIndex(const std::uint8_t* c, int x, int y) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  // The threshold lies between 1/32 and 31/32, so truncation rounds up in a share of the pixels
  // that follows the fraction. Red 128 scales to 2.51: threshold 1/32 gives level 2, 17/32 gives
  // level 3.
  const double d = (bayer[y & 3][x & 3] + 0.5) / 16.0;
  const int r = static_cast<int>(c[0] * 5 / 255.0 + d), g = static_cast<int>(c[1] * 6 / 255.0 + d),
            b = static_cast<int>(c[2] * 5 / 255.0 + d);
  // The largest index is 5 * 42 + 6 * 6 + 5 = 251, so entries 252 to 255 are not used by pixels.
  return static_cast<std::uint8_t>((r > 5 ? 5 : r) * 42 + (g > 6 ? 6 : g) * 6 + (b > 5 ? 5 : b));
}

std::vector<testsupport::Rgb> cubePalette() {
  std::vector<testsupport::Rgb> t;
  for (int i = 0; i < 256; ++i) {
    // Must undo cubeIndex's packing: index 142 gives r 3, g 2, b 4, and 3 * 42 + 2 * 6 + 4 is 142
    // again.
    const int r = i / 42, g = (i / 6) % 7, b = i % 6;
    t.push_back({static_cast<std::uint8_t>(i < 252 ? r * 51 : 0),
                 static_cast<std::uint8_t>(i < 252 ? g * 42 : 0),
                 static_cast<std::uint8_t>(i < 252 ? b * 51 : 0)});
  }
  return t;
}

std::vector<std::uint8_t> indices(const Picture& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.w) * p.h);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      out[static_cast<std::size_t>(y) * p.w + x] =
          cubeIndex(&p.rgb[(static_cast<std::size_t>(y) * p.w + x) * 3], x, y);
  return out;
}

void write8(const Picture& p, const std::string& path) {
  const auto idx = indices(p);
  const std::size_t rowBytes = stride(p.w, 8);
  std::vector<std::uint8_t> px(rowBytes * p.h);
  for (int i = 0; i < p.h; ++i)
    for (int x = 0; x < p.w; ++x)
      px[rowBytes * i + x] = idx[static_cast<std::size_t>(p.h - 1 - i) * p.w + x];
  save(path, bmp(p.w, p.h, 8, 0, std::move(px)).palette(cubePalette()).build());
}

// RLE8: runs where neighbours repeat, absolute runs elsewhere.
void writeRle8(const Picture& p, const std::string& path) {
  const auto idx = indices(p);
  std::vector<std::uint8_t> px;
  for (int i = 0; i < p.h; ++i) {
    const std::uint8_t* row = &idx[static_cast<std::size_t>(p.h - 1 - i) * p.w];
    int x = 0;
    while (x < p.w) {
      int run = 1;
      while (x + run < p.w && run < 255 && row[x + run] == row[x]) ++run;
      // The last one or two pixels of a row must go out as runs, because an absolute run cannot be
      // shorter than 3.
      if (run >= 3 || p.w - x < 3) {
        px.push_back(static_cast<std::uint8_t>(run));
        px.push_back(row[x]);
        x += run;
        continue;
      }
      int lit = 0;
      while (x + lit < p.w && lit < 255) {
        // Stops before three equal pixels, which are cheaper as a run: 1 2 3 4 4 4 becomes 00 03
        // 01 02 03 00, then 03 04.
        if (x + lit + 2 < p.w && row[x + lit] == row[x + lit + 1] &&
            row[x + lit] == row[x + lit + 2])
          break;
        ++lit;
      }
      // After a zero byte, the values 0, 1 and 2 mean end of line, end of bitmap and delta, not a
      // count. A shorter stretch therefore sends one pixel as a run of one and looks again from
      // the next.
      if (lit < 3) {
        px.push_back(1);
        px.push_back(row[x]);
        x += 1;
        continue;
      }
      px.push_back(0);
      px.push_back(static_cast<std::uint8_t>(lit));
      px.insert(px.end(), row + x, row + x + lit);
      // Absolute runs are padded to an even length, which the count leaves out; readers skip the
      // extra byte.
      if (lit & 1) px.push_back(0);
      x += lit;
    }
    px.push_back(0);
    // The top row, stored last, closes with end of bitmap in place of end of line.
    px.push_back(i + 1 == p.h ? 1 : 0);
  }
  save(path, bmp(p.w, p.h, 8, 1, std::move(px)).palette(cubePalette()).build());
}

void writePpm(const Picture& p, const std::string& path) {
  std::string head = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
  std::vector<std::uint8_t> file(head.begin(), head.end());
  file.insert(file.end(), p.rgb.begin(), p.rgb.end());
  save(path, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [WIDTH HEIGHT] [SMALL_COUNT]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  // Width and height count only as a pair; a width alone leaves both defaults.
  const int w = argc > 3 ? std::atoi(argv[2]) : 4000, h = argc > 3 ? std::atoi(argv[3]) : 3000;
  const int small = argc > 4 ? std::atoi(argv[4]) : 200;
  std::filesystem::create_directories(out);
  const Picture photo = makePicture(w, h, 1);
  writePpm(photo, out + "/photo.ppm");
  write24(photo, out + "/photo24.bmp", false);
  write24(photo, out + "/photo24-topdown.bmp", true);
  write32(photo, out + "/photo32.bmp");
  write16(photo, out + "/photo16.bmp");
  write8(photo, out + "/photo8.bmp");
  // The pictures the 16-bit and 8-bit files hold, for the encoder-only anchor.
  Picture p16 = photo, p8 = photo;
  for (std::size_t i = 0; i < photo.rgb.size(); i += 3) {
    const std::uint8_t* c = &photo.rgb[i];
    const int r = c[0] >> 3, g = c[1] >> 2, b = c[2] >> 3;
    // Repeats the high bits in the low ones so that full scale stays full: 31 becomes 255, and 25
    // becomes 200 | 6 = 206.
    p16.rgb[i] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    p16.rgb[i + 1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    p16.rgb[i + 2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
  }
  const auto idx = indices(photo);
  const auto pal = cubePalette();
  for (std::size_t i = 0; i < idx.size(); ++i) {
    p8.rgb[i * 3] = pal[idx[i]].r;
    p8.rgb[i * 3 + 1] = pal[idx[i]].g;
    p8.rgb[i * 3 + 2] = pal[idx[i]].b;
  }
  writePpm(p16, out + "/photo16.ppm");
  writePpm(p8, out + "/photo8.ppm");
  writeRle8(photo, out + "/photo8-rle.bmp");
  // A tiny picture: what previewing any picture is held against.
  write24(makePicture(16, 16, 3), out + "/tiny16.bmp", false);
  const std::string folder = out + "/small";
  ::mkdir(folder.c_str(), 0755);
  for (int i = 0; i < small; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/small/s%03d.bmp", i);
    // Seeds start at 2, so no small picture shares the photo's seed of 1.
    write24(makePicture(640, 480, static_cast<std::uint32_t>(i + 2)), out + name, false);
  }
  return 0;
}
