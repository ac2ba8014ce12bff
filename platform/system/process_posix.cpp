// The process around main on POSIX systems: diagnostics to descriptor 2 and _exit.
#include <unistd.h>

#include <cerrno>

#include "system/process.hpp"

namespace platform {

void writeDiagnostic(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}

// Nothing of the program's is buffered, so there is nothing for exit() to flush.
[[noreturn]] void exitProcess(int status) { _exit(status); }

}  // namespace platform
