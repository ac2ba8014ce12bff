// The complex and real operations, bit for bit, at zeros, infinities, NaN and ties.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "bits.hpp"
#include "numbers/complex.hpp"
#include "numbers/real_functions.hpp"

using platform::Complex;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double maxFinite = DBL_MAX;
// 2^-1074, the smallest positive double.
constexpr double tiny = std::numeric_limits<double>::denorm_min();
// Written in hex to fix the bits. This and pi share their mantissa, so piOver2 + piOver2 is
// exactly pi.
constexpr double piOver2 = 0x1.921fb54442d18p+0;
constexpr double pi = 0x1.921fb54442d18p+1;
constexpr double threePiOver4 = 0x1.2d97c7f3321d2p+1;

// Holds the operands rather than a result, so that the division runs inside the loop, under the
// trace that names the case.
struct DivCase {
  const char* name;
  Complex n;
  Complex d;
  Complex expected;
};

TEST(ComplexDiv, SpecialCasesInOrderAndSignedZeros) {
  // The square of 1e300 overflows, so a division that formed the divisor's squared length directly
  // could not give 1 for x / x.
  const double x = 1e300;
  // The signs of zero show which steps ran. For (1 + i) / (3 - 3i), scaling by the divisor's
  // imaginary part gives a real part of 0 / -6 = -0, while scaling by its real part would give 0 /
  // 6 = +0. With maxFinite in all four parts the scaled denominator itself overflows: the real
  // part becomes inf / inf = NaN and the imaginary part 0 / inf = 0. An infinite result has both
  // parts positive, whatever the operands' signs.
  const std::vector<DivCase> cases = {
      {"1 / (+0 +0i)", {1, 0}, {0.0, 0.0}, {inf, inf}},
      {"1 / (+0 -0i)", {1, 0}, {0.0, -0.0}, {inf, inf}},
      {"1 / (-0 +0i)", {1, 0}, {-0.0, 0.0}, {inf, inf}},
      {"1 / (-0 -0i)", {1, 0}, {-0.0, -0.0}, {inf, inf}},
      {"-1 / -0", {-1, -0.0}, {-0.0, -0.0}, {inf, inf}},
      {"0 / 0", {0.0, 0.0}, {0.0, 0.0}, {nan, nan}},
      {"-0 / 0 with mixed signs", {-0.0, 0.0}, {0.0, -0.0}, {nan, nan}},
      {"0 / -0", {0.0, -0.0}, {-0.0, -0.0}, {nan, nan}},
      {"infinite numerator before zero divisor", {inf, 0}, {0, 0}, {inf, inf}},
      {"-inf -inf i / 4: both parts positive", {-inf, -inf}, {4, 0}, {inf, inf}},
      {"infinite part outranks NaN in n", {nan, inf}, {4, 0}, {inf, inf}},
      {"NaN numerator", {nan, 0}, {4, 0}, {nan, nan}},
      {"NaN divisor", {1, 0}, {1, nan}, {nan, nan}},
      {"infinite divisor beside a NaN", {1, 0}, {-inf, nan}, {0.0, 0.0}},
      {"infinite divisor, negative numerator", {-1, -1}, {-inf, 0}, {0.0, 0.0}},
      {"NaN numerator beats infinite divisor", {nan, 1}, {inf, 0}, {nan, nan}},
      {"inf / inf through the general steps", {inf, 0}, {inf, 0}, {nan, nan}},
      {"inf / inf i through the general steps", {inf, 0}, {0, inf}, {nan, nan}},
      {"tie takes the first branch", {1, 1}, {3, -3}, {-0.0, 0x1.5555555555555p-2}},
      {"1 / i", {1, 0}, {0, 1}, {0.0, -1}},
      {"1 / -i", {1, 0}, {0, -1}, {-0.0, 1}},
      {"1 / -1", {1, 0}, {-1, 0}, {-1, -0.0}},
      {"no overflow on the way", {x, x}, {x, x}, {1, 0.0}},
      {"overflowing denominator", {maxFinite, maxFinite}, {maxFinite, maxFinite}, {nan, 0.0}},
      {"-0 real part divided by 4 becomes +0", {-0.0, 2}, {4, 0}, {0.0, 0.5}},
      {"-0 imaginary part divided by 4 becomes +0", {-2, -0.0}, {4, 0}, {-0.5, 0.0}},
      {"-0 -0i divided by 4", {-0.0, -0.0}, {4, 0}, {-0.0, 0.0}},
      {"subnormal quotient rounds as a plain division", {0x3p-1074, 0}, {4, 0}, {0x1p-1074, 0}},
      {"general second branch", {1, 2}, {4, 2}, {0.4, 0.3}},
  };
  // Expectations rather than assertions, so one failing case does not hide those after it.
  for (const DivCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameComplex(platform::complexDiv(c.n, c.d), c.expected));
  }
}

// Pins the rounding of the larger part times sqrt(1 + ratio^2), as in 4 * sqrt(1 + 0.75^2) = 4 *
// 1.25 = 5. Three cases expect a result one unit in the last place away from the rounded root, so
// a more accurate hypotenuse would fail here. An infinite part outranks a NaN beside it.
TEST(ComplexAbs, FiveStepHypotenuse) {
  const double sqrt26 = std::sqrt(26.0);
  const double sqrt37 = std::sqrt(37.0);
  const struct {
    const char* name;
    Complex c;
    double expected;
  } cases[] = {
      {"3 + 4i", {3, 4}, 5},
      {"-0 + 0i", {-0.0, 0.0}, 0.0},
      {"0 - 7i", {0, -7}, 7},
      {"1 - 1i", {1, -1}, 0x1.6a09e667f3bcdp+0},
      {"smallest subnormal", {0, tiny}, tiny},
      {"squared ratio underflows", {1, 0x1p-600}, 1},
      {"1 + 5i: one ulp above sqrt 26", {1, 5}, std::nextafter(sqrt26, inf)},
      {"5 + 1i: one ulp above sqrt 26", {5, 1}, std::nextafter(sqrt26, inf)},
      {"1 + 6i: one ulp below sqrt 37", {1, 6}, std::nextafter(sqrt37, 0.0)},
      {"largest finite", {maxFinite, 0}, maxFinite},
      {"1 + 0x1.83ep-20i: the square root of 0x1.00000000024bbp+0",
       {1, 0x1.83ep-20},
       0x1.000000000125dp+0},
      {"overflow", {maxFinite, maxFinite}, inf},
      {"inf beside NaN", {inf, nan}, inf},
      {"NaN beside -inf", {nan, -inf}, inf},
      {"-inf", {-inf, 0}, inf},
      {"NaN + 1i", {nan, 1}, nan},
      {"NaN + NaN i", {nan, nan}, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameBits(platform::complexAbs(c.c), c.expected));
  }
}

// sameBits would accept any NaN, so the bits are compared directly. The second call shows that the
// sign of the arguments does not reach the result.
TEST(RealHypot, NaNResultIsThePositiveQuietNaNWithLowestBitSet) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(platform::realHypot(nan, 1)), 0x7ff8000000000001u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(platform::realHypot(-nan, -nan)), 0x7ff8000000000001u);
}

// Two entries can be followed by hand. For asin of x = 1 - 2^-53, x*x rounds to 1 - 2^-52, which
// leaves 2^-52 under the root and 2^-26 as the second argument of the arc tangent. The root of the
// largest finite double lies just below the midpoint between 2^512 and the double under it, so it
// rounds down to 0x1.fffffffffffffp+511.
TEST(RealFunctions, SpecialValues) {
  const struct {
    const char* name;
    double actual;
    double expected;
  } cases[] = {
      {"sqrt -0", platform::realSqrt(-0.0), -0.0},
      {"sqrt -1", platform::realSqrt(-1), nan},
      // Correctly rounded where mingw-w64's library sqrt is not (...125ep+0 and 0x1p+512).
      {"sqrt 0x1.00000000024bbp+0", platform::realSqrt(0x1.00000000024bbp+0), 0x1.000000000125dp+0},
      {"sqrt of the largest finite", platform::realSqrt(maxFinite), 0x1.fffffffffffffp+511},
      {"asin 1", platform::realAsin(1), piOver2},
      {"asin -1", platform::realAsin(-1), -piOver2},
      {"asin 1 + ulp", platform::realAsin(1 + 0x1p-52), nan},
      {"asin -1 - ulp", platform::realAsin(-1 - 0x1p-52), nan},
      {"asin -0", platform::realAsin(-0.0), -0.0},
      {"asin inf", platform::realAsin(inf), nan},
      {"asin rounds x*x first", platform::realAsin(1 - 0x1p-53),
       platform::realAtan2(1 - 0x1p-53, 0x1p-26)},
      {"atan2 +0, -0", platform::realAtan2(0.0, -0.0), pi},
      {"atan2 -0, -0", platform::realAtan2(-0.0, -0.0), -pi},
      {"atan2 -0, +0", platform::realAtan2(-0.0, 0.0), -0.0},
      {"atan2 1, -0", platform::realAtan2(1, -0.0), piOver2},
      {"atan2 +inf, -inf", platform::realAtan2(inf, -inf), threePiOver4},
      {"atan2 -1, +inf", platform::realAtan2(-1, inf), -0.0},
      {"atan2 NaN", platform::realAtan2(nan, 1), nan},
      {"log 1", platform::realLog(1), 0.0},
      {"log +0", platform::realLog(0.0), -inf},
      {"log -0", platform::realLog(-0.0), -inf},
      {"log -1", platform::realLog(-1), nan},
      {"log +inf", platform::realLog(inf), inf},
  };
  // The functions already ran while the table was built; the loop only compares their results.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameBits(c.actual, c.expected));
  }
}

// The distance of a double from a far more precise reference, in units in the last place.
long double ulpsFrom(double actual, long double reference) {
  // The reference must be finite, since the spacing beside an infinity is no number.
  const double nearest = static_cast<double>(reference);
  // The gap to the next double away from zero, taken on the magnitude so that negative references
  // work too. Beside 1.0 it is 2^-52, twice the gap just below 1.0.
  const long double spacing =
      static_cast<long double>(std::nextafter(std::fabs(nearest), inf)) - std::fabs(nearest);
  // Subtracting in long double keeps the reference's extra digits. The result has no sign, so a
  // caller that cares about the direction must compare the values as well.
  return std::fabs(static_cast<long double>(actual) - reference) / spacing;
}

// With x = 1 - 2^-30 the exact square is 1 - 2^-29 + 2^-60, and rounding drops the last term. The
// root of 1 - x*x is then too large by about 2^-32 of itself, or 2^-46.5, and the arc sine too
// small by as much. Near pi/2 doubles are 2^-52 apart, so that is 2^5.5, about 45 units, which the
// bounds of 40 and 50 enclose.
TEST(RealAsin, RoundedSquareMakesItSomeUlpsLowNearOne) {
  const double x = 1 - 0x1p-30;
  const long double below = ulpsFrom(platform::realAsin(x), std::asin(static_cast<long double>(x)));
  EXPECT_GT(below, 40);
  EXPECT_LT(below, 50);
  // ulpsFrom gives only the size of the error; this checks that it falls on the low side.
  EXPECT_LT(platform::realAsin(x), std::asin(static_cast<long double>(x)));
}

// The arc tangent and the logarithm come from the C library; they must stay within one ulp.
TEST(RealFunctions, ArcTangentAndLogarithmWithinOneUlp) {
  // A long double of 64 mantissa bits has 11 more than a double, enough to measure fractions of a
  // unit.
  if (LDBL_MANT_DIG < 64) {
    GTEST_SKIP() << "no wider long double to serve as reference";
  }
  // A fixed start makes the samples the same in each run, so a failure can be repeated. The
  // unsigned arithmetic wraps modulo 2^64 by definition.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state;
  };
  auto sample = [&next] {
    // Magnitudes from 2^-60 to 2^60, both signs, including the range the renderer reaches.
    const double mantissa = 1.0 + static_cast<double>(next() >> 12) * 0x1p-52;
    // The remainder runs from 0 to 120, the exponent from -60 to 60.
    const int exponent = static_cast<int>(next() % 121) - 60;
    const double v = std::ldexp(mantissa, exponent);
    return (next() & 1) ? -v : v;
  };
  long double worstAtan2 = 0;
  long double worstLog = 0;
  for (int k = 0; k < 200000; ++k) {
    const double y = sample();
    const double x = sample();
    const long double refAtan2 =
        std::atan2(static_cast<long double>(y), static_cast<long double>(x));
    worstAtan2 = std::max(worstAtan2, ulpsFrom(platform::realAtan2(y, x), refAtan2));
    // The real logarithm needs a positive argument, so the sign of x is dropped.
    const double v = std::fabs(x);
    worstLog =
        std::max(worstLog, ulpsFrom(platform::realLog(v), std::log(static_cast<long double>(v))));
  }
  // Recorded before the checks, so the report carries the worst errors whether or not they pass.
  RecordProperty("worst_atan2_ulps", std::to_string(static_cast<double>(worstAtan2)));
  RecordProperty("worst_log_ulps", std::to_string(static_cast<double>(worstLog)));
  EXPECT_LT(worstAtan2, 1.0L);
  EXPECT_LT(worstLog, 1.0L);
}

// Holds a finished result rather than operands, which lets one table mix roots, logarithms, arc
// sines and arc cosines.
struct ComplexCase {
  const char* name;
  Complex actual;
  Complex expected;
};

TEST(ComplexAcos, PiecesAtTheirSpecialPoints) {
  // The roots follow from 3 + 4i = (2 + i)^2; the scaled cases multiply it by an even power of
  // two, so their results stay exact. On the real axis beyond 1 in either direction the arc sine
  // is +pi/2, even at -3, which makes the arc cosine 0 there, while at -1 it is pi. fixedColourOf
  // relies on this when it sets points on the real axis apart. The sign of a zero imaginary part
  // decides between pi and -pi in the logarithm but does not change the root of -4.
  const std::vector<ComplexCase> cases = {
      {"sqrt -4 - 0i", platform::complexSqrt({-4, -0.0}), {0.0, 2}},
      {"sqrt -4 + 0i", platform::complexSqrt({-4, 0.0}), {0.0, 2}},
      {"sqrt +0 + 0i", platform::complexSqrt({0.0, 0.0}), {0.0, 0.0}},
      {"sqrt -0 - 0i", platform::complexSqrt({-0.0, -0.0}), {0.0, 0.0}},
      {"sqrt 0 - 8i", platform::complexSqrt({0, -8}), {2, -2}},
      {"sqrt -0 + 8i", platform::complexSqrt({-0.0, 8}), {2, 2}},
      {"sqrt 3 + 4i", platform::complexSqrt({3, 4}), {2, 1}},
      {"sqrt -3 - 4i", platform::complexSqrt({-3, -4}), {1, -2}},
      {"sqrt of parts whose hypotenuse would overflow",
       platform::complexSqrt({0x3p1020, 0x4p1020}),
       {0x1p511, 0x1p510}},
      {"sqrt of subnormal parts",
       platform::complexSqrt({0x3p-1060, 0x4p-1060}),
       {0x1p-529, 0x1p-530}},
      {"sqrt 4 + 0i", platform::complexSqrt({4, 0.0}), {2, 0.0}},
      {"log -1 + 0i", platform::complexLog({-1, 0.0}), {0.0, pi}},
      {"log -1 - 0i", platform::complexLog({-1, -0.0}), {0.0, -pi}},
      {"asin -3 + 0i", platform::complexAsin({-3, 0.0}), {piOver2, 0.0}},
      {"asin 3 - 0i", platform::complexAsin({3, -0.0}), {piOver2, 0.0}},
      {"acos -3 + 0i", platform::complexAcos({-3, 0.0}), {0.0, -0.0}},
      {"acos -3 - 0i", platform::complexAcos({-3, -0.0}), {0.0, -0.0}},
      {"acos 3 + 0i", platform::complexAcos({3, 0.0}), {0.0, -0.0}},
      {"acos 1 + 0i", platform::complexAcos({1, 0.0}), {0.0, -0.0}},
      {"acos -1 + 0i", platform::complexAcos({-1, 0.0}), {piOver2 + piOver2, -0.0}},
      {"acos 0 + 0i", platform::complexAcos({0, 0.0}), {piOver2, -0.0}},
  };
  for (const ComplexCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameComplex(c.actual, c.expected));
  }
}

TEST(ComplexAcos, ImaginaryAxisTakesTheGeneralBranch) {
  // 1 - z*z is 2 with a zero imaginary part, whose square root is (sqrt 2, +0).
  const double asinhOne = 0.88137358701954302;
  // Both zeros must give the same results; the hex trace tells them apart.
  for (const double re : {0.0, -0.0}) {
    SCOPED_TRACE(hex(re));
    const Complex up = platform::complexAcos({re, 1});
    // The real part must match to the bit, while the imaginary part, of size ln(1 + sqrt 2), has a
    // tolerance of about nine units in the last place. Its sign is opposite to that of z's
    // imaginary part.
    EXPECT_TRUE(sameBits(up.re, piOver2));
    EXPECT_NEAR(up.im, -asinhOne, 1e-15);
    const Complex down = platform::complexAcos({re, -1});
    EXPECT_TRUE(sameBits(down.re, piOver2));
    EXPECT_NEAR(down.im, asinhOne, 1e-15);
  }
}

TEST(ComplexAcos, NearTheRootsOffTheAxis) {
  // The chroma of a converged pixel rests on these values staying well inside their bands.
  const struct {
    // Each point is 1e-7 from a root, inside the 2.5e-7 that fixedColourOf assumes for converged
    // points.
    Complex z;
    Complex expected;
  } cases[] = {
      {{1, 1e-7}, {0.0, 0.0}},
      {{-1, 1e-7}, {3.14159265358979, 0.0}},
      {{0, 1 + 1e-7}, {piOver2, -0.881373587}},
      {{1e-7, -1}, {piOver2, 0.881373587}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.z));
    const Complex a = platform::complexAcos(c.z);
    // Near 1 and -1 the arc cosine moves with the square root of the offset: 1e-7 shifts each part
    // by about 3.2e-4, so a tolerance below that would fail. Near i and -i the shift is under
    // 1e-7.
    EXPECT_NEAR(a.re, c.expected.re, 1e-3);
    EXPECT_NEAR(a.im, c.expected.im, 1e-3);
  }
}

}  // namespace
