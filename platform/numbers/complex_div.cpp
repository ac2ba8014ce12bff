// Complex division n / d by Smith's method, with no scaling and no squared magnitude.
//
// Special cases, the first that applies decides:
//   1. n or d counts as NaN (a NaN part and no infinite part)   (NaN, NaN)
//   2. n infinite, d not                                         (+Inf, +Inf), whatever the signs
//   3. d infinite, n not                                         (+0, +0), whatever the signs
//   4. d zero and n zero                                         (NaN, NaN)
//   5. d zero, n not                                             (+Inf, +Inf), whatever the signs
// Everything else, n and d both infinite included, takes the general steps below.
#include <limits>

#include "numbers/complex.hpp"

namespace platform {

namespace {

constexpr double maxFinite = std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool isInfinite(double part) { return part > maxFinite || part < -maxFinite; }
bool isNaN(double part) { return part != part; }

bool isInfinite(Complex c) { return isInfinite(c.re) || isInfinite(c.im); }
// A NaN beside an infinite part does not make the operand NaN: it counts as infinite.
bool isNaN(Complex c) { return !isInfinite(c) && (isNaN(c.re) || isNaN(c.im)); }
// -0 compares equal to +0, so both signs of zero pass; a NaN does not.
bool isZero(Complex c) { return c.re == 0.0 && c.im == 0.0; }

// A negative part negated; -0 stays -0 and a NaN passes unchanged: only the comparison below
// reads these, and there -0 equals +0.
double negatedIfNegative(double part) { return part < 0.0 ? part * -1.0 : part; }

}  // namespace

Complex complexDiv(Complex n, Complex d) {
  if (isNaN(n) || isNaN(d)) {
    return {nan, nan};
  }
  if (isInfinite(n) && !isInfinite(d)) {
    return {inf, inf};
  }
  if (isInfinite(d) && !isInfinite(n)) {
    return {0.0, 0.0};
  }
  if (isZero(d)) {
    return isZero(n) ? Complex{nan, nan} : Complex{inf, inf};
  }

  // Divide by the larger part of d, so that the ratio lies in [-1, 1]. A tie takes the first
  // branch; a NaN (only reachable when both operands are infinite) fails the test.
  if (negatedIfNegative(d.im) >= negatedIfNegative(d.re)) {
    const double ratio = d.re / d.im;
    const double denominator = d.re * ratio + d.im;
    return {(n.re * ratio + n.im) / denominator, (n.im * ratio - n.re) / denominator};
  }
  const double ratio = d.im / d.re;
  const double denominator = d.im * ratio + d.re;
  return {(n.im * ratio + n.re) / denominator, (n.im - n.re * ratio) / denominator};
}

}  // namespace platform
