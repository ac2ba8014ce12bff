// Output to a Windows handle: each write handed whole to the system, as one WriteFile when the
// system takes it at once, the bytes unchanged for files and pipes and decoded text handed to
// WriteConsoleW for a console.
#include <windows.h>

#include <algorithm>
#include <span>
#include <string>

#include "system/console_text.hpp"
#include "system/handle_output_stream.hpp"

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

// Hands the whole run to the system one call after the other, each for the rest of the run: call
// (units, count, &taken) makes one system call and says whether it succeeded. Normally the first
// call takes the whole run, a run of zero units included. Only a refused call ends the writing:
// the system's reason, and the units taken before it.
template <typename Unit, typename Call>
WriteResult writeFully(std::span<const Unit> units, Call call) {
  std::size_t taken = 0;
  while (true) {
    const std::span<const Unit> rest = units.subspan(taken);
    // A run longer than one call can take goes in several.
    const auto count = static_cast<DWORD>(std::min<std::size_t>(rest.size(), MAXDWORD));
    DWORD written = 0;
    const bool succeeded = call(rest.data(), count, &written);
    taken += written;
    if (!succeeded) {
      return {taken, lastSystemError()};
    }
    if (taken == units.size()) {
      return {taken, {}};
    }
    if (written == 0) {
      // Nothing of the rest taken, and no reason given: asking again might never end.
      return {taken, {WriteError::Kind::shortWrite}};
    }
  }
}

}  // namespace

HandleOutputStream::HandleOutputStream(void* handle) : handle_(handle), kind_(kindOf(handle)) {}

WriteResult HandleOutputStream::write(std::span<const std::uint8_t> bytes) {
  if (kind_ == Kind::none) {
    return {0, {WriteError::Kind::invalidArgument}};
  }
  if (kind_ == Kind::console) {
    return writeText(bytes);
  }
  return writeFully(bytes, [this](const std::uint8_t* data, DWORD count, DWORD* written) {
    return WriteFile(handle_, data, count, written, nullptr) != FALSE;
  });
}

WriteResult HandleOutputStream::writeText(std::span<const std::uint8_t> bytes) {
  return writeAsText(decoder_, bytes, [this](std::span<const char32_t> codePoints) {
    wchar_t text[textPieceCodePoints * 2];
    std::size_t length = 0;
    for (const char32_t c : codePoints) {
      length += encodeUtf16(c, text + length);
    }
    const auto show = [this](const wchar_t* units, DWORD count, DWORD* shown) {
      return WriteConsoleW(handle_, units, count, shown, nullptr) != FALSE;
    };
    return writeFully(std::span<const wchar_t>(text, length), show).error;
  });
}

}  // namespace platform
