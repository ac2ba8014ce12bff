// Colour conversion to 8-bit RGBA and the bounds of storePixel.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "image/raster.hpp"

using platform::Gray16;
using platform::PixelColour;
using platform::YCbCr;
using Rgba = std::array<std::uint8_t, 4>;

namespace {

TEST(ColourToRgba, HighBytesOfTheClampedSixteenBitValues) {
  const struct {
    PixelColour colour;
    Rgba expected;
  } cases[] = {
      {YCbCr{192, 127, 127}, {191, 193, 190, 255}},  // root 1
      {YCbCr{192, 17, 127}, {191, 231, 0, 255}},     // root -1: blue clamped at 0
      {YCbCr{192, 72, 15}, {34, 255, 93, 255}},      // root +i: green clamped at 65535
      {YCbCr{192, 72, 239}, {255, 132, 93, 255}},    // root -i: red clamped at 65535
      {Gray16{0}, {0, 0, 0, 255}},
      {YCbCr{192, 128, 128}, {192, 192, 192, 255}},
      {YCbCr{0, 128, 128}, {0, 0, 0, 255}},
      {YCbCr{255, 128, 128}, {255, 255, 255, 255}},
      {YCbCr{0, 128, 130}, {2, 0, 0, 255}},  // 717 / 256 rounds down to 2, not to 3
      {YCbCr{0, 0, 0}, {0, 135, 0, 255}},
      {YCbCr{192, 0, 0}, {13, 255, 0, 255}},
      {YCbCr{192, 255, 255}, {255, 58, 255, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::colourToRgba(c.colour), c.expected) << "variant " << c.colour.index();
  }
}

std::vector<std::uint8_t> bytesOf(const platform::Raster& img) {
  const std::uint8_t* p = img.pix.get();
  return {p, p + img.rowBytes * platform::rasterHeight(img)};
}

TEST(StorePixel, WritesInsideTheBoundsOnlyAtTheOffsetFromTheOrigin) {
  // A 3 x 2 raster whose origin is not (0, 0), so that offsets are taken from the minimum bounds.
  platform::Raster img = platform::makeRaster({10, 20, 13, 22});
  ASSERT_EQ(img.rowBytes, 12);
  EXPECT_EQ(bytesOf(img), std::vector<std::uint8_t>(24, 0));

  const PixelColour red = YCbCr{0, 128, 130};
  for (const auto [x, y] : {std::array{9, 20}, {13, 20}, {10, 19}, {10, 22}, {-1, -1}}) {
    platform::storePixel(img, x, y, red);
  }
  EXPECT_EQ(bytesOf(img), std::vector<std::uint8_t>(24, 0)) << "a point outside changed a byte";

  platform::storePixel(img, 10, 20, red);
  platform::storePixel(img, 12, 21, Gray16{0});
  std::vector<std::uint8_t> expected(24, 0);
  expected[0] = 2, expected[3] = 255;
  expected[12 + 8 + 3] = 255;
  EXPECT_EQ(bytesOf(img), expected);
}

TEST(StoreRgbaRun, WritesTheRunClippedToTheBounds) {
  // A 3 x 2 raster away from the origin; runs of three pixels numbered 1, 2, 3 (each pixel's four
  // bytes are its number, 10 + its number, 20 + ..., 30 + ...), which start left of the raster,
  // inside it, at its right edge and beyond, and on rows outside it.
  struct Case {
    std::int32_t x, y;
    std::vector<int> row20, row21;  // the pixel numbers each row holds afterwards, 0 for none
  };
  const Case cases[] = {
      {10, 20, {1, 2, 3}, {0, 0, 0}},
      {11, 21, {0, 0, 0}, {0, 1, 2}},
      {8, 20, {3, 0, 0}, {0, 0, 0}},
      {12, 20, {0, 0, 1}, {0, 0, 0}},
      {7, 20, {0, 0, 0}, {0, 0, 0}},
      {13, 20, {0, 0, 0}, {0, 0, 0}},
      {10, 19, {0, 0, 0}, {0, 0, 0}},
      {10, 22, {0, 0, 0}, {0, 0, 0}},
      {INT32_MAX - 1, 20, {0, 0, 0}, {0, 0, 0}},
  };
  const std::array<std::array<std::uint8_t, 4>, 3> run = {
      {{1, 11, 21, 31}, {2, 12, 22, 32}, {3, 13, 23, 33}}};
  for (const Case& c : cases) {
    platform::Raster img = platform::makeRaster({10, 20, 13, 22});
    platform::storeRgbaRun(img, c.x, c.y, run);
    std::vector<std::uint8_t> expected;
    for (const std::vector<int>* row : {&c.row20, &c.row21}) {
      for (const int n : *row) {
        for (const int byte : {0, 10, 20, 30}) {
          expected.push_back(n == 0 ? 0 : static_cast<std::uint8_t>(n + byte));
        }
      }
    }
    EXPECT_EQ(bytesOf(img), expected) << "run from (" << c.x << ", " << c.y << ")";
  }
}

}  // namespace
