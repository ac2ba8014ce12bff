// UTF-8 decoding across runs: valid sequences, one U+FFFD per byte at which no valid sequence
// begins, and sequences cut by the end of a run.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/utf8_decoder.hpp"

using platform::Utf8Decoder;
using Bytes = std::vector<std::uint8_t>;
using CodePoints = std::u32string;

namespace {

constexpr char32_t bad = platform::replacementCharacter;

// Feeds the runs in turn through the smallest output the decoder accepts, so that every run is
// taken in several calls.
CodePoints decodeRuns(Utf8Decoder& decoder, const std::vector<Bytes>& runs) {
  CodePoints decoded;
  char32_t out[Utf8Decoder::maxCodePointsPerByte];
  for (const Bytes& run : runs) {
    std::span<const std::uint8_t> rest(run);
    do {
      const Utf8Decoder::Progress progress = decoder.decode(rest, out);
      decoded.append(out, progress.produced);
      rest = rest.subspan(progress.consumed);
    } while (!rest.empty());
  }
  return decoded;
}

CodePoints decodeRuns(const std::vector<Bytes>& runs) {
  Utf8Decoder decoder;
  return decodeRuns(decoder, runs);
}

std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    text += {digits[b >> 4], digits[b & 15], ' '};
  }
  return text;
}

const struct {
  Bytes bytes;
  CodePoints expected;
} decodeCases[] = {
    // The bounds of each length.
    {{0x00, 0x7F}, {0x00, 0x7F}},
    {{0xC2, 0x80}, {0x80}},
    {{0xDF, 0xBF}, {0x7FF}},
    {{0xE0, 0xA0, 0x80}, {0x800}},
    {{0xED, 0x9F, 0xBF}, {0xD7FF}},
    {{0xEE, 0x80, 0x80}, {0xE000}},
    {{0xEF, 0xBF, 0xBF}, {0xFFFF}},
    {{0xF0, 0x90, 0x80, 0x80}, {0x10000}},
    {{0xF4, 0x8F, 0xBF, 0xBF}, {0x10FFFF}},
    {{0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, {0x20AC, 0x1F600}},
    // The PNG signature: 89 begins no sequence, the control bytes pass as they are.
    {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
     {bad, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
    // Bytes that never begin a sequence.
    {{0x80, 0xBF}, {bad, bad}},
    {{0xC0, 0x80, 0xC1, 0xBF}, {bad, bad, bad, bad}},  // overlong two-byte forms
    {{0xF5, 0xF8, 0xFE, 0xFF}, {bad, bad, bad, bad}},  // beyond U+10FFFF, or no UTF-8 at all
    // Each byte of a broken sequence is one U+FFFD, not one for the whole of it.
    {{0xE0, 0x80, 0x80}, {bad, bad, bad}},             // overlong three-byte form
    {{0xE0, 0x9F, 0xBF}, {bad, bad, bad}},             // overlong three-byte form
    {{0xED, 0xA0, 0x80}, {bad, bad, bad}},             // surrogate U+D800
    {{0xED, 0xBF, 0xBF}, {bad, bad, bad}},             // surrogate U+DFFF
    {{0xF0, 0x80, 0x80, 0x80}, {bad, bad, bad, bad}},  // overlong four-byte form
    {{0xF0, 0x8F, 0xBF, 0xBF}, {bad, bad, bad, bad}},  // overlong four-byte form
    {{0xF4, 0x90, 0x80, 0x80}, {bad, bad, bad, bad}},  // U+110000
    {{0xE2, 0x82, 0x41}, {bad, bad, 'A'}},             // cut short by a byte of its own
    {{0xF0, 0x9F, 0x98, 0x41}, {bad, bad, bad, 'A'}},  // cut short at its last byte
    {{0xC2, 0xC2, 0x80}, {bad, 0x80}},                 // cut short by the next lead byte
    {{0xE2, 0xE2, 0x82, 0xAC}, {bad, 0x20AC}},
    {{0xF0, 0x9F, 0xE2, 0x82, 0xAC, 0x80}, {bad, bad, 0x20AC, bad}},
};

TEST(Utf8Decoder, DecodesTheSameWhereverTheRunsAreCut) {
  for (const auto& c : decodeCases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(decodeRuns({c.bytes}), c.expected) << "in one run";
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const Bytes head(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes tail(c.bytes.begin() + static_cast<std::ptrdiff_t>(cut), c.bytes.end());
      EXPECT_EQ(decodeRuns({head, tail}), c.expected) << "cut after byte " << cut;
    }
    std::vector<Bytes> oneByteRuns;
    for (std::uint8_t b : c.bytes) {
      oneByteRuns.push_back({b});
    }
    EXPECT_EQ(decodeRuns(oneByteRuns), c.expected) << "one byte per run";
  }
}

TEST(Utf8Decoder, HoldsBackASequenceCutByTheEndOfARun) {
  const struct {
    Bytes run;
    CodePoints shown;
    std::size_t held;
  } cases[] = {
      {{0x41, 0xC2}, {'A'}, 1},
      {{0x41, 0xE2, 0x82}, {'A'}, 2},
      {{0x41, 0xF0, 0x9F, 0x98}, {'A'}, 3},
      {{0xED, 0x9F}, {}, 2},
      {{0xF4, 0x8F, 0xBF}, {}, 3},
      {{0xE0}, {}, 1},
      // Broken before the end: nothing is held.
      {{0xED, 0xA0}, {bad, bad}, 0},
      {{0xF4, 0x90}, {bad, bad}, 0},
      {{0xE2, 0x82, 0xAC}, {0x20AC}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.run));
    Utf8Decoder decoder;
    EXPECT_EQ(decodeRuns(decoder, {c.run}), c.shown);
    EXPECT_EQ(decoder.heldBytes(), c.held);
  }
}

TEST(Utf8Decoder, StopsWhenTheOutputCannotTakeWhatOneMoreByteMayComplete) {
  // The final 41 completes four code points at once, so after the first 'A' there is no room
  // left for any byte in four places.
  Utf8Decoder decoder;
  const Bytes bytes = {0x41, 0xF0, 0x9F, 0x98, 0x41};
  char32_t out[Utf8Decoder::maxCodePointsPerByte];
  const Utf8Decoder::Progress first = decoder.decode(bytes, out);
  EXPECT_EQ(first.consumed, 1u);
  EXPECT_EQ(CodePoints(out, first.produced), U"A");
  const Utf8Decoder::Progress second = decoder.decode(std::span(bytes).subspan(1), out);
  EXPECT_EQ(second.consumed, 4u);
  EXPECT_EQ(CodePoints(out, second.produced), (CodePoints{bad, bad, bad, 'A'}));
}

}  // namespace
