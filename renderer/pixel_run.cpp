#include "newton.hpp"
#include "newton_lanes.hpp"

namespace {

// The colours that rootColour gives next to each root, off the real axis.
constexpr platform::YCbCr rootOneColour{luma, 127, 127};
constexpr platform::YCbCr rootMinusOneColour{luma, 17, 127};
constexpr platform::YCbCr rootIColour{luma, 72, 15};
constexpr platform::YCbCr rootMinusIColour{luma, 72, 239};

double magnitude(double v) { return v < 0.0 ? -v : v; }

}  // namespace

// A converged point off the real axis lies within 2.5e-7 of its root. There 128 times each part
// of the arc cosine stays inside the whole-number interval of its value at the root (by 0.033 at
// the least, near -1), so the colour is the root's own and the nearest root is found by comparing
// the parts. On the real axis the arc cosine gives root 1's colour beyond -1 too, so those
// points take the arc cosine itself. The test of every start point of the picture shows both ways
// give newton's colours; the arc cosine would cost more than the iteration itself.
platform::PixelColour runColour(const PixelRun& run) {
  if (!run.converged) {
    return platform::Gray16{0};  // newton's black
  }
  const platform::Complex z = run.z;
  if (z.im == 0.0) {
    return rootColour(z);
  }
  if (magnitude(z.re) > magnitude(z.im)) {
    return z.re > 0.0 ? rootOneColour : rootMinusOneColour;
  }
  return z.im > 0.0 ? rootIColour : rootMinusIColour;
}
