#include "platform/graphics/JpegJoin.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegRecode.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Errors.h"

namespace graphics::join {

void AppendDht(std::vector<std::uint8_t>& out, std::uint8_t index, const DhtTable& table) {
  const std::size_t length = 2 + 1 + 16 + table.valueCount;
  out.insert(out.end(),
             {markers::kPrefix, markers::kHuffmanTables, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), index});
  out.insert(out.end(), table.counts.begin(), table.counts.end());
  out.insert(out.end(), table.values.begin(),
             table.values.begin() + static_cast<std::ptrdiff_t>(table.valueCount));
}

// The stripe's first MCU's DC codes come from walking that MCU; its last DC values from its
// last MCU encoded alone; and where its codes end is the only place before a padding of ones
// (fewer than 8) where the codes of that MCU's last block, past its DC code, end as well. No
// code being all ones, that place is never in doubt. The walk reads the scan's first bytes (more
// of them where the first ones taken do not hold the MCU), the search as many of its last ones as
// that MCU's codes take.
bool ScanStripe(Stripe& stripe, std::uint32_t width, const ScanShape& shape) {
  HuffmanTables tables;
  StripeScan& scan = stripe.scan;
  StuffedScan& data = stripe.data;
  if (!OpenScan(stripe.stream, shape, scan, tables, data)) return false;
  const std::uint64_t mcus = std::uint64_t{(width + shape.mcuWidth - 1) / shape.mcuWidth} *
                             ((stripe.rowCount + shape.mcuHeight - 1) / shape.mcuHeight);
  if (!WalkCodes(data.head(), data.headBytes, 1, shape, tables, scan)) {
    if (data.whole()) return false;
    ReadStuffedHead(data, StuffedScan::kLongestHead);
    if (!WalkCodes(data.head(), data.headBytes, 1, shape, tables, scan)) return false;
  }
  if (mcus == 1) return data.whole() && PaddedFrom(data.head(), data.headBytes, scan.bits);

  StripeScan last;
  HuffmanTables lastTables;
  StuffedScan lastData;
  const auto lastComponent = static_cast<std::size_t>(shape.components - 1);
  if (!OpenScan(stripe.lastMcu, shape, last, lastTables, lastData) || !lastData.whole() ||
      !WalkCodes(lastData.head(), lastData.headBytes, 1, shape, lastTables, last) ||
      !PaddedFrom(lastData.head(), lastData.headBytes, last.bits))
    return false;
  scan.lastDc = last.lastDc;
  const std::uint64_t tail = last.bits - last.dcTo[lastComponent];
  // The places looked at: those bits before each end, and up to 7 bits of padding after it.
  if (!ReadStuffedTail(data, static_cast<std::size_t>((tail + 7 + 7) / 8 + 1))) return false;
  const std::uint64_t lastFrom = data.lastFirst() * 8;  // where the last bytes start, in bits
  const std::uint64_t total = data.bytes * 8;
  std::uint64_t found = 0;
  int candidates = 0;
  for (std::uint64_t pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (end < scan.dcTo[lastComponent] + tail) continue;
    if (end - tail < lastFrom) return false;  // a place the last bytes cannot tell
    if (!PaddedFrom(data.last(), data.lastBytes(), end - lastFrom)) continue;
    if (SameBits(data.last(), end - tail - lastFrom, lastData.head(), last.dcTo[lastComponent],
                 tail)) {
      found = end;
      ++candidates;
    }
  }
  scan.bits = found;
  return candidates == 1;
}

namespace {

// The DC difference `diff` as the table codes it: the category's code, then its extra bits.
// None when the table has no code for its category.
std::optional<Piece> dcCode(const HuffmanTable& table, std::int32_t diff) {
  const std::uint32_t s = DcCategory(diff);
  if (s > 11 || table.length[s] == 0) return std::nullopt;
  Piece piece;
  piece.code = true;
  piece.length = table.length[s] + s;
  piece.value = (std::uint32_t{table.code[s]} << s) | ExtraBits(diff, s);
  return piece;
}

// Bits [a, b) of a stripe's scan: of its first bytes, of the bytes between, copied from its
// stream whole, and of its last bytes. False for a part of the bytes between.
bool writeScanBits(const StuffedScan& data, std::uint64_t a, std::uint64_t b, BitWriter<true>& w,
                   std::uint8_t* end) {
  const std::uint64_t headEnd = data.headBytes * 8, tailFrom = data.tailFirst() * 8;
  if (b > data.bytes * 8) return false;
  if (a < headEnd) {
    w.copy(data.head(), a, std::min(b, headEnd));
    a = std::min(b, headEnd);
  }
  if (a < b && a < tailFrom) {
    if (a != headEnd || b < tailFrom) return false;
    w.copyStuffed(data.stuffed + data.middleFrom, data.middleBytes(),
                  data.middleTo - data.middleFrom, end);
    a = tailFrom;
  }
  if (a < b) w.copy(data.tail(), a - tailFrom, b - tailFrom);
  return true;
}

// Bits [a, b) of a stripe's part of the joined scan.
bool writeBits(const Stripe& stripe, std::uint64_t a, std::uint64_t b, BitWriter<true>& w,
               std::uint8_t* end) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < stripe.pieceCount && at < b; ++i) {
    const Piece& piece = stripe.pieces[i];
    const std::uint64_t lo = std::max(a, at), hi = std::min(b, at + piece.size());
    if (lo < hi) {
      if (piece.code) {
        const auto n = static_cast<int>(hi - lo);
        const std::uint32_t v = piece.value >> (at + piece.length - hi);
        w.put(v & static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1), n);
      } else if (!writeScanBits(stripe.data, piece.from + (lo - at), piece.from + (hi - at), w,
                                end)) {
        return false;
      }
    }
    at += piece.size();
  }
  return true;
}

// A stripe writes the bytes from the one where its first bit falls up to the one where the
// next stripe's first bit falls; those of its bits that share the first byte with the stripes
// before are written with theirs. A stripe of fewer bits than a byte (a greyscale MCU of few
// codes) may lie wholly within a byte that a later stripe writes, and then writes none.
bool writeStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out,
                 std::uint64_t& written) {
  const Stripe& s = stripes[j];
  written = 0;
  const std::uint64_t start = s.firstBit / 8 * 8;
  const std::uint64_t end = s.last ? s.firstBit + s.bits : (s.firstBit + s.bits) / 8 * 8;
  if (end <= start && !s.last) return true;
  std::uint8_t* const room = out + MostStripeBytes(s);
  BitWriter<true> w;
  w.out = out;
  std::size_t first = j;
  while (first > 0 && stripes[first - 1].firstBit + stripes[first - 1].bits > start) --first;
  for (std::size_t k = first; k < j; ++k) {
    const Stripe& before = stripes[k];
    if (!writeBits(before, std::max(start, before.firstBit) - before.firstBit, before.bits, w,
                   room))
      return false;
  }
  if (!writeBits(s, 0, end - s.firstBit, w, room)) return false;
  if (s.last) {
    const int pad = (8 - w.held % 8) % 8;
    w.put((1u << pad) - 1, pad);
  }
  written = w.count;
  return true;
}

}  // namespace

bool PlanStripe(std::vector<Stripe>& stripes, std::size_t j, const ScanShape& shape,
                const HuffmanTables& tables) {
  Stripe& s = stripes[j];
  const StripeScan& scan = s.scan;
  s.pieceCount = 0;
  auto range = [&](std::uint64_t from, std::uint64_t to) {
    Piece piece;
    piece.from = from;
    piece.to = to;
    s.pieces[s.pieceCount++] = piece;
  };
  if (j == 0) {
    range(0, scan.bits);
  } else {
    const StripeScan& before = stripes[j - 1].scan;
    std::uint64_t from = 0;
    for (int c = 0; c < shape.components; ++c) {
      if (scan.dcFrom[c] > from) range(from, scan.dcFrom[c]);
      const HuffmanTable& table = tables.dc[c == 0 ? 0 : 1];
      const std::int32_t diff = scan.firstDc[c] - before.lastDc[c];
      std::optional<Piece> code = dcCode(table, diff);
      if (!code) return false;
      s.pieces[s.pieceCount++] = *code;
      from = scan.dcTo[c];
    }
    range(from, scan.bits);
  }
  s.bits = 0;
  for (std::size_t i = 0; i < s.pieceCount; ++i) s.bits += s.pieces[i].size();
  s.firstBit = j == 0 ? 0 : stripes[j - 1].firstBit + stripes[j - 1].bits;
  s.last = j + 1 == stripes.size();
  return true;
}

namespace {

// The first DC differences of stripe j in the joined scan, by component.
std::array<std::int32_t, 3> joinedFirstDiffs(const std::vector<Stripe>& stripes, std::size_t j,
                                             const ScanShape& shape) {
  std::array<std::int32_t, 3> diff{};
  for (std::size_t c = 0; c < static_cast<std::size_t>(shape.components); ++c)
    diff[c] = stripes[j].scan.firstDc[c] - (j == 0 ? 0 : stripes[j - 1].scan.lastDc[c]);
  return diff;
}

}  // namespace

SymbolCounts JoinedCounts(const std::vector<Stripe>& stripes, const ScanShape& shape) {
  SymbolCounts sum;
  for (std::size_t j = 0; j < stripes.size(); ++j) {
    const SymbolCounts& own = stripes[j].counts;
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t k = 0; k < 257; ++k) {
        sum.dc[t][k] += own.dc[t][k];
        sum.ac[t][k] += own.ac[t][k];
      }
    // The stripe coded its first DC values from zero; the joined scan codes their differences
    // from the stripe before.
    const std::array<std::int32_t, 3> diff = joinedFirstDiffs(stripes, j, shape);
    for (std::size_t c = 0; c < static_cast<std::size_t>(shape.components); ++c) {
      const std::size_t t = c == 0 ? 0 : 1;
      --sum.dc[t][DcCategory(stripes[j].scan.firstDc[c])];
      ++sum.dc[t][DcCategory(diff[c])];
    }
  }
  return sum;
}

bool PlanRecodedStripes(std::vector<Stripe>& stripes, const ScanShape& shape,
                        const HuffmanTables& tables) {
  for (std::size_t j = 0; j < stripes.size(); ++j) {
    Stripe& s = stripes[j];
    // Every symbol's code and its extra bits, the first DC differences changed.
    const std::array<std::int32_t, 3> diff = joinedFirstDiffs(stripes, j, shape);
    SymbolCounts counts = s.counts;
    for (std::size_t c = 0; c < static_cast<std::size_t>(shape.components); ++c) {
      const std::size_t t = c == 0 ? 0 : 1;
      --counts.dc[t][DcCategory(s.scan.firstDc[c])];
      ++counts.dc[t][DcCategory(diff[c])];
    }
    std::uint64_t bits = 0;
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t k = 0; k < 256; ++k) {
        if ((counts.dc[t][k] != 0 && tables.dc[t].length[k] == 0) ||
            (counts.ac[t][k] != 0 && tables.ac[t].length[k] == 0))
          return false;
        bits += counts.dc[t][k] * (tables.dc[t].length[k] + k);
        bits += counts.ac[t][k] * (tables.ac[t].length[k] + (k & 15));
      }
    s.bits = bits;
    s.firstBit = j == 0 ? 0 : stripes[j - 1].firstBit + stripes[j - 1].bits;
    s.last = j + 1 == stripes.size();
  }
  return true;
}

namespace {

// Room for a stripe's bytes, each followed by a stuffing, and 8 more for the writer's last word.
std::uint64_t stuffedMostBytes(const Stripe& s) {
  return (s.bits + s.firstBit % 8 + 7) / 8 * 2 + 8;
}

}  // namespace

std::uint64_t RecodedStripeMostBytes(const Stripe& s) {
  return stuffedMostBytes(s) + 4;  // and a merged byte before, a padded one after, stuffed
}

bool RecodeStripe(std::vector<Stripe>& stripes, std::size_t j, const ScanShape& shape,
                  const HuffmanTables& tables) {
  Stripe& s = stripes[j];
  Recoded& r = s.recoded;
  // Its bits start this far into their first byte; each byte may take a stuffing after it.
  const auto phase = static_cast<int>(s.firstBit % 8);
  const std::uint64_t capacity = stuffedMostBytes(s);
  r.bytes.clear();
  if (!r.bytes.reserveMore(static_cast<std::size_t>(capacity))) throw sys::OutOfMemoryError();
  ScanWriter w;
  w.out = r.bytes.end();
  w.end = w.out + capacity;
  w.held = phase;
  const std::uint64_t written =
      RecodeSymbols(s.symbols, shape, tables, joinedFirstDiffs(stripes, j, shape), w);
  w.putHeldBytes();
  if (written != s.bits || w.failed) return false;
  r.bytes.grow(static_cast<std::size_t>(w.out - r.bytes.end()));
  r.sharedFirst = phase != 0 && r.bytes.size() != 0;
  r.tail = static_cast<std::uint32_t>(w.acc) & ((1u << w.held) - 1);
  r.tailBits = w.held;
  return true;
}

namespace {

// Appends byte `b` to `to`, stuffed.
void putStuffed(std::array<std::uint8_t, 2>& to, std::size_t& n, std::uint8_t b) {
  std::uint8_t* at = to.data();
  PutStuffedByte(at, b);
  n = static_cast<std::size_t>(at - to.data());
}

}  // namespace

void JoinRecodedStripe(Stripe& s, RecodedJoin& join) {
  Recoded& r = s.recoded;
  r.jointBytes = 0;
  r.paddedBytes = 0;
  if (r.sharedFirst) {
    // That byte's first bits are the carry's; the stripe's first byte holds the rest.
    putStuffed(r.joint, r.jointBytes,
               static_cast<std::uint8_t>(join.carry << (8 - join.held) | r.bytes.data()[0]));
    join.carry = r.tail;
  } else if (r.bytes.size() != 0) {
    // It starts on a byte of its own.
    join.carry = r.tail;
  } else {
    // It ends within the byte under way: its last bits follow the carry's there.
    join.carry = join.carry << (r.tailBits - join.held) | r.tail;
  }
  join.held = r.tailBits;
  if (s.last && join.held != 0)
    putStuffed(
        r.padded, r.paddedBytes,
        static_cast<std::uint8_t>(join.carry << (8 - join.held) | ((1u << (8 - join.held)) - 1)));
  s.outOffset = join.at;
  s.outBytes = r.jointBytes + (r.bytes.size() - (r.sharedFirst ? 1 : 0)) + r.paddedBytes;
  join.at += s.outBytes;
}

void WriteRecodedStripe(const Stripe& s, std::uint8_t* out) {
  const Recoded& r = s.recoded;
  const std::size_t skip = r.sharedFirst ? 1 : 0;
  std::memcpy(out, r.joint.data(), r.jointBytes);
  out += r.jointBytes;
  std::memcpy(out, r.bytes.data() + skip, r.bytes.size() - skip);
  out += r.bytes.size() - skip;
  std::memcpy(out, r.padded.data(), r.paddedBytes);
}

bool WriteStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out,
                 std::uint64_t& written) {
  return writeStripe(stripes, j, out, written);
}

std::uint64_t MostStripeBytes(const Stripe& stripe) {
  // Its bits, up to 7 of the stripes before it in its first byte and up to 7 of padding, each
  // byte of them followed by its stuffing at worst.
  return 2 * ((stripe.bits + 14 + 7) / 8);
}

}  // namespace graphics::join
