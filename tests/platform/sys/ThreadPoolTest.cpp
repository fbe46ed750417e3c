// The pool's threads: lent at once to each body of a crew, kept for the next crew instead of
// started again, a smaller crew when the system gives none, and a child process's own.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sys/ThreadPool.h"
#include "support/Unprivileged.h"

namespace {

using namespace std::chrono_literals;

// Runs a crew of `count` whose bodies wait for each other; returns how many met (all of them
// only when each got a thread of its own), and the threads' ids.
unsigned crewMeets(unsigned count, std::set<pid_t>* ids = nullptr) {
  std::atomic<unsigned> arrived{0}, met{0};
  std::mutex lock;
  const std::function<void()> body = [&] {
    ++arrived;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         arrived.load() < count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100us);
    }
    if (arrived.load() == count) ++met;
    if (ids != nullptr) {
      std::lock_guard hold(lock);
      ids->insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
  };
  unsigned lent = 0;
  {
    sys::Crew crew(count, body);
    lent = crew.size();
  }
  return lent == count ? met.load() : 0;
}

TEST(ThreadPool, EveryBodyOfACrewGetsAThreadAndTheThreadsAreKept) {
  std::set<pid_t> first, second;
  EXPECT_EQ(crewMeets(6, &first), 6u);
  const unsigned kept = sys::KeptThreads();
  EXPECT_GE(kept, 6u);
  EXPECT_EQ(crewMeets(6, &second), 6u);
  EXPECT_EQ(sys::KeptThreads(), kept) << "threads started again";
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(second.size(), 6u);
  for (const pid_t id : second)
    EXPECT_EQ(::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK), 0);
}

TEST(ThreadPool, ThreadsKeptAheadServeTheCrewsToCome) {
  sys::KeepThreads(10);
  const unsigned kept = sys::KeptThreads();
  EXPECT_GE(kept, 10u);
  EXPECT_EQ(crewMeets(10), 10u);
  EXPECT_EQ(sys::KeptThreads(), kept);
}

TEST(ThreadPool, FreeThreadsEndWhenToldAndCrewsAfterStartNewOnes) {
  std::set<pid_t> ids;
  EXPECT_EQ(crewMeets(4, &ids), 4u);
  sys::EndFreeThreads();
  EXPECT_EQ(sys::KeptThreads(), 0u);
  for (const pid_t id : ids) {
    EXPECT_NE(::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK), 0) << id;
  }
  EXPECT_EQ(crewMeets(3), 3u);
}

TEST(ThreadPool, AChildProcessStartsThreadsOfItsOwn) {
  // The parent's threads are not in the child: a body lent to one would never run.
  sys::KeepThreads(4);
  EXPECT_EQ(crewMeets(4), 4u);
  const int status = testsupport::runInChild([] { return crewMeets(3) == 3 ? 0 : 1; }, false);
  EXPECT_EQ(status, 0);
}

TEST(ThreadPool, AProcessLimitGivesASmallerCrewInsteadOfAnAbort) {
  // Root ignores the process limit, so the check runs as an ordinary user.
  const int status = testsupport::runInChild(
      [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 4;
        sys::KeepThreads(3);  // none will start
        std::atomic<int> ran{0};
        const std::function<void()> body = [&] { ++ran; };
        sys::Crew crew(2, body);
        return crew.size() == 0 && ran.load() == 0 ? 0 : 1;
      },
      true);
  EXPECT_EQ(status, 0);
}

}  // namespace
