#pragma once
// The conversion proper: the BMP bytes of a source, read row by row in the order the encoder
// needs them, to a complete JPEG stream in memory.

#include <cstdint>
#include <span>

#include "platform/graphics/Jpeg.h"
#include "platform/sys/File.h"

namespace conversion {

// Encodes the BMP file `source` into `out`. An empty picture (a zero-byte file) leaves `out`
// empty. Throws the reader's and the encoder's errors.
void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out);

// The same from bytes in memory.
void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out);

}  // namespace conversion
