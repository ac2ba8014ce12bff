#include "image/raster.hpp"

#include <cassert>

namespace platform {

Raster makeRaster(Rect bounds) {
  assert(bounds.minX <= bounds.maxX && bounds.minY <= bounds.maxY);
  const std::int32_t rowBytes = (bounds.maxX - bounds.minX) * pixelBytes;
  const auto height = static_cast<std::size_t>(bounds.maxY - bounds.minY);
  return Raster{allocateBytes(static_cast<std::size_t>(rowBytes) * height), rowBytes, bounds};
}

std::int32_t rasterWidth(const Raster& img) { return img.bounds.maxX - img.bounds.minX; }
std::int32_t rasterHeight(const Raster& img) { return img.bounds.maxY - img.bounds.minY; }

std::span<const std::uint8_t> rasterRow(const Raster& img, std::int32_t row) {
  assert(0 <= row && row < rasterHeight(img));
  const auto width = static_cast<std::size_t>(rasterWidth(img) * pixelBytes);
  return {img.pix.get() + static_cast<std::size_t>(row) * img.rowBytes, width};
}

}  // namespace platform
