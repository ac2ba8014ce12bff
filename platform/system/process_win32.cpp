// The process around main on Windows: diagnostics to the standard-error handle and ExitProcess.
#include <windows.h>

#include <algorithm>

#include "system/process.hpp"

namespace platform {

void writeDiagnostic(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return;
  }
  DWORD written = 0;
  DWORD length = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
  WriteFile(handle, text.data(), length, &written, nullptr);
}

[[noreturn]] void exitProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
