#include "base/cpu_features.h"

#include <cpuid.h>

#include <cstdlib>

#include "base/integral_types.h"
#include "base/once.h"

namespace {

TavroOnceType features_once = TAVRO_ONCE_INIT;

// Bit i set: feature i is present and not masked. Written once, under
// features_once, before any reader sees it.
uint64 features = 0;

// The register state the operating system saves on a context switch
// (XCR0). Only to be called when CPUID reports OSXSAVE; written as an
// instruction so that this file needs no -mxsave.
uint64 ReadXcr0() {
  uint32 eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return uint64{edx} << 32 | eax;
}

void GatherFeatures() {
  uint64 present = 0;
  unsigned int eax, ebx, ecx, edx;
  bool os_saves_avx = false;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    if (edx & (1u << 26)) present |= uint64{1} << kCPUFeatureSSE2;
    constexpr uint64 kSseAndAvxState = (1u << 1) | (1u << 2);
    os_saves_avx = (ecx & (1u << 27)) != 0 &&
                   (ReadXcr0() & kSseAndAvxState) == kSseAndAvxState;
  }
  // __get_cpuid_count fails when the processor has no leaf 7.
  if (os_saves_avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    if (ebx & (1u << 5)) present |= uint64{1} << kCPUFeatureAVX2;
  }
  uint64 mask = 0;
  if (const char* env = getenv("CPU_FEATURE_MASK")) {
    mask = strtoull(env, nullptr, 16);
  }
  features = present & ~mask;
}

}  // namespace

bool TestCPUFeature(int index) {
  TavroOnceInit(&features_once, &GatherFeatures);
  if (index < 0 || index >= 64) return false;
  return (features >> index) & 1;
}
