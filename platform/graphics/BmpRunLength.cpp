#include "platform/graphics/BmpRunLength.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/sys/Errors.h"

namespace graphics {

BmpRunLengthIndex::Window::Window(std::span<std::uint8_t> bytes) : bytes_(bytes) {
  if (bytes.size() < kMinWindowBytes) throw sys::OutOfMemoryError();
}

BmpRunLengthIndex::BmpRunLengthIndex(const BmpLayout& layout, ReadAt read, Window& window)
    : read_(std::move(read)),
      limit_(layout.pixelBytes),
      width_(static_cast<std::uint32_t>(layout.width)),
      height_(static_cast<std::uint32_t>(layout.height)),
      nibbles_(layout.compression == BmpCompression::Rle4) {
  if (layout.empty() || !layout.runLength()) {
    height_ = 0;
    return;
  }
  sys::OrOutOfMemory([&] {
    rows_.push_back({0, kNone, 0, 0});
    window.limit_ = std::min(window.limit_, limit_);
    // The pen only ever moves to later rows.
    walk<false, false, false>(window, 0, 0, 0, kNone, nullptr, 0, 0,
                              [this](std::uint64_t y, std::uint64_t pos, std::uint64_t x) {
                                rows_.push_back({pos, kNone, static_cast<std::uint32_t>(y),
                                                 static_cast<std::uint32_t>(x)});
                                return true;
                              });
  });
  // A file that shrank while it was scanned ends where the scan found its end.
  limit_ = std::min(limit_, window.limit_);
  // Each row's codes end where the next row's begin; the last ones run to the data's end.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].end = i + 1 < rows_.size() ? rows_[i + 1].begin : limit_;
  }
}

void BmpRunLengthIndex::load(Window& w, std::uint64_t from) const {
  const std::uint64_t limit = w.limit_;
  const std::size_t want =
      from >= limit
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(w.bytes_.size(), limit - from));
  const std::size_t got = want == 0 ? 0 : read_(from, w.bytes_.data(), want);
  w.start_ = from;
  w.end_ = from + std::min(got, want);
  // A file that shrank while it was read ends where the read ended.
  if (got < want) w.limit_ = w.end_;
}

inline std::span<const std::uint8_t> BmpRunLengthIndex::get(Window& w, std::uint64_t pos,
                                                            std::size_t n) const {
  if (pos >= w.start_ && pos + n <= w.end_) return {w.bytes_.data() + (pos - w.start_), n};
  return getSlow(w, pos, n);
}

std::span<const std::uint8_t> BmpRunLengthIndex::getSlow(Window& w, std::uint64_t pos,
                                                         std::size_t n) const {
  if (pos >= w.limit_) return {};
  if (pos < w.start_ || (pos + n > w.end_ && w.end_ < w.limit_)) load(w, pos);
  if (pos >= w.end_) return {};
  const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(n, w.end_ - pos));
  return {w.bytes_.data() + (pos - w.start_), have};
}

// Follows the codes from `pos` with the pen at (x, y) until the data ends, the bitmap ends or
// `stop` is reached. Each time the pen moves to a later row, newRow(y, pos, x) is told where
// that row's codes begin; walking goes on while it returns true. With kWrite, the pixels of row
// y in columns [first, last) go to `row` (column `first` first); otherwise only the pen is
// followed. Runs are clipped to the row (x stays at width), deltas to the image, and moving
// past the last row ends the walk. Returns the pen's column in row y where writing stopped.
// With kSlack (whole rows of RLE8 only), `row` has kRowSlack bytes past the row, and runs are
// written a block at a time: bytes past a run's end are scratch, so the columns that a delta
// skips are cleared here and the caller clears those after the column returned.
template <bool kWrite, bool kClip, bool kSlack, class NewRow>
std::uint64_t BmpRunLengthIndex::walk(Window& w, std::uint64_t pos, std::uint64_t x,
                                      std::uint64_t y, std::uint64_t stop, std::uint8_t* row,
                                      std::uint64_t first, std::uint64_t last,
                                      NewRow&& newRow) const {
  static_assert(!kSlack || (kWrite && !kClip));
  const std::uint64_t width = width_;
  // The part [lo, hi) of the n pixels from the pen that falls in the columns wanted, as offsets
  // from the pen.
  // Whole rows (kClip false) need no clipping beyond the row's own.
  auto clip = [&](std::uint64_t n, std::uint64_t& lo, std::uint64_t& hi) {
    if constexpr (!kClip) {
      lo = 0;
      hi = n;
      return true;
    }
    lo = first > x ? first - x : 0;
    hi = last > x ? std::min(n, last - x) : 0;
    return lo < hi;
  };
  while (pos < stop) {
    if constexpr (kSlack) {
      // While the window holds the longest code and a block past it, runs and absolute runs are
      // written in blocks of kRowSlack bytes, the last one reaching past the run's end: the
      // next code writes over that, or the caller clears it.
      const std::uint8_t* bytes = w.bytes_.data();
      const std::uint64_t start = w.start_;
      const std::uint64_t safe = std::min(
          stop, w.end_ >= kLongestCode + kRowSlack ? w.end_ - kLongestCode - kRowSlack : 0);
      while (pos >= start && pos < safe) {
        const std::uint8_t* p = bytes + (pos - start);
        const unsigned a = p[0], b = p[1];
        if (a == 0 && b < 3) break;  // end of line or bitmap, or a delta
        std::uint8_t* out = row + x;
        const std::uint64_t n = std::min<std::uint64_t>(a != 0 ? a : b, width - x);
        if (a != 0) {
          std::uint8_t block[kRowSlack];
          std::memset(block, static_cast<int>(b), kRowSlack);
          for (std::uint64_t i = 0; i < n; i += kRowSlack) std::memcpy(out + i, block, kRowSlack);
          pos += 2;
        } else {
          for (std::uint64_t i = 0; i < n; i += kRowSlack) {
            std::memcpy(out + i, p + 2 + i, kRowSlack);
          }
          pos += 2 + b + (b & 1);
        }
        x += n;
      }
    }
    if constexpr (!kWrite) {
      // Following the pen only: runs and absolute runs, nearly all the codes there are, are
      // stepped over without a branch on which of the two each is, while the window holds the
      // longest code; the rare codes and the window's edge go the general way below.
      const std::uint8_t* bytes = w.bytes_.data();
      const std::uint64_t start = w.start_;
      while (pos >= start && pos + kLongestCode <= w.end_) {
        const std::uint8_t* p = bytes + (pos - start);
        const unsigned a = p[0], b = p[1];
        if (a == 0 && b < 3) break;  // end of line or bitmap, or a delta
        const unsigned count = a != 0 ? a : b;
        const unsigned absolute = a != 0 ? 0 : (nibbles_ ? (b + 1) / 2 : b);
        x += std::min<std::uint64_t>(count, width - x);
        pos += 2 + absolute + (absolute & 1);
      }
    }
    const auto code = get(w, pos, 2);
    if (code.size() < 2) return x;
    const std::uint8_t a = code[0], b = code[1];
    if (a != 0) {  // a run of `a` pixels of one value (two alternating nibbles)
      const std::uint64_t n = std::min<std::uint64_t>(a, width - x);
      if constexpr (kWrite) {
        std::uint64_t lo, hi;
        if (clip(n, lo, hi)) {
          std::uint8_t* out = row + (x + lo - first);
          if (!nibbles_) {
            std::memset(out, b, static_cast<std::size_t>(hi - lo));
          } else {
            const std::uint8_t pair[2] = {static_cast<std::uint8_t>(b >> 4),
                                          static_cast<std::uint8_t>(b & 0x0F)};
            for (std::uint64_t i = lo; i < hi; ++i) *out++ = pair[i & 1];
          }
        }
      }
      x += n;
      pos += 2;
      continue;
    }
    switch (b) {
      case 0: {  // end of line
        const std::uint64_t end = x;
        pos += 2;
        x = 0;
        if (++y >= height_ || !newRow(y, pos, x)) return end;
        continue;
      }
      case 1:  // end of bitmap
        return x;
      case 2: {  // delta: right and up
        const auto delta = get(w, pos, 4);
        if (delta.size() < 4) return x;
        const std::uint64_t end = x;
        x = std::min<std::uint64_t>(x + delta[2], width);
        pos += 4;
        if (delta[3] == 0) {
          if constexpr (kSlack) std::memset(row + end, 0, static_cast<std::size_t>(x - end));
          continue;
        }
        y += delta[3];
        if (y >= height_ || !newRow(y, pos, x)) return end;
        continue;
      }
      default: {  // an absolute run of `b` pixels, padded to a whole word
        const unsigned count = b;
        const unsigned dataBytes = nibbles_ ? (count + 1) / 2 : count;
        const unsigned padded = dataBytes & 1;
        const auto run = get(w, pos, 2 + dataBytes + padded);
        const std::size_t have = std::min<std::size_t>(run.size() - 2, dataBytes);
        // Data that ends inside the run still gives the pixels it holds.
        const std::uint64_t pixels =
            nibbles_ ? std::min<std::uint64_t>(count, 2 * std::uint64_t{have}) : have;
        const std::uint64_t n = std::min<std::uint64_t>(pixels, width - x);
        if constexpr (kWrite) {
          std::uint64_t lo, hi;
          if (clip(n, lo, hi)) {
            const std::uint8_t* in = run.data() + 2;
            std::uint8_t* out = row + (x + lo - first);
            if (!nibbles_) {
              std::memcpy(out, in + lo, static_cast<std::size_t>(hi - lo));
            } else {
              for (std::uint64_t i = lo; i < hi; ++i) {
                *out++ = (i & 1) ? (in[i >> 1] & 0x0F) : (in[i >> 1] >> 4);
              }
            }
          }
        }
        x += n;
        if (have < dataBytes) return x;
        pos += 2 + dataBytes + padded;
        continue;
      }
    }
  }
  return x;
}

const BmpRunLengthIndex::RowStart* BmpRunLengthIndex::find(std::uint32_t y) const {
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), y,
                                   [](const RowStart& r, std::uint32_t row) { return r.y < row; });
  return at == rows_.end() || at->y != y ? nullptr : &*at;
}

void BmpRunLengthIndex::loadFor(Window& window, const RowStart& r) const {
  window.limit_ = std::min(window.limit_, limit_);
  // Rows are mostly asked for from the file's end backwards: a window that ends where this
  // row's codes end holds many of the rows before it too.
  if (r.begin < window.start_ || std::min(r.end, window.limit_) > window.end_) {
    const std::uint64_t size = window.bytes_.size();
    load(window, std::min(r.end > size ? r.end - size : 0, r.begin));
  }
}

void BmpRunLengthIndex::decodeRow(std::uint32_t y, std::uint8_t* indices, Window& window,
                                  std::uint32_t first, std::uint32_t count) const {
  std::memset(indices, 0, count);
  const RowStart* r = find(y);
  if (r == nullptr) return;
  loadFor(window, *r);
  auto noNewRow = [](std::uint64_t, std::uint64_t, std::uint64_t) { return false; };
  if (first == 0 && count == width_) {
    walk<true, false, false>(window, r->begin, r->x, y, r->end, indices, 0, width_, noNewRow);
  } else {
    walk<true, true, false>(window, r->begin, r->x, y, r->end, indices, first,
                            std::uint64_t{first} + count, noNewRow);
  }
}

void BmpRunLengthIndex::decodeWholeRow(std::uint32_t y, std::uint8_t* indices,
                                       Window& window) const {
  const RowStart* r = find(y);
  if (r == nullptr || nibbles_) {
    decodeRow(y, indices, window);
    return;
  }
  loadFor(window, *r);
  auto noNewRow = [](std::uint64_t, std::uint64_t, std::uint64_t) { return false; };
  // The columns before the pen's first place and after its last are reached by no code.
  std::memset(indices, 0, r->x);
  const std::uint64_t end =
      walk<true, false, true>(window, r->begin, r->x, y, r->end, indices, 0, width_, noNewRow);
  std::memset(indices + end, 0, static_cast<std::size_t>(width_ - end));
}

}  // namespace graphics
