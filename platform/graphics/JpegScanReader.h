#pragma once
// Reads a stream our encoder wrote for a stripe: its markers up to the scan, its Huffman
// tables, and its scan's codes, walked without decoding a coefficient.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/graphics/Jpeg.h"

namespace graphics::join {

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// One Huffman table of a stream's DHT segment, for decoding and for encoding.
struct HuffmanTable {
  static constexpr int kLookBits = 10;
  // Codes of up to kLookBits bits by their next kLookBits bits: length << 8 | symbol; 0 for a
  // longer code.
  std::array<std::uint16_t, 1 << kLookBits> look{};
  // Longer codes the canonical way: the largest code of each length (-1: none), and where the
  // symbols of that length begin, less the first code.
  std::array<std::int32_t, 17> maxCode{};
  std::array<std::int32_t, 17> offset{};
  std::array<std::uint8_t, 256> symbols{};
  // Each symbol's code and its length (0: not in the table).
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
  bool present = false;

  // `counts` are the 16 counts of codes by length, `values` the symbols after them.
  bool build(const std::uint8_t* counts, const std::uint8_t* values, std::size_t valueCount);

  // The symbol whose code starts the 16 bits `peek`, and the code's length; length 0 when no
  // code does.
  std::uint32_t decode(std::uint32_t peek, int& len) const {
    const std::uint16_t e = look[peek >> (16 - kLookBits)];
    if (e != 0) {
      len = e >> 8;
      return e & 0xFF;
    }
    for (int l = kLookBits + 1; l <= 16; ++l) {
      const auto c = static_cast<std::int32_t>(peek >> (16 - l));
      if (c <= maxCode[l]) {
        len = l;
        return symbols[static_cast<std::size_t>(c + offset[l])];
      }
    }
    len = 0;
    return 0;
  }
};

// The tables of one stream: DC 0 and 1, AC 0 and 1.
struct HuffmanTables {
  std::array<HuffmanTable, 2> dc, ac;
};

// The shape of the one scan our encoder writes for a set of options: its components (Y, or Y,
// Cb and Cr), the component of each block of an MCU in coding order, and the MCU's size in
// pixels. A greyscale scan is not interleaved: its MCU is one block.
struct ScanShape {
  int components = 3;
  int blocks = 6;
  std::array<std::uint8_t, 6> blockComponent{0, 0, 0, 0, 1, 2};
  std::uint32_t mcuWidth = 16, mcuHeight = 16;
  std::uint8_t lumaSampling = 0x22;  // Y's sampling (horizontal x 16 + vertical)
};
ScanShape ScanShapeOf(const JpegOptions& options);

// How often each symbol of each Huffman table was coded (the 257th count is libjpeg's reserved
// place, always 0 here).
struct SymbolCounts {
  std::array<std::array<std::uint64_t, 257>, 2> dc{}, ac{};
};

// What the reads of a stripe's stream found.
struct StripeScan {
  std::size_t headerBytes = 0;  // SOI up to the end of the SOS segment: the scan follows
  std::size_t sofHeightAt = 0;  // where the frame header holds the picture's height
  std::size_t tablesFrom = 0, tablesTo = 0;       // the DHT segments, one after another
  std::uint64_t bits = 0;                         // bits of entropy-coded data, without the padding
  std::array<std::int32_t, 3> lastDc{};           // DC values of the last block of Y, Cb and Cr
  std::array<std::int32_t, 3> firstDc{};          // and of the first block, as coded from zero
  std::array<std::uint64_t, 3> dcFrom{}, dcTo{};  // where those first DC codes lie
};

// Walks the markers of a stripe's stream up to its scan: the frame and scan headers must be the
// ones our settings give for `shape` (Y with tables 0, Cb and Cr at 1 x 1 with tables 1), the
// Huffman tables must follow one another, and they are read into `tables` (all of them: none
// that the segments lack is left as it was).
bool ReadScanHeader(const std::uint8_t* p, std::size_t size, const ScanShape& shape,
                    StripeScan& scan, HuffmanTables& tables);

// A scan's entropy-coded data as its stream holds it, stuffed, and its first and last bytes
// without the stuffing: the walk of its first MCU and the search for its end read those alone,
// and the join copies the bytes between straight from the stream. A short scan is held whole
// without its stuffing, as its first bytes.
struct StuffedScan {
  // The first bytes taken at first: the codes of most first MCUs; and those taken when they do
  // not hold them, more than the longest MCU's codes.
  static constexpr std::size_t kFirstHead = 384;
  static constexpr std::size_t kLongestHead = 2048;
  // The most last bytes taken: more than the longest MCU's codes and a byte of padding.
  static constexpr std::size_t kLongestTail = 2048;
  // A scan of up to this many stuffed bytes is held whole: more than its longest first and last
  // bytes can take, each of them stuffed.
  static constexpr std::size_t kWholeStuffed = 2 * (kLongestHead + kLongestTail) + 128;

  const std::uint8_t* stuffed = nullptr;  // in the stream
  std::size_t stuffedBytes = 0;
  std::uint64_t bytes = 0;  // its bytes, without the stuffing
  // Bytes [0, headBytes) at the start of `ends` and [bytes - tailBytes, bytes) at `tailAt`,
  // each followed by 8 zero bytes, so that reads may run ahead.
  std::vector<std::uint8_t> ends;
  std::size_t headBytes = 0, tailAt = 0, tailBytes = 0;
  // The bytes between, as `stuffed` holds them from `middleFrom` to `middleTo`.
  std::size_t middleFrom = 0, middleTo = 0;

  bool whole() const noexcept { return headBytes == bytes; }
  const std::uint8_t* head() const noexcept { return ends.data(); }
  const std::uint8_t* tail() const noexcept { return ends.data() + tailAt; }
  std::uint64_t tailFirst() const noexcept { return bytes - tailBytes; }  // its first byte's place
  std::uint64_t middleBytes() const noexcept { return bytes - headBytes - tailBytes; }
  // The last bytes, wherever they are held: the whole of a short scan.
  const std::uint8_t* last() const noexcept { return whole() ? head() : tail(); }
  std::uint64_t lastFirst() const noexcept { return whole() ? 0 : tailFirst(); }
  std::uint64_t lastBytes() const noexcept { return whole() ? bytes : tailBytes; }
};

// Takes `size` bytes of entropy-coded data at `data`, which must outlive `scan`, apart: counts
// their stuffing and takes the first kFirstHead bytes, or all of a short scan, without it. False
// when a marker prefix among them is not followed by its stuffing.
bool ReadStuffedScan(const std::uint8_t* data, std::size_t size, StuffedScan& scan);

// Takes the scan's first `bytes` bytes (its last ones are to be taken again).
void ReadStuffedHead(StuffedScan& scan, std::size_t bytes);

// Takes the scan's last `bytes` bytes, up to kLongestTail; false when they would reach into its
// first ones. A scan held whole has them.
bool ReadStuffedTail(StuffedScan& scan, std::size_t bytes);

// A stream's scan, its header read; false when the stream is not one of ours.
bool OpenScan(const JpegBuffer& stream, const ScanShape& shape, StripeScan& scan,
              HuffmanTables& tables, StuffedScan& data);

// One pass over the codes of `mcus` MCUs of unstuffed scan data of `shape`: where the codes
// end, the last DC values, and where the first MCU's DC codes lie. False when the codes do not
// fit the tables or run past the data.
bool WalkCodes(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus,
               const ScanShape& shape, const HuffmanTables& tables, StripeScan& scan);

// The DC difference `diff`'s category: the number of its extra bits.
inline std::uint32_t DcCategory(std::int32_t diff) {
  const auto magnitude = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
  return magnitude == 0 ? 0 : 32 - static_cast<std::uint32_t>(__builtin_clz(magnitude));
}

// A coefficient's or a DC difference's extra bits, `category` of them (DcCategory): its bits,
// less one where it is below zero.
inline std::uint32_t ExtraBits(std::int32_t v, std::uint32_t category) {
  return static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << category) - 1);
}

// Whether bits [end, 8 * bytes) of the data are the padding of ones after its last code.
bool PaddedFrom(const std::uint8_t* data, std::size_t bytes, std::uint64_t end);

// Whether bits [a, a + n) of `x` equal bits [b, b + n) of `y`.
bool SameBits(const std::uint8_t* x, std::uint64_t a, const std::uint8_t* y, std::uint64_t b,
              std::uint64_t n);

}  // namespace graphics::join
