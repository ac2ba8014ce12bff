#include "system/utf8_decoder.hpp"

#include <cassert>

namespace platform {

struct Utf8Decoder::Output {
  std::span<char32_t> codePoints;
  std::size_t produced = 0;

  void put(char32_t c) { codePoints[produced++] = c; }
};

Utf8Decoder::Progress Utf8Decoder::decode(std::span<const std::uint8_t> bytes,
                                          std::span<char32_t> codePoints) {
  assert(codePoints.size() >= maxCodePointsPerByte);
  Output out{codePoints};
  std::size_t consumed = 0;
  while (consumed < bytes.size() && codePoints.size() - out.produced >= maxCodePointsPerByte) {
    push(bytes[consumed++], out);
  }
  return {consumed, out.produced};
}

void Utf8Decoder::push(std::uint8_t byte, Output& out) {
  if (missing_ == 0) {
    begin(byte, out);
    return;
  }
  if (byte >= low_ && byte <= high_) {
    partial_ = (partial_ << 6) | (byte & 0x3Fu);
    ++held_;
    --missing_;
    low_ = 0x80;
    high_ = 0xBF;
    if (missing_ == 0) {
      out.put(partial_);
      held_ = 0;
    }
    return;
  }
  // No valid sequence begins at the lead byte, nor at the continuation bytes after it, which
  // cannot begin one; the byte that broke the sequence may begin one of its own.
  for (; held_ > 0; --held_) {
    out.put(replacementCharacter);
  }
  missing_ = 0;
  low_ = 0x80;
  high_ = 0xBF;
  begin(byte, out);
}

void Utf8Decoder::begin(std::uint8_t byte, Output& out) {
  if (byte < 0x80) {
    out.put(byte);
    return;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    partial_ = byte & 0x1Fu;
    missing_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    partial_ = byte & 0x0Fu;
    missing_ = 2;
    if (byte == 0xE0) {
      low_ = 0xA0;  // below: overlong forms of U+0000..U+07FF
    } else if (byte == 0xED) {
      high_ = 0x9F;  // above: the surrogates U+D800..U+DFFF
    }
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    partial_ = byte & 0x07u;
    missing_ = 3;
    if (byte == 0xF0) {
      low_ = 0x90;  // below: overlong forms of U+0000..U+FFFF
    } else if (byte == 0xF4) {
      high_ = 0x8F;  // above: beyond U+10FFFF
    }
  } else {
    // A continuation byte, C0 and C1 (only overlong forms), or F5..FF (beyond U+10FFFF).
    out.put(replacementCharacter);
    return;
  }
  held_ = 1;
}

}  // namespace platform
