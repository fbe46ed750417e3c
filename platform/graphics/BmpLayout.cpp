#include "platform/graphics/BmpLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "platform/sys/InputFile.h"

namespace graphics {

std::uint64_t BmpInput::size() const noexcept {
  return file_ != nullptr ? file_->size() : bytes_.size();
}

std::size_t BmpInput::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (file_ != nullptr) return file_->readAt(offset, buffer, count);
  if (offset >= bytes_.size()) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

namespace {

constexpr std::uint32_t kCoreHeader = 12;

// Info-header sizes we know the layout of; anything else is refused as soon as it is read,
// before its bytes (a size of 4 GiB is not read to find out).
constexpr std::array<std::uint32_t, 5> kInfoHeaders{40, 52, 56, 108, 124};

// A colour table holds at most this many entries.
constexpr std::uint32_t kMaxPaletteEntries = 256;

// A version 5 header's colour space that says its ICC profile lies in the file ("MBED"); the
// profile of one that says "LINK" is a file name, which is never opened.
constexpr std::uint32_t kV5Header = 124;
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;

// A cursor over the head bytes: every read is checked against the end, which is where the file
// ends as far as the headers are concerned.
class HeadReader {
 public:
  HeadReader(std::span<const std::uint8_t> bytes, std::uint64_t fileSize)
      : bytes_(bytes), fileSize_(fileSize) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > bytes_.size() - pos_) throw sys::StreamReadError();
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Steps over n bytes that are not kept, which the file must still hold.
  void skip(std::uint64_t n) {
    if (n > fileSize_ - pos_) throw sys::StreamReadError();
    pos_ += n;
  }
  std::uint64_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t fileSize_;
  std::uint64_t pos_ = 0;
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

// Whether an image can be made from what was read; asked only once the whole head is read, so
// a file cut short before that is a read error whatever its header says.
void checkCreatable(const HeaderFields& h, const std::array<std::uint32_t, 3>& masks) {
  const bool runLength = h.compression == 1 || h.compression == 2;
  const bool bitfields = h.compression == 3;
  const bool refused =
      h.width <= 0 || h.height == 0 || h.height == std::numeric_limits<std::int32_t>::min() ||
      !knownBitCount(h.bitCount) || h.compression > 3 ||
      (bitfields && h.bitCount != 16 && h.bitCount != 32) ||
      (h.compression == 1 && h.bitCount != 8) || (h.compression == 2 && h.bitCount != 4) ||
      (runLength && h.height < 0) || h.clrUsed > kMaxPaletteEntries ||
      (bitfields && !std::all_of(masks.begin(), masks.end(), usableMask));
  if (refused) throw sys::InvalidBitmapError();
}

void checkedMultiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (__builtin_mul_overflow(a, b, &out)) throw sys::OutOfMemoryError();
}

}  // namespace

BmpLayout ReadBmpLayout(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  BmpLayout layout;
  if (fileSize == 0) return layout;
  if (head.size() > fileSize) head = head.first(static_cast<std::size_t>(fileSize));

  HeadReader in(head, fileSize);
  auto fileHeader = in.take(14);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') throw sys::InvalidBitmapError();
  // bfSize and bfOffBits are not trusted: the pixels start right after the colour table.

  const std::uint32_t headerSize = le32(in.take(4), 0);
  const bool core = headerSize == kCoreHeader;
  if (!core &&
      std::find(kInfoHeaders.begin(), kInfoHeaders.end(), headerSize) == kInfoHeaders.end())
    throw sys::InvalidBitmapError();
  // Offsets below are within the header, counting its 4 size bytes.
  std::array<std::uint8_t, 124> headerBytes{};
  {
    auto rest = in.take(headerSize - 4);
    std::copy(rest.begin(), rest.end(), headerBytes.begin() + 4);
  }
  const std::span<const std::uint8_t> hdr(headerBytes.data(), headerSize);

  HeaderFields h;
  if (!core) {
    layout.xPelsPerMeter = static_cast<std::int32_t>(le32(hdr, 24));
    layout.yPelsPerMeter = static_cast<std::int32_t>(le32(hdr, 28));
  }
  // The profile's offset counts from the start of the header. It is kept only where the file
  // holds all of it, and only as large as a JPEG file's markers can carry.
  if (headerSize == kV5Header && le32(hdr, 56) == kProfileEmbedded) {
    const std::uint64_t at = 14 + std::uint64_t{le32(hdr, 112)};
    const std::uint64_t size = le32(hdr, 116);
    if (size > 0 && size <= kJpegMaxIccProfileBytes && at <= fileSize && size <= fileSize - at) {
      layout.profileOffset = at;
      layout.profileSize = size;
    }
  }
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

  // The masks follow a 40-byte header; later headers carry them in their bytes 40 to 51.
  const bool bitfields = h.compression == 3 && (h.bitCount == 16 || h.bitCount == 32);
  if (bitfields) {
    const auto masks = headerSize == 40 ? in.take(12) : hdr.subspan(40, 12);
    for (int c = 0; c < 3; ++c) layout.masks[c] = le32(masks, 4 * c);
  } else if (h.bitCount == 16) {
    layout.masks = {0x7C00u, 0x03E0u, 0x001Fu};  // 5-5-5, bit 15 unused
  }

  // The colour table is read whatever it asks for; more entries than a table can hold are
  // only checked to be there, and the header is refused below.
  const std::uint32_t entries = h.clrUsed != 0 ? h.clrUsed : defaultPaletteSize(h.bitCount);
  const std::size_t entryBytes = core ? 3 : 4;
  const std::uint32_t kept = std::min(entries, kMaxPaletteEntries);
  auto table = in.take(kept * entryBytes);
  in.skip(std::uint64_t{entries - kept} * entryBytes);
  for (std::uint32_t i = 0; i < kept; ++i) {
    const std::uint8_t* e = table.data() + i * entryBytes;
    layout.palette[i] = RgbColour{e[2], e[1], e[0]};
  }
  layout.paletteSize = kept;
  layout.pixelOffset = in.position();

  checkCreatable(h, layout.masks);
  layout.width = static_cast<std::int32_t>(h.width);
  layout.height = static_cast<std::int32_t>(h.height < 0 ? -h.height : h.height);
  layout.topDown = h.height < 0;
  layout.bitCount = h.bitCount;
  layout.compression = static_cast<BmpCompression>(h.compression);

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

BmpLayout ReadBmpLayout(const BmpInput& input) {
  std::uint8_t head[kBmpHeadBytes];
  const std::uint64_t size = input.size();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kBmpHeadBytes));
  // A file that shrank since it was opened ends, for the head, where the read ended; it is no
  // empty picture for that.
  const std::size_t got = input.readAt(0, head, want);
  return ReadBmpLayout({head, got}, size);
}

}  // namespace graphics

namespace graphics {

std::vector<std::uint8_t> ReadBmpIccProfile(const BmpLayout& layout, const BmpInput& input) {
  // Never more than the file's bytes: the layout checked the profile against its size.
  if (layout.profileSize == 0 || layout.profileSize > input.size() ||
      layout.profileOffset > input.size() - layout.profileSize)
    return {};
  std::vector<std::uint8_t> profile;
  sys::OrOutOfMemory([&] { profile.resize(static_cast<std::size_t>(layout.profileSize)); });
  if (input.readAt(layout.profileOffset, profile.data(), profile.size()) != profile.size())
    return {};
  return profile;
}

}  // namespace graphics
