#pragma once
// libjpeg's progressive coding of a picture's quantised blocks, as libjpeg codes it with optimal
// tables: the blocks come from the stripes' baseline scans, and every scan of the progression is
// coded with tables made from its own symbols.
//
// Each stripe's blocks are coded for every scan on the stripe's own thread as they are decoded,
// a few MCU rows at a time: the scans never walk the picture's blocks again, and the blocks are
// never all held at once. A stripe's codes in a scan depend on the stripes before it only up to
// its first block that sends out the end-of-band run carried into it (or through its first MCU,
// in a DC scan): those first blocks are kept aside, and coded once every stripe is, from what
// the stripe before left. The symbols of all the parts then make the scan's tables, and every
// part is written with them, side by side.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

// One scan of a progression: its components (0 Y, 1 Cb, 2 Cr), spectral band and successive
// approximation bits.
struct ProgressiveScan {
  int components = 0;
  std::array<int, 4> component{};
  int ss = 0, se = 0, ah = 0, al = 0;
};

// The scans of libjpeg's standard progression (jpeg_simple_progression) for `options`; empty
// when the library fails.
std::vector<ProgressiveScan> StandardProgression(const JpegOptions& options);

// The scans `scans` of a width x height picture of `shape`, cut into `stripes` stripes of whole
// MCU rows.
class ProgressiveCoder {
 public:
  ProgressiveCoder(const ScanShape& shape, std::uint32_t width, std::uint32_t height,
                   std::vector<ProgressiveScan> scans, std::size_t stripes);
  ~ProgressiveCoder();
  ProgressiveCoder(const ProgressiveCoder&) = delete;
  ProgressiveCoder& operator=(const ProgressiveCoder&) = delete;

  // Decodes stripe j's baseline scan (unstuffed, of MCU rows [firstMcuRow, firstMcuRow +
  // mcuRows)) and codes its blocks in every scan. Stripes may be coded side by side, in any
  // order. False when its codes do not fit its tables or fill its blocks, or a coefficient
  // needs more correction bits than libjpeg keeps.
  bool codeStripe(std::size_t j, std::uint64_t firstMcuRow, std::uint64_t mcuRows,
                  const std::uint8_t* data, std::size_t bytes, const HuffmanTables& tables,
                  StripeScan& scan);

  // Once every stripe is coded: each scan as libjpeg writes it, its DHT segments, its SOS
  // segment and its entropy-coded data padded with ones, into coded[i], on up to `threads`
  // threads. False when the library cannot make a table.
  bool finish(unsigned threads, std::vector<std::vector<std::uint8_t>>& coded);

  struct Layout;
  struct StripeCodes;
  struct Part;

 private:
  ScanShape shape_;
  std::uint32_t width_, height_;
  std::uint64_t mcusAcross_;
  std::vector<ProgressiveScan> scans_;
  std::vector<Layout> layouts_;  // each scan's
  std::vector<StripeCodes> stripes_;
  // Stripe after stripe, each scan's part in turn.
  std::vector<Part> parts_;
};

}  // namespace graphics::join
