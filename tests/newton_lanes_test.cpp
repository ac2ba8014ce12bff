// The lane iteration against newton, on every vector unit built in that this machine has.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.hpp"
#include "newton.hpp"
#include "newton_lanes.hpp"
#include "render.hpp"
#include "run_colour.hpp"

using platform::Complex;
using platform::PixelColour;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double maxFinite = std::numeric_limits<double>::max();

// The lanes' run from `start` and the colour index they gave it against newton's.
::testing::AssertionResult sameRun(const PixelRun& lanes, std::uint8_t index, Complex start) {
  const PixelRun expected = runNewton(start);
  const PixelColour colour = newton(start);
  const bool sameColour = index == fixedColourOf(lanes) && runColour(lanes, index) == colour;
  if (lanes.steps == expected.steps && lanes.converged == expected.converged &&
      sameComplex(lanes.z, expected.z) && sameColour) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "start " << hex(start) << ": lanes ran " << int{lanes.steps} << " steps to "
         << hex(lanes.z) << (lanes.converged ? ", converged" : "") << ", colour index "
         << int{index} << "; newton ran " << int{expected.steps} << " steps to " << hex(expected.z)
         << (expected.converged ? ", converged" : "") << (sameColour ? "" : "; colours differ");
}

// iterateLanes on the runs; returns the colour indices it gives them.
std::vector<std::uint8_t> iterate(std::span<PixelRun> runs, LaneUsage* usage = nullptr) {
  std::vector<std::uint8_t> indices(runs.size());
  iterateLanes(runs, indices, usage);
  return indices;
}

std::vector<std::int64_t> targetsToTest() {
  std::vector<std::int64_t> targets;
  for (std::int64_t bits = laneTargets(); bits != 0; bits &= bits - 1) {
    targets.push_back(bits & -bits);
  }
  if (targets.empty()) {
    targets.push_back(0);  // a build without vector units: the one way there is
  }
  return targets;
}

class Lanes : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override { chooseLaneTarget(GetParam()); }
  void TearDown() override { chooseLaneTarget(0); }
};

TEST_P(Lanes, EveryStartPointOfThePictureEndsAsInNewton) {
  std::array<PixelRun, imgSize> row;
  LaneUsage usage;
  std::uint64_t steps = 0;
  int failures = 0;
  for (int py = 0; py < imgSize; ++py) {
    for (int px = 0; px < imgSize; ++px) {
      row[px] = {{startCoordinate(px), startCoordinate(py)}, 0, false};
    }
    const std::vector<std::uint8_t> indices = iterate(row, &usage);
    for (int px = 0; px < imgSize && failures < 10; ++px) {
      const auto result = sameRun(row[px], indices[px], {startCoordinate(px), startCoordinate(py)});
      EXPECT_TRUE(result) << "pixel " << px << ", " << py;
      failures += result ? 0 : 1;
      steps += row[px].steps;
    }
  }
  ASSERT_EQ(failures, 0);
  EXPECT_EQ(usage.busyLaneSteps, steps);
  EXPECT_EQ(usage.laneSteps % laneUnit().lanes, 0u);
  EXPECT_GE(usage.laneSteps, usage.busyLaneSteps);
  RecordProperty("lanes", std::to_string(laneUnit().lanes));
  RecordProperty("utilisation",
                 std::to_string(static_cast<double>(usage.busyLaneSteps) / usage.laneSteps));
}

// Start points that reach the special cases of the division and the length in their first steps,
// or the signs of zero that the fast path must keep; each runs beside ordinary ones in the same
// vector, and alone, where the fast path takes its steps whenever its operands allow.
const Complex specialStarts[] = {
    {0.0, 0.0},              // z^3 = 0: q = (+Inf, +Inf), then Inf and NaN
    {-0.0, -0.0},            // the other signs of zero
    {0x1p-400, 0x1p-400},    // z^3 underflows to 0
    {0x1p-1074, 0.0},        // the smallest subnormal
    {0x1p-83, 0.0},          // z^3 = 2^-249: small, but the general steps alone, to about 2^247;
    {0x1p-84, 0.0},          // z^3 = 2^-252: the masks
    {0x1p83, 0.0},           // z^3 = 2^249: large, but the general steps alone;
    {0x1p83, -0x1p83},       // z^3 = -2^250 - 2^250 i: the masks
    {1e200, -1e200},         // z^2 overflows: infinite z^3, q = (+0, +0)
    {maxFinite, maxFinite},  // every product overflows
    {1e200, 1e-300},         // z^3 = (+Inf, +Inf): the infinite divisor gives (+0, +0)
    {inf, 0.0},              // an infinite start point
    {-inf, inf},             // both parts infinite
    {nan, 1.0},              // a NaN start point
    {1.0, nan},              //
    {nan, inf},              // a NaN beside an infinity counts as infinite
    {1.0, 0.0},              // a root: z^4 - 1 = 0, the length's zero case
    {-1.0, 0.0},             //
    {0.0, -1.0},             //
    {0.5, 0.5},              // on a diagonal: the division's tie branch in every step
    {-2.0, 2.0},             //
    {-7.0 / 256, 0.0},       // converges only in the 37th step
    {-6.0 / 256, 0.0},       // still fails after the 37th
    {-0.0, 1.0},             // roots with a -0 real part: from -0 - 1i, w = z - 1/z^3 is
    {-0.0, -1.0},            // -0 + 0i, and w / 4 is +0 + 0i, so the point reached keeps -0
};

TEST_P(Lanes, SpecialOperandsBesideOrdinaryOnesEndAsInNewton) {
  // Every special start point in every lane position, among ordinary points that converge at
  // other steps, so that lanes are refilled while the special ones run.
  const int count = std::size(specialStarts);
  for (int shift = 0; shift < 8; ++shift) {
    std::vector<PixelRun> runs;
    for (int k = 0; k < count; ++k) {
      for (int filler = 0; filler < shift; ++filler) {
        runs.push_back({{0.3 + 0.1 * filler, -0.7 + 0.05 * k}, 0, false});
      }
      runs.push_back({specialStarts[k], 0, false});
    }
    std::vector<Complex> starts;
    for (const PixelRun& run : runs) {
      starts.push_back(run.z);
    }
    const std::vector<std::uint8_t> indices = iterate(runs);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      EXPECT_TRUE(sameRun(runs[k], indices[k], starts[k])) << "shift " << shift << ", run " << k;
    }
  }
}

TEST_P(Lanes, EachSpecialOperandAloneEndsAsInNewton) {
  // The other lanes idle on an ordinary point, so the start point's own steps decide whether
  // the step takes the general steps alone or the masks too.
  for (const Complex start : specialStarts) {
    PixelRun run[] = {{start, 0, false}};
    const std::vector<std::uint8_t> indices = iterate(run);
    EXPECT_TRUE(sameRun(run[0], indices[0], start));
  }
}

TEST_P(Lanes, FewerStartPointsThanLanes) {
  for (std::size_t count : {0, 1, 3}) {
    std::vector<PixelRun> runs;
    for (std::size_t k = 0; k < count; ++k) {
      runs.push_back({specialStarts[k + 18], 0, false});
    }
    const std::vector<std::uint8_t> indices = iterate(runs);
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_TRUE(sameRun(runs[k], indices[k], specialStarts[k + 18]))
          << count << " runs, run " << k;
    }
  }
}

// The convergence test of the lanes decides from the squared length except within a margin
// around tol, where it takes the length itself: its answers must be complexAbs's, most of all at
// lengths within a few units in the last place of tol, and next to the margin's edges.
::testing::AssertionResult lanesTestAsComplexAbs(const std::vector<Complex>& differences) {
  const auto passed = std::make_unique<bool[]>(differences.size());
  testLengthsInLanes(differences, {passed.get(), differences.size()});
  for (std::size_t k = 0; k < differences.size(); ++k) {
    const bool expected = tol > platform::complexAbs(differences[k]);
    if (passed[k] != expected) {
      return ::testing::AssertionFailure() << "z^4 - 1 = " << hex(differences[k]) << " of length "
                                           << hex(platform::complexAbs(differences[k]))
                                           << ": lanes say " << (passed[k] ? "passes" : "fails");
    }
  }
  return ::testing::AssertionSuccess();
}

// The differences beside `re` whose length is exactly tol, or next to it: the imaginary parts
// within 64 units in the last place of the one that would make it so exactly, with every sign.
std::vector<Complex> aroundTol(double re) {
  std::vector<Complex> differences;
  double im = std::sqrt(tol * tol - re * re);
  for (int k = 0; k < 64; ++k) {
    im = std::nextafter(im, 0.0);
  }
  for (int k = 0; k < 128; ++k, im = std::nextafter(im, 1.0)) {
    for (const Complex signs : {Complex{1, 1}, Complex{-1, 1}, Complex{1, -1}, Complex{-1, -1}}) {
      differences.push_back({signs.re * re, signs.im * im});
      differences.push_back({signs.im * im, signs.re * re});
    }
  }
  return differences;
}

TEST_P(Lanes, LengthsAtJustUnderAndJustOverTolDecideAsComplexAbs) {
  // From a real part of 0, which gives the differences on both axes, to 0.95 tol.
  for (const double share : {0.0, 0.3, 0.6, 0.7071067811865476, 0.95}) {
    SCOPED_TRACE(::testing::Message() << "real part " << share << " tol");
    const std::vector<Complex> differences = aroundTol(share * tol);
    // The table holds lengths exactly at tol, and one unit in the last place under and over it.
    const auto lengthIs = [&](auto relation) {
      return std::ranges::any_of(differences,
                                 [&](Complex v) { return relation(platform::complexAbs(v), tol); });
    };
    EXPECT_TRUE(lengthIs(std::equal_to<>()));
    EXPECT_TRUE(lengthIs([](double e, double t) { return e == std::nextafter(t, 0.0); }));
    EXPECT_TRUE(lengthIs([](double e, double t) { return e == std::nextafter(t, 1.0); }));
    EXPECT_TRUE(lanesTestAsComplexAbs(differences));
  }
}

TEST_P(Lanes, LengthsAroundTheEdgesOfTheMarginDecideAsComplexAbs) {
  // Lengths tol (1 + k 2^-52) on a ring of directions, and the same next to the edges of the
  // margin, tol^2 (1 -+ 2^-40), where the squared length decides alone.
  std::vector<Complex> differences;
  for (int direction = 0; direction < 256; ++direction) {
    const double angle = direction * 0x1.921fb54442d18p+1 / 128;
    for (const double scale : {1.0, std::sqrt(1.0 - 0x1p-40), std::sqrt(1.0 + 0x1p-40)}) {
      for (int k = -40; k <= 40; ++k) {
        const double length = tol * scale * (1.0 + k * 0x1p-52);
        differences.push_back({length * std::cos(angle), length * std::sin(angle)});
      }
    }
  }
  EXPECT_TRUE(lanesTestAsComplexAbs(differences));
}

TEST_P(Lanes, SpecialLengthsDecideAsComplexAbs) {
  EXPECT_TRUE(lanesTestAsComplexAbs({
      {0.0, 0.0},       {-0.0, -0.0},
      {0x1p-1074, 0.0}, {0x1p-1074, 0x1p-1074},  // far under tol
      {tol, 0x1p-1074}, {0x1p-540, tol},
      {-tol, 0x1p-540},  // a subnormal square beside tol^2
      {0x1p600, 0.0},   {maxFinite, maxFinite},
      {1e-300, 1e300},  // squares overflow
      {inf, 0.0},       {-inf, nan},
      {nan, inf},       {nan, 0.0},
      {0.0, nan},       {nan, nan},
      {1.0, 0.0},       {2e-6, 0.0},
      {5e-7, 5e-7},
  }));
}

TEST(RenderPixels, StoresTheSameBytesAsNewtonOneByOne) {
  platform::Raster lanes = makeImage();
  platform::Raster oneByOne = makeImage();
  renderPixels(lanes);
  renderPixelsOneByOne(oneByOne);
  const std::size_t bytes = static_cast<std::size_t>(lanes.rowBytes) * imgSize;
  EXPECT_TRUE(std::equal(lanes.pix.get(), lanes.pix.get() + bytes, oneByOne.pix.get()));
}

INSTANTIATE_TEST_SUITE_P(VectorUnits, Lanes, ::testing::ValuesIn(targetsToTest()),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           chooseLaneTarget(info.param);
                           std::string name = laneUnit().name;
                           chooseLaneTarget(0);
                           std::ranges::replace_if(
                               name, [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
