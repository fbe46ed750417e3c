#pragma once
// The converter tests' pictures: a pattern that differs with the seed and is cheap to make.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/BmpBuilder.h"

namespace clitest {

// w x h RGB pixels, three bytes each.
inline std::vector<std::uint8_t> pixels(int w, int h, std::uint8_t seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * seed + i / 7);
  return rgb;
}

// Those pixels as a 24-bit BMP file.
inline std::vector<std::uint8_t> picture(int w, int h, std::uint8_t seed) {
  return testsupport::BmpBuilder::rgb24(w, h, pixels(w, h, seed)).build();
}

}  // namespace clitest
