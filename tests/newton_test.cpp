// newton on the start points whose behaviour is known, and on the whole grid.
#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "bits.hpp"
#include "newton.hpp"
#include "render.hpp"

using platform::Complex;
using platform::Gray16;
using platform::PixelColour;
using platform::YCbCr;

namespace {

const PixelColour rootOne = YCbCr{192, 127, 127};
const PixelColour rootMinusOne = YCbCr{192, 17, 127};
const PixelColour rootI = YCbCr{192, 72, 15};
const PixelColour rootMinusI = YCbCr{192, 72, 239};
const PixelColour black = Gray16{0};

Complex startPoint(int px, int py) { return {startCoordinate(px), startCoordinate(py)}; }

// The step after which the test first passes, or 0 when it never does within maxSteps.
int convergenceStep(Complex z) {
  const PixelRun run = runNewton(z);
  return run.converged ? run.steps : 0;
}

std::string describe(const PixelColour& c) {
  std::ostringstream out;
  if (const auto* ycc = std::get_if<YCbCr>(&c)) {
    out << "YCbCr(" << int{ycc->y} << ", " << int{ycc->cb} << ", " << int{ycc->cr} << ")";
  } else {
    out << "Gray16(" << std::get<Gray16>(c).y << ")";
  }
  return out.str();
}

::testing::AssertionResult colourIs(const PixelColour& actual, const PixelColour& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << describe(actual) << ", want " << describe(expected);
}

TEST(StartPoints, EveryCoordinateIsExactlyIndexOver256MinusTwo) {
  for (int k = 0; k < imgSize; ++k) {
    ASSERT_TRUE(sameBits(startCoordinate(k), k / 256.0 - 2.0)) << "k = " << k;
  }
  EXPECT_TRUE(sameBits(startCoordinate(0), -2.0));
  EXPECT_TRUE(sameBits(startCoordinate(512), 0.0));  // +0: (+2) + (-2) rounds to +0
  EXPECT_TRUE(sameBits(startCoordinate(1023), 2.0 - 1.0 / 256));
}

TEST(Newton, TheFourRootsConvergeAfterOneStepUnchanged) {
  const struct {
    int px, py;
    PixelColour colour;
  } roots[] = {
      {768, 512, rootOne}, {256, 512, rootMinusOne}, {512, 768, rootI}, {512, 256, rootMinusI}};
  for (const auto& root : roots) {
    SCOPED_TRACE(::testing::Message() << "pixel " << root.px << ", " << root.py);
    const Complex z = startPoint(root.px, root.py);
    EXPECT_TRUE(sameComplex(newtonStep(z), z));
    EXPECT_EQ(convergenceStep(z), 1);
    EXPECT_TRUE(colourIs(newton(z), root.colour));
  }
}

TEST(Newton, CentreLeavesTheFiniteNumbersAndIsBlack) {
  const Complex centre = startPoint(512, 512);
  const Complex first = newtonStep(centre);
  EXPECT_TRUE(sameComplex(first, {-INFINITY, -INFINITY}));
  const Complex second = newtonStep(first);
  EXPECT_TRUE(std::isnan(second.re) && std::isnan(second.im));
  EXPECT_TRUE(colourIs(newton(centre), black));
}

TEST(Newton, BothDiagonalsStayOnTheirDiagonalAndAreBlack) {
  for (int k = 0; k < imgSize; ++k) {
    for (const Complex start : {startPoint(k, k), startPoint(k, imgSize - k)}) {
      SCOPED_TRACE(hex(start));
      Complex z = start;
      for (int step = 0; step < maxSteps && k != 512; ++step) {
        z = newtonStep(z);
        ASSERT_EQ(std::fabs(z.re), std::fabs(z.im));
        ASSERT_GE(distanceFromRoot(z), 1.0);
      }
      ASSERT_TRUE(colourIs(newton(start), black));
    }
  }
}

TEST(Newton, MiddleRowTakesRootOnesColourLeftOfMinusOne) {
  for (int px = 0; px < imgSize; ++px) {
    SCOPED_TRACE(::testing::Message() << "px = " << px);
    PixelColour expected = rootOne;
    if (px == 256) {
      expected = rootMinusOne;
    } else if (506 <= px && px <= 518) {
      expected = black;
    }
    EXPECT_TRUE(colourIs(newton(startPoint(px, 512)), expected));
  }
}

TEST(Newton, MiddleRowNeighboursOfMinusOneAndTheLastToConverge) {
  // Just left of -1: two steps to a point just below -1.
  Complex left = startPoint(255, 512);
  EXPECT_EQ(convergenceStep(left), 2);
  left = newtonStep(newtonStep(left));
  EXPECT_LT(left.re, -1.0);
  EXPECT_TRUE(sameBits(left.im, 0.0));

  // Just right of -1: the first step overshoots below -1.
  const Complex right = startPoint(257, 512);
  EXPECT_LT(newtonStep(right).re, -1.0);
  EXPECT_TRUE(colourIs(newton(right), rootOne));

  EXPECT_EQ(convergenceStep(startPoint(505, 512)), 37);
  EXPECT_EQ(convergenceStep(startPoint(506, 512)), 0);
}

TEST(RootColour, TruncatesBeforeTheOffsetAndWrapsModulo256) {
  // Near -1 off the axis 128 * Re acos is 402.x: 402 + 127 = 529 keeps its low byte, 17.
  EXPECT_TRUE(colourIs(rootColour({-1, 1e-8}), rootMinusOne));
  EXPECT_TRUE(colourIs(rootColour({-1, 0.0}), rootMinusOne));
  // Near +i 128 * Im acos is -112.8: truncated to -112 first, so Cr is 15, not 14.
  EXPECT_TRUE(colourIs(rootColour({1e-8, 1}), rootI));
  EXPECT_TRUE(colourIs(rootColour({1e-8, -1}), rootMinusI));
  // Below -1 on the axis the arc cosine is (+0, -0): root one's colour.
  EXPECT_TRUE(colourIs(rootColour({-1 - 0x1p-40, 0.0}), rootOne));
}

// Folds each colour into a 64-bit FNV-1a digest, the kind tag included.
struct Digest {
  std::uint64_t value = 0xcbf29ce484222325u;
  void add(std::uint8_t byte) { value = (value ^ byte) * 0x100000001b3u; }
  void add(const PixelColour& c) {
    add(static_cast<std::uint8_t>(c.index()));
    if (const auto* ycc = std::get_if<YCbCr>(&c)) {
      add(ycc->y), add(ycc->cb), add(ycc->cr);
    } else {
      const std::uint16_t grey = std::get<Gray16>(c).y;
      add(static_cast<std::uint8_t>(grey >> 8)), add(static_cast<std::uint8_t>(grey));
    }
  }
};

// The same digest from every compiler, optimisation level and machine shows that the arithmetic
// is the strict double arithmetic everywhere, to the last pixel.
TEST(WholeGrid, EveryColourMatchesTheReferenceRun) {
  Digest digest;
  std::map<int, int> pixelsByStep;
  std::map<std::string, int> pixelsByColour;
  for (int py = 0; py < imgSize; ++py) {
    for (int px = 0; px < imgSize; ++px) {
      const PixelColour c = newton(startPoint(px, py));
      digest.add(c);
      ++pixelsByColour[describe(c)];
      if (py % 8 == 0) {
        ++pixelsByStep[convergenceStep(startPoint(px, py))];
      }
    }
  }
  EXPECT_EQ(pixelsByColour.size(), 5u);
  for (const PixelColour& c : {rootOne, rootMinusOne, rootI, rootMinusI, black}) {
    EXPECT_GT(pixelsByColour[describe(c)], 0) << describe(c);
  }
  for (const auto& [colour, count] : pixelsByColour) {
    RecordProperty(colour, count);
  }
  EXPECT_EQ(pixelsByStep[1], 4) << "only the four roots converge after one step";
  std::ostringstream digestText;
  digestText << std::hex << digest.value;
  EXPECT_EQ(digestText.str(), "d84c444e1a6e77ba");
}

}  // namespace
