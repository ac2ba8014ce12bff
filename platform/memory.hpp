// Memory for the whole program. A request that cannot be met ends the process with status 2,
// after a diagnostic on standard error that gives the size of the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Zero-filled memory of the given size; never returns null.
void* allocateZeroed(std::size_t bytes);
void releaseMemory(void* block) noexcept;

struct ReleaseMemory {
  void operator()(void* block) const noexcept { releaseMemory(block); }
};

using OwnedBytes = std::unique_ptr<std::uint8_t[], ReleaseMemory>;

inline OwnedBytes allocateBytes(std::size_t bytes) {
  return OwnedBytes(static_cast<std::uint8_t*>(allocateZeroed(bytes)));
}

}  // namespace platform
