// Independent chains of IEEE divisions and square roots, compiled for each of Highway's targets
// like the lane kernel, so that each vector unit is measured at its own width.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "divider_throughput.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "divider_throughput.hpp"
#include "newton_lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace divider {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Two groups per pass: eight division chains and two square-root chains, each dependent only on
// itself. The divisor keeps the quotients normal for 2^20 passes and more; the square roots
// tend to 2 and stay there.
double RunGroups(std::size_t passes) {
  const hn::ScalableTag<double> d;
  const auto divisor = hn::Set(d, 1.0 + 0x1p-20);
  const auto two = hn::Set(d, 2.0);
  auto a0 = hn::Set(d, 1.0), a1 = hn::Set(d, 1.1), a2 = hn::Set(d, 1.2), a3 = hn::Set(d, 1.3);
  auto a4 = hn::Set(d, 1.4), a5 = hn::Set(d, 1.5), a6 = hn::Set(d, 1.6), a7 = hn::Set(d, 1.7);
  auto s0 = hn::Set(d, 3.0), s1 = hn::Set(d, 5.0);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    a0 = hn::Div(a0, divisor);
    a1 = hn::Div(a1, divisor);
    a2 = hn::Div(a2, divisor);
    a3 = hn::Div(a3, divisor);
    s0 = hn::Sqrt(hn::Add(s0, two));
    a4 = hn::Div(a4, divisor);
    a5 = hn::Div(a5, divisor);
    a6 = hn::Div(a6, divisor);
    a7 = hn::Div(a7, divisor);
    s1 = hn::Sqrt(hn::Add(s1, two));
  }
  const auto sum = hn::Add(hn::Add(hn::Add(a0, a1), hn::Add(a2, a3)),
                           hn::Add(hn::Add(hn::Add(a4, a5), hn::Add(a6, a7)), hn::Add(s0, s1)));
  return hn::GetLane(hn::SumOfLanes(d, sum));
}

std::size_t LaneCount() { return hn::Lanes(hn::ScalableTag<double>()); }

}  // namespace HWY_NAMESPACE
}  // namespace divider
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace divider {
HWY_EXPORT(RunGroups);
HWY_EXPORT(LaneCount);
}  // namespace divider

namespace {

// The Highway target of the vector unit that iterateLanes uses now: the lane code picks its unit
// itself, this benchmark through Highway's dispatch.
std::int64_t currentLaneTarget() {
  const std::string name = laneUnit().name;
  for (std::int64_t bits = laneTargets(); bits != 0; bits &= bits - 1) {
    const std::int64_t bit = bits & -bits;
    if (name == hwy::TargetName(bit)) {
      return bit;
    }
  }
  return 0;
}

}  // namespace

DividerThroughput measureDividerThroughput(double seconds) {
  using namespace divider;
  using Clock = std::chrono::steady_clock;
  hwy::SetSupportedTargetsForTest(currentLaneTarget());
  volatile double sink = HWY_DYNAMIC_DISPATCH(RunGroups)(1000);  // warm up, and choose the unit
  std::size_t passes = 1 << 16;
  for (;;) {
    const Clock::time_point start = Clock::now();
    sink = sink + HWY_DYNAMIC_DISPATCH(RunGroups)(passes);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t lanes = HWY_DYNAMIC_DISPATCH(LaneCount)();
    if (elapsed >= seconds) {
      hwy::SetSupportedTargetsForTest(0);
      return {elapsed / (static_cast<double>(passes) * 2.0 * static_cast<double>(lanes)), lanes};
    }
    passes *= 2;
  }
}

#endif  // HWY_ONCE
