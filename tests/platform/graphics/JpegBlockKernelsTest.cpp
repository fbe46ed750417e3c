// The marks of blocks: the vector kernel's are the plain loop's, for magnitudes on each side of
// every limit, at every place of a block, and the processor decides which runs unless
// QUILLON_SIMD is "none".

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/graphics/JpegBlockKernels.h"

namespace {

using graphics::join::BlockMarks;
using graphics::join::ChooseBlockKernelsFor;

bool avx512Usable() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

TEST(JpegBlockKernels, NoneForcesThePlainLoop) {
  EXPECT_EQ(ChooseBlockKernelsFor("none").markBlocks, nullptr);
}

TEST(JpegBlockKernels, WithoutTheSettingTheProcessorDecides) {
  EXPECT_EQ(ChooseBlockKernelsFor(nullptr).markBlocks != nullptr, avx512Usable());
  EXPECT_EQ(ChooseBlockKernelsFor("").markBlocks, ChooseBlockKernelsFor(nullptr).markBlocks);
  const char* setting = std::getenv("QUILLON_SIMD");
  EXPECT_EQ(graphics::join::ChosenBlockKernels().markBlocks,
            ChooseBlockKernelsFor(setting).markBlocks);
}

// Each value at each place of a block, the rest of it a pattern of small values: the marks of
// the plain loop, which are checked here against their meaning, and the kernel's.
TEST(JpegBlockKernels, MarksAreTheMagnitudesAtLeastOneTwoAndFourInZigzagOrder) {
  const std::int16_t values[] = {0, 1, -1, 2, -2, 3, -3, 4, -4, 5, 2047, -2048, 32767, -32768};
  std::vector<std::int16_t> blocks;
  for (const std::int16_t v : values) {
    for (int place = 0; place < 64; ++place) {
      for (int n = 0; n < 64; ++n)
        blocks.push_back(n == place ? v : static_cast<std::int16_t>((n * 7 + place) % 9 - 4));
    }
  }
  const std::uint64_t count = blocks.size() / 64;
  std::vector<BlockMarks> plain(count);
  graphics::join::MarkBlocks(blocks.data(), count, plain.data());
  for (std::uint64_t b = 0; b < count; ++b) {
    for (int k = 0; k < 64; ++k) {
      const int c = blocks[b * 64 + graphics::join::kNatural[static_cast<std::size_t>(k)]];
      const int magnitude = c < 0 ? -c : c;
      for (int s = 0; s < BlockMarks::kShifts; ++s)
        ASSERT_EQ((plain[b].atLeast[static_cast<std::size_t>(s)] >> k & 1) != 0,
                  magnitude >= (1 << s))
            << "block " << b << ", coefficient " << k << ", limit " << (1 << s);
    }
  }
  const auto kernel = ChooseBlockKernelsFor(nullptr).markBlocks;
  if (!avx512Usable()) GTEST_SKIP() << "no vector kernel on this processor";
  ASSERT_NE(kernel, nullptr);
  std::vector<BlockMarks> fast(count);
  kernel(blocks.data(), count, fast.data());
  for (std::uint64_t b = 0; b < count; ++b)
    ASSERT_EQ(fast[b].atLeast, plain[b].atLeast) << "block " << b;
}

}  // namespace
