// The picture: the square from -2 - 2i to 2 + 2i sampled at imgSize x imgSize start points.
#pragma once

#include <cstdint>

#include "raster.hpp"

inline constexpr std::int32_t imgSize = 1024;
inline constexpr double planeSpan = 4.0;
inline constexpr double planeMin = -2.0;

// k / 1024 * 4 - 2, each step exact: k / 256 - 2, the top-left corner of pixel k's cell.
double startCoordinate(std::int32_t k);

// A zero-filled imgSize x imgSize raster.
platform::Raster makeImage();

// Runs newton for every pixel, row by row from the top, and stores each colour.
void renderPixels(platform::Raster& img);
