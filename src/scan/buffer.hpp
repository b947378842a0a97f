// The placement's scratch buffers: vectors whose large blocks are mapped from
// the system and unmapped when freed, so that a call gives its memory back
// the moment it is done with it. The C library's allocator would serve such
// blocks from its own heap once one of its mapped blocks has been freed (it
// raises its threshold for mapping to the size of what was freed), and keep
// them there after they are freed; memory the host then allocates (the
// records, say) would come on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/system.hpp"

namespace scan {

// Blocks of at least this many bytes are mapped (platform::map_pages: mmap,
// VirtualAlloc), and from kHugeFrom on asked for in pages of 2 MB.
inline constexpr size_t kMappedFrom = size_t{1} << 18;
inline constexpr size_t kHugeFrom = size_t{4} << 20;

template <class T>
struct PagesAllocator {
  using value_type = T;
  PagesAllocator() noexcept = default;
  template <class U>
  PagesAllocator(const PagesAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (platform::kMapsPages && bytes >= kMappedFrom) {
      void* p = platform::map_pages(bytes, bytes >= kHugeFrom);
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (platform::kMapsPages && n * sizeof(T) >= kMappedFrom) {
      platform::unmap_pages(p, n * sizeof(T));
      return;
    }
    std::free(p);
  }
  template <class U>
  bool operator==(const PagesAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using Buffer = std::vector<T, PagesAllocator<T>>;

}  // namespace scan
