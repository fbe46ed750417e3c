// A thread that cannot be had is a smaller pool, never an abort.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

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

TEST(Thread, AProcessLimitGivesNoThreadInsteadOfAnAbort) {
  // Root ignores the process limit, so the check runs as an ordinary user.
  const int status = testsupport::runInChild(
      [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 4;
        auto t = sys::TryStartThread([] {});
        return t.has_value() ? 1 : 0;
      },
      true);
  EXPECT_EQ(status, 0);
}

}  // namespace
