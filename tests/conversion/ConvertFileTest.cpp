/*
 * Tests how a bitmap becomes a JPEG, from encoding bytes in memory up to converting a named file,
 * and what a failure leaves on disk. Pictures come from seeded noise put into BMP form by a
 * builder; the tests that need files write them to a temporary folder that is made the current
 * one, so sources and targets are plain relative names. Two sample tables feed the checks of
 * correct output: the small, varied kinds are compared with an independent decoder and encoder,
 * the large ones with the encoder's own one-thread stream. The failure tests compare the exact
 * message, then look at whether a target appeared or kept its bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "conversion/ConvertFile.h"
#include "platform/graphics/Bmp.h"
#include "platform/graphics/BmpLayout.h"
#include "platform/graphics/JpegStripes.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "support/BmpBuilder.h"
#include "support/BmpOracle.h"
#include "support/PpmOracle.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace {

using testsupport::BmpBuilder;
using testsupport::CurrentFolder;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// Steps a linear congruential generator and keeps the top byte of each state, since the low bits
// of such a generator repeat with short periods. The same n and seed give the same bytes in each
// run, so a failing picture can be made again.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// The middle channel, 255 - i, differs for each of up to 256 entries, so a wrong palette index
// always shows as a wrong colour. The other two wrap: entry 7 has 7 * 37 = 259, stored as 3.
std::vector<testsupport::Rgb> paletteOf(std::size_t n) {
  std::vector<testsupport::Rgb> p;
  for (std::size_t i = 0; i < n; ++i) {
    p.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i),
                 static_cast<std::uint8_t>(i * 11)});
  }
  return p;
}

// A negative h means rows stored top first; the height field keeps the sign while the amount of
// pixel data uses its absolute value. Depths up to 8 bits get a full palette, 2, 16 or 256
// entries, so no index in the noise falls outside it. The builder is returned unbuilt so that a
// caller can still change masks, compression or header size, or cut the file short.
BmpBuilder uncompressed(int w, int h, int bits, std::uint32_t seed) {
  BmpBuilder b;
  b.width(w).height(h).bits(static_cast<std::uint16_t>(bits));
  b.pixels(noise(BmpBuilder::rowBytes(w, bits) * static_cast<std::size_t>(h < 0 ? -h : h), seed));
  if (bits <= 8) b.palette(paletteOf(std::size_t{1} << bits));
  return b;
}

// The picture a file holds, as the independent decoder of the tests sees it, top row first.
std::vector<std::uint8_t> rgbOf(const std::vector<std::uint8_t>& file, int& w, int& h) {
  testsupport::OraclePicture picture = testsupport::OracleDecodeBmp(file);
  w = static_cast<int>(picture.width);
  h = static_cast<int>(picture.height);
  // A plain return would copy here, because rgb is a member of the local and not the local itself.
  return std::move(picture.rgb);
}

// The name is more than a label: it becomes a file name in one test and is the key by which
// another picks its picture, so names must be unique within a table and fit for a file name.
struct Sample {
  const char* name;
  BmpBuilder file;
};

std::vector<Sample> samples() {
  // The first row is three pixels of index 1, then 5, 6, 7 as an absolute run with a pad byte to
  // make its length even, then the end-of-line code 0, 0. That is six of the eight pixels, so the
  // rest of the row is left unset by the data.
  const std::vector<std::uint8_t> rle8 = {3, 1, 0, 3, 5, 6, 7, 0, 0, 0, 2, 1, 1, 4, 2, 0, 1};
  // In 4-bit runs the two nibbles alternate: 5, 0x12 gives 1 2 1 2 1. The absolute run of three
  // takes 3, 4, 5 from two bytes and needs no padding; 0, 1 ends the bitmap before the third row
  // gets any data.
  const std::vector<std::uint8_t> rle4 = {5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 4, 0x77, 0, 1};
  // Covers both row orders, the palette depths, old and new header sizes, and channel masks, among
  // them ten-bit channels that must be scaled down to eight. The cut file is measured in padded
  // rows: 3001 pixels are 9003 bytes, stored as 9004, so after the 54 header bytes 40 whole rows
  // remain and 17 bytes of the next, which ends inside a pixel.
  return {
      {"rgb24_bottom_up", uncompressed(37, 23, 24, 1)},
      {"rgb24_top_down", uncompressed(37, -23, 24, 2)},
      {"rgb24_many_strips", uncompressed(3001, 97, 24, 3)},
      {"rgb32", uncompressed(19, 11, 32, 4)},
      {"rgb32_bitfields_standard",
       uncompressed(19, 11, 32, 5).compression(3).masks(0xFF0000, 0xFF00, 0xFF)},
      {"rgb32_bitfields_odd",
       uncompressed(19, -11, 32, 6).compression(3).masks(0x3FF00000, 0xFFC00, 0x3FF)},
      {"rgb16_555", uncompressed(21, 9, 16, 7)},
      {"rgb16_565_v5_header",
       uncompressed(21, 9, 16, 8).compression(3).headerSize(124).masks(0xF800, 0x7E0, 0x1F)},
      {"pal8", uncompressed(33, 17, 8, 9)},
      {"pal4", uncompressed(33, 17, 4, 10)},
      {"pal1", uncompressed(33, 17, 1, 11)},
      {"pal8_core_header", uncompressed(13, 7, 8, 12).headerSize(12)},
      {"rle8",
       BmpBuilder().width(8).height(4).bits(8).compression(1).palette(paletteOf(256)).pixels(rle8)},
      {"rle4",
       BmpBuilder().width(9).height(3).bits(4).compression(2).palette(paletteOf(16)).pixels(rle4)},
      {"rgb24_cut_short", uncompressed(3001, 97, 24, 13).truncate(54 + 9004 * 40 + 17)},
      {"one_pixel", uncompressed(1, 1, 24, 14)},
      {"one_row", uncompressed(500, 1, 24, 15)},
  };
}

// On one thread and as stripes on several (the pictures large enough for it are).
TEST(ConvertFile, EveryKindOfBitmapGivesTheOraclesFile) {
  QUILLON_REQUIRE_CJPEG();
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const Sample& kind : samples()) {
    const std::vector<std::uint8_t> file = kind.file.build();
    const std::string name = std::string(kind.name) + ".bmp";
    writeFile(name, file);
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgb = rgbOf(file, w, h);
    // Made once from the decoded pixels, so both thread counts are held to the same bytes.
    const std::vector<std::uint8_t> expected = testsupport::CjpegOf(w, h, rgb);
    for (unsigned threads : {1u, 4u}) {
      conversion::ConvertFile(name, threads);
      EXPECT_EQ(readFile(std::string(kind.name) + ".jpg"), expected)
          << kind.name << " on " << threads << " threads";
    }
  }
}

// Run-length rows of noise: absolute runs, runs of one value, and a delta now and then that
// skips pixels and rows, with an end-of-line code after each row.
std::vector<std::uint8_t> runLengthNoise(int w, int h, bool nibbles, std::uint32_t seed) {
  const std::vector<std::uint8_t> r = noise(static_cast<std::size_t>(w) * h * 2, seed);
  std::vector<std::uint8_t> data;
  std::size_t k = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      // A run is 3 to 62 pixels long, cut to what is left of the row.
      const int n = std::min(w - x, 3 + r[k++] % 60);
      // The delta 0, 2, n, 1 moves n pixels right and one row on, so y advances here while x
      // carries on from the same column. The test on y keeps at least one row below the one it
      // lands in.
      if (r[k] % 9 == 0 && y + 2 < h) {
        data.insert(data.end(), {0, 2, static_cast<std::uint8_t>(n), 1});
        ++y;
      } else if (r[k] % 2 == 0) {
        data.insert(data.end(), {static_cast<std::uint8_t>(n), r[k + 1]});
      } else {
        data.insert(data.end(), {0, static_cast<std::uint8_t>(n)});
        // Two pixels share a byte in the 4-bit form: five pixels take three bytes, and the pad
        // below makes that four, as absolute runs must fill an even number of bytes.
        const int bytes = nibbles ? (n + 1) / 2 : n;
        // The literal bytes are read ahead of k without using them up, and the remainder keeps
        // that look-ahead inside the noise.
        for (int i = 0; i < bytes; ++i) data.push_back(r[(k + i) % r.size()]);
        if (bytes % 2 != 0) data.push_back(0);
      }
      // With the one above, three noise bytes are used per run. A row of 1500 pixels has at most
      // 500 runs, so it takes no more than 1500 of the 3000 bytes the noise holds for it.
      k += 2;
      x += n;
    }
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 1});
  return data;
}

// Pictures of many strips, of every way rows are had.
std::vector<Sample> largeKinds() {
  const std::vector<std::uint8_t> rle8 = runLengthNoise(1500, 400, false, 21);
  const std::vector<std::uint8_t> rle4 = runLengthNoise(1500, 400, true, 22);
  // The cuts fall inside a pixel or the run data. For 16 bits, 4000 bytes a row leave 170 rows and
  // 3 bytes, a pixel and a half; for 24 bits, 4500 bytes a row leave 250 rows, two pixels and one
  // byte. The run-length file keeps its 1078 bytes of headers and palette (54 + 256 * 4) and a
  // third of its runs.
  const Sample cases[] = {
      {"rgb16_555", uncompressed(2000, 300, 16, 23)},
      {"rgb16_565_top_down",
       uncompressed(2000, -300, 16, 24).compression(3).masks(0xF800, 0x7E0, 0x1F)},
      {"rgb16_cut_short", uncompressed(2000, 300, 16, 25).truncate(54 + 4000 * 170 + 3)},
      {"rgb32_bitfields_odd",
       uncompressed(1500, 400, 32, 26).compression(3).masks(0x3FF00000, 0xFFC00, 0x3FF)},
      {"rgb24_passes_through", uncompressed(1500, 400, 24, 27)},
      {"rgb24_top_down_cut_short", uncompressed(1500, -400, 24, 29).truncate(54 + 4500 * 250 + 7)},
      {"rgb32_passes_through", uncompressed(1200, 300, 32, 30)},
      {"pal8_made_in_line", uncompressed(1500, 400, 8, 28)},
      {"rle8", BmpBuilder()
                   .width(1500)
                   .height(400)
                   .bits(8)
                   .compression(1)
                   .palette(paletteOf(256))
                   .pixels(rle8)},
      {"rle8_cut_short", BmpBuilder()
                             .width(1500)
                             .height(400)
                             .bits(8)
                             .compression(1)
                             .palette(paletteOf(256))
                             .pixels(rle8)
                             .truncate(1078 + rle8.size() / 3)},
      {"rle4", BmpBuilder()
                   .width(1500)
                   .height(400)
                   .bits(4)
                   .compression(2)
                   .palette(paletteOf(16))
                   .pixels(rle4)},
  };
  return {std::begin(cases), std::end(cases)};
}

// As stripes, each thread reads its own rows through a cursor of its own (run-length rows from
// the one index): the stream is the one-thread stream, at every thread count and quality, and
// it is the stripes joined that give it, not the one-thread encoding they fall back to.
TEST(EncodeBmp, StripesGiveTheSameStreamAsOneThread) {
  for (const Sample& kind : largeKinds()) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::uint8_t> file = kind.file.build();
    const graphics::BmpLayout layout = graphics::ReadBmpLayout(std::span<const std::uint8_t>(file));
    const auto width = static_cast<std::uint32_t>(layout.width);
    const auto height = static_cast<std::uint32_t>(layout.height);
    // Both buffers are reused from one encoding to the next, so a stream must fully replace the
    // one before it, also when it is shorter.
    graphics::JpegBuffer one, striped;
    for (int quality : {70, 95}) {
      EXPECT_EQ(conversion::EncodeBmp(file, one, quality), conversion::EncodePath::OneThread);
      // Two empty streams would compare equal, so the reference must hold something first.
      ASSERT_GT(one.size(), 0u);
      std::vector<unsigned> offers{2u, 3u, 8u, 15u};
      // Every CPU, counted for the picture: on a machine of more than one, it goes as stripes.
      if (sys::UsableCpus() > 1) offers.push_back(sys::kEveryCpu);
      for (unsigned threads : offers) {
        // Checked ahead of the encoding so that a picture too small to split is told apart from an
        // encoder that fell back to one thread.
        ASSERT_GT(graphics::PlanStripes(width, height, threads).stripes, 1u)
            << threads << " threads: the picture is too small for the case";
        EXPECT_EQ(conversion::EncodeBmp(file, striped, quality, threads),
                  conversion::EncodePath::Stripes)
            << threads << " threads, quality " << quality;
        EXPECT_TRUE(std::equal(one.bytes().begin(), one.bytes().end(), striped.bytes().begin(),
                               striped.bytes().end()))
            << threads << " threads, quality " << quality;
      }
    }
  }
}

// A picture encoded as stripes has its stream written beside the target as the stripes are
// joined (a progressive one's scans are made at the end, and written whole): the target then
// holds that stream, new or over an old file.
TEST(EncodeFile, StripesWrittenAheadGiveTheTargetTheirStream) {
  const struct {
    const char* name;
    graphics::JpegOptions jpeg;
    // Whether the stream is expected to be already on disk once encoding returns, before the
    // target is replaced.
    bool ahead;
  } cases[] = {
      {"baseline", {}, true},
      {"optimal tables", {.optimize = true}, true},
      {"progressive", {.progressive = true}, false},
  };
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  // Picks one picture from the table by its name; if that entry is renamed, in.bmp is never
  // written and the cases below have no source.
  for (const Sample& kind : largeKinds())
    if (std::string(kind.name) == "rgb24_passes_through") writeFile("in.bmp", kind.file.build());
  for (const auto& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", over an old file" : ", new"));
      if (existing) writeFile("out.jpg", std::string("old"));
      // Carries the stream, and any file written ahead, from encoding to replacement. Its
      // readiness is checked between those two steps, and its stream is still needed afterwards to
      // compare with the target.
      conversion::EncodedFile file;
      EXPECT_EQ(conversion::EncodeFile("in.bmp", "out.jpg", {.jpeg = c.jpeg}, file, 4),
                conversion::EncodePath::Stripes);
      EXPECT_EQ(file.prepared.ready(), c.ahead);
      sys::DurabilityLedger ledger;
      conversion::ReplaceTarget(file, ledger);
      ledger.syncOrThrow();
      const std::vector<std::uint8_t> written = readFile("out.jpg");
      EXPECT_TRUE(std::equal(written.begin(), written.end(), file.jpeg.bytes().begin(),
                             file.jpeg.bytes().end()));
      ::unlink("out.jpg");
    }
  }
}

// The two sources differ only in row order, so no reference encoder is needed. A row of 45 pixels
// is 135 bytes, padded to 136 in a BMP, so a reader that steps by the unpadded length would shear
// the picture.
TEST(ConvertFile, TopDownAndBottomUpCopiesOfAPictureGiveTheSameFile) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  const std::vector<std::uint8_t> picture = noise(45 * 31 * 3, 99);
  writeFile("up.bmp", BmpBuilder::rgb24(45, 31, picture, false).build());
  writeFile("down.bmp", BmpBuilder::rgb24(45, 31, picture, true).build());
  conversion::ConvertFile("up.bmp");
  conversion::ConvertFile("down.bmp");
  EXPECT_EQ(readFile("up.jpg"), readFile("down.jpg"));
}

// A source of zero bytes is not an error, unlike one of ten bytes, which fails with a read error
// below. Existence is checked by itself because an empty target is a different result from a
// missing one.
TEST(ConvertFile, AnEmptySourceGivesAnEmptyTargetReplacingTheOldOne) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  writeFile("empty.bmp", std::vector<std::uint8_t>{});
  writeFile("empty.jpg", std::string("old contents"));
  conversion::ConvertFile("empty.bmp");
  EXPECT_TRUE(exists("empty.jpg"));
  EXPECT_TRUE(readFile("empty.jpg").empty());
}

// An empty string means that the conversion succeeded. Only sys::Error is turned into text; any
// other exception passes through to the caller.
std::string failureOf(const std::string& name) {
  try {
    conversion::ConvertFile(name);
  } catch (const sys::Error& e) {
    return e.what();
  }
  return "";
}

// The cases fail at successive stages. Ten bytes are fewer than the 14-byte file header, so the
// read error comes before the wrong signature is noticed; the 15 bytes of text fill that header
// and fail as no bitmap. The cut palette has 100 of its 1024 bytes, and 65501 pixels is one more
// than the width that converts in the next test.
TEST(ConvertFile, AFailingSourceLeavesTheTargetUntouched) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"ten_bytes", std::vector<std::uint8_t>(10, 'B'), "Stream read error"},
      {"text_file",
       std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!',
                                 '!', '!'},
       "Bitmap image is not valid"},
      {"two_planes", uncompressed(4, 4, 24, 1).planes(2).build(), "Bitmap image is not valid"},
      {"cut_in_colour_table", uncompressed(4, 4, 8, 1).truncate(14 + 40 + 100).build(),
       "Stream read error"},
      {"bad_compression", uncompressed(4, 4, 24, 1).compression(7).build(),
       "Bitmap image is not valid"},
      {"too_wide", BmpBuilder().width(65501).height(1).bits(8).palette(paletteOf(2)).build(),
       "JPEG error #41"},
  };
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const auto& c : cases) {
    const std::string source = std::string(c.name) + ".bmp";
    const std::string target = std::string(c.name) + ".jpg";
    writeFile(source, c.bytes);
    EXPECT_EQ(failureOf(source), c.message) << c.name;
    // Must come before the old target is written: the first run shows that a failure creates no
    // target, the second that it keeps an existing one.
    EXPECT_FALSE(exists(target)) << c.name;
    writeFile(target, std::string("keep me"));
    EXPECT_EQ(failureOf(source), c.message) << c.name;
    EXPECT_EQ(readFile(target), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(readFile(source), c.bytes) << "the source is never changed";
  }
}

TEST(ConvertFile, The65500PixelWideEdgeStillConverts) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  writeFile("wide.bmp", BmpBuilder().width(65500).height(1).bits(8).palette(paletteOf(2)).build());
  conversion::ConvertFile("wide.bmp");
  const auto jpeg = readFile("wide.jpg");
  ASSERT_GT(jpeg.size(), 100u);
  // FF D8 is the marker that starts a JPEG stream.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
}

TEST(ConvertFile, SourcesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test instead of failing it. A folder does open for reading on
  // Linux, so it has to be refused by its type.
  ASSERT_EQ(::mkfifo("pipe.bmp", 0644), 0);
  ASSERT_EQ(::mkdir("folder.bmp", 0755), 0);
  EXPECT_EQ(failureOf("pipe.bmp"), "Cannot open file pipe.bmp");
  EXPECT_EQ(failureOf("folder.bmp"), "Cannot open file folder.bmp");
  EXPECT_EQ(failureOf("missing.bmp"), "Cannot open file missing.bmp");
  EXPECT_FALSE(exists("pipe.jpg"));
  EXPECT_FALSE(exists("folder.jpg"));
}

TEST(ConvertFile, AReadOnlyTargetGivesCannotCreateAndKeepsItsContents) {
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  CurrentFolder cwd(dir.path());
  writeFile("shot.bmp", uncompressed(4, 4, 24, 3).build());
  ::chmod("shot.bmp", 0644);
  writeFile("shot.jpg", std::string("old"));
  ::chmod("shot.jpg", 0444);
  // Root passes over permission bits, so the conversion runs in a child as an ordinary user, and
  // its result comes back as an exit status. The folder is writable by all, which would let a
  // rename replace the target whatever its mode; the refusal must therefore come from the target's
  // own 0444.
  const int status = testsupport::runInChild(
      [] { return failureOf("shot.bmp") == "Cannot create file shot.jpg" ? 0 : 1; }, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("shot.jpg"), std::vector<std::uint8_t>({'o', 'l', 'd'}));
}

}  // namespace
