// iterateLanes for processors without Highway's lane code here (any but x86): one start point
// after the other, through newton's own step and test.
#include "newton.hpp"
#include "newton_lanes.hpp"
#include "run_colour.hpp"

// Iterates a row of start points in a plain loop, one run finished and coloured before the next,
// so it needs no working memory and the block stays null.
LaneMemory makeLaneMemory(std::size_t capacity) { return {nullptr, capacity}; }

void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices, LaneMemory&,
                  LaneUsage* usage) {
  for (std::size_t k = 0; k < runs.size(); ++k) {
    // Only z is read as input; the whole run is overwritten before its colour is taken.
    runs[k] = runNewton(runs[k].z);
    colourIndices[k] = static_cast<std::uint8_t>(fixedColourOf(runs[k]));
    if (usage != nullptr) {
      // One lane never idles, so a run of 7 steps adds 7 to both counts.
      usage->busyLaneSteps += runs[k].steps;
      usage->laneSteps += runs[k].steps;
    }
  }
}

void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices,
                  LaneUsage* usage) {
  LaneMemory memory = makeLaneMemory(runs.size());
  iterateLanes(runs, colourIndices, memory, usage);
}

LaneUnit laneUnit() { return {"one by one", 1}; }

std::int64_t laneTargets() { return 0; }

void chooseLaneTarget(std::int64_t) {}

void testLengthsInLanes(std::span<const platform::Complex> differences, std::span<bool> passed) {
  for (std::size_t k = 0; k < differences.size(); ++k) {
    // Strict comparison: a length equal to tol fails, as does NaN.
    passed[k] = tol > platform::complexAbs(differences[k]);
  }
}
