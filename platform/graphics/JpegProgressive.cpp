// Progressive scans coded from a picture's quantised blocks, as libjpeg's progressive Huffman
// coder codes them: a first pass counts the scan's symbols, libjpeg's own routine makes the
// tables from the counts, and a second pass writes the codes.

#include "platform/graphics/JpegProgressive.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/sys/Parallel.h"

namespace graphics::join {

namespace {

// The bits a value needs: 0 for 0.
int bitsOf(std::uint32_t v) {
  return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// Where the blocks of one component lie: its sampling, and its own blocks (those inside the
// picture) across and down.
struct ComponentBlocks {
  std::uint32_t h = 1, v = 1;
  std::uint32_t first = 0;  // its first block within an MCU
  std::uint64_t across = 0, down = 0;
};

ComponentBlocks componentBlocks(const PictureBlocks& p, int c) {
  const ScanShape& shape = p.shape;
  const std::uint32_t hMax = shape.mcuWidth / 8, vMax = shape.mcuHeight / 8;
  ComponentBlocks b;
  if (c == 0) {
    b.h = hMax;
    b.v = vMax;
  } else {
    b.first = hMax * vMax + static_cast<std::uint32_t>(c - 1);
  }
  // As libjpeg sizes a component: its share of the picture, in whole blocks.
  b.across = (std::uint64_t{p.width} * b.h + hMax * 8 - 1) / (hMax * 8);
  b.down = (std::uint64_t{p.height} * b.v + vMax * 8 - 1) / (vMax * 8);
  return b;
}

// A part of a scan's codes as bits, without stuffing; 8 zero bytes follow them once finished,
// for the reads of the join that run ahead.
struct BitSink {
  std::vector<std::uint8_t> bytes;
  std::uint64_t acc = 0;
  int held = 0;  // fewer than 32 between calls
  std::uint64_t bits = 0;

  void put(std::uint32_t value, int length) {  // length <= 24
    if (length == 0) return;
    acc = (acc << length) | (value & ((1u << length) - 1));
    held += length;
    bits += static_cast<std::uint64_t>(length);
    if (held >= 32) {
      held -= 32;
      const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(acc >> held));
      const std::size_t at = bytes.size();
      bytes.resize(at + 4);
      std::memcpy(bytes.data() + at, &word, 4);
    }
  }
  void finish() {
    const int pad = (8 - held % 8) % 8;
    acc <<= pad;
    held += pad;
    while (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> held));
    }
    bytes.resize(bytes.size() + 8, 0);
  }
};

// libjpeg's limit on the correction bits kept waiting with an end-of-band run.
constexpr std::uint32_t kMaxCorrectionBits = 1000;

// What a scan's coding carries from one block to the next: the last DC values, the end-of-band
// run and the correction bits that wait with it.
struct CoderState {
  std::array<int, 4> last{};
  std::uint32_t eobRun = 0, correctionBits = 0;
  std::array<std::uint8_t, kMaxCorrectionBits> correction{};
};

// One pass over a scan: counting its symbols, or writing their codes with the tables made.
class ScanCoder {
 public:
  ScanCoder(const PictureBlocks& picture, const ProgressiveScan& scan, SymbolCounts* counts,
            const HuffmanTables* tables, BitSink* writer)
      : picture_(picture),
        scan_(scan),
        counts_(counts),
        tables_(tables),
        writer_(writer),
        blocks_(componentBlocks(picture, scan.component[0])) {
    acTable_ = scan.component[0] == 0 ? 0 : 1;
    const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
    for (std::uint64_t k = 0; k < per; ++k) {
      const int comp = picture_.shape.blockComponent[static_cast<std::size_t>(k)];
      slots_[static_cast<std::size_t>(k)] = -1;
      for (int i = 0; i < scan_.components; ++i)
        if (scan_.component[static_cast<std::size_t>(i)] == comp)
          slots_[static_cast<std::size_t>(k)] = i;
    }
  }

  // The scan's units in order: the MCUs of an interleaved scan, else its component's blocks.
  std::uint64_t units() const {
    return scan_.components > 1 ? picture_.mcusAcross * picture_.mcuRows
                                : blocks_.across * blocks_.down;
  }

  const CoderState& state() const { return state_; }
  void setState(const CoderState& state) { state_ = state; }

  // Codes units [from, to) from the state it holds; the scan's last part also ends its last
  // end-of-band run. False when a table lacks a code needed.
  bool run(std::uint64_t from, std::uint64_t to, bool last) {
    const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
    const std::int16_t* all = picture_.coefficients.data();
    for (std::uint64_t u = from; u < to; ++u) {
      if ((u - from) % 4096 == 0) sys::ThrowIfStopped();
      if (scan_.components > 1) {
        // Interleaved: each MCU's blocks of the scan's components, in the MCU's order.
        for (std::uint64_t k = 0; k < per; ++k) {
          const int slot = slots_[static_cast<std::size_t>(k)];
          if (slot >= 0)
            dcBlock(all + (u * per + k) * 64,
                    picture_.shape.blockComponent[static_cast<std::size_t>(k)], slot);
        }
        continue;
      }
      const std::uint64_t row = u / blocks_.across, col = u % blocks_.across;
      const std::uint64_t mcu = (row / blocks_.v) * picture_.mcusAcross + col / blocks_.h;
      const std::uint64_t at = blocks_.first + (row % blocks_.v) * blocks_.h + col % blocks_.h;
      const std::int16_t* block = all + (mcu * per + at) * 64;
      if (scan_.ss == 0) {
        dcBlock(block, scan_.component[0], 0);
      } else if (scan_.ah == 0) {
        acFirst(block);
      } else {
        acRefine(block);
      }
    }
    if (last && scan_.ss != 0) emitEobRun();
    return !failed_;
  }

  // Moves the state it holds past units [from, to) without coding them: where the coding would
  // emit an end-of-band run, the run starts again, and the correction bits that then wait are
  // gathered at the end, from the blocks they come from.
  void skip(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    if (scan_.ss == 0) {
      if (scan_.ah != 0) return;  // a refinement of DC values carries nothing
      const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
      if (scan_.components > 1) {
        for (std::uint64_t k = 0; k < per; ++k) {
          const int slot = slots_[static_cast<std::size_t>(k)];
          if (slot >= 0)
            state_.last[static_cast<std::size_t>(slot)] =
                picture_.coefficients[((to - 1) * per + k) * 64] >> scan_.al;
        }
      } else {
        state_.last[0] = blockOf(to - 1)[0] >> scan_.al;
      }
      return;
    }
    if (scan_.ah == 0) {
      for (std::uint64_t u = from; u < to; ++u) {
        const std::uint64_t nonzero = atLeast(blockOf(u), scan_.al);
        if (nonzero != 0) state_.eobRun = 0;
        if (nonzero == 0 || 63 - __builtin_clzll(nonzero) < scan_.se) {
          if (++state_.eobRun == 0x7FFF) state_.eobRun = 0;
        }
      }
      return;
    }
    // Where the correction bits that wait begin: a block, and its first coefficient of them.
    bool restarted = false;
    std::uint64_t waitUnit = from;
    int waitFrom = scan_.ss;
    for (std::uint64_t u = from; u < to; ++u) {
      const std::int16_t* block = blockOf(u);
      const std::uint64_t nonzero = atLeast(block, scan_.al);
      const std::uint64_t before = atLeast(block, scan_.al + 1);
      const std::uint64_t fresh = nonzero & ~before;
      if (fresh != 0) {
        // Everything waiting goes out by this block's last coefficient new in this scan.
        const int eob = 63 - __builtin_clzll(fresh);
        const std::uint64_t after = eob == 63 ? 0 : before >> (eob + 1) << (eob + 1);
        const auto tail = static_cast<std::uint32_t>(__builtin_popcountll(after));
        const int zeros = scan_.se - eob - static_cast<int>(tail);
        restarted = true;
        waitUnit = u;
        waitFrom = eob + 1;
        state_.eobRun = zeros > 0 || tail > 0 ? 1 : 0;
        state_.correctionBits = tail;
      } else {
        ++state_.eobRun;
        state_.correctionBits += static_cast<std::uint32_t>(__builtin_popcountll(before));
      }
      if (state_.eobRun == 0x7FFF || state_.correctionBits > kMaxCorrectionBits - 64 + 1) {
        restarted = true;
        waitUnit = u + 1;
        waitFrom = scan_.ss;
        state_.eobRun = 0;
        state_.correctionBits = 0;
      }
    }
    // The bits that wait: those kept from before `from` unless a run went out since, then
    // those of the blocks since, in order.
    std::uint32_t n = restarted ? 0 : state_.correctionBits - bitsSince(from, to);
    for (std::uint64_t u = restarted ? waitUnit : from; u < to; ++u) {
      const std::int16_t* block = blockOf(u);
      const int first = u == waitUnit && restarted ? waitFrom : scan_.ss;
      for (std::uint64_t left = atLeast(block, scan_.al + 1); left != 0; left &= left - 1) {
        const int k = __builtin_ctzll(left);
        if (k < first) continue;
        const int c = block[k];
        if (n >= kMaxCorrectionBits) {
          failed_ = true;
          return;
        }
        state_.correction[n++] = static_cast<std::uint8_t>(((c < 0 ? -c : c) >> scan_.al) & 1);
      }
    }
    if (n != state_.correctionBits) failed_ = true;
  }

  bool failed() const { return failed_; }

 private:
  // The correction bits of units [from, to): every coefficient nonzero before this scan.
  std::uint32_t bitsSince(std::uint64_t from, std::uint64_t to) const {
    std::uint32_t n = 0;
    for (std::uint64_t u = from; u < to; ++u)
      n += static_cast<std::uint32_t>(__builtin_popcountll(atLeast(blockOf(u), scan_.al + 1)));
    return n;
  }

  // The block of a scan of one component at unit u.
  const std::int16_t* blockOf(std::uint64_t u) const {
    const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
    const std::uint64_t row = u / blocks_.across, col = u % blocks_.across;
    const std::uint64_t mcu = (row / blocks_.v) * picture_.mcusAcross + col / blocks_.h;
    const std::uint64_t at = blocks_.first + (row % blocks_.v) * blocks_.h + col % blocks_.h;
    return picture_.coefficients.data() + (mcu * per + at) * 64;
  }

  void symbol(bool dc, int table, std::uint32_t s) {
    const auto t = static_cast<std::size_t>(table);
    if (writer_ == nullptr) {
      if (counts_ != nullptr) ++(dc ? counts_->dc[t] : counts_->ac[t])[s];
      return;
    }
    const HuffmanTable& h = dc ? tables_->dc[t] : tables_->ac[t];
    if (h.length[s] == 0) {
      failed_ = true;
      return;
    }
    writer_->put(h.code[s], h.length[s]);
  }
  void bits(std::uint32_t value, int n) {
    if (writer_ != nullptr) writer_->put(value, n);
  }
  // Correction bits [from, from + n) of the buffer, up to 16 at a time.
  void corrections(std::uint32_t from, std::uint32_t n) {
    if (writer_ == nullptr) return;
    while (n > 0) {
      const std::uint32_t take = n < 16 ? n : 16;
      std::uint32_t word = 0;
      for (std::uint32_t i = 0; i < take; ++i) word = word << 1 | state_.correction[from + i];
      writer_->put(word, static_cast<int>(take));
      from += take;
      n -= take;
    }
  }

  void dcBlock(const std::int16_t* block, int comp, int slot) {
    const int value = block[0] >> scan_.al;  // an arithmetic shift, as libjpeg's
    if (scan_.ah != 0) {
      bits(static_cast<std::uint32_t>(value), 1);
      return;
    }
    const int diff = value - state_.last[static_cast<std::size_t>(slot)];
    state_.last[static_cast<std::size_t>(slot)] = value;
    const int n = bitsOf(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
    symbol(true, comp == 0 ? 0 : 1, static_cast<std::uint32_t>(n));
    bits(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), n);
  }

  void emitEobRun() {
    if (state_.eobRun == 0) return;
    const int n = bitsOf(state_.eobRun) - 1;
    symbol(false, acTable_, static_cast<std::uint32_t>(n) << 4);
    bits(state_.eobRun, n);
    state_.eobRun = 0;
    corrections(0, state_.correctionBits);
    state_.correctionBits = 0;
  }

  // Bits k of the coefficients k whose magnitude is at least 2^shift, within the scan's band.
  std::uint64_t atLeast(const std::int16_t* block, int shift) const {
    if (shift < PictureBlocks::kMarkedShifts) {
      const auto index = static_cast<std::size_t>(block - picture_.coefficients.data()) / 64;
      return picture_
                 .marks[index * PictureBlocks::kMarkedShifts + static_cast<std::size_t>(shift)] &
             band_;
    }
    std::uint64_t mask = 0;
    for (int k = scan_.ss; k <= scan_.se; ++k) {
      const int c = block[k];
      if ((c < 0 ? -c : c) >> shift != 0) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }

  void acFirst(const std::int16_t* block) {
    const std::uint64_t nonzero = atLeast(block, scan_.al);
    if (nonzero != 0) emitEobRun();
    int next = scan_.ss;  // the coefficient after the last one coded
    for (std::uint64_t left = nonzero; left != 0; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      int run = k - next;
      while (run > 15) {
        symbol(false, acTable_, 0xF0);
        run -= 16;
      }
      const int c = block[k];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      const int n = bitsOf(static_cast<std::uint32_t>(magnitude));
      symbol(false, acTable_, static_cast<std::uint32_t>(run << 4 | n));
      bits(static_cast<std::uint32_t>(c < 0 ? ~magnitude : magnitude), n);
      next = k + 1;
    }
    if (next <= scan_.se) {
      ++state_.eobRun;
      if (state_.eobRun == 0x7FFF) emitEobRun();
    }
  }

  void acRefine(const std::int16_t* block) {
    const std::uint64_t nonzero = atLeast(block, scan_.al);
    const std::uint64_t before = atLeast(block, scan_.al + 1);  // nonzero in earlier scans
    const std::uint64_t fresh = nonzero & ~before;              // and those new in this one
    // The last coefficient that becomes nonzero in this scan (0 when none, as libjpeg has it).
    const int eob = fresh == 0 ? scan_.ss : 63 - __builtin_clzll(fresh);
    int run = 0;  // zeros since the last coefficient that became nonzero
    int next = scan_.ss;
    std::uint32_t mine = state_.correctionBits;  // where this block's correction bits begin
    std::uint32_t count = 0;                     // and how many it has added
    for (std::uint64_t left = nonzero; left != 0; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      run += k - next;
      next = k + 1;
      while (run > 15 && k <= eob) {
        emitEobRun();
        symbol(false, acTable_, 0xF0);
        run -= 16;
        corrections(mine, count);
        mine = 0;
        count = 0;
      }
      const int c = block[k];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      if (magnitude > 1) {
        if (mine + count >= kMaxCorrectionBits) {
          failed_ = true;
          return;
        }
        state_.correction[mine + count++] = static_cast<std::uint8_t>(magnitude & 1);
        continue;
      }
      emitEobRun();
      symbol(false, acTable_, static_cast<std::uint32_t>(run << 4 | 1));
      bits(c < 0 ? 0 : 1, 1);
      corrections(mine, count);
      // The bits now written leave the buffer to the next ones from its start.
      mine = 0;
      count = 0;
      run = 0;
    }
    run += scan_.se + 1 - next;
    if (run > 0 || count > 0) {
      ++state_.eobRun;
      // This block's bits already follow those waiting: with a run pending they were kept
      // after its bits, and with none pending there are none.
      state_.correctionBits += count;
      if (state_.eobRun == 0x7FFF || state_.correctionBits > kMaxCorrectionBits - 64 + 1)
        emitEobRun();
    }
  }

  const PictureBlocks& picture_;
  const ProgressiveScan& scan_;
  // The scan's band: bits ss to se.
  const std::uint64_t band_ =
      (scan_.se == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (scan_.se + 1)) - 1) &
      ~((std::uint64_t{1} << scan_.ss) - 1);
  SymbolCounts* counts_;
  const HuffmanTables* tables_;
  BitSink* writer_;
  ComponentBlocks blocks_;
  std::array<int, 6> slots_{};  // each block of an MCU: its component's place in the scan, or -1
  int acTable_ = 0;
  CoderState state_;
  bool failed_ = false;
};

// A scan is coded in parts of about this many units (blocks, or MCUs of an interleaved scan)
// where there are threads for them, and in at most so many parts.
constexpr std::uint64_t kUnitsPerPart = 1024;
constexpr std::uint64_t kMaxParts = 32;

}  // namespace

void MarkBlocks(PictureBlocks& picture, std::uint64_t first, std::uint64_t count) {
  const std::int16_t* block = picture.coefficients.data() + first * 64;
  std::uint64_t* marks = picture.marks.data() + first * PictureBlocks::kMarkedShifts;
  for (std::uint64_t b = 0; b < count; ++b, block += 64, marks += PictureBlocks::kMarkedShifts) {
    std::uint64_t one = 0, two = 0, four = 0;
    for (int k = 0; k < 64; ++k) {
      const int c = block[k];
      const int magnitude = c < 0 ? -c : c;
      one |= std::uint64_t{magnitude >= 1} << k;
      two |= std::uint64_t{magnitude >= 2} << k;
      four |= std::uint64_t{magnitude >= 4} << k;
    }
    marks[0] = one;
    marks[1] = two;
    marks[2] = four;
  }
}

bool CodeProgressiveScan(const PictureBlocks& picture, const ProgressiveScan& scan,
                         unsigned threads, std::vector<std::uint8_t>& out) {
  // The scan in parts, each coded on its own from the state the parts before it leave, which a
  // quick walk over the scan finds (it codes nothing): the counts of the
  // parts add up to the scan's, and their bits follow one another.
  ScanCoder walker(picture, scan, nullptr, nullptr, nullptr);
  const std::uint64_t units = walker.units();
  const auto parts = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(threads > 1 ? units / kUnitsPerPart : 1, 1, kMaxParts));
  std::vector<std::uint64_t> bounds(parts + 1);
  for (std::size_t i = 0; i <= parts; ++i) bounds[i] = units * i / parts;
  std::vector<CoderState> starts(parts);
  for (std::size_t i = 0; i + 1 < parts; ++i) {
    walker.skip(bounds[i], bounds[i + 1]);
    if (walker.failed()) return false;
    starts[i + 1] = walker.state();
  }
  const unsigned used =
      std::min<unsigned>(threads == 0 ? 1 : threads, static_cast<unsigned>(parts));
  std::vector<SymbolCounts> partCounts(parts);
  std::atomic<bool> failed{false};
  sys::ParallelFor(parts, used, [&](std::size_t i) {
    ScanCoder coder(picture, scan, &partCounts[i], nullptr, nullptr);
    coder.setState(starts[i]);
    if (!coder.run(bounds[i], bounds[i + 1], i + 1 == parts)) failed = true;
  });
  if (failed) return false;
  SymbolCounts counts;
  for (const SymbolCounts& c : partCounts)
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t k = 0; k < 257; ++k) {
        counts.dc[t][k] += c.dc[t][k];
        counts.ac[t][k] += c.ac[t][k];
      }

  // The tables of the scan, made once each and written in the order libjpeg writes them:
  // for each component, its DC table in a first DC scan, its AC table in an AC scan.
  HuffmanTables tables;
  std::array<bool, 2> dcMade{}, acMade{};
  const bool dcTables = scan.ss == 0 && scan.ah == 0;
  for (int i = 0; i < scan.components; ++i) {
    const auto t =
        static_cast<std::size_t>(scan.component[static_cast<std::size_t>(i)] == 0 ? 0 : 1);
    for (const bool ac : {false, true}) {
      if (ac ? scan.se == 0 : !dcTables) continue;
      bool& made = ac ? acMade[t] : dcMade[t];
      if (made) continue;
      made = true;
      DhtTable dht;
      if (!OptimalTable(ac ? counts.ac[t] : counts.dc[t], dht)) return false;
      AppendDht(out, static_cast<std::uint8_t>((ac ? 0x10 : 0) | t), dht);
      HuffmanTable& table = ac ? tables.ac[t] : tables.dc[t];
      if (!table.build(dht.counts.data(), dht.values.data(), dht.valueCount)) return false;
    }
  }

  const std::size_t length = 2 + 1 + 2 * static_cast<std::size_t>(scan.components) + 3;
  out.insert(out.end(),
             {markers::kPrefix, markers::kStartOfScan, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(scan.components)});
  for (int i = 0; i < scan.components; ++i) {
    const int c = scan.component[static_cast<std::size_t>(i)];
    const int table = c == 0 ? 0 : 1;
    const int dc = dcTables ? table : 0, ac = scan.se != 0 ? table : 0;
    out.push_back(static_cast<std::uint8_t>(c + 1));
    out.push_back(static_cast<std::uint8_t>(dc << 4 | ac));
  }
  out.insert(out.end(), {static_cast<std::uint8_t>(scan.ss), static_cast<std::uint8_t>(scan.se),
                         static_cast<std::uint8_t>(scan.ah << 4 | scan.al)});

  std::vector<BitSink> sinks(parts);
  sys::ParallelFor(parts, used, [&](std::size_t i) {
    ScanCoder coder(picture, scan, nullptr, &tables, &sinks[i]);
    coder.setState(starts[i]);
    if (!coder.run(bounds[i], bounds[i + 1], i + 1 == parts)) failed = true;
    sinks[i].finish();
  });
  if (failed) return false;
  // The parts' bits one after another, stuffed, the last byte padded with ones; stuffing at
  // most doubles them.
  std::uint64_t bits = 0;
  for (const BitSink& sink : sinks) bits += sink.bits;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(bits / 8 * 2 + 16));
  BitWriter<true> w;
  w.out = out.data() + at;
  for (const BitSink& sink : sinks) w.copy(sink.bytes.data(), 0, sink.bits);
  const int pad = (8 - w.held % 8) % 8;
  w.put((1u << pad) - 1, pad);
  out.resize(at + static_cast<std::size_t>(w.count));
  return true;
}

}  // namespace graphics::join
