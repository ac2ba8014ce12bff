// Start-up of the POSIX program, linked into the executable only and run before main: standard
// output is set up once, a closed pipe and a file-size limit become ordinary failed writes, and
// the interrupt keys end the process at once with status 2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "fd_output_stream.hpp"
#include "process.hpp"
#include "stdout_stream.hpp"

namespace platform {
namespace {

// Runs wherever the main thread stands, also inside a blocked write; _exit is safe here.
void endOnInterruptKey(int) { exitProcess(2); }

void handleInterruptKey(int signal) {
  struct sigaction action = {};
  sigaction(signal, nullptr, &action);
  // A parent that started us with the key ignored (a background job of a shell script) asked
  // for the run not to be interrupted.
  if (action.sa_handler == SIG_IGN) {
    return;
  }
  action = {};
  action.sa_handler = endOnInterruptKey;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Without a standard output, the next file opened would get descriptor 1 and would be taken
// for it by anything that writes there; /dev/null read-only holds the number instead.
void reserveDescriptor(int descriptor) {
  const int placeholder = open("/dev/null", O_RDONLY);
  if (placeholder >= 0 && placeholder != descriptor) {
    dup2(placeholder, descriptor);
    close(placeholder);
  }
}

ByteStream& startUp() {
  handleInterruptKey(SIGINT);
  handleInterruptKey(SIGQUIT);
  // A reader gone is then EPIPE from write, and a file-size limit reached EFBIG, not the end of
  // the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  static FdOutputStream standardOutput(STDOUT_FILENO);
  if (standardOutput.kind() == FdOutputStream::Kind::none) {
    reserveDescriptor(STDOUT_FILENO);
  }
  return standardOutput;
}

}  // namespace

ByteStream& stdoutStream = startUp();

}  // namespace platform
