// The system's own text for a Windows error code.
#include <windows.h>

#include <string>

#include "system/byte_stream.hpp"

namespace platform {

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
