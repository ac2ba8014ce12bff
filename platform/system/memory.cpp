#include "system/memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "system/process.hpp"

namespace platform {

namespace {

// Formats into a fixed buffer: the heap has just failed, so the message must not need it.
[[noreturn]] void outOfMemory(std::size_t bytes) {
  constexpr std::string_view before = "newton: cannot allocate ";
  constexpr std::string_view after = " bytes\nfatal error: out of memory\n";
  char message[before.size() + 20 + after.size()];
  char* end = std::ranges::copy(before, message).out;
  end = std::to_chars(end, end + 20, bytes).ptr;
  end = std::ranges::copy(after, end).out;
  writeDiagnostic({message, static_cast<std::size_t>(end - message)});
  exitProcess(2);
}

}  // namespace

void* allocateZeroed(std::size_t bytes) {
  // calloc(0) may return null on success; ask for one byte so that null always means failure.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) {
    outOfMemory(bytes);
  }
  return block;
}

void releaseMemory(void* block) noexcept { std::free(block); }

}  // namespace platform
