// The BMP reader: bytes to an image or a sys::Error, then every row to red, green, blue.
// Anything else (a crash, a sanitizer report, an exception that is not a sys::Error) is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/FuzzLimits.h"
#include "platform/graphics/Bmp.h"
#include "platform/sys/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  try {
    const graphics::BmpLayout layout = graphics::ReadBmpLayoutOf(file);
    if (fuzzing::tooManyPixels(layout)) return 0;
    // The layout is the reader's promise about what it will read.
    if (layout.pixelOffset + layout.pixelBytes > size && layout.pixelBytes != 0) __builtin_trap();

    const graphics::BmpImage image = graphics::DecodeBmp(file);
    if (image.width() != layout.width || image.height() != layout.height) __builtin_trap();
    if (image.empty()) return 0;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width()) * 3);
    for (std::int32_t y = 0; y < image.height(); ++y) image.rowToRgb(y, rgb.data());
  } catch (const sys::Error&) {
    // A refused file: that is the reader's job.
  }
  return 0;
}
