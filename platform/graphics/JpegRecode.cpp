// The optimal tables' two passes over a stripe's blocks, as its encoder hands them on in place
// of coding them: each block's symbols are kept, with their extra bits, as a baseline scan
// codes them, and counted; once the tables are made from the counts,
// the symbols kept are coded with them. Every symbol kept is one word that names its code in a
// table of the new codes, so coding it is one look-up.

#include "platform/graphics/JpegRecode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegBlockKernels.h"
#include "platform/sys/Errors.h"

namespace graphics::join {

namespace {

// A symbol kept: its table's kind (DC of table 0 or 1, then AC of table 0 or 1) and the symbol,
// as kind x 256 + symbol, above its extra bits.
constexpr std::uint32_t kAcKinds = 2;
constexpr int kKeptShift = 16;
// The end of a block and a run of sixteen zeros.
constexpr std::uint32_t kEndOfBlock = 0x00, kSixteenZeros = 0xF0;

std::uint32_t keptSymbol(std::uint32_t kind, std::uint32_t symbol, std::uint32_t extra) {
  return (kind << 8 | symbol) << kKeptShift | extra;
}

// The AC coefficients of a block that are not zero, as bits in zigzag order.
std::uint64_t nonzeroAc(const BlockKernels& kernels, const std::int16_t* block) {
  BlockMarks marks;
  if (kernels.markBlocks != nullptr)
    kernels.markBlocks(block, 1, &marks);
  else
    MarkBlocks(block, 1, &marks);
  return marks.atLeast[0] & ~std::uint64_t{1};
}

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

}  // namespace

SymbolKeeper::SymbolKeeper(const ScanShape& shape, std::uint64_t mcus, KeptSymbols& kept)
    : shape_(shape), mcus_(mcus), kept_(kept) {
  kept_.size = 0;
  // About eight symbols a block at the usual qualities; more make room for themselves.
  room(mcus * static_cast<std::uint64_t>(shape.blocks) * 8 + 64);
}

bool SymbolKeeper::room(std::uint64_t wanted) {
  if (wanted <= kept_.capacity) return true;
  const std::uint64_t capacity = std::max<std::uint64_t>(wanted, kept_.capacity * 2);
  std::unique_ptr<std::uint32_t[]> grown(new (std::nothrow) std::uint32_t[capacity]);
  if (!grown) return false;
  std::copy(kept_.symbols.get(), kept_.symbols.get() + kept_.size, grown.get());
  kept_.symbols = std::move(grown);
  kept_.capacity = static_cast<std::size_t>(capacity);
  return true;
}

void SymbolKeeper::takeMcu(const std::int16_t* const* blocks, int count) noexcept {
  if (failed_) return;
  // An MCU has at most 64 symbols a block.
  if (count != shape_.blocks || mcusTaken_ == mcus_) {
    failed_ = true;
    return;
  }
  if (!room(kept_.size + static_cast<std::uint64_t>(count) * 64)) {
    outOfMemory_ = failed_ = true;
    return;
  }
  const BlockKernels& kernels = ChosenBlockKernels();
  std::uint32_t* next = kept_.symbols.get() + kept_.size;
  for (int b = 0; b < count; ++b) {
    const std::int16_t* block = blocks[b];
    const auto comp = static_cast<std::size_t>(shape_.blockComponent[static_cast<std::size_t>(b)]);
    const std::uint32_t t = comp == 0 ? 0 : 1;
    const std::int32_t diff = block[0] - lastDc_[comp];
    lastDc_[comp] = block[0];
    if (mcusTaken_ == 0 && !seen_[comp]) {
      seen_[comp] = true;
      firstDc_[comp] = block[0];
    }
    const std::uint32_t s = DcCategory(diff);
    if (s > 11) failed_ = true;
    *next++ = keptSymbol(t, s, ExtraBits(diff, s));
    std::uint64_t left = nonzeroAc(kernels, block);
    std::uint32_t k = 0;  // the last coefficient coded
    while (left != 0) {
      const auto at = static_cast<std::uint32_t>(__builtin_ctzll(left));
      left &= left - 1;
      std::uint32_t run = at - k - 1;
      k = at;
      for (; run >= 16; run -= 16) *next++ = keptSymbol(kAcKinds + t, kSixteenZeros, 0);
      const std::int32_t c = block[kNatural[at]];
      const std::uint32_t size = DcCategory(c);
      if (size > 10) failed_ = true;
      *next++ = keptSymbol(kAcKinds + t, run << 4 | size, ExtraBits(c, size));
    }
    if (k != 63) *next++ = keptSymbol(kAcKinds + t, kEndOfBlock, 0);
  }
  kept_.size = static_cast<std::size_t>(next - kept_.symbols.get());
  ++mcusTaken_;
}

bool SymbolKeeper::finish(SymbolCounts& counts, StripeScan& scan) {
  if (outOfMemory_) throw sys::OutOfMemoryError();
  if (failed_ || mcusTaken_ != mcus_) return false;
  counts = {};
  countKept(kept_, counts);
  scan.firstDc = firstDc_;
  scan.lastDc = lastDc_;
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
    symbols[i] = keptSymbol(kind, s, ExtraBits(diff, s));
  }
  if (found != static_cast<std::size_t>(shape.components)) return 0;
  // By kept symbol: its new code shifted past its extra bits (bits 32 up), the mask of its
  // extra bits (8 to 23), and the bits of both (0 to 7); 0 for a symbol `to` has no code for
  // (or a DC category past any a scan codes).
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
  // The writer works on a copy of its own, kept in registers: to the compiler a byte it writes
  // could be any object, so a writer handed in would be read again after each of them.
  ScanWriter w = out;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kept.size; ++i) {
    const std::uint32_t e = symbols[i];
    const std::uint64_t c = codes[e >> kKeptShift];
    if (c == 0) return 0;
    const auto n = static_cast<int>(c & 0xFF);
    const auto mask = static_cast<std::uint32_t>(c >> 8 & 0xFFFF);
    w.put(static_cast<std::uint32_t>(c >> 32) | (e & mask), n);
    bits += static_cast<std::uint64_t>(n);
  }
  out = w;
  return out.failed ? 0 : bits;
}

}  // namespace graphics::join
