// The process around main: start-up, diagnostics on standard error, and the ways a run ends.
#pragma once

#include <string_view>

namespace platform {

// Writes text to standard error as it stands; a failure there is not reported.
void writeDiagnostic(std::string_view text);

// Ends the process at once with the given status.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
