// Memory for the whole program. A request that cannot be met ends the process with status 2,
// after a diagnostic on standard error that gives the size of the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace platform {

// Zero-filled memory of the given size; never returns null.
void* allocateZeroed(std::size_t bytes);
void releaseMemory(void* block) noexcept;

struct ReleaseMemory {
  void operator()(void* block) const noexcept { releaseMemory(block); }
};

template <typename T>
using OwnedArray = std::unique_ptr<T[], ReleaseMemory>;
using OwnedBytes = OwnedArray<std::uint8_t>;

// `count` values of a plain type, every byte zero; count * sizeof(T) must not overflow.
template <typename T>
OwnedArray<T> allocateArray(std::size_t count) {
  // Zero-filled memory holds such values without construction, and nothing is destroyed.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  return OwnedArray<T>(static_cast<T*>(allocateZeroed(count * sizeof(T))));
}

inline OwnedBytes allocateBytes(std::size_t bytes) { return allocateArray<std::uint8_t>(bytes); }

}  // namespace platform
