#include "conversion/EncodeBmp.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/graphics/BmpReader.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Thread.h"

namespace conversion {

namespace {

using graphics::BmpReader;

// Reading ahead, the reader's thread may be this many strips of rows ahead of the encoder.
constexpr std::size_t kAheadStrips = 4;
// Strips read ahead hold about this many bytes of rows: small enough that the encoder starts
// soon, large enough that the threads seldom wait for each other.
constexpr std::uint64_t kAheadStripBytes = 256 * 1024;

// The rows handed across, kept from file to file on the encoder's thread.
thread_local std::vector<std::uint8_t> aheadRows;

// The rows are read and decoded on a second thread, a few strips ahead of the encoder, which
// takes them in order and makes their pixels: what crosses between the cores is the smaller
// stored row (one index a pixel for run-length data). An error on either side stops both; the
// reader's goes up from here. Returns false, having done nothing, when no thread could be started.
bool encodeReadingAhead(const BmpReader& reader, graphics::JpegEncoder& encoder) {
  const std::uint32_t height = reader.height();
  const std::uint64_t storedBytes = reader.storedRowBytes();
  const auto perStrip = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      kAheadStripBytes / std::max<std::uint64_t>(storedBytes, 1), 1, height));
  const std::uint64_t strips = (std::uint64_t{height} + perStrip - 1) / perStrip;
  if (strips < 2) return false;
  const std::uint64_t stripBytes = storedBytes * perStrip;
  sys::OrOutOfMemory([&] {
    const std::uint64_t want = stripBytes * kAheadStrips + reader.rowBytes();
    if (aheadRows.size() < want) aheadRows.resize(static_cast<std::size_t>(want));
  });
  std::uint8_t* ring = aheadRows.data();
  std::uint8_t* made = ring + stripBytes * kAheadStrips;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t ready = 0, taken = 0;  // strips made; strips the encoder is done with
  bool stop = false;
  std::exception_ptr failure;

  // Made here, the cursor takes this thread's buffers, which the reader's index pass has just
  // used and given back.
  auto rows = reader.rows(0, height);
  auto body = [&] {
    try {
      for (std::uint64_t s = 0; s < strips; ++s) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || s - taken < kAheadStrips; });
          if (stop) return;
        }
        std::uint8_t* strip = ring + (s % kAheadStrips) * stripBytes;
        for (std::uint32_t i = 0; i < perStrip; ++i) {
          const std::uint8_t* row = rows.nextStored();
          if (row == nullptr) break;
          std::memcpy(strip + i * storedBytes, row, static_cast<std::size_t>(storedBytes));
        }
        std::lock_guard lock(mutex);
        ready = s + 1;
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      failure = std::current_exception();
      changed.notify_all();
    }
  };
  std::optional<sys::Thread> thread = sys::TryStartThread(body);
  if (!thread) return false;
  // However the encoder leaves, the reader is stopped and waited for.
  struct Join {
    sys::Thread& thread;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      thread.join();
    }
  } join{*thread, mutex, changed, stop};

  for (std::uint64_t s = 0; s < strips; ++s) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready > s || failure; });
      if (ready <= s) std::rethrow_exception(failure);
    }
    const std::uint8_t* strip = ring + (s % kAheadStrips) * stripBytes;
    const std::uint64_t n = std::min<std::uint64_t>(perStrip, height - s * perStrip);
    for (std::uint64_t i = 0; i < n; ++i) {
      encoder.writeRow(reader.makeRow(strip + i * storedBytes, made));
    }
    std::lock_guard lock(mutex);
    taken = s + 1;
    changed.notify_all();
  }
  return true;
}

// How much of the file each stripe's thread reads at a time.
constexpr std::uint64_t kStripeReadBytes = 128 * 1024;

EncodePath encode(graphics::BmpInput input, const EncodeOptions& options, ReadAhead readAhead,
                  unsigned threads, graphics::JpegBuffer& out) {
  out.clear();
  const graphics::BmpLayout layout = graphics::ReadBmpLayout(input);
  if (layout.empty()) return EncodePath::OneThread;
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  const graphics::StripePlan plan =
      StripesTake(options) ? graphics::PlanStripes(width, height, threads) : graphics::StripePlan{};
  std::vector<std::uint8_t> profile;
  graphics::JpegMetadata metadata;
  if (options.keepMetadata) {
    profile = graphics::ReadBmpIccProfile(layout, input);
    metadata.iccProfile = profile;
    metadata.xDensity = DotsPerInch(layout.xPelsPerMeter);
    metadata.yDensity = DotsPerInch(layout.yPelsPerMeter);
  }
  if (plan.threads > 1) {
    // Each stripe's thread reads its own rows, through a cursor of its own on the one reader.
    // A picture too big for the encoder is never cut: it meets the encoder's refusal below.
    const BmpReader reader(layout, input, plan.threads);
    const graphics::JpegStripesPath path = graphics::EncodeJpegStripes(
        width, height, reader.format(), plan.stripes, plan.threads,
        [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& encoder) {
          // A cursor reads up to half a megabyte of uncompressed rows at a time; with a stripe
          // on every core, ranges of fewer rows keep each thread's strip small (its buffers
          // serve the next range). Run-length rows are read through one cursor, whose window
          // is loaded once.
          const auto range =
              layout.runLength()
                  ? count
                  : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                        kStripeReadBytes / std::max<std::uint64_t>(layout.rowBytes, 1), 1, count));
          for (std::uint32_t y = first; y < first + count; y += range) {
            auto rows = reader.rows(y, std::min(range, first + count - y));
            while (const std::uint8_t* row = rows.next()) encoder.writeRow(row);
          }
        },
        out, options.jpeg, metadata);
    return path == graphics::JpegStripesPath::Joined ? EncodePath::Stripes : EncodePath::OneThread;
  }
  // The encoder first: a picture too big for it fails before any pixel is read, and so the
  // reader only meets sizes the encoder takes.
  graphics::JpegEncoder encoder(static_cast<std::uint32_t>(layout.width),
                                static_cast<std::uint32_t>(layout.height),
                                BmpReader::FormatOf(layout), out, options.jpeg, metadata);
  const BmpReader reader(layout, input);
  // Decoding run-length rows is work enough to be worth a core of its own; uncompressed rows
  // are read on the encoder's thread, where a second thread bought nothing.
  const bool ahead = readAhead == ReadAhead::On && layout.runLength();
  if (!ahead || !encodeReadingAhead(reader, encoder)) {
    auto rows = reader.rows(0, reader.height());
    while (const std::uint8_t* row = rows.next()) encoder.writeRow(row);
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

bool StripesTake(const EncodeOptions& options) {
  return graphics::JpegStripesTake(options.jpeg);
}

EncodePath EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, ReadAhead readAhead, unsigned threads) {
  return encode(source, options, readAhead, threads, out);
}

EncodePath EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out,
                     const EncodeOptions& options, ReadAhead readAhead, unsigned threads) {
  return encode(source, options, readAhead, threads, out);
}

void EncodeBmp(const sys::InputFile& source, graphics::JpegBuffer& out, ReadAhead readAhead,
               int quality, unsigned threads) {
  encode(source, EncodeOptions{.jpeg = {.quality = quality}}, readAhead, threads, out);
}

void EncodeBmp(std::span<const std::uint8_t> source, graphics::JpegBuffer& out, ReadAhead readAhead,
               int quality, unsigned threads) {
  encode(source, EncodeOptions{.jpeg = {.quality = quality}}, readAhead, threads, out);
}

}  // namespace conversion
