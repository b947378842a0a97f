// The matcher of the engine's five patterns.
//
// The pattern texts are parsed once into a small backtracking program
// (classes with precomputed Latin-1 bitmaps, \b and one-character look-around
// as assertions, bounded quantifiers unrolled into priority splits), which
// matches with the rules of Python's re for str patterns without flags:
// leftmost match, alternatives in order, greedy quantifiers that give back,
// findall resuming where the previous match ended. The five programs are then
// joined into one automaton (scan/dfa.hpp) that serves the scans; the
// backtracking programs are what it is fuzzed against and its fallback.
//
// Plain C++ over code units: the scans may run without the interpreter lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/buffer.hpp"
#include "scan/unicode.hpp"

namespace scan {

// The patterns are numbered 0 to kPatternCount - 1 in the order compile_all
// is given their texts.
inline constexpr int kPatternCount = 5;

struct Span {
  Index start, end;
};

// A compiled pattern (opaque).
struct Program;
struct ProgramDeleter {
  void operator()(Program* p) const noexcept;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// compile(): parses a pattern of the supported subset of re's language:
// (?:...), at most one capturing group, |, [...] with ranges and escapes (\d
// \s \w among them), ".", \b, \d, \s, \w, (?<!x) and (?!x) of one character,
// and the greedy quantifiers ?, {m}, {m,n}, {,n} over items that cannot match
// empty. Returns null with a message in *error for anything else.
ProgramPtr compile(std::string_view pattern_utf8, std::string* error);

// What compile_all is given for each pattern: its text, and the number of
// capturing groups the caller's compiled pattern has (a findall result is the
// group's span where it has one).
struct PatternText {
  std::string_view text;
  int groups;
};

// compile_all(): compiles the five pattern texts and builds their automaton,
// once, before any scan (a second call does nothing). False where a text is
// one the parser does not accept, or one whose program the scans cannot serve
// (a match that need not start a word, other groups than the caller's);
// compiled() stays false then.
bool compile_all(const PatternText (&texts)[kPatternCount]);
bool compiled() noexcept;
// automaton_built(): whether compile_all built the five patterns' automaton,
// which then serves findall(int, ...) and findall_all.
bool automaton_built() noexcept;
const Program& program(int pattern) noexcept;

// findall(): appends the spans re.findall would yield, left to right. With a
// capturing group the span is the group's (the port pattern's group spans the
// whole match); a group that did not take part gives {-1, -1}. The program
// overload runs the backtracking program (any pattern of the subset); the
// numbered one runs the five patterns' automaton, or the program where the
// automaton could not be built.
template <class Char>
void findall(const Program& prog, const Char* s, Index n, Buffer<Span>& out);
template <class Char>
void findall(int pattern, const Char* s, Index n, Buffer<Span>& out);

// findall_all(): the five findall results in one pass over the text;
// out[i] receives the spans of pattern i; true where the automaton made the
// scan, false where the programs did. findall_all_backtracking() gives the
// same from the five backtracking programs, which the automaton is tested
// against.
template <class Char>
bool findall_all(const Char* s, Index n, Buffer<Span> (&out)[kPatternCount]);
template <class Char>
void findall_all_backtracking(const Char* s, Index n, Buffer<Span> (&out)[kPatternCount]);

#define UQ_SCAN_MATCHER_WIDTH(Char)                                                                \
  extern template void findall<Char>(const Program&, const Char*, Index, Buffer<Span>&);      \
  extern template void findall<Char>(int, const Char*, Index, Buffer<Span>&);                 \
  extern template bool findall_all<Char>(const Char*, Index, Buffer<Span> (&)[kPatternCount]); \
  extern template void findall_all_backtracking<Char>(const Char*, Index, Buffer<Span> (&)[kPatternCount]);
UQ_SCAN_EACH_WIDTH(UQ_SCAN_MATCHER_WIDTH)
#undef UQ_SCAN_MATCHER_WIDTH

}  // namespace scan
