#include "conversion/EncodeBmp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/Bmp.h"
#include "platform/sys/Errors.h"

namespace conversion {

namespace {

using graphics::BmpCompression;
using graphics::BmpLayout;
using graphics::JpegRowFormat;

// Reads from bytes in memory the way sys::InputFile reads from a file.
struct MemorySource {
  std::span<const std::uint8_t> bytes;
  std::uint64_t size() const { return bytes.size(); }
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
    if (offset >= bytes.size()) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return n;
  }
};

// Per-thread scratch memory, reused from file to file so its pages are touched once.
struct Scratch {
  std::unique_ptr<std::uint8_t[]> strip;
  std::size_t stripBytes = 0;
  std::unique_ptr<std::uint8_t[]> rgb;
  std::size_t rgbBytes = 0;

  static std::uint8_t* ensure(std::unique_ptr<std::uint8_t[]>& block, std::size_t& have,
                              std::uint64_t want) {
    if (want > have) {
      if (want > SIZE_MAX / 2) throw sys::OutOfMemoryError();
      try {
        block.reset(new std::uint8_t[static_cast<std::size_t>(want)]);
      } catch (const std::bad_alloc&) {
        have = 0;
        throw sys::OutOfMemoryError();
      }
      have = static_cast<std::size_t>(want);
    }
    return block.get();
  }
};

thread_local Scratch scratch;

// Rows of uncompressed data are read in strips of about this many bytes.
constexpr std::uint64_t kStripBytes = 512 * 1024;

// Uncompressed rows the encoder can take as they are stored.
bool passesThrough(const BmpLayout& layout, JpegRowFormat& format) {
  if (layout.bitCount == 24 && layout.compression == BmpCompression::Rgb) {
    format = JpegRowFormat::Bgr;
    return true;
  }
  if (layout.bitCount == 32 &&
      (layout.compression == BmpCompression::Rgb ||
       (layout.compression == BmpCompression::Bitfields && layout.masks[0] == 0x00FF0000u &&
        layout.masks[1] == 0x0000FF00u && layout.masks[2] == 0x000000FFu))) {
    format = JpegRowFormat::Bgrx;
    return true;
  }
  return false;
}

void convert(const graphics::BmpRowConverter& converter, JpegRowFormat format,
             const std::uint8_t* stored, std::uint8_t* out) {
  if (format == JpegRowFormat::Rgbx) {
    converter.toRgbx(stored, out);
  } else {
    converter.toRgb(stored, out);
  }
}

template <typename Source>
void encodeUncompressed(const Source& source, const BmpLayout& layout, graphics::JpegBuffer& out) {
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  graphics::BmpRowConverter converter(layout);
  JpegRowFormat format = converter.prefersRgbx() ? JpegRowFormat::Rgbx : JpegRowFormat::Rgb;
  const bool direct = passesThrough(layout, format);
  // The encoder first: a picture too big for it fails before any pixel is read.
  graphics::JpegEncoder encoder(width, height, format, out);

  const std::uint64_t rowBytes = layout.rowBytes;
  const std::uint64_t rowsPerStrip =
      std::clamp<std::uint64_t>(kStripBytes / std::max<std::uint64_t>(rowBytes, 1), 1, height);
  std::uint8_t* strip = Scratch::ensure(scratch.strip, scratch.stripBytes, rowsPerStrip * rowBytes);
  std::uint8_t* rgb =
      direct ? nullptr
             : Scratch::ensure(scratch.rgb, scratch.rgbBytes, std::uint64_t{width} * 4);

  // Stored row s lives at pixelOffset + s * rowBytes; bytes past the K read are zero.
  for (std::uint64_t top = 0; top < height; top += rowsPerStrip) {
    const std::uint64_t count = std::min<std::uint64_t>(rowsPerStrip, height - top);
    // The strip's stored rows, lowest first in the file.
    const std::uint64_t firstStored = layout.topDown ? top : height - top - count;
    const std::uint64_t begin = firstStored * rowBytes;
    const std::uint64_t bytes = count * rowBytes;
    std::uint64_t have = 0;
    if (begin < layout.pixelBytes) {
      const std::uint64_t want = std::min(bytes, layout.pixelBytes - begin);
      have = source.readAt(layout.pixelOffset + begin, strip, static_cast<std::size_t>(want));
    }
    if (have < bytes) std::memset(strip + have, 0, static_cast<std::size_t>(bytes - have));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t inStrip = layout.topDown ? i : count - 1 - i;
      const std::uint8_t* row = strip + inStrip * rowBytes;
      if (direct) {
        encoder.writeRow(row);
      } else {
        convert(converter, format, row, rgb);
        encoder.writeRow(rgb);
      }
    }
  }
  encoder.finish();
}

template <typename Source>
void encodeRunLength(const Source& source, const BmpLayout& layout, graphics::JpegBuffer& out) {
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  graphics::BmpRowConverter converter(layout);
  const JpegRowFormat format = JpegRowFormat::Rgbx;
  graphics::JpegEncoder encoder(width, height, format, out);

  // The picture's top rows are the data's last: a first pass finds where every row begins,
  // then the rows decode top first, each from its own codes.
  std::uint8_t* window = Scratch::ensure(scratch.strip, scratch.stripBytes, kStripBytes);
  graphics::BmpRunLengthRows rows(
      layout,
      [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        return source.readAt(layout.pixelOffset + offset, buffer, count);
      },
      {window, static_cast<std::size_t>(kStripBytes)});

  // One row of indices, then the row of pixels made from it, on a cache line of its own.
  const std::uint64_t indexBytes = (std::uint64_t{width} + 63) / 64 * 64;
  std::uint8_t* indices =
      Scratch::ensure(scratch.rgb, scratch.rgbBytes, indexBytes + std::uint64_t{width} * 4);
  std::uint8_t* rgb = indices + indexBytes;
  for (std::uint32_t top = 0; top < height; ++top) {
    rows.decodeRow(height - 1 - top, indices);
    converter.toRgbx(indices, rgb);
    encoder.writeRow(rgb);
  }
  encoder.finish();
}

template <typename Source>
void encode(const Source& source, graphics::JpegBuffer& out) {
  out.clear();
  const std::uint64_t size = source.size();
  std::uint8_t head[graphics::kBmpHeadBytes];
  const std::size_t headBytes = source.readAt(
      0, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head)));
  const BmpLayout layout = graphics::ReadBmpLayout({head, headBytes}, size);
  if (layout.empty()) return;
  if (layout.runLength()) {
    encodeRunLength(source, layout, out);
  } else {
    encodeUncompressed(source, layout, out);
  }
}

}  // namespace

void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out) { encode(source, out); }

void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out) {
  encode(MemorySource{source}, out);
}

}  // namespace conversion
