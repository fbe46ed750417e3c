#pragma once
// The conversion proper: the rows of a BMP source, from the top, through the encoder to a
// complete JPEG stream in memory.

#include <cstdint>
#include <span>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/InputFile.h"

namespace conversion {

// What a conversion is asked besides its picture: how the JPEG file is coded, and whether it
// keeps the picture's ICC profile (one embedded in a version 5 header) and its resolution (as
// the JFIF density in dots per inch, where both of the header's fields are above 0). The
// defaults give the window's files.
struct EncodeOptions {
  graphics::JpegOptions jpeg;
  bool keepMetadata = false;
  friend bool operator==(const EncodeOptions&, const EncodeOptions&) = default;
};

// Which way a picture went: as stripes joined on several threads (a progressive picture, or one
// with optimal tables, on one thread too, as one stripe), or through one encoder (a picture too
// small for stripes, one thread given, or stripes whose streams could not be joined and that were
// encoded again in one piece).
enum class EncodePath { OneThread, Stripes };

// Encodes the BMP file `source` into `out` as `options` ask. An empty picture (a zero-byte
// file) leaves `out` empty. Throws the reader's and the encoder's errors, and sys::Stopped when
// its batch asks it to stop (a failure before it). With `threads` above 1, a picture large
// enough to gain from it is encoded as stripes on up to that many threads (the stream is the
// same); sys::kEveryCpu offers the CPUs, counted only for such a picture.
EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads = 1);

// The same, telling `finalBytes` of the stream's bytes as they become final while later
// stripes are still encoded (see graphics::EncodeJpegStripes).
EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads,
                     graphics::JpegFinalBytes* finalBytes);

// The same from bytes in memory.
EncodePath EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads = 1);

// The window's files at the JPEG quality `quality` (kJpegQuality: the window's own).
EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     int quality = graphics::kJpegQuality, unsigned threads = 1);
EncodePath EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
                     int quality = graphics::kJpegQuality, unsigned threads = 1);

// The JFIF density, in dots per inch rounded, of `pelsPerMeter`; 0 for a resolution that has
// none (0 or below) or none that 16 bits can hold.
std::uint16_t DotsPerInch(std::int32_t pelsPerMeter);

}  // namespace conversion
