#pragma once
// Limits of the fuzz targets, not of the code under test.

#include <cstdint>

#include "platform/graphics/Bmp.h"

namespace fuzzing {

// Inputs whose header claims more pixels than this are skipped. The readers take any picture up
// to the encoder's 65500 x 65500 (over a small file it costs a reservation, not memory), so the
// limit is the fuzzer's, not the reader's: under the sanitizers a unit of 16 million pixels runs
// for over a second, and the fuzzer would spend its time filling rows with zeros instead of on
// the parsing. The layout, and with it all the size arithmetic, is still worked out for every
// input before this test; the big headers have their own tests in tests/hardening.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;

inline bool tooManyPixels(std::uint64_t width, std::uint64_t height) {
  return width * height > kMaxPixels;  // both below 2^32: no overflow
}

inline bool tooManyPixels(const graphics::BmpLayout& layout) {
  return tooManyPixels(static_cast<std::uint64_t>(layout.width),
                       static_cast<std::uint64_t>(layout.height));
}

}  // namespace fuzzing
