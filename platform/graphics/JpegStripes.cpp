// Stripes of one picture encoded side by side and joined into one baseline scan.
//
// Every stripe is a complete JPEG stream of its own (libjpeg's public interface gives no way to
// start a scan with other DC predictions or at another bit), so the join works on the streams:
// one pass over each stripe's codes, on the stripe's own thread, finds how many bits its scan
// holds and the DC values it ends with; then the joined scan is written, each stripe's part by
// its own thread into its place in the output.

#include "platform/graphics/JpegStripes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/sys/Errors.h"
#include "platform/sys/Thread.h"

namespace graphics {

namespace {

// The calling thread and up to wanted - 1 more, kept for the phases of one picture. The
// helpers are started once the first job is posted, so each sets to work as soon as it runs;
// one the system will not give leaves its share to the others.
class Team {
 public:
  explicit Team(unsigned wanted) {
    // A slot for every helper first: keeping a started one must not fail. Slot 0 stands for
    // the calling thread and stays empty.
    try {
      slots_.resize(std::max(wanted, 1u));
    } catch (const std::bad_alloc&) {
      slots_.clear();
    }
  }
  ~Team() {
    {
      std::unique_lock lock(mutex_);
      // Every start under way ends before the slots are touched.
      idle_.wait(lock, [&] { return starting_ == 0; });
      stop_ = true;
    }
    wake_.notify_all();
    slots_.clear();  // joins
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Runs job(i) for every i below n on the team, the caller included, and returns when all are
  // done. After an error the items not yet begun are skipped, and the first error is thrown.
  void forEach(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
      std::unique_lock lock(mutex_);
      // A helper still inside the last round reads its fields: let it leave first.
      idle_.wait(lock, [&] { return active_ == 0; });
      job_ = &job;
      count_ = n;
      next_.store(0);
      done_ = 0;
      failed_.store(false);
      failure_ = nullptr;
      ++round_;
    }
    wake_.notify_all();
    if (!started_) {
      started_ = true;
      {
        std::lock_guard lock(mutex_);
        ++starting_;
      }
      startFrom(0);
    }
    take();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return done_ == count_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Thread k of the team starts threads 2k + 1 and 2k + 2: the team grows as a tree, so that
  // the system's thread starts, one after another on each thread, are few on any one path (four
  // for fifteen threads, not fourteen). A thread that will not start leaves out its subtree.
  void startFrom(std::size_t k) {
    for (std::size_t c = 2 * k + 1; c <= 2 * k + 2 && c < slots_.size(); ++c) {
      {
        std::lock_guard lock(mutex_);
        ++starting_;  // the child counts it down once it has started its own
      }
      slots_[c] = sys::TryStartThread([this, c] {
        startFrom(c);
        serve();
      });
      if (!slots_[c]) {
        std::lock_guard lock(mutex_);
        --starting_;  // fewer hands, not a failure
      }
    }
    std::lock_guard lock(mutex_);
    --starting_;
    idle_.notify_all();
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      ++active_;
      lock.unlock();
      take();
      lock.lock();
      --active_;
      idle_.notify_all();
    }
  }

  void take() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_) return;
      if (!failed_.load()) {
        try {
          (*job_)(i);
        } catch (...) {
          std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
          failed_.store(true);
        }
      }
      std::lock_guard lock(mutex_);
      if (++done_ == count_) idle_.notify_all();
    }
  }

  std::vector<std::optional<sys::Thread>> slots_;  // each written by the thread that starts it
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  bool stop_ = false;
  std::uint64_t round_ = 0;
  unsigned active_ = 0;
  unsigned starting_ = 0;  // threads still starting others, the caller among them
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0, done_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

// A stripe below this many pixels costs more in its thread (a quarter to half a millisecond of
// CPU time each, here) than it saves: measured with bench_stripes on a busy machine, 320 x 240
// loses at any count, 480 x 400 gains a little from 2 stripes, 640 x 480 most from 3, and
// 1024 x 768 most from 4 to 8.
constexpr std::uint64_t kMinStripePixels = 96 * 1024;
// On a machine whose cores others use too, a thread now and then waits a few milliseconds for
// a core; with one stripe a thread the picture waits for the slowest. Three stripes a thread
// took the converter's 12 MP file at -j 15 from 20 to 16.6 ms here (6 % more CPU time: every
// stripe sets up an encoder); four gained no more.
constexpr unsigned kStripesPerThread = 3;

std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// One Huffman table of a stream's DHT segment, for decoding and for encoding.
struct HuffmanTable {
  static constexpr int kLookBits = 10;
  // Codes of up to kLookBits bits by their next kLookBits bits: length << 8 | symbol; 0 for a
  // longer code.
  std::array<std::uint16_t, 1 << kLookBits> look{};
  // Longer codes the canonical way: the largest code of each length (-1: none), and where the
  // symbols of that length begin, less the first code.
  std::array<std::int32_t, 17> maxCode{};
  std::array<std::int32_t, 17> offset{};
  std::array<std::uint8_t, 256> symbols{};
  // Each symbol's code and its length (0: not in the table).
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
  bool present = false;

  // `counts` are the 16 counts of codes by length, `values` the symbols after them.
  bool build(const std::uint8_t* counts, const std::uint8_t* values, std::size_t valueCount) {
    std::size_t k = 0;
    std::uint32_t next = 0;
    for (int len = 1; len <= 16; ++len) {
      const std::uint32_t n = counts[len - 1];
      if (k + n > valueCount || k + n > 256) return false;
      offset[len] = static_cast<std::int32_t>(k) - static_cast<std::int32_t>(next);
      for (std::uint32_t i = 0; i < n; ++i, ++k, ++next) {
        // No code is all ones (the format reserves them): a stripe's last code is then found
        // from its end without doubt.
        if (next + 1 >= (1u << len)) return false;
        const std::uint8_t symbol = values[k];
        symbols[k] = symbol;
        code[symbol] = static_cast<std::uint16_t>(next);
        length[symbol] = static_cast<std::uint8_t>(len);
        if (len <= kLookBits) {
          const std::uint32_t first = next << (kLookBits - len);
          const std::uint32_t last = (next + 1) << (kLookBits - len);
          for (std::uint32_t e = first; e < last; ++e)
            look[e] = static_cast<std::uint16_t>(len << 8 | symbol);
        }
      }
      maxCode[len] = n == 0 ? -1 : static_cast<std::int32_t>(next) - 1;
      next <<= 1;
    }
    present = true;
    return true;
  }

  // The symbol whose code starts the 16 bits `peek`, and the code's length; length 0 when no
  // code does.
  std::uint32_t decode(std::uint32_t peek, int& len) const {
    const std::uint16_t e = look[peek >> (16 - kLookBits)];
    if (e != 0) {
      len = e >> 8;
      return e & 0xFF;
    }
    for (int l = kLookBits + 1; l <= 16; ++l) {
      const auto c = static_cast<std::int32_t>(peek >> (16 - l));
      if (c <= maxCode[l]) {
        len = l;
        return symbols[static_cast<std::size_t>(c + offset[l])];
      }
    }
    len = 0;
    return 0;
  }
};

// The tables of one stream: DC 0 and 1, AC 0 and 1.
struct HuffmanTables {
  std::array<HuffmanTable, 2> dc, ac;
};

// What the pass over a stripe's codes found.
struct StripeScan {
  std::size_t headerBytes = 0;            // SOI up to the end of the SOS segment: the scan follows
  std::size_t sofHeightAt = 0;            // where the frame header holds the picture's height
  std::uint64_t bits = 0;                 // bits of entropy-coded data, without the padding
  std::array<std::int32_t, 3> lastDc{};   // DC values of the last block of Y, Cb and Cr
  std::array<std::int32_t, 3> firstDc{};  // and of the first block, as coded from zero
  std::array<std::uint64_t, 3> dcFrom{}, dcTo{};  // where those first DC codes lie
};

// A stripe's part of the joined scan: its own bits, with its first three DC codes swapped for
// new ones. A piece is either a code of its own or a range of the stripe's bits.
struct Piece {
  std::uint32_t value = 0;  // a code: its bits, `length` of them
  std::uint32_t length = 0;
  std::uint64_t from = 0, to = 0;  // else the stripe's bits [from, to)
  bool code = false;
  std::uint64_t size() const noexcept { return code ? length : to - from; }
};

struct Stripe {
  std::uint32_t firstRow = 0, rowCount = 0;
  JpegBuffer stream;
  JpegBuffer lastMcu;                     // the stripe's last MCU as a picture of its own
  std::vector<std::uint8_t> lastMcuRows;  // that MCU's pixels, as the rows gave them
  StripeScan scan;
  const std::uint8_t* data = nullptr;  // the scan's bytes without stuffing, 8 zero bytes after
  std::array<Piece, 6> pieces{};
  std::size_t pieceCount = 0;
  std::uint64_t bits = 0;                     // of the pieces
  std::uint64_t firstBit = 0;                 // where they start in the joined scan
  std::uint64_t outBytes = 0, outOffset = 0;  // its bytes of the joined scan, and where they go
  bool last = false;
};

std::uint32_t bigEndian16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}

// Walks the markers of a stripe's stream up to its scan: the frame and scan headers must be the
// ones our settings give (three components, Y at 2 x 2 with tables 0, Cb and Cr at 1 x 1 with
// tables 1), and the four Huffman tables are read.
bool readHeader(const std::uint8_t* p, std::size_t size, StripeScan& scan, HuffmanTables& tables) {
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  bool frameSeen = false;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (p[at] != 0xFF) return false;
    const std::uint8_t marker = p[at + 1];
    const std::size_t end = at + 2 + bigEndian16(p + at + 2);
    if (end > size || end < at + 4) return false;
    const std::uint8_t* seg = p + at + 4;
    const std::size_t segBytes = end - at - 4;
    if (marker == 0xC0) {
      static constexpr std::uint8_t kComponents[] = {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
      if (segBytes != 15 || seg[0] != 8 || std::memcmp(seg + 5, kComponents, 10) != 0) return false;
      scan.sofHeightAt = at + 5;
      frameSeen = true;
    } else if (marker == 0xC4) {
      std::size_t k = 0;
      while (k + 17 <= segBytes) {
        const std::uint8_t cls = seg[k] >> 4, id = seg[k] & 15;
        if (cls > 1 || id > 1) return false;
        std::size_t n = 0;
        for (int i = 0; i < 16; ++i) n += seg[k + 1 + i];
        if (k + 17 + n > segBytes) return false;
        HuffmanTable& t = cls == 0 ? tables.dc[id] : tables.ac[id];
        if (!t.build(seg + k + 1, seg + k + 17, n)) return false;
        k += 17 + n;
      }
      if (k != segBytes) return false;
    } else if (marker == 0xDA) {
      static constexpr std::uint8_t kScan[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
      if (!frameSeen || segBytes != 10 || std::memcmp(seg, kScan, 10) != 0) return false;
      for (const auto* t : {&tables.dc[0], &tables.dc[1], &tables.ac[0], &tables.ac[1]})
        if (!t->present) return false;
      scan.headerBytes = end;
      return true;
    } else if (marker < 0xE0 && marker != 0xDB && marker != 0xFE) {
      return false;  // nothing else belongs before our scan
    }
    at = end;
  }
  return false;
}

// The scan's bytes from `from` to the end marker, with the 0x00 after each 0xFF dropped,
// moved down in place to `from`; 8 zero bytes follow them, so that reads may run ahead.
// Returns their count.
std::size_t unstuff(std::uint8_t* p, std::size_t from, std::size_t end) {
  std::size_t out = from;
  std::size_t in = from;
  while (in < end) {
    const void* ff = std::memchr(p + in, 0xFF, end - in);
    const std::size_t stop =
        ff ? static_cast<std::size_t>(static_cast<std::uint8_t*>(const_cast<void*>(ff)) - p) + 1
           : end;
    std::memmove(p + out, p + in, stop - in);
    out += stop - in;
    in = stop;
    if (ff != nullptr && in < end && p[in] == 0x00) ++in;
  }
  std::memset(p + out, 0, 8);
  return out - from;
}

std::int32_t extend(std::uint32_t v, std::uint32_t s) {
  if (s == 0) return 0;
  return v < (1u << (s - 1))
             ? static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << s) - 1)
             : static_cast<std::int32_t>(v);
}

// An AC table for walking: by the next kLookBits bits, how many bits the code and its extra
// bits take (low 5 bits) and how far it moves along the block (the next 5: 0 for the end of
// the block, 16 for a run of sixteen zeros); 0 where the code is longer than kLookBits.
using AcSteps = std::array<std::uint16_t, 1 << HuffmanTable::kLookBits>;

// The bits and steps of AC symbol `rs` coded in `len` bits; 0 for a symbol no block has.
std::uint16_t acStep(std::uint32_t rs, int len) {
  const std::uint32_t run = rs >> 4, size = rs & 15;
  std::uint32_t steps = 0;
  if (size != 0) {
    steps = run + 1;
  } else if (run == 15) {
    steps = 16;
  } else if (run != 0) {
    return 0;
  }
  return static_cast<std::uint16_t>(1u << 15 | steps << 5 |
                                    (static_cast<std::uint32_t>(len) + size));
}

AcSteps acStepsOf(const HuffmanTable& table) {
  AcSteps steps{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::uint16_t e = table.look[i];
    if (e != 0) steps[i] = acStep(e & 0xFF, e >> 8);
  }
  return steps;
}

// One pass over the codes of a stripe's `mcus` MCUs, each of four Y blocks, one Cb and one Cr.
// The bits are read through a word that is filled again only when fewer than the longest code
// with its extra bits (27) are left in it.
bool walkCodes(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus,
               const HuffmanTables& tables, StripeScan& scan) {
  constexpr int kLook = HuffmanTable::kLookBits;
  const std::array<AcSteps, 2> acSteps = {acStepsOf(tables.ac[0]), acStepsOf(tables.ac[1])};
  const std::uint64_t limit = std::uint64_t{bytes} * 8;
  std::uint64_t pos = 0;  // the bit at the top of `word`
  std::uint64_t word = 0;
  int held = 0;  // bits of `word` that are the data's
  // Past the end (codes that run on) it reads the zeros after the data: the check after each
  // MCU then fails the walk.
  auto refill = [&] {
    word = loadBigEndian64(data + std::min<std::uint64_t>(pos >> 3, bytes)) << (pos & 7);
    held = 64 - static_cast<int>(pos & 7);
  };
  auto consume = [&](int n) {
    word <<= n;
    held -= n;
    pos += static_cast<std::uint64_t>(n);
  };
  std::array<std::int32_t, 3> dc{};
  refill();
  for (std::uint64_t m = 0; m < mcus; ++m) {
    for (int b = 0; b < 6; ++b) {
      const int comp = b < 4 ? 0 : b - 3;
      const int t = comp == 0 ? 0 : 1;
      if (held < 32) refill();
      const std::uint64_t start = pos;
      int len = 0;
      const std::uint32_t s = tables.dc[t].decode(static_cast<std::uint32_t>(word >> 48), len);
      if (len == 0 || s > 11) return false;
      consume(len);
      std::uint32_t v = 0;
      if (s != 0) {
        v = static_cast<std::uint32_t>(word >> (64 - s));
        consume(static_cast<int>(s));
      }
      dc[comp] += extend(v, s);
      if (m == 0 && (b == 0 || b >= 4)) {
        scan.dcFrom[comp] = start;
        scan.dcTo[comp] = pos;
        scan.firstDc[comp] = dc[comp];
      }
      const AcSteps& steps = acSteps[t];
      for (int k = 1;;) {
        if (held < 27) refill();
        std::uint16_t e = steps[word >> (64 - kLook)];
        if (e == 0) {
          const std::uint32_t rs = tables.ac[t].decode(static_cast<std::uint32_t>(word >> 48), len);
          if (len == 0) return false;
          e = acStep(rs, len);
          if (e == 0) return false;
        }
        consume(e & 31);
        const int advance = (e >> 5) & 31;
        if (advance == 0) break;  // end of block
        k += advance;
        if (k >= 64) {
          if (k > 64) return false;
          break;
        }
      }
    }
    if (pos > limit) return false;
  }
  scan.lastDc = dc;
  scan.bits = pos;
  return true;
}

// Whether bits [end, 8 * bytes) of the data are the padding of ones after its last code.
bool paddedFrom(const std::uint8_t* data, std::size_t bytes, std::uint64_t end) {
  if (end > std::uint64_t{bytes} * 8 || end + 8 <= std::uint64_t{bytes} * 8) return false;
  const auto pad = static_cast<std::uint32_t>(std::uint64_t{bytes} * 8 - end);
  return pad == 0 || (data[bytes - 1] & ((1u << pad) - 1)) == (1u << pad) - 1;
}

// Whether bits [a, a + n) of `x` equal bits [b, b + n) of `y`.
bool sameBits(const std::uint8_t* x, std::uint64_t a, const std::uint8_t* y, std::uint64_t b,
              std::uint64_t n) {
  for (; n > 0;) {
    const int k = static_cast<int>(std::min<std::uint64_t>(n, 32));
    const std::uint64_t u = (loadBigEndian64(x + (a >> 3)) << (a & 7)) >> (64 - k);
    const std::uint64_t v = (loadBigEndian64(y + (b >> 3)) << (b & 7)) >> (64 - k);
    if (u != v) return false;
    a += static_cast<std::uint64_t>(k);
    b += static_cast<std::uint64_t>(k);
    n -= static_cast<std::uint64_t>(k);
  }
  return true;
}

// A stream's scan with its stuffing taken out; 8 zero bytes follow it. Returns false when the
// stream is not one of ours.
bool openScan(JpegBuffer& stream, StripeScan& scan, HuffmanTables& tables,
              const std::uint8_t*& data, std::size_t& bytes) {
  // Room for the zero bytes after the unstuffed scan.
  if (!stream.reserveMore(16)) throw sys::OutOfMemoryError();
  auto* p = const_cast<std::uint8_t*>(stream.data());
  const std::size_t size = stream.size();
  if (!readHeader(p, size, scan, tables)) return false;
  if (size < scan.headerBytes + 2 || p[size - 2] != 0xFF || p[size - 1] != 0xD9) return false;
  bytes = unstuff(p, scan.headerBytes, size - 2);
  data = p + scan.headerBytes;
  return true;
}

// Finds the stripe's scan, takes its stuffing out, and learns what the join needs: where its
// first MCU's DC codes lie, from walking that MCU; its last DC values, from its last MCU
// encoded alone; and where its codes end, as the only place before a padding of ones (fewer
// than 8) where the codes of that MCU's last block, past its DC code, end as well. No code
// being all ones, that place is never in doubt.
bool scanStripe(Stripe& stripe, std::uint32_t width) {
  HuffmanTables tables;
  std::size_t bytes = 0;
  if (!openScan(stripe.stream, stripe.scan, tables, stripe.data, bytes)) return false;
  StripeScan& scan = stripe.scan;
  const std::uint64_t mcus = std::uint64_t{(width + 15) / 16} * ((stripe.rowCount + 15) / 16);
  if (!walkCodes(stripe.data, bytes, 1, tables, scan)) return false;
  if (mcus == 1) return paddedFrom(stripe.data, bytes, scan.bits);

  StripeScan last;
  HuffmanTables lastTables;
  const std::uint8_t* lastData = nullptr;
  std::size_t lastBytes = 0;
  if (!openScan(stripe.lastMcu, last, lastTables, lastData, lastBytes) ||
      !walkCodes(lastData, lastBytes, 1, lastTables, last) ||
      !paddedFrom(lastData, lastBytes, last.bits))
    return false;
  scan.lastDc = last.lastDc;
  const std::uint64_t tail = last.bits - last.dcTo[2];
  const std::uint64_t total = std::uint64_t{bytes} * 8;
  std::uint64_t found = 0;
  int candidates = 0;
  for (std::uint64_t pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (end < scan.dcTo[2] + tail || !paddedFrom(stripe.data, bytes, end)) continue;
    if (sameBits(stripe.data, end - tail, lastData, last.dcTo[2], tail)) {
      found = end;
      ++candidates;
    }
  }
  scan.bits = found;
  return candidates == 1;
}

// Hands a stripe's rows to its encoder, keeping the pixels of its last MCU.
class StripeSink final : public JpegStripeSink {
 public:
  StripeSink(JpegEncoder& encoder, Stripe& stripe, std::uint32_t width, JpegRowFormat format)
      : encoder_(encoder), rows_(stripe.lastMcuRows) {
    const std::uint32_t pixelBytes = BytesPerPixel(format);
    const std::uint32_t firstColumn = (width - 1) / 16 * 16;
    keepFrom_ = (stripe.rowCount - 1) / 16 * 16;
    keepTo_ = stripe.rowCount;
    offset_ = std::size_t{firstColumn} * pixelBytes;
    keep_ = std::size_t{width - firstColumn} * pixelBytes;
    rows_.resize(keep_ * (stripe.rowCount - keepFrom_));
  }
  void writeRow(const std::uint8_t* row) override {
    encoder_.writeRow(row);
    // Rows past the stripe's end, which the encoder drops, are not kept either.
    if (next_ >= keepFrom_ && next_ < keepTo_)
      std::memcpy(rows_.data() + (next_ - keepFrom_) * keep_, row + offset_, keep_);
    ++next_;
  }

 private:
  JpegEncoder& encoder_;
  std::vector<std::uint8_t>& rows_;
  std::uint32_t next_ = 0, keepFrom_ = 0, keepTo_ = 0;
  std::size_t offset_ = 0, keep_ = 0;
};

// The stripe encoded, and its last MCU on its own.
void encodeStripe(Stripe& s, std::uint32_t width, JpegRowFormat format, int quality,
                  const JpegStripeRows& rows) {
  {
    JpegEncoder encoder(width, s.rowCount, format, s.stream, quality);
    StripeSink sink(encoder, s, width, format);
    rows(s.firstRow, s.rowCount, sink);
    encoder.finish();
  }
  const std::uint32_t lastWidth = width - (width - 1) / 16 * 16;
  const std::uint32_t lastHeight = s.rowCount - (s.rowCount - 1) / 16 * 16;
  const std::size_t rowBytes = s.lastMcuRows.size() / lastHeight;
  JpegEncoder encoder(lastWidth, lastHeight, format, s.lastMcu, quality);
  for (std::uint32_t y = 0; y < lastHeight; ++y)
    encoder.writeRow(s.lastMcuRows.data() + y * rowBytes);
  encoder.finish();
}

// Writes bits as bytes, each 0xFF followed by 0x00, four at a time where none is 0xFF; or,
// when not kWrite, only counts the bytes it would write.
template <bool kWrite>
struct ByteWriter {
  std::uint8_t* out = nullptr;
  std::uint64_t count = 0;
  std::uint64_t acc = 0;
  int held = 0;  // bits in acc not yet written, fewer than 8 between calls

  void byte(std::uint8_t b) {
    if constexpr (kWrite) {
      *out++ = b;
      if (b == 0xFF) *out++ = 0;
    }
    count += 1 + (b == 0xFF);
  }

  void put(std::uint32_t value, int length) {  // length <= 32, value < 2^length
    acc = (acc << length) | value;
    held += length;
    if (held >= 32) {
      held -= 32;
      const auto word = static_cast<std::uint32_t>(acc >> held);
      const std::uint32_t inverse = ~word;
      if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
        if constexpr (kWrite) {
          const std::uint32_t bytes = __builtin_bswap32(word);
          std::memcpy(out, &bytes, 4);
          out += 4;
        }
        count += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(word >> shift));
      }
    }
    while (held >= 8) {
      held -= 8;
      byte(static_cast<std::uint8_t>(acc >> held));
    }
  }

  // Bits [from, to) of unstuffed data.
  void copy(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
    while (to - from >= 32) {
      put(static_cast<std::uint32_t>((loadBigEndian64(data + (from >> 3)) << (from & 7)) >> 32),
          32);
      from += 32;
    }
    if (to > from) {
      const int n = static_cast<int>(to - from);
      put(static_cast<std::uint32_t>((loadBigEndian64(data + (from >> 3)) << (from & 7)) >>
                                     (64 - n)),
          n);
    }
  }
};

// Bits [a, b) of a stripe's part of the joined scan.
template <bool kWrite>
void writeBits(const Stripe& stripe, std::uint64_t a, std::uint64_t b, ByteWriter<kWrite>& w) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < stripe.pieceCount && at < b; ++i) {
    const Piece& piece = stripe.pieces[i];
    const std::uint64_t lo = std::max(a, at), hi = std::min(b, at + piece.size());
    if (lo < hi) {
      if (piece.code) {
        const auto n = static_cast<int>(hi - lo);
        const std::uint32_t v = piece.value >> (at + piece.length - hi);
        w.put(v & static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1), n);
      } else {
        w.copy(stripe.data, piece.from + (lo - at), piece.from + (hi - at));
      }
    }
    at += piece.size();
  }
}

// A stripe's bytes of the joined scan: from the byte where its first bit falls (with the bits of
// the stripe before it that share that byte) up to the byte where the next stripe's first bit
// falls; the last stripe also writes its padding of ones. Returns the number of bytes; when
// not kWrite, only counts them.
template <bool kWrite>
std::uint64_t writeStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out) {
  const Stripe& s = stripes[j];
  ByteWriter<kWrite> w;
  w.out = out;
  const std::uint64_t shared = s.firstBit % 8;
  if (shared != 0) writeBits(stripes[j - 1], stripes[j - 1].bits - shared, stripes[j - 1].bits, w);
  if (s.last) {
    writeBits(s, 0, s.bits, w);
    const int pad = (8 - w.held % 8) % 8;
    w.put((1u << pad) - 1, pad);
  } else {
    writeBits(s, 0, s.bits - (s.firstBit + s.bits) % 8, w);
  }
  return w.count;
}

// The DC difference `diff` as the table codes it: the category's code, then its extra bits.
// None when the table has no code for its category.
std::optional<Piece> dcCode(const HuffmanTable& table, std::int32_t diff) {
  std::uint32_t magnitude = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
  std::uint32_t s = 0;
  while (magnitude != 0) {
    ++s;
    magnitude >>= 1;
  }
  const std::uint32_t extra =
      static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1);
  if (s > 11 || table.length[s] == 0) return std::nullopt;
  Piece piece;
  piece.code = true;
  piece.length = table.length[s] + s;
  piece.value = (std::uint32_t{table.code[s]} << s) | extra;
  return piece;
}

// Lays out stripe j's part of the joined scan, once every stripe before it is laid out; false
// when a table lacks a code needed.
bool planStripe(std::vector<Stripe>& stripes, std::size_t j, const HuffmanTables& tables) {
  Stripe& s = stripes[j];
  const StripeScan& scan = s.scan;
  s.pieceCount = 0;
  auto range = [&](std::uint64_t from, std::uint64_t to) {
    Piece piece;
    piece.from = from;
    piece.to = to;
    s.pieces[s.pieceCount++] = piece;
  };
  if (j == 0) {
    range(0, scan.bits);
  } else {
    const StripeScan& before = stripes[j - 1].scan;
    std::uint64_t from = 0;
    for (int c = 0; c < 3; ++c) {
      if (scan.dcFrom[c] > from) range(from, scan.dcFrom[c]);
      const HuffmanTable& table = tables.dc[c == 0 ? 0 : 1];
      const std::int32_t diff = scan.firstDc[c] - before.lastDc[c];
      std::optional<Piece> code = dcCode(table, diff);
      if (!code) return false;
      s.pieces[s.pieceCount++] = *code;
      from = scan.dcTo[c];
    }
    range(from, scan.bits);
  }
  s.bits = 0;
  for (std::size_t i = 0; i < s.pieceCount; ++i) s.bits += s.pieces[i].size();
  s.firstBit = j == 0 ? 0 : stripes[j - 1].firstBit + stripes[j - 1].bits;
  s.last = j + 1 == stripes.size();
  return true;
}

// Hands rows to an encoder as they come.
class EncoderSink final : public JpegStripeSink {
 public:
  explicit EncoderSink(JpegEncoder& encoder) : encoder_(encoder) {}
  void writeRow(const std::uint8_t* row) override { encoder_.writeRow(row); }

 private:
  JpegEncoder& encoder_;
};

void encodeWhole(std::uint32_t width, std::uint32_t height, JpegRowFormat format, int quality,
                 const JpegStripeRows& rows, JpegBuffer& out) {
  JpegEncoder encoder(width, height, format, out, quality);
  EncoderSink sink(encoder);
  rows(0, height, sink);
  encoder.finish();
}

}  // namespace

unsigned JpegStripesWorthUsing(std::uint32_t width, std::uint32_t height, unsigned threads) {
  // A picture the encoder refuses gets its refusal from the one-thread encoder, before any
  // reader is made for it.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return 1;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t byPixels = pixels / kMinStripePixels;
  const std::uint64_t byRows = (std::uint64_t{height} + kJpegStripeRows - 1) / kJpegStripeRows;
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({threads, byPixels, byRows})));
}

unsigned JpegStripesToCut(std::uint32_t width, std::uint32_t height, unsigned threads) {
  const unsigned n = JpegStripesWorthUsing(width, height, threads);
  if (n <= 1) return n;
  const std::uint64_t byPixels = std::uint64_t{width} * height / kMinStripePixels;
  const std::uint64_t byRows = (std::uint64_t{height} + kJpegStripeRows - 1) / kJpegStripeRows;
  const std::uint64_t each = std::min<std::uint64_t>({kStripesPerThread, byPixels / n, byRows / n});
  return n * static_cast<unsigned>(std::max<std::uint64_t>(each, 1));
}

namespace {

void encodeStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                   unsigned stripeCount, unsigned threads, const JpegStripeRows& rows,
                   JpegBuffer& out, int quality) {
  const std::uint32_t mcuRows = (height + kJpegStripeRows - 1) / kJpegStripeRows;
  stripeCount = std::min<std::uint32_t>(stripeCount, mcuRows);
  // A picture too big for the encoder gets the encoder's own refusal, from the whole picture.
  if (stripeCount <= 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    encodeWhole(width, height, format, quality, rows, out);
    return;
  }
  Team team(std::min(threads == 0 ? 1u : threads, stripeCount));

  std::vector<Stripe> stripes(stripeCount);
  for (unsigned j = 0; j < stripeCount; ++j) {
    const std::uint32_t first =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * j / stripeCount);
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * (j + 1) / stripeCount);
    stripes[j].firstRow = first * kJpegStripeRows;
    stripes[j].rowCount = std::min(end * kJpegStripeRows, height) - stripes[j].firstRow;
  }

  // Each stripe is laid out in the joined scan and its bytes there are counted as soon as every
  // stripe before it is encoded, by the thread that encoded the last of them: the threads done
  // with their stripes count while the last ones are still encoded, and each stripe then writes
  // its bytes straight to their place.
  std::mutex chainMutex;
  std::vector<char> encoded(stripeCount, 0);
  std::size_t laidOut = 0;  // stripes laid out, all before the first not yet encoded
  bool broken = false;      // a stream this pass does not understand
  HuffmanTables tables;
  team.forEach(stripeCount, [&](std::size_t j) {
    Stripe& s = stripes[j];
    encodeStripe(s, width, format, quality, rows);
    const bool parsed = scanStripe(s, width);
    std::size_t from = 0, to = 0;
    {
      std::lock_guard lock(chainMutex);
      encoded[j] = parsed ? 1 : 0;
      if (!parsed) broken = true;
      from = laidOut;
      while (!broken && laidOut < stripeCount && encoded[laidOut]) {
        StripeScan firstScan;
        if ((laidOut == 0 && !readHeader(stripes[0].stream.data(), stripes[0].scan.headerBytes,
                                         firstScan, tables)) ||
            !planStripe(stripes, laidOut, tables)) {
          broken = true;
          break;
        }
        ++laidOut;
      }
      to = laidOut;
    }
    for (std::size_t k = from; k < to; ++k)
      stripes[k].outBytes = writeStripe<false>(stripes, k, nullptr);
  });
  if (broken || laidOut != stripeCount) {
    // Streams this pass does not understand: not ours to join, so the picture is encoded again
    // in one piece.
    stripes.clear();
    encodeWhole(width, height, format, quality, rows, out);
    return;
  }

  // The whole picture's header is the first stripe's with the picture's height.
  const std::size_t headerBytes = stripes[0].scan.headerBytes;
  std::vector<std::uint8_t> header(stripes[0].stream.data(),
                                   stripes[0].stream.data() + headerBytes);
  header[stripes[0].scan.sofHeightAt] = static_cast<std::uint8_t>(height >> 8);
  header[stripes[0].scan.sofHeightAt + 1] = static_cast<std::uint8_t>(height);
  std::uint64_t total = headerBytes;
  for (Stripe& s : stripes) {
    s.outOffset = total;
    total += s.outBytes;
  }
  out.clear();
  if (!out.reserveMore(static_cast<std::size_t>(total) + 2))
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  std::uint8_t* o = out.end();
  std::memcpy(o, header.data(), headerBytes);
  team.forEach(stripeCount,
               [&](std::size_t j) { writeStripe<true>(stripes, j, o + stripes[j].outOffset); });
  o[total] = 0xFF;
  o[total + 1] = 0xD9;
  out.grow(static_cast<std::size_t>(total) + 2);
}

}  // namespace

void EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                       unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                       JpegBuffer& out, int quality) {
  sys::OrOutOfMemory(
      [&] { encodeStripes(width, height, format, stripes, threads, rows, out, quality); });
}

}  // namespace graphics
