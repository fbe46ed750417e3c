#pragma once
// Writes the bits of entropy-coded data as a scan's bytes, stuffing each marker prefix.

#include <cstdint>
#include <cstring>

#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegScanReader.h"

namespace graphics::join {

// Writes bits as bytes, each marker prefix followed by the stuffing, four at a time where none
// is a prefix; or, when not kWrite, only counts the bytes it would write.
template <bool kWrite>
struct BitWriter {
  std::uint8_t* out = nullptr;
  std::uint64_t count = 0;
  std::uint64_t acc = 0;
  int held = 0;  // bits in acc not yet written, fewer than 8 between calls

  void byte(std::uint8_t b) {
    if constexpr (kWrite) {
      *out++ = b;
      if (b == markers::kPrefix) *out++ = markers::kStuffing;
    }
    count += 1 + (b == markers::kPrefix);
  }

  void put(std::uint32_t value, int length) {  // length <= 32, value < 2^length
    acc = (acc << length) | value;
    held += length;
    if (held >= 32) {
      held -= 32;
      const auto word = static_cast<std::uint32_t>(acc >> held);
      // No byte of `word` is all ones exactly when no byte of its inverse is zero.
      const std::uint32_t inverse = ~word;
      if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
        if constexpr (kWrite) {
          const std::uint32_t bytes = __builtin_bswap32(word);
          std::memcpy(out, &bytes, 4);
          out += 4;
        }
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

  // Bits [from, to) of unstuffed data.
  void copy(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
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
};

}  // namespace graphics::join
