// The passes over stuffed scan data: the stuffing counted and checked, and whole bytes copied at
// any bit, as a plain reading of the data bit by bit gives them; the vector kernels give the same
// as the plain loops, and the processor decides which run unless QUILLON_SIMD is "none".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/graphics/JpegScanKernels.h"

namespace {

using graphics::join::ChooseScanKernelsFor;
using graphics::join::StuffedCopy;
using Bytes = std::vector<std::uint8_t>;

bool avx512BytesUsable() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
#else
  return false;
#endif
}

TEST(JpegScanKernels, NoneForcesThePlainLoops) {
  const graphics::join::ScanKernels none = ChooseScanKernelsFor("none");
  EXPECT_EQ(none.countStuffing, nullptr);
  EXPECT_EQ(none.copyStuffedBlocks, nullptr);
}

TEST(JpegScanKernels, WithoutTheSettingTheProcessorDecides) {
  const graphics::join::ScanKernels unset = ChooseScanKernelsFor(nullptr);
  EXPECT_EQ(unset.countStuffing != nullptr, avx512BytesUsable());
  EXPECT_EQ(unset.copyStuffedBlocks != nullptr, avx512BytesUsable());
  EXPECT_EQ(ChooseScanKernelsFor("").copyStuffedBlocks, unset.copyStuffedBlocks);
  const graphics::join::ScanKernels& chosen = graphics::join::ChosenScanKernels();
  const graphics::join::ScanKernels setting = ChooseScanKernelsFor(std::getenv("QUILLON_SIMD"));
  EXPECT_EQ(chosen.countStuffing, setting.countStuffing);
  EXPECT_EQ(chosen.copyStuffedBlocks, setting.copyStuffedBlocks);
}

// Entropy-coded data of `n` bytes with marker prefixes at the given places, each stuffed, in a
// buffer of exactly its size; zeros elsewhere.
Bytes stuffedWith(std::size_t n, const std::vector<std::size_t>& prefixes) {
  Bytes data(n, 0x5A);
  for (const std::size_t at : prefixes) {
    data[at] = 0xFF;
    data[at + 1] = 0x00;
  }
  return data;
}

// Every case on either side of a vector block's edge, and the last bytes read under a mask.
TEST(JpegScanKernels, StuffingIsCountedWhereEachPrefixIsFollowedByItsStuffing) {
  struct Case {
    const char* name;
    Bytes data;
    bool stuffed;
    std::uint64_t prefixes;
  };
  std::vector<Case> cases = {
      {"nothing", {}, true, 0},
      {"one stuffed prefix", {0xFF, 0x00}, true, 1},
      {"a prefix last", {0x12, 0xFF}, false, 0},
      {"a prefix before another", {0xFF, 0xFF, 0x00}, false, 0},
      {"a prefix before a marker", {0x01, 0xFF, 0xD0, 0x02}, false, 0},
      {"prefixes at a block's edges", stuffedWith(200, {0, 62, 64, 127, 198}), true, 5},
      {"a prefix stuffed across a block's edge", stuffedWith(130, {63}), true, 1},
      {"a prefix last in the last full block", stuffedWith(65, {63}), true, 1},
      {"a prefix last in exactly 64 bytes", stuffedWith(64, {62}), true, 1},
  };
  Bytes unstuffedAtEdge = stuffedWith(130, {63});
  unstuffedAtEdge[64] = 0x01;
  cases.push_back({"a prefix unstuffed across a block's edge", unstuffedAtEdge, false, 0});
  Bytes lastOf64 = stuffedWith(64, {});
  lastOf64[63] = 0xFF;
  cases.push_back({"a prefix last in exactly 64 bytes, unstuffed", lastOf64, false, 0});
  Bytes late = stuffedWith(1000, {10, 500});
  late[900] = 0xFF;
  cases.push_back({"a prefix unstuffed far on", late, false, 0});

  const auto kernel = ChooseScanKernelsFor(nullptr).countStuffing;
  for (const Case& c : cases) {
    // A copy of exactly its size, so that a sanitized build sees a read past it.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.data.size() + 1]);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    std::uint64_t prefixes = 99;
    EXPECT_EQ(graphics::join::CountStuffingPlainly(exact.get(), c.data.size(), prefixes), c.stuffed)
        << c.name;
    if (c.stuffed) {
      EXPECT_EQ(prefixes, c.prefixes) << c.name;
    }
    if (kernel == nullptr) continue;
    prefixes = 99;
    EXPECT_EQ(kernel(exact.get(), c.data.size(), prefixes), c.stuffed) << c.name << ", vectors";
    if (c.stuffed) {
      EXPECT_EQ(prefixes, c.prefixes) << c.name << ", vectors";
    }
  }
  if (!avx512BytesUsable()) GTEST_SKIP() << "no vector kernel on this processor";
  EXPECT_NE(kernel, nullptr);
}

// What a copy writes, read bit by bit: the bits held, then the data's without its stuffing;
// every whole byte stuffed.
struct Expected {
  Bytes out;
  std::uint32_t pending = 0;
};

Expected copiedBitByBit(const Bytes& stuffed, std::uint64_t bytes, std::uint32_t pending,
                        int held) {
  std::vector<int> bits;
  for (int i = held - 1; i >= 0; --i) bits.push_back(pending >> i & 1);
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < bytes; ++n) {
    const std::uint8_t b = stuffed[at++];
    if (b == 0xFF) ++at;
    for (int i = 7; i >= 0; --i) bits.push_back(b >> i & 1);
  }
  Expected e;
  std::size_t k = 0;
  for (; k + 8 <= bits.size(); k += 8) {
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < 8; ++i) b = static_cast<std::uint8_t>(b << 1 | bits[k + i]);
    e.out.push_back(b);
    if (b == 0xFF) e.out.push_back(0x00);
  }
  for (; k < bits.size(); ++k) e.pending = e.pending << 1 | static_cast<std::uint32_t>(bits[k]);
  return e;
}

// Data that is stuffed often and shifts into prefixes often: runs of ones of every length.
Bytes unstuffedData(std::size_t n, std::uint32_t seed) {
  static constexpr std::uint8_t kBytes[] = {0xFF, 0xFF, 0xFE, 0x7F, 0xFC, 0x3F, 0x80, 0x01};
  Bytes data(n);
  std::uint32_t h = seed * 0x9E3779B1u + 1;
  for (auto& b : data) {
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    b = (h & 3) == 0 ? static_cast<std::uint8_t>(h >> 8) : kBytes[(h >> 2) & 7];
  }
  return data;
}

Bytes stuff(const Bytes& data) {
  Bytes stuffed;
  for (const std::uint8_t b : data) {
    stuffed.push_back(b);
    if (b == 0xFF) stuffed.push_back(0x00);
  }
  return stuffed;
}

// The copy in the room it is given exactly, and the plain loop after the vector blocks where
// they run.
Expected copied(const Bytes& stuffed, std::uint64_t bytes, std::uint32_t pending, int held,
                std::size_t room, void (*blocks)(StuffedCopy&) noexcept,
                std::uint64_t& leftByBlocks) {
  const std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[stuffed.size()]);
  std::copy(stuffed.begin(), stuffed.end(), in.get());
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room]);
  StuffedCopy c;
  c.in = in.get();
  c.bytes = bytes;
  c.out = out.get();
  c.end = out.get() + room;
  c.pending = pending;
  c.held = held;
  if (blocks != nullptr) blocks(c);
  leftByBlocks = c.bytes;
  graphics::join::CopyStuffedPlainly(c);
  EXPECT_EQ(c.in, in.get() + stuffed.size());
  return {Bytes(out.get(), c.out), c.pending};
}

TEST(JpegScanKernels, BytesCopiedAtAnyBitAreTheDatasBitsAfterThoseHeld) {
  const auto kernel = ChooseScanKernelsFor(nullptr).copyStuffedBlocks;
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u, 5000u}) {
    for (int held = 0; held < 8; ++held) {
      for (const std::uint32_t seed : {1u, 2u, 3u}) {
        const Bytes data = unstuffedData(n, seed + static_cast<std::uint32_t>(held) * 7);
        const Bytes stuffed = stuff(data);
        const std::uint32_t pending = (seed == 1 ? 0xFFu : 0x55u) & ((1u << held) - 1);
        const Expected expected = copiedBitByBit(stuffed, n, pending, held);
        std::uint64_t left = 0;
        const Expected plain =
            copied(stuffed, n, pending, held, expected.out.size(), nullptr, left);
        EXPECT_EQ(plain.out, expected.out) << n << " bytes after " << held << " bits";
        EXPECT_EQ(plain.pending, expected.pending) << n << " bytes after " << held << " bits";
        if (kernel == nullptr) continue;
        const Expected fast = copied(stuffed, n, pending, held, expected.out.size(), kernel, left);
        EXPECT_EQ(fast.out, expected.out) << n << " bytes after " << held << " bits, vectors";
        EXPECT_EQ(fast.pending, expected.pending) << n << " bytes after " << held << " bits";
        // With room for twice the bytes ahead, the blocks copy all but the last few.
        const Expected roomy =
            copied(stuffed, n, pending, held, 2 * expected.out.size() + 128, kernel, left);
        EXPECT_EQ(roomy.out, expected.out) << n << " bytes after " << held << " bits, vectors";
        EXPECT_LT(left, 64u) << n << " bytes after " << held << " bits";
      }
    }
  }
  if (!avx512BytesUsable()) GTEST_SKIP() << "no vector kernel on this processor";
  EXPECT_NE(kernel, nullptr);
}

}  // namespace
