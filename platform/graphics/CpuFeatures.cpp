/*
 * Answers at run time whether one vector extension may be used, through whichever of three bodies
 * the preprocessor picks: the C library's feature macros, the compiler's builtin, or a plain
 * false.
 */
#include "platform/graphics/CpuFeatures.h"

#include <string_view>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The C library's header is C: clang's C++ has no _Bool for it, and asks the processor itself.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#define QUILLON_LIBC_CPU_FEATURES 1
#include <sys/platform/x86.h>
#endif
#endif

namespace graphics {

bool CpuHas(CpuFeature feature) noexcept {
#if defined(QUILLON_LIBC_CPU_FEATURES)
  // Neither switch has a default, so a compiler's switch warning can point out an enumerator left
  // without a case.
  switch (feature) {
    case CpuFeature::Avx2:
      return CPU_FEATURE_ACTIVE(AVX2);
    case CpuFeature::Avx512F:
      return CPU_FEATURE_ACTIVE(AVX512F);
    case CpuFeature::Avx512Bw:
      return CPU_FEATURE_ACTIVE(AVX512BW);
    case CpuFeature::Avx512Vbmi:
      return CPU_FEATURE_ACTIVE(AVX512_VBMI);
    case CpuFeature::Avx512Vbmi2:
      return CPU_FEATURE_ACTIVE(AVX512_VBMI2);
  }
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The builtin takes only a string literal, so each feature needs its own call.
  switch (feature) {
    case CpuFeature::Avx2:
      return __builtin_cpu_supports("avx2");
    case CpuFeature::Avx512F:
      return __builtin_cpu_supports("avx512f");
    case CpuFeature::Avx512Bw:
      return __builtin_cpu_supports("avx512bw");
    case CpuFeature::Avx512Vbmi:
      return __builtin_cpu_supports("avx512vbmi");
    case CpuFeature::Avx512Vbmi2:
      return __builtin_cpu_supports("avx512vbmi2");
  }
#else
  (void)feature;
#endif
  return false;
}

bool VectorKernelsOff(const char* simdSetting) noexcept {
  // Null is tested first because a string_view cannot be built from it; the match is exact, so
  // "None" returns false.
  return simdSetting != nullptr && std::string_view(simdSetting) == "none";
}

}  // namespace graphics
