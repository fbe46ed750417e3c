#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/sys/Descriptors.h"

namespace {

// The size of this process's table of open files, as the kernel reports it.
long tableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

int openDescriptors() {
  int open = 0;
  for (int fd = 0; fd < 2048; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return open;
}

// In a child with only the standard streams open (or none of them) and `limit` open files
// allowed: the table is grown to `expected` entries, and no descriptor is left open by it. Exits 0
// when so, else with what went wrong.
int grownIn(rlim_t limit, bool closeStreams, long expected) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(closeStreams ? 0 : 3, ~0u, 0);
    rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(11);
    const long before = tableSize();
    const int open = openDescriptors();
    sys::MakeRoomForOpenFiles();
    const long after = tableSize();
    // Nothing more is open than before.
    if (openDescriptors() != open) ::_exit(2);
    // A table is never made smaller.
    ::_exit(after == std::max(before, expected) ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(MakeRoomForOpenFiles, GrowsTheTableToWhatABatchKeepsOpenWithinTheLimit) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  const struct {
    const char* tag;
    rlim_t limit;
    bool closeStreams;
    long expected;
  } cases[] = {
      {"the usual limit", 4096, false, 1024},
      {"standard streams closed", 4096, true, 1024},
      {"a lower limit", 300, false, 512},
      {"a limit the table already holds", 50, false, 64},
  };
  for (const auto& c : cases) {
    if (c.limit > ours.rlim_max) continue;
    EXPECT_EQ(grownIn(c.limit, c.closeStreams, c.expected), 0) << c.tag;
  }
}

}  // namespace
