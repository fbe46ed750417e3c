// quillon-convert --watch: files written or moved into watched folders, converted once whole.
// Each test starts the watcher as a process, waits until the system holds its watches (read
// from /proc), acts as a user or a program would, and ends it with a signal.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pictures.h"
#include "support/ConvertCommand.h"
#include "support/Sanitizers.h"
#include "support/TempFolder.h"

extern char** environ;

namespace {

using clitest::picture;
using testsupport::exists;
using testsupport::readFile;
using testsupport::RunConvertCommand;
using testsupport::TempFolder;
using testsupport::writeFile;

// Only ever a bound for something that should happen; the tests wait for events, not times.
constexpr auto kPatience = std::chrono::seconds(30);

std::string text(const std::string& path) {
  const auto bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

// The watcher, running in `folder` with its output in files of its own.
class Watcher {
 public:
  // With `ignored` set to SIG_IGN in it from the start, as nohup starts a program.
  // With `spaceMiB`, under that limit on its address space.
  Watcher(const std::string& folder, std::vector<std::string> args, int ignored = 0,
          std::size_t spaceMiB = 0) {
    args.insert(args.begin(), "--watch");
    args.insert(args.begin(), QUILLON_CONVERT);
    if (spaceMiB != 0) {
      args.insert(args.begin(), {"/bin/sh", "-c", R"(ulimit -v "$0" && exec "$@")",
                                 std::to_string(spaceMiB << 10)});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child starts with this test's blocked signals and dispositions: none, and the default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (ignored != 0) sigdelset(&defaults, ignored);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    struct sigaction previous {
    }, ignore{};
    ignore.sa_handler = SIG_IGN;
    if (ignored != 0) ::sigaction(ignored, &ignore, &previous);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    std::filesystem::current_path(old);
    if (ignored != 0) ::sigaction(ignored, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Watcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // How many folders the system watches for it: its inotify descriptor's "inotify wd:" lines.
  int watches() const {
    int count = 0;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fdinfo";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
      std::ifstream info(fds + "/" + entry->d_name);
      for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
    }
    ::closedir(dir);
    return count;
  }

  // Waits until `condition` holds or the watcher ends; false when it never did.
  bool waitFor(const std::function<bool()>& condition) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline || ended()) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool waitForWatches(int n) const {
    return waitFor([&] { return watches() == n; });
  }
  // Waits for the n-th line on standard output (the --json lines, one a file).
  bool waitForLines(std::size_t n) const {
    return waitFor([&] { return lines().size() >= n; });
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }

  // Ends it with `sig`; its exit status.
  int end(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

  // The size of its main thread's stack as the system has grown it so far, in KiB; -1 when
  // not to be read.
  long stackKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmStk:")) return std::stol(line.substr(6));
    return -1;
  }

 private:
  bool ended() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  }

  TempFolder capture_;
  std::string out_ = capture_ / "out", err_ = capture_ / "err";
  pid_t pid_ = -1;
};

std::string jsonLine(const std::string& source, const std::string& target,
                     const std::string& status) {
  return R"({"source":")" + source + R"(","target":")" + target + R"(","status":")" + status +
         R"("})";
}

// The bytes a plain run makes of `bmp`, in a folder of its own.
std::vector<std::uint8_t> plainRun(const std::vector<std::uint8_t>& bmp) {
  TempFolder dir;
  writeFile(dir / "p.bmp", bmp);
  EXPECT_EQ(RunConvertCommand(dir.path(), {"p.bmp"}).status, 0);
  return readFile(dir / "p.jpg");
}

TEST(QuillonConvertWatch, AFileWrittenSlowlyIsConvertedOnceClosedAsAPlainRunWouldConvertIt) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  writeFile(dir / "in/old.bmp", picture(8, 8, 9));  // there before: left to a run
  Watcher w(dir.path(), {"--json", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();

  const auto bmp = picture(64, 40, 3);
  {
    const int fd = ::open((dir / "in/slow.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A header and half the rows, then a pause in which a reader would find a short file.
    const std::size_t half = bmp.size() / 2;
    ASSERT_EQ(::write(fd, bmp.data(), 54), 54);
    ::fsync(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(::write(fd, bmp.data() + 54, half - 54), static_cast<ssize_t>(half - 54));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(exists(dir / "in/slow.jpg")) << "read while still being written";
    EXPECT_EQ(w.out(), "");
    ASSERT_EQ(::write(fd, bmp.data() + half, bmp.size() - half),
              static_cast<ssize_t>(bmp.size() - half));
    ::close(fd);
  }
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.lines(),
            std::vector<std::string>{jsonLine("in/slow.bmp", "in/slow.jpg", "converted")});
  EXPECT_EQ(readFile(dir / "in/slow.jpg"), plainRun(bmp));
  EXPECT_EQ(w.end(SIGINT), 0);
  EXPECT_EQ(w.err(), "quillon-convert: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_FALSE(exists(dir / "in/old.jpg"));
}

// A file that runs short of memory is converted again with fewer threads, down to one alone,
// as in a run: under the least limit on its address space at which a watch with one thread
// converts a picture, one with many converts it too, to the same bytes.
TEST(QuillonConvertWatch, AFileShortOfMemoryIsConvertedAgainWithFewerThreads) {
#if defined(QUILLON_ASAN) || defined(QUILLON_TSAN)
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit allows";
#endif
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  const auto bmp = picture(3001, 2001, 17);  // large enough that its stripes want memory
  // The line the watch gives for the picture moved in, under `mib` with `jobs` threads, or ""
  // when it gives none.
  auto watchUnder = [&](std::size_t mib, const char* jobs) -> std::string {
    ::unlink((dir / "in/p.jpg").c_str());
    Watcher w(dir.path(), {"--json", "-j", jobs, "in"}, 0, mib);
    if (!w.waitForWatches(1)) return "";
    writeFile(dir / "p.bmp", bmp);
    std::filesystem::rename(dir / "p.bmp", dir / "in/p.bmp");
    if (!w.waitForLines(1)) return "";
    w.end(SIGTERM);
    ::unlink((dir / "in/p.bmp").c_str());
    return w.lines()[0];
  };
  const std::string converted = jsonLine("in/p.bmp", "in/p.jpg", "converted");
  std::size_t fails = 1, converts = 512;
  ASSERT_EQ(watchUnder(converts, "1"), converted);
  while (converts - fails > 1) {
    const std::size_t mid = (fails + converts) / 2;
    (watchUnder(mid, "1") == converted ? converts : fails) = mid;
  }
  const auto expected = plainRun(bmp);
  for (const char* jobs : {"2", "8", "16", "32", "64"}) {
    SCOPED_TRACE(std::string("-j ") + jobs + " under " + std::to_string(converts) + " MiB");
    EXPECT_EQ(watchUnder(converts, jobs), converted);
    EXPECT_EQ(readFile(dir / "in/p.jpg"), expected);
  }
}

// The main thread encodes a picture's stripes beside the pool's threads, whose stacks are had
// whole as they start. Its own must not grow on the way: under a limit on the address space
// that the others' work has used up, a stack that cannot grow ends the process, where an
// allocation that fails lets the file be made again with fewer threads.
TEST(QuillonConvertWatch, TheMainThreadsStackDoesNotGrowWhileAPictureIsConverted) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "-j", "32", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  const long before = w.stackKiB();
  ASSERT_GT(before, 0);
  const auto bmp = picture(3001, 2001, 17);  // large enough for stripes on every thread
  writeFile(dir / "p.bmp", bmp);
  std::filesystem::rename(dir / "p.bmp", dir / "in/p.bmp");
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.lines()[0], jsonLine("in/p.bmp", "in/p.jpg", "converted"));
  EXPECT_EQ(w.stackKiB(), before);
  EXPECT_EQ(w.end(SIGTERM), 0);
}

// A program that writes a hidden name and renames it: the rename brings the file, the hidden
// one is never read. Other names, and a BMP name that is no file, are not for us.
TEST(QuillonConvertWatch, AFileRenamedInIsConvertedAndOthersAreLeftAlone) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  writeFile(dir / "in/notes.txt", std::string("text"));
  ASSERT_EQ(::mkfifo((dir / "in/pipe.bmp").c_str(), 0644), 0);
  writeFile(dir / "in/.part.bmp", picture(8, 8, 1));
  std::filesystem::rename(dir / "in/.part.bmp", dir / "in/Shot.BMP");
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.lines(),
            std::vector<std::string>{jsonLine("in/Shot.BMP", "in/Shot.jpg", "converted")});
  EXPECT_EQ(readFile(dir / "in/Shot.jpg"), plainRun(picture(8, 8, 1)));
  // Written anew, the same file is converted anew.
  writeFile(dir / "in/Shot.BMP", picture(8, 8, 5));
  ASSERT_TRUE(w.waitForLines(2)) << w.err();
  EXPECT_EQ(w.lines()[1], jsonLine("in/Shot.BMP", "in/Shot.jpg", "converted"));
  EXPECT_EQ(readFile(dir / "in/Shot.jpg"), plainRun(picture(8, 8, 5)));
  EXPECT_EQ(w.end(SIGTERM), 0);
  EXPECT_FALSE(exists(dir / "in/.part.jpg"));
  EXPECT_FALSE(exists(dir / "in/notes.jpg"));
  EXPECT_EQ(w.err(), "quillon-convert: 2 converted, 0 skipped, 0 failed\n");
}

// The rules of a run: a second source of one target fails, a broken file fails alone, and
// --skip-existing leaves a JPEG file there, also one the watch made; the watch goes on, and its
// status says so.
TEST(QuillonConvertWatch, FailuresAreSaidAsTheyComeAndTheWatchGoesOn) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  writeFile(dir / "in/kept.jpg", std::string("an old JPEG file"));
  Watcher w(dir.path(), {"--json", "--skip-existing", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  writeFile(dir / "in/a.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  writeFile(dir / "in/a.BMP", picture(8, 8, 2));
  ASSERT_TRUE(w.waitForLines(2)) << w.err();
  writeFile(dir / "in/broken.bmp", std::string("BM and no more"));
  ASSERT_TRUE(w.waitForLines(3)) << w.err();
  writeFile(dir / "in/kept.bmp", picture(8, 8, 3));
  ASSERT_TRUE(w.waitForLines(4)) << w.err();
  writeFile(dir / "in/a.bmp", picture(8, 8, 4));
  ASSERT_TRUE(w.waitForLines(5)) << w.err();
  EXPECT_EQ(w.end(SIGINT), 1);
  const std::string clash = "Target in/a.jpg is also the target of in/a.bmp, which comes first";
  EXPECT_EQ(w.lines(),
            (std::vector<std::string>{
                jsonLine("in/a.bmp", "in/a.jpg", "converted"),
                R"({"source":"in/a.BMP","target":"in/a.jpg","status":"failed","message":")" +
                    clash + R"("})",
                R"({"source":"in/broken.bmp","target":"in/broken.jpg","status":"failed",)"
                R"("message":"Stream read error"})",
                jsonLine("in/kept.bmp", "in/kept.jpg", "skipped"),
                jsonLine("in/a.bmp", "in/a.jpg", "skipped"),
            }));
  EXPECT_EQ(readFile(dir / "in/a.jpg"), plainRun(picture(8, 8, 1)));
  EXPECT_EQ(text(dir / "in/kept.jpg"), "an old JPEG file");
  EXPECT_EQ(w.err(), "quillon-convert: in/a.BMP: " + clash +
                         "\nquillon-convert: in/broken.bmp: Stream read error\n"
                         "quillon-convert: 1 converted, 2 skipped, 2 failed\n");
}

// With -r and -o: folders made later are watched, a folder moved in brings its files, and
// each target keeps its place below the watched folder under the output folder. Without --json
// the folder's report comes at the end, as a run's does.
TEST(QuillonConvertWatch, WithRecursionFoldersMadeOrMovedInAreWatchedAndMirroredUnderOutput) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "in/deep");
  std::filesystem::create_directories(dir / "elsewhere/album/inner");
  writeFile(dir / "elsewhere/album/b.bmp", picture(8, 8, 2));
  writeFile(dir / "elsewhere/album/inner/c.bmp", picture(8, 8, 3));
  Watcher w(dir.path(), {"-r", "-o", "out", "in"});
  ASSERT_TRUE(w.waitForWatches(2)) << w.err();

  writeFile(dir / "in/deep/a.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitFor([&] { return exists(dir / "out/deep/a.jpg"); })) << w.err();
  std::filesystem::create_directory(dir / "in/made");
  ASSERT_TRUE(w.waitForWatches(3)) << w.err();
  writeFile(dir / "in/made/d.bmp", picture(8, 8, 4));
  std::filesystem::rename(dir / "elsewhere/album", dir / "in/album");
  ASSERT_TRUE(w.waitForWatches(5)) << w.err();
  ASSERT_TRUE(w.waitFor([&] {
    return exists(dir / "out/made/d.jpg") && exists(dir / "out/album/b.jpg") &&
           exists(dir / "out/album/inner/c.jpg");
  })) << w.err();
  // Moved out again, a folder is no longer ours.
  std::filesystem::rename(dir / "in/album", dir / "elsewhere/album");
  ASSERT_TRUE(w.waitForWatches(3)) << w.err();

  EXPECT_EQ(w.end(SIGTERM), 0);
  EXPECT_EQ(w.out(), "4 BMP files converted to JPG!\n");
  EXPECT_EQ(w.err(), "quillon-convert: 4 converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(readFile(dir / "out/album/inner/c.jpg"), plainRun(picture(8, 8, 3)));
  EXPECT_FALSE(exists(dir / "in/deep/a.jpg"));
}

// A folder made while the watcher looks away: what was written whole before its watch began is
// found there, and a file still open for writing is left for its close.
TEST(QuillonConvertWatch, AFolderMadeMeanwhileGivesItsWholeFilesAndWaitsForTheOpenOne) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "-r", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  ASSERT_EQ(::kill(w.pid(), SIGSTOP), 0);
  std::filesystem::create_directory(dir / "in/new");
  writeFile(dir / "in/new/whole.bmp", picture(8, 8, 1));
  const auto open = picture(16, 16, 2);
  const int fd = ::open((dir / "in/new/open.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, open.data(), 100), 100);
  ASSERT_EQ(::kill(w.pid(), SIGCONT), 0);
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  ASSERT_TRUE(w.waitForWatches(2)) << w.err();
  EXPECT_EQ(w.lines(), std::vector<std::string>{
                           jsonLine("in/new/whole.bmp", "in/new/whole.jpg", "converted")});
  EXPECT_FALSE(exists(dir / "in/new/open.jpg"));
  ASSERT_EQ(::write(fd, open.data() + 100, open.size() - 100),
            static_cast<ssize_t>(open.size() - 100));
  ::close(fd);
  ASSERT_TRUE(w.waitForLines(2)) << w.err();
  EXPECT_EQ(w.lines()[1], jsonLine("in/new/open.bmp", "in/new/open.jpg", "converted"));
  EXPECT_EQ(readFile(dir / "in/new/open.jpg"), plainRun(open));
  EXPECT_EQ(w.end(SIGINT), 0);
}

// A file two programs write, each through a descriptor of its own: the first one's close
// brings nothing while the second still writes, and the second's brings the whole file. (Events
// come in order: a file written whole after the first close, and converted, shows that the
// close was seen and passed over.)
TEST(QuillonConvertWatch, AFileStillOpenForWritingElsewhereWaitsForItsLastClose) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  const auto bmp = picture(32, 32, 6);
  const std::string name = dir / "in/shared.bmp";
  const int first = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(first, 0);
  const int second = ::open(name.c_str(), O_WRONLY);
  ASSERT_GE(second, 0);
  const std::size_t half = bmp.size() / 2;
  ASSERT_EQ(::write(first, bmp.data(), half), static_cast<ssize_t>(half));
  ::close(first);
  writeFile(dir / "in/whole.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.lines(),
            std::vector<std::string>{jsonLine("in/whole.bmp", "in/whole.jpg", "converted")});
  ASSERT_EQ(::pwrite(second, bmp.data() + half, bmp.size() - half, static_cast<off_t>(half)),
            static_cast<ssize_t>(bmp.size() - half));
  ::close(second);
  ASSERT_TRUE(w.waitForLines(2)) << w.err();
  EXPECT_EQ(w.lines()[1], jsonLine("in/shared.bmp", "in/shared.jpg", "converted"));
  EXPECT_EQ(readFile(dir / "in/shared.jpg"), plainRun(bmp));
  EXPECT_EQ(w.end(SIGINT), 0);
  EXPECT_EQ(w.err(), "quillon-convert: 2 converted, 0 skipped, 0 failed\n");
}

// A folder made and gone again, or made and renamed, before the watcher saw it (a program's
// scratch folder, an unpacker's): nothing failed, and the renamed one brings its file.
TEST(QuillonConvertWatch, AFolderGoneBeforeItsWatchIsNoFailure) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "-r", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  ASSERT_EQ(::kill(w.pid(), SIGSTOP), 0);
  std::filesystem::create_directory(dir / "in/scratch");
  std::filesystem::remove(dir / "in/scratch");
  std::filesystem::create_directory(dir / "in/unpacking");
  writeFile(dir / "in/unpacking/a.bmp", picture(8, 8, 1));
  std::filesystem::rename(dir / "in/unpacking", dir / "in/album");
  ASSERT_EQ(::kill(w.pid(), SIGCONT), 0);
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.end(SIGINT), 0);
  EXPECT_EQ(w.lines(),
            std::vector<std::string>{jsonLine("in/album/a.bmp", "in/album/a.jpg", "converted")});
  EXPECT_EQ(w.err(), "quillon-convert: 1 converted, 0 skipped, 0 failed\n");
}

// A source removed is no longer one: a later a.BMP takes the target that a.bmp had, and the
// file of a removed source that lives on under a JPEG name (linked there before, or its number
// given again by the file system, as ext4 does at once) is no BMP file of the watch. While the
// source is there, its file is never written over.
TEST(QuillonConvertWatch, ASourceRemovedNoLongerHoldsItsTargetOrItsFile) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  writeFile(dir / "in/a.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  std::filesystem::remove(dir / "in/a.bmp");
  writeFile(dir / "in/.a.BMP", picture(8, 8, 2));
  std::filesystem::rename(dir / "in/.a.BMP", dir / "in/a.BMP");
  ASSERT_TRUE(w.waitForLines(2)) << w.err();
  EXPECT_EQ(w.lines()[1], jsonLine("in/a.BMP", "in/a.jpg", "converted"));
  EXPECT_EQ(readFile(dir / "in/a.jpg"), plainRun(picture(8, 8, 2)));

  std::filesystem::create_hard_link(dir / "in/a.BMP", dir / "in/kept.jpg");
  writeFile(dir / "in/kept.bmp", picture(8, 8, 3));
  ASSERT_TRUE(w.waitForLines(3)) << w.err();
  EXPECT_EQ(w.lines()[2],
            R"({"source":"in/kept.bmp","target":"in/kept.jpg","status":"failed","message":)"
            R"x("Cannot create file in/kept.jpg (it is a BMP file of this run)"})x");
  std::filesystem::remove(dir / "in/a.BMP");
  writeFile(dir / "in/kept.bmp", picture(8, 8, 4));
  ASSERT_TRUE(w.waitForLines(4)) << w.err();
  EXPECT_EQ(w.lines()[3], jsonLine("in/kept.bmp", "in/kept.jpg", "converted"));
  EXPECT_EQ(readFile(dir / "in/kept.jpg"), plainRun(picture(8, 8, 4)));
  EXPECT_EQ(w.end(SIGINT), 1);
  EXPECT_EQ(w.err(),
            "quillon-convert: in/kept.jpg: Cannot create file in/kept.jpg (it is a BMP file of "
            "this run)\nquillon-convert: 3 converted, 0 skipped, 1 failed\n");
}

// Quiet, a watch that converts writes nothing at all; --keep-date dates the file as a run does.
TEST(QuillonConvertWatch, QuietWritesNothingAndKeepDateDatesTheFile) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"-q", "--keep-date", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  writeFile(dir / "in/.a.bmp", picture(8, 8, 1));
  const struct timespec dates[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "in/.a.bmp").c_str(), dates, 0), 0);
  std::filesystem::rename(dir / "in/.a.bmp", dir / "in/a.bmp");
  ASSERT_TRUE(w.waitFor([&] {
    struct stat st {};
    return ::stat((dir / "in/a.jpg").c_str(), &st) == 0 && st.st_mtim.tv_sec == 1000000000;
  })) << w.err();
  EXPECT_EQ(w.end(SIGTERM), 0);
  EXPECT_EQ(w.out(), "");
  EXPECT_EQ(w.err(), "");
}

// Started by nohup, a watch outlives the terminal's hangup and still ends on SIGTERM.
TEST(QuillonConvertWatch, AHangupIgnoredAtTheStartStaysIgnored) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"--json", "in"}, SIGHUP);
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  ASSERT_EQ(::kill(w.pid(), SIGHUP), 0);
  writeFile(dir / "in/a.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitForLines(1)) << "the hangup ended the watch: " << w.err();
  EXPECT_EQ(w.end(SIGTERM), 0);
  EXPECT_EQ(w.lines(), std::vector<std::string>{jsonLine("in/a.bmp", "in/a.jpg", "converted")});
}

TEST(QuillonConvertWatch, ADryRunSaysWhatItWouldConvertAndWritesNothing) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  Watcher w(dir.path(), {"-n", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  writeFile(dir / "in/a.bmp", picture(8, 8, 1));
  ASSERT_TRUE(w.waitForLines(1)) << w.err();
  EXPECT_EQ(w.end(SIGHUP), 0);
  EXPECT_EQ(w.out(), "in/a.bmp -> in/a.jpg\n");
  EXPECT_EQ(w.err(), "quillon-convert: dry run: 1 to convert, 0 to skip, 0 failed\n");
  EXPECT_FALSE(exists(dir / "in/a.jpg"));
}

TEST(QuillonConvertWatch, WhatCannotBeWatchedIsSaidAtOnce) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "in");
  writeFile(dir / "a.bmp", picture(4, 4, 1));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--watch", "a.bmp"},
       1,
       "quillon-convert: a.bmp: Cannot open folder a.bmp (Not a directory)\n"
       "quillon-convert: 0 converted, 0 skipped, 0 failed\n"},
      {{"--watch", "missing"},
       1,
       "quillon-convert: missing: Cannot open folder missing (No such file or directory)\n"
       "quillon-convert: 0 converted, 0 skipped, 0 failed\n"},
      {{"--watch", "-"},
       2,
       "quillon-convert: --watch watches folders, not '-' (standard input)\n"
       "Try 'quillon-convert --help' for more information.\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunConvertCommand(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // One folder that can be watched keeps the watch going; the other's failure is in its status.
  Watcher w(dir.path(), {"missing", "in"});
  ASSERT_TRUE(w.waitForWatches(1)) << w.err();
  EXPECT_EQ(w.end(SIGINT), 1);
  EXPECT_EQ(w.out(), "Error: No BMP files in this directory!\n");
}

}  // namespace
