// The compiled form of a pattern, shared by the parser that makes it
// (parse.cpp) and the automaton built from the programs (dfa.cpp); the
// backtracking scanner of the tests (tests/scan/backtrack.cpp) runs it as the
// reference the automaton is checked against. Private to the engine.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "scan/matcher.hpp"
#include "scan/unicode.hpp"

namespace scan {

// No character: what the parser reads past the end of the pattern and the
// scanner past the end of the text; above every code point.
constexpr uint32_t kAtEnd = 0xFFFFFFFFu;

// Word characters for \b, as sre has them for str patterns.
inline bool is_word_high(Char4 c) noexcept { return is_alnum(c) || c == '_'; }

struct Bits256 {
  uint64_t w[4] = {0, 0, 0, 0};
  bool test(uint32_t c) const noexcept { return (w[c >> 6] >> (c & 63)) & 1u; }
  void set(uint32_t c) noexcept { w[c >> 6] |= uint64_t{1} << (c & 63); }
  Bits256& operator|=(const Bits256& o) noexcept {
    for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
    return *this;
  }
};

// Word characters below U+0100: a table of the interpreter's own predicate,
// made by the first compile (at import, before any scan) and read only after.
inline const Bits256& word_low() noexcept {
  static const Bits256 table = [] {
    Bits256 t;
    for (uint32_t c = 0; c < 256; ++c)
      if (is_word_high(c)) t.set(c);
    return t;
  }();
  return table;
}

// A character class.  Members below U+0100 are a bitmap (with the negation
// applied); above, the predicates and ranges decide.
struct CharSet {
  Bits256 low;
  bool negate = false;
  bool digit = false, space = false, word = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive, as written
  bool high_possible = false;                          // some member >= U+0100 may exist

  bool raw_member(uint32_t c) const noexcept {
    if (digit && is_decimal(c)) return true;
    if (space && is_space(c)) return true;
    if (word && (c < 256 ? word_low().test(c) : is_word_high(c))) return true;
    for (const auto& r : ranges)
      if (c >= r.first && c <= r.second) return true;
    return false;
  }
  bool has_high(uint32_t c) const noexcept { return raw_member(c) != negate; }
  bool has(uint32_t c) const noexcept { return c < 256 ? low.test(c) : has_high(c); }

  void finish() {
    for (uint32_t c = 0; c < 256; ++c)
      if (raw_member(c) != negate) low.set(c);
    bool high_ranges = false;
    for (const auto& r : ranges)
      if (r.second >= 256) high_ranges = true;
    high_possible = negate || digit || space || word || high_ranges;
  }
};

enum Op : uint8_t { kChar, kSplit, kBound, kNotBehind, kNotAhead, kSave, kMatch };

struct Inst {
  Op op;
  uint8_t slot = 0;  // kSave
  int32_t x = -1;    // next (first choice of kSplit)
  int32_t y = -1;    // second choice of kSplit
  int32_t set = -1;  // kChar, kNotBehind, kNotAhead
};

inline constexpr int kFilterLen = 8;

// Program::first_flags.
inline constexpr uint8_t kFirstHigh = 1, kFirstNullable = 2;

struct Program {
  std::vector<Inst> code;
  std::vector<CharSet> sets;
  int start = 0;
  int groups = 0;
  int splits = 0;
  Index min_len = 0;
  // Necessary conditions on the first characters of any match: the k-th
  // character of a match (k < nfilter <= min_len) lies in filter[k]; above
  // U+00FF only filter_high[k] says whether any class could take one.
  int nfilter = 0;
  Bits256 filter[kFilterLen];
  bool filter_high[kFilterLen] = {};
  // For each instruction: the characters that the first character consumed
  // from there can be (below U+0100), and whether it can also be above or
  // reach the end without consuming.  Splits skip branches that cannot
  // start with the character at hand.
  std::vector<Bits256> first;
  std::vector<uint8_t> first_flags;  // kFirstHigh | kFirstNullable
  // Every path passes \b before consuming a character, and every first
  // character is a word character: a match starts only where a word begins.
  bool word_start = false;
};

}  // namespace scan
