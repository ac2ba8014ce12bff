// The pixel loops: one pixel after the other through newton, and in the vector lanes of each
// unit that this machine has, against the bound that the divider sets.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "divider_throughput.hpp"
#include "newton_lanes.hpp"
#include "render.hpp"

namespace {

using Row = std::array<PixelRun, imgSize>;
using RowIndices = std::array<std::uint8_t, imgSize>;

// iterateLanes leaves its results in the row it is given, so a row must be set up again before
// each run.
void startRow(Row& row, std::int32_t py) {
  for (std::int32_t px = 0; px < imgSize; ++px) {
    row[static_cast<std::size_t>(px)] = {{startCoordinate(px), startCoordinate(py)}, 0, false};
  }
}

LaneUsage imageUsage() {
  Row row;
  RowIndices indices;
  LaneMemory memory = makeLaneMemory(imgSize);
  LaneUsage usage;
  for (std::int32_t py = 0; py < imgSize; ++py) {
    startRow(row, py);
    iterateLanes(row, indices, memory, &usage);
  }
  return usage;
}

// Chooses the target just long enough to read its unit, then passes 0, so an earlier choice is
// lost. AVX2 with four lanes gives "AVX2x4".
std::string unitName(std::int64_t target) {
  chooseLaneTarget(target);
  const LaneUnit unit = laneUnit();
  chooseLaneTarget(0);
  return std::string(unit.name) + "x" + std::to_string(unit.lanes);
}

void pixelLoopsOneByOne(benchmark::State& state) {
  platform::Raster img = makeImage();
  for (auto _ : state) {
    renderPixelsOneByOne(img);
    benchmark::DoNotOptimize(img.pix.get());
  }
}

// Counters: the lanes, their utilisation (busy lane-steps of all lane-steps run), and the time
// against the bound: every busy lane-step at the divider's throughput for four divisions and one
// square root.
void reportLanes(benchmark::State& state) {
  // This call, the divider measurement and laneUnit below all work on the unit chosen at the
  // moment, so the caller must reset the target only after this function returns. They run after
  // the timed loop and do not count towards its time.
  const LaneUsage usage = imageUsage();
  const DividerThroughput divider = measureDividerThroughput(0.2);
  // Ten million busy lane-steps at 2 ns each give 0.02 s, shown as a bound_ms of 20. If ten
  // iterations then take 0.3 s, x_bound is 0.3 / (10 * 0.02) = 1.5.
  const double boundSeconds =
      static_cast<double>(usage.busyLaneSteps) * divider.secondsPerLaneGroup;
  state.counters["lanes"] = static_cast<double>(laneUnit().lanes);
  state.counters["utilisation"] =
      static_cast<double>(usage.busyLaneSteps) / static_cast<double>(usage.laneSteps);
  state.counters["bound_ms"] = boundSeconds * 1e3;
  // The time per iteration divided by the bound.
  state.counters["x_bound"] = benchmark::Counter(
      boundSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void pixelLoopsInLanes(benchmark::State& state, std::int64_t target) {
  chooseLaneTarget(target);
  platform::Raster img = makeImage();
  for (auto _ : state) {
    renderPixels(img);
    benchmark::DoNotOptimize(img.pix.get());
  }
  reportLanes(state);
  chooseLaneTarget(0);
}

// The lanes alone: no colouring, no stores.
void iterationInLanes(benchmark::State& state, std::int64_t target) {
  chooseLaneTarget(target);
  Row row;
  RowIndices indices;
  LaneMemory memory = makeLaneMemory(imgSize);
  for (auto _ : state) {
    for (std::int32_t py = 0; py < imgSize; ++py) {
      startRow(row, py);
      iterateLanes(row, indices, memory);
      benchmark::DoNotOptimize(row.data());
    }
  }
  reportLanes(state);
  chooseLaneTarget(0);
}

// The colouring and the stores of a whole image, from the points the lanes reached. In the
// program each row is coloured right after its iteration, from the cache; so here 64 rows of
// the picture, every 16th from row 8 on, small enough to stay in the cache, are coloured in
// turn into the rows of the raster, and the middle row, the one whose points need the arc
// cosine, into its own.
void colourAndStore(benchmark::State& state) {
  constexpr std::int32_t everyNth = 16;
  constexpr std::int32_t middle = imgSize / 2;
  std::vector<Row> rows(imgSize / everyNth + 1);
  std::vector<RowIndices> indices(rows.size());
  for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
    startRow(rows[k], static_cast<std::int32_t>(k) * everyNth + everyNth / 2);
    iterateLanes(rows[k], indices[k]);
  }
  startRow(rows.back(), middle);
  iterateLanes(rows.back(), indices.back());
  platform::Raster img = makeImage();
  std::vector<std::array<std::uint8_t, 4>> rgbaRow(imgSize);
  for (auto _ : state) {
    for (std::int32_t py = 0; py < imgSize; ++py) {
      const std::size_t k =
          py == middle ? rows.size() - 1 : static_cast<std::size_t>(py / everyNth);
      storeRowColours(img, py, rows[k], indices[k], rgbaRow);
    }
    benchmark::DoNotOptimize(img.pix.get());
  }
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(imgSize) * imgSize,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void dividerThroughput(benchmark::State& state, std::int64_t target) {
  chooseLaneTarget(target);
  DividerThroughput result{};
  for (auto _ : state) {
    // Each call doubles its passes until one run lasts at least 0.05 s, so the benchmark's own
    // time includes the shorter runs before it. The counters carry the result, that of the last
    // iteration.
    result = measureDividerThroughput(0.05);
  }
  state.counters["lanes"] = static_cast<double>(result.lanes);
  state.counters["ns_per_lane_group"] = result.secondsPerLaneGroup * 1e9;
  chooseLaneTarget(0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("PixelLoops/OneByOne", pixelLoopsOneByOne)
      ->Unit(benchmark::kMillisecond);
  // Takes the set bits one by one from the lowest: bits & -bits isolates it and bits &= bits - 1
  // clears it, so 0b1010 yields 2 and then 8.
  for (std::int64_t bits = laneTargets(); bits != 0; bits &= bits - 1) {
    const std::int64_t target = bits & -bits;
    const std::string unit = unitName(target);
    benchmark::RegisterBenchmark(("PixelLoops/Lanes/" + unit).c_str(), pixelLoopsInLanes, target)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Iteration/Lanes/" + unit).c_str(), iterationInLanes, target)
        ->Unit(benchmark::kMillisecond);
    // The iteration count is fixed because each call already times itself; five calls take at
    // least 0.25 s.
    benchmark::RegisterBenchmark(("DividerThroughput/" + unit).c_str(), dividerThroughput, target)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  benchmark::RegisterBenchmark("ColourAndStore", colourAndStore)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
