#include "newton.hpp"

#include <cfloat>

using platform::Complex;

// Every product and sum below must round to double on its own.
static_assert(FLT_EVAL_METHOD == 0, "intermediate results must not be held at a wider precision");

namespace {

std::uint8_t chroma(double part) {
  // Truncate before adding the offset; the low 8 bits wrap, so 402 + 127 gives 17.
  const std::int32_t sum = static_cast<std::int32_t>(part * chromaScale) + chromaOffset;
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

Complex newtonStep(Complex z) {
  const Complex q = platform::complexDiv({1.0, 0.0}, cube(z));
  const Complex w = {z.re - q.re, z.im - q.im};
  // Through the complex division, not a product with 0.25: the two differ in signed zeros.
  const Complex s = platform::complexDiv(w, {4.0, 0.0});
  return {z.re - s.re, z.im - s.im};
}

double distanceFromRoot(Complex z) {
  const Complex z4 = multiply(cube(z), z);
  return platform::complexAbs({z4.re - 1.0, z4.im - 0.0});
}

platform::YCbCr rootColour(Complex reached) {
  const Complex c = platform::complexAcos(reached);
  return {luma, chroma(c.re), chroma(c.im)};
}

PixelRun runNewton(Complex z) {
  // i counts the steps whose test failed.
  for (std::uint8_t i = 0; i < maxSteps; ++i) {
    z = newtonStep(z);
    // Written as tol > e so that a NaN length fails the test.
    if (tol > distanceFromRoot(z)) {
      return {z, static_cast<std::uint8_t>(i + 1), true};
    }
  }
  return {z, maxSteps, false};
}

platform::PixelColour newton(Complex z) {
  const PixelRun run = runNewton(z);
  if (run.converged) {
    return rootColour(run.z);
  }
  return blackColour;
}
