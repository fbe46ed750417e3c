#pragma once
// Builds small BMP files in memory for tests. Every field has a sensible default, and each one
// can be set to a wrong value to make a broken file:
//
//   auto file = BmpBuilder().width(2).height(2).bits(24).pixels(rowBytes).build();
//   auto cut  = BmpBuilder().bits(8).palette({{255, 0, 0}}).truncate(20).build();
//
// Defaults: a 1 x 1, 24-bit, BI_RGB file with a 40-byte info header, no colour table, bfSize and
// bfOffBits right, biSizeImage the number of pixel bytes given. Heights are written as given, so
// a negative height makes a top-down file. A 12-byte header writes the core layout (16-bit
// width and height, 3-byte colour-table entries).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class BmpBuilder {
 public:
  BmpBuilder& type(char first, char second) {
    type_ = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
    return *this;
  }
  BmpBuilder& width(std::int32_t value) { return set(width_, value); }
  BmpBuilder& height(std::int32_t value) { return set(height_, value); }
  BmpBuilder& bits(std::uint16_t value) { return set(bits_, value); }
  BmpBuilder& planes(std::uint16_t value) { return set(planes_, value); }
  // 0 BI_RGB, 1 BI_RLE8, 2 BI_RLE4, 3 BI_BITFIELDS, or any wrong value.
  BmpBuilder& compression(std::uint32_t value) { return set(compression_, value); }
  // 12 (core), 40, 52, 56, 108, 124, or any wrong value; bytes past the known fields are zero.
  BmpBuilder& headerSize(std::uint32_t value) { return set(headerSize_, value); }
  // bfSize and bfOffBits, which readers are meant to ignore; by default they are right.
  BmpBuilder& fileSizeField(std::uint32_t value) { return set(bfSize_, value); }
  BmpBuilder& offBits(std::uint32_t value) { return set(offBits_, value); }
  // biSizeImage; by default the number of pixel bytes given.
  BmpBuilder& sizeImage(std::uint32_t value) { return set(sizeImage_, value); }
  // biClrUsed; by default 0 when no table is given, else the number of entries given.
  BmpBuilder& clrUsed(std::uint32_t value) { return set(clrUsed_, value); }
  // Red, green and blue masks. With a 40-byte header they follow it as 12 extra bytes; with a
  // header of 52 bytes or more they go into header bytes 40 to 51. Ignored by a core header.
  BmpBuilder& masks(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    masks_ = std::array<std::uint32_t, 3>{red, green, blue};
    return *this;
  }
  // Colour-table entries, written as blue, green, red (and a zero byte after an info header).
  BmpBuilder& palette(std::vector<Rgb> entries) { return set(palette_, std::move(entries)); }
  // The pixel data exactly as stored (rows padded by the caller, or run-length codes).
  BmpBuilder& pixels(std::vector<std::uint8_t> bytes) { return set(pixels_, std::move(bytes)); }
  // Stored rows in file order, each padded with zero bytes to a multiple of 4.
  BmpBuilder& rows(const std::vector<std::vector<std::uint8_t>>& stored) {
    pixels_.clear();
    for (const auto& row : stored) {
      pixels_.insert(pixels_.end(), row.begin(), row.end());
      pixels_.resize(pixels_.size() + (4 - row.size() % 4) % 4, 0);
    }
    return *this;
  }
  // biXPelsPerMeter and biYPelsPerMeter; 2835 (72 dots an inch) by default.
  BmpBuilder& pelsPerMeter(std::int32_t x, std::int32_t y) {
    pels_ = {x, y};
    return *this;
  }
  // A 32-bit field at `offset` within the header (counting its size field), written over
  // whatever else went there: say a version 5 header's colour space at 56 or its profile's
  // offset and size at 112 and 116.
  BmpBuilder& headerField(std::size_t offset, std::uint32_t value) {
    fields_.emplace_back(offset, value);
    return *this;
  }
  // Bytes after the pixel data, such as an embedded profile.
  BmpBuilder& trailer(std::vector<std::uint8_t> bytes) { return set(trailer_, std::move(bytes)); }
  // Keeps only the first `bytes` bytes of the finished file.
  BmpBuilder& truncate(std::size_t bytes) { return set(truncate_, bytes); }

  // Bytes from the start of the file to the pixel data, as build() lays it out.
  std::size_t headBytes() const {
    const bool core = headerSize_ == 12;
    std::size_t n = 14 + writtenHeaderBytes() + palette_.size() * (core ? 3 : 4);
    if (masks_ && headerSize_ == 40) n += 12;
    return n;
  }

  std::vector<std::uint8_t> build() const {
    const bool core = headerSize_ == 12;
    std::vector<std::uint8_t> out;
    out.reserve(headBytes() + pixels_.size());
    out.push_back(type_[0]);
    out.push_back(type_[1]);
    const std::size_t total = headBytes() + pixels_.size() + trailer_.size();
    put32(out, bfSize_.value_or(static_cast<std::uint32_t>(total)));
    put32(out, 0);
    put32(out, offBits_.value_or(static_cast<std::uint32_t>(headBytes())));

    std::vector<std::uint8_t> header;
    put32(header, headerSize_);
    if (core) {
      put16(header, static_cast<std::uint16_t>(width_));
      put16(header, static_cast<std::uint16_t>(height_));
      put16(header, planes_);
      put16(header, bits_);
    } else {
      put32(header, static_cast<std::uint32_t>(width_));
      put32(header, static_cast<std::uint32_t>(height_));
      put16(header, planes_);
      put16(header, bits_);
      put32(header, compression_);
      put32(header, sizeImage_.value_or(static_cast<std::uint32_t>(pixels_.size())));
      put32(header, static_cast<std::uint32_t>(pels_[0]));
      put32(header, static_cast<std::uint32_t>(pels_[1]));
      put32(header, clrUsed_.value_or(static_cast<std::uint32_t>(palette_.size())));
      put32(header, 0);
      if (masks_ && headerSize_ >= 52) {
        for (std::uint32_t m : *masks_) put32(header, m);
      }
    }
    header.resize(writtenHeaderBytes(), 0);  // a header of a wrong size is cut or zero-padded
    for (const auto& [offset, value] : fields_) {
      for (std::size_t i = 0; i < 4 && offset + i < header.size(); ++i)
        header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    out.insert(out.end(), header.begin(), header.end());
    if (masks_ && headerSize_ == 40) {
      for (std::uint32_t m : *masks_) put32(out, m);
    }
    for (const Rgb& c : palette_) {
      out.push_back(c.b);
      out.push_back(c.g);
      out.push_back(c.r);
      if (!core) out.push_back(0);
    }
    out.insert(out.end(), pixels_.begin(), pixels_.end());
    out.insert(out.end(), trailer_.begin(), trailer_.end());
    if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
    return out;
  }

  // Bytes of one stored uncompressed row.
  static std::size_t rowBytes(std::int64_t width, int bits) {
    return static_cast<std::size_t>((width * bits + 31) / 32 * 4);
  }

  // A 24-bit BI_RGB builder for a picture given as rows of red, green, blue triples from the top
  // row down; stored bottom-up, or top-down (negative height) when asked.
  static BmpBuilder rgb24(std::int32_t width, std::int32_t height,
                          const std::vector<std::uint8_t>& rgbTopDown, bool topDown = false) {
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::vector<std::vector<std::uint8_t>> stored;
    for (std::int32_t i = 0; i < height; ++i) {
      const std::int32_t y = topDown ? i : height - 1 - i;
      std::vector<std::uint8_t> row(stride);
      for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * stride + x * 3;
        row[x * 3 + 0] = rgbTopDown.at(at + 2);
        row[x * 3 + 1] = rgbTopDown.at(at + 1);
        row[x * 3 + 2] = rgbTopDown.at(at + 0);
      }
      stored.push_back(std::move(row));
    }
    BmpBuilder b;
    b.width(width).height(topDown ? -height : height).bits(24).rows(stored);
    return b;
  }

 private:
  template <class T, class U>
  BmpBuilder& set(T& field, U&& value) {
    field = std::forward<U>(value);
    return *this;
  }
  // A wild header size (say 0xFFFFFFFF) writes only its size field and what fits in 1024 bytes.
  std::size_t writtenHeaderBytes() const { return std::min<std::uint32_t>(headerSize_, 1024); }
  static void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::array<std::uint8_t, 2> type_{'B', 'M'};
  std::int32_t width_ = 1;
  std::int32_t height_ = 1;
  std::uint16_t bits_ = 24;
  std::uint16_t planes_ = 1;
  std::uint32_t compression_ = 0;
  std::uint32_t headerSize_ = 40;
  std::optional<std::uint32_t> bfSize_, offBits_, sizeImage_, clrUsed_;
  std::optional<std::array<std::uint32_t, 3>> masks_;
  std::vector<Rgb> palette_;
  std::vector<std::uint8_t> pixels_{0, 0, 0, 0};
  std::optional<std::size_t> truncate_;
  std::array<std::int32_t, 2> pels_{2835, 2835};
  std::vector<std::pair<std::size_t, std::uint32_t>> fields_;
  std::vector<std::uint8_t> trailer_;
};

}  // namespace testsupport
