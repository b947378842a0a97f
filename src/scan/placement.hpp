// Token placement: for each collected token, in collection order, the lowest
// offset at which its text occurs in the working copy of the text where every
// token placed before is overwritten by '*'; placing a token masks that
// occurrence.  Offsets stay those of the original text.  Two contracts:
//
// place_substrings() serves tokens that are non-empty substrings of the text
// without '*' (what an engine's scan yields).
//
// place_general() is exact for any token strings (empty ones, ones with '*',
// ones that are not in the text).
//
// How each is met is told in placement.cpp, where the strategies are chosen.
// Plain C++ over code units: both may run without the interpreter lock.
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
