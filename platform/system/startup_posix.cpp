// Start-up of the POSIX program, linked into the executable only and run before main: a closed
// pipe and a file-size limit become ordinary failed writes, and the interrupt keys end the process
// at once with status 2.
#include <signal.h>

#include "system/process.hpp"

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

bool startUp() {
  handleInterruptKey(SIGINT);
  handleInterruptKey(SIGQUIT);
  // A reader gone is then EPIPE from write, and a file-size limit reached EFBIG, not the end of
  // the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return true;
}

[[maybe_unused]] const bool startedUp = startUp();

}  // namespace

}  // namespace platform
