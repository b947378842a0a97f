// The operating system's services the module needs, one function each with a
// branch per system (system.cpp): random bytes for the secret of the tables
// over host data, and large blocks of pages for the scratch buffers, given back
// to the system when freed. Nothing else in the tree names a system call.
#pragma once

#include <cstddef>

namespace platform {

// Fills `out` with `n` bytes from the system's random source (getrandom on
// Linux, getentropy or arc4random on macOS and the BSDs, BCryptGenRandom on
// Windows); false, with `out` left as it was, where there is none or it
// failed. Never blocks waiting for entropy.
bool random_bytes(void* out, size_t n) noexcept;

// True where map_pages takes its blocks from the system itself.
#if defined(_WIN32) || defined(__unix__) || defined(__APPLE__)
inline constexpr bool kMapsPages = true;
#else
inline constexpr bool kMapsPages = false;
#endif

// A block of `bytes` readable and writable bytes, zero-filled, mapped from the
// system (mmap, VirtualAlloc), in pages of 2 MB where the system allows it
// and `huge` asks for them; nullptr when the system refuses it, or where
// kMapsPages is false. unmap_pages gives it back, with the size asked for.
void* map_pages(size_t bytes, bool huge) noexcept;
void unmap_pages(void* p, size_t bytes) noexcept;

}  // namespace platform
