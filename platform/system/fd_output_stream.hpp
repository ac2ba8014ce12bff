// A byte stream over a POSIX file descriptor; standard output is one of these.
#pragma once

#include <cstdint>
#include <span>

#include "system/byte_stream.hpp"
#include "system/utf8_decoder.hpp"

namespace platform {

class FdOutputStream final : public ByteStream {
 public:
  enum class Kind : std::uint8_t {
    none,        // the descriptor was not open: every write fails with invalidArgument
    terminal,    // the bytes are shown as UTF-8-decoded text
    byteStream,  // a file, a pipe or another device: the bytes go out unchanged
  };

  // Looks once at what the descriptor leads to; the answer holds for the stream's whole life,
  // even if the descriptor is closed or reused later.
  explicit FdOutputStream(int descriptor);

  [[nodiscard]] WriteResult write(std::span<const std::uint8_t> bytes) override;

  Kind kind() const { return kind_; }

 private:
  WriteResult writeText(std::span<const std::uint8_t> bytes);

  int descriptor_;
  Kind kind_;
  Utf8Decoder decoder_;
};

}  // namespace platform
