// Patterns as one deterministic automaton: the scan behind Engine::findall
// and Engine::findall_all.
//
// Built from the compiled programs, over classes of characters that the
// programs' classes and the word predicate cannot tell apart (from the
// interpreter's own Unicode predicates, as the programs' classes are).  A
// state holds, for each pattern, the program's threads in priority order,
// cut after the first that reached the end of the pattern, so that the last
// end seen is the one a backtracking run takes: leftmost-first, alternatives
// in order, greedy quantifiers that give back.  \b and the one-character
// look-behind read the class of the previous character, which the state
// keeps; \b and the look-ahead read the next one, which the transition is
// taken on.  Candidate starts (a character that can begin a match after one
// that is not a word character) are found sixteen characters at a time and
// run four side by side, every wanted pattern in every run; the matches are
// taken afterwards in the order of the starts, each pattern's from where its
// last one ended.
//
// Nothing here touches Python objects or allocates while scanning beyond the
// output vectors; the scan may run without the GIL.  Private to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scan/matcher.hpp"
#include "scan/unicode.hpp"

namespace scan {
struct Program;
}

namespace scan::dfa {

// ASCII ranges tested per block of sixteen characters.
inline constexpr int kMaxRanges = 4;

// The tables of a built automaton; read only once built.
struct Automaton {
  int patterns = 0;  // how many, numbered 0 to patterns - 1
  int ncls = 0;      // character classes; column `ncls` is "no character"
  int stride = 0;    // ncls + 1
  uint8_t low[256] = {};
  uint8_t high[8] = {};
  // The class of every character below U+10000, so that a scan of a two-byte
  // str reads one table a character with no test of its width: filled with
  // the automaton (65,536 lookups in the Unicode database, about a
  // millisecond), never on a scan, so that no scan waits on a fill that a
  // thread running without the interpreter lock held at a fork.
  uint8_t wide[0x10000] = {};
  std::vector<uint8_t> word;        // per column: a word character
  std::vector<uint8_t> start;       // per column: can start a match
  std::vector<uint32_t> table;      // row + column -> entry
  std::vector<uint32_t> start_row;  // patterns * stride + column before -> row
  // The candidate search: ASCII ranges of characters that can start a match
  // (-1: too many, every character is a candidate) and of word characters,
  // and the lowest character above U+007F that can start one.
  int start_ranges = 0, word_ranges = 0;
  uint8_t start_lo[kMaxRanges] = {}, start_hi[kMaxRanges] = {};
  uint8_t word_lo[kMaxRanges] = {}, word_hi[kMaxRanges] = {};
  uint32_t threshold = 0x110000;
};

// build(): the automaton of `count` programs (at most kMaxPatterns), in
// pattern order.  Null when a program holds what the automaton does not model
// (a class with a range above U+00FF, a group that is not the whole match, a
// match that need not start a word) or it would be too large.  May throw
// std::bad_alloc.
std::unique_ptr<Automaton> build(const Program* const* programs, int count);

// run(): for each pattern p in the bit set `want` (one pattern, or all of
// them: the automaton has start states for those sets only), appends to
// *out[p] the spans that re.findall yields for it, left to right (a group's
// span is the whole match's).
template <class Char>
void run(const Automaton& a, unsigned want, const Char* s, Index n, Buffer<Span>* const* out);

#define UQ_DECLARE(Char) \
  extern template void run<Char>(const Automaton&, unsigned, const Char*, Index, Buffer<Span>* const*);
UQ_SCAN_EACH_WIDTH(UQ_DECLARE)
#undef UQ_DECLARE

}  // namespace scan::dfa
