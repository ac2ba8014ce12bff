// Output to a POSIX file descriptor: one write(2) per write for files and pipes, decoded text
// for a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console_text.hpp"
#include "fd_output_stream.hpp"

namespace platform {
namespace {

FdOutputStream::Kind kindOf(int descriptor) {
  if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
    return FdOutputStream::Kind::none;
  }
  return isatty(descriptor) ? FdOutputStream::Kind::terminal : FdOutputStream::Kind::byteStream;
}

std::size_t encodeUtf8(char32_t c, std::uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// strerror_r comes in two forms: glibc's returns the text, which may or may not be in the
// buffer; the XSI one fills the buffer and returns a status.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int status, const char* buffer) {
  return status == 0 ? buffer : "unknown error";
}

}  // namespace

FdOutputStream::FdOutputStream(int descriptor)
    : descriptor_(descriptor), kind_(kindOf(descriptor)) {}

WriteResult FdOutputStream::write(std::span<const std::uint8_t> bytes) {
  switch (kind_) {
    case Kind::none:
      return {0, {WriteError::Kind::invalidArgument}};
    case Kind::terminal:
      return writeText(bytes);
    case Kind::byteStream:
      break;
  }
  return writeBytes(bytes);
}

// One system call, never repeated: an interrupted or partial write is the caller's failure.
WriteResult FdOutputStream::writeBytes(std::span<const std::uint8_t> bytes) {
  const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
  if (written < 0) {
    return {0, {WriteError::Kind::system, errno}};
  }
  const auto taken = static_cast<std::size_t>(written);
  if (taken < bytes.size()) {
    return {taken, {WriteError::Kind::shortWrite}};
  }
  return {taken, {}};
}

WriteResult FdOutputStream::writeText(std::span<const std::uint8_t> bytes) {
  return writeAsText(decoder_, bytes, [this](std::span<const char32_t> codePoints) {
    std::uint8_t text[textPieceCodePoints * 4];
    std::size_t length = 0;
    for (const char32_t c : codePoints) {
      length += encodeUtf8(c, text + length);
    }
    const ssize_t written = ::write(descriptor_, text, length);
    if (written < 0) {
      return WriteError{WriteError::Kind::system, errno};
    }
    if (static_cast<std::size_t>(written) < length) {
      return WriteError{WriteError::Kind::shortWrite};
    }
    return WriteError{};
  });
}

std::string describeSystemError(int code) {
  char buffer[256] = {};
  return errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace platform
