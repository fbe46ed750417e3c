#include "conversion/EncodeBmp.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/graphics/Bmp.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Thread.h"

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

// A block of memory kept from file to file, so its pages are touched once.
struct Block {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  std::uint8_t* ensure(std::uint64_t want) {
    if (want > size) {
      if (want > SIZE_MAX / 2) throw sys::OutOfMemoryError();
      try {
        bytes.reset(new std::uint8_t[static_cast<std::size_t>(want)]);
      } catch (const std::bad_alloc&) {
        size = 0;
        throw sys::OutOfMemoryError();
      }
      size = static_cast<std::size_t>(want);
    }
    return bytes.get();
  }
};

// One strip of rows: the file's bytes, the rows made from them, and each row the encoder takes.
struct Slot {
  Block stored, made;
  std::vector<const std::uint8_t*> rows;
};

// Reading ahead, the reader may be this many strips ahead of the encoder.
constexpr std::size_t kAheadSlots = 4;

// Per-thread scratch memory, reused from file to file: one slot when rows are made in line,
// all of them when they are read ahead; a made row and a finished one in line; the run-length
// reader's window.
struct Scratch {
  std::array<Slot, kAheadSlots> slots;
  Block row, finished, window;
};

thread_local Scratch scratch;

// Strips hold about this many bytes of stored or made rows. In line, large strips keep the
// system calls few; read ahead, smaller ones let the encoder start sooner.
constexpr std::uint64_t kInLineStripBytes = 512 * 1024;
constexpr std::uint64_t kAheadStripBytes = 256 * 1024;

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

// How the rows of one file are had, strip by strip, the top of the picture first:
// - read(s, slot) reads what strip s needs into slot.stored (storedRowBytes a row);
// - make(s, i, slot, out) gives row i of strip s: a row of slot.stored, or one it writes to
//   `out` (madeRowBytes long);
// - finish(made, out), where there is one, turns a made row into the encoder's, in `out`
//   (finishedRowBytes long). Read ahead, rows are made on the reader's thread and finished on
//   the encoder's: what is cheap to do and grows the row belongs in finish, so that less
//   crosses between the cores.
struct Rows {
  std::uint32_t height = 0;
  std::uint64_t storedRowBytes = 0, madeRowBytes = 0, finishedRowBytes = 0;
  std::uint64_t rowsPerStrip = 1;
  std::function<void(std::uint64_t s, Slot& slot)> read;
  std::function<const std::uint8_t*(std::uint64_t s, std::uint64_t i, const Slot& slot,
                                    std::uint8_t* out)>
      make;
  std::function<const std::uint8_t*(const std::uint8_t* made, std::uint8_t* out)> finish;

  std::uint64_t strips() const { return (height + rowsPerStrip - 1) / rowsPerStrip; }
  std::uint64_t rowsIn(std::uint64_t s) const {
    return std::min<std::uint64_t>(rowsPerStrip, height - s * rowsPerStrip);
  }
};

void encodeInLine(const Rows& rows, Scratch& mine, graphics::JpegEncoder& encoder) {
  Slot& slot = mine.slots[0];
  slot.stored.ensure(rows.storedRowBytes * rows.rowsPerStrip);
  std::uint8_t* out = mine.row.ensure(rows.madeRowBytes);
  std::uint8_t* finished = mine.finished.ensure(rows.finishedRowBytes);
  for (std::uint64_t s = 0; s < rows.strips(); ++s) {
    rows.read(s, slot);
    for (std::uint64_t i = 0, n = rows.rowsIn(s); i < n; ++i) {
      const std::uint8_t* row = rows.make(s, i, slot, out);
      encoder.writeRow(rows.finish ? rows.finish(row, finished) : row);
    }
  }
}

// The rows are read and made on a second thread, a few strips ahead of the encoder, which
// takes them in order. An error on either side stops both; the reader's goes up from here.
// Returns false, having done nothing, when no thread could be started.
bool encodeReadingAhead(const Rows& rows, Scratch& mine, graphics::JpegEncoder& encoder) {
  const std::uint64_t strips = rows.strips();
  std::uint8_t* finished = mine.finished.ensure(rows.finishedRowBytes);
  for (Slot& slot : mine.slots) {
    slot.stored.ensure(rows.storedRowBytes * rows.rowsPerStrip);
    slot.made.ensure(rows.madeRowBytes * rows.rowsPerStrip);
    slot.rows.resize(static_cast<std::size_t>(rows.rowsPerStrip));
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t ready = 0, taken = 0;  // strips made; strips the encoder is done with
  bool stop = false;
  std::exception_ptr failure;

  auto body = [&] {
    for (std::uint64_t s = 0; s < strips; ++s) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || s - taken < kAheadSlots; });
        if (stop) return;
      }
      Slot& slot = mine.slots[s % kAheadSlots];
      try {
        rows.read(s, slot);
        for (std::uint64_t i = 0, n = rows.rowsIn(s); i < n; ++i) {
          slot.rows[i] = rows.make(s, i, slot, slot.made.bytes.get() + i * rows.madeRowBytes);
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        failure = std::current_exception();
        changed.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      ready = s + 1;
      changed.notify_all();
    }
  };
  std::optional<std::jthread> reader = sys::TryStartThread(body);
  if (!reader) return false;
  // However the encoder leaves, the reader is stopped and waited for.
  struct Join {
    std::jthread& reader;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      reader.join();
    }
  } join{*reader, mutex, changed, stop};

  for (std::uint64_t s = 0; s < strips; ++s) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready > s || failure; });
      if (ready <= s) std::rethrow_exception(failure);
    }
    const Slot& slot = mine.slots[s % kAheadSlots];
    for (std::uint64_t i = 0, n = rows.rowsIn(s); i < n; ++i) {
      encoder.writeRow(rows.finish ? rows.finish(slot.rows[i], finished) : slot.rows[i]);
    }
    std::lock_guard lock(mutex);
    taken = s + 1;
    changed.notify_all();
  }
  return true;
}

void encodeRows(Rows& rows, ReadAhead readAhead, Scratch& mine, graphics::JpegEncoder& encoder) {
  const std::uint64_t stripBytes =
      readAhead == ReadAhead::On ? kAheadStripBytes : kInLineStripBytes;
  const std::uint64_t widest = std::max<std::uint64_t>({rows.storedRowBytes, rows.madeRowBytes, 1});
  rows.rowsPerStrip = std::clamp<std::uint64_t>(stripBytes / widest, 1, rows.height);
  // Without a second thread to be had, the rows are made in line after all.
  if (readAhead == ReadAhead::Off || rows.strips() < 2 || !encodeReadingAhead(rows, mine, encoder)) {
    encodeInLine(rows, mine, encoder);
  }
  encoder.finish();
}

template <typename Source>
void encodeUncompressed(const Source& source, const BmpLayout& layout, ReadAhead readAhead,
                        int quality, graphics::JpegBuffer& out) {
  const auto width = static_cast<std::uint32_t>(layout.width);
  const graphics::BmpRowConverter converter(layout);
  JpegRowFormat format = converter.prefersRgbx() ? JpegRowFormat::Rgbx : JpegRowFormat::Rgb;
  const bool direct = passesThrough(layout, format);
  // The encoder first: a picture too big for it fails before any pixel is read.
  graphics::JpegEncoder encoder(width, static_cast<std::uint32_t>(layout.height), format, out,
                                quality);

  Rows rows;
  rows.height = static_cast<std::uint32_t>(layout.height);
  rows.storedRowBytes = layout.rowBytes;
  rows.madeRowBytes = direct ? 0 : std::uint64_t{width} * (format == JpegRowFormat::Rgbx ? 4 : 3);
  const std::uint64_t rowBytes = layout.rowBytes, height = rows.height;

  // Stored row r lives at pixelOffset + r * rowBytes; bytes past the K read are zero.
  rows.read = [&](std::uint64_t s, Slot& slot) {
    const std::uint64_t top = s * rows.rowsPerStrip, count = rows.rowsIn(s);
    // The strip's stored rows, lowest first in the file.
    const std::uint64_t firstStored = layout.topDown ? top : height - top - count;
    const std::uint64_t begin = firstStored * rowBytes, bytes = count * rowBytes;
    std::uint8_t* strip = slot.stored.bytes.get();
    std::uint64_t have = 0;
    if (begin < layout.pixelBytes) {
      const std::uint64_t want = std::min(bytes, layout.pixelBytes - begin);
      have = source.readAt(layout.pixelOffset + begin, strip, static_cast<std::size_t>(want));
    }
    if (have < bytes) std::memset(strip + have, 0, static_cast<std::size_t>(bytes - have));
  };
  rows.make = [&](std::uint64_t s, std::uint64_t i, const Slot& slot,
                  std::uint8_t* made) -> const std::uint8_t* {
    const std::uint64_t inStrip = layout.topDown ? i : rows.rowsIn(s) - 1 - i;
    const std::uint8_t* stored = slot.stored.bytes.get() + inStrip * rowBytes;
    if (direct) return stored;
    if (format == JpegRowFormat::Rgbx) {
      converter.toRgbx(stored, made);
    } else {
      converter.toRgb(stored, made);
    }
    return made;
  };
  // Stored rows the encoder takes as they are can be read on a second thread: the copy from the
  // page cache then leaves the encoder's way, and what crosses between the cores is what the
  // encoder reads anyway. Rows that are made (palette, bit fields) are made in line: a few
  // vector instructions a pixel cost less than handing the grown rows to another core.
  encodeRows(rows, direct ? readAhead : ReadAhead::Off, scratch, encoder);
}

template <typename Source>
void encodeRunLength(const Source& source, const BmpLayout& layout, ReadAhead readAhead,
                     int quality, graphics::JpegBuffer& out) {
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  const graphics::BmpRowConverter converter(layout);
  // The encoder first: it also bounds the height before the rows are indexed (a word a row).
  graphics::JpegEncoder encoder(width, height, JpegRowFormat::Rgbx, out, quality);

  // The picture's top rows are the data's last: a first pass finds where every row begins,
  // then the rows decode top first, each from its own codes.
  Scratch& mine = scratch;
  graphics::BmpRunLengthRows decoder(
      layout,
      [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        return source.readAt(layout.pixelOffset + offset, buffer, count);
      },
      {mine.window.ensure(kInLineStripBytes), static_cast<std::size_t>(kInLineStripBytes)});

  // Rows of indices are made one after another on one thread (the decoder is its own), and
  // take their colours on the encoder's.
  Rows rows;
  rows.height = height;
  rows.madeRowBytes = width;
  rows.finishedRowBytes = std::uint64_t{width} * 4;
  rows.read = [](std::uint64_t, Slot&) {};
  rows.make = [&](std::uint64_t s, std::uint64_t i, const Slot&,
                  std::uint8_t* made) -> const std::uint8_t* {
    const std::uint64_t top = s * rows.rowsPerStrip + i;
    decoder.decodeRow(static_cast<std::uint32_t>(height - 1 - top), made);
    return made;
  };
  rows.finish = [&](const std::uint8_t* made, std::uint8_t* finished) -> const std::uint8_t* {
    converter.toRgbx(made, finished);
    return finished;
  };
  encodeRows(rows, readAhead, mine, encoder);
}

template <typename Source>
void encode(const Source& source, ReadAhead readAhead, int quality, graphics::JpegBuffer& out) {
  out.clear();
  const std::uint64_t size = source.size();
  std::uint8_t head[graphics::kBmpHeadBytes];
  const std::size_t headBytes = source.readAt(
      0, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head)));
  const BmpLayout layout = graphics::ReadBmpLayout({head, headBytes}, size);
  if (layout.empty()) return;
  if (layout.runLength()) {
    encodeRunLength(source, layout, readAhead, quality, out);
  } else {
    encodeUncompressed(source, layout, readAhead, quality, out);
  }
}

}  // namespace

void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out, ReadAhead readAhead,
               int quality) {
  encode(source, readAhead, quality, out);
}

void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out, ReadAhead readAhead,
               int quality) {
  encode(MemorySource{source}, readAhead, quality, out);
}

}  // namespace conversion
