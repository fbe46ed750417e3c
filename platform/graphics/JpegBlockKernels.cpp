/*
 * Turns quantised coefficient blocks into three 64-bit masks each, one per magnitude threshold,
 * with bits in zigzag order. A portable loop and an AVX-512 routine give the same masks for the
 * same blocks. The choice between them is made at run time from a setting string and the
 * processor's features, and is kept for the life of the process. A null entry in the chosen table
 * means that no vector routine applies.
 */
#include "platform/graphics/JpegBlockKernels.h"

#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "platform/graphics/CpuFeatures.h"

namespace graphics::join {

namespace {

// Where each coefficient of the natural order comes in the zigzag order.
constexpr std::array<std::uint8_t, 64> kZigzag = [] {
  std::array<std::uint8_t, 64> z{};
  // Inverts kNatural: kNatural[2] is 8, so z[8] becomes 2.
  for (std::size_t k = 0; k < 64; ++k) z[kNatural[k]] = static_cast<std::uint8_t>(k);
  return z;
}();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLON_X86_KERNELS 1

// Bits k of the 64 magnitudes, in two halves, that are at least `limit`.
__attribute__((target("avx512f,avx512bw"))) inline std::uint64_t atLeast(__m512i first,
                                                                         __m512i second,
                                                                         __m512i limit) {
  // Each compare yields 32 bits; the second is widened before the shift, so coefficients 32 to 63
  // land in the upper half.
  return std::uint64_t{_mm512_cmpge_epu16_mask(first, limit)} |
         std::uint64_t{_mm512_cmpge_epu16_mask(second, limit)} << 32;
}

// A block at a time: its coefficients put in zigzag order by two permutes of its two halves,
// their magnitudes compared at once.
__attribute__((target("avx512f,avx512bw"))) void markBlocksAvx512(const std::int16_t* blocks,
                                                                  std::uint64_t count,
                                                                  BlockMarks* marks) noexcept {
  alignas(64) std::uint16_t low[32], high[32];
  for (std::size_t k = 0; k < 32; ++k) {
    // As permute indices, 0 to 31 pick from the block's first 32 coefficients and 32 to 63 from
    // its last 32, so kNatural serves unchanged.
    low[k] = kNatural[k];
    high[k] = kNatural[32 + k];
  }
  const __m512i firstHalf = _mm512_load_si512(low), secondHalf = _mm512_load_si512(high);
  const __m512i one = _mm512_set1_epi16(1), two = _mm512_set1_epi16(2), four = _mm512_set1_epi16(4);
  for (std::uint64_t b = 0; b < count; ++b, blocks += 64) {
    const __m512i a = _mm512_loadu_si512(blocks), c = _mm512_loadu_si512(blocks + 32);
    // Magnitudes as unsigned words: that of -32768 is 32768.
    const __m512i first = _mm512_abs_epi16(_mm512_permutex2var_epi16(a, firstHalf, c));
    const __m512i second = _mm512_abs_epi16(_mm512_permutex2var_epi16(a, secondHalf, c));
    marks[b].atLeast = {atLeast(first, second, one), atLeast(first, second, two),
                        atLeast(first, second, four)};
  }
}

#endif

}  // namespace

void MarkBlocks(const std::int16_t* blocks, std::uint64_t count, BlockMarks* marks) noexcept {
  for (std::uint64_t b = 0; b < count; ++b, blocks += 64) {
    BlockMarks m{};
    for (std::size_t at = 0; at < 64; at += 4) {
      std::uint64_t four;
      std::memcpy(&four, blocks + at, sizeof four);
      // Four zero coefficients are passed over with one test; memcpy lets the words be read as one
      // integer whatever their alignment.
      if (four == 0) continue;
      for (std::size_t n = at; n < at + 4; ++n) {
        const int c = blocks[n];
        if (c == 0) continue;
        const int magnitude = c < 0 ? -c : c;
        // A coefficient of -3 at natural position 8 has zigzag place 2: bit 2 is set in the masks
        // for 1 and 2, not in that for 4.
        const std::uint64_t bit = std::uint64_t{1} << kZigzag[n];
        m.atLeast[0] |= bit;
        m.atLeast[1] |= magnitude >= 2 ? bit : 0;
        m.atLeast[2] |= magnitude >= 4 ? bit : 0;
      }
    }
    marks[b] = m;
  }
}

BlockKernels ChooseBlockKernelsFor(const char* simdSetting) noexcept {
  BlockKernels chosen;
  if (VectorKernelsOff(simdSetting)) return chosen;
#ifdef QUILLON_X86_KERNELS
  // Both features are needed, as the routine is compiled for both and would hit an illegal
  // instruction without them.
  if (CpuHas(CpuFeature::Avx512F) && CpuHas(CpuFeature::Avx512Bw))
    chosen.markBlocks = markBlocksAvx512;
#endif
  return chosen;
}

const BlockKernels& ChosenBlockKernels() noexcept {
  // Initialised once even with concurrent first calls; later changes to the environment have no
  // effect.
  static const BlockKernels kernels = ChooseBlockKernelsFor(std::getenv("QUILLON_SIMD"));
  return kernels;
}

}  // namespace graphics::join
