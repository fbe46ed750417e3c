#pragma once
// The passes the stripes' join makes over a scan's bytes as its stream holds them, stuffed:
// counting the stuffing, and copying whole bytes into another scan at any bit, the stuffing
// taken out and put in again as the bits shift. A plain loop each, and vector versions behind a
// table of entry points chosen once: by what the processor has, or none at all when the
// environment variable QUILLON_SIMD is "none" (as the row conversions' kernels are chosen).

#include <cstddef>
#include <cstdint>

namespace graphics::join {

// The marker prefixes among `size` bytes of entropy-coded data, into `prefixes`; false when one
// is not followed by its stuffing there.
bool CountStuffing(const std::uint8_t* data, std::size_t size, std::uint64_t& prefixes) noexcept;
bool CountStuffingPlainly(const std::uint8_t* data, std::size_t size,
                          std::uint64_t& prefixes) noexcept;

// A copy under way of whole bytes of entropy-coded data, stuffed, into a scan that holds `held`
// bits of its own (fewer than 8) not yet written: each byte is written shifted by `held`, and
// its last `held` bits are held in its turn.
struct StuffedCopy {
  const std::uint8_t* in = nullptr;  // the next byte to copy: never a stuffing
  std::uint64_t bytes = 0;           // bytes left to copy, their stuffing not counted
  std::uint8_t* out = nullptr;
  std::uint8_t* end = nullptr;  // the end of the room at `out`, which the vector version
                                // writes ahead into
  std::uint32_t pending = 0;    // the bits held, at the bottom
  int held = 0;
};

// Copies all the bytes left, in blocks of the vector version where it runs; `in` and `out` end
// past them.
void CopyStuffed(StuffedCopy& copy) noexcept;
void CopyStuffedPlainly(StuffedCopy& copy) noexcept;

struct ScanKernels {
  // CountStuffing with vectors.
  bool (*countStuffing)(const std::uint8_t* data, std::size_t size,
                        std::uint64_t& prefixes) noexcept = nullptr;
  // Copies blocks of 64 stuffed bytes while 64 bytes are left to copy and the room holds twice
  // as many, leaving the rest to the plain loop.
  void (*copyStuffedBlocks)(StuffedCopy& copy) noexcept = nullptr;
};

// The kernels of this process, chosen at the first call.
const ScanKernels& ChosenScanKernels() noexcept;

// What ChosenScanKernels() would pick for a given QUILLON_SIMD value (null for unset); for the
// tests.
ScanKernels ChooseScanKernelsFor(const char* simdSetting) noexcept;

}  // namespace graphics::join
