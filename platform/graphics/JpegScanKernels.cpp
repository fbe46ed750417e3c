#include "platform/graphics/JpegScanKernels.h"

#include <cstdlib>
#include <cstring>

#include "platform/graphics/CpuFeatures.h"
#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegMarkers.h"
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace graphics::join {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLON_X86_KERNELS 1
#define QUILLON_AVX512_BYTES __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2")))

// How far ahead the vector loops ask for a stripe's stream: written while the stripe was
// encoded, most of it has left the core's caches by the time it is read. 4 KiB ahead took a
// copy from a stream out of the caches from 17 to 12 us for 200 KB, the count from 9 to 6.
constexpr std::size_t kAhead = 4096;

// 64 bytes at a time, the last block read under a mask; a prefix's next byte is read from the
// block one byte on.
QUILLON_AVX512_BYTES bool countStuffingAvx512(const std::uint8_t* data, std::size_t size,
                                              std::uint64_t& prefixes) noexcept {
  if (size != 0 && data[size - 1] == markers::kPrefix) return false;  // no room for its stuffing
  const __m512i prefix = _mm512_set1_epi8(static_cast<char>(markers::kPrefix));
  const __m512i stuffing = _mm512_set1_epi8(static_cast<char>(markers::kStuffing));
  std::uint64_t count = 0;
  __mmask64 unstuffed = 0;
  std::size_t at = 0;
  for (; size - at > 64; at += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(data + at) + kAhead, _MM_HINT_T0);
    const __m512i bytes = _mm512_loadu_si512(data + at);
    const __m512i next = _mm512_loadu_si512(data + at + 1);
    const __mmask64 prefixed = _mm512_cmpeq_epi8_mask(bytes, prefix);
    unstuffed |= prefixed & ~_mm512_cmpeq_epi8_mask(next, stuffing);
    count += static_cast<std::uint64_t>(__builtin_popcountll(prefixed));
  }
  // The last bytes; the last one is no prefix, and what its next would be reads as zero.
  const std::size_t left = size - at;
  const __mmask64 within = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
  const __mmask64 nextWithin = within >> 1;
  const __m512i bytes = _mm512_maskz_loadu_epi8(within, data + at);
  const __m512i next = _mm512_maskz_loadu_epi8(nextWithin, data + at + 1);
  const __mmask64 prefixed = _mm512_cmpeq_epi8_mask(bytes, prefix);
  unstuffed |= prefixed & ~_mm512_cmpeq_epi8_mask(next, stuffing);
  count += static_cast<std::uint64_t>(__builtin_popcountll(prefixed));
  prefixes = count;
  return unstuffed == 0;
}

// A block of 64 stuffed bytes at a time: the bytes without their stuffing (all 64 where none
// is a prefix), each put together with the bits of the one before, and written, stuffed again
// (at once where none of them is a prefix).
QUILLON_AVX512_BYTES void copyStuffedBlocksAvx512(StuffedCopy& c) noexcept {
  const std::uint8_t* in = c.in;
  std::uint8_t* out = c.out;
  std::uint64_t bytes = c.bytes;
  const int held = c.held;
  const __m512i prefix = _mm512_set1_epi8(static_cast<char>(markers::kPrefix));
  // A byte written takes its first `held` bits from the byte before.
  const __m512i fromBefore = _mm512_set1_epi8(static_cast<char>((0xFFu << (8 - held)) & 0xFFu));
  const __m128i left = _mm_cvtsi32_si128(8 - held), right = _mm_cvtsi32_si128(held);
  alignas(64) std::uint8_t before[64];
  before[0] = 64 + 63;  // the last byte of the block before
  for (int i = 1; i < 64; ++i) before[i] = static_cast<std::uint8_t>(i - 1);
  const __m512i previous = _mm512_load_si512(before);
  __m512i last = _mm512_set1_epi8(static_cast<char>(c.pending));
  while (bytes >= 64 && c.end - out >= 128) {
    _mm_prefetch(reinterpret_cast<const char*>(in) + kAhead, _MM_HINT_T0);
    const __m512i stuffed = _mm512_loadu_si512(in);
    const std::uint64_t prefixes = _mm512_cmpeq_epi8_mask(stuffed, prefix);
    __m512i block = stuffed;
    std::uint64_t taken = 64;
    if (prefixes != 0) {
      // The stuffing after a last byte that is a prefix starts the next block: it is skipped.
      const std::uint64_t keep = ~(prefixes << 1);
      block = _mm512_maskz_compress_epi8(keep, stuffed);
      taken = static_cast<std::uint64_t>(__builtin_popcountll(keep));
      in += prefixes >> 63;
    }
    in += 64;
    bytes -= taken;
    const __m512i shifted = _mm512_ternarylogic_epi64(
        fromBefore, _mm512_sll_epi16(_mm512_permutex2var_epi8(block, previous, last), left),
        _mm512_srl_epi16(block, right), 0xCA);  // fromBefore ? the first : the second
    const std::uint64_t valid = taken == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << taken) - 1;
    const std::uint64_t written = _mm512_cmpeq_epi8_mask(shifted, prefix) & valid;
    if (written == 0) {
      _mm512_storeu_si512(out, shifted);
      out += taken;
    } else {
      // Each prefix's stuffing goes after it: the bytes are spread over the first 64 places
      // and the next, leaving those of the stuffing zero.
      std::uint64_t low = ~std::uint64_t{0}, high = ~std::uint64_t{0};
      int rank = 1;
      for (std::uint64_t m = written; m != 0; m &= m - 1, ++rank) {
        const int at = __builtin_ctzll(m) + rank;
        if (at < 64)
          low &= ~(std::uint64_t{1} << at);
        else
          high &= ~(std::uint64_t{1} << (at - 64));
      }
      _mm512_storeu_si512(out, _mm512_maskz_expand_epi8(low, shifted));
      const std::uint64_t total = taken + static_cast<std::uint64_t>(rank - 1);
      if (total > 64) {
        const int first = __builtin_popcountll(low);
        const __m512i rest = _mm512_maskz_compress_epi8(
            first == 64 ? std::uint64_t{0} : ~std::uint64_t{0} << first, shifted);
        _mm512_storeu_si512(out + 64, _mm512_maskz_expand_epi8(high, rest));
      }
      out += total;
    }
    // (The masked forms: GCC's plain ones start from a register it calls uninitialised.)
    last = taken == 64
               ? block
               : _mm512_maskz_permutexvar_epi8(
                     ~std::uint64_t{0}, _mm512_set1_epi8(static_cast<char>(taken - 1)), block);
  }
  const auto lastByte = static_cast<std::uint32_t>(
      _mm_extract_epi8(_mm512_maskz_extracti32x4_epi32(0xF, last, 3), 15) & 0xFF);
  c.pending = lastByte & ((1u << held) - 1);
  c.in = in;
  c.out = out;
  c.bytes = bytes;
}

#endif

}  // namespace

// From one prefix to the next, which are rare.
bool CountStuffingPlainly(const std::uint8_t* data, std::size_t size,
                          std::uint64_t& prefixes) noexcept {
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < size;) {
    const void* prefix = std::memchr(data + at, markers::kPrefix, size - at);
    if (prefix == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(prefix) - data) + 1;
    if (at >= size || data[at] != markers::kStuffing) return false;
    ++at;
    ++count;
  }
  prefixes = count;
  return true;
}

// Eight bytes at a time: read at once where none is a prefix, written at once where none is.
void CopyStuffedPlainly(StuffedCopy& c) noexcept {
  const std::uint8_t* in = c.in;
  std::uint8_t* out = c.out;
  const int held = c.held;
  std::uint64_t last = c.pending;  // its last `held` bits go first into the next byte written
  std::uint64_t bytes = c.bytes;
  for (; bytes >= 8; bytes -= 8) {
    std::uint64_t word = LoadBigEndian64(in);
    if (NoPrefixIn(word)) {
      in += 8;
    } else {
      word = 0;
      for (int i = 0; i < 8; ++i) {
        const std::uint8_t b = *in++;
        in += b == markers::kPrefix;  // its stuffing
        word = word << 8 | b;
      }
    }
    // Shifted twice, so that with nothing held none of `last` is left.
    PutStuffedWord(out, ((last << 1) << (63 - held)) | (word >> held));
    last = word;
  }
  for (; bytes > 0; --bytes) {
    const std::uint8_t b = *in++;
    in += b == markers::kPrefix;
    PutStuffedByte(out, static_cast<std::uint8_t>(last << (8 - held) | b >> held));
    last = b;
  }
  c.pending = static_cast<std::uint32_t>(last) & ((1u << held) - 1);
  c.in = in;
  c.out = out;
  c.bytes = 0;
}

bool CountStuffing(const std::uint8_t* data, std::size_t size, std::uint64_t& prefixes) noexcept {
  if (const auto kernel = ChosenScanKernels().countStuffing) return kernel(data, size, prefixes);
  return CountStuffingPlainly(data, size, prefixes);
}

void CopyStuffed(StuffedCopy& copy) noexcept {
  if (const auto kernel = ChosenScanKernels().copyStuffedBlocks) kernel(copy);
  CopyStuffedPlainly(copy);
}

ScanKernels ChooseScanKernelsFor(const char* simdSetting) noexcept {
  ScanKernels chosen;
  if (VectorKernelsOff(simdSetting)) return chosen;
#ifdef QUILLON_X86_KERNELS
  if (CpuHas(CpuFeature::Avx512F) && CpuHas(CpuFeature::Avx512Bw) &&
      CpuHas(CpuFeature::Avx512Vbmi) && CpuHas(CpuFeature::Avx512Vbmi2)) {
    chosen.countStuffing = countStuffingAvx512;
    chosen.copyStuffedBlocks = copyStuffedBlocksAvx512;
  }
#endif
  return chosen;
}

const ScanKernels& ChosenScanKernels() noexcept {
  static const ScanKernels kernels = ChooseScanKernelsFor(std::getenv("QUILLON_SIMD"));
  return kernels;
}

}  // namespace graphics::join
