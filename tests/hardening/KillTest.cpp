// quillon-convert killed at random moments while it replaces old JPEG files: every target is the
// old file or the whole new one, and what a killed run leaves the next run removes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// The caller must wait for the returned process. The child leaves through _exit, so it never runs
// the test program's own exit handlers; status 126 means the folder could not be entered, 127 that
// the program could not be started.
pid_t startConvert(const std::string& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(QUILLON_CONVERT, QUILLON_CONVERT, "-q", "-j", "4", ".", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(KilledBatch, LeavesEveryTargetWholeAndTheNextRunRemovesWhatItLeft) {
  constexpr int kFiles = 24, kRounds = 30;
  TempFolder dir;
  std::vector<Bytes> expected;
  for (int i = 0; i < kFiles; ++i) {
    const Bytes bmp = hardening::noiseBmp(200, 150, static_cast<std::uint32_t>(i));
    expected.push_back(hardening::jpegOf(bmp));
    writeFile(dir / ("p" + std::to_string(i) + ".bmp"), bmp);
  }
  const Bytes old = {'o', 'l', 'd'};
  // Run before every round, so that each run has old files to replace, whatever the round before
  // had finished.
  const auto putOldTargets = [&] {
    for (int i = 0; i < kFiles; ++i) writeFile(dir / ("p" + std::to_string(i) + ".jpg"), old);
  };
  // Counts the hidden temporary files by their prefix; each comparison adds 0 or 1.
  const auto leftovers = [&] {
    int n = 0;
    for (const std::string& name : entriesOf(dir.path())) n += name.starts_with(".quillon-");
    return n;
  };

  // How long a whole run takes here, to kill within it.
  putOldTargets();
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(startConvert(dir.path()), &status, 0);
  // A failed run would give a meaningless time to kill within, so the test stops here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto runTime = std::chrono::steady_clock::now() - start;

  // The fixed seed repeats the same fractions of the run time, though the moment each kill lands
  // still varies with the machine.
  std::mt19937 random(12345);
  int roundsLeaving = 0;
  for (int round = 0; round < kRounds; ++round) {
    putOldTargets();
    const pid_t pid = startConvert(dir.path());
    // With a run of 500 ms the kill comes between 0 and 600 ms, so some may come after the end.
    // The process is not waited for until after the kill, so its id cannot have passed to another
    // process by then.
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(runTime) *
                                std::uniform_real_distribution<double>(0.0, 1.2)(random));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < kFiles; ++i) {
      const Bytes target = readFile(dir / ("p" + std::to_string(i) + ".jpg"));
      // An empty or half-written target matches neither.
      EXPECT_TRUE(target == old || target == expected[i]) << "p" << i << ".jpg, round " << round;
    }
    // Counts rounds, not files, and is only reported: whether a kill leaves something depends on
    // timing, so no number is required.
    roundsLeaving += leftovers() > 0;
  }
  std::printf("%d of %d kills left temporary files behind\n", roundsLeaving, kRounds);
  RecordProperty("rounds_leaving_temporary_files", roundsLeaving);

  // A run to its end cleans up after the killed ones.
  ::waitpid(startConvert(dir.path()), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(entriesOf(dir.path()).size(), 2u * kFiles);
  // After a whole run the old content is no longer accepted.
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(readFile(dir / ("p" + std::to_string(i) + ".jpg")), expected[i]);
}

}  // namespace
