// Output to a POSIX file descriptor: each write handed whole to the system, as one write(2) when
// the system takes it at once, the bytes unchanged for files and pipes and decoded text for a
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "system/console_text.hpp"
#include "system/fd_output_stream.hpp"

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

// Waits until the descriptor can take bytes again; poll's own failure ends the writing.
WriteError waitUntilWritable(int descriptor) {
  pollfd writable{descriptor, POLLOUT, 0};
  while (poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) {
      return {WriteError::Kind::system, errno};
    }
  }
  return {};
}

// Hands the whole run to the descriptor, as coreutils' full_write does. Normally that is one
// write(2) of the whole run, a run of zero bytes included. A write that moves only part of it
// (interrupted by a signal or a stop of the process, or cut by a file-size limit or a full disk)
// is followed by one for the rest only, so that no byte is offered twice; a write interrupted
// before it moved anything is made again; a descriptor that would block (it came with O_NONBLOCK
// set) is waited on. Only an error ends the writing: the system's reason, and the bytes taken
// before it.
WriteResult writeFully(int descriptor, std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (true) {
    const std::span<const std::uint8_t> rest = bytes.subspan(taken);
    const ssize_t written = ::write(descriptor, rest.data(), rest.size());
    if (written >= 0) {
      taken += static_cast<std::size_t>(written);
      if (taken == bytes.size()) {
        return {taken, {}};
      }
      if (written == 0) {
        // Nothing of the rest taken, and no reason given: asking again might never end.
        return {taken, {WriteError::Kind::shortWrite}};
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const WriteError error = waitUntilWritable(descriptor); error.failed()) {
        return {taken, error};
      }
    } else if (errno != EINTR) {
      return {taken, {WriteError::Kind::system, errno}};
    }
  }
}

}  // namespace

FdOutputStream::FdOutputStream(int descriptor)
    : descriptor_(descriptor), kind_(kindOf(descriptor)) {}

WriteResult FdOutputStream::write(std::span<const std::uint8_t> bytes) {
  if (kind_ == Kind::none) {
    return {0, {WriteError::Kind::invalidArgument}};
  }
  if (kind_ == Kind::terminal) {
    return writeText(bytes);
  }
  return writeFully(descriptor_, bytes);
}

WriteResult FdOutputStream::writeText(std::span<const std::uint8_t> bytes) {
  return writeAsText(decoder_, bytes, [this](std::span<const char32_t> codePoints) {
    std::uint8_t text[textPieceCodePoints * 4];
    std::size_t length = 0;
    for (const char32_t c : codePoints) {
      length += encodeUtf8(c, text + length);
    }
    return writeFully(descriptor_, std::span<const std::uint8_t>(text, length)).error;
  });
}

}  // namespace platform
