#pragma once
// libjpeg's progressive coding of a picture's quantised blocks, scan by scan, each scan on its
// own: the blocks come from the stripes' baseline scans, and every scan of the progression is
// coded, with optimal tables made from its own symbols, as libjpeg codes it.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

// The quantised blocks of a whole picture, 64 coefficients each in zigzag order, in the order
// its baseline scan codes them: MCU after MCU, each MCU's blocks in turn (those past the
// picture's right and bottom edges included, as libjpeg makes them).
struct PictureBlocks {
  ScanShape shape;
  std::uint32_t width = 0, height = 0;
  std::uint64_t mcusAcross = 0, mcuRows = 0;
  std::vector<std::int16_t> coefficients;
  // For each block, kMarkedShifts masks: bit k of mask s set where coefficient k's magnitude is
  // at least 2^s.
  static constexpr int kMarkedShifts = 3;
  std::vector<std::uint64_t> marks;
};

// Fills in the marks of blocks [first, first + count).
void MarkBlocks(PictureBlocks& picture, std::uint64_t first, std::uint64_t count);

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

// Scan `scan` of the picture as libjpeg writes it with optimal tables: its DHT segments, its
// SOS segment and its entropy-coded data, padded with ones, appended to `out`. False when the
// library cannot make a table for it.
// The scan is coded in parts on up to `threads` threads.
bool CodeProgressiveScan(const PictureBlocks& picture, const ProgressiveScan& scan,
                         unsigned threads, std::vector<std::uint8_t>& out);

}  // namespace graphics::join
