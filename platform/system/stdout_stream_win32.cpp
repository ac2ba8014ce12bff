// Standard output of a Windows process: the standard-output handle, asked for once before main
// runs.
#include <windows.h>

#include "system/handle_output_stream.hpp"
#include "system/stdout_stream.hpp"

namespace platform {
namespace {

ByteStream& standardOutput() {
  static HandleOutputStream stream(GetStdHandle(STD_OUTPUT_HANDLE));
  return stream;
}

}  // namespace

ByteStream& stdoutStream = standardOutput();

}  // namespace platform
