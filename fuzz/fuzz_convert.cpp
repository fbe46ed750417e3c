// The whole conversion of one file: BMP bytes to a complete JPEG stream in memory, or a
// sys::Error. When it succeeds, the stream must be what the independent decoder's picture
// gives through the same encoder, on one thread and as stripes on four.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "conversion/EncodeBmp.h"
#include "fuzz/FuzzLimits.h"
#include "platform/graphics/BmpLayout.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "tests/support/BmpOracle.h"

namespace {

// The oracle's picture through the encoder, row by row; false when it refuses the file.
bool encodeOracle(std::span<const std::uint8_t> file, graphics::JpegBuffer& out) {
  const testsupport::OraclePicture picture = testsupport::OracleDecodeBmp(file);
  out.clear();
  if (!picture.error.empty()) return false;
  if (picture.width == 0 || picture.height == 0) return true;
  try {
    graphics::JpegEncoder encoder(static_cast<std::uint32_t>(picture.width),
                                  static_cast<std::uint32_t>(picture.height),
                                  graphics::JpegRowFormat::Rgb, out);
    for (std::int64_t y = 0; y < picture.height; ++y)
      encoder.writeRow(picture.rgb.data() + static_cast<std::size_t>(y * picture.width * 3));
    encoder.finish();
  } catch (const sys::Error&) {
    return false;
  }
  return true;
}

bool same(const graphics::JpegBuffer& a, const graphics::JpegBuffer& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.data()[i] != b.data()[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  static graphics::JpegBuffer converted, striped, oracle;
  try {
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(file);
    if (fuzzing::tooManyPixels(layout)) return 0;
  } catch (const sys::Error&) {
    // Refused by the header; the conversion must refuse it too, which it does below.
  }

  bool converts = true;
  try {
    conversion::EncodeBmp(file, converted);
  } catch (const sys::Error&) {
    converts = false;
  }
  // Both refuse, or both give the same stream (the encoder refuses too big a picture for both).
  if (encodeOracle(file, oracle) != converts) __builtin_trap();
  if (!converts) return 0;
  if (!same(converted, oracle)) __builtin_trap();
  try {
    conversion::EncodeBmp(file, striped, graphics::kJpegQuality, 4);
  } catch (const sys::Error&) {
    __builtin_trap();
  }
  if (!same(striped, oracle)) __builtin_trap();
  if (converted.size() != 0 &&
      (converted.size() < 4 || converted.data()[0] != 0xFF || converted.data()[1] != 0xD8 ||
       converted.data()[converted.size() - 2] != 0xFF ||
       converted.data()[converted.size() - 1] != 0xD9))
    __builtin_trap();
  return 0;
}
