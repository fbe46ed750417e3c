#pragma once
// The JPEG markers the stripes' join reads and writes.

#include <cstdint>

namespace graphics::markers {

// Every marker is this byte and the marker's code; in entropy-coded data a byte of this value
// is followed by kStuffing, so that it is not taken for a marker.
inline constexpr std::uint8_t kPrefix = 0xFF;
inline constexpr std::uint8_t kStuffing = 0x00;

inline constexpr std::uint8_t kStartOfImage = 0xD8;      // SOI
inline constexpr std::uint8_t kEndOfImage = 0xD9;        // EOI
inline constexpr std::uint8_t kBaselineFrame = 0xC0;     // SOF0
inline constexpr std::uint8_t kProgressiveFrame = 0xC2;  // SOF2
inline constexpr std::uint8_t kHuffmanTables = 0xC4;     // DHT
inline constexpr std::uint8_t kStartOfScan = 0xDA;       // SOS
inline constexpr std::uint8_t kQuantTables = 0xDB;       // DQT
inline constexpr std::uint8_t kComment = 0xFE;           // COM
inline constexpr std::uint8_t kFirstApplication = 0xE0;  // APP0; APP1 to APP15 follow it

}  // namespace graphics::markers
