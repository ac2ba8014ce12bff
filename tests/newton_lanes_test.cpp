// The lane iteration against newton, on every vector unit built in that this machine has.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.hpp"
#include "newton.hpp"
#include "newton_lanes.hpp"
#include "render.hpp"

using platform::Complex;
using platform::PixelColour;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double maxFinite = std::numeric_limits<double>::max();

// newton's loop step by step, keeping what the lanes report.
PixelRun oneByOne(Complex z) {
  PixelRun run{z, 0, false};
  while (run.steps < maxSteps && !run.converged) {
    run.z = newtonStep(run.z);
    ++run.steps;
    run.converged = tol > distanceFromRoot(run.z);
  }
  return run;
}

::testing::AssertionResult sameRun(const PixelRun& lanes, Complex start) {
  const PixelRun expected = oneByOne(start);
  const PixelColour colour = newton(start);
  if (lanes.steps == expected.steps && lanes.converged == expected.converged &&
      sameComplex(lanes.z, expected.z) && runColour(lanes) == colour) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "start " << hex(start) << ": lanes ran " << int{lanes.steps} << " steps to "
         << hex(lanes.z) << (lanes.converged ? ", converged" : "") << "; newton ran "
         << int{expected.steps} << " steps to " << hex(expected.z)
         << (expected.converged ? ", converged" : "")
         << (runColour(lanes) == colour ? "" : "; colours differ");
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
    iterateLanes(row, &usage);
    for (int px = 0; px < imgSize && failures < 10; ++px) {
      const auto result = sameRun(row[px], {startCoordinate(px), startCoordinate(py)});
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
    iterateLanes(runs);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      EXPECT_TRUE(sameRun(runs[k], starts[k])) << "shift " << shift << ", run " << k;
    }
  }
}

TEST_P(Lanes, EachSpecialOperandAloneEndsAsInNewton) {
  // The other lanes idle on an ordinary point, so the start point's own steps decide whether
  // the step takes the general steps alone or the masks too.
  for (const Complex start : specialStarts) {
    PixelRun run[] = {{start, 0, false}};
    iterateLanes(run);
    EXPECT_TRUE(sameRun(run[0], start));
  }
}

TEST_P(Lanes, FewerStartPointsThanLanes) {
  for (std::size_t count : {0, 1, 3}) {
    std::vector<PixelRun> runs;
    for (std::size_t k = 0; k < count; ++k) {
      runs.push_back({specialStarts[k + 14], 0, false});
    }
    iterateLanes(runs);
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_TRUE(sameRun(runs[k], specialStarts[k + 14])) << count << " runs, run " << k;
    }
  }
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
