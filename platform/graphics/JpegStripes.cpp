// Stripes of one picture encoded side by side and joined into one baseline scan.
//
// Every stripe is a complete JPEG stream of its own (libjpeg's public interface gives no way to
// start a scan with other DC predictions or at another bit), so the join works on the streams:
// the codes of each stripe's first MCU and of its last MCU encoded on its own, read on the
// stripe's own thread, give where its first DC codes lie, the DC values it ends with and how
// many bits its scan holds; then each stripe's part of the joined scan is written into its
// place in the output as soon as every stripe before it is laid out.

#include "platform/graphics/JpegStripes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegProgressive.h"
#include "platform/graphics/JpegScanReader.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"

namespace graphics {

namespace {

// A stripe below this many pixels costs more in its thread (a quarter to half a millisecond of
// CPU time each, here) than it saves: measured with bench_stripes on a busy machine, 320 x 240
// loses at any count, 480 x 400 gains a little from 2 stripes, 640 x 480 most from 3, and
// 1024 x 768 most from 4 to 8.
constexpr std::uint64_t kMinStripePixels = 96 * 1024;
// On a machine whose cores others use too, a thread now and then waits a few milliseconds for
// a core; with one stripe a thread the picture waits for the slowest. Three stripes a thread
// took the converter's 12 MP file at -j 15 from 20 to 16.6 ms here (6 % more CPU time: every
// stripe sets up an encoder); four gained no more.
constexpr unsigned kStripesPerThread = 3;

using join::Stripe;

// Hands a stripe's rows to its encoder, keeping the pixels of its last MCU when asked.
class StripeSink final : public JpegStripeSink {
 public:
  StripeSink(JpegEncoder& encoder, Stripe& stripe, std::uint32_t width, JpegRowFormat format,
             const join::ScanShape& shape, bool keepLast)
      : encoder_(encoder), rows_(stripe.lastMcuRows) {
    if (!keepLast) return;
    const std::uint32_t pixelBytes = BytesPerPixel(format);
    const std::uint32_t firstColumn = (width - 1) / shape.mcuWidth * shape.mcuWidth;
    keepFrom_ = (stripe.rowCount - 1) / shape.mcuHeight * shape.mcuHeight;
    keepTo_ = stripe.rowCount;
    offset_ = std::size_t{firstColumn} * pixelBytes;
    keep_ = std::size_t{width - firstColumn} * pixelBytes;
    rows_.resize(keep_ * (stripe.rowCount - keepFrom_));
  }
  void writeRow(const std::uint8_t* row) override {
    // A failure in an earlier file stops the run: its later pictures stop within a row of MCUs.
    if (next_ % kJpegStripeRows == 0) sys::ThrowIfStopped();
    encoder_.writeRow(row);
    // Rows past the stripe's end, which the encoder drops, are not kept either.
    if (next_ >= keepFrom_ && next_ < keepTo_)
      std::memcpy(rows_.data() + (next_ - keepFrom_) * keep_, row + offset_, keep_);
    ++next_;
  }

 private:
  JpegEncoder& encoder_;
  std::vector<std::uint8_t>& rows_;
  std::uint32_t next_ = 0, keepFrom_ = 0, keepTo_ = 0;
  std::size_t offset_ = 0, keep_ = 0;
};

// The stripe encoded (the first with the picture's metadata, which its header then holds), and
// its last MCU on its own.
void encodeStripe(Stripe& s, std::uint32_t width, JpegRowFormat format, const JpegOptions& options,
                  const JpegMetadata& metadata, const join::ScanShape& shape,
                  const JpegStripeRows& rows) {
  {
    JpegEncoder encoder(width, s.rowCount, format, s.stream, options,
                        s.firstRow == 0 ? metadata : JpegMetadata{});
    StripeSink sink(encoder, s, width, format, shape, true);
    rows(s.firstRow, s.rowCount, sink);
    encoder.finish();
  }
  const std::uint32_t lastWidth = width - (width - 1) / shape.mcuWidth * shape.mcuWidth;
  const std::uint32_t lastHeight =
      s.rowCount - (s.rowCount - 1) / shape.mcuHeight * shape.mcuHeight;
  const std::size_t rowBytes = s.lastMcuRows.size() / lastHeight;
  JpegEncoder encoder(lastWidth, lastHeight, format, s.lastMcu, options);
  for (std::uint32_t y = 0; y < lastHeight; ++y)
    encoder.writeRow(s.lastMcuRows.data() + y * rowBytes);
  encoder.finish();
}

// With optimal tables: the stripe's encoder hands its blocks on in place of coding them, and
// their symbols are kept and counted. The first stripe's stream holds the picture's markers up
// to its scan, and no codes.
bool keepSymbols(Stripe& s, std::uint32_t width, JpegRowFormat format, const JpegOptions& options,
                 const JpegMetadata& metadata, const join::ScanShape& shape,
                 const JpegStripeRows& rows) {
  const std::uint64_t mcus = std::uint64_t{(width + shape.mcuWidth - 1) / shape.mcuWidth} *
                             ((s.rowCount + shape.mcuHeight - 1) / shape.mcuHeight);
  join::SymbolKeeper keeper(shape, mcus, s.symbols);
  JpegEncoder encoder(width, s.rowCount, format, s.stream, options,
                      s.firstRow == 0 ? metadata : JpegMetadata{}, keeper);
  StripeSink sink(encoder, s, width, format, shape, false);
  rows(s.firstRow, s.rowCount, sink);
  encoder.finish();
  return keeper.finish(s.counts, s.scan);
}

// Hands rows to an encoder as they come.
class EncoderSink final : public JpegStripeSink {
 public:
  explicit EncoderSink(JpegEncoder& encoder) : encoder_(encoder) {}
  void writeRow(const std::uint8_t* row) override { encoder_.writeRow(row); }

 private:
  JpegEncoder& encoder_;
};

JpegStripesPath encodeWhole(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                            const JpegOptions& options, const JpegMetadata& metadata,
                            const JpegStripeRows& rows, JpegBuffer& out) {
  JpegEncoder encoder(width, height, format, out, options, metadata);
  EncoderSink sink(encoder);
  rows(0, height, sink);
  encoder.finish();
  return JpegStripesPath::Whole;
}

// The optimal tables of the joined scan, as DHT segments in the order libjpeg writes them (DC
// and AC of Y, then of the chroma) and for coding. False when one cannot be made.
bool optimalTables(const std::vector<Stripe>& stripes, const join::ScanShape& shape,
                   std::vector<std::uint8_t>& segments, join::HuffmanTables& tables) {
  const join::SymbolCounts counts = join::JoinedCounts(stripes, shape);
  for (std::size_t t = 0; t < (shape.components == 1 ? 1u : 2u); ++t) {
    for (const bool ac : {false, true}) {
      join::DhtTable dht;
      if (!join::OptimalTable(ac ? counts.ac[t] : counts.dc[t], dht)) return false;
      join::AppendDht(segments, static_cast<std::uint8_t>((ac ? 0x10 : 0) | t), dht);
      join::HuffmanTable& table = ac ? tables.ac[t] : tables.dc[t];
      if (!table.build(dht.counts.data(), dht.values.data(), dht.valueCount)) return false;
    }
  }
  return true;
}

}  // namespace

StripePlan PlanStripes(std::uint32_t width, std::uint32_t height, unsigned threads) {
  // A picture the encoder refuses gets its refusal from the one-thread encoder, before any
  // reader is made for it.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return {};
  const std::uint64_t byPixels = std::uint64_t{width} * height / kMinStripePixels;
  const std::uint64_t byRows = (std::uint64_t{height} + kJpegStripeRows - 1) / kJpegStripeRows;
  // Every CPU offered is counted only for a picture worth two threads at least.
  if (threads == sys::kEveryCpu && std::min(byPixels, byRows) >= 2) threads = sys::UsableCpus();
  const auto used = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({threads, byPixels, byRows})));
  if (used <= 1) return {};
  const std::uint64_t each =
      std::min<std::uint64_t>({kStripesPerThread, byPixels / used, byRows / used});
  return {used, used * static_cast<unsigned>(std::max<std::uint64_t>(each, 1))};
}

namespace {

// Hands a stripe's rows to an encoder that hands its blocks on, and has each MCU row's blocks
// coded once the row that completes it is written.
class BlockSink final : public JpegStripeSink {
 public:
  BlockSink(JpegEncoder& encoder, join::ProgressiveStripe& blocks)
      : encoder_(encoder), blocks_(blocks) {}
  void writeRow(const std::uint8_t* row) override {
    // A failure in an earlier file stops the run: its later pictures stop within a row of MCUs.
    if (next_++ % kJpegStripeRows == 0) sys::ThrowIfStopped();
    encoder_.writeRow(row);
    if (coded && !blocks_.code(false)) coded = false;
  }
  bool coded = true;

 private:
  JpegEncoder& encoder_;
  join::ProgressiveStripe& blocks_;
  std::uint32_t next_ = 0;
};

// The progressive file: each stripe's encoder hands on its quantised blocks (the same as
// libjpeg's progressive coding would quantise) in place of coding them, and they are coded in
// every scan of the progression on the stripe's own thread; the scans' tables and bytes are
// then made side by side.
JpegStripesPath encodeProgressive(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                  std::vector<Stripe>& stripes, unsigned threads,
                                  const JpegStripeRows& rows, JpegBuffer& out,
                                  const JpegOptions& options, const JpegMetadata& metadata) {
  const join::ScanShape shape = join::ScanShapeOf(options);
  JpegOptions stripeOptions = options;
  stripeOptions.progressive = false;
  stripeOptions.optimize = false;
  const std::vector<join::ProgressiveScan> scans = join::StandardProgression(options);
  std::atomic<bool> broken{scans.empty()};
  join::ProgressiveCoder coder(shape, width, height, scans, stripes.size());
  const unsigned used = std::min<unsigned>(threads, static_cast<unsigned>(stripes.size()));
  sys::ParallelFor(stripes.size(), used, [&](std::size_t j) {
    Stripe& s = stripes[j];
    join::ProgressiveStripe blocks(coder, j, s.firstRow / shape.mcuHeight,
                                   (s.rowCount + shape.mcuHeight - 1) / shape.mcuHeight);
    JpegEncoder encoder(width, s.rowCount, format, s.stream, stripeOptions,
                        s.firstRow == 0 ? metadata : JpegMetadata{}, blocks);
    BlockSink sink(encoder, blocks);
    rows(s.firstRow, s.rowCount, sink);
    encoder.finish();
    if (!sink.coded || !blocks.code(true)) broken = true;
  });
  // The first stripe's stream holds the markers before its scan, and no codes.
  join::HuffmanTables tables;
  if (!broken && !join::ReadScanHeader(stripes[0].stream.data(), stripes[0].stream.size(), shape,
                                       stripes[0].scan, tables))
    broken = true;
  // The first stripe's markers up to its frame header, the frame header as a progressive one
  // of the whole picture's height, then the scans and the end marker.
  if (!broken) {
    const std::uint8_t* p = stripes[0].stream.data();
    const std::size_t frameAt = stripes[0].scan.sofHeightAt - 5;
    const std::size_t frameEnd = frameAt + 2 + (std::size_t{p[frameAt + 2]} << 8 | p[frameAt + 3]);
    out.clear();
    if (!out.reserveMore(frameEnd + 2))
      throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
    std::uint8_t* o = out.end();
    std::memcpy(o, p, frameEnd);
    o[frameAt + 1] = markers::kProgressiveFrame;
    o[frameAt + 5] = static_cast<std::uint8_t>(height >> 8);
    o[frameAt + 6] = static_cast<std::uint8_t>(height);
    out.grow(frameEnd);
    broken = !coder.finish(threads, out);
  }
  if (broken) {
    stripes.clear();
    return encodeWhole(width, height, format, options, metadata, rows, out);
  }
  if (!out.reserveMore(2))
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  out.end()[0] = markers::kPrefix;
  out.end()[1] = markers::kEndOfImage;
  out.grow(2);
  return JpegStripesPath::Joined;
}

// Tells the caller's JpegFinalBytes of the bytes of `out` up to `end` not told before.
class FinalBytes {
 public:
  explicit FinalBytes(JpegFinalBytes* final) : final_(final) {}
  void upTo(const std::uint8_t* out, std::uint64_t end) {
    if (final_ == nullptr || end <= told_) return;
    final_->take({out + told_, static_cast<std::size_t>(end - told_)});
    told_ = end;
  }
  // The picture is encoded again in one piece.
  void withdraw() {
    if (final_ != nullptr && told_ != 0) final_->withdraw();
    final_ = nullptr;
  }

 private:
  JpegFinalBytes* final_;
  std::uint64_t told_ = 0;
};

JpegStripesPath encodeStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                              unsigned stripeCount, unsigned threads, const JpegStripeRows& rows,
                              JpegBuffer& out, const JpegOptions& options,
                              const JpegMetadata& metadata, JpegFinalBytes* finalBytes) {
  const join::ScanShape shape = join::ScanShapeOf(options);
  const std::uint32_t mcuRows = (height + shape.mcuHeight - 1) / shape.mcuHeight;
  stripeCount = std::min<std::uint32_t>(stripeCount, mcuRows);
  // A picture too big for the encoder gets the encoder's own refusal, from the whole picture. A
  // progressive picture of one stripe is coded from its blocks all the same, in less time than
  // libjpeg's own progressive coding takes, and one with optimal tables is coded again, in less
  // time than libjpeg's pass that gathers the symbols from every block.
  if ((stripeCount <= 1 && !options.progressive && !options.optimize) ||
      width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return encodeWhole(width, height, format, options, metadata, rows, out);
  stripeCount = std::max(stripeCount, 1u);
  const unsigned used = std::min(threads == 0 ? 1u : threads, stripeCount);

  std::vector<Stripe> stripes(stripeCount);
  for (unsigned j = 0; j < stripeCount; ++j) {
    const std::uint32_t first =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * j / stripeCount);
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * (j + 1) / stripeCount);
    stripes[j].firstRow = first * shape.mcuHeight;
    stripes[j].rowCount = std::min(end * shape.mcuHeight, height) - stripes[j].firstRow;
  }

  if (options.progressive)
    return encodeProgressive(width, height, format, stripes, threads == 0 ? 1u : threads, rows, out,
                             options, metadata);

  // With optimal tables the stripes' symbols are kept and counted as their blocks are made;
  // the tables made from all the counts then code every stripe's symbols.
  const bool optimal = options.optimize;
  JpegOptions stripeOptions = options;
  stripeOptions.optimize = false;

  // Each stripe is laid out in the joined scan and its bytes written there as soon as every
  // stripe before it is encoded, by the thread that encoded the last of them: the threads done
  // with their stripes write while the last ones are still encoded, and the picture is joined
  // once its last stripe is written. Written after the encoding, side by side, the join of a
  // 12 MP picture kept two threads 0.4 ms longer than its last stripe, and its pages were
  // first touched by every thread at once. With optimal tables the stripes are only counted
  // here.
  std::vector<char> parsed(stripeCount, 0);
  // The streams of stripes written into the joined scan, which no later stripe reads, lent to
  // the stripes still to be encoded: their pages are touched already. With each stripe's stream
  // kept to the end, a 12 MP picture on two threads touched 120 pages more (of 980).
  FinalBytes told(finalBytes);
  std::mutex spareLock;
  std::vector<std::size_t> spare;  // stripes whose streams are free
  std::size_t released = 0;        // the stripes before this one gave theirs
  std::size_t laidOut = 0;         // stripes laid out
  bool broken = false;             // a stream this pass does not understand
  bool noRoom = false;             // the joined scan could not grow
  join::HuffmanTables tables;
  sys::ParallelFor(
      stripeCount, used,
      [&](std::size_t j) {
        Stripe& s = stripes[j];
        if (optimal) {
          parsed[j] = keepSymbols(s, width, format, stripeOptions, metadata, shape, rows) ? 1 : 0;
          return;
        }
        {
          const std::lock_guard<std::mutex> lock(spareLock);
          if (!spare.empty()) {
            s.stream.swap(stripes[spare.back()].stream);
            spare.pop_back();
            s.stream.clear();
          }
        }
        encodeStripe(s, width, format, stripeOptions, metadata, shape, rows);
        parsed[j] = join::ScanStripe(s, width, shape) ? 1 : 0;
      },
      [&](std::size_t j) {
        // In order, by the thread that encoded the last stripe before it, while the others go
        // on encoding.
        if (!parsed[j]) broken = true;
        if (optimal || broken || noRoom) return;
        join::StripeScan firstScan;
        if ((j == 0 && !join::ReadScanHeader(stripes[0].stream.data(), stripes[0].scan.headerBytes,
                                             shape, firstScan, tables)) ||
            !join::PlanStripe(stripes, j, shape, tables)) {
          broken = true;
          return;
        }
        ++laidOut;
        const Stripe& s = stripes[j];
        if (j == 0) {
          // The whole picture's header is the first stripe's with the picture's height. Room
          // is made at once for stripes as large as the first, where there is that much: the
          // room each stripe needs is made below in any case.
          const std::size_t headerBytes = s.scan.headerBytes;
          out.clear();
          if (!out.reserveMore(s.stream.size() / 8 * 9 * stripeCount) &&
              !out.reserveMore(headerBytes)) {
            noRoom = true;
            return;
          }
          std::memcpy(out.end(), s.stream.data(), headerBytes);
          out.end()[s.scan.sofHeightAt] = static_cast<std::uint8_t>(height >> 8);
          out.end()[s.scan.sofHeightAt + 1] = static_cast<std::uint8_t>(height);
          out.grow(headerBytes);
        }
        // The last one also writes the end marker after it.
        if (!out.reserveMore(static_cast<std::size_t>(join::MostStripeBytes(s)) + 2)) {
          noRoom = true;
          return;
        }
        std::uint64_t written = 0;
        if (!join::WriteStripe(stripes, j, out.end(), written)) {
          broken = true;
          return;
        }
        out.grow(static_cast<std::size_t>(written));
        // The bytes up to here are final: a later stripe writes from the byte its first bit
        // falls in, which none has written yet.
        told.upTo(out.data(), out.size());
        // A later stripe writes from the byte where its first bit falls, with the bits of the
        // stripes before it in that byte: those that end before it are read no more.
        const std::uint64_t from = (s.firstBit + s.bits) / 8 * 8;
        const std::lock_guard<std::mutex> lock(spareLock);
        for (; released <= j && stripes[released].firstBit + stripes[released].bits <= from;
             ++released)
          spare.push_back(released);
      });
  if (noRoom && !broken) throw sys::OutOfMemoryError("Out of memory while expanding memory stream");

  // With optimal tables the whole picture's header is the first stripe's with the picture's
  // height and their tables.
  std::vector<std::uint8_t> header;
  if (!broken && optimal) {
    join::StripeScan firstScan;
    join::HuffmanTables standard;
    std::vector<std::uint8_t> segments;
    broken = !join::ReadScanHeader(stripes[0].stream.data(), stripes[0].stream.size(), shape,
                                   firstScan, standard) ||
             firstScan.sofHeightAt > firstScan.tablesFrom ||
             !optimalTables(stripes, shape, segments, tables);
    broken = broken || !join::PlanRecodedStripes(stripes, shape, tables);
    if (!broken) {
      laidOut = stripeCount;
      stripes[0].scan.sofHeightAt = firstScan.sofHeightAt;
      const std::uint8_t* p = stripes[0].stream.data();
      header.assign(p, p + firstScan.tablesFrom);
      header.insert(header.end(), segments.begin(), segments.end());
      header.insert(header.end(), p + firstScan.tablesTo, p + firstScan.headerBytes);
    }
  }
  if (broken || laidOut != stripeCount) {
    // Streams this pass does not understand: not ours to join, so the picture is encoded again
    // in one piece.
    told.withdraw();
    stripes.clear();
    return encodeWhole(width, height, format, options, metadata, rows, out);
  }
  if (!optimal) {
    out.end()[0] = markers::kPrefix;
    out.end()[1] = markers::kEndOfImage;
    out.grow(2);
    return JpegStripesPath::Joined;
  }
  // The frame header comes before the tables, whatever their size.
  const std::size_t sofHeightAt = stripes[0].scan.sofHeightAt;
  header[sofHeightAt] = static_cast<std::uint8_t>(height >> 8);
  header[sofHeightAt + 1] = static_cast<std::uint8_t>(height);
  // Each stripe is coded on its own thread, and its bytes joined and written in order by the
  // thread that coded the last stripe before it, while the others go on coding: written once
  // the last stripe was coded, side by side, they kept the picture 0.5 ms longer. Room is made
  // for the most bytes the stripes can take; only the pages written are touched.
  std::uint64_t most = header.size() + 2;
  for (const Stripe& s : stripes) most += join::RecodedStripeMostBytes(s);
  out.clear();
  if (!out.reserveMore(static_cast<std::size_t>(most)))
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  std::uint8_t* o = out.end();
  std::memcpy(o, header.data(), header.size());
  join::RecodedJoin joined;
  joined.at = header.size();
  std::vector<char> recoded(stripeCount, 0);
  sys::ParallelFor(
      stripeCount, used,
      [&](std::size_t j) { recoded[j] = join::RecodeStripe(stripes, j, shape, tables) ? 1 : 0; },
      [&](std::size_t j) {
        if (!recoded[j]) broken = true;
        if (broken) return;
        join::JoinRecodedStripe(stripes[j], joined);
        join::WriteRecodedStripe(stripes[j], o + stripes[j].outOffset);
        told.upTo(o, stripes[j].outOffset + stripes[j].outBytes);
      });
  if (broken) {
    told.withdraw();
    stripes.clear();
    return encodeWhole(width, height, format, options, metadata, rows, out);
  }
  o[joined.at] = markers::kPrefix;
  o[joined.at + 1] = markers::kEndOfImage;
  out.grow(static_cast<std::size_t>(joined.at) + 2);
  return JpegStripesPath::Joined;
}

}  // namespace

void EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                       unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                       JpegBuffer& out, int quality) {
  EncodeJpegStripes(width, height, format, stripes, threads, rows, out,
                    JpegOptions{.quality = quality});
}

JpegStripesPath EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                  unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                                  JpegBuffer& out, const JpegOptions& options,
                                  const JpegMetadata& metadata, JpegFinalBytes* finalBytes) {
  return sys::OrOutOfMemory([&] {
    return encodeStripes(width, height, format, stripes, threads, rows, out, options, metadata,
                         finalBytes);
  });
}

}  // namespace graphics
