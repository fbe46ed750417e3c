#pragma once
// The BMP reader. Two phases: ReadBmpLayout() reads and checks the headers, the bit-field masks
// and the colour table and works out every size in 64 bits; only then are buffers made, sized
// from the layout. Nothing is read past the bytes given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

  bool empty() const noexcept { return width == 0 || height == 0; }
  bool runLength() const noexcept {
    return compression == BmpCompression::Rle8 || compression == BmpCompression::Rle4;
  }
};

// Every header, mask block and colour table this reader accepts fits in this many bytes.
inline constexpr std::size_t kBmpHeadBytes = 14 + 124 + 12 + 256 * 4;

// Phase one. `head` is the file's first min(fileSize, kBmpHeadBytes) bytes. A zero-byte file
// gives the empty layout. Throws sys::StreamReadError or sys::InvalidBitmapError.
BmpLayout ReadBmpLayout(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// The same for a whole file held in memory.
inline BmpLayout ReadBmpLayoutOf(std::span<const std::uint8_t> file) {
  return ReadBmpLayout(file.first(file.size() < kBmpHeadBytes ? file.size() : kBmpHeadBytes),
                       file.size());
}

// How the stored rows of a layout become pixels.
class BmpRowConverter {
 public:
  explicit BmpRowConverter(const BmpLayout& layout);
  // Bytes of one stored row: rowBytes for uncompressed data, width for run-length data (one
  // palette index per pixel).
  std::uint64_t storedRowBytes() const noexcept { return storedRowBytes_; }
  // Turns one stored row into width pixels of red, green, blue (3 bytes each).
  void toRgb(const std::uint8_t* stored, std::uint8_t* rgb) const;
  // The same pixels as red, green, blue and a fourth byte of 255: one 32-bit store a pixel,
  // which is what the palette and 16-bit kinds are fastest at. Only where prefersRgbx().
  void toRgbx(const std::uint8_t* stored, std::uint8_t* rgbx) const;
  bool prefersRgbx() const noexcept {
    return kind_ == Kind::Index1 || kind_ == Kind::Index4 || kind_ == Kind::Index8 ||
           kind_ == Kind::Fields16;
  }

 private:
  // How one stored row is laid out; chosen once, so the per-row loops carry no tests per pixel.
  enum class Kind : std::uint8_t {
    None,
    Index1,
    Index4,
    Index8,
    Fields16,
    Fields32,
    Bgr24,
    Bgrx32
  };

  // Everything toRgb() needs is copied here: the converter does not keep the layout.
  std::uint32_t width_ = 0;
  Kind kind_ = Kind::None;
  std::uint64_t storedRowBytes_ = 0;
  // The colour table as red, green, blue; entries past the table stay black.
  std::array<std::array<std::uint8_t, 3>, 256> palette_{};
  // Bit fields as (shift, width) per channel, worked out once; widths above 8 keep the top 8.
  std::array<std::uint8_t, 3> shift_{}, bits_{};
  // Each channel's values widened to 8 bits by repeating their bits.
  std::array<std::array<std::uint8_t, 256>, 3> widen_{};
  // For toRgbx: the colour table as words, and 16-bit pixels' words by low and high byte.
  std::array<std::uint32_t, 256> paletteWords_{};
  std::array<std::uint32_t, 256> low16_{}, high16_{};
  // 16-bit fields per channel as shift, mask, multiplier, last shift (see Bmp.cpp), when that
  // widening agrees with widen_.
  std::array<std::array<std::uint32_t, 4>, 3> fields_{};
  bool fieldsByMultiply_ = false;
  // The colour table again as three planes of 256 bytes: red, green, blue.
  std::array<std::uint8_t, 768> planes_{};
};

// Decodes run-length pixel data into one index byte per pixel. `indices` holds
// width x height bytes, already zero, rows in the file's order (bottom row first); every run is
// clipped to its row and every delta to the image, and skipped pixels keep index 0.
void DecodeBmpRunLength(const BmpLayout& layout, std::span<const std::uint8_t> data,
                        std::uint8_t* indices);

// Run-length pixel data decoded one row at a time, in any order, without holding the picture:
// a first pass over the codes notes where each row's codes begin and where the pen stands
// there, then each row decodes on its own from that point. The bytes are read through `read`
// into a caller's window, so a picture of any size costs the window, a few words a row and the
// row being decoded. Rows come out exactly as DecodeBmpRunLength() leaves them.
class BmpRunLengthRows {
 public:
  // Reads up to `count` pixel-data bytes from `offset` (counted from the data's start) and
  // returns how many there were.
  using ReadAt = std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer,
                                           std::size_t count)>;
  // The smallest window: it must hold the longest code, an absolute run of 255 bytes.
  static constexpr std::size_t kMinWindowBytes = 512;

  // Scans the data once. The layout is a run-length one whose height the caller has bounded
  // (one table entry a row is made). `window` outlives this object.
  BmpRunLengthRows(const BmpLayout& layout, ReadAt read, std::span<std::uint8_t> window);
  // Writes stored row y (0 is the file's first, the bottom of the picture) as width indices.
  void decodeRow(std::uint32_t y, std::uint8_t* indices);

 private:
  // Where a row's codes begin in the data and the pen's column there; `end` is where the next
  // row that has codes begins (or the data's end). Rows no code reaches have begin == kNone.
  struct RowStart {
    std::uint64_t begin, end;
    std::uint32_t x;
  };
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // The longest code: an absolute run of 255 bytes, after its two and before its pad byte.
  static constexpr std::uint64_t kLongestCode = 2 + 255 + 1;

  // The bytes [start, end) of the data, held in the window.
  struct Window {
    std::span<std::uint8_t> bytes;
    std::uint64_t start = 0, end = 0;
  };
  void load(std::uint64_t from);
  // Makes up to n bytes from `pos` contiguous in the window, as far as the data reaches.
  std::span<const std::uint8_t> get(std::uint64_t pos, std::size_t n);
  std::span<const std::uint8_t> getSlow(std::uint64_t pos, std::size_t n);
  template <bool kWrite, class NewRow>
  void walk(std::uint64_t pos, std::uint64_t x, std::uint64_t y, std::uint64_t stop,
            std::uint8_t* row, NewRow&& newRow);

  ReadAt read_;
  Window window_;
  std::uint64_t limit_ = 0;  // where the data ends, as far as reads have found
  std::uint32_t width_ = 0, height_ = 0;
  bool nibbles_ = false;
  std::vector<RowStart> rows_;
};

// A zero-filled block of memory whose untouched pages cost nothing: a header that claims a
// huge picture over a small file makes a large reservation, not a large footprint.
class ZeroedBlock {
 public:
  ZeroedBlock() = default;
  // Throws sys::OutOfMemoryError when the block cannot be had.
  explicit ZeroedBlock(std::uint64_t bytes);
  ~ZeroedBlock();
  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// A decoded bitmap: its layout and its stored rows (uncompressed rows as in the file, the
// missing ones zero; run-length data as index bytes).
class BmpImage {
 public:
  BmpImage() = default;
  const BmpLayout& layout() const noexcept { return layout_; }
  std::int32_t width() const noexcept { return layout_.width; }
  std::int32_t height() const noexcept { return layout_.height; }
  bool empty() const noexcept { return layout_.empty(); }
  // The stored row that shows picture row y, counted from the top.
  const std::uint8_t* storedRow(std::int32_t yFromTop) const noexcept;
  // Picture row y (from the top) as width red, green, blue triples.
  void rowToRgb(std::int32_t yFromTop, std::uint8_t* rgb) const;

  friend BmpImage DecodeBmp(std::span<const std::uint8_t> file);
  friend struct BmpImageFiller;

 private:
  BmpLayout layout_;
  ZeroedBlock rows_;
  std::uint64_t storedRowBytes_ = 0;
  BmpRowConverter converter_{BmpLayout{}};
};

// The whole reader as a pure function: bytes of a file to a bitmap, or an error
// (sys::StreamReadError, sys::InvalidBitmapError, sys::OutOfMemoryError).
BmpImage DecodeBmp(std::span<const std::uint8_t> file);

// Opens the named file (sys::FileOpenError), reads it whole and decodes it.
BmpImage LoadBmpFile(const std::string& name);

}  // namespace graphics
