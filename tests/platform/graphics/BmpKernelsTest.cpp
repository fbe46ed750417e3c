// The choice of vector kernels: made once, and none at all when QUILLON_SIMD is "none", so that
// a run of the tests with that setting runs the plain loops that every machine has. The rows
// themselves are checked against the plain conversion by the row tests, in both runs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/graphics/BmpKernels.h"

namespace {

using graphics::kernels::ChooseFor;

TEST(BmpKernels, NoneForcesThePlainLoops) {
  EXPECT_EQ(ChooseFor("none").fields16ToRgbx, nullptr);
  EXPECT_EQ(ChooseFor("none").index8ToWords, nullptr);
}

TEST(BmpKernels, WithoutTheSettingTheProcessorDecides) {
#if defined(__x86_64__)
  EXPECT_EQ(ChooseFor(nullptr).fields16ToRgbx != nullptr, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(ChooseFor("").fields16ToRgbx, ChooseFor(nullptr).fields16ToRgbx);
  EXPECT_EQ(ChooseFor(nullptr).index8ToWords != nullptr, __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_EQ(ChooseFor(nullptr).fields16ToRgbx, nullptr);
  EXPECT_EQ(ChooseFor(nullptr).index8ToWords, nullptr);
#endif
}

TEST(BmpKernels, TheProcessChoosesByItsEnvironment) {
  const char* setting = std::getenv("QUILLON_SIMD");
  EXPECT_EQ(graphics::kernels::Chosen().fields16ToRgbx, ChooseFor(setting).fields16ToRgbx);
  EXPECT_EQ(graphics::kernels::Chosen().index8ToWords, ChooseFor(setting).index8ToWords);
}

}  // namespace
