// quillon-convert's options for batches and pipes: standard input and output, an output
// folder, subfolders, a dry run, the quality, JSON lines, and the command line as GNU tools
// read it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "CommandInChild.h"
#include "Pictures.h"
#include "support/BmpBuilder.h"
#include "support/PpmOracle.h"
#include "support/TempFolder.h"

namespace {

using clitest::picture;
using clitest::pixels;
using testsupport::BmpBuilder;
using testsupport::exists;
using testsupport::readFile;
using testsupport::RunConvertCommand;
using testsupport::TempFolder;
using testsupport::writeFile;

// The iterator range keeps zero bytes, so whole JPEG and BMP files can be compared with, or passed
// as, the strings that clitest::Run uses for standard input and output.
std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// An empty `part` is found in any text, so a case that gives "" here checks nothing by it and
// needs another check on the same output.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file below `root`, as relative paths, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> found;
  // The iterator does not descend into links to folders, but it does report hidden entries, so a
  // stray temporary file would show up in the lists compared below. It throws if `root` does not
  // exist.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // The slash tells a folder from a file of the same name, and makes a folder without files
    // visible in the list.
    found.push_back(std::filesystem::relative(e.path(), root).string() +
                    (e.is_directory() ? "/" : ""));
  }
  // The iterator's order is unspecified. Sorting by bytes puts "jpeg/2024/b.jpg" before
  // "jpeg/a.jpg", since '2' is less than 'a'; the expected lists must be written in that order.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(QuillonConvertOptions, ADashReadsStandardInputAndWritesStandardOutput) {
  TempFolder dir;
  const auto bmp = picture(20, 10, 3);
  writeFile(dir / "a.bmp", bmp);
  ASSERT_EQ(RunConvertCommand(dir.path(), {"a.bmp"}).status, 0);
  // The same bytes go through the pipe as were in a.bmp, so the file made by the run before serves
  // as the reference. Standard error must stay empty too: a success through the pipe has no
  // summary.
  auto r = clitest::Run(dir.path(), {{"-"}, text(bmp), {}, {}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text(readFile(dir / "a.jpg")));
  EXPECT_EQ(r.err, "");

  r = clitest::Run(dir.path(), {{"-"}, "definitely not a bitmap", {}, {}});
  EXPECT_EQ(r.status, 1);
  // A failure leaves standard output empty, so the next program in a pipe gets no part of a JPEG
  // file.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillon-convert: standard input: Bitmap image is not valid\n");

  // Reports would mix with the JPEG data.
  r = clitest::Run(dir.path(), {{"-", "a.bmp"}, text(bmp), {}, {}});
  // Status 2 is a command line that is refused, 1 a conversion that failed. Here both sources are
  // good bitmaps, so the refusal comes from the combination alone.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST(QuillonConvertOptions, AnOutputFolderTakesTheTargetsAndWithRecursionMirrorsTheTree) {
  TempFolder dir;
  const auto bmp = picture(6, 6, 1);
  for (const char* folder :
       {"scans", "scans/2024", "scans/2024/may", "scans/.cache", "elsewhere"}) {
    std::filesystem::create_directory(dir / folder);
  }
  // With -r from scans, three of these count: a.bmp, 2024/b.BMP (the extension matches in either
  // case) and 2024/may/c.bmp. The hidden folder, the text file and the bitmap reachable through
  // the link do not.
  for (const char* file : {"scans/a.bmp", "scans/2024/b.BMP", "scans/2024/may/c.bmp",
                           "scans/.cache/d.bmp", "scans/notes.txt", "elsewhere/e.bmp"}) {
    writeFile(dir / file, bmp);
  }
  // A link to a folder is not followed: it could lead round in a circle.
  std::filesystem::create_directory_symlink("../elsewhere", dir / "scans/2024/link");

  // Neither out nor out/jpeg exists yet, so the run has to create both levels. The name of the
  // PATH itself is dropped from the targets: scans/2024/b.BMP becomes out/jpeg/2024/b.jpg, not
  // out/jpeg/scans/2024/b.jpg.
  auto r = RunConvertCommand(dir.path(), {"-r", "-o", "out/jpeg", "scans"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 BMP files converted to JPG!\n");
  // Comparing the whole tree also proves that no folder was made for .cache or for the link.
  EXPECT_EQ(tree(dir / "out"),
            (std::vector<std::string>{"jpeg/", "jpeg/2024/", "jpeg/2024/b.jpg", "jpeg/2024/may/",
                                      "jpeg/2024/may/c.jpg", "jpeg/a.jpg"}));
  // This has to be checked before the next run, which writes scans/a.jpg on purpose, as the
  // reference for the copy in the output folder.
  EXPECT_FALSE(exists(dir / "scans/a.jpg"));
  ASSERT_EQ(RunConvertCommand(dir.path(), {"scans/a.bmp"}).status, 0);
  EXPECT_EQ(readFile(dir / "out/jpeg/a.jpg"), readFile(dir / "scans/a.jpg"));

  // Without -r a folder's subfolders stay out; a file PATH lands in the output folder itself.
  r = RunConvertCommand(dir.path(), {"-o", "flat", "scans", "elsewhere/e.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  // elsewhere/e.bmp gives flat/e.jpg without its folder, and nothing from scans/2024 appears.
  EXPECT_EQ(tree(dir / "flat"), (std::vector<std::string>{"a.jpg", "e.jpg"}));
}

TEST(QuillonConvertOptions, ADryRunSaysWhatWouldBeConvertedToWhatAndWritesNothing) {
  TempFolder dir;
  writeFile(dir / "a.bmp", picture(4, 4, 1));
  writeFile(dir / "b.bmp", picture(4, 4, 2));
  writeFile(dir / "b.jpg", std::string("mine"));
  // b.jpg stands beside its source, but with -o the target is out/b.jpg, which does not exist. So
  // --skip-existing finds nothing to skip, and the count is 2 to convert.
  const auto r = RunConvertCommand(dir.path(), {"-n", "--skip-existing", "-o", "out", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "./a.bmp -> out/a.jpg\n./b.bmp -> out/b.jpg\n");
  EXPECT_TRUE(has(r.err, "quillon-convert: dry run: 2 to convert, 0 to skip, 0 failed\n")) << r.err;
  // The folder out is absent as well: a dry run does not even create the output folder.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a.bmp", "b.bmp", "b.jpg"}));
  EXPECT_EQ(RunConvertCommand(dir.path(), {"--dry-run", "--skip-existing", "b.bmp"}).out,
            "b.bmp -> b.jpg (skipped: it exists)\n");
}

// --skip-existing leaves a JPEG file alone, a regular file or a link to one; whatever else
// stands where the target should be fails as it does without the option, in a dry run too.
TEST(QuillonConvertOptions, SkipExistingSkipsOnlyAJpegFileThatExists) {
  const struct {
    const char* name;
    // Puts something at the path of the target before the program runs; each case gets a fresh
    // folder, so nothing carries over.
    std::function<void(const std::string& target)> make;
    int status;
    const char* line;  // on standard error, or "" for a file skipped
    // What a dry run prints. It marks the two skipped cases but does not foretell the failure of
    // the other two, which look like ordinary conversions.
    const char* dryRun;
  } cases[] = {
      {"file", [](const std::string& t) { writeFile(t, std::string("mine")); }, 0, "",
       "a.bmp -> a.jpg (skipped: it exists)\n"},
      {"link_to_a_file",
       [](const std::string& t) {
         writeFile(t + ".real", std::string("mine"));
         std::filesystem::create_symlink("a.jpg.real", t);
       },
       0, "", "a.bmp -> a.jpg (skipped: it exists)\n"},
      {"folder", [](const std::string& t) { std::filesystem::create_directory(t); }, 1,
       "quillon-convert: a.jpg: Cannot create file a.jpg (Is a directory)\n", "a.bmp -> a.jpg\n"},
      {"dangling_link", [](const std::string& t) { std::filesystem::create_symlink("none", t); }, 1,
       "quillon-convert: a.jpg: Cannot create file a.jpg (it is a symbolic link)\n",
       "a.bmp -> a.jpg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    writeFile(dir / "a.bmp", picture(4, 4, 1));
    c.make(dir / "a.jpg");
    // The dry run comes first, while the target is still as `make` left it.
    EXPECT_EQ(RunConvertCommand(dir.path(), {"-n", "--skip-existing", "a.bmp"}).out, c.dryRun);
    const auto with = RunConvertCommand(dir.path(), {"--skip-existing", "a.bmp"});
    EXPECT_EQ(with.status, c.status) << with.err;
    if (*c.line != '\0') {
      // The run without the option can follow in the same folder because the failed run leaves the
      // obstacle in place. Comparing the full text shows that the option changes nothing about
      // such a failure.
      EXPECT_EQ(RunConvertCommand(dir.path(), {"a.bmp"}).err, with.err);
      EXPECT_TRUE(has(with.err, c.line)) << with.err;
      EXPECT_TRUE(has(with.err, "quillon-convert: 0 converted, 0 skipped, 1 failed\n")) << with.err;
    } else {
      EXPECT_TRUE(has(with.err, "quillon-convert: 0 converted, 1 skipped, 0 failed\n")) << with.err;
      // Reading goes through the link in the second case, so this also shows that the file behind
      // the link kept its bytes.
      EXPECT_EQ(readFile(dir / "a.jpg"), std::vector<std::uint8_t>({'m', 'i', 'n', 'e'}));
    }
  }
}

TEST(QuillonConvertOptions, QualityGivesTheOraclesFileAndSeventyTheWindowsFile) {
  QUILLON_REQUIRE_CJPEG();
  TempFolder dir;
  // Neither side is a multiple of 8 or 16, so the right and bottom blocks are partly filled. A row
  // has 37 * 3 = 111 bytes, which BMP pads to 112, while the PPM rows below have no padding.
  constexpr int kWidth = 37, kHeight = 21;
  const auto rgb = pixels(kWidth, kHeight, 11);
  writeFile(dir / "a.bmp", BmpBuilder::rgb24(kWidth, kHeight, rgb).build());
  // The oracle reads a binary PPM: the header "P6\n37 21\n255\n", then the RGB bytes directly
  // after it.
  std::string header = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  std::vector<std::uint8_t> ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  for (const char* quality : {"1", "30", "70", "95", "100"}) {
    const auto r = RunConvertCommand(dir.path(), {"--quality", quality, "a.bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The -baseline switch matters at low quality. Quality 1 scales the quantization tables by
    // 5000 percent, so an entry of 16 becomes 800 and has to be cut to 255 to fit a baseline file;
    // without the switch the oracle would keep the larger values and the files would differ.
    EXPECT_EQ(
        readFile(dir / "a.jpg"),
        testsupport::RunOracle("cjpeg", {"-quality", quality, "-baseline", "-dct", "int"}, ppm))
        << "quality " << quality;
  }
  const auto atSeventy = testsupport::CjpegOf(kWidth, kHeight, rgb);
  ASSERT_EQ(RunConvertCommand(dir.path(), {"a.bmp"}).status, 0);
  EXPECT_EQ(readFile(dir / "a.jpg"), atSeventy);
  // 0 and 101 lie just outside the range 1 to 100, whose two ends were accepted above. The last
  // one is an empty argument, which is not the same as a missing one.
  for (const char* bad : {"0", "101", "high", ""}) {
    const auto r = RunConvertCommand(dir.path(), {"--quality", bad, "a.bmp"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(has(r.err, "invalid quality")) << r.err;
  }
}

// The JPEG options through the program: each file, from a folder with any jobs or from standard
// input, is cjpeg's with the matching switches; the profile and the resolution only when asked.
TEST(QuillonConvertOptions, JpegOptionsGiveCjpegsFileWhereverTheFileGoes) {
  QUILLON_REQUIRE_CJPEG();
  TempFolder dir;
  constexpr int kWidth = 611, kHeight = 347;  // large enough for stripes
  const auto rgb = pixels(kWidth, kHeight, 13);
  const std::vector<std::uint8_t> profile(3000, 0x5A);
  // Rows are padded to four bytes: 611 * 3 = 1833 becomes 1836, and 1836 * 347 = 637092. The
  // profile offset counts from the start of the 124-byte info header, so it is 124 + 637092 =
  // 637216. It holds only while the pixels follow the header directly and the profile follows the
  // pixels.
  const auto pixelBytes = static_cast<std::uint32_t>(BmpBuilder::rowBytes(kWidth, 24) * kHeight);
  auto bmp = BmpBuilder::rgb24(kWidth, kHeight, rgb)
                 .headerSize(124)
                 .pelsPerMeter(11811, 11811)
                 .headerField(56, 0x4D424544)  // an embedded profile after the pixels
                 .headerField(112, 124 + pixelBytes)
                 .headerField(116, static_cast<std::uint32_t>(profile.size()))
                 .trailer(profile)
                 .build();
  std::filesystem::create_directory(dir / "in");
  writeFile(dir / "in/a.bmp", bmp);
  writeFile(dir / "in/b.bmp", bmp);
  // Our switches beside cjpeg's for the same file. 4:2:2 is 2x1, 4:4:4 is 1x1. The greyscale cases
  // pass no -sample to cjpeg although ours ask for a sampling: with a single component there is no
  // colour to subsample, so the option must have no effect.
  const struct {
    std::vector<std::string> ours, theirs;
  } cases[] = {
      {{"--optimize"}, {"-optimize"}},
      {{"--progressive"}, {"-progressive"}},
      {{"--sampling", "4:2:2"}, {"-sample", "2x1"}},
      {{"--sampling=4:4:4", "--optimize"}, {"-sample", "1x1", "-optimize"}},
      {{"--sampling", "4:2:0", "--greyscale"}, {"-grayscale"}},
      {{"--grayscale", "--sampling", "4:4:4", "--progressive"}, {"-grayscale", "-progressive"}},
  };
  for (const auto& c : cases) {
    // Six cases, with and without metadata, at two qualities make 24 sets of options. Each is
    // compared five times: two files at two job counts, and once through the pipe.
    for (const bool keep : {false, true}) {
      for (const char* quality : {"70", "40"}) {
        std::vector<std::string> args = c.ours;
        args.insert(args.end(), {"--quality", quality});
        if (keep) args.push_back("--keep-metadata");
        // The bitmap carries the profile in both rounds; without --keep-metadata the expected file
        // has none, so the program must drop it.
        auto expected = testsupport::CjpegWith(kWidth, kHeight, rgb, std::atoi(quality), c.theirs,
                                               keep ? profile : std::vector<std::uint8_t>{});
        // The start marker and the JFIF segment take 2 + 18 = 20 bytes. The patch below writes
        // into bytes 13 to 17, so a shorter or empty result from the oracle has to stop the test
        // here.
        ASSERT_GT(expected.size(), 20u);
        if (keep) {  // the JFIF density: 300 by 300 dots per inch
          // Unit 1 means dots per inch, and 0x012C is 300, for each direction. The bitmap's 11811
          // pixels per metre * 0.0254 = 299.9994, which rounds to 300. The position 13 is the
          // start marker (2), the segment's marker (2) and length (2), the identifier (5) and the
          // version (2).
          const std::uint8_t density[] = {1, 0x01, 0x2C, 0x01, 0x2C};
          std::copy(std::begin(density), std::end(density), expected.begin() + 13);
        }
        const std::string what = c.ours.front() + (keep ? " kept" : "") + " at " + quality;
        for (const char* jobs : {"1", "4"}) {
          auto folder = args;
          folder.insert(folder.end(), {"-j", jobs, "-o", "out", "in"});
          const auto r = RunConvertCommand(dir.path(), folder);
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(readFile(dir / "out/a.jpg"), expected) << what << " -j " << jobs;
          EXPECT_EQ(readFile(dir / "out/b.jpg"), expected) << what << " -j " << jobs;
        }
        auto piped = args;
        piped.push_back("-");
        const auto r = clitest::Run(dir.path(), {piped, text(bmp), {}, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text(expected)) << what << " from standard input";
      }
    }
  }
  // They change nothing of what a dry run or the JSON lines say.
  auto r =
      RunConvertCommand(dir.path(), {"-n", "--progressive", "--keep-metadata", "-o", "x", "in"});
  EXPECT_EQ(r.out, "in/a.bmp -> x/a.jpg\nin/b.bmp -> x/b.jpg\n");
  EXPECT_FALSE(exists(dir / "x"));
  r = clitest::Run(dir.path(),
                   {{"--json", "--optimize", "--sampling", "4:4:4", "in/a.bmp"}, {}, {}, {}});
  EXPECT_EQ(r.out, R"({"source":"in/a.bmp","target":"in/a.jpg","status":"converted"})"
                   "\n");
  // The value has to match exactly: even a trailing blank is refused, and the message quotes the
  // argument as it was given.
  for (const char* bad : {"4:1:1", "420", "", "4:2:0 "}) {
    r = RunConvertCommand(dir.path(), {"--sampling", bad, "in/a.bmp"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(has(r.err, "invalid sampling: '" + std::string(bad) + "' (4:2:0, 4:2:2 or 4:4:4)"))
        << r.err;
  }
}

TEST(QuillonConvertOptions, JsonGivesOneLineAFileInTheListsOrderWhateverTheJobs) {
  TempFolder dir;
  // Twelve files give names with one and with two digits, so that order by bytes and order by
  // number differ.
  for (int i = 0; i < 12; ++i)
    writeFile(dir / ("f" + std::to_string(i) + ".bmp"), picture(30, 20, 2));
  writeFile(dir / "bad.bmp", std::string("definitely not a bitmap"));
  writeFile(dir / "\xff name.bmp", picture(4, 4, 3));
  std::string expected =
      R"({"source":"./bad.bmp","target":"./bad.jpg","status":"failed","message":"Bitmap image is not valid"})"
      "\n";
  // Names sort by bytes: "f1.bmp" comes before "f10.bmp" because '.' is less than '0', and both
  // come before "f2.bmp". bad.bmp leads, and the name with 0xFF is last.
  for (const int i : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) {
    const std::string n = "./f" + std::to_string(i);
    expected += R"({"source":")" + n + R"(.bmp","target":")" + n +
                R"(.jpg","status":"converted"})"
                "\n";
  }
  // A name that is not UTF-8 keeps its exact bytes beside the shown one.
  expected +=
      R"({"source":"./\ufffd name.bmp","source_bytes":"2e2fff206e616d652e626d70",)"
      R"("target":"./\ufffd name.jpg","target_bytes":"2e2fff206e616d652e6a7067","status":"converted"})"
      "\n";
  for (const char* jobs : {"1", "8"}) {
    const auto r = clitest::Run(dir.path(), {{"--json", "-j", jobs, "."}, {}, {}, {}});
    // One bad file makes the status 1, though the other files are converted and reported as such.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected) << "with -j " << jobs;
  }
}

TEST(QuillonConvertOptions, TheCommandLineReadsAsGnuToolsReadIt) {
  TempFolder dir;
  writeFile(dir / "a.bmp", picture(4, 4, 1));
  // The cases share one folder, so a.jpg exists after the first. The abbreviated --skip-existing
  // then skips it, which is still status 0. In "-qj2" the 2 is the argument of -j.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* inErr;
  } cases[] = {
      {{"-qj2", "a.bmp"}, 0, ""},                               // bundled short options
      {{"--rec", "--qual=80", "--ski", "-q", "a.bmp"}, 0, ""},  // unambiguous abbreviations
      {{"a.bmp", "-q"}, 0, ""},                                 // options after a PATH
      {{"--q", "a.bmp"}, 2, "option '--q' is ambiguous"},
      {{"--frobnicate", "a.bmp"}, 2, "unrecognized option '--frobnicate'"},
      {{"-x", "a.bmp"}, 2, "invalid option -- 'x'"},
      {{"a.bmp", "-j"}, 2, "option requires an argument -- 'j'"},
  };
  for (const auto& c : cases) {
    const auto r = RunConvertCommand(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << r.err;
    EXPECT_TRUE(has(r.err, c.inErr)) << r.err;
    if (c.status == 2) {
      EXPECT_TRUE(r.err.starts_with("quillon-convert: ")) << r.err;
      EXPECT_TRUE(has(r.err, "Try 'quillon-convert --help' for more information.\n")) << r.err;
    } else {
      // The cases with status 0 give "" as their text, which has() always finds, so this is their
      // real check. Each of them includes -q and must therefore be silent.
      EXPECT_EQ(r.err, "") << "quiet";
    }
  }
}

// Quiet is for cron: a run that succeeds writes nothing on either output, a failure only its
// line on standard error; what --json and -n are asked for still comes.
TEST(QuillonConvertOptions, QuietWritesOnlyFailuresAndWhatWasAskedFor) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "good");
  std::filesystem::create_directories(dir / "bad");
  writeFile(dir / "good/a.bmp", picture(4, 4, 1));
  writeFile(dir / "good/b.bmp", picture(4, 4, 2));
  writeFile(dir / "bad/a.bmp", picture(4, 4, 1));
  // The first two bytes pass as a bitmap's signature, so this fails later than a plain text file
  // does: its 15 bytes end just after the 14-byte file header, and the message is a read error
  // instead of "not valid".
  writeFile(dir / "bad/broken.bmp", std::string("BM not a bitmap"));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // exactly
    // nullptr where only the start of the line is compared, as for the missing PATH. Messages name
    // a file by the PATH as given: "." leads to ./bad/broken.bmp, "bad" to bad/broken.bmp.
    const char* err;  // exactly
  } cases[] = {
      {{"-q", "good"}, 0, "", ""},
      {{"-q", "good", "bad/a.bmp"}, 0, "", ""},
      {{"-q", "-r", "."}, 1, "", "quillon-convert: ./bad/broken.bmp: Stream read error\n"},
      {{"-q", "bad"}, 1, "", "quillon-convert: bad/broken.bmp: Stream read error\n"},
      {{"-q", "missing"}, 1, "", nullptr},
      {{"-q", "-n", "good"}, 0, "good/a.bmp -> good/a.jpg\ngood/b.bmp -> good/b.jpg\n", ""},
      {{"-q", "--json", "-j", "1", "good"},
       0,
       "{\"source\":\"good/a.bmp\",\"target\":\"good/a.jpg\",\"status\":\"converted\"}\n"
       "{\"source\":\"good/b.bmp\",\"target\":\"good/b.jpg\",\"status\":\"converted\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto r = RunConvertCommand(dir.path(), c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_EQ(r.out, c.out) << line;
    // The test for nullptr must come before the comparison, since a std::string cannot be compared
    // with a null pointer.
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err) << line;
    } else {
      EXPECT_TRUE(r.err.starts_with("quillon-convert: missing: ")) << line << r.err;
    }
  }
}

// The system's reason for ENOENT in `language`, under the locale `locale`, or "" where the
// system has no such locale.
std::string reasonIn(const char* locale, const char* language) {
  // Copied, because a later setlocale call may overwrite the string that this one returns.
  const std::string was = std::setlocale(LC_ALL, nullptr);
  const char* oldLanguage = std::getenv("LANGUAGE");
  // Copied for the same reason before setenv changes the variable. The pointer is kept as well,
  // only to tell a variable that was unset from one that was empty, so that the end can restore
  // either state.
  const std::string keptLanguage = oldLanguage != nullptr ? oldLanguage : "";
  std::string reason;
  // setlocale returns null and changes nothing where the locale is not installed; the reason then
  // stays empty, which the caller takes as a sign to skip.
  if (std::setlocale(LC_ALL, locale) != nullptr) {
    ::setenv("LANGUAGE", language, 1);
    // The text has to be copied while the locale and LANGUAGE are still set; afterwards the test
    // process gets back what it had.
    reason = std::strerror(ENOENT);
  }
  if (oldLanguage != nullptr) {
    ::setenv("LANGUAGE", keptLanguage.c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
  std::setlocale(LC_ALL, was.c_str());
  return reason;
}

// The user's locale reaches the system's reasons and the counts however the run goes: a file
// alone (which takes the parts of the locale as it needs them), files one after another on
// one thread, files side by side (which take them before), and a dry run.
TEST(QuillonConvertOptions, ReasonsAndCountsAreInTheUsersLocaleWhateverTheRun) {
  const std::string german = reasonIn("en_US.UTF-8", "de");
  if (german.empty()) GTEST_SKIP() << "no en_US.UTF-8 locale here";
  // The locale can exist without German translations. The reason then equals the one under "C",
  // and the cases below could not tell whether the user's language was used.
  if (german == reasonIn("C", "")) GTEST_SKIP() << "no German system messages here";
  TempFolder dir;
  writeFile(dir / "a.bmp", picture(8, 8, 3));
  std::vector<std::string> thousand;
  // None of these files exists. A thousand is the smallest count with a thousands separator, so it
  // shows whether the locale reaches the numbers. The dry run counts them as to convert all the
  // same.
  for (int i = 0; i < 1000; ++i) thousand.push_back("gone" + std::to_string(i) + ".bmp");
  // Puts the options before the thousand names; `front` is a copy, so the same list of names
  // serves several cases.
  const auto with = [](std::vector<std::string> front, const std::vector<std::string>& names) {
    front.insert(front.end(), names.begin(), names.end());
    return front;
  };
  // The two settings act on different things: LANGUAGE picks German texts, while numbers follow
  // en_US, hence "1,000" with a comma.
  const std::vector<std::string> german_env{"LC_ALL=en_US.UTF-8", "LANGUAGE=de"};
  const struct {
    std::vector<std::string> args;
    // clitest::Run sets LC_ALL=C first and these replace it. The case that uses LANG therefore has
    // to pass an empty LC_ALL, which counts as not set. The last case passes nothing, stays in the
    // C locale and gets "1000" without a separator.
    std::vector<std::string> env;
    std::string said;  // a line of standard error
  } cases[] = {
      {{"gone.bmp"}, german_env, "Cannot open file gone.bmp (" + german + ")"},
      {{"gone.bmp"},
       {"LANG=en_US.UTF-8", "LC_ALL=", "LANGUAGE=de"},
       "Cannot open file gone.bmp (" + german + ")"},
      {{"-j", "1", "a.bmp", "gone.bmp"}, german_env, "Cannot open file gone.bmp (" + german + ")"},
      {{"gone.bmp", "a.bmp", "more.bmp"}, german_env, "Cannot open file more.bmp (" + german + ")"},
      {with({"-n"}, thousand), german_env, "dry run: 1,000 to convert, 0 to skip, 0 failed"},
      {with({"-j", "1"}, thousand), german_env, "0 converted, 0 skipped, 1,000 failed"},
      {thousand, german_env, "0 converted, 0 skipped, 1,000 failed"},
      {thousand, {}, "0 converted, 0 skipped, 1000 failed"},
  };
  for (const auto& c : cases) {
    const auto r = clitest::Run(dir.path(), {c.args, {}, c.env, {}});
    // The added line end makes sure that the expected text closes its line, so nothing may follow
    // the reason or the counts.
    EXPECT_TRUE(has(r.err, c.said + "\n")) << c.args.front() << " " << c.args.size() << "\n"
                                           << r.err.substr(0, 400);
  }
}

}  // namespace
