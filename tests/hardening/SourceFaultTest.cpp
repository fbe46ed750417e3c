// Sources that are not what the listing promised: links to nowhere usable, files that are gone
// by the time they are converted, files that change size while they are read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "conversion/Batch.h"
#include "hardening/Faults.h"
#include "platform/sys/Folder.h"
#include "platform/sys/InputFile.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using hardening::failureOf;
using hardening::messageOf;
using testsupport::CurrentFolder;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

TEST(FaultySource, LinksToLoopsAndDevicesAreRefusedAndNothingIsWritten) {
  const struct {
    const char* name;
    const char* linkTo;
  } links[] = {
      {"self.bmp", "self.bmp"},  {"ping.bmp", "pong.bmp"},  {"pong.bmp", "ping.bmp"},
      {"null.bmp", "/dev/null"}, {"zero.bmp", "/dev/zero"}, {"deep.bmp", "ping.bmp"},
  };
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const auto& l : links) std::filesystem::create_symlink(l.linkTo, l.name);
  // A link to a plain file is a plain file: the refusals above are about where links lead.
  writeFile("picture", hardening::noiseBmp(3, 2, 1));
  std::filesystem::create_symlink("picture", "good.bmp");
  conversion::ConvertFile("good.bmp");
  ::unlink("good.jpg");
  const auto before = entriesOf(".");

  for (const auto& l : links) {
    EXPECT_EQ(failureOf(l.name), std::string("Cannot open file ") + l.name);
  }
  EXPECT_EQ(entriesOf("."), before);
}

TEST(FaultySource, AFileRemovedAfterTheListingStopsTheBatchAtItsName) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
    writeFile(name, hardening::noiseBmp(4, 4, 2));
  std::vector<std::string> names = sys::ListFolderFiles(".", "*.bmp");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp"}));
  ::unlink("b.bmp");

  EXPECT_EQ(messageOf([&] { conversion::ConvertBmpFiles(names); }), "Cannot open file b.bmp");
  EXPECT_EQ(readFile("a.jpg"), hardening::jpegOf(readFile("a.bmp")));
  EXPECT_EQ(entriesOf("."), (std::vector<std::string>{"a.bmp", "a.jpg", "c.bmp"}));
}

// A file is read as it was when it was opened: growth after that is not seen, and when it
// shrinks, what is gone reads as missing, just as if the file had been that short.
TEST(FaultySource, AFileThatShrinksOrGrowsAfterOpeningReadsAsTheFileItWasOrAsFarAsItGoes) {
  const Bytes whole = hardening::noiseBmp(40, 30, 3);  // 54 bytes of header, 3600 of pixels
  const auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + n); };
  const struct {
    const char* name;
    Bytes atOpen;
    Bytes afterwards;
    Bytes readsAs;  // the file whose conversion the reading must give
    const char* message;
  } cases[] = {
      {"shrinks_inside_pixels", whole, cut(54 + 1800), cut(54 + 1800), ""},
      {"shrinks_to_the_header", whole, cut(54), cut(54), ""},
      {"shrinks_inside_header", whole, cut(30), {}, "Stream read error"},
      // The file was not empty when it was opened: it is no empty picture either.
      {"shrinks_to_nothing", whole, {}, {}, "Stream read error"},
      {"grows", cut(54 + 1800), whole, cut(54 + 1800), ""},
      {"grows_past_its_pixels", whole,
       [&] {
         Bytes b = whole;
         b.resize(b.size() + 5000, 0xFF);
         return b;
       }(),
       whole, ""},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir / c.name;
    writeFile(name, c.atOpen);
    sys::InputFile source(name);
    writeFile(name, c.afterwards);  // the same file, emptied and rewritten
    graphics::JpegBuffer out;
    EXPECT_EQ(messageOf([&] { conversion::EncodeBmp(source, out); }), c.message);
    if (*c.message == '\0') {
      EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), hardening::jpegOf(c.readsAs));
    }
  }
}

// The same with real timing: another thread cuts the file short and restores it over and over
// while it is converted. Each conversion either fails with a reading error, leaving the old
// target, or writes a whole JPEG file; nothing crashes and no temporary file stays.
TEST(FaultySource, ConvertingWhileAnotherThreadCutsTheFileNeverLeavesABrokenTarget) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  const Bytes whole = hardening::noiseBmp(1024, 768, 4);  // several of the reader's strips
  writeFile("race.bmp", whole);
  const Bytes old = {'o', 'l', 'd'};
  writeFile("race.jpg", old);

  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    const int fd = ::open("race.bmp", O_WRONLY);
    // Never to zero bytes: an empty file is an empty picture, which is no fault.
    const off_t cuts[] = {1, 10, 40, 54, 60000, 700000, 1500000, 2300000};
    for (std::size_t i = 0; !stop.load(); ++i) {
      if (::ftruncate(fd, cuts[i % std::size(cuts)]) != 0) break;
      std::this_thread::yield();
      if (::pwrite(fd, whole.data(), whole.size(), 0) != static_cast<ssize_t>(whole.size())) break;
    }
    ::close(fd);
  });
  int converted = 0, failed = 0;
  Bytes last = old;
  for (int i = 0; i < 40; ++i) {
    const std::string message = failureOf("race.bmp");
    const Bytes target = readFile("race.jpg");
    if (message.empty()) {
      ++converted;
      ASSERT_GE(target.size(), 4u);
      EXPECT_EQ(target[0], 0xFF);
      EXPECT_EQ(target[1], 0xD8);
      EXPECT_EQ(target[target.size() - 2], 0xFF);
      EXPECT_EQ(target[target.size() - 1], 0xD9);
      const graphics::JpegHeader header = graphics::ReadJpegHeader(target);
      EXPECT_EQ(header.width, 1024u);
      EXPECT_EQ(header.height, 768u);
      last = target;
    } else {
      ++failed;
      EXPECT_EQ(message, "Stream read error");
      EXPECT_EQ(target, last) << "a failed conversion leaves the target as it was";
    }
  }
  stop.store(true);
  cutter.join();
  EXPECT_EQ(converted + failed, 40);
  EXPECT_EQ(entriesOf("."), (std::vector<std::string>{"race.bmp", "race.jpg"}));
}

// A read that fails is reported with the system's reason, whichever thread met it: a large
// run-length picture is read by the threads that encode its stripes.
TEST(FaultySource, AReadThatFailsGivesTheSystemsReasonWhicheverThreadReadIt) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  constexpr int kWidth = 3001, kHeight = 2003;
  Bytes codes;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; x += 3) {
      codes.push_back(static_cast<std::uint8_t>(std::min(3, kWidth - x)));
      codes.push_back(static_cast<std::uint8_t>(x * 13 + y * 7));
    }
    codes.insert(codes.end(), {0, 0});
  }
  codes.insert(codes.end(), {0, 1});
  std::vector<testsupport::Rgb> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = {static_cast<std::uint8_t>(i), 0, 0};
  TempFolder dir;
  writeFile(dir / "big.bmp", testsupport::BmpBuilder()
                                 .width(kWidth)
                                 .height(kHeight)
                                 .bits(8)
                                 .compression(1)
                                 .palette(palette)
                                 .pixels(codes)
                                 .build());
  const std::string source = std::filesystem::canonical(dir / "big.bmp").string();
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const auto r = hardening::runConvertWithFaults(
        // Every read from each thread's 25th on fails: a single failed read may be one of the
        // index's guesses ahead, which the calling thread walks again.
        dir.path(),
        {"-P", source, "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=25+"},
        {"-j", jobs, "big.bmp"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quillon-convert: big.bmp: Stream read error (Input/output error)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"big.bmp"});
  }
}

// A picture's stripes are written into an unnamed file beside the target as they are joined;
// a read that fails in a later stripe drops that file: the old target stays as it was, and
// nothing else is left.
TEST(FaultySource, AReadThatFailsAfterTheFirstStripesWereWrittenKeepsTheOldTarget) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  TempFolder dir;
  // Top-down: the first stripes' rows are the first in the file, read before any read fails.
  Bytes rows(std::size_t{3000} * 2000 * 3);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = static_cast<std::uint8_t>(i * 7 + i / 9000);
  writeFile(dir / "big.bmp", testsupport::BmpBuilder::rgb24(3000, 2000, rows, true).build());
  const Bytes old = {'o', 'l', 'd'};
  writeFile(dir / "big.jpg", old);
  // Each thread's reads from its 25th on fail (the loader's two reads of libraries count on the
  // first thread): a stripe takes 12.
  const std::string trace = dir / "trace";
  const auto r = hardening::runConvertWithFaults(
      dir.path(), {"-e", "trace=pread64,openat", "-e", "inject=pread64:error=EIO:when=25+"},
      {"-j", "4", "big.bmp"}, trace);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("quillon-convert: big.bmp: Stream read error (Input/output error)\n"),
            std::string::npos)
      << r.err;
  // The first stripe was written ahead before the failure.
  const Bytes traced = readFile(trace);
  EXPECT_NE(std::string(traced.begin(), traced.end()).find("O_TMPFILE"), std::string::npos);
  EXPECT_EQ(readFile(dir / "big.jpg"), old);
  ::unlink(trace.c_str());
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"big.bmp", "big.jpg"}));
}

}  // namespace
