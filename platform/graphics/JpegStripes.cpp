// Stripes of one picture encoded side by side and joined into one baseline scan.
//
// Every stripe is a complete JPEG stream of its own (libjpeg's public interface gives no way to
// start a scan with other DC predictions or at another bit), so the join works on the streams:
// one pass over each stripe's codes, on the stripe's own thread, finds how many bits its scan
// holds and the DC values it ends with; then the joined scan is written, each stripe's part by
// its own thread into its place in the output.

#include "platform/graphics/JpegStripes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegMarkers.h"
#include "platform/graphics/JpegScanReader.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Thread.h"

namespace graphics {

namespace {

// The calling thread and up to wanted - 1 more, kept for the phases of one picture. The
// helpers are started once the first job is posted, so each sets to work as soon as it runs;
// one the system will not give leaves its share to the others.
class Team {
 public:
  explicit Team(unsigned wanted) {
    // A slot for every helper first: keeping a started one must not fail. Slot 0 stands for
    // the calling thread and stays empty.
    try {
      slots_.resize(std::max(wanted, 1u));
    } catch (const std::bad_alloc&) {
      slots_.clear();
    }
  }
  ~Team() {
    {
      std::unique_lock lock(mutex_);
      // Every start under way ends before the slots are touched.
      idle_.wait(lock, [&] { return starting_ == 0; });
      stop_ = true;
    }
    wake_.notify_all();
    slots_.clear();  // joins
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Runs job(i) for every i below n on the team, the caller included, and returns when all are
  // done. After an error the items not yet begun are skipped, and the first error is thrown.
  void forEach(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
      std::unique_lock lock(mutex_);
      // A helper still inside the last round reads its fields: let it leave first.
      idle_.wait(lock, [&] { return active_ == 0; });
      job_ = &job;
      count_ = n;
      next_.store(0);
      done_ = 0;
      failed_.store(false);
      failure_ = nullptr;
      ++round_;
    }
    wake_.notify_all();
    if (!started_) {
      started_ = true;
      {
        std::lock_guard lock(mutex_);
        ++starting_;
      }
      startFrom(0);
    }
    take();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return done_ == count_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Thread k of the team starts threads 2k + 1 and 2k + 2: the team grows as a tree, so that
  // the system's thread starts, one after another on each thread, are few on any one path (four
  // for fifteen threads, not fourteen). A thread that will not start leaves out its subtree.
  void startFrom(std::size_t k) {
    for (std::size_t c = 2 * k + 1; c <= 2 * k + 2 && c < slots_.size(); ++c) {
      {
        std::lock_guard lock(mutex_);
        ++starting_;  // the child counts it down once it has started its own
      }
      slots_[c] = sys::TryStartThread([this, c] {
        startFrom(c);
        serve();
      });
      if (!slots_[c]) {
        std::lock_guard lock(mutex_);
        --starting_;  // fewer hands, not a failure
      }
    }
    std::lock_guard lock(mutex_);
    --starting_;
    idle_.notify_all();
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      ++active_;
      lock.unlock();
      take();
      lock.lock();
      --active_;
      idle_.notify_all();
    }
  }

  void take() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_) return;
      if (!failed_.load()) {
        try {
          (*job_)(i);
        } catch (...) {
          std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
          failed_.store(true);
        }
      }
      std::lock_guard lock(mutex_);
      if (++done_ == count_) idle_.notify_all();
    }
  }

  std::vector<std::optional<sys::Thread>> slots_;  // each written by the thread that starts it
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  bool stop_ = false;
  std::uint64_t round_ = 0;
  unsigned active_ = 0;
  unsigned starting_ = 0;  // threads still starting others, the caller among them
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0, done_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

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

// Hands a stripe's rows to its encoder, keeping the pixels of its last MCU.
class StripeSink final : public JpegStripeSink {
 public:
  StripeSink(JpegEncoder& encoder, Stripe& stripe, std::uint32_t width, JpegRowFormat format)
      : encoder_(encoder), rows_(stripe.lastMcuRows) {
    const std::uint32_t pixelBytes = BytesPerPixel(format);
    const std::uint32_t firstColumn = (width - 1) / kJpegMcuColumns * kJpegMcuColumns;
    keepFrom_ = (stripe.rowCount - 1) / kJpegStripeRows * kJpegStripeRows;
    keepTo_ = stripe.rowCount;
    offset_ = std::size_t{firstColumn} * pixelBytes;
    keep_ = std::size_t{width - firstColumn} * pixelBytes;
    rows_.resize(keep_ * (stripe.rowCount - keepFrom_));
  }
  void writeRow(const std::uint8_t* row) override {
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

// The stripe encoded, and its last MCU on its own.
void encodeStripe(Stripe& s, std::uint32_t width, JpegRowFormat format, int quality,
                  const JpegStripeRows& rows) {
  {
    JpegEncoder encoder(width, s.rowCount, format, s.stream, quality);
    StripeSink sink(encoder, s, width, format);
    rows(s.firstRow, s.rowCount, sink);
    encoder.finish();
  }
  const std::uint32_t lastWidth = width - (width - 1) / kJpegMcuColumns * kJpegMcuColumns;
  const std::uint32_t lastHeight =
      s.rowCount - (s.rowCount - 1) / kJpegStripeRows * kJpegStripeRows;
  const std::size_t rowBytes = s.lastMcuRows.size() / lastHeight;
  JpegEncoder encoder(lastWidth, lastHeight, format, s.lastMcu, quality);
  for (std::uint32_t y = 0; y < lastHeight; ++y)
    encoder.writeRow(s.lastMcuRows.data() + y * rowBytes);
  encoder.finish();
}

// Hands rows to an encoder as they come.
class EncoderSink final : public JpegStripeSink {
 public:
  explicit EncoderSink(JpegEncoder& encoder) : encoder_(encoder) {}
  void writeRow(const std::uint8_t* row) override { encoder_.writeRow(row); }

 private:
  JpegEncoder& encoder_;
};

void encodeWhole(std::uint32_t width, std::uint32_t height, JpegRowFormat format, int quality,
                 const JpegStripeRows& rows, JpegBuffer& out) {
  JpegEncoder encoder(width, height, format, out, quality);
  EncoderSink sink(encoder);
  rows(0, height, sink);
  encoder.finish();
}

}  // namespace

StripePlan PlanStripes(std::uint32_t width, std::uint32_t height, unsigned threads) {
  // A picture the encoder refuses gets its refusal from the one-thread encoder, before any
  // reader is made for it.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return {};
  const std::uint64_t byPixels = std::uint64_t{width} * height / kMinStripePixels;
  const std::uint64_t byRows = (std::uint64_t{height} + kJpegStripeRows - 1) / kJpegStripeRows;
  const auto used = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({threads, byPixels, byRows})));
  if (used <= 1) return {};
  const std::uint64_t each =
      std::min<std::uint64_t>({kStripesPerThread, byPixels / used, byRows / used});
  return {used, used * static_cast<unsigned>(std::max<std::uint64_t>(each, 1))};
}

namespace {

void encodeStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                   unsigned stripeCount, unsigned threads, const JpegStripeRows& rows,
                   JpegBuffer& out, int quality) {
  const std::uint32_t mcuRows = (height + kJpegStripeRows - 1) / kJpegStripeRows;
  stripeCount = std::min<std::uint32_t>(stripeCount, mcuRows);
  // A picture too big for the encoder gets the encoder's own refusal, from the whole picture.
  if (stripeCount <= 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    encodeWhole(width, height, format, quality, rows, out);
    return;
  }
  Team team(std::min(threads == 0 ? 1u : threads, stripeCount));

  std::vector<Stripe> stripes(stripeCount);
  for (unsigned j = 0; j < stripeCount; ++j) {
    const std::uint32_t first =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * j / stripeCount);
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::uint64_t{mcuRows} * (j + 1) / stripeCount);
    stripes[j].firstRow = first * kJpegStripeRows;
    stripes[j].rowCount = std::min(end * kJpegStripeRows, height) - stripes[j].firstRow;
  }

  // Each stripe is laid out in the joined scan and its bytes there are counted as soon as every
  // stripe before it is encoded, by the thread that encoded the last of them: the threads done
  // with their stripes count while the last ones are still encoded, and each stripe then writes
  // its bytes straight to their place.
  std::mutex chainMutex;
  std::vector<char> encoded(stripeCount, 0);
  std::size_t laidOut = 0;  // stripes laid out, all before the first not yet encoded
  bool broken = false;      // a stream this pass does not understand
  join::HuffmanTables tables;
  team.forEach(stripeCount, [&](std::size_t j) {
    Stripe& s = stripes[j];
    encodeStripe(s, width, format, quality, rows);
    const bool parsed = join::ScanStripe(s, width);
    std::size_t from = 0, to = 0;
    {
      std::lock_guard lock(chainMutex);
      encoded[j] = parsed ? 1 : 0;
      if (!parsed) broken = true;
      from = laidOut;
      while (!broken && laidOut < stripeCount && encoded[laidOut]) {
        join::StripeScan firstScan;
        if ((laidOut == 0 &&
             !join::ReadScanHeader(stripes[0].stream.data(), stripes[0].scan.headerBytes, firstScan,
                                   tables)) ||
            !join::PlanStripe(stripes, laidOut, tables)) {
          broken = true;
          break;
        }
        ++laidOut;
      }
      to = laidOut;
    }
    for (std::size_t k = from; k < to; ++k)
      stripes[k].outBytes = join::CountStripeBytes(stripes, k);
  });
  if (broken || laidOut != stripeCount) {
    // Streams this pass does not understand: not ours to join, so the picture is encoded again
    // in one piece.
    stripes.clear();
    encodeWhole(width, height, format, quality, rows, out);
    return;
  }

  // The whole picture's header is the first stripe's with the picture's height.
  const std::size_t headerBytes = stripes[0].scan.headerBytes;
  std::vector<std::uint8_t> header(stripes[0].stream.data(),
                                   stripes[0].stream.data() + headerBytes);
  header[stripes[0].scan.sofHeightAt] = static_cast<std::uint8_t>(height >> 8);
  header[stripes[0].scan.sofHeightAt + 1] = static_cast<std::uint8_t>(height);
  std::uint64_t total = headerBytes;
  for (Stripe& s : stripes) {
    s.outOffset = total;
    total += s.outBytes;
  }
  out.clear();
  if (!out.reserveMore(static_cast<std::size_t>(total) + 2))
    throw sys::OutOfMemoryError("Out of memory while expanding memory stream");
  std::uint8_t* o = out.end();
  std::memcpy(o, header.data(), headerBytes);
  team.forEach(stripeCount,
               [&](std::size_t j) { join::WriteStripe(stripes, j, o + stripes[j].outOffset); });
  o[total] = markers::kPrefix;
  o[total + 1] = markers::kEndOfImage;
  out.grow(static_cast<std::size_t>(total) + 2);
}

}  // namespace

void EncodeJpegStripes(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                       unsigned stripes, unsigned threads, const JpegStripeRows& rows,
                       JpegBuffer& out, int quality) {
  sys::OrOutOfMemory(
      [&] { encodeStripes(width, height, format, stripes, threads, rows, out, quality); });
}

}  // namespace graphics
