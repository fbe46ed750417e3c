/*
 * Converts eight BMP pixels per step with AVX2 and decides at run time whether those loops may be
 * used. The choice ends up in a table of function pointers that is filled once per process and
 * then shared read-only. A pointer stays null on other compilers or processors, or when the
 * setting turns vectors off, so callers must test it before calling.
 */
#include "platform/graphics/BmpKernels.h"

#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "platform/graphics/CpuFeatures.h"

namespace graphics::kernels {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLON_X86_KERNELS 1

// Bit-field pixels of 16 bits, 8 at a time: the copies of a channel's value fall side by side
// under the multiply without carries.
typedef std::uint16_t Halves8 __attribute__((vector_size(16)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));
// Carries AVX2 instructions whatever the build's flags, so it may run only after the processor
// check in ChooseFor.
__attribute__((target("avx2"))) std::uint32_t fields16ToRgbxAvx2(const std::uint8_t* in,
                                                                 std::uint8_t* out, std::uint32_t w,
                                                                 const Fields16& fields) {
  const unsigned rs = fields[0][0], gs = fields[1][0], bs = fields[2][0];
  const unsigned rm = fields[0][1], gm = fields[1][1], bm = fields[2][1];
  const unsigned rx = fields[0][2], gx = fields[1][2], bx = fields[2][2];
  const unsigned rt = fields[0][3], gt = fields[1][3], bt = fields[2][3];
  std::uint32_t x = 0;
  // Only full blocks are read or written: width 21 returns 16, and a width below 8 returns 0 with
  // nothing touched.
  for (; x + 8 <= w; x += 8) {
    Halves8 halves;
    std::memcpy(&halves, in + 2 * std::size_t{x}, sizeof halves);
    // Widening to 32 bits first leaves room for the product, which can exceed 16 bits.
    const Words8 v = __builtin_convertvector(halves, Words8);
    // With mask 31, multiplier 33 and last shift 2, a channel value of 16 gives 528 >> 2 = 132,
    // and 31 gives 1023 >> 2 = 255.
    const Words8 r = (((v >> rs) & rm) * rx) >> rt;
    const Words8 g = (((v >> gs) & gm) * gx) >> gt;
    const Words8 b = (((v >> bs) & bm) * bx) >> bt;
    // x86 stores the low byte first, so red in the low bits lands first in memory and 255 last.
    const Words8 word = r | (g << 8) | (b << 16) | 0xFF000000u;
    std::memcpy(out + 4 * std::size_t{x}, &word, sizeof word);
  }
  return x;
}

// Palette indices, 8 at a time: the words are looked up one by one (a gather is slower here),
// put side by side in a vector and stored at once.
__attribute__((target("avx2"))) std::uint32_t index8ToWordsAvx2(const std::uint8_t* in,
                                                                std::uint8_t* out, std::uint32_t w,
                                                                const std::uint32_t* words) {
  std::uint32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    std::uint64_t i;
    std::memcpy(&i, in + x, sizeof i);
    // Byte k of i is pixel k. An index is not checked against the palette's size, so words must
    // have all 256 entries.
    auto word = [&](unsigned k) { return static_cast<int>(words[(i >> (8 * k)) & 0xFF]); };
    __m128i low = _mm_cvtsi32_si128(word(0));
    low = _mm_insert_epi32(low, word(1), 1);
    low = _mm_insert_epi32(low, word(2), 2);
    low = _mm_insert_epi32(low, word(3), 3);
    __m128i high = _mm_cvtsi32_si128(word(4));
    high = _mm_insert_epi32(high, word(5), 1);
    high = _mm_insert_epi32(high, word(6), 2);
    high = _mm_insert_epi32(high, word(7), 3);
    // The upper half is the first argument; swapping the two would exchange pixels 0-3 with 4-7.
    // The store needs no alignment.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}),
                        _mm256_set_m128i(high, low));
  }
  return x;
}
#endif

}  // namespace

#ifdef QUILLON_X86_KERNELS
#endif

RowKernels ChooseFor(const char* simdSetting) noexcept {
  RowKernels chosen;
  if (VectorKernelsOff(simdSetting)) return chosen;
#ifdef QUILLON_X86_KERNELS
  if (CpuHas(CpuFeature::Avx2)) {
    chosen.fields16ToRgbx = fields16ToRgbxAvx2;
    chosen.index8ToWords = index8ToWordsAvx2;
  }
#endif
  return chosen;
}

const RowKernels& Chosen() noexcept {
  // Initialised once even when threads race here; later changes to the environment have no effect.
  static const RowKernels kernels = ChooseFor(std::getenv("QUILLON_SIMD"));
  return kernels;
}

}  // namespace graphics::kernels
