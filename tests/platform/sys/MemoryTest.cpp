/*
 * Checks how memory figures are worked out from the kernel's texts, and that the figure for the
 * running machine is plausible. The two parsers take their text as an argument, so the tables can
 * cover kernels and limits this machine does not have. In both, nullopt means that no figure could
 * be told, while zero is a real answer: nothing left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sys/Memory.h"

namespace {

// The kB figure is multiplied by 1024, so 3 gives 3072. The largest 64-bit number would overflow
// in that step and gives nullopt instead of a wrapped value.
TEST(MemAvailableOf, ReadsTheKernelsEstimateInBytes) {
  const struct {
    const char* tag;
    const char* meminfo;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"among the others",
       "MemTotal:       24680648 kB\nMemFree:        20634296 kB\nMemAvailable:   23857604 kB\n"
       "Buffers:          151592 kB\n",
       std::uint64_t{23857604} * 1024},
      {"last line without its end", "MemTotal: 8 kB\nMemAvailable: 3 kB", std::uint64_t{3072}},
      {"none left", "MemAvailable:        0 kB\n", std::uint64_t{0}},
      {"an old kernel without it", "MemTotal: 8 kB\nMemFree: 3 kB\n", std::nullopt},
      {"not a number", "MemAvailable: lots\n", std::nullopt},
      {"too large to count in bytes", "MemAvailable: 18446744073709551615 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::MemAvailableOf(c.meminfo), c.bytes) << c.tag;
}

// Usage above the limit gives 0; the unsigned 1000 - 1200 would wrap to a huge room. The v1 row is
// an ordinary number, so it is subtracted like any other.
TEST(CgroupRoomOf, IsWhatTheLimitLeavesAboveTheUsage) {
  const struct {
    const char* tag;
    const char* limit;
    const char* usage;
    std::optional<std::uint64_t> room;
  } cases[] = {
      {"limited", "1000\n", "400\n", std::uint64_t{600}},
      {"full", "1000\n", "1000\n", std::uint64_t{0}},
      {"over its limit", "1000\n", "1200\n", std::uint64_t{0}},
      {"no limit (v2)", "max\n", "400\n", std::nullopt},
      {"no limit (v1)", "9223372036854771712\n", "400\n", std::uint64_t{9223372036854771312u}},
      {"unreadable usage", "1000\n", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::CgroupRoomOf(c.limit, c.usage), c.room) << c.tag;
}

TEST(AvailableMemory, IsSomeOfThePhysicalMemoryAtMost) {
  const std::uint64_t physical =
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  const std::uint64_t available = sys::AvailableMemory();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, physical);
}

}  // namespace
