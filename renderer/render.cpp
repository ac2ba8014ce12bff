/*
 * Samples a square of the complex plane one row at a time and stores a colour for each start point
 * in a raster the caller has made. renderPixels fills a row of runs, lets iterateLanes advance
 * them in place and give each a colour index, then passes both to storeRowColours, which forms the
 * row's bytes. renderPixelsOneByOne shares only the start coordinates with that path and takes its
 * colours from newton.
 */
#include "render.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "newton.hpp"
#include "newton_lanes.hpp"
#include "run_colour.hpp"
#include "system/memory.hpp"

// k = 0 gives -2, k = 512 gives 0 and k = 1023 gives 1.99609375, so the far edge at 2 is not
// sampled.
double startCoordinate(std::int32_t k) {
  return static_cast<double>(k) / static_cast<double>(imgSize) * planeSpan + planeMin;
}

void storeRowColours(platform::Raster& img, std::int32_t py, std::span<const PixelRun> row,
                     std::span<const std::uint8_t> colourIndices,
                     std::span<std::array<std::uint8_t, 4>> rgbaRow) {
  // The bytes of the fixed colours, converted once.
  static const auto fixedRgba = [] {
    std::array<std::array<std::uint8_t, 4>, fixedColourCount> rgba{};
    std::ranges::transform(fixedColours(), rgba.begin(), platform::colourToRgba);
    return rgba;
  }();
  for (std::size_t px = 0; px < row.size(); ++px) {
    // onRealAxis equals fixedColourCount, one past the table's end, so it must be ruled out before
    // the lookup.
    const std::size_t fixed = colourIndices[px];
    rgbaRow[px] =
        fixed != onRealAxis ? fixedRgba[fixed] : platform::colourToRgba(rootColour(row[px].z));
  }
  platform::storeRgbaRun(img, 0, py, rgbaRow.first(row.size()));
}

platform::Raster makeImage() { return platform::makeRaster({0, 0, imgSize, imgSize}); }

void renderPixels(platform::Raster& img) {
  // One row's start points, iterated in the vector lanes, then stored from left to right. The row
  // and the lanes' working memory are allocated once for the whole loop, off the stack.
  const platform::OwnedArray<PixelRun> rowRuns = platform::allocateArray<PixelRun>(imgSize);
  const platform::OwnedArray<std::uint8_t> rowIndices =
      platform::allocateArray<std::uint8_t>(imgSize);
  const std::span<PixelRun> row(rowRuns.get(), imgSize);
  const std::span<std::uint8_t> colourIndices(rowIndices.get(), imgSize);
  const platform::OwnedArray<std::array<std::uint8_t, 4>> rowRgba =
      platform::allocateArray<std::array<std::uint8_t, 4>>(imgSize);
  const std::span<std::array<std::uint8_t, 4>> rgbaRow(rowRgba.get(), imgSize);
  LaneMemory laneMemory = makeLaneMemory(imgSize);
  for (std::int32_t py = 0; py < imgSize; ++py) {
    const double y = startCoordinate(py);
    for (std::int32_t px = 0; px < imgSize; ++px) {
      const double x = startCoordinate(px);
      // Each row needs fresh runs, since iterateLanes leaves the point reached in z, where the
      // start point was.
      row[static_cast<std::size_t>(px)] = {{x, y}, 0, false};
    }
    iterateLanes(row, colourIndices, laneMemory);
    storeRowColours(img, py, row, colourIndices, rgbaRow);
  }
}

void renderPixelsOneByOne(platform::Raster& img) {
  for (std::int32_t py = 0; py < imgSize; ++py) {
    const double y = startCoordinate(py);
    for (std::int32_t px = 0; px < imgSize; ++px) {
      const double x = startCoordinate(px);
      platform::storePixel(img, px, py, newton({x, y}));
    }
  }
}
