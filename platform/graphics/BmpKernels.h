#pragma once
// The vector versions of the row conversions' inner loops, behind one table of entry points
// chosen once: by what the processor has, or none at all when the environment variable
// QUILLON_SIMD is "none", so that the plain loops can be run and compared on any machine.
// Each kernel does a multiple of its block size and returns how many pixels it did; the caller
// does the rest with its plain loop, so every entry point may be missing.

#include <array>
#include <cstdint>

namespace graphics::kernels {

// 16-bit bit-field pixels per channel as shift, mask, multiplier and last shift: a channel of b
// bits (1..8) widened by repeating its bits is ((v >> shift) & mask) * multiplier >> last.
using Fields16 = std::array<std::array<std::uint32_t, 4>, 3>;

struct RowKernels {
  // 16-bit pixels to red, green, blue, 255 words.
  std::uint32_t (*fields16ToRgbx)(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                                  const Fields16& fields) = nullptr;
  // Palette indices, one byte a pixel, to the four-byte words of a 256-entry table.
  std::uint32_t (*index8ToWords)(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                                 const std::uint32_t* words) = nullptr;
};

// The kernels of this process, chosen at the first call.
const RowKernels& Chosen() noexcept;

// What Chosen() would pick for a given QUILLON_SIMD value (null for unset); for the tests.
RowKernels ChooseFor(const char* simdSetting) noexcept;

}  // namespace graphics::kernels
