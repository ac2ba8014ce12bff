#include "render.hpp"

#include <span>

#include "memory.hpp"
#include "newton.hpp"
#include "newton_lanes.hpp"

double startCoordinate(std::int32_t k) {
  return static_cast<double>(k) / static_cast<double>(imgSize) * planeSpan + planeMin;
}

void storeRunColour(platform::Raster& img, std::int32_t px, std::int32_t py, const PixelRun& run) {
  if (const platform::PixelColour* fixed = fixedRunColour(run)) {
    platform::storePixel(img, px, py, *fixed);
  } else {
    platform::storePixel(img, px, py, rootColour(run.z));
  }
}

platform::Raster makeImage() { return platform::makeRaster({0, 0, imgSize, imgSize}); }

void renderPixels(platform::Raster& img) {
  // One row's start points, iterated in the vector lanes, then stored from left to right. The row
  // and the lanes' working memory are allocated once for the whole loop, off the stack.
  const platform::OwnedBytes rowBlock = platform::allocateBytes(sizeof(PixelRun) * imgSize);
  const std::span row(reinterpret_cast<PixelRun*>(rowBlock.get()), imgSize);
  LaneMemory laneMemory = makeLaneMemory(imgSize);
  for (std::int32_t py = 0; py < imgSize; ++py) {
    const double y = startCoordinate(py);
    for (std::int32_t px = 0; px < imgSize; ++px) {
      const double x = startCoordinate(px);
      row[static_cast<std::size_t>(px)] = {{x, y}, 0, false};
    }
    iterateLanes(row, laneMemory);
    for (std::int32_t px = 0; px < imgSize; ++px) {
      storeRunColour(img, px, py, row[static_cast<std::size_t>(px)]);
    }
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
