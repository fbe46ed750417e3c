#pragma once
// Limits of the fuzz targets, not of the code under test.

#include <cstdint>

namespace fuzzing {

// Inputs whose header claims more pixels than this are skipped. The readers take any picture up
// to the encoder's 65500 x 65500 (over a small file it costs a reservation, not memory), but a
// unit that converts a hundred million pixels runs for seconds, and the fuzzer would spend its
// time there instead of on the parsing. The big headers have their own tests in tests/hardening.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 24;

inline bool tooManyPixels(std::uint64_t width, std::uint64_t height) {
  return width * height > kMaxPixels;  // both below 2^32: no overflow
}

}  // namespace fuzzing
