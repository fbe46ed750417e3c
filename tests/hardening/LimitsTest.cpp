// Headers that claim the largest pictures over files of a few bytes: they convert within
// bounded memory, or are refused before anything is written.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using hardening::failureOf;
using testsupport::BmpBuilder;
using testsupport::CurrentFolder;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// Runs quillon-convert on `name` alone, a fresh process, so that its peak RSS is its own and
// not what this test program held when it forked. Returns the exit status (0: converted).
int convertInChild(const std::string& name, long& peakKib) {
  std::string program = QUILLON_CONVERT, quiet = "-q", jobs = "-j1", dashes = "--", file = name;
  char* argv[] = {program.data(), quiet.data(), jobs.data(), dashes.data(), file.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  peakKib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 65500 pixels wide, the encoder's limit, and 4000 rows: a quarter of a billion pixels, read
// from a file of about a hundred bytes. (The full 65500 x 65500 behaves the same, only for longer.)
TEST(Limits, AHeaderClaimingAHugePictureOverATinyFileConvertsInBoundedMemory) {
  constexpr std::int32_t kWidth = 65500, kHeight = 4000;
  const std::vector<testsupport::Rgb> twoColours = {{0, 0, 0}, {255, 255, 255}};
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"bits32",
       BmpBuilder().width(kWidth).height(kHeight).bits(32).pixels(Bytes(46, 0x80)).build()},
      {"bits1", BmpBuilder()
                    .width(kWidth)
                    .height(kHeight)
                    .bits(1)
                    .palette(twoColours)
                    .pixels(Bytes(38, 0xAA))
                    .build()},
      // Run-length pixels are decoded whole before the first row is encoded.
      {"rle8", BmpBuilder()
                   .width(kWidth)
                   .height(kHeight)
                   .bits(8)
                   .compression(1)
                   .palette(twoColours)
                   .pixels({200, 1, 0, 0, 50, 1, 0, 1})
                   .build()},
  };
  // Less than one byte per pixel: no buffer of the whole picture, in any form, fits in it.
  constexpr long kBoundKib = 128 * 1024;
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.file.size(), 150u);
    const std::string source = std::string(c.name) + ".bmp", target = std::string(c.name) + ".jpg";
    writeFile(source, c.file);
    long peakKib = 0;
    EXPECT_EQ(convertInChild(source, peakKib), 0);
    EXPECT_LT(peakKib, kBoundKib) << "peak RSS " << peakKib << " KiB";
    RecordProperty(std::string("peak_rss_kib_") + c.name, static_cast<int>(peakKib));
    std::printf("%s: %d x %d over %zu bytes, peak RSS %ld KiB\n", c.name, kWidth, kHeight,
                c.file.size(), peakKib);

    const Bytes jpeg = readFile(target);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const graphics::JpegHeader header = graphics::ReadJpegHeader(jpeg);
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(kHeight));
    ::unlink(target.c_str());
  }
}

TEST(Limits, APictureBeyond65500IsRefusedBeforeAnythingIsWritten) {
  const std::string tooBig = "JPEG error #" + std::to_string(JERR_IMAGE_TOO_BIG);
  const std::vector<testsupport::Rgb> twoColours = {{0, 0, 0}, {255, 255, 255}};
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"wide", BmpBuilder().width(65501).height(1).bits(24).pixels({}).build()},
      {"tall", BmpBuilder().width(1).height(65501).bits(24).pixels({}).build()},
      {"tall_top_down", BmpBuilder().width(1).height(-65501).bits(24).pixels({}).build()},
      {"both_at_32_bits",
       BmpBuilder().width(65501).height(65501).bits(32).pixels(Bytes(46, 1)).build()},
      {"largest_header",
       BmpBuilder().width(0x7FFFFFFF).height(-0x7FFFFFFF).bits(32).pixels({}).build()},
      {"run_length", BmpBuilder()
                         .width(65501)
                         .height(2)
                         .bits(8)
                         .compression(1)
                         .palette(twoColours)
                         .pixels({0, 1})
                         .build()},
  };
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = std::string(c.name) + ".bmp";
    writeFile(source, c.file);
    const auto before = entriesOf(".");
    EXPECT_EQ(failureOf(source), tooBig);
    EXPECT_EQ(entriesOf("."), before) << "no target and no temporary file";
  }
}

}  // namespace
