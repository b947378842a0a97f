// Token placement: for each collected token, in collection order, the lowest
// offset at which its text occurs in the working copy of the text where every
// token placed before is overwritten by '*'; placing a token masks that
// occurrence.  Offsets stay those of the original text.
//
// There are two contracts, with one implementation each.
//
// place_substrings() serves tokens that are non-empty substrings of the text
// without '*' (what the five patterns yield).  Masking then only removes
// occurrences: an occurrence in the working copy is exactly an occurrence in
// the original text none of whose characters is masked, and once an
// occurrence is masked it stays so.  A short text with few tokens is searched
// directly, token by token, over the unmasked characters.  Otherwise all
// occurrences of all distinct token texts are found in one pass over the text
// and each distinct text walks its own sorted occurrence list with a cursor
// that never goes back.  The pass finds numbers of up to five ASCII digits
// through one table indexed by length and value, the other short texts with
// a transition table (a deterministic Aho-Corasick automaton of those texts
// alone), and the long ones by a filter of their first kPrefixLength
// characters, the offsets it passes then merged with the texts in a sort;
// its tables stay small whatever the number of texts.  Where that cannot
// serve (too many distinct characters to pack, a table too large, a text too
// long, or the work after prefix hits piling up), one Aho-Corasick automaton
// of all the texts does.  Each is linear in the text plus the occurrences and
// the token lengths (the prefix merge within its bound on the work after
// hits).
//
// place_general() is exact for any token strings (empty ones, ones with '*',
// ones that are not in the text): it masks a private copy and searches it
// once per token, each token text without '*' from where the previous search
// for the same text ended.
//
// The interface; the strategies are in place_direct.cpp, place_split.cpp and
// place_automaton.cpp (with placement_parts.hpp, what they share), the exact
// one in place_general.cpp. Plain C++ over code units: both may run without
// the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan/matcher.hpp"
#include "scan/unicode.hpp"

namespace scan {

// Up to this text length and token count, place_substrings searches directly:
// building the automaton would cost more than it saves.
inline constexpr Index kDirectMaxText = 2048;
inline constexpr size_t kDirectMaxTokens = 24;

inline constexpr bool places_directly(Index n, size_t tokens) noexcept {
  return n <= kDirectMaxText && tokens <= kDirectMaxTokens;
}


// Which way place_substrings went: the direct search, the split pass, or the
// automaton of all the texts.
enum class PlacementPath { Direct, Split, Automaton };

// starts[k] receives the offset of tokens[k], or -1 when every occurrence of
// its text is already masked.  Each token must be a non-empty span of the
// text that contains no '*'.  When `ids` is given, ids[k] receives a number
// shared by the tokens of equal text only (0, 1, ... by first appearance), or
// -1 for every token when the text was searched directly.
template <class Char>
PlacementPath place_substrings(const Char* s, Index n, const Buffer<Span>& tokens,
                               Buffer<Index>& starts, Buffer<int32_t>* ids = nullptr);

// A token string of any content, its code units of kWidth1, kWidth2 or
// kWidth4 bytes (the kind of the str it is read from).
struct TokenText {
  const void* data;
  Index len;
  int kind;
};

// The masked-copy placement, exact for any tokens: the empty token is found at
// 0 and masks nothing; tokens with '*' may meet the asterisks of earlier ones.
// A token text without '*' resumes where the previous search for it ended:
// masking only removes its occurrences, so none lies before that point.
template <class Char>
void place_general(const Char* s, Index n, const std::vector<TokenText>& tokens, Buffer<Index>& starts);

// The secret that the placement's tables over token texts are keyed by
// (multiplier odd): handed over once per process, before any placement; a
// later call keeps the first.
void key_hashes(uint64_t multiplier, uint64_t offset) noexcept;

#define UQ_SCAN_PLACEMENT_WIDTH(Char)                                                                       \
  extern template PlacementPath place_substrings<Char>(const Char*, Index, const Buffer<Span>&,        \
                                                       Buffer<Index>&, Buffer<int32_t>*);         \
  extern template void place_general<Char>(const Char*, Index, const std::vector<TokenText>&, Buffer<Index>&);
UQ_SCAN_EACH_WIDTH(UQ_SCAN_PLACEMENT_WIDTH)
#undef UQ_SCAN_PLACEMENT_WIDTH

}  // namespace scan
