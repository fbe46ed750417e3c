#pragma once
// The two walks over a stripe's codes that give its scan optimal tables: the first counts the
// symbols, the second codes each again with the tables made from the counts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

struct ScanWriter;  // JpegBitWriter.h

// The symbols of a stripe's scan, each with its extra bits, as CountCodes keeps them.
struct KeptSymbols {
  std::unique_ptr<std::uint32_t[]> symbols;
  std::size_t size = 0, capacity = 0;
};

// One pass over the codes of `mcus` MCUs of unstuffed scan data of `shape`, as WalkCodes makes
// it, counting every symbol coded into `counts` as well, and keeping each in `symbols` with its
// extra bits, in order, for RecodeSymbols. False when the codes do not fit the tables or run
// past the data.
bool CountCodes(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus,
                const ScanShape& shape, const HuffmanTables& tables, StripeScan& scan,
                SymbolCounts& counts, KeptSymbols& symbols);

// Codes the symbols CountCodes kept again through `out`, each with the code `to` has for it and
// its extra bits, but for the first block of each component, whose DC difference becomes
// `firstDiff[component]` (in `symbols` too). Returns the bits written; 0 when `to` lacks a code
// needed or `out` has no room for them.
std::uint64_t RecodeSymbols(KeptSymbols& symbols, const ScanShape& shape, const HuffmanTables& to,
                            const std::array<std::int32_t, 3>& firstDiff, ScanWriter& out);

}  // namespace graphics::join
