// Progressive scans coded from a picture's quantised blocks, as libjpeg's progressive Huffman
// coder codes them: a first pass counts the scan's symbols, libjpeg's own routine makes the
// tables from the counts, and a second pass writes the codes.

#include "platform/graphics/JpegProgressive.h"

#include <cstring>

#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/sys/Parallel.h"

namespace graphics::join {

namespace {

// The bits a value needs: 0 for 0.
int bitsOf(std::uint32_t v) {
  return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// Where the blocks of one component lie: its sampling, and its own blocks (those inside the
// picture) across and down.
struct ComponentBlocks {
  std::uint32_t h = 1, v = 1;
  std::uint32_t first = 0;  // its first block within an MCU
  std::uint64_t across = 0, down = 0;
};

ComponentBlocks componentBlocks(const PictureBlocks& p, int c) {
  const ScanShape& shape = p.shape;
  const std::uint32_t hMax = shape.mcuWidth / 8, vMax = shape.mcuHeight / 8;
  ComponentBlocks b;
  if (c == 0) {
    b.h = hMax;
    b.v = vMax;
  } else {
    b.first = hMax * vMax + static_cast<std::uint32_t>(c - 1);
  }
  // As libjpeg sizes a component: its share of the picture, in whole blocks.
  b.across = (std::uint64_t{p.width} * b.h + hMax * 8 - 1) / (hMax * 8);
  b.down = (std::uint64_t{p.height} * b.v + vMax * 8 - 1) / (vMax * 8);
  return b;
}

// The writer of a scan's bytes, each marker prefix followed by the stuffing.
struct ScanWriter {
  std::vector<std::uint8_t>& out;
  std::uint64_t acc = 0;
  int held = 0;  // fewer than 8 between calls

  void put(std::uint32_t value, int length) {  // length <= 24
    if (length == 0) return;
    acc = (acc << length) | (value & ((1u << length) - 1));
    held += length;
    if (held < 32) return;
    // Four bytes at once where none is a marker prefix.
    held -= 32;
    const auto word = static_cast<std::uint32_t>(acc >> held);
    const std::uint32_t inverse = ~word;
    if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
      const std::uint32_t bytes = __builtin_bswap32(word);
      const std::size_t at = out.size();
      out.resize(at + 4);
      std::memcpy(out.data() + at, &bytes, 4);
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>(word >> shift);
      out.push_back(b);
      if (b == markers::kPrefix) out.push_back(markers::kStuffing);
    }
  }
  // The bytes still held, the last one's free bits ones.
  void finish() {
    const int pad = (8 - held % 8) % 8;
    acc = (acc << pad) | ((1u << pad) - 1);
    held += pad;
    while (held >= 8) {
      held -= 8;
      const auto b = static_cast<std::uint8_t>(acc >> held);
      out.push_back(b);
      if (b == markers::kPrefix) out.push_back(markers::kStuffing);
    }
  }
};

// One pass over a scan: counting its symbols, or writing their codes with the tables made.
class ScanCoder {
 public:
  ScanCoder(const PictureBlocks& picture, const ProgressiveScan& scan, SymbolCounts* counts,
            const HuffmanTables* tables, ScanWriter* writer)
      : picture_(picture), scan_(scan), counts_(counts), tables_(tables), writer_(writer) {}

  bool run() {
    if (scan_.ss == 0) {
      if (scan_.components == 1) {
        const int c = scan_.component[0];
        forEachBlock(c, [&](const std::int16_t* b) { dcBlock(b, c, 0); });
      } else {
        // Interleaved: each MCU's blocks of the scan's components, in the MCU's order.
        const std::uint64_t mcus = picture_.mcusAcross * picture_.mcuRows;
        const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
        std::array<int, 6> slots{};  // each block's component's place in the scan, or -1
        for (std::uint64_t k = 0; k < per; ++k) {
          const int comp = picture_.shape.blockComponent[static_cast<std::size_t>(k)];
          slots[static_cast<std::size_t>(k)] = -1;
          for (int i = 0; i < scan_.components; ++i)
            if (scan_.component[static_cast<std::size_t>(i)] == comp)
              slots[static_cast<std::size_t>(k)] = i;
        }
        const std::int16_t* block = picture_.coefficients.data();
        for (std::uint64_t m = 0; m < mcus; ++m) {
          if (m % 4096 == 0) sys::ThrowIfStopped();
          for (std::uint64_t k = 0; k < per; ++k, block += 64) {
            const int slot = slots[static_cast<std::size_t>(k)];
            if (slot >= 0)
              dcBlock(block, picture_.shape.blockComponent[static_cast<std::size_t>(k)], slot);
          }
        }
      }
    } else {
      const int c = scan_.component[0];
      acTable_ = c == 0 ? 0 : 1;
      if (scan_.ah == 0) {
        forEachBlock(c, [&](const std::int16_t* b) { acFirst(b); });
      } else {
        forEachBlock(c, [&](const std::int16_t* b) { acRefine(b); });
      }
      emitEobRun();
    }
    return !failed_;
  }

 private:
  template <class F>
  void forEachBlock(int c, F&& f) {
    const ComponentBlocks b = componentBlocks(picture_, c);
    const auto per = static_cast<std::uint64_t>(picture_.shape.blocks);
    for (std::uint64_t row = 0; row < b.down; ++row) {
      if (row % 64 == 0) sys::ThrowIfStopped();
      for (std::uint64_t col = 0; col < b.across; ++col) {
        const std::uint64_t mcu = (row / b.v) * picture_.mcusAcross + col / b.h;
        const std::uint64_t at = b.first + (row % b.v) * b.h + col % b.h;
        f(picture_.coefficients.data() + (mcu * per + at) * 64);
      }
    }
  }

  void symbol(bool dc, int table, std::uint32_t s) {
    const auto t = static_cast<std::size_t>(table);
    if (writer_ == nullptr) {
      ++(dc ? counts_->dc[t] : counts_->ac[t])[s];
      return;
    }
    const HuffmanTable& h = dc ? tables_->dc[t] : tables_->ac[t];
    if (h.length[s] == 0) {
      failed_ = true;
      return;
    }
    writer_->put(h.code[s], h.length[s]);
  }
  void bits(std::uint32_t value, int n) {
    if (writer_ != nullptr) writer_->put(value, n);
  }
  // Correction bits [from, from + n) of the buffer, up to 16 at a time.
  void corrections(std::uint32_t from, std::uint32_t n) {
    if (writer_ == nullptr) return;
    while (n > 0) {
      const std::uint32_t take = n < 16 ? n : 16;
      std::uint32_t word = 0;
      for (std::uint32_t i = 0; i < take; ++i) word = word << 1 | correction_[from + i];
      writer_->put(word, static_cast<int>(take));
      from += take;
      n -= take;
    }
  }

  void dcBlock(const std::int16_t* block, int comp, int slot) {
    const int value = block[0] >> scan_.al;  // an arithmetic shift, as libjpeg's
    if (scan_.ah != 0) {
      bits(static_cast<std::uint32_t>(value), 1);
      return;
    }
    const int diff = value - last_[static_cast<std::size_t>(slot)];
    last_[static_cast<std::size_t>(slot)] = value;
    const int n = bitsOf(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
    symbol(true, comp == 0 ? 0 : 1, static_cast<std::uint32_t>(n));
    bits(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), n);
  }

  void emitEobRun() {
    if (eobRun_ == 0) return;
    const int n = bitsOf(eobRun_) - 1;
    symbol(false, acTable_, static_cast<std::uint32_t>(n) << 4);
    bits(eobRun_, n);
    eobRun_ = 0;
    corrections(0, correctionBits_);
    correctionBits_ = 0;
  }

  // Bits k of the coefficients k whose magnitude is at least 2^shift, within the scan's band.
  std::uint64_t atLeast(const std::int16_t* block, int shift) const {
    if (shift < PictureBlocks::kMarkedShifts) {
      const auto index = static_cast<std::size_t>(block - picture_.coefficients.data()) / 64;
      return picture_
                 .marks[index * PictureBlocks::kMarkedShifts + static_cast<std::size_t>(shift)] &
             band_;
    }
    std::uint64_t mask = 0;
    for (int k = scan_.ss; k <= scan_.se; ++k) {
      const int c = block[k];
      if ((c < 0 ? -c : c) >> shift != 0) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }

  void acFirst(const std::int16_t* block) {
    const std::uint64_t nonzero = atLeast(block, scan_.al);
    if (nonzero != 0) emitEobRun();
    int next = scan_.ss;  // the coefficient after the last one coded
    for (std::uint64_t left = nonzero; left != 0; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      int run = k - next;
      while (run > 15) {
        symbol(false, acTable_, 0xF0);
        run -= 16;
      }
      const int c = block[k];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      const int n = bitsOf(static_cast<std::uint32_t>(magnitude));
      symbol(false, acTable_, static_cast<std::uint32_t>(run << 4 | n));
      bits(static_cast<std::uint32_t>(c < 0 ? ~magnitude : magnitude), n);
      next = k + 1;
    }
    if (next <= scan_.se) {
      ++eobRun_;
      if (eobRun_ == 0x7FFF) emitEobRun();
    }
  }

  // libjpeg's limit on the correction bits kept waiting with an end-of-band run.
  static constexpr std::uint32_t kMaxCorrectionBits = 1000;

  void acRefine(const std::int16_t* block) {
    const std::uint64_t nonzero = atLeast(block, scan_.al);
    const std::uint64_t before = atLeast(block, scan_.al + 1);  // nonzero in earlier scans
    const std::uint64_t fresh = nonzero & ~before;              // and those new in this one
    // The last coefficient that becomes nonzero in this scan (0 when none, as libjpeg has it).
    const int eob = fresh == 0 ? scan_.ss : 63 - __builtin_clzll(fresh);
    int run = 0;  // zeros since the last coefficient that became nonzero
    int next = scan_.ss;
    std::uint32_t mine = correctionBits_;  // where this block's correction bits begin
    std::uint32_t count = 0;               // and how many it has added
    for (std::uint64_t left = nonzero; left != 0; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      run += k - next;
      next = k + 1;
      while (run > 15 && k <= eob) {
        emitEobRun();
        symbol(false, acTable_, 0xF0);
        run -= 16;
        corrections(mine, count);
        mine = 0;
        count = 0;
      }
      const int c = block[k];
      const int magnitude = (c < 0 ? -c : c) >> scan_.al;
      if (magnitude > 1) {
        if (mine + count >= kMaxCorrectionBits) {
          failed_ = true;
          return;
        }
        correction_[mine + count++] = static_cast<std::uint8_t>(magnitude & 1);
        continue;
      }
      emitEobRun();
      symbol(false, acTable_, static_cast<std::uint32_t>(run << 4 | 1));
      bits(c < 0 ? 0 : 1, 1);
      corrections(mine, count);
      // The bits now written leave the buffer to the next ones from its start.
      mine = 0;
      count = 0;
      run = 0;
    }
    run += scan_.se + 1 - next;
    if (run > 0 || count > 0) {
      ++eobRun_;
      // This block's bits already follow those waiting: with a run pending they were kept
      // after its bits, and with none pending there are none.
      correctionBits_ += count;
      if (eobRun_ == 0x7FFF || correctionBits_ > kMaxCorrectionBits - 64 + 1) emitEobRun();
    }
  }

  const PictureBlocks& picture_;
  const ProgressiveScan& scan_;
  // The scan's band: bits ss to se.
  const std::uint64_t band_ =
      (scan_.se == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (scan_.se + 1)) - 1) &
      ~((std::uint64_t{1} << scan_.ss) - 1);
  SymbolCounts* counts_;
  const HuffmanTables* tables_;
  ScanWriter* writer_;
  std::array<int, 4> last_{};
  int acTable_ = 0;
  std::uint32_t eobRun_ = 0;
  std::array<std::uint8_t, kMaxCorrectionBits> correction_{};
  std::uint32_t correctionBits_ = 0;
  bool failed_ = false;
};

void appendDht(std::vector<std::uint8_t>& out, std::uint8_t index, const DhtTable& table) {
  const std::size_t length = 2 + 1 + 16 + table.valueCount;
  out.insert(out.end(),
             {markers::kPrefix, markers::kHuffmanTables, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), index});
  out.insert(out.end(), table.counts.begin(), table.counts.end());
  out.insert(out.end(), table.values.begin(),
             table.values.begin() + static_cast<std::ptrdiff_t>(table.valueCount));
}

}  // namespace

void MarkBlocks(PictureBlocks& picture, std::uint64_t first, std::uint64_t count) {
  const std::int16_t* block = picture.coefficients.data() + first * 64;
  std::uint64_t* marks = picture.marks.data() + first * PictureBlocks::kMarkedShifts;
  for (std::uint64_t b = 0; b < count; ++b, block += 64, marks += PictureBlocks::kMarkedShifts) {
    std::uint64_t one = 0, two = 0, four = 0;
    for (int k = 0; k < 64; ++k) {
      const int c = block[k];
      const int magnitude = c < 0 ? -c : c;
      one |= std::uint64_t{magnitude >= 1} << k;
      two |= std::uint64_t{magnitude >= 2} << k;
      four |= std::uint64_t{magnitude >= 4} << k;
    }
    marks[0] = one;
    marks[1] = two;
    marks[2] = four;
  }
}

bool CodeProgressiveScan(const PictureBlocks& picture, const ProgressiveScan& scan,
                         std::vector<std::uint8_t>& out) {
  SymbolCounts counts;
  if (!ScanCoder(picture, scan, &counts, nullptr, nullptr).run()) return false;

  // The tables of the scan, made once each and written in the order libjpeg writes them:
  // for each component, its DC table in a first DC scan, its AC table in an AC scan.
  HuffmanTables tables;
  std::array<bool, 2> dcMade{}, acMade{};
  const bool dcTables = scan.ss == 0 && scan.ah == 0;
  for (int i = 0; i < scan.components; ++i) {
    const auto t =
        static_cast<std::size_t>(scan.component[static_cast<std::size_t>(i)] == 0 ? 0 : 1);
    for (const bool ac : {false, true}) {
      if (ac ? scan.se == 0 : !dcTables) continue;
      bool& made = ac ? acMade[t] : dcMade[t];
      if (made) continue;
      made = true;
      DhtTable dht;
      if (!OptimalTable(ac ? counts.ac[t] : counts.dc[t], dht)) return false;
      appendDht(out, static_cast<std::uint8_t>((ac ? 0x10 : 0) | t), dht);
      HuffmanTable& table = ac ? tables.ac[t] : tables.dc[t];
      if (!table.build(dht.counts.data(), dht.values.data(), dht.valueCount)) return false;
    }
  }

  const std::size_t length = 2 + 1 + 2 * static_cast<std::size_t>(scan.components) + 3;
  out.insert(out.end(),
             {markers::kPrefix, markers::kStartOfScan, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(scan.components)});
  for (int i = 0; i < scan.components; ++i) {
    const int c = scan.component[static_cast<std::size_t>(i)];
    const int table = c == 0 ? 0 : 1;
    const int dc = dcTables ? table : 0, ac = scan.se != 0 ? table : 0;
    out.push_back(static_cast<std::uint8_t>(c + 1));
    out.push_back(static_cast<std::uint8_t>(dc << 4 | ac));
  }
  out.insert(out.end(), {static_cast<std::uint8_t>(scan.ss), static_cast<std::uint8_t>(scan.se),
                         static_cast<std::uint8_t>(scan.ah << 4 | scan.al)});

  // Room for the codes at once: libjpeg's are seldom more than a few bytes a block.
  out.reserve(out.size() + picture.coefficients.size() / 16 + 4096);
  ScanWriter writer{out};
  if (!ScanCoder(picture, scan, nullptr, &tables, &writer).run()) return false;
  writer.finish();
  return true;
}

}  // namespace graphics::join
