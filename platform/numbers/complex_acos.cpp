// acos(z) = pi/2 - asin(z)
// asin(z) = -i log(i z + sqrt(1 - z*z))
//
// On the real axis asin takes the real arc sine for |x| <= 1 and pi/2 beyond, on either side, so
// acos(x + 0i) is (+0, -0) for every |x| > 1, x < -1 included. Every step below rounds on its own.
#include "numbers/complex.hpp"
#include "numbers/real_functions.hpp"

namespace platform {

namespace {

constexpr double piOver2 = 0x1.921fb54442d18p+0;

double negate(double v) { return v * -1.0; }

// |v|: -0 becomes +0 and a NaN passes unchanged.
double absoluteValue(double v) {
  if (v < 0.0) {
    return negate(v);
  }
  return v == 0.0 ? 0.0 : v;
}

}  // namespace

Complex complexAcos(Complex z) {
  const Complex g = complexAsin(z);
  return {piOver2 - g.re, negate(g.im)};
}

Complex complexAsin(Complex z) {
  const double a = z.re;
  const double b = z.im;
  // On the real axis the sign of the zero plays no part.
  if (b == 0.0) {
    return absoluteValue(a) > 1.0 ? Complex{piOver2, 0.0} : Complex{realAsin(a), 0.0};
  }
  const Complex t = {negate(b), a};  // i z
  const double reU = a * a - b * b;  // z * z
  const double imU = a * b + b * a;
  const Complex r = complexSqrt({1.0 - reU, negate(imU)});
  const Complex l = complexLog({t.re + r.re, t.im + r.im});
  return {l.im, negate(l.re)};
}

Complex complexLog(Complex m) { return {realLog(complexAbs(m)), realAtan2(m.im, m.re)}; }

// Principal square root. The main path scales by a power of two, so that the hypotenuse
// neither overflows for large parts nor loses bits for tiny ones; away from the ends of the
// double range the scaling changes no bit.
Complex complexSqrt(Complex v) {
  const double a = v.re;
  const double b = v.im;
  // On the real axis the sign of a zero imaginary part is not used: -4 - 0i gives (+0, +2).
  if (b == 0.0) {
    if (a == 0.0) {
      return {0.0, 0.0};
    }
    return a < 0.0 ? Complex{0.0, realSqrt(negate(a))} : Complex{realSqrt(a), 0.0};
  }
  if (a == 0.0) {
    if (b < 0.0) {
      const double sigma = realSqrt(b * -0.5);
      return {sigma, negate(sigma)};
    }
    const double sigma = realSqrt(b * 0.5);
    return {sigma, sigma};
  }

  const bool large = absoluteValue(a) > 4.0 || absoluteValue(b) > 4.0;
  const double scale = large ? 0.25 : 0x1p54;
  const double unscale = large ? 2.0 : 0x1p-27;
  const double as = a * scale;
  const double bs = b * scale;
  const double h = realHypot(as, bs);
  double rho;
  double sigma;
  if (as > 0.0) {
    rho = realSqrt(h * 0.5 + as * 0.5);
    sigma = absoluteValue((bs * 0.5) / rho) * unscale;
    rho = rho * unscale;
  } else {
    sigma = realSqrt(h * 0.5 - as * 0.5);
    rho = absoluteValue((bs * 0.5) / sigma) * unscale;
    sigma = sigma * unscale;
  }
  return bs < 0.0 ? Complex{rho, negate(sigma)} : Complex{rho, sigma};
}

}  // namespace platform
