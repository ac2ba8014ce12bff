// Newton's method for z^4 - 1 from one start point, and the colour of the root it reaches.
#pragma once

#include <cstdint>

#include "image/pixel_colour.hpp"
#include "numbers/complex.hpp"

inline constexpr std::uint8_t maxSteps = 37;
inline constexpr double tol = 1e-6;
inline constexpr std::uint8_t luma = 192;
inline constexpr double chromaScale = 128.0;
inline constexpr std::int32_t chromaOffset = 127;

// The colour of a start point that has not converged after maxSteps steps.
inline constexpr platform::Gray16 blackColour{0};

// Black for a start point that has not converged after maxSteps steps; otherwise a YCbCr colour
// whose chroma comes from the arc cosine of the point reached.
platform::PixelColour newton(platform::Complex z);

// One start point's iteration: newton's loop without its colouring.
struct PixelRun {
  platform::Complex z;  // the start point; afterwards the point reached
  std::uint8_t steps;   // the steps run, 1 to maxSteps
  bool converged;       // whether the test passed after the last step
};

// Runs newton's steps from z until the test passes or maxSteps steps have failed it.
PixelRun runNewton(platform::Complex z);

// The plain product, four separately rounded products, whatever the parts hold.
inline platform::Complex multiply(platform::Complex l, platform::Complex r) {
  return {l.re * r.re - l.im * r.im, l.re * r.im + l.im * r.re};
}

// z^3 as both the step and the test form it: (z * z) * z.
inline platform::Complex cube(platform::Complex z) { return multiply(multiply(z, z), z); }

// One Newton step, z - (z - 1/z^3) / 4, in exactly this grouping.
platform::Complex newtonStep(platform::Complex z);

// |z^4 - 1|, with z^4 formed as ((z * z) * z) * z.
double distanceFromRoot(platform::Complex z);

// The colour of a converged point.
platform::YCbCr rootColour(platform::Complex reached);
