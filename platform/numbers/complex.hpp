// Complex numbers as plain pairs of doubles, and the complex operations the renderer calls.
//
// Every operation here is exact to the bit, signed zeros included: the image depends on which
// side of 1e-6 a length falls and on the sign of a zero imaginary part. None of them uses the
// compiler's or the library's complex arithmetic, whose results vary with compiler and flags.
#pragma once

namespace platform {

struct Complex {
  double re;
  double im;
};

// The quotient n / d, with a fixed answer for every zero, infinite and NaN operand.
Complex complexDiv(Complex n, Complex d);

// The length of c: the real hypotenuse of its two parts.
double complexAbs(Complex c);

// The arc cosine of z as pi/2 - asin(z); on the real axis beyond +-1 it is (+0, -0).
Complex complexAcos(Complex z);

// The steps of complexAcos, each exposed for testing.
Complex complexAsin(Complex z);
Complex complexSqrt(Complex v);
Complex complexLog(Complex m);

}  // namespace platform
