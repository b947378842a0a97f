// The masked-copy placement, exact for any token strings.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scan/hash_table.hpp"
#include "scan/placement.hpp"

namespace scan {

namespace {

// The resume points are keyed by token texts the host chooses: hashed with
// the secret (scan/hash_table.hpp) rather than the library's fixed hash.
struct KeyedStringHash {
  size_t operator()(const std::string& s) const noexcept {
    return static_cast<size_t>(detail::mix_bytes(s.data(), s.size()));
  }
};

}  // namespace

// Tokens are placed in order, each at its leftmost occurrence in a copy of the text where the
// spans of earlier tokens are overwritten with '*'. In "abab", three tokens "ab" get 0, 2 and -1;
// -1 marks a token without a place.
template <class Char>
void place_general(const Char* s, Index n, const std::vector<TokenText>& tokens, Buffer<Index>& starts) {
  starts.assign(tokens.size(), -1);
  std::vector<Char> work(s, s + n);
  std::vector<Char> tok;
  std::unordered_map<std::string, Index, KeyedStringHash> resume;  // by the token's code units
  constexpr uint32_t kMax = sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const TokenText& t = tokens[k];
    if (t.len > n) continue;
    // An empty token goes to 0 and masks nothing.
    if (t.len == 0) {
      starts[k] = 0;
      continue;
    }
    tok.clear();
    bool representable = true;
    bool has_star = false;
    for (Index i = 0; i < t.len; ++i) {
      const uint32_t c = t.kind == kWidth1   ? static_cast<const Char1*>(t.data)[i]
                         : t.kind == kWidth2 ? static_cast<const Char2*>(t.data)[i]
                                                          : static_cast<const Char4*>(t.data)[i];
      if (c > kMax) {
        representable = false;
        break;
      }
      // A token with '*' can match masked characters: in "a*", once "a" is placed, "**" is found
      // at 0. Masking may thus create occurrences before an earlier result, so such tokens are
      // searched from the start each time.
      has_star |= c == '*';
      tok.push_back(static_cast<Char>(c));
    }
    if (!representable) continue;  // a character the text cannot hold: no occurrence
    Index from = 0;
    std::string key;
    if (!has_star) {
      key.assign(reinterpret_cast<const char*>(tok.data()), tok.size() * sizeof(Char));
      auto it = resume.find(key);
      if (it != resume.end()) from = it->second;
    }
    auto it = std::search(work.begin() + from, work.end(),
                          std::boyer_moore_horspool_searcher(tok.begin(), tok.end()));
    const Index at = it == work.end() ? -1 : it - work.begin();
    // Without '*', masking only removes occurrences, and one overlapping the span just found would
    // include a masked character, so equal texts resume at its end. After a failure, n leaves an
    // empty range and repeats fail at once.
    if (!has_star) resume[std::move(key)] = at < 0 ? n : at + t.len;
    if (at < 0) continue;
    std::fill(it, it + static_cast<std::ptrdiff_t>(tok.size()), static_cast<Char>('*'));
    starts[k] = at;
  }
}

#define UQ_INSTANTIATE(Char) \
  template void place_general<Char>(const Char*, Index, const std::vector<TokenText>&, Buffer<Index>&);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan
