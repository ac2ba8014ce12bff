// An RGBA raster of 8-bit components, and the one operation that knows a pixel's byte layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "memory.hpp"
#include "pixel_colour.hpp"

namespace platform {

// Columns minX <= x < maxX, rows minY <= y < maxY.
struct Rect {
  std::int32_t minX;
  std::int32_t minY;
  std::int32_t maxX;
  std::int32_t maxY;
};

inline constexpr std::int32_t pixelBytes = 4;

struct Raster {
  OwnedBytes pix;  // rowBytes * height bytes, rows top first, each pixel R, G, B, A
  std::int32_t rowBytes;
  Rect bounds;
};

// A raster covering bounds with every byte zero. Ends the process if the memory cannot be had.
Raster makeRaster(Rect bounds);

std::int32_t rasterWidth(const Raster& img);
std::int32_t rasterHeight(const Raster& img);

// The bytes of one row, counted from bounds.minY.
std::span<const std::uint8_t> rasterRow(const Raster& img, std::int32_t row);

// The colour as 8-bit R, G, B, A: the high bytes of its 16-bit RGBA form.
std::array<std::uint8_t, 4> colourToRgba(PixelColour colour);

// Writes the colour at (x, y); a point outside the raster's bounds is ignored.
void storePixel(Raster& img, std::int32_t x, std::int32_t y, PixelColour colour);

}  // namespace platform
