// Progressive scans coded from a picture's quantised blocks, as libjpeg's progressive Huffman
// coder codes them: the stripes' blocks give each scan's symbols, kept in order with their extra
// bits; libjpeg's own routine makes the tables from their counts, and the symbols are then
// written with them.

#include "platform/graphics/JpegProgressive.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"

namespace graphics::join {

namespace {

// The bits a value needs: 0 for 0.
int bitsOf(std::uint32_t v) {
  return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// libjpeg's limits: the correction bits kept waiting with an end-of-band run, the most that may
// wait before the run goes out (a block's worth short of them), and the longest run.
constexpr std::uint32_t kMaxCorrectionBits = 1000;
constexpr std::uint32_t kMostWaitingBits = kMaxCorrectionBits - 64 + 1;
constexpr std::uint32_t kMaxEobRun = 0x7FFF;

// A stripe's blocks are kept about this many MCUs at a time (whole rows of them): 190 KiB of
// coefficients with our 4:2:0 sampling, which stay in the core's cache while every scan codes
// them.
constexpr std::uint64_t kChunkMcus = 256;

// A code as a part keeps it until the tables are made: a symbol of one of the scan's two
// tables with its extra bits, or bits alone (correction bits). Bit 31: a symbol; bit 30: its
// table; bits 22 to 29: the symbol; bits 16 to 20: how many bits follow it; bits 0 to 15: they.
using Entry = std::uint32_t;

// The most entries one block codes in one scan: a run sent out with the most correction bits
// that wait, then each of its coefficients with its own, and the run it ends with.
constexpr std::size_t kMostEntriesABlock = 256;

// Entries appended one after another, with room made ahead (a block's worth before each block)
// so that each goes in without a check of its own.
class EntryStore {
 public:
  void makeRoom(std::size_t more) {
    if (capacity_ - size_ >= more) return;
    const std::size_t next = std::max(capacity_ * 2, size_ + more);
    auto grown = std::make_unique_for_overwrite<Entry[]>(next);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(Entry));
    data_ = std::move(grown);
    capacity_ = next;
  }
  void push(Entry e) { data_[size_++] = e; }
  const Entry* begin() const { return data_.get(); }
  const Entry* end() const { return data_.get() + size_; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<Entry[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// How often each symbol of the scan's two tables was coded (the 257th count is libjpeg's
// reserved place, always 0 here).
using Counts = std::array<std::array<std::uint64_t, 257>, 2>;

enum class Kind { DcFirst, DcRefine, AcFirst, AcRefine };

Kind kindOf(const ProgressiveScan& scan) {
  if (scan.ss == 0) return scan.ah == 0 ? Kind::DcFirst : Kind::DcRefine;
  return scan.ah == 0 ? Kind::AcFirst : Kind::AcRefine;
}

// What a scan's coding carries from one block to the next: the last DC values, the end-of-band
// run and the correction bits that wait with it.
struct CoderState {
  std::array<int, 4> last{};
  std::uint32_t eobRun = 0, correctionBits = 0;
  std::array<std::uint8_t, kMaxCorrectionBits> correction{};
};

}  // namespace

// Where a scan's units lie in a chunk of MCU rows: the MCUs of an interleaved scan, else its
// component's blocks, row after row.
struct ProgressiveCoder::Layout {
  Kind kind = Kind::DcFirst;
  bool interleaved = false;
  std::array<int, 6> slots{};  // each block of an MCU: its component's place in the scan, or -1
  int component = 0;
  std::uint32_t h = 1, v = 1;  // its blocks across and down an MCU
  // Its blocks across and down the picture (those inside it), and its first block in an MCU.
  std::uint64_t across = 0, down = 0;
  std::uint32_t first = 0;
  std::uint64_t perMcu = 0, rowBlocks = 0;  // the blocks of an MCU and of an MCU row
  std::uint64_t band = 0;                   // bits ss to se
  int acTable = 0;
};

// What a stripe's coding keeps for every scan: their entries in one store, chunk after chunk,
// each chunk's scans in turn, and where each begins: scan i's entries of chunk c begin at
// bounds[c * (scans + 1) + i] and end where those of scan i + 1 begin.
struct ProgressiveCoder::StripeCodes {
  EntryStore entries;
  std::vector<std::size_t> bounds;
};

// A stripe's part of one scan.
struct ProgressiveCoder::Part {
  CoderState state;  // as its own coding left it
  Counts counts{};
  // Its blocks before the first that sends out the run carried into it wait for the stripe
  // before: how many, and in a refinement the correction bits of each; in a first DC scan, its
  // first unit, whose DC values are kept with their components and places in the scan.
  bool leading = true;
  std::uint64_t leadingBlocks = 0;
  std::vector<std::uint8_t> leadingCounts;
  std::vector<std::uint8_t> leadingBits;
  std::array<std::array<int, 3>, 6> first{};
  int firstCount = 0;
  // The codes of those, once the stripe before is coded.
  EntryStore prefix;
  // Its bits written, unstuffed, with 8 zero bytes after them, in its scan's buffer.
  std::uint8_t* bytes = nullptr;
  std::uint64_t bits = 0;
  bool failed = false;
};

namespace {

using Layout = ProgressiveCoder::Layout;
using Part = ProgressiveCoder::Part;

// Codes blocks of one scan from a state, appending entries and counting their symbols.
class Coder {
 public:
  Coder(const ProgressiveScan& scan, int acTable, CoderState& state, EntryStore& entries,
        Counts& counts)
      : scan_(scan), acTable_(acTable), state_(state), entries_(entries), counts_(counts) {}

  // A block's DC coefficient, shifted right by the scan's al (an arithmetic shift, as
  // libjpeg's).
  void dc(int value, int comp, int slot) {
    if (scan_.ah != 0) {
      bits(static_cast<std::uint32_t>(value), 1);
      return;
    }
    const int diff = value - state_.last[static_cast<std::size_t>(slot)];
    state_.last[static_cast<std::size_t>(slot)] = value;
    const auto n = static_cast<int>(DcCategory(diff));
    symbol(comp == 0 ? 0 : 1, static_cast<std::uint32_t>(n),
           static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), n);
  }

  void emitEobRun() {
    if (state_.eobRun == 0) return;
    const int n = bitsOf(state_.eobRun) - 1;
    symbol(acTable_, static_cast<std::uint32_t>(n) << 4, state_.eobRun, n);
    state_.eobRun = 0;
    corrections(0, state_.correctionBits);
    state_.correctionBits = 0;
  }

  // `nonzero`: the block's coefficients of the band at least 2^al in magnitude.
  void acFirst(const std::int16_t* block, std::uint64_t nonzero) {
    if (nonzero != 0) emitEobRun();
    int next = scan_.ss;  // the coefficient after the last one coded
    for (std::uint64_t left = nonzero; left != 0; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      int run = k - next;
      while (run > 15) {
        symbol(acTable_, 0xF0, 0, 0);
        run -= 16;
      }
      const int c = block[kNatural[static_cast<std::size_t>(k)]];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      const int n = bitsOf(static_cast<std::uint32_t>(magnitude));
      symbol(acTable_, static_cast<std::uint32_t>(run << 4 | n),
             static_cast<std::uint32_t>(c < 0 ? ~magnitude : magnitude), n);
      next = k + 1;
    }
    if (next <= scan_.se) {
      ++state_.eobRun;
      if (state_.eobRun == kMaxEobRun) emitEobRun();
    }
  }

  // `nonzero` as for acFirst, `before` those nonzero in earlier scans (at least 2^(al + 1)).
  // False when more correction bits would wait than libjpeg keeps.
  bool acRefine(const std::int16_t* block, std::uint64_t nonzero, std::uint64_t before) {
    const std::uint64_t fresh = nonzero & ~before;  // nonzero from this scan on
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
        symbol(acTable_, 0xF0, 0, 0);
        run -= 16;
        corrections(mine, count);
        mine = 0;
        count = 0;
      }
      const int c = block[kNatural[static_cast<std::size_t>(k)]];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      if (magnitude > 1) {
        if (mine + count >= kMaxCorrectionBits) return false;
        state_.correction[mine + count++] = static_cast<std::uint8_t>(magnitude & 1);
        continue;
      }
      emitEobRun();
      symbol(acTable_, static_cast<std::uint32_t>(run << 4 | 1), c < 0 ? 0 : 1, 1);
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
      if (state_.eobRun == kMaxEobRun || state_.correctionBits > kMostWaitingBits) emitEobRun();
    }
    return true;
  }

 private:
  void symbol(int table, std::uint32_t s, std::uint32_t value, int n) {
    ++counts_[static_cast<std::size_t>(table)][s];
    entries_.push(std::uint32_t{1} << 31 | static_cast<std::uint32_t>(table) << 30 | s << 22 |
                  static_cast<std::uint32_t>(n) << 16 | (value & ((1u << n) - 1)));
  }
  void bits(std::uint32_t value, int n) {
    entries_.push(static_cast<std::uint32_t>(n) << 16 | (value & ((1u << n) - 1)));
  }
  // Correction bits [from, from + n) of the buffer, up to 16 at a time.
  void corrections(std::uint32_t from, std::uint32_t n) {
    while (n > 0) {
      const std::uint32_t take = n < 16 ? n : 16;
      std::uint32_t word = 0;
      for (std::uint32_t i = 0; i < take; ++i) word = word << 1 | state_.correction[from + i];
      bits(word, static_cast<int>(take));
      from += take;
      n -= take;
    }
  }

  const ProgressiveScan& scan_;
  int acTable_;
  CoderState& state_;
  EntryStore& entries_;
  Counts& counts_;
};

// Bits k of the band's coefficients k whose magnitude is at least 2^shift.
std::uint64_t atLeast(const std::int16_t* block, const BlockMarks& marks, int shift,
                      const ProgressiveScan& scan, std::uint64_t band) {
  if (shift < BlockMarks::kShifts) return marks.atLeast[static_cast<std::size_t>(shift)] & band;
  std::uint64_t mask = 0;
  for (int k = scan.ss; k <= scan.se; ++k) {
    const int c = block[kNatural[static_cast<std::size_t>(k)]];
    if ((c < 0 ? -c : c) >> shift != 0) mask |= std::uint64_t{1} << k;
  }
  return mask;
}

// Codes a scan of one component over the block rows of MCU rows [mcuRow, mcuRow + rows), the
// chunk's blocks, into the stripe's part. False when a refinement keeps too many bits waiting.
template <Kind kKind>
bool codeComponentRows(const Layout& l, const ProgressiveScan& scan, Part& p, EntryStore& entries,
                       std::uint64_t mcuRow, std::uint64_t rows, const std::int16_t* coefficients,
                       const BlockMarks* marks) {
  Coder coder(scan, l.acTable, p.state, entries, p.counts);
  const std::uint64_t from = mcuRow * l.v;
  const std::uint64_t to = std::min<std::uint64_t>((mcuRow + rows) * l.v, l.down);
  for (std::uint64_t r = from; r < to; ++r) {
    const std::uint64_t row = (r - from) / l.v * l.rowBlocks + (r - from) % l.v * l.h;
    // The component's blocks of the row: h of them in each MCU, the last MCU's cut at the
    // picture's edge.
    std::uint64_t column = 0;
    for (std::uint64_t mcu = row + l.first; column < l.across; mcu += l.perMcu)
      for (std::uint32_t dx = 0; dx < l.h && column < l.across; ++dx, ++column) {
        const std::uint64_t at = mcu + dx;
        const std::int16_t* block = coefficients + at * 64;
        entries.makeRoom(kMostEntriesABlock);
        if constexpr (kKind == Kind::DcFirst || kKind == Kind::DcRefine) {
          const int value = block[0] >> scan.al;
          if (kKind == Kind::DcFirst && p.leading) {
            p.first[0] = {value, l.component, 0};
            p.firstCount = 1;
            p.state.last[0] = value;
            p.leading = false;
            continue;
          }
          coder.dc(value, l.component, 0);
        } else if constexpr (kKind == Kind::AcFirst) {
          const std::uint64_t nonzero = atLeast(block, marks[at], scan.al, scan, l.band);
          if (p.leading) {
            if (nonzero == 0) {
              ++p.leadingBlocks;
              continue;
            }
            p.leading = false;
          }
          coder.acFirst(block, nonzero);
        } else {
          const std::uint64_t nonzero = atLeast(block, marks[at], scan.al, scan, l.band);
          const std::uint64_t before = atLeast(block, marks[at], scan.al + 1, scan, l.band);
          if (p.leading) {
            if ((nonzero & ~before) == 0) {
              // Only correction bits: the block joins the run carried in.
              for (std::uint64_t left = before; left != 0; left &= left - 1) {
                const int c = block[kNatural[static_cast<std::size_t>(__builtin_ctzll(left))]];
                p.leadingBits.push_back(
                    static_cast<std::uint8_t>(((c < 0 ? -c : c) >> scan.al) & 1));
              }
              p.leadingCounts.push_back(static_cast<std::uint8_t>(__builtin_popcountll(before)));
              ++p.leadingBlocks;
              continue;
            }
            p.leading = false;
          }
          if (!coder.acRefine(block, nonzero, before)) return false;
        }
      }
  }
  return true;
}

// Codes an interleaved DC scan over the chunk's MCUs.
void codeMcus(const Layout& l, const ProgressiveScan& scan, Part& p, EntryStore& entries,
              std::uint64_t mcus, std::uint64_t perMcu, const std::uint8_t* blockComponent,
              const std::int16_t* coefficients) {
  Coder coder(scan, l.acTable, p.state, entries, p.counts);
  for (std::uint64_t m = 0; m < mcus; ++m) {
    entries.makeRoom(kMostEntriesABlock);
    const bool first = p.leading && scan.ah == 0;
    for (std::uint64_t k = 0; k < perMcu; ++k) {
      const int slot = l.slots[static_cast<std::size_t>(k)];
      if (slot < 0) continue;
      const int value = coefficients[(m * perMcu + k) * 64] >> scan.al;
      const int comp = blockComponent[k];
      if (first) {
        p.first[static_cast<std::size_t>(p.firstCount++)] = {value, comp, slot};
        p.state.last[static_cast<std::size_t>(slot)] = value;
      } else {
        coder.dc(value, comp, slot);
      }
    }
    p.leading = false;
  }
}

// The first blocks of a stripe's part, coded from the state the stripe before left, which they
// then carry on to the stripe's own state; or, where the whole part is such blocks, on to the
// next stripe.
void codePrefix(const ProgressiveScan& scan, int acTable, Part& p, CoderState& state,
                Counts& counts) {
  Coder coder(scan, acTable, state, p.prefix, counts);
  // Room is made only for codes sent: most parts send none.
  auto sendRun = [&] {
    if (state.eobRun == 0) return;
    p.prefix.makeRoom(kMostEntriesABlock);
    coder.emitEobRun();
  };
  switch (kindOf(scan)) {
    case Kind::DcFirst:
      p.prefix.makeRoom(kMostEntriesABlock);
      for (int i = 0; i < p.firstCount; ++i) {
        const auto& f = p.first[static_cast<std::size_t>(i)];
        coder.dc(f[0], f[1], f[2]);
      }
      state.last = p.state.last;
      return;
    case Kind::DcRefine:
      return;
    case Kind::AcFirst:
      for (std::uint64_t b = 0; b < p.leadingBlocks; ++b)
        if (++state.eobRun == kMaxEobRun) sendRun();
      break;
    case Kind::AcRefine: {
      std::size_t at = 0;
      for (const std::uint8_t n : p.leadingCounts) {
        ++state.eobRun;
        // A block of no waiting bits may come where none are kept: no copy from nowhere.
        if (n != 0)
          std::memcpy(state.correction.data() + state.correctionBits, p.leadingBits.data() + at, n);
        at += n;
        state.correctionBits += n;
        if (state.eobRun == kMaxEobRun || state.correctionBits > kMostWaitingBits) sendRun();
      }
      break;
    }
  }
  if (p.leading) return;
  sendRun();
  state.eobRun = p.state.eobRun;
  state.correctionBits = p.state.correctionBits;
  std::memcpy(state.correction.data(), p.state.correction.data(), p.state.correctionBits);
}

// Writes entries with the tables, unstuffed, four bytes at a time; returns where the bytes end
// (fewer than 32 bits still held). False when a table lacks a code needed.
// The codes of a scan's entries by their top ten bits (whether a symbol, its table, the
// symbol): the code above its length in the low eight bits, none for bits alone, kNoCode for a
// symbol its table lacks.
using EntryCodes = std::array<std::uint32_t, 1024>;
constexpr std::uint32_t kNoCode = std::uint32_t{1} << 31;

// No code for any symbol yet.
EntryCodes noCodes() {
  EntryCodes codes{};
  std::fill(codes.begin() + 512, codes.end(), kNoCode);
  return codes;
}

// The codes of table t of the two.
void addCodes(EntryCodes& codes, std::size_t t, const HuffmanTable& table) {
  for (std::size_t s = 0; s < 256; ++s)
    if (table.length[s] != 0)
      codes[512 + t * 256 + s] = std::uint32_t{table.code[s]} << 8 | table.length[s];
}

struct EntryWriter {
  const EntryCodes& codes;
  std::uint8_t* const start;
  std::uint8_t* out = start;
  std::uint64_t acc = 0;
  int held = 0;  // fewer than 32 between calls

  bool write(const Entry* from, const Entry* to) {
    for (const Entry* at = from; at != to; ++at) {
      const Entry e = *at;
      const std::uint32_t code = codes[e >> 22];
      if (code == kNoCode) return false;
      const int n = static_cast<int>(e >> 16 & 31);
      const std::uint32_t value = (code >> 8) << n | (e & 0xFFFF);
      const int length = n + static_cast<int>(code & 0xFF);
      // At most 16 + 16 bits, on fewer than 32 held.
      acc = acc << length | value;
      held += length;
      if (held >= 32) {
        held -= 32;
        const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(acc >> held));
        std::memcpy(out, &word, 4);
        out += 4;
      }
    }
    return true;
  }
  // The last bits, padded with zeros to a byte, and 8 zero bytes after them; returns how many
  // bits were written.
  std::uint64_t finish() {
    const std::uint64_t bits =
        static_cast<std::uint64_t>(out - start) * 8 + static_cast<std::uint64_t>(held);
    const int pad = (8 - held % 8) % 8;
    acc <<= pad;
    held += pad;
    while (held >= 8) {
      held -= 8;
      *out++ = static_cast<std::uint8_t>(acc >> held);
    }
    std::memset(out, 0, 8);
    return bits;
  }
};

}  // namespace

ProgressiveCoder::ProgressiveCoder(const ScanShape& shape, std::uint32_t width,
                                   std::uint32_t height, std::vector<ProgressiveScan> scans,
                                   std::size_t stripes)
    : shape_(shape),
      mcusAcross_((width + shape.mcuWidth - 1) / shape.mcuWidth),
      scans_(std::move(scans)),
      layouts_(scans_.size()),
      stripes_(stripes),
      parts_(stripes * scans_.size()) {
  const std::uint32_t hMax = shape.mcuWidth / 8, vMax = shape.mcuHeight / 8;
  const auto per = static_cast<std::uint64_t>(shape.blocks);
  for (std::size_t i = 0; i < scans_.size(); ++i) {
    const ProgressiveScan& scan = scans_[i];
    Layout& l = layouts_[i];
    l.kind = kindOf(scan);
    l.interleaved = scan.components > 1;
    l.component = scan.component[0];
    l.acTable = l.component == 0 ? 0 : 1;
    l.band = (scan.se == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (scan.se + 1)) - 1) &
             ~((std::uint64_t{1} << scan.ss) - 1);
    l.perMcu = per;
    l.rowBlocks = mcusAcross_ * per;
    for (std::uint64_t k = 0; k < per; ++k) {
      const int comp = shape.blockComponent[static_cast<std::size_t>(k)];
      l.slots[static_cast<std::size_t>(k)] = -1;
      for (int c = 0; c < scan.components; ++c)
        if (scan.component[static_cast<std::size_t>(c)] == comp)
          l.slots[static_cast<std::size_t>(k)] = c;
    }
    if (l.interleaved) continue;
    if (l.component == 0) {
      l.h = hMax;
      l.v = vMax;
    } else {
      l.first = hMax * vMax + static_cast<std::uint32_t>(l.component - 1);
    }
    // As libjpeg sizes a component: its share of the picture, in whole blocks.
    l.across = (std::uint64_t{width} * l.h + hMax * 8 - 1) / (hMax * 8);
    l.down = (std::uint64_t{height} * l.v + vMax * 8 - 1) / (vMax * 8);
  }
  // A refinement of DC values carries nothing from one block to the next.
  for (std::size_t j = 0; j < parts_.size(); ++j)
    if (layouts_[j % scans_.size()].kind == Kind::DcRefine) parts_[j].leading = false;
}

ProgressiveCoder::~ProgressiveCoder() = default;

bool ProgressiveCoder::codeRows(std::size_t j, std::uint64_t mcuRow, std::uint64_t rows,
                                const std::int16_t* coefficients, const BlockMarks* marks) {
  const auto per = static_cast<std::uint64_t>(shape_.blocks);
  const std::uint64_t mcus = rows * mcusAcross_;
  Part* parts = parts_.data() + j * scans_.size();
  StripeCodes& codes = stripes_[j];
  EntryStore& e = codes.entries;
  for (std::size_t i = 0; i < scans_.size(); ++i) {
    const Layout& l = layouts_[i];
    const ProgressiveScan& s = scans_[i];
    Part& p = parts[i];
    codes.bounds.push_back(e.size());
    bool coded = true;
    if (l.interleaved) {
      codeMcus(l, s, p, e, mcus, per, shape_.blockComponent.data(), coefficients);
    } else if (l.kind == Kind::DcFirst) {
      coded = codeComponentRows<Kind::DcFirst>(l, s, p, e, mcuRow, rows, coefficients, marks);
    } else if (l.kind == Kind::DcRefine) {
      coded = codeComponentRows<Kind::DcRefine>(l, s, p, e, mcuRow, rows, coefficients, marks);
    } else if (l.kind == Kind::AcFirst) {
      coded = codeComponentRows<Kind::AcFirst>(l, s, p, e, mcuRow, rows, coefficients, marks);
    } else {
      coded = codeComponentRows<Kind::AcRefine>(l, s, p, e, mcuRow, rows, coefficients, marks);
    }
    if (!coded) return false;
  }
  codes.bounds.push_back(e.size());
  return true;
}

bool ProgressiveCoder::finish(unsigned threads, JpegBuffer& out) {
  const std::size_t scanCount = scans_.size();
  const std::size_t stripes = scanCount == 0 ? 0 : parts_.size() / scanCount;
  // What each scan makes once every part is coded: its tables, as DHT segments (in the order
  // libjpeg writes them: for each component, its DC table in a first DC scan, its AC table in
  // an AC scan) and for writing; the codes after its last part (the run still pending); and
  // where its bytes go.
  struct ScanEnd {
    std::array<DhtTable, 2> dht;
    std::array<std::uint8_t, 2> dhtIndex{};
    int dhtCount = 0;
    EntryStore tail;
    EntryCodes codes;
    std::size_t at = 0, headerBytes = 0, bytes = 0;
  };
  std::vector<ScanEnd> ends(scanCount);
  std::atomic<bool> failed{false};
  const unsigned used = std::max(1u, threads);
  const unsigned byScans = std::min<unsigned>(used, static_cast<unsigned>(scanCount));

  // Each scan's parts one after another, from the state the part before left: their first
  // blocks' codes, then the scan's tables from every part's symbols.
  sys::ParallelFor(scanCount, byScans, [&](std::size_t i) {
    const ProgressiveScan& scan = scans_[i];
    const Layout& l = layouts_[i];
    ScanEnd& e = ends[i];
    Counts counts{};
    CoderState state;
    for (std::size_t j = 0; j < stripes; ++j) {
      Part& p = parts_[j * scanCount + i];
      codePrefix(scan, l.acTable, p, state, counts);
      for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t k = 0; k < 257; ++k) counts[t][k] += p.counts[t][k];
    }
    if (state.eobRun != 0) {
      e.tail.makeRoom(kMostEntriesABlock);
      Coder(scan, l.acTable, state, e.tail, counts).emitEobRun();
    }
    std::array<bool, 2> made{};
    const bool dcTables = l.kind == Kind::DcFirst;
    e.codes = noCodes();
    for (int c = 0; c < scan.components; ++c) {
      const auto t =
          static_cast<std::size_t>(scan.component[static_cast<std::size_t>(c)] == 0 ? 0 : 1);
      if ((!dcTables && scan.se == 0) || made[t]) continue;
      made[t] = true;
      DhtTable& dht = e.dht[static_cast<std::size_t>(e.dhtCount)];
      HuffmanTable table;
      if (!OptimalTable(counts[t], dht) ||
          !table.build(dht.counts.data(), dht.values.data(), dht.valueCount)) {
        failed = true;
        return;
      }
      e.dhtIndex[static_cast<std::size_t>(e.dhtCount++)] =
          static_cast<std::uint8_t>((dcTables ? 0 : 0x10) | t);
      addCodes(e.codes, t, table);
    }
  });
  if (failed) return false;

  // Every part of every scan written with its scan's tables, side by side, each into its place
  // in one buffer: each entry is at most 32 bits.
  const std::size_t stride = scanCount + 1;
  std::size_t size = 0;
  std::vector<std::size_t> at(parts_.size());
  for (std::size_t index = 0; index < parts_.size(); ++index) {
    const std::size_t i = index % scanCount, j = index / scanCount;
    const StripeCodes& codes = stripes_[j];
    std::size_t entries = parts_[index].prefix.size();
    for (std::size_t c = 0; c + 1 < codes.bounds.size(); c += stride)
      entries += codes.bounds[c + i + 1] - codes.bounds[c + i];
    if (j + 1 == stripes) entries += ends[i].tail.size();
    at[index] = size;
    size += entries * 4 + 16;
  }
  const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  sys::ParallelFor(parts_.size(), used, [&](std::size_t index) {
    const std::size_t i = index % scanCount, j = index / scanCount;
    Part& p = parts_[index];
    p.bytes = bytes.get() + at[index];
    EntryWriter w{ends[i].codes, p.bytes};
    bool written = w.write(p.prefix.begin(), p.prefix.end());
    const StripeCodes& codes = stripes_[j];
    const Entry* entries = codes.entries.begin();
    for (std::size_t c = 0; c + 1 < codes.bounds.size() && written; c += stride)
      written = w.write(entries + codes.bounds[c + i], entries + codes.bounds[c + i + 1]);
    if (j + 1 == stripes && written) written = w.write(ends[i].tail.begin(), ends[i].tail.end());
    if (!written) {
      failed = true;
      return;
    }
    p.bits = w.finish();
  });
  if (failed) return false;

  // Each scan's tables and header, then its parts' bits one after another, stuffed, the last
  // byte padded with ones, each scan in room for the most stuffing (which at most doubles the
  // bytes) and moved down after the scan before once they are all written.
  std::vector<std::uint8_t> header;
  std::size_t room = 0;
  for (std::size_t i = 0; i < scanCount; ++i) {
    ScanEnd& e = ends[i];
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < stripes; ++j) bits += parts_[j * scanCount + i].bits;
    e.at = room;
    room += 2 * (4 + 17 + 256) + 16 + static_cast<std::size_t>(bits / 8 * 2 + 16);
  }
  if (!out.reserveMore(room))
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  std::uint8_t* const base = out.end();
  for (std::size_t i = 0; i < scanCount; ++i) {
    const ProgressiveScan& scan = scans_[i];
    ScanEnd& e = ends[i];
    header.clear();
    for (int t = 0; t < e.dhtCount; ++t)
      AppendDht(header, e.dhtIndex[static_cast<std::size_t>(t)],
                e.dht[static_cast<std::size_t>(t)]);
    const std::size_t length = 2 + 1 + 2 * static_cast<std::size_t>(scan.components) + 3;
    header.insert(header.end(),
                  {markers::kPrefix, markers::kStartOfScan, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(scan.components)});
    const bool dcTables = layouts_[i].kind == Kind::DcFirst;
    for (int c = 0; c < scan.components; ++c) {
      const int comp = scan.component[static_cast<std::size_t>(c)];
      const int table = comp == 0 ? 0 : 1;
      const int dc = dcTables ? table : 0, ac = scan.se != 0 ? table : 0;
      header.push_back(static_cast<std::uint8_t>(comp + 1));
      header.push_back(static_cast<std::uint8_t>(dc << 4 | ac));
    }
    header.insert(header.end(),
                  {static_cast<std::uint8_t>(scan.ss), static_cast<std::uint8_t>(scan.se),
                   static_cast<std::uint8_t>(scan.ah << 4 | scan.al)});
    std::memcpy(base + e.at, header.data(), header.size());
    e.headerBytes = header.size();
  }
  sys::ParallelFor(scanCount, byScans, [&](std::size_t i) {
    ScanEnd& e = ends[i];
    BitWriter<true> w;
    w.out = base + e.at + e.headerBytes;
    for (std::size_t j = 0; j < stripes; ++j) {
      const Part& p = parts_[j * scanCount + i];
      w.copy(p.bytes, 0, p.bits);
    }
    const int pad = (8 - w.held % 8) % 8;
    w.put((1u << pad) - 1, pad);
    e.bytes = e.headerBytes + static_cast<std::size_t>(w.count);
  });
  std::size_t end = 0;
  for (const ScanEnd& e : ends) {
    std::memmove(base + end, base + e.at, e.bytes);
    end += e.bytes;
  }
  out.grow(end);
  return true;
}

ProgressiveStripe::ProgressiveStripe(ProgressiveCoder& coder, std::size_t j,
                                     std::uint64_t firstMcuRow, std::uint64_t mcuRows)
    : coder_(coder),
      j_(j),
      next_(firstMcuRow),
      end_(firstMcuRow + mcuRows),
      perMcu_(static_cast<std::uint64_t>(coder.shape_.blocks)),
      mcusAcross_(coder.mcusAcross_),
      room_(std::clamp<std::uint64_t>(kChunkMcus / mcusAcross_, 1,
                                      std::max<std::uint64_t>(mcuRows, 1)) *
            mcusAcross_),
      coefficients_(std::make_unique_for_overwrite<std::int16_t[]>(
          static_cast<std::size_t>(room_ * perMcu_ * 64))),
      marks_(
          std::make_unique_for_overwrite<BlockMarks[]>(static_cast<std::size_t>(room_ * perMcu_))) {
  // About eight entries a block in our pictures; more grow the store.
  coder.stripes_[j].entries.makeRoom(static_cast<std::size_t>(mcuRows * mcusAcross_ * perMcu_ * 8));
}

void ProgressiveStripe::takeMcu(const std::int16_t* const* blocks, int count) noexcept {
  if (static_cast<std::uint64_t>(count) != perMcu_ || taken_ == room_) {
    wrong_ = true;
    return;
  }
  std::int16_t* to = coefficients_.get() + taken_ * perMcu_ * 64;
  for (int b = 0; b < count; ++b) std::memcpy(to + b * 64, blocks[b], 64 * sizeof(std::int16_t));
  ++taken_;
}

bool ProgressiveStripe::code(bool last) {
  if (wrong_) return false;
  if (!last && taken_ < room_) return true;
  const std::uint64_t rows = taken_ / mcusAcross_;
  if (taken_ % mcusAcross_ != 0 || rows > end_ - next_ || (last && rows != end_ - next_))
    return false;
  if (rows == 0) return true;
  sys::ThrowIfStopped();
  const std::uint64_t blocks = taken_ * perMcu_;
  if (const auto kernel = ChosenBlockKernels().markBlocks; kernel != nullptr)
    kernel(coefficients_.get(), blocks, marks_.get());
  else
    MarkBlocks(coefficients_.get(), blocks, marks_.get());
  if (!coder_.codeRows(j_, next_, rows, coefficients_.get(), marks_.get())) return false;
  next_ += rows;
  taken_ = 0;
  return true;
}

}  // namespace graphics::join
