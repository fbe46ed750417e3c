// The engine for work side by side: items run at once on the pool's threads and go up as one
// after another would give them: taken in order, the first failure in order, nothing begun
// past it, a stop that reaches nested loops, and memory failures made again with fewer threads.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Parallel.h"
#include "platform/sys/ThreadPool.h"
#include "support/Sanitizers.h"
#include "support/Unprivileged.h"

namespace {

using namespace std::chrono_literals;

// Waits until `ready` holds; a fault that never lets it hold fails the test instead of hanging.
template <class Ready>
bool eventually(Ready ready) {
  for (auto until = std::chrono::steady_clock::now() + 30s; !ready();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// `count` bodies that each wait until all are under way: they end only when each got a thread.
TEST(ParallelFor, EveryItemGetsAThreadOfItsOwnWhenThereAreAsManyThreads) {
  for (const unsigned threads : {2u, 4u, 9u}) {
    std::atomic<unsigned> underWay{0};
    std::atomic<bool> allMet{true};
    sys::ParallelFor(threads, threads, [&](std::size_t) {
      ++underWay;
      if (!eventually([&] { return underWay.load() == threads; })) allMet = false;
    });
    EXPECT_TRUE(allMet.load()) << threads << " threads";
  }
}

TEST(ParallelFor, RunsEveryItemOnceOnNoMoreThreadsThanAsked) {
  struct Case {
    std::size_t count;
    unsigned threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{100, 3}, Case{5, 16}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<unsigned> atOnce{0}, most{0};
    std::mutex lock;
    std::set<pid_t> seen;
    sys::ParallelFor(c.count, c.threads, [&](std::size_t i) {
      const unsigned now = ++atOnce;
      unsigned was = most.load();
      while (now > was && !most.compare_exchange_weak(was, now)) {
      }
      {
        std::lock_guard hold(lock);
        seen.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
      }
      ++runs[i];
      std::this_thread::sleep_for(50us);
      --atOnce;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(most.load(), c.threads);
    EXPECT_LE(seen.size(), std::max<std::size_t>(1, std::min<std::size_t>(c.count, c.threads)));
  }
}

TEST(ParallelFor, TheFirstFailureInOrderGoesUpAndNothingIsBegunAfterIt) {
  // Items 6 to 8 are under way when item 5 fails; they see the stop and fail in their turn.
  // Item 2, on a thread of its own, may fail after all of them: its failure is then the one
  // one after another gives.
  for (const bool earlierFailsLast : {false, true}) {
    std::atomic<unsigned> laterUnderWay{0}, sawStop{0};
    std::atomic<std::size_t> lastBegun{0};
    std::string what;
    try {
      sys::ParallelFor(100, earlierFailsLast ? 5 : 4, [&](std::size_t i) {
        std::size_t was = lastBegun.load();
        while (i > was && !lastBegun.compare_exchange_weak(was, i)) {
        }
        if (i == 2 && earlierFailsLast) {
          eventually([&] { return sawStop.load() == 3; });
          throw std::runtime_error("item 2");
        }
        if (i == 5) {
          eventually([&] { return laterUnderWay.load() == 3; });
          throw std::runtime_error("item 5");
        }
        if (i > 5) {
          ++laterUnderWay;
          if (eventually([] { return sys::StopRequested(); })) ++sawStop;
          throw std::runtime_error("later item");
        }
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, earlierFailsLast ? "item 2" : "item 5");
    EXPECT_EQ(sawStop.load(), 3u);
    EXPECT_EQ(lastBegun.load(), 8u) << "begun after the failure";
  }
}

TEST(ParallelFor, AStopReachesTheLoopsNestedInTheItemsAfterAFailure) {
  // Item 1 encodes its "stripes" in a nested loop when item 0 fails: the stripes under way see
  // the stop, no other stripe begins, and item 0's failure is what goes up.
  std::atomic<int> stripesBegun{0}, stripesStopped{0};
  std::atomic<bool> nestedThrew{false};
  std::string what;
  sys::InOrder steps;
  steps.make = [&](const sys::Share& share) {
    if (share.index == 0) {
      eventually([&] { return stripesBegun.load() == 2; });
      throw sys::InvalidBitmapError();
    }
    try {
      sys::ParallelFor(50, 2, [&](std::size_t) {
        ++stripesBegun;
        if (eventually([] { return sys::StopRequested(); })) ++stripesStopped;
        sys::ThrowIfStopped();
      });
    } catch (const sys::Stopped&) {
      nestedThrew = true;
      throw;
    }
  };
  try {
    sys::RunInOrder(2, 3, steps);
  } catch (const sys::Error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Bitmap image is not valid");
  EXPECT_EQ(stripesBegun.load(), 2);
  EXPECT_EQ(stripesStopped.load(), 2);
  EXPECT_TRUE(nestedThrew.load());
  EXPECT_FALSE(sys::StopRequested()) << "outside any loop";
}

TEST(RunInOrder, TakesEveryItemInOrderOneAtATimeWithinItsBoundAhead) {
  struct Case {
    std::size_t count, mostAhead;
    unsigned threads;
  };
  for (const Case c : {Case{1, 4, 4}, Case{50, 3, 4}, Case{200, 8, 8}, Case{30, 100, 1}}) {
    std::vector<std::size_t> taken;
    std::atomic<int> taking{0};
    std::atomic<std::size_t> begun{0}, mostAhead{0};
    std::atomic<bool> overlapped{false}, madeBeforeTaken{true};
    std::vector<std::atomic<bool>> made(c.count);
    sys::InOrder steps;
    steps.mostAhead = c.mostAhead;
    steps.make = [&](const sys::Share& share) {
      ++begun;
      // Later items finish first now and then: the order must come from the sink.
      std::this_thread::sleep_for(std::chrono::microseconds((share.index * 7919) % 300));
      made[share.index] = true;
    };
    steps.take = [&](const sys::Share& share) {
      if (++taking != 1) overlapped = true;
      if (!made[share.index]) madeBeforeTaken = false;
      taken.push_back(share.index);
      const std::size_t ahead = begun.load() - taken.size() + 1;
      if (ahead > mostAhead.load()) mostAhead = ahead;
      --taking;
    };
    sys::RunInOrder(c.count, c.threads, steps);
    ASSERT_EQ(taken.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(taken[i], i);
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(madeBeforeTaken.load());
    EXPECT_LE(mostAhead.load(), c.mostAhead) << c.count << " items";
  }
}

TEST(RunInOrder, NothingIsTakenPastAFailureAndItemsBeforeItAllAre) {
  // Item 3 fails in its making while later items are made ahead: items 0 to 2 are taken,
  // nothing after; a take that fails stops the run the same way.
  for (const bool inTake : {false, true}) {
    std::vector<std::size_t> taken;
    std::string what;
    sys::InOrder steps;
    steps.make = [&](const sys::Share& share) {
      if (share.index == 3 && !inTake) {
        std::this_thread::sleep_for(2ms);
        throw sys::StreamReadError();
      }
    };
    steps.take = [&](const sys::Share& share) {
      if (share.index == 3 && inTake) throw sys::FileCreateError("d.jpg");
      taken.push_back(share.index);
    };
    try {
      sys::RunInOrder(20, 4, steps);
    } catch (const sys::Error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, inTake ? "Cannot create file d.jpg" : "Stream read error");
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2}));
  }
}

TEST(RunInOrder, ALoneItemGetsEveryThreadAndTheLastItemsShareThem) {
  std::vector<unsigned> shares(5);
  sys::InOrder steps;
  steps.make = [&](const sys::Share& share) { shares[share.index] = share.threads; };
  sys::RunInOrder(1, 8, steps);
  EXPECT_EQ(shares[0], 8u);
  // Items begun with fewer left to begin than threads: 8 / 5, 8 / 4, ... 8 / 1.
  sys::RunInOrder(5, 8, steps);
  EXPECT_EQ(shares, (std::vector<unsigned>{1, 2, 2, 4, 8}));
  // Every CPU offered: a lone item gets the offer uncounted, items side by side share the CPUs.
  sys::RunInOrder(1, sys::kEveryCpu, steps);
  EXPECT_EQ(shares[0], sys::kEveryCpu);
  std::vector<unsigned> counted(5);
  sys::RunInOrder(5, sys::UsableCpus(), steps);
  counted.swap(shares);
  sys::RunInOrder(5, sys::kEveryCpu, steps);
  EXPECT_EQ(shares, counted);
}

// A lone item offered every CPU that runs short of memory is made again as one offered the
// CPUs there are would be: with half of them, and so on down to one.
TEST(RunInOrder, ALoneItemOfferedEveryCpuShortOfMemoryIsMadeAgainWithHalfTheCpus) {
  std::vector<unsigned> seen;
  sys::InOrder steps;
  steps.make = [&](const sys::Share& share) {
    seen.push_back(share.threads);
    if (share.threads > 1) throw sys::OutOfMemoryError();
  };
  EXPECT_NO_THROW(sys::RunInOrder(1, sys::UsableCpus(), steps));
  std::vector<unsigned> counted;
  counted.swap(seen);
  EXPECT_NO_THROW(sys::RunInOrder(1, sys::kEveryCpu, steps));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), sys::kEveryCpu);
  // On one CPU the counted offer is one thread from the start.
  const auto again = counted.begin() + (counted.front() > 1 ? 1 : 0);
  EXPECT_EQ(std::vector<unsigned>(seen.begin() + 1, seen.end()),
            std::vector<unsigned>(again, counted.end()));
  EXPECT_EQ(seen.back(), 1u);
}

// A memory that holds what one item alone needs: an item fails for want of it while another is
// made at once, while more than one thread works on it, or while made items are held ahead.
class ScarceMemory {
 public:
  void make(const sys::Share& share) {
    const unsigned now = ++inUse_;
    struct Release {
      std::atomic<unsigned>& n;
      ~Release() { --n; }
    } release{inUse_};
    if (now + held_.load() > 1 || share.threads > 1) {
      ++failures_;
      throw sys::OutOfMemoryError();
    }
    ++held_;
    std::this_thread::sleep_for(100us);
  }
  void take() { --held_; }
  void drop() { --held_; }

  unsigned failures() const { return failures_.load(); }

 private:
  std::atomic<unsigned> inUse_{0}, held_{0}, failures_{0};
};

TEST(RunInOrder, AnItemShortOfMemoryIsMadeAgainWithFewerThreadsDownToOneAlone) {
  // Side by side never fails an item that one after another makes.
  struct Case {
    std::size_t count;
    unsigned threads;
  };
  for (const Case c : {Case{1, 8}, Case{4, 4}, Case{30, 15}}) {
    ScarceMemory memory;
    std::vector<std::size_t> taken;
    sys::InOrder steps;
    steps.make = [&](const sys::Share& share) { memory.make(share); };
    steps.take = [&](const sys::Share& share) {
      memory.take();
      taken.push_back(share.index);
    };
    steps.drop = [&](std::size_t) { memory.drop(); };
    EXPECT_NO_THROW(sys::RunInOrder(c.count, c.threads, steps)) << c.count << " items";
    EXPECT_EQ(taken.size(), c.count);
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
    EXPECT_GT(memory.failures(), 0u) << "the case never ran short";
  }
}

TEST(RunInOrder, AnItemShortOfMemoryAloneFailsWithThatMessage) {
  // Alone from the start (one thread), and once made again down to one.
  for (const unsigned threads : {1u, 6u}) {
    std::atomic<int> attempts{0};
    std::vector<std::size_t> taken;
    sys::InOrder steps;
    steps.make = [&](const sys::Share& share) {
      if (share.index == 2) {
        ++attempts;
        throw sys::OutOfMemoryError();
      }
    };
    steps.take = [&](const sys::Share& share) { taken.push_back(share.index); };
    std::string what;
    try {
      sys::RunInOrder(5, threads, steps);
    } catch (const sys::OutOfMemoryError& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "Out of memory") << threads << " threads";
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1}));
    EXPECT_GE(attempts.load(), threads == 1 ? 1 : 2);
  }
}

// Made again alone after it ran short of memory, an item has the memory there is room for: the
// heap's large steps, which ask 16 MiB past each block, would refuse a block of 6 MiB under
// 12 MiB of room, and one thread alone would fail where it had what it needed.
TEST(RunInOrder, AnItemMadeAgainAloneHasTheMemoryThereIsRoomFor) {
#if defined(QUILLON_ASAN) || defined(QUILLON_TSAN)
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit allows";
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::malloc_trim(0);  // nothing free at the heap's top, as at start-up
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 12 * kMiB;
    const struct rlimit space { room, room };
    if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(3);
    sys::SetUpHeapForWorkers();  // as the programs start under the limit
    sys::InOrder steps;
    steps.make = [&](const sys::Share& share) {
      if (!share.alone) throw sys::OutOfMemoryError();  // with threads of its own
      auto* block = static_cast<char*>(std::malloc(6 * kMiB));
      if (block == nullptr) throw sys::OutOfMemoryError();
      std::memset(block, 1, 6 * kMiB);
      std::free(block);
    };
    try {
      sys::RunInOrder(1, 4, steps);
    } catch (const sys::OutOfMemoryError&) {
      ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: out of memory alone, 2: another failure, 3: no limit";
}

// Each item made alone after a memory failure has the other threads' stacks for room, and what
// the steps keep for the threads given back, not only the first: items made with threads after
// it start threads again, and an item that then runs short and is made alone would otherwise
// find them kept, their stacks taking the room it had one after another.
TEST(RunInOrder, EveryItemMadeAgainAloneFindsNoThreadKeptAndTheStepsSparesGivenBack) {
  std::mutex lock;
  std::vector<unsigned> keptWhenAlone, keptWhenReleased;
  bool threadsAfterAlone = false;
  sys::InOrder steps;
  steps.release = [&] {
    const std::lock_guard hold(lock);
    keptWhenReleased.push_back(sys::KeptThreads());
  };
  steps.make = [&](const sys::Share& share) {
    if (share.alone) {
      const std::lock_guard hold(lock);
      keptWhenAlone.push_back(sys::KeptThreads());
      return;
    }
    {
      const std::lock_guard hold(lock);
      threadsAfterAlone = threadsAfterAlone || !keptWhenAlone.empty();
    }
    // With threads of its own, which the pool starts where none is free, then short of memory.
    sys::ParallelFor(4, 4, [](std::size_t) {});
    throw sys::OutOfMemoryError();
  };
  sys::RunInOrder(3, 8, steps);
  EXPECT_TRUE(threadsAfterAlone) << "no item was made with threads after one made alone";
  EXPECT_EQ(keptWhenAlone, std::vector<unsigned>(3, 0u));
  EXPECT_EQ(keptWhenReleased, std::vector<unsigned>(3, 0u));
}

TEST(RunInOrder, ItemsMadeAheadAreKeptWhenTheLoopHasNoWayToDropThem) {
  // A command's files are written as they are made: after a memory failure before them they
  // are not made twice.
  std::vector<std::atomic<int>> made(12);
  std::atomic<bool> failedOnce{false};
  sys::InOrder steps;
  steps.make = [&](const sys::Share& share) {
    if (share.index == 0 && !failedOnce.exchange(true)) {
      std::this_thread::sleep_for(5ms);  // the others are made meanwhile
      throw sys::OutOfMemoryError();
    }
    ++made[share.index];
  };
  sys::RunInOrder(made.size(), 4, steps);
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i].load(), 1) << i;
}

TEST(ParallelFor, NoThreadToBeHadRunsEveryItemOnTheCaller) {
  // As an ordinary user with no process to spare (root ignores the limit).
  const int status = testsupport::runInChild(
      [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 4;
        std::vector<int> runs(20);
        const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
        bool elsewhere = false;
        sys::ParallelFor(runs.size(), 8, [&](std::size_t i) {
          ++runs[i];
          elsewhere = elsewhere || static_cast<pid_t>(::syscall(SYS_gettid)) != me;
        });
        if (elsewhere) return 3;
        return std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; }) ? 0 : 1;
      },
      true);
  EXPECT_EQ(status, 0);
}

}  // namespace
