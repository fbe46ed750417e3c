#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegJoin.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Parallel.h"
#include "support/PpmOracle.h"

namespace {

using graphics::EncodeJpegStripes;
using graphics::JpegBuffer;
using graphics::JpegEncoder;
using graphics::JpegRowFormat;
using graphics::JpegStripeSink;

// Pictures that stress the joins: noise gives long codes and many 0xFF bytes, bands that change
// colour at every MCU row give the largest DC jumps across a stripe's first blocks, and a
// gradient gives small steady differences.
enum class Content { Noise, Bands, Gradient };

std::uint8_t sample(Content content, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  switch (content) {
    case Content::Noise: {
      std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 12;
      return static_cast<std::uint8_t>(h);
    }
    case Content::Bands:
      return static_cast<std::uint8_t>(((y / 16) % 2 == 0 ? 0 : 255) ^ (c * 85 * ((y / 32) % 3)));
    case Content::Gradient:
      return static_cast<std::uint8_t>(x * 3 + y * 5 + c * 60);
  }
  return 0;
}

std::uint32_t bytesPerPixel(JpegRowFormat format) {
  return format == JpegRowFormat::Bgrx || format == JpegRowFormat::Rgbx ? 4 : 3;
}

// Row y of the picture laid out as the format wants it; the fourth byte is junk on purpose.
void makeRow(Content content, std::uint32_t width, std::uint32_t y, JpegRowFormat format,
             std::uint8_t* row) {
  const std::uint32_t n = bytesPerPixel(format);
  const bool bgr = format == JpegRowFormat::Bgr || format == JpegRowFormat::Bgrx;
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + std::size_t{x} * n;
    for (std::uint32_t c = 0; c < 3; ++c) p[bgr ? 2 - c : c] = sample(content, x, y, c);
    if (n == 4) p[3] = static_cast<std::uint8_t>(x * 37 + y);
  }
}

graphics::JpegStripeRows rowsOf(Content content, std::uint32_t width, JpegRowFormat format) {
  return [=](std::uint32_t first, std::uint32_t count, JpegStripeSink& sink) {
    std::vector<std::uint8_t> row(std::size_t{width} * bytesPerPixel(format));
    for (std::uint32_t y = first; y < first + count; ++y) {
      makeRow(content, width, y, format, row.data());
      sink.writeRow(row.data());
    }
  };
}

std::vector<std::uint8_t> oneThreadWith(std::uint32_t width, std::uint32_t height,
                                        JpegRowFormat format, Content content,
                                        const graphics::JpegOptions& options,
                                        const graphics::JpegMetadata& metadata = {}) {
  JpegBuffer out;
  JpegEncoder encoder(width, height, format, out, options, metadata);
  std::vector<std::uint8_t> row(std::size_t{width} * bytesPerPixel(format));
  for (std::uint32_t y = 0; y < height; ++y) {
    makeRow(content, width, y, format, row.data());
    encoder.writeRow(row.data());
  }
  encoder.finish();
  return {out.data(), out.data() + out.size()};
}

std::vector<std::uint8_t> oneThread(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                    Content content, int quality = 70) {
  return oneThreadWith(width, height, format, content, graphics::JpegOptions{.quality = quality});
}

std::vector<std::uint8_t> striped(std::uint32_t width, std::uint32_t height, JpegRowFormat format,
                                  Content content, unsigned stripes, unsigned threads,
                                  int quality = 70) {
  JpegBuffer out;
  EncodeJpegStripes(width, height, format, stripes, threads, rowsOf(content, width, format), out,
                    quality);
  return {out.data(), out.data() + out.size()};
}

constexpr JpegRowFormat kFormats[] = {JpegRowFormat::Rgb, JpegRowFormat::Bgr, JpegRowFormat::Bgrx,
                                      JpegRowFormat::Rgbx};
constexpr Content kContents[] = {Content::Noise, Content::Bands, Content::Gradient};

// Every width and height up to 40: partial MCUs at the right and at the bottom, stripes of one
// MCU row, a last stripe of a single row.
TEST(JpegStripes, EverySmallSizeGivesTheOneThreadStream) {
  for (JpegRowFormat format : kFormats) {
    for (std::uint32_t width = 1; width <= 40; ++width) {
      for (std::uint32_t height = 1; height <= 40; ++height) {
        const Content content = kContents[(width + height) % 3];
        const std::vector<std::uint8_t> expected = oneThread(width, height, format, content);
        for (unsigned stripes = 2; stripes <= 3; ++stripes) {
          ASSERT_EQ(striped(width, height, format, content, stripes, stripes), expected)
              << width << " x " << height << ", format " << static_cast<int>(format) << ", "
              << stripes << " stripes";
        }
      }
    }
  }
}

struct LargeCase {
  std::uint32_t width, height;
};

std::vector<std::uint8_t> stripedWith(std::uint32_t width, std::uint32_t height,
                                      JpegRowFormat format, Content content, unsigned stripes,
                                      unsigned threads, const graphics::JpegOptions& options,
                                      graphics::JpegStripesPath& path,
                                      const graphics::JpegMetadata& metadata = {}) {
  JpegBuffer out;
  path = EncodeJpegStripes(width, height, format, stripes, threads, rowsOf(content, width, format),
                           out, options, metadata);
  return {out.data(), out.data() + out.size()};
}

// Every option: the stream of one encoder with those options, and joined from stripes wherever
// the picture has more than one MCU row for them (a progressive one, and one with optimal
// tables, always). Every size up to 24 square meets partial MCUs of every shape.
TEST(JpegStripes, EveryOptionGivesTheOneThreadStreamJoined) {
  const graphics::JpegMetadata none;
  std::size_t k = 0;
  for (const graphics::JpegOptions& options : testsupport::EveryJpegOptions({70, 100})) {
    const std::uint32_t mcuHeight =
        options.grayscale || options.sampling != graphics::JpegSampling::Half ? 8 : 16;
    auto check = [&](std::uint32_t width, std::uint32_t height, unsigned stripes,
                     unsigned threads) {
      const JpegRowFormat format = kFormats[k % std::size(kFormats)];
      const Content content = kContents[k++ % std::size(kContents)];
      graphics::JpegStripesPath path{};
      const auto ours =
          stripedWith(width, height, format, content, stripes, threads, options, path, none);
      // A progressive file's scans are coded from the blocks of even one stripe, and a scan
      // with optimal tables is coded again.
      const bool joined =
          options.progressive || options.optimize || (height + mcuHeight - 1) / mcuHeight >= 2;
      ASSERT_EQ(ours, oneThreadWith(width, height, format, content, options))
          << width << " x " << height << ", " << testsupport::DescribeJpegOptions(options) << ", "
          << stripes << " stripes";
      ASSERT_EQ(path, joined ? graphics::JpegStripesPath::Joined : graphics::JpegStripesPath::Whole)
          << width << " x " << height << ", " << testsupport::DescribeJpegOptions(options);
    };
    for (std::uint32_t width = 1; width <= 24; ++width)
      for (std::uint32_t height = 1; height <= 24; ++height) check(width, height, 3, 2);
    for (const LargeCase& c : {LargeCase{1, 300}, LargeCase{333, 257}, LargeCase{1001, 161}})
      for (const unsigned stripes : {2u, 7u, 16u}) check(c.width, c.height, stripes, 4);
  }
}

// A flat picture's progressive bands are end-of-band runs alone, longer than one run's 32,767
// blocks, and its refinements pile up correction bits past the most that wait with a run:
// where libjpeg forces a run out is where the scans coded from the stripes' blocks do. Each
// scan is coded in parts, whose runs and waiting bits carry from one part to the next.
TEST(JpegStripes, ProgressiveRunsLongerThanTheirLimitAreCutWhereLibjpegCutsThem) {
  const struct {
    Content content;
    std::uint32_t width, height;
  } cases[] = {{Content::Gradient, 1600, 1400},
               {Content::Bands, 1500, 1500},
               {Content::Noise, 1024, 768},
               {Content::Gradient, 700, 1100}};
  for (const auto& c : cases) {
    for (const graphics::JpegOptions& options :
         {graphics::JpegOptions{.quality = 20, .progressive = true},
          graphics::JpegOptions{.quality = 95, .progressive = true, .grayscale = true}}) {
      graphics::JpegStripesPath path{};
      EXPECT_EQ(stripedWith(c.width, c.height, JpegRowFormat::Rgb, c.content, 6, 3, options, path),
                oneThreadWith(c.width, c.height, JpegRowFormat::Rgb, c.content, options))
          << c.width << " x " << c.height << ", " << testsupport::DescribeJpegOptions(options);
      EXPECT_EQ(path, graphics::JpegStripesPath::Joined);
    }
  }
}

// The profile and the density are the first stripe's, which the joined stream's header is.
TEST(JpegStripes, MetadataIsTheJoinedStreamsAsTheOneThreadStreams) {
  std::vector<std::uint8_t> profile(70000);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 31);
  graphics::JpegMetadata metadata;
  metadata.iccProfile = profile;
  metadata.xDensity = 300;
  metadata.yDensity = 150;
  for (const graphics::JpegOptions& options :
       {graphics::JpegOptions{}, graphics::JpegOptions{.optimize = true, .grayscale = true},
        graphics::JpegOptions{.progressive = true}}) {
    graphics::JpegStripesPath path{};
    EXPECT_EQ(
        stripedWith(333, 257, JpegRowFormat::Bgr, Content::Noise, 5, 3, options, path, metadata),
        oneThreadWith(333, 257, JpegRowFormat::Bgr, Content::Noise, options, metadata))
        << testsupport::DescribeJpegOptions(options);
    EXPECT_EQ(path, graphics::JpegStripesPath::Joined);
  }
}

// Odd sizes with many MCU rows, at every stripe count up to 16, on as many threads and on the
// calling thread alone.
TEST(JpegStripes, LargeOddSizesGiveTheOneThreadStreamAtEveryStripeCount) {
  const LargeCase cases[] = {{1, 300}, {17, 263}, {333, 257}, {1001, 161}, {4001, 35}, {97, 1023}};
  for (const LargeCase& c : cases) {
    for (JpegRowFormat format : kFormats) {
      for (Content content : kContents) {
        const std::vector<std::uint8_t> expected = oneThread(c.width, c.height, format, content);
        for (unsigned stripes = 1; stripes <= 16; ++stripes) {
          for (unsigned threads : {stripes, 1u, 3u}) {
            ASSERT_EQ(striped(c.width, c.height, format, content, stripes, threads), expected)
                << c.width << " x " << c.height << ", format " << static_cast<int>(format)
                << ", content " << static_cast<int>(content) << ", " << stripes << " stripes on "
                << threads << " threads";
          }
        }
      }
    }
  }
}

// Other qualities scale the quantisation tables: at 100 every divisor is 1 and the DC
// differences coded again at the joins take their largest categories.
TEST(JpegStripes, EveryQualityGivesTheOneThreadStream) {
  for (int quality : {1, 10, 50, 70, 90, 100}) {
    for (Content content : kContents) {
      for (const LargeCase& c : {LargeCase{333, 257}, LargeCase{40, 97}}) {
        const std::vector<std::uint8_t> expected =
            oneThread(c.width, c.height, JpegRowFormat::Bgr, content, quality);
        for (unsigned stripes : {2u, 5u, 16u}) {
          ASSERT_EQ(
              striped(c.width, c.height, JpegRowFormat::Bgr, content, stripes, stripes, quality),
              expected)
              << c.width << " x " << c.height << " at quality " << quality << ", content "
              << static_cast<int>(content) << ", " << stripes << " stripes";
        }
      }
    }
  }
}

TEST(JpegStripes, EachStripeAsksForItsOwnRowsOnce) {
  std::atomic<std::uint64_t> asked{0};
  std::vector<std::atomic<int>> seen(100);
  JpegBuffer out;
  EncodeJpegStripes(
      20, 100, JpegRowFormat::Rgb, 4, 4,
      [&](std::uint32_t first, std::uint32_t count, JpegStripeSink& sink) {
        EXPECT_EQ(first % graphics::kJpegStripeRows, 0u);
        asked += count;
        std::vector<std::uint8_t> row(60);
        for (std::uint32_t y = first; y < first + count; ++y) {
          ++seen[y];
          makeRow(Content::Noise, 20, y, JpegRowFormat::Rgb, row.data());
          sink.writeRow(row.data());
        }
      },
      out);
  EXPECT_EQ(asked.load(), 100u);
  for (std::size_t y = 0; y < seen.size(); ++y) EXPECT_EQ(seen[y].load(), 1) << "row " << y;
}

// Rows handed past a stripe's end are dropped, as the encoder drops rows past a picture's end:
// the stream stays the picture's.
TEST(JpegStripes, RowsPastAStripesEndAreDropped) {
  const std::vector<std::uint8_t> expected =
      oneThread(100, 200, JpegRowFormat::Rgb, Content::Noise);
  JpegBuffer out;
  EncodeJpegStripes(
      100, 200, JpegRowFormat::Rgb, 4, 4,
      [](std::uint32_t first, std::uint32_t count, JpegStripeSink& sink) {
        std::vector<std::uint8_t> row(300);
        for (std::uint32_t y = first; y < first + count + 20; ++y) {
          makeRow(Content::Noise, 100, y, JpegRowFormat::Rgb, row.data());
          sink.writeRow(row.data());
        }
      },
      out);
  EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()), expected);
}

// A stripe's reader fails (a file that went away, memory): the error is the call's, once every
// stripe has stopped.
TEST(JpegStripes, AnErrorOfTheRowsIsThrown) {
  JpegBuffer out;
  EXPECT_THROW(EncodeJpegStripes(
                   64, 640, JpegRowFormat::Rgb, 8, 8,
                   [](std::uint32_t first, std::uint32_t count, JpegStripeSink& sink) {
                     std::vector<std::uint8_t> row(64 * 3, 7);
                     for (std::uint32_t y = first; y < first + count; ++y) {
                       if (y == 400) throw sys::StreamReadError();
                       sink.writeRow(row.data());
                     }
                   },
                   out),
               sys::StreamReadError);
}

// In a batch whose earlier file fails, a picture encoded as stripes in a later one stops: the
// stripes under way within a row of MCUs, no other stripe begins, and what goes up is the
// earlier file's failure.
TEST(JpegStripes, AFailureInAnEarlierFileStopsThemWithinARowOfMcus) {
  constexpr std::uint32_t kWidth = 256, kHeight = 16 * 64, kWaitAt = 5;
  std::atomic<unsigned> stripesBegun{0}, writtenAfterStop{0}, sawStop{0};
  std::atomic<bool> stripesStopped{false};
  auto eventually = [](auto ready) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); !ready();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  };
  const graphics::JpegStripeRows rows = [&](std::uint32_t first, std::uint32_t count,
                                            JpegStripeSink& sink) {
    ++stripesBegun;
    std::vector<std::uint8_t> row(kWidth * 3, 9);
    for (std::uint32_t y = first; y < first + count; ++y) {
      if (y - first == kWaitAt && eventually([] { return sys::StopRequested(); })) ++sawStop;
      const bool stopped = sys::StopRequested();
      sink.writeRow(row.data());
      if (stopped) ++writtenAfterStop;
    }
  };
  sys::InOrder steps;
  steps.make = [&](const sys::Share& share) {
    if (share.index == 0) {
      eventually([&] { return stripesBegun.load() == 2; });
      throw sys::InvalidBitmapError();
    }
    JpegBuffer out;
    try {
      EncodeJpegStripes(kWidth, kHeight, JpegRowFormat::Rgb, 16, 2, rows, out);
    } catch (const sys::Stopped&) {
      stripesStopped = true;
      throw;
    }
  };
  std::string what;
  try {
    sys::RunInOrder(2, 3, steps);
  } catch (const sys::Error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Bitmap image is not valid");
  EXPECT_TRUE(stripesStopped.load());
  EXPECT_EQ(stripesBegun.load(), 2u);
  EXPECT_EQ(sawStop.load(), 2u);
  // Each stripe stops at its next row of MCUs: its rows kWaitAt to 15 at most are written.
  EXPECT_LE(writtenAfterStop.load(), 2 * (graphics::kJpegStripeRows - kWaitAt));
}

// Too big for the encoder: its own error, before a single row is asked for, whichever side
// is too long.
TEST(JpegStripes, APictureTooBigIsRefusedByTheEncoderBeforeAnyRow) {
  int expected = 0;
  try {
    JpegBuffer out;
    JpegEncoder encoder(65501, 1, JpegRowFormat::Rgb, out);
  } catch (const sys::JpegError& e) {
    expected = e.code();
  }
  ASSERT_NE(expected, 0);
  for (const LargeCase c : {LargeCase{65501, 64}, LargeCase{16, 65501}}) {
    JpegBuffer out;
    bool asked = false;
    try {
      EncodeJpegStripes(
          c.width, c.height, JpegRowFormat::Rgb, 4, 4,
          [&](std::uint32_t, std::uint32_t, JpegStripeSink&) { asked = true; }, out);
      ADD_FAILURE() << c.width << " x " << c.height << " was taken";
    } catch (const sys::JpegError& e) {
      EXPECT_EQ(e.code(), expected);
    }
    EXPECT_FALSE(asked);
  }
}

}  // namespace

namespace {

// Small pictures stay on one thread, large ones take every thread up to one stripe per MCU row,
// and a picture the encoder refuses is never cut (so that it meets the encoder's refusal first).
// A picture large enough is cut into a few stripes for each of its threads, as many for each.
TEST(JpegStripes, HowManyStripesAPictureIsWorth) {
  struct Case {
    std::uint32_t width, height;
    unsigned threads, expected, stripes;
  };
  const Case cases[] = {
      {16, 16, 15, 1, 1},    {4000, 3000, 1, 1, 1}, {4000, 3000, 15, 15, 45}, {4000, 3000, 0, 1, 1},
      {4000, 3000, 2, 2, 6}, {65500, 32, 15, 2, 2}, {65501, 64, 15, 1, 1},    {64, 65501, 15, 1, 1},
      {1, 65500, 15, 1, 1},  {1024, 768, 8, 8, 8},  {1024, 768, 4, 4, 8},     {4000, 48, 4, 1, 1},
      {4000, 160, 2, 2, 6},  {4000, 160, 4, 4, 4},
  };
  for (const Case& c : cases) {
    const graphics::StripePlan plan = graphics::PlanStripes(c.width, c.height, c.threads);
    EXPECT_EQ(plan.threads, c.expected) << c.width << " x " << c.height << " on " << c.threads;
    EXPECT_EQ(plan.stripes, c.stripes) << c.width << " x " << c.height << " on " << c.threads;
    // Every CPU offered is the CPUs there are, for a small picture as for a large one.
    const graphics::StripePlan every = graphics::PlanStripes(c.width, c.height, sys::kEveryCpu);
    const graphics::StripePlan counted =
        graphics::PlanStripes(c.width, c.height, sys::UsableCpus());
    EXPECT_EQ(every.threads, counted.threads) << c.width << " x " << c.height;
    EXPECT_EQ(every.stripes, counted.stripes) << c.width << " x " << c.height;
  }
}

// A flat grey MCU row codes in 6 to a dozen bits: stripes of one such row each end within the
// byte where the next begins, or within the one where it ends, and the stripes written lend
// their streams to the stripes still to be encoded. A stream lent while a later stripe still
// writes some of its bits would be written over first: on one thread, by the very next stripe.
TEST(JpegStripes, StripesWithinAByteKeepTheirStreamsUntilTheirBitsAreWritten) {
  const std::uint32_t width = 8, height = 8 * 48;
  // Each MCU row's level: runs of one level, of lengths that vary, so that the stripes' bits
  // start and end at every place in a byte and the stripes' streams differ.
  auto level = [](std::uint32_t y) {
    const std::uint32_t m = y / 8;
    return static_cast<std::uint8_t>(100 + 10 * ((m / 2 + m / 3) % 4));
  };
  const graphics::JpegOptions options{.grayscale = true};
  JpegBuffer whole;
  {
    JpegEncoder encoder(width, height, JpegRowFormat::Rgb, whole, options);
    std::vector<std::uint8_t> row(width * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::fill(row.begin(), row.end(), level(y));
      encoder.writeRow(row.data());
    }
    encoder.finish();
  }
  const graphics::JpegStripeRows rows = [&](std::uint32_t first, std::uint32_t count,
                                            JpegStripeSink& sink) {
    std::vector<std::uint8_t> row(width * 3);
    for (std::uint32_t y = first; y < first + count; ++y) {
      std::fill(row.begin(), row.end(), level(y));
      sink.writeRow(row.data());
    }
  };
  for (const unsigned stripes : {48u, 24u, 13u}) {
    for (const unsigned threads : {1u, 2u, 5u}) {
      JpegBuffer out;
      const graphics::JpegStripesPath path = EncodeJpegStripes(
          width, height, JpegRowFormat::Rgb, stripes, threads, rows, out, options);
      EXPECT_EQ(path, graphics::JpegStripesPath::Joined) << stripes << " stripes";
      EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()),
                std::vector<std::uint8_t>(whole.data(), whole.data() + whole.size()))
          << stripes << " stripes on " << threads << " threads";
    }
  }
}

// The joined scan grows by what the join says a stripe may write before it is written: a
// stripe of nothing but ones, its every byte a marker prefix to stuff, at every bit it may start
// on after the stripe before it, stays within that room (exactly that much, so that a sanitized
// build sees a byte past it), whether it is the last stripe, with its padding, or not; and
// whether its scan is held whole or its bytes between its first and last are copied from its
// stream.
TEST(JpegStripes, AStripeWritesNoMoreThanTheJoinMakesRoomFor) {
  for (const std::uint64_t before : {8u, 9u, 11u, 13u, 15u}) {
    for (const std::uint64_t bits : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 1001u, 200001u}) {
      for (const bool last : {false, true}) {
        std::vector<std::vector<std::uint8_t>> streams(2);
        std::vector<graphics::join::Stripe> stripes(2);
        for (std::size_t j = 0; j < 2; ++j) {
          graphics::join::Stripe& s = stripes[j];
          s.bits = j == 0 ? before : bits;
          for (std::uint64_t k = 0; k < (s.bits + 7) / 8; ++k)
            streams[j].insert(streams[j].end(), {0xFF, 0x00});
          // Its first and its last bytes taken, as the join takes those of a stripe's scan.
          ASSERT_TRUE(
              graphics::join::ReadStuffedScan(streams[j].data(), streams[j].size(), s.data));
          ASSERT_TRUE(graphics::join::ReadStuffedTail(s.data, 2));
          s.pieceCount = 1;
          s.pieces[0].to = s.bits;
          s.firstBit = j == 0 ? 0 : before;
        }
        stripes[1].last = last;
        std::vector<std::uint8_t> room(graphics::join::MostStripeBytes(stripes[1]));
        std::uint64_t written = 0;
        ASSERT_TRUE(graphics::join::WriteStripe(stripes, 1, room.data(), written));
        EXPECT_LE(written, room.size()) << before << " bits before, " << bits << ", last " << last;
      }
    }
  }
}

}  // namespace
