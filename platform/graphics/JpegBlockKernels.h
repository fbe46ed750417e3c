#pragma once
// The marks of quantised blocks, in a plain loop and in a vector version behind a table of entry
// points chosen once: by what the processor has, or none at all when the environment variable
// QUILLON_SIMD is "none" (as the row conversions' kernels are chosen).

#include <array>
#include <cstdint>

namespace graphics::join {

// Where each coefficient of the zigzag order lies in a block, which holds them in natural order.
inline constexpr std::array<std::uint8_t, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Which coefficients of a block are at least 1, 2 and 4 in magnitude: bit k of atLeast[s] for
// the coefficient k in zigzag order at least 2^s.
struct BlockMarks {
  static constexpr int kShifts = 3;
  std::array<std::uint64_t, kShifts> atLeast;
};

// The marks of `count` blocks of 64 coefficients in natural order (row after row), one after
// another, the plain way: from their nonzero coefficients alone, as most are zero.
void MarkBlocks(const std::int16_t* blocks, std::uint64_t count, BlockMarks* marks) noexcept;

struct BlockKernels {
  // MarkBlocks with vectors.
  void (*markBlocks)(const std::int16_t* blocks, std::uint64_t count,
                     BlockMarks* marks) noexcept = nullptr;
};

// The kernels of this process, chosen at the first call.
const BlockKernels& ChosenBlockKernels() noexcept;

// What ChosenBlockKernels() would pick for a given QUILLON_SIMD value (null for unset); for the
// tests.
BlockKernels ChooseBlockKernelsFor(const char* simdSetting) noexcept;

}  // namespace graphics::join
