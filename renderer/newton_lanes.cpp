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
// A row is iterated in passes. Each pass takes every start point still running one step on, a
// vector of them after the other, and packs those that go on to the front of the arrays, in row
// order, for the next pass; those that passed the test are set aside with their point reached.
// So every vector is full but the last of a pass, the step count of a point is the number of its
// pass, and nothing but the loop's end depends on how long one point runs: the vectors of a pass
// are independent of each other, and the processor overlaps their long chains of divisions.
//
// The special cases of complexDiv and realHypot (zero, infinite and NaN operands) cannot arise in
// a step from a point whose parts are not too large and not both too small. One test per vector
// checks that; only when it fails does the step take the masks that give the special results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "newton_lanes.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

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
#include "system/cpu_features.hpp"

#ifndef NEWTON_LANES_SHARED
#define NEWTON_LANES_SHARED
namespace lanes {

// Enough room for the lanes of the widest unit, 64 bytes.
inline constexpr std::size_t maxLanes = 8;
// Vectors stepped together, each operation applied to all of them before the next: a step is a
// long chain of divisions, and the processor's scheduler holds too few operations to overlap the
// chains of vectors a whole step apart, so they are interleaved here. On AVX2, three were faster
// than two or four; the 32-bit program has only eight vector registers, and there one alone was
// the fastest.
inline constexpr std::size_t vectors = HWY_ARCH_X86_32 ? 1 : 3;
inline constexpr std::size_t maxGroup = vectors * maxLanes;

// A row's arrays in the working memory, each with room for the row and one group of vectors more.
struct RowArrays {
  // The points still running, in row order: each one's iterate, its cube and its place in the
  // row. The place is a double, exact below 2^53, so that it moves under the same masks.
  double* re;
  double* im;
  double* re3;
  double* im3;
  double* place;
  // The points that passed the test, in the order they did: the point reached and the place.
  double* passedRe;
  double* passedIm;
  double* passedPlace;
  // For each vector of running points, which of its lanes passed the test in this pass, one bit
  // each from the lowest.
  std::uint8_t* passBits;
};

// For every mask of up to maxLanes lanes, an order of the lanes that packs them: first the lanes
// where the mask holds, then the others, each lane's number in 4 bits from the lowest bits on.
// (Highway's Compress keeps such a table in a constant local to the function, which g++ 12 copies
// onto the stack at every call, 512 bytes on AVX2; this one is made once, when compiling.)
constexpr std::array<std::uint32_t, 1u << maxLanes> packOrders = [] {
  std::array<std::uint32_t, 1u << maxLanes> orders{};
  for (std::uint32_t mask = 0; mask < orders.size(); ++mask) {
    std::uint32_t place = 0;
    for (const std::uint32_t holds : {1u, 0u}) {
      for (std::uint32_t lane = 0; lane < maxLanes; ++lane) {
        if (((mask >> lane) & 1u) == holds) {
          orders[mask] |= lane << (4 * place++);
        }
      }
    }
  }
  return orders;
}();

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
// Which lanes of each vector hold, one byte for each vector, one bit for each lane from the lowest.
template <std::size_t... k>
HWY_INLINE void storeBits(const PackMask& m, std::uint8_t* bits, std::index_sequence<k...>) {
  (hn::StoreMaskBits(D(), m.m[k], bits + k), ...);
}
HWY_INLINE void storeBits(const PackMask& m, std::uint8_t* bits) {
  storeBits(m, bits, EachVector());
}

// The order of the lanes that packs those whose bit is set to the front, in their order.
using LaneOrder = decltype(hn::IndicesFromVec(D(), hn::Zero(hn::RebindToSigned<D>())));
HWY_INLINE LaneOrder packOrder(unsigned bits) {
  const hn::RebindToUnsigned<D> du;
  const auto nibbles = hn::Set(du, packOrders[bits]);
  const auto lanes = hn::And(nibbles >> hn::ShiftLeft<2>(hn::Iota(du, 0)), hn::Set(du, 15));
  return hn::IndicesFromVec(D(), hn::BitCast(hn::RebindToSigned<D>(), lanes));
}

// Stores the vector at from + at to `to` with its lanes in that order. A whole vector is written:
// the lanes past those packed are left over, for a later store to overwrite.
HWY_INLINE void pack(const LaneOrder& order, const double* from, std::size_t at, double* to) {
  hn::StoreU(hn::TableLookupLanes(hn::LoadU(D(), from + at), order), D(), to);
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

// tol > realHypot(x, y), written so that a NaN length fails, for x + yi = z^4 - 1; from the
// squared length where it decides (see passBound), otherwise from the length.
template <Operands operands>
HWY_INLINE PackMask passesTest(const Pack& x, const Pack& y) {
  const Pack squared = x * x + y * y;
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
};

// One step and, from the new z, distanceFromRoot's test with z^4 formed as ((z * z) * z) * z.
template <Operands operands>
HWY_INLINE Stepped stepAndTest(const ComplexPack& z, const ComplexPack& z3) {
  const ComplexPack next = stepPack<operands>(z, z3);
  const ComplexPack next3 = multiply(multiply(next, next), next);
  const ComplexPack next4 = multiply(next3, next);
  return {next, next3, passesTest<operands>(next4.re - splat(1.0), next4.im - splat(0.0))};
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

// Fills the vectors from `at` on with the root 1, whose step leaves it unchanged and is ordinary,
// so that the last vectors of a pass compute nothing special in their lanes past the row's end.
HWY_INLINE void fillWithRootOne(const RowArrays& a, std::size_t at) {
  const Pack one = splat(1.0);
  const Pack zero = splat(0.0);
  store(one, a.re, at);
  store(zero, a.im, at);
  store(one, a.re3, at);
  store(zero, a.im3, at);
  store(zero, a.place, at);
}

// The step of the running points from `at` on and its test, in place, and which lanes passed.
template <Operands operands>
HWY_INLINE void stepVectors(const RowArrays& a, std::size_t at, const ComplexPack& z) {
  const std::size_t n = hn::Lanes(D());
  const Stepped s = stepAndTest<operands>(z, {load(a.re3, at), load(a.im3, at)});
  store(s.z.re, a.re, at);
  store(s.z.im, a.im, at);
  store(s.z3.re, a.re3, at);
  store(s.z3.im, a.im3, at);
  storeBits(s.passed, a.passBits + at / n);
}

// Every running point one step on. The stores go where the loads came from, so that no load of
// a later vector waits for them.
HWY_INLINE void stepEveryRunning(const RowArrays& a, std::size_t running) {
  const std::size_t group = vectors * hn::Lanes(D());
  fillWithRootOne(a, running);
  for (std::size_t at = 0; at < running; at += group) {
    const ComplexPack z{load(a.re, at), load(a.im, at)};
    if (ordinaryStep(z)) {
      stepVectors<Operands::ordinary>(a, at, z);
    } else {
      stepVectors<Operands::any>(a, at, z);
    }
  }
}

// Packs the running points that go on to the front of the arrays, in order, and appends those
// that passed to the passed arrays. Returns the number that go on.
HWY_INLINE std::size_t sortOut(const RowArrays& a, std::size_t running, std::size_t& passed) {
  const std::size_t n = hn::Lanes(D());
  const unsigned allLanes = (1u << n) - 1;
  std::size_t goOn = 0;
  for (std::size_t at = 0; at < running; at += n) {
    const std::size_t inRowCount = running - at < n ? running - at : n;
    const unsigned inRow = (1u << inRowCount) - 1;
    const unsigned ends = a.passBits[at / n] & inRow;
    const LaneOrder endsFirst = packOrder(ends);
    pack(endsFirst, a.re, at, a.passedRe + passed);
    pack(endsFirst, a.im, at, a.passedIm + passed);
    pack(endsFirst, a.place, at, a.passedPlace + passed);
    passed += static_cast<std::size_t>(std::popcount(ends));
    // In place: the lanes go to at most where they were loaded from.
    const unsigned goesOn = ~a.passBits[at / n] & inRow & allLanes;
    const LaneOrder goesOnFirst = packOrder(goesOn);
    pack(goesOnFirst, a.re, at, a.re + goOn);
    pack(goesOnFirst, a.im, at, a.im + goOn);
    pack(goesOnFirst, a.re3, at, a.re3 + goOn);
    pack(goesOnFirst, a.im3, at, a.im3 + goOn);
    pack(goesOnFirst, a.place, at, a.place + goOn);
    goOn += static_cast<std::size_t>(std::popcount(goesOn));
  }
  return goOn;
}

// newton's loop for every run, without its colouring.
void IterateRow(PixelRun* runs, std::size_t count, const RowArrays& a, LaneUsage* usage) {
  const std::size_t laneCount = hn::Lanes(D());
  const std::size_t group = vectors * laneCount;
  assert(laneCount <= maxLanes);

  for (std::size_t k = 0; k < count; ++k) {
    a.re[k] = runs[k].z.re;
    a.im[k] = runs[k].z.im;
    a.place[k] = static_cast<double>(k);
  }
  fillWithRootOne(a, count);
  // The cube a start point brings to its first step.
  for (std::size_t at = 0; at < count; at += group) {
    const ComplexPack z{load(a.re, at), load(a.im, at)};
    const ComplexPack z3 = multiply(multiply(z, z), z);
    store(z3.re, a.re3, at);
    store(z3.im, a.im3, at);
  }

  // passEnds[k]: how many points had passed the test after k steps.
  std::size_t passEnds[maxSteps + 1] = {};
  std::size_t running = count;
  std::size_t passed = 0;
  std::size_t steps = 0;
  while (running > 0 && steps < maxSteps) {
    if (usage != nullptr) {
      usage->busyLaneSteps += running;
      usage->laneSteps += (running + group - 1) / group * group;
    }
    stepEveryRunning(a, running);
    running = sortOut(a, running, passed);
    passEnds[++steps] = passed;
  }

  std::size_t k = 0;
  for (std::size_t step = 1; step <= steps; ++step) {
    for (; k < passEnds[step]; ++k) {
      runs[static_cast<std::size_t>(a.passedPlace[k])] = {
          {a.passedRe[k], a.passedIm[k]}, static_cast<std::uint8_t>(step), true};
    }
  }
  for (k = 0; k < running; ++k) {
    runs[static_cast<std::size_t>(a.place[k])] = {{a.re[k], a.im[k]}, maxSteps, false};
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
                                ? passesTest<Operands::ordinary>(xs, ys)
                                : passesTest<Operands::any>(xs, ys);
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
  void (*iterateRow)(PixelRun*, std::size_t, const RowArrays&, LaneUsage*);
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

// The working memory: the eight arrays of RowArrays, each of arrayLength doubles and starting
// on a 64-byte boundary.
constexpr std::size_t arrayCount = 8;
constexpr std::size_t alignment = 64;

std::size_t arrayLength(std::size_t capacity) {
  constexpr std::size_t perLine = alignment / sizeof(double);
  return (capacity + maxGroup + perLine - 1) / perLine * perLine;
}

RowArrays rowArrays(LaneMemory& memory) {
  std::size_t space = (arrayCount + 1) * arrayLength(memory.capacity) * sizeof(double) + alignment;
  void* start = memory.block.get();
  auto* first = static_cast<double*>(std::align(alignment, space - alignment, start, space));
  assert(first != nullptr);
  const std::size_t length = arrayLength(memory.capacity);
  double* next[arrayCount];
  for (std::size_t k = 0; k < arrayCount; ++k) {
    next[k] = first + k * length;
  }
  return {next[0], next[1], next[2],
          next[3], next[4], next[5],
          next[6], next[7], reinterpret_cast<std::uint8_t*>(first + arrayCount * length)};
}

}  // namespace
}  // namespace lanes

LaneMemory makeLaneMemory(std::size_t capacity) {
  const std::size_t bytes =
      (lanes::arrayCount + 1) * lanes::arrayLength(capacity) * sizeof(double) + lanes::alignment;
  return {platform::allocateBytes(bytes), capacity};
}

void iterateLanes(std::span<PixelRun> runs, LaneMemory& memory, LaneUsage* usage) {
  assert(runs.size() <= memory.capacity);
  lanes::chosenTarget().iterateRow(runs.data(), runs.size(), lanes::rowArrays(memory), usage);
}

void iterateLanes(std::span<PixelRun> runs, LaneUsage* usage) {
  LaneMemory memory = makeLaneMemory(runs.size());
  iterateLanes(runs, memory, usage);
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
