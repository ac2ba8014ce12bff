// Newton's iteration in vector lanes. Highway compiles the lane code once for each vector unit
// (AVX-512, AVX2, SSE4, SSSE3, and plain code for any other x86-64), and the program picks the
// widest that the processor has when the first row is iterated; nothing else chooses.
//
// Each lane computes exactly the values that newtonStep and distanceFromRoot compute for its
// start point: the same operations on the same operands in the same order, each rounded to double
// on its own. The build passes -ffp-contract=off to every target, and no fused operation (MulAdd)
// is used.
//
// Three things make it fast:
// - The z^2 and z^3 that the test forms from the new z are the z^2 and z^3 that the next step
//   forms from the same z, so each lane keeps them for its next step.
// - The special cases of complexDiv and realHypot (zero, infinite and NaN operands) cannot arise
//   in a step from a point whose parts are not too large and not both too small. One test per
//   step checks that for every lane; only when it fails does the step take the masks that give
//   the special results.
// - A few vectors are stepped in lockstep, each operation applied to all of them before the next:
//   a step is a long chain of divisions and square roots, and the chains of different vectors
//   fill each other's waits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "newton_lanes.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <cpuid.h>
#include <hwy/highway.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>

#include "newton.hpp"
#include "newton_lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

using platform::Complex;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double maxFinite = std::numeric_limits<double>::max();
// Enough room for the lanes of the widest unit, 64 bytes.
constexpr std::size_t maxLanes = 8;
// Vectors stepped in lockstep. On AVX-512, six were the fastest of 2, 4, 6 and 8 (and on AVX2).
constexpr std::size_t vectors = 6;

// One double in every lane of each of the vectors, and one truth value in every lane. Each
// operation is that of the lanes, applied to one vector after the other.
struct Pack {
  V v[vectors];
};
struct PackMask {
  M m[vectors];
};

HWY_INLINE Pack splat(double value) {
  Pack r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.v[k] = hn::Set(D(), value);
  return r;
}
// Apply one operation of the lanes to each vector of the packs in turn.
template <typename Op>
HWY_INLINE Pack eachVector(const Pack& a, const Pack& b, Op op) {
  Pack r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.v[k] = op(a.v[k], b.v[k]);
  return r;
}
template <typename Op>
HWY_INLINE Pack eachVector(const Pack& a, Op op) {
  Pack r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.v[k] = op(a.v[k]);
  return r;
}
template <typename Op>
HWY_INLINE PackMask eachMask(const Pack& a, const Pack& b, Op op) {
  PackMask r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.m[k] = op(a.v[k], b.v[k]);
  return r;
}
template <typename Op>
HWY_INLINE PackMask eachMask(const PackMask& a, const PackMask& b, Op op) {
  PackMask r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.m[k] = op(a.m[k], b.m[k]);
  return r;
}

HWY_INLINE Pack operator+(const Pack& a, const Pack& b) {
  return eachVector(a, b, [](V x, V y) HWY_ATTR { return hn::Add(x, y); });
}
HWY_INLINE Pack operator-(const Pack& a, const Pack& b) {
  return eachVector(a, b, [](V x, V y) HWY_ATTR { return hn::Sub(x, y); });
}
HWY_INLINE Pack operator*(const Pack& a, const Pack& b) {
  return eachVector(a, b, [](V x, V y) HWY_ATTR { return hn::Mul(x, y); });
}
HWY_INLINE Pack operator/(const Pack& a, const Pack& b) {
  return eachVector(a, b, [](V x, V y) HWY_ATTR { return hn::Div(x, y); });
}
HWY_INLINE Pack sqrt(const Pack& a) {
  return eachVector(a, [](V x) HWY_ATTR { return hn::Sqrt(x); });
}
// The sign bit cleared: -0 becomes +0, a NaN stays a NaN.
HWY_INLINE Pack abs(const Pack& a) {
  return eachVector(a, [](V x) HWY_ATTR { return hn::Abs(x); });
}

// Comparisons are false wherever a NaN takes part.
HWY_INLINE PackMask operator<(const Pack& a, const Pack& b) {
  return eachMask(a, b, [](V x, V y) HWY_ATTR { return hn::Lt(x, y); });
}
HWY_INLINE PackMask operator<=(const Pack& a, const Pack& b) {
  return eachMask(a, b, [](V x, V y) HWY_ATTR { return hn::Le(x, y); });
}
HWY_INLINE PackMask operator>(const Pack& a, const Pack& b) { return b < a; }
HWY_INLINE PackMask operator>=(const Pack& a, const Pack& b) { return b <= a; }
HWY_INLINE PackMask operator==(const Pack& a, const Pack& b) {
  return eachMask(a, b, [](V x, V y) HWY_ATTR { return hn::Eq(x, y); });
}
HWY_INLINE PackMask isInf(const Pack& a) {
  return eachMask(a, a, [](V x, V) HWY_ATTR { return hn::IsInf(x); });
}
HWY_INLINE PackMask operator&(const PackMask& a, const PackMask& b) {
  return eachMask(a, b, [](M x, M y) HWY_ATTR { return hn::And(x, y); });
}
HWY_INLINE PackMask operator|(const PackMask& a, const PackMask& b) {
  return eachMask(a, b, [](M x, M y) HWY_ATTR { return hn::Or(x, y); });
}
HWY_INLINE Pack ifThenElse(const PackMask& m, const Pack& yes, const Pack& no) {
  Pack r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.v[k] = hn::IfThenElse(m.m[k], yes.v[k], no.v[k]);
  return r;
}
HWY_INLINE bool allTrue(const PackMask& m) {
  M all = m.m[0];
  for (std::size_t k = 1; k < vectors; ++k)
    all = hn::And(all, m.m[k]);
  return hn::AllTrue(D(), all);
}

HWY_INLINE Pack load(const double* p) {
  const std::size_t n = hn::Lanes(D());
  Pack r;
  for (std::size_t k = 0; k < vectors; ++k)
    r.v[k] = hn::Load(D(), p + k * n);
  return r;
}
HWY_INLINE void store(const Pack& a, double* p) {
  const std::size_t n = hn::Lanes(D());
  for (std::size_t k = 0; k < vectors; ++k)
    hn::Store(a.v[k], D(), p + k * n);
}
// One bit per lane, the lanes of vector k from bit k * lanes on.
HWY_INLINE std::uint64_t bitsOf(const PackMask& m) {
  const std::size_t n = hn::Lanes(D());
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < vectors; ++k) {
    std::uint8_t bytes[8] = {};
    hn::StoreMaskBits(D(), m.m[k], bytes);
    bits |= std::uint64_t{bytes[0]} << (k * n);
  }
  return bits;
}

struct ComplexPack {
  Pack re;
  Pack im;
};

// Whether the special cases of complexDiv and realHypot can arise in the step.
enum class Operands {
  ordinary,  // no lane can meet them, except the length's zero case: only the general steps
  any,       // some lane may: the general steps, then masks that put in the special results
};

// The plain formula, four separately rounded products, whatever the parts hold.
HWY_INLINE ComplexPack multiply(const ComplexPack& l, const ComplexPack& r) {
  return {l.re * r.re - l.im * r.im, l.re * r.im + l.im * r.re};
}

// complexDiv(1 + 0i, d).
template <Operands operands>
HWY_INLINE ComplexPack reciprocal(const ComplexPack& d) {
  const Pack nRe = splat(1.0);
  const Pack nIm = splat(0.0);
  // The general steps divide by the larger part of d; a tie takes the first branch. Both
  // branches have one shape, ratio = p / r and denominator = p * ratio + r, with (p, r) being
  // (Re d, Im d) in the first branch and (Im d, Re d) in the second.
  const PackMask first = abs(d.im) >= abs(d.re);
  const Pack p = ifThenElse(first, d.re, d.im);
  const Pack r = ifThenElse(first, d.im, d.re);
  const Pack ratio = p / r;
  const Pack denominator = p * ratio + r;
  if constexpr (operands == Operands::ordinary) {
    // d is finite and not zero, so ratio is finite, and then 1 * ratio is ratio, 0 * ratio is a
    // zero and a zero plus or minus 1 is exactly 1 or -1. The + 0 stays: it turns -0 into +0.
    const Pack re = ifThenElse(first, ratio + nIm, nRe) / denominator;
    const Pack im = ifThenElse(first, splat(-1.0), nIm - ratio) / denominator;
    return {re, im};
  } else {
    const Pack re = ifThenElse(first, nRe * ratio + nIm, nIm * ratio + nRe) / denominator;
    const Pack im = ifThenElse(first, nIm * ratio - nRe, nIm - nRe * ratio) / denominator;
    // n = 1 + 0i is finite and not zero, which leaves three special cases, one for each kind of
    // d. A NaN d (a NaN part, no infinite part) needs no mask: the test above fails on its NaN,
    // and the second branch then gives a NaN in both parts, as complexDiv does.
    // An infinite d gives (+0, +0), where the general steps would give NaN or signed zeros.
    const PackMask infinite = isInf(d.re) | isInf(d.im);
    // A zero d of any signs gives (+Inf, +Inf), where the general steps would give 0 / 0.
    const PackMask zero = (d.re == nIm) & (d.im == nIm);
    const Pack infV = splat(inf);
    return {ifThenElse(zero, infV, ifThenElse(infinite, nIm, re)),
            ifThenElse(zero, infV, ifThenElse(infinite, nIm, im))};
  }
}

// complexDiv(w, 4 + 0i). The divisor is finite and not zero, and the test |0| >= |4| fails, so
// the general steps always take the second branch with ratio = 0 / 4 = +0 and denominator =
// 0 * ratio + 4 = 4. Dividing by 4 and multiplying by 0.25 round the same exact value, so the
// two divisions are products here.
template <Operands operands>
HWY_INLINE ComplexPack quarter(const ComplexPack& w) {
  const Pack ratio = splat(0.0);
  const Pack oneOverDenominator = splat(0.25);
  const Pack re = (w.im * ratio + w.re) * oneOverDenominator;
  const Pack im = (w.im - w.re * ratio) * oneOverDenominator;
  if constexpr (operands == Operands::ordinary) {
    return {re, im};
  } else {
    // An infinite w gives (+Inf, +Inf) whatever its signs, also beside a NaN, where Inf * 0
    // would give a NaN. A NaN w needs no mask: the general steps give a NaN in both parts.
    const PackMask infinite = isInf(w.re) | isInf(w.im);
    const Pack infV = splat(inf);
    return {ifThenElse(infinite, infV, re), ifThenElse(infinite, infV, im)};
  }
}

// newtonStep: z - (z - 1/z^3) / 4, given the z^3 that the test after the last step formed.
template <Operands operands>
HWY_INLINE ComplexPack newtonStep(const ComplexPack& z, const ComplexPack& z3) {
  const ComplexPack q = reciprocal<operands>(z3);
  const ComplexPack w{z.re - q.re, z.im - q.im};
  const ComplexPack s = quarter<operands>(w);
  return {z.re - s.re, z.im - s.im};
}

// realHypot.
template <Operands operands>
HWY_INLINE Pack hypotenuse(const Pack& p1, const Pack& p2) {
  const Pack zero = splat(0.0);
  const Pack m1 = abs(p1);
  const Pack m2 = abs(p2);
  const PackMask firstSmaller = m1 < m2;
  const Pack big = ifThenElse(firstSmaller, m2, m1);
  const Pack small = ifThenElse(firstSmaller, m1, m2);
  Pack r = small / big;
  r = r * r;
  r = splat(1.0) + r;
  r = sqrt(r);
  // big = 0 gives +0, where the general steps would give 0 / 0. It happens at the roots
  // themselves, so it is no rare case.
  const Pack length = ifThenElse(big == zero, zero, big * r);
  if constexpr (operands == Operands::ordinary) {
    return length;
  } else {
    // An infinite or NaN argument (its exponent bits all ones, so its magnitude not <= the
    // largest finite double) gives +Inf beside an infinity, a NaN otherwise; which NaN does not
    // matter.
    const Pack maxV = splat(maxFinite);
    const PackMask finite = (m1 <= maxV) & (m2 <= maxV);
    const Pack infV = splat(inf);
    const PackMask infinite = (m1 == infV) | (m2 == infV);
    const Pack nonFinite =
        ifThenElse(infinite, infV, splat(std::numeric_limits<double>::quiet_NaN()));
    return ifThenElse(finite, length, nonFinite);
  }
}

// The results of one step and its test.
struct Stepped {
  ComplexPack z;   // the new z
  ComplexPack z3;  // its cube, for the next step
  PackMask converged;
};

// One step and, from the new z, distanceFromRoot with z^4 formed as ((z * z) * z) * z.
template <Operands operands>
HWY_INLINE Stepped stepAndTest(const ComplexPack& z, const ComplexPack& z3) {
  const ComplexPack next = newtonStep<operands>(z, z3);
  const ComplexPack next2 = multiply(next, next);
  const ComplexPack next3 = multiply(next2, next);
  const ComplexPack next4 = multiply(next3, next);
  const Pack e = hypotenuse<operands>(next4.re - splat(1.0), next4.im - splat(0.0));
  // Written as tol > e so that a NaN length fails the test.
  return {next, next3, splat(tol) > e};
}

// Whether a step from z meets no special case in any lane but the length's zero case. The larger
// part of z lies in [2^-60, 2^60]: then z^3 is finite and not zero (the rounding errors of its
// parts stay far below |z|^3 >= 2^-180), so 1/z^3 takes the general steps and its parts lie
// below 2^181 in magnitude; w and the new z stay below 2^182, and the new z^4 below 2^735, so the
// arguments of the length are finite. A NaN part fails the comparisons and takes the masks.
HWY_INLINE bool ordinaryStep(const ComplexPack& z) {
  const Pack m1 = abs(z.re);
  const Pack m2 = abs(z.im);
  const Pack low = splat(0x1p-60);
  const Pack high = splat(0x1p60);
  return allTrue((m1 <= high) & (m2 <= high) & ((m1 >= low) | (m2 >= low)));
}

// newton's loop for every run, without its colouring.
void IterateLanes(PixelRun* runs, std::size_t count, LaneUsage* usage) {
  const D tag;
  const std::size_t laneCount = hn::Lanes(tag);
  assert(laneCount <= maxLanes);
  const std::size_t slotCount = vectors * laneCount;
  static_assert(vectors * maxLanes <= 64, "one bit per slot");

  // Each slot's iterate, the cube of it and its step count, vector after vector; the run it
  // holds; and which slots hold a run.
  HWY_ALIGN double re[vectors * maxLanes];
  HWY_ALIGN double im[vectors * maxLanes];
  HWY_ALIGN double re3[vectors * maxLanes];
  HWY_ALIGN double im3[vectors * maxLanes];
  HWY_ALIGN double steps[vectors * maxLanes];
  std::size_t held[vectors * maxLanes];
  std::uint64_t liveBits = 0;

  std::size_t next = 0;
  std::uint64_t busyLaneSteps = 0;
  std::uint64_t vectorSteps = 0;
  // A slot takes the next start point. Once they are all taken it idles on the root 1, which
  // every step leaves unchanged and which keeps the step ordinary; its results are not read.
  const auto take = [&](std::size_t slot) {
    const std::uint64_t bit = std::uint64_t{1} << slot;
    Complex z{1.0, 0.0};
    if (next < count) {
      z = runs[next].z;
      held[slot] = next++;
      liveBits |= bit;
    } else {
      liveBits &= ~bit;
    }
    const Complex z3 = ::cube(z);  // the cube a start point brings to its first step
    re[slot] = z.re;
    im[slot] = z.im;
    re3[slot] = z3.re;
    im3[slot] = z3.im;
    steps[slot] = 0.0;
  };
  for (std::size_t slot = 0; slot < slotCount; ++slot) {
    take(slot);
  }

  while (liveBits != 0) {
    const ComplexPack z{load(re), load(im)};
    const ComplexPack z3{load(re3), load(im3)};
    const Stepped s = ordinaryStep(z) ? stepAndTest<Operands::ordinary>(z, z3)
                                      : stepAndTest<Operands::any>(z, z3);
    const Pack stepCount = load(steps) + splat(1.0);
    const PackMask done = s.converged | (stepCount == splat(static_cast<double>(maxSteps)));
    store(s.z.re, re);
    store(s.z.im, im);
    store(s.z3.re, re3);
    store(s.z3.im, im3);
    store(stepCount, steps);
    vectorSteps += vectors;

    const std::uint64_t convergedBits = bitsOf(s.converged);
    for (std::uint64_t doneBits = bitsOf(done) & liveBits; doneBits != 0;
         doneBits &= doneBits - 1) {
      const std::size_t slot = hwy::Num0BitsBelowLS1Bit_Nonzero64(doneBits);
      PixelRun& run = runs[held[slot]];
      run.z = {re[slot], im[slot]};
      run.steps = static_cast<std::uint8_t>(steps[slot]);
      run.converged = ((convergedBits >> slot) & 1) != 0;
      busyLaneSteps += run.steps;
      take(slot);
    }
  }
  if (usage != nullptr) {
    usage->busyLaneSteps += busyLaneSteps;
    usage->laneSteps += vectorSteps * laneCount;
  }
}

LaneUnit UnitOfTarget() { return {hwy::TargetName(HWY_TARGET), hn::Lanes(D())}; }

}  // namespace HWY_NAMESPACE
}  // namespace lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

// The program picks the lane code itself rather than through Highway's run-time dispatch: that
// lives in libhwy.so, whose loading alone (a timer calibration in its start-up) costs each run
// some milliseconds. The lane code above uses Highway's headers only.
namespace lanes {
namespace {

// What this processor has, and which register states the operating system saves on a switch.
struct Cpu {
  std::uint32_t ecx1 = 0;  // leaf 1
  std::uint32_t edx1 = 0;
  std::uint32_t ebx7 = 0;  // leaf 7, subleaf 0
  std::uint64_t xcr0 = 0;  // the states saved: bit 1 SSE, 2 AVX, 5-7 AVX-512
};

Cpu readCpu() {
  Cpu cpu;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return cpu;
  }
  cpu.ecx1 = ecx;
  cpu.edx1 = edx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    cpu.ebx7 = ebx;
  }
  constexpr std::uint32_t osxsave = 1u << 27;
  if ((cpu.ecx1 & osxsave) != 0) {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  return cpu;
}

// The instruction sets that Highway compiles each x86 target's code for (the target attribute
// strings of hwy/ops/set_macros-inl.h), each target's with those of the ones below it, and the
// register state that the widest of them needs. The compilers take ssse3 to include sse3, and
// sse4.2 to include popcnt (they emit it for a bit count), so those are needed too.
constexpr std::uint32_t ecx1Sse3 = 1u << 0, ecx1Pclmul = 1u << 1, ecx1Ssse3 = 1u << 9,
                        ecx1Fma = 1u << 12, ecx1Sse41 = 1u << 19, ecx1Sse42 = 1u << 20,
                        ecx1Popcnt = 1u << 23, ecx1Aes = 1u << 25, ecx1Avx = 1u << 28,
                        ecx1F16c = 1u << 29;
constexpr std::uint32_t edx1Sse2 = 1u << 26;
constexpr std::uint32_t ebx7Bmi = 1u << 3, ebx7Avx2 = 1u << 5, ebx7Bmi2 = 1u << 8,
                        ebx7Avx512f = 1u << 16, ebx7Avx512dq = 1u << 17, ebx7Avx512bw = 1u << 30,
                        ebx7Avx512vl = 1u << 31;
constexpr std::uint64_t xcr0Sse = 1u << 1, xcr0Avx = 1u << 2, xcr0Opmask = 1u << 5,
                        xcr0ZmmHigh256 = 1u << 6, xcr0HighZmm = 1u << 7;

struct Needs {
  std::uint32_t ecx1 = 0;
  std::uint32_t edx1 = 0;
  std::uint32_t ebx7 = 0;
  std::uint64_t xcr0 = 0;
};

constexpr Needs ssse3Needs{ecx1Sse3 | ecx1Ssse3, edx1Sse2, 0, 0};
constexpr Needs sse4Needs{
    ssse3Needs.ecx1 | ecx1Sse41 | ecx1Sse42 | ecx1Popcnt | ecx1Pclmul | ecx1Aes, ssse3Needs.edx1, 0,
    0};
constexpr Needs avx2Needs{sse4Needs.ecx1 | ecx1Avx | ecx1Fma | ecx1F16c, sse4Needs.edx1,
                          ebx7Avx2 | ebx7Bmi | ebx7Bmi2, xcr0Sse | xcr0Avx};
constexpr Needs avx3Needs{avx2Needs.ecx1, avx2Needs.edx1,
                          avx2Needs.ebx7 | ebx7Avx512f | ebx7Avx512vl | ebx7Avx512dq | ebx7Avx512bw,
                          avx2Needs.xcr0 | xcr0Opmask | xcr0ZmmHigh256 | xcr0HighZmm};
// The code compiled for the build's own baseline runs anywhere the program runs.
constexpr Needs baselineNeeds{};

bool has(const Cpu& cpu, const Needs& needs) {
  return (cpu.ecx1 & needs.ecx1) == needs.ecx1 && (cpu.edx1 & needs.edx1) == needs.edx1 &&
         (cpu.ebx7 & needs.ebx7) == needs.ebx7 && (cpu.xcr0 & needs.xcr0) == needs.xcr0;
}

struct LaneTarget {
  std::int64_t bit;  // Highway's target bit
  Needs needs;
  void (*iterate)(PixelRun*, std::size_t, LaneUsage*);
  LaneUnit (*unit)();
};

// The targets compiled in, the widest first.
constexpr LaneTarget compiledTargets[] = {
#if HWY_TARGETS & HWY_AVX3
    {HWY_AVX3, avx3Needs, N_AVX3::IterateLanes, N_AVX3::UnitOfTarget},
#endif
#if HWY_TARGETS & HWY_AVX2
    {HWY_AVX2, avx2Needs, N_AVX2::IterateLanes, N_AVX2::UnitOfTarget},
#endif
#if HWY_TARGETS & HWY_SSE4
    {HWY_SSE4, sse4Needs, N_SSE4::IterateLanes, N_SSE4::UnitOfTarget},
#endif
#if HWY_TARGETS & HWY_SSSE3
    {HWY_SSSE3, ssse3Needs, N_SSSE3::IterateLanes, N_SSSE3::UnitOfTarget},
#endif
#if HWY_TARGETS & HWY_EMU128
    {HWY_EMU128, baselineNeeds, N_EMU128::IterateLanes, N_EMU128::UnitOfTarget},
#endif
#if HWY_TARGETS & HWY_SCALAR
    {HWY_SCALAR, baselineNeeds, N_SCALAR::IterateLanes, N_SCALAR::UnitOfTarget},
#endif
};
static_assert((HWY_TARGETS &
               ~(HWY_AVX3 | HWY_AVX2 | HWY_SSE4 | HWY_SSSE3 | HWY_EMU128 | HWY_SCALAR)) == 0,
              "every target that Highway compiles has its entry above");
static_assert((HWY_TARGETS & HWY_STATIC_TARGET) != 0 &&
                  (HWY_STATIC_TARGET == HWY_EMU128 || HWY_STATIC_TARGET == HWY_SCALAR),
              "the last entry runs on any x86-64");

const Cpu& thisCpu() {
  static const Cpu cpu = readCpu();
  return cpu;
}

const LaneTarget& widestTarget() {
  static const LaneTarget& widest = []() -> const LaneTarget& {
    for (const LaneTarget& target : compiledTargets) {
      if (has(thisCpu(), target.needs)) {
        return target;
      }
    }
    return compiledTargets[std::size(compiledTargets) - 1];
  }();
  return widest;
}

const LaneTarget* chosenForTest = nullptr;

const LaneTarget& chosenTarget() {
  return chosenForTest != nullptr ? *chosenForTest : widestTarget();
}

}  // namespace
}  // namespace lanes

void iterateLanes(std::span<PixelRun> runs, LaneUsage* usage) {
  lanes::chosenTarget().iterate(runs.data(), runs.size(), usage);
}

LaneUnit laneUnit() { return lanes::chosenTarget().unit(); }

std::int64_t laneTargets() {
  std::int64_t bits = 0;
  for (const lanes::LaneTarget& target : lanes::compiledTargets) {
    if (lanes::has(lanes::thisCpu(), target.needs)) {
      bits |= target.bit;
    }
  }
  return bits;
}

void chooseLaneTarget(std::int64_t target) {
  lanes::chosenForTest = nullptr;
  for (const lanes::LaneTarget& candidate : lanes::compiledTargets) {
    if (candidate.bit == target && lanes::has(lanes::thisCpu(), candidate.needs)) {
      lanes::chosenForTest = &candidate;
    }
  }
}

#endif  // HWY_ONCE
