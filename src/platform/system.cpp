/*
 * Wraps random bytes and page mapping, with the system's branch picked at compile time. The
 * functions share no state, and failure comes back as false or nullptr, never as an exception. A
 * mapped block must go back through unmap_pages with its original pointer and size.
 */
#include "platform/system.hpp"

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <stdlib.h>  // arc4random_buf
#endif
#endif

namespace platform {

bool random_bytes(void* out, size_t n) noexcept {
  // Filled first and copied out only on success, so a failure halfway leaves the caller's bytes
  // untouched.
  unsigned char buffer[256];
  if (n > sizeof buffer) return false;
#if defined(_WIN32)
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return false;
  }
#elif defined(__linux__)
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buffer + got, n - got, GRND_NONBLOCK);
    // An empty entropy pool or an interrupting signal ends here too, without a retry.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  arc4random_buf(buffer, n);
#else
  (void)buffer;
  return false;
#endif
  std::memcpy(out, buffer, n);
  return true;
}

void* map_pages(size_t bytes, bool huge) noexcept {
#if defined(_WIN32)
  // Large pages on Windows need a privilege that processes do not hold by
  // default: plain pages, committed at once (zero-filled, as mmap's).
  (void)huge;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#elif defined(__unix__) || defined(__APPLE__)
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // A buffer is filled once per call, and each small page would cost a fault.
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  if (huge) {
    // Rounds the start up and the end down to 2 MB: 5 MB mapped at address 3 MB gives 4 MB to 8
    // MB.
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    // A block holding no whole aligned 2 MB is skipped, and a refused hint still leaves usable
    // small pages.
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
  }
#else
  (void)huge;
#endif
  return p;
#else
  (void)bytes, (void)huge;
  return nullptr;
#endif
}

void unmap_pages(void* p, size_t bytes) noexcept {
#if defined(_WIN32)
  (void)bytes;
  // MEM_RELEASE demands a size of 0 and the base address VirtualAlloc returned.
  VirtualFree(p, 0, MEM_RELEASE);
#elif defined(__unix__) || defined(__APPLE__)
  munmap(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

}  // namespace platform
