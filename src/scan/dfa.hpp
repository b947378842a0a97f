// The five entity patterns as one deterministic automaton: the scan behind
// scan::findall and scan::findall_all.
//
// Built once at import from the five compiled programs, over classes of
// characters that the programs' classes and the word predicate cannot tell
// apart (from the interpreter's own Unicode predicates, as the programs'
// classes are).  A state holds, for each pattern, the program's threads in
// priority order, cut after the first that reached the end of the pattern,
// so that the last end seen is the one a backtracking run takes: leftmost-
// first, alternatives in order, greedy quantifiers that give back.  \b and
// the one-character look-behind read the class of the previous character,
// which the state keeps; \b and the look-ahead read the next one, which the
// transition is taken on.  Candidate starts (a character that can begin a
// match after one that is not a word character) are found sixteen
// characters at a time and run four side by side, every wanted pattern in
// every run; the matches are taken afterwards in the order of the starts,
// each pattern's from where its last one ended.
//
// Nothing here touches Python objects or allocates while scanning beyond the
// output vectors; the scan may run without the GIL.
#pragma once

#include <vector>

#include "scan/matcher.hpp"
#include "scan/unicode.hpp"

namespace scan::dfa {

// build(): the automaton of the five programs, in pattern order.  False when
// a program holds what the automaton does not model (a class with a range
// above U+00FF, a group that is not the whole match, a match that need not
// start a word) or it would be too large; the backtracking programs then
// serve every scan.  Called once, at import, before any scan.
bool build(const Program* const (&programs)[kPatternCount]);
bool built() noexcept;

// run(): for each pattern p in the bit set `want` (one pattern, or all
// five: the automaton has start states for those sets only), appends to
// *out[p] the spans that re.findall yields for it, left to right (with the
// port pattern's group, which spans the whole match).
template <class Char>
void run(unsigned want, const Char* s, Index n, Buffer<Span>* const (&out)[kPatternCount]);

#define UQ_DECLARE(Char) \
  extern template void run<Char>(unsigned, const Char*, Index, Buffer<Span>* const (&)[kPatternCount]);
UQ_SCAN_EACH_WIDTH(UQ_DECLARE)
#undef UQ_DECLARE

}  // namespace scan::dfa
