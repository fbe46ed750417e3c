#pragma once
// Writes the bits of entropy-coded data as a scan's bytes, stuffing each marker prefix.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegScanKernels.h"
#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

// Whether no byte of `word` (four bytes or eight) is a marker prefix (all ones): exactly when no
// byte of its inverse is zero.
template <class Word>
inline bool NoPrefixIn(Word word) {
  static_assert(std::is_same_v<Word, std::uint32_t> || std::is_same_v<Word, std::uint64_t>);
  constexpr Word kOnes = ~Word{0} / 0xFF;  // 0x01 in every byte
  const Word inverse = ~word;
  return ((inverse - kOnes) & ~inverse & (kOnes << 7)) == 0;
}

// Writes `b` at `out`, and the stuffing after it where it is a marker prefix.
inline void PutStuffedByte(std::uint8_t*& out, std::uint8_t b) {
  *out++ = b;
  if (b == markers::kPrefix) *out++ = markers::kStuffing;
}

// Writes the bytes of `word` (four or eight) at `out`, high byte first, each marker prefix
// stuffed: at once where there is none.
template <class Word>
inline void PutStuffedWord(std::uint8_t*& out, Word word) {
  if (NoPrefixIn(word)) {
    Word bytes;
    if constexpr (sizeof(Word) == 4) {
      bytes = __builtin_bswap32(word);
    } else {
      bytes = __builtin_bswap64(word);
    }
    std::memcpy(out, &bytes, sizeof(Word));
    out += sizeof(Word);
    return;
  }
  for (int shift = 8 * static_cast<int>(sizeof(Word)) - 8; shift >= 0; shift -= 8)
    PutStuffedByte(out, static_cast<std::uint8_t>(word >> shift));
}

// Writes bits as bytes, each marker prefix followed by the stuffing, four at a time where none
// is a prefix; or, when not kWrite, only counts the bytes it would write.
template <bool kWrite>
struct BitWriter {
  std::uint8_t* out = nullptr;
  std::uint64_t count = 0;
  std::uint64_t acc = 0;
  int held = 0;  // bits in acc not yet written, fewer than 8 between calls

  void byte(std::uint8_t b) {
    if constexpr (kWrite) PutStuffedByte(out, b);
    count += 1 + (b == markers::kPrefix);
  }

  void put(std::uint32_t value, int length) {  // length <= 32, value < 2^length
    acc = (acc << length) | value;
    held += length;
    if (held >= 32) {
      held -= 32;
      const auto word = static_cast<std::uint32_t>(acc >> held);
      if (NoPrefixIn(word)) {
        if constexpr (kWrite) PutStuffedWord(out, word);
        count += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(word >> shift));
      }
    }
    while (held >= 8) {
      held -= 8;
      byte(static_cast<std::uint8_t>(acc >> held));
    }
  }

  // Bits [from, to) of unstuffed data: up to a whole byte of the output first, then seven
  // bytes at a time while the bits last, then four.
  void copy(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
    if (held != 0 && to - from >= 64 + 8) {
      const int n = 8 - held;
      put(static_cast<std::uint32_t>((LoadBigEndian64(data + (from >> 3)) << (from & 7)) >>
                                     (64 - n)),
          n);
      from += static_cast<std::uint64_t>(n);
    }
    while (held == 0 && to - from >= 64) {
      // The top seven bytes are the data's; a byte of all ones is a zero byte of the inverse.
      const std::uint64_t bits = LoadBigEndian64(data + (from >> 3)) << (from & 7);
      const std::uint64_t inverse = ~bits;
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      const std::uint64_t prefixes =
          ~(((inverse & kLow7) + kLow7) | inverse | kLow7) & 0x8080808080808000ull;
      if (prefixes == 0) {
        if constexpr (kWrite) {
          const std::uint64_t bytes = __builtin_bswap64(bits);
          std::memcpy(out, &bytes, 7);
          out += 7;
        }
        count += 7;
      } else {
        for (int shift = 56; shift >= 8; shift -= 8) byte(static_cast<std::uint8_t>(bits >> shift));
      }
      from += 56;
    }
    while (to - from >= 32) {
      put(static_cast<std::uint32_t>((LoadBigEndian64(data + (from >> 3)) << (from & 7)) >> 32),
          32);
      from += 32;
    }
    if (to > from) {
      const int n = static_cast<int>(to - from);
      put(static_cast<std::uint32_t>((LoadBigEndian64(data + (from >> 3)) << (from & 7)) >>
                                     (64 - n)),
          n);
    }
  }

  // The `bytes` whole bytes of entropy-coded data at `in`, stuffed, which take `stuffedBytes`
  // with their stuffing; the writer's room ends at `end`. With no bits held they are the bytes
  // to write as they stand.
  void copyStuffed(const std::uint8_t* in, std::uint64_t bytes, std::uint64_t stuffedBytes,
                   std::uint8_t* end) {
    static_assert(kWrite);
    if (held == 0) {
      std::memcpy(out, in, stuffedBytes);
      out += stuffedBytes;
      count += stuffedBytes;
      return;
    }
    StuffedCopy c;
    c.in = in;
    c.bytes = bytes;
    c.out = out;
    c.end = end;
    c.pending = static_cast<std::uint32_t>(acc) & ((1u << held) - 1);
    c.held = held;
    CopyStuffed(c);
    count += static_cast<std::uint64_t>(c.out - out);
    out = c.out;
    acc = c.pending;
  }
};

// Writes codes as a scan's bytes into a buffer, each marker prefix followed by the stuffing,
// four bytes at a time: fewer than 32 bits are held between calls. It stops, failed, rather
// than write past `end`.
struct ScanWriter {
  std::uint8_t* out = nullptr;
  std::uint8_t* end = nullptr;
  std::uint64_t acc = 0;
  int held = 0;
  bool failed = false;

  void put(std::uint32_t value, int length) {  // length <= 32, value < 2^length
    acc = (acc << length) | value;
    held += length;
    if (held < 32) return;
    held -= 32;
    if (end - out < 8) {
      failed = true;
      return;
    }
    PutStuffedWord(out, static_cast<std::uint32_t>(acc >> held));
  }

  // The whole bytes still held; fewer than 8 bits are left.
  void putHeldBytes() {
    while (held >= 8) {
      held -= 8;
      if (end - out < 2) {
        failed = true;
        return;
      }
      PutStuffedByte(out, static_cast<std::uint8_t>(acc >> held));
    }
  }
};

}  // namespace graphics::join
