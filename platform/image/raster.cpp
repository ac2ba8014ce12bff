/*
 * Allocates zeroed rasters, hands out their rows and copies pixel runs into them. Bounds need not
 * start at 0, so storage positions come from subtracting minY and minX. Reading a row asserts its
 * index, whereas storing a run clips it to the bounds.
 */
#include "image/raster.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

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

void storeRgbaRun(Raster& img, std::int32_t x, std::int32_t y,
                  std::span<const std::array<std::uint8_t, 4>> pixels) {
  static_assert(sizeof(pixels[0]) == pixelBytes, "the pixels' bytes lie one after the other");
  const Rect& r = img.bounds;
  if (y < r.minY || y >= r.maxY) {
    return;
  }
  // The columns of the run inside the bounds, as 64-bit numbers: x + size may pass 2^31.
  const std::int64_t first = std::max<std::int64_t>(x, r.minX);
  const std::int64_t end = std::min<std::int64_t>(std::int64_t{x} + std::ssize(pixels), r.maxX);
  // Holds for an empty run or one wholly beside the bounds; a negative count would become a huge
  // size_t in memcpy.
  if (first >= end) {
    return;
  }
  const std::int64_t offset =
      std::int64_t{y - r.minY} * img.rowBytes + (first - r.minX) * pixelBytes;
  // With minX 10, maxX 20 and five pixels from x = 7, first is 10 and end 12: three source pixels
  // are skipped and 8 bytes copied.
  std::memcpy(img.pix.get() + offset, pixels.data() + (first - x),
              static_cast<std::size_t>(end - first) * pixelBytes);
}

}  // namespace platform
