#pragma once
// The BMP reader: it owns the reading of a file's pixel data and the turning of its rows into
// pixels. It opens on a layout (phase one, BmpLayout.h) and an input, says the format its rows
// come in, and gives rows from the top of the picture down, from any starting row, whatever
// the row order in the file:
//
//   const graphics::BmpReader reader(input);        // reads the layout, or throws
//   auto rows = reader.rows(first, count);          // one cursor per thread
//   while (const std::uint8_t* row = rows.next()) encoder.writeRow(row);
//
// The reader itself is not changed by reading, so cursors on several threads may read one
// reader at once (the input is read at offsets). Uncompressed rows are read in strips of about
// half a megabyte; the rows of run-length data were indexed when the reader opened, so any row
// range costs only its own codes. Pixel data that the file does not hold reads as zero bytes
// (black for direct colour, colour-table entry 0 for palette and run-length pixels).

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/graphics/BmpLayout.h"
#include "platform/graphics/BmpRows.h"
#include "platform/graphics/BmpRunLength.h"
#include "platform/graphics/RowFormat.h"

namespace graphics {

// A range of columns of each row: [first, first + count).
struct BmpColumns {
  std::uint32_t first = 0, count = 0;
};

class BmpReader {
 public:
  // Reads the layout from the input (sys::StreamReadError, sys::InvalidBitmapError).
  explicit BmpReader(BmpInput input);
  // Opens on a layout already read from this input. The input outlives the reader. Throws
  // sys::OutOfMemoryError (run-length data: a table of a few words a row is made, so a caller
  // that takes untrusted heights bounds them first). Run-length data is indexed on up to
  // `threads` threads.
  BmpReader(const BmpLayout& layout, BmpInput input, unsigned threads = 1);

  // The format a reader of this layout gives its rows in, known before the reader is made.
  static RowFormat FormatOf(const BmpLayout& layout) { return BmpRowConverter(layout).format(); }

  const BmpLayout& layout() const noexcept { return layout_; }
  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(layout_.width); }
  std::uint32_t height() const noexcept { return static_cast<std::uint32_t>(layout_.height); }
  bool empty() const noexcept { return layout_.empty(); }
  // The format of every row given, and the bytes of one full row in it.
  RowFormat format() const noexcept { return converter_.format(); }
  std::uint64_t rowBytes() const noexcept {
    return std::uint64_t{width()} * BytesPerPixel(format());
  }

  class Rows;
  // Rows [first, first + count) of the picture, counted from its top; whole rows, or only the
  // columns given. A range past the picture's end is cut at it. A caller that takes untrusted
  // widths bounds what it asks for: each cursor holds one row of the columns asked for.
  Rows rows(std::uint32_t first, std::uint32_t count) const;
  Rows rows(std::uint32_t first, std::uint32_t count, BmpColumns columns) const;

  // The bytes of a whole row as Rows::nextStored() gives it, and that row made into pixels of
  // format(): in `out` (rowBytes() long), unless it passes through as stored.
  std::uint64_t storedRowBytes() const noexcept { return converter_.storedRowBytes(); }
  const std::uint8_t* makeRow(const std::uint8_t* stored, std::uint8_t* out) const {
    if (converter_.passesThrough()) return stored;
    converter_.convert(stored, out);
    return out;
  }

 private:
  BmpLayout layout_;
  BmpInput input_;
  BmpRowConverter converter_;
  BmpRunLengthIndex index_;  // run-length data only
};

// One pass over a range of rows: its own buffers, so each thread reading has its own.
class BmpReader::Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  // The next row, from the top: the columns asked for as pixels in the reader's format(), or
  // null past the range's end. Valid until the next call. Throws sys::StreamReadError on an
  // I/O error.
  const std::uint8_t* next();
  // The first half of next(), for a caller that reads on one thread and makes the pixels on
  // another: the next whole row as stored (uncompressed bytes, or the palette indices of
  // run-length data), storedRowBytes() long, which BmpReader::makeRow() then turns into pixels.
  const std::uint8_t* nextStored();
  std::uint32_t left() const noexcept { return end_ - y_; }

  struct Buffers;

 private:
  friend class BmpReader;
  Rows(const BmpReader& reader, std::uint32_t first, std::uint32_t count, BmpColumns columns);
  void readStrip();

  const BmpReader& reader_;
  std::uint32_t y_, end_;  // the next row and the range's end, from the top
  BmpColumns columns_;
  bool wholeRows_;
  std::uint32_t lead_ = 0;  // pixels of the first byte read that come before the columns
  std::uint64_t byteFirst_ = 0, byteCount_ = 0;  // of each stored row, for the columns
  // The reader's own for whole rows; for a part of each row, one of the cursor's own: a
  // converter's tables are made anew each time one is made, and a stripe's thread makes a
  // cursor for every few rows.
  const BmpRowConverter* converter_;
  std::optional<BmpRowConverter> partConverter_;
  std::uint32_t stripFirst_ = 0, stripRows_ = 0;  // rows from the top held in the strip
  std::uint32_t rowsPerStrip_ = 1;
  std::unique_ptr<Buffers> buffers_;
};

// Frees the buffers that finished cursors keep for the next ones: for a program that has
// finished a batch and stays open, so that it does not hold the buffers of every thread of it.
void ReleaseSpareReaderBuffers() noexcept;

}  // namespace graphics
