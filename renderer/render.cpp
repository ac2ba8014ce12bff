#include "render.hpp"

#include "newton.hpp"

double startCoordinate(std::int32_t k) {
  return static_cast<double>(k) / static_cast<double>(imgSize) * planeSpan + planeMin;
}

platform::Raster makeImage() { return platform::makeRaster({0, 0, imgSize, imgSize}); }

void renderPixels(platform::Raster& img) {
  for (std::int32_t py = 0; py < imgSize; ++py) {
    const double y = startCoordinate(py);
    for (std::int32_t px = 0; px < imgSize; ++px) {
      const double x = startCoordinate(px);
      platform::storePixel(img, px, py, newton({x, y}));
    }
  }
}
