#pragma once
// Run-length pixel data (BI_RLE8, BI_RLE4) decoded one row at a time, in any order, without
// holding the picture: a first pass over the codes notes where each row's codes begin and where
// the pen stands there, then each row decodes on its own from that point. Every run is clipped
// to its row and every delta to the image; pixels that no code reaches (skipped by a delta or
// an end of line, or past the data's end) keep index 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/graphics/BmpLayout.h"

namespace graphics {

class BmpRunLengthIndex {
 public:
  // Reads up to `count` pixel-data bytes from `offset` (counted from the data's start) and
  // returns how many there were.
  using ReadAt =
      std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;
  // The smallest window: it must hold the longest code, an absolute run of 255 bytes.
  static constexpr std::size_t kMinWindowBytes = 512;

  // The bytes of the data that one decoding thread holds: each thread that decodes rows has a
  // window of its own, over a caller's buffer that outlives it.
  class Window {
   public:
    explicit Window(std::span<std::uint8_t> bytes);

   private:
    friend class BmpRunLengthIndex;
    std::span<std::uint8_t> bytes_;
    std::uint64_t start_ = 0, end_ = 0;        // the data's bytes [start, end) are held
    std::uint64_t limit_ = ~std::uint64_t{0};  // where the data ends, as far as reads found
  };

  BmpRunLengthIndex() = default;
  // Scans the data once through `window`. Throws sys::OutOfMemoryError. With `chunks` above 1
  // the data is cut into that many stretches (fewer when it is small), and each stretch after
  // the first is walked on a thread of its own from a guessed first code: codes are words, and
  // a walk begun inside the data soon falls in step with the true one. The true walk checks
  // where it meets each guess and takes the rows the guess found from there; a stretch whose
  // guess never met it, or that holds a delta to a later row (whose column depends on codes
  // before), or that a thread could not walk, is walked again here. The rows are the same.
  BmpRunLengthIndex(const BmpLayout& layout, ReadAt read, Window& window, unsigned chunks = 1);

  // How many stretches took their rows from their guess rather than from the true walk.
  std::size_t guessesUsed() const noexcept { return guessesUsed_; }

  // Writes the indices of columns [first, first + count) of stored row y (0 is the file's
  // first, the bottom of the picture) to `indices`. Safe on several threads at once, each with
  // its own window.
  void decodeRow(std::uint32_t y, std::uint8_t* indices, Window& window, std::uint32_t first,
                 std::uint32_t count) const;
  void decodeRow(std::uint32_t y, std::uint8_t* indices, Window& window) const {
    decodeRow(y, indices, window, 0, width_);
  }

  // Bytes past a row that decodeWholeRow may write: runs and absolute runs go a block at a time.
  static constexpr std::size_t kRowSlack = 32;
  // The same as decodeRow(y, indices, window), faster, into `indices` of width + kRowSlack
  // bytes; what lands past the row is scratch.
  void decodeWholeRow(std::uint32_t y, std::uint8_t* indices, Window& window) const;

 private:
  // Where the codes of a row that has any begin in the data, and the pen's column there; `end`
  // is where the next such row's codes begin (or the data's end). Rows that no code reaches
  // have no entry, so the table grows with the data, not with the height a header claims.
  struct RowStart {
    std::uint64_t begin, end;
    std::uint32_t y, x;
  };
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // Where the walk stands: the place of its next code, and the pen's column and row there.
  struct Pen {
    std::uint64_t pos, x, y;
  };
  struct Walked {
    std::uint64_t rowEnd;  // the pen's column in its first row where it stopped
    bool ended;            // the data, the bitmap or the rows ended, or newRow said so
  };
  struct Guess;
  void guess(Guess& g, std::uint64_t from, std::uint64_t stop) const;
  // The longest code: an absolute run of 255 bytes, after its two and before its pad byte.
  static constexpr std::uint64_t kLongestCode = 2 + 255 + 1;

  void load(Window& w, std::uint64_t from) const;
  // Makes up to n bytes from `pos` contiguous in the window, as far as the data reaches.
  std::span<const std::uint8_t> get(Window& w, std::uint64_t pos, std::size_t n) const;
  std::span<const std::uint8_t> getSlow(Window& w, std::uint64_t pos, std::size_t n) const;
  const RowStart* find(std::uint32_t y) const;
  void loadFor(Window& w, const RowStart& r) const;
  template <bool kWrite, bool kClip, bool kSlack, class NewRow>
  Walked walk(Window& w, Pen& pen, std::uint64_t stop, std::uint64_t yEnd, std::uint8_t* row,
              std::uint64_t first, std::uint64_t last, NewRow&& newRow) const;

  ReadAt read_;
  std::uint64_t limit_ = 0;  // where the data ends, as far as the first pass found
  std::uint32_t width_ = 0, height_ = 0;
  bool nibbles_ = false;
  std::size_t guessesUsed_ = 0;
  std::vector<RowStart> rows_;  // by y
};

}  // namespace graphics
