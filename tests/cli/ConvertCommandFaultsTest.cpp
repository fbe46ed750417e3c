// quillon-convert where scripts get hurt: which file failed and why, counts that tell the
// truth, sources that must not be lost, targets that two sources want, limits of the system.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "CommandInChild.h"
#include "Pictures.h"
#include "support/Sanitizers.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace {

using clitest::Command;
using clitest::picture;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// The child gives up root first, so that file modes and process limits mean what they say.
void becomeNobody() {
  if (::geteuid() == 0 &&
      (::setgid(testsupport::kNobody) != 0 || ::setuid(testsupport::kNobody) != 0)) {
    ::_exit(120);
  }
}

// A folder another user may work in.
void openToAll(const TempFolder& dir) {
  ::chmod(dir.path().c_str(), 0777);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The JPEG file the program writes for these BMP bytes, converted on their own.
std::vector<std::uint8_t> convertedAlone(const std::vector<std::uint8_t>& bmp) {
  TempFolder ref;
  writeFile(ref / "p.bmp", bmp);
  EXPECT_EQ(testsupport::RunConvertCommand(ref.path(), {"p.bmp"}).status, 0);
  return readFile(ref / "p.jpg");
}

TEST(QuillonConvertFaults, EveryFailureLineNamesItsFileAndTheSystemsReason) {
  TempFolder dir;
  openToAll(dir);
  writeFile(dir / "good.bmp", picture(4, 4, 1));
  writeFile(dir / "short.bmp", std::string("BM\x01"));
  writeFile(dir / "text.bmp", std::string("definitely not a bitmap"));
  std::filesystem::create_directory(dir / "ro");
  writeFile(dir / "ro/a.bmp", picture(4, 4, 2));
  ::chmod((dir / "ro").c_str(), 0555);
  // A file-size limit below the JPEG file's size: the write fails, the run goes on.
  writeFile(dir / "big.bmp", picture(64, 64, 3));
  Command command{
      {"-j", "1", "good.bmp", "short.bmp", "text.bmp", "missing.bmp", "ro/a.bmp", "big.bmp"},
      {},
      {},
      [] {
        becomeNobody();
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { 2000, 2000 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }};
  const auto r = clitest::Run(dir.path(), command);
  EXPECT_EQ(r.status, 1);
  for (const char* line : {
           "quillon-convert: short.bmp: Stream read error\n",
           "quillon-convert: text.bmp: Bitmap image is not valid\n",
           "quillon-convert: missing.bmp: Cannot open file missing.bmp (No such file or "
           "directory)\n",
           "quillon-convert: ro/a.jpg: Cannot create file ro/a.jpg (Permission denied)\n",
           "quillon-convert: big.jpg: Stream write error (File too large)\n",
           "quillon-convert: 1 converted, 0 skipped, 5 failed\n",
       }) {
    EXPECT_TRUE(has(r.err, line)) << "missing: " << line << "in:\n" << r.err;
  }
  EXPECT_TRUE(exists(dir / "good.jpg"));
  EXPECT_FALSE(exists(dir / "big.jpg"));
}

TEST(QuillonConvertFaults, AFolderThatCannotBeReadIsAFailureNotAnEmptyFolder) {
  TempFolder dir;
  openToAll(dir);
  std::filesystem::create_directory(dir / "locked");
  writeFile(dir / "locked/a.bmp", picture(4, 4, 1));
  ::chmod((dir / "locked").c_str(), 0311);  // may be entered, not listed
  const auto r = clitest::Run(dir.path(), {{"locked"}, {}, {}, becomeNobody});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      has(r.err, "quillon-convert: locked: Cannot open folder locked (Permission denied)\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(QuillonConvertFaults, EachFolderReportCountsWhatHappenedToItsFiles) {
  TempFolder failing, upToDate, empty;
  writeFile(failing / "a.bmp", std::string("not a bitmap"));
  writeFile(failing / "b.bmp", std::string("not one either"));
  writeFile(upToDate / "a.bmp", picture(4, 4, 1));
  writeFile(upToDate / "a.jpg", std::string("mine"));
  const struct {
    const TempFolder& dir;
    std::vector<std::string> args;
    int status;
    const char* report;
  } cases[] = {
      {failing, {"."}, 1, "0 BMP files converted to JPG! (2 failed)\n"},
      {upToDate, {"--skip-existing", "."}, 0, "0 BMP files converted to JPG! (1 skipped)\n"},
      {empty, {"."}, 0, "Error: No BMP files in this directory!\n"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RunConvertCommand(c.dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.report << r.err;
    EXPECT_EQ(r.out, c.report);
  }
}

// A signal stops the run and says so in its status and its counts; one that was ignored when
// the run began (nohup, a background job) stays ignored, and the run goes on to its end.
TEST(QuillonConvertFaults, ASignalStopsTheRunUnlessItWasIgnoredAtTheStart) {
  constexpr int kFiles = 300;
  const struct {
    const char* name;
    int signal;
    bool ignored;
    int status;
    const char* counts;  // what the report says
  } cases[] = {
      {"terminated", SIGTERM, false, 128 + SIGTERM, " not started\n"},
      {"hung_up", SIGHUP, false, 128 + SIGHUP, " not started\n"},
      {"hung_up_under_nohup", SIGHUP, true, 0, ": 300 converted, 0 skipped, 0 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    writeFile(dir / "p0.bmp", picture(1500, 1000, 3));
    for (int i = 1; i < kFiles; ++i) {
      ASSERT_EQ(
          ::link((dir / "p0.bmp").c_str(), (dir / ("p" + std::to_string(i) + ".bmp")).c_str()), 0);
    }
    TempFolder capture;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::dup2(::open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      ::signal(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
      ::execl(QUILLON_CONVERT, QUILLON_CONVERT, "-j", "2", ".", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int wait = 0; wait < 2000 && !exists(dir / "p0.jpg") && !exists(dir / "p1.jpg"); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, c.signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    const auto bytes = readFile(capture / "err");
    const std::string err(bytes.begin(), bytes.end());
    EXPECT_TRUE(has(err, c.counts)) << err;
    if (!c.ignored) {
      EXPECT_TRUE(has(err, " skipped, 0 failed, ")) << err;
    }
  }
}

TEST(QuillonConvertFaults, ATargetThatIsTheSourceIsRefusedAndTheSourceKept) {
  TempFolder dir;
  const auto bmp = picture(4, 4, 5);
  writeFile(dir / "scan.jpg", bmp);  // a bitmap with the wrong extension
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory_symlink(".", dir / "here");
  writeFile(dir / "a.bmp", picture(4, 4, 6));
  writeFile(dir / "a.jpg", bmp);  // another bitmap, given in the same run
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"scan.jpg"},
       "quillon-convert: scan.jpg: Cannot create file scan.jpg (it is the BMP file being "
       "converted)\n"},
      {{"sub/../scan.jpg"},
       "Cannot create file sub/../scan.jpg (it is the BMP file being converted)\n"},
      {{"here/scan.jpg"},
       "Cannot create file here/scan.jpg (it is the BMP file being converted)\n"},
      {{"-o", "here", "scan.jpg"},
       "Cannot create file here/scan.jpg (it is the BMP file being converted)\n"},
      {{"a.bmp", "a.jpg"},
       "quillon-convert: a.jpg: Cannot create file a.jpg (it is a BMP file of this run)\n"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RunConvertCommand(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_TRUE(has(r.err, c.line)) << c.line << r.err;
    EXPECT_EQ(readFile(dir / "scan.jpg"), bmp);
    EXPECT_EQ(readFile(dir / "a.jpg"), bmp);
  }
}

TEST(QuillonConvertFaults, TwoSourcesOfOneTargetConvertTheFirstInTheListsOrderWhateverTheJobs) {
  TempFolder dir;
  const auto upper = picture(8, 8, 1), lower = picture(8, 8, 2);
  writeFile(dir / "a.BMP", upper);  // first: the names are alike ignoring case, then by bytes
  writeFile(dir / "a.bmp", lower);
  const auto expected = convertedAlone(upper);
  for (const char* jobs : {"1", "2", "8"}) {
    std::filesystem::remove(dir / "a.jpg");
    const auto r = testsupport::RunConvertCommand(dir.path(), {"-j", jobs, "."});
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.out, "1 BMP files converted to JPG! (1 failed)\n") << jobs;
    EXPECT_TRUE(has(r.err,
                    "quillon-convert: ./a.bmp: Target ./a.jpg is also the target of "
                    "./a.BMP, which comes first\n"))
        << r.err;
    EXPECT_EQ(readFile(dir / "a.jpg"), expected) << jobs;
  }
  // One file named twice, or by its folder and by itself, is converted once.
  std::filesystem::remove(dir / "a.BMP");
  const auto r = testsupport::RunConvertCommand(dir.path(), {"a.bmp", "./a.bmp", ".", "a.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "quillon-convert: 1 converted, 0 skipped, 0 failed\n")) << r.err;
  EXPECT_EQ(r.out, "1 BMP files converted to JPG!\n");
}

TEST(QuillonConvertFaults, WhatIsNotAFileInAFolderGivesItsErrorAndNoTarget) {
  TempFolder dir;
  const auto bmp = picture(4, 4, 1);
  ASSERT_EQ(::mkfifo((dir / "pipe.bmp").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/stdin", (dir / "in.bmp").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* line;
    const char* notWritten;
  } cases[] = {
      // Standard input as a file of /dev: its JPEG file would land in /dev.
      {{"/dev/stdin"},
       std::string(bmp.begin(), bmp.end()),
       "quillon-convert: /dev/stdin: Cannot open file /dev/stdin (not a file in a folder; use - "
       "for standard input)\n",
       "/dev/stdin.jpg"},
      // A link beside its target to it: the descriptor still, not a file of the folder.
      {{"in.bmp"},
       std::string(bmp.begin(), bmp.end()),
       "quillon-convert: in.bmp: Cannot open file in.bmp (not a file in a folder; use - for "
       "standard input)\n",
       "in.jpg"},
      {{"pipe.bmp"},
       "",
       "quillon-convert: pipe.bmp: Cannot open file pipe.bmp (not a regular file)\n",
       "pipe.jpg"},
  };
  for (const auto& c : cases) {
    const auto r = clitest::Run(dir.path(), {c.args, c.input, {}, {}});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_TRUE(has(r.err, c.line)) << r.err;
    const std::string target = c.notWritten[0] == '/' ? c.notWritten : dir / c.notWritten;
    EXPECT_FALSE(exists(target)) << target;
    ::unlink(target.c_str());
  }
}

// No error ends the run before its report: a thread the system will not give is a worker
// less (the main thread converts everything), and memory it will not give fails that file.
class QuillonConvertUnderLimits : public ::testing::Test {
 protected:
  static constexpr int kFiles = 40;

  void SetUp() override {
    openToAll(dir);
    const auto bmp = picture(1200, 900, 7);
    writeFile(dir / "p0.bmp", bmp);
    for (int i = 1; i < kFiles; ++i) {
      ASSERT_EQ(
          ::link((dir / "p0.bmp").c_str(), (dir / ("p" + std::to_string(i) + ".bmp")).c_str()), 0);
    }
    expected = convertedAlone(bmp);
  }

  TempFolder dir;
  std::vector<std::uint8_t> expected;
};

TEST_F(QuillonConvertUnderLimits, NoThreadToBeHadMeansTheMainThreadConvertsEverything) {
  // As nobody, no process may start a thread: the user's count is at its limit already.
#if defined(QUILLON_ASAN)
  const std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};  // its check needs a thread
#else
  const std::vector<std::string> env;
#endif
  const auto r = clitest::Run(dir.path(), {{"-j", "8", "."}, {}, env, [] {
                                             becomeNobody();
                                             const struct rlimit one { 1, 1 };
                                             ::setrlimit(RLIMIT_NPROC, &one);
                                           }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(kFiles) + " BMP files converted to JPG!\n");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(readFile(dir / ("p" + std::to_string(i) + ".jpg")), expected);
  }
}

TEST_F(QuillonConvertUnderLimits, MemoryNotToBeHadFailsThoseFilesAndTheRunEndsWithItsReport) {
#if defined(QUILLON_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#elif defined(QUILLON_TSAN)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than the limit allows";
#endif
  // Old JPEG files are being replaced; threads and buffers run into an address-space limit
  // (at this size here: some files convert, the others fail for memory, in libjpeg or ours).
  ASSERT_EQ(clitest::Run(dir.path(), {{"."}, {}, {}, becomeNobody}).status, 0);
  const auto r = clitest::Run(dir.path(), {{"-j", "600", "."}, {}, {}, [] {
                                             becomeNobody();
                                             const struct rlimit space { 200u << 20, 200u << 20 };
                                             ::setrlimit(RLIMIT_AS, &space);
                                           }});
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
  EXPECT_TRUE(has(r.err, " skipped, ")) << "no summary:\n" << r.err;
  EXPECT_TRUE(has(r.out, " BMP files converted to JPG!")) << r.out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(has(line, ": Out of memory") || line.ends_with(" failed")) << line;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name.ends_with(".bmp") || name.ends_with(".jpg")) << "left behind: " << name;
    if (name.ends_with(".jpg")) {
      EXPECT_EQ(readFile(e.path().string()), expected) << name;
    }
  }
}

// Side by side never fails a file that one after another converts: under the least limit on
// its address space at which one thread converts four pictures, every thread count converts
// all four, the same files, each file that ran short of memory tried again with fewer
// threads, down to one alone, the other threads ended.
TEST(QuillonConvertUnderAMemoryLimit, EveryThreadCountConvertsWhatOneThreadConverts) {
#if defined(QUILLON_ASAN) || defined(QUILLON_TSAN)
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit allows";
#endif
  constexpr int kFiles = 4;
  TempFolder dir;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(dir / ("p" + std::to_string(i) + ".bmp"),
              picture(1023, 767, static_cast<std::uint8_t>(11 + i)));
  }
  auto runUnder = [&](std::size_t mib, std::vector<std::string> args) {
    for (int i = 0; i < kFiles; ++i) ::unlink((dir / ("p" + std::to_string(i) + ".jpg")).c_str());
    args.push_back(".");
    return clitest::Run(dir.path(), {args, {}, {}, [mib] {
                                       const struct rlimit space { mib << 20, mib << 20 };
                                       ::setrlimit(RLIMIT_AS, &space);
                                     }});
  };
  // The least limit, to a MiB, at which one thread converts them all.
  std::size_t fails = 1, converts = 512;
  ASSERT_EQ(runUnder(converts, {"-q", "-j", "1"}).status, 0);
  while (converts - fails > 1) {
    const std::size_t mid = (fails + converts) / 2;
    (runUnder(mid, {"-q", "-j", "1"}).status == 0 ? converts : fails) = mid;
  }
  std::vector<std::vector<std::uint8_t>> alone;
  ASSERT_EQ(runUnder(converts, {"-q", "-j", "1"}).status, 0);
  for (int i = 0; i < kFiles; ++i)
    alone.push_back(readFile(dir / ("p" + std::to_string(i) + ".jpg")));

  for (const unsigned jobs : {2u, 4u, 16u, 0u}) {  // 0: the default, a thread for each CPU
    SCOPED_TRACE("-j " + std::to_string(jobs) + " under " + std::to_string(converts) + " MiB");
    std::vector<std::string> args;
    if (jobs != 0) args = {"-j", std::to_string(jobs)};
    const auto r = runUnder(converts, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4 BMP files converted to JPG!\n");
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(readFile(dir / ("p" + std::to_string(i) + ".jpg")), alone[i]) << i;
    }
  }
}

}  // namespace
