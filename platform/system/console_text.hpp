// Showing a byte stream as text on a terminal or console: the bytes are decoded as UTF-8 piece
// by piece, and each piece's code points go to the system in its own encoding.
#pragma once

#include <cstddef>
#include <span>

#include "system/byte_stream.hpp"
#include "system/utf8_decoder.hpp"

namespace platform {

// The most code points that one piece holds. The piece and its text in the system's encoding
// live on the stack, which may be as small as 16 KiB.
inline constexpr std::size_t textPieceCodePoints = 256;

// show(std::span<const char32_t>) hands one piece to the system and returns its failure, if
// any. The run counts as taken up to the end of the last piece that was shown whole.
template <typename Show>
WriteResult writeAsText(Utf8Decoder& decoder, std::span<const std::uint8_t> bytes, Show show) {
  char32_t codePoints[textPieceCodePoints];
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const Utf8Decoder::Progress progress = decoder.decode(bytes.subspan(taken), codePoints);
    if (progress.produced > 0) {
      const WriteError error = show(std::span<const char32_t>(codePoints, progress.produced));
      if (error.failed()) {
        return {taken, error};
      }
    }
    taken += progress.consumed;
  }
  return {taken, {}};
}

}  // namespace platform
