#pragma once
// The conversion proper: the BMP bytes of a source, read row by row in the order the encoder
// needs them, to a complete JPEG stream in memory.

#include <cstdint>
#include <span>

#include "platform/graphics/Jpeg.h"
#include "platform/sys/File.h"

namespace conversion {

// Whether rows that cost much to make (run-length data, decoded row by row) may be made on a
// second thread, ahead of the encoder: for a caller with a core to spare. Other files are
// read in line either way; the stream is the same.
enum class ReadAhead { Off, On };

// Encodes the BMP file `source` into `out`. An empty picture (a zero-byte file) leaves `out`
// empty. Throws the reader's and the encoder's errors.
void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off);

// The same from bytes in memory.
void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off);

}  // namespace conversion
