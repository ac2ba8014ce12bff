// Output to a Windows handle: one WriteFile per write for files and pipes, decoded text handed
// to WriteConsoleW for a console.
#include <windows.h>

#include <algorithm>
#include <string>

#include "console_text.hpp"
#include "handle_output_stream.hpp"

namespace platform {
namespace {

HandleOutputStream::Kind kindOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return HandleOutputStream::Kind::none;
  }
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) ? HandleOutputStream::Kind::console
                                       : HandleOutputStream::Kind::byteStream;
}

WriteError lastSystemError() {
  return {WriteError::Kind::system, static_cast<int>(GetLastError())};
}

std::size_t encodeUtf16(char32_t c, wchar_t* out) {
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  const char32_t offset = c - 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 | (offset >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 | (offset & 0x3FF));
  return 2;
}

}  // namespace

HandleOutputStream::HandleOutputStream(void* handle) : handle_(handle), kind_(kindOf(handle)) {}

WriteResult HandleOutputStream::write(std::span<const std::uint8_t> bytes) {
  switch (kind_) {
    case Kind::none:
      return {0, {WriteError::Kind::invalidArgument}};
    case Kind::console:
      return writeText(bytes);
    case Kind::byteStream:
      break;
  }
  return writeBytes(bytes);
}

// One WriteFile, never repeated; a run of zero bytes is a WriteFile of zero bytes too.
WriteResult HandleOutputStream::writeBytes(std::span<const std::uint8_t> bytes) {
  // A run longer than one call can take becomes a short write.
  const auto length = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  DWORD written = 0;
  if (!WriteFile(handle_, bytes.data(), length, &written, nullptr)) {
    return {0, lastSystemError()};
  }
  if (written < bytes.size()) {
    return {written, {WriteError::Kind::shortWrite}};
  }
  return {written, {}};
}

WriteResult HandleOutputStream::writeText(std::span<const std::uint8_t> bytes) {
  return writeAsText(decoder_, bytes, [this](std::span<const char32_t> codePoints) {
    wchar_t text[textPieceCodePoints * 2];
    DWORD length = 0;
    for (const char32_t c : codePoints) {
      length += static_cast<DWORD>(encodeUtf16(c, text + length));
    }
    DWORD shown = 0;
    if (!WriteConsoleW(handle_, text, length, &shown, nullptr)) {
      return lastSystemError();
    }
    if (shown < length) {
      return WriteError{WriteError::Kind::shortWrite};
    }
    return WriteError{};
  });
}

std::string describeSystemError(int code) {
  char text[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  // The system's text ends with a line break, which the caller adds itself.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
    --length;
  }
  if (length == 0) {
    return "system error " + std::to_string(static_cast<DWORD>(code));
  }
  return std::string(text, length);
}

}  // namespace platform
