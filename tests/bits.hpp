// Comparing doubles by their bits, so that -0 differs from +0, and printing them in hex.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "numbers/complex.hpp"

inline bool sameDouble(double actual, double expected) {
  // Any NaN matches any other here, whatever its sign or payload; a test that cares about those
  // must compare the bits itself.
  if (std::isnan(expected)) {
    return std::isnan(actual);
  }
  return std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected);
}

inline std::string hex(double v) {
  std::ostringstream out;
  // Hex digits show a double exactly, so values one unit in the last place apart print
  // differently.
  out << std::hexfloat << v;
  return out.str();
}

inline std::string hex(platform::Complex c) {
  std::ostringstream out;
  out << std::hexfloat << "(" << c.re << ", " << c.im << ")";
  return out.str();
}

inline ::testing::AssertionResult sameComplex(platform::Complex actual,
                                              platform::Complex expected) {
  // Each part is judged alone: (NaN, +0) does not match (NaN, -0), although the NaNs themselves
  // match.
  if (sameDouble(actual.re, expected.re) && sameDouble(actual.im, expected.im)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << hex(actual) << ", want " << hex(expected);
}

inline ::testing::AssertionResult sameBits(double actual, double expected) {
  if (sameDouble(actual, expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << hex(actual) << ", want " << hex(expected);
}
