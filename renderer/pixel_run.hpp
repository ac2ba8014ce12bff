// One start point's iteration as the vector lanes report it, and the colour that follows from it.
#pragma once

#include <cstdint>

#include "image/pixel_colour.hpp"
#include "newton.hpp"
#include "numbers/complex.hpp"

// One start point's iteration: newton's loop without its colouring.
struct PixelRun {
  platform::Complex z;  // the start point; afterwards the point reached
  std::uint8_t steps;   // the steps run, 1 to maxSteps
  bool converged;       // whether the test passed after the last step
};

// The colour of a run that is black or has converged off the real axis, or null for a point
// reached on the real axis, whose colour only the arc cosine gives.
//
// A converged point off the real axis lies within 2.5e-7 of its root. There 128 times each part
// of the arc cosine stays inside the whole-number interval of its value at the root (by 0.033 at
// the least, near -1), so the colour is the root's own and the nearest root is found by comparing
// the parts. On the real axis the arc cosine gives root 1's colour beyond -1 too, so those
// points take the arc cosine itself. The test of every start point of the picture shows both ways
// give newton's colours; the arc cosine would cost more than the iteration itself.
//
// A pointer to a constant rather than a value: g++ copies a std::variant through the stack piece
// by piece, and reading it back stalls on every pixel.
inline const platform::PixelColour* fixedRunColour(const PixelRun& run) {
  static constexpr platform::PixelColour black = platform::Gray16{0};  // newton's black
  static constexpr platform::PixelColour rootOneColour = platform::YCbCr{luma, 127, 127};
  static constexpr platform::PixelColour rootMinusOneColour = platform::YCbCr{luma, 17, 127};
  static constexpr platform::PixelColour rootIColour = platform::YCbCr{luma, 72, 15};
  static constexpr platform::PixelColour rootMinusIColour = platform::YCbCr{luma, 72, 239};
  const auto magnitude = [](double v) { return v < 0.0 ? -v : v; };

  if (!run.converged) {
    return &black;
  }
  const platform::Complex z = run.z;
  if (z.im == 0.0) {
    return nullptr;
  }
  if (magnitude(z.re) > magnitude(z.im)) {
    return z.re > 0.0 ? &rootOneColour : &rootMinusOneColour;
  }
  return z.im > 0.0 ? &rootIColour : &rootMinusIColour;
}

// The colour newton gives the start point of the run.
inline platform::PixelColour runColour(const PixelRun& run) {
  const platform::PixelColour* fixed = fixedRunColour(run);
  return fixed != nullptr ? *fixed : platform::PixelColour{rootColour(run.z)};
}
