// How fast the machine's vector unit divides and takes square roots: the bound on the pixel loops,
// whose every lane-step needs four divisions and one square root.
#pragma once

#include <cstddef>
#include <cstdint>

struct DividerThroughput {
  double secondsPerLaneGroup;  // one group: four divisions and one square root, per lane
  std::size_t lanes;
};

// Runs groups of four divisions and one square root in independent chains, enough to keep the
// unit busy, on the vector unit that iterateLanes uses now, for about the given time.
DividerThroughput measureDividerThroughput(double seconds);
