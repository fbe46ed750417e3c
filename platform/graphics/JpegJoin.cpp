#include "platform/graphics/JpegJoin.h"

#include <algorithm>
#include <optional>

#include "platform/graphics/JpegBitWriter.h"
#include "platform/graphics/JpegStripes.h"

namespace graphics::join {

// The stripe's first MCU's DC codes come from walking that MCU; its last DC values from its
// last MCU encoded alone; and where its codes end is the only place before a padding of ones
// (fewer than 8) where the codes of that MCU's last block, past its DC code, end as well. No
// code being all ones, that place is never in doubt.
bool ScanStripe(Stripe& stripe, std::uint32_t width) {
  HuffmanTables tables;
  std::size_t bytes = 0;
  if (!OpenScan(stripe.stream, stripe.scan, tables, stripe.data, bytes)) return false;
  StripeScan& scan = stripe.scan;
  const std::uint64_t mcus = std::uint64_t{(width + kJpegMcuColumns - 1) / kJpegMcuColumns} *
                             ((stripe.rowCount + kJpegStripeRows - 1) / kJpegStripeRows);
  if (!WalkCodes(stripe.data, bytes, 1, tables, scan)) return false;
  if (mcus == 1) return PaddedFrom(stripe.data, bytes, scan.bits);

  StripeScan last;
  HuffmanTables lastTables;
  const std::uint8_t* lastData = nullptr;
  std::size_t lastBytes = 0;
  if (!OpenScan(stripe.lastMcu, last, lastTables, lastData, lastBytes) ||
      !WalkCodes(lastData, lastBytes, 1, lastTables, last) ||
      !PaddedFrom(lastData, lastBytes, last.bits))
    return false;
  scan.lastDc = last.lastDc;
  const std::uint64_t tail = last.bits - last.dcTo[2];
  const std::uint64_t total = std::uint64_t{bytes} * 8;
  std::uint64_t found = 0;
  int candidates = 0;
  for (std::uint64_t pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (end < scan.dcTo[2] + tail || !PaddedFrom(stripe.data, bytes, end)) continue;
    if (SameBits(stripe.data, end - tail, lastData, last.dcTo[2], tail)) {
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
  std::uint32_t magnitude = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
  std::uint32_t s = 0;
  while (magnitude != 0) {
    ++s;
    magnitude >>= 1;
  }
  const std::uint32_t extra =
      static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1);
  if (s > 11 || table.length[s] == 0) return std::nullopt;
  Piece piece;
  piece.code = true;
  piece.length = table.length[s] + s;
  piece.value = (std::uint32_t{table.code[s]} << s) | extra;
  return piece;
}

// Bits [a, b) of a stripe's part of the joined scan.
template <bool kWrite>
void writeBits(const Stripe& stripe, std::uint64_t a, std::uint64_t b, BitWriter<kWrite>& w) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < stripe.pieceCount && at < b; ++i) {
    const Piece& piece = stripe.pieces[i];
    const std::uint64_t lo = std::max(a, at), hi = std::min(b, at + piece.size());
    if (lo < hi) {
      if (piece.code) {
        const auto n = static_cast<int>(hi - lo);
        const std::uint32_t v = piece.value >> (at + piece.length - hi);
        w.put(v & static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1), n);
      } else {
        w.copy(stripe.data, piece.from + (lo - at), piece.from + (hi - at));
      }
    }
    at += piece.size();
  }
}

template <bool kWrite>
std::uint64_t writeStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out) {
  const Stripe& s = stripes[j];
  BitWriter<kWrite> w;
  w.out = out;
  const std::uint64_t shared = s.firstBit % 8;
  if (shared != 0) writeBits(stripes[j - 1], stripes[j - 1].bits - shared, stripes[j - 1].bits, w);
  if (s.last) {
    writeBits(s, 0, s.bits, w);
    const int pad = (8 - w.held % 8) % 8;
    w.put((1u << pad) - 1, pad);
  } else {
    writeBits(s, 0, s.bits - (s.firstBit + s.bits) % 8, w);
  }
  return w.count;
}

}  // namespace

bool PlanStripe(std::vector<Stripe>& stripes, std::size_t j, const HuffmanTables& tables) {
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
    for (int c = 0; c < 3; ++c) {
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

std::uint64_t CountStripeBytes(const std::vector<Stripe>& stripes, std::size_t j) {
  return writeStripe<false>(stripes, j, nullptr);
}

void WriteStripe(const std::vector<Stripe>& stripes, std::size_t j, std::uint8_t* out) {
  writeStripe<true>(stripes, j, out);
}

}  // namespace graphics::join
