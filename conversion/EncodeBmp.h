#pragma once
// The conversion proper: the BMP bytes of a source, read row by row in the order the encoder
// needs them, to a complete JPEG stream in memory.

#include <cstdint>
#include <span>

#include "platform/graphics/Jpeg.h"
#include "platform/sys/File.h"

namespace conversion {

// Whether a second thread may read the rows ahead of the encoder: for a caller with a core to
// spare. Used where it pays: 24- and 32-bit rows the encoder takes as stored, and run-length
// data, which it decodes row by row. The stream is the same either way.
enum class ReadAhead { Off, On };

// Encodes the BMP file `source` into `out`, at the JPEG quality `quality` (70: the window's
// files). An empty picture (a zero-byte file) leaves `out` empty. Throws the reader's and the
// encoder's errors.
void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off, int quality = 70);

// The same from bytes in memory.
void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off, int quality = 70);

}  // namespace conversion
