// Start-up of the Windows program, linked into the executable only and run before main: the
// interrupt keys of the console end the process at once with status 2.
#include <windows.h>

#include "system/process.hpp"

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

[[maybe_unused]] const bool startedUp = SetConsoleCtrlHandler(endOnInterruptKey, TRUE) != FALSE;

}  // namespace

}  // namespace platform
