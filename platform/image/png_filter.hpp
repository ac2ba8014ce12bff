// The PNG row filter: each row becomes the cheapest of the five filter types, by the sum of the
// filtered bytes read as signed magnitudes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "system/memory.hpp"

namespace platform {

enum class FilterType : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

inline constexpr std::size_t filterTypeCount = 5;

// Filters the rows of one image from the top, each against the raw row above it (a row of zeros
// above the first). Holds five candidate rows and the raw row above, each a type byte followed by
// the row's bytes, allocated once and reused for every row.
class RowFilter {
 public:
  RowFilter(std::size_t rowLength, std::size_t bytesPerPixel);

  // Where the next row's raw bytes go before filterRow is called.
  std::span<std::uint8_t> rawRow();

  // The chosen row: its filter-type byte, then its filtered bytes. It stays valid until the next
  // row is written into rawRow().
  std::span<const std::uint8_t> filterRow();

 private:
  std::size_t rowLength_;
  std::size_t bytesPerPixel_;
  OwnedBytes storage_;
  // Indexed by filter type. The None candidate is the raw row itself, so that after filtering it
  // can change places with the row above instead of being copied there.
  std::array<std::uint8_t*, filterTypeCount> candidates_;
  std::uint8_t* previous_;
};

}  // namespace platform
