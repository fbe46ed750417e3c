#include "platform/graphics/BmpRunLength.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"

namespace graphics {

BmpRunLengthIndex::Window::Window(std::span<std::uint8_t> bytes) : bytes_(bytes) {
  if (bytes.size() < kMinWindowBytes) throw sys::OutOfMemoryError();
}

namespace {

// A guess records the places of the codes it meets in this many bytes from where it begins:
// the true walk is looked for among them.
constexpr std::uint64_t kGuessedBytes = 4096;
// Each guess reads the data through a window of its own, of this size.
constexpr std::size_t kGuessWindowBytes = 64 * 1024;
// Stretches are no smaller than this.
constexpr std::uint64_t kMinChunkBytes = 512;

}  // namespace

// What a walk begun at a guessed place found: the rows it counted are from where it began.
struct BmpRunLengthIndex::Guess {
  std::vector<Pen> steps;  // the places of its first codes (x unused)
  std::vector<Pen> rows;   // where each row it reached by an end of line begins (x is 0)
  Pen end{};               // where it stopped
  bool ended = false;      // it met the end of the bitmap or of the data, or stopped short
  bool usable = false;     // it stopped for none of the reasons above, and saw all the data
};

void BmpRunLengthIndex::guess(Guess& g, std::uint64_t from, std::uint64_t stop) const {
  std::vector<std::uint8_t> bytes(kGuessWindowBytes);
  Window window(bytes);
  window.limit_ = limit_;
  // A guess stops at a delta to a later row, and after as many rows as the picture has (it
  // cannot need more, and so it holds no more than the true walk does).
  bool byDelta = false, full = false;
  auto newRow = [&](std::uint64_t y, std::uint64_t pos, std::uint64_t, bool delta) {
    if (delta) {
      byDelta = true;
      return false;
    }
    if (g.rows.size() >= height_) {
      full = true;
      return false;
    }
    g.rows.push_back({pos, 0, y});
    return true;
  };
  Pen pen{from, 0, 0};
  // The first codes one at a time, noting where each begins; then the rest at once. Rows are
  // counted without end: a guess does not know its first row.
  const std::uint64_t stepsEnd = std::min(stop, from + kGuessedBytes);
  while (pen.pos < stepsEnd && !g.ended) {
    g.steps.push_back(pen);
    g.ended =
        walk<false, false, false>(window, pen, pen.pos + 1, kNone, nullptr, 0, 0, newRow).ended;
  }
  if (!g.ended && pen.pos < stop) {
    g.ended = walk<false, false, false>(window, pen, stop, kNone, nullptr, 0, 0, newRow).ended;
  }
  g.end = pen;
  g.usable = !byDelta && !full && window.limit_ >= limit_;
}

BmpRunLengthIndex::BmpRunLengthIndex(const BmpLayout& layout, ReadAt read, Window& window,
                                     unsigned chunks)
    : read_(std::move(read)),
      limit_(layout.pixelBytes),
      width_(static_cast<std::uint32_t>(layout.width)),
      height_(static_cast<std::uint32_t>(layout.height)),
      nibbles_(layout.compression == BmpCompression::Rle4) {
  if (layout.empty() || !layout.runLength()) {
    height_ = 0;
    return;
  }
  window.limit_ = std::min(window.limit_, limit_);
  const auto stretches = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit_ / kMinChunkBytes, 1, std::max(chunks, 1u)));
  // Stretch k is [bounds[k], bounds[k + 1]), on word boundaries; the last one runs to the end.
  std::vector<std::uint64_t> bounds;
  std::vector<Guess> guesses;
  sys::OrOutOfMemory([&] {
    for (std::size_t k = 0; k < stretches; ++k) bounds.push_back((limit_ / stretches * k) & ~1ull);
    bounds.push_back(kNone);
    guesses.resize(stretches);
    rows_.push_back({0, kNone, 0, 0});
  });

  Pen pen{0, 0, 0};
  bool ended = false;
  // The pen's column is known, unless it was taken from a guess that met no end of line.
  bool columnKnown = true;
  auto newRow = [this](std::uint64_t y, std::uint64_t pos, std::uint64_t x, bool) {
    rows_.push_back({pos, kNone, static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x)});
    return true;
  };
  // The true walk from the pen up to `stop`. A column not known is found again by walking from
  // the last row's start, where it is.
  auto walkTo = [&](std::uint64_t stop) {
    if (!columnKnown) {
      const RowStart& last = rows_.back();
      const std::uint64_t at = pen.pos;
      pen = {last.begin, last.x, last.y};
      ended = walk<false, false, false>(window, pen, at, height_, nullptr, 0, 0, newRow).ended;
      columnKnown = true;
      if (ended) return;
    }
    ended = walk<false, false, false>(window, pen, stop, height_, nullptr, 0, 0, newRow).ended;
  };
  sys::OrOutOfMemory([&] {
    // The true walk through the first stretch, and the guesses side by side with it.
    sys::ParallelFor(stretches, chunks, [&](std::size_t k) {
      if (k == 0) {
        walkTo(bounds[1]);  // the pen only ever moves to later rows
        return;
      }
      try {
        guess(guesses[k], bounds[k], bounds[k + 1]);
      } catch (...) {
        guesses[k].usable = false;  // walked again by the true walk
      }
    });
    for (std::size_t k = 1; k < stretches && !ended; ++k) {
      const Guess& g = guesses[k];
      // The true walk goes on code by code until it stands where the guess stood.
      const Pen* met = nullptr;
      if (g.usable) {
        auto step = g.steps.begin();
        while (!ended) {
          while (step != g.steps.end() && step->pos < pen.pos) ++step;
          if (step == g.steps.end()) break;
          if (step->pos == pen.pos) {
            met = &*step;
            break;
          }
          walkTo(pen.pos + 1);
        }
      }
      if (ended) break;
      if (met == nullptr) {
        walkTo(bounds[k + 1]);
        continue;
      }
      // From there on the guess walked the true codes: its rows, counted from the true row.
      ++guessesUsed_;
      const std::uint64_t from = pen.pos, y = pen.y, counted = met->y;
      bool newLine = false;
      for (const Pen& r : g.rows) {
        if (r.pos <= from) continue;
        const std::uint64_t row = y + (r.y - counted);
        if (row >= height_) {
          ended = true;
          break;
        }
        rows_.push_back({r.pos, kNone, static_cast<std::uint32_t>(row), 0});
        newLine = true;
      }
      if (ended) break;
      // The guess's column is the pen's from its first end of line on.
      pen = {g.end.pos, g.end.x, y + (g.end.y - counted)};
      columnKnown = newLine;
      ended = g.ended;
    }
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

// Follows the codes from the pen until the data ends, the bitmap ends or the code at `stop` or
// after it is reached, leaving the pen there. Each time the pen moves to a later row,
// newRow(y, pos, x, byDelta) is told where that row's codes begin; walking goes on while it
// returns true. With kWrite, the pixels of row y in columns [first, last) go to `row` (column
// `first` first); otherwise only the pen is followed. Runs are clipped to the row (x stays at
// width), deltas to the picture, and moving to row yEnd or past it ends the walk. Returns the
// pen's column in its first row where it stopped, and whether the walk ended (rather than
// reaching `stop`).
// With kSlack (whole rows of RLE8 only), `row` has kRowSlack bytes past the row, and runs are
// written a block at a time: bytes past a run's end are scratch, so the columns that a delta
// skips are cleared here and the caller clears those after the column returned.
template <bool kWrite, bool kClip, bool kSlack, class NewRow>
BmpRunLengthIndex::Walked BmpRunLengthIndex::walk(Window& w, Pen& pen, std::uint64_t stop,
                                                  std::uint64_t yEnd, std::uint8_t* row,
                                                  std::uint64_t first, std::uint64_t last,
                                                  NewRow&& newRow) const {
  std::uint64_t pos = pen.pos, x = pen.x, y = pen.y;
  auto done = [&](std::uint64_t rowEnd, bool ended) {
    pen = {pos, x, y};
    return Walked{rowEnd, ended};
  };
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
      if (pos >= start && pos < safe) {
        // Pointers into the window and the row: the loop keeps no offsets to turn into them.
        const std::uint8_t* p = bytes + (pos - start);
        const std::uint8_t* const last = bytes + (safe - start);
        std::uint8_t* out = row + x;
        std::uint8_t* const rowEnd = row + width;
        while (p < last) {
          const unsigned a = p[0], b = p[1];
          if (a != 0) {
            const auto n = std::min<std::ptrdiff_t>(a, rowEnd - out);
            std::uint8_t block[kRowSlack];
            std::memset(block, static_cast<int>(b), kRowSlack);
            for (std::ptrdiff_t i = 0; i < n; i += kRowSlack) {
              std::memcpy(out + i, block, kRowSlack);
            }
            out += n;
            p += 2;
            continue;
          }
          if (b < 3) break;  // end of line or bitmap, or a delta
          const auto n = std::min<std::ptrdiff_t>(b, rowEnd - out);
          for (std::ptrdiff_t i = 0; i < n; i += kRowSlack)
            std::memcpy(out + i, p + 2 + i, kRowSlack);
          out += n;
          p += 2 + b + (b & 1);
        }
        pos = start + static_cast<std::uint64_t>(p - bytes);
        x = static_cast<std::uint64_t>(out - row);
      }
    }
    if constexpr (!kWrite) {
      // Following the pen only: runs and absolute runs, nearly all the codes there are, are
      // stepped over without a branch on which of the two each is, while the window holds the
      // longest code; the rare codes and the window's edge go the general way below.
      // The walk follows a pointer, and each step depends only on the code's two bytes: the
      // next code's place is all that waits for the load.
      const std::uint64_t start = w.start_;
      const std::uint64_t end =
          std::min(stop, w.end_ >= kLongestCode ? w.end_ - kLongestCode + 1 : std::uint64_t{0});
      if (pos >= start && pos < end) {
        const std::uint8_t* p = w.bytes_.data() + (pos - start);
        const std::uint8_t* const last = w.bytes_.data() + (end - start);
        const unsigned half = nibbles_ ? 1 : 0;  // an absolute run's bytes: (b + half) >> half
        while (p < last) {
          const unsigned a = p[0], b = p[1];
          if (a == 0 && b < 3) break;  // end of line or bitmap, or a delta
          const unsigned count = a != 0 ? a : b;
          const unsigned absolute = a != 0 ? 0 : (b + half) >> half;
          x += std::min<std::uint64_t>(count, width - x);
          p += 2 + ((absolute + 1) & ~1u);
        }
        pos = start + static_cast<std::uint64_t>(p - w.bytes_.data());
      }
    }
    const auto code = get(w, pos, 2);
    if (code.size() < 2) return done(x, true);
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
        if (++y >= yEnd || !newRow(y, pos, x, false)) return done(end, true);
        continue;
      }
      case 1:  // end of bitmap
        return done(x, true);
      case 2: {  // delta: right and up
        const auto delta = get(w, pos, 4);
        if (delta.size() < 4) return done(x, true);
        const std::uint64_t end = x;
        x = std::min<std::uint64_t>(x + delta[2], width);
        pos += 4;
        if (delta[3] == 0) {
          if constexpr (kSlack) std::memset(row + end, 0, static_cast<std::size_t>(x - end));
          continue;
        }
        y += delta[3];
        if (y >= yEnd || !newRow(y, pos, x, true)) return done(end, true);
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
        if (have < dataBytes) return done(x, true);
        pos += 2 + dataBytes + padded;
        continue;
      }
    }
  }
  return done(x, false);
}

namespace {

// For the walks that decode one row: the row's codes end where the pen leaves it.
constexpr auto noNewRow = [](std::uint64_t, std::uint64_t, std::uint64_t, bool) { return false; };

}  // namespace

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
  Pen pen{r->begin, r->x, y};
  if (first == 0 && count == width_) {
    walk<true, false, false>(window, pen, r->end, height_, indices, 0, width_, noNewRow);
  } else {
    walk<true, true, false>(window, pen, r->end, height_, indices, first,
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
  // The columns before the pen's first place and after its last are reached by no code.
  std::memset(indices, 0, r->x);
  Pen pen{r->begin, r->x, y};
  const std::uint64_t end =
      walk<true, false, true>(window, pen, r->end, height_, indices, 0, width_, noNewRow).rowEnd;
  std::memset(indices + end, 0, static_cast<std::size_t>(width_ - end));
}

}  // namespace graphics
