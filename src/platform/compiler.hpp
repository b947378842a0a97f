// What only one compiler takes, behind one spelling each: the GNU one (GCC and
// Clang, mingw-w64 among them) beside the MSVC one, and a plain fallback for any
// other. Nothing else in the tree names a compiler (tests/test_source_rules.py).
// Plain C++ and the compilers' own intrinsics only; every layer may include it.
#pragma once

#include <climits>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#if defined(_M_X64) || defined(_M_IX86)
#include <xmmintrin.h>
#endif
#endif

// SSE2's intrinsics, where the target has them (every x86-64).
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define UQ_HAVE_SSE2 1
#endif

// A function worth inlining into its one hot loop, whatever the compiler's
// own estimate of its size.
#if defined(__GNUC__) || defined(__clang__)
#define UQ_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define UQ_ALWAYS_INLINE __forceinline
#else
#define UQ_ALWAYS_INLINE inline
#endif

// A function kept out of line (and, with UQ_COLD, out of the hot code's way:
// it runs rarely).
#if defined(__GNUC__) || defined(__clang__)
#define UQ_NOINLINE __attribute__((noinline))
#define UQ_COLD __attribute__((cold))
#elif defined(_MSC_VER)
#define UQ_NOINLINE __declspec(noinline)
#define UQ_COLD
#else
#define UQ_NOINLINE
#define UQ_COLD
#endif

// A symbol other code finds in the built library by name (the counts that
// tests/test_native_paths.py reads through ctypes): exported from the DLL on
// Windows, of default visibility elsewhere (the build hides the rest).
#if defined(_WIN32)
#define UQ_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define UQ_EXPORT __attribute__((visibility("default")))
#else
#define UQ_EXPORT
#endif

// Declarations the interpreter's headers mark deprecated, read where the
// module still needs them: the warning off between the two.
#if defined(__GNUC__) || defined(__clang__)
#define UQ_ALLOW_DEPRECATED_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define UQ_ALLOW_DEPRECATED_END _Pragma("GCC diagnostic pop")
#elif defined(_MSC_VER)
#define UQ_ALLOW_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define UQ_ALLOW_DEPRECATED_END __pragma(warning(pop))
#else
#define UQ_ALLOW_DEPRECATED_BEGIN
#define UQ_ALLOW_DEPRECATED_END
#endif

namespace platform {

// Asks for the cache line at `p` ahead of its read; a hint only, for any address.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#elif defined(_MSC_VER) && defined(_M_ARM64)
  __prefetch(p);
#else
  (void)p;
#endif
}

// r = a + b, a - b, a * b; false (r unspecified) when the exact result does
// not fit a long long.
inline bool add_fits(long long a, long long b, long long& r) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &r);
#else
  if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) return false;
  r = a + b;
  return true;
#endif
}

inline bool sub_fits(long long a, long long b, long long& r) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_sub_overflow(a, b, &r);
#else
  if ((b < 0 && a > LLONG_MAX + b) || (b > 0 && a < LLONG_MIN + b)) return false;
  r = a - b;
  return true;
#endif
}

inline bool mul_fits(long long a, long long b, long long& r) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &r);
#elif defined(_MSC_VER) && defined(_M_X64)
  long long high = 0;
  const long long low = _mul128(a, b, &high);
  if (high != (low < 0 ? -1 : 0)) return false;
  r = low;
  return true;
#else
  if (a > 0) {
    if (b > 0 ? a > LLONG_MAX / b : b < LLONG_MIN / a) return false;
  } else if (a < 0) {
    if (b > 0 ? a < LLONG_MIN / b : b < LLONG_MAX / a) return false;
  }
  r = a * b;
  return true;
#endif
}

}  // namespace platform
