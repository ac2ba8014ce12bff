/*
 * Reads the processor's feature bits at the first query, keeps them in a function-local static and
 * compares each caller's needs with them.
 */
#include <cpuid.h>

#include "system/cpu_features.hpp"

namespace platform {
namespace {

CpuFeatures readProcessor() {
  CpuFeatures have;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Without leaf 1 all bits stay zero, so only empty needs are met.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return have;
  }
  have.ecx1 = ecx;
  have.edx1 = edx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    have.ebx7 = ebx;
  }
  // The register states saved can be read only where the operating system enabled XGETBV.
  constexpr std::uint32_t osxsave = 1u << 27;
  if ((have.ecx1 & osxsave) != 0) {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    have.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  return have;
}

bool covers(const CpuFeatures& have, const CpuFeatures& needs) {
  // Every needed bit must be present: xcr0 needs of 6 against 2 give 2, so the answer is no.
  return (have.ecx1 & needs.ecx1) == needs.ecx1 && (have.edx1 & needs.edx1) == needs.edx1 &&
         (have.ebx7 & needs.ebx7) == needs.ebx7 && (have.xcr0 & needs.xcr0) == needs.xcr0;
}

}  // namespace

bool processorRuns(const CpuFeatures& needs) {
  static const CpuFeatures have = readProcessor();
  return covers(have, needs);
}

}  // namespace platform
