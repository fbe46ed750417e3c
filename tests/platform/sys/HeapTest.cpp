#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/Heap.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/Unprivileged.h"

namespace {

// The heaps the process has, from the C library's own report.
int heapCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  int count = 0;
  for (std::size_t at = xml.find("<heap nr="); at != std::string::npos;
       at = xml.find("<heap nr=", at + 1))
    ++count;
  return count;
}

// Threads that each allocate a block and keep it, as a batch's workers do: each
// has a heap of its own unless the address space is limited, where a heap of a thread's own
// would keep 64 MiB of it reserved for good.
TEST(SetUpHeapForWorkers, EachWorkerHasItsOwnHeapUnlessTheAddressSpaceIsLimited) {
#if defined(QUILLON_ASAN) || defined(QUILLON_TSAN)
  GTEST_SKIP() << "the sanitizers' heap is not the C library's";
#endif
  struct Case {
    const char* name;
    bool limited;
    bool ownHeaps;
  };
  for (const Case& c :
       {Case{"no limit", false, true}, Case{"a limit with room to spare", true, false}}) {
    const int status = testsupport::runInChild(
        [&c] {
          if (c.limited) {
            const struct rlimit space { rlim_t{64} << 30, rlim_t{64} << 30 };
            if (::setrlimit(RLIMIT_AS, &space) != 0) return 3;
          }
          sys::SetUpHeapForWorkers();
          std::vector<void*> blocks(4, nullptr);
          std::vector<std::thread> workers;
          for (std::size_t i = 0; i < blocks.size(); ++i)
            workers.emplace_back([&blocks, i] { blocks[i] = std::malloc(1 << 16); });
          for (std::thread& t : workers) t.join();
          const int heaps = heapCount();
          for (void* b : blocks) std::free(b);
          if (heaps < 1) return 4;
          return (heaps > 1) == c.ownHeaps ? 0 : 1;
        },
        false);
    EXPECT_EQ(status, 0) << c.name << " (1: the wrong heaps, 3: no limit, 4: no report)";
  }
}

}  // namespace
