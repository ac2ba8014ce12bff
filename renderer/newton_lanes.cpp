// Newton's iteration in vector lanes. Highway compiles the lane code once for each vector unit
// (AVX-512, AVX2, SSE4, SSSE3, and plain scalar code of one lane for any other x86-64) and picks
// the widest that the processor has when the first row is iterated; nothing else chooses.
//
// Each lane computes exactly the values that newtonStep and distanceFromRoot compute for its
// start point: the same operations on the same operands in the same order, each rounded to double
// on its own. The build passes -ffp-contract=off to every target, and no fused operation (MulAdd)
// is used. Where complexDiv and realHypot take a special case, the lanes compute the general steps
// and a mask puts the special result into the lanes that have the case.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "newton_lanes.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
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

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double maxFinite = std::numeric_limits<double>::max();
// Enough room for the lanes of the widest unit, 64 bytes.
constexpr std::size_t maxLanes = 8;
// Vectors of lanes stepped side by side. Their steps do not depend on each other, so one can go
// on while another waits for its quotients: four are about a tenth faster than one.
constexpr std::size_t vectors = 4;

struct ComplexLanes {
  V re;
  V im;
};

// The plain formula, four separately rounded products, whatever the parts hold.
HWY_INLINE ComplexLanes multiply(ComplexLanes l, ComplexLanes r) {
  return {hn::Sub(hn::Mul(l.re, r.re), hn::Mul(l.im, r.im)),
          hn::Add(hn::Mul(l.re, r.im), hn::Mul(l.im, r.re))};
}

// complexDiv(1 + 0i, d).
HWY_INLINE ComplexLanes reciprocal(ComplexLanes d) {
  const D tag;
  const V nRe = hn::Set(tag, 1.0);
  const V nIm = hn::Zero(tag);
  // The general steps divide by the larger part of d; a tie takes the first branch. Both
  // branches have one shape, ratio = p / r and denominator = p * ratio + r, with (p, r) being
  // (Re d, Im d) in the first branch and (Im d, Re d) in the second.
  const M first = hn::Ge(hn::Abs(d.im), hn::Abs(d.re));
  const V p = hn::IfThenElse(first, d.re, d.im);
  const V r = hn::IfThenElse(first, d.im, d.re);
  const V ratio = hn::Div(p, r);
  const V denominator = hn::Add(hn::Mul(p, ratio), r);
  const V reFirst = hn::Add(hn::Mul(nRe, ratio), nIm);
  const V imFirst = hn::Sub(hn::Mul(nIm, ratio), nRe);
  const V reSecond = hn::Add(hn::Mul(nIm, ratio), nRe);
  const V imSecond = hn::Sub(nIm, hn::Mul(nRe, ratio));
  const V re = hn::Div(hn::IfThenElse(first, reFirst, reSecond), denominator);
  const V im = hn::Div(hn::IfThenElse(first, imFirst, imSecond), denominator);

  // n = 1 + 0i is finite and not zero, which leaves three special cases, one for each kind of d.
  // A NaN d (a NaN part, no infinite part) needs no mask: the test above fails on its NaN, and
  // the second branch then gives a NaN in both parts, as complexDiv does.
  // An infinite d gives (+0, +0), where the general steps would give NaN or signed zeros.
  const M infinite = hn::Or(hn::IsInf(d.re), hn::IsInf(d.im));
  // A zero d of any signs gives (+Inf, +Inf), where the general steps would give 0 / 0.
  const M zero = hn::And(hn::Eq(d.re, hn::Zero(tag)), hn::Eq(d.im, hn::Zero(tag)));
  const V infV = hn::Set(tag, inf);
  return {hn::IfThenElse(zero, infV, hn::IfThenZeroElse(infinite, re)),
          hn::IfThenElse(zero, infV, hn::IfThenZeroElse(infinite, im))};
}

// complexDiv(w, 4 + 0i). The divisor is finite and not zero, and the test |0| >= |4| fails, so
// the general steps always take the second branch with ratio = 0 / 4 = +0 and denominator =
// 0 * ratio + 4 = 4. Dividing by 4 and multiplying by 0.25 round the same exact value, so the
// two divisions are products here.
HWY_INLINE ComplexLanes quarter(ComplexLanes w) {
  const D tag;
  const V ratio = hn::Zero(tag);
  const V oneOverDenominator = hn::Set(tag, 0.25);
  const V re = hn::Mul(hn::Add(hn::Mul(w.im, ratio), w.re), oneOverDenominator);
  const V im = hn::Mul(hn::Sub(w.im, hn::Mul(w.re, ratio)), oneOverDenominator);
  // An infinite w gives (+Inf, +Inf) whatever its signs, also beside a NaN, where Inf * 0 would
  // give a NaN. A NaN w needs no mask: the general steps give a NaN in both parts.
  const M infinite = hn::Or(hn::IsInf(w.re), hn::IsInf(w.im));
  const V infV = hn::Set(tag, inf);
  return {hn::IfThenElse(infinite, infV, re), hn::IfThenElse(infinite, infV, im)};
}

// newtonStep: z - (z - 1/z^3) / 4.
HWY_INLINE ComplexLanes newtonStep(ComplexLanes z) {
  const ComplexLanes z2 = multiply(z, z);
  const ComplexLanes z3 = multiply(z2, z);
  const ComplexLanes q = reciprocal(z3);
  const ComplexLanes w{hn::Sub(z.re, q.re), hn::Sub(z.im, q.im)};
  const ComplexLanes s = quarter(w);
  return {hn::Sub(z.re, s.re), hn::Sub(z.im, s.im)};
}

// realHypot.
HWY_INLINE V hypotenuse(V p1, V p2) {
  const D tag;
  const V m1 = hn::Abs(p1);
  const V m2 = hn::Abs(p2);
  const M firstSmaller = hn::Lt(m1, m2);
  const V big = hn::IfThenElse(firstSmaller, m2, m1);
  const V small = hn::IfThenElse(firstSmaller, m1, m2);
  V r = hn::Div(small, big);
  r = hn::Mul(r, r);
  r = hn::Add(hn::Set(tag, 1.0), r);
  r = hn::Sqrt(r);
  // big = 0 gives +0, where the general steps would give 0 / 0.
  const V length = hn::IfThenZeroElse(hn::Eq(big, hn::Zero(tag)), hn::Mul(big, r));
  // An infinite or NaN argument (its exponent bits all ones, so its magnitude not <= the largest
  // finite double) gives +Inf beside an infinity, a NaN otherwise; which NaN does not matter.
  const V maxV = hn::Set(tag, maxFinite);
  const M finite = hn::And(hn::Le(m1, maxV), hn::Le(m2, maxV));
  const V infV = hn::Set(tag, inf);
  const M infinite = hn::Or(hn::Eq(m1, infV), hn::Eq(m2, infV));
  const V nonFinite =
      hn::IfThenElse(infinite, infV, hn::Set(tag, std::numeric_limits<double>::quiet_NaN()));
  return hn::IfThenElse(finite, length, nonFinite);
}

// distanceFromRoot: |z^4 - 1|, with z^4 formed as ((z * z) * z) * z.
HWY_INLINE V distanceFromRoot(ComplexLanes z) {
  const D tag;
  const ComplexLanes z4 = multiply(multiply(multiply(z, z), z), z);
  return hypotenuse(hn::Sub(z4.re, hn::Set(tag, 1.0)), hn::Sub(z4.im, hn::Zero(tag)));
}

// One step of a whole vector of lanes held in memory, and the test after it. Returns, one bit per
// lane, the lanes that are done: converged, or at the step limit.
HWY_INLINE std::uint32_t stepVector(double* re, double* im, double* steps,
                                    std::uint32_t& convergedBits) {
  const D tag;
  const ComplexLanes z = newtonStep({hn::Load(tag, re), hn::Load(tag, im)});
  // Written as tol > e so that a NaN length fails the test.
  const M converged = hn::Gt(hn::Set(tag, tol), distanceFromRoot(z));
  const V count = hn::Add(hn::Load(tag, steps), hn::Set(tag, 1.0));
  const M done = hn::Or(converged, hn::Eq(count, hn::Set(tag, static_cast<double>(maxSteps))));
  hn::Store(z.re, tag, re);
  hn::Store(z.im, tag, im);
  hn::Store(count, tag, steps);
  std::uint8_t bits[8] = {};
  hn::StoreMaskBits(tag, converged, bits);
  convergedBits = bits[0];
  hn::StoreMaskBits(tag, done, bits);
  return bits[0];
}

// newton's loop for every run, without its colouring. The lanes form a few vectors whose steps
// do not depend on each other, so that the divider works on one while another waits for its
// quotients.
void IterateLanes(PixelRun* runs, std::size_t count, LaneUsage* usage) {
  const D tag;
  const std::size_t laneCount = hn::Lanes(tag);
  assert(laneCount <= maxLanes);
  const std::size_t slotCount = vectors * laneCount;

  // Each slot's iterate and step count, vector after vector, and the run it holds.
  HWY_ALIGN double re[vectors * maxLanes];
  HWY_ALIGN double im[vectors * maxLanes];
  HWY_ALIGN double steps[vectors * maxLanes];
  std::size_t held[vectors * maxLanes];
  constexpr std::size_t none = ~std::size_t{0};

  std::size_t next = 0;
  std::size_t busy = 0;
  std::uint64_t busyLaneSteps = 0;
  std::uint64_t vectorSteps = 0;
  // A slot takes the next start point; once they are all taken it idles on 0 + 0i, which leaves
  // the finite numbers at once and never passes the test, with a count that never reaches the
  // limit.
  const auto take = [&](std::size_t slot) {
    if (next < count) {
      re[slot] = runs[next].z.re;
      im[slot] = runs[next].z.im;
      steps[slot] = 0.0;
      held[slot] = next++;
      ++busy;
    } else {
      re[slot] = 0.0;
      im[slot] = 0.0;
      steps[slot] = -inf;
      held[slot] = none;
    }
  };
  for (std::size_t slot = 0; slot < slotCount; ++slot) {
    take(slot);
  }

  while (busy != 0) {
    std::uint32_t doneBits = 0;
    std::uint32_t convergedBits = 0;
    for (std::size_t v = 0; v < vectors; ++v) {
      const std::size_t first = v * laneCount;
      std::uint32_t converged = 0;
      doneBits |= stepVector(re + first, im + first, steps + first, converged) << first;
      convergedBits |= converged << first;
    }
    vectorSteps += vectors;
    for (; doneBits != 0; doneBits &= doneBits - 1) {
      const std::size_t slot = hwy::Num0BitsBelowLS1Bit_Nonzero32(doneBits);
      assert(held[slot] != none);
      PixelRun& run = runs[held[slot]];
      run.z = {re[slot], im[slot]};
      run.steps = static_cast<std::uint8_t>(steps[slot]);
      run.converged = ((convergedBits >> slot) & 1) != 0;
      busyLaneSteps += run.steps;
      --busy;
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

namespace lanes {
HWY_EXPORT(IterateLanes);
HWY_EXPORT(UnitOfTarget);
}  // namespace lanes

void iterateLanes(std::span<PixelRun> runs, LaneUsage* usage) {
  using namespace lanes;
  HWY_DYNAMIC_DISPATCH(IterateLanes)(runs.data(), runs.size(), usage);
}

LaneUnit laneUnit() {
  using namespace lanes;
  return HWY_DYNAMIC_DISPATCH(UnitOfTarget)();
}

std::int64_t laneTargets() { return hwy::SupportedTargets() & HWY_TARGETS; }

void chooseLaneTarget(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

#endif  // HWY_ONCE
