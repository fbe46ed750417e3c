// Threads on our own stacks: one stack serves thread after thread, and a thread that ends
// leaves its stack's pages where they are (a stack the C library made would be handed back,
// which interrupts every core the process runs on).

#include "platform/sys/Thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Fills `bytes` of the running thread's stack and says where they are.
__attribute__((noinline)) std::uintptr_t useStack(std::size_t bytes) {
  char* block = static_cast<char*>(__builtin_alloca(bytes));
  std::memset(block, 0x5A, bytes);
  asm volatile("" : : "r"(block) : "memory");
  return reinterpret_cast<std::uintptr_t>(block);
}

TEST(Thread, AStackServesThreadAfterThreadAndKeepsItsPages) {
  sys::ThreadStack stack(1 << 20);
  const std::size_t used = 256 * 1024;
  std::uintptr_t first = 0, second = 0;
  {
    sys::Thread t(stack, [&] { first = useStack(used); });
  }  // joined here
  sys::Thread t(stack, [&] { second = useStack(used); });
  t.join();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(first, second);  // the same memory, one thread after the other

  // The pages the threads wrote are still resident once both have ended.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (first + page - 1) / page * page;
  const std::size_t pages = (first + used - begin) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), pages * page, resident.data()), 0);
  std::size_t kept = 0;
  for (unsigned char r : resident) kept += r & 1;
  EXPECT_EQ(kept, pages);
}

}  // namespace
