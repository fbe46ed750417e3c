#pragma once
// The picture as the BMP reader gives it, as red, green, blue rows from the top: whole, a range
// of rows, or a range of columns, to hold against the oracle.

#include <cstdint>
#include <vector>

#include "platform/graphics/BmpReader.h"

namespace testsupport {

// One pixel of a row in the reader's format, as red, green, blue.
inline void appendRgb(graphics::RowFormat format, const std::uint8_t* p,
                      std::vector<std::uint8_t>& out) {
  switch (format) {
    case graphics::RowFormat::Rgb:
    case graphics::RowFormat::Rgbx:
      out.insert(out.end(), {p[0], p[1], p[2]});
      break;
    case graphics::RowFormat::Bgr:
    case graphics::RowFormat::Bgrx:
      out.insert(out.end(), {p[2], p[1], p[0]});
      break;
  }
}

// Rows [first, first + count), columns [columns.first, + columns.count), top row first.
inline std::vector<std::uint8_t> ReaderRgb(const graphics::BmpReader& reader, std::uint32_t first,
                                           std::uint32_t count, graphics::BmpColumns columns) {
  std::vector<std::uint8_t> out;
  const std::uint32_t step = graphics::BytesPerPixel(reader.format());
  auto rows = reader.rows(first, count, columns);
  while (const std::uint8_t* row = rows.next()) {
    for (std::uint32_t x = 0; x < columns.count && columns.first + x < reader.width(); ++x)
      appendRgb(reader.format(), row + std::size_t{x} * step, out);
  }
  return out;
}

inline std::vector<std::uint8_t> ReaderRgb(const graphics::BmpReader& reader) {
  return ReaderRgb(reader, 0, reader.height(), {0, reader.width()});
}

// The whole picture of a file's bytes, through the reader.
inline std::vector<std::uint8_t> ReaderRgb(std::span<const std::uint8_t> file) {
  return ReaderRgb(graphics::BmpReader(graphics::BmpInput(file)));
}

}  // namespace testsupport
