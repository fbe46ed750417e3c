// A thread that cannot be had is a smaller pool, never an abort; a kept thread serves one body
// at a time, and a child process never waits for its parent's threads.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/Thread.h"
#include "support/Unprivileged.h"

namespace {

TEST(Thread, RunsItsBodyAndJoinsWhenItGoes) {
  std::atomic<int> ran{0};
  {
    auto t = sys::TryStartThread([&] { ran = 1; });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(Thread, TheBodysCapturesAreGoneWhenJoinReturns) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto t = sys::TryStartThread([held = std::move(held)] {});
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_TRUE(watch.expired());
}

TEST(Thread, AThreadWhoseBodyEndedServesTheNext) {
  // Bodies one after another, joined or detached, run on a few kept threads, not on a new one
  // each (a thread that ended would leave its id to no later one: the system counts them up).
  struct Case {
    bool detach;
    std::size_t mostThreads;  // a detached body's thread is free a moment after its body ends
  };
  for (const Case c : {Case{false, 1}, Case{true, 4}}) {
    std::set<pid_t> seen;
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> done{false};
      pid_t id = 0;
      auto t = sys::TryStartThread([&] {
        id = static_cast<pid_t>(::syscall(SYS_gettid));
        done = true;
        done.notify_all();
      });
      ASSERT_TRUE(t.has_value());
      if (c.detach) t->detach();
      done.wait(false);
      seen.insert(id);
    }
    EXPECT_LE(seen.size(), c.mostThreads) << (c.detach ? "detached" : "joined");
  }
}

TEST(Thread, EveryBodyStartedAtOnceGetsAThreadOfItsOwn) {
  // Bodies that wait for each other finish only if none waits for another's thread; the second
  // round runs on the threads the first one kept, the third on threads kept ready.
  constexpr int kBodies = 12;
  for (int round = 0; round < 3; ++round) {
    if (round == 2) sys::KeepThreadsReady(kBodies);
    std::latch all(kBodies);
    std::vector<sys::Thread> threads;
    for (int i = 0; i < kBodies; ++i) {
      auto t = sys::TryStartThread([&] { all.arrive_and_wait(); });
      ASSERT_TRUE(t.has_value());
      threads.push_back(std::move(*t));
    }
    threads.clear();  // joins: hangs if two bodies shared a thread
  }
}

TEST(Thread, StartersAtOnceFindThreadsWhenFewerWereKeptReady) {
  // Starters that wait for the threads started ahead go on to start their own once those are
  // taken; bodies that wait for each other finish only if every one of them got a thread. In a
  // child, whose kept threads are its own; a hang ends it.
  const int status = testsupport::runInChild(
      [] {
        ::alarm(30);
        constexpr int kStarters = 8;
        sys::KeepThreadsReady(2);
        std::latch all(kStarters);
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i) {
          starters.emplace_back([&] {
            auto t = sys::TryStartThread([&] { all.arrive_and_wait(); });
            if (!t) all.count_down();
          });
        }
        for (std::thread& s : starters) s.join();
        return 0;
      },
      false);
  EXPECT_EQ(status, 0);
}

TEST(Thread, AThreadLeftWithNothingToDoEnds) {
  // Its thread_local objects go with it; a body started later gets a thread all the same.
  // A short wait for a body, and the usual one again for the tests after it in this process.
  struct ShortIdleEnd {
    ShortIdleEnd() { sys::SetThreadIdleEnd(std::chrono::milliseconds(20)); }
    ~ShortIdleEnd() { sys::SetThreadIdleEnd(std::chrono::seconds(2)); }
  } shortIdleEnd;
  pid_t id = 0;
  {
    auto t = sys::TryStartThread([&] { id = static_cast<pid_t>(::syscall(SYS_gettid)); });
    ASSERT_TRUE(t.has_value());
  }
  const std::string task = "/proc/self/task/" + std::to_string(id);
  for (int i = 0; i < 2000 && ::access(task.c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::access(task.c_str(), F_OK), 0) << "thread " << id << " still there";
  std::atomic<int> ran{0};
  {
    auto t = sys::TryStartThread([&] { ran = 1; });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(Thread, AChildProcessStartsThreadsOfItsOwn) {
  // The parent's kept threads are not in the child: a body handed to one would never run.
  sys::KeepThreadsReady(4);
  {
    // Four at once, so that all four are running and then free, none of them still starting:
    // a fork in the midst of a thread's start leaves the sanitizers' own locks held in the child.
    std::vector<std::optional<sys::Thread>> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(sys::TryStartThread([] {}));
  }
  const int status = testsupport::runInChild(
      [] {
        std::atomic<int> ran{0};
        {
          auto t = sys::TryStartThread([&] { ran = 1; });
          if (!t) return 2;
        }
        return ran.load() == 1 ? 0 : 1;
      },
      false);
  EXPECT_EQ(status, 0);
}

TEST(Thread, AProcessLimitGivesNoThreadInsteadOfAnAbort) {
  // Root ignores the process limit, so the check runs as an ordinary user.
  const int status = testsupport::runInChild(
      [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 4;
        sys::KeepThreadsReady(3);  // none will start
        auto t = sys::TryStartThread([] {});
        return t.has_value() ? 1 : 0;
      },
      true);
  EXPECT_EQ(status, 0);
}

}  // namespace
