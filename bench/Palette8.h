#pragma once
// What the plainest converters of 8-bit palette files (bench_plain, bench_floor8) share: the
// head of a file read the simplest way, the one walk that notes where each run-length row's
// codes begin, and the making of a row of words r, g, b, x straight from the file's bytes (a
// run is a fill of one word, an absolute run a lookup a byte).
//
// Bench tools, not a converter: they take BMP files with a 40-byte header as bench_make_inputs
// writes them, and refuse what they do not handle (deltas in run-length data, among others)
// rather than decoding it in full. `fail` says why and ends the program.

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

[[noreturn]] void fail(const char* what);

inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

struct Palette8File {
  std::size_t w = 0, h = 0;
  std::size_t stride = 0;         // of an uncompressed row
  std::uint32_t compression = 0;  // 0 uncompressed, 1 RLE8
  const std::uint8_t* data = nullptr;
  std::size_t dataSize = 0;
  std::uint32_t words[256] = {};    // the palette in memory order; entries past the table black
  std::vector<std::size_t> starts;  // RLE8: where each stored row's codes begin
};

// The head of the file's `fileSize` bytes at `file`, which must outlive the result.
inline Palette8File ReadPalette8(const std::uint8_t* file, std::size_t fileSize) {
  if (fileSize < 54 || file[0] != 'B' || file[1] != 'M' || le32(file + 14) != 40)
    fail("not a BMP file with a 40-byte header");
  const std::uint32_t offset = le32(file + 10);
  const auto width = static_cast<std::int32_t>(le32(file + 18));
  const auto height = static_cast<std::int32_t>(le32(file + 22));
  const unsigned bits = file[28] | (file[29] << 8);
  const std::uint32_t compression = le32(file + 30);
  const std::uint32_t used = le32(file + 46);
  const std::uint32_t entries = used == 0 || used > 256 ? 256 : used;
  if (bits != 8 || (compression != 0 && compression != 1) || width <= 0 || height <= 0 ||
      width > 65500 || height > 65500 || offset > fileSize || 54 + 4 * entries > offset)
    fail("not a bottom-up 8-bit palette file, uncompressed or RLE8");
  Palette8File f;
  f.w = static_cast<std::size_t>(width);
  f.h = static_cast<std::size_t>(height);
  f.stride = (f.w + 3) & ~std::size_t{3};
  f.compression = compression;
  f.data = file + offset;
  f.dataSize = fileSize - offset;
  if (compression == 0 && f.stride * f.h > f.dataSize) fail("the pixel data is cut short");
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint8_t rgbx[4] = {0, 0, 0, 0xFF};
    if (i < entries) {
      const std::uint8_t* e = file + 54 + 4 * i;
      rgbx[0] = e[2], rgbx[1] = e[1], rgbx[2] = e[0];
    }
    std::memcpy(&f.words[i], rgbx, 4);
  }
  return f;
}

// Fills f.starts: one walk over the run-length codes, the plainest there is.
inline void FindRowStarts(Palette8File& f) {
  const std::size_t w = f.w, h = f.h;
  const std::uint8_t* data = f.data;
  f.starts.assign(h, f.dataSize);  // a row no code reaches has no codes
  f.starts[0] = 0;
  std::size_t p = 0, x = 0, y = 0;
  while (p + 1 < f.dataSize && y < h) {
    const unsigned a = data[p], b = data[p + 1];
    if (a != 0) {
      x += a < w - x ? a : w - x;
      p += 2;
    } else if (b == 0) {
      p += 2;
      x = 0;
      if (++y < h) f.starts[y] = p;
    } else if (b == 1) {
      break;
    } else if (b == 2) {
      fail("run-length data with a delta");
    } else {
      if (p + 2 + b > f.dataSize) fail("the pixel data is cut short");
      x += b < w - x ? b : w - x;
      p += 2 + b + (b & 1);
    }
  }
}

// Picture row `top` (0 is the top) as words, from the stored row or, for run-length data, from
// its codes (FindRowStarts first).
inline void MakeRow(const Palette8File& f, std::size_t top, std::uint32_t* out) {
  const std::size_t w = f.w;
  const std::uint8_t* data = f.data;
  const std::size_t y = f.h - 1 - top;  // stored rows run from the bottom up
  if (f.compression == 0) {
    const std::uint8_t* row = data + y * f.stride;
    for (std::size_t x = 0; x < w; ++x) out[x] = f.words[row[x]];
    return;
  }
  std::size_t p = f.starts[y], x = 0;
  while (p + 1 < f.dataSize && x < w) {
    const unsigned a = data[p], b = data[p + 1];
    if (a != 0) {
      const std::size_t n = a < w - x ? a : w - x;
      const std::uint32_t word = f.words[b];
      for (std::size_t i = 0; i < n; ++i) out[x + i] = word;
      x += n;
      p += 2;
    } else if (b < 3) {
      break;  // end of line or bitmap (deltas were refused by FindRowStarts)
    } else {
      const std::size_t n = b < w - x ? b : w - x;
      for (std::size_t i = 0; i < n; ++i) out[x + i] = f.words[data[p + 2 + i]];
      x += n;
      p += 2 + b + (b & 1);
    }
  }
  for (; x < w; ++x) out[x] = f.words[0];
}

}  // namespace bench
