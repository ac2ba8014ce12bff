// Start-up of the Windows program, linked into the executable only and run before main:
// standard output is set up once, and the interrupt keys of the console end the process at
// once with status 2.
#include <windows.h>

#include "handle_output_stream.hpp"
#include "process.hpp"
#include "stdout_stream.hpp"

namespace platform {
namespace {

// Runs on a thread that the system starts for the console event, possibly while the main
// thread is inside a write; it shares nothing with the program and ends the whole process.
BOOL WINAPI endOnInterruptKey(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    exitProcess(2);
  }
  return FALSE;  // the console closed, logoff, shutdown: the system's own handling
}

ByteStream& startUp() {
  SetConsoleCtrlHandler(endOnInterruptKey, TRUE);
  static HandleOutputStream standardOutput(GetStdHandle(STD_OUTPUT_HANDLE));
  return standardOutput;
}

}  // namespace

ByteStream& stdoutStream = startUp();

}  // namespace platform
