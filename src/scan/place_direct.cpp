// The direct search of short texts with few tokens: building an automaton
// would cost more than it saves.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"

namespace scan::detail {

template <class Char>
void place_substrings_direct(const Char* s, Index n, const Buffer<Span>& tokens,
                             Buffer<Index>& starts) {
  uint8_t masked[kDirectMaxText];
  std::fill(masked, masked + n, uint8_t{0});
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Char* tok = s + tokens[k].start;
    const Index len = tokens[k].end - tokens[k].start;
    // The token's own span is an occurrence of its text: while none of it is
    // masked, the first unmasked occurrence lies at or before it, and the
    // search ends there.
    const bool own_free = std::find(masked + tokens[k].start, masked + tokens[k].end, uint8_t{1}) == masked + tokens[k].end;
    const Index last = own_free ? tokens[k].start : n - len;
    for (Index p = 0; p <= last; ++p) {
      if (s[p] != tok[0] || masked[p]) continue;
      Index i = 1;
      while (i < len && s[p + i] == tok[i] && !masked[p + i]) ++i;
      if (i < len) continue;
      std::fill(masked + p, masked + p + len, uint8_t{1});
      starts[k] = p;
      break;
    }
  }
}

#define UQ_INSTANTIATE(Char) \
  template void place_substrings_direct<Char>(const Char*, Index, const Buffer<Span>&, Buffer<Index>&);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan::detail
