// The choice among the placement strategies, and the placement proper that
// the one-pass strategies end in.
//
// place_substrings(): the tokens are non-empty substrings of the text without
// '*', so masking only removes occurrences: an occurrence in the working copy
// is exactly an occurrence in the original text none of whose characters is
// masked, and once an occurrence is masked it stays so.  A short text with
// few tokens is searched directly, token by token, over the unmasked
// characters (place_direct.cpp).  Otherwise all occurrences of all distinct
// token texts are found in one pass over the text and each distinct text
// walks its own sorted occurrence list with a cursor that never goes back
// (place_occurrences, below).  The pass (place_split.cpp) finds numbers of up
// to five ASCII digits through one table indexed by length and value, the
// other short texts with a transition table (a deterministic Aho-Corasick
// automaton of those texts alone), and the long ones by a filter of their
// first kPrefixLength characters, the offsets it passes then merged with the
// texts in a sort; its tables stay small whatever the number of texts.  Where
// that cannot serve (too many distinct characters to pack, a table too
// large, a text too long, or the work after prefix hits piling up), one
// Aho-Corasick automaton of all the texts does (place_automaton.cpp).  Each is
// linear in the text plus the occurrences and the token lengths (the prefix
// merge within its bound on the work after hits).
//
// place_general() (place_general.cpp) masks a private copy and searches it
// once per token, each token text without '*' from where the previous search
// for the same text ended.
//
// What the strategies share is in placement_parts.hpp.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "scan/hash_table.hpp"
#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"
#include "scan/radix_sort.hpp"
#include "platform/compiler.hpp"

namespace scan {

namespace detail {

namespace {

// The characters masked so far, as a bitmap.
class Mask {
 public:
  void reset(Index n) { bits_.assign(static_cast<size_t>(n) / 64 + 1, 0); }
  // Whether some character of [a, b) is masked.
  bool any(Index a, Index b) const noexcept {
    for (Index i = a; i < b;) {
      const uint64_t w = bits_[static_cast<size_t>(i) >> 6] >> (i & 63);
      const Index take = std::min<Index>(64 - (i & 63), b - i);
      const uint64_t m = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
      if (w & m) return true;
      i += take;
    }
    return false;
  }
  void set(Index a, Index b) noexcept {
    for (Index i = a; i < b;) {
      const Index take = std::min<Index>(64 - (i & 63), b - i);
      const uint64_t m = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << (i & 63);
      bits_[static_cast<size_t>(i) >> 6] |= m;
      i += take;
    }
  }
  void trim() noexcept { trim_scratch(bits_); }

 private:
  Buffer<uint64_t> bits_;
};

}  // namespace

// The placement proper's buffers, kept per thread.
struct OccurrenceScratch {
  Buffer<size_t> first, cursor;
  Buffer<Occurrence> sorted;
  Mask masked;
};

Scratch thread_scratch() noexcept {
  thread_local OccurrenceScratch occurrences;
  return Scratch{thread_split_scratch(), occurrences};
}

// How many tokens ahead the walk asks for its tables' memory.
constexpr size_t kWalkAhead = 8;

void place_occurrences(OccurrenceScratch& scratch, Index n, size_t token_count, const int32_t* token_id,
                       const int32_t* id_len, size_t distinct, Buffer<Occurrence>& occ, Buffer<Index>& starts) {
  TrimOnExit done{[&scratch] {
    trim_scratch(scratch.first), trim_scratch(scratch.cursor), trim_scratch(scratch.sorted);
    scratch.masked.trim();
  }};
  // Grouped by text, each text's occurrences keeping their order (that of
  // the text): a stable sort by the text's number.
  radix_sort(occ, scratch.sorted, 0, bits_for(distinct),
             [](const Occurrence& o) { return static_cast<uint32_t>(o.id); });
  Buffer<size_t>& first = scratch.first;
  first.assign(distinct + 1, 0);
  for (const Occurrence& o : occ) ++first[static_cast<size_t>(o.id) + 1];
  for (size_t d = 1; d <= distinct; ++d) first[d] += first[d - 1];
  Buffer<size_t>& cursor = scratch.cursor;
  cursor.assign(first.begin(), first.end() - 1);
  Mask& masked = scratch.masked;
  masked.reset(n);
  for (size_t k = 0; k < token_count; ++k) {
    // A token's text's cursor, and where it points, asked for ahead: the
    // texts of tokens far apart in the text are far apart in these tables.
    if (k + 2 * kWalkAhead < token_count) platform::prefetch(&cursor[static_cast<size_t>(token_id[k + 2 * kWalkAhead])]);
    if (k + kWalkAhead < token_count) platform::prefetch(&occ[cursor[static_cast<size_t>(token_id[k + kWalkAhead])]]);
    const int32_t id = token_id[k];
    const Index len = id_len[id];
    size_t& cur = cursor[id];
    const size_t stop = first[static_cast<size_t>(id) + 1];
    while (cur < stop) {
      const Index p = occ[cur++].start;
      if (masked.any(p, p + len)) continue;
      masked.set(p, p + len);
      starts[k] = p;
      break;
    }
  }
}

}  // namespace detail

void key_hashes(uint64_t multiplier, uint64_t offset) noexcept {
  if (detail::g_hash_keyed) return;
  detail::g_hash_keyed = true;
  detail::g_hash_key = detail::HashKey{multiplier | 1u, offset};
}

template <class Char>
PlacementPath place_substrings(const Char* s, Index n, const Buffer<Span>& tokens,
                               Buffer<Index>& starts, Buffer<int32_t>* ids) {
  starts.assign(tokens.size(), -1);
  if (ids != nullptr) ids->assign(tokens.size(), -1);
  if (tokens.empty()) return PlacementPath::Direct;
  if (places_directly(n, tokens.size())) {
    detail::place_substrings_direct(s, n, tokens, starts);
    return PlacementPath::Direct;
  }
  if (n > detail::kOccurrenceMaxText) {
    // Beyond the offsets an occurrence holds: each token searched for in turn.
    std::vector<TokenText> texts;
    texts.reserve(tokens.size());
    for (const Span& t : tokens) texts.push_back({s + t.start, t.end - t.start, static_cast<int>(sizeof(Char))});
    place_general(s, n, texts, starts);
    return PlacementPath::Direct;
  }
  detail::Alphabet abc;
  abc.build(s, tokens);
  const detail::Scratch scratch = detail::thread_scratch();
  if (detail::place_substrings_split(scratch, s, n, tokens, abc, starts, ids)) return PlacementPath::Split;
  detail::place_by_automaton(scratch, s, n, tokens, abc, starts, ids);
  return PlacementPath::Automaton;
}

#define UQ_SCAN_PLACEMENT_WIDTH(Char)                                                                 \
  template PlacementPath place_substrings<Char>(const Char*, Index, const Buffer<Span>&,         \
                                                Buffer<Index>&, Buffer<int32_t>*);
UQ_SCAN_EACH_WIDTH(UQ_SCAN_PLACEMENT_WIDTH)
#undef UQ_SCAN_PLACEMENT_WIDTH

}  // namespace scan
