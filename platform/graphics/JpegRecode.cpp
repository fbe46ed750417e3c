// The optimal tables' two passes over a stripe's codes: one walk that counts the symbols and
// keeps each with its extra bits, then the symbols kept coded again. The walk's AC code costs
// one look-up, whose step says at once how many bits the code and its extra bits take, how far
// it moves along the block, and the symbol; where the walk is, in bits, is counted only when
// the word is filled again. Where a code starts depends on the one before it, so the walk
// waits on each look-up: coding the kept symbols again costs well under half of walking the
// codes again (and 4 bytes a symbol, a few times the stream's size).

#include "platform/graphics/JpegRecode.h"

#include <algorithm>
#include <memory>

#include "platform/graphics/JpegBitWriter.h"

namespace graphics::join {

namespace {

constexpr int kLook = HuffmanTable::kLookBits;

// An AC code's step: bits 0 to 4 are the bits the code and its extra bits take, 5 to 11 how far
// it moves along the block (kEndOfBlock for the end of the block), and 32 up the symbol as it
// is kept (see Keeping). Bit 31 is set in every step: 0 stands for a code longer than the
// look-up's bits.
using Step = std::uint64_t;
constexpr Step kStep = Step{1} << 31;
// Past the block's last coefficient, from wherever it is.
constexpr std::uint32_t kEndOfBlock = 64;

// A symbol kept: its table's kind (DC of table 0 or 1, then AC of table 0 or 1) and the symbol,
// as kind x 256 + symbol, above 16 bits of which the lowest are its extra bits.
constexpr std::uint32_t kAcKinds = 2;
constexpr int kKeptShift = 16;

// The step of AC symbol `rs` of table `t` coded in `len` bits; 0 for a symbol no block has.
Step stepOf(std::uint32_t rs, int len, int t) {
  const std::uint32_t run = rs >> 4, size = rs & 15;
  std::uint32_t advance = run + 1;
  if (size == 0) {
    if (run == 15) {
      advance = 16;
    } else if (run == 0) {
      advance = kEndOfBlock;
    } else {
      return 0;
    }
  }
  const std::uint32_t kept = (kAcKinds + static_cast<std::uint32_t>(t)) << 8 | rs;
  return Step{kept} << 32 | kStep | Step{advance} << 5 | (static_cast<Step>(len) + size);
}

using Steps = std::array<Step, 1 << kLook>;

void stepsOf(const HuffmanTable& from, int t, Steps& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::uint16_t e = from.look[i];
    steps[i] = e == 0 ? 0 : stepOf(e & 0xFF, e >> 8, t);
  }
}

std::int32_t extend(std::uint32_t v, std::uint32_t s) {
  if (s == 0) return 0;
  return v < (1u << (s - 1))
             ? static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << s) - 1)
             : static_cast<std::int32_t>(v);
}

// Keeps each symbol. An AC symbol keeps the last 16 bits that its code and extra bits took:
// the extra bits are the lowest of them. The walk works on a copy of its own, whose pointer
// stays in a register.
struct Keeping {
  KeptSymbols* kept;
  std::uint32_t* next;

  // Room for an MCU's symbols, at most 64 a block, before it is walked.
  void mcu(int blocks) {
    const auto used = static_cast<std::size_t>(next - kept->symbols.get());
    const auto most = static_cast<std::size_t>(blocks) * 64;
    if (kept->capacity - used >= most) return;
    const std::size_t capacity = std::max(kept->capacity * 2, used + most);
    auto grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    std::copy(kept->symbols.get(), next, grown.get());
    kept->symbols = std::move(grown);
    kept->capacity = capacity;
    next = kept->symbols.get() + used;
  }
  void dc(int t, std::uint32_t s, std::uint32_t v) {
    *next++ = (static_cast<std::uint32_t>(t) << 8 | s) << kKeptShift | v;
  }
  void ac(int, Step e, std::uint64_t word) {
    const auto taken = static_cast<int>(e & 31);
    *next++ = static_cast<std::uint32_t>(e >> 32) << kKeptShift |
              (static_cast<std::uint32_t>(word >> (64 - taken)) & 0xFFFF);
  }
};

// The counts of the symbols kept, four tables at a time: a symbol that comes again soon (the
// end of a block) then waits less on its count's last increment.
void countKept(const KeptSymbols& kept, SymbolCounts& counts) {
  std::array<std::array<std::uint32_t, 4 << 8>, 4> tally{};
  const std::uint32_t* symbols = kept.symbols.get();
  std::size_t i = 0;
  for (; i + 4 <= kept.size; i += 4)
    for (std::size_t k = 0; k < 4; ++k) ++tally[k][symbols[i + k] >> kKeptShift];
  for (; i < kept.size; ++i) ++tally[0][symbols[i] >> kKeptShift];
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t symbol = 0; symbol < 256; ++symbol)
      for (std::size_t k = 0; k < 4; ++k) {
        counts.dc[t][symbol] += tally[k][t << 8 | symbol];
        counts.ac[t][symbol] += tally[k][(kAcKinds + t) << 8 | symbol];
      }
}

// The walk, as WalkCodes makes it: the same checks, and the same findings in `scan`. The word is
// filled again only when fewer bits than the longest code with its extra bits are left in it; past
// the end it reads the zeros after the data, and the check after each MCU fails the walk.
template <class Sink>
bool walk(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus, const ScanShape& shape,
          const HuffmanTables& from, StripeScan& scan, Sink& walker) {
  Sink sink = walker;
  std::array<Steps, 2> steps;
  stepsOf(from.ac[0], 0, steps[0]);
  stepsOf(from.ac[1], 1, steps[1]);
  const std::uint64_t limit = std::uint64_t{bytes} * 8;
  std::uint64_t pos = 0;  // the bit at the top of `word` when it was filled
  std::uint64_t word = 0;
  int filled = 0, held = 0;  // bits of `word` that were the data's then, and are left now
  auto at = [&] { return pos + static_cast<std::uint64_t>(filled - held); };
  auto refill = [&] {
    pos = at();
    word = LoadBigEndian64(data + std::min<std::uint64_t>(pos >> 3, bytes)) << (pos & 7);
    filled = held = 64 - static_cast<int>(pos & 7);
  };
  auto consume = [&](int n) {
    word <<= n;
    held -= n;
  };
  std::array<std::int32_t, 3> dc{};
  std::array<bool, 3> seen{};
  refill();
  for (std::uint64_t m = 0; m < mcus; ++m) {
    sink.mcu(shape.blocks);
    for (int b = 0; b < shape.blocks; ++b) {
      const int comp = shape.blockComponent[static_cast<std::size_t>(b)];
      const int t = comp == 0 ? 0 : 1;
      if (held < 32) refill();
      const std::uint64_t start = at();
      int len = 0;
      const std::uint32_t s = from.dc[t].decode(static_cast<std::uint32_t>(word >> 48), len);
      if (len == 0 || s > 11) return false;
      consume(len);
      std::uint32_t v = 0;
      if (s != 0) {
        v = static_cast<std::uint32_t>(word >> (64 - s));
        consume(static_cast<int>(s));
      }
      dc[comp] += extend(v, s);
      const bool first = m == 0 && !seen[comp];
      sink.dc(t, s, v);
      if (first) {
        seen[comp] = true;
        scan.dcFrom[comp] = start;
        scan.dcTo[comp] = at();
        scan.firstDc[comp] = dc[comp];
      }
      const Steps& own = steps[static_cast<std::size_t>(t)];
      for (std::uint32_t k = 1;;) {
        if (held < 32) refill();
        Step e = own[word >> (64 - kLook)];
        if (e == 0) {
          const std::uint32_t rs = from.ac[t].decode(static_cast<std::uint32_t>(word >> 48), len);
          if (len == 0) return false;
          e = stepOf(rs, len, t);
          if (e == 0) return false;
        }
        sink.ac(t, e, word);
        consume(static_cast<int>(e & 31));
        const auto advance = static_cast<std::uint32_t>(e >> 5 & 127);
        k += advance;
        if (k >= 64) {
          if (k > 64 && advance != kEndOfBlock) return false;
          break;
        }
      }
    }
    if (at() > limit) return false;
  }
  scan.lastDc = dc;
  scan.bits = at();
  walker = sink;
  return true;
}

}  // namespace

bool CountCodes(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus,
                const ScanShape& shape, const HuffmanTables& tables, StripeScan& scan,
                SymbolCounts& counts, KeptSymbols& symbols) {
  // About one symbol for every four bits of codes, at any quality.
  symbols.capacity = bytes * 2 + 64;
  symbols.symbols = std::make_unique_for_overwrite<std::uint32_t[]>(symbols.capacity);
  Keeping keeping{&symbols, symbols.symbols.get()};
  symbols.size = 0;
  if (!walk(data, bytes, mcus, shape, tables, scan, keeping)) return false;
  symbols.size = static_cast<std::size_t>(keeping.next - symbols.symbols.get());
  countKept(symbols, counts);
  return true;
}

std::uint64_t RecodeSymbols(KeptSymbols& kept, const ScanShape& shape, const HuffmanTables& to,
                            const std::array<std::int32_t, 3>& firstDiff, ScanWriter& out) {
  std::uint32_t* const symbols = kept.symbols.get();
  // The first DC symbol of each component, in the first MCU: Y's is the first of table 0, then
  // Cb's and Cr's the first two of table 1.
  std::size_t found = 0;
  for (std::size_t i = 0; i < kept.size && found < static_cast<std::size_t>(shape.components);
       ++i) {
    const std::uint32_t kind = symbols[i] >> (kKeptShift + 8);
    if (kind != (found == 0 ? 0u : 1u)) continue;
    const std::int32_t diff = firstDiff[found++];
    const std::uint32_t s = DcCategory(diff);
    if (s > 11) return 0;
    symbols[i] = (kind << 8 | s) << kKeptShift |
                 (static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1));
  }
  if (found != static_cast<std::size_t>(shape.components)) return 0;
  // By kept symbol: its new code shifted past its extra bits (bits 32 up), the mask of its
  // extra bits (8 to 23), and the bits of both (0 to 7); 0 for a symbol `to` has no code for.
  std::array<std::uint64_t, 4 << 8> codes{};
  for (std::uint32_t kind = 0; kind < 4; ++kind) {
    const HuffmanTable& table = kind < kAcKinds ? to.dc[kind] : to.ac[kind - kAcKinds];
    for (std::uint32_t symbol = 0; symbol < 256; ++symbol) {
      const std::uint32_t size = kind < kAcKinds ? symbol : symbol & 15;
      if (table.length[symbol] == 0 || size > 15) continue;
      codes[kind << 8 | symbol] = std::uint64_t{table.code[symbol]} << (32 + size) |
                                  std::uint64_t{(1u << size) - 1} << 8 |
                                  (table.length[symbol] + size);
    }
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kept.size; ++i) {
    const std::uint32_t e = symbols[i];
    const std::uint64_t c = codes[e >> kKeptShift];
    if (c == 0) return 0;
    const auto n = static_cast<int>(c & 0xFF);
    const auto mask = static_cast<std::uint32_t>(c >> 8 & 0xFFFF);
    out.put(static_cast<std::uint32_t>(c >> 32) | (e & mask), n);
    bits += static_cast<std::uint64_t>(n);
  }
  return out.failed ? 0 : bits;
}

}  // namespace graphics::join
