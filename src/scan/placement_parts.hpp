// What the placement strategies share: the alphabet of the token texts,
// the occurrences they find and the placement proper from those, and the
// strategies themselves, each defined in a source of its own with its
// instantiations for the three widths. Private to the placement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "scan/buffer.hpp"
#include "scan/matcher.hpp"
#include "scan/placement.hpp"
#include "scan/unicode.hpp"

namespace scan::detail {

// The characters that occur in tokens, numbered from 1; 0 for all others
// (no occurrence of any token can contain such a character).
class Alphabet {
 public:
  uint32_t code(uint32_t c) const noexcept {
    if (c < 256) return low_[c];
    if (high_.empty()) return 0;
    auto it = std::lower_bound(high_.begin(), high_.end(), std::pair<uint32_t, uint32_t>{c, 0});
    return it != high_.end() && it->first == c ? it->second : 0;
  }
  template <class Char>
  void build(const Char* s, const Buffer<Span>& tokens) {
    std::fill(std::begin(low_), std::end(low_), 0u);
    std::vector<uint32_t> high;
    for (const Span& t : tokens)
      for (Index i = t.start; i < t.end; ++i) {
        const uint32_t c = s[i];
        if (c < 256) {
          if (!low_[c]) low_[c] = ++size_;
        } else {
          high.push_back(c);
        }
      }
    std::sort(high.begin(), high.end());
    high.erase(std::unique(high.begin(), high.end()), high.end());
    for (uint32_t c : high) high_.push_back({c, ++size_});
  }
  uint32_t size() const noexcept { return size_; }

 private:
  uint32_t low_[256];
  std::vector<std::pair<uint32_t, uint32_t>> high_;
  uint32_t size_ = 0;
};

// One occurrence of a distinct token text in the text, in 8 bytes: the texts
// that the one-pass strategies serve are shorter than kOccurrenceMaxText (a
// longer one is placed by place_general); there may be several occurrences a
// character.
struct Occurrence {
  int32_t id;
  int32_t start;
};
inline constexpr Index kOccurrenceMaxText = INT32_MAX;

// Scratch buffers are kept per thread from one placement to the next, so that
// a placement allocates nothing once they have grown to its text; one that has
// grown beyond this is given back when the placement ends.
inline constexpr size_t kKeepScratchBytes = size_t{1} << 20;

// The thread's scratch: the split pass's (place_split.cpp) and the placement
// proper's (placement.cpp). place_substrings finds them once a placement and
// hands them down as references. A thread_local of a shared library is
// reached through a call of __tls_get_addr, and the compiler makes that call
// again at nearly every use of the variable (in the pass, once a character);
// a reference handed over from another source is an address like any other.
struct SplitScratch;
struct OccurrenceScratch;
struct Scratch {
  SplitScratch& split;
  OccurrenceScratch& occurrences;
};
// The calling thread's (each part defined, and made on first use, in its own
// source, so that no caller sees the thread_local itself).
Scratch thread_scratch() noexcept;
SplitScratch& thread_split_scratch() noexcept;
template <class V>
void trim_scratch(V& v) noexcept {
  if (v.capacity() * sizeof(typename V::value_type) > kKeepScratchBytes) V().swap(v);
}
// Calls `trim` when the scope ends, however it ends.
template <class F>
struct TrimOnExit {
  F trim;
  ~TrimOnExit() { trim(); }
};
template <class F>
TrimOnExit(F) -> TrimOnExit<F>;

// The placement proper, from every occurrence of every distinct text (listed
// in text order for each text; sorted in place by text): the tokens in
// collection order, each taking the first occurrence after its text's cursor
// none of whose characters is masked, the masked characters kept as a bitmap.
void place_occurrences(OccurrenceScratch& scratch, Index n, size_t token_count, const int32_t* token_id, const int32_t* id_len,
                       size_t distinct, Buffer<Occurrence>& occ, Buffer<Index>& starts);

// The split pass's limits.
// Texts of at least this many characters are found by their prefix of this
// length; shorter ones by the numbers' table or the transition table.
inline constexpr Index kPrefixLength = 8;
// Character codes packed into a prefix key: 6 bits each, so at most 63 codes.
inline constexpr uint32_t kPackedCodeBits = 6;
inline constexpr uint32_t kPackedMaxCodes = (1u << kPackedCodeBits) - 1;
static_assert(kPackedCodeBits * kPrefixLength < 64, "a prefix key must fit 64 bits");
// The transition table of the short texts holds at most this many entries
// (nodes times codes, 4 bytes each).
inline constexpr size_t kTableMaxEntries = size_t{1} << 21;
// Long texts are at most this much longer than kPrefixLength; a longer token
// sends the placement to the automaton.
inline constexpr Index kLongMaxExtra = 63;
// Work after prefix hits (pairs of an offset and a text compared, lookups,
// characters compared) allowed per character of the text and per token.
inline constexpr Index kHitBudgetPerChar = 16;
inline constexpr Index kHitBudgetPerToken = 64;
// Different texts of equal hash bits that the numbering of a text may meet
// before the split pass gives way to the automaton.
inline constexpr uint64_t kMaxEqualHashes = 64;

// The direct search (place_direct.cpp): each token's text compared at every
// offset over the unmasked characters, the masked ones in a small array.
template <class Char>
void place_substrings_direct(const Char* s, Index n, const Buffer<Span>& tokens,
                             Buffer<Index>& starts);

// The split pass (place_split.cpp; see scan/placement.hpp). False, having
// written nothing, where it cannot serve; the caller then uses
// place_by_automaton.
template <class Char>
bool place_substrings_split(const Scratch& scratch, const Char* s, Index n, const Buffer<Span>& tokens,
                            const Alphabet& abc, Buffer<Index>& starts, Buffer<int32_t>* ids);

// The automaton of all the texts (place_automaton.cpp), with edge keys node * (alphabet + 1) + code
// of 32 bits where they fit (in all usual cases).
template <class Char>
void place_by_automaton(const Scratch& scratch, const Char* s, Index n, const Buffer<Span>& tokens,
                        const Alphabet& abc, Buffer<Index>& starts, Buffer<int32_t>* ids);

#define UQ_SCAN_STRATEGY_WIDTH(Char)                                                                  \
  extern template void place_substrings_direct<Char>(const Char*, Index, const Buffer<Span>&,    \
                                                     Buffer<Index>&);                            \
  extern template bool place_substrings_split<Char>(const Scratch&, const Char*, Index,          \
                                                    const Buffer<Span>&, const Alphabet&,        \
                                                    Buffer<Index>&, Buffer<int32_t>*);           \
  extern template void place_by_automaton<Char>(const Scratch&, const Char*, Index,              \
                                                const Buffer<Span>&, const Alphabet&,            \
                                                Buffer<Index>&, Buffer<int32_t>*);
UQ_SCAN_EACH_WIDTH(UQ_SCAN_STRATEGY_WIDTH)
#undef UQ_SCAN_STRATEGY_WIDTH

}  // namespace scan::detail
