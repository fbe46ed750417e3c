#include "conversion/EncodeBmp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/graphics/BmpReader.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"

namespace conversion {

namespace {

using graphics::BmpReader;

// How much of the file each stripe's thread reads at a time.
constexpr std::uint64_t kStripeReadBytes = 128 * 1024;

EncodePath encode(graphics::BmpInput input, const EncodeOptions& options, unsigned threads,
                  graphics::JpegBuffer& out, graphics::JpegFinalBytes* finalBytes = nullptr) {
  out.clear();
  sys::ThrowIfStopped();
  const graphics::BmpLayout layout = graphics::ReadBmpLayout(input);
  if (layout.empty()) return EncodePath::OneThread;
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  const graphics::StripePlan plan = graphics::PlanStripes(width, height, threads);
  std::vector<std::uint8_t> profile;
  graphics::JpegMetadata metadata;
  if (options.keepMetadata) {
    profile = graphics::ReadBmpIccProfile(layout, input);
    metadata.iccProfile = profile;
    metadata.xDensity = DotsPerInch(layout.xPelsPerMeter);
    metadata.yDensity = DotsPerInch(layout.yPelsPerMeter);
  }
  // A progressive file goes through the stripes on one thread too: its scans are coded from a
  // baseline encode in less time than libjpeg's own progressive coding takes (0.6 of it for a
  // 12 MP file here). So does a file with optimal tables: its baseline codes counted and coded
  // again take less than libjpeg's own pass that gathers the symbols from every block (0.8 of
  // it for a 640 x 480 file).
  if (plan.threads > 1 || options.jpeg.progressive || options.jpeg.optimize) {
    // Each stripe's thread reads its own rows, through a cursor of its own on the one reader.
    // A picture too big for the encoder is never cut: it meets the encoder's refusal below.
    const BmpReader reader(layout, input, plan.threads);
    const graphics::JpegStripesPath path = graphics::EncodeJpegStripes(
        width, height, reader.format(), plan.stripes, plan.threads,
        [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& encoder) {
          // A cursor reads up to half a megabyte of uncompressed rows at a time; with a stripe
          // on every core, ranges of fewer rows keep each thread's strip small (its buffers
          // serve the next range). Run-length rows are read through one cursor, whose window
          // is loaded once, and so are the rows of one stripe alone, as one encoder reads them.
          const auto range =
              layout.runLength() || plan.threads == 1
                  ? count
                  : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                        kStripeReadBytes / std::max<std::uint64_t>(layout.rowBytes, 1), 1, count));
          for (std::uint32_t y = first; y < first + count; y += range) {
            auto rows = reader.rows(y, std::min(range, first + count - y));
            while (const std::uint8_t* row = rows.next()) encoder.writeRow(row);
          }
        },
        out, options.jpeg, metadata, finalBytes);
    return path == graphics::JpegStripesPath::Joined ? EncodePath::Stripes : EncodePath::OneThread;
  }
  // The encoder first: a picture too big for it fails before any pixel is read, and so the
  // reader only meets sizes the encoder takes.
  graphics::JpegEncoder encoder(static_cast<std::uint32_t>(layout.width),
                                static_cast<std::uint32_t>(layout.height),
                                BmpReader::FormatOf(layout), out, options.jpeg, metadata);
  const BmpReader reader(layout, input);
  auto rows = reader.rows(0, reader.height());
  // A failure in an earlier file stops the run: a later picture stops within a row of MCUs.
  for (std::uint32_t y = 0; const std::uint8_t* row = rows.next(); ++y) {
    if (y % graphics::kJpegStripeRows == 0) sys::ThrowIfStopped();
    encoder.writeRow(row);
  }
  encoder.finish();
  return EncodePath::OneThread;
}

}  // namespace

std::uint16_t DotsPerInch(std::int32_t pelsPerMeter) {
  if (pelsPerMeter <= 0) return 0;
  // An inch is 0.0254 m: 11,811 pixels a metre are 300 dots an inch.
  const std::uint64_t dpi =
      (std::uint64_t{static_cast<std::uint32_t>(pelsPerMeter)} * 254 + 5000) / 10000;
  return dpi > 0xFFFF ? 0 : static_cast<std::uint16_t>(dpi);
}

EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads) {
  return encode(source, options, threads, out);
}

EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads,
                     graphics::JpegFinalBytes* finalBytes) {
  return encode(source, options, threads, out, finalBytes);
}

EncodePath EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, unsigned threads) {
  return encode(source, options, threads, out);
}

EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out, int quality,
                     unsigned threads) {
  return encode(source, EncodeOptions{.jpeg = {.quality = quality}}, threads, out);
}

EncodePath EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out, int quality,
                     unsigned threads) {
  return encode(source, EncodeOptions{.jpeg = {.quality = quality}}, threads, out);
}

}  // namespace conversion
