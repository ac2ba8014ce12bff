#include "image/png_filter.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

namespace platform {

namespace {

// A filter predicts each byte from its neighbours in the raw rows: a to its left (one pixel
// back), b above it and c above a; outside the row they are 0. The filtered byte is the raw byte
// minus the prediction, modulo 256.
using Predictor = std::uint8_t (*)(std::uint8_t a, std::uint8_t b, std::uint8_t c);

std::uint8_t predictSub(std::uint8_t a, std::uint8_t, std::uint8_t) { return a; }
std::uint8_t predictUp(std::uint8_t, std::uint8_t b, std::uint8_t) { return b; }

std::uint8_t predictAverage(std::uint8_t a, std::uint8_t b, std::uint8_t) {
  return static_cast<std::uint8_t>((unsigned{a} + unsigned{b}) / 2);
}

std::uint8_t distance(std::uint8_t x, std::uint8_t y) {
  return static_cast<std::uint8_t>(std::max(x, y) - std::min(x, y));
}

// The neighbour nearest to p = a + b - c; ties go to a, then to b. The distances are
// pa = |p - a| = |b - c|, pb = |p - b| = |a - c| and pc = |p - c| = |(a - c) + (b - c)|.
// When a and b lie on the same side of c, pc = pa + pb, so pa <= pc and pb <= pc hold; otherwise
// pc = |pa - pb|. Written so, every value fits in a byte and the compilers predict 16 bytes at a
// time.
std::uint8_t predictPaeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t pa = distance(b, c);
  const std::uint8_t pb = distance(a, c);
  const bool sameSide = (a >= c) == (b >= c);
  const std::uint8_t pcApart = distance(pa, pb);
  // Bitwise rather than short-circuit operators, so that the loop has no branches.
  const bool paWithinPc = sameSide | (pa <= pcApart);
  const bool pbWithinPc = sameSide | (pb <= pcApart);
  return ((pa <= pb) & paWithinPc) ? a : (pbWithinPc ? b : c);
}

struct FilterInput {
  std::span<const std::uint8_t> raw;
  std::span<const std::uint8_t> above;
  std::size_t bytesPerPixel;
};

// The first pixel has only zeros to its left; from the second on, every byte's neighbours lie in
// the raw rows, and the loop over them has no test inside, so that the compilers vectorise it.
template <Predictor predict>
void filterWith(const FilterInput& in, std::uint8_t* out) {
  // Locals, not reads through in: out could alias it as far as the compilers can tell.
  const std::size_t length = in.raw.size();
  const std::size_t back = in.bytesPerPixel;
  const std::uint8_t* raw = in.raw.data();
  const std::uint8_t* above = in.above.data();
  for (std::size_t i = 0; i < back; ++i) {
    out[i] = static_cast<std::uint8_t>(raw[i] - predict(0, above[i], 0));
  }
  for (std::size_t i = back; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(raw[i] - predict(raw[i - back], above[i], above[i - back]));
  }
}

// The raw row is the None candidate itself, so there is nothing to compute.
void keepRaw(const FilterInput&, std::uint8_t*) {}

using FilterPass = void (*)(const FilterInput&, std::uint8_t* out);

// The filtered byte read as a signed byte, by magnitude: the smaller of d and 256 - d, modulo 256
// (128 counts 128).
std::uint8_t signedByteMagnitude(std::uint8_t d) {
  return std::min(d, static_cast<std::uint8_t>(-d));
}

// The sum of the magnitudes of the filtered bytes. Blocks of 256 bytes are summed in 16 bits,
// which hold 256 magnitudes of at most 128 each and let the compilers add 8 or 16 bytes at a time.
std::uint32_t costOf(std::span<const std::uint8_t> filtered) {
  constexpr std::size_t block = 256;
  std::uint32_t cost = 0;
  std::size_t i = 0;
  for (; i + block <= filtered.size(); i += block) {
    std::uint16_t blockCost = 0;
    for (std::size_t k = i; k < i + block; ++k) {
      blockCost = static_cast<std::uint16_t>(blockCost + signedByteMagnitude(filtered[k]));
    }
    cost += blockCost;
  }
  for (; i < filtered.size(); ++i) {
    cost += signedByteMagnitude(filtered[i]);
  }
  return cost;
}

struct Trial {
  FilterType type;
  FilterPass pass;
};

// The order in which the candidates are tried; on equal costs the one tried earlier is kept.
constexpr std::array<Trial, filterTypeCount> trialOrder{{
    {FilterType::up, &filterWith<predictUp>},
    {FilterType::paeth, &filterWith<predictPaeth>},
    {FilterType::none, &keepRaw},
    {FilterType::sub, &filterWith<predictSub>},
    {FilterType::average, &filterWith<predictAverage>},
}};

std::size_t indexOf(FilterType type) { return static_cast<std::size_t>(type); }

}  // namespace

RowFilter::RowFilter(std::size_t rowLength, std::size_t bytesPerPixel)
    : rowLength_(rowLength),
      bytesPerPixel_(bytesPerPixel),
      storage_(allocateBytes((filterTypeCount + 1) * (rowLength + 1))) {
  assert(bytesPerPixel > 0 && rowLength % bytesPerPixel == 0);
  std::uint8_t* next = storage_.get();
  for (std::uint8_t*& candidate : candidates_) {
    candidate = next;
    next += rowLength + 1;
  }
  // Zero-filled, as the row above the first row must be.
  previous_ = next;
}

std::span<std::uint8_t> RowFilter::rawRow() {
  return {candidates_[indexOf(FilterType::none)] + 1, rowLength_};
}

std::span<const std::uint8_t> RowFilter::filterRow() {
  const FilterInput in{rawRow(), {previous_ + 1, rowLength_}, bytesPerPixel_};
  FilterType chosen = trialOrder.front().type;
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  // Every candidate is summed in full. Giving up on one as soon as its sum reaches the best so far
  // would save work, but never change the choice: such a candidate is not strictly cheaper.
  for (const Trial& trial : trialOrder) {
    const std::span<std::uint8_t> candidate(candidates_[indexOf(trial.type)] + 1, rowLength_);
    trial.pass(in, candidate.data());
    const std::uint32_t cost = costOf(candidate);
    if (cost < best) {  // strictly cheaper: on equal costs the earlier candidate stays
      best = cost;
      chosen = trial.type;
    }
  }
  std::uint8_t* row = candidates_[indexOf(chosen)];
  row[0] = static_cast<std::uint8_t>(chosen);
  std::swap(candidates_[indexOf(FilterType::none)], previous_);
  return {row, rowLength_ + 1};
}

}  // namespace platform
