#pragma once
// How the stored rows of a BMP layout become pixels: chosen once per layout, so the per-row
// loops carry no tests per pixel.

#include <array>
#include <cstdint>

#include "platform/graphics/BmpKernels.h"
#include "platform/graphics/BmpLayout.h"
#include "platform/graphics/RowFormat.h"

namespace graphics {

class BmpRowConverter {
 public:
  explicit BmpRowConverter(const BmpLayout& layout);
  // The same for rows of `width` pixels of that layout (a part of a row).
  BmpRowConverter(const BmpLayout& layout, std::uint32_t width);

  // Bytes of one stored row: rowBytes for uncompressed data, width for run-length data (one
  // palette index per pixel), as decoded by the run-length reader.
  std::uint64_t storedRowBytes() const noexcept { return storedRowBytes_; }

  // The format rows are fastest had in: as stored (24-bit as Bgr, 32-bit as Bgrx when the
  // channels sit in the usual bytes), four-byte words for palette and 16-bit pixels (one
  // 32-bit store a pixel), and Rgb for other 32-bit bit fields.
  RowFormat format() const noexcept { return format_; }
  // Whether stored rows already are in format(), so that convert() has nothing to do.
  bool passesThrough() const noexcept { return passesThrough_; }
  // Turns one stored row into width pixels in format(); nothing where passesThrough().
  void convert(const std::uint8_t* stored, std::uint8_t* out) const;

  // Turns one stored row into width pixels of red, green, blue (3 bytes each).
  void toRgb(const std::uint8_t* stored, std::uint8_t* rgb) const;
  // The same pixels as red, green, blue and a fourth byte of 255, for the kinds whose format()
  // is Rgbx.
  void toRgbx(const std::uint8_t* stored, std::uint8_t* rgbx) const;

 private:
  // How one stored pixel is laid out.
  enum class StoredPixel : std::uint8_t {
    None,
    Index1,
    Index4,
    Index8,
    Fields16,
    Fields32,
    Bgr24,
    Bgrx32
  };

  // Everything the conversions need is copied here: the converter does not keep the layout.
  std::uint32_t width_ = 0;
  StoredPixel stored_ = StoredPixel::None;
  RowFormat format_ = RowFormat::Rgb;
  bool passesThrough_ = false;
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
  // 16-bit fields for the vector kernel, when its widening agrees with widen_.
  kernels::Fields16 fields_{};
  bool fieldsByMultiply_ = false;
};

}  // namespace graphics
