// The whole conversion of one file: BMP bytes to a complete JPEG stream in memory, or a
// sys::Error. When it succeeds, the stream must be what the whole-image reader's rows give
// through the same encoder: the conversion reads the file in strips and the preview reads it
// whole, and both must see the same picture.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "conversion/EncodeBmp.h"
#include "fuzz/FuzzLimits.h"
#include "platform/graphics/Bmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"

namespace {

// The same picture through DecodeBmp and the encoder, row by row.
bool encodeWhole(std::span<const std::uint8_t> file, graphics::JpegBuffer& out) {
  try {
    const graphics::BmpImage image = graphics::DecodeBmp(file);
    out.clear();
    if (image.empty()) return true;
    graphics::JpegEncoder encoder(static_cast<std::uint32_t>(image.width()),
                                  static_cast<std::uint32_t>(image.height()),
                                  graphics::JpegRowFormat::Rgb, out);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width()) * 3);
    for (std::int32_t y = 0; y < image.height(); ++y) {
      image.rowToRgb(y, rgb.data());
      encoder.writeRow(rgb.data());
    }
    encoder.finish();
    return true;
  } catch (const sys::Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  static graphics::JpegBuffer converted, whole;
  try {
    const graphics::BmpLayout layout = graphics::ReadBmpLayoutOf(file);
    if (fuzzing::tooManyPixels(layout)) return 0;
  } catch (const sys::Error&) {
    // Refused by the header; the conversion must refuse it too, which it does below.
  }

  try {
    conversion::EncodeBmp(file, converted);
  } catch (const sys::Error&) {
    return 0;
  }
  if (!encodeWhole(file, whole)) __builtin_trap();  // one reader refused what the other took
  if (converted.size() != whole.size()) __builtin_trap();
  for (std::size_t i = 0; i < converted.size(); ++i)
    if (converted.data()[i] != whole.data()[i]) __builtin_trap();
  // Reading ahead on a second thread gives the same stream.
  static graphics::JpegBuffer ahead;
  try {
    conversion::EncodeBmp(file, ahead, conversion::ReadAhead::On);
  } catch (const sys::Error&) {
    __builtin_trap();
  }
  if (ahead.size() != whole.size()) __builtin_trap();
  for (std::size_t i = 0; i < ahead.size(); ++i)
    if (ahead.data()[i] != whole.data()[i]) __builtin_trap();
  if (converted.size() != 0 &&
      (converted.size() < 4 || converted.data()[0] != 0xFF || converted.data()[1] != 0xD8 ||
       converted.data()[converted.size() - 2] != 0xFF ||
       converted.data()[converted.size() - 1] != 0xD9))
    __builtin_trap();
  return 0;
}
