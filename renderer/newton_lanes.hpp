// Newton's iteration for a row of start points at once, several in the vector lanes of the
// machine. It gives every start point exactly the steps, the point reached and so the colour that
// newton gives it; newton stays the definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "newton.hpp"
#include "numbers/complex.hpp"
#include "system/memory.hpp"

// How busy the lanes were: lane-steps that advanced a start point, of all lane-steps run.
struct LaneUsage {
  std::uint64_t busyLaneSteps = 0;
  std::uint64_t laneSteps = 0;
};

// The working memory of iterateLanes for up to `capacity` start points at a time: one block from
// the platform's allocator, made once and used for every row.
struct LaneMemory {
  platform::OwnedBytes block;
  std::size_t capacity;
};
LaneMemory makeLaneMemory(std::size_t capacity);

// Runs every run's iteration to its end, one start point per lane, and sets colourIndices[k] to
// fixedColourOf(runs[k]) (run_colour.hpp), found in the lanes too. Adds to usage, when given, the
// lane-steps it ran. runs.size() must equal colourIndices.size() and not exceed memory.capacity.
void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices,
                  LaneMemory& memory, LaneUsage* usage = nullptr);

// The same with working memory made for this call alone.
void iterateLanes(std::span<PixelRun> runs, std::span<std::uint8_t> colourIndices,
                  LaneUsage* usage = nullptr);

// The vector unit that iterateLanes uses on this machine: its name and how many doubles it holds.
struct LaneUnit {
  const char* name;
  std::size_t lanes;
};
LaneUnit laneUnit();

// The vector units built into the program that this machine has, one bit each (Highway's target
// bits; 0 in a build without Highway).
std::int64_t laneTargets();

// For tests and benchmarks only: makes iterateLanes use the vector unit of the one bit given,
// or again the widest one for 0. The program never calls it and always takes the widest.
void chooseLaneTarget(std::int64_t target);

// For tests only: the convergence test as the lanes make it, on values of z^4 - 1. Sets passed[k]
// to whether tol > complexAbs(differences[k]).
void testLengthsInLanes(std::span<const platform::Complex> differences, std::span<bool> passed);
