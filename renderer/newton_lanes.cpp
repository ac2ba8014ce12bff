// Newton's iteration in vector lanes. Highway compiles the lane code once for each vector unit
// (AVX-512, AVX2, SSE4, SSSE3, and plain code for any other x86), and the program picks the
// widest that the processor has when the first row is iterated; nothing else chooses.
//
// Each lane computes exactly the values that newtonStep and distanceFromRoot compute for its
// start point: the same operations on the same operands in the same order, each rounded to double
// on its own. The build passes -ffp-contract=off to every target, and no fused operation (MulAdd)
// is used. The convergence test is decided from the squared length where a proven margin allows
// it, and from the length itself elsewhere (passesTest).
//
// Each lane of a group of vectors runs one start point of the row at a time. A group steps all its
// lanes together; where a lane's run is done (it passed the test, or ran maxSteps), its end is
// appended to the arrays of ended runs and the row's next start point takes the lane. So the
// lanes stay busy until the row runs out, a run's state stays in the vectors from one step to the
// next, and only the lanes that are done move through memory. The vectors of a group are
// independent of each other, and the processor overlaps their long chains of divisions. Which
// lanes a step ends is foreseen a step before (restartIfDone), so that neither the branch to the
// restarts nor the next step of the lanes that restart waits for the end of the step.
//
// The special cases of complexDiv and realHypot (zero, infinite and NaN operands) cannot arise in
// a step from a point whose cube is neither too large nor too small. One test of the cubes per
// step checks that; only when it fails does the step take the masks that give the special
// results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "newton_lanes.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "newton.hpp"
#include "newton_lanes.hpp"
#include "run_colour.hpp"
#include "system/cpu_features.hpp"

#ifndef NEWTON_LANES_SHARED
#define NEWTON_LANES_SHARED
namespace lanes {

// Enough room for the lanes of the widest unit, 64 bytes.
inline constexpr std::size_t maxLanes = 8;
// Vectors stepped together, each operation applied to all of them before the next: a step is a
// long chain of divisions, each vector's next step waits for its last, and the processor's
// scheduler holds too few operations to overlap chains a whole step apart, so they are
// interleaved here. On AVX2 four are the fastest, with the restarts foreseen; three were faster
// than two and no slower than four in the 32-bit program, although its eight vector registers hold
// far less than their state.
inline constexpr std::size_t vectors = HWY_ARCH_X86_32 ? 3 : 4;
inline constexpr std::size_t maxGroup = vectors * maxLanes;

// A run's tag: its steps times 2^32 plus its place in the row, exact as a double below 2^53. So
// one addition counts a step, one comparison finds a run that has run maxSteps, and the place
// moves with the steps under the same masks as the run's point.
inline constexpr double stepTag = 0x1p32;
inline constexpr double maxStepsTag = maxSteps * stepTag;
// The tag of a filler, which is none of the row's runs: at least maxStepsTag, so that its lane is
// done after every step and takes the next start point there is.
inline constexpr double fillerTag = 0x1p40;

// A row's arrays in the working memory, each with room for the row and two groups of vectors more.
struct RowArrays {
  // The start points, their cubes and the tags of their runs before the first step, the row's own
  // followed by fillers: the root 1, whose step leaves it where it is and meets no special case,
  // for the lanes that the row leaves over.
  double* startRe;
  double* startIm;
  double* startRe3;
  double* startIm3;
  double* startTag;
  // The runs that ended, in the order they did: the point reached and the tag, with the steps 0
  // for a run that did not pass the test (and so ran maxSteps).
  double* endRe;
  double* endIm;
  double* endTag;
};
inline constexpr std::size_t rowArrayCount = 8;

// For every mask of up to maxLanes lanes, an order of the lanes for TableLookupLanes: for each lane
// of the result, the lane of the source that it takes.
using LaneOrders = std::array<std::array<std::int32_t, maxLanes>, 1u << maxLanes>;

// Packs: first the lanes where the mask holds, then the others, each in their order. (Highway's
// Compress keeps such a table in a constant local to the function, which g++ 12 copies onto the
// stack at every call, 512 bytes on AVX2; these are made once, when compiling.)
constexpr LaneOrders packOrders = [] {
  LaneOrders orders{};
  for (std::uint32_t mask = 0; mask < orders.size(); ++mask) {
    std::int32_t place = 0;
    for (const std::uint32_t holds : {1u, 0u}) {
      for (std::int32_t lane = 0; lane < static_cast<std::int32_t>(maxLanes); ++lane) {
        if (((mask >> lane) & 1u) == holds) {
          orders[mask][place++] = lane;
        }
      }
    }
  }
  return orders;
}();

// Spreads: the lanes where the mask holds take the first lanes of the source, in their order; the
// others keep their own.
constexpr LaneOrders spreadOrders = [] {
  LaneOrders orders{};
  for (std::uint32_t mask = 0; mask < orders.size(); ++mask) {
    std::int32_t taken = 0;
    for (std::int32_t lane = 0; lane < static_cast<std::int32_t>(maxLanes); ++lane) {
      orders[mask][lane] = ((mask >> lane) & 1u) != 0 ? taken++ : lane;
    }
  }
  return orders;
}();

// For every mask of up to maxLanes lanes, the lanes as 64-bit integers: all bits set where the
// mask holds, none elsewhere.
using LaneMasks = std::array<std::array<std::int64_t, maxLanes>, 1u << maxLanes>;
constexpr LaneMasks laneMasks = [] {
  LaneMasks masks{};
  for (std::uint32_t mask = 0; mask < masks.size(); ++mask) {
    for (std::uint32_t lane = 0; lane < maxLanes; ++lane) {
      masks[mask][lane] = ((mask >> lane) & 1u) != 0 ? -1 : 0;
    }
  }
  return masks;
}();

// The same orders for the 32-bit halves of the lanes, the low half first: so a vector unit that
// moves 32-bit parts by a vector of indices (AVX2's vpermd) takes them as they are.
using LaneHalfOrders = std::array<std::array<std::int32_t, 2 * maxLanes>, 1u << maxLanes>;
constexpr LaneHalfOrders inHalves(const LaneOrders& orders) {
  LaneHalfOrders halves{};
  for (std::size_t mask = 0; mask < orders.size(); ++mask) {
    for (std::size_t lane = 0; lane < maxLanes; ++lane) {
      halves[mask][2 * lane] = 2 * orders[mask][lane];
      halves[mask][2 * lane + 1] = 2 * orders[mask][lane] + 1;
    }
  }
  return halves;
}
constexpr LaneHalfOrders packHalves = inHalves(packOrders);
constexpr LaneHalfOrders spreadHalves = inHalves(spreadOrders);

}  // namespace lanes
#endif  // NEWTON_LANES_SHARED

HWY_BEFORE_NAMESPACE();
namespace lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

using platform::Complex;

// The instruction sets that Highway compiles this target's code for; none for the build's own
// baseline.
#ifdef HWY_TARGET_STR
constexpr std::string_view instructionSets = HWY_TARGET_STR;
#else
constexpr std::string_view instructionSets = "";
#endif

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double maxFinite = std::numeric_limits<double>::max();

// The convergence test without the division and the square root of the length. For
// x + yi = z^4 - 1 with exact length L, and u = 2^-53:
// - the squared length s = x*x + y*y, three roundings, lies within L^2 (1 +- 2.1u). (A square that
//   is subnormal has an absolute error of at most 2^-1075 instead; next to an s near tol^2, about
//   2^-40, that is far below u.)
// - the length e = realHypot(x, y) lies within L (1 +- 3.3u): r = small / big and r * r leave an
//   error below 3.01u in r^2, of which 1 + r^2 keeps at most half as r^2 <= 1; with its own
//   rounding 1 + r^2 is within (1 + r^2)(1 +- 2.51u); the square root halves that and adds u, and
//   the product with big adds u. (An underflow of r or of r * r leaves 1 + r^2 rounding to 1,
//   within u of the exact 1 + r^2.)
// So e^2 lies within s (1 +- 9u). The bounds below are tol^2 (1 -+ 2^-40), each within 2.1u of
// that after its roundings: where s < passBound, e^2 < tol^2 (1 - 2^-40 + 11.1u) < tol^2 and the
// test passes; where s > failBound, e^2 > tol^2 and it fails. Only between them is the length
// itself needed, which a lane meets with odds of some 10^-12 per step. An infinite s fails, as
// its length does; a NaN s is decided by the length.
constexpr double tolSquared = tol * tol;
constexpr double passBound = tolSquared * (1.0 - 0x1p-40);
constexpr double failBound = tolSquared * (1.0 + 0x1p-40);
// Near a root the steps converge quadratically: from a squared length below this bound (a length
// below about 2.8e-3) the next step passes the test in all but a few cases. So a run that is near
// now is one that is likely done after the next step.
constexpr double nearBound = 0x1p-17;

// One double in every lane of each of the vectors, and one truth value in every lane.
struct Pack {
  V v[vectors];
};
struct PackMask {
  M m[vectors];
};

// The operation of the lanes applied to each vector in turn, written out with a constant index
// for each rather than in a loop: so g++ keeps the vectors in registers, where it leaves the
// arrays of a loop on the stack.
using EachVector = std::make_index_sequence<vectors>;

template <typename Result, typename Op, std::size_t... k>
HWY_INLINE Result each(Op op, std::index_sequence<k...>) {
  return {{op(k)...}};
}
template <typename Op>
HWY_INLINE Pack eachVector(Op op) {
  return each<Pack>(op, EachVector());
}
template <typename Op>
HWY_INLINE PackMask eachMask(Op op) {
  return each<PackMask>(op, EachVector());
}

HWY_INLINE Pack splat(double value) {
  return eachVector([value](std::size_t) HWY_ATTR { return hn::Set(D(), value); });
}
HWY_INLINE Pack operator+(const Pack& a, const Pack& b) {
  return eachVector([&](std::size_t k) HWY_ATTR { return a.v[k] + b.v[k]; });
}
HWY_INLINE Pack operator-(const Pack& a, const Pack& b) {
  return eachVector([&](std::size_t k) HWY_ATTR { return a.v[k] - b.v[k]; });
}
HWY_INLINE Pack operator*(const Pack& a, const Pack& b) {
  return eachVector([&](std::size_t k) HWY_ATTR { return a.v[k] * b.v[k]; });
}
HWY_INLINE Pack operator/(const Pack& a, const Pack& b) {
  return eachVector([&](std::size_t k) HWY_ATTR { return a.v[k] / b.v[k]; });
}
HWY_INLINE Pack sqrt(const Pack& a) {
  return eachVector([&](std::size_t k) HWY_ATTR { return hn::Sqrt(a.v[k]); });
}
// The sign bit cleared: -0 becomes +0, a NaN stays a NaN.
HWY_INLINE Pack abs(const Pack& a) {
  return eachVector([&](std::size_t k) HWY_ATTR { return hn::Abs(a.v[k]); });
}
HWY_INLINE Pack ifThenElse(const PackMask& m, const Pack& yes, const Pack& no) {
  return eachVector([&](std::size_t k)
                        HWY_ATTR { return hn::IfThenElse(m.m[k], yes.v[k], no.v[k]); });
}

// Comparisons are false wherever a NaN takes part.
HWY_INLINE PackMask operator<(const Pack& a, const Pack& b) {
  return eachMask([&](std::size_t k) HWY_ATTR { return a.v[k] < b.v[k]; });
}
HWY_INLINE PackMask operator<=(const Pack& a, const Pack& b) {
  return eachMask([&](std::size_t k) HWY_ATTR { return a.v[k] <= b.v[k]; });
}
HWY_INLINE PackMask operator>(const Pack& a, const Pack& b) { return b < a; }
HWY_INLINE PackMask operator>=(const Pack& a, const Pack& b) { return b <= a; }
HWY_INLINE PackMask operator==(const Pack& a, const Pack& b) {
  return eachMask([&](std::size_t k) HWY_ATTR { return a.v[k] == b.v[k]; });
}
HWY_INLINE PackMask isInf(const Pack& a) {
  return eachMask([&](std::size_t k) HWY_ATTR { return hn::IsInf(a.v[k]); });
}
HWY_INLINE PackMask operator&(const PackMask& a, const PackMask& b) {
  return eachMask([&](std::size_t k) HWY_ATTR { return hn::And(a.m[k], b.m[k]); });
}
HWY_INLINE PackMask operator|(const PackMask& a, const PackMask& b) {
  return eachMask([&](std::size_t k) HWY_ATTR { return hn::Or(a.m[k], b.m[k]); });
}
HWY_INLINE PackMask operator!(const PackMask& a) {
  return eachMask([&](std::size_t k) HWY_ATTR { return hn::Not(a.m[k]); });
}

// The masks of all the vectors folded into one, lane by lane.
template <typename Fold, std::size_t... k>
HWY_INLINE M folded(const PackMask& m, Fold fold, std::index_sequence<k...>) {
  M all = m.m[0];
  ((all = fold(all, m.m[k])), ...);
  return all;
}
HWY_INLINE bool allTrue(const PackMask& m) {
  return hn::AllTrue(D(), folded(
                              m, [](M a, M b) HWY_ATTR { return hn::And(a, b); }, EachVector()));
}
HWY_INLINE bool allFalse(const PackMask& m) {
  return hn::AllFalse(D(), folded(
                               m, [](M a, M b) HWY_ATTR { return hn::Or(a, b); }, EachVector()));
}

// The vectors from p + at on, one after the other.
HWY_INLINE Pack load(const double* p, std::size_t at) {
  return eachVector([&](std::size_t k)
                        HWY_ATTR { return hn::LoadU(D(), p + at + k * hn::Lanes(D())); });
}

template <std::size_t... k>
HWY_INLINE void store(const Pack& a, double* p, std::size_t at, std::index_sequence<k...>) {
  (hn::StoreU(a.v[k], D(), p + at + k * hn::Lanes(D())), ...);
}
HWY_INLINE void store(const Pack& a, double* p, std::size_t at) { store(a, p, at, EachVector()); }

// Which lanes hold, one bit for each from the lowest.
HWY_INLINE unsigned maskBits(M m) {
  std::uint8_t bits[8] = {};
  hn::StoreMaskBits(D(), m, bits);
  return bits[0];
}

// The mask of the lanes of these bits.
HWY_INLINE M laneMask(unsigned bits) {
  const D d;
  return hn::MaskFromVec(
      hn::BitCast(d, hn::LoadU(hn::RebindToSigned<D>(), laneMasks[bits].data())));
}

// The order of the lanes in the table's row for the mask of these bits, and the lanes of a vector
// put in that order.
#if HWY_TARGET == HWY_SCALAR
// A single lane, which every order leaves where it is.
struct LaneOrder {};
HWY_INLINE LaneOrder laneOrder(const LaneHalfOrders&, unsigned) { return {}; }
HWY_INLINE V reordered(V v, LaneOrder) { return v; }
#else
using Halves = hn::Repartition<std::int32_t, D>;
using LaneOrder = decltype(hn::IndicesFromVec(Halves(), hn::Zero(Halves())));
HWY_INLINE LaneOrder laneOrder(const LaneHalfOrders& orders, unsigned bits) {
  return hn::IndicesFromVec(Halves(), hn::LoadU(Halves(), orders[bits].data()));
}
HWY_INLINE V reordered(V v, LaneOrder order) {
  return hn::BitCast(D(), hn::TableLookupLanes(hn::BitCast(Halves(), v), order));
}
#endif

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

// newtonStep in every lane: z - (z - 1/z^3) / 4, given the z^3 that the test after the last step
// formed.
template <Operands operands>
HWY_INLINE ComplexPack stepPack(const ComplexPack& z, const ComplexPack& z3) {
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
  // big = 0 gives +0, where the general steps would give 0 / 0.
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

// tol > realHypot(x, y), written so that a NaN length fails, for x + yi = z^4 - 1, given the
// squared length x * x + y * y; from that where it decides (see passBound), otherwise from the
// length.
template <Operands operands>
HWY_INLINE PackMask passesTest(const Pack& x, const Pack& y, const Pack& squared) {
  const PackMask surelyPasses = squared < splat(passBound);
  const PackMask unsure = !(surelyPasses | (squared > splat(failBound)));
  if (HWY_LIKELY(allFalse(unsure))) {
    return surelyPasses;
  }
  return surelyPasses | (unsure & (splat(tol) > hypotenuse<operands>(x, y)));
}

// The results of one step and its test.
struct Stepped {
  ComplexPack z;   // the new z
  ComplexPack z3;  // its cube, for the next step
  PackMask passed;
  PackMask near;  // where the squared length is below nearBound
};

// One step and, from the new z, distanceFromRoot's test with z^4 formed as ((z * z) * z) * z.
template <Operands operands>
HWY_INLINE Stepped stepAndTest(const ComplexPack& z, const ComplexPack& z3) {
  const ComplexPack next = stepPack<operands>(z, z3);
  const ComplexPack next3 = multiply(multiply(next, next), next);
  const ComplexPack next4 = multiply(next3, next);
  const Pack x = next4.re - splat(1.0);
  const Pack y = next4.im - splat(0.0);
  const Pack squared = x * x + y * y;
  return {next, next3, passesTest<operands>(x, y, squared), squared < splat(nearBound)};
}

// Whether the step from z, given its cube z3, meets no special case in any lane but the length's
// zero case. That holds where the sum of the magnitudes of the parts of z3 lies in
// [2^-250, 2^250] (a NaN or infinite part fails the comparisons):
// - z3 is finite and not zero, so 1/z3 takes the general steps. With r its larger part, at least
//   half the sum, the denominator p * ratio + r has r's sign and at least its magnitude, and so
//   both parts of 1/z3 lie within 1/|r| <= 2^251.
// - z is finite, as a NaN or infinite part of z or of its square would give z3 one, and |z| is
//   below 2^84: the plain product errs by a relative 2^-50 at most where |z| is large, so
//   |z|^3 < 2 |z3| <= 2^251. So w = z - 1/z3 stays below 2^252 and takes the general steps of
//   w / 4, and the new z stays below 2^251; its z^4 below 2^1007, so the arguments of the length
//   are finite.
HWY_INLINE bool ordinaryStep(const ComplexPack& z3) {
  const Pack sum = abs(z3.re) + abs(z3.im);
  return allTrue((sum >= splat(0x1p-250)) & (sum <= splat(0x1p250)));
}

// The runs in the lanes of a group of vectors: each one's point, its cube for the next step and
// its tag.
struct Runs {
  ComplexPack z;
  ComplexPack z3;
  Pack tag;
};

// How far the iteration of a row has come.
struct RowCursor {
  std::size_t count;  // the row's start points
  std::size_t next;   // the first that no lane has taken, at most count
  std::size_t ended;  // the runs that have ended
};

// The row's next start points, their cubes and tags, spread to the lanes of these bits, in their
// order; the other lanes take whatever comes.
struct Taken {
  V re;
  V im;
  V re3;
  V im3;
  V tag;
};
HWY_INLINE Taken nextStarts(unsigned bits, const RowArrays& a, RowCursor& c) {
  const D d;
  const LaneOrder spread = laneOrder(spreadHalves, bits);
  const auto next = [&](const double* start)
                        HWY_ATTR { return reordered(hn::LoadU(d, start + c.next), spread); };
  const Taken taken{next(a.startRe), next(a.startIm), next(a.startRe3), next(a.startIm3),
                    next(a.startTag)};
  c.next = std::min(c.next + static_cast<std::size_t>(std::popcount(bits)), c.count);
  return taken;
}

// The lanes of vector k where `taking` holds take the runs of t.
HWY_INLINE void take(Runs& runs, std::size_t k, M taking, const Taken& t) {
  runs.z.re.v[k] = hn::IfThenElse(taking, t.re, runs.z.re.v[k]);
  runs.z.im.v[k] = hn::IfThenElse(taking, t.im, runs.z.im.v[k]);
  runs.z3.re.v[k] = hn::IfThenElse(taking, t.re3, runs.z3.re.v[k]);
  runs.z3.im.v[k] = hn::IfThenElse(taking, t.im3, runs.z3.im.v[k]);
  runs.tag.v[k] = hn::IfThenElse(taking, t.tag, runs.tag.v[k]);
}

// For the lanes of vector k whose run is done (of which those in `passed` passed the test): the
// ends of the row's runs among them are appended to the arrays of ended runs, and those lanes take
// the row's next start points. The lanes are put in an order where those ending come first, so
// that a whole vector stores their ends, and the row's next start points are spread to the lanes
// done, so that a whole vector loads them; stores past the lanes ending are left over in the
// arrays, for a later store to overwrite.
//
// Which lanes are done is known only at the end of the step, and the next step of a lane that
// takes a start point would wait for that; so where the done lanes were foreseen (foreseenBits,
// see restartIfDone), the lanes foreseen take start points at once. Only where the foresight was
// wrong, which is rare, the runs foreseen that go on get their lanes back, the start points that
// they took go back to the row's next ones (in the places just taken, which no lane reads again),
// and the runs done that were not foreseen take start points then.
template <bool foreseen>
HWY_INLINE void restart(Runs& runs, std::size_t k, M done, M passed, unsigned doneBits,
                        unsigned foreseenBits, const RowArrays& a, RowCursor& c) {
  const D d;
  const V re = runs.z.re.v[k];
  const V im = runs.z.im.v[k];
  const V re3 = runs.z3.re.v[k];
  const V im3 = runs.z3.im.v[k];
  const V tag = runs.tag.v[k];

  const M ending = hn::And(done, tag < hn::Set(d, fillerTag));
  const unsigned endingBits = maskBits(ending);
  const LaneOrder endingFirst = laneOrder(packHalves, endingBits);
  // A run that did not pass the test ran maxSteps: its steps are ended as 0.
  const V endTag = tag - hn::IfThenElseZero(hn::AndNot(passed, done), hn::Set(d, maxStepsTag));
  hn::StoreU(reordered(re, endingFirst), d, a.endRe + c.ended);
  hn::StoreU(reordered(im, endingFirst), d, a.endIm + c.ended);
  hn::StoreU(reordered(endTag, endingFirst), d, a.endTag + c.ended);
  c.ended += static_cast<std::size_t>(std::popcount(endingBits));

  if constexpr (!foreseen) {
    take(runs, k, done, nextStarts(doneBits, a, c));
  } else {
    const M taking = laneMask(foreseenBits);
    const Taken taken = nextStarts(foreseenBits, a, c);
    take(runs, k, taking, taken);
    if (HWY_UNLIKELY(doneBits != foreseenBits)) {
      const M goesOn = hn::AndNot(done, taking);
      take(runs, k, goesOn, {re, im, re3, im3, tag});
      HWY_ALIGN double takenRe[maxLanes];
      HWY_ALIGN double takenIm[maxLanes];
      HWY_ALIGN double takenRe3[maxLanes];
      HWY_ALIGN double takenIm3[maxLanes];
      HWY_ALIGN double takenTag[maxLanes];
      hn::Store(taken.re, d, takenRe);
      hn::Store(taken.im, d, takenIm);
      hn::Store(taken.re3, d, takenRe3);
      hn::Store(taken.im3, d, takenIm3);
      hn::Store(taken.tag, d, takenTag);
      for (unsigned bits = foreseenBits & ~doneBits; bits != 0; bits &= bits - 1) {
        const auto lane = static_cast<std::size_t>(std::countr_zero(bits));
        // A filler is none of the row's start points.
        if (takenTag[lane] < fillerTag) {
          --c.next;
          a.startRe[c.next] = takenRe[lane];
          a.startIm[c.next] = takenIm[lane];
          a.startRe3[c.next] = takenRe3[lane];
          a.startIm3[c.next] = takenIm3[lane];
          a.startTag[c.next] = takenTag[lane];
        }
      }
      const unsigned missedBits = doneBits & ~foreseenBits;
      if (missedBits != 0) {
        take(runs, k, hn::AndNot(taking, done), nextStarts(missedBits, a, c));
      }
    }
  }
}

// Restarts the lanes of vector k that are done, if any. Whether a vector has such lanes is known
// late, at the end of its step, and is hard to foresee; so the branch is taken on the lanes that
// the step before found likely to be done after this one (`soon`, one bit for each lane), which is
// known a whole step early, and a second branch, rarely taken, catches the runs done where none
// was foreseen. soon becomes that of the next step: soonAfter, but for lanes that start a run.
HWY_INLINE void restartIfDone(Runs& runs, std::size_t k, M done, M passed, M soonAfter,
                              const RowArrays& a, RowCursor& c, unsigned& soon) {
  const unsigned foreseen = soon;
  const unsigned doneBits = maskBits(done);
  soon = maskBits(soonAfter);
  if (foreseen != 0) {
    restart<true>(runs, k, done, passed, doneBits, foreseen, a, c);
    soon &= ~doneBits;
  } else if (HWY_UNLIKELY(doneBits != 0)) {
    restart<false>(runs, k, done, passed, doneBits, 0, a, c);
    soon &= ~doneBits;
  }
}

// One step of every lane and its test; then the lanes whose run is done start the next.
template <std::size_t... k>
HWY_INLINE void stepAndRestart(Runs& runs, const RowArrays& a, RowCursor& c,
                               unsigned (&soon)[vectors], std::index_sequence<k...>) {
  const Stepped s = ordinaryStep(runs.z3) ? stepAndTest<Operands::ordinary>(runs.z, runs.z3)
                                          : stepAndTest<Operands::any>(runs.z, runs.z3);
  runs.z = s.z;
  runs.z3 = s.z3;
  runs.tag = runs.tag + splat(stepTag);
  // A run is likely done after the next step where it is near, and surely where that step is its
  // last.
  const PackMask done = s.passed | (runs.tag >= splat(maxStepsTag));
  const PackMask soonAfter = s.near | (runs.tag >= splat(maxStepsTag - stepTag));
  (restartIfDone(runs, k, done.m[k], s.passed.m[k], soonAfter.m[k], a, c, soon[k]), ...);
}

// The row's start points, their cubes and tags, then fillers for the lanes that it leaves over:
// up to the group's first start points, and a vector past the row.
HWY_INLINE void startRow(const PixelRun* runs, std::size_t count, const RowArrays& a) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  const std::size_t filled = (std::max(count + n, vectors * n) + n - 1) / n * n;
  for (std::size_t k = 0; k < count; ++k) {
    a.startRe[k] = runs[k].z.re;
    a.startIm[k] = runs[k].z.im;
    a.startTag[k] = static_cast<double>(k);
  }
  for (std::size_t k = count; k < filled; ++k) {
    a.startRe[k] = 1.0;
    a.startIm[k] = 0.0;
    a.startTag[k] = fillerTag;
  }
  for (std::size_t at = 0; at < filled; at += n) {
    const V re = hn::LoadU(d, a.startRe + at);
    const V im = hn::LoadU(d, a.startIm + at);
    const V re2 = re * re - im * im;
    const V im2 = re * im + im * re;
    hn::StoreU(re2 * re - im2 * im, d, a.startRe3 + at);
    hn::StoreU(re2 * im + im2 * re, d, a.startIm3 + at);
  }
}

// fixedColourOf in every lane, from the end of a run (the steps 0 for one that did not pass the
// test): the same comparisons, and the same indices.
HWY_INLINE V colourIndex(V re, V im, V tag) {
  const D d;
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0);
  const M alongImaginary = hn::Not(hn::Abs(re) > hn::Abs(im));
  const M negative = hn::Not(hn::IfThenElse(alongImaginary, im, re) > zero);
  const V root =
      one + hn::IfThenElseZero(alongImaginary, hn::Set(d, 2.0)) + hn::IfThenElseZero(negative, one);
  const M converged = tag >= hn::Set(d, stepTag);
  return hn::IfThenElseZero(
      converged, hn::IfThenElse(im == zero, hn::Set(d, static_cast<double>(onRealAxis)), root));
}

// The ends of the row's runs, and their colour indices, into their places.
HWY_INLINE void storeEnds(PixelRun* runs, std::uint8_t* colourIndices, std::size_t count,
                          const RowArrays& a) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  for (std::size_t at = 0; at < count; at += n) {
    HWY_ALIGN double indices[maxLanes] = {};
    hn::Store(colourIndex(hn::LoadU(d, a.endRe + at), hn::LoadU(d, a.endIm + at),
                          hn::LoadU(d, a.endTag + at)),
              d, indices);
    for (std::size_t k = at; k < at + n && k < count; ++k) {
      const auto tag = static_cast<std::uint64_t>(a.endTag[k]);
      const auto place = static_cast<std::size_t>(tag & 0xffffffffu);
      const auto steps = static_cast<std::uint8_t>(tag >> 32);
      const bool converged = steps != 0;
      runs[place] = {{a.endRe[k], a.endIm[k]}, converged ? steps : maxSteps, converged};
      colourIndices[place] = static_cast<std::uint8_t>(indices[k - at]);
    }
  }
}

// newton's loop for every run, and the index of its colour.
void IterateRow(PixelRun* runs, std::uint8_t* colourIndices, std::size_t count,
                const RowArrays& arrays, LaneUsage* usage) {
  // A copy of the pointers that no store through them can change, so kept in registers.
  const RowArrays a = arrays;
  const std::size_t group = vectors * hn::Lanes(D());
  assert(hn::Lanes(D()) <= maxLanes);

  startRow(runs, count, a);
  Runs lanes{{load(a.startRe, 0), load(a.startIm, 0)},
             {load(a.startRe3, 0), load(a.startIm3, 0)},
             load(a.startTag, 0)};
  RowCursor cursor{count, std::min(group, count), 0};
  unsigned soon[vectors] = {};
  std::uint64_t groupSteps = 0;
  while (cursor.ended < count) {
    stepAndRestart(lanes, a, cursor, soon, EachVector());
    ++groupSteps;
  }
  storeEnds(runs, colourIndices, count, a);

  if (usage != nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      usage->busyLaneSteps += runs[k].steps;
    }
    usage->laneSteps += groupSteps * group;
  }
}

void TestLengths(const Complex* differences, bool* passed, std::size_t count) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  for (std::size_t at = 0; at < count; at += vectors * n) {
    HWY_ALIGN double x[maxGroup] = {};
    HWY_ALIGN double y[maxGroup] = {};
    for (std::size_t k = 0; k < vectors * n && at + k < count; ++k) {
      x[k] = differences[at + k].re;
      y[k] = differences[at + k].im;
    }
    const Pack xs = load(x, 0);
    const Pack ys = load(y, 0);
    // Finite differences are those of an ordinary step.
    const Pack maxV = splat(maxFinite);
    const PackMask passes = allTrue((abs(xs) <= maxV) & (abs(ys) <= maxV))
                                ? passesTest<Operands::ordinary>(xs, ys, xs * xs + ys * ys)
                                : passesTest<Operands::any>(xs, ys, xs * xs + ys * ys);
    for (std::size_t k = 0; k < vectors * n && at + k < count; ++k) {
      std::uint8_t bits[8] = {};
      hn::StoreMaskBits(d, passes.m[k / n], bits);
      passed[at + k] = ((bits[0] >> (k % n)) & 1) != 0;
    }
  }
}

LaneUnit UnitOfTarget() { return {hwy::TargetName(HWY_TARGET), hn::Lanes(D())}; }

}  // namespace HWY_NAMESPACE
}  // namespace lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

// ---------------------------------------------------------------------------------------------
// The lane code of each target, and the choice among them. The program picks the lane code itself
// rather than through Highway's run-time dispatch: that lives in libhwy.so, whose loading alone (a
// timer calibration in its start-up) costs each run some milliseconds, and which the Windows
// program does not have. The lane code above uses Highway's headers only.
namespace lanes {
namespace {

struct LaneTarget {
  std::int64_t bit;  // Highway's target bit
  platform::CpuFeatures needs;
  void (*iterateRow)(PixelRun*, std::uint8_t*, std::size_t, const RowArrays&, LaneUsage*);
  void (*testLengths)(const platform::Complex*, bool*, std::size_t);
  LaneUnit (*unit)();
};

#define NEWTON_LANE_TARGET(name)                                                             \
  LaneTarget {                                                                               \
    HWY_##name, platform::featuresNeededBy(N_##name::instructionSets), N_##name::IterateRow, \
        N_##name::TestLengths, N_##name::UnitOfTarget                                        \
  }

// The targets compiled in, the widest first.
constexpr LaneTarget compiledTargets[] = {
#if HWY_TARGETS & HWY_AVX3
    NEWTON_LANE_TARGET(AVX3),
#endif
#if HWY_TARGETS & HWY_AVX2
    NEWTON_LANE_TARGET(AVX2),
#endif
#if HWY_TARGETS & HWY_SSE4
    NEWTON_LANE_TARGET(SSE4),
#endif
#if HWY_TARGETS & HWY_SSSE3
    NEWTON_LANE_TARGET(SSSE3),
#endif
#if HWY_TARGETS & HWY_EMU128
    NEWTON_LANE_TARGET(EMU128),
#endif
#if HWY_TARGETS & HWY_SCALAR
    NEWTON_LANE_TARGET(SCALAR),
#endif
};
#undef NEWTON_LANE_TARGET
static_assert((HWY_TARGETS &
               ~(HWY_AVX3 | HWY_AVX2 | HWY_SSE4 | HWY_SSSE3 | HWY_EMU128 | HWY_SCALAR)) == 0,
              "every target that Highway compiles has its entry above");
static_assert((HWY_TARGETS & HWY_STATIC_TARGET) != 0 &&
                  (HWY_STATIC_TARGET == HWY_EMU128 || HWY_STATIC_TARGET == HWY_SCALAR),
              "the last entry runs on any x86 processor the program runs on");

const LaneTarget& widestTarget() {
  static const LaneTarget& widest = []() -> const LaneTarget& {
    for (const LaneTarget& target : compiledTargets) {
      if (platform::processorRuns(target.needs)) {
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

// The working memory: the arrays of RowArrays, each of arrayLength doubles and starting on a
// 64-byte boundary.
constexpr std::size_t alignment = 64;

std::size_t arrayLength(std::size_t capacity) {
  constexpr std::size_t perLine = alignment / sizeof(double);
  return (capacity + 2 * maxGroup + perLine - 1) / perLine * perLine;
}

std::size_t memoryBytes(std::size_t capacity) {
  return rowArrayCount * arrayLength(capacity) * sizeof(double) + alignment;
}

RowArrays rowArrays(LaneMemory& memory) {
  std::size_t space = memoryBytes(memory.capacity);
  void* start = memory.block.get();
  auto* first = static_cast<double*>(std::align(alignment, space - alignment, start, space));
  assert(first != nullptr);
  const std::size_t length = arrayLength(memory.capacity);
  double* array[rowArrayCount];
  for (std::size_t k = 0; k < rowArrayCount; ++k) {
    array[k] = first + k * length;
  }
  return {array[0], array[1], array[2], array[3], array[4], array[5], array[6], array[7]};
}

}  // namespace
}  // namespace lanes

LaneMemory makeLaneMemory(std::size_t capacity) {
  return {platform::allocateBytes(lanes::memoryBytes(capacity)), capacity};
}

void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices,
                  LaneMemory& memory, LaneUsage* usage) {
  assert(runs.size() == colourIndices.size() && runs.size() <= memory.capacity);
  lanes::chosenTarget().iterateRow(runs.data(), colourIndices.data(), runs.size(),
                                   lanes::rowArrays(memory), usage);
}

void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices,
                  LaneUsage* usage) {
  LaneMemory memory = makeLaneMemory(runs.size());
  iterateLanes(runs, colourIndices, memory, usage);
}

LaneUnit laneUnit() { return lanes::chosenTarget().unit(); }

std::int64_t laneTargets() {
  std::int64_t bits = 0;
  for (const lanes::LaneTarget& target : lanes::compiledTargets) {
    if (platform::processorRuns(target.needs)) {
      bits |= target.bit;
    }
  }
  return bits;
}

void chooseLaneTarget(std::int64_t target) {
  lanes::chosenForTest = nullptr;
  for (const lanes::LaneTarget& candidate : lanes::compiledTargets) {
    if (candidate.bit == target && platform::processorRuns(candidate.needs)) {
      lanes::chosenForTest = &candidate;
    }
  }
}

void testLengthsInLanes(std::span<const platform::Complex> differences, std::span<bool> passed) {
  assert(differences.size() == passed.size());
  lanes::chosenTarget().testLengths(differences.data(), passed.data(), differences.size());
}

#endif  // HWY_ONCE
