// The instruction sets of an x86 processor: what CPUID says it has and which register states
// the operating system saves for it, and what code compiled for a list of instruction sets needs.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace platform {

// Feature bits of CPUID leaf 1 (ecx, edx) and leaf 7 subleaf 0 (ebx), and the register states
// that the operating system saves on a switch (XCR0): what a processor offers, or what code needs.
struct CpuFeatures {
  std::uint32_t ecx1 = 0;
  std::uint32_t edx1 = 0;
  std::uint32_t ebx7 = 0;
  std::uint64_t xcr0 = 0;
};

constexpr CpuFeatures operator|(const CpuFeatures& a, const CpuFeatures& b) {
  return {a.ecx1 | b.ecx1, a.edx1 | b.edx1, a.ebx7 | b.ebx7, a.xcr0 | b.xcr0};
}

namespace detail {

// What each instruction set, by the name the compilers' target attributes give it, needs. The
// compilers take ssse3 to include sse3, and sse4.2 to include popcnt (they emit it for a bit
// count); the AVX sets need the operating system to save the AVX state, the AVX-512 ones the
// opmask and ZMM states too.
struct InstructionSet {
  std::string_view name;
  CpuFeatures needs;
};
inline constexpr std::uint64_t avxState = (1u << 1) | (1u << 2);
inline constexpr std::uint64_t avx512State = avxState | (1u << 5) | (1u << 6) | (1u << 7);
inline constexpr InstructionSet instructionSets[] = {
    {"sse2", {.edx1 = 1u << 26}},
    {"ssse3", {.ecx1 = (1u << 0) | (1u << 9)}},
    {"sse4.1", {.ecx1 = 1u << 19}},
    {"sse4.2", {.ecx1 = (1u << 20) | (1u << 23)}},
    {"pclmul", {.ecx1 = 1u << 1}},
    {"aes", {.ecx1 = 1u << 25}},
    {"avx", {.ecx1 = 1u << 28, .xcr0 = avxState}},
    {"avx2", {.ebx7 = 1u << 5, .xcr0 = avxState}},
    {"bmi", {.ebx7 = 1u << 3}},
    {"bmi2", {.ebx7 = 1u << 8}},
    {"fma", {.ecx1 = 1u << 12, .xcr0 = avxState}},
    {"f16c", {.ecx1 = 1u << 29, .xcr0 = avxState}},
    {"avx512f", {.ebx7 = 1u << 16, .xcr0 = avx512State}},
    {"avx512vl", {.ebx7 = 1u << 31, .xcr0 = avx512State}},
    {"avx512dq", {.ebx7 = 1u << 17, .xcr0 = avx512State}},
    {"avx512bw", {.ebx7 = 1u << 30, .xcr0 = avx512State}},
};

}  // namespace detail

// What code compiled for the target attributes, such as "sse2,ssse3", needs of the processor.
// Evaluated while compiling: a name missing from the table above stops the build, so that code
// compiled for more than the table knows can never be chosen on a processor that lacks it.
consteval CpuFeatures featuresNeededBy(std::string_view attributes) {
  CpuFeatures needs;
  while (!attributes.empty()) {
    const std::size_t comma = attributes.find(',');
    const std::string_view name = attributes.substr(0, comma);
    const detail::InstructionSet* set = std::begin(detail::instructionSets);
    while (set != std::end(detail::instructionSets) && set->name != name) {
      ++set;
    }
    if (set == std::end(detail::instructionSets)) {
      throw "an instruction set that the table of instruction sets lacks";
    }
    needs = needs | set->needs;
    attributes = comma == std::string_view::npos ? "" : attributes.substr(comma + 1);
  }
  return needs;
}

// Whether this processor, with its operating system, runs code that needs these features. The
// processor is asked once, at the first call.
bool processorRuns(const CpuFeatures& needs);

}  // namespace platform
