#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/TemporaryFiles.h"
#include "support/TempFolder.h"

namespace {

using testsupport::TempFolder;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Whether thread `tid` of this process sleeps (state S in its stat line), read without
// allocating.
bool sleeping(pid_t tid) {
  char path[64], line[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (n <= 0) return false;
  line[n] = 0;
  const char* end = std::strrchr(line, ')');  // the state follows the name in parentheses
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// More temporary files written at once than the list has room for (-j 300 on a file system
// without unnamed files): the one past the room waits for a name to leave the list instead of
// going unlisted, so that a stop whose grace runs out still removes every one of them.
TEST(ListedTemporaryFile, OnePastTheRoomWaitsAndIsRemovedWithTheOthers) {
  constexpr int kListed = 256;
  TempFolder dir;
  const auto nameOf = [&](int i) {
    return dir / sys::TemporaryFileName(0, static_cast<unsigned>(i));
  };
  std::vector<std::unique_ptr<sys::ListedTemporaryFile>> listed;
  for (int i = 0; i <= kListed; ++i) std::ofstream(nameOf(i)) << "part of a file";
  for (int i = 0; i < kListed; ++i)
    listed.push_back(std::make_unique<sys::ListedTemporaryFile>(nameOf(i)));

  std::atomic<bool> lastListed{false}, removed{false};
  std::atomic<pid_t> lastThread{0};
  const std::string lastName = nameOf(kListed);
  std::thread last([&] {
    lastThread = static_cast<pid_t>(::syscall(SYS_gettid));
    const sys::ListedTemporaryFile one(lastName);
    lastListed = true;
    lastListed.notify_all();
    removed.wait(false);
  });
  // Once it has found no room (it waits, or went on without), the first file is written and
  // renamed: its name leaves the list, and its place is free.
  while (lastThread == 0 || (!lastListed && !sleeping(lastThread))) std::this_thread::yield();
  ::unlink(nameOf(0).c_str());
  listed.front().reset();
  lastListed.wait(false);
  sys::RemoveTemporaryFilesNow();
  removed = true;
  removed.notify_all();
  last.join();
  for (int i = 1; i <= kListed; ++i) EXPECT_FALSE(exists(nameOf(i))) << "left behind: " << i;
}

}  // namespace
