#pragma once
// The conversion proper: the rows of a BMP source, from the top, through the encoder to a
// complete JPEG stream in memory.

#include <cstdint>
#include <span>

#include "platform/graphics/Jpeg.h"
#include "platform/sys/File.h"

namespace conversion {

// Whether a second thread may read the rows ahead of the encoder: for a caller with a core to
// spare. Used where it pays, for run-length data, whose rows take decoding. The stream is the
// same either way.
enum class ReadAhead { Off, On };

// Encodes the BMP file `source` into `out`, at the JPEG quality `quality` (kJpegQuality: the
// window's files). An empty picture (a zero-byte file) leaves `out` empty. Throws the reader's and
// the encoder's errors. With `threads` above 1, a picture large enough to gain from it is encoded
// as stripes on up to that many threads (the stream is the same); read-ahead then does not
// apply.
void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off, int quality = graphics::kJpegQuality,
               unsigned threads = 1);

// The same from bytes in memory.
void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
               ReadAhead readAhead = ReadAhead::Off, int quality = graphics::kJpegQuality,
               unsigned threads = 1);

}  // namespace conversion
