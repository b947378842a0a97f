// A stable least-significant-digit radix sort of a vector of small records by
// some bits of an unsigned key, through a second vector of the same type: a
// few passes that read and write memory in order, where a sort by comparison
// or a hash table over as many records would jump across it. Private to the
// placement.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace scan::detail {

inline constexpr int kRadixDigitBits = 11;

// Sorts `v` stably by the bits [low, low + bits) of key(x) (an unsigned
// integer), leaving `tmp` as scratch. Below a few hundred records a sort by
// comparison on the same bits is cheaper than the passes' counts.
template <class Vec, class KeyOf>
void radix_sort(Vec& v, Vec& tmp, int low, int bits, KeyOf key) {
  using T = typename Vec::value_type;
  if (bits <= 0 || v.size() < 2) return;
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if (v.size() < 256) {
    std::stable_sort(v.begin(), v.end(), [&](const T& x, const T& y) {
      return ((static_cast<uint64_t>(key(x)) >> low) & mask) < ((static_cast<uint64_t>(key(y)) >> low) & mask);
    });
    return;
  }
  constexpr size_t kBuckets = size_t{1} << kRadixDigitBits;
  tmp.resize(v.size());
  for (int done = 0; done < bits; done += kRadixDigitBits) {
    const int shift = low + done;
    const int width = std::min(kRadixDigitBits, bits - done);
    const uint64_t digit_mask = (uint64_t{1} << width) - 1;
    size_t count[kBuckets] = {};
    for (const T& x : v) ++count[(static_cast<uint64_t>(key(x)) >> shift) & digit_mask];
    size_t sum = 0;
    for (size_t b = 0; b <= digit_mask; ++b) {
      const size_t c = count[b];
      count[b] = sum;
      sum += c;
    }
    for (const T& x : v) tmp[count[(static_cast<uint64_t>(key(x)) >> shift) & digit_mask]++] = x;
    v.swap(tmp);
  }
}

// The number of bits that values below `count` take.
inline int bits_for(size_t count) noexcept {
  int b = 0;
  while (b < 63 && (size_t{1} << b) < count) ++b;
  return b;
}

}  // namespace scan::detail
