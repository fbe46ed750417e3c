#pragma once
// The two passes over a stripe's blocks that give its scan optimal tables: the first keeps and
// counts the symbols, the second codes them with the tables made from the counts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

struct ScanWriter;  // JpegBitWriter.h

// The symbols of a stripe's scan, each with its extra bits, as a SymbolKeeper keeps them.
struct KeptSymbols {
  std::unique_ptr<std::uint32_t[]> symbols;
  std::size_t size = 0, capacity = 0;
};

// Keeps a stripe's symbols as its encoder hands its blocks on, as a baseline scan of `shape`
// codes them, its DC predictions from zero: each symbol with its extra bits, in order, for
// RecodeSymbols; and once the stripe's `mcus` MCUs are taken, their counts
// and the DC values of its first and last block of each component.
class SymbolKeeper final : public JpegBlockSink {
 public:
  SymbolKeeper(const ScanShape& shape, std::uint64_t mcus, KeptSymbols& kept);
  void takeMcu(const std::int16_t* const* blocks, int count) noexcept override;
  // False when the MCUs were not `mcus` of the shape, or a coefficient is past what a baseline
  // scan codes; throws sys::OutOfMemoryError when the symbols found no room.
  bool finish(SymbolCounts& counts, StripeScan& scan);

 private:
  bool room(std::uint64_t wanted);

  const ScanShape shape_;
  const std::uint64_t mcus_;
  KeptSymbols& kept_;
  std::uint64_t mcusTaken_ = 0;
  std::array<std::int32_t, 3> firstDc_{}, lastDc_{};
  std::array<bool, 3> seen_{};
  bool failed_ = false, outOfMemory_ = false;
};

// Codes the symbols a SymbolKeeper kept through `out`, each with the code `to` has for it and
// its extra bits, but for the first block of each component, whose DC difference becomes
// `firstDiff[component]` (in `symbols` too). Returns the bits written; 0 when `to` lacks a code
// needed or `out` has no room for them.
std::uint64_t RecodeSymbols(KeptSymbols& symbols, const ScanShape& shape, const HuffmanTables& to,
                            const std::array<std::int32_t, 3>& firstDiff, ScanWriter& out);

}  // namespace graphics::join
