// The colour of a start point's run, found without the arc cosine wherever that gives the same.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "image/pixel_colour.hpp"
#include "newton.hpp"

// How many colours a run can take without the arc cosine: black and the four roots' colours.
inline constexpr std::size_t fixedColourCount = 5;
// What fixedColourOf gives for a point reached on the real axis.
inline constexpr std::size_t onRealAxis = fixedColourCount;

// The colours that runs take without the arc cosine: newton's black, then the colours of the
// roots 1, -1, i and -i, each the colour of the root itself. Made at the first call.
inline const std::array<platform::PixelColour, fixedColourCount>& fixedColours() {
  static const std::array<platform::PixelColour, fixedColourCount> colours = {
      blackColour, rootColour({1.0, 0.0}), rootColour({-1.0, 0.0}), rootColour({0.0, 1.0}),
      rootColour({0.0, -1.0})};
  return colours;
}

// The index in fixedColours() of the colour of a run that is black or has converged off the real
// axis, or onRealAxis for a point reached on the real axis, whose colour only the arc cosine
// gives.
//
// A converged point off the real axis lies within 2.5e-7 of its root. There 128 times each part
// of the arc cosine stays inside the whole-number interval of its value at the root (by 0.033 at
// the least, near -1), so the colour is the root's own and the nearest root is found by comparing
// the parts. On the real axis the arc cosine gives root 1's colour beyond -1 too, so those
// points take the arc cosine itself. The test of every start point of the picture shows both ways
// give newton's colours; the arc cosine would cost more than the iteration itself.
//
// Without branches but the one for the real axis: along a row the roots change too often for a
// branch to be guessed.
inline std::size_t fixedColourOf(const PixelRun& run) {
  const double re = run.z.re;
  const double im = run.z.im;
  const bool alongImaginary = !(std::fabs(re) > std::fabs(im));
  const bool negative = !((alongImaginary ? im : re) > 0.0);
  const std::size_t root = 1 + 2 * std::size_t{alongImaginary} + std::size_t{negative};
  if (run.converged & (im == 0.0)) {
    return onRealAxis;
  }
  return root * std::size_t{run.converged};
}

// The colour newton gives the start point of the run, given its fixedColourOf.
inline platform::PixelColour runColour(const PixelRun& run, std::size_t fixed) {
  return fixed != onRealAxis ? fixedColours()[fixed] : platform::PixelColour{rootColour(run.z)};
}
