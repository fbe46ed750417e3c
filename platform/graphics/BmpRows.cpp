#include "platform/graphics/BmpRows.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace graphics {

namespace {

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

}  // namespace

BmpRowConverter::BmpRowConverter(const BmpLayout& layout)
    : BmpRowConverter(layout, layout.width < 0 ? 0 : static_cast<std::uint32_t>(layout.width)) {}

BmpRowConverter::BmpRowConverter(const BmpLayout& layout, std::uint32_t width) : width_(width) {
  if (layout.runLength()) {
    storedRowBytes_ = width_;
    stored_ = StoredPixel::Index8;
  } else {
    storedRowBytes_ = layout.rowBytes;
    switch (layout.bitCount) {
      case 1:
        stored_ = StoredPixel::Index1;
        break;
      case 4:
        stored_ = StoredPixel::Index4;
        break;
      case 8:
        stored_ = StoredPixel::Index8;
        break;
      case 16:
        stored_ = StoredPixel::Fields16;
        break;
      case 24:
        stored_ = StoredPixel::Bgr24;
        break;
      case 32:
        stored_ = layout.compression == BmpCompression::Bitfields ? StoredPixel::Fields32
                                                                  : StoredPixel::Bgrx32;
        break;
      default:
        stored_ = StoredPixel::None;
        break;
    }
  }
  if (layout.empty()) stored_ = StoredPixel::None;
  // Uncompressed rows of a part of a row end where its last pixel does.
  if (!layout.runLength() && width_ != static_cast<std::uint32_t>(layout.width)) {
    storedRowBytes_ = (std::uint64_t{width_} * layout.bitCount + 7) / 8;
  }
  switch (stored_) {
    case StoredPixel::Bgr24:
      format_ = RowFormat::Bgr;
      passesThrough_ = true;
      break;
    case StoredPixel::Bgrx32:
      format_ = RowFormat::Bgrx;
      passesThrough_ = true;
      break;
    case StoredPixel::Fields32:
      // The usual byte order needs no conversion.
      passesThrough_ =
          layout.masks == std::array<std::uint32_t, 3>{0x00FF0000u, 0x0000FF00u, 0x000000FFu};
      format_ = passesThrough_ ? RowFormat::Bgrx : RowFormat::Rgb;
      break;
    case StoredPixel::None:
      format_ = RowFormat::Rgb;
      break;
    default:
      format_ = RowFormat::Rgbx;
      break;
  }

  // Only indices look colours up: the tables are made for them alone (each of a picture's
  // stripes makes its converter, and so does each file of a batch).
  const bool indexed = stored_ == StoredPixel::Index1 || stored_ == StoredPixel::Index4 ||
                       stored_ == StoredPixel::Index8;
  // Entries past the table stay black, so an index beyond it needs no test per pixel.
  const std::uint32_t entries = indexed ? std::min<std::uint32_t>(layout.paletteSize, 256) : 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    palette_[i] = {layout.palette[i].r, layout.palette[i].g, layout.palette[i].b};
  }

  if (stored_ == StoredPixel::Fields16 || stored_ == StoredPixel::Fields32) {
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
  for (std::size_t i = 0; indexed && i < 256; ++i) {
    paletteWords_[i] = word(palette_[i][0], palette_[i][1], palette_[i][2]);
  }
  // Each bit of a widened channel is a copy of one bit of the pixel, so a pixel's word is the
  // OR of what its low byte and its high byte give: two small tables instead of 65536 entries.
  if (stored_ == StoredPixel::Fields16) {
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

void BmpRowConverter::convert(const std::uint8_t* stored, std::uint8_t* out) const {
  if (passesThrough_) return;
  if (format_ == RowFormat::Rgbx) {
    toRgbx(stored, out);
  } else {
    toRgb(stored, out);
  }
}

void BmpRowConverter::toRgbx(const std::uint8_t* stored, std::uint8_t* rgbx) const {
  const std::uint32_t w = width_;
  auto put = [&rgbx](std::uint32_t x, std::uint32_t word) { std::memcpy(rgbx + 4 * x, &word, 4); };
  switch (stored_) {
    case StoredPixel::Index1:
      for (std::uint32_t x = 0; x < w; ++x)
        put(x, paletteWords_[(stored[x >> 3] >> (7 - (x & 7))) & 1]);
      return;
    case StoredPixel::Index4:
      for (std::uint32_t x = 0; x < w; ++x)
        put(x, paletteWords_[(stored[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]);
      return;
    case StoredPixel::Index8: {
      const std::uint8_t* end = stored + w;
      if (const auto kernel = kernels::Chosen().index8ToWords; kernel != nullptr) {
        const std::uint32_t done = kernel(stored, rgbx, w, paletteWords_.data());
        stored += done;
        rgbx += 4 * std::size_t{done};
      }
      // Walking pointers keeps the loops at a few instructions a pixel.
      for (; stored != end; ++stored, rgbx += 4) {
        const std::uint32_t word = paletteWords_[*stored];
        std::memcpy(rgbx, &word, 4);
      }
      return;
    }
    case StoredPixel::Fields16: {
      const std::uint8_t* end = stored + std::size_t{w} * 2;
      const auto kernel = kernels::Chosen().fields16ToRgbx;
      if (fieldsByMultiply_ && kernel != nullptr) {
        const std::uint32_t done = kernel(stored, rgbx, w, fields_);
        stored += 2 * std::size_t{done};
        rgbx += 4 * std::size_t{done};
      }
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
  switch (stored_) {
    case StoredPixel::None:
      return;
    case StoredPixel::Index1:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[(stored[x >> 3] >> (7 - (x & 7))) & 1];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case StoredPixel::Index4:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[(stored[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case StoredPixel::Index8:
      for (std::uint32_t x = 0; x < w; ++x, rgb += 3) {
        const auto& c = palette_[stored[x]];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
      }
      return;
    case StoredPixel::Bgr24:
      for (std::uint32_t x = 0; x < w; ++x, stored += 3, rgb += 3) {
        rgb[0] = stored[2], rgb[1] = stored[1], rgb[2] = stored[0];
      }
      return;
    case StoredPixel::Bgrx32:
      for (std::uint32_t x = 0; x < w; ++x, stored += 4, rgb += 3) {
        rgb[0] = stored[2], rgb[1] = stored[1], rgb[2] = stored[0];
      }
      return;
    case StoredPixel::Fields16:
    case StoredPixel::Fields32: {
      const unsigned sr = shift_[0], sg = shift_[1], sb = shift_[2];
      const std::uint32_t mr = (1u << bits_[0]) - 1, mg = (1u << bits_[1]) - 1,
                          mb = (1u << bits_[2]) - 1;
      const auto& lr = widen_[0];
      const auto& lg = widen_[1];
      const auto& lb = widen_[2];
      if (stored_ == StoredPixel::Fields16) {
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

}  // namespace graphics
