// The system's own text for an error number of a POSIX system.
#include <cstring>
#include <string>

#include "system/byte_stream.hpp"

namespace platform {
namespace {

// strerror_r comes in two forms: glibc's returns the text, which may or may not be in the
// buffer; the XSI one fills the buffer and returns a status.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int status, const char* buffer) {
  return status == 0 ? buffer : "unknown error";
}

}  // namespace

std::string describeSystemError(int code) {
  char buffer[256] = {};
  return errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace platform
