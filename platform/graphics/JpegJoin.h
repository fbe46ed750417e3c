#pragma once
// The join of the stripes' streams into one scan: what each stripe's scan holds, how its part
// of the joined scan is laid out, and that part's bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegRecode.h"
#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

// A stripe's part of the joined scan: its own bits, with its first three DC codes swapped for
// new ones. A piece is either a code of its own or a range of the stripe's bits.
struct Piece {
  std::uint32_t value = 0;  // a code: its bits, `length` of them
  std::uint32_t length = 0;
  std::uint64_t from = 0, to = 0;  // else the stripe's bits [from, to)
  bool code = false;
  std::uint64_t size() const noexcept { return code ? length : to - from; }
};

// A stripe's part of the joined scan coded with optimal tables, as the scan's bytes, stuffed:
// but for the byte it shares with the stripes before, when it starts within one, and its last
// bits, which it shares with the stripes after. The join merges those.
struct Recoded {
  JpegBuffer bytes;          // its first byte, when shared, unstuffed; then the stuffed ones
  bool sharedFirst = false;  // the first of `bytes` is that shared byte's bits
  std::uint32_t tail = 0;    // its last bits, fewer than 8, at the bottom
  int tailBits = 0;
  std::array<std::uint8_t, 2> joint{};  // the merged byte it writes before its own, stuffed
  std::size_t jointBytes = 0;
  std::array<std::uint8_t, 2> padded{};  // the last stripe's last bits padded with ones, stuffed
  std::size_t paddedBytes = 0;
};

struct Stripe {
  std::uint32_t firstRow = 0, rowCount = 0;
  JpegBuffer stream;
  SymbolCounts counts;                    // with optimal tables: the symbols of its blocks
  KeptSymbols symbols;                    // each of them in order, with its extra bits
  Recoded recoded;                        // and its part of the joined scan coded with theirs
  JpegBuffer lastMcu;                     // the stripe's last MCU as a picture of its own
  std::vector<std::uint8_t> lastMcuRows;  // that MCU's pixels, as the rows gave them
  StripeScan scan;
  StuffedScan data;  // the scan's bytes in its stream, its first and last ones unstuffed
  std::array<Piece, 6> pieces{};
  std::size_t pieceCount = 0;
  std::uint64_t bits = 0;                     // of the pieces
  std::uint64_t firstBit = 0;                 // where they start in the joined scan
  std::uint64_t outBytes = 0, outOffset = 0;  // its bytes of the joined scan, and where they go
  bool last = false;
};

// Finds the encoded stripe's scan, counts its stuffing, and learns what the join needs:
// where its first MCU's DC codes lie, its last DC values, and where its codes end. False when
// the stream is not one this join understands.
bool ScanStripe(Stripe& stripe, std::uint32_t width, const ScanShape& shape);

// Lays out stripe j's part of the joined scan, once every stripe before it is laid out; false
// when a table lacks a code needed.
bool PlanStripe(std::vector<Stripe>& stripes, std::size_t j, const ScanShape& shape,
                const HuffmanTables& tables);

// The symbols of the joined scan: the stripes' own, but for each stripe's first DC difference
// of each component, which the joined scan codes against the stripe before.
SymbolCounts JoinedCounts(const std::vector<Stripe>& stripes, const ScanShape& shape);

// Lays out the stripes' parts of the joined scan coded with `tables`: how many bits each
// takes, from its counts (its first DC differences those of the joined scan), and where they
// start. False when a table lacks a code needed.
bool PlanRecodedStripes(std::vector<Stripe>& stripes, const ScanShape& shape,
                        const HuffmanTables& tables);

// Codes stripe j's symbols, kept as its blocks were encoded, with `tables` (their extra
// bits kept, its first DC differences those of the joined scan) into `recoded`, once the
// stripes are laid out, starting as far into a byte as its first bit lies in the joined scan.
// False when a table lacks a code needed.
bool RecodeStripe(std::vector<Stripe>& stripes, std::size_t j, const ScanShape& shape,
                  const HuffmanTables& tables);

// The most bytes a laid-out stripe's part of the joined scan takes once recoded: every byte
// stuffed, and the bytes it shares.
std::uint64_t RecodedStripeMostBytes(const Stripe& stripe);

// The join of recoded stripes, one after another: the bits of the byte under way, which the
// stripes so far share, at the bottom, and where the next stripe's bytes go.
struct RecodedJoin {
  std::uint32_t carry = 0;
  int held = 0;
  std::uint64_t at = 0;
};

// Merges the bytes that recoded stripe `stripe` shares with those before it and places its
// bytes in the joined scan at `join.at` (outOffset, outBytes); the last stripe's bits are padded
// with ones.
void JoinRecodedStripe(Stripe& stripe, RecodedJoin& join);

// A recoded stripe's bytes of the joined scan, once joined.
void WriteRecodedStripe(const Stripe& stripe, std::uint8_t* out);

// A Huffman table as a DHT segment holds it: the counts of codes by length, then the symbols.
struct DhtTable {
  std::array<std::uint8_t, 16> counts{};
  std::array<std::uint8_t, 256> values{};
  std::size_t valueCount = 0;
};

// The table libjpeg's optimize_coding makes for symbols coded `counts` times, by libjpeg's own
// routine. False when the library fails.
bool OptimalTable(const std::array<std::uint64_t, 257>& counts, DhtTable& out);

// Appends the DHT segment that holds `table` as table `index` (class x 16 + number) to `out`.
void AppendDht(std::vector<std::uint8_t>& out, std::uint8_t index, const DhtTable& table);

// A laid-out stripe's bytes of the joined scan: from the byte where its first bit falls (with
// the bits of the stripe before it that share that byte) up to the byte where the next
// stripe's first bit falls; the last stripe also writes its padding of ones. WriteStripe
// writes them to `out`, which has room for MostStripeBytes, into `written`; false when a stripe's
// bits are not where its scan holds them.
bool WriteStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out,
                 std::uint64_t& written);
std::uint64_t MostStripeBytes(const Stripe& stripe);

}  // namespace graphics::join
