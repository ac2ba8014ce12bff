// The picture: the square from -2 - 2i to 2 + 2i sampled at imgSize x imgSize start points.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "image/raster.hpp"
#include "newton.hpp"

inline constexpr std::int32_t imgSize = 1024;
inline constexpr double planeSpan = 4.0;
inline constexpr double planeMin = -2.0;

// k / 1024 * 4 - 2, each step exact: k / 256 - 2, the top-left corner of pixel k's cell.
double startCoordinate(std::int32_t k);

// A zero-filled imgSize x imgSize raster.
platform::Raster makeImage();

// storePixel(img, px, py, runColour(row[px], colourIndices[px])) for every px of row py from 0
// on, where colourIndices[px] is fixedColourOf(row[px]) (run_colour.hpp). The row's bytes are
// formed in rgbaRow, of the row's size, and stored from there in one go.
void storeRowColours(platform::Raster& img, std::int32_t py, std::span<const PixelRun> row,
                     std::span<const std::uint8_t> colourIndices,
                     std::span<std::array<std::uint8_t, 4>> rgbaRow);

// Gives every pixel newton's colour and stores the colours row by row from the top, each row from
// left to right. A row's start points are iterated together in the vector lanes.
void renderPixels(platform::Raster& img);

// The same, calling newton for one pixel after the other: the definition that renderPixels
// must equal, kept for the tests and the benchmarks.
void renderPixelsOneByOne(platform::Raster& img);
