#pragma once
// The first phase of reading a BMP file: its headers, the bit-field masks and the colour table,
// read strictly in file order and checked, and every size worked out in 64 bits. Nothing is
// read past the bytes given, and nothing is allocated from what a header claims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sys {
class InputFile;
}

namespace graphics {

enum class BmpCompression : std::uint32_t { Rgb = 0, Rle8 = 1, Rle4 = 2, Bitfields = 3 };

struct RgbColour {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct BmpLayout {
  std::int32_t width = 0;   // pixels; 0 only for the empty (zero-byte) file
  std::int32_t height = 0;  // rows: the absolute value of the header's height
  bool topDown = false;     // rows stored top row first (negative height)
  std::uint16_t bitCount = 0;
  BmpCompression compression = BmpCompression::Rgb;
  std::array<std::uint32_t, 3> masks{};  // red, green, blue; bit fields only
  std::uint32_t paletteSize = 0;         // colour-table entries read, at most 256
  std::array<RgbColour, 256> palette{};  // entries past paletteSize are black
  std::uint64_t pixelOffset = 0;         // where the pixel data starts: right after the table
  std::uint64_t rowBytes = 0;            // bytes of one stored uncompressed row
  std::uint64_t pixelBytes = 0;          // K: bytes of pixel data read, min(S, bytes left)
  // What a conversion may keep besides the pixels: the header's resolution in pixels per metre
  // (0 after a core header), and where an ICC profile embedded in a version 5 header lies in
  // the file (size 0: none, or one the file does not hold whole).
  std::int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
  std::uint64_t profileOffset = 0, profileSize = 0;

  bool empty() const noexcept { return width == 0 || height == 0; }
  bool runLength() const noexcept {
    return compression == BmpCompression::Rle8 || compression == BmpCompression::Rle4;
  }
};

// Where a BMP file's bytes come from: a file opened for reading, or bytes in memory. Reading at
// an offset is all the reader needs, and it may be done from several threads at once.
class BmpInput {
 public:
  BmpInput(const sys::InputFile& file) noexcept : file_(&file) {}  // NOLINT: either is an input
  BmpInput(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}  // NOLINT
  std::uint64_t size() const noexcept;
  // Reads up to `count` bytes from `offset`; fewer only where the input ends. Throws
  // sys::StreamReadError on an I/O error.
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const;

 private:
  const sys::InputFile* file_ = nullptr;
  std::span<const std::uint8_t> bytes_;
};

// Every header, mask block and colour table this reader keeps fits in this many bytes.
inline constexpr std::size_t kBmpHeadBytes = 14 + 124 + 12 + 256 * 4;

// Phase one. `head` is the file's first min(fileSize, kBmpHeadBytes) bytes. A zero-byte file
// gives the empty layout. Throws sys::StreamReadError or sys::InvalidBitmapError.
BmpLayout ReadBmpLayout(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// The same, reading the head from the input.
BmpLayout ReadBmpLayout(const BmpInput& input);

// The ICC profile the layout found embedded, read from the input; empty when there is none, or
// when the input no longer holds all of it. A linked profile (a file name) is never opened.
// Throws sys::StreamReadError on an I/O error.
std::vector<std::uint8_t> ReadBmpIccProfile(const BmpLayout& layout, const BmpInput& input);

}  // namespace graphics
