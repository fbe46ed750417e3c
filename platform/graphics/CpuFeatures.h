#pragma once
// What the vector kernels may use: the processor's instructions whose registers the system
// saves, as the C library found them when the program started (the compiler's own test asks
// the processor again, with cpuid, which a virtual machine traps, in every start of every
// program it is linked into); and whether the environment turned the kernels off.

namespace graphics {

enum class CpuFeature { Avx2, Avx512F, Avx512Bw, Avx512Vbmi, Avx512Vbmi2 };

// Whether the processor has `feature` and the system saves its registers; false on processors
// other than x86-64.
bool CpuHas(CpuFeature feature) noexcept;

// Whether QUILLON_SIMD's value `simdSetting` (null when unset) turns the vector kernels off:
// "none", so that the plain loops run instead.
bool VectorKernelsOff(const char* simdSetting) noexcept;

}  // namespace graphics
