// The colour of one pixel: a 16-bit grey or an 8-bit YCbCr triple, both fully opaque.
#pragma once

#include <cstdint>
#include <variant>

namespace platform {

struct Gray16 {
  std::uint16_t y;
  friend bool operator==(const Gray16&, const Gray16&) = default;
};

struct YCbCr {
  std::uint8_t y;
  std::uint8_t cb;
  std::uint8_t cr;
  friend bool operator==(const YCbCr&, const YCbCr&) = default;
};

using PixelColour = std::variant<Gray16, YCbCr>;

}  // namespace platform
