#include "platform/graphics/JpegScanReader.h"

#include <algorithm>

#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegScanKernels.h"

namespace graphics::join {

bool HuffmanTable::build(const std::uint8_t* counts, const std::uint8_t* values,
                         std::size_t valueCount) {
  std::size_t k = 0;
  std::uint32_t next = 0;
  for (int len = 1; len <= 16; ++len) {
    const std::uint32_t n = counts[len - 1];
    if (k + n > valueCount || k + n > 256) return false;
    offset[len] = static_cast<std::int32_t>(k) - static_cast<std::int32_t>(next);
    for (std::uint32_t i = 0; i < n; ++i, ++k, ++next) {
      // No code is all ones (the format reserves them): a stripe's last code is then found
      // from its end without doubt.
      if (next + 1 >= (1u << len)) return false;
      const std::uint8_t symbol = values[k];
      symbols[k] = symbol;
      code[symbol] = static_cast<std::uint16_t>(next);
      length[symbol] = static_cast<std::uint8_t>(len);
      if (len <= kLookBits) {
        const std::uint32_t first = next << (kLookBits - len);
        const std::uint32_t last = (next + 1) << (kLookBits - len);
        for (std::uint32_t e = first; e < last; ++e)
          look[e] = static_cast<std::uint16_t>(len << 8 | symbol);
      }
    }
    maxCode[len] = n == 0 ? -1 : static_cast<std::int32_t>(next) - 1;
    next <<= 1;
  }
  present = true;
  return true;
}

namespace {

std::uint32_t bigEndian16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}

// Copies bytes of entropy-coded data from `in`, of `size` bytes, to `out` without their
// stuffing until `want` are copied or the data ends, and says where it stopped: past the
// stuffing of the last byte copied. Each marker prefix is followed by its stuffing.
std::size_t unstuffInto(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                        std::size_t want, std::size_t& copied) {
  std::size_t at = 0, n = 0;
  while (n < want && at < size) {
    const std::size_t run = std::min(size - at, want - n);
    const void* prefix = std::memchr(in + at, markers::kPrefix, run);
    const std::size_t k =
        prefix ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(prefix) - (in + at)) + 1
               : run;
    std::memcpy(out + n, in + at, k);
    n += k;
    at += k + (prefix ? 1 : 0);
  }
  copied = n;
  return at;
}

// The Huffman tables of `size` bytes of DHT segments, one after another, whose lengths the walk
// of the markers checked.
bool buildTables(const std::uint8_t* p, std::size_t size, HuffmanTables& tables) {
  for (std::size_t at = 0; at < size;) {
    const std::size_t end = at + 2 + bigEndian16(p + at + 2);
    const std::uint8_t* seg = p + at + 4;
    const std::size_t segBytes = end - at - 4;
    std::size_t k = 0;
    while (k + 17 <= segBytes) {
      const std::uint8_t cls = seg[k] >> 4, id = seg[k] & 15;
      if (cls > 1 || id > 1) return false;
      std::size_t n = 0;
      for (int i = 0; i < 16; ++i) n += seg[k + 1 + i];
      if (k + 17 + n > segBytes) return false;
      HuffmanTable& t = cls == 0 ? tables.dc[id] : tables.ac[id];
      if (!t.build(seg + k + 1, seg + k + 17, n)) return false;
      k += 17 + n;
    }
    if (k != segBytes) return false;
    at = end;
  }
  return true;
}

// The tables the DHT segments hold, into `tables`: built once on a thread for the same bytes.
// Every stripe of a picture and each stripe's last MCU hold the same ones, which a picture of
// six stripes built 13 times.
bool readTables(const std::uint8_t* p, std::size_t size, HuffmanTables& tables) {
  struct Read {
    std::vector<std::uint8_t> segments;
    HuffmanTables tables;
  };
  thread_local Read last;
  if (size != 0 && size == last.segments.size() &&
      std::memcmp(p, last.segments.data(), size) == 0) {
    tables = last.tables;
    return true;
  }
  HuffmanTables built;
  if (!buildTables(p, size, built)) return false;
  last.segments.assign(p, p + size);
  last.tables = built;
  tables = built;
  return true;
}

std::int32_t extend(std::uint32_t v, std::uint32_t s) {
  if (s == 0) return 0;
  return v < (1u << (s - 1))
             ? static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << s) - 1)
             : static_cast<std::int32_t>(v);
}

// How far AC symbol `rs` takes a block: 0 for its end, 16 for a run of sixteen zeros, else
// past its zeros and its coefficient; -1 for a symbol no block has.
int acAdvance(std::uint32_t rs) {
  const std::uint32_t run = rs >> 4, size = rs & 15;
  if (size != 0) return static_cast<int>(run) + 1;
  if (run == 15) return 16;
  return run == 0 ? 0 : -1;
}

}  // namespace

ScanShape ScanShapeOf(const JpegOptions& options) {
  ScanShape shape;
  if (options.grayscale) {
    shape.components = 1;
    shape.blocks = 1;
    shape.blockComponent = {0, 0, 0, 0, 0, 0};
    shape.mcuWidth = shape.mcuHeight = 8;
    shape.lumaSampling = 0x11;
  } else if (options.sampling == JpegSampling::HalfWide) {
    shape.blocks = 4;
    shape.blockComponent = {0, 0, 1, 2, 0, 0};
    shape.mcuHeight = 8;
    shape.lumaSampling = 0x21;
  } else if (options.sampling == JpegSampling::Full) {
    shape.blocks = 3;
    shape.blockComponent = {0, 1, 2, 0, 0, 0};
    shape.mcuWidth = shape.mcuHeight = 8;
    shape.lumaSampling = 0x11;
  }
  return shape;
}

bool ReadScanHeader(const std::uint8_t* p, std::size_t size, const ScanShape& shape,
                    StripeScan& scan, HuffmanTables& tables) {
  if (size < 4 || p[0] != markers::kPrefix || p[1] != markers::kStartOfImage) return false;
  const auto n = static_cast<std::size_t>(shape.components);
  const std::uint8_t frame[] = {1, shape.lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1};
  const std::uint8_t scanTables[] = {1, 0x00, 2, 0x11, 3, 0x11};
  bool frameSeen = false;
  bool tablesEnded = false;  // a segment other than DHT came after the tables
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (p[at] != markers::kPrefix) return false;
    const std::uint8_t marker = p[at + 1];
    const std::size_t end = at + 2 + bigEndian16(p + at + 2);
    if (end > size || end < at + 4) return false;
    const std::uint8_t* seg = p + at + 4;
    const std::size_t segBytes = end - at - 4;
    if (marker != markers::kHuffmanTables && scan.tablesTo != 0) tablesEnded = true;
    if (marker == markers::kBaselineFrame) {
      if (segBytes != 6 + 3 * n || seg[0] != 8 || seg[5] != n ||
          std::memcmp(seg + 6, frame, 3 * n) != 0)
        return false;
      scan.sofHeightAt = at + 5;
      frameSeen = true;
    } else if (marker == markers::kHuffmanTables) {
      if (tablesEnded) return false;
      if (scan.tablesTo == 0) scan.tablesFrom = at;
      scan.tablesTo = end;
    } else if (marker == markers::kStartOfScan) {
      static constexpr std::uint8_t kSpectrum[] = {0, 63, 0};
      if (!frameSeen || segBytes != 4 + 2 * n || seg[0] != n ||
          std::memcmp(seg + 1, scanTables, 2 * n) != 0 ||
          std::memcmp(seg + 1 + 2 * n, kSpectrum, 3) != 0)
        return false;
      if (!readTables(p + scan.tablesFrom, scan.tablesTo - scan.tablesFrom, tables)) return false;
      for (std::size_t t = 0; t < (n == 1 ? 1u : 2u); ++t)
        if (!tables.dc[t].present || !tables.ac[t].present) return false;
      scan.headerBytes = end;
      return true;
    } else if (marker < markers::kFirstApplication && marker != markers::kQuantTables &&
               marker != markers::kComment) {
      return false;  // nothing else belongs before our scan
    }
    at = end;
  }
  return false;
}

bool ReadStuffedScan(const std::uint8_t* data, std::size_t size, StuffedScan& scan) {
  std::uint64_t prefixes = 0;
  if (!CountStuffing(data, size, prefixes)) return false;
  scan.stuffed = data;
  scan.stuffedBytes = size;
  scan.bytes = size - prefixes;
  ReadStuffedHead(scan, size <= StuffedScan::kWholeStuffed ? size : StuffedScan::kFirstHead);
  return true;
}

void ReadStuffedHead(StuffedScan& scan, std::size_t bytes) {
  scan.ends.assign(bytes + 8, 0);
  scan.middleFrom =
      unstuffInto(scan.stuffed, scan.stuffedBytes, scan.ends.data(), bytes, scan.headBytes);
  scan.middleTo = scan.stuffedBytes;
  scan.tailAt = scan.tailBytes = 0;
}

bool ReadStuffedTail(StuffedScan& scan, std::size_t bytes) {
  if (scan.whole()) return true;
  if (bytes > StuffedScan::kLongestTail) return false;
  // Back from the end, a byte of data at a time: a stuffing follows its prefix.
  const std::uint8_t* p = scan.stuffed;
  std::size_t from = scan.stuffedBytes, n = 0;
  for (; n < bytes && from > scan.middleFrom; ++n) {
    --from;
    if (p[from] == markers::kStuffing && from > scan.middleFrom && p[from - 1] == markers::kPrefix)
      --from;
  }
  if (n < bytes) return false;
  scan.tailAt = scan.headBytes + 8;
  scan.ends.resize(scan.tailAt + (scan.stuffedBytes - from) + 8);
  unstuffInto(p + from, scan.stuffedBytes - from, scan.ends.data() + scan.tailAt,
              scan.stuffedBytes - from, scan.tailBytes);
  std::memset(scan.ends.data() + scan.tailAt + scan.tailBytes, 0, 8);
  scan.middleTo = from;
  return scan.tailBytes == bytes;
}

bool OpenScan(const JpegBuffer& stream, const ScanShape& shape, StripeScan& scan,
              HuffmanTables& tables, StuffedScan& data) {
  const std::uint8_t* p = stream.data();
  const std::size_t size = stream.size();
  if (!ReadScanHeader(p, size, shape, scan, tables)) return false;
  if (size < scan.headerBytes + 2 || p[size - 2] != markers::kPrefix ||
      p[size - 1] != markers::kEndOfImage)
    return false;
  return ReadStuffedScan(p + scan.headerBytes, size - 2 - scan.headerBytes, data);
}

// The bits are read through a word that is filled again only when fewer than the longest code
// with its extra bits (27) are left in it.
bool WalkCodes(const std::uint8_t* data, std::size_t bytes, std::uint64_t mcus,
               const ScanShape& shape, const HuffmanTables& tables, StripeScan& scan) {
  const std::uint64_t limit = std::uint64_t{bytes} * 8;
  std::uint64_t pos = 0;  // the bit at the top of `word`
  std::uint64_t word = 0;
  int held = 0;  // bits of `word` that are the data's
  // Past the end (codes that run on) it reads the zeros after the data: the check after each
  // MCU then fails the walk.
  auto refill = [&] {
    word = LoadBigEndian64(data + std::min<std::uint64_t>(pos >> 3, bytes)) << (pos & 7);
    held = 64 - static_cast<int>(pos & 7);
  };
  auto consume = [&](int n) {
    word <<= n;
    held -= n;
    pos += static_cast<std::uint64_t>(n);
  };
  std::array<std::int32_t, 3> dc{};
  std::array<bool, 3> seen{};
  refill();
  for (std::uint64_t m = 0; m < mcus; ++m) {
    for (int b = 0; b < shape.blocks; ++b) {
      const int comp = shape.blockComponent[static_cast<std::size_t>(b)];
      const int t = comp == 0 ? 0 : 1;
      if (held < 32) refill();
      const std::uint64_t start = pos;
      int len = 0;
      const std::uint32_t s = tables.dc[t].decode(static_cast<std::uint32_t>(word >> 48), len);
      if (len == 0 || s > 11) return false;
      consume(len);
      std::uint32_t v = 0;
      if (s != 0) {
        v = static_cast<std::uint32_t>(word >> (64 - s));
        consume(static_cast<int>(s));
      }
      dc[comp] += extend(v, s);
      if (m == 0 && !seen[comp]) {
        seen[comp] = true;
        scan.dcFrom[comp] = start;
        scan.dcTo[comp] = pos;
        scan.firstDc[comp] = dc[comp];
      }
      for (int k = 1;;) {
        if (held < 27) refill();
        const std::uint32_t rs = tables.ac[t].decode(static_cast<std::uint32_t>(word >> 48), len);
        const int advance = len == 0 ? -1 : acAdvance(rs);
        if (advance < 0) return false;
        consume(len + static_cast<int>(rs & 15));
        if (advance == 0) break;  // end of block
        k += advance;
        if (k >= 64) {
          if (k > 64) return false;
          break;
        }
      }
    }
    if (pos > limit) return false;
  }
  scan.lastDc = dc;
  scan.bits = pos;
  return true;
}

bool PaddedFrom(const std::uint8_t* data, std::size_t bytes, std::uint64_t end) {
  if (end > std::uint64_t{bytes} * 8 || end + 8 <= std::uint64_t{bytes} * 8) return false;
  const auto pad = static_cast<std::uint32_t>(std::uint64_t{bytes} * 8 - end);
  return pad == 0 || (data[bytes - 1] & ((1u << pad) - 1)) == (1u << pad) - 1;
}

bool SameBits(const std::uint8_t* x, std::uint64_t a, const std::uint8_t* y, std::uint64_t b,
              std::uint64_t n) {
  for (; n > 0;) {
    const int k = static_cast<int>(std::min<std::uint64_t>(n, 32));
    const std::uint64_t u = (LoadBigEndian64(x + (a >> 3)) << (a & 7)) >> (64 - k);
    const std::uint64_t v = (LoadBigEndian64(y + (b >> 3)) << (b & 7)) >> (64 - k);
    if (u != v) return false;
    a += static_cast<std::uint64_t>(k);
    b += static_cast<std::uint64_t>(k);
    n -= static_cast<std::uint64_t>(k);
  }
  return true;
}

}  // namespace graphics::join
