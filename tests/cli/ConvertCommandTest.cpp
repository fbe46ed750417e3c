// quillon-convert as a user runs it: a real process, its output, its exit status and its files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/BmpBuilder.h"
#include "support/ConvertCommand.h"
#include "support/TempFolder.h"

namespace {

using testsupport::BmpBuilder;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

using Result = testsupport::CommandResult;

std::string slurp(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

Result run(const std::string& folder, std::vector<std::string> args) {
  return testsupport::RunConvertCommand(folder, std::move(args));
}

// The bytes follow from the arguments alone, so two calls with the same values give the same
// bitmap, which the comparisons between folders rely on.
std::vector<std::uint8_t> picture(int w, int h, std::uint8_t seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  // The value is cut to 8 bits: for seed 3 and i = 100 it is 300 + 14 = 314, stored as 58. Without
  // the i / 7 term the pattern would repeat every 256 bytes.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * seed + i / 7);
  return BmpBuilder::rgb24(w, h, rgb).build();
}

TEST(QuillonConvert, ConvertsFilesBesideThemNamedByTheirFileNameOnly) {
  TempFolder dir;
  // The folder's name has a dot and the file's has none. Looking for the extension in the whole
  // path would cut at ".v2" and give "dir.jpg" instead of "dir.v2/shot.jpg".
  std::filesystem::create_directory(dir / "dir.v2");
  writeFile(dir / "dir.v2/shot", picture(8, 8, 3));
  writeFile(dir / "Photo.BMP", picture(8, 8, 5));
  Result r = run(dir.path(), {"dir.v2/shot", "Photo.BMP"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir / "dir.v2/shot.jpg"));
  EXPECT_TRUE(exists(dir / "Photo.jpg"));
}

TEST(QuillonConvert, AFolderConvertsTheBmpFilesItsListShows) {
  TempFolder dir;
  // Every file holds a valid bitmap, so the name alone decides. The last name is not valid UTF-8
  // and must come through to the JPEG's name byte for byte.
  for (const char* n : {"b.bmp", "A.BMP", ".hidden.bmp", "c.txt", "\xff\xfe name.bmp"}) {
    writeFile(dir / n, picture(4, 4, 7));
  }
  // A folder whose name ends in .bmp is no BMP file, so the count below stays at 3: A.BMP, b.bmp
  // and the name that is not UTF-8.
  std::filesystem::create_directory(dir / "sub.bmp");
  Result r = run(dir.path(), {"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 BMP files converted to JPG!\n");
  EXPECT_TRUE(exists(dir / "A.jpg"));
  EXPECT_TRUE(exists(dir / "b.jpg"));
  EXPECT_TRUE(exists(dir / "\xff\xfe name.jpg"));
  EXPECT_FALSE(exists(dir / ".hidden.jpg"));
  EXPECT_FALSE(exists(dir / "c.jpg"));

  TempFolder empty;
  // An empty folder is no failure: the status is 0, and the message goes to standard output
  // although it begins with "Error:".
  r = run(empty.path(), {"."});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error: No BMP files in this directory!\n");
}

TEST(QuillonConvert, EachFailureIsOneLineAndTheRestStillConverts) {
  TempFolder dir;
  writeFile(dir / "a.bmp", picture(4, 4, 1));
  writeFile(dir / "bad.bmp", std::string("definitely not a bitmap"));
  writeFile(dir / "c.bmp", picture(4, 4, 2));
  // The two bad names stand between the good ones, so c.jpg exists only if the run goes on after a
  // failure. Any failure makes the status 1.
  Result r = run(dir.path(), {"-j", "1", "a.bmp", "bad.bmp", "missing.bmp", "c.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quillon-convert: bad.bmp: Bitmap image is not valid\n"), std::string::npos)
      << r.err;
  // The text is compared only up to the bracket, as the reason after it is the system's own
  // wording.
  EXPECT_NE(r.err.find("quillon-convert: missing.bmp: Cannot open file missing.bmp ("),
            std::string::npos);
  EXPECT_NE(r.err.find("2 converted, 0 skipped, 2 failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("files/s"), std::string::npos) << "no progress line when not a terminal";
  EXPECT_TRUE(exists(dir / "a.jpg"));
  EXPECT_TRUE(exists(dir / "c.jpg"));
}

TEST(QuillonConvert, UsageErrorsHelpAndVersion) {
  TempFolder dir;
  // `inOut` and `inErr` are parts to be found in each output. An empty one is found in any text,
  // so it leaves that output unchecked.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* inOut;
    const char* inErr;
  } cases[] = {
      {{}, 2, "", "no PATH given"},
      {{"--frobnicate", "x.bmp"}, 2, "", "unrecognized option '--frobnicate'"},
      {{"-j", "0", "x.bmp"}, 2, "", "invalid number of jobs"},
      {{"-j"}, 2, "", "option requires an argument -- 'j'"},
      {{"--help"}, 0, "Usage: quillon-convert", ""},
      {{"-V"}, 0, "quillon-convert 1.02", ""},
  };
  for (const auto& c : cases) {
    Result r = run(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.inErr << c.inOut;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
}

TEST(QuillonConvert, DoubleDashEndsOptionsSoDashedNamesConvert) {
  TempFolder dir;
  writeFile(dir / "-x.bmp", picture(4, 4, 9));
  // The file exists, so status 2 can only come from reading "-x.bmp" as options. After "--" the
  // same name is a PATH.
  EXPECT_EQ(run(dir.path(), {"-x.bmp"}).status, 2);
  Result r = run(dir.path(), {"--", "-x.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir / "-x.jpg"));
}

TEST(QuillonConvert, SkipExistingAndKeepDate) {
  TempFolder dir;
  writeFile(dir / "a.bmp", picture(4, 4, 1));
  writeFile(dir / "b.bmp", picture(4, 4, 2));
  writeFile(dir / "a.jpg", std::string("mine"));
  // Access and modification time, in seconds and nanoseconds. The date lies far in the past, so a
  // b.jpg dated by the conversion itself cannot match it by chance.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "b.bmp").c_str(), times, 0);
  Result r = run(dir.path(), {"--skip-existing", "--keep-date", "a.bmp", "b.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "a.jpg"), "mine");
  EXPECT_NE(r.err.find("1 converted, 1 skipped, 0 failed"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(QuillonConvert, TheNumberOfJobsDoesNotChangeTheFiles) {
  // The same bitmaps go into both folders, one converted with a single job and one with many, so
  // any difference between the JPEG files comes from the number of jobs.
  TempFolder one, many;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bmp";
    // The widths run from 40 to 63, so the pictures end at different places within a block. The
    // seed starts at 1, as a seed of 0 would leave only the slow i / 7 term.
    auto bytes = picture(40 + i, 30, static_cast<std::uint8_t>(i + 1));
    writeFile(one / name, bytes);
    writeFile(many / name, bytes);
  }
  EXPECT_EQ(run(one.path(), {"-j", "1", "."}).status, 0);
  EXPECT_EQ(run(many.path(), {"--jobs=8", "."}).status, 0);
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    EXPECT_EQ(readFile(one / name), readFile(many / name)) << name;
  }
  // One large file with threads to spare is encoded as stripes on them, and so are the last
  // files of a batch, on the threads the finished workers leave.
  const auto big = picture(1500, 400, 77);
  writeFile(one / "big.bmp", big);
  writeFile(many / "big.bmp", big);
  EXPECT_EQ(run(one.path(), {"-j", "1", "big.bmp"}).status, 0);
  EXPECT_EQ(run(many.path(), {"-j", "4", "big.bmp"}).status, 0);
  EXPECT_EQ(readFile(one / "big.jpg"), readFile(many / "big.jpg"));
  // Three files for 8 jobs leave threads over from the start. Their heights are 300, 331 and 362,
  // none a multiple of 8, so the last rows of blocks are only partly filled.
  std::vector<std::string> tail = {"-j", "8"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "tail" + std::to_string(i) + ".bmp";
    const auto bytes = picture(1200 + 7 * i, 300 + 31 * i, static_cast<std::uint8_t>(90 + i));
    writeFile(one / name, bytes);
    writeFile(many / name, bytes);
    tail.push_back(name);
  }
  // The files are named one by one because the folders still hold the bitmaps from above, which
  // "." would convert again.
  EXPECT_EQ(run(one.path(), {"-j", "1", "tail0.bmp", "tail1.bmp", "tail2.bmp"}).status, 0);
  EXPECT_EQ(run(many.path(), tail).status, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "tail" + std::to_string(i) + ".jpg";
    EXPECT_EQ(readFile(one / name), readFile(many / name)) << name;
  }
}

// Everything the program writes to a terminal, with standard output and error on it.
std::string onTerminal(const std::string& folder, std::vector<std::string> args,
                       const char* term = "xterm") {
  // `forkpty` starts a child with a new pseudo-terminal as its standard input, output and error.
  // What the child writes there is read from `master` in the parent.
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // `_exit` ends the child without running the test program's exit handlers or flushing the
    // output buffers it copied from the parent.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::setenv("TERM", term, 1);
    // The program's path goes in as argv[0] before any pointer is taken. `argv` points into the
    // strings of `args`, so a later insertion could move them and leave the pointers dangling.
    args.insert(args.begin(), QUILLON_CONVERT);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QUILLON_CONVERT, argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  // Reading comes before `waitpid`: a terminal buffers only a limited amount, so a child with more
  // to write would block and never end if the parent waited for it first.
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(QuillonConvert, ShowsProgressOnATerminalUnlessQuiet) {
  TempFolder dir;
  for (int i = 0; i < 5; ++i) writeFile(dir / ("p" + std::to_string(i) + ".bmp"), picture(8, 8, 1));
  const std::string shown = onTerminal(dir.path(), {"-j", "1", "."});
  // How many files are done when a progress line appears depends on timing, so only the total
  // after the slash is checked.
  EXPECT_NE(shown.find("/5 files, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("files/s, 0:0"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << "the time left: " << shown;
  EXPECT_NE(shown.find("5 converted, 0 skipped, 0 failed"), std::string::npos) << shown;
  // Quiet, a run that succeeds shows nothing at all, not even the folder's report.
  EXPECT_EQ(onTerminal(dir.path(), {"-q", "."}), "");
  // A terminal that cannot go back to the start of its line gets no progress line.
  const std::string dumb = onTerminal(dir.path(), {"."}, "dumb");
  EXPECT_EQ(dumb.find("files/s"), std::string::npos) << dumb;
  EXPECT_NE(dumb.find("5 converted, 0 skipped, 0 failed"), std::string::npos) << dumb;
}

TEST(QuillonConvert, InterruptLeavesOnlyWholeFilesAndNoTemporaryOnes) {
  TempFolder dir;
  const auto bytes = picture(1500, 1000, 3);
  // Many names for one file: a long run that costs little disk.
  constexpr int kFiles = 300;
  // The bitmap has 1500 * 1000 * 3 = 4,500,000 bytes of pixels. The other names are hard links to
  // it, so 300 conversions need the space of one source.
  writeFile(dir / "p0.bmp", bytes);
  for (int i = 1; i < kFiles; ++i) {
    ASSERT_EQ(::link((dir / "p0.bmp").c_str(), (dir / ("p" + std::to_string(i) + ".bmp")).c_str()),
              0);
  }
  // A reference file converted on its own.
  TempFolder ref;
  writeFile(ref / "p.bmp", bytes);
  ASSERT_EQ(run(ref.path(), {"p.bmp"}).status, 0);
  // As all the names lead to the same bytes, this one JPEG is what each finished target must
  // equal. A file cut short would differ from it.
  const auto expected = readFile(ref / "p.jpg");

  // Ctrl+C lets the files in progress finish; a kill stops everything at once. Either way
  // every JPEG that is there is whole, and no temporary file is left.
  for (const int signal : {SIGINT, SIGKILL}) {
    // The JPEG files of the first signal's round have to go, because the wait below takes any name
    // without .bmp as a sign that the new run has begun.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() == ".jpg") std::filesystem::remove(e.path());
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // Started as from a terminal, even where these tests run as a background job, which
      // ignores Ctrl+C (and the converter with it).
      ::signal(SIGINT, SIG_DFL);
      ::execl(QUILLON_CONVERT, QUILLON_CONVERT, "-j", "2", ".", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Interrupt once the run is under way.
    for (int wait = 0; wait < 2000; ++wait) {
      // A temporary file counts as a start as well as a finished JPEG. The loop tries up to 2000
      // times with pauses of 5 ms, about 10 seconds, and then the signal is sent in any case.
      bool started = false;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        started = started || !e.path().filename().string().ends_with(".bmp");
      }
      if (started) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, signal);
    // The folder may be examined only after this: following SIGINT the child is still finishing
    // its files, and a scan too early could meet a temporary one.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (signal == SIGINT) {
      // The program ends by itself with 130, the shell's convention of 128 plus the signal's
      // number, 2 for SIGINT. SIGKILL cannot be caught, so there the system reports the signal
      // instead.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    int whole = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".bmp")) continue;
      // A killed process has no chance to tidy up, so in the SIGKILL round a clean folder cannot
      // be the work of an exit handler.
      ASSERT_TRUE(name.ends_with(".jpg")) << "left behind: " << name << " after signal " << signal;
      EXPECT_EQ(readFile(e.path().string()), expected) << name;
      ++whole;
    }
    // With all 300 files there the run would have ended before the signal took effect, and the
    // checks above would say nothing about an interruption.
    EXPECT_LT(whole, kFiles) << "the run should have been stopped before its end";
  }
}

}  // namespace
