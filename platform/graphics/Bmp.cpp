#include "platform/graphics/Bmp.h"

#include <sys/mman.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILLON_BYTE_PERMUTES 1
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/sys/Errors.h"
#include "platform/sys/File.h"

namespace graphics {

namespace {

constexpr std::uint32_t kCoreHeader = 12;

// Info-header sizes we know the layout of; anything else is refused as soon as it is read.
constexpr std::array<std::uint32_t, 5> kInfoHeaders{40, 52, 56, 108, 124};

// A cursor over the head bytes: every read is checked against the end, which is where the file
// ends as far as the headers are concerned.
class HeadReader {
 public:
  explicit HeadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > bytes_.size() - pos_) throw sys::StreamReadError();
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Colour-table entries when biClrUsed is 0, by bit count.
std::uint32_t defaultPaletteSize(std::uint16_t bitCount) {
  switch (bitCount) {
    case 1:
      return 2;
    case 4:
      return 16;
    case 8:
      return 256;
    default:
      return 0;
  }
}

bool knownBitCount(std::uint16_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A mask must select one run of adjacent bits: a gap (0x0F0F) or no bits at all describes no
// channel we could widen to 8 bits, so such a header is refused.
bool usableMask(std::uint32_t mask) {
  if (mask == 0) return false;
  const std::uint64_t run = static_cast<std::uint64_t>(mask) >> std::countr_zero(mask);
  return (run & (run + 1)) == 0;
}

// The header fields the rest of the reader needs, whatever the header's version.
struct HeaderFields {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;
  std::uint32_t sizeImage = 0;
  std::uint32_t clrUsed = 0;
};

void checkCreatable(const HeaderFields& h) {
  const bool runLength = h.compression == 1 || h.compression == 2;
  const bool refused =
      h.width <= 0 || h.height == 0 || h.height == std::numeric_limits<std::int32_t>::min() ||
      !knownBitCount(h.bitCount) || h.compression > 3 ||
      (h.compression == 3 && h.bitCount != 16 && h.bitCount != 32) ||
      (h.compression == 1 && h.bitCount != 8) || (h.compression == 2 && h.bitCount != 4) ||
      (runLength && h.height < 0) || h.clrUsed > 256;
  if (refused) throw sys::InvalidBitmapError();
}

// Widens a `bits`-wide value (1..8 bits) to 8 bits by repeating its bits: 5-bit v gives
// (v << 3) | (v >> 2), so 0 stays 0 and the largest value becomes 255.
std::uint8_t widen(std::uint32_t v, unsigned bits) {
  std::uint32_t acc = 0;
  unsigned have = 0;
  while (have < 8) {
    acc = (acc << bits) | v;
    have += bits;
  }
  return static_cast<std::uint8_t>(acc >> (have - 8));
}

void checkedMultiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (__builtin_mul_overflow(a, b, &out)) throw sys::OutOfMemoryError();
}

}  // namespace

BmpLayout ReadBmpLayout(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  BmpLayout layout;
  if (fileSize == 0) return layout;
  if (head.size() > fileSize) head = head.first(static_cast<std::size_t>(fileSize));

  HeadReader in(head);
  auto fileHeader = in.take(14);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') throw sys::InvalidBitmapError();
  // bfSize and bfOffBits are not trusted: the pixels start right after the colour table.

  const std::uint32_t headerSize = le32(in.take(4), 0);
  const bool core = headerSize == kCoreHeader;
  if (!core &&
      std::find(kInfoHeaders.begin(), kInfoHeaders.end(), headerSize) == kInfoHeaders.end())
    throw sys::InvalidBitmapError();
  // Offsets below are within the header, counting its 4 size bytes.
  std::vector<std::uint8_t> headerBytes(headerSize, 0);
  {
    auto rest = in.take(headerSize - 4);
    std::copy(rest.begin(), rest.end(), headerBytes.begin() + 4);
  }
  const std::span<const std::uint8_t> hdr(headerBytes);

  HeaderFields h;
  if (core) {
    h.width = le16(hdr, 4);
    h.height = le16(hdr, 6);  // always bottom row first
    h.planes = le16(hdr, 8);
    h.bitCount = le16(hdr, 10);
  } else {
    h.width = static_cast<std::int32_t>(le32(hdr, 4));
    h.height = static_cast<std::int32_t>(le32(hdr, 8));
    h.planes = le16(hdr, 12);
    h.bitCount = le16(hdr, 14);
    h.compression = le32(hdr, 16);
    h.sizeImage = le32(hdr, 20);
    h.clrUsed = le32(hdr, 32);
  }
  if (h.planes != 1) throw sys::InvalidBitmapError();
  checkCreatable(h);

  layout.width = static_cast<std::int32_t>(h.width);
  layout.height = static_cast<std::int32_t>(h.height < 0 ? -h.height : h.height);
  layout.topDown = h.height < 0;
  layout.bitCount = h.bitCount;
  layout.compression = static_cast<BmpCompression>(h.compression);

  if (layout.compression == BmpCompression::Bitfields) {
    std::span<const std::uint8_t> masks;
    if (headerSize == 40) {
      masks = in.take(12);
    } else {
      masks = hdr.subspan(40, 12);
    }
    for (int c = 0; c < 3; ++c) layout.masks[c] = le32(masks, 4 * c);
    for (std::uint32_t m : layout.masks)
      if (!usableMask(m)) throw sys::InvalidBitmapError();
  } else if (layout.bitCount == 16) {
    layout.masks = {0x7C00u, 0x03E0u, 0x001Fu};  // 5-5-5, bit 15 unused
  }

  const std::uint32_t entries = h.clrUsed != 0 ? h.clrUsed : defaultPaletteSize(h.bitCount);
  const std::size_t entryBytes = core ? 3 : 4;
  auto table = in.take(entries * entryBytes);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = table.data() + i * entryBytes;
    layout.palette[i] = RgbColour{e[2], e[1], e[0]};
  }
  layout.paletteSize = entries;
  layout.pixelOffset = in.position();

  layout.rowBytes = (static_cast<std::uint64_t>(layout.width) * layout.bitCount + 31) / 32 * 4;
  std::uint64_t arrayBytes = 0;
  checkedMultiply(layout.rowBytes, static_cast<std::uint64_t>(layout.height), arrayBytes);
  std::uint64_t expected = h.sizeImage != 0 ? h.sizeImage : arrayBytes;
  // Uncompressed rows never take more than the array: a larger biSizeImage only has surplus
  // bytes after the last row, which are skipped, not refused.
  if (!layout.runLength()) expected = std::min(expected, arrayBytes);
  const std::uint64_t left = fileSize > layout.pixelOffset ? fileSize - layout.pixelOffset : 0;
  layout.pixelBytes = std::min(expected, left);
  return layout;
}

BmpRowConverter::BmpRowConverter(const BmpLayout& layout)
    : width_(layout.width < 0 ? 0 : static_cast<std::uint32_t>(layout.width)) {
  if (layout.runLength()) {
    storedRowBytes_ = width_;
    kind_ = Kind::Index8;
  } else {
    storedRowBytes_ = layout.rowBytes;
    switch (layout.bitCount) {
      case 1:
        kind_ = Kind::Index1;
        break;
      case 4:
        kind_ = Kind::Index4;
        break;
      case 8:
        kind_ = Kind::Index8;
        break;
      case 16:
        kind_ = Kind::Fields16;
        break;
      case 24:
        kind_ = Kind::Bgr24;
        break;
      case 32:
        kind_ = layout.compression == BmpCompression::Bitfields ? Kind::Fields32 : Kind::Bgrx32;
        break;
      default:
        kind_ = Kind::None;
        break;
    }
  }
  if (layout.empty()) kind_ = Kind::None;

  // Entries past the table stay black, so an index beyond it needs no test per pixel.
  const std::uint32_t entries = std::min<std::uint32_t>(layout.paletteSize, 256);
  for (std::uint32_t i = 0; i < entries; ++i) {
    palette_[i] = {layout.palette[i].r, layout.palette[i].g, layout.palette[i].b};
  }

  if (kind_ == Kind::Fields16 || kind_ == Kind::Fields32) {
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t mask = layout.masks[c];
      if (mask == 0) {
        // Not a mask ReadBmpLayout lets through; such a channel reads as 0.
        shift_[c] = 0;
        bits_[c] = 0;
        continue;
      }
      unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
      unsigned bits = static_cast<unsigned>(std::popcount(mask));
      // Wider than 8 bits: keep the top 8.
      if (bits > 8) {
        shift += bits - 8;
        bits = 8;
      }
      shift_[c] = static_cast<std::uint8_t>(shift);
      bits_[c] = static_cast<std::uint8_t>(bits);
      for (std::uint32_t v = 0; v < (1u << bits); ++v) widen_[c][v] = widen(v, bits);
    }
  }

  // Words in memory order r, g, b, 255 on any byte order.
  auto word = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t bytes[4] = {r, g, b, 0xFF};
    std::uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
  };
  for (std::size_t i = 0; i < 256; ++i) {
    paletteWords_[i] = word(palette_[i][0], palette_[i][1], palette_[i][2]);
    for (std::size_t c = 0; c < 3; ++c) planes_[256 * c + i] = palette_[i][c];
  }
  // Each bit of a widened channel is a copy of one bit of the pixel, so a pixel's word is the
  // OR of what its low byte and its high byte give: two small tables instead of 65536 entries.
  if (kind_ == Kind::Fields16) {
    auto channel = [&](int c, std::uint32_t v) -> std::uint8_t {
      return bits_[c] == 0 ? 0 : widen_[c][(v >> shift_[c]) & ((1u << bits_[c]) - 1)];
    };
    for (std::uint32_t b = 0; b < 256; ++b) {
      low16_[b] = word(channel(0, b), channel(1, b), channel(2, b));
      const std::uint32_t high = b << 8;
      high16_[b] = word(channel(0, high), channel(1, high), channel(2, high));
    }
    // The same widening as a multiply and a shift, checked against the tables for every value.
    fieldsByMultiply_ = true;
    for (int c = 0; c < 3; ++c) {
      const unsigned bits = bits_[c];
      std::uint32_t multiplier = 0, copies = 0;
      for (unsigned have = 0; bits != 0 && have < 8; have += bits, ++copies) {
        multiplier |= 1u << (copies * bits);
      }
      fields_[c] = {shift_[c], bits == 0 ? 0 : (1u << bits) - 1, multiplier,
                    bits == 0 ? 0 : copies * bits - 8};
      for (std::uint32_t v = 0; bits != 0 && v < (1u << bits); ++v) {
        if (((v * multiplier) >> fields_[c][3]) != widen_[c][v]) fieldsByMultiply_ = false;
      }
    }
  }
}

namespace {

#ifdef QUILLON_BYTE_PERMUTES
// Palette rows 64 pixels at a time with byte permutes: each channel's 256 entries sit in four
// 64-byte registers; two permutes pick by an index's low seven bits and its top bit chooses
// between them. The three channels and 255 are then interleaved into r, g, b, 255 words.
// Returns how many pixels it did (a multiple of 64); the caller does the rest.
// (GCC 12 warns inside its own shuffle intrinsic, whose "undefined" operand is never used.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint32_t paletteToRgbxByPermutes(
    const std::uint8_t* in, std::uint8_t* out, std::uint32_t w, const std::uint8_t* planes) {
  __m512i t[3][4];
  for (int c = 0; c < 3; ++c) {
    for (int q = 0; q < 4; ++q) t[c][q] = _mm512_loadu_si512(planes + 256 * c + 64 * q);
  }
  const __m512i opaque = _mm512_set1_epi8(static_cast<char>(0xFF));
  std::uint32_t x = 0;
  for (; x + 64 <= w; x += 64) {
    const __m512i i = _mm512_loadu_si512(in + x);
    const __mmask64 high = _mm512_movepi8_mask(i);
    __m512i ch[3];
    for (int c = 0; c < 3; ++c) {
      ch[c] = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t[c][0], i, t[c][1]),
                                     _mm512_permutex2var_epi8(t[c][2], i, t[c][3]));
    }
    // Within each 128-bit lane: pixels 0-3, 4-7, 8-11, 12-15 of that lane's 16.
    const __m512i rgLow = _mm512_unpacklo_epi8(ch[0], ch[1]), rgHigh = _mm512_unpackhi_epi8(ch[0], ch[1]);
    const __m512i bxLow = _mm512_unpacklo_epi8(ch[2], opaque), bxHigh = _mm512_unpackhi_epi8(ch[2], opaque);
    const __m512i p0 = _mm512_unpacklo_epi16(rgLow, bxLow), p1 = _mm512_unpackhi_epi16(rgLow, bxLow);
    const __m512i p2 = _mm512_unpacklo_epi16(rgHigh, bxHigh), p3 = _mm512_unpackhi_epi16(rgHigh, bxHigh);
    // Gather the lanes back into pixel order: lane k of p0..p3 holds pixels 16k to 16k+15.
    const __m512i a0 = _mm512_shuffle_i32x4(p0, p1, 0x44), a1 = _mm512_shuffle_i32x4(p0, p1, 0xEE);
    const __m512i a2 = _mm512_shuffle_i32x4(p2, p3, 0x44), a3 = _mm512_shuffle_i32x4(p2, p3, 0xEE);
    _mm512_storeu_si512(out + 4 * x, _mm512_shuffle_i32x4(a0, a2, 0x88));
    _mm512_storeu_si512(out + 4 * x + 64, _mm512_shuffle_i32x4(a0, a2, 0xDD));
    _mm512_storeu_si512(out + 4 * x + 128, _mm512_shuffle_i32x4(a1, a3, 0x88));
    _mm512_storeu_si512(out + 4 * x + 192, _mm512_shuffle_i32x4(a1, a3, 0xDD));
  }
  return x;
}
#pragma GCC diagnostic pop

// Bit-field pixels of 16 bits, 8 at a time. A channel of b bits (1..8) widened by repeating
// its bits is one multiply and one shift: v * (1 + 2^b + 2^2b + ...) >> (n * b - 8), the copies
// of v falling side by side without carries. `fields` holds per channel its shift, its mask,
// that multiplier and that last shift.
typedef std::uint16_t Halves8 __attribute__((vector_size(16)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) std::uint32_t fields16ToRgbxByVectors(
    const std::uint8_t* in, std::uint8_t* out, std::uint32_t w,
    const std::array<std::array<std::uint32_t, 4>, 3>& fields) {
  const unsigned rs = fields[0][0], gs = fields[1][0], bs = fields[2][0];
  const unsigned rm = fields[0][1], gm = fields[1][1], bm = fields[2][1];
  const unsigned rx = fields[0][2], gx = fields[1][2], bx = fields[2][2];
  const unsigned rt = fields[0][3], gt = fields[1][3], bt = fields[2][3];
  std::uint32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    Halves8 halves;
    std::memcpy(&halves, in + 2 * std::size_t{x}, sizeof halves);
    const Words8 v = __builtin_convertvector(halves, Words8);
    const Words8 r = (((v >> rs) & rm) * rx) >> rt;
    const Words8 g = (((v >> gs) & gm) * gx) >> gt;
    const Words8 b = (((v >> bs) & bm) * bx) >> bt;
    const Words8 word = r | (g << 8) | (b << 16) | 0xFF000000u;
    std::memcpy(out + 4 * std::size_t{x}, &word, sizeof word);
  }
  return x;
}

bool hasVectors() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool hasBytePermutes() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}
#endif

}  // namespace

void BmpRowConverter::toRgbx(const std::uint8_t* stored, std::uint8_t* rgbx) const {
  const std::uint32_t w = width_;
  auto put = [&rgbx](std::uint32_t x, std::uint32_t word) { std::memcpy(rgbx + 4 * x, &word, 4); };
  switch (kind_) {
    case Kind::Index1:
      for (std::uint32_t x = 0; x < w; ++x) put(x, paletteWords_[(stored[x >> 3] >> (7 - (x & 7))) & 1]);
      return;
    case Kind::Index4:
      for (std::uint32_t x = 0; x < w; ++x) put(x, paletteWords_[(stored[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]);
      return;
    case Kind::Index8: {
      const std::uint8_t* end = stored + w;
#ifdef QUILLON_BYTE_PERMUTES
      if (hasBytePermutes()) {
        const std::uint32_t done = paletteToRgbxByPermutes(stored, rgbx, w, planes_.data());
        stored += done;
        rgbx += 4 * std::size_t{done};
      }
#endif
      // Walking pointers keeps the loops at a few instructions a pixel.
      for (; stored != end; ++stored, rgbx += 4) {
        const std::uint32_t word = paletteWords_[*stored];
        std::memcpy(rgbx, &word, 4);
      }
      return;
    }
    case Kind::Fields16: {
      const std::uint8_t* end = stored + std::size_t{w} * 2;
#ifdef QUILLON_BYTE_PERMUTES
      if (fieldsByMultiply_ && hasVectors()) {
        const std::uint32_t done = fields16ToRgbxByVectors(stored, rgbx, w, fields_);
        stored += 2 * std::size_t{done};
        rgbx += 4 * std::size_t{done};
      }
#endif
      for (; stored != end; stored += 2, rgbx += 4) {
        const std::uint32_t word = low16_[stored[0]] | high16_[stored[1]];
        std::memcpy(rgbx, &word, 4);
      }
      return;
    }
    default:
      return;
  }
}

void BmpRowConverter::toRgb(const std::uint8_t* stored, std::uint8_t* rgb) const {
  const std::uint32_t w = width_;
  switch (kind_) {
    case Kind::None:
      return;
    case Kind::Index1:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[(stored[x >> 3] >> (7 - (x & 7))) & 1];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case Kind::Index4:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[(stored[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case Kind::Index8:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[stored[x]];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case Kind::Bgr24:
      for (std::uint32_t x = 0; x < w; ++x, stored += 3, rgb += 3) {
        rgb[0] = stored[2], rgb[1] = stored[1], rgb[2] = stored[0];
      }
      return;
    case Kind::Bgrx32:
      for (std::uint32_t x = 0; x < w; ++x, stored += 4, rgb += 3) {
        rgb[0] = stored[2], rgb[1] = stored[1], rgb[2] = stored[0];
      }
      return;
    case Kind::Fields16:
    case Kind::Fields32: {
      const unsigned sr = shift_[0], sg = shift_[1], sb = shift_[2];
      const std::uint32_t mr = (1u << bits_[0]) - 1, mg = (1u << bits_[1]) - 1,
                          mb = (1u << bits_[2]) - 1;
      const auto& lr = widen_[0];
      const auto& lg = widen_[1];
      const auto& lb = widen_[2];
      if (kind_ == Kind::Fields16) {
        for (std::uint32_t x = 0; x < w; ++x, stored += 2, rgb += 3) {
          const std::uint32_t v = stored[0] | (static_cast<std::uint32_t>(stored[1]) << 8);
          rgb[0] = lr[(v >> sr) & mr], rgb[1] = lg[(v >> sg) & mg], rgb[2] = lb[(v >> sb) & mb];
        }
      } else {
        for (std::uint32_t x = 0; x < w; ++x, stored += 4, rgb += 3) {
          std::uint32_t v;
          std::memcpy(&v, stored, 4);
          if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
          rgb[0] = lr[(v >> sr) & mr], rgb[1] = lg[(v >> sg) & mg], rgb[2] = lb[(v >> sb) & mb];
        }
      }
      return;
    }
  }
}

void DecodeBmpRunLength(const BmpLayout& layout, std::span<const std::uint8_t> data,
                        std::uint8_t* indices) {
  if (layout.empty() || !layout.runLength()) return;
  const std::uint64_t width = static_cast<std::uint64_t>(layout.width);
  const std::uint64_t height = static_cast<std::uint64_t>(layout.height);
  const bool nibbles = layout.compression == BmpCompression::Rle4;

  // What the next byte means.
  enum class State { Count, RunValue, Escape, DeltaX, DeltaY, Absolute, Pad };
  State state = State::Count;
  std::uint64_t x = 0, y = 0;  // x never passes width; y < height while decoding
  unsigned count = 0;          // pixels left in the current run
  bool padded = false;         // the absolute run ends on an odd byte

  // Pixels beyond the row are dropped, but the run still advances x (kept at width).
  auto put = [&](std::uint8_t index) {
    if (x < width) indices[y * width + x++] = index;
  };

  for (const std::uint8_t byte : data) {
    switch (state) {
      case State::Count:
        if (byte != 0) {
          count = byte;
          state = State::RunValue;
        } else {
          state = State::Escape;
        }
        break;
      case State::RunValue:
        if (!nibbles) {
          const std::uint64_t n = std::min<std::uint64_t>(count, width - x);
          std::memset(indices + y * width + x, byte, n);
          x += n;
        } else {
          const std::uint8_t pair[2] = {static_cast<std::uint8_t>(byte >> 4),
                                        static_cast<std::uint8_t>(byte & 0x0F)};
          for (unsigned i = 0; i < count && x < width; ++i) put(pair[i & 1]);
        }
        state = State::Count;
        break;
      case State::Escape:
        if (byte == 0) {  // end of line
          x = 0;
          if (++y >= height) return;
          state = State::Count;
        } else if (byte == 1) {  // end of bitmap
          return;
        } else if (byte == 2) {
          state = State::DeltaX;
        } else {
          count = byte;
          const unsigned dataBytes = nibbles ? (count + 1) / 2 : count;
          padded = (dataBytes & 1) != 0;
          state = State::Absolute;
        }
        break;
      case State::DeltaX:
        x = std::min<std::uint64_t>(x + byte, width);
        state = State::DeltaY;
        break;
      case State::DeltaY:
        y += byte;
        if (y >= height) return;
        state = State::Count;
        break;
      case State::Absolute:
        if (!nibbles) {
          put(byte);
          --count;
        } else {
          put(static_cast<std::uint8_t>(byte >> 4));
          --count;
          if (count > 0) {
            put(static_cast<std::uint8_t>(byte & 0x0F));
            --count;
          }
        }
        if (count == 0) state = padded ? State::Pad : State::Count;
        break;
      case State::Pad:
        state = State::Count;
        break;
    }
  }
}

BmpRunLengthRows::BmpRunLengthRows(const BmpLayout& layout, ReadAt read,
                                   std::span<std::uint8_t> window)
    : read_(std::move(read)),
      window_{window},
      limit_(layout.pixelBytes),
      width_(static_cast<std::uint32_t>(layout.width)),
      height_(static_cast<std::uint32_t>(layout.height)),
      nibbles_(layout.compression == BmpCompression::Rle4) {
  if (window.size() < kMinWindowBytes) throw sys::OutOfMemoryError();
  if (layout.empty() || !layout.runLength()) {
    height_ = 0;
    return;
  }
  try {
    rows_.assign(height_, RowStart{kNone, kNone, 0});
  } catch (const std::bad_alloc&) {
    throw sys::OutOfMemoryError();
  }
  rows_[0] = {0, kNone, 0};
  walk<false>(0, 0, 0, kNone, nullptr, [this](std::uint64_t y, std::uint64_t pos, std::uint64_t x) {
    rows_[y] = {pos, kNone, static_cast<std::uint32_t>(x)};
    return true;
  });
  // Each row's codes end where the next row's begin; the last ones run to the data's end.
  std::uint64_t next = limit_;
  for (std::uint32_t y = height_; y-- > 0;) {
    if (rows_[y].begin == kNone) continue;
    rows_[y].end = next;
    next = rows_[y].begin;
  }
}

void BmpRunLengthRows::load(std::uint64_t from) {
  const std::size_t want =
      from >= limit_
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(window_.bytes.size(), limit_ - from));
  const std::size_t got = want == 0 ? 0 : read_(from, window_.bytes.data(), want);
  window_.start = from;
  window_.end = from + std::min(got, want);
  // A file that shrank while it was read ends where the read ended.
  if (got < want) limit_ = window_.end;
}

inline std::span<const std::uint8_t> BmpRunLengthRows::get(std::uint64_t pos, std::size_t n) {
  if (pos >= window_.start && pos + n <= window_.end) {
    return {window_.bytes.data() + (pos - window_.start), n};
  }
  return getSlow(pos, n);
}

std::span<const std::uint8_t> BmpRunLengthRows::getSlow(std::uint64_t pos, std::size_t n) {
  if (pos >= limit_) return {};
  if (pos < window_.start || (pos + n > window_.end && window_.end < limit_)) load(pos);
  if (pos >= window_.end) return {};
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(n, window_.end - pos));
  return {window_.bytes.data() + (pos - window_.start), have};
}

// Follows the codes from `pos` with the pen at (x, y) until the data ends, the bitmap ends or
// `stop` is reached. Each time the pen moves to a later row, newRow(y, pos, x) is told where
// that row's codes begin; walking goes on while it returns true. With kWrite, the pixels of row
// y go to `row`; otherwise only the pen is followed. Runs are clipped to the row (x stays at
// width), deltas to the image, and moving past the last row ends the walk.
template <bool kWrite, class NewRow>
void BmpRunLengthRows::walk(std::uint64_t pos, std::uint64_t x, std::uint64_t y,
                            std::uint64_t stop, std::uint8_t* row, NewRow&& newRow) {
  const std::uint64_t width = width_;
  while (pos < stop) {
    if constexpr (!kWrite) {
      // Following the pen only: runs and absolute runs, nearly all the codes there are, are
      // stepped over without a branch on which of the two each is, while the window holds the
      // longest code; the rare codes and the window's edge go the general way below.
      const std::uint8_t* bytes = window_.bytes.data();
      const std::uint64_t start = window_.start;
      while (pos >= start && pos + kLongestCode <= window_.end) {
        const std::uint8_t* p = bytes + (pos - start);
        const unsigned first = p[0], second = p[1];
        if (first == 0 && second < 3) break;  // end of line or bitmap, or a delta
        const unsigned count = first != 0 ? first : second;
        const unsigned absolute = first != 0 ? 0 : (nibbles_ ? (second + 1) / 2 : second);
        x += std::min<std::uint64_t>(count, width - x);
        pos += 2 + absolute + (absolute & 1);
      }
    }
    const auto code = get(pos, 2);
    if (code.size() < 2) return;
    const std::uint8_t first = code[0], second = code[1];
    if (first != 0) {  // a run of `first` pixels of one value (two alternating nibbles)
      const std::uint64_t n = std::min<std::uint64_t>(first, width - x);
      if constexpr (kWrite) {
        if (!nibbles_) {
          std::memset(row + x, second, static_cast<std::size_t>(n));
        } else {
          const std::uint8_t pair[2] = {static_cast<std::uint8_t>(second >> 4),
                                        static_cast<std::uint8_t>(second & 0x0F)};
          for (std::uint64_t i = 0; i < n; ++i) row[x + i] = pair[i & 1];
        }
      }
      x += n;
      pos += 2;
      continue;
    }
    switch (second) {
      case 0:  // end of line
        pos += 2;
        x = 0;
        if (++y >= height_ || !newRow(y, pos, x)) return;
        continue;
      case 1:  // end of bitmap
        return;
      case 2: {  // delta: right and up
        const auto delta = get(pos, 4);
        if (delta.size() < 4) return;
        x = std::min<std::uint64_t>(x + delta[2], width);
        pos += 4;
        if (delta[3] == 0) continue;
        y += delta[3];
        if (y >= height_ || !newRow(y, pos, x)) return;
        continue;
      }
      default: {  // an absolute run of `second` pixels, padded to a whole word
        const unsigned count = second;
        const unsigned dataBytes = nibbles_ ? (count + 1) / 2 : count;
        const unsigned padded = dataBytes & 1;
        const auto run = get(pos, 2 + dataBytes + padded);
        const std::size_t have = std::min<std::size_t>(run.size() - 2, dataBytes);
        // Data that ends inside the run still gives the pixels it holds.
        const std::uint64_t pixels =
            nibbles_ ? std::min<std::uint64_t>(count, 2 * std::uint64_t{have}) : have;
        const std::uint64_t n = std::min<std::uint64_t>(pixels, width - x);
        if constexpr (kWrite) {
          const std::uint8_t* in = run.data() + 2;
          if (!nibbles_) {
            std::memcpy(row + x, in, static_cast<std::size_t>(n));
          } else {
            for (std::uint64_t i = 0; i < n; ++i) {
              row[x + i] = (i & 1) ? (in[i >> 1] & 0x0F) : (in[i >> 1] >> 4);
            }
          }
        }
        x += n;
        if (have < dataBytes) return;
        pos += 2 + dataBytes + padded;
        continue;
      }
    }
  }
}

void BmpRunLengthRows::decodeRow(std::uint32_t y, std::uint8_t* indices) {
  std::memset(indices, 0, width_);
  if (y >= height_ || rows_[y].begin == kNone) return;
  const RowStart& r = rows_[y];
  // Rows are mostly asked for from the file's end backwards: a window that ends where this
  // row's codes end holds many of the rows before it too.
  if (r.begin < window_.start || std::min(r.end, limit_) > window_.end) {
    const std::uint64_t size = window_.bytes.size();
    load(std::min(r.end > size ? r.end - size : 0, r.begin));
  }
  walk<true>(r.begin, r.x, y, r.end, indices,
             [](std::uint64_t, std::uint64_t, std::uint64_t) { return false; });
}

ZeroedBlock::ZeroedBlock(std::uint64_t bytes) {
  if (bytes == 0) return;
  if (bytes > std::numeric_limits<std::size_t>::max()) throw sys::OutOfMemoryError();
  void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw sys::OutOfMemoryError();
  data_ = static_cast<std::uint8_t*>(p);
  size_ = bytes;
}

ZeroedBlock::~ZeroedBlock() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
}

ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

const std::uint8_t* BmpImage::storedRow(std::int32_t yFromTop) const noexcept {
  const std::uint64_t y = static_cast<std::uint64_t>(yFromTop);
  const std::uint64_t stored =
      layout_.topDown ? y : static_cast<std::uint64_t>(layout_.height) - 1 - y;
  return rows_.data() + stored * storedRowBytes_;
}

void BmpImage::rowToRgb(std::int32_t yFromTop, std::uint8_t* rgb) const {
  converter_.toRgb(storedRow(yFromTop), rgb);
}

namespace {

// The bytes a layout's stored rows take: rowBytes per row, or one index per pixel for
// run-length data.
std::uint64_t storedBytes(const BmpLayout& layout) {
  std::uint64_t perRow =
      layout.runLength() ? static_cast<std::uint64_t>(layout.width) : layout.rowBytes;
  std::uint64_t total = 0;
  checkedMultiply(perRow, static_cast<std::uint64_t>(layout.height), total);
  return total;
}

}  // namespace

// Fills a BmpImage from a layout; `readPixels(offset, buffer, count)` supplies pixel bytes
// from the file and returns how many it had.
struct BmpImageFiller {
  template <class ReadPixels>
  static BmpImage make(const BmpLayout& layout, ReadPixels&& readPixels) {
    BmpImage image;
    image.layout_ = layout;
    image.converter_ = BmpRowConverter(image.layout_);
    if (layout.empty()) return image;
    image.storedRowBytes_ = image.converter_.storedRowBytes();
    image.rows_ = ZeroedBlock(storedBytes(layout));
    if (!layout.runLength()) {
      // Missing bytes stay zero: in a bottom-up file those are the top rows of the picture.
      readPixels(layout.pixelOffset, image.rows_.data(), layout.pixelBytes);
    } else {
      std::vector<std::uint8_t> data;
      try {
        data.resize(static_cast<std::size_t>(layout.pixelBytes));
      } catch (const std::bad_alloc&) {
        throw sys::OutOfMemoryError();
      }
      const std::uint64_t got = readPixels(layout.pixelOffset, data.data(), layout.pixelBytes);
      DecodeBmpRunLength(layout, std::span(data).first(static_cast<std::size_t>(got)),
                         image.rows_.data());
    }
    return image;
  }
};

BmpImage DecodeBmp(std::span<const std::uint8_t> file) {
  const BmpLayout layout = ReadBmpLayoutOf(file);
  return BmpImageFiller::make(
      layout, [&](std::uint64_t offset, std::uint8_t* out, std::uint64_t count) {
        if (offset >= file.size()) return std::uint64_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(count, file.size() - offset);
        std::memcpy(out, file.data() + offset, static_cast<std::size_t>(n));
        return n;
      });
}

BmpImage LoadBmpFile(const std::string& name) {
  const sys::InputFile source(name);
  std::uint8_t head[kBmpHeadBytes];
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), kBmpHeadBytes));
  const std::size_t got = source.readAt(0, head, want);
  // A file that shrank since it was opened is as long as what could be read.
  const std::uint64_t size = got < want ? got : source.size();
  const BmpLayout layout = ReadBmpLayout({head, got}, size);
  // Pixel bytes go straight from the file into the image's rows, without a copy of the file.
  return BmpImageFiller::make(layout, [&](std::uint64_t offset, std::uint8_t* out,
                                          std::uint64_t count) {
    return static_cast<std::uint64_t>(source.readAt(offset, out, static_cast<std::size_t>(count)));
  });
}

}  // namespace graphics
