// UTF-8 decoding of a byte stream that arrives in runs: a sequence cut by the end of one run is
// held back and finished by the next. Shared by every platform that shows text on a console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Shown once for each byte at which no valid sequence begins.
inline constexpr char32_t replacementCharacter = U'\uFFFD';

class Utf8Decoder {
 public:
  // One byte can complete at most four code points: a replacement character for each of up to
  // three held bytes that it proves invalid, then its own.
  static constexpr std::size_t maxCodePointsPerByte = 4;

  struct Progress {
    std::size_t consumed;  // input bytes used up, those now held back included
    std::size_t produced;  // code points stored at the front of the output
  };

  // Decodes bytes from the front of `bytes` into `codePoints` until every byte is used up or
  // fewer than maxCodePointsPerByte places are left.
  // codePoints.size() must be at least maxCodePointsPerByte.
  Progress decode(std::span<const std::uint8_t> bytes, std::span<char32_t> codePoints);

  // The bytes of an incomplete but so far valid sequence, held for the next run (0 to 3).
  std::size_t heldBytes() const { return held_; }

 private:
  struct Output;
  void push(std::uint8_t byte, Output& out);
  void begin(std::uint8_t byte, Output& out);

  char32_t partial_ = 0;      // the bits of the held bytes
  std::uint8_t held_ = 0;     // bytes of the current sequence seen so far
  std::uint8_t missing_ = 0;  // continuation bytes still to come
  // The range allowed for the next continuation byte; narrower than 80..BF only right after
  // E0, ED, F0 and F4, where it excludes overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

}  // namespace platform
