#pragma once
// How the pixels of a row are laid out in memory, as the BMP reader gives rows and the JPEG
// encoder takes them.

#include <cstdint>

namespace graphics {

// Three bytes a pixel (red, green, blue or blue, green, red), or four with a fourth byte that
// is not looked at.
enum class RowFormat { Rgb, Bgr, Bgrx, Rgbx };

constexpr std::uint32_t BytesPerPixel(RowFormat format) noexcept {
  return format == RowFormat::Rgb || format == RowFormat::Bgr ? 3 : 4;
}

}  // namespace graphics
