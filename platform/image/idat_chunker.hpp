// Cuts the zlib stream into image-data chunks through one fixed-size buffer.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace platform {

inline constexpr std::size_t idatChunkBytes = 32768;

// Every chunk but the last is exactly the buffer's size, as long as no run is longer than the
// buffer; a longer run meeting an empty buffer becomes a chunk of its own length. No chunk is
// empty. WriteChunk is called as writeChunk(std::span<const std::uint8_t>) once per chunk.
template <typename WriteChunk>
class IdatChunker {
 public:
  IdatChunker(std::span<std::uint8_t> buffer, WriteChunk writeChunk)
      : buffer_(buffer), writeChunk_(std::move(writeChunk)) {
    assert(!buffer.empty());
  }

  // Copies the run in while it fits; a run that does not fit tops the buffer up, the full buffer
  // leaves as one chunk and the rest starts over.
  void add(std::span<const std::uint8_t> run) {
    while (!run.empty()) {
      const std::size_t room = buffer_.size() - used_;
      if (run.size() <= room) {
        // A run that exactly fills the buffer stays there until more bytes or the end arrive.
        std::ranges::copy(run, buffer_.begin() + used_);
        used_ += run.size();
        return;
      }
      if (used_ == 0) {
        writeChunk_(run);
        return;
      }
      std::ranges::copy(run.first(room), buffer_.begin() + used_);
      writeChunk_(std::span<const std::uint8_t>(buffer_));
      used_ = 0;
      run = run.subspan(room);
    }
  }

  // Writes what the buffer still holds, if anything, as the last chunk.
  void finish() {
    if (used_ > 0) {
      writeChunk_(std::span<const std::uint8_t>(buffer_.first(used_)));
      used_ = 0;
    }
  }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  WriteChunk writeChunk_;
};

}  // namespace platform
