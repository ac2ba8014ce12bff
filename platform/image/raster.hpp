// An RGBA raster of 8-bit components, and the operations that know a pixel's byte layout.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "image/pixel_colour.hpp"
#include "system/memory.hpp"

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

namespace detail {

struct Rgba16 {
  std::int32_t r, g, b, a;
};

inline std::int32_t clampTo16Bits(std::int32_t v) { return std::clamp(v, 0, 0xffff); }

// Full-range BT.601 with 16.16 fixed-point coefficients; >> on a negative value rounds down.
inline Rgba16 toRgba16(YCbCr c) {
  const std::int32_t yy = std::int32_t{c.y} * 0x10100;
  const std::int32_t cb = std::int32_t{c.cb} - 128;
  const std::int32_t cr = std::int32_t{c.cr} - 128;
  return {clampTo16Bits((yy + 91881 * cr) >> 8), clampTo16Bits((yy - 22554 * cb - 46802 * cr) >> 8),
          clampTo16Bits((yy + 116130 * cb) >> 8), 0xffff};
}

inline Rgba16 toRgba16(Gray16 c) {
  const std::int32_t y = c.y;
  return {y, y, y, 0xffff};
}

inline std::uint8_t highByte(std::int32_t v16) { return static_cast<std::uint8_t>(v16 >> 8); }

}  // namespace detail

// The colour as 8-bit R, G, B, A: the high bytes of its 16-bit RGBA form. Inline, like
// storePixel, because the pixel loops call it a million times per image.
inline std::array<std::uint8_t, 4> colourToRgba(const PixelColour& colour) {
  const YCbCr* ycbcr = std::get_if<YCbCr>(&colour);
  const detail::Rgba16 c =
      ycbcr != nullptr ? detail::toRgba16(*ycbcr) : detail::toRgba16(*std::get_if<Gray16>(&colour));
  return {detail::highByte(c.r), detail::highByte(c.g), detail::highByte(c.b),
          detail::highByte(c.a)};
}

// Writes the pixels of row y from column x on, rightwards, each given as its bytes R, G, B, A in
// that order; the pixels outside the raster's bounds are ignored.
void storeRgbaRun(Raster& img, std::int32_t x, std::int32_t y,
                  std::span<const std::array<std::uint8_t, 4>> pixels);

// Writes the colour at (x, y) as its bytes R, G, B, A; a point outside the raster's bounds is
// ignored.
inline void storePixel(Raster& img, std::int32_t x, std::int32_t y, const PixelColour& colour) {
  const Rect& r = img.bounds;
  if (x < r.minX || x >= r.maxX || y < r.minY || y >= r.maxY) {
    return;
  }
  const std::int32_t offset = (y - r.minY) * img.rowBytes + (x - r.minX) * pixelBytes;
  std::ranges::copy(colourToRgba(colour), img.pix.get() + offset);
}

}  // namespace platform
