#pragma once
// libjpeg's progressive coding of a picture's quantised blocks, as libjpeg codes it with optimal
// tables: the blocks come from the stripes' baseline scans, and every scan of the progression is
// coded with tables made from its own symbols.
//
// Each stripe's blocks are coded for every scan on the stripe's own thread as its encoder makes
// them, a few MCU rows at a time: the scans never walk the picture's blocks again, and the
// blocks are never all held at once. A stripe's codes in a scan depend on the stripes before it
// only up to its first block that sends out the end-of-band run carried into it (or through its
// first MCU, in a DC scan): those first blocks are kept aside, and coded once every stripe is, from
// what the stripe before left. The symbols of all the parts then make the scan's tables, and every
// part is written with them, side by side.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/JpegBlockKernels.h"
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

  // Once every stripe is coded (ProgressiveStripe): each scan as libjpeg writes it, its DHT
  // segments, its SOS segment and its entropy-coded data padded with ones, appended to `out`,
  // on up to `threads` threads. False when the library cannot make a table or a table lacks a
  // code needed; throws sys::OutOfMemoryError when `out` cannot grow.
  bool finish(unsigned threads, JpegBuffer& out);

  struct Layout;
  struct StripeCodes;
  struct Part;

 private:
  friend class ProgressiveStripe;
  // Codes stripe j's MCU rows [mcuRow, mcuRow + rows), whose blocks and marks are given, in
  // every scan. False when a refinement needs more correction bits than libjpeg keeps.
  bool codeRows(std::size_t j, std::uint64_t mcuRow, std::uint64_t rows,
                const std::int16_t* coefficients, const BlockMarks* marks);

  ScanShape shape_;
  std::uint64_t mcusAcross_;
  std::vector<ProgressiveScan> scans_;
  std::vector<Layout> layouts_;  // each scan's
  std::vector<StripeCodes> stripes_;
  // Stripe after stripe, each scan's part in turn.
  std::vector<Part> parts_;
};

// Stripe j's blocks, MCU rows [firstMcuRow, firstMcuRow + mcuRows) of the picture, as its
// encoder makes them, coded in every scan a few MCU rows at a time. Stripes may be coded side by
// side, in any order.
class ProgressiveStripe final : public JpegBlockSink {
 public:
  ProgressiveStripe(ProgressiveCoder& coder, std::size_t j, std::uint64_t firstMcuRow,
                    std::uint64_t mcuRows);

  // Keeps the MCU's blocks until they are coded.
  void takeMcu(const std::int16_t* const* blocks, int count) noexcept override;

  // Codes the MCUs taken once they fill the rows kept, or every one left when `last`: called
  // after each row given to the encoder (which makes at most one MCU row of it) and after it
  // finishes. False when the MCUs taken are not the stripe's (of another shape, more of them
  // or, when last, fewer), or a refinement needs more correction bits than libjpeg keeps.
  bool code(bool last);

 private:
  ProgressiveCoder& coder_;
  std::size_t j_;
  std::uint64_t next_, end_;  // the MCU rows still to code
  std::uint64_t perMcu_, mcusAcross_, room_;
  // The MCUs taken, room_ of them, left as they are made: each is written whole when taken.
  std::unique_ptr<std::int16_t[]> coefficients_;
  std::unique_ptr<BlockMarks[]> marks_;
  std::uint64_t taken_ = 0;
  bool wrong_ = false;
};

}  // namespace graphics::join
