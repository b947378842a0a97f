// Hashes for the module's own tables over host data (line numbers of a page,
// token texts), keyed by a secret drawn once per process at import: a host
// that chooses the keys cannot aim them at one slot without knowing the
// secret, as it cannot for the interpreter's own str hash. A forked child
// keeps its parent's secret, which it cannot learn either.
//
// The tables still bound their probing where they can (see their users);
// the secret keeps the expected probe lengths constant for keys chosen
// without it.
#pragma once

#include "core/ref.hpp"
#include "platform/system.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core::host_hash {

struct Secret {
  uint64_t multiplier;  // odd
  uint64_t offset;
};

// Filled at import (seed_at_import), before any table is built; until then
// the tables hash with these constants.
inline Secret g_secret{0x9E3779B97F4A7C15ull, 0};

namespace detail {

// Set by the first import (under the interpreter lock, with no guard object
// that a fork could catch half taken): an import tried again after a failed
// one keeps the secret that tables may already use.
inline bool g_seeded = false;

inline uint64_t splitmix(uint64_t& state) noexcept {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace detail

// Draws the secret: from the operating system's random source
// (platform::random_bytes, on every system the module is built for), mixed with the hash the interpreter gives a fixed str (keyed by its own
// hash secret). Never fails, leaves no exception set; runs no Python code.
inline void seed_at_import() noexcept {
  if (detail::g_seeded) return;
  detail::g_seeded = true;
  uint64_t drawn[2] = {0, 0};
  if (!platform::random_bytes(drawn, sizeof drawn)) drawn[0] = drawn[1] = 0;
  uint64_t from_interpreter = 0;
  {
    Ref s = Ref::steal(PyUnicode_FromString("utils_quenlark_v3_3 tables"));
    if (s) from_interpreter = static_cast<uint64_t>(PyObject_Hash(s.get()));
    PyErr_Clear();
  }
  uint64_t state = drawn[0] ^ from_interpreter ^
                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t multiplier = detail::splitmix(state) | 1u;
  const uint64_t offset = detail::splitmix(state) ^ drawn[1];
  g_secret = Secret{multiplier, offset};
}

// 64 well-mixed bits of `key`, for a table that masks the low bits.
inline uint64_t mix(uint64_t key) noexcept {
  uint64_t x = key * g_secret.multiplier + g_secret.offset;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

// The slot of `key` in a table of 2**(64 - shift) slots (shift below 64): the
// top bits of mix(key). Multiply-shift alone (the top bits of key times the
// secret multiplier) keeps two keys apart as often as chance would, but not a
// run of them: for about one multiplier in a hundred, the consecutive numbers
// of an ordinary page land in a few tight clusters, and a table that probes
// linearly then finds runs far longer than chance gives. The mixing step
// after it spreads such runs as a random function would.
inline size_t slot(uint64_t key, int shift) noexcept {
  return static_cast<size_t>(mix(key) >> shift);
}

// A hash of a run of bytes, keyed by the secret.
inline uint64_t bytes(const void* data, size_t len) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = g_secret.offset ^ (static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix(h ^ w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, len - i);
  return mix(h ^ tail ^ (static_cast<uint64_t>(len - i) << 56));
}

}  // namespace core::host_hash
