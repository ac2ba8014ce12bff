// Standard output of a POSIX process: descriptor 1, looked at once before main runs.
#include <fcntl.h>
#include <unistd.h>

#include "system/fd_output_stream.hpp"
#include "system/stdout_stream.hpp"

namespace platform {
namespace {

// Without a standard output, the next file opened would get descriptor 1 and would be taken
// for it by anything that writes there; /dev/null read-only holds the number instead.
void reserveDescriptor(int descriptor) {
  const int placeholder = open("/dev/null", O_RDONLY);
  if (placeholder >= 0 && placeholder != descriptor) {
    dup2(placeholder, descriptor);
    close(placeholder);
  }
}

ByteStream& standardOutput() {
  static FdOutputStream stream(STDOUT_FILENO);
  if (stream.kind() == FdOutputStream::Kind::none) {
    reserveDescriptor(STDOUT_FILENO);
  }
  return stream;
}

}  // namespace

ByteStream& stdoutStream = standardOutput();

}  // namespace platform
