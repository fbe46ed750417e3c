// The preview's JPEG reading: the header, then the display decoding in full colour and in
// 236 colours. The header reader may throw sys::JpegError; the decoder reports libjpeg's errors
// in errorCode and throws only sys::OutOfMemoryError. What it returns must be self-consistent.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzLimits.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"

namespace {

void decode(std::span<const std::uint8_t> file, bool fewColours) {
  graphics::DecodedJpeg picture;
  try {
    picture = graphics::DecodeJpeg(file, fewColours);
  } catch (const sys::OutOfMemoryError&) {
    return;
  }
  const std::uint64_t channels = picture.indexed ? 1 : 3;
  const std::uint64_t expected = std::uint64_t{picture.width} * picture.height * channels;
  if (picture.pixels.size() != expected) __builtin_trap();
  if (!picture.indexed) return;
  // Every index must name an entry of the colour map.
  const std::size_t colours = picture.palette.size() / 3;
  if (picture.palette.size() % 3 != 0 || (expected != 0 && colours == 0)) __builtin_trap();
  for (std::uint8_t index : picture.pixels)
    if (index >= colours) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  try {
    const graphics::JpegHeader header = graphics::ReadJpegHeader(file);
    if (fuzzing::tooManyPixels(header.width, header.height)) return 0;
  } catch (const sys::JpegError&) {
    // Refused by the header: the decoder must report the same without a crash.
  }
  decode(file, false);
  decode(file, true);
  return 0;
}
