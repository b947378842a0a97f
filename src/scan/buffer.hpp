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

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define UQ_SCAN_MAPS_PAGES 1
#endif

namespace scan {

// Blocks of at least this many bytes are mapped, and from kHugeFrom on
// asked for in pages of kHugePage.
inline constexpr size_t kMappedFrom = size_t{1} << 18;
inline constexpr size_t kHugePage = size_t{1} << 21;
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
#ifdef UQ_SCAN_MAPS_PAGES
    if (bytes >= kMappedFrom) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      // Large blocks in pages of 2 MB where the system allows it: a buffer
      // is filled once per call, and each small page would cost a fault.
      if (bytes >= kHugeFrom) {
        const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
        if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
      }
#endif
      return static_cast<T*>(p);
    }
#endif
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
#ifdef UQ_SCAN_MAPS_PAGES
    if (n * sizeof(T) >= kMappedFrom) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    (void)n;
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
