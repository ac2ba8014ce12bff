// A byte stream over a Windows handle; standard output is one of these.
#pragma once

#include <cstdint>
#include <span>

#include "system/byte_stream.hpp"
#include "system/utf8_decoder.hpp"

namespace platform {

class HandleOutputStream final : public ByteStream {
 public:
  enum class Kind : std::uint8_t {
    none,        // no handle (null or INVALID_HANDLE_VALUE): every write fails with invalidArgument
    console,     // the bytes are shown as UTF-8-decoded text, handed over as UTF-16
    byteStream,  // a file, a pipe or another device: the bytes go out unchanged
  };

  // Takes a HANDLE (void* keeps <windows.h> out of this header) and asks once whether it is a
  // console; the answer holds for the stream's whole life.
  explicit HandleOutputStream(void* handle);

  [[nodiscard]] WriteResult write(std::span<const std::uint8_t> bytes) override;

  Kind kind() const { return kind_; }

 private:
  WriteResult writeText(std::span<const std::uint8_t> bytes);

  void* handle_;
  Kind kind_;
  Utf8Decoder decoder_;
};

}  // namespace platform
