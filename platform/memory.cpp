#include "memory.hpp"

#include <cstdlib>
#include <string>

#include "process.hpp"

namespace platform {

void* allocateZeroed(std::size_t bytes) {
  // calloc(0) may return null on success; ask for one byte so that null always means failure.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) {
    writeDiagnostic("newton: cannot allocate " + std::to_string(bytes) +
                    " bytes\nfatal error: out of memory\n");
    exitProcess(2);
  }
  return block;
}

void releaseMemory(void* block) noexcept { std::free(block); }

}  // namespace platform
