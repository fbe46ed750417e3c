/*
 * Turns the bytes of a BMP file into RGB rows, or into the message of the first check that fails.
 * OracleDecodeBmp reads the headers, the channel masks and the colour table in file order, moving
 * the offset pos past each, and only then judges dimensions, depth and compression. The order of
 * the checks therefore decides which error a file with several faults gets. Pixels then come from
 * a run-length pass that fills a buffer of indices, or from a direct read of each pixel's bits.
 * Pixel data that ends early is not an error.
 */
#pragma once
// An independent BMP decoder for the tests and the fuzz targets: the whole file to the whole
// picture, written straight from the format, one pixel at a time, sharing no code with the
// reader. It is slow and holds the picture, which is what an oracle may do; callers keep its
// inputs small. It says which error the reader must give as the message text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// On an error the size stays 0 by 0 and rgb stays empty. Otherwise height is the row count,
// positive even when the file stores a negative one.
struct OraclePicture {
  std::string error;  // empty, "Stream read error" or "Bitmap image is not valid"
  std::int64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // red, green, blue, top row first
};

namespace oracle_detail {

// Little-endian: the highest byte is taken first and shifted up by the later ones. There is no
// bounds check, so callers compare the file size first.
inline std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// A channel's value widened to 8 bits: its top 8 bits when wider, else its bits repeated.
inline std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // Without this return the search for the lowest set bit would never end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  // The limit of 32 matters for a mask that reaches bit 31, where one more step would shift by the
  // full width of the type.
  int bits = 0;
  while (shift + bits < 32 && ((mask >> (shift + bits)) & 1) != 0) ++bits;
  std::uint32_t v = (pixel & mask) >> shift;
  if (bits > 8) {
    v >>= bits - 8;
    bits = 8;
  }
  std::uint32_t out = 0;
  // For example, the 5-bit value 10110 becomes 10110101, so 22 widens to 181, and all ones always
  // widen to 255.
  for (int i = 0; i < 8; ++i) {
    // Bit 7 - i of the result is bit (bits - 1 - i % bits) of the value.
    const int from = bits - 1 - i % bits;
    out |= ((v >> from) & 1) << (7 - i);
  }
  return static_cast<std::uint8_t>(out);
}

inline bool contiguous(std::uint32_t mask) {
  if (mask == 0) return false;
  while ((mask & 1) == 0) mask >>= 1;
  // Adding 1 to an unbroken run of ones carries past all of them, so 0111 & 1000 is 0, while a gap
  // leaves a bit: 0101 & 0110 is 0100.
  return (mask & (mask + 1)) == 0;
}

}  // namespace oracle_detail

inline OraclePicture OracleDecodeBmp(std::span<const std::uint8_t> file) {
  using namespace oracle_detail;
  OraclePicture out;
  const std::string readError = "Stream read error", invalid = "Bitmap image is not valid";
  // An empty file is an empty picture with no error, unlike a file of 1 to 13 bytes, which is a
  // read error.
  if (file.empty()) return out;
  auto fail = [&](const std::string& message) {
    out = OraclePicture{};
    out.error = message;
    return out;
  };
  const std::uint64_t size = file.size();
  if (size < 14) return fail(readError);
  if (file[0] != 'B' || file[1] != 'M') return fail(invalid);
  if (size < 18) return fail(readError);
  const std::uint32_t headerSize = le(file, 14, 4);
  const bool core = headerSize == 12;
  if (!core && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124)
    return fail(invalid);
  if (size < 14 + std::uint64_t{headerSize}) return fail(readError);
  const std::size_t h = 14;
  std::int64_t width, height;
  std::uint32_t planes, bits, compression = 0, sizeImage = 0, clrUsed = 0;
  if (core) {
    width = le(file, h + 4, 2);
    height = le(file, h + 6, 2);
    planes = le(file, h + 8, 2);
    bits = le(file, h + 10, 2);
  } else {
    // The cast to a signed 32-bit type comes before the widening, so that a negative height keeps
    // its sign.
    width = static_cast<std::int32_t>(le(file, h + 4, 4));
    height = static_cast<std::int32_t>(le(file, h + 8, 4));
    planes = le(file, h + 12, 2);
    bits = le(file, h + 14, 2);
    compression = le(file, h + 16, 4);
    sizeImage = le(file, h + 20, 4);
    clrUsed = le(file, h + 32, 4);
  }
  if (planes != 1) return fail(invalid);
  std::uint64_t pos = 14 + std::uint64_t{headerSize};

  std::array<std::uint32_t, 3> masks{0x7C00, 0x03E0, 0x001F};
  const bool fields = compression == 3 && (bits == 16 || bits == 32);
  if (fields) {
    // Longer headers hold the masks inside themselves at this offset; after a 40-byte header they
    // follow it, and pos must step over them.
    std::uint64_t at = h + 40;
    if (headerSize == 40) {
      if (size < pos + 12) return fail(readError);
      at = pos;
      pos += 12;
    }
    for (int c = 0; c < 3; ++c) masks[c] = le(file, static_cast<std::size_t>(at + 4 * c), 4);
  } else if (bits == 32) {
    masks = {0xFF0000, 0xFF00, 0xFF};
  }

  // A stated count wins at every depth, so a table in a 16, 24 or 32-bit file is skipped too.
  const std::uint64_t entries = clrUsed != 0 ? clrUsed
                                : bits == 1  ? 2
                                : bits == 4  ? 16
                                : bits == 8  ? 256
                                             : 0;
  const std::uint64_t entryBytes = core ? 3 : 4;
  // pos never exceeds size here, so the subtraction cannot wrap. A count above 256 is rejected
  // only later, so a file too short for its table gives the read error first.
  if (size - pos < entries * entryBytes) return fail(readError);
  std::vector<std::array<std::uint8_t, 3>> table;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(entries, 256); ++i) {
    const std::size_t e = static_cast<std::size_t>(pos + i * entryBytes);
    table.push_back({file[e + 2], file[e + 1], file[e]});
  }
  pos += entries * entryBytes;

  const bool rle = compression == 1 || compression == 2;
  const bool known = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (width <= 0 || height == 0 || height == INT32_MIN || !known || compression > 3 ||
      (compression == 3 && !fields) || (compression == 1 && bits != 8) ||
      (compression == 2 && bits != 4) || (rle && height < 0) || clrUsed > 256 ||
      (fields && !(contiguous(masks[0]) && contiguous(masks[1]) && contiguous(masks[2]))))
    return fail(invalid);

  const bool topDown = height < 0;
  const std::int64_t rows = topDown ? -height : height;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 is 4, so 16
  // bytes.
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  std::uint64_t expected = sizeImage != 0 ? sizeImage : rowBytes * static_cast<std::uint64_t>(rows);
  if (!rle) expected = std::min(expected, rowBytes * static_cast<std::uint64_t>(rows));
  const std::uint64_t count = std::min<std::uint64_t>(expected, size - std::min(size, pos));
  const std::span<const std::uint8_t> data =
      file.subspan(static_cast<std::size_t>(std::min(size, pos)), static_cast<std::size_t>(count));

  out.width = width;
  out.height = rows;
  out.rgb.assign(static_cast<std::size_t>(width * rows * 3), 0);
  // A table may be shorter than the depth allows; indices beyond it give black.
  auto colour = [&](std::uint32_t index) {
    return index < table.size() ? table[index] : std::array<std::uint8_t, 3>{0, 0, 0};
  };
  auto put = [&](std::int64_t x, std::int64_t y, std::array<std::uint8_t, 3> c) {
    std::copy(c.begin(), c.end(), out.rgb.begin() + (y * width + x) * 3);
  };

  if (rle) {
    // Indices in file order (bottom row first); every run clipped to its row, every delta to
    // the picture, skipped pixels index 0.
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width * rows), 0);
    const bool nibbles = compression == 2;
    std::int64_t x = 0, y = 0;
    std::size_t i = 0;
    auto set = [&](std::uint8_t v) {
      if (x < width) indices[static_cast<std::size_t>(y * width + x)] = v;
      x = std::min(x + 1, width);
    };
    while (i + 1 < data.size()) {
      const std::uint8_t a = data[i], b = data[i + 1];
      i += 2;
      if (a != 0) {
        // In the 4-bit form the two nibbles alternate, high first: a count of 5 with 0x12 sets 1,
        // 2, 1, 2, 1.
        for (int k = 0; k < a; ++k) set(nibbles ? (k % 2 == 0 ? b >> 4 : b & 0xF) : b);
      } else if (b == 0) {
        x = 0;
        if (++y >= rows) break;
      } else if (b == 1) {
        break;
      } else if (b == 2) {
        if (i + 1 >= data.size()) break;
        x = std::min(x + data[i], width);
        y += data[i + 1];
        i += 2;
        // Leaving here keeps y below rows, which set relies on because it checks only x.
        if (y >= rows) break;
      } else {
        const std::size_t bytes = nibbles ? (b + 1u) / 2 : b;
        for (int k = 0; k < b; ++k) {
          const std::size_t at =
              i + (nibbles ? static_cast<std::size_t>(k / 2) : static_cast<std::size_t>(k));
          // A literal run cut short still sets the pixels whose bytes are present.
          if (at >= data.size()) break;
          set(nibbles ? (k % 2 == 0 ? data[at] >> 4 : data[at] & 0xF) : data[at]);
        }
        if (i + bytes > data.size()) break;
        // Literal runs are padded to an even length: 5 nibbles take 3 bytes and 1 of padding.
        i += bytes + (bytes & 1);
      }
    }
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < width; ++c)
        put(c, rows - 1 - r, colour(indices[static_cast<std::size_t>(r * width + c)]));
    return out;
  }

  auto byteAt = [&](std::uint64_t at) -> std::uint32_t { return at < data.size() ? data[at] : 0; };
  for (std::int64_t y = 0; y < rows; ++y) {
    const std::uint64_t row = static_cast<std::uint64_t>(topDown ? y : rows - 1 - y) * rowBytes;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::uint64_t bit = static_cast<std::uint64_t>(x) * bits;
      const std::uint64_t at = row + bit / 8;
      if (bits < 8) {
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 starts at bit 12, so the
        // shift is 0 and the low nibble of the second byte is used.
        const std::uint32_t shift = 8 - bits - static_cast<std::uint32_t>(bit % 8);
        put(x, y, colour((byteAt(at) >> shift) & ((1u << bits) - 1)));
      } else if (bits == 8) {
        put(x, y, colour(byteAt(at)));
      } else if (bits == 24) {
        put(x, y,
            {static_cast<std::uint8_t>(byteAt(at + 2)), static_cast<std::uint8_t>(byteAt(at + 1)),
             static_cast<std::uint8_t>(byteAt(at))});
      } else {
        std::uint32_t pixel = 0;
        // Built through byteAt instead of le, so bytes missing from the end count as 0.
        for (std::uint32_t k = bits / 8; k-- > 0;) pixel = (pixel << 8) | byteAt(at + k);
        put(x, y, {channel(pixel, masks[0]), channel(pixel, masks[1]), channel(pixel, masks[2])});
      }
    }
  }
  return out;
}

}  // namespace testsupport
