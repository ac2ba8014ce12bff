// The real functions under the complex operations.
//
// The hypotenuse and the arc sine follow fixed formulas rather than the C library's hypot and
// asin: the picture's convergence test compares lengths with 1e-6 and must decide the same way
// on every machine. The arc tangent and the logarithm come from the C library, whose results lie
// within one unit in the last place; no pixel depends on their last bit.
//
// The square root is the processor's instruction in every build. Where errno might have to be
// set, and for std::sqrt without optimisation, the compilers call the C library's sqrt instead,
// and mingw-w64's is not correctly rounded (it gives 0x1p+512 for the square root of the largest
// double). __builtin_sqrt with -fno-math-errno, which this file is built with, is the instruction
// at every optimisation level of g++ and clang++.
#ifndef __NO_MATH_ERRNO__
#error "real_functions.cpp needs -fno-math-errno, or its square roots may be the C library's"
#endif

#include "numbers/real_functions.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace platform {

namespace {

constexpr std::uint64_t exponentBits = 0x7ff0000000000000;
// The positive quiet NaN with only the highest and the lowest significand bit set.
constexpr double hypotNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});

bool isNonFinite(double v) {
  return (std::bit_cast<std::uint64_t>(v) & exponentBits) == exponentBits;
}

}  // namespace

double realHypot(double p1, double p2) {
  // An infinity wins over a NaN.
  if (isNonFinite(p1) || isNonFinite(p2)) {
    return std::isinf(p1) || std::isinf(p2) ? HUGE_VAL : hypotNaN;
  }
  const double m1 = std::fabs(p1);
  const double m2 = std::fabs(p2);
  const double big = m1 < m2 ? m2 : m1;
  const double small = m1 < m2 ? m1 : m2;
  if (big == 0.0) {
    return 0.0;
  }
  // Not the correctly rounded hypotenuse: often one unit in the last place off, sometimes two.
  // r <= 1 and 1 + r <= 2, so nothing can overflow before the last product.
  double r = small / big;
  r = r * r;
  r = 1.0 + r;
  r = realSqrt(r);
  return big * r;
}

double realSqrt(double x) { return __builtin_sqrt(x); }

double realAsin(double x) {
  // x * x rounds before the subtraction, so near +-1 the result is some units below asin(x).
  const double s = realSqrt(1.0 - x * x);
  return realAtan2(x, s);
}

double realAtan2(double y, double x) { return std::atan2(y, x); }

double realLog(double x) { return std::log(x); }

}  // namespace platform
