/*
 * Allocates rasters and stores colours in them as four bytes per pixel. A colour first becomes
 * 16-bit RGBA, then keeps the high byte of each component, and is written at an offset counted
 * from the corner of the bounds. Rows are read back as views into the raster's memory, so a span
 * must not outlive its raster.
 */
#include "raster.hpp"

#include <algorithm>
#include <cassert>
#include <type_traits>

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

namespace {

struct Rgba16 {
  std::int32_t r, g, b, a;
};

std::int32_t clampTo16Bits(std::int32_t v) { return std::clamp(v, 0, 0xffff); }

// Full-range BT.601 with 16.16 fixed-point coefficients; >> on a negative value rounds down.
Rgba16 toRgba16(YCbCr c) {
  // The factor 0x10100 widens luma to 16 bits once shifted right by 8: 255 gives 0xffff, so white
  // stays exact.
  const std::int32_t yy = std::int32_t{c.y} * 0x10100;
  const std::int32_t cb = std::int32_t{c.cb} - 128;
  const std::int32_t cr = std::int32_t{c.cr} - 128;
  // Strong chroma leaves the range: y 255 with cr 255 gives 111116 for red, clamped to 65535.
  return {clampTo16Bits((yy + 91881 * cr) >> 8), clampTo16Bits((yy - 22554 * cb - 46802 * cr) >> 8),
          clampTo16Bits((yy + 116130 * cb) >> 8), 0xffff};
}

Rgba16 toRgba16(Gray16 c) {
  const std::int32_t y = c.y;
  return {y, y, y, 0xffff};
}

std::uint8_t highByte(std::int32_t v16) { return static_cast<std::uint8_t>(v16 >> 8); }

}  // namespace

std::array<std::uint8_t, 4> colourToRgba(PixelColour colour) {
  const Rgba16 c = std::visit([](auto kind) { return toRgba16(kind); }, colour);
  return {highByte(c.r), highByte(c.g), highByte(c.b), highByte(c.a)};
}

void storePixel(Raster& img, std::int32_t x, std::int32_t y, PixelColour colour) {
  const Rect& r = img.bounds;
  if (x < r.minX || x >= r.maxX || y < r.minY || y >= r.maxY) {
    return;
  }
  // With minX 10, minY 20 and rowBytes 20, the point (12, 21) lands at 20 + 8 = 28.
  const std::int32_t offset = (y - r.minY) * img.rowBytes + (x - r.minX) * pixelBytes;
  std::ranges::copy(colourToRgba(colour), img.pix.get() + offset);
}

}  // namespace platform
